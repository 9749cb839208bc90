// The template library "menu_extras": menu entries of the page shell. Each tag renders the
// fragment "menuitem.html" (or "filtermenuitem.html") with the variables it builds; "active"
// marks an entry whose route address equals the request's path.
#pragma once

#include "framework/templates/engine.hpp"

namespace kestrane::framework::views {

// The library, for Engine::add_library("menu_extras", ...).
templates::Library menu_extras();
// Registers the libraries the page shell and the model pages load: "menu_extras" and
// "form_extras".
void add_shell_libraries(templates::Engine& engine);

}  // namespace kestrane::framework::views
