#include "admin_events/benchmark.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "admin_events/receivers.hpp"
#include "failover/models.hpp"
#include "framework/app/app.hpp"
#include "installer/commands.hpp"
#include "organization/models.hpp"
#include "organization/passwords.hpp"
#include "rules/models.hpp"
#include "schedule/models.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::admin_events {

namespace {

using db::Value;
using organization::EnterpriseUser;
using organization::ServerUserRole;
using organization::UserRole;

const std::vector<std::string> kOperations = {"create", "update", "delete", "all"};
const std::vector<std::string> kModels = {"user",
                                          "server",
                                          "rule",
                                          "user_role",
                                          "settings",
                                          "failover_log",
                                          "failover_config",
                                          "maintenance",
                                          "scheduled_action",
                                          "rule_condition",
                                          "rule_action",
                                          "all"};

std::mutex& audit_mutex() {
    static std::mutex m;
    return m;
}
AuditReceiverSwitch& audit_switch() {
    static AuditReceiverSwitch s;
    return s;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

template <class T>
std::vector<Value> ids_of(const std::vector<T>& rows) {
    std::vector<Value> out;
    for (const auto& r : rows)
        if (r.id) out.emplace_back(static_cast<std::int64_t>(r.id));
    return out;
}

// One statement through the model's default manager; leftovers go with the next run's purge.
template <class T>
void _cleanup(const std::vector<T>& rows) {
    auto ids = ids_of(rows);
    if (ids.empty()) return;
    try {
        db::objects<T>().filter("id__in", ids).remove();
    } catch (...) {
    }
}

// Deleted for good, so that the after-delete handlers run also for soft-delete records.
template <class T>
void _delete_instance(T& row) {
    try {
        db::remove(row, true);
    } catch (...) {
    }
}

template <class Step>
_BenchmarkResult _run_timed(const std::string& label, int n, Step&& step) {
    _BenchmarkResult r;
    r.label = label;
    r.iterations = n;
    // A log of its own: the count covers this run only and does not depend on a debug setting.
    db::StatementLog log;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) step(i);
    const auto end = std::chrono::steady_clock::now();
    r.duration_ms = std::chrono::duration<double, std::milli>(end - start).count();
    r.query_count = static_cast<std::int64_t>(log.statements().size());
    return r;
}

// The fixtures of one command run, made on first use.
class Fixtures {
  public:
    explicit Fixtures(BenchmarkSettings s) : settings_(std::move(s)) {}

    EnterpriseUser make_user(const std::string& username) {
        EnterpriseUser u;
        u.username = username;
        u.email = username + "@" + settings_.email_domain;
        organization::set_password(u, settings_.fixture_password);
        db::save(u);
        return u;
    }
    EnterpriseUser& owner() { return user(owner_, "_bench_owner"); }
    EnterpriseUser& owner2() { return user(owner2_, "_bench_owner2"); }

