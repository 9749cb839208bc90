/*
 * Turns declared list tables into pages, CSV files and stored preferences per user. A table's
 * columns drive it all: ListPreferences derives a preference model from them, make_preference_form
 * a form over that model, and ReportListView the filters, order and cells of the list. To show a
 * page, handle narrows the query in base_rows, plans it from the request and the preferences,
 * reads the rows and writes them through a row template, compiled once where its shape allows.
 * BulkDeleteView and UndoBulkDeleteView remove and restore the rows of such a list. Tables, built
 * forms and compiled rows are shared between requests under locks.
 */
#include "framework/tables/tables.hpp"

#include <sstream>

#include "framework/scope/scope.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "framework/db/keys.hpp"
#include "framework/forms/form_tags.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/templates/engine.hpp"
#include "framework/templates/value.hpp"
#include "utils/kept_copies.hpp"

namespace kestrane::framework::tables {

using http::Request;
using http::Response;
using templates::escape_html;

// ---- columns ----

namespace {
Column make(std::string name, std::string accessor, FilterKind kind) {
    Column c;
    c.name = std::move(name);
    // An empty accessor falls back to the column's name, so the name has to be set before this
    // line.
    c.accessor = accessor.empty() ? c.name : std::move(accessor);
    c.filter = kind;
    return c;
}
}  // namespace

Column TextFilterableColumn(std::string name, std::string accessor, bool orderable,
                            std::string order_by, std::string field_path) {
    Column c = make(std::move(name), std::move(accessor), FilterKind::Text);
    c.orderable = orderable;
    c.order_by = std::move(order_by);
    c.field_path = std::move(field_path);
    return c;
}
Column IntegerFilterableColumn(std::string name, std::string accessor) {
    return make(std::move(name), std::move(accessor), FilterKind::Integer);
}
Column DateTimeFilterableColumn(std::string name, std::string accessor) {
    return make(std::move(name), std::move(accessor), FilterKind::DateTime);
}
Column DateFilterableColumn(std::string name, std::string accessor) {
    return make(std::move(name), std::move(accessor), FilterKind::Date);
}
Column CommaSeparatedIntegerFilterableColumn(std::string name, std::string accessor) {
    return make(std::move(name), std::move(accessor), FilterKind::MultiSelect);
}
Column StatusColumn(std::string name, std::string icon) {
    Column c = make(std::move(name), "", FilterKind::None);
    c.icon = std::move(icon);
    return c;
}
Column PreferenceColumn(std::string accessor, std::string label) {
    // The accessor is also the column's name, so the preference flag of such a column is called
    // show_ followed by the accessor.
    Column c = make(accessor, accessor, FilterKind::None);
    c.header = std::move(label);
    return c;
}
Column PriorityTextFilterableColumn(int priority, std::string name, std::string accessor,
                                    std::string field_path) {
    // The empty order_by makes the list sort this column by its accessor.
    Column c =
        TextFilterableColumn(std::move(name), std::move(accessor), true, "", std::move(field_path));
    c.priority = priority;
    return c;
}
Column PriorityDateTimeFilterableColumn(int priority, std::string name, std::string accessor) {
    Column c = DateTimeFilterableColumn(std::move(name), std::move(accessor));
    c.priority = priority;
    return c;
}
Column PriorityPreferenceFilterableColumn(int priority, std::string accessor, std::string label) {
    Column c = PreferenceColumn(std::move(accessor), std::move(label));
    c.priority = priority;
    return c;
}
Column HeadedTextColumn(std::string name, std::string accessor, std::string header,
                        int filter_width, std::string field_path) {
    Column c =
        TextFilterableColumn(std::move(name), std::move(accessor), true, "", std::move(field_path));
    c.header = std::move(header);
    c.filter_width = filter_width;
    return c;
}
Column HeadedDateTimeColumn(std::string name, std::string accessor, std::string header) {
    Column c = DateTimeFilterableColumn(std::move(name), std::move(accessor));
    c.header = std::move(header);
    return c;
}
Column TreeColumn(std::string name, std::string level_field) {
    Column c = TextFilterableColumn(std::move(name));
    // The level is looked up in the row by name, so the level field has to be among the fields the
    // list reads, for example as another column's accessor or in a column's reads. Both names are
    // captured by value because the function outlives this call.
    c.render = [level_field, field = c.accessor](const db::Row& row, const http::Request&) {
        // Keeps the indent between 0 and 20 em: a level of 35 is drawn as 20, a negative one as 0.
        const auto depth =
            std::clamp<std::int64_t>(db::value_to_int(row_value(row, level_field)), 0, 20);
        return "<span class=\"tree-level\" style=\"padding-left: " + std::to_string(depth) +
               "em\">" + escape_html(db::to_text(row_value(row, field))) + "</span>";
    };
    return c;
}
Column ActionsColumn(std::string name, std::string header, std::string accessor,
                     std::vector<RowAction> actions,
                     std::function<bool(const db::Row&, const http::Request&)> allowed) {
    Column c = make(std::move(name), std::move(accessor), FilterKind::None);
    c.header = std::move(header);
    c.orderable = false;
    // The record's key is taken from the front of the row, where handle puts the primary key. A
    // row that allowed refuses gets an empty cell, as does a request without an application, which
    // has no routes to build addresses from. allowed is called without a test, so it must hold a
    // function.
    c.render = [actions, allowed](const db::Row& row, const http::Request& r) {
        if (!r.app || !allowed(row, r)) return std::string();
        return action_links(actions, db::to_text(row.front().second), r);
    };
    return c;
}
std::string action_links(const std::vector<RowAction>& actions, const std::string& key,
                         const http::Request& r) {
    std::string out;
    if (!r.app) return out;
    for (const auto& a : actions) {
        const std::string classes =
            "bi bi-" + a.icon + (a.icon_class.empty() ? "" : " " + a.icon_class);
        // The result goes into the page as markup, so the address, the title and the classes are
        // escaped here; nothing later does it.
        out += (out.empty() ? "" : "&nbsp;") + std::string("<a href=\"") +
               escape_html(r.app->reverse(a.route, {key})) + "\" title=\"" + escape_html(a.title) +
               "\"><i class=\"" + escape_html(classes) + "\"></i></a>";
    }
    return out;
}

const Column* Table::column(const std::string& n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

bool Table::shown_by_default(const std::string& n) const {
    // A default_on with entries decides alone and default_off is then not looked at. With both
    // lists empty every column is shown.
    if (!default_on.empty())
        return std::find(default_on.begin(), default_on.end(), n) != default_on.end();
    return std::find(default_off.begin(), default_off.end(), n) == default_off.end();
}

namespace {
std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::shared_ptr<const Table>>& table_map() {
    // Tables are shared and constant, so registering a path again leaves the earlier table alive
    // for the ListPreferences that already hold it.
    static std::map<std::string, std::shared_ptr<const Table>> m;
    return m;
}

// The field at the end of "a__b" on `meta`, following relations; nullptr when there is none.
const db::FieldMeta* resolve(const db::ModelMeta& meta, const std::string& path) {
    const db::ModelMeta* m = &meta;
    std::size_t start = 0;
    for (;;) {
        // Takes one part of the path per turn. For "server__name" the first turn finds the
        // relation server and moves on to its target model, the second finds name and returns it.
        // An unknown part gives nullptr, and so does a plain field with more path behind it.
        auto p = path.find("__", start);
        const db::FieldMeta* f =
            m->field(path.substr(start, p == std::string::npos ? p : p - start));
        if (!f || p == std::string::npos) return f;
        if (!f->is_relation()) return nullptr;
        m = &f->target_meta();
        start = p + 2;
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string header_of(const Table& t, const Column& c) {
    if (!c.header.empty()) return c.header;
    // The column's own header comes first, then the model field's verbose name, then the field's
    // name. An accessor that resolves to no field, as a value computed for the page may have,
    // leaves the column's name.
    if (const db::FieldMeta* f = resolve(*t.model, c.accessor)) {
        if (!f->options.verbose_name.empty()) return f->options.verbose_name;
        return f->name;
    }
    return c.name;
}

std::string seconds_text(db::DateTime t) {
    std::string s = db::format_datetime(t);
    // Keeps the 19 characters of a date and a time to the second and drops what follows.
    // BulkDeleteView relies on this when it sends the fraction of the second separately.
    return s.substr(0, 19);
}

std::optional<std::int64_t> to_int(const std::string& s) {
    // Numbers in requests are read by the same rule as keys: a text that db::parse_key refuses
    // counts as no number for filters, page numbers and durations too.
    return db::parse_key(s);
}

std::optional<db::DateTime> to_time(const std::string& s) {
    if (s.empty()) return std::nullopt;
    try {
        return db::parse_datetime(s);
    } catch (const std::exception&) {
    }
    // Reached when the text as given did not parse. Ten characters are then tried as a date at
    // midnight and sixteen as a date with hour and minute, seconds set to zero. Text of another
    // form gives nothing instead of an exception, so a mistyped filter does not fail the request.
    try {
        if (s.size() == 10) return db::parse_datetime(s + " 00:00:00");
        if (s.size() == 16) return db::parse_datetime(s + ":00");
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool truthy_param(const std::string& v) {
    return v == "on" || v == "true" || v == "True" || v == "1";
}
}  // namespace

PageSpan page_span(long long count, long long per_page, long long asked) {
    PageSpan out;
    out.count = std::max<long long>(0, count);
    out.per_page = std::max<long long>(1, per_page);
    // Rounds up: 101 rows at 25 a page give (101 + 24) / 25 = 5 pages. per_page is raised to 1
    // beforehand so that the division holds, and an empty list still has one page, which keeps the
    // range 1 to pages valid for the clamp below.
    out.pages = std::max<long long>(1, (out.count + out.per_page - 1) / out.per_page);
    out.number = std::clamp<long long>(asked, 1, out.pages);
    return out;
}

long long asked_page(const http::Request& request, const std::string& param) {
    // A missing or unreadable parameter means page 1. A number beyond the last page passes here
    // and is cut by page_span once the count is known.
    return to_int(request.GET.get_or(param, "")).value_or(1);
}

void register_table(std::shared_ptr<const Table> table) {
    std::lock_guard<std::mutex> lk(table_mutex());
    // std::move is just a cast here: the pointer is taken by the assignment itself, after its path
    // has been read for the key.
    table_map()[table->path] = std::move(table);
}

std::shared_ptr<const Table> find_table(const std::string& path) {
    std::lock_guard<std::mutex> lk(table_mutex());
    auto it = table_map().find(path);
    return it == table_map().end() ? nullptr : it->second;
}

const db::FieldMeta* get_model_field_from_path(const std::string& path) {
    // Splits at the last dot because a model key has a dot of its own: "server.Server.name" is the
    // field name of server.Server. An unknown model gives nullptr, while an unknown field of a
    // known model throws.
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const db::ModelMeta* m = db::ModelRegistry::instance().find(path.substr(0, dot));
    if (!m) return nullptr;
    return &m->field_or_throw(path.substr(dot + 1));
}

// ---- preference records ----

db::Value PreferenceRecord::get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? db::Value{} : it->second;
}

std::string PreferenceRecord::text(const std::string& name) const {
    db::Value v = get(name);
    if (db::is_null(v)) return "";
    if (std::holds_alternative<db::DateTime>(v)) return seconds_text(std::get<db::DateTime>(v));
    // handle compares this text with "true" when it turns saved flags into address parameters, so
    // the spelling must stay in step with it.
    if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? "true" : "false";
    return db::value_to_string(v);
}

bool PreferenceRecord::show(const std::string& column) const {
    // A missing or null flag counts as shown, so a column for which a stored record holds no flag
    // appears instead of vanishing.
    db::Value v = get("show_" + column);
    return db::is_null(v) || db::value_to_bool(v);
}

namespace {

struct DeclaredRecords {
    std::mutex m;
    std::map<std::string, const db::ModelMeta*> by_key;
};
DeclaredRecords& declared_records() {
    static DeclaredRecords d;
    return d;
}
const db::ModelMeta* declared_record(const std::string& key) {
    auto& d = declared_records();
    std::lock_guard lk(d.m);
    auto it = d.by_key.find(key);
    return it == d.by_key.end() ? nullptr : it->second;
}

}  // namespace

void declare_preference_record(const db::ModelMeta& meta) {
    auto& d = declared_records();
    std::lock_guard lk(d.m);
    // Keeps the address and not a copy, so the model has to live as long as lists use it.
    d.by_key[meta.key()] = &meta;
}

namespace {
std::string& user_model_setting() {
    static std::string model = "auth.User";
    return model;
}
}  // namespace

// The ListPreferences constructor reads this setting, so a change reaches the lists declared
// afterwards and not those already built. No lock guards it: set it before other threads declare
// lists.
void set_preference_user_model(std::string model) {
    user_model_setting() = std::move(model);
}
const std::string& preference_user_model() {
    return user_model_setting();
}

const db::ModelMeta& ListPreferences::meta() const {
    // Asked again at each call, so a record model declared after this object was built is still
    // found. It replaces the whole built model, so its fields need the names the constructor
    // gives, by which the form and the filters look their values up.
    const db::ModelMeta* declared = declared_record(meta_->key());
    return declared ? *declared : *meta_;
}

// Builds at run time the model in which a user's settings for one table are stored: a fixed part,
// then for each column a show_ flag and the filter fields its kind needs, then the display type.
// make_preference_form, apply_filters and PreferenceRecord::show find the values by these names,
// so a change of a suffix has to be made in all of them. The table must be registered under
// table_cls beforehand, otherwise this throws DatabaseError.
ListPreferences::ListPreferences(PrefMeta options) : options_(std::move(options)) {
    table_ = find_table(options_.table_cls);
    if (!table_) throw db::DatabaseError("No list table " + options_.table_cls);
    meta_ = std::make_unique<db::ModelMeta>();
    db::ModelMeta& m = *meta_;
    m.app_label = options_.app_label.empty() ? table_->model->app_label : options_.app_label;
    m.model_name = options_.module_name;
    m.table = m.app_label + "_" + lower(m.model_name);
    // The reference returned points into m.fields, which the next call extends, so callers finish
    // with it before adding another field, as is done with user and dt.
    auto add = [&](const std::string& name, db::FieldKind kind,
                   db::FieldOptions o = {}) -> db::FieldMeta& {
        db::FieldMeta f;
        f.name = name;
        f.kind = kind;
        f.column = o.column.empty() ? name : o.column;
        f.primary_key = kind == db::FieldKind::AutoId;
        f.options = std::move(o);
        // A preference record keeps its values in a map and not in members, so each field reads
        // and writes by name. The name is captured by value because the functions live on in the
        // model.
        f.get = [name](const void* p) {
            return static_cast<const PreferenceRecord*>(p)->get(name);
        };
        f.set = [name](void* p, const db::Value& v) {
            static_cast<PreferenceRecord*>(p)->values[name] = v;
        };
        m.fields.push_back(std::move(f));
        return m.fields.back();
    };
    add("id", db::FieldKind::AutoId);
    db::FieldMeta& user =
        add("user", db::FieldKind::ForeignKey, {.index = true, .column = "user_id"});
    user.target = options_.user_model.empty() ? preference_user_model() : options_.user_model;
    user.on_delete = db::OnDelete::Cascade;
    add("name", db::FieldKind::Char,
        {.max_length = 255, .blank = true, .default_value = db::Value(std::string())});
    add("sort_field", db::FieldKind::Char,
        {.max_length = 100, .blank = true, .default_value = db::Value(std::string())});
    add("results_per_page", db::FieldKind::Int32, {.default_value = db::Value(std::int64_t{10})});
    for (const auto& c : table_->columns) {
        add("show_" + c.name, db::FieldKind::Bool,
            {.verbose_name = header_of(*table_, c),
             .default_value = db::Value(table_->shown_by_default(c.name)),
             .priority = c.priority});
        switch (c.filter) {
            case FilterKind::Integer:
                // An integer column with number_filter gets a nullable integer field. Without it
                // the case falls through to the text field, whose width stays at 512 unless
                // filter_width says otherwise, since the model field's length is taken over for
                // text columns alone.
                if (c.number_filter) {
                    add(c.name + "_filter", db::FieldKind::Int32, {.null = true, .blank = true});
                    break;
                }
                [[fallthrough]];
            case FilterKind::Text: {
                int width = 512;
                const db::FieldMeta* f = c.field_path.empty()
                                             ? resolve(*table_->model, c.accessor)
                                             : get_model_field_from_path(c.field_path);
                if (c.filter == FilterKind::Text && f && f->options.max_length > 0)
                    width = f->options.max_length;
                // A width declared on the column wins over the model's: for a text column over a
                // field of 64 characters the filter takes 64, and with filter_width 20 it takes
                // 20.
                if (c.filter_width > 0) width = c.filter_width;
                add(c.name + "_filter", db::FieldKind::Char,
                    {.max_length = width,
                     .blank = true,
                     .default_value = db::Value(std::string())});
                break;
            }
            case FilterKind::MultiSelect:
                add(c.name + "_ms_filter", db::FieldKind::Char,
                    {.max_length = 128,
                     .null = true,
                     .blank = true,
                     .default_value = db::Value(),
                     .validators = {db::comma_separated_integers()}});
                break;
            // Both kinds get the same four fields: a start and an end as fixed bounds, and an
            // amount with a period that is measured from the moment of the request. The amount is
            // stored in seconds; the unit chosen in the form has no field here.
            case FilterKind::DateTime:
            case FilterKind::Date:
                add(c.name + "_start_filter", db::FieldKind::DateTime,
                    {.null = true, .blank = true});
                add(c.name + "_end_filter", db::FieldKind::DateTime, {.null = true, .blank = true});
                add(c.name + "_duration_filter", db::FieldKind::Int32,
                    {.null = true, .blank = true});
                add(c.name + "_duration_period_filter", db::FieldKind::Char,
                    {.max_length = 32,
                     .null = true,
                     .blank = true,
                     .choices = {{db::Value("last"), "last"},
                                 {db::Value("older"), "older"},
                                 {db::Value("next"), "next"}},
                     .default_value = db::Value()});
                break;
            case FilterKind::None:
                break;
        }
    }
    if (table_->display_type) {
        // null follows from required because the delete rule does as well: SetNull needs a column
        // that can hold null.
        db::FieldMeta& dt = add("display_type", db::FieldKind::ForeignKey,
                                {.null = !table_->display_type->required,
                                 .index = true,
                                 .column = "display_type_id",
                                 .default_value = db::Value(table_->display_type->default_id)});
        dt.target = table_->display_type->model;
        // A required display type goes with its row; an optional one is emptied.
        dt.on_delete =
            table_->display_type->required ? db::OnDelete::Cascade : db::OnDelete::SetNull;
    }
    const db::ModelMeta* mp = meta_.get();
    // A new record starts with the declared defaults. Fields without one, such as the start and
    // end filters, stay out of the map, and PreferenceRecord::get answers null for them. The
    // function holds the model's address, so records must be made while this ListPreferences
    // exists.
    m.make = [mp] {
        auto r = std::make_shared<PreferenceRecord>();
        for (const auto& f : mp->fields)
            if (f.options.default_value) r->values[f.name] = *f.options.default_value;
        return std::static_pointer_cast<void>(r);
    };
    m.finish();
    // When a record model is already declared under this key, the built one is not registered,
    // since meta() answers with the declared one. Declare such a record before the list to keep
    // the built model out of the registry.
    if (!declared_record(m.key())) db::ModelRegistry::instance().add(meta_.get());
}

std::shared_ptr<const ListPreferences> declare_table(std::shared_ptr<Table> table,
                                                     PrefMeta options) {
    // The order of these three lines matters: the path is read before the pointer is moved away,
    // and the table is registered before ListPreferences looks it up by that path.
    options.table_cls = table->path;
    register_table(std::move(table));
    return std::make_shared<ListPreferences>(std::move(options));
}

std::vector<Column> columns_in_order(const std::vector<Column>& columns,
                                     const std::vector<std::string>& names) {
    std::vector<Column> out;
    for (const auto& n : names) {
        auto it = std::find_if(columns.begin(), columns.end(),
                               [&](const Column& c) { return c.name == n; });
        // A misspelt name throws instead of leaving a gap. Columns that are not named are dropped,
        // and a name given twice yields its column twice.
        if (it == columns.end()) throw std::logic_error("no list column " + n);
        out.push_back(*it);
    }
    return out;
}

std::vector<std::string> ListPreferences::create_table_sql(const db::Database& database) const {
    return database.dialect().create_table(meta().table_def());
}

namespace {

std::int64_t preference_user(const std::string& user_id) {
    auto uid = to_int(user_id);
    // Preferences refer to the user by an integer key while requests carry the id as text, so an
    // id that is no number is refused before a statement is made.
    if (!uid) throw db::DatabaseError("list preferences need a numeric user id, got " + user_id);
    return *uid;
}

// The user's stored preferences of one name: the first by key.
db::QueryCore preference_query(const db::ModelMeta& m, db::Database& database, std::int64_t uid,
                               const std::string& name) {
    db::QueryCore q(m, database);
    q.add(db::Q("user", db::Value(uid)));
    q.add(db::Q("name", db::Value(name)));
    // Should a user have several records of one name, for instance because two requests each
    // created one at the same moment, ordering by key makes later reads agree on the same record.
    q.set_order({"id"});
    q.set_limit(1, 0);
    return q;
}

// The record read into `obj`, or, when none was found, a new one with the defaults, stored.
PreferenceRecord found_or_created(const db::ModelMeta& m, std::shared_ptr<void> obj, bool found,
                                  std::int64_t uid, const std::string& name,
                                  db::Database& database) {
    auto* rec = static_cast<PreferenceRecord*>(obj.get());
    // obj comes from the model's make, so the defaults are already in it; what is left is to say
    // whose record it is and to store it.
    if (!found) {
        rec->values["user"] = uid;
        rec->values["name"] = name;
        rec->values["id"] = std::int64_t{0};
        db::save_record(m, rec, {}, database);
    }
    return *rec;
}

}  // namespace

PreferenceRecord ListPreferences::get_or_create(const std::string& user_id, const std::string& name,
                                                db::Database& database) const {
    const std::int64_t uid = preference_user(user_id);
    const db::ModelMeta& m = meta();
    auto obj = m.make();
    bool found = false;
    // The row is read over an object that already holds the defaults. The query is limited to one
    // row, so the callback runs at most once, and found tells whether it ran.
    preference_query(m, database, uid, name).for_each_row([&](const std::vector<db::Value>& row) {
        db::fill_record(m, obj.get(), row);
        found = true;
    });
    return found_or_created(m, std::move(obj), found, uid, name, database);
}

void ListPreferences::save(PreferenceRecord& record, db::Database& database) const {
    db::save_record(meta(), &record, {}, database);
}

// ---- preference form ----

PreferenceFormSpec BaseListPreferencesForm(
    std::map<std::string, std::vector<forms::Choice>> choices) {
    return PreferenceFormSpec{std::move(choices), false};
}
PreferenceFormSpec PriorityListPreferenceForm(
    std::map<std::string, std::vector<forms::Choice>> choices) {
    return PreferenceFormSpec{std::move(choices), true};
}

namespace {
// In seconds: 3650 days of 86400. The form refuses longer durations, and apply_filters ignores
// them when they come straight from the address.
constexpr long long kMaxDuration = 315360000;
const std::vector<std::pair<std::string, long long>>& units() {
    static const std::vector<std::pair<std::string, long long>> u{
        {"seconds", 1}, {"minutes", 60}, {"hours", 3600}, {"days", 86400}, {"weeks", 604800}};
    return u;
}
bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}
}  // namespace

// Makes one form field for each preference field and fills it from the record. The order of the
// branches matters: results_per_page, display_type and the multiple choices are told by name
// before the kinds are looked at, so that they do not end up as plain number or text fields. The
// user, the name and the sort are left out, since handle sets them itself.
forms::Form make_preference_form(const ListPreferences& prefs, const PreferenceFormSpec& spec,
                                 const PreferenceRecord& record) {
    forms::Form form;
    std::vector<const db::FieldMeta*> fields;
    for (const auto& f : prefs.meta().fields) {
        if (f.primary_key || f.name == "user" || f.name == "name" || f.name == "sort_field")
            continue;
        fields.push_back(&f);
    }
    // The show_ flags come first, by rising priority, and the rest follow in declared order. Two
    // fields that are no flags compare as equal, so keeping their order depends on the sort being
    // stable.
    if (spec.priority)
        std::stable_sort(
            fields.begin(), fields.end(), [](const db::FieldMeta* a, const db::FieldMeta* b) {
                bool sa = a->name.rfind("show_", 0) == 0, sb = b->name.rfind("show_", 0) == 0;
                if (sa != sb) return sa;
                return sa && a->options.priority < b->options.priority;
            });
    for (const db::FieldMeta* f : fields) {
        const std::string& n = f->name;
        std::shared_ptr<forms::Field> field;
        if (n == "results_per_page") {
            auto c = std::make_shared<forms::ChoiceField>();
            for (int v : {10, 25, 50, 100}) c->choice_list.push_back({v, std::to_string(v)});
            field = c;
        } else if (n == "display_type") {
            auto c = std::make_shared<forms::ChoiceField>();
            auto it = spec.choices.find("DISPLAY_TYPE_CHOICES");
            if (it != spec.choices.end()) c->choice_list = it->second;
            c->required = !f->options.null;
            field = c;
        } else if (f->kind == db::FieldKind::Bool) {
            field = std::make_shared<forms::BooleanField>();
        } else if (ends_with(n, "_ms_filter")) {
            auto c = std::make_shared<forms::MultipleChoiceField>();
            // The choices are found under the field's name in capitals: a column status has the
            // field status_ms_filter and the choices STATUS_MS_FILTER_CHOICES. Without such an
            // entry the field gets no choices from here.
            auto it = spec.choices.find(upper(n) + "_CHOICES");
            if (it != spec.choices.end()) c->choice_list = it->second;
            c->required = false;
            field = c;
        } else if (f->kind == db::FieldKind::DateTime) {
            field = std::make_shared<forms::DateTimeField>();
            field->required = false;
        } else if (ends_with(n, "_duration_filter")) {
            auto amount = std::make_shared<forms::IntegerField>();
            amount->min_value = 0;
            amount->required = false;
            field = amount;
            // The unit exists in the form alone. The cleaning step further down multiplies it into
            // the amount, and apply_preference_form passes over it because no preference field has
            // its name.
            auto unit = std::make_shared<forms::ChoiceField>();
            for (const auto& [u, s] : units()) unit->choice_list.push_back({u, u});
            unit->required = false;
            form.add(n + "_unit", unit);
        } else if (ends_with(n, "_duration_period_filter")) {
            auto c = std::make_shared<forms::ChoiceField>();
            c->choice_list = {{"last", "last"}, {"older", "older"}, {"next", "next"}};
            c->required = false;
            field = c;
        } else {
            // Also takes the integer fields of number_filter columns: they are entered as text,
            // and apply_preference_form turns them into a number or into null.
            auto c = std::make_shared<forms::CharField>();
            if (f->options.max_length > 0)
                c->max_length = static_cast<std::size_t>(f->options.max_length);
            c->required = false;
            field = c;
        }
        if (!f->options.verbose_name.empty()) field->label = f->options.verbose_name;
        form.add(n, field);
        // Initial values from the stored row.
        db::Value v = record.get(n);
        if (db::is_null(v)) continue;
        if (f->kind == db::FieldKind::Bool)
            form.initial[n] = db::value_to_bool(v);
        else if (ends_with(n, "_ms_filter")) {
            json list = json::array();
            std::string cur;
            // The comma added at the end closes the last entry, so no extra step is needed after
            // the loop. Empty entries are skipped: "3,,7" gives 3 and 7.
            for (char ch : db::value_to_string(v) + ",") {
                if (ch == ',') {
                    if (!cur.empty()) list.push_back(cur);
                    cur.clear();
                } else {
                    cur += ch;
                }
            }
            form.initial[n] = list;
        } else if (ends_with(n, "_duration_filter")) {
            form.initial[n] = db::value_to_int(v);
            // The stored amount is already in seconds, so it is shown with that unit: 2 hours once
            // saved come back as 7200 seconds.
            form.initial[n + "_unit"] = "seconds";
        } else if (std::holds_alternative<std::int64_t>(v)) {
            form.initial[n] = std::get<std::int64_t>(v);
        } else {
            form.initial[n] = record.text(n);
        }
    }
    // Runs on the cleaned values and brings each duration to seconds, the unit in which it is
    // stored and in which apply_filters reads it. An amount left empty is no integer and is passed
    // over.
    form.clean([](forms::Form& fm) {
        for (const auto& [name, field] : fm.fields()) {
            if (!ends_with(name, "_duration_filter")) continue;
            const json& amount = fm.cleaned_data().value(name, json());
            if (!amount.is_number_integer()) continue;
            long long factor = 1;
            // A unit that is missing or was left empty counts as seconds.
            std::string unit = fm.cleaned_data().value(name + "_unit", json("seconds")).is_string()
                                   ? fm.cleaned_data()[name + "_unit"].get<std::string>()
                                   : "seconds";
            for (const auto& [u, s] : units())
                if (u == unit) factor = s;
            long long a = amount.get<long long>();
            // Divides the limit instead of multiplying the amount, so that a huge amount cannot
            // overflow. For weeks the limit is 315360000 / 604800 = 521 after rounding down: 521
            // is accepted and 522 refused.
            if (a > kMaxDuration / factor) {
                fm.add_error(name, "Duration is too large.");
                continue;
            }
            fm.cleaned_data()[name] = a * factor;
        }
    });
    // Runs last, so the declaration's own adjustment finds every field, its initial value and the
    // cleaning step in place.
    if (spec.prepare) spec.prepare(form);
    return form;
}

namespace {

// The list page's preference form for templates depends on nothing but the declaration (the
// preference fields as make_preference_form reads them, the form's choices) and the stored
// values: it is built once for each such pair and copied for the pages that show it. The key
// holds all of it, so two declarations never share a form. At most kMaxKeptForms are kept; a
// full store starts again empty.
constexpr std::size_t kMaxKeptForms = 512;

// The length in front keeps neighbouring parts apart: "ab" and "c" give 2:ab1:c, while "a" and
// "bc" give 1:a2:bc.
void add_key_part(std::string& key, const std::string& part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

// A stored value as text that tells every two values apart.
std::string exact_text(const db::Value& v) {
    // Null and the empty string give the same text here. They are told apart by the index of the
    // value's type, which preference_form_key writes in front.
    if (db::is_null(v)) return "";
    if (auto t = std::get_if<db::DateTime>(&v))
        return std::to_string(t->time_since_epoch().count());
    if (auto d = std::get_if<double>(&v)) {
        char buf[64];
        // Seventeen significant digits are enough to tell any two finite doubles apart.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    return db::to_text(v);
}

std::string preference_form_key(const ListPreferences& prefs, const PreferenceFormSpec& spec,
                                const PreferenceRecord& record) {
    std::string key;
    add_key_part(key, prefs.meta().table);
    key += spec.priority ? 'p' : 'b';
    // Each adjusting hook is a function of its own type: two declarations that differ only in
    // their hook keep forms of their own.
    add_key_part(key, spec.prepare ? spec.prepare.target_type().name() : "");
    for (const auto& [name, choices] : spec.choices) {
        add_key_part(key, name);
        key += std::to_string(choices.size());
        for (const auto& c : choices) {
            add_key_part(key, c.value.dump());
            add_key_part(key, c.label);
        }
    }
    // Passes over the same fields as make_preference_form. If that function starts to read another
    // property of a field, the property has to go into this key too, or two different forms would
    // share one entry.
    for (const auto& f : prefs.meta().fields) {
        if (f.primary_key || f.name == "user" || f.name == "name" || f.name == "sort_field")
            continue;
        add_key_part(key, f.name);
        key += std::to_string(static_cast<int>(f.kind));
        key += f.options.null ? 'n' : '-';
        key += std::to_string(f.options.max_length);
        key += ',';
        key += std::to_string(f.options.priority);
        add_key_part(key, f.options.verbose_name);
        const db::Value v = record.get(f.name);
        key += std::to_string(v.index());
        add_key_part(key, exact_text(v));
    }
    return key;
}

std::shared_ptr<const json> preference_form_template(const ListPreferences& prefs,
                                                     const PreferenceFormSpec& spec,
                                                     const PreferenceRecord& record) {
    // Every list request reads here and few write: readers share the lock.
    static std::shared_mutex mutex;
    static std::map<std::string, std::shared_ptr<const json>, std::less<>> kept;
    const std::string key = preference_form_key(prefs, spec, record);
    std::shared_ptr<const json> form;
    {
        std::shared_lock lock(mutex);
        if (auto it = kept.find(key); it != kept.end()) form = it->second;
    }
    // The form is built outside the lock, so a slow build holds nobody up. Two requests may build
    // the same form at once; emplace keeps the first one and the other request uses its own, which
    // has the same content.
    if (!form) {
        json value = make_preference_form(prefs, spec, record).to_template();
        value["__form_markup__"] = forms::render_form_markup(value);
        form = std::make_shared<const json>(std::move(value));
        std::lock_guard lock(mutex);
        // Clearing drops just the store's share of the forms. A request still showing one keeps it
        // alive through its own pointer.
        if (kept.size() >= kMaxKeptForms) kept.clear();
        kept.emplace(key, form);
    }
    return form;
}

}  // namespace

void apply_preference_form(const ListPreferences& prefs, forms::Form& form,
                           PreferenceRecord& record) {
    const json& data = form.cleaned_data();
    for (const auto& f : prefs.meta().fields) {
        // Fields that the form does not carry, such as user, name and sort_field, keep the value
        // they have in the record.
        if (!data.contains(f.name)) continue;
        const json& v = data[f.name];
        const std::string& n = f.name;
        if (f.kind == db::FieldKind::Bool) {
            record.values[n] = v.is_boolean() && v.get<bool>();
        } else if (ends_with(n, "_ms_filter")) {
            // Chosen values are stored as one text joined by commas, 3 and 7 as "3,7", the form
            // that apply_filters and make_preference_form split again. No choice gives an empty
            // text, which filters nothing.
            std::string joined;
            if (v.is_array())
                for (const auto& x : v)
                    joined += (joined.empty() ? "" : ",") +
                              (x.is_string() ? x.get<std::string>() : x.dump());
            record.values[n] = joined;
        } else if (f.kind == db::FieldKind::DateTime) {
            if (v.is_string() && !v.get<std::string>().empty()) {
                auto t = to_time(v.get<std::string>());
                record.values[n] = t ? db::Value(*t) : db::Value{};
            } else {
                record.values[n] = std::monostate{};
            }
        } else if (f.kind == db::FieldKind::Int32 || f.kind == db::FieldKind::Int64 ||
                   f.is_relation()) {
            // A number is taken as it is and a text if it reads as a number. Otherwise a nullable
            // field is emptied, while one that must have a value, such as results_per_page, keeps
            // its old one.
            if (v.is_number_integer())
                record.values[n] = v.get<std::int64_t>();
            else if (v.is_string() && to_int(v.get<std::string>()))
                record.values[n] = *to_int(v.get<std::string>());
            else if (f.options.null)
                record.values[n] = std::monostate{};
        } else {
            record.values[n] =
                v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump());
        }
    }
}

const db::Value& row_value(const db::Row& row, const std::string& name) {
    // Lets the function return a reference even when the row has no value of that name. A
    // reference to a found value is valid as long as the row is, and where a name occurs twice the
    // first one counts.
    static const db::Value null;
    for (const auto& [k, v] : row)
        if (k == name) return v;
    return null;
}

// ---- list page ----

namespace {

bool is_report_parameter(const Table& t, const std::string& name) {
    return (!t.param_report.empty() && name == t.param_report) ||
           (!t.param_export.empty() && name == t.param_export);
}

// The file name a request asks the list's CSV file by (its declared parameter first), or ""
// when it asks for none.
std::string report_name(const Table& t, const Request& request) {
    // A parameter with an empty name is not declared and is skipped. One that is present but empty
    // asks for no file either, so the second is tried next.
    for (const std::string* p : {&t.param_report, &t.param_export})
        if (!p->empty())
            if (std::string name = request.GET.get_or(*p, ""); !name.empty()) return name;
    return "";
}

}  // namespace

PreferenceRecord ReportListView::user_list_preferences(Request& request) const {
    return preferences->get_or_create(request.user->id, "default");
}

// Tells whether the display type comes from the address or from the stored preferences. It uses
// the same exceptions as has_filter_params but answers no for methods other than GET, so a HEAD
// request gets the stored type.
bool ReportListView::has_filter_get_params_to_parse(const Request& request) const {
    if (request.method != "GET") return false;
    for (const auto& [k, v] : request.GET.items()) {
        if (k == "_" || k == "sort" || k == "page" || k.rfind("show_", 0) == 0) continue;
        if (is_report_parameter(table(), k)) continue;
        return true;
    }
    return false;
}

// Adds the conditions of the filters that are set, taking each text through `value`, so the same
// rules serve address parameters and stored preferences. An empty text or one that cannot be read
// adds no condition.
db::QueryCore ReportListView::apply_filters(
    const std::function<std::string(const std::string&)>& value, db::QueryCore rows) const {
    // Taken once, so that the durations of all columns are measured from the same moment.
    const db::DateTime now = db::now();
    for (const auto& c : table().columns) {
        switch (c.filter) {
            case FilterKind::Text: {
                std::string v = value(c.name + "_filter");
                if (v.empty()) break;
                // A filter declared for the column replaces the usual "contains" condition. It is
                // found by the column's name but is given the accessor to build its condition on.
                auto it = filter_kwargs.find(c.name);
                if (it != filter_kwargs.end())
                    rows.add(it->second(c.accessor, v));
                else
                    rows.add(db::Q(c.accessor + "__icontains", db::Value(v)));
                break;
            }
            case FilterKind::Integer: {
                const std::string v = value(c.name + "_filter");
                // Text that is no number adds nothing, and a filter declared for the column is not
                // called for it either.
                if (auto n = to_int(v)) {
                    auto it = filter_kwargs.find(c.name);
                    if (it != filter_kwargs.end())
                        rows.add(it->second(c.accessor, v));
                    else
                        rows.add(db::Q(c.accessor, db::Value(*n)));
                }
                break;
            }
            case FilterKind::MultiSelect: {
                std::string v = value(c.name + "_ms_filter");
                if (v.empty()) break;
                std::vector<db::Value> ids;
                std::string cur;
                // Blanks are dropped and entries that are no number are skipped, so "3, 7,x" asks
                // for 3 and 7. If no number is left, no condition is added.
                for (char ch : v + ",") {
                    if (ch == ',') {
                        if (auto n = to_int(cur)) ids.emplace_back(*n);
                        cur.clear();
                    } else if (ch != ' ') {
                        cur += ch;
                    }
                }
                if (!ids.empty()) rows.add(db::Q(c.accessor + "__in", std::move(ids)));
                break;
            }
            case FilterKind::DateTime:
            case FilterKind::Date: {
                if (auto t = to_time(value(c.name + "_start_filter")))
                    rows.add(db::Q(c.accessor + "__gte", db::Value(*t)));
                if (auto t = to_time(value(c.name + "_end_filter")))
                    rows.add(db::Q(c.accessor + "__lte", db::Value(*t)));
                auto d = to_int(value(c.name + "_duration_filter"));
                std::string period = value(c.name + "_duration_period_filter");
                // With 3600 at nine o'clock, "older" means before eight, "next" from nine to ten,
                // and any other period, an empty one included, from eight on. The limit is tested
                // here again because a value from the address has not passed through the form.
                // These conditions come on top of the start and end bounds.
                if (d && *d <= kMaxDuration) {
                    auto span = std::chrono::seconds(*d);
                    if (period == "older") {
                        rows.add(db::Q(c.accessor + "__lt", db::Value(now - span)));
                    } else if (period == "next") {
                        rows.add(db::Q(c.accessor + "__gte", db::Value(now)));
                        rows.add(db::Q(c.accessor + "__lte", db::Value(now + span)));
                    } else {
                        rows.add(db::Q(c.accessor + "__gte", db::Value(now - span)));
                    }
                }
                break;
            }
            case FilterKind::None:
                break;
        }
    }
    return rows;
}

namespace {

// Whether the query carries filter values (which then replace the stored ones).
bool has_filter_params(const Table& table, const http::QueryDict& params) {
    for (const auto& [k, v] : params.items()) {
        // These parameters choose the order, the page, the columns or the file and say nothing
        // about rows, so "?sort=name" leaves the stored filters in force. Any other name makes the
        // request replace all stored filters, even those it does not mention.
        if (k == "_" || k == "sort" || k == "page" || k.rfind("show_", 0) == 0) continue;
        if (is_report_parameter(table, k)) continue;
        return true;
    }
    return false;
}

}  // namespace

std::string ReportListView::filter_value(const Request& request, const PreferenceRecord& prefs,
                                         const std::string& name) const {
    // Makes the same choice of source as filterdata, so a hook that asks for a filter sees the one
    // applied to the rows. Once the address carries filters, a name it lacks reads as empty and
    // not as stored.
    if (has_filter_params(table(), request.GET)) return request.GET.get_or(name, "");
    return prefs.text(name);
}

db::QueryCore ReportListView::filterdata(const http::QueryDict& params, db::QueryCore rows,
                                         const PreferenceRecord& prefs) const {
    if (has_filter_params(table(), params))
        return apply_filters([&](const std::string& n) { return params.get_or(n, ""); },
                             std::move(rows));
    return apply_filters([&](const std::string& n) { return prefs.text(n); }, std::move(rows));
}

db::QueryCore ReportListView::base_rows(Request& request) const {
    db::QueryCore rows =
        get_queryset ? get_queryset(request) : db::QueryCore(*table().model, db::Database::get());
    // The condition that hides removed rows goes on the plain query alone; a page that brings its
    // own query decides for itself which rows to include.
    if (!get_queryset && table().model->soft_delete())
        rows.add(db::Q(table().model->soft_delete_field + "__isnull", db::Value(true)));
    // An absent parameter narrows nothing. One that is present but holds no positive key must not
    // fall back to the whole list, so it asks for a key out of an empty list, which no row has.
    for (const auto& key : key_filters) {
        auto given = request.GET.get(key);
        if (!given) continue;
        auto id = to_int(*given);
        if (id && *id > 0)
            rows.add(db::Q(key, db::Value(*id)));
        else
            rows.add(db::Q(table().model->pk().name + "__in", std::vector<db::Value>{}));
    }
    // The declared row scope always applies, whatever the page's own query.
    return scope::apply(request, std::move(rows));
}

db::QueryCore ReportListView::get_table_data(Request& request) const {
    // The filtered rows without order, columns or paging. BulkDeleteView counts and deletes from
    // this query, so the filters in its address must mean the same there as on the page.
    return filterdata(request.GET, base_rows(request), user_list_preferences(request));
}

namespace {

// The display type a request with filter parameters asks for.
json asked_display_type(const Request& request) {
    auto v = request.GET.get("display_type");
    if (v) {
        // A number is passed on as an integer, so that templates compare it like a stored type;
        // other text stays text, and an absent parameter gives null.
        if (auto n = to_int(*v)) return *n;
        return *v;
    }
    return nullptr;
}

json stored_display_type(const PreferenceRecord& prefs) {
    db::Value v = prefs.get("display_type");
    return db::is_null(v) ? json(nullptr) : json(db::value_to_int(v));
}

}  // namespace

json ReportListView::get_display_type(Request& request) const {
    if (has_filter_get_params_to_parse(request)) return asked_display_type(request);
    return stored_display_type(user_list_preferences(request));
}

namespace {

// The text a cell's rendered markup shows: tags stripped, the entities the markup escapes
// written as their characters, blanks around it dropped.
std::string markup_text(const std::string& markup) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},  {"&quot;", "\""},
        {"&#x27;", "'"}, {"&#39;", "'"}, {"&nbsp;", " "}};
    std::string out;
    bool tag = false;
    // Walks the markup once and drops what stands between angle brackets. An entity is replaced a
    // single time: the index moves past it, so an escaped ampersand followed by "lt;" comes out as
    // text and is not read as a second entity.
    for (std::size_t i = 0; i < markup.size(); ++i) {
        const char c = markup[i];
        if (c == '<') {
            tag = true;
        } else if (c == '>') {
            tag = false;
        } else if (!tag) {
            const auto* e =
                c != '&'
                    ? nullptr
                    : std::find_if(std::begin(entities), std::end(entities), [&](const auto& x) {
                          return markup.compare(i, std::strlen(x.first), x.first) == 0;
                      });
            if (e && e != std::end(entities)) {
                out += e->second;
                // The loop's own step covers one more character: for an entity of 5 characters the
                // index moves on by 4 here.
                i += std::strlen(e->first) - 1;
            } else {
                out += c;
            }
        }
    }
    const auto first = out.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(" \t\n") - first + 1);
}

std::string csv_cell(std::string out) {
    // A leading formula character would be run by spreadsheet programs.
    if (!out.empty() && std::string("=+-@").find(out[0]) != std::string::npos) out = "'" + out;
    // Tested after the apostrophe is added, so that the quotes enclose it as well: =1,2 becomes
    // "'=1,2". Quotes inside the cell are doubled.
    if (out.find_first_of(",\"\n\r") != std::string::npos) {
        std::string q = "\"";
        for (char c : out) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    }
    return out;
}

std::string cell_text(const db::Value& v) {
    if (db::is_null(v)) return "";
    if (std::holds_alternative<db::DateTime>(v)) return seconds_text(std::get<db::DateTime>(v));
    if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? "True" : "False";
    if (std::holds_alternative<double>(v)) return db::to_text(v);
    return db::value_to_string(v);
}

// The text of a column's cell that renders no markup of its own.
std::string cell_text(const Column& c, const db::Row& row) {
    // Values fetched for the page are appended to the row under the column's name, other values
    // stand under the accessor they were read by.
    const db::Value& v =
        row_value(row, c.page_values || c.request_page_values ? c.name : c.accessor);
    return db::is_null(v) ? c.null_text : cell_text(v);
}

// A row template compiled for the rows of one page: the text before the first row, between two
// rows and after the last, and a row's slots with the text between them (text[i] follows
// slots[i]). A slot's index is the value's place within its row.
struct CompiledRows {
    std::string head, join, tail;
    std::vector<std::string> text;
    std::vector<templates::SlotText::Slot> slots;
};

// Three is the fewest that shows two joins, the one between rows 0 and 1 and the one between rows
// 1 and 2, so that they can be compared.
constexpr std::size_t kProbeRows = 3;

// Renders the row template with kProbeRows rows of placeholders (`k` per row, row r holding
// r * k ... r * k + k - 1) and reads off the shape of one row. Nothing when the rows do not
// repeat the same text and slots: a template that tests or filters a row's values, numbers its
// rows or writes no value of a row renders every page through the engine.
std::optional<CompiledRows> compile_rows(const templates::Template& row_template,
                                         templates::Context& probe, std::size_t k) {
    auto st = templates::render_slots(row_template, probe);
    // The slots must divide evenly among the probe rows; a count that does not means that the rows
    // differ, and no slots at all means that there is nothing to repeat.
    if (!st || st->slots.empty() || st->slots.size() % kProbeRows) return std::nullopt;
    const std::size_t m = st->slots.size() / kProbeRows;
    CompiledRows out;
    for (std::size_t r = 0; r < kProbeRows; ++r) {
        for (std::size_t i = 0; i < m; ++i) {
            const auto& s = st->slots[r * m + i];
            const auto& first = st->slots[i];
            // A slot's index holds both its row and its place: with k = 4, index 6 is place 2 of
            // row 1. The slot must belong to the row in which it appears and repeat the place and
            // the escaping of the first row's slot.
            if (static_cast<std::size_t>(s.index) / k != r || s.index % k != first.index % k ||
                s.escaped != first.escaped)
                return std::nullopt;
            // text[r * m + i] stands in front of slot i of row r. For i = 0 that is the head or a
            // join, which is left to the comparison below.
            if (i && st->text[r * m + i] != st->text[i]) return std::nullopt;
        }
        if (r && r + 1 < kProbeRows && st->text[r * m] != st->text[(r + 1) * m])
            return std::nullopt;
    }
    out.head = st->text.front();
    out.join = st->text[m];
    out.tail = st->text.back();
    // These are the m - 1 pieces between the slots of the first row, which is why handle writes
    // text[i - 1] in front of slot i.
    out.text.assign(st->text.begin() + 1, st->text.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t i = 0; i < m; ++i)
        out.slots.push_back({static_cast<int>(st->slots[i].index % k), st->slots[i].escaped});
    return out;
}

// Row templates compiled once per shape and kept for the process: what compile_rows finds
// depends only on the template, the shown columns (names, headers, sort links), whether rows
// link, the empty text and escaping, all of which make the key. Keeping the template keeps its
// address from naming another one (a template changed on disk compiles to a new one).
class KeptRows {
  public:
    using Found = std::shared_ptr<const std::optional<CompiledRows>>;

    template <class Compile>
    Found get(const std::shared_ptr<const templates::Template>& tpl, const std::string& shape,
              Compile&& compile) {
        std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(tpl.get()));
        key += '\n';
        key += shape;
        {
            std::shared_lock lock(mutex_);
            if (auto it = kept_.find(key); it != kept_.end()) return it->second.rows;
        }
        // Compiled outside the lock, so two requests may do it at once; the first result stored
        // stays and the other request uses its own. A template that does not compile is kept as an
        // empty optional, so later pages go to the engine without probing again.
        Found rows = std::make_shared<const std::optional<CompiledRows>>(compile());
        std::lock_guard lock(mutex_);
        // Shapes are a handful per table; a bound keeps odd requests from piling up.
        if (kept_.size() >= kMaxShapes) kept_.clear();
        kept_.emplace(std::move(key), Entry{tpl, rows});
        return rows;
    }

  private:
    static constexpr std::size_t kMaxShapes = 512;
    struct Entry {
        std::shared_ptr<const templates::Template> tpl;
        Found rows;
    };
    // Every list request reads here and few write: readers share the lock.
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> kept_;
};

KeptRows& kept_rows() {
    static KeptRows kept;
    return kept;
}

// The preferences each user's list was last shown with by this process. A list page plans its
// first page's rows from them and sends that statement together with the read of the stored
// preferences (one wait on PostgreSQL); it keeps those rows only when the stored preferences
// read are the same, else plans and reads again. So a change made by another process or
// straight in the database shows at the next request, as before.
// Each copy is shared and never changed, so that a request takes it without copying it under
// the set's lock.
using LastPreferences = utils::KeptCopies<std::shared_ptr<const PreferenceRecord>>;

LastPreferences& last_preferences() {
    static LastPreferences kept;
    return kept;
}

std::string last_preferences_key(const ListPreferences& prefs, const db::Database& database,
                                 const std::string& user_id) {
    // The addresses tell lists and databases apart and mean something within this process alone,
    // as the set itself does. The user id comes last because it is free text, while the parts
    // before it are digits ended by a blank.
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&prefs));
    key += ' ';
    key += std::to_string(reinterpret_cast<std::uintptr_t>(&database));
    key += ' ';
    key += user_id;
    return key;
}

