// The query filters of the recorder REST lists: ServerEventFilter (all server events).
//
// Stateless: safe to call from every request thread.
#pragma once

#include "framework/rest/filters.hpp"

namespace kestrane::server {

namespace rest = kestrane::framework::rest;

// The event filter of server events ("ackUser" and "server" by slug, "group" exactly, by several
// identifiers and by having none, the three time stamps) plus the generated lookups of "id",
// "serverEventType" and "details".
const rest::FilterOptions& server_event_filter_options();

}  // namespace kestrane::server
