// The upcoming scheduled actions on recorders: the rows of the upcoming server actions list,
// their REST representation and the resource "servers/schedules" with its action "types".
//
// The query and the serializer are built on the calling thread; the viewset is declared once at
// start-up and shared read-only by the request threads afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/rest/router.hpp"
#include "scheduling/api.hpp"

namespace kestrane::server {

// The action types of the upcoming server actions, in identifier order: version update (1),
// configuration change (2), maintenance (6), enhanced authentication (7) and configuration
// save (8).
const std::vector<std::int64_t>& UPCOMING_SERVER_ACTION_TYPE_IDS();

// The order of the upcoming server actions: status, scheduled time, the recorder names of the
// version update, configuration change, maintenance and enhanced authentication of the action
// (the order values of upcoming_server_actions), then identifier.
const std::vector<std::string>& UPCOMING_SERVER_ACTIONS_ORDER();

// slug, scheduledTime, updateType, updateTypeName, additionalData, status, statusName, version,
// configuration, server. `version` (the product version's name) is shown for version updates
// only, `configuration` (the saved configuration's name) for configuration changes only;
// `server` is the slug of the recorder of the first item found among the version update,
// configuration change, maintenance, configuration save and enhanced authentication of the
// action. The items and what they name are loaded with the page (statements independent of
// its rows).
std::shared_ptr<framework::rest::ModelSerializer> ServerScheduledActionSerializer();

// The read-only scheduled-action viewset over the rows of the upcoming server actions list
// (upcoming_server_actions, in that list's order) for the requesting user (list and retrieve by
// slug, its filters, search and ordering) whose action "types" lists the five server action
// types.
struct ServerUpcomingActionsViewSet : scheduling::BaseScheduledActionViewSet {
    explicit ServerUpcomingActionsViewSet(std::string name = "ServerUpcomingActionsViewSet");
};

}  // namespace kestrane::server
