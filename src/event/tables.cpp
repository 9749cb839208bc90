/*
 * Builds the column lists of event and alert list pages and supplies the cells that need more than
 * a stored value. BaseTable makes the outer columns, event_columns makes the event's own, and the
 * two list bases join them; add_event_cells then finds columns by name in the finished list and
 * gives them renderers. An alert list uses the same columns with "event__" before each field and
 * "event_" before each column name, so both prefixes have to agree in every function here.
 * Renderers run later, once per row, and work on what the row holds, while comment counts are read
 * once for a whole page.
 */
#include "event/tables.hpp"

#include "event/models.hpp"
#include "framework/forms/forms.hpp"
#include "framework/http/middleware.hpp"
#include "framework/templates/value.hpp"

namespace kestrane::event {

namespace forms = kestrane::framework::forms;
namespace http = kestrane::framework::http;

namespace {

// The event count, or the empty-cell mark for an uncounted event.
std::function<std::string(const db::Row&, const http::Request&)> count_cell(
    const std::string& accessor) {
    // The accessor is captured by value because the renderer outlives this call. A row is a
    // sequence of name and value pairs, so the field is searched for by its exact name. A missing
    // field, a null and a 0 all give the mark; a count of 4 gives "4".
    return [accessor](const db::Row& row, const http::Request&) -> std::string {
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
    // With `via` "event__" and `prefix` "event_", the first column is named "event_startTime" and
    // reads "event__startTime"; with both empty, name and field are "startTime". The columns are
    // added in rising display priority.
    std::vector<Column> out;
    out.push_back(tables::PriorityDateTimeFilterableColumn(
        priority(TablePriority::StartTime), prefix + "startTime", via + "startTime"));
    out.push_back(tables::PriorityDateTimeFilterableColumn(priority(TablePriority::EndTime),
                                                           prefix + "endTime", via + "endTime"));
    Column count = tables::PriorityPreferenceFilterableColumn(
        priority(TablePriority::CountInDuration), via + "countInDuration", "");
    // The name is set apart from the accessor so that an alert list has "event_countInDuration" as
    // the name while still reading "event__countInDuration".
    count.name = prefix + "countInDuration";
    // The renderer must get the same accessor as the column. With any other text the search finds
    // nothing and every row shows the mark.
    count.render = count_cell(via + "countInDuration");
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
                                                       prefix + "details", via + "details", ""));
    Column ack_user = tables::PriorityPreferenceFilterableColumn(
        priority(TablePriority::AckUsername), via + "ackUser__username", "");
    ack_user.name = prefix + "ackUser_username";
    ack_user.header = "acknowledged by";
    // Sorts by what the cell shows, first name and then last name, with the username deciding
    // between users of the same name. Each part needs the `via` prefix, since on an alert list the
    // user is reached through the event.
    ack_user.order_by =
        via + "ackUser__first_name," + via + "ackUser__last_name," + via + "ackUser__username";
    out.push_back(ack_user);
    out.push_back(tables::PriorityDateTimeFilterableColumn(priority(TablePriority::AckTime),
                                                           prefix + "ackTime", via + "ackTime"));
    return out;
}

// The order of the choices is the order of the member names below, not that of the type table.
// Each choice submits the type's id and shows its name, so `types` must know all four members.
std::vector<forms::Choice> display_choices(const db::BunchMixin<db::StaticType>& types) {
    std::vector<forms::Choice> out;
    for (const char* member : {"Open", "Unacked", "OpenOrUnacked", "All"}) {
        const auto& t = types[member];
        out.push_back(forms::Choice{forms::Value(t.id), t.name});
    }
    return out;
}

}  // namespace

namespace {

// The number of comments of each row's event: one read of the alerts' events (alert lists) and
// one of the comments, for all the rows of a page.
std::function<std::map<std::int64_t, db::Value>(const std::vector<std::int64_t>&)> comment_counts(
    const db::ModelMeta* comment_model, const db::ModelMeta* alert_model) {
    return [comment_model, alert_model](const std::vector<std::int64_t>& keys) {
        db::Database& d = db::Database::get();
        // Counting goes from row key to event, from event to count, and back to row key. If alerts
        // 7 and 8 both belong to event 3, which has two comments, event_of is {7:3, 8:3},
        // per_event is {3:2} and the result is {7:2, 8:2}.
        std::map<std::int64_t, std::int64_t> event_of;  // row key -> event
        if (alert_model) {
            db::QueryCore alerts(*alert_model, d);
            alerts.add(db::Q("pk__in", std::vector<db::Value>(keys.begin(), keys.end())));
            // The values come in the order asked for, so row[0] is the alert's id and row[1] its
            // event. An alert the query does not find gets no entry here and so none in the
            // result.
            for (const auto& row : alerts.values({"id", "event"}))
                event_of[db::value_to_int(row[0].second)] = db::value_to_int(row[1].second);
        } else {
            // On an event list the row key is already the event's id, so no query is needed.
            for (auto k : keys) event_of[k] = k;
        }
        // An event shared by several alerts appears here more than once. That does not change the
        // counts, because an "in" filter tests membership and returns each comment once.
        std::vector<db::Value> events;
        for (const auto& [k, e] : event_of) events.emplace_back(e);
        std::map<std::int64_t, std::int64_t> per_event;
        db::QueryCore comments(*comment_model, d);
        comments.add(db::Q("event__in", events));
        // Each comment gives one row, and the rows are added up here rather than in the database.
        for (const auto& row : comments.values({"event"}))
            ++per_event[db::value_to_int(row[0].second)];
        std::map<std::int64_t, db::Value> out;
        // Walks the rows, not the counts, so that an event without comments gets an explicit 0
        // instead of being left out.
        for (const auto& [k, e] : event_of) {
            auto it = per_event.find(e);
            out[k] = db::Value(it == per_event.end() ? std::int64_t{0} : it->second);
        }
        return out;
    };
}

}  // namespace

