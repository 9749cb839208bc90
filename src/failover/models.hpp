// The failover records of the `failover` application. The server record reads the membership,
// pairing and log rows; the failover process drives them.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/static_data.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::failover {

namespace db = kestrane::framework::db;

inline constexpr std::int64_t MAX_AUTO_FAILOVER_TIMEOUT_IN_SECONDS = 31536000;
inline constexpr std::int64_t AUTOMATIC_FAILBACK_ID = 1;

// A compatibility issue type with the recorder's warning bit that stands for it.
struct CompatType {
    std::int64_t id = 0;
    std::string displayName;
    std::string description;
    std::int64_t bit = 0;
    db::Row fields() const {
        return {{"id", id}, {"displayName", displayName}, {"description", description}};
    }
};

const db::BunchMixin<db::StaticType>& FAILOVER_STATUSES();
const db::BunchMixin<db::StaticType>& FAILBACK_STATUSES();
const db::BunchMixin<db::StaticType>& FAILBACK_OPTIONS();
const db::BunchMixin<db::StaticType>& FAILOVER_OPTIONS();
const db::BunchMixin<CompatType>& FAILOVER_COMPAT_TYPES();
// Recorder failover state -> status id, and back. A state without a status is not a key.
const std::map<std::int64_t, std::int64_t>& FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID();
const std::map<std::int64_t, std::int64_t>& FAILOVER_STATUS_DB_ID_TO_ENUM_VALUE();
// Recorder compatibility warning bit -> issue type id, and back.
const std::map<std::int64_t, std::int64_t>& FAILOVER_COMPAT_ENUM_VALUE_TO_DB_ID();
const std::map<std::int64_t, std::int64_t>& FAILOVER_COMPAT_DB_ID_TO_ENUM_VALUE();

// The start-up check of the compatibility map: every non-zero member of the recorder's warning
// enumeration must have an issue type. Throws std::logic_error "Failover enum needs to be updated
// to match new API value: <value>" for the first one that has none.
void check_compat_enum_values(std::span<const std::int64_t> enum_values);
// The same check over the recorder library's own enumeration; register_models runs it.
void check_compat_enum_map();

// The per-engine count subqueries of the group list: engine key ("mysql", "pgsql", "mssql",
// "sqlite") -> a correlated subquery counting the protected (spare) members of the outer
// failover_failovergroup row whose server has no removal date.
const std::map<std::string, std::string>& PROTECTED_SERVER_COUNT();
const std::map<std::string, std::string>& SPARE_SERVER_COUNT();

// The five fixed tables share one shape: an id and a name (issue types: display name and
// description).
struct FailoverStatus {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};
struct FailbackStatus {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};
struct FailbackOptions {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};
struct FailoverOptions {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};
struct ServerCompatibilityIssueTypes {
    std::int64_t id = 0;
    std::string displayName;
    std::string description;
    static const db::ModelMeta& meta();
    const std::string& str() const { return description; }
};

// A corrupt failover ownership row of a server (feature type 2, not waiting for a retry), as
// the ownership records report it.
struct CorruptOwnership {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    bool operator==(const CorruptOwnership&) const = default;
};
// Finds the corrupt failover ownership row of a server. The ownership records live in a module
// above this one, which sets the lookup at start-up; without one no server has such a row.
using CorruptOwnershipLookup =
    std::function<std::optional<CorruptOwnership>(std::int64_t server_id, db::Database&)>;
void set_corrupt_failover_ownership_lookup(CorruptOwnershipLookup lookup);

// One entry of a pair's issue list: an issue type, or (in front of the types) a corrupt failover
// ownership row of one of the pair's servers.
struct IssueEntry {
    std::optional<ServerCompatibilityIssueTypes> issue;
    std::optional<CorruptOwnership> ownership;
};

// Maps keyed by server id that keep the order in which their keys were read.
template <class V>
using ServerMap = std::vector<std::pair<std::int64_t, V>>;
using IssueTypeList = std::vector<ServerCompatibilityIssueTypes>;

// The issue-list rule: a list is either one "Not Supported" (id 1) entry or the other issue types
// in the order added. Appends `type` to `list` under that rule.
void add_issue_type(IssueTypeList& list, const ServerCompatibilityIssueTypes& type);

struct FailoverGroup : db::SlugifyModel {
    std::int64_t id = 0;
    std::string name;
    std::int32_t timeoutInSeconds = 30;
    std::int64_t failbackOptions_id = AUTOMATIC_FAILBACK_ID;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }

    // True for a root administrator when no spare or protected member of the group is a live
    // server (no removal date).
    bool is_deletable_by_user(const organization::EnterpriseUser& user,
                              db::Database& d = db::Database::get()) const;
    // Spare server id -> (protected server id -> entries) for this group's issues whose protected
    // server lies in the user's group subtree and whose two servers are live, in the order spare,
    // protected member, issue type; spares in use are left out. Each pair's list starts with the
    // protected server's corrupt ownership row, then the spare's, where they have one.
    ServerMap<ServerMap<std::vector<IssueEntry>>> get_compatibility_issue_list_visible_to_user(
        const organization::EnterpriseUser& user, db::Database& d = db::Database::get()) const;
};

