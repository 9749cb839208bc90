// The search results page `SearchResultsView` ("search/" and every address below it, route
// "search", login required) and the search box of the page shell's header.
//
// The page searches the five kinds of SEARCH_MODELS within the user's visible groups, each hit
// re-checked against its record's declared row scope; exactly one hit redirects to that
// record's page. Every request keeps its own state; the page shares nothing between requests.
#pragma once

#include <string>

#include "framework/http/application.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::search {

// Results on one page of the search results, and the page parameter.
inline const framework::views::Pager RESULTS_PAGER{.per_page = 20, .param = "page"};

// The detail page address of a hit of `kind` ("server.Server") whose record reads `row`
// (its "id" and, for recorders, cameras and users, its "slug"); empty when the site has none.
std::string detail_address(const framework::http::Request& request, const std::string& kind,
                           const nlohmann::json& row);

framework::http::Response search_results_page(framework::http::Request& request);

// Adds the page and gives every signed-in page of the shell the address of the search box
// ("search_url").
void install_pages(framework::http::Application& app);

}  // namespace kestrane::search