    std::int64_t listening_status() {
        if (!listening_)
            listening_ = db::objects<server::ServerStatus>().get("id", Value(std::int64_t{-1})).id;
        return *listening_;
    }
    server::Server make_server(const std::string& name, const std::string& address,
                               const std::string& mac) {
        server::Server s;
        s.name = name;
        s.address = address;
        s.mac = mac;
        s.serverStatus_id = listening_status();
        s.save();
        return s;
    }
    server::Server& server() {
        if (!server_)
            server_ = found_server("_bench_server_fixture", "192.168.254.254", "00:00:00:ff:ff:ff");
        return *server_;
    }
    server::Server failover_server(const std::string& role) {
        const bool spare = role == "spare";
        return found_server("_bench_fo_" + role, spare ? "10.0.0.1" : "10.0.0.2",
                            spare ? "00:00:00:fe:01:00" : "00:00:00:fe:02:00");
    }
    failover::FailoverGroup failover_group() {
        if (auto g = db::objects<failover::FailoverGroup>()
                         .filter("name", Value(std::string("_bench_fo_group")))
                         .first())
            return *g;
        failover::FailoverGroup g;
        g.name = "_bench_fo_group";
        db::save(g);
        return g;
    }
    UserRole& user_role() {
        if (!role_) {
            if (auto r = db::objects<UserRole>()
                             .filter("name", Value(std::string("_bench_userrole")))
                             .first()) {
                role_ = *r;
            } else {
                UserRole r2;
                r2.name = "_bench_userrole";
                r2.allowAll = true;
                r2.is_editable = true;
                db::save(r2);
                role_ = r2;
            }
        }
        return *role_;
    }
    rules::Rule& rule() {
        if (!rule_) {
            const auto owner_id = owner2().id;
            if (auto r = db::nondeleted<rules::Rule>().filter("owner", Value(owner_id)).first()) {
                rule_ = *r;
            } else {
                rules::Rule r2;
                r2.owner_id = owner_id;
                db::save(r2);
                rule_ = r2;
            }
        }
        return *rule_;
    }
    std::int64_t first_action_type() {
        auto first = db::objects<rules::ActionType>().order_by({"id"}).first();
        if (!first) throw std::runtime_error("no action type is stored");
        return first->id;
    }
    schedule::ScheduledAction scheduled_action() {
        schedule::ScheduledAction a;
        a.scheduledTime = db::now();
        a.status_id = schedule::ActionStatuses::Scheduled;
        a.updateType_id = schedule::UpdateTypes::ServerMaintenance;
        a.username = "_bench_action_user";
        db::save(a);
        return a;
    }

  private:
    EnterpriseUser& user(std::optional<EnterpriseUser>& slot, const std::string& name) {
        if (!slot) {
            if (auto u = db::objects<EnterpriseUser>().filter("username", Value(name)).first())
                slot = *u;
            else
                slot = make_user(name);
        }
        return *slot;
    }
    server::Server found_server(const std::string& name, const std::string& address,
                                const std::string& mac) {
        if (auto s = db::objects<server::Server>().filter("name", Value(name)).first()) return *s;
        return make_server(name, address, mac);
    }

    BenchmarkSettings settings_;
    std::optional<EnterpriseUser> owner_, owner2_;
    std::optional<std::int64_t> listening_;
    std::optional<server::Server> server_;
    std::optional<UserRole> role_;
    std::optional<rules::Rule> rule_;
};

// One benchmarked kind of record: how a record is made and updated for iteration i.
template <class T>
struct KindPlan {
    std::string option, shown, prefix;
    bool create = true, update = true, remove = true;
    bool update_only = false;  // the update measurement whatever the operation asked
    std::function<T(const std::string& prefix, int i)> make;
    std::function<void(T&, int i)> change;
};

class Runner {
  public:
    Runner(std::ostream& out, const OutputStyle& style, const BenchmarkOptions& o,
           BenchmarkSettings s)
        : out_(out), style_(style), o_(o), fx_(std::move(s)) {}

    void run() {
        purge();
        for (const auto& kind : kinds())
            if (o_.model == "all" || o_.model == kind.first) kind.second();
    }

  private:
    bool wants(const std::string& op) const { return o_.operation == "all" || o_.operation == op; }

    template <class T>
    void measure(const KindPlan<T>& k) {
        out_ << "\n"
             << repeat("─", 60) << "\n  Model: " << style_.warning(k.shown) << "\n"
             << repeat("─", 60) << "\n";
        if (k.update_only) {
            measure_update(k);
            return;
        }
        if (k.create && wants("create")) measure_create(k);
        if (k.update && wants("update")) measure_update(k);
        if (k.remove && wants("delete")) measure_delete(k);
    }

    template <class T>
    std::vector<T> make_many(const KindPlan<T>& k, const std::string& run, int n) {
        std::vector<T> rows;
        for (int i = 0; i < n; ++i) rows.push_back(k.make(k.prefix + run, i));
        return rows;
    }

    template <class T>
    void measure_create(const KindPlan<T>& k) {
        const int n = o_.iterations;
        out_ << "\n  CREATE (" << n << " ops)\n";
        std::vector<T> made;
        auto with = _run_timed("With AdminEvents", n,
                               [&](int i) { made.push_back(k.make(k.prefix + "with_", i)); });
        _cleanup(made);
        made.clear();
        _BenchmarkResult without;
        {
            ReceiversOff off;
            without = _run_timed("Without AdminEvents", n,
                                 [&](int i) { made.push_back(k.make(k.prefix + "without_", i)); });
        }
        _cleanup(made);
        _print_comparison(out_, style_, with, without, n);
    }

