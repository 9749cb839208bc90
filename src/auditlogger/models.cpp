/*
 * Defines the fixed operation types and the table metadata of the three audit records. Each meta()
 * builds its description once, on first use, and hands out the same object afterwards. Audit rows
 * point at an operation type by id, so run_initial_data has to seed those rows before audit rows
 * can refer to them.
 */
#include "auditlogger/models.hpp"

namespace kestrane::auditlogger {

using db::FieldKind;
using db::OnDelete;
using db::Value;

const db::BunchMixin<db::StaticType>& AuditLogOperationTypes() {
    // The number is the row's id and the text its stored name. Audit rows keep just the number, so
    // renumbering a type would change the meaning of rows already stored.
    static const db::BunchMixin<db::StaticType> t{
        {"CREATED", {CREATED, "Created"}},
        {"UPDATED", {UPDATED, "Updated"}},
        {"DELETED", {DELETED, "Deleted"}},
        {"VMS_AUDIT_LOG", {VMS_AUDIT_LOG, "VMS Audit Log"}},
    };
    return t;
}

const db::ModelMeta& AuditLogOperationType::meta() {
    static auto m = [] {
        db::ModelBuilder<AuditLogOperationType> b(APP_LABEL, "AuditLogOperationType");
        b.field(&AuditLogOperationType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&AuditLogOperationType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AuditLogSettings::meta() {
    static auto m = [] {
        db::ModelBuilder<AuditLogSettings> b(APP_LABEL, "AuditLogSettings");
        b.field(&AuditLogSettings::id, "id", FieldKind::AutoId);
        // The default of 30 also stands in the struct and in the first migration, which inserts
        // row 1; changing it here leaves that stored row as it is.
        b.field(&AuditLogSettings::auditlog_retention_days, "auditlog_retention_days",
                FieldKind::Int32, {.default_value = Value(std::int64_t{30}), .min_value = 0});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AuditLog::meta() {
    static auto m = [] {
        db::ModelBuilder<AuditLog> b(APP_LABEL, "AuditLog");
        b.ordering({"-datetime"});
        b.field(&AuditLog::id, "id", FieldKind::AutoId);
        b.field(&AuditLog::datetime, "datetime", FieldKind::DateTime,
                {.null = true, .default_factory = [] { return Value(db::now()); }});
        b.truncating_char_field(&AuditLog::model, "model", 255, {.null = true});
        b.char_field(
            &AuditLog::log_uuid, "log_uuid", 36,
            {.editable = false, .default_factory = [] { return Value(db::generate_slug()); }});
        // Deleting a user empties this column and keeps the audit row.
        b.foreign_key(&AuditLog::user_id, "user", "organization.EnterpriseUser", OnDelete::SetNull,
                      {.null = true, .related_name = "audit_log"});
        b.char_field(&AuditLog::hostname, "hostname", 255, {.null = true});
        // 39 characters hold a fully written IPv6 address: 32 hex digits and 7 colons.
        b.char_field(&AuditLog::host_ip, "host_ip", 39, {.null = true});
        // Unlike the user, deleting an operation type deletes its audit rows too.
        b.foreign_key(&AuditLog::operationType_id, "operationType",
                      "auditlogger.AuditLogOperationType", OnDelete::Cascade);
        b.field(&AuditLog::action, "action", FieldKind::Json, {.null = true});
        return b.build();
    }();
    return *m;
}

void register_models() {
    AuditLogOperationType::meta();
    AuditLogSettings::meta();
    AuditLog::meta();
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<AuditLogOperationType>(AuditLogOperationTypes(), logger, d);
}

}  // namespace kestrane::auditlogger
