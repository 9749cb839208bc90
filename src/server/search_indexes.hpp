// The search index definitions of the server module: recorder servers, server events and
// enterprise users (the users' definition lives here rather than with the organization).
#pragma once

#include "framework/search/index.hpp"

namespace kestrane::server {

framework::search::IndexDefinition ServerIndex();
framework::search::IndexDefinition ServerEventIndex();
framework::search::IndexDefinition UserIndex();
// Registers the three with the search platform.
void register_search_indexes();

}  // namespace kestrane::server
