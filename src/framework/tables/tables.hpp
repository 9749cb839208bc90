// List tables: typed columns with display priorities over a model's rows, the per-user list
// preference records generated from a table, their form, and the list-page and bulk-delete
// bases.
//
// Tables, preference models and list pages are declared once at start-up and then shared
// read-only by every request thread. A PreferenceRecord belongs to one request.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/forms/forms.hpp"
#include "framework/http/application.hpp"

namespace kestrane::framework::tables {

using json = nlohmann::json;

// Which preference fields a column brings besides its show flag.
enum class FilterKind {
    None,        // show flag only (PreferenceColumn, StatusColumn)
    Text,        // "<name>_filter": case-insensitive containment
    Integer,     // "<name>_filter": equality with a whole number
    DateTime,    // "_start_filter", "_end_filter", "_duration_filter", "_duration_period_filter"
    Date,        // the same over a date
    MultiSelect  // "<name>_ms_filter": comma-separated identifiers
};

struct Column {
    std::string name;       // the column's key
    std::string accessor;   // field path of the value ("author__name"); defaults to name
    std::string header;     // heading; defaults to the field's verbose name, else the name
    std::string null_text;  // a cell's text where its value is null (a related row missing)
    FilterKind filter = FilterKind::None;
    bool orderable = true;
    std::string order_by;    // field paths used for sorting, joined by ","; default: accessor
    int priority = 0;        // display priority (0: none); priority forms list by it
    std::string field_path;  // "app.Model.field" whose width sizes a text filter
    int filter_width = 0;    // a text filter's width in place of its field's (0: the field's)
    // An integer filter whose preference field is a nullable whole number rather than text (as
    // some stored records declare it).
    bool number_filter = false;
    std::string icon;  // status columns: the icon name
    // A cell's markup (trusted) from the row's values (pk and every column's accessor) for the
    // request's user; empty: the accessor's value, escaped. Runs per row: it must not query.
    std::function<std::string(const db::Row& row, const http::Request& request)> render;
    // More field paths the rows carry for `render` (read with the row, whether shown or not).
    std::vector<std::string> reads;
    // A value the page's query adds to its rows (a count of related rows): given the keys of
    // the rows shown, their values by key, read in one go (missing keys show nothing). The row
    // then carries it under the column's name, where `render` finds it too.
    std::function<std::map<std::int64_t, db::Value>(const std::vector<std::int64_t>& keys)>
        page_values;
    // How the database orders the rows by this column's value where no field holds it (a count
    // of related rows, a value of the first related one): a correlated sub-select over the
    // list's model (db::correlated_count, db::correlated_select), added to the page's own
    // statement. Without it such a column cannot be sorted.
    std::function<db::SubSelect()> order_value;
    // The same for values that depend on who asks (what the user may do with each row).
    std::function<std::map<std::int64_t, db::Value>(const std::vector<std::int64_t>& keys,
                                                    const http::Request& request)>
        request_page_values;
};

// Column kinds. Each declares the preference fields of its filter kind.
Column TextFilterableColumn(std::string name, std::string accessor = "", bool orderable = true,
                            std::string order_by = "", std::string field_path = "");
Column IntegerFilterableColumn(std::string name, std::string accessor = "");
Column DateTimeFilterableColumn(std::string name, std::string accessor = "");
Column DateFilterableColumn(std::string name, std::string accessor = "");
Column CommaSeparatedIntegerFilterableColumn(std::string name, std::string accessor = "");
Column StatusColumn(std::string name, std::string icon);
Column PreferenceColumn(std::string accessor, std::string label);
Column PriorityTextFilterableColumn(int priority, std::string name, std::string accessor = "",
                                    std::string field_path = "");
Column PriorityDateTimeFilterableColumn(int priority, std::string name, std::string accessor = "");
Column PriorityPreferenceFilterableColumn(int priority, std::string accessor, std::string label);
// A text-filterable column headed `header` whose filter is `filter_width` wide when that is not 0
// (else as wide as its field, see Column::field_path), and a date-time-filterable one.
Column HeadedTextColumn(std::string name, std::string accessor, std::string header,
                        int filter_width = 0, std::string field_path = "");
Column HeadedDateTimeColumn(std::string name, std::string accessor, std::string header);
// A text column over a tree's rows: each name indented by the row's depth in `level_field`
// (0 to 20 em).
Column TreeColumn(std::string name, std::string level_field = "level");
// A column of links to a row's own pages, each a route taking the row's key, shown on the rows
// `allowed` lets the request change (the pages behind the links check their own rules). The
// column reads the field `accessor` into the row for `allowed`.
struct RowAction {
    std::string route, title, icon;
    std::string icon_class;  // classes of the icon besides "bi bi-<icon>"
};
Column ActionsColumn(std::string name, std::string header, std::string accessor,
                     std::vector<RowAction> actions,
                     std::function<bool(const db::Row& row, const http::Request& request)> allowed);
// One row's action links as ActionsColumn shows them: a link to each action's route with the
// row's `key`, titled and with its icon, joined by non-breaking spaces (empty without actions or
// outside a request of an application).
std::string action_links(const std::vector<RowAction>& actions, const std::string& key,
                         const http::Request& request);
// A row action shown by its own rule over what the request may do with the row (R: the rights
// read for all of a page's rows at once); no rule: always shown.
template <class R>
struct RowActionIf {
    RowAction action;
    std::function<bool(const R&)> shown;
};
// The links of the actions `rights` lets show, in their order.
template <class R>
std::string action_links(const std::vector<RowActionIf<R>>& actions, const std::string& key,
                         const R& rights, const http::Request& request) {
    std::vector<RowAction> shown;
    for (const auto& a : actions)
        if (!a.shown || a.shown(rights)) shown.push_back(a.action);
    return action_links(shown, key, request);
}

// The display-type entry of a table: the preference record gets `display_type`, a reference
// to `model` ("app.Model") defaulting to `default_id`.
struct DisplayType {
    bool required = false;
    std::string model;
    std::int64_t default_id = 1;
};

// A list table class: the columns over one model's rows.
struct Table {
    std::string path;  // dotted name the preference declarations use ("library.tables.BookTable")
    const db::ModelMeta* model = nullptr;
    std::vector<Column> columns;
    std::vector<std::string> default_off;  // columns hidden until the user shows them
    std::vector<std::string> default_on;   // when given: only these are shown by default
    std::optional<DisplayType> display_type;
    std::string param_report;  // query parameter asking for the CSV file ("" : none)
    // A query parameter that asks for the same CSV file besides param_report ("" : none): the
    // generic one of the shared list template, which links and bookmarks of any list use.
    std::string param_export;
    std::string link_route;  // route of a row's detail page taking its pk ("" : none)
    // Row template: "tablelinkid.html" (the first cell links to the row's page) by default with
    // a link route, else "tablenolink.html". It gets "columns" ({name, header, sort: the sort
    // parameter its heading asks for, or null}), "rows" ({pk, url, first: the first shown
    // cell, rest: the others}) and "empty_text".
    std::string template_name;
    std::string empty_text = "No rows match the search criteria.";

