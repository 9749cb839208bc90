// The organization module as the system registers it: its models, schema history, seeding, row
// scopes, pages, API, installer commands and menu entries.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::organization {

// The organization's descriptor (app "organization", after "settings").
framework::App app();

// Declares the row scope of every record type the organization serves: a request sees the rows
// its user sees (visibility rules), an anonymous request none. Safe to call more than once.
void declare_scopes();

}  // namespace kestrane::organization
