#include "admin_events/types.hpp"

#include "event/bases.hpp"

namespace kestrane::admin_events {

namespace {
constexpr std::string_view kUsers = "User Management";
constexpr std::string_view kServers = "Server Management";
constexpr std::string_view kRules = "Rules Management";
constexpr std::string_view kSystem = "System Configuration";
constexpr std::string_view kMaintenance = "Maintenance";
constexpr std::string_view kFailover = "Failover";
}  // namespace

const std::array<AdminEventTypeMapping, 34> ADMIN_EVENT_TYPE_MAPPINGS{{
    {"USER_CREATED", 60000, "A new user account was created", kUsers},
    {"USER_MODIFIED", 60001, "An existing user account was modified", kUsers},
    {"USER_DELETED", 60002, "A user account was deleted", kUsers},
    {"USERROLE_CREATED", 60003, "A new user role assignment was created", kUsers},
    {"USERROLE_MODIFIED", 60004, "An existing user role assignment was modified", kUsers},
    {"USERROLE_DELETED", 60005, "A user role assignment was deleted", kUsers},
    {"SERVER_CREATED", 60010, "A new server was added to the system", kServers},
    {"SERVER_MODIFIED", 60011, "An existing server configuration was modified", kServers},
    {"SERVER_DELETED", 60012, "A server was removed from the system", kServers},
    {"RULE_CREATED", 60020, "A new rule was created", kRules},
    {"RULE_DELETED", 60021, "A rule was deleted", kRules},
    {"RULE_CONDITION_MODIFIED", 60022, "A condition on an existing rule was modified", kRules},
    {"RULE_ACTION_MODIFIED", 60023, "An action on an existing rule was modified", kRules},
    {"SETTING_MODIFIED", 60040, "A system configuration setting was changed", kSystem},
    {"EMAIL_SERVER_MODIFIED", 60043, "An email server configuration was modified", kSystem},
    {"DATA_RETENTION_MODIFIED", 60046, "The data retention period for a group was changed",
     kSystem},
    {"MAINTENANCE_SCHEDULED", 60050, "System maintenance was scheduled", kMaintenance},
    {"MAINTENANCE_CANCELED", 60051, "Scheduled maintenance was canceled", kMaintenance},
    {"SERVER_UPDATE_SCHEDULED", 60052,
     "A server software or configuration update was queued for delivery", kMaintenance},
    {"SERVER_UPDATE_PUSHED", 60053,
     "A server software or configuration update was pushed to devices", kMaintenance},
    {"MAINTENANCE_APPLIED", 60054, "Maintenance mode was enabled on a server", kMaintenance},
    {"MAINTENANCE_REMOVED", 60055, "Maintenance mode was disabled on a server", kMaintenance},
    {"FAILOVER_CONFIGURED", 60070, "Failover configuration was set up or modified", kFailover},
    {"FAILOVER_MANUAL_SCHEDULED", 60071, "A manual failover was scheduled", kFailover},
    {"FAILOVER_OPERATION_STARTED", 60072, "A failover operation was initiated", kFailover},
    {"FAILOVER_OPERATION_COMPLETED", 60073, "A failover operation completed successfully",
     kFailover},
    {"FAILBACK_MANUAL_SCHEDULED", 60074, "A manual failback was scheduled", kFailover},
    {"FAILBACK_OPERATION_STARTED", 60075, "A failback operation was initiated", kFailover},
    {"FAILBACK_OPERATION_PROCESSING", 60076, "A failback operation is in progress", kFailover},
    {"FAILBACK_OPERATION_COMPLETED", 60077, "A failback operation completed successfully",
     kFailover},
    {"FAILBACK_OPERATION_CANCELED", 60078, "A failback operation was canceled or abandoned",
     kFailover},
    {"FAILBACK_OPERATION_FAILED", 60079, "A failback operation encountered an error", kFailover},
    {"FAILBACK_OPERATION_STATUS_CHANGED", 60080, "A failback operation status changed", kFailover},
    {"FAILBACK_PROGRESS_UPDATE", 60081, "Failback operation progress percentage updated",
     kFailover},
}};

const std::map<std::int64_t, std::string>& ADMIN_EVENT_TYPE_ID_TO_NAME_MAP() {
    static const auto m = [] {
        std::map<std::int64_t, std::string> out;
        for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS)
            out.emplace(t.event_type_id, std::string(t.name));
        return out;
    }();
    return m;
}

std::optional<AdminEventTypeMapping> find_admin_event_type(std::string_view name) {
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS)
        if (t.name == name) return t;
    return std::nullopt;
}

void publish_admin_event_types() {
    std::vector<std::pair<std::string, std::int64_t>> types;
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS)
        types.emplace_back(std::string(t.name), t.event_type_id);
    event::set_admin_event_types(std::move(types));
}

}  // namespace kestrane::admin_events
