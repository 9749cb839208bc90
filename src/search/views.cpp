/*
 * Serves the search results page and adds its address to the templates of signed-in users. A
 * request's text is searched within the groups and restriction of its user, and while the index
 * query runs, a callback reads the matching records and keeps them as JSON rows. Those rows then
 * supply titles, details and links, so hits need no further reads. A table keyed by model decides
 * which fields are read and where each kind links to. A search with exactly one hit redirects to
 * that record's page when an address can be built.
 */
#include "search/views.hpp"

#include <map>

#include "framework/http/auth.hpp"
#include "search/api.hpp"

namespace kestrane::search {

namespace http = framework::http;
namespace views = framework::views;
namespace tables = framework::tables;
using json = nlohmann::json;

namespace {

// What the page shows of each kind's hits: the fields read with the page's records (one
// statement per kind), the label and the detail page.
struct PageKind {
    std::string label;  // "Camera"
    // Each entry is the key in the row, then the record path it is read from if that differs. The
    // first must be "id", because the loader points the front entry at the model's primary key.
    std::vector<views::RowField> fields;
    // The detail page: route and the row field of its argument, tried in order; the address
    // of the first route the site has, else `path` followed by that field.
    std::vector<std::pair<std::string, std::string>> routes;
    std::string path;
    std::string path_field;
    // Whether the fallback address ends in a slash: "/camera/cam-gate/" but "/cameraevent/42".
    bool slash = true;
};

// The keys must match the model keys of the index definitions. The loader returns no records for a
// kind absent here, and the results loop looks kinds up with at(), which throws for an unknown
// one.
const std::map<std::string, PageKind>& page_kinds() {
    static const std::map<std::string, PageKind> kinds = {
        {"camera.Camera",
         {"Camera",
          {{"id"}, {"name"}, {"slug"}, {"server_name", "server__name"}},
          {{"cameradetail", "slug"}},
          "/camera/",
          "slug"}},
        {"camera.CameraEvent",
         {"Camera event",
          {{"id"},
           {"type_name", "cameraEventType__name"},
           {"source", "camera__name"},
           {"startTime"}},
          {{"cameraeventdetail", "id"}},
          "/cameraevent/",
          "id",
          false}},
        {"server.Server",
         {"Server",
          {{"id"}, {"name"}, {"slug"}, {"address"}},
          {{"serverdetail", "slug"}},
          "/server/",
          "slug"}},
        {"server.ServerEvent",
         {"Server event",
          {{"id"},
           {"type_name", "serverEventType__name"},
           {"source", "server__name"},
           {"startTime"}},
          {{"servereventdetail", "id"}},
          "/serverevent/",
          "id",
          false}},
        {"organization.EnterpriseUser",
         {"User",
          {{"id"}, {"name", "username"}, {"first_name"}, {"last_name"}, {"slug"}},
          {{"userdetail", "slug"}, {"user_detail", "id"}},
          "/user/",
          "slug"}},
    };
    return kinds;
}

// Turns a slug or an integer key into a route argument. Null and other types give an empty string,
// which callers treat as a missing value.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return {};
}

}  // namespace

// For a user, the "userdetail" route is tried with the slug, then "user_detail" with the id, and
// last the plain path "/user/" plus the slug. The result is empty when the kind is unknown or the
// fallback field has no value.
std::string detail_address(const http::Request& request, const std::string& kind, const json& row) {
    auto it = page_kinds().find(kind);
    if (it == page_kinds().end()) return {};
    const PageKind& k = it->second;
    if (request.app)
        for (const auto& [route, field] : k.routes) {
            const std::string arg = text_of(row.value(field, json()));
            if (arg.empty()) continue;
            // A reverse that throws counts as a route this site lacks, and the loop goes on to the
            // next candidate.
            try {
                return request.app->reverse(route, {arg});
            } catch (const std::exception&) {
            }
        }
    const std::string arg = text_of(row.value(k.path_field, json()));
    if (arg.empty()) return {};
    return k.path + arg + (k.slash ? "/" : "");
}

