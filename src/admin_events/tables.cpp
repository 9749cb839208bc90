/*
 * Declares the admin event list and the admin alert list as tables of columns, built from the same
 * column helpers. A path prefix decides how a row reaches its event: empty when the row is the
 * event, "event__" when it is an alert. Cells get their content in two ways: render functions work
 * on values read with the row, while page_values functions take the keys of a page of rows and
 * return a map from key to value. Both definitions are built on first use and then shared for the
 * rest of the process.
 */
#include "admin_events/tables.hpp"

#include "admin_events/models.hpp"
#include "framework/templates/value.hpp"

namespace kestrane::admin_events {

namespace http = framework::http;

namespace {

namespace tables = framework::tables;
using tables::Column;

// A row's text of field path `path` (empty for null).
std::string text_at(const db::Row& row, const std::string& path) {
    const db::Value& v = tables::row_value(row, path);
    return db::is_null(v) ? std::string() : db::value_to_string(v);
}

// The event a list row shows, as far as its summary and change phrase need it, with the
// acting user's name and the record-type label: from the row's own values, read with the page.
struct RowEvent {
    // Partly filled: row_event sets the source label, operation, source id and key changes, and
    // the other members keep their defaults.
    AdminEvent event;
    // Not empty after row_event, which puts "system" for an event without a username.
    std::string actor;
    std::string entity_type;
};
RowEvent row_event(const db::Row& row, const std::string& via) {
    RowEvent out;
    out.event.source_label = text_at(row, via + "source_label");
    out.event.operation = text_at(row, via + "operation");
    const std::string id = text_at(row, via + "source_id");
    // A missing id becomes 0, because std::stoll throws on empty text.
    out.event.source_id = id.empty() ? 0 : std::stoll(id);
    const std::string changes = text_at(row, via + "key_changes");
    // With exceptions turned off, malformed JSON yields a discarded value instead of throwing, so
    // one bad row cannot stop the page from rendering.
    if (!changes.empty())
        out.event.key_changes = nlohmann::ordered_json::parse(changes, nullptr, false);
    // A discarded value is dropped here, so such an event is treated like one that has no recorded
    // changes.
    if (out.event.key_changes && out.event.key_changes->is_discarded())
        out.event.key_changes.reset();
    out.actor = text_at(row, via + "user__username");
    if (out.actor.empty()) out.actor = "system";
    RecordType type;
    type.app_label = text_at(row, via + "source_model__app_label");
    type.model = text_at(row, via + "source_model__model");
    out.entity_type = AdminEvent::entity_type_label_of(
        type.model.empty() ? std::nullopt : std::optional<RecordType>(type));
    return out;
}
// Names the same seven paths that row_event looks up, so that the summary column can have them
// read with the page. A new lookup there needs its path added here.
std::vector<std::string> row_event_reads(const std::string& via) {
    return {via + "source_label",       via + "operation",      via + "source_id",
            via + "key_changes",        via + "user__username", via + "source_model__app_label",
            via + "source_model__model"};
}

}  // namespace

std::string render_action_link(const std::string& event_id, bool acknowledged,
                               const std::optional<std::string>& alert_slug,
                               const http::Request& request) {
    // The links are built by the application's route reversal, so a request without an application
    // gets an empty cell.
    if (!request.app) return "";
    auto link = [&](const std::string& route, const std::string& key, const char* icon,
                    const char* title) {
        // Escaped once and used for both the title and the aria-label. The icon classes go in
        // unescaped, which holds as long as they are literals from this function.
        const std::string esc = framework::templates::escape_html(title);
        return "<a href=\"" +
               framework::templates::escape_html(request.app->reverse(route, {key})) +
               "\" title=\"" + esc + "\"><i class=\"" + icon + "\" aria-label=\"" + esc +
               "\"></i></a>";
    };
    // One of the two links is shown, depending on the event's present state. Both take the event's
    // id, also in the alert list, where the delete link below takes the alert's slug.
    std::string out = acknowledged ? link("unacknowledgeadminevent", event_id, "icon-x bi bi-x-lg",
                                          "Unacknowledge event")
                                   : link("acknowledgeadminevent", event_id,
                                          "icon-check bi bi-check-lg", "Acknowledge event");
    if (alert_slug)
        out += "&nbsp;" +
               link("deleteadminalert", *alert_slug, "icon-trash bi bi-trash", "Delete alert");
    return out;
}

// Returns at most `limit` characters, with the ellipsis counted among them: at a limit of 80, a
// phrase of 81 characters keeps its first 79 and gains "…". `limit` must be at least 1, since
// limit - 1 is unsigned.
std::string cut_change_phrase(const std::string& phrase, std::size_t limit) {
    // Counted in characters: a UTF-8 continuation byte starts none.
    std::size_t chars = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < phrase.size(); ++i) {
        if ((static_cast<unsigned char>(phrase[i]) & 0xC0) == 0x80) continue;
        // Remembers the byte at which the last allowed character starts, so the cut never falls
        // inside a multi-byte character. With limit 3, "aéio" gives cut = 3, the byte offset of
        // "i", and the result is "aé…".
        if (chars == limit - 1) cut = i;
        ++chars;
    }
    // A phrase of exactly `limit` characters has set `cut` too, but is returned whole.
    if (chars <= limit) return phrase;
    return phrase.substr(0, cut) + "\u2026";
}

