// The ownership module's descriptor: feature types, owners and conflicts of recorders, their
// seeding, row scopes and the conflict page action.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::ownership {

// Declares the row scopes of the ownership records (the recorders the request's user sees).
void declare_scopes();
// Lets the failover records find a recorder's unresolved failover ownership conflict.
void install_hooks();

framework::App app();

}  // namespace kestrane::ownership
