/*
 * Builds two views of directory groups and their associations with enterprise groups: a set of
 * column declarations whose lambdas a list runs later, and a finished JSON table. In the columns
 * over associations, page_values reads the associations of a page's groups into a map by group
 * key, render turns one such value into HTML, and order_value gives the database a subquery to
 * sort by. Reading and sorting must pick the same association, the first or the last by key, or
 * the order would not match the cells. The JSON table pages over the associations themselves
 * instead.
 */
#include "domain/tables.hpp"

#include "domain/models.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::domain {

namespace tables = framework::tables;
namespace views = framework::views;
namespace http = framework::http;
using db::Q;
using db::Value;
using nlohmann::json;
using tables::Column;

namespace {

// Stands between key and text. Splitting happens at the first one, so the text may hold further
// tabs but the key must not.
constexpr char kSeparator = '\t';

std::string escaped(const std::string& s) {
    return framework::templates::escape_html(s);
}

// The associations of the directory groups `keys`, in key order, reading `fields` after the
// directory group's key: one statement.
std::vector<db::Row> associations_of(const std::vector<std::int64_t>& keys,
                                     std::vector<std::string> fields) {
    if (keys.empty()) return {};
    db::QueryCore q(DomainGroupEnterpriseGroup::meta(), db::Database::get());
    q.add(Q("domaingroup__in", std::vector<Value>(keys.begin(), keys.end())));
    // Callers rely on this ascending order: try_emplace keeps a group's first row, while plain
    // assignment leaves its last.
    q.set_order({"id"});
    // The group's key is always at index 0 of a returned row, so the callers' own fields begin at
    // index 1.
    fields.insert(fields.begin(), "domaingroup");
    return q.values(fields);
}

// A value made of a key and a text, which the cell's renderer splits again.
Value key_and_text(const Value& key, const Value& text) {
    return Value(db::to_text(key) + kSeparator + db::to_text(text));
}

// Undoes key_and_text: 7, a tab and Staff come back as {"7", "Staff"}, and a lone separator as two
// empty strings. Text without a separator comes back whole with an empty key, which link() shows
// without an anchor.
std::pair<std::string, std::string> split(const Value& v) {
    const std::string s = db::to_text(v);
    const auto at = s.find(kSeparator);
    if (at == std::string::npos) return {"", s};
    return {s.substr(0, at), s.substr(at + 1)};
}

// What sorts a directory group by `field` of its first (or, `last`, its last) association.
db::SubSelect association_value(const std::string& field, bool last = false) {
    db::QueryCore q(DomainGroupEnterpriseGroup::meta(), db::Database::get());
    q.set_order({last ? "-id" : "id"});
    // The subquery stands for a single sort value per group, so it may yield just one row; the
    // order above decides which.
    q.set_limit(1, 0);
    return db::correlated_select(q, "domaingroup", field);
}

// The address of a route, empty where the site has no such page.
std::string address_of(const http::Request& r, const std::string& route,
                       const std::vector<std::string>& args) {
    if (!r.app) return "";
    try {
        return r.app->reverse(route, args);
    } catch (const http::NoReverseMatch&) {
        return "";
    }
}

// Falls back to plain escaped text when the key is empty or the route has no address, so a site
// without that page still shows the name.
std::string link(const http::Request& r, const std::string& route, const std::string& key,
                 const std::string& text) {
    const std::string url = key.empty() ? "" : address_of(r, route, {key});
    if (url.empty()) return escaped(text);
    return "<a href=\"" + escaped(url) + "\">" + escaped(text) + "</a>";
}

}  // namespace

Q associated_group_filter(const std::string&, const std::string& value) {
    db::QueryCore q(DomainGroupEnterpriseGroup::meta(), db::Database::get());
    q.add(Q("group__name__icontains", Value(value)));
    // Selecting by key in a subquery, not by a join, lists a group once even if several of its
    // associations match.
    return Q("id__in", db::select_of(q, "domaingroup"));
}

