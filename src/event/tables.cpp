#include "event/tables.hpp"

#include "event/models.hpp"
#include "framework/forms/forms.hpp"

namespace kestrane::event {

namespace forms = kestrane::framework::forms;

namespace {

// The event count, or the empty-cell mark for an uncounted event.
std::function<std::string(const db::Row&)> count_cell(const std::string& accessor) {
    return [accessor](const db::Row& row) -> std::string {
        for (const auto& [k, v] : row) {
            if (k != accessor) continue;
            if (db::is_null(v) || db::value_to_int(v) == 0) return kEmptyCell;
            return std::to_string(db::value_to_int(v));
        }
        return kEmptyCell;
    };
}

// The event columns, their accessors below `via` ("" or "event__") and names prefixed `prefix`.
std::vector<tables::Column> event_columns(const std::string& via, const std::string& prefix) {
    using tables::Column;
    std::vector<Column> out;
    out.push_back(tables::PriorityDateTimeFilterableColumn(priority(TablePriority::StartTime),
                                                           prefix + "startTime", via + "startTime"));
    out.push_back(tables::PriorityDateTimeFilterableColumn(priority(TablePriority::EndTime),
                                                           prefix + "endTime", via + "endTime"));
    Column count = tables::PriorityPreferenceFilterableColumn(
        priority(TablePriority::CountInDuration), via + "countInDuration", "");
    count.name = prefix + "countInDuration";
    count.render = [cell = count_cell(via + "countInDuration")](
                       const db::Row& row, const framework::http::Request&) { return cell(row); };
    out.push_back(count);
    Column server = tables::PriorityTextFilterableColumn(
        priority(TablePriority::ServerName), prefix + "server_name", via + "server__name",
        "server.Server.name");
    server.header = "server";
    out.push_back(server);
    Column group = tables::PriorityTextFilterableColumn(
        priority(TablePriority::GroupName), prefix + "server_group_name",
        via + "server__group__name", "organization.EnterpriseGroup.name");
    group.header = "group";
    out.push_back(group);
    out.push_back(tables::PriorityTextFilterableColumn(priority(TablePriority::Details),
                                                       prefix + "details", via + "details",
                                                       ""));
    Column ack_user = tables::PriorityPreferenceFilterableColumn(
        priority(TablePriority::AckUsername), via + "ackUser__username", "");
    ack_user.name = prefix + "ackUser_username";
    ack_user.header = "acknowledged by";
    ack_user.order_by = via + "ackUser__first_name";
    out.push_back(ack_user);
    out.push_back(tables::PriorityDateTimeFilterableColumn(priority(TablePriority::AckTime),
                                                           prefix + "ackTime", via + "ackTime"));
    return out;
}

std::vector<forms::Choice> display_choices(const db::BunchMixin<db::StaticType>& types) {
    std::vector<forms::Choice> out;
    for (const char* member : {"Open", "Unacked", "OpenOrUnacked", "All"}) {
        const auto& t = types[member];
        out.push_back(forms::Choice{forms::Value(t.id), t.name});
    }
    return out;
}

}  // namespace

std::vector<tables::Column> BaseTable() {
    using tables::Column;
    Column id = tables::PriorityTextFilterableColumn(priority(TablePriority::ID), "id", "id");
    id.header = "ID";
    id.order_by = "id";
    Column action = tables::PriorityPreferenceFilterableColumn(priority(TablePriority::ActionLink),
                                                               "id", "actions");
    action.name = "action_link";
    action.orderable = false;
    return {id, action};
}

std::vector<tables::Column> EventBaseTable() {
    auto out = BaseTable();
    auto more = event_columns("", "");
    out.insert(out.begin() + 1, more.begin(), more.end());
    return out;
}

std::vector<tables::Column> AlertBaseTable() {
    auto out = BaseTable();
    auto more = event_columns("event__", "event_");
    out.insert(out.begin() + 1, more.begin(), more.end());
    return out;
}

tables::DisplayType event_display_type() {
    return {.required = true, .model = "event.EventDisplayType", .default_id = 1};
}
tables::DisplayType alert_display_type() {
    return {.required = true, .model = "event.AlertDisplayType", .default_id = 1};
}

tables::PreferenceFormSpec EventListPreferencesForm() {
    return tables::PriorityListPreferenceForm(
        {{"DISPLAY_TYPE_CHOICES", display_choices(EventDisplayTypes())}});
}
tables::PreferenceFormSpec AlertListPreferencesForm() {
    return tables::PriorityListPreferenceForm(
        {{"DISPLAY_TYPE_CHOICES", display_choices(AlertDisplayTypes())}});
}

}  // namespace kestrane::event
