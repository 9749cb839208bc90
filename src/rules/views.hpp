// The rules pages: the application shell behind the rule list and editor, the removal of one of
// the caller's rules with its undo, and the two count services of the grouped pickers.
//
// Declared once at start-up and shared read-only by the request threads afterwards.
#pragma once

#include <string>

#include "framework/http/application.hpp"
#include "framework/views/model_views.hpp"
#include "rules/models.hpp"

namespace kestrane::rules {

namespace http = framework::http;

inline constexpr const char* RULES_ROUTE = "rules";
inline constexpr const char* RULE_DELETED_TEXT = "Successfully deleted rule (";

// The removal of one of the caller's live rules ("removerule/<id>/") and, on the same
// declaration, its undo (see undo_delete_rule), on the generic delete and undo pages. They
// serve only the caller's own rules, administrators included: any other id answers 404. A GET
// answers the confirmation page and changes nothing; the rule is soft-deleted (or restored) by
// a POST with the CSRF token. After removing, the message RULE_DELETED_TEXT with a link
// "undo" to the rule's undo page and ")" is queued, marked safe; after restoring, nothing.
// Both go back to the referring page when it is an address on this site, else to "rules/".
struct RuleDeleteView : framework::views::PagesOf<Rule> {
    RuleDeleteView();
};

// Where the undo of a removal lives: "undodeleterule/<id>/", route "undodeleterule". It finds
// only the caller's own soft-deleted rules.
framework::views::PageAddress undo_delete_rule();

// The application shell behind "rules/", "editrule/<id>/" and "listrules/": the shell page with
// what its rule editor needs and no endpoint serves in the form it needs: the fixed action and
// frequency lists, the event types, the caller's identity and the visible groups, read in a
// fixed number of statements. The recorders, cameras and users are not on the page: its pickers
// read them page by page from "api/servers/", "api/cameras/" and "api/rules/users/" (see
// register_picker_api). Answers the page "rules/rules.html".
http::Response rules_application(http::Request& request);

// Adds the rule pages' routes to `app`, every one for logged-in users only (others go to
// `login_url`). Throws framework::scope::MissingScope when the rule, group, server or camera
// records have no declared row scope.
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");

}  // namespace kestrane::rules
