// Change capture: the per-thread request context, the change maps of updates, creations and
// deletions, the before-save copy, and the one entry point that raises an administrative event.
//
// The request context and the before-save copies belong to the calling thread. The field sets
// are constant. Nothing here fails its caller: safe_create_admin_event logs every failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/http/request.hpp"

namespace kestrane::admin_events {

namespace db = kestrane::framework::db;
using ChangeMap = nlohmann::ordered_json;

// Names whose values never reach a change map; "[REDACTED]" stands for them.
extern const std::set<std::string> PASSWORD_FIELDS;
// Column names that never count as a change (compared exactly).
extern const std::set<std::string> COMMON_IRRELEVANT_FIELDS;

// Whether a column is password-like: one of PASSWORD_FIELDS or containing "password", in
// lower case.
bool is_password_field(const std::string& column);

// ---- request context ----

struct RequestInfo {
    std::optional<std::int64_t> user;
    std::optional<std::string> hostname;
    std::optional<std::string> host_ip;
};
// Stores each given member in this thread's context; an absent one stays as it was.
void set_request_info(std::optional<std::int64_t> user, std::optional<std::string> hostname,
                      std::optional<std::string> host_ip);
// The context as a JSON object with only the present members. Inside AdminEventsMiddleware a
// context without a user takes the request's user as it is now, so that a user authenticated
// after the middleware ran (basic authentication of the REST API) is the actor.
nlohmann::json get_current_request_info();
// Removes the context and the middleware's link to its request (the user-logged-out signal
// calls it too, so that what a logout request raises afterwards reads "by system").
void clear_request_info();

// The client address as events carry it (framework::http::client_address: the port and brackets
// dropped): nothing for a loopback address or a text that is not an IPv4 or IPv6 address.
std::optional<std::string> event_host_ip(const std::string& remote_addr);

// The middleware that sets the context from the request's user and address around every
// request and clears it afterwards, also when the request fails. Put it last in the chain
// (after the session and authentication layers).
framework::http::Middleware AdminEventsMiddleware();

// ---- change maps ----

// The text form of a stored value: empty for null, True/False, decimal integers, text
// unchanged, date-times as "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00".
std::string value_text(const db::FieldMeta& f, const db::Value& v);
// Column names whose values differ between two copies (ignored fields included); empty when
// either copy is absent.
std::set<std::string> get_all_field_changes(const db::ModelMeta& m, const void* old_copy,
                                            const void* new_copy);
// The change map of an update in field order; empty when either copy is absent.
ChangeMap get_field_changes(const db::ModelMeta& m, const void* old_copy, const void* new_copy);
// The change map of a creation ("new" holds the value) or, for "DELETE", a deletion ("old"
// holds it). Null fields are left out.
ChangeMap get_instance_snapshot(const db::ModelMeta& m, const void* obj,
                                const std::string& operation = "CREATE");

// ---- before-save copy ----

// Reads the stored row of a record that has an identifier (soft-deleted rows included) and
// keeps it for this thread's save of that object; no copy for a new record or a failed read.
void store_pre_save_state(const db::ModelMeta& m, const void* obj);
// The kept copy, or null.
std::shared_ptr<void> get_pre_save_state(const void* obj);
void clear_pre_save_state(const void* obj);

// ---- raising ----

// Raises an administrative event of `event_type` about `source` (operation "CREATE", "UPDATE"
// or "DELETE"), with this thread's request context under the caller's `event_context`
// (members user, hostname, host_ip, key_changes, source_label; others are carried along).
// Never fails: every failure is logged.
void safe_create_admin_event(const std::string& event_type, const db::ModelMeta& m,
                             const void* source, const std::string& operation,
                             const nlohmann::ordered_json& event_context = nullptr);
// The same for many sources of one record kind with one context: the events and their fan-out
// are those of safe_create_admin_event called for each source in order, written with the
// statements of a few. When the raise fails as a whole nothing of it stays, and the sources are
// raised one by one. Never fails: every failure is logged.
void safe_create_admin_events(const std::string& event_type, const db::ModelMeta& m,
                              const std::vector<const void*>& sources, const std::string& operation,
                              const nlohmann::ordered_json& event_context = nullptr);

}  // namespace kestrane::admin_events
