/*
 * Turns change descriptions and server log lines into AuditLog rows. The receivers and
 * audit_password reach make_log, which adds this host's name and address, works out the acting
 * user, saves the row and then logs one readable line. save_vms_audit_log is the other way in: it
 * parses text lines, skips those already stored and saves rows with the time and address found in
 * the line. The host lookups go through a resolver that can be replaced at run time and is shared
 * between threads behind a mutex.
 */
#include "auditlogger/manager.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "auditlogger/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::auditlogger {

using db::Value;

namespace {

class SystemHostResolver : public HostResolver {
  public:
    std::string local_hostname() override {
        char buf[256] = {};
        // One byte less than the buffer is offered, so the text stays terminated even if the name
        // is cut.
        if (::gethostname(buf, sizeof buf - 1) != 0)
            throw std::runtime_error(std::string("gethostname: ") + std::strerror(errno));
        return buf;
    }
    std::string address_of(const std::string& host) override {
        addrinfo hints{};
        // Limits the results to IPv4, which the cast to sockaddr_in below relies on.
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0) throw std::runtime_error(::gai_strerror(rc));
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ::freeaddrinfo(found);
        return text;
    }
    std::optional<std::string> reverse_name(const std::string& address) override {
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof(sockaddr_in);
        } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof(sockaddr_in6);
        } else {
            return std::nullopt;
        }
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning the
        // numeric address as text.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0)
            return std::nullopt;
        return std::string(host);
    }
};

// Runs `fn` inside a savepoint when this thread has a transaction open, so that a statement
// the engine refuses does not spoil the caller's transaction; outside one nothing is opened.
template <class F>
auto within_savepoint(db::Database& d, F&& fn) {
    bool open = false;
    {
        db::Database::Lease lease(d);
        open = lease.depth() > 0;
    }
    if (!open) return fn();
    return db::atomic(std::forward<F>(fn), d);
}

// Whether the operation types are seeded. A database without the audit tables (a module
// migrated before this one) is not.
bool types_seeded(db::Database& d) {
    // One known name stands for the whole set. A failed query counts as not seeded, so make_log
    // writes nothing rather than throwing.
    try {
        return within_savepoint(d, [&] {
            return db::objects<AuditLogOperationType>(d).filter("name", Value("Created")).exists();
        });
    } catch (const std::exception&) {
        return false;
    }
}

// Guards only the pointer. host_resolver hands out a shared copy, so a resolver in use stays alive
// when another thread replaces it.
std::mutex g_resolver_mutex;
std::shared_ptr<HostResolver> g_resolver;

// Fills hostname and host_ip with this server's host data; failures are logged and leave
// nulls.
void local_host_data(AuditLog& row) {
    auto resolver = host_resolver();
    const auto& audit = utils::LOGGER_FACTORY().audit_logger();
    std::string name;
    try {
        name = resolver->local_hostname();
        row.hostname = name;
    } catch (const std::exception& e) {
        utils::error(audit, "Unable to get hostname, error: {error}", fmt::arg("error", e.what()));
        // The address is looked up by name, so without a name both fields stay null. A failure of
        // the address lookup alone keeps the hostname.
        return;
    }
    try {
        row.host_ip = resolver->address_of(name);
    } catch (const std::exception& e) {
        utils::error(audit, "Unable to get host IP address, error: {error}",
                     fmt::arg("error", e.what()));
    }
}

// Descriptions from get_differences hold the key as text and those of write_relation and
// audit_password as a number, so both "7" and 7 give 7. Text that is no number gives nothing.
std::optional<std::int64_t> id_member(const Description& changes) {
    if (!changes.contains("id")) return std::nullopt;
    const auto& v = changes["id"];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) try {
            return std::stoll(v.get<std::string>());
        } catch (const std::exception&) {
        }
    return std::nullopt;
}

std::optional<std::int64_t> acting_user(const db::ModelMeta& m, const Description& changes,
                                        const LogOverrides& o, db::Database& d) {
    // A given name wins over a given id, and both win over the login rule below.
    if (o.user_name)
        return db::nondeleted<organization::EnterpriseUser>(d)
            .filter("username", Value(*o.user_name))
            .get()
            .id;
    if (o.user) return o.user;
    // A login stores last_login only: the user logging in is the actor.
    if (m.model_name == "EnterpriseUser" && changes.size() == 3 && changes.contains("last_login"))
        return id_member(changes);
    return std::nullopt;
}

