// The fixed table of administrative event types and the lookups built from it. Constant data:
// usable before any database is open, from any thread, and by schema histories (nothing here
// depends on the record layer).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/db/static_data.hpp"

namespace kestrane::admin_events {

// Administrative type identifiers lie in this block (both ends included). Rule conditions
// store the identifiers, so a type keeps its identifier for good.
constexpr std::int64_t ADMIN_EVENT_ID_MIN = 60000;
constexpr std::int64_t ADMIN_EVENT_ID_MAX = 69999;

struct AdminEventTypeMapping {
    std::string_view name;
    std::int64_t event_type_id;
    std::string_view description;
    std::string_view category;
};

// ADMIN_EVENT_TYPE_MAPPINGS, in table order.
extern const std::array<AdminEventTypeMapping, 34> ADMIN_EVENT_TYPE_MAPPINGS;

// Identifier -> type name ("USER_CREATED").
const std::map<std::int64_t, std::string>& ADMIN_EVENT_TYPE_ID_TO_NAME_MAP();

// The table entry of a type name; nothing for a name the table does not hold.
std::optional<AdminEventTypeMapping> find_admin_event_type(std::string_view name);

// Whether an event type identifier is in the administrative block.
constexpr bool is_admin_event_type_id(std::int64_t id) {
    return id >= ADMIN_EVENT_ID_MIN && id <= ADMIN_EVENT_ID_MAX;
}

// AdminEventTypes: one constant StaticType (identifier, name) per type name.
namespace AdminEventTypes {
#define KN_ADMIN_TYPE(NAME, ID) inline const framework::db::StaticType NAME{ID, #NAME};
KN_ADMIN_TYPE(USER_CREATED, 60000)
KN_ADMIN_TYPE(USER_MODIFIED, 60001)
KN_ADMIN_TYPE(USER_DELETED, 60002)
KN_ADMIN_TYPE(USERROLE_CREATED, 60003)
KN_ADMIN_TYPE(USERROLE_MODIFIED, 60004)
KN_ADMIN_TYPE(USERROLE_DELETED, 60005)
KN_ADMIN_TYPE(SERVER_CREATED, 60010)
KN_ADMIN_TYPE(SERVER_MODIFIED, 60011)
KN_ADMIN_TYPE(SERVER_DELETED, 60012)
KN_ADMIN_TYPE(RULE_CREATED, 60020)
KN_ADMIN_TYPE(RULE_DELETED, 60021)
KN_ADMIN_TYPE(RULE_CONDITION_MODIFIED, 60022)
KN_ADMIN_TYPE(RULE_ACTION_MODIFIED, 60023)
KN_ADMIN_TYPE(SETTING_MODIFIED, 60040)
KN_ADMIN_TYPE(EMAIL_SERVER_MODIFIED, 60043)
KN_ADMIN_TYPE(DATA_RETENTION_MODIFIED, 60046)
KN_ADMIN_TYPE(MAINTENANCE_SCHEDULED, 60050)
KN_ADMIN_TYPE(MAINTENANCE_CANCELED, 60051)
KN_ADMIN_TYPE(SERVER_UPDATE_SCHEDULED, 60052)
KN_ADMIN_TYPE(SERVER_UPDATE_PUSHED, 60053)
KN_ADMIN_TYPE(MAINTENANCE_APPLIED, 60054)
KN_ADMIN_TYPE(MAINTENANCE_REMOVED, 60055)
KN_ADMIN_TYPE(FAILOVER_CONFIGURED, 60070)
KN_ADMIN_TYPE(FAILOVER_MANUAL_SCHEDULED, 60071)
KN_ADMIN_TYPE(FAILOVER_OPERATION_STARTED, 60072)
KN_ADMIN_TYPE(FAILOVER_OPERATION_COMPLETED, 60073)
KN_ADMIN_TYPE(FAILBACK_MANUAL_SCHEDULED, 60074)
KN_ADMIN_TYPE(FAILBACK_OPERATION_STARTED, 60075)
KN_ADMIN_TYPE(FAILBACK_OPERATION_PROCESSING, 60076)
KN_ADMIN_TYPE(FAILBACK_OPERATION_COMPLETED, 60077)
KN_ADMIN_TYPE(FAILBACK_OPERATION_CANCELED, 60078)
KN_ADMIN_TYPE(FAILBACK_OPERATION_FAILED, 60079)
KN_ADMIN_TYPE(FAILBACK_OPERATION_STATUS_CHANGED, 60080)
KN_ADMIN_TYPE(FAILBACK_PROGRESS_UPDATE, 60081)
#undef KN_ADMIN_TYPE
}  // namespace AdminEventTypes

// Hands the table to the event module's merged event-type name map.
void publish_admin_event_types();

}  // namespace kestrane::admin_events
