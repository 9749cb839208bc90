// The writers of audit rows: make_log for changes (with this server's host data, the acting
// user and the "audit" line) and save_vms_audit_log for the lines of a recorder's own audit
// log; and the host look-ups they use.
//
// Safe to call from any thread; each call uses the calling thread's database connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auditlogger/auditor.hpp"

namespace kestrane::auditlogger {

// Host name look-ups. Implementations are safe to call from any thread.
class HostResolver {
  public:
    virtual ~HostResolver() = default;
    // This server's host name; throws std::runtime_error with the reason when it is unknown.
    virtual std::string local_hostname() = 0;
    // The IPv4 address `host` resolves to; throws std::runtime_error when it does not.
    virtual std::string address_of(const std::string& host) = 0;
    // The reverse-DNS name of an address, or nothing when it has none.
    virtual std::optional<std::string> reverse_name(const std::string& address) = 0;
};
// The operating system's resolver.
std::shared_ptr<HostResolver> system_host_resolver();
// Replaces the resolver of the process (null: the system's again). For tests.
void set_host_resolver(std::shared_ptr<HostResolver> resolver);
std::shared_ptr<HostResolver> host_resolver();

// Named values that override the row make_log would write.
struct LogOverrides {
    std::optional<std::string> hostname;
    std::optional<std::string> host_ip;
    std::optional<std::string> model;
    std::optional<std::int64_t> user;      // the acting user's id
    std::optional<std::string> user_name;  // the acting user by user name (not removed)
};

// Writes one change row about `instance` (of model `m`; may be null when the record is gone,
// with `object_text` naming it) with operation type `operation`, description `changes` and
// the "audit" line with `action_word`. Writes nothing before the operation types are seeded
// or when `changes` is null or empty. Throws db::DoesNotExist for an unknown `user_name` and
// database errors; host look-up failures are logged and leave null host fields.
void make_log(const db::ModelMeta& m, const void* instance, std::int64_t operation,
              const std::string& action_word, const Description& changes,
              const LogOverrides& overrides = {}, const std::string& object_text = "",
              db::Database& d = db::Database::get());

// Stores the lines of a recorder's audit log of server `server_id`, each as one operation
// type 4 row ({"server": name, "log": text} with the line's time and address), found or
// created so that a line handed over twice is stored once. A line of fewer than four words or
// with a time that does not read as "%Y-%m-%d %H:%M:%S (GMT%z)" is skipped with a warning and
// the rest is stored. Returns the number of rows created. Database errors propagate.
int save_vms_audit_log(const std::optional<std::vector<std::string>>& server_log_contents,
                       std::int64_t server_id, db::Database& d = db::Database::get());

// The password audit of the organization: an Updated row of the user with
// {key: id, "password": {"old": "[REDACTED]", "new": "[REDACTED]"}, "detail": text} for a change
// and {key: id, "detail": text} for a refused attempt, by `acting_user` (a user name). Never
// throws: failures are logged.
void audit_password(const db::ModelMeta& user_meta, const void* user, std::int64_t user_id,
                    const std::string& detail, const std::optional<std::string>& acting_user,
                    bool success);

}  // namespace kestrane::auditlogger
