/*
 * Answers the pickers' counts by turning an already narrowed query into an inner SELECT of one key
 * column and grouping it in an outer statement, so that the database counts and no row is loaded.
 * A request handler starts from the whole model, the scope narrows it to the request, matching
 * drops removed rows and applies the search, keyed_rows makes the SQL text, and counted shapes the
 * answer. The values bound by the inner query travel in a vector beside its text and must go into
 * the same query call. The user list is instead a configured read-only view set handed to the
 * router.
 */
#include "rules/services.hpp"

#include "camera/models.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

namespace {

// A field counts as a forward key when it names a target model; a plain column such as a name is
// refused here, before its column reaches any SQL text.
const db::FieldMeta& key_field(const db::ModelMeta& meta, const std::string& key) {
    const db::FieldMeta* f = meta.field(key);
    if (!f || f->target.empty())
        throw db::DatabaseError("Could not find field name " + key + " on model " +
                                meta.model_name + " as a forward key");
    return *f;
}

// `rows` as the inner SELECT of their `key` column (named "k"), without an order: the outer
// statement groups them.
std::string keyed_rows(const db::QueryCore& rows, const std::string& key,
                       std::vector<db::Value>& params) {
    // Works on a copy, so the caller's query keeps its order. The filter values are left in
    // params, which must accompany the returned text.
    db::QueryCore q = rows;
    q.set_order({});
    const auto& d = rows.database().dialect();
    return q.select_sql(params, "t0." + d.quote(key_field(rows.meta(), key).column) + " AS k");
}

// Takes the query by value and hands back the narrowed copy. A model without a soft-delete field
// gets no removal filter, and an empty search adds no name filter, so the whole scope is then
// counted.
db::QueryCore matching(db::QueryCore rows, const std::string& search) {
    if (rows.meta().soft_delete())
        rows.add(db::Q(rows.meta().soft_delete_field + "__isnull", db::Value(true)));
    if (!search.empty()) rows.add(db::Q("name__icontains", db::Value(search)));
    return rows;
}

nlohmann::ordered_json counted(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    // Starts as an object rather than null, so no rows still give {"count": {}}; a count of 3 is
    // written as "3".
    nlohmann::ordered_json count = nlohmann::ordered_json::object();
    for (const auto& [key, n] : rows) count[key] = std::to_string(n);
    return {{"count", count}};
}

}  // namespace

// Rows whose keys are 4, 4, 7 and null give {4: 2, 7: 1}.
std::map<std::int64_t, std::int64_t> count_per_key(const db::QueryCore& rows,
                                                   const std::string& key) {
    std::vector<db::Value> params;
    const std::string inner = keyed_rows(rows, key, params);
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& row :
         rows.database().query("SELECT k, COUNT(*) FROM (" + inner +
                                   ") counted WHERE k IS NOT NULL GROUP BY k ORDER BY k",
                               params))
        out[db::value_to_int(row.at(0))] = db::value_to_int(row.at(1));
    return out;
}

nlohmann::ordered_json group_server_counts(const db::QueryCore& servers,
                                           const std::string& search) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    // The map hands out the ids in numeric order and the ordered JSON keeps it: group 9 stands
    // before group 10.
    for (const auto& [group, n] : count_per_key(matching(servers, search), "group"))
        rows.emplace_back(std::to_string(group), n);
    return counted(rows);
}

nlohmann::ordered_json server_camera_counts(const db::QueryCore& cameras,
                                            const std::string& search) {
    std::vector<db::Value> params;
    const std::string inner = keyed_rows(matching(cameras, search), "server", params);
    const auto& d = cameras.database().dialect();
    const db::ModelMeta& servers = server::Server::meta();
    const std::string slug = "s." + d.quote(servers.field_or_throw("slug").column);
    // The key of the picker's option groups is the server's slug, read in the same statement.
    std::vector<std::pair<std::string, std::int64_t>> rows;
    // The inner join leaves out cameras without a server, since a null k equals no primary key.
    for (const auto& row : cameras.database().query(
             "SELECT " + slug + ", COUNT(*) FROM (" + inner + ") counted JOIN " +
                 d.quote(servers.table) + " s ON s." + d.quote(servers.pk().column) +
                 " = counted.k GROUP BY " + slug + " ORDER BY " + slug,
             params))
        rows.emplace_back(db::to_text(row.at(0)), db::value_to_int(row.at(1)));
    return counted(rows);
}

http::Response group_id_to_server_count(http::Request& request) {
    db::QueryCore servers(server::Server::meta(), db::Database::get());
    return http::Response::json(group_server_counts(
        framework::scope::apply(request, std::move(servers)), request.GET.get_or("search", "")));
}

http::Response server_id_to_camera_count(http::Request& request) {
    db::QueryCore cameras(camera::Camera::meta(), db::Database::get());
    return http::Response::json(server_camera_counts(
        framework::scope::apply(request, std::move(cameras)), request.GET.get_or("search", "")));
}

void register_picker_api(framework::rest::ApiRouter& router) {
    namespace rest = framework::rest;
    using organization::EnterpriseUser;
    auto users = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<EnterpriseUser>>(
        "RuleUserViewSet");
    users->serialize("RuleUserSerializer").fields({"slug", "username", "first_name", "last_name"});
    users->lookup_field = "slug";
    users->lookup_converter = "slug";
    users->removed_rows = rest::RemovedRows::Live;
    users->permissions = {rest::IsAuthenticated()};
    users->filter_options =
        rest::make_filter_options(EnterpriseUser::meta(), {std::string("slug")});
    users->search_fields = {"username", "first_name", "last_name"};
    users->ordering_fields = {"username"};
    // The id breaks ties between equal usernames, so that rows keep one order from page to page.
    users->ordering = {"username", "id"};
    users->description = "The users a rule's action may name, by slug.";
    router.register_viewset("rules/users", users, "ruleusers");
}

}  // namespace kestrane::rules
