// The failover log as a REST resource: each failover of a protected recorder onto a spare with
// the state of the data restore that follows, and the administrator's steering of that restore.
//
// The viewset is declared once at start-up and shared read-only by the request threads.
#pragma once

#include <memory>
#include <string>

#include "failover/models.hpp"
#include "framework/rest/router.hpp"

namespace kestrane::server {

// slug, spareServer and protectedServer ({"slug", "name"}), startTime, endTime, failbackStatus
// (the status name), failoverType (the failover option's name), failoverGroup ({"slug",
// "name"}), isActiveFailover; what they name is loaded with the page.
std::shared_ptr<framework::rest::ModelSerializer> ServerFailoverActionSerializer();

// List and retrieve by slug for logged-in users over the failover log entries the user sees (the
// entries' declared scope); the query parameter "isActiveFailover" keeps the entries whose flag
// is true when it is the text "true", false otherwise. The detail actions "resumefailback",
// "cancelfailback", "makespare" and "failovervideo" (PATCH, administrators) set the entry's data
// restore status and answer 200 {"details": "Request completed successfully"}, or 400
// {"details": "Invalid slug <slug> provided"} for an entry the user does not see.
// The entries' scope: those whose spare and protected recorder the user both sees (declared with
// the recorders' scopes, since their REST section serves the log).
void declare_failover_log_scope();

struct ServerFailoverActionViewSet
    : framework::rest::DynamicFieldsReadOnlyModelViewSet<failover::FailoverLog> {
    explicit ServerFailoverActionViewSet(std::string name = "ServerFailoverActionViewSet");
};

}  // namespace kestrane::server
