// The recorder REST API's events and saved configurations: every server event the user may see
// with its comments, history and acknowledgement, the event types, and below one recorder
// "servers/<server_slug>/" its events (with their comments and history) and its saved
// configurations.
//
// Registration runs once at start-up; the registered views are read-only afterwards and serve
// any request thread. Every row set is narrowed to what the requesting user may see by the
// declared scopes of the models served; events of removed recorders are never shown and the
// comments and history entries of removed users are left out.
#pragma once

#include "framework/rest/router.hpp"

namespace kestrane::server {

// Declares the row scope of saved configurations: those of the user's visible recorders.
void declare_api_scopes();

// Registers the routes in match order: "servers/events" (base name "servers-events", with the
// collection action "types" and the event actions "comments", "history" and "acknowledge"),
// "servers/failovers" (the failover log with its data-restore actions, failover_log_api.hpp)
// and "servers/schedules" (the upcoming server actions with "types", schedule_api.hpp) before
// anything below one recorder, then "servers/<server_slug>/events" (base name
// "servers-events-slug", with "comments" and "history") and "servers/<server_slug>/configs"
// (base name "servers-configs"). A later "servers" viewset registers after these. The cameras
// of one recorder are served by the camera module, which this one may not include.
void register_api(framework::rest::ApiRouter& router);

// Registers "servers" (ServerViewSet, lookup by slug, base name "servers") with its lookup
// actions (server_lookups.hpp) ahead of its record address, and the "ServerMetadata" schema of
// their documentation. Routes below "servers/" that must not be read as a recorder's slug
// register before it.
void register_server_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::server
