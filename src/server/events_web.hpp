// What the recorder event kinds bring to pages and the REST API: the row scopes of server
// events, alerts, comments and history, the serializers of their REST actions and their page
// actions.
//
// Declared at start-up; read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "event/operations.hpp"
#include "framework/app/app.hpp"

namespace kestrane::server {

// Server events and their comments and history: those of the user's visible recorders. Server
// alerts: the user's own alerts of visible recorders' events.
void declare_event_scopes();

// The serializers of the server event REST actions (event, comment, history).
event::EventRestSerializers event_rest_serializers();

// The server alert and event actions of one row and of the dashboard (event::event_action_pages),
// as pages of the server alerts, and their installation on a site.
std::shared_ptr<framework::views::ModelPages> server_alert_pages();
void install_server_event_pages(framework::http::Application& app, const std::string& login_url);
// The menu entries of the server event and alert lists.
std::vector<framework::MenuEntry> server_event_menu();

}  // namespace kestrane::server
