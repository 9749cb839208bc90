// The REST API of rules: the rules the caller may see, with their conditions and actions in one
// document, and the read-only list of condition types; who may see, write and own which rule.
//
// Viewsets and permissions are built once at start-up and shared read-only by request threads.
#pragma once

#include <memory>

#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"

namespace kestrane::rules {

namespace rest = framework::rest;

// The live rules `user` (the request's user) may see: for an administrator those whose owner's
// group lies in the groups the request sees (their declared scope); for anyone else those he
// owns or whose actions target him. Each rule once; built without a statement.
db::QuerySet<Rule> visible_rules(const framework::http::Request& request,
                                 const organization::EnterpriseUser& user,
                                 db::Database& d = db::Database::get());
// The row scope of rules: visible_rules of the request's user; nothing for anonymous requests.
framework::scope::ScopeFn visible_rules_scope();

// The user's live rules, with owner and groups joined and conditions and actions prefetched.
db::QuerySet<Rule> get_rules_owned(const organization::EnterpriseUser& user,
                                   db::Database& d = db::Database::get());
// The user's soft-deleted rules.
db::QuerySet<Rule> get_rules_deleted(const organization::EnterpriseUser& user,
                                     db::Database& d = db::Database::get());

// Whether `user` (the request's user) may change or delete `rule`: its owner, or an
// administrator when the owner's group lies in the groups the request sees.
bool may_write_rule(const framework::http::Request& request,
                    const organization::EnterpriseUser& user, const Rule& rule,
                    db::Database& d = db::Database::get());

// Reads need an authenticated user; a write whose body asks for an administrative event type,
// or that changes a rule whose stored conditions name one, needs an administrator.
rest::PermissionPtr IsAdminForAdminEventRules();

// Every condition type, read-only, for authenticated users.
struct RulesEventConditionTypeViewSet
    : rest::DynamicFieldsReadOnlyModelViewSet<EventConditionType> {
    RulesEventConditionTypeViewSet();
};

// The visible rules: list (filter "owner"), retrieve, create, replace, change and soft delete.
// Every write replaces the conditions and actions it carries whole, in one transaction.
struct RulesViewSet : rest::DynamicFieldsModelViewSet<Rule> {
    RulesViewSet();
};

// Declares the row scopes of what the API serves.
void declare_scopes();
// Registers "rules/eventconditiontypes" and then "rules".
void register_api(rest::ApiRouter& router);

}  // namespace kestrane::rules
