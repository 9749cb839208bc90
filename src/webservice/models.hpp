// The web-service gateway records of the `webservice` application: the gateway, its health
// statuses (fixed rows) and the versions it runs.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/db/hosts.hpp"
#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::webservice {

namespace db = kestrane::framework::db;

// The fixed rows of `WebserviceStatus`.
const db::BunchMixin<db::Status>& WebserviceStatuses();
inline constexpr std::int64_t HEALTHY_WEBSERVICE_STATUS = 1;
inline constexpr std::int64_t LOCATING_STATUS = 4;

struct WebserviceStatus : db::StatusBaseModel {
    static const db::ModelMeta& meta();
};

struct Webservice : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string address;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> adminUsername;
    std::optional<std::string> adminPassword;
    std::int64_t webserviceStatus_id = 0;
    std::string additionalData;

    static const db::ModelMeta& meta();
    std::string str() const { return address + " (web service)"; }

    // The clear server password: empty when `password` is empty (the vault is not asked), and
    // empty when the stored text does not decipher (the vault logs it). Throws
    // WebserviceKeyError when PASSWORD_KEY is not configured and a stored text needs it.
    std::string clearpassword() const;
    // Stores the vault form of `clear` under PASSWORD_KEY in `password`; the row is not saved.
    // Throws WebserviceKeyError when the key is not configured.
    void set_clearpassword(const std::string& clear);
    // The same two for `adminPassword` under ADMIN_PASSWORD_KEY.
    std::string clearadminpassword() const;
    void set_clearadminpassword(const std::string& clear);
    // The vault form of a clear administrator password under ADMIN_PASSWORD_KEY, for a row that
    // does not exist yet. Throws WebserviceKeyError when the key is not configured.
    static std::string get_clear_admin_password(const std::string& value);

    // The name of the product version of the first link row (lowest link id), or nothing.
    std::optional<std::string> webservice_version(db::Database& d = db::Database::get()) const;
    // The platform of that product version, or nothing.
    std::optional<std::string> platform(db::Database& d = db::Database::get()) const;
    // True when no server row, removed ones included, refers to this gateway. Needs the server
    // records registered (the server module sits above this one and refers to it).
    bool is_deletable(db::Database& d = db::Database::get()) const;
    // True when at least one live server row refers to this gateway.
    bool has_non_deleted_servers(db::Database& d = db::Database::get()) const;
};

// The address rule of the gateway edit form and the server pages: "https://" in front of an
// address that begins with neither "http://" nor "https://"; then a trailing "/login.web" is
// removed, or else one trailing "/". Nothing else is checked or changed.
std::string get_valid_url(const std::string& address);

// The check of a gateway address given on the edit page or the REST API: a host name, an IPv4
// address or a bracketed IPv6 address, an optional ":port" (1-65535), optionally after "http://"
// or "https://" and before one "/"; nothing else (no path, query or user name). Returns the
// field's error text, or nothing for an address that passes.
std::optional<std::string> gateway_address_error(std::string_view address);
inline constexpr std::string_view GATEWAY_ADDRESS_TEXT =
    "Enter a host name or IP address with an optional port, such as gateway.example:8443, "
    "optionally after http:// or https://.";

// The setting naming the hosts a branch administrator (an administrator whose group is not the
// root of the group tree) may give as a gateway's address; see HostList for its form.
inline constexpr const char* BRANCH_GATEWAY_HOSTS_SETTING = "_KN_BRANCH_GATEWAY_HOSTS";
inline constexpr std::string_view GATEWAY_HOST_NOT_ALLOWED_TEXT =
    "This host is not among the gateway hosts that branch administrators may use here.";
// The hosts of that setting, read at the first call; an empty list (the setting unset or
// empty) allows any host. Throws std::invalid_argument, naming the setting and the entry, when
// an entry is no host; the web service reads it at start-up, so such a setting stops it there.
std::shared_ptr<const db::HostList> branch_gateway_hosts();
// Replaces the list the setting gave; nothing: the setting is read again at the next call (for
// tests; safe while requests run).
void set_branch_gateway_hosts(std::optional<db::HostList> hosts);
// gateway_address_error; and an address that passes it, given by a branch administrator, is
// refused with GATEWAY_HOST_NOT_ALLOWED_TEXT unless its host is in branch_gateway_hosts (or
// that list is empty). Root administrators, and the system's own writers, are not bound by
// the list.
std::optional<std::string> gateway_address_error(std::string_view address,
                                                 bool branch_administrator);

struct WebserviceProduct {
    std::int64_t id = 0;
    std::int64_t webservice_id = 0;
    std::int64_t productVersion_id = 0;
    static const db::ModelMeta& meta();
};

// A version update scheduled for a gateway: a child of its scheduled action (type 4).
struct WebserviceScheduledUpdate : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::int64_t webservice_id = 0;
    std::int64_t version_id = 0;
    std::optional<std::int64_t> scheduledAction_id;

    static const db::ModelMeta& meta();
    // The gateway address, " update at " and the action's scheduled time.
    std::string str(db::Database& d = db::Database::get()) const;
    // Deletes the scheduled action first (soft, or for good when it was removed already), then
    // this row by the soft-delete rule.
    void remove(bool permanentDelete = false, db::Database& d = db::Database::get());
    // Restores the scheduled action, then this row.
    void undelete(db::Database& d = db::Database::get());

    // The bulk delete of the upcoming-update list: one removal time (now) stamped on every row
    // of `updates` and on every live scheduled action that carries the slug of one of their
    // actions, in one transaction. The acting user is not consulted (the page checks rights).
    // Returns (updates stamped, removal time).
    static std::pair<long long, db::DateTime> bulk_delete(
        const organization::EnterpriseUser& user,
        const db::QuerySet<WebserviceScheduledUpdate>& updates,
        db::Database& d = db::Database::get());
};

// The live scheduled update of gateway `webservice_id` whose action is live and in status 1
// ("Scheduled"), earliest scheduled time first; nothing when there is none.
std::optional<WebserviceScheduledUpdate> next_upcoming_action(
    std::int64_t webservice_id, db::Database& d = db::Database::get());

// The rule of the edit page and of PUT/PATCH for a changed address: the row takes the new
// address and "Locating", and loses its stored administrator password unless a new one comes with
// the change (the next health pass would otherwise send the old host's password to the new
// host). An unchanged address changes nothing. The row is not saved.
void apply_address_change(Webservice& row, const std::string& new_address,
                          bool new_admin_password_given);

// Upserts the gateway statuses (and on PostgreSQL moves their id sequence past them).
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::webservice
