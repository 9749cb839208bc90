// The bulk edit of the recorders the server list's filters select: new port, user name, group,
// password, gateway, dynamic-DNS state and live-streaming flag for all of them in one update,
// leaving out those that would take another row's identity.
//
// Runs on the caller's thread and database; the page is safe from every request thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/forms/forms.hpp"
#include "framework/views/model_views.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::server {

inline constexpr const char* BULK_EDIT_SERVERS_ROUTE = "bulkeditservers";
inline const std::string BULK_EDIT_DONE_TEXT = "Successfully updated servers";
inline const std::string BULK_EDIT_NONE_TEXT = "Could not update servers";
inline const std::string BULK_EDIT_WEBSERVICE_FAILED_TEXT = "bulk edit webservice settings failed";
inline const std::string BULK_EDIT_ADMIN_TEXT =
    "please enter both administrator username and password.";

// Applies the posted bulk-edit form to the recorders of `servers` (a query over the recorder
// records, already narrowed to what the user sees) and answers {"status": 1 done, -1 done with
// remarks, 0 failed, "message": text}. Refused input (a group or gateway the user does not see,
// a port outside its bounds) answers status 0 with the field's text and changes nothing.
nlohmann::json bulk_edit_servers(const organization::EnterpriseUser& user,
                                 const db::QueryCore& servers, const framework::forms::Data& post,
                                 db::Database& d = db::Database::get());

// Adds the page "bulkeditservers/" (superusers only) to the recorder pages: GET shows the
// bulk-edit form for the recorders of the list's filters (the address's, else the user's
// stored ones), POST answers bulk_edit_servers as JSON (an unexpected failure as status 0 with
// its text).
void add_bulk_edit_page(framework::views::PagesOf<Server>& pages);

}  // namespace kestrane::server
