/*
 * Answers the REST search by turning the request into kinds, groups and a page window, and handing
 * them to the index together with two callbacks. While the index query runs, one callback narrows
 * each kind's rows to the request's scope and the other loads and renders them, so the query
 * returns keys and order while the JSON waits in a map. The view then walks the hits in relevance
 * order and picks each rendering from that map. The index folder is the one piece of state here
 * that can change, and it is reached under a mutex.
 */
#include "search/api.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "camera/serializers.hpp"
#include "domain/serializers.hpp"
#include "framework/scope/scope.hpp"
#include "organization/middleware.hpp"
#include "organization/web.hpp"
#include "server/serializers.hpp"

namespace kestrane::search {

namespace http = framework::http;
namespace scope = framework::scope;
namespace fs = std::filesystem;
using rest::json;

namespace {

constexpr const char* kNoTerm = "Search term not provided i.e. /api/search?q=example";
constexpr const char* kDomainUser = "domain.DomainUser";

// Guards folder_override(). Both are function-local statics, so they are built on first use and do
// not depend on the initialisation order of other source files.
std::mutex& folder_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& folder_override() {
    static std::optional<fs::path> f;
    return f;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s) {
    // For " camera " b is 1 and the last non-blank is at 6, so six characters are kept. A text of
    // blanks alone returns early, because b would be npos in the arithmetic below.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

const std::vector<SearchKind>& SEARCH_RESULT_SERIALIZER_CLASSES() {
    static const std::vector<SearchKind> kinds = {
        {"camera", "Camera", "camera.Camera", [] { return camera::CameraSerializer(); }},
        {"cameraevent", "CameraEvent", "camera.CameraEvent",
         [] { return camera::CameraEventSerializer(); }},
        {"server", "Server", "server.Server", [] { return server::ServerSerializer(); }},
        {"serverevent", "ServerEvent", "server.ServerEvent",
         [] { return server::ServerEventSerializer(); }},
        {"enterpriseuser", "EnterpriseUser", "organization.EnterpriseUser",
         [] { return organization::EnterpriseUserSerializer(); }},
        {"domainuser", "DomainUser", kDomainUser,
         []() -> std::shared_ptr<const rest::ModelSerializer> {
             return domain::DomainUserSerializer();
         }},
    };
    return kinds;
}

const std::vector<std::string>& SEARCH_MODELS() {
    static const std::vector<std::string> models = {"camera.Camera", "camera.CameraEvent",
                                                    "organization.EnterpriseUser", "server.Server",
                                                    "server.ServerEvent"};
    return models;
}

// The returned pointers point into the static table, so they stay valid for the life of the
// process and callers must not free them.
std::vector<const SearchKind*> search_kinds(const std::optional<std::string>& indexes, bool admin) {
    const auto& all = SEARCH_RESULT_SERIALIZER_CLASSES();
    std::vector<const SearchKind*> out;
    if (indexes) {
        std::size_t from = 0;
        for (;;) {
            // For "camera,server" the first comma is at 6, giving "camera"; from becomes 7, no
            // comma follows, and the rest, "server", is the last element. An empty element, as
            // after a trailing comma, equals no key and adds nothing.
            const auto comma = indexes->find(',', from);
            const std::string element = lower(trimmed(indexes->substr(
                from, comma == std::string::npos ? std::string::npos : comma - from)));
            for (const auto& k : all)
                if (k.key == element) out.push_back(&k);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    } else {
        for (const auto& k : all) out.push_back(&k);
    }
    // This runs before the empty check below, so a non-administrator asking for "domainuser" alone
    // ends with an empty list and gets the five other kinds. The fallback repeats the test so that
    // it cannot bring the directory users back.
    if (!admin)
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const SearchKind* k) { return k->model == kDomainUser; }),
                  out.end());
    if (out.empty())
        for (const auto& k : all)
            if (admin || k.model != kDomainUser) out.push_back(&k);
    return out;
}

// Passing nullopt takes the override away, and later readers get the default folder again.
void set_search_index_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(folder_mutex());
    folder_override() = std::move(folder);
}

fs::path search_index_folder() {
    {
        std::lock_guard lock(folder_mutex());
        // The path is copied while the lock is held, so a later change of the override cannot
        // touch the value handed out.
        if (folder_override()) return *folder_override();
    }
    return default_index_folder();
}

// The null engine is enough for query(), which does not use it. update() and rebuild() dereference
// the engine, so they must not be called on this index.
XapianIndex site_index() {
    // Readers render no texts: no template engine.
    return XapianIndex(search_index_folder(), nullptr);
}