    const Column* column(const std::string& name) const;
    bool shown_by_default(const std::string& name) const;
};

// Tables by dotted path (filled at start-up, read from every thread).
void register_table(std::shared_ptr<const Table> table);

// The value of the column `name` in a row the list read (null when the row has none).
const db::Value& row_value(const db::Row& row, const std::string& name);
std::shared_ptr<const Table> find_table(const std::string& path);

// The field named by a dotted path "app.Model.field" (the model's key and the field name), or
// nullptr when the model is not registered. Throws db::DatabaseError for a registered model
// without that field.
const db::FieldMeta* get_model_field_from_path(const std::string& path);

// The stored preferences of one user and list: a record of the generated preference model.
struct PreferenceRecord {
    std::map<std::string, db::Value> values;
    db::Value get(const std::string& name) const;
    std::string text(const std::string& name) const;
    bool show(const std::string& column) const;
};

// Options of a preference declaration (the inner options section).
struct PrefMeta {
    std::string table_cls;    // dotted path of the table
    std::string app_label;    // default: the table model's application
    std::string module_name;  // the record's name (the declaring class's name)
    std::string user_model;   // "app.Model" of the users (default: preference_user_model())
};

// The site's user model ("app.Model") that preference records refer to when their declaration
// names none; "auth.User" until the module holding the users sets it, at start-up before any
// list is declared.
void set_preference_user_model(std::string model);
const std::string& preference_user_model();

// Declares the stored preference record `meta` (its records PreferenceRecords, its fields those
// ListPreferences would generate) for the list preferences of the same "<app>.<module_name>":
// they use it in place of their own, whichever module is set up first. A module that declares
// the record need not be known to the one whose list uses it.
void declare_preference_record(const db::ModelMeta& meta);

// A generated per-user list-preference model: user, name, sort_field, results_per_page and,
// per column, "show_<column>" and the filter fields of its kind; display_type when the table
// has one. The model is registered with the model registry under "<app>.<module_name>" unless a
// record of that name is declared (declare_preference_record), which is then used instead.
class ListPreferences {
  public:
    explicit ListPreferences(PrefMeta options);
    ListPreferences(const ListPreferences&) = delete;
    ListPreferences& operator=(const ListPreferences&) = delete;

