/*
 * Sets up the read-only audit log endpoint: its rows, filters, search and ordering, who may call
 * it, and the route it is registered under. The rows are not narrowed by user, so the
 * administrator permission is what limits access to them.
 */
#include "auditlogger/api.hpp"

#include "auditlogger/filters.hpp"
#include "auditlogger/serializers.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::auditlogger {

AuditLogViewSet::AuditLogViewSet()
    : rest::DynamicFieldsReadOnlyModelViewSet<AuditLog>("AuditLogViewSet") {
    serializer = AuditLogSerializer();
    // Loads the user and the operation type together with each row, which spares a query per row
    // when they are shown.
    set_queryset([](framework::http::Request&) {
        return db::objects<AuditLog>().select_related({"user", "operationType"});
    });
    filter_options = AuditLogFilter();
    search_fields = {"datetime", "model",          "hostname",
                     "host_ip",  "user__username", "operationType__name",
                     "id",       "action"};
    ordering_fields = {"datetime",       "model",         "hostname", "host_ip",
                       "user__username", "operationType", "id"};
    // The minus sign means descending; this order applies when the request names none.
    ordering = {"-datetime"};
    permissions = {rest::IsAdminRequiredForReadWrite()};
    description = "The audit log: one row for every change of an audited record, newest first.";
}

void declare_scopes() {
    // Registers the models first, so that their descriptions exist before scopes are declared on
    // them.
    register_models();
    framework::scope::declare_unscoped(AuditLog::meta(),
                                       "the audit log is read whole, by administrators only");
    framework::scope::declare_unscoped(AuditLogOperationType::meta(),
                                       "the fixed table of operation types, the same for everyone");
}

void register_api(rest::ApiRouter& router) {
    router.register_viewset("auditlogs", std::make_shared<AuditLogViewSet>(), "auditLogs");
}

}  // namespace kestrane::auditlogger