// Reads one row per comment and adds them up here. For events 4 and 9 with two comments on 4, the
// result is {4: 2, 9: 0}.
std::map<std::int64_t, db::Value> comment_counts(const std::vector<std::int64_t>& events) {
    std::map<std::int64_t, db::Value> out;
    std::vector<db::Value> keys(events.begin(), events.end());
    // Starting at 0 makes an event without comments show a count rather than nothing, and gives
    // the loop below a number to add to.
    for (auto k : events) out[k] = db::Value(std::int64_t{0});
    for (const auto& row :
         db::objects<AdminEventComment>().filter("event__in", keys).core().values({"event"})) {
        auto& n = out[db::value_to_int(row.front().second)];
        n = db::Value(db::value_to_int(n) + 1);
    }
    return out;
}

// Unlike comment_counts, leaves an event without an "Acknowledged" entry out of the map. Rows come
// in ascending order and overwrite one another, so if ann and later bob acknowledged an event, bob
// remains; the id settles equal times.
std::map<std::int64_t, db::Value> acknowledging_users(const std::vector<std::int64_t>& events) {
    std::map<std::int64_t, db::Value> out;
    std::vector<db::Value> keys(events.begin(), events.end());
    // Oldest first: the newest entry of each event is the one left.
    for (const auto& row : db::objects<AdminEventHistory>()
                               .filter("event__in", keys)
                               .filter("action_type", db::Value(std::string("Acknowledged")))
                               .order_by({"created", "id"})
                               .core()
                               .values({"event", "user__username"}))
        out[db::value_to_int(row.at(0).second)] = row.at(1).second;
    return out;
}