// The list's query with another page number (the filters and columns asked for stay).
std::string page_query(const http::QueryDict& params, long long page) {
    http::QueryDict q;
    // The old page number is dropped before the new one is added, so the link carries a single
    // one.
    for (const auto& [k, v] : params.items())
        if (k != "page") q.add(k, v);
    q.add("page", std::to_string(page));
    return "?" + q.urlencode();
}

Response login_redirect(const Request& request) {
    std::string login = request.app ? request.app->options().login_url : "/accounts/login/";
    return Response::redirect(http::redirect_to_login_url(request, login));
}

// The built-in confirmation page of a state-changing list action reached by a link.
// Cancel leads to `back`.
Response confirmation(Request& request, const std::string& template_name,
                      const std::string& question, long long count, const std::string& back) {
    // The form posts back to the address of the question itself, so the same view answers it and
    // goes on to act.
    std::string action = request.full_path();
    if (!template_name.empty() && request.app)
        return request.app->render(request, template_name,
                                   {{"count", count},
                                    {"action", action},
                                    {"question", question},
                                    {"query", request.query_string},
                                    {"cancel_url", back}});
    std::string token = http::get_csrf_token(request);
    return Response::html("<!DOCTYPE html><html><body><form method=\"post\" action=\"" +
                          escape_html(action) + "\"><p>" + escape_html(question) +
                          "</p><input type=\"hidden\" name=\"csrfmiddlewaretoken\" value=\"" +
                          escape_html(token) +
                          "\"><button type=\"submit\">Confirm</button></form></body></html>");
}

}  // namespace