    const db::ModelMeta& meta() const;
    const Table& table() const { return *table_; }
    // The user's row named `name`, created with the defaults on first use.
    PreferenceRecord get_or_create(const std::string& user_id, const std::string& name = "default",
                                   db::Database& database = db::Database::get()) const;
    void save(PreferenceRecord& record, db::Database& database = db::Database::get()) const;
    // The statements creating the model's table on `database`'s engine (for migrations).
    std::vector<std::string> create_table_sql(const db::Database& database) const;

  private:
    PrefMeta options_;
    std::shared_ptr<const Table> table_;
    std::unique_ptr<db::ModelMeta> meta_;
};

// Registers `table` and generates its preference record as `options` declare it (their
// table_cls is set to the table's path). For modules that declare their tables by hand.
std::shared_ptr<const ListPreferences> declare_table(std::shared_ptr<Table> table,
                                                     PrefMeta options);

// The columns of `columns` named by `names`, in that order. Throws std::logic_error naming a name
// that no column has.
std::vector<Column> columns_in_order(const std::vector<Column>& columns,
                                     const std::vector<std::string>& names);

// The preference form: every preference field but the sort field, the user and the name; rows
// per page 10, 25, 50 or 100; "_ms_filter" fields as multi-selects whose choices come from
// `choices` under "<FIELD NAME IN CAPITALS>_CHOICES"; durations entered with a unit and stored
// in seconds (at most 315360000); `display_type` offered from DISPLAY_TYPE_CHOICES. The priority
// form lists the show switches by priority.
struct PreferenceFormSpec {
    std::map<std::string, std::vector<forms::Choice>> choices;
    bool priority = false;
    // Adjusts the built form (drops or fixes fields); a field it removes is left as stored.
    std::function<void(forms::Form&)> prepare;
};
PreferenceFormSpec BaseListPreferencesForm(
    std::map<std::string, std::vector<forms::Choice>> choices = {});
PreferenceFormSpec PriorityListPreferenceForm(
    std::map<std::string, std::vector<forms::Choice>> choices = {});

// Builds the form of `prefs` (initial values from `record`).
forms::Form make_preference_form(const ListPreferences& prefs, const PreferenceFormSpec& spec,
                                 const PreferenceRecord& record);
// Stores a valid form's clean values into `record`.
void apply_preference_form(const ListPreferences& prefs, forms::Form& form,
                           PreferenceRecord& record);

// One page of a list of `count` rows, `per_page` (at least 1) a page: the page asked for held to
// the pages there are, 1 to `pages` (a list without rows has one page, empty). Every paged list
// of the pages counts its pages this way.
struct PageSpan {
    long long number = 1, pages = 1, count = 0, per_page = 1;
    // The rows before the page.
    long long offset() const { return (number - 1) * per_page; }
    // The 1-based positions of the page's first and last rows; 0 and 0 without rows.
    long long first() const { return count ? offset() + 1 : 0; }
    long long last() const { return std::min(number * per_page, count); }
    bool has_previous() const { return number > 1; }
    bool has_next() const { return number < pages; }
};
PageSpan page_span(long long count, long long per_page, long long asked);
// The page the request asks for in the query parameter `param`: its number when the value is
// one (digits only), else 1.
long long asked_page(const http::Request& request, const std::string& param = "page");

// The list page over a table and the user's stored preferences.
class ReportListView {
  public:
    std::shared_ptr<const ListPreferences> preferences;
    PreferenceFormSpec form_class;
    std::string context_object_name = "table";
    std::string success_url;  // route name of this list page
    std::string template_name;
    bool mayAdd = false;
    bool include_user = false;
    bool include_display_type = false;
    // The page's rows (default: every row of the table's model; live rows on soft-delete models).
    std::function<db::QueryCore(http::Request&)> get_queryset;
    // Per column, the condition of its text or number filter (get_<column>_filter_kwargs),
    // given the column's accessor and the filter's value as written (for a number filter, one
    // that reads as a whole number); an empty condition keeps every row.
    std::map<std::string, std::function<db::Q(const std::string& path, const std::string& value)>>
        filter_kwargs;
    // Columns hidden by the query parameters.
    std::function<std::vector<std::string>(const http::QueryDict&)> get_exclusion_list;
    // Extra page variables.
    std::function<void(http::Request&, json&)> get_context_data;
    // The rows' order when no sort is asked or remembered (default: the key); the key always
    // ends it.
    std::vector<std::string> ordering;
    // Route of a row's page taking its pk, in place of the table's own (when not empty).
    std::string link_route;
    // The field whose value the row's link carries in place of the pk (a slug), when not empty.
    std::string link_field;
    // Forward keys of the table's model that the address may fix ("?group=5": the rows of
    // that group, as a detail page's related list links to them); a value that is no key
    // keeps no row. They narrow within the scope and go with the other filters.
    std::vector<std::string> key_filters;
    // A filter the database cannot apply (a value only the process computes from a row's
    // stored fields): given the request and the user's stored preferences, a test of a row as
    // the page reads it, or nothing to keep every row. With a test, every row the database's
    // filters keep is read, and the page, its count and the CSV file hold those that pass.
    std::function<std::function<bool(const db::Row&)>(const http::Request&,
                                                      const PreferenceRecord&)>
        row_filter;