namespace {

// The values of the alerts `keys` taken from their events by `by_event`: one read of the
// alerts' events, then `by_event` once.
std::map<std::int64_t, db::Value> through_alerts(
    const std::vector<std::int64_t>& keys,
    std::map<std::int64_t, db::Value> (*by_event)(const std::vector<std::int64_t>&)) {
    // `keys` are alert ids, whereas `by_event` expects event ids and returns a map keyed by them.
    // The link between the two is kept in event_of for the way back.
    std::vector<db::Value> ids(keys.begin(), keys.end());
    std::map<std::int64_t, std::int64_t> event_of;
    std::vector<std::int64_t> events;
    for (const auto& row :
         db::objects<AdminAlert>().filter("id__in", ids).core().values({"id", "event"})) {
        const auto e = db::value_to_int(row.at(1).second);
        event_of[db::value_to_int(row.at(0).second)] = e;
        // Two alerts of one event list it twice. That does not double a count, because the "in"
        // filter matches a comment row once however often its event is listed.
        events.push_back(e);
    }
    auto values = by_event(events);
    std::map<std::int64_t, db::Value> out;
    // Alerts 31 and 32 of event 7 both receive the value found for 7. An alert whose event has no
    // value is left out, as by_event left out the event.
    for (const auto& [alert, e] : event_of)
        if (auto it = values.find(e); it != values.end()) out[alert] = it->second;
    return out;
}

// The columns shared by both lists, in display order: `via` reaches the event from a row
// ("" for events, "event__" for alerts) and `prefix` names the event's own columns.
std::vector<Column> event_columns(const std::string& via, const std::string& prefix) {
    // The three helpers below set what the column factories do not take as arguments. In the alert
    // list, `via` and `prefix` turn "timestamp" into a column named "event_timestamp" that reads
    // "event__timestamp".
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
        // The name is set explicitly because columns may share an accessor: summary and diff both
        // use the event's id and would otherwise have no distinct names.
        c.name = std::move(name);
        c.orderable = orderable;
        return c;
    };
    // The row's own key, hence without `via` or `prefix`: in the alert list this is the alert's
    // id, not the event's.
    Column id = text(1, "id", "id", "ID", 512);
    id.order_by = "id";
    Column user = shown(10, prefix + "user_username", via + "user__username", "user", true);
    // The cell shows the username, but sorting goes by first name, then last name, with the
    // username deciding between equal names.
    user.order_by = via + "user__first_name," + via + "user__last_name," + via + "user__username";
    // The id is just the accessor; the visible text is composed in render from several values, so
    // the column is not orderable.
    Column summary = shown(9, prefix + "summary", via + "id", "summary", false);
    summary.reads = row_event_reads(via);
    // `via` is captured by value because the column, kept in a process-wide table, outlives this
    // call.
    summary.render = [via](const db::Row& row, const http::Request&) {
        auto e = row_event(row, via);
        return framework::templates::escape_html(
            e.event.composed_summary_of(e.entity_type, e.actor));
    };
    Column diff = shown(9, prefix + "diff", via + "id", "changes", false);
    diff.reads = {via + "operation", via + "key_changes"};
    // Cut before escaping: the limit then counts visible characters, and an entity such as "&amp;"
    // cannot be split.
    diff.render = [via](const db::Row& row, const http::Request&) {
        return framework::templates::escape_html(
            cut_change_phrase(row_event(row, via).event.diff_summary(), 80));
    };
    return {id,
            date(2, prefix + "timestamp", via + "timestamp", "timestamp"),
            text(4, "event_type_name", via + "event_type__name", "event type", 64),
            summary,
            text(9, prefix + "operation", via + "operation", "action", 64),
            user,
            text(9, prefix + "entity", via + "source_label", "target", 255),
            diff};
}