std::vector<Column> domain_group_columns() {
    Column name = tables::HeadedTextColumn("name", "name", "Name");
    name.reads = {"deleted"};
    name.render = [](const db::Row& row, const http::Request&) {
        std::string n = db::to_text(tables::row_value(row, "name"));
        if (db::value_to_bool(tables::row_value(row, "deleted"))) n += " (inactive)";
        return escaped(n);
    };
    Column dn =
        tables::HeadedTextColumn("distinguishedName", "distinguishedName", "Distinguished name");
    dn.render = [](const db::Row& row, const http::Request& r) {
        return link(r, "domaingroupdetail", db::to_text(tables::row_value(row, "pk")),
                    db::to_text(tables::row_value(row, "distinguishedName")));
    };
    // The first associated enterprise group: filtered as text on its name, sorted by it.
    Column group = tables::HeadedTextColumn("groups_name", "id", "associated group", 0,
                                            "organization.EnterpriseGroup.name");
    group.page_values = [](const std::vector<std::int64_t>& keys) {
        std::map<std::int64_t, Value> out;
        for (const auto& row : associations_of(keys, {"group", "group__name"}))
            out.try_emplace(db::value_to_int(row[0].second),
                            key_and_text(row[1].second, row[2].second));
        return out;
    };
    group.order_value = [] { return association_value("group__name"); };
    group.render = [](const db::Row& row, const http::Request& r) {
        const Value& v = tables::row_value(row, "groups_name");
        if (db::is_null(v)) return std::string("(None)");
        auto [key, text] = split(v);
        return link(r, "group_detail", key, text);
    };
    // The role of the last association, sorted by the associations' role names.
    Column role = tables::PreferenceColumn("id", "user role");
    // The renderer looks the value up under this name, not under the id path given above.
    role.name = "userRole";
    // Rows arrive in key order and each assignment replaces the one before, so the last
    // association wins. One without a role stores a lone separator, which must also replace an
    // earlier role: with Editor first and no role second, the cell reads (No Server Access).
    role.page_values = [](const std::vector<std::int64_t>& keys) {
        std::map<std::int64_t, Value> out;
        for (const auto& row : associations_of(keys, {"userRole__slug", "userRole__name"}))
            out[db::value_to_int(row[0].second)] = db::is_null(row[1].second)
                                                       ? Value(std::string(1, kSeparator))
                                                       : key_and_text(row[1].second, row[2].second);
        return out;
    };
    role.order_value = [] { return association_value("userRole__name", true); };
    role.render = [](const db::Row& row, const http::Request& r) {
        const Value& v = tables::row_value(row, "userRole");
        auto [slug, text] = split(v);
        // Null means no value for the group; an empty slug comes from the lone separator of an
        // association without a role.
        if (db::is_null(v) || slug.empty()) return std::string("(No Server Access)");
        return link(r, "userroledetail", slug, text);
    };
    // The first association's access, sorted by its access flag, then its admin flag.
    Column access = tables::PreferenceColumn("id", "enterprise access");
    access.name = "is_active";
    access.page_values = [](const std::vector<std::int64_t>& keys) {
        std::map<std::int64_t, Value> out;
        for (const auto& row : associations_of(keys, {"isAdmin", "is_active"})) {
            // This unsaved object just lends ktr_access_string, so the list and the JSON table
            // word the same flags alike.
            DomainGroupEnterpriseGroup a;
            a.isAdmin = db::value_to_bool(row[1].second);
            a.is_active = db::value_to_bool(row[2].second);
            out.try_emplace(db::value_to_int(row[0].second), Value(a.ktr_access_string()));
        }
        return out;
    };
    // Twice the access flag and the admin flag: access first, then the admin flag.
    access.order_value = [] {
        // With flags as 0 and 1, access with admin sums to 3, access alone to 2, admin alone to 1
        // and neither to 0.
        return db::sum_of({association_value("is_active"), association_value("is_active"),
                           association_value("isAdmin")});
    };
    access.render = [](const db::Row& row, const http::Request&) {
        const Value& v = tables::row_value(row, "is_active");
        return db::is_null(v) ? std::string("(No Access)") : escaped(db::to_text(v));
    };
    return {name, dn, group, role, access};
}