    template <class T>
    void measure_update(const KindPlan<T>& k) {
        const int n = o_.iterations;
        out_ << "\n  UPDATE (" << n << " ops)\n";
        auto rows = make_many(k, "update_", n);
        _BenchmarkResult with, without;
        try {
            with = _run_timed("With AdminEvents", n, [&](int i) { k.change(rows[i], i); });
            ReceiversOff off;
            without =
                _run_timed("Without AdminEvents", n, [&](int i) { k.change(rows[i], i + n); });
        } catch (...) {
            _cleanup(rows);
            throw;
        }
        _cleanup(rows);
        _print_comparison(out_, style_, with, without, n);
    }

    template <class T>
    void measure_delete(const KindPlan<T>& k) {
        const int n = o_.iterations;
        out_ << "\n  DELETE (" << n << " ops)  [cascade queries excluded from counts]\n";
        auto plain = make_many(k, "delwithout_", n);
        _BenchmarkResult without;
        {
            ReceiversOff off;
            without =
                _run_timed("Without AdminEvents", n, [&](int i) { _delete_instance(plain[i]); });
        }
        auto rows = make_many(k, "delwith_", n);
        auto with = _run_timed("With AdminEvents", n, [&](int i) { _delete_instance(rows[i]); });
        // What the deletes and their cascades cost by themselves is the run without handlers.
        with.query_count = std::max<std::int64_t>(0, with.query_count - without.query_count);
        without.query_count = 0;
        _print_comparison(out_, style_, with, without, n);
    }

    void purge();
    std::vector<std::pair<std::string, std::function<void()>>> kinds();

