// The page template tag libraries every page template loads: base_extras (the header contexts
// and refresh fragments), common_utils (value helpers), detail_extras (detail fields, titles and
// the captureas block), inspection_extras (inspection status colours and buttons), list_extras
// (refresh fragments, list titles, neighbours in a list, status and event markup),
// table_extras (table headers) and user_role_extras (a role's privileges, a user's memberships
// over a group tree).
//
// The detail field tags (render_field, render_field_with_label, get_verbose_field_name) read an
// object either as the model pages' record context ({"fields": [{"name", "label", "value",
// "url"}]}) or as a plain object of values that names its model under "_model" ("app.Model",
// for the verbose names); a relation given as {"name", "url"} shows its name linked to its url.
// An object without the field fails the rendering.
//
// The libraries are built at start-up and then read-only; their entries are safe from any
// rendering thread.
#pragma once

#include <string>

#include "framework/templates/engine.hpp"

namespace kestrane::dashboard {

namespace templates = kestrane::framework::templates;

templates::Library base_extras();
templates::Library common_utils();
templates::Library detail_extras();
templates::Library inspection_extras();
templates::Library list_extras();
templates::Library table_extras();
templates::Library user_role_extras();

// The status markup of a status row ({"isError", "isWarning", "isDetached", ...}) with the icon
// `icon` (empty: the plain status icon); the first flag set of error, warning, detached decides.
std::string status_icon(const templates::Value& status, const std::string& icon = "");
// The markup of an event ({"endTime", "ackTime", ...}): open or closed, acknowledged or not.
std::string event_status_icon(const templates::Value& event);

// The error text of a captureas block without a variable name.
inline constexpr const char* CAPTUREAS_NAME_ERROR = "'captureas' node requires a variable name.";

// Registers every library above under its name.
void add_tag_libraries(templates::Engine& engine);

}  // namespace kestrane::dashboard
