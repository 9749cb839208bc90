// The failover records of the `failover` application. The server record reads the membership,
// pairing and log rows; the failover process drives them.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/static_data.hpp"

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

struct FailoverGroup : db::SlugifyModel {
    std::int64_t id = 0;
    std::string name;
    std::int32_t timeoutInSeconds = 30;
    std::int64_t failbackOptions_id = AUTOMATIC_FAILBACK_ID;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// A spare member; its identifier is the spare server's identifier.
struct FailoverGroupSpare {
    std::int64_t server_id = 0;
    std::int64_t failoverGroup_id = 0;
    std::int32_t priority = 1;
    static const db::ModelMeta& meta();
};

// A protected member.
struct FailoverGroupServer {
    std::int64_t id = 0;
    std::int64_t failoverGroup_id = 0;
    std::int64_t server_id = 0;
    std::int32_t priority = 1;
    bool failedOver = false;
    static const db::ModelMeta& meta();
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
};

// Upserts the five fixed tables; on PostgreSQL moves the sequences of the issue types and the
// failover statuses.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::failover
