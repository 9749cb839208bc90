// Records of the organization and access model: the enterprise group tree, enterprise users and
// their profiles, memberships (a role granted to a user in a group), user roles with their
// recorder privilege flags, the per-recorder role links and conflict records, and the records
// behind local logins (password history, password-change tokens, failed login attempts).
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs are
// plain values used by one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"

namespace kestrane::organization {

namespace db = kestrane::framework::db;

// The identifier of the root of the group tree.
inline constexpr std::int64_t ROOT_GROUP_ID = 1;
inline constexpr const char* ROOT_GROUP_NAME = "Enterprise";

// How pages and the API refuse a record's key to a group, user or role outside the acting
// user's part of the tree (the keys' scope texts, also used by the record rules).
inline constexpr const char* kOutsideParent = "Select a parent group from your part of the tree.";
inline constexpr const char* kOutsideGroup = "Select a group from your part of the tree.";
inline constexpr const char* kOutsideUser = "Select a user from your part of the tree.";
inline constexpr const char* kRoleNotGrantable = "Select a role that can be granted in this group.";

// Login types of enterprise users.
namespace AUTH_TYPES {
inline constexpr std::int32_t Enterprise = 1;
inline constexpr std::int32_t Domain = 2;
inline constexpr std::int32_t DomainGroup = 3;
inline constexpr std::int32_t OAuth = 4;
}  // namespace AUTH_TYPES
const std::vector<std::pair<std::int32_t, std::string>>& auth_type_choices();

// How the recorder user synchronisation resolves conflicts.
namespace USER_CONFLICT_RESOLUTION {
inline constexpr std::int32_t AutoResolve = 1;
inline constexpr std::int32_t AutoResolveAndRemove = 2;
inline constexpr std::int32_t ManuallyResolve = 3;
}  // namespace USER_CONFLICT_RESOLUTION

// Offered batch e-mail intervals in minutes, ascending.
const std::vector<std::int32_t>& FREQUENCY_DICT();

struct EnterpriseUser;

// A node of the group tree, stored as a nested set: a subtree is the range lft..rght of one tree.
struct EnterpriseGroup {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::int32_t lft = 0;
    std::int32_t rght = 0;
    std::int32_t tree_id = 0;
    std::int32_t level = 0;
    std::string description;
    std::int32_t maxServerConfigs = 5;
    std::int32_t maxRecurringConfigs = 5;
    std::int32_t maxAutoConfigs = 5;
    std::int32_t eventRetentionInDays = 7;
    std::optional<bool> autoSyncManaged;  // empty: inherited from the nearest ancestor
    std::optional<bool> managedOnly;
    std::optional<db::DateTime> lastSaveOrUpdate;

    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }

    bool is_root_group() const { return parent_id == std::nullopt && lft == 1 && tree_id == 1; }
    bool is_leaf_node() const { return rght - lft == 1; }
    std::int32_t get_level() const { return level; }
    // Whether `other` lies in this group's subtree (the group itself included).
    bool contains(const EnterpriseGroup& other) const {
        return other.tree_id == tree_id && other.lft >= lft && other.rght <= rght;
    }
    // The subtree in tree order (this group first when include_self).
    db::QuerySet<EnterpriseGroup> get_descendants(bool include_self = true,
                                                  db::Database& d = db::Database::get()) const;
    std::vector<std::int64_t> get_descendant_ids(bool include_self = true,
                                                 db::Database& d = db::Database::get()) const;
    // The ancestors from the root down (this group last when include_self).
    db::QuerySet<EnterpriseGroup> get_ancestors(bool include_self = false,
                                                db::Database& d = db::Database::get()) const;
    db::QuerySet<EnterpriseGroup> get_children(db::Database& d = db::Database::get()) const;
    // The effective (auto_sync, managed_only) of the recorder user synchronisation: the nearest
    // group up the tree that sets the values decides; (false, false) when none does.
    std::pair<bool, bool> sync_settings(db::Database& d = db::Database::get()) const;
};

// Record of a group's name and parent, the values of a group dictionary.
struct GroupParent {
    std::string name;
    std::optional<std::int64_t> parent_id;
};

