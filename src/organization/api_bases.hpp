// REST bases of the organization model for other modules' APIs: the permission of the user
// resource (users may read and edit their own record) and the viewset of group associations
// (outside groups admitted into an enterprise group with a role).
//
// Both are declared at start-up and shared read-only by the request threads.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "framework/db/model.hpp"
#include "framework/rest/viewsets.hpp"
#include "organization/user_records.hpp"

namespace kestrane::organization {

namespace rest = framework::rest;
namespace http = framework::http;

// Safe methods need an authenticated user; other methods an administrator, except update,
// partial update and retrieve, which an authenticated user may use on his own user record. No
// one changes his own superuser flag through it.
rest::PermissionPtr UserPermission();

// Checks a group association about to be stored (`update`: an existing row) against the request
// body: an association that grants no access ("is_active" false) is never an administrator
// (logged as a warning); a role given in "userRole" must exist and not be removed, the group
// must exist (404 otherwise), and the role must belong to that group unless one of the two
// groups is the root group (400 {"details": "User role <name> not in group <id>"}).
void check_group_association(GroupAssociationModel& association, const http::Request& request,
                             const std::shared_ptr<spdlog::logger>& logger);

// A DynamicFieldsModelViewSet over every row of T (a record deriving from
// GroupAssociationModel) that checks each create and update with check_group_association.
template <class T>
struct GroupAssociationViewSet : rest::DynamicFieldsModelViewSet<T> {
    explicit GroupAssociationViewSet(std::string name,
                                     std::shared_ptr<spdlog::logger> logger = nullptr)
        : rest::DynamicFieldsModelViewSet<T>(std::move(name)) {
        static_assert(std::is_base_of_v<GroupAssociationModel, T>, "T is no group association");
        auto store = [logger](T& row, http::Request& request) {
            check_group_association(row, request, logger);
            db::save(row);
        };
        this->on_create(store);
        this->on_update(store);
    }
};

}  // namespace kestrane::organization