    std::ostream& out_;
    const OutputStyle& style_;
    const BenchmarkOptions& o_;
    Fixtures fx_;
};

template <class T>
std::vector<T> starting_with(const std::string& field, const std::string& prefix) {
    return db::objects<T>().filter(field + "__startswith", Value(prefix)).all();
}
template <class T>
std::vector<T> named(const std::string& field, const std::string& name) {
    return db::objects<T>().filter(field, Value(name)).all();
}

void Runner::purge() {
    using failover::FailoverGroup;
    using failover::FailoverLog;
    using schedule::ScheduledAction;
    using server::ScheduledMaintenance;
    using server::Server;
    auto users = starting_with<EnterpriseUser>("username", "_bench_");
    auto servers = starting_with<Server>("name", "_bench_server_");
    auto owners = named<EnterpriseUser>("username", "_bench_owner");
    for (auto& u : named<EnterpriseUser>("username", "_bench_owner2")) owners.push_back(u);
    std::vector<rules::Rule> rules;
    if (!owners.empty())
        rules = db::objects<rules::Rule>().filter("owner__in", ids_of(owners)).all();
    auto roles = named<UserRole>("name", "_bench_userrole");
    std::vector<ServerUserRole> links;
    if (!roles.empty())
        links = db::objects<ServerUserRole>().filter("userRole__in", ids_of(roles)).all();
    auto settings = starting_with<zqKestrane::Settings>("name", "_bench_setting_");
    auto groups = named<FailoverGroup>("name", "_bench_fo_group");
    std::vector<FailoverLog> logs;
    if (!groups.empty())
        logs = db::objects<FailoverLog>().filter("failoverGroup__in", ids_of(groups)).all();
    auto fixture_server = named<Server>("name", "_bench_server_fixture");
    std::vector<ScheduledMaintenance> maintenance;
    if (!fixture_server.empty())
        maintenance =
            db::objects<ScheduledMaintenance>().filter("server__in", ids_of(fixture_server)).all();
    auto actions = named<ScheduledAction>("username", "_bench_action_user");
    auto failover_servers = starting_with<Server>("name", "_bench_fo_");
    auto config_groups = starting_with<FailoverGroup>("name", "_bench_fg_config_");

    const bool found = !users.empty() || !servers.empty() || !rules.empty() || !links.empty() ||
                       !settings.empty() || !logs.empty() || !maintenance.empty() ||
                       !actions.empty() || !roles.empty() || !owners.empty() ||
                       !fixture_server.empty() || !failover_servers.empty() || !groups.empty() ||
                       !config_groups.empty();
    if (!found) return;
    _cleanup(links);
    _cleanup(maintenance);
    _cleanup(actions);
    _cleanup(logs);
    _cleanup(rules);
    _cleanup(settings);
    _cleanup(users);
    _cleanup(servers);
    _cleanup(roles);
    _cleanup(owners);
    _cleanup(fixture_server);
    _cleanup(failover_servers);
    _cleanup(groups);
    _cleanup(config_groups);
    out_ << style_.warning(fmt::format(
                "  Purged stale fixtures from previous run: {} user(s), {} server(s), {} "
                "rule(s), {} server_user_role(s), {} setting(s), {} failover_log(s), {} "
                "maintenance(s), {} scheduled_action(s), {} failover_group(s)",
                users.size(), servers.size(), rules.size(), links.size(), settings.size(),
                logs.size(), maintenance.size(), actions.size(), config_groups.size()))
         << "\n";
}

std::vector<std::pair<std::string, std::function<void()>>> Runner::kinds() {
    using failover::FailoverGroup;
    using failover::FailoverLog;
    using schedule::ScheduledAction;
    using server::ScheduledMaintenance;
    using server::Server;
    std::vector<std::pair<std::string, std::function<void()>>> out;
    auto add = [&](auto spec) {
        auto name = spec.option;
        out.emplace_back(name, [this, spec] { measure(spec); });
    };
    add(KindPlan<EnterpriseUser>{
        "user", "EnterpriseUser", "_bench_", true, true, true, false,
        [this](const std::string& p, int i) { return fx_.make_user(p + std::to_string(i)); },
        [](EnterpriseUser& u, int i) {
            u.first_name = "Bench_" + std::to_string(i);
            db::save(u);
        }});
    add(KindPlan<Server>{"server", "Server", "_bench_server_", true, true, true, false,
                         [this](const std::string& p, int i) {
                             const int a = i % 255, b = (i / 255) % 255;
                             return fx_.make_server(p + std::to_string(i),
                                                    fmt::format("192.168.{}.{}", a, b),
                                                    fmt::format("00:00:00:00:{:02x}:{:02x}", a, b));
                         },
                         [](Server& s, int i) {
                             s.name = "_bench_server_updated_" + std::to_string(i);
                             s.save();
                         }});
    add(KindPlan<rules::Rule>{"rule", "Rule", "_bench_rule_", true, false, true, false,
                              [this](const std::string&, int) {
                                  rules::Rule r;
                                  r.owner_id = fx_.owner().id;
                                  db::save(r);
                                  return r;
                              },
                              [this](rules::Rule& r, int i) {
                                  r.owner_id = i % 2 == 0 ? fx_.owner2().id : fx_.owner().id;
                                  db::save(r, {.update_fields = {"owner"}});
                              }});
    add(KindPlan<ServerUserRole>{
        "user_role", "ServerUserRole", "_bench_userrole_", true, true, true, false,
        [this](const std::string&, int i) {
            ServerUserRole l;
            l.userRole_id = fx_.user_role().id;
            l.server_id = fx_.server().id;
            l.guid = fmt::format("bench-{:08x}-0000-0000-0000-000000000000", i);
            db::save(l);
            return l;
        },
        [](ServerUserRole& l, int i) {
            l.guid = fmt::format("bench-{:08x}-0000-0000-0000-000000000001", i);
            db::save(l);
        }});
    add(KindPlan<zqKestrane::Settings>{
        "settings", "Settings", "_bench_setting_", true, true, true, false,
        [](const std::string& p, int i) {
            zqKestrane::Settings s;
            s.name = p + std::to_string(i);
            s.value = "0";
            s.category = static_cast<std::int32_t>(zqKestrane::SettingsCategory::OptionalFeatures);
            db::save(s);
            return s;
        },
        [](zqKestrane::Settings& s, int i) {
            s.value = std::to_string(i);
            db::save(s);
        }});
    add(KindPlan<FailoverGroup>{"failover_config", "FailoverGroup (topology)", "_bench_fg_config_",
                                true, true, true, false,
                                [](const std::string& p, int i) {
                                    FailoverGroup g;
                                    g.name = p + std::to_string(i);
                                    g.timeoutInSeconds = 30;
                                    db::save(g);
                                    return g;
                                },
                                [](FailoverGroup& g, int i) {
                                    g.timeoutInSeconds = i % 2 == 0 ? 60 : 30;
                                    db::save(g, {.update_fields = {"timeoutInSeconds"}});
                                }});
    add(KindPlan<FailoverLog>{"failover_log", "FailoverLog", "_bench_fo_log_", true, true, false,
                              false,
                              [this](const std::string&, int) {
                                  FailoverLog l;
                                  l.spareServer_id = fx_.failover_server("spare").id;
                                  l.protectedServer_id = fx_.failover_server("protected").id;
                                  l.failoverGroup_id = fx_.failover_group().id;
                                  l.isActiveFailover = true;
                                  db::save(l);
                                  return l;
                              },
                              [](FailoverLog& l, int i) {
                                  l.failbackCompletion = i % 100;
                                  db::save(l);
                              }});
    add(KindPlan<ScheduledMaintenance>{"maintenance", "ScheduledMaintenance", "_bench_maint_", true,
                                       false, true, false,
                                       [this](const std::string&, int) {
                                           auto a = fx_.scheduled_action();
                                           ScheduledMaintenance m;
                                           m.server_id = fx_.server().id;
                                           m.scheduledAction_id = a.id;
                                           m.maintenance = true;
                                           db::save(m);
                                           return m;
                                       },
                                       [](ScheduledMaintenance& m, int i) {
                                           m.maintenance = i % 2 == 0;
                                           db::save(m);
                                       }});
    add(KindPlan<ScheduledAction>{
        "scheduled_action", "ScheduledAction", "_bench_action_", true, true, false, false,
        [this](const std::string&, int) { return fx_.scheduled_action(); },
        [](ScheduledAction& a, int i) {
            a.status_id = i % 2 == 0 ? schedule::ActionStatuses::Processing
                                     : schedule::ActionStatuses::Scheduled;
            db::save(a);
        }});
    add(KindPlan<rules::EventCondition>{"rule_condition", "EventCondition", "_bench_cond_", false,
                                        true, false, true,
                                        [this](const std::string&, int) {
                                            rules::EventCondition c;
                                            c.rule_id = fx_.rule().id;
                                            db::save(c);
                                            return c;
                                        },
                                        [](rules::EventCondition& c, int) {
                                            c.onOpen = !c.onOpen;
                                            db::save(c, {.update_fields = {"onOpen"}});
                                        }});
    add(KindPlan<rules::Action>{"rule_action", "Action", "_bench_rule_action_", false, true, false,
                                true,
                                [this](const std::string&, int) {
                                    rules::Action a;
                                    a.rule_id = fx_.rule().id;
                                    a.actionType_id = fx_.first_action_type();
                                    db::save(a);
                                    return a;
                                },
                                [](rules::Action& a, int) {
                                    a.batch = !a.batch;
                                    db::save(a, {.update_fields = {"batch"}});
                                }});
    return out;
}

struct AuditOff {
    bool active = false;
    AuditReceiverSwitch s;
    explicit AuditOff(bool keep) {
        if (keep) return;
        {
            std::lock_guard lk(audit_mutex());
            s = audit_switch();
        }
        if (!s.disconnect) return;
        s.disconnect();
        active = true;
    }
    ~AuditOff() {
        if (active && s.reconnect) s.reconnect();
    }
    AuditOff(const AuditOff&) = delete;
    AuditOff& operator=(const AuditOff&) = delete;
};

const char* kStyleReset = "\x1b[0m";

std::string option_value(const std::vector<std::string>& args, std::size_t& i,
                         const std::string& name, const std::optional<std::string>& inline_value) {
    if (inline_value) return *inline_value;
    if (i + 1 >= args.size()) throw std::invalid_argument(name + ": a value is required");
    return args[++i];
}

void check_choice(const std::string& name, const std::string& v,
                  const std::vector<std::string>& choices) {
    if (std::find(choices.begin(), choices.end(), v) == choices.end())
        throw std::invalid_argument(name + ": invalid choice: '" + v + "'");
}

}  // namespace

