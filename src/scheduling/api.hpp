// The REST endpoint of scheduled actions: its filter, serializers, the read-only base of every
// scheduled-action endpoint and the endpoint "schedules" itself.
//
// Viewsets are built once at start-up and shared read-only by the request threads.
#pragma once

#include <memory>
#include <string>

#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "schedule/models.hpp"

namespace kestrane::scheduling {

namespace rest = framework::rest;

inline constexpr const char* ROOT_ADMIN_DELETE_TEXT =
    "Permission Denied. Root Admin required to delete KTR updates and backups";

// The filterable fields: slug, scheduledTime (also as an ISO 8601 date-time), additionalData and
// updateType, with the lookups of their field types.
rest::FilterOptions ScheduledActionFilter();
// id, name of an action type.
std::shared_ptr<rest::ModelSerializer> UpdateTypeSerializer();
// slug, scheduledTime, recurrences, updateType, updateTypeName, additionalData, status,
// statusName.
std::shared_ptr<rest::ModelSerializer> BaseScheduledActionSerializer();

// The row scope of scheduled actions: the live actions the request's user may see
// (get_visible_scheduled_actions); no rows for an anonymous request.
framework::scope::ScopeFn visible_scheduled_actions();

// The read-only base of every scheduled-action endpoint: list and retrieve by slug for
// authenticated users, the visible live actions, the filter above, ordering by slug,
// scheduledTime or updateType, search over slug and additionalData, and the action "types".
struct BaseScheduledActionViewSet
    : rest::DynamicFieldsReadOnlyModelViewSet<schedule::ScheduledAction> {
    explicit BaseScheduledActionViewSet(std::string name = "BaseScheduledActionViewSet");
};

// The base plus delete by slug for administrators: actions of types 5, 9 and 10 only by the
// root administrator (deleted for good with their child rows; anyone else 403
// {"details": ROOT_ADMIN_DELETE_TEXT}); other actions soft-deleted alone.
struct ScheduledActionViewSet : BaseScheduledActionViewSet {
    ScheduledActionViewSet();
};

// The read action "types" of every scheduled-action endpoint (a list action of the base, at
// "<prefix>/types/"): every action type with UpdateTypeSerializer, honouring `fields`,
// paginated.
rest::ViewSetAction scheduled_action_types();

// Registers the viewset under `prefix` ("schedules"), with its actions, and the documentation
// schema of the action types.
void register_scheduled_action_endpoint(rest::ApiRouter& router, const std::string& prefix,
                                        std::shared_ptr<const rest::ViewSet> viewset,
                                        const std::string& basename);

}  // namespace kestrane::scheduling
