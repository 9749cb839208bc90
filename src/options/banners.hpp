// Banner notifications: short messages the pages show above their content, with their type and
// priority tables of fixed rows, and the System Update banner of a scheduled self-update.
//
// Model metadata is built once and read-only afterwards. The functions run on the calling
// thread's connection (or through the given database runner) and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"
#include "framework/http/request.hpp"
#include "options/models.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::options {

struct ScheduledSelfUpdate;

// What every banner table shares: `slug` (a fresh UUID text at creation) and `created`.
struct BannerNotificationBase : db::SlugifyModel, db::TimeStampedModel {};

struct BannerNotificationType : BannerNotificationBase {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct BannerNotificationPriority : BannerNotificationBase {
    std::int64_t id = 0;
    std::string name;
    std::int64_t priority = 0;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

inline constexpr std::int64_t DEFAULT_BANNER_PRIORITY_ID = 3;  // Medium
inline constexpr std::int64_t DEFAULT_BANNER_TYPE_ID = 3;      // Generic

struct BannerNotification : BannerNotificationBase {
    std::int64_t id = 0;
    std::string data;
    std::int64_t priority_id = DEFAULT_BANNER_PRIORITY_ID;
    std::int64_t type_id = DEFAULT_BANNER_TYPE_ID;
    // http, https or a site-relative address (a path beginning with one "/").
    std::optional<std::string> url;
    std::optional<std::string> urlName;
    static const db::ModelMeta& meta();
    const std::string& str() const { return data; }
};

// The fixed banner types and priorities, upserted by id at seeding.
const db::BunchMixin<db::StaticType>& BANNER_NOTIFICATION_TYPES();
const db::BunchMixin<db::PriorityType>& BANNER_NOTIFICATION_PRIORITIES();

struct BannerTypes {
    static constexpr std::int64_t Feature = 1;
    static constexpr std::int64_t System = 2;
    static constexpr std::int64_t Generic = 3;
    static constexpr std::int64_t SystemUpdate = 4;
    static constexpr std::int64_t ServerAddForm = 8;
    static constexpr std::int64_t ServerBulkAddForm = 9;
    static constexpr std::int64_t SystemRestore = 11;
};
struct BannerPriorities {
    static constexpr std::int64_t Critical = 1;
    static constexpr std::int64_t High = 2;
    static constexpr std::int64_t Medium = 3;
    static constexpr std::int64_t Low = 4;
};

// Types whose banners are for the whole application (the others belong to one page).
inline const std::vector<std::int64_t> SYSTEM_WIDE_NOTIFICATION_IDS = {1, 2, 3, 4, 11};
// A new system-wide banner of these priorities opens the banner panel by itself.
inline const std::vector<std::int64_t> IMMEDIATE_OPEN_PRIORITIES = {BannerPriorities::Critical,
                                                                    BannerPriorities::High};
// The fixed rows, which the REST API neither changes nor deletes.
const std::vector<std::int64_t>& STATIC_BANNER_TYPE_IDS();
const std::vector<std::int64_t>& STATIC_BANNER_PRIORITY_IDS();

// The route name and path of the page that deletes one banner by its slug.
inline constexpr const char* DELETE_BANNER_ROUTE = "deletebackupfailurenotif";
// "/deletebackupfailurenotif/<slug>/".
std::string delete_banner_path(const std::string& slug);

inline constexpr const char* FAILED_UPDATE_TEXT =
    "Failed to update to new version. Please check logs for more information.";

// Accepts an http or https address, or a site-relative path ("/x", not "//host"), without
// blanks or control characters. "Enter a valid URL."
db::FieldValidator banner_address();

// Creates the System Update banner of `update` (High, type System Update, link `undo_link`
// captioned "unschedule") through `run_db_query` (a direct call when empty) and returns it. The
// text names the version and the action's time in the local time zone. Throws
// db::DoesNotExist when the self-update's version or action is missing.
BannerNotification add_system_update_notification(const organization::EnterpriseUser& user,
                                                  const ScheduledSelfUpdate& update,
                                                  const std::string& undo_link,
                                                  const RunDbQuery& run_db_query = {},
                                                  db::Database& d = db::Database::get());
// Deletes every banner of type System Update, the failed-update banner included, through
// `run_db_query` (a direct call when empty). Returns the number deleted.
long long remove_system_update_notification(const RunDbQuery& run_db_query = {},
                                            db::Database& d = db::Database::get());

// {"selfUpdate": the live self-update whose action is due first, with its version and action,
// or null}. Self-updates are shown to root administrators only: every other request gets null.
nlohmann::json getselfupdatecontext(const framework::http::Request& request,
                                    db::Database& d = db::Database::get());
// The system-wide banners, most urgent first and then newest first: [{"slug", "data", "level"
// (the alert colour: "danger" for Critical, "warning" for High, else "info"), "url",
// "urlName"}].
nlohmann::json system_banners(db::Database& d = db::Database::get());
// The page context every rendered page gets from this application: getselfupdatecontext, and
// for a logged-in user "system_banners" (system_banners()) and, for a root administrator on a
// site with the self-update popup, "self_update_popup" (its address). Anonymous requests get
// {"selfUpdate": null} without a database look-up.
nlohmann::json system_notifications_context(framework::http::Request& request);

// Seeds the fixed type and priority rows (logging every created or changed row).
void fill_banner_tables(const std::shared_ptr<spdlog::logger>& logger,
                        db::Database& d = db::Database::get());

std::vector<const db::ModelMeta*> banner_models();
// Registers the models and fills the scheduling pages' notice hooks.
void register_banner_models();

}  // namespace kestrane::options