// All three columns are valued by "id", so the second and third need names of their own to be told
// apart.
std::vector<tables::Column> BaseTable(const db::ModelMeta& comment_model,
                                      const db::ModelMeta* alert_model) {
    using tables::Column;
    Column id = tables::PriorityTextFilterableColumn(priority(TablePriority::ID), "id", "id");
    id.header = "ID";
    id.order_by = "id";
    Column comments = tables::PriorityPreferenceFilterableColumn(
        priority(TablePriority::CommentCount), "id", "comment count");
    comments.name = "comment_count";
    // A count cannot be sorted by the query; the column keeps the list's order.
    comments.orderable = false;
    // Only the addresses of the models are kept, so both must live as long as the column does.
    comments.page_values = comment_counts(&comment_model, alert_model);
    Column action = tables::PriorityPreferenceFilterableColumn(priority(TablePriority::ActionLink),
                                                               "id", "actions");
    // add_event_cells looks for exactly this name, on event and alert lists alike, so it carries
    // no prefix.
    action.name = "action_link";
    action.orderable = false;
    // The id column must stay first: the two list bases insert the event columns right after it.
    return {id, comments, action};
}

// The result runs id, event columns, comment count, actions. Inserting at begin() + 1 relies on
// BaseTable returning at least one column.
std::vector<tables::Column> EventBaseTable(const db::ModelMeta& comment_model) {
    auto out = BaseTable(comment_model);
    auto more = event_columns("", "");
    out.insert(out.begin() + 1, more.begin(), more.end());
    return out;
}

// Both parameters have the same type, so the compiler does not notice swapped arguments. The alert
// model comes first here but second, as a pointer, in BaseTable.
std::vector<tables::Column> AlertBaseTable(const db::ModelMeta& alert_model,
                                           const db::ModelMeta& comment_model) {
    auto out = BaseTable(comment_model, &alert_model);
    auto more = event_columns("event__", "event_");
    out.insert(out.begin() + 1, more.begin(), more.end());
    return out;
}

namespace {

// Gives null as empty text. The result is not escaped, so a caller that puts it into markup has to
// do that.
std::string text_of(const db::Row& row, const std::string& name) {
    const db::Value& v = tables::row_value(row, name);
    return db::is_null(v) ? "" : db::to_text(v);
}

// One action as a form of one icon button.
std::string action_form(http::Request& request, const std::string& route, const std::string& key,
                        const char* icon, const char* title) {
    using framework::templates::escape_html;
    std::string address;
    try {
        address = request.app->reverse(route, {key});
    } catch (const std::exception&) {
        return "";  // a site without the kind's action pages offers no action
    }
    // Asked for only once the address is known, so an action that is not offered needs no token.
    const std::string token = http::get_csrf_token(request);
    // The address and token are escaped, but `icon` and `title` go in as they are and must stay
    // fixed text without HTML special characters.
    return "<form method=\"post\" class=\"d-inline kn-row-action\" action=\"" +
           escape_html(address) +
           "\"><input type=\"hidden\" name=\"csrfmiddlewaretoken\" value=\"" + escape_html(token) +
           "\"><button type=\"submit\" class=\"btn btn-link p-0\" title=\"" + title +
           "\"><i class=\"" + icon + "\" title=\"" + title + "\"></i></button></form>";
}

}  // namespace

