#include "admin_events/tables.hpp"

#include "admin_events/models.hpp"

namespace kestrane::admin_events {

namespace {

namespace tables = framework::tables;
using tables::Column;

// The columns shared by both lists, in display order: `via` reaches the event from a row
// ("" for events, "event__" for alerts) and `prefix` names the event's own columns.
std::vector<Column> event_columns(const std::string& via, const std::string& prefix) {
    auto text = [](int priority, std::string name, std::string accessor, std::string header,
                   int width) {
        Column c =
            tables::PriorityTextFilterableColumn(priority, std::move(name), std::move(accessor));
        c.header = std::move(header);
        c.filter_width = width;
        return c;
    };
    auto date = [](int priority, std::string name, std::string accessor, std::string header) {
        Column c = tables::PriorityDateTimeFilterableColumn(priority, std::move(name),
                                                            std::move(accessor));
        c.header = std::move(header);
        return c;
    };
    auto shown = [](int priority, std::string name, std::string accessor, std::string header,
                    bool orderable) {
        Column c =
            tables::PriorityPreferenceFilterableColumn(priority, std::move(accessor), header);
        c.name = std::move(name);
        c.orderable = orderable;
        return c;
    };
    Column id = text(1, "id", "id", "ID", 512);
    id.order_by = "id";
    Column user = shown(10, prefix + "user_username", via + "user__username", "user", true);
    user.order_by = via + "user__first_name," + via + "user__last_name," + via + "user__username";
    return {id,
            date(2, prefix + "timestamp", via + "timestamp", "timestamp"),
            text(4, "event_type_name", via + "event_type__name", "event type", 64),
            shown(9, prefix + "summary", via + "id", "summary", false),
            text(9, prefix + "operation", via + "operation", "action", 64),
            user,
            text(9, prefix + "entity", via + "source_label", "target", 255),
            shown(9, prefix + "diff", via + "id", "changes", false)};
}

std::vector<Column> trailing_columns(const std::string& via, const std::string& prefix) {
    Column acktime =
        tables::PriorityDateTimeFilterableColumn(11, prefix + "acktime", via + "acktime");
    acktime.header = "acknowledge time";
    Column ackuser = tables::PriorityPreferenceFilterableColumn(10, via + "id", "acknowledge by");
    ackuser.name = prefix + "ackuser_username";
    Column comments = tables::PriorityPreferenceFilterableColumn(12, "id", "comment count");
    comments.name = "comment_count";
    comments.orderable = false;
    Column actions = tables::PriorityPreferenceFilterableColumn(13, "id", "actions");
    actions.name = "action_link";
    actions.orderable = false;
    return {acktime, ackuser, comments, actions};
}

}  // namespace

std::shared_ptr<const tables::ListPreferences> admin_event_list_preferences() {
    static const auto prefs = [] {
        auto t = std::make_shared<tables::Table>();
        t->path = "admin_events.tables.AdminEventTable";
        t->model = &AdminEvent::meta();
        t->columns = event_columns("", "");
        Column group = tables::PriorityTextFilterableColumn(8, "group_context", "group_context");
        group.header = "group";
        group.filter_width = 255;
        Column host = tables::PriorityTextFilterableColumn(7, "hostname", "hostname");
        host.header = "hostname";
        host.filter_width = 255;
        t->columns.push_back(group);
        t->columns.push_back(host);
        for (auto& c : trailing_columns("", "")) t->columns.push_back(c);
        t->default_off = {"operation", "user_username", "entity",
                          "diff",      "group_context", "hostname"};
        return tables::declare_table(t, {.module_name = "AdminEventListPreferences",
                                         .user_model = "organization.EnterpriseUser"});
    }();
    return prefs;
}

std::shared_ptr<const tables::ListPreferences> admin_alert_list_preferences() {
    static const auto prefs = [] {
        auto t = std::make_shared<tables::Table>();
        t->path = "admin_events.tables.AdminAlertTable";
        t->model = &AdminAlert::meta();
        t->columns = event_columns("event__", "event_");
        for (auto& c : trailing_columns("event__", "event_")) t->columns.push_back(c);
        t->default_off = {"event_operation", "event_user_username", "event_entity", "event_diff"};
        // Alert kinds share one display-type table; deleting a type deletes the saved lists
        // that use it.
        t->display_type = tables::DisplayType{
            .required = true, .model = "event.AlertDisplayType", .default_id = 1};
        return tables::declare_table(t, {.module_name = "AdminAlertListPreferences",
                                         .user_model = "organization.EnterpriseUser"});
    }();
    return prefs;
}

const db::ModelMeta& AdminEventListPreferences::meta() {
    return admin_event_list_preferences()->meta();
}

const db::ModelMeta& AdminAlertListPreferences::meta() {
    return admin_alert_list_preferences()->meta();
}

}  // namespace kestrane::admin_events
