/*
 * Carries out scheduled server actions that have come due and records how each one ended. A pass
 * first sweeps the actions left in progress, then selects the due ones type by type, claims each
 * by moving it from Scheduled to Pending, and executes it. Some operations end within the pass,
 * while a software update stays in progress until a report reaches on_status or the sweep gives it
 * up. Completed and Failed are stored through finish, which also creates the next occurrence of a
 * recurring action. The held ids and the first-seen times tell the sweep which actions are running
 * here and how long the others have waited.
 */
#include "importerlibs/scheduled/scheduled_actions.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <variant>

#include "server/configs.hpp"
#include "server/static_data.hpp"
#include "settings/environment.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"

namespace kestrane::importerlibs {

namespace db = kestrane::framework::db;
namespace sch = kestrane::schedule;
using db::Value;
using sch::ActionStatuses::Completed;
using sch::ActionStatuses::Downloading;
using sch::ActionStatuses::Failed;
using sch::ActionStatuses::Installing;
using sch::ActionStatuses::Pending;
using sch::ActionStatuses::Processing;
using sch::ActionStatuses::Scheduled;
namespace UpdateEventTypeIds = kestrane::zqapi::events::UpdateEventTypeIds;

namespace {

// Server statuses the executor writes or reads.
constexpr std::int64_t kLocatingStatus = 1;
constexpr std::int64_t kDiscoveringStatus = 2;
constexpr std::int64_t kMaintenanceStatus = 1005;
constexpr std::int64_t kOutboundConnectionType = 2;

// The statuses between a claim and an end. The sweep and the report handling both select by this
// list, so a status left out of it would be neither timed out nor ended by a report.
const std::vector<Value>& in_progress_statuses() {
    static const std::vector<Value> v = {Value(Pending), Value(Processing), Value(Downloading),
                                         Value(Installing)};
    return v;
}

// The live items of kind T whose live action is in progress, each with its action.
template <class T>
db::QuerySet<T> in_progress_items(db::Database& d) {
    // The action is loaded together with its item because callers read it back from the same
    // fetch; without it they would have nothing to judge the status by.
    return db::QuerySet<T>(d)
        .live()
        .filter("scheduledAction__removalDate__isnull", Value(true))
        .filter(db::Q("scheduledAction__status__in", in_progress_statuses()))
        .select_related({"scheduledAction"});
}

// An id that is not in the table is given as its number, so a failure reason can still tell which
// status it was.
std::string status_name(std::int64_t status_id) {
    for (const auto& s : server::ServerStatuses().values())
        if (s.id == status_id) return s.name;
    return std::to_string(status_id);
}

// Gives null both when the name is absent and when the value has another type. The pointer leads
// into args and is valid only as long as that map is.
template <class V>
const V* arg(const server::ApplyArguments& args, const std::string& name) {
    auto it = args.find(name);
    return it == args.end() ? nullptr : std::get_if<V>(&it->second);
}
template <class V>
const V& required(const server::ApplyArguments& args, const std::string& name) {
    // A value of the wrong type is reported as missing too. The exception leaves execute and
    // run_kind turns it into a Failed action with this text as the reason.
    if (const V* v = arg<V>(args, name)) return *v;
    throw std::invalid_argument("the argument " + name + " is missing");
}

}  // namespace

std::chrono::seconds scheduled_action_report_timeout() {
    return std::chrono::seconds(settings::env_whole_number(
        "_KN_SCHEDULED_ACTION_REPORT_TIMEOUT_SECONDS", 7200, 60, 604800));
}

ScheduledActionExecutor::ScheduledActionExecutor(RunDbQuery run_db_query, utils::Logger logger,
                                                 ScheduledActionExecutorOptions options,
                                                 db::Database& database)
    : run_db_query_(std::move(run_db_query)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      db_(database) {}

// Used wherever a time is compared with stored times or with waits in the sweep. The pace of
// run_if_due goes by steady_clock instead, so a clock set in the options does not change how often
// passes are made.
db::DateTime ScheduledActionExecutor::now() const {
    return options_.clock ? options_.clock() : db::now();
}

// Turns "no result" into an exception, so that no caller goes on with outputs that were never
// filled. The runner may call the operation more than once, so operations that collect into
// captured variables must reset them at their start.
void ScheduledActionExecutor::run(const std::function<void()>& op) const {
    if (!run_db_query_(op)) throw std::runtime_error("the database gave no result");
}

int ScheduledActionExecutor::run_if_due(const ScheduledConnectionLookup& connections) {
    const auto t = std::chrono::steady_clock::now();
    if (t < next_pass_) return 0;
    // Set before the pass, so the interval counts from start to start. With an interval of 10 s
    // and a pass begun at 100 s that takes 4 s, a call at 105 s returns 0 and the next pass may
    // begin at 110 s, not 114 s.
    next_pass_ = t + options_.pass_interval;
    return run_pass(connections);
}

// Returns how many actions were claimed, including those that then failed. The sweep and each
// action type have their own try block, so an error in one is logged and the rest of the pass
// still runs.
int ScheduledActionExecutor::run_pass(const ScheduledConnectionLookup& connections) {
    try {
        sweep_unfinished();
    } catch (const std::exception&) {
        utils::LogException("Unfinished scheduled actions", logger_);
    }
    int taken = 0;
    for (const auto& [type_id, row] : server::SERVER_ACTION_TYPES_ID_MAP()) {
        try {
            // Turns the type id known at run time into the item type the templates need; other ids
            // are passed over. A new type also needs its line in sweep_unfinished, and a case in
            // on_status if the recorder reports on it.
            switch (type_id) {
                case sch::UpdateTypes::ServerVersionUpdate:
                    taken += run_kind<server::ServerScheduledUpdate>(row, connections);
                    break;
                case sch::UpdateTypes::ServerConfigChange:
                    taken += run_kind<server::ScheduledConfigChange>(row, connections);
                    break;
                case sch::UpdateTypes::ServerConfigSave:
                    taken += run_kind<server::ScheduledConfigSave>(row, connections);
                    break;
                case sch::UpdateTypes::ServerMaintenance:
                    taken += run_kind<server::ScheduledMaintenance>(row, connections);
                    break;
                case sch::UpdateTypes::ServerEnhancedAuth:
                    taken += run_kind<server::ScheduledEnhancedAuth>(row, connections);
                    break;
                default:
                    break;
            }
        } catch (const std::exception&) {
            utils::LogException("Scheduled actions of type " + std::to_string(type_id), logger_);
        }
    }
    return taken;
}

template <class T>
int ScheduledActionExecutor::run_kind(const server::ServerUpdateTypes& row,
                                      const ScheduledConnectionLookup& connections) {
    struct Due {
        T item;
        sch::ScheduledAction action;
        server::Server server;
    };
    std::vector<Due> due;
    // Read once outside the operation, so a repeated attempt selects by the same moment. The claim
    // reads the time again for itself.
    const db::DateTime at = now();
    run([&] {
        // A repeated attempt starts with an empty list; otherwise rows gathered by a broken-off
        // attempt would appear twice.
        due.clear();
        auto qs = server::get_queryset_for_scheduled_action<T>(
                      db::Q("scheduledAction__status", Value(Scheduled)),
                      {{"server__importer", Value(options_.importer_id)}}, db_, at)
                      .order_by({"id"});
        if (row.related_fields) qs = qs.select_related(*row.related_fields);
        auto fetched = qs.fetch();
        for (auto& item : fetched.rows) {
            const auto* action = fetched.template one<sch::ScheduledAction>(
                "scheduledAction", item.scheduledAction_id);
            const auto* server = fetched.template one<server::Server>("server", item.server_id);
            if (!action || !server) continue;
            // Copies are kept because the fetched rows end with this operation, while the actions
            // run after it.
            due.push_back({item, *action, *server});
        }
    });
    int taken = 0;
    for (auto& d : due) {
        // A recorder whose connection is still being made gets its actions once that settles,
        // one way or the other.
        if (row.depends_on_server_connection && connection_pending(d.server)) continue;
        // The connection check comes before the claim, so an action put off there stays Scheduled
        // and a later pass finds it again. If the claim raises, the action is not executed even if
        // Pending was stored; the sweep returns such an action to Scheduled after the grace time.
        try {
            if (!take(d.action)) continue;
        } catch (const std::exception&) {
            utils::LogException("Taking scheduled action " + std::to_string(d.action.id), logger_);
            continue;
        }
        ++taken;
        // Held while it runs, so that a pass made meanwhile does not count it as left behind.
        held_.insert(d.action.id);
        // Takes the id out of the held set on every way out of this round of the loop, exceptions
        // included. An id left behind would hide its action from the sweep for good.
        struct Release {
            std::set<std::int64_t>& held;
            std::int64_t id;
            ~Release() { held.erase(id); }
        } release{held_, d.action.id};
        // Whatever execute raises ends the action as Failed with the exception's text as the
        // reason. If that cannot be stored either, it is only logged, so the remaining due actions
        // still get their turn; the action then stays in progress until the sweep deals with it.
        try {
            execute(row, d.item, d.action, d.server, connections);
        } catch (const std::exception& e) {
            utils::LogException("Scheduled action " + std::to_string(d.action.id), logger_);
            try {
                finish(d.action, d.item, Failed, e.what());
            } catch (const std::exception&) {
                utils::LogException("Ending scheduled action " + std::to_string(d.action.id),
                                    logger_);
            }
        }
    }
    return taken;
}

// Keyed by action id; emplace keeps the first item should two of them point at the same action.
template <class T>
void ScheduledActionExecutor::sweep_kind(
    std::map<std::int64_t, std::pair<sch::ScheduledAction, T>>& out) {
    auto fetched =
        in_progress_items<T>(db_).filter("server__importer", Value(options_.importer_id)).fetch();
    for (auto& item : fetched.rows) {
        const auto* a =
            fetched.template one<sch::ScheduledAction>("scheduledAction", item.scheduledAction_id);
        if (a) out.emplace(a->id, std::make_pair(*a, item));
    }
}

void ScheduledActionExecutor::sweep_unfinished() {
    std::map<std::int64_t, std::pair<sch::ScheduledAction, server::ScheduledServerItem>> found;
    run([&] {
        found.clear();
        // The tag is an empty item passed only for its type. Each kind is fetched in its own type
        // and then wrapped in the variant, because finish needs the item itself to copy it for a
        // next occurrence.
        auto gather = [&](auto tag) {
            using T = decltype(tag);
            std::map<std::int64_t, std::pair<sch::ScheduledAction, T>> rows;
            sweep_kind<T>(rows);
            for (auto& [id, row] : rows)
                found.emplace(id, std::make_pair(std::move(row.first),
                                                 server::ScheduledServerItem{row.second}));
        };
        gather(server::ServerScheduledUpdate{});
        gather(server::ScheduledConfigChange{});
        gather(server::ScheduledConfigSave{});
        gather(server::ScheduledMaintenance{});
        gather(server::ScheduledEnhancedAuth{});
    });
    const db::DateTime at = now();
    std::map<std::int64_t, std::pair<std::int64_t, db::DateTime>> seen;
    for (auto& [id, entry] : found) {
        auto& [action, item] = entry;
        // An action running here is also left out of the new table, so its wait starts from zero
        // when it is first seen after its release.
        if (held_.count(id)) continue;
        auto before = seen_in_progress_.find(id);
        // The wait counts from when this executor first saw the action in its present status, so a
        // change of status starts it anew. With a report timeout of 7200 s, an action seen
        // Downloading at 12:00 and Installing from 13:00 is failed at 15:00 at the earliest, not
        // at 14:00. The times live in memory only, so a new executor begins counting afresh.
        const db::DateTime since =
            before != seen_in_progress_.end() && before->second.first == action.status_id
                ? before->second.second
                : at;
        const auto waited = at - since;
        // A Pending action may be taken again because execute stores Processing before it asks the
        // recorder for anything. The update still filters on Pending, so an action that moved on
        // since the fetch keeps its status, and the warning is given only when a row was really
        // changed.
        if (action.status_id == Pending && waited >= options_.pending_grace) {
            long long n = 0;
            run([&] {
                n = db::QuerySet<sch::ScheduledAction>(db_)
                        .filter("id", Value(id))
                        .filter("status", Value(Pending))
                        .update({{"status", Value(Scheduled)}});
            });
            if (n == 1)
                utils::warning(logger_,
                               "Scheduled action {id} was left Pending without being carried "
                               "out; it is taken again.",
                               fmt::arg("id", id));
            continue;
        }
        // Past Pending the request may already have reached the recorder, so the action is failed
        // rather than repeated. A recurring one still gets its next occurrence through finish.
        if (action.status_id != Pending && waited >= options_.report_timeout) {
            // Whole minutes, rounded down: 7200 s gives 120 and 90 s gives 1.
            const auto minutes =
                std::chrono::duration_cast<std::chrono::minutes>(options_.report_timeout).count();
            finish(action, item, Failed, NO_REPORT_REASON + std::to_string(minutes) + " minutes.");
            continue;
        }
        seen.emplace(id, std::make_pair(action.status_id, since));
    }
    // Replaced as a whole, which drops the ids no longer in progress. If a query raises earlier in
    // the sweep, the old table stays and the waits counted so far are kept.
    seen_in_progress_ = std::move(seen);
}

// True puts the action off to a later pass instead of failing it. With any other status the action
// is claimed, and execute then decides whether the connection will do.
bool ScheduledActionExecutor::connection_pending(const server::Server& server) {
    // The stored status follows the connection through the write threads: a recorder that has
    // just logged in may still show Locating for a moment.
    return server.serverStatus_id == kLocatingStatus ||
           server.serverStatus_id == kDiscoveringStatus;
}

// Claims the action, or returns false when it is no longer there to be claimed. If two takers both
// selected action 7, the first update changes one row and the second finds it Pending and changes
// none. An action moved from 10:00 to 11:00 after it was selected at 10:00 fails the time
// condition in the same way.
bool ScheduledActionExecutor::take(sch::ScheduledAction& action) {
    bool taken = false;
    const db::DateTime at = now();
    run([&] {
        taken = false;
        db::atomic(
            [&] {
                // One statement decides between takers: only the first sees status Scheduled.
                // The time and removal are checked again, as the action may have been moved or
                // removed since it was selected.
                const long long n = db::QuerySet<sch::ScheduledAction>(db_)
                                        .live()
                                        .filter("id", Value(action.id))
                                        .filter("status", Value(Scheduled))
                                        .filter("scheduledTime__lte", Value(at))
                                        .update({{"status", Value(Pending)}});
                if (n != 1) return;
                action.status_id = Pending;
                // Shares one transaction with the update, so a failure here also undoes the claim
                // and a repeated attempt can find the action Scheduled again.
                db::save(action, {.update_fields = {"status"}}, db_);
                taken = true;
            },
            db_);
    });
    return taken;
}

// Writes only these two fields, so that a change made elsewhere to the action's other columns is
// not overwritten with the values read at selection. The reason is replaced each time, and an
// empty one clears what stood there.
void ScheduledActionExecutor::set_status(sch::ScheduledAction& action, std::int64_t status_id,
                                         const std::string& reason) {
    action.status_id = status_id;
    action.failureReason = reason;
    run([&] { db::save(action, {.update_fields = {"status", "failureReason"}}, db_); });
    utils::info(logger_, "Scheduled action {id} is now {status}{reason}", fmt::arg("id", action.id),
                fmt::arg("status", status_id),
                fmt::arg("reason", reason.empty() ? std::string() : ": " + reason));
}

// The end is stored first and the next occurrence made after it, for failed actions as well as
// completed ones. An error in the second step is logged and not passed on: run_kind would take it
// for a failed execution and turn a Completed action into a Failed one.
void ScheduledActionExecutor::finish(sch::ScheduledAction& action,
                                     const server::ScheduledServerItem& item,
                                     std::int64_t status_id, const std::string& reason) {
    set_status(action, status_id, reason);
    if (action.recurrences.empty()) return;
    try {
        carry_forward(action, item);
    } catch (const std::exception&) {
        utils::LogException("Next occurrence of scheduled action " + std::to_string(action.id),
                            logger_);
    }
}

void ScheduledActionExecutor::carry_forward(const sch::ScheduledAction& action,
                                            const server::ScheduledServerItem& item) {
    // Looks for the next time from now, not from the time this occurrence was scheduled for. When
    // there is none, the series ends here.
    const auto next = sch::get_next_occurrence(action.recurrence(), now());
    if (!next) return;
    run([&] {
        db::atomic(
            [&] {
                // The finished action stays as it is, and the recurrence lives on in a new row
                // with its own slug. The new action is saved before the item because the item
                // needs its id; the transaction keeps an action from being stored without its
                // item.
                sch::ScheduledAction copy;
                copy.slug = db::generate_slug();
                copy.scheduledTime = *next;
                copy.status_id = Scheduled;
                copy.updateType_id = action.updateType_id;
                copy.additionalData = action.additionalData;
                copy.username = action.username;
                copy.recurrences = action.recurrences;
                db::save(copy, {}, db_);
                std::visit(
                    [&](const auto& original) {
                        // Visiting the variant copies the item in its own type. The id is cleared
                        // so that the save adds a row instead of changing the original, and the
                        // removal date so that the copy is not born removed.
                        auto child = original;
                        child.id = 0;
                        child.removalDate = std::nullopt;
                        child.scheduledAction_id = copy.id;
                        db::save(child, {}, db_);
                    },
                    item);
                utils::info(logger_, "Scheduled action {id} recurs as {next}",
                            fmt::arg("id", action.id), fmt::arg("next", copy.id));
            },
            db_);
    });
}

// Carries a claimed action to its end, or to Installing for a software update. Failures it
// foresees are ended here with a reason of their own; the rest leave as exceptions for run_kind to
// record.
template <class T>
void ScheduledActionExecutor::execute(const server::ServerUpdateTypes& row, const T& item,
                                      sch::ScheduledAction& action, const server::Server& server,
                                      const ScheduledConnectionLookup& connections) {
    const server::ScheduledServerItem variant_item{item};
    server::SelectorObject target;
    // Held to the end: the target is the session inside the wrapper.
    std::shared_ptr<server::ZqapiServerConnection> connection;
    if (row.depends_on_server_connection) {
        connection = connections ? connections(server.id) : nullptr;
        if (connection && connection->isConnected())
            target = row.object_selector(server::SelectorObject(connection.get()));
        // One check covers an empty lookup, no connection, a connection that is down, and a
        // selector that gave another kind of object or a null session.
        if (!std::holds_alternative<server::Quorlen*>(target) ||
            !std::get<server::Quorlen*>(target)) {
            finish(action, variant_item, Failed, NOT_CONNECTED_REASON);
            return;
        }
    }
    // Judged by the server row read at selection, before Processing is stored.
    if (row.check_server_status &&
        server::DISCONNECTED_SERVER_STATUS_IDS().count(server.serverStatus_id)) {
        finish(action, variant_item, Failed,
               BAD_STATUS_REASON + status_name(server.serverStatus_id));
        return;
    }
    // From here on the sweep no longer hands the action back to be taken again; it can only time
    // it out. This must therefore stay ahead of every call on the session.
    set_status(action, Processing);

    // Passes the parse function this executor's run, so a query without a result raises there too
    // and the parse function has no return value to check.
    const server::RunDbQuery run_for_parse = [this](const std::function<void()>& op) { run(op); };
    server::ApplyArguments args;
    try {
        args = row.parse_func(variant_item, run_for_parse, logger_);
    } catch (const server::ReviewerPasswordError& e) {
        finish(action, variant_item, Failed, e.what());
        return;
    }
    if (args.empty()) {
        finish(action, variant_item, Failed, NO_ARGUMENTS_REASON);
        return;
    }

    const std::string& op = row.apply_func_name;
    // This operation and the next work on the database alone and return before the session is
    // used. In both, an empty optional means success and a filled one holds the reason for the
    // failure.
    if (op == "save_scheduled_config_save") {
        auto failure =
            save_scheduled_config_save(required<server::ConfigSaveData>(args, "data"), action);
        finish(action, variant_item, failure ? Failed : Completed, failure.value_or(""));
        return;
    }
    if (op == "save_server_maintenance_status") {
        auto failure =
            save_server_maintenance_status(server.id, required<bool>(args, "maintenance"));
        finish(action, variant_item, failure ? Failed : Completed, failure.value_or(""));
        return;
    }

    server::Quorlen* session = std::get<server::Quorlen*>(target);
    bool ok = false;
    if (op == "apply_software_update") {
        ok = session->apply_software_update(required<std::string>(args, "download_link"),
                                            required<std::string>(args, "version_hash"),
                                            required<std::string>(args, "version_name"));
        // True here means only that the request was accepted, so the action must not be Completed
        // yet. A later Success or Failure report ends it, or the sweep does when no report comes
        // in time.
        if (ok) {
            // The recorder reports the download and the install; its last report ends it.
            set_status(action, Installing);
            return;
        }
    } else if (op == "apply_config") {
        // When absent it is passed on as no value, which keeps "not given" apart from false; an
        // absent is_failover simply counts as false.
        const bool* enhanced = arg<bool>(args, "enhanced_auth");
        ok = session->apply_config(
            required<server::ServerConfigContents>(args, "server_config"),
            required<std::map<std::string, std::string>>(args, "guid_to_map_dict"),
            enhanced ? std::optional<bool>(*enhanced) : std::nullopt,
            arg<bool>(args, "is_failover") ? *arg<bool>(args, "is_failover") : false);
    } else if (op == "migrate_system_to_secure_passwords") {
        const std::int64_t* group = arg<std::int64_t>(args, "group_id");
        ok = session->migrate_system_to_secure_passwords(
            group ? std::optional<std::int64_t>(*group) : std::nullopt,
            required<std::string>(args, "first_reviewer"),
            required<std::string>(args, "second_reviewer"));
    } else {
        // Reaches run_kind as an exception, so an operation name without a branch ends the action
        // as Failed instead of leaving it in Processing.
        throw std::logic_error("no operation " + op);
    }
    finish(action, variant_item, ok ? Completed : Failed,
           ok ? std::string() : REFUSED_REASON + op + ".");
}

// Adds a saved configuration based on the server's current one. A missing configuration or a
// reached limit is returned as a reason rather than thrown, so the runner takes the operation as
// finished and does not try it again.
std::optional<std::string> ScheduledActionExecutor::save_scheduled_config_save(
    const server::ConfigSaveData& data, const sch::ScheduledAction& action) {
    const bool recurring = !action.recurrences.empty();
    std::optional<std::string> failure;
    run([&] {
        failure.reset();
        db::atomic(
            [&] {
                // Should several rows be marked current, the one with the highest id is used.
                auto current = db::QuerySet<server::ServerConfig>(db_)
                                   .live()
                                   .filter("server", Value(data.action.server_id))
                                   .filter("isCurrent", Value(true))
                                   .order_by({"-id"})
                                   .first();
                if (!current) {
                    failure = NO_CURRENT_CONFIG_REASON;
                    return;
                }
                const auto [manual_full, recurring_full] =
                    server::get_server_config_save_count_status(data.action.server_id, db_);
                // Recurring and one-off saves have separate limits. With the manual limit reached
                // and the recurring one not, a recurring action still saves while a one-off action
                // is refused.
                if (recurring ? recurring_full : manual_full) {
                    failure = server::CONFIG_LIMIT_REACHED_WARNING;
                    return;
                }
                server::ServerConfig saved;
                saved.slug = db::generate_slug();
                saved.server_id = data.action.server_id;
                saved.name = data.action.name;
                saved.date = now();
                // The new row refers to the same media as the current configuration; no contents
                // are copied here. It is stored as not current, so the server's current
                // configuration stays the same.
                saved.media_id = current->media_id;
                saved.secureMedia_id = current->secureMedia_id;
                saved.isCurrent = false;
                saved.autoSaved = false;
                saved.recurringSave = recurring;
                db::save(saved, {}, db_);
            },
            db_);
    });
    return failure;
}

// Switching maintenance on always writes the status; switching it off changes something only if
// the server is in maintenance now, so a server in another status keeps it. It never returns a
// reason itself: database errors leave as exceptions.
std::optional<std::string> ScheduledActionExecutor::save_server_maintenance_status(
    std::int64_t server_id, bool maintenance) {
    bool changed = false;
    server::Server s;
    run([&] {
        s = db::QuerySet<server::Server>(db_).filter("id", Value(server_id)).get();
        std::vector<std::pair<std::string, Value>> changes;
        if (maintenance) {
            changes.emplace_back("serverStatus", Value(kMaintenanceStatus));
            // The local copy is changed along with the stored row because the callback is given
            // this copy.
            s.serverStatus_id = kMaintenanceStatus;
            // A recorder that dials in is taken by the main importer while in maintenance.
            if (s.connectionType_id == kOutboundConnectionType) {
                changes.emplace_back("importer", Value(server::BRAIN_IMPORTER_ID));
                s.importer_id = server::BRAIN_IMPORTER_ID;
            }
        } else if (s.serverStatus_id == kMaintenanceStatus) {
            changes.emplace_back("serverStatus", Value(kLocatingStatus));
            s.serverStatus_id = kLocatingStatus;
        }
        changed = !changes.empty();
        if (changed)
            db::objects<server::Server>(db_).filter("id", Value(server_id)).update(changes);
    });
    // Called after the operation is done, so a repeated attempt cannot announce the change twice,
    // and not at all when nothing was changed.
    if (changed && on_maintenance_changed) on_maintenance_changed(s, maintenance);
    return std::nullopt;
}

// A report names a server and a type but no action, so the in-progress item with the lowest id is
// taken as the one meant: with items 12 and 15 in progress, the report goes to 12. Unlike the
// sweep, this does not filter by importer.
template <class T>
void ScheduledActionExecutor::end_in_progress(std::int64_t server_id, std::int64_t status_id,
                                              const std::string& reason, bool terminal) {
    std::optional<T> item;
    std::optional<sch::ScheduledAction> action;
    run([&] {
        item.reset();
        action.reset();
        auto fetched = in_progress_items<T>(db_)
                           .filter("server", Value(server_id))
                           .order_by({"id"})
                           .slice(0, 1)
                           .fetch();
        if (fetched.rows.empty()) return;
        const auto* a = fetched.template one<sch::ScheduledAction>(
            "scheduledAction", fetched.rows.front().scheduledAction_id);
        if (!a) return;
        item = fetched.rows.front();
        action = *a;
    });
    // A normal case, for example a report that comes after the action has already ended, so it is
    // logged at debug level only.
    if (!action) {
        utils::debug(logger_, "No scheduled action in progress for server {id}",
                     fmt::arg("id", server_id));
        return;
    }
    if (terminal) {
        finish(*action, server::ScheduledServerItem{*item}, status_id, reason);
    } else if (action->status_id != status_id) {
        // A progress report that repeats the present status writes nothing.
        set_status(*action, status_id);
    }
}

// Applies a recorder's report to the action it belongs to. Database errors are not caught here and
// reach the caller.
void ScheduledActionExecutor::on_status(const ScheduledActionStatus& status) {
    const auto& v = status.value;
    switch (status.update_type_id) {
        case sch::UpdateTypes::ServerVersionUpdate: {
            // Values that are not integers, and integers other than the four event types below,
            // leave the action as it is. Progress reports apply in the order they arrive, so
            // Downloading can follow the Installing that execute stored; each such change also
            // restarts the sweep's wait.
            if (!v.is_number_integer()) return;
            const std::int64_t type = v.get<std::int64_t>();
            if (type == UpdateEventTypeIds::Success)
                end_in_progress<server::ServerScheduledUpdate>(status.server_id, Completed, {},
                                                               true);
            else if (type == UpdateEventTypeIds::Failure)
                end_in_progress<server::ServerScheduledUpdate>(status.server_id, Failed,
                                                               UPDATE_FAILED_REASON, true);
            else if (type == UpdateEventTypeIds::Downloading)
                end_in_progress<server::ServerScheduledUpdate>(status.server_id, Downloading, {},
                                                               false);
            else if (type == UpdateEventTypeIds::Installing)
                end_in_progress<server::ServerScheduledUpdate>(status.server_id, Installing, {},
                                                               false);
            return;
        }
        case sch::UpdateTypes::ServerConfigChange:
        case sch::UpdateTypes::ServerMaintenance:
        case sch::UpdateTypes::ServerEnhancedAuth: {
            // Success is the boolean true or the integer 0. So false, 1, a string or a missing
            // value all count as failure; note that true and 1 have opposite meanings.
            const bool ok = v.is_boolean() ? v.get<bool>()
                                           : (v.is_number_integer() && v.get<std::int64_t>() == 0);
            const std::string reason = ok ? std::string() : "The recorder reported a failure.";
            if (status.update_type_id == sch::UpdateTypes::ServerConfigChange)
                end_in_progress<server::ScheduledConfigChange>(
                    status.server_id, ok ? Completed : Failed, reason, true);
            else if (status.update_type_id == sch::UpdateTypes::ServerMaintenance)
                end_in_progress<server::ScheduledMaintenance>(
                    status.server_id, ok ? Completed : Failed, reason, true);
            else
                end_in_progress<server::ScheduledEnhancedAuth>(
                    status.server_id, ok ? Completed : Failed, reason, true);
            return;
        }
        // Configuration saves end up here as well: execute completes them itself from the
        // database, so no report is needed to end them.
        default:
            return;
    }
}

}  // namespace kestrane::importerlibs