std::vector<ReceiverRow> _get_signal_definitions() {
    return registered_receivers();
}

double _BenchmarkResult::ms_per_op() const {
    return iterations ? duration_ms / iterations : 0.0;
}
double _BenchmarkResult::queries_per_op() const {
    return iterations ? static_cast<double>(query_count) / iterations : 0.0;
}

std::string OutputStyle::success(const std::string& text) const {
    return colour ? "\x1b[32;1m" + text + kStyleReset : text;
}
std::string OutputStyle::warning(const std::string& text) const {
    return colour ? "\x1b[33m" + text + kStyleReset : text;
}
std::string OutputStyle::error(const std::string& text) const {
    return colour ? "\x1b[31;1m" + text + kStyleReset : text;
}

void _print_comparison(std::ostream& out, const OutputStyle& style, const _BenchmarkResult& with,
                       const _BenchmarkResult& without, int n) {
    const double time_overhead = with.duration_ms - without.duration_ms;
    const double time_pct =
        without.duration_ms != 0 ? time_overhead / without.duration_ms * 100 : 0.0;
    const std::int64_t query_overhead = with.query_count - without.query_count;
    const double query_pct =
        without.query_count != 0
            ? static_cast<double>(query_overhead) / static_cast<double>(without.query_count) * 100
            : 0.0;
    const double time_per_op = n ? time_overhead / n : 0.0;
    const double query_per_op = n ? static_cast<double>(query_overhead) / n : 0.0;
    auto time_style = [&](const std::string& s) {
        return time_pct > 50 ? style.error(s) : time_pct > 20 ? style.warning(s) : style.success(s);
    };
    auto query_style = [&](const std::string& s) {
        return query_pct > 100  ? style.error(s)
               : query_pct > 50 ? style.warning(s)
                                : style.success(s);
    };
    auto row = [&](const _BenchmarkResult& r) {
        return fmt::format("  {:<30}  {:>13.1f}ms  {:>9.3f}ms  {:>8}  {:>6.1f}\n", r.label,
                           r.duration_ms, r.ms_per_op(), r.query_count, r.queries_per_op());
    };
    out << fmt::format("  {:<30}  {:>14}  {:>10}  {:>8}  {:>6}\n", "", "Time (total)", "Time/op",
                       "Queries", "Q/op")
        << row(with) << row(without) << fmt::format("  {:<30}  ", "Overhead")
        << time_style(fmt::format("{:>13.1f}ms  {:>9.3f}ms", time_overhead, time_per_op)) << "  "
        << query_style(fmt::format("{:>8}  {:>6.1f}", query_overhead, query_per_op)) << "\n"
        << fmt::format("  {:<30}  {:>12.1f}%          {:>7.1f}%\n", "Overhead %", time_pct,
                       query_pct);
}

