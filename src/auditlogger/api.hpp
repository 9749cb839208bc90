// The audit log's REST API: "api/auditlogs/", read-only, for administrators.
#pragma once

#include "auditlogger/models.hpp"
#include "framework/rest/router.hpp"
#include "framework/rest/viewsets.hpp"

namespace kestrane::auditlogger {

namespace rest = framework::rest;

// Lists and shows audit rows (every row: the audit log is read whole by administrators), with
// the filters of AuditLogFilter, free-text search, ordering (newest first by default), paging
// and `fields`.
struct AuditLogViewSet : rest::DynamicFieldsReadOnlyModelViewSet<AuditLog> {
    AuditLogViewSet();
};

// Declares the row scopes of the served models.
void declare_scopes();
// Registers "auditlogs" (route names "auditLogs-...").
void register_api(rest::ApiRouter& router);

}  // namespace kestrane::auditlogger