// A spare member; its identifier is the spare server's identifier.
struct FailoverGroupSpare {
    std::int64_t server_id = 0;
    std::int64_t failoverGroup_id = 0;
    std::int32_t priority = 1;
    static const db::ModelMeta& meta();

    // Whether a pairing refers to this spare.
    bool in_use(db::Database& d = db::Database::get()) const;
    // Empty for a spare in use; otherwise protected server id -> issue types of this spare's
    // issues whose protected server lies in the user's group subtree, in the order protected
    // member, issue type.
    ServerMap<IssueTypeList> get_compatibility_issue_list_visible_to_user(
        const organization::EnterpriseUser& user, db::Database& d = db::Database::get()) const;
};

// A protected member.
struct FailoverGroupServer {
    std::int64_t id = 0;
    std::int64_t failoverGroup_id = 0;
    std::int64_t server_id = 0;
    std::int32_t priority = 1;
    bool failedOver = false;
    static const db::ModelMeta& meta();

    // Spare server id -> issue types of this member's issues, in the order spare, issue type;
    // spares in use are left out.
    ServerMap<IssueTypeList> get_compatibility_issue_list(
        db::Database& d = db::Database::get()) const;
};

struct SpareServerIssue {
    std::int64_t id = 0;
    std::int64_t failoverGroupServer_id = 0;
    std::int64_t failoverGroupSpare_id = 0;
    std::int64_t compatibilityIssueType_id = 0;
    static const db::ModelMeta& meta();
};

// The live pairing of a failed protected member with its spare.
struct FailedOverServer {
    std::int64_t id = 0;
    std::int64_t failoverGroupServer_id = 0;
    std::int64_t failoverGroupSpare_id = 0;
    std::optional<db::DateTime> manualFailover;
    std::optional<db::DateTime> manualFailback;
    static const db::ModelMeta& meta();

    // The same row with the same manual failback time; the hash is the row's alone.
    bool operator==(const FailedOverServer& o) const {
        return id == o.id && manualFailback == o.manualFailback;
    }
    struct Hash {
        std::size_t operator()(const FailedOverServer& p) const {
            return std::hash<std::int64_t>()(p.id);
        }
    };
};

struct FailoverLog : db::SlugifyModel {
    std::int64_t id = 0;
    std::optional<db::DateTime> startTime;
    std::optional<db::DateTime> endTime;
    std::optional<std::int64_t> failbackStatus_id;
    std::optional<std::int64_t> failoverOptions_id;
    std::optional<std::int64_t> failbackOptions_id;
    std::int64_t spareServer_id = 0;
    std::int64_t protectedServer_id = 0;
    std::int64_t failoverGroup_id = 0;
    bool isActiveFailover = false;
    std::int32_t failbackCompletion = 0;
    std::int32_t failbackErrorCount = 0;
    std::int32_t failbackSuccessCount = 0;
    std::int32_t failbackAgentPort = 0;
    std::string failbackAgentToken;
    static const db::ModelMeta& meta();

    // The same row with the same failback status; the hash is the row's alone.
    bool operator==(const FailoverLog& o) const {
        return id == o.id && failbackStatus_id == o.failbackStatus_id;
    }
    struct Hash {
        std::size_t operator()(const FailoverLog& l) const {
            return std::hash<std::int64_t>()(l.id);
        }
    };
};

// The per-user preferences of the failover group list: the record generated from that list's
// table (the groups' name, spare count and protected-server count columns).
struct FailoverGroupListPreferences : framework::tables::PreferenceRecord {
    static const db::ModelMeta& meta();
};

// Upserts the five fixed tables; on PostgreSQL moves the sequences of the issue types and the
// failover statuses.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// Registers the models and runs the start-up check of the compatibility map.
void register_models();

// Adds the `failover` schema history. Its steps that need server tables depend on the `server`
// history's steps when the registry holds them already, so register that history first.
void add_migrations(db::MigrationRegistry& registry);
// The statements that cut group slugs of 127 characters or more to 127 before the slug column
// goes back to 128 characters.
std::vector<std::string> slug_cut_sql(db::Engine engine);

// Models, the compatibility check and the schema history (once per registry).
void register_app(db::MigrationRegistry& migrations = db::MigrationRegistry::instance());

}  // namespace kestrane::failover
