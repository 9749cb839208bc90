#include "webservice/tables.hpp"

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
    t->columns.push_back(status);
    t->columns.push_back(tables::HeadedTextColumn("address", "address", "Address"));
    Column version =
        tables::HeadedTextColumn("productVersions_name", "productVersions__name", "version", 150);
    t->columns.push_back(version);
    Column platform =
        tables::HeadedTextColumn("platform", "productVersions__platform__name", "platform", 150);
    platform.orderable = false;
    t->columns.push_back(platform);
    t->columns.push_back(tables::HeadedTextColumn("username", "username", "Server username"));
    t->columns.push_back(
        tables::HeadedTextColumn("adminUsername", "adminUsername", "Administrator username"));
    Column status_name =
        tables::HeadedTextColumn("webserviceStatus_name", "webserviceStatus__name", "status", 150);
    t->columns.push_back(status_name);
    Column servers = shown_only("serverCount", "serverCount", "server count");
    servers.orderable = true;
    t->columns.push_back(servers);
    t->columns.push_back(shown_only("action_link", "id", "actions"));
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