// Kept apart from event_columns so that the event list can place its group and hostname columns
// between the two sets.
std::vector<Column> trailing_columns(const std::string& via, const std::string& prefix) {
    Column acktime =
        tables::PriorityDateTimeFilterableColumn(11, prefix + "acktime", via + "acktime");
    acktime.header = "acknowledge time";
    Column ackuser = tables::PriorityPreferenceFilterableColumn(10, via + "id", "acknowledge by");
    ackuser.name = prefix + "ackuser_username";
    Column comments = tables::PriorityPreferenceFilterableColumn(12, "id", "comment count");
    comments.name = "comment_count";
    // Without a prefix the row keys are event ids, so both page functions can be used directly;
    // alert ids have to go through through_alerts first.
    if (via.empty()) {
        ackuser.page_values = acknowledging_users;
        comments.page_values = comment_counts;
        // Sorted inside the page's statement: by the number of the event's comments, and by
        // the name of the user of its newest "Acknowledged" entry.
        comments.order_value = [] {
            return db::correlated_count(db::objects<AdminEventComment>().core(), "event");
        };
        ackuser.order_value = [] {
            // Descending order with a slice of one picks the same entry that acknowledging_users
            // keeps by reading in ascending order and letting the last one win. Change both
            // together, or the sort will follow a different entry than the name shown.
            auto newest = db::objects<AdminEventHistory>()
                              .filter("action_type", db::Value(std::string("Acknowledged")))
                              .order_by({"-created", "-id"})
                              .slice(0, 1)
                              .core();
            return db::correlated_select(newest, "event", "user");
        };
    } else {
        ackuser.page_values = [](const std::vector<std::int64_t>& keys) {
            return through_alerts(keys, acknowledging_users);
        };
        comments.page_values = [](const std::vector<std::int64_t>& keys) {
            return through_alerts(keys, comment_counts);
        };
        // The alert's own key orders nothing of its event: these sort by what the outer
        // statement reads of the alert.
        ackuser.orderable = false;
        comments.orderable = false;
    }
    Column actions = tables::PriorityPreferenceFilterableColumn(13, "id", "actions");
    actions.name = "action_link";
    actions.orderable = false;
    actions.reads = {via + "id", via + "acktime"};
    // The slug belongs to the alert itself, so it is read without `via`, and just for alert rows.
    if (!via.empty()) actions.reads.push_back("slug");
    // A non-null acktime counts as acknowledged and yields the "Unacknowledge event" link. The
    // absent slug of an event row is what suppresses the delete link.
    actions.render = [via](const db::Row& row, const http::Request& request) {
        return render_action_link(
            text_at(row, via + "id"), !db::is_null(tables::row_value(row, via + "acktime")),
            via.empty() ? std::nullopt : std::optional<std::string>(text_at(row, "slug")), request);
    };
    return {acktime, ackuser, comments, actions};
}

}  // namespace

std::shared_ptr<const tables::ListPreferences> admin_event_list_preferences() {
    // Initialisation of a function-local static runs once even when threads arrive together, so
    // the table is declared a single time. If it throws, the next call tries again.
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
        // These are column names, not accessors, and must match the names set above; the alert
        // list therefore writes them with its "event_" prefix.
        t->default_off = {"operation", "user_username", "entity",
                          "diff",      "group_context", "hostname"};
        t->empty_text = "No admin events match search criteria";
        t->param_report = "adminevents";
        t->param_export = "export";
        t->link_route = "admineventdetail";
        t->template_name = "tablelinkid.html";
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
        // From here on `via` is "event__", so the shared columns follow the alert's link to its
        // event, while "id" and "slug" stay the alert's own.
        t->columns = event_columns("event__", "event_");
        for (auto& c : trailing_columns("event__", "event_")) t->columns.push_back(c);
        t->default_off = {"event_operation", "event_user_username", "event_entity", "event_diff"};
        t->empty_text = "No admin alerts match search criteria";
        t->param_report = "adminalerts";
        t->param_export = "export";
        t->template_name = "event/tablelinkevent.html";
        // Alert kinds share one display-type table; deleting a type deletes the saved lists
        // that use it.
        t->display_type = tables::DisplayType{
            .required = true, .model = "event.AlertDisplayType", .default_id = 1};
        return tables::declare_table(t, {.module_name = "AdminAlertListPreferences",
                                         .user_model = "organization.EnterpriseUser"});
    }();
    return prefs;
}

// Asking for the metadata builds and declares the table if that has not happened yet, so callers
// need no set-up call first. The static pointer keeps the preferences object alive afterwards.
const db::ModelMeta& AdminEventListPreferences::meta() {
    return admin_event_list_preferences()->meta();
}

const db::ModelMeta& AdminAlertListPreferences::meta() {
    return admin_alert_list_preferences()->meta();
}

}  // namespace kestrane::admin_events
