/*
 * Describes the columns, filters, sorting and cell drawing of the server module's list pages and
 * declares the user preference record of each list. The getters at the end all go through
 * declared(), which on first use registers the models, runs the table builders and passes each
 * table to generate(). The builders only describe: they attach functions that read page values or
 * draw a cell later, when a list is shown. A cell function finds just the row values that its
 * column's accessor, reads list or page values bring in, so the two must be changed together.
 * Column names tie the pieces together, since the default and order lists refer to columns by
 * name.
 */
#include "server/tables.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "event/tables.hpp"
#include "failover/models.hpp"
#include "framework/templates/value.hpp"
#include "organization/models.hpp"
#include "organization/tables.hpp"
#include "schedule/models.hpp"
#include "scheduling/views.hpp"
#include "server/models.hpp"
#include "server/upcoming.hpp"
#include "utils/metadata.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

namespace {

using tables::Column;
namespace http = kestrane::framework::http;

// A cell's text where the recorder has no value.
constexpr const char* COLUMN_DEFAULT = "\u2014";

// The recorder list's columns of the recorder's metadata, one for each metadata field in its
// order ("metadata_" and the field's name).
constexpr std::array<std::string_view, utils::METADATA_FIELDS.size()> METADATA_COLUMNS{
    "metadata_description",   "metadata_address", "metadata_city",     "metadata_state",
    "metadata_postalCode",    "metadata_country", "metadata_location", "metadata_department",
    "metadata_phone",         "metadata_contact", "metadata_email",    "metadata_assetTag",
    "metadata_additionalData"};

// Compares the hand-written names with utils::METADATA_FIELDS at compile time, because
// server_table() pairs the two arrays by index. The array takes its size from the fields, so a
// newly added field leaves an empty last entry, which fails the prefix test and stops the build.
constexpr bool metadata_columns_follow_the_fields() {
    constexpr std::string_view prefix = "metadata_";
    for (std::size_t i = 0; i < METADATA_COLUMNS.size(); ++i) {
        const std::string_view c = METADATA_COLUMNS[i];
        // The prefix has 9 characters, so "metadata_city" at index 2 leaves "city", which must be
        // the name of field 2.
        if (!c.starts_with(prefix) || c.substr(prefix.size()) != utils::METADATA_FIELDS[i].name)
            return false;
    }
    return true;
}
static_assert(metadata_columns_follow_the_fields());

// Builds the column from its accessor and then sets the name separately, since the two may differ:
// failoverStatus_name is read through failoverStatus__name. Other code must refer to the column by
// the name given here.
Column shown_only(const std::string& name, const std::string& accessor, const std::string& header) {
    Column c = tables::PreferenceColumn(accessor, header);
    c.name = name;
    return c;
}

// Takes over the caller's table and declares it together with its preference record. The record
// string becomes the module name under the "server" label, so it identifies the stored preferences
// and must differ from list to list.
std::shared_ptr<const tables::ListPreferences> generate(std::shared_ptr<tables::Table> table,
                                                        const std::string& record) {
    return tables::declare_table(std::move(table), {.app_label = "server",
                                                    .module_name = record,
                                                    .user_model = "organization.EnterpriseUser"});
}

// ---- the recorder list's cells ----

using framework::templates::escape_html;

// Null and empty text both come back as an empty string, so callers need a single empty() test
// before using a fallback.
std::string text_at(const db::Row& row, const std::string& name) {
    const db::Value& v = tables::row_value(row, name);
    return db::is_null(v) ? std::string() : db::to_text(v);
}

// The name, marked as a spare's while the recorder stands in as one.
std::string display_name(const db::Row& row, const http::Request&) {
    // The suffix needs both a failover status of 5 and a spare group: with both, "Gate" becomes
    // "Gate (spare)", while status 5 without a group leaves "Gate". The null test stands before
    // the integer conversion so that a recorder without a status is never converted.
    std::string name = text_at(row, "name");
    const db::Value& status = tables::row_value(row, "failoverStatus");
    if (!db::is_null(status) && db::value_to_int(status) == 5 &&
        !db::is_null(tables::row_value(row, "spare__failoverGroup")))
        name += " (spare)";
    // Escaping comes last and covers the whole text, because a cell function returns markup and
    // the name is free text.
    return escape_html(name);
}

// A null or empty user name is shown as "-". The cell is cut off at 150 pixels, so the full name
// is repeated in the title attribute; both places use the same escaped text.
std::string username_cell(const db::Row& row, const http::Request&) {
    std::string name = text_at(row, "username");
    if (name.empty()) name = "-";
    const std::string text = escape_html(name);
    return "<div class=\"text-truncate\" style=\"max-width: 150px\" title=\"" + text + "\">" +
           text + "</div>";
}

// The group this recorder is the spare of wins. Only when that is missing does the cell use the
// value that protecting_groups() supplied under the column's own name, and with neither it stays
// empty.
std::string failover_group_cell(const db::Row& row, const http::Request&) {
    std::string name = text_at(row, "spare__failoverGroup__name");
    if (name.empty()) name = text_at(row, "failovergroupName");
    return escape_html(name);
}

// Borrows the model's own formatting: a temporary Server gets just this one field and is never
// saved. A null leaves the field unset, and a missing display string gives an empty cell.
std::string oldest_content_cell(const db::Row& row, const http::Request&) {
    Server s;
    const db::Value& v = tables::row_value(row, "oldestContent");
    if (!db::is_null(v)) s.oldestContent = db::value_to_datetime(v);
    return escape_html(s.oldest_content_display_string().value_or(""));
}

// Null gives the dash, which differs from a stored zero, shown as "0".
std::string desired_oldest_content_cell(const db::Row& row, const http::Request&) {
    const db::Value& v = tables::row_value(row, "desiredOldestContent");
    if (db::is_null(v)) return COLUMN_DEFAULT;
    // Integer division by 86400, the seconds in a day, drops the remainder: 604800 gives 7, 90000
    // gives 1 and 3600 gives 0.
    return std::to_string(db::value_to_int(v) / 86400);
}

// The recorder software's version link of each recorder, the first one (as the REST
// representation reads it).
db::QueryCore server_version_links() {
    // Both the displayed version and the sort value start from this query. Its filter and its
    // order by id must stay common to both, or the list would sort by another link than the one it
    // shows.
    db::QueryCore links(ServerProduct::meta(), db::Database::get());
    links.add(db::Q("productVersion__product", db::Value(versioning::ZQ_SERVER)));
    links.set_order({"id"});
    return links;
}

// Reads the versions of a whole page in one query, keyed by recorder id. Rows arrive by ascending
// link id and try_emplace keeps the first: if recorder 7 has link 4 with "2.1" and link 9 with
// "3.0", the result holds "2.1". A recorder without a matching link has no entry.
std::map<std::int64_t, db::Value> server_versions(const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, db::Value> out;
    db::QueryCore links = server_version_links();
    links.add(db::Q("server__in", std::vector<db::Value>(keys.begin(), keys.end())));
    for (const auto& row : links.values({"server", "productVersion__name"}))
        out.try_emplace(db::value_to_int(row[0].second), row[1].second);
    return out;
}

// The same choice as server_versions(), written as a subselect tied to the recorder of the outer
// row, so that the database can sort the whole list and not just one page.
db::SubSelect server_version_select() {
    db::QueryCore links = server_version_links();
    // A sort value must be a single row; without the limit, a recorder with two links would yield
    // two.
    links.set_limit(1, 0);
    return db::correlated_select(links, "server", "productVersion__name");
}

// The name of a group that protects each recorder (the first membership).
std::map<std::int64_t, db::Value> protecting_groups(const std::vector<std::int64_t>& keys) {
    // Works like server_versions(): one query for the page, ordered by membership id, where the
    // first row of a recorder stays and later ones are ignored.
    std::map<std::int64_t, db::Value> out;
    db::QueryCore members(failover::FailoverGroupServer::meta(), db::Database::get());
    members.add(db::Q("server__in", std::vector<db::Value>(keys.begin(), keys.end())));
    members.set_order({"id"});
    for (const auto& row : members.values({"server", "failoverGroup__name"}))
        out.try_emplace(db::value_to_int(row[0].second), row[1].second);
    return out;
}

// The version of each recorder's web service (its first version link); none where it is
// empty or "unknown".
std::map<std::int64_t, db::Value> webservice_versions(const std::vector<std::int64_t>& keys) {
    // Starts from the recorders and follows the web service to its version links, so the result is
    // keyed by recorder id and not by web service id.
    std::map<std::int64_t, db::Value> out;
    db::QueryCore servers(Server::meta(), db::Database::get());
    servers.add(db::Q("id__in", std::vector<db::Value>(keys.begin(), keys.end())));
    // Leaves out recorders that have no web service or whose web service has no version link; they
    // get no entry.
    servers.add(db::Q("webservice__webserviceproduct__isnull", db::Value(false)));
    // Within a recorder the link id decides the order, which makes "first" below mean the lowest
    // link.
    servers.set_order({"id", "webservice__webserviceproduct__id"});
    for (const auto& row :
         servers.values({"id", "webservice__webserviceproduct__productVersion__name"})) {
        const std::string name = db::is_null(row[1].second) ? "" : db::to_text(row[1].second);
        // A skipped name does not take the recorder's place in the map: links "unknown" and then
        // "5.2" give "5.2". Only a recorder with no usable name at all is left out.
        if (name.empty() || name == "unknown") continue;
        out.try_emplace(db::value_to_int(row[0].second), row[1].second);
    }
    return out;
}

// Describes the recorder list. Columns that need more than the helper's arguments are held in a
// local, adjusted and then pushed; push_back copies the local, so a setting made after it would
// not reach the table.
std::shared_ptr<tables::Table> server_table() {
    auto t = std::make_shared<tables::Table>();
    t->path = SERVER_TABLE;
    t->model = &Server::meta();
    Column status = tables::StatusColumn("serverStatus", "icon-server");
    status.header = "health status";
    // Descending flags put true first, so errors lead, followed by warnings, detached recorders
    // and the rest: Disconnected, Health Warning, Listening, Connected.
    status.order_by = "-serverStatus__isError,-serverStatus__isWarning,-serverStatus__isDetached";
    const event::StatusIcon icon =
        event::status_icon("serverStatus", "arrow-down-up", "icon-server");
    // The reads list and the renderer come from the same icon object and belong together, as the
    // renderer depends on those row values.
    status.reads = icon.reads;
    status.render = icon.render;
    t->columns.push_back(status);
    Column name = tables::HeadedTextColumn("name", "name", "server name");
    // display_name() looks at these two values besides the name. Without them here, it could not
    // tell that a recorder is standing in as a spare.
    name.reads = {"failoverStatus", "spare__failoverGroup"};
    name.render = display_name;
    t->columns.push_back(name);
    t->columns.push_back(tables::HeadedTextColumn("group_name", "group__name", "group name", 0,
                                                  "organization.EnterpriseGroup.name"));
    t->columns.push_back(tables::HeadedTextColumn("address", "address", "Address"));
    t->columns.push_back(tables::HeadedTextColumn("port", "port", "port", 512));
    Column status_name =
        tables::CommaSeparatedIntegerFilterableColumn("serverStatus_name", "serverStatus");
    status_name.header = "status";
    // The column's accessor is the status id, so sorting is pointed at the name to match the
    // visible text. By id, Disconnected (-5000) would come before Connected (3); by name,
    // Connected comes first.
    status_name.order_by = "serverStatus__name";
    // Filtered by the status ids of the multi-select, shown by the status's name.
    const event::StatusIcon shown_name = event::status_name("serverStatus");
    status_name.reads = shown_name.reads;
    status_name.render = shown_name.render;
    t->columns.push_back(status_name);
    Column hostname = tables::HeadedTextColumn("hostname_domain", "hostname__domain", "hostname",
                                               512, "server.Server.hostname");
    hostname.null_text = "None";
    t->columns.push_back(hostname);
    t->columns.push_back(
        tables::HeadedTextColumn("ddnsStatus_name", "ddnsStatus__name", "Dynamic DNS", 150));
    t->columns.push_back(tables::HeadedTextColumn("connectionType_name", "connectionType__name",
                                                  "connection type", 150));
    Column username = tables::HeadedTextColumn("username", "username", "username");
    username.render = username_cell;
    t->columns.push_back(username);
    t->columns.push_back(tables::HeadedTextColumn("serial", "serial", "Serial"));
    t->columns.push_back(tables::HeadedTextColumn("mac", "mac", "Mac"));
    Column platform = tables::HeadedTextColumn("serverPlatform_name", "serverPlatform__name",
                                               "server platform", 150);
    platform.null_text = COLUMN_DEFAULT;
    t->columns.push_back(platform);
    // Read per page from the links (joining them would repeat a recorder with two), sorted by
    // the version's numbers inside the page's statement.
    Column version = tables::HeadedTextColumn("productVersions_name", "id", "version", 150);
    // The accessor is merely the recorder's id; the visible text comes from this function, called
    // with the ids of the page.
    version.page_values = server_versions;
    // A function rather than a ready value, so the subselect, which asks for the database, is
    // built when a sort needs it and not when the table is declared. Ordering by numbers puts 9.2
    // before 10.1, which plain text order would reverse.
    version.order_value = [] { return db::version_order(server_version_select()); };
    t->columns.push_back(version);
    t->columns.push_back(
        tables::HeadedTextColumn("serverModel_name", "serverModel__name", "server model", 150));
    // The group a recorder is the spare of (same statement), else one that protects it (per
    // page).
    Column failover_group = tables::HeadedTextColumn(
        "failovergroupName", "spare__failoverGroup__name", "failover group", 128);
    // A sort by the accessor would see only the spare's group and miss the names that
    // protecting_groups() adds afterwards, so sorting is off.
    failover_group.orderable = false;
    failover_group.page_values = protecting_groups;
    failover_group.render = failover_group_cell;
    t->columns.push_back(failover_group);
    Column failover_status =
        shown_only("failoverStatus_name", "failoverStatus__name", "failover status");
    failover_status.orderable = false;
    t->columns.push_back(failover_status);
    t->columns.push_back(
        tables::HeadedDateTimeColumn("lastStatusUpdate", "lastStatusUpdate", "date added"));
    Column oldest = shown_only("oldestContent", "oldestContent", "oldest content");
    // The renderer replaces the raw date and time with the model's display text.
    oldest.render = oldest_content_cell;
    t->columns.push_back(oldest);
    Column desired =
        shown_only("desiredOldestContent", "desiredOldestContent", "desired oldest content");
    desired.render = desired_oldest_content_cell;
    t->columns.push_back(desired);
    // The newest saved configuration through the artifact view (one row per recorder).
    t->columns.push_back(tables::HeadedDateTimeColumn(
        "serverartifact_config_date", "serverartifact__config__date", "last saved configuration"));
    t->columns.push_back(tables::HeadedTextColumn("webservice_address", "webservice__address",
                                                  "web service address", 100));
    Column webservice_version = tables::HeadedTextColumn("webservice_productVersions_name",
                                                         "webservice", "web service version", 150);
    // The accessor is the web service reference, so sorting by it would not follow the version
    // shown.
    webservice_version.orderable = false;
    // The keys passed in are recorder ids although the accessor is "webservice":
    // webservice_versions() matches them against the id of Server.
    webservice_version.page_values = webservice_versions;
    webservice_version.null_text = COLUMN_DEFAULT;
    t->columns.push_back(webservice_version);
    t->columns.push_back(tables::HeadedTextColumn("webservice_webserviceStatus_name",
                                                  "webservice__webserviceStatus__name",
                                                  "web service status", 150));
    t->columns.push_back(
        tables::HeadedTextColumn("operatingSystem", "operatingSystem", "Operating System"));
    t->columns.push_back(
        tables::HeadedTextColumn("motherboardVendor", "motherboardVendor", "Motherboard Vendor"));
    t->columns.push_back(
        tables::HeadedTextColumn("motherboardModel", "motherboardModel", "Motherboard Model"));
    t->columns.push_back(tables::HeadedTextColumn("biosVendor", "biosVendor", "Bios Vendor"));
    t->columns.push_back(tables::HeadedTextColumn("biosVersion", "biosVersion", "Bios Version"));
    // Adds one column per metadata field, taking name and path from the same index. For field 2
    // the name is "metadata_city" with one underscore and the path "metadata__city" with two,
    // which follows the relation.
    for (std::size_t i = 0; i < utils::METADATA_FIELDS.size(); ++i) {
        const auto& f = utils::METADATA_FIELDS[i];
        Column c = tables::HeadedTextColumn(std::string(METADATA_COLUMNS[i]),
                                            "metadata__" + std::string(f.name),
                                            std::string(f.heading), 512);
        c.null_text = COLUMN_DEFAULT;
        t->columns.push_back(c);
    }
    // These entries are column names, not accessors: the version column is listed as
    // productVersions_name although it reads "id". Renaming a column above means changing it here
    // too.
    t->default_on = {"serverStatus",   "name",   "group_name",           "address",
                     "username",       "serial", "productVersions_name", "serverStatus_name",
                     "operatingSystem"};
    t->param_report = "servers";
    t->link_route = "serverdetail";
    t->template_name = "tablelinkslug.html";
    t->empty_text = "No servers match search criteria";
    return t;
}

// Combines the alert columns common to the event module with this module's own type column. A row
// is an alert, so the event's values are reached through "event__" paths and the names carry an
// "event_" prefix.
std::shared_ptr<tables::Table> alert_table() {
    using event::priority;
    using event::TablePriority;
    auto t = std::make_shared<tables::Table>();
    t->path = SERVER_ALERT_TABLE;
    t->model = &ServerAlert::meta();
    auto columns = event::AlertBaseTable(ServerAlert::meta(), ServerEventComment::meta());
    Column type = tables::PriorityTextFilterableColumn(priority(TablePriority::EventTypeName),
                                                       "event_serverEventType_name",
                                                       "event__serverEventType__name");
    type.header = "event type";
    columns.push_back(type);
    // The type column was appended last; this list moves it to fourth place, after the end time.
    // The entries must match the column names exactly.
    t->columns = tables::columns_in_order(
        columns,
        {"id", "event_startTime", "event_endTime", "event_serverEventType_name",
         "event_countInDuration", "event_server_name", "event_server_group_name", "event_details",
         "event_ackUser_username", "event_ackTime", "comment_count", "action_link"});
    // Works on t->columns, the ordered set, and so has to follow the assignment above; the local
    // vector is no longer used. The last argument is true for alerts and false in event_table().
    event::add_event_cells(t->columns, "server", true);
    t->default_off = {"event_server_group_name", "event_endTime", "event_details"};
    t->display_type = event::alert_display_type();
    t->param_report = "serveralerts";
    t->template_name = "event/tablelinkevent.html";
    t->empty_text = "No alerts match search criteria";
    return t;
}

// The counterpart of alert_table() for the events themselves. The row is the event, so names and
// paths lack the event prefix; a column added to one of the two tables usually needs its prefixed
// twin in the other.
std::shared_ptr<tables::Table> event_table() {
    using event::priority;
    using event::TablePriority;
    auto t = std::make_shared<tables::Table>();
    t->path = SERVER_EVENT_TABLE;
    t->model = &ServerEvent::meta();
    auto columns = event::EventBaseTable(ServerEventComment::meta());
    Column type = tables::PriorityTextFilterableColumn(
        priority(TablePriority::EventTypeName), "serverEventType_name", "serverEventType__name");
    type.header = "event type";
    columns.push_back(type);
    t->columns = tables::columns_in_order(
        columns, {"id", "startTime", "endTime", "serverEventType_name", "countInDuration",
                  "server_name", "server_group_name", "details", "ackUser_username", "ackTime",
                  "comment_count", "action_link"});
    // Comes after the ordering for the same reason as in alert_table(), with false because the
    // rows are events and not alerts.
    event::add_event_cells(t->columns, "server", false);
    t->default_off = {"server_group_name", "endTime", "details"};
    t->display_type = event::event_display_type();
    t->param_report = "serverevents";
    t->template_name = "tablelinkid.html";
    t->empty_text = "No events match search criteria";
    return t;
}

// Rows here are scheduled actions, not recorders. The recorder's name and the details are
// therefore worked out for each page by functions from server/upcoming.hpp, not read through a
// path.
std::shared_ptr<tables::Table> upcoming_actions_table() {
    auto t = std::make_shared<tables::Table>();
    t->path = UPCOMING_SERVER_ACTIONS_TABLE;
    t->model = &schedule::ScheduledAction::meta();
    t->columns.push_back(tables::HeadedTextColumn("status_name", "status__name", "status", 150));
    // The recorder's name comes from the action's kind: the filter is as wide as the name.
    Column server =
        tables::HeadedTextColumn("server_name", "id", "server name", 0, "server.Server.name");
    // The accessor is the action's id, so a sort would order by id while the reader sees names.
    server.orderable = false;
    server.page_values = upcoming_server_names;
    t->columns.push_back(server);
    t->columns.push_back(
        tables::HeadedDateTimeColumn("scheduledTime", "scheduledTime", "start time"));
    Column details = tables::HeadedTextColumn("details", "id", "details", 512);
    // As with the server name, "id" is only a carrier for the page value and gives no meaningful
    // sort.
    details.orderable = false;
    details.page_values = upcoming_details;
    t->columns.push_back(details);
    t->columns.push_back(tables::HeadedTextColumn("username", "username", "scheduled by", 255));
    t->columns.push_back(
        tables::HeadedTextColumn("updateType_name", "updateType__name", "action type", 150));
    Column recurrences = shown_only("recurrences", "recurrences", "recurrence");
    recurrences.orderable = false;
    // The frequency word of a repeating action, else "Does not repeat".
    recurrences.render = [](const db::Row& row, const http::Request&) -> std::string {
        // Reading a stored recurrence may throw, and one bad row must not stop the whole list from
        // being drawn.
        try {
            const auto r =
                schedule::parse_recurrence(db::to_text(tables::row_value(row, "recurrences")));
            // A recurrence that has rules but no condensed form gives an empty cell, not the "does
            // not repeat" text.
            if (!r.rrules.empty()) return schedule::condensed_recurrences_display(r).value_or("");
        } catch (const std::exception&) {
            // A stored text that does not read as a recurrence repeats nothing that is shown.
        }
        // Reached in two cases: the text was read but holds no rules, or reading it threw.
        return scheduling::DOES_NOT_REPEAT_TEXT;
    };
    t->columns.push_back(recurrences);
    Column actions = tables::IntegerFilterableColumn("action_link", "id");
    actions.header = "actions";
    actions.orderable = false;
    actions.number_filter = true;
    // Further row values for the links. The other columns read only status__name and
    // updateType__name, and none of them reads the slug, so the raw values have to be requested
    // here.
    actions.reads = {"slug", "updateType", "status"};
    actions.request_page_values = upcoming_link_rights;
    actions.render = upcoming_action_links;
    t->columns.push_back(actions);
    t->param_report = "upcomingserveractions";
    t->template_name = "server/upcomingserveractions_template.html";
    t->empty_text = "No scheduled server actions";
    return t;
}

// A row is a link between a role and a server, so a role linked to two servers appears twice, with
// a different server name each time. Which links are listed is not decided here.
std::shared_ptr<tables::Table> unmanaged_roles_table() {
    auto t = std::make_shared<tables::Table>();
    t->path = UNMANAGED_USER_ROLES_TABLE;
    t->model = &organization::ServerUserRole::meta();
    t->columns.push_back(tables::HeadedTextColumn("userRole_name", "userRole__name", "name"));
    t->columns.push_back(tables::HeadedTextColumn("server_name", "server__name", "server"));
    // The accessor is the role's slug, which puts the value the link needs into the row; the slug
    // itself is not displayed.
    Column actions = shown_only("action_link", "userRole__slug", "actions");
    actions.orderable = false;
    // Administrators may take a role found on a recorder under management.
    actions.render = [](const db::Row& row, const http::Request& r) -> std::string {
        // The pointers are tested before is_superuser is read. Without an application, a user or
        // superuser rights the cell stays empty.
        if (!r.app || !r.user || !r.user->is_superuser) return "";
        const std::string slug = db::to_text(tables::row_value(row, "userRole__slug"));
        // The address goes into a quoted attribute, so it is escaped after the route has been
        // resolved with the slug.
        return "<a href=\"" +
               framework::templates::escape_html(r.app->reverse("promoteuserrole", {slug})) +
               "\" title=\"Manage User Role\"><i class=\"bi bi-link icon-link\"></i></a>";
    };
    t->columns.push_back(actions);
    t->param_report = "unmanageduserroles";
    t->link_route = "userroledetail";
    t->template_name = "server/userroles/tablelinkuserroleslug.html";
    t->empty_text = "No User Roles match search criteria";
    return t;
}

// The finished preferences of the six lists, shared and read-only. They are filled once in
// declared() and live as long as the process.
struct Declared {
    std::shared_ptr<const tables::ListPreferences> servers, alerts, events, upcoming, roles,
        unmanaged;
};

// Builds everything on the first call of any getter; C++ makes concurrent first callers wait for
// that one run. If a step throws, nothing is kept and the next call starts again from the top.
const Declared& declared() {
    static const Declared d = [] {
        // Registration comes first because the builders below take the models' metadata and name
        // paths across related models.
        register_record_models();
        schedule::register_models();
        Declared out;
        // The strings are record names, passed on as they stand. Their endings differ
        // (ListPreferences, ListPrefs, ListPref) and should not be evened out, since they name the
        // stored records.
        out.servers = generate(server_table(), "ServerListPreferences");
        out.alerts = generate(alert_table(), "ServerAlertListPreferences");
        out.events = generate(event_table(), "ServerEventListPreferences");
        out.upcoming = generate(upcoming_actions_table(), "UpcomingServerActionsListPrefs");
        out.unmanaged = generate(unmanaged_roles_table(), "UnmanagedUserRoleListPref");
        // The role list is organization's; its stored record belongs to this module, so the
        // record generated from organization's table is declared for that list to use.
        out.roles = organization::role_list()->preferences;
        // Needs out.roles from the line before. generate() is not used here, as it would require a
        // table of this module, while this list already has its preferences.
        tables::declare_preference_record(out.roles->meta());
        return out;
    }();
    return d;
}

}  // namespace

// Like the getters below, returns a shared pointer to the one declared object, so repeated calls
// give the same preferences.
std::shared_ptr<const tables::ListPreferences> server_list_preferences() {
    return declared().servers;
}
std::shared_ptr<const tables::ListPreferences> server_alert_list_preferences() {
    return declared().alerts;
}
std::shared_ptr<const tables::ListPreferences> server_event_list_preferences() {
    return declared().events;
}
std::shared_ptr<const tables::ListPreferences> upcoming_server_actions_list_preferences() {
    return declared().upcoming;
}
// Hands out the very object that organization's role list uses, not a copy made for this module.
std::shared_ptr<const tables::ListPreferences> user_role_list_preferences() {
    return declared().roles;
}
// The list of role and server links, separate from the role list above, with a record of its own.
std::shared_ptr<const tables::ListPreferences> unmanaged_user_role_list_preferences() {
    return declared().unmanaged;
}

}  // namespace kestrane::server