    const Table& table() const { return preferences->table(); }
    // The value of the preference field `name` ("name_filter") that filters this request's
    // rows: the query's when the query carries filter parameters, else the stored one.
    std::string filter_value(const http::Request& request, const PreferenceRecord& prefs,
                             const std::string& name) const;
    PreferenceRecord user_list_preferences(http::Request& request) const;
    bool has_filter_get_params_to_parse(const http::Request& request) const;
    // `rows` narrowed by the filters of `params` when they carry any, else by the stored ones.
    db::QueryCore filterdata(const http::QueryDict& params, db::QueryCore rows,
                             const PreferenceRecord& prefs) const;
    db::QueryCore get_table_data(http::Request& request) const;
    // The page's rows before any filter: get_queryset (or the live rows) within the model's
    // declared row scope. Throws scope::MissingScope when the model declared none.
    db::QueryCore base_rows(http::Request& request) const;
    json get_display_type(http::Request& request) const;

    // GET renders (or exports) the table; POST stores the preference form.
    http::Response handle(http::Request& request) const;

  private:
    db::QueryCore apply_filters(const std::function<std::string(const std::string&)>& value,
                                db::QueryCore rows) const;
};

// What a model's bulk delete returns: rows removed and the removal time.
using BulkDeleteFn = std::function<std::pair<long long, db::DateTime>(const http::AuthUser& user,
                                                                      db::QueryCore& rows)>;

// Removes the rows a list page shows. GET answers a confirmation page; only a POST carrying the
// CSRF token removes anything. Messages: "Successfully deleted N item(s)" with an undo link to
// `undelete_url` carrying removalDate ("%Y-%m-%d %H:%M:%S") and the exact removal time, the
// conflict and failure warnings; then a redirect to the list page.
class BulkDeleteView {
  public:
    std::shared_ptr<const ReportListView> list;
    std::string undelete_url;   // route name of the undo page ("": no undo link)
    BulkDeleteFn bulk_delete;   // default: the query set's delete (soft on soft-delete models)
    std::string template_name;  // confirmation page; gets "count", "action", "query"
    http::Response handle(http::Request& request) const;
};

// Restores the rows removed at the time named by removalDate (exactly that removal when the
// link carries removalMicro, else that second) among the page's removed rows. Same GET/POST rule.
class UndoBulkDeleteView {
  public:
    std::shared_ptr<const ReportListView> list;
    // The removed rows the user may restore (default: the model's removed rows).
    std::function<db::QueryCore(http::Request&)> get_queryset;
    std::string template_name;
    http::Response handle(http::Request& request) const;
};

}  // namespace kestrane::framework::tables