// The system's user.
struct EnterpriseUser : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string uuid;
    std::string password;  // local password as Argon2id PHC text, or empty (no local login)
    std::optional<db::DateTime> last_login;
    bool is_superuser = false;
    std::string username;
    std::string first_name;
    std::string last_name;
    std::string email;
    bool is_staff = false;
    bool is_active = true;
    db::DateTime date_joined{};
    std::int32_t authType = AUTH_TYPES::Enterprise;
    std::optional<std::int64_t> group_id;
    bool force_password_change = false;
    std::optional<db::DateTime> password_changed;
    std::string serverPassword;  // credential-vault text, or empty
    bool showClientLaunchDialog = true;
    std::int32_t emailThrottleMailCount = 100;
    std::int32_t emailThrottleMinuteCount = 15;
    std::int32_t emailThrottleReached = 0;
    std::int32_t batchEmailFrequencyInMinutes = 15;
    std::int32_t batchEmailSendNoActivity = 0;
    std::optional<db::DateTime> lastSaveOrUpdate;

    static const db::ModelMeta& meta();

    // First and last name, else the user name; " (Inactive)" appended for a removed user.
    std::string get_full_name() const;
    std::string str() const { return get_full_name(); }
    bool is_admin() const { return is_superuser; }
    // A superuser whose group is the root of the group tree.
    bool is_root_admin(db::Database& d = db::Database::get()) const;
    bool is_authenticated() const { return true; }
    bool isThrottled() const { return emailThrottleReached != 0; }
    std::chrono::minutes emailThrottleTimeDelta() const {
        return std::chrono::minutes(emailThrottleMinuteCount);
    }
    std::chrono::minutes emailBatchTimeDelta() const {
        return std::chrono::minutes(batchEmailFrequencyInMinutes);
    }
    std::int64_t emailServer_id() const { return 1; }
    void throttleEmails(bool commit = true, db::Database& d = db::Database::get());
    void unthrottleEmails(bool commit = true, db::Database& d = db::Database::get());

    // The user's group; nothing when the user has none or it is gone.
    std::optional<EnterpriseGroup> group(db::Database& d = db::Database::get()) const;
    db::QuerySet<struct Membership> memberships(db::Database& d = db::Database::get()) const;
    // Whether the user holds the Full Admin role in any membership.
    bool is_fulladmin(db::Database& d = db::Database::get()) const;
    // Whether the user holds a role with the live privilege in any membership.
    bool is_live_user(db::Database& d = db::Database::get()) const;
};

struct UserProfile {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int32_t autoLaunchJoyride = 1;
    std::int32_t autoLaunchAlertsJoyride = 1;
    std::string dashboardServerAlertDisplayPref = "open";
    std::string dashboardCameraAlertDisplayPref = "open";
    bool showServerAlertChart = false;
    bool showCameraAlertChart = false;
    bool showBannerNotifications = true;
    std::optional<db::DateTime> lastViewedBannerNotifications;

    static const db::ModelMeta& meta();
    // The user's profile, created on first use.
    static UserProfile for_user(const EnterpriseUser& u, db::Database& d = db::Database::get());
};

// A user's role grant in a group. `propagate`: copied to new child groups of the group.
struct Membership {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t group_id = 0;
    std::int64_t userRole_id = 0;
    bool propagate = false;

    static const db::ModelMeta& meta();
};

// ---- user roles and recorder privileges ----

// The 32 recorder privilege flags shared by roles and role conflict records.
struct ServerPrivilegeBase {
    bool Live = false, LiveCameras = false, LiveGroups = false, LiveMaps = false, LiveViews = false,
         Tessmere = false, Ptz = false, TwoWayAudio = false, EventMonitor = false,
         LiveSaveImage = false, LivePrintImage = false, WebPanels = false, Search = false,
         SearchCameras = false, SearchGroups = false, SearchMaps = false, SearchViews = false,
         SearchEvents = false, SearchCases = false, SaveImage = false, PrintImage = false,
         BurnDisc = false, Export = false, SmartSearch = false, SearchEventMetadata = false,
         Users = false, Views = false, Cases = false, UserViews = false, PtzPreset = false,
         Rvw = false, VideoPush = false;

    // The flag of that name; throws std::out_of_range for an unknown name.
    bool& flag(const std::string& name);
    bool flag(const std::string& name) const;
    // Per name in the given order: (label with each word capitalised, value).
    std::vector<std::pair<std::string, bool>> get_privilege_fields(
        const std::vector<std::string>& names) const;
};

