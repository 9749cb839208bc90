// The REST representation of audit rows. Built once, shared read-only by the request threads.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::auditlogger {

namespace rest = framework::rest;

// "slug", "username" of the acting user.
std::shared_ptr<const rest::ModelSerializer> AuditLogUserSerialzer();
// "id", "name" of the operation type.
std::shared_ptr<const rest::ModelSerializer> AuditLogOperationTypeSerializer();
// "id", "action", "user", "operationType", "datetime", "model", "hostname", "host_ip"; never
// "log_uuid".
std::shared_ptr<const rest::ModelSerializer> AuditLogSerializer();

}  // namespace kestrane::auditlogger
