/*
 * Turns saved and deleted records into change maps and passes them, with details of the current
 * request, to AdminEventService. The middleware fills a per-thread request context before the rest
 * of the chain runs, and a before-save copy is kept per object address so that the stored and the
 * new state can be compared field by field. The raising functions merge the request context with
 * the caller's context and write inside a savepoint, so a failed event is logged and the save goes
 * on. Both the context and the kept copies stay on their thread until they are cleared, so setting
 * and clearing must come in pairs.
 */
#include "admin_events/capture.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <map>

#include "admin_events/models.hpp"
#include "admin_events/service.hpp"
#include "framework/http/client_address.hpp"

namespace kestrane::admin_events {

using db::FieldKind;
using db::Value;

// Entries must be in lower case, because is_password_field lowers the column name before the
// lookup. Names containing "password" match without an entry; a name such as "api_key" matches as
// a whole, so a secret column with another name needs its own entry here.
const std::set<std::string> PASSWORD_FIELDS{
    "token",          "api_key",         "password",         "auth_token",    "secret_key",
    "private_key",    "access_token",    "ldap_password",    "password_hash", "refresh_token",
    "admin_password", "server_password", "database_password"};

// get_field_changes and get_instance_snapshot skip these columns before they test for passwords.
// "auth_token" and "password_hash" stand in both sets and are therefore left out of those maps
// altogether, not shown as redacted.
const std::set<std::string> COMMON_IRRELEVANT_FIELDS{"id",
                                                     "pk",
                                                     "guid",
                                                     "uuid",
                                                     "stats",
                                                     "_cache",
                                                     "_state",
                                                     "cached_",
                                                     "metrics",
                                                     "computed_",
                                                     "cpu_usage",
                                                     "last_ping",
                                                     "last_seen",
                                                     "last_sync",
                                                     "object_id",
                                                     "timestamp",
                                                     "auth_token",
                                                     "created_at",
                                                     "csrf_token",
                                                     "disk_usage",
                                                     "last_login",
                                                     "updated_at",
                                                     "fps_current",
                                                     "frame_count",
                                                     "match_count",
                                                     "modified_at",
                                                     "session_key",
                                                     "memory_usage",
                                                     "password_hash",
                                                     "trigger_count",
                                                     "last_heartbeat",
                                                     "remember_token",
                                                     "bandwidth_usage",
                                                     "bitrate_current",
                                                     "execution_count",
                                                     "connection_count",
                                                     "lastSaveOrUpdate",
                                                     "api_key_last_used"};

// "LDAP_Password" becomes "ldap_password" and matches. The cast to unsigned char is needed because
// std::tolower is undefined for negative char values, which bytes of non-ASCII text can be.
bool is_password_field(const std::string& column) {
    std::string lower;
    for (char c : column) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return PASSWORD_FIELDS.count(lower) || lower.find("password") != std::string::npos;
}

namespace {

// Values stay here until clear_request_info runs; without that call the next work on the same
// thread would carry the previous user and address.
thread_local RequestInfo t_request;
// The request the middleware is serving on this thread: a user that a later layer authenticates
// (the REST API's basic authentication) is read from it when an event is raised.
thread_local const framework::http::Request* t_current_request = nullptr;

// The identifier is held as text: "42" gives 42, while text that does not start with a number, or
// a number beyond 64 bits, makes std::stoll throw and counts as no user.
std::optional<std::int64_t> user_of(const framework::http::Request& req) {
    if (!req.user) return std::nullopt;
    try {
        return std::stoll(req.user->id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
// Keyed by the address of the object being saved. An entry must be cleared once the save is over,
// since a later object may get the same address. The copy is stored without its type, so it has to
// be read with the ModelMeta it was loaded with.
thread_local std::map<const void*, std::shared_ptr<void>> t_pre_save;

constexpr const char* kRedacted = "[REDACTED]";

}  // namespace

void set_request_info(std::optional<std::int64_t> user, std::optional<std::string> hostname,
                      std::optional<std::string> host_ip) {
    // An absent argument cannot erase a value; emptying the context takes clear_request_info.
    if (user) t_request.user = user;
    if (hostname) t_request.hostname = std::move(hostname);
    if (host_ip) t_request.host_ip = std::move(host_ip);
}

nlohmann::json get_current_request_info() {
    nlohmann::json out = nlohmann::json::object();
    auto user = t_request.user;
    // A user stored explicitly wins. Otherwise the request is asked at this moment and the answer
    // is not stored, so a later call sees a user that was authenticated in between.
    if (!user && t_current_request) user = user_of(*t_current_request);
    if (user) out["user"] = *user;
    if (t_request.hostname) out["hostname"] = *t_request.hostname;
    if (t_request.host_ip) out["host_ip"] = *t_request.host_ip;
    return out;
}

void clear_request_info() {
    t_request = RequestInfo{};
    // The pointer does not own the request, so it must be dropped before the request object goes
    // away.
    t_current_request = nullptr;
}

std::optional<std::string> event_host_ip(const std::string& remote_addr) {
    auto address = framework::http::client_address(remote_addr);
    if (!address || framework::http::is_loopback_address(*address)) return std::nullopt;
    return address;
}

framework::http::Middleware AdminEventsMiddleware() {
    return [](framework::http::Request& req, const framework::http::Next& next) {
        // The host name is passed as absent, so one set earlier on this thread survives this call.
        set_request_info(user_of(req), std::nullopt, event_host_ip(req.remote_addr));
        t_current_request = &req;
        // The destructor runs when next returns and also when it throws, in both cases while req
        // still exists. It empties the context instead of restoring an earlier one.
        struct Clear {
            ~Clear() { clear_request_info(); }
        } clear;
        return next(req);
    };
}

std::string value_text(const db::FieldMeta& f, const Value& v) {
    if (db::is_null(v)) return "";
    switch (f.kind) {
        case FieldKind::Bool:
            return db::value_to_bool(v) ? "True" : "False";
        case FieldKind::DateTime:
            return db::format_datetime(db::value_to_datetime(v)) + "+00:00";
        case FieldKind::Double:
            // fmt's default form is the shortest text that reads back as the same number, so 0.1
            // appears as "0.1".
            return fmt::format("{}", db::value_to_double(v));
        case FieldKind::Binary: {
            std::string out;
            // Two hexadecimal digits for each byte, with a leading zero: bytes 10 and 31 give
            // "0a1f".
            for (auto b : db::value_to_blob(v)) out += fmt::format("{:02x}", static_cast<int>(b));
            return out;
        }
        default:
            return db::to_text(v);
    }
}

std::set<std::string> get_all_field_changes(const db::ModelMeta& m, const void* old_copy,
                                            const void* new_copy) {
    std::set<std::string> out;
    if (!old_copy || !new_copy) return out;
    for (const auto& f : m.fields) {
        // The try block sits inside the loop, so a field that cannot be read or compared is
        // skipped and the remaining fields are still examined.
        try {
            if (!db::same_value(f.get(old_copy), f.get(new_copy))) out.insert(f.column);
        } catch (const std::exception& e) {
            spdlog::debug("Skipping field {} of {}: {}", f.column, m.model_name, e.what());
        }
    }
    return out;
}

ChangeMap get_field_changes(const db::ModelMeta& m, const void* old_copy, const void* new_copy) {
    ChangeMap out = ChangeMap::object();
    if (!old_copy || !new_copy) return out;
    for (const auto& f : m.fields) {
        if (COMMON_IRRELEVANT_FIELDS.count(f.column)) continue;
        try {
            const Value a = f.get(old_copy), b = f.get(new_copy);
            // The raw values are compared before redaction. A password changed from one value to
            // another therefore still gets an entry, with "[REDACTED]" on both sides, and a first
            // password reads as "" to "[REDACTED]".
            if (db::same_value(a, b)) continue;
            if (is_password_field(f.column))
                out[f.column] = {{"old", db::is_null(a) ? "" : kRedacted},
                                 {"new", db::is_null(b) ? "" : kRedacted}};
            else
                out[f.column] = {{"old", value_text(f, a)}, {"new", value_text(f, b)}};
        } catch (const std::exception& e) {
            spdlog::debug("Skipping field {} of {}: {}", f.column, m.model_name, e.what());
        }
    }
    return out;
}

ChangeMap get_instance_snapshot(const db::ModelMeta& m, const void* obj,
                                const std::string& operation) {
    ChangeMap out = ChangeMap::object();
    if (!obj) return out;
    std::string op;
    // The operation is compared without regard to case, so "delete" works like "DELETE"; any other
    // text is treated as a creation.
    for (char c : operation) op += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& f : m.fields) {
        if (COMMON_IRRELEVANT_FIELDS.count(f.column)) continue;
        try {
            const Value v = f.get(obj);
            // Null alone is left out. An empty text is a value and gets an entry whose two sides
            // are both empty.
            if (db::is_null(v)) continue;
            const std::string shown = is_password_field(f.column) ? kRedacted : value_text(f, v);
            if (op == "DELETE")
                out[f.column] = {{"old", shown}, {"new", ""}};
            else
                out[f.column] = {{"old", ""}, {"new", shown}};
        } catch (const std::exception& e) {
            spdlog::debug("Skipping field {} of {}: {}", f.column, m.model_name, e.what());
        }
    }
    return out;
}

void store_pre_save_state(const db::ModelMeta& m, const void* obj) {
    const auto id = db::record_id(m, obj);
    if (id == 0) return;
    try {
        auto& d = db::Database::get();
        // The savepoint confines a failed read, which could otherwise leave the transaction of the
        // surrounding save unusable.
        auto rows = within_savepoint(d, [&] { return db::load_records(m, {id}, d); });
        if (!rows.empty()) t_pre_save[obj] = rows.front();
    } catch (const std::exception& e) {
        spdlog::debug("No stored copy of {} {}: {}", m.model_name, id, e.what());
    }
}

// The caller shares ownership of the copy, so the returned pointer stays valid after
// clear_pre_save_state. Reading does not remove the entry.
std::shared_ptr<void> get_pre_save_state(const void* obj) {
    auto it = t_pre_save.find(obj);
    return it == t_pre_save.end() ? nullptr : it->second;
}

void clear_pre_save_state(const void* obj) {
    t_pre_save.erase(obj);
}

namespace {

// The current request's information with the caller's own context over it.
ChangeMap merged_context(const nlohmann::ordered_json& event_context) {
    ChangeMap merged = ChangeMap::object();
    const nlohmann::json request = get_current_request_info();
    for (auto it = request.begin(); it != request.end(); ++it) merged[it.key()] = *it;
    // Written second so that the caller wins: a request user 3 and a context user 7 give 7. A null
    // context, the default argument, is no object and adds nothing.
    if (event_context.is_object())
        for (auto it = event_context.begin(); it != event_context.end(); ++it)
            merged[it.key()] = it.value();
    return merged;
}

}  // namespace

void safe_create_admin_event(const std::string& event_type, const db::ModelMeta& m,
                             const void* source, const std::string& operation,
                             const nlohmann::ordered_json& event_context) {
    // Serves the log messages below; a null source or an identifier of 0 is logged as "unknown".
    const std::string key =
        source && db::record_id(m, source) ? std::to_string(db::record_id(m, source)) : "unknown";
    try {
        const ChangeMap merged = merged_context(event_context);
        // Inside a savepoint: a refused insert must not spoil the transaction of the save.
        auto& d = db::Database::get();
        within_savepoint(d, [&] {
            AdminEventService::instance().create_event(event_type, m, source, operation, merged, d);
        });
    } catch (const AdminEventServiceError& e) {
        spdlog::error("Failed to create AdminEvent {} for {} (ID: {}): {}", event_type,
                      m.model_name, key, e.what());
    } catch (const std::exception& e) {
        spdlog::error("Unexpected error creating AdminEvent {} for {} (ID: {}): {}", event_type,
                      m.model_name, key, e.what());
    }
}

void safe_create_admin_events(const std::string& event_type, const db::ModelMeta& m,
                              const std::vector<const void*>& sources, const std::string& operation,
                              const nlohmann::ordered_json& event_context) {
    if (sources.empty()) return;
    try {
        const ChangeMap merged = merged_context(event_context);
        auto& d = db::Database::get();
        // One savepoint spans the whole batch, so a failure takes back the events already written
        // and the loop below does not raise them twice.
        within_savepoint(d, [&] {
            AdminEventService::instance().create_events(event_type, m, sources, operation, merged,
                                                        d);
        });
        return;
    } catch (const std::exception& e) {
        spdlog::error(
            "Failed to create {} AdminEvents {} for {} at once, raising them one by one: {}",
            sources.size(), event_type, m.model_name, e.what());
    }
    // Each call gets the caller's context, not the merged one, because it merges the request
    // itself. Each also has its own savepoint, so a refused source loses its own event and not
    // those of the others.
    for (const void* source : sources)
        safe_create_admin_event(event_type, m, source, operation, event_context);
}

}  // namespace kestrane::admin_events