struct PrivilegeInfo {
    const char* name;
    const char* label;
    bool ServerPrivilegeBase::*member;
};
// The 32 flags in declaration order with their labels.
const std::vector<PrivilegeInfo>& privilege_table();
const std::vector<std::string>& viewing_privileges();
const std::vector<std::string>& searching_privileges();
const std::vector<std::string>& config_privileges();
const std::vector<std::string>& top_level_privileges();
// viewing, searching, configuration, top-level: 32 names.
const std::vector<std::string>& all_privileges();
// "allow PTZ" -> "Allow Ptz", "2-way audio" -> "2-Way Audio".
std::string capitalize_words(const std::string& label);

struct UserRole : db::UndoDeleteEnabledModel, db::SlugifyModel, ServerPrivilegeBase {
    std::int64_t id = 0;
    std::optional<bool> allowAll = true;
    std::optional<std::int64_t> group_id;  // empty: an unmanaged role found on a recorder
    bool is_editable = true;
    std::string name;
    std::int32_t ptzPriority = 1;
    std::int32_t twoWayAudioPriority = 1;
    std::int32_t remoteClientPriority = 1;

    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }

    bool unmanaged_role() const { return !group_id.has_value(); }
    bool has_users(db::Database& d = db::Database::get()) const;
    db::QuerySet<struct CustomPermission> permissions(db::Database& d = db::Database::get()) const;
    bool is_editable_by_user(const EnterpriseUser& user,
                             db::Database& d = db::Database::get()) const;
    bool is_deletable_by_user(const EnterpriseUser& user,
                              db::Database& d = db::Database::get()) const;
    bool is_unmanageable_by_user(const EnterpriseUser& user,
                                 db::Database& d = db::Database::get()) const;
    // Deletes for good the roles removed before drop_off and the unmanaged duplicates of managed
    // role names that no recorder link holds; returns how many rows went.
    static long long roll_off_data(db::DateTime drop_off,
                                   const std::shared_ptr<spdlog::logger>& logger = {},
                                   db::Database& d = db::Database::get());
};

struct ServerUserRole {
    std::int64_t id = 0;
    std::int64_t userRole_id = 0;
    std::int64_t server_id = 0;
    std::optional<std::string> guid;
    static const db::ModelMeta& meta();
};

struct CustomPermission : db::SlugifyModel {
    std::int64_t id = 0;
    std::optional<bool> audioInput;
    std::optional<bool> serialPort;
    std::optional<bool> softTrigger;
    std::optional<bool> camera;
    std::int64_t userRole_id = 0;
    std::int64_t server_id = 0;
    static const db::ModelMeta& meta();
};

struct CorruptUserRole : ServerPrivilegeBase {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t managed_by_id = 0;
    bool missing = false;
    std::optional<db::DateTime> syncWithServer;
    bool badOwnership = false;
    bool badPermission = false;
    static const db::ModelMeta& meta();
    // Labels (as stored) of the true flags, in the order of all_privileges.
    std::vector<std::string> get_bad_properties_list() const;
};

struct PermissionType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
};

struct UnmanagedServerUser {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::string name;
    std::string domainUsername;
    std::string userRoleName = "unknown";
    std::string password;  // credential-vault text
    std::optional<std::int64_t> userRole_id;
    static const db::ModelMeta& meta();
};

struct CorruptManagedServerUser {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t managed_by_id = 0;
    bool missing = false;
    std::optional<std::string> userRoleName;
    bool badOwnership = false;
    bool badPassword = false;
    bool badSettings = false;
    std::optional<db::DateTime> syncWithServer;
    static const db::ModelMeta& meta();
};

// ---- local logins ----

// A former password of a user (its hash), kept to refuse reuse.
struct PasswordHistory {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string password;
    db::DateTime created{};
    static const db::ModelMeta& meta();
};

// A one-time password-change token; only its SHA-256 is stored.
struct PasswordChangeToken {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string token_hash;
    db::DateTime created{};
    db::DateTime expires{};
    std::optional<db::DateTime> used;
    static const db::ModelMeta& meta();
};

// One failed login: the user name tried and the address it came from.
struct AccessAttempt {
    std::int64_t id = 0;
    std::string username;
    std::string ip_address;
    db::DateTime attempt_time{};
    static const db::ModelMeta& meta();
};

// Makes sure every model of the module is registered (call before migrations or queries).
void register_models();

// Adds the `organization` schema history to a registry.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::organization