json DomainGroupAssociationTable(const http::Request& request) {
    // Column name, header, sort paths.
    struct Sortable {
        const char* name;
        const char* header;
        // An empty path marks a column that cannot be sorted: its heading carries a null sort, and
        // asking for it leaves the key order.
        const char* path;
    };
    static const std::vector<Sortable> columns = {
        {"domaingroup", "domain group", "domaingroup__distinguishedName"},
        {"group", "enterprise group", "group__name"},
        {"userRole", "user role", "userRole__name"},
        {"access", "access", ""},
        {"actions", "actions", ""}};
    // The parameter is matched against the names above and never becomes a path itself, so an
    // unknown name falls back to key order. "-group" gives descending with sort_name "group".
    const std::string asked = request.GET.get_or("sort", "");
    const bool descending = !asked.empty() && asked[0] == '-';
    const std::string sort_name = descending ? asked.substr(1) : asked;
    db::QueryCore rows(DomainGroupEnterpriseGroup::meta(), db::Database::get());
    std::vector<std::string> order;
    json heads = json::array();
    for (const auto& c : columns) {
        const bool sortable = *c.path != '\0';
        const bool current = sortable && sort_name == c.name;
        if (current) order.push_back(std::string(descending ? "-" : "") + c.path);
        // The heading's sort is what a click should ask for next: under "group" the group heading
        // offers "-group", and under "-group" it offers "group" again.
        heads.push_back(
            {{"name", c.name},
             {"header", c.header},
             {"sort", sortable ? json(std::string(current && !descending ? "-" : "") + c.name)
                               : json(nullptr)}});
    }
    // The key comes last to settle ties, so equal names keep one order from page to page; without
    // a valid sort it is the whole order.
    order.push_back("id");
    rows.set_order(order);
    const views::Pager pager{.per_page = 10, .param = "page"};
    auto page = views::json_page_of(request, rows,
                                    {{"id"},
                                     {"domaingroup_id", "domaingroup"},
                                     {"domaingroup_name", "domaingroup__name", ""},
                                     {"domaingroup_deleted", "domaingroup__deleted", false},
                                     {"group_id", "group"},
                                     {"group", "group__name", ""},
                                     {"role_name", "userRole__name"},
                                     {"role_slug", "userRole__slug"},
                                     {"isAdmin"},
                                     {"is_active"}},
                                    pager);
    json out = json::array();
    for (auto& a : page.rows) {
        DomainGroupEnterpriseGroup row;
        row.isAdmin = a.value("isAdmin", false);
        row.is_active = a.value("is_active", false);
        DomainGroup g;
        g.name = a.value("domaingroup_name", "");
        g.deleted = a.value("domaingroup_deleted", false);
        const std::string id = std::to_string(a["id"].get<std::int64_t>());
        json role = nullptr;
        // The test must come before get, since a null cannot be read as a string. Without a role
        // the value stays null.
        if (!a["role_slug"].is_null())
            role = {{"name", a["role_name"]},
                    {"slug", a["role_slug"]},
                    {"url",
                     address_of(request, "userroledetail", {a["role_slug"].get<std::string>()})}};
        out.push_back({{"id", a["id"]},
                       {"domaingroup_id", a["domaingroup_id"]},
                       {"domaingroup", g.display_name()},
                       {"domaingroup_url",
                        address_of(request, "domaingroupdetail", {a["domaingroup_id"].dump()})},
                       {"group_id", a["group_id"]},
                       {"group", a["group"]},
                       {"group_url", address_of(request, "group_detail", {a["group_id"].dump()})},
                       {"role", role},
                       {"access", row.ktr_access_string()},
                       {"edit_url", address_of(request, "editgroupassociation", {id})},
                       {"remove_url", address_of(request, "removegroupassociation", {id})}});
    }
    return {{"associations", out},
            {"columns", heads},
            {"page", views::page_values(request, page.span, pager)},
            {"report_parameter", "groupassociations"},
            {"empty_text", "No Group Associations created"}};
}

}  // namespace kestrane::domain