// POST checks and saves the preference form, then redirects to the list with the saved values as
// parameters; a form with errors is shown again with status 400. GET and HEAD go on to the list:
// read the stored preferences, plan the query, then write either a CSV file of all its rows or one
// page. Other methods get 405, and a request without a user is sent to the login page.
Response ReportListView::handle(Request& request) const {
    if (!request.user) return login_redirect(request);
    const Table& t = table();
    const http::Application* app = request.app;
    const bool reading = request.method == "GET" || request.method == "HEAD";
    db::Database& prefs_db = db::Database::get();
    const bool remember = prefs_db.engine() == db::Engine::PostgreSQL;
    const std::string remembered = last_preferences_key(*preferences, prefs_db, request.user->id);
    PreferenceRecord prefs;
    // Requests that show the list read the preferences later, so that this read can travel
    // together with that of the rows.
    if (!reading) prefs = user_list_preferences(request);

    if (request.method == "POST") {
        forms::Form form = make_preference_form(*preferences, form_class, prefs);
        forms::Data data(request.POST.items().begin(), request.POST.items().end());
        form.bind(std::move(data));
        if (form.is_valid()) {
            apply_preference_form(*preferences, form, prefs);
            preferences->save(prefs);
            // The kept copy no longer matches what was just stored; planning from it would read
            // rows that are then thrown away.
            if (remember) last_preferences().forget(remembered);
            http::QueryDict q;
            for (const auto& f : preferences->meta().fields) {
                if (f.primary_key || f.name == "user" || f.name == "name" || f.name == "sort_field")
                    continue;
                std::string v = prefs.text(f.name);
                if (f.kind == db::FieldKind::Bool) {
                    // Hidden columns are left out of the address: once one show_ parameter is
                    // present, a column without its own is taken as hidden.
                    if (v == "true") q.add(f.name, "on");
                    continue;
                }
                if (!v.empty()) q.add(f.name, v);
            }
            return Response::redirect(app->reverse(success_url) + "?" + q.urlencode());
        }
        // No rows are read for a form with errors, so the list variable is given as empty markup.
        json vars = {{"form", form.to_template()}, {context_object_name, templates::safe("")}};
        return app->render(request, template_name, vars, 400);
    }
    if (!reading) return Response::text("Method not allowed", 405);

    // What the page reads, given the user's stored preferences: the sort (the parameter wins
    // and is remembered), the rows in their order, the shown columns and the rows per page.
    struct Plan {
        std::string sort;
        bool store_sort = false;
        db::QueryCore rows;
        std::vector<const Column*> shown;
        long long per_page = 1;
    };
    // Built once because the page may be planned twice, from the guess and from the stored
    // preferences. plan_for copies it, so one plan's conditions do not reach the other.
    const db::QueryCore unfiltered = base_rows(request);
    // Works from the request and the preferences it is given and stores nothing, so it can run on
    // a guess that may be dropped. A sort that should be remembered is reported through store_sort
    // and saved later.
    auto plan_for = [&](const PreferenceRecord& p) {
        Plan plan{
            request.GET.get_or("sort", ""), false, filterdata(request.GET, unfiltered, p), {}, 1};
        std::string& sort = plan.sort;
        db::QueryCore& rows = plan.rows;
        if (!sort.empty()) {
            std::string name = sort[0] == '-' ? sort.substr(1) : sort;
            // A sort by an unknown or fixed column is dropped and the stored sort takes over. A
            // valid one is saved when it differs from the stored one; "name" and "-name" count as
            // different.
            const Column* c = t.column(name);
            if (c && c->orderable)
                plan.store_sort = p.text("sort_field") != sort;
            else
                sort.clear();
        }
        if (sort.empty()) sort = p.text("sort_field");

        std::vector<std::string> order;
        if (!sort.empty()) {
            bool desc = sort[0] == '-';
            const Column* c = t.column(desc ? sort.substr(1) : sort);
            if (c && c->order_value) {
                // The computed value is registered with the query under the column's name, so that
                // the order can refer to it by that name.
                rows.add_order_value(c->name, c->order_value());
                order.push_back((desc ? "-" : "") + c->name);
            } else if (c) {
                // order_by may name several paths, joined by ",".
                std::stringstream paths(c->order_by.empty() ? c->accessor : c->order_by);
                // The direction applies to each path: a descending sort with order_by "rack,unit"
                // becomes "-rack", "-unit".
                for (std::string path; std::getline(paths, path, ',');)
                    if (!path.empty()) order.push_back((desc ? "-" : "") + path);
            }
        }
        if (order.empty()) {
            order = ordering;
            // A default order by a column that the database sorts by its own value.
            for (const auto& o : order) {
                const Column* c = t.column(!o.empty() && o[0] == '-' ? o.substr(1) : o);
                if (c && c->order_value) rows.add_order_value(c->name, c->order_value());
            }
        }
        // The key settles ties. Without it rows with equal values could change places between two
        // statements, and a row could turn up on two pages or on none.
        order.push_back(t.model->pk().name);
        rows.set_order(order);

        // Shown columns: the show_ parameters when any came, else the stored flags.
        bool show_params = false;
        for (const auto& [k, v] : request.GET.items())
            show_params = show_params || k.rfind("show_", 0) == 0;
        std::vector<std::string> excluded =
            get_exclusion_list ? get_exclusion_list(request.GET) : std::vector<std::string>{};
        for (const auto& c : t.columns) {
            // When show_ parameters came, a column without one is hidden, which is how an
            // unchecked box arrives. The exclusion list is applied after either source, so it wins
            // over both.
            bool on = show_params ? truthy_param(request.GET.get_or("show_" + c.name, ""))
                                  : p.show(c.name);
            if (on && std::find(excluded.begin(), excluded.end(), c.name) == excluded.end())
                plan.shown.push_back(&c);
        }

        // The parameter holds for this request and is not stored. It is kept between 1 and 1000:
        // p=5000 gives 1000 rows a page.
        if (auto n = to_int(request.GET.get_or("p", "")))
            plan.per_page = std::clamp<long long>(*n, 1, 1000);
        else
            plan.per_page = std::max<long long>(1, db::value_to_int(p.get("results_per_page")));
        return plan;
    };

    // The key goes first because add_page_values, row_values and ActionsColumn take it from the
    // front of the row. The accessors of hidden columns are read too, so a row filter or a
    // column's own markup finds them whatever the user shows.
    std::vector<std::string> fields{t.model->pk().name};
    for (const auto& c : t.columns) {
        fields.push_back(c.accessor);
        fields.insert(fields.end(), c.reads.begin(), c.reads.end());
    }
    if (!link_field.empty()) fields.push_back(link_field);

    const std::string report = report_name(t, request);
    const long long asked = asked_page(request);
    // The first page's rows read with the stored preferences, when planned from the ones last
    // shown and those are still stored.
    std::optional<std::vector<db::Row>> first_rows;
    std::optional<Plan> planned;
    std::shared_ptr<const PreferenceRecord> guess;
    // Rows are read ahead for the first page alone. A CSV file and a row filter need all rows, a
    // later page needs the count before its offset is known, and the two statements can share a
    // batch when they go to the same database.
    if (remember && report.empty() && asked <= 1 && !row_filter &&
        &unfiltered.database() == &prefs_db)
        if (auto kept = last_preferences().find(remembered)) guess = std::move(*kept);
    // The stored preferences, read by themselves or with the rows planned from the guess.
    const db::ModelMeta& m = preferences->meta();
    const std::int64_t uid = preference_user(request.user->id);
    std::vector<db::Value> prefs_params;
    const std::string prefs_sql =
        preference_query(m, prefs_db, uid, "default").select_sql(prefs_params);
    auto obj = m.make();
    bool found = false;
    // The batch holds the addresses of the statement texts and parameters, and its callbacks write
    // to variables of this function. They all have to stay in place until the batch has run.
    std::vector<db::Database::Lease::Batched> batch{
        {&prefs_sql, &prefs_params, [&](const std::vector<db::Value>& row) {
             db::fill_record(m, obj.get(), row);
             found = true;
         }}};
    std::optional<Plan> guessed;
    std::optional<db::QueryCore::ValuesStatement> rows_sql;
    std::vector<db::Row> rows_read;
    if (guess) {
        guessed = plan_for(*guess);
        // A copy takes the limit, so that guessed->rows stays unlimited for the count that may
        // follow. One row more than fits is read, as further down for a page without a guess.
        db::QueryCore first = guessed->rows;
        first.set_limit(guessed->per_page + 1, 0);
        rows_sql = first.values_statement(fields);
        batch.push_back({&rows_sql->sql, &rows_sql->params, [&](const std::vector<db::Value>& row) {
                             rows_read.push_back(rows_sql->row(row));
                         }});
    }
    {
        db::Database::Lease lease(prefs_db);
        lease.for_each_prepared_batch(batch);
    }
    prefs = found_or_created(m, std::move(obj), found, uid, "default", prefs_db);
    // The stored preferences are the ones kept: the kept copy stands as it is.
    const bool as_kept = guess && found && prefs.values == guess->values;
    if (as_kept) {
        planned = std::move(guessed);
        first_rows = std::move(rows_read);
    }
    if (!planned) planned = plan_for(prefs);
    // Kept as the database answers it, so that the next request's read compares equal: a record
    // this request creates or changes is read again first.
    const bool stored_as_read = found;
    if (planned->store_sort) {
        // The new sort also goes into the record at hand, so a row filter called later in this
        // request sees it.
        prefs.values["sort_field"] = planned->sort;
        preferences->save(prefs);
    }
    if (remember) {
        if (stored_as_read && !planned->store_sort) {
            if (!as_kept)
                last_preferences().put(remembered, std::make_shared<const PreferenceRecord>(prefs));
        } else
            last_preferences().forget(remembered);
    }
    const std::string& sort = planned->sort;
    db::QueryCore& rows = planned->rows;
    const std::vector<const Column*>& shown = planned->shown;

    // A CSV cell is the text the page shows: a column's own markup as its text, else the value.
    auto cell = [&](const Column& c, const db::Row& row) {
        return c.render ? markup_text(c.render(row, request)) : cell_text(c, row);
    };
    // The values the page's query adds: one read per column for all the rows at hand.
    auto add_page_values = [&](std::vector<db::Row>& list) {
        std::vector<std::int64_t> keys;
        for (const auto& row : list) keys.push_back(db::value_to_int(row.front().second));
        // Values are fetched for shown columns alone and matched to the rows by key. A key without
        // a value gets null, which cell_text writes as the column's null text, and without rows
        // the column's function is not called.
        for (const Column* c : shown) {
            if (!c->page_values && !c->request_page_values) continue;
            auto values = keys.empty()     ? std::map<std::int64_t, db::Value>{}
                          : c->page_values ? c->page_values(keys)
                                           : c->request_page_values(keys, request);
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto it = values.find(keys[i]);
                list[i].emplace_back(c->name, it == values.end() ? db::Value() : it->second);
            }
        }
    };

    // A row filter tests rows already read, which the database cannot count or page. So where keep
    // is set, all rows are read first and the counting and cutting happen here.
    const std::function<bool(const db::Row&)> keep =
        row_filter ? row_filter(request, prefs) : nullptr;

    if (const std::string& name = report; !name.empty()) {
        std::string csv;
        for (std::size_t i = 0; i < shown.size(); ++i)
            csv += (i ? "," : "") + csv_cell(header_of(t, *shown[i]));
        csv += "\r\n";
        auto all_rows = rows.values(fields);
        // Rows are dropped before the page values are fetched, so that nothing is read for rows
        // that are not written.
        if (keep) std::erase_if(all_rows, [&](const db::Row& row) { return !keep(row); });
        add_page_values(all_rows);
        for (const auto& row : all_rows) {
            for (std::size_t i = 0; i < shown.size(); ++i)
                csv += (i ? "," : "") + csv_cell(cell(*shown[i], row));
            csv += "\r\n";
        }
        Response r = Response::text(csv);
        r.content_type = "text/csv";
        std::string safe_name;
        // The name comes from the address and goes into a header, so characters other than
        // letters, digits, "_" and "-" are replaced: "my list/1" becomes my_list_1.
        for (char ch : name)
            safe_name +=
                (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-') ? ch : '_';
        r.set_header("Content-Disposition", "attachment; filename=\"" + safe_name + ".csv\"");
        return r;
    }

    const long long per_page = planned->per_page;
    // The first page usually holds every row: reading one row more than fits tells whether
    // the count needs a statement of its own.
    std::vector<db::Row> page_rows;
    long long count = 0, page = 1;
    if (keep) {
        page_rows = rows.values(fields);
        std::erase_if(page_rows, [&](const db::Row& row) { return !keep(row); });
        count = static_cast<long long>(page_rows.size());
        const PageSpan span = page_span(count, per_page, asked);
        // The page asked for has been cut to the last one that exists before the rows ahead of it
        // are erased.
        page = span.number;
        page_rows.erase(page_rows.begin(),
                        page_rows.begin() + std::min<long long>(span.offset(), count));
        if (static_cast<long long>(page_rows.size()) > per_page)
            page_rows.resize(static_cast<std::size_t>(per_page));
    } else if (asked <= 1) {
        if (first_rows) {
            page_rows = std::move(*first_rows);
        } else {
            db::QueryCore first = rows;
            first.set_limit(per_page + 1, 0);
            page_rows = first.values(fields);
        }
        count = static_cast<long long>(page_rows.size());
        // At 25 rows a page up to 26 are read. With 26 there is a further page, so the extra row
        // goes and the database is asked for the count; with 25 or fewer the rows at hand are the
        // count.
        if (count > per_page) {
            page_rows.pop_back();
            count = rows.count();
        }
    } else {
        // The count comes first here: the page number is cut to the last page, and the offset is
        // worked out from the result.
        count = rows.count();
        page = page_span(count, per_page, asked).number;
        rows.set_limit(per_page, (page - 1) * per_page);
        page_rows = rows.values(fields);
    }
    add_page_values(page_rows);
    const long long pages = page_span(count, per_page, page).pages;

    // The markup comes from the table's row template; cells go in as text (escaped there)
    // unless a column renders trusted markup of its own.
    const std::string& link = link_route.empty() ? t.link_route : link_route;
    json columns = json::array();
    // The header link turns the order round: sorted by "name" it offers "-name", otherwise "name".
    // A column that cannot be sorted gets null.
    for (const Column* c : shown)
        columns.push_back({{"name", c->name},
                           {"header", header_of(t, *c)},
                           {"sort", c->orderable ? json(sort == c->name ? "-" + c->name : c->name)
                                                 : json(nullptr)}});
    const std::string& row_template =
        !t.template_name.empty() ? t.template_name
                                 : (link.empty() ? "tablenolink.html" : "tablelinkid.html");
    auto compiled = app->engine().get_template(row_template);
    // A row's values by slot: its key, its address (when rows link), then the shown cells; a
    // cell that renders its own markup is trusted.
    const std::size_t k = 2 + shown.size();
    auto row_values = [&](const db::Row& row, std::vector<std::string>& values,
                          std::vector<char>& markup) {
        values.resize(k);
        markup.assign(k, 0);
        values[0] = db::to_text(row.front().second);
        // The address is built from the link field's value where one is declared, else from the
        // key. Without a route slot 1 stays empty and row_json leaves the address out.
        if (!link.empty())
            values[1] = app->reverse(
                link, {link_field.empty() ? values[0] : db::to_text(row_value(row, link_field))});
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const Column& c = *shown[i];
            if (c.render) {
                // Text from a render function goes into the page unescaped, so the function itself
                // must escape the values it writes.
                values[2 + i] = c.render(row, request);
                markup[2 + i] = 1;
            } else {
                values[2 + i] = cell_text(c, row);
            }
        }
    };
    // Builds both the probe rows and the rows given to the engine, so the template sees the same
    // names in both. `value` turns a slot number into a placeholder in the one case and into the
    // cell in the other.
    auto row_json = [&](auto&& value) {
        json r = json::object();
        if (!shown.empty()) {
            r["first"] = value(2);
            json rest = json::array();
            for (std::size_t i = 1; i < shown.size(); ++i) rest.push_back(value(2 + i));
            r["rest"] = std::move(rest);
        }
        if (!link.empty()) r["url"] = value(1);
        r["pk"] = value(0);
        return r;
    };
    auto table_context = [&](json rows) {
        templates::Context c(
            json{{"columns", columns}, {"rows", std::move(rows)}, {"empty_text", t.empty_text}});
        c.autoescape = app->engine().options().autoescape;
        return c;
    };
    std::string html;
    KeptRows::Found kept;
    if (!page_rows.empty()) {
        // The column list contains the sort links, so the same table sorted another way is a shape
        // of its own.
        std::string shape = columns.dump();
        shape += link.empty() ? "\nplain\n" : "\nlinked\n";
        shape += app->engine().options().autoescape ? "escaped\n" : "raw\n";
        shape += t.empty_text;
        kept = kept_rows().get(compiled, shape, [&] {
            json probe = json::array();
            // With 3 columns shown k is 5, and row 2 gets the placeholders 10 to 14, the numbering
            // that compile_rows takes apart again.
            for (std::size_t r = 0; r < kProbeRows; ++r)
                probe.push_back(row_json([&](std::size_t slot) {
                    return templates::slot(static_cast<int>(r * k + slot));
                }));
            auto context = table_context(std::move(probe));
            return compile_rows(*compiled, context, k);
        });
    }
    // Null when the page has no rows or when the template does not compile; in both cases the
    // engine renders the table.
    const CompiledRows* fixed = kept && *kept ? &**kept : nullptr;
    if (fixed) {
        // The row template compiled to fixed text and slots: each row is written straight
        // from its values, without a template value per row.
        html.reserve(fixed->head.size() + fixed->tail.size() + page_rows.size() * 256);
        html += fixed->head;
        std::vector<std::string> values;
        std::vector<char> markup;
        for (std::size_t r = 0; r < page_rows.size(); ++r) {
            row_values(page_rows[r], values, markup);
            if (r) html += fixed->join;
            for (std::size_t i = 0; i < fixed->slots.size(); ++i) {
                if (i) html += fixed->text[i - 1];
                const auto& s = fixed->slots[i];
                // A cell is escaped when the template escapes at that place and the column did not
                // render it as markup, the same outcome as the engine reaches with safe values in
                // the other branch.
                if (s.escaped && !markup[s.index])
                    templates::append_escaped(html, values[s.index]);
                else
                    html += values[s.index];
            }
        }
        html += fixed->tail;
    } else {
        json body = json::array();
        body.get_ref<json::array_t&>().reserve(page_rows.size());
        std::vector<std::string> values;
        std::vector<char> markup;
        for (const auto& row : page_rows) {
            row_values(row, values, markup);
            body.push_back(row_json([&](std::size_t slot) {
                return markup[slot] ? templates::safe(values[slot]) : json(values[slot]);
            }));
        }
        auto context = table_context(std::move(body));
        html = compiled->render(context);
    }

    json vars = {
        {context_object_name, templates::safe(html)},
        {"page",
         {{"number", page},
          {"num_pages", pages},
          {"count", count},
          {"per_page", per_page},
          {"previous", page > 1 ? json(page_query(request.GET, page - 1)) : json(nullptr)},
          {"next", page < pages ? json(page_query(request.GET, page + 1)) : json(nullptr)}}},
        {"sort", sort},
        {"mayAdd", mayAdd},
        {"report_parameter", t.param_report.empty() ? t.param_export : t.param_report}};
    // The preferences this request read, not a second read of them.
    if (include_display_type)
        vars["displayType"] = has_filter_get_params_to_parse(request) ? asked_display_type(request)
                                                                      : stored_display_type(prefs);
    if (include_user) vars["list_user"] = request.user->username;
    // Runs after the variables above are set, so a page can replace them as well as add its own.
    if (get_context_data) get_context_data(request, vars);
    // The preference form is kept between requests and read where it is kept, unless the
    // page's own variables name a form of their own.
    if (vars.contains("form")) return app->render(request, template_name, std::move(vars));
    return app->render(request, template_name, std::move(vars),
                       {{"form", preference_form_template(*preferences, form_class, prefs)}});
}