http::Response search_results_page(http::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") throw http::HttpError(405, "");
    const std::string text = request.GET.get_or("q", "");
    json context = {{"query", text}, {"form", {{"q", text}}}, {"results", json::array()}};
    // Text of blanks alone counts as no query: the form is rendered without touching the index,
    // still showing what was typed.
    const bool has_query = text.find_first_not_of(" \t\r\n") != std::string::npos;
    if (!has_query) {
        context["page"] = views::page_values(
            request, tables::page_span(0, RESULTS_PAGER.per_page, 1), RESULTS_PAGER);
        return request.app->render(request, "search/search.html", context);
    }

    const std::vector<std::int64_t> groups = visible_group_ids(request);
    // Keyed by kind as well as primary key, since a camera and a server can share the same number.
    std::map<std::pair<std::string, std::int64_t>, json> rows;
    auto load = [&](const IndexDefinition& def, db::QueryCore q) {
        std::vector<std::int64_t> keys;
        auto it = page_kinds().find(def.get_model().key());
        if (it == page_kinds().end()) return keys;
        auto fields = it->second.fields;
        // The primary key's name comes from the model, but the row still carries it as "id", which
        // the loader and the routes rely on.
        fields.front().path = def.get_model().pk().name;
        for (auto& row : views::rows_json(std::move(q), fields)) {
            const std::int64_t pk = row.value("id", std::int64_t{0});
            keys.push_back(pk);
            rows[{def.get_model().key(), pk}] = std::move(row);
        }
        return keys;
    };
    XapianIndex index = site_index();
    const Restriction restriction = scoped_to(request);
    // The page number can only be resolved against the total, so the first page is fetched before
    // the span is known. Page one costs one query, a later page two.
    SearchPage found =
        index.query(SEARCH_MODELS(), text, groups, 0, RESULTS_PAGER.per_page, restriction, load);
    const tables::PageSpan span = views::page_span_of(request, found.count, RESULTS_PAGER);
    if (span.offset() > 0) {
        // Drops the first page's records, so rows holds only those loaded for the page being
        // shown.
        rows.clear();
        found = index.query(SEARCH_MODELS(), text, groups, span.offset(), RESULTS_PAGER.per_page,
                            restriction, load);
    }

    // Both numbers are checked because the count can include a document whose record is no longer
    // returned. With a count of 1 and no hits, front() would be undefined behaviour.
    if (found.count == 1 && found.hits.size() == 1) {
        const Hit& hit = found.hits.front();
        const std::string to = detail_address(request, hit.kind, rows[{hit.kind, hit.pk}]);
        if (!to.empty()) return http::Response::redirect(to);
    }
    json results = json::array();
    for (const Hit& hit : found.hits) {
        const json& row = rows[{hit.kind, hit.pk}];
        const PageKind& k = page_kinds().at(hit.kind);
        std::string title = row.value("name", std::string());
        // The fields present in the row tell the kinds apart. Only events have type_name, so "Fan
        // alarm" from "Harbour" is titled "Fan alarm on Harbour".
        if (row.contains("type_name"))
            title =
                row.value("type_name", std::string()) + " on " + row.value("source", std::string());
        std::string detail;
        if (row.contains("first_name")) {
            std::string full = row.value("first_name", std::string());
            const std::string last = row.value("last_name", std::string());
            // The space goes in only when both names are filled, so a user with just a last name
            // gets no leading blank.
            if (!full.empty() && !last.empty()) full += " ";
            detail = full + last;
        }
        if (row.contains("server_name")) detail = row.value("server_name", std::string());
        if (row.contains("address")) detail = row.value("address", std::string());
        if (row.contains("startTime")) detail = row.value("startTime", std::string());
        results.push_back({{"kind", k.label},
                           {"title", title},
                           {"detail", detail},
                           {"url", detail_address(request, hit.kind, row)}});
    }
    context["results"] = std::move(results);
    context["page"] = views::page_values(request, span, RESULTS_PAGER);
    return request.app->render(request, "search/search.html", context);
}

void install_pages(http::Application& app) {
    auto page = http::login_required(search_results_page);
    app.router().add("search/", page, "search");
    // Sends any address below search/ to the same handler, which ignores the rest of the path and
    // reads only the query string.
    app.router().add("search/<path:rest>", page, "search-below");
    // Without a user the processor adds nothing, so templates must cope with search_url being
    // absent. The reversed name is the one registered for the page above.
    app.add_context_processor([](http::Request& r) -> json {
        if (!r.user) return json::object();
        return {{"search_url", r.app ? r.app->reverse("search") : std::string("/search/")}};
    });
}

}  // namespace kestrane::search
