// The REST search ("search/" below the API prefix) and what it shares with the search results
// page: the searched kinds with their serializers, the index the site's searches read, and the
// re-check of every loaded hit against the record's declared row scope.
//
// Registration happens once at start-up; afterwards everything here is read-only and shared by
// the request threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/http/request.hpp"
#include "framework/rest/router.hpp"
#include "search/index.hpp"

namespace kestrane::search {

namespace rest = framework::rest;

// A kind the REST search offers: the key of the `indexes` parameter, the record type name a
// hit shows as "type", the indexed kind and the serializer that renders its hits.
struct SearchKind {
    std::string key;    // "camera"
    std::string type;   // "Camera"
    std::string model;  // "camera.Camera"
    std::function<std::shared_ptr<const rest::ModelSerializer>()> serializer;
};

// The six kinds in the order a search without `indexes` takes them.
const std::vector<SearchKind>& SEARCH_RESULT_SERIALIZER_CLASSES();
// The kinds the search results page searches (never the directory users).
const std::vector<std::string>& SEARCH_MODELS();

// The kinds of an `indexes` value: each comma-separated element whose lower-cased text is a
// key, in the given order, duplicates kept and unknown ones skipped; every kind without a
// value. Without `admin` the directory users are taken out, and a list left empty means every
// other kind; for an administrator an empty list means all six.
std::vector<const SearchKind*> search_kinds(const std::optional<std::string>& indexes, bool admin);

// The folder of the index the site's searches read: the site folder's, unless set (tests and
// benches point it elsewhere before serving).
void set_search_index_folder(std::optional<std::filesystem::path> folder);
std::filesystem::path search_index_folder();
// A reader of that index.
XapianIndex site_index();

// The request's user's visible groups.
std::vector<std::int64_t> visible_group_ids(const framework::http::Request& request);
// Narrows each kind's hits to the records the request may see: the declared row scope of the
// kind's model, as SQL conditions of the statement that loads the page's records.
Restriction scoped_to(const framework::http::Request& request);

// The search endpoint `SearchView`: GET "search/" for any authenticated user.
framework::http::Response search_view(framework::http::Request& request,
                                      const rest::ApiPagination& pages);
void register_api(rest::ApiRouter& router);

}  // namespace kestrane::search
