// The JSON services of the rule editor's pickers: how many matching servers each group holds and
// how many matching cameras each server holds, for the records a request may see, and the REST
// list of the users a rule's action may name (the recorders and cameras come from their own
// modules' REST lists).
//
// Stateless functions, safe to call from any request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "framework/db/query.hpp"
#include "framework/http/application.hpp"
#include "framework/rest/router.hpp"

namespace kestrane::rules {

namespace db = kestrane::framework::db;
namespace http = framework::http;

// The number of `rows` per value of their forward key `key` ("group", "server"), in one
// statement whatever the number of rows. Rows without a value are left out. Throws
// DatabaseError for a field that is no forward key of the model.
std::map<std::int64_t, std::int64_t> count_per_key(const db::QueryCore& rows,
                                                   const std::string& key);

// {"count": {group id: number}} of the live servers among `servers` whose name contains
// `search` ignoring case ("%" and "_" match themselves), keys and numbers as texts; groups
// without a match are absent. One statement.
nlohmann::ordered_json group_server_counts(const db::QueryCore& servers, const std::string& search);
// {"count": {server slug: number}} of the live cameras among `cameras` whose name contains
// `search` the same way, numbers as texts. One statement.
nlohmann::ordered_json server_camera_counts(const db::QueryCore& cameras,
                                            const std::string& search);

// "groupIdServerCountMap/": group_server_counts over the servers in the request's scope, for
// the query parameter "search" (default empty).
http::Response group_id_to_server_count(http::Request& request);
// "serverIdCameraCountMap/": server_camera_counts over the cameras in the request's scope.
http::Response server_id_to_camera_count(http::Request& request);

// "rules/users/": the live users in the request's scope, the ones the user picker of a rule's
// action offers, by the slug a rule names them with: list (page by page, "search" over the
// username and both names, "slug" and "slug__in" filters, ordered by username) and retrieve by
// slug, read-only, for authenticated users. Registered ahead of "rules", so that its path is
// never read as a rule's.
void register_picker_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::rules
