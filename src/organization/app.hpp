// The organization module as the system registers it: its models, schema history, seeding, row
// scopes, pages, API, installer commands and menu entries.
#pragma once

#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/web.hpp"

namespace kestrane::organization {

// The organization's descriptor (app "organization", after "settings"); `options` set its
// password and lockout policies and its login page.
framework::App app(OrgWebOptions options = {});

// The organization's row scope: a request sees the rows of a record type that its user sees
// (visibility rules), an anonymous request none. Other modules declare it for their records.
framework::scope::ScopeFn visible_rows();

// Declares the row scope of every record type the organization serves: a request sees the rows
// its user sees (visibility rules), an anonymous request none. Safe to call more than once.
void declare_scopes();

}  // namespace kestrane::organization
