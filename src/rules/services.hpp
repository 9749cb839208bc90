// The JSON services of the grouped pickers: how many matching servers each group holds and how
// many matching cameras each server holds, for the records a request may see.
//
// Stateless functions, safe to call from any request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "framework/db/query.hpp"
#include "framework/http/application.hpp"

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

}  // namespace kestrane::rules