// GET shows how many rows would go and asks; POST deletes and returns to the list with a message.
// The question hands over no keys: POST selects the rows anew by the filters in its own address,
// so it acts on what matches at that moment.
Response BulkDeleteView::handle(Request& request) const {
    if (!request.user) return login_redirect(request);
    db::QueryCore rows = list->get_table_data(request);
    const std::string back = request.app->reverse(list->success_url);
    if (request.method != "POST") {
        long long n = rows.count();
        // Back to the rows as they were chosen.
        return confirmation(
            request, template_name, "Delete the " + std::to_string(n) + " displayed items?", n,
            request.query_string.empty() ? back : back + "?" + request.query_string);
    }
    std::vector<std::int64_t> ids = rows.ids();
    if (ids.empty()) return Response::redirect(back);
    // Act on exactly the rows counted.
    db::QueryCore chosen(rows.meta(), rows.database());
    std::vector<db::Value> idv(ids.begin(), ids.end());
    chosen.add(db::Q(rows.meta().pk().name + "__in", std::move(idv)));
    try {
        std::pair<long long, db::DateTime> result;
        if (bulk_delete) {
            result = bulk_delete(*request.user, chosen);
        } else {
            db::DeleteResult r = chosen.remove(false);
            result = {r.count, r.removal_time};
        }
        std::string link;
        if (!undelete_url.empty()) {
            // The fraction of the second from 0 to 999999, which seconds_text cuts off. A time
            // before the epoch leaves a negative remainder, so a million is added to it.
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              result.second.time_since_epoch())
                              .count() %
                          1000000;
            if (micros < 0) micros += 1000000;
            link = " <a href=\"" + escape_html(request.app->reverse(undelete_url)) +
                   "?removalDate=" + http::percent_encode(seconds_text(result.second)) +
                   "&amp;removalMicro=" + std::to_string(micros) + "\">Undo</a>";
        }
        // The "safe" tag goes along when the message contains the undo link, since it is then
        // markup; without the link the message is plain text.
        if (result.first == 0) {
            http::warning(request, "Unable to delete displayed items." + link,
                          link.empty() ? "" : "safe");
        } else {
            http::success(request,
                          "Successfully deleted " + std::to_string(result.first) +
                              (result.first == 1 ? " item" : " items") + link,
                          link.empty() ? "" : "safe");
            // A count that differs from the number of chosen keys, such as 7 for 8, means that
            // some rows changed between the selection and the removal.
            if (result.first != static_cast<long long>(ids.size()))
                http::warning(request, "There was a conflict deleting some displayed items");
        }
    } catch (const std::exception& e) {
        // The cause goes to the log; the user gets a general message and is returned to the list
        // like after a success.
        if (request.app) request.app->logger()->error("bulk delete failed: {}", e.what());
        http::error(request, "Failed to delete all items");
    }
    return Response::redirect(back);
}

