// Which gateways a user may see, and the row scopes of the gateway records.
//
// A gateway has no group of its own: a user sees it when at least one live recorder in his
// visible part of the group tree refers to it, whether or not the gateway row itself is removed
// (the caller's manager decides that). The recorder records live in a module above this one, so
// that module hands in the query of a user's visible recorders through the hook below at
// start-up; without it no gateway is visible (the scope fails closed).
//
// The hook is set before serving, from one thread; the functions are safe from every thread.
#pragma once

#include <functional>

#include "framework/db/query.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::webservice {

namespace db = kestrane::framework::db;

// The live recorders the user may see, as a query over the recorder records (built without a
// statement; its column "webservice" names each recorder's gateway).
using VisibleRecordersHook =
    std::function<db::QueryCore(const organization::EnterpriseUser&, db::Database&)>;
// Sets (or replaces) the hook; an empty one makes every gateway invisible again.
void set_visible_recorders_hook(VisibleRecordersHook hook);

// The condition on gateway rows that keeps those a visible live recorder refers to: one
// sub-select over the recorders, no rows read to build it, no duplicates (it is a condition on
// the gateway's own key). Without the hook, a condition no row meets.
db::Q visible_webservices_condition(const organization::EnterpriseUser& user,
                                    db::Database& d = db::Database::get());

// The row scope of `Webservice` for a request: visible_webservices_condition for its user; no
// rows for an anonymous request.
framework::scope::ScopeFn visible_webservices();

// Registers the gateways' visibility rule with the organization (so that get_visible_objects
// of `Webservice` follows it) and declares the scopes of what the module serves: the gateways by
// that rule, the fixed status table unscoped. Safe to call more than once.
void declare_scopes();

}  // namespace kestrane::webservice
