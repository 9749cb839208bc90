// What the recorder event kinds bring to pages and the REST API: the row scopes of server
// events, alerts, comments and history, and the serializers of their REST actions.
//
// Declared at start-up; read-only afterwards.
#pragma once

#include "event/operations.hpp"

namespace kestrane::server {

// Server events and their comments and history: those of the user's visible recorders. Server
// alerts: the user's own alerts of visible recorders' events.
void declare_event_scopes();

// The serializers of the server event REST actions (event, comment, history).
event::EventRestSerializers event_rest_serializers();

}  // namespace kestrane::server