// Restores what one bulk deletion removed, found by its removal time alone: the undo link gives
// the second and its fraction. GET asks first and POST restores. A link without a readable time
// leads back to the list and changes nothing.
Response UndoBulkDeleteView::handle(Request& request) const {
    if (!request.user) return login_redirect(request);
    const Table& t = list->table();
    const std::string back = request.app->reverse(list->success_url);
    auto when = to_time(request.GET.get_or("removalDate", ""));
    if (!when) return Response::redirect(back);
    // The upper bound is not included. Without a fraction the window is the whole second; with
    // removalMicro 250000 it is the single microsecond that starts a quarter of a second in, so
    // other removals of that second stay out.
    db::DateTime lo = *when, hi = *when + std::chrono::seconds(1);
    if (auto micro = to_int(request.GET.get_or("removalMicro", "")); micro && *micro < 1000000) {
        lo = *when + std::chrono::microseconds(*micro);
        hi = lo + std::chrono::microseconds(1);
    }
    // Unlike base_rows, the plain query has no condition against removed rows, since these are the
    // ones sought. The request's row scope still applies, so a row outside it is neither counted
    // nor restored.
    db::QueryCore rows =
        scope::apply(request, get_queryset ? get_queryset(request)
                                           : db::QueryCore(*t.model, db::Database::get()));
    const std::string removal = t.model->removal_field().name;
    rows.add(db::Q(removal + "__gte", db::Value(lo)));
    rows.add(db::Q(removal + "__lt", db::Value(hi)));
    if (request.method != "POST") {
        long long n = rows.count();
        return confirmation(request, template_name,
                            "Restore the " + std::to_string(n) + " removed items?", n, back);
    }
    // Emptying the removal time is what restores a row: the list's plain query takes the rows
    // whose soft-delete field is null.
    rows.update({{removal, db::Value{}}});
    return Response::redirect(back);
}

}  // namespace kestrane::framework::tables