void set_audit_receiver_switch(AuditReceiverSwitch s) {
    std::lock_guard lk(audit_mutex());
    audit_switch() = std::move(s);
}

AuditReceiverSwitch audit_receiver_switch() {
    std::lock_guard lk(audit_mutex());
    return audit_switch();
}

std::string generate_fixture_password() {
    static const std::string upper = "ABCDEFGHJKLMNPQRSTUVWXYZ",
                             lower = "abcdefghijkmnopqrstuvwxyz", digits = "23456789",
                             signs = "!#%+-=?@^_";
    const std::string all = upper + lower + digits + signs;
    auto draw = [](const std::string& from) {
        // Rejection sampling keeps every character equally likely.
        const unsigned limit = 256 - 256 % from.size();
        unsigned char b = 0;
        do {
            if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes available");
        } while (b >= limit);
        return from[b % from.size()];
    };
    std::string p = {draw(upper), draw(lower), draw(digits), draw(signs)};
    while (p.size() < 15) p += draw(all);
    // Shuffle, so that the guaranteed groups do not sit at fixed places.
    for (std::size_t i = p.size() - 1; i > 0; --i) {
        std::size_t j = 0;
        unsigned char b = 0;
        const unsigned limit = 256 - 256 % (i + 1);
        do {
            if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes available");
        } while (b >= limit);
        j = b % (i + 1);
        std::swap(p[i], p[j]);
    }
    return p;
}

