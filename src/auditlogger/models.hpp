// The records of the audit log: the fixed operation types, the one-row retention setting and
// the audit rows themselves, with the seeding of the types and the schema history.
//
// Records are plain values, used by one thread at a time.
#pragma once

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::auditlogger {

namespace db = kestrane::framework::db;

constexpr const char* APP_LABEL = "auditlogger";

// Operation type ids.
constexpr std::int64_t CREATED = 1;
constexpr std::int64_t UPDATED = 2;
constexpr std::int64_t DELETED = 3;
constexpr std::int64_t VMS_AUDIT_LOG = 4;

// The fixed table of operation types: CREATED, UPDATED, DELETED, VMS_AUDIT_LOG.
const db::BunchMixin<db::StaticType>& AuditLogOperationTypes();

struct AuditLogOperationType {
    std::int64_t id = 0;
    std::string name;  // cut to 128 characters when stored
    static const db::ModelMeta& meta();
};

// The retention of audit rows; row 1 is the one in use.
struct AuditLogSettings {
    std::int64_t id = 0;
    std::int32_t auditlog_retention_days = 30;
    static const db::ModelMeta& meta();
};

// One audit row. `action` is the change description (a JSON object) or null.
struct AuditLog {
    std::int64_t id = 0;
    std::optional<db::DateTime> datetime;  // the time of the change (default: now)
    std::optional<std::string> model;      // class name of the audited record
    std::string log_uuid;                  // random, set when stored; never shown
    std::optional<std::int64_t> user_id;   // the acting user
    std::optional<std::string> hostname;
    std::optional<std::string> host_ip;
    std::int64_t operationType_id = 0;
    // The description as JSON text, its members in the order they were written (the key and
    // slug first); null without one.
    std::optional<std::string> action;
    static const db::ModelMeta& meta();
};

// Registers the three models (idempotent).
void register_models();
// Adds the module's schema history.
void add_migrations(db::MigrationRegistry& r);
// Seeds the operation types (fill_static_data), logging created and changed rows to `logger`.
// Database errors propagate.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

}  // namespace kestrane::auditlogger