// "2024-01-02 03:04:05 (GMT-0500)" as UTC; nothing when the text has another form.
std::optional<db::DateTime> vms_time(const std::string& text) {
    static const std::regex form(
        R"((\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) \(GMT([+-])(\d{2})(\d{2})\))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    try {
        // The text "2024-01-02 03:04:05 (GMT-0500)" is reassembled as "2024-01-02 03:04:05-05:00",
        // which is 08:04:05 UTC. Digits of the right shape that parse_datetime refuses give
        // nothing, like any other form.
        return db::parse_datetime(m[1].str() + " " + m[2].str() + m[3].str() + m[4].str() + ":" +
                                  m[5].str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() {
    static auto r = std::make_shared<SystemHostResolver>();
    return r;
}

void set_host_resolver(std::shared_ptr<HostResolver> resolver) {
    std::lock_guard lk(g_resolver_mutex);
    g_resolver = std::move(resolver);
}

std::shared_ptr<HostResolver> host_resolver() {
    std::lock_guard lk(g_resolver_mutex);
    return g_resolver ? g_resolver : system_host_resolver();
}

void make_log(const db::ModelMeta& m, const void* instance, std::int64_t operation,
              const std::string& action_word, const Description& changes,
              const LogOverrides& overrides, const std::string& object_text, db::Database& d) {
    if (!types_seeded(d)) return;
    if (changes.is_null() || changes.empty()) return;
    AuditLog row;
    local_host_data(row);
    if (overrides.hostname) row.hostname = overrides.hostname;
    if (overrides.host_ip) row.host_ip = overrides.host_ip;
    row.model = overrides.model ? *overrides.model : m.model_name;
    row.user_id = acting_user(m, changes, overrides, d);
    row.operationType_id = operation;
    row.action = changes.dump();
    // Saved before the line is logged, so a save that throws leaves no line behind. AuditLog has
    // to stay out of models_to_register: audited itself, each row would cause the next without
    // end.
    db::save(row, {}, d);

    std::string user = "SYSTEM";
    if (row.user_id)
        if (auto u = db::objects<organization::EnterpriseUser>(d)
                         .filter("id", Value(*row.user_id))
                         .first())
            user = u->get_full_name();
    utils::info(utils::LOGGER_FACTORY().audit_logger(),
                "User '{user}' {operation} {category} '{object}' {changes}", fmt::arg("user", user),
                fmt::arg("operation", action_word), fmt::arg("category", *row.model),
                fmt::arg("object", instance ? display_text(m, instance) : object_text),
                fmt::arg("changes", changes.dump()));
}

int save_vms_audit_log(const std::optional<std::vector<std::string>>& server_log_contents,
                       std::int64_t server_id, db::Database& d) {
    if (!server_log_contents) return 0;
    const auto& audit = utils::LOGGER_FACTORY().audit_logger();
    std::optional<std::string> server_name;
    bool server_read = false;
    int created = 0;
    for (const auto& line : *server_log_contents) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        // A usable line has three words of time, one of address, then free text that may be empty.
        if (words.size() < 4) {
            utils::warning(audit, "Skipped audit log line of server {server_id}: {line}",
                           fmt::arg("server_id", server_id), fmt::arg("line", line));
            continue;
        }
        auto when = vms_time(words[0] + " " + words[1] + " " + words[2]);
        if (!when) {
            utils::warning(audit,
                           "Skipped audit log line of server {server_id} with a time that does "
                           "not read as %Y-%m-%d %H:%M:%S (GMT%z): {line}",
                           fmt::arg("server_id", server_id), fmt::arg("line", line));
            continue;
        }
        // The column holds an address; a longer word is no address and is cut to its width.
        const std::string host_ip = words[3].substr(0, words[3].find(':')).substr(0, 39);
        // Words are joined by single spaces, so the spacing of the log line does not affect the
        // comparison with stored rows.
        std::string text;
        for (std::size_t i = 4; i < words.size(); ++i) text += (i > 4 ? " " : "") + words[i];
        // The server is read once at most, at the first usable line, so a log without one costs no
        // query. An unknown server is not an error; its name is then null.
        if (!server_read) {
            if (auto s = db::nondeleted<server::Server>(d).filter("id", Value(server_id)).first())
                server_name = s->name;
            server_read = true;
        }
        nlohmann::ordered_json action = {
            {"server", server_name ? nlohmann::ordered_json(*server_name) : nullptr},
            {"log", text}};
        // Reading the same log again adds no rows: time, address and type narrow the candidates,
        // and the action is compared as parsed JSON. Because rows are saved as the loop goes, an
        // identical line repeated within one call is stored once too.
        bool stored = false;
        for (const auto& existing : db::objects<AuditLog>(d)
                                        .filter("datetime", Value(*when))
                                        .filter("host_ip", Value(host_ip))
                                        .filter("operationType", Value(VMS_AUDIT_LOG))
                                        .all())
            if (existing.action &&
                nlohmann::ordered_json::parse(*existing.action, nullptr, false) == action)
                stored = true;
        if (stored) continue;
        // make_log is not used here, so the row is given neither this host's data nor a user; the
        // event belongs to the server whose log is read.
        AuditLog row;
        row.datetime = *when;
        row.host_ip = host_ip;
        row.operationType_id = VMS_AUDIT_LOG;
        row.action = action.dump();
        db::save(row, {}, d);
        ++created;
    }
    return created;
}

void audit_password(const db::ModelMeta& user_meta, const void* user, std::int64_t user_id,
                    const std::string& detail, const std::optional<std::string>& acting,
                    bool success) {
    try {
        Description changes = Description::object();
        changes[user_meta.pk().name] = user_id;
        // The mark is added only for a change that succeeded; a failed attempt is described by the
        // user's id and the detail alone.
        if (success) changes["password"] = {{"old", "[REDACTED]"}, {"new", "[REDACTED]"}};
        changes["detail"] = detail;
        LogOverrides o;
        // Without an acting name no user is recorded, and the audit line names "SYSTEM".
        o.user_name = acting;
        auto& d = db::Database::get();
        // Same arrangement as for the receivers: the savepoint undoes refused statements before
        // the catch swallows the error, so the caller's password change goes on.
        within_savepoint(d,
                         [&] { make_log(user_meta, user, UPDATED, "updated", changes, o, "", d); });
    } catch (...) {
        utils::LogException("Audit log of a password change failed",
                            utils::LOGGER_FACTORY().audit_logger());
    }
}

}  // namespace kestrane::auditlogger