std::vector<std::int64_t> visible_group_ids(const http::Request& request) {
    // Visible data already attached to the request wins; otherwise the groups are worked out from
    // the current user. Without a user the list is empty.
    if (auto visible = organization::request_visible_data(request)) return visible->group_ids();
    auto user = organization::current_user(request);
    if (!user) return {};
    return organization::get_visible_group_ids(*user);
}

// The returned callback holds the request by reference, so it must not be kept beyond the
// request's life.
Restriction scoped_to(const http::Request& request) {
    // A document keeps the group it had when it was written: an event of a server that moved
    // since still carries the old group, so the group filter alone is not enough.
    return [&request](const IndexDefinition&, db::QueryCore& rows) {
        rows = scope::apply(request, std::move(rows));
    };
}

http::Response search_view(http::Request& request, const rest::ApiPagination& pages) {
    const auto q = request.GET.get("q");
    // Only a missing q is an error. A blank one passes here and makes query() return an empty
    // page.
    if (!q) throw rest::ApiError::detail(400, kNoTerm);
    const bool admin = rest::is_admin(rest::acting_user(request));
    const auto kinds = search_kinds(request.GET.get("indexes"), admin);

    std::vector<std::string> models;
    std::map<std::string, const SearchKind*> by_model;
    for (const SearchKind* k : kinds) {
        models.push_back(k->model);
        // A kind named twice in `indexes` is repeated in models but has one entry here, which load
        // and the result loop use to get from a hit's model back to its serializer and type.
        by_model[k->model] = k;
    }
    std::vector<std::int64_t> groups = visible_group_ids(request);
    // Records without a group are indexed under this id, so it is added for every user. The row
    // scope in scoped_to still decides which of them are shown.
    groups.push_back(UNASSIGNED_GROUP_INDEX_ID);

    const long long limit = pages.limit(request.GET);
    const long long offset = pages.offset(request.GET);
    // The page's records, read one statement per kind and rendered as they are read.
    std::map<std::pair<std::string, std::int64_t>, json> rendered;
    // Called by query() once per kind in the slice. The keys it returns decide which hits survive,
    // so each record is rendered and reported in the same pass.
    auto load = [&](const IndexDefinition& def, db::QueryCore rows) {
        std::vector<std::int64_t> keys;
        auto it = by_model.find(def.get_model().key());
        if (it == by_model.end()) return keys;
        rest::DynamicFieldsModelSerializer ser(it->second->serializer());
        // Must come before rows.load(), since it changes the statement to be run. The related
        // records that were loaded are then lent to the serializer by pointer, so `loaded` has to
        // live until the loop ends.
        ser.add_related_paths(rows);
        db::LoadedRecords loaded = rows.load();
        ser.set_related(&loaded.related);
        for (const auto& rec : loaded.records) {
            const std::int64_t pk = db::record_id(def.get_model(), rec.get());
            keys.push_back(pk);
            rendered[{def.get_model().key(), pk}] = ser.to_representation(rec.get());
        }
        return keys;
    };
    const SearchPage found =
        site_index().query(models, *q, groups, offset, limit, scoped_to(request), load);

    json results = json::array();
    // The map is sorted by kind and key, so the order has to come from found.hits. Moving the JSON
    // out is fine because the index holds one document per kind and key, and a hit therefore does
    // not repeat.
    for (const Hit& hit : found.hits) {
        auto r = rendered.find({hit.kind, hit.pk});
        if (r == rendered.end()) continue;
        results.push_back({{"type", by_model[hit.kind]->type}, {"data", std::move(r->second)}});
    }
    // The count is the index's own total, taken before the row scope, so a page can hold fewer
    // results than its limit even when count is larger.
    return http::Response::json(
        pages.page(request, found.count, limit, offset, std::move(results)));
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection api(router, "", {rest::IsAuthenticated()});
    auto view = std::make_shared<rest::ApiView>();
    view->name = "SearchView";
    // The handler keeps this pointer and reads the pagination on each request, so the router's
    // settings must outlive the view.
    const rest::ApiSettings* settings = &router.settings();
    view->methods["GET"] = [settings](http::Request& r) {
        return search_view(r, settings->pagination);
    };
    // The header search box's endpoint: internal, so not in the API document.
    view->documented = false;
    api.view("search", view, "search-api");
}

}  // namespace kestrane::search
