/*
 * Describes how an audit row looks in the REST API. The row serializer nests the other two, so a
 * reader gets the user and the operation type as small objects instead of bare ids: type 1 becomes
 * {"id": 1, "name": "Created"}. Each serializer is built on first call and then shared as const.
 */
#include "auditlogger/serializers.hpp"

#include "auditlogger/models.hpp"
#include "organization/models.hpp"

namespace kestrane::auditlogger {

std::shared_ptr<const rest::ModelSerializer> AuditLogUserSerialzer() {
    static const auto s = [] {
        auto out = std::make_shared<rest::ModelSerializer>(organization::EnterpriseUser::meta(),
                                                           "AuditLogUserSerialzer");
        // Just these two fields of the user record reach readers of the audit log; a field added
        // here shows up in each row that has a user.
        out->fields({"slug", "username"}).read_only({"slug", "username"});
        return std::shared_ptr<const rest::ModelSerializer>(out);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> AuditLogOperationTypeSerializer() {
    static const auto s = [] {
        auto out = std::make_shared<rest::ModelSerializer>(AuditLogOperationType::meta(),
                                                           "AuditLogOperationTypeSerializer");
        out->fields({"id", "name"}).read_only({"id", "name"});
        return std::shared_ptr<const rest::ModelSerializer>(out);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> AuditLogSerializer() {
    static const auto s = [] {
        auto out = std::make_shared<rest::ModelSerializer>(AuditLog::meta(), "AuditLogSerializer");
        // The same eight names stand in three lists: what is shown, what a client cannot write,
        // and the order of the keys. A new field has to go into all three.
        out->fields({"id", "action", "user", "operationType", "datetime", "model", "hostname",
                     "host_ip"})
            .read_only({"id", "action", "user", "operationType", "datetime", "model", "hostname",
                        "host_ip"})
            .nested("user", AuditLogUserSerialzer())
            .nested("operationType", AuditLogOperationTypeSerializer())
            .order({"id", "action", "user", "operationType", "datetime", "model", "hostname",
                    "host_ip"});
        return std::shared_ptr<const rest::ModelSerializer>(out);
    }();
    return s;
}

}  // namespace kestrane::auditlogger