std::string benchmark_usage() {
    return "usage: benchmark_admin_events [--iterations N] [--operation "
           "{create,update,delete,all}] [--model "
           "{user,server,rule,user_role,settings,failover_log,failover_config,maintenance,"
           "scheduled_action,rule_condition,rule_action,all}] [--audit-log]\n\n"
           "Benchmark AdminEvents execution time and database query overhead.\n\n"
           "  --iterations N   Number of operations per benchmark (default: 50)\n"
           "  --operation X    Which operation to benchmark (default: all)\n"
           "  --model X        Which model to benchmark (default: all)\n"
           "  --audit-log      Keep auditlogger signals active during the benchmark (default: "
           "suppressed)\n";
}

BenchmarkOptions parse_benchmark_options(const std::vector<std::string>& args) {
    BenchmarkOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos && name.rfind("--", 0) == 0) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--iterations") {
            const std::string v = option_value(args, i, name, inline_value);
            std::size_t used = 0;
            int n = -1;
            try {
                n = std::stoi(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (v.empty() || used != v.size() || n < 0)
                throw std::invalid_argument(name + ": invalid whole number: '" + v + "'");
            o.iterations = n;
        } else if (name == "--operation") {
            o.operation = option_value(args, i, name, inline_value);
            check_choice(name, o.operation, kOperations);
        } else if (name == "--model") {
            o.model = option_value(args, i, name, inline_value);
            check_choice(name, o.model, kModels);
        } else if (name == "--audit-log" && !inline_value) {
            o.audit_log = true;
        } else {
            throw std::invalid_argument("unrecognized argument: " + args[i]);
        }
    }
    return o;
}

void benchmark_admin_events(const BenchmarkOptions& options, std::ostream& out,
                            const OutputStyle& style, BenchmarkSettings settings) {
    if (settings.fixture_password.empty()) settings.fixture_password = generate_fixture_password();
    out << style.success("\nAdminEvents Performance Benchmark") << "\n"
        << repeat("=", 60) << "\n"
        << fmt::format("Iterations: {} | Operation: {} | Model: {}", options.iterations,
                       options.operation, options.model)
        << (options.audit_log ? " | Audit logging: ON" : " | Audit logging: OFF") << "\n\n";
    AuditOff audit(options.audit_log);
    Runner(out, style, options, std::move(settings)).run();
    out << style.success("\nBenchmark complete.") << "\n";
}

void register_benchmark_command(std::function<std::shared_ptr<db::Database>()> open_database) {
    if (installer::has_command("benchmark_admin_events")) return;
    installer::register_command(
        "benchmark_admin_events",
        [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            std::ostream& out = u.out ? *u.out : std::cout;
            std::vector<std::string> args;
            if (u.arguments.size() > 1) args.assign(u.arguments.begin() + 1, u.arguments.end());
            if (std::find(args.begin(), args.end(), "--help") != args.end() ||
                std::find(args.begin(), args.end(), "-h") != args.end()) {
                out << benchmark_usage();
                return std::nullopt;
            }
            BenchmarkOptions options;
            try {
                options = parse_benchmark_options(args);
            } catch (const std::invalid_argument& e) {
                out << benchmark_usage() << "benchmark_admin_events: error: " << e.what() << "\n";
                return 2;
            }
            // Every app's models, and with them the handlers being measured.
            framework::AppRegistry::instance().register_data();
            if (open_database && !db::Database::default_database())
                db::Database::set_default(open_database());
            OutputStyle style;
            style.colour = &out == &std::cout && ::isatty(STDOUT_FILENO);
            benchmark_admin_events(options, out, style);
            return std::nullopt;
        },
        {.needs_environment = static_cast<bool>(open_database)});
}

}  // namespace kestrane::admin_events
