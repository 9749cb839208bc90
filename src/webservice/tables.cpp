#include "webservice/tables.hpp"

#include <algorithm>

#include "framework/http/application.hpp"
#include "framework/templates/engine.hpp"
#include "framework/templates/value.hpp"
#include "schedule/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

namespace {

using tables::Column;

Column shown_only(const std::string& name, const std::string& accessor, const std::string& header) {
    Column c = tables::PreferenceColumn(accessor, header);
    c.name = name;
    c.orderable = false;
    return c;
}

// The number of server rows, removed ones included, that refer to each gateway shown: one
// statement per page. The recorder records live above this module and are found by name.
std::map<std::int64_t, db::Value> server_counts(const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, db::Value> out;
    for (auto k : keys) out[k] = db::Value(std::int64_t{0});
    const db::ModelMeta* servers = db::ModelRegistry::instance().find("server.Server");
    if (!servers || keys.empty()) return out;
    std::vector<db::Value> ids(keys.begin(), keys.end());
    db::QueryCore q(*servers, db::Database::get());
    q.add(db::Q("webservice__in", std::move(ids)));
    std::map<std::int64_t, std::int64_t> counted;
    for (const auto& row : q.values({"webservice"})) ++counted[db::value_to_int(row[0].second)];
    for (const auto& [k, n] : counted) out[k] = db::Value(n);
    return out;
}

// The version name or the platform name (`path` from the link row) of the first version linked to
// each gateway shown (the lowest link), read for the page in one statement: a gateway may link
// more than one version, and joining them into the list would repeat its row.
std::function<std::map<std::int64_t, db::Value>(const std::vector<std::int64_t>&)> first_version(
    std::string path) {
    return [path](const std::vector<std::int64_t>& keys) {
        std::map<std::int64_t, db::Value> out;
        if (keys.empty()) return out;
        db::QueryCore links(WebserviceProduct::meta(), db::Database::get());
        links.add(db::Q("webservice__in", std::vector<db::Value>(keys.begin(), keys.end())));
        links.set_order({"id"});
        for (const auto& row : links.values({"webservice", path}))
            out.try_emplace(db::value_to_int(row[0].second), row[1].second);
        return out;
    };
}

// What sorts a gateway by the value at `path` of its first version link, in the list's query.
std::function<db::SubSelect()> first_version_order(std::string path) {
    return [path] {
        db::QueryCore links(WebserviceProduct::meta(), db::Database::get());
        links.set_order({"id"});
        links.set_limit(1, 0);
        return db::correlated_select(links, "webservice", path);
    };
}

// What sorts gateways by their number of server rows, removed ones included.
db::SubSelect server_count_order() {
    const db::ModelMeta* servers = db::ModelRegistry::instance().find("server.Server");
    if (!servers) throw db::DatabaseError("the server records are not registered");
    return db::correlated_count(db::QueryCore(*servers, db::Database::get()), "webservice");
}

// The status as an icon coloured by the status's flags (the fixed rows), named by its text.
std::string status_icon(const db::Row& row, const framework::http::Request&) {
    const std::int64_t id = db::value_to_int(tables::row_value(row, "webserviceStatus"));
    std::string tone = "secondary";
    for (const auto& s : WebserviceStatuses().values())
        if (s.id == id) tone = s.isError ? "danger" : s.isWarning ? "warning" : "success";
    const std::string name = framework::templates::escape_html(
        db::to_text(tables::row_value(row, "webserviceStatus__name")));
    return "<span class=\"status-icon text-" + tone + "\" title=\"" + name +
           "\"><i class=\"bi bi-globe2 icon-webservice\"></i><span class=\"visually-hidden\">" +
           name + "</span></span>";
}

// A superuser's link to a gateway's edit page (the row carries its slug).
std::string edit_link(const db::Row& row, const framework::http::Request& request) {
    if (!request.user || !request.user->is_superuser || !request.app) return "";
    const std::string slug = db::to_text(tables::row_value(row, "slug"));
    return "<a class=\"edit-webservice\" title=\"Edit web service\" href=\"" +
           framework::templates::escape_html(request.app->reverse("editwebservice", {slug})) +
           "\"><i class=\"bi bi-pencil\"></i></a>";
}

std::shared_ptr<const tables::ListPreferences> generate(std::shared_ptr<tables::Table> table,
                                                        const std::string& record) {
    return tables::declare_table(std::move(table), {.app_label = "webservice",
                                                    .module_name = record,
                                                    .user_model = "organization.EnterpriseUser"});
}

std::shared_ptr<tables::Table> webservice_table() {
    auto t = std::make_shared<tables::Table>();
    t->path = WEBSERVICE_TABLE;
    t->model = &Webservice::meta();
    Column status = tables::StatusColumn("webserviceStatus", "icon-webservice");
    status.header = "health status";
    status.accessor = "webserviceStatus";
    status.render = status_icon;
    t->columns.push_back(status);
    t->columns.push_back(tables::HeadedTextColumn("address", "address", "Address"));
    // Read per page from the links (the list's query joins none, so no gateway shows twice);
    // filtered through them by the list page and sorted by the first link's value.
    Column version = tables::HeadedTextColumn("productVersions_name", "id", "version", 150);
    version.page_values = first_version("productVersion__name");
    version.order_value = [] {
        return db::version_order(first_version_order("productVersion__name")());
    };
    t->columns.push_back(version);
    Column platform = tables::HeadedTextColumn("platform", "id", "platform", 150);
    platform.page_values = first_version("productVersion__platform__name");
    platform.order_value = first_version_order("productVersion__platform__name");
    t->columns.push_back(platform);
    t->columns.push_back(tables::HeadedTextColumn("username", "username", "Server username"));
    t->columns.push_back(
        tables::HeadedTextColumn("adminUsername", "adminUsername", "Administrator username"));
    Column status_name =
        tables::HeadedTextColumn("webserviceStatus_name", "webserviceStatus__name", "status", 150);
    t->columns.push_back(status_name);
    // Counted per page of rows, sorted by the same count inside the list's query.
    Column servers = shown_only("serverCount", "id", "server count");
    servers.orderable = true;
    servers.page_values = server_counts;
    servers.order_value = server_count_order;
    t->columns.push_back(servers);
    Column actions = shown_only("action_link", "slug", "actions");
    actions.render = edit_link;
    t->columns.push_back(actions);
    t->param_report = "webservices";
    t->link_route = "webservicedetail";
    t->template_name = "tablelinkslug.html";
    t->empty_text = "No web services match search criteria";
    return t;
}

std::shared_ptr<tables::Table> upcoming_actions_table() {
    auto t = std::make_shared<tables::Table>();
    t->path = UPCOMING_WEBSERVICE_ACTIONS_TABLE;
    t->model = &WebserviceScheduledUpdate::meta();
    t->columns.push_back(tables::HeadedTextColumn("scheduledAction_status_name",
                                                  "scheduledAction__status__name", "status", 150));
    t->columns.push_back(
        tables::HeadedTextColumn("webservice_address", "webservice__address", "web service", 100));
    t->columns.push_back(tables::HeadedDateTimeColumn(
        "scheduledAction_scheduledTime", "scheduledAction__scheduledTime", "start time"));
    t->columns.push_back(tables::HeadedTextColumn(
        "scheduledAction_username", "scheduledAction__username", "scheduled by", 255));
    t->columns.push_back(tables::HeadedTextColumn("scheduledAction_updateType_name",
                                                  "scheduledAction__updateType__name",
                                                  "action type", 150));
    t->columns.push_back(tables::HeadedTextColumn("version_name", "version__name", "version", 150));
    Column actions = tables::IntegerFilterableColumn("action_link", "id");
    actions.header = "actions";
    actions.orderable = false;
    actions.number_filter = true;
    // A superuser gets the removal link of the update and, while it is still scheduled, its
    // edit link.
    actions.reads = {"scheduledAction__slug", "scheduledAction__status"};
    actions.render = [](const db::Row& row, const framework::http::Request& r) -> std::string {
        if (!r.app || !r.user || !r.user->is_superuser) return "";
        const std::string slug = db::to_text(tables::row_value(row, "scheduledAction__slug"));
        const auto status = db::value_to_int(tables::row_value(row, "scheduledAction__status"));
        auto link = [&](const char* route, const char* icon, const char* title) {
            return "<a href=\"" + framework::templates::escape_html(r.app->reverse(route, {slug})) +
                   "\" title=\"" + title + "\"><i class=\"bi bi-" + icon + " icon-link\"></i></a>";
        };
        std::string out = link("unschedulezqwebupdate", "trash", "Remove");
        const auto& editable = schedule::EDITABLE_ACTION_STATUSES;
        if (std::find(editable.begin(), editable.end(), status) != editable.end())
            out += link("editscheduledzqwebversionupdate", "pencil", "Edit");
        return out;
    };
    t->columns.push_back(actions);
    t->param_report = "upcomingwebserviceactions";
    t->template_name = "schedule/tablelinkupcomingactionslug.html";
    t->empty_text = "No upcoming actions scheduled";
    return t;
}

struct Declared {
    std::shared_ptr<const tables::ListPreferences> webservices, upcoming;
};

const Declared& declared() {
    static const Declared d = [] {
        register_models();
        return Declared{generate(webservice_table(), "WebserviceListPreferences"),
                        generate(upcoming_actions_table(), "UpcomingWebserviceActionsListPrefs")};
    }();
    return d;
}

}  // namespace

std::shared_ptr<const tables::ListPreferences> webservice_list_preferences() {
    return declared().webservices;
}

std::shared_ptr<const tables::ListPreferences> upcoming_webservice_actions_list_preferences() {
    return declared().upcoming;
}

}  // namespace kestrane::webservice