// Changes the columns in place and leaves those with other names alone. Call it on the finished
// list with the `alerts` value that matches how the list was built: with the wrong one the
// acknowledging-user column is not found, and nothing reports it.
void add_event_cells(std::vector<tables::Column>& columns, const std::string& kind, bool alerts) {
    const std::string via = alerts ? "event__" : "";
    const std::string prefix = alerts ? "event_" : "";
    for (auto& c : columns) {
        if (c.name == prefix + "ackUser_username") {
            // Lists what the renderer reads beyond the column's own accessor, which is the
            // username.
            c.reads = {via + "ackTime", via + "ackUser", via + "ackUser__first_name",
                       via + "ackUser__last_name"};
            c.render = [via](const db::Row& row, const http::Request&) -> std::string {
                // The time is tested before the user. The other way round, an event that is not
                // acknowledged and has no user would show "Automatic".
                if (db::is_null(tables::row_value(row, via + "ackTime"))) return kEmptyCell;
                if (db::is_null(tables::row_value(row, via + "ackUser")) ||
                    db::is_null(tables::row_value(row, via + "ackUser__username")))
                    return "Automatic";
                std::string name = text_of(row, via + "ackUser__first_name") + " " +
                                   text_of(row, via + "ackUser__last_name");
                // Trims the space left when one of the names is empty: " Lee" has first 1 and last
                // 3, so substr(1, 3) gives "Lee". With both names empty only the space remains,
                // first is npos and the cell is blank.
                const auto first = name.find_first_not_of(' ');
                name = first == std::string::npos
                           ? ""
                           : name.substr(first, name.find_last_not_of(' ') - first + 1);
                return framework::templates::escape_html(name);
            };
        } else if (c.name == "action_link") {
            c.reads = alerts ? std::vector<std::string>{"event", "slug", "event__ackTime"}
                             : std::vector<std::string>{"ackTime"};
            c.render = [kind, alerts, via](const db::Row& row,
                                           const http::Request& request) -> std::string {
                // Without an application no route can be turned into an address, so the cell stays
                // empty.
                if (!request.app) return "";
                // The list's own request, which makes its CSRF token for the page anyway.
                auto& r = const_cast<http::Request&>(request);
                // An alert row begins with the alert's own key, so the event is read by name. An
                // event row is read by position, which requires its key to be the first value.
                const std::string event_id =
                    alerts ? text_of(row, "event") : db::to_text(row.front().second);
                const bool acked = !db::is_null(tables::row_value(row, via + "ackTime"));
                // Offers just one of the two forms, by the event's present state. For kind
                // "camera" the routes are "unacknowledgecameraevent" and "acknowledgecameraevent".
                std::string out =
                    acked ? action_form(r, "unacknowledge" + kind + "event", event_id,
                                        "icon-x bi bi-x-lg", "Unacknowledge event")
                          : action_form(r, "acknowledge" + kind + "event", event_id,
                                        "icon-check bi bi-check-lg", "Acknowledge event");
                // This form acts on the alert, named by its slug, while the one before it acts on
                // the event, named by its id.
                if (alerts)
                    out +=
                        "&nbsp;" + action_form(r, "delete" + kind + "alert", text_of(row, "slug"),
                                               "icon-trash bi bi-trash", "Delete alert");
                return out;
            };
        }
    }
}

tables::DisplayType event_display_type() {
    return {.required = true, .model = "event.EventDisplayType", .default_id = 1};
}
tables::DisplayType alert_display_type() {
    return {.required = true, .model = "event.AlertDisplayType", .default_id = 1};
}

// The choices are built anew on each call. The two forms differ only in the type table that
// supplies ids and names.
tables::PreferenceFormSpec EventListPreferencesForm() {
    return tables::PriorityListPreferenceForm(
        {{"DISPLAY_TYPE_CHOICES", display_choices(EventDisplayTypes())}});
}
tables::PreferenceFormSpec AlertListPreferencesForm() {
    return tables::PriorityListPreferenceForm(
        {{"DISPLAY_TYPE_CHOICES", display_choices(AlertDisplayTypes())}});
}

StatusIcon status_icon(const std::string& relation, const std::string& glyph,
                       const std::string& icon) {
    StatusIcon out;
    const std::string name = relation + "__name", error = relation + "__isError",
                      warning = relation + "__isWarning", detached = relation + "__isDetached";
    out.reads = {name, error, warning, detached};
    // Copies the field names, glyph and class into the renderer, since the locals and parameters
    // are gone by the time a row is drawn.
    out.render = [=](const db::Row& row, const http::Request&) {
        // A null flag counts as not set, and the null test keeps value_to_bool from being given
        // one.
        auto flag = [&](const std::string& field) {
            const db::Value& v = tables::row_value(row, field);
            return !db::is_null(v) && db::value_to_bool(v);
        };
        // The first flag that is set decides, from most to least serious: a status flagged both
        // error and detached is "danger", not "secondary".
        const std::string tone = flag(error)      ? "danger"
                                 : flag(warning)  ? "warning"
                                 : flag(detached) ? "secondary"
                                                  : "success";
        const db::Value& v = tables::row_value(row, name);
        const std::string text =
            framework::templates::escape_html(db::is_null(v) ? std::string() : db::to_text(v));
        // The name appears as the tooltip and again as hidden text for screen readers, and the one
        // escaped string serves both. `glyph` and `icon` are not escaped, so pass plain class
        // names.
        return "<span class=\"status-icon text-" + tone + "\" title=\"" + text +
               "\"><i class=\"bi bi-" + glyph + " " + icon +
               "\"></i><span class=\"visually-hidden\">" + text + "</span></span>";
    };
    return out;
}

StatusIcon status_name(const std::string& relation) {
    StatusIcon out;
    const std::string name = relation + "__name";
    out.reads = {name};
    out.render = [name](const db::Row& row, const http::Request&) {
        const db::Value& v = tables::row_value(row, name);
        // Null becomes empty text before the conversion, so to_text is not called on it.
        return framework::templates::escape_html(db::is_null(v) ? std::string() : db::to_text(v));
    };
    return out;
}

}  // namespace kestrane::event
