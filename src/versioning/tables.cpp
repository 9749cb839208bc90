/*
 * Builds the available-updates list once and hands the same object to every caller. The
 * declaration ties each column to a field, to the extra fields its cell reads and, where needed,
 * to a cell function or a per-page count. For a request the query first drops removed versions and
 * two products, then narrows by the user's display type; the cell functions turn the resulting
 * rows into HTML, so they escape the stored text they put into it.
 */
#include "versioning/tables.hpp"

#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "versioning/models.hpp"
#include "versioning/queries.hpp"
#include "versioning/usage.hpp"

namespace kestrane::versioning {

namespace {

namespace tables = framework::tables;
namespace http = framework::http;
namespace views = framework::views;
namespace forms = framework::forms;
using framework::templates::escape_html;
using tables::Column;

// Reads null as 0, so a version whose "recommended" is null is treated as not recommended.
std::int64_t int_of(const db::Row& row, const std::string& name) {
    const db::Value& v = tables::row_value(row, name);
    return db::is_null(v) ? 0 : db::value_to_int(v);
}

// Each key starts at 0 and is then overwritten by what version_use_counts returns, so a version it
// leaves out still gets a 0 on the page.
std::map<std::int64_t, db::Value> page_counts(const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, db::Value> out;
    for (auto k : keys) out[k] = db::Value(std::int64_t{0});
    for (const auto& [k, n] : version_use_counts(db::Database::get(), keys)) out[k] = db::Value(n);
    return out;
}

// An address the page may offer as a link: only http and https, so that a manifest cannot
// put a script address behind the download icon.
bool web_address(const std::string& link) {
    auto starts = [&](const char* scheme) {
        const std::string s(scheme);
        if (link.size() <= s.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(link[i])) != s[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

std::string version_cell(const db::Row& row, const http::Request&) {
    std::string text = escape_html(db::to_text(tables::row_value(row, "name")));
    if (int_of(row, "recommended")) text += " (Recommended)";
    return text;
}

// The fixed display name wins over the name stored in the database, which is used just for
// products outside that table.
std::string product_cell(const db::Row& row, const http::Request&) {
    auto it = ProductTypesDisplayNames().find(int_of(row, "product"));
    if (it != ProductTypesDisplayNames().end()) return escape_html(it->second);
    return escape_html(db::to_text(tables::row_value(row, "product__name")));
}

std::string action_cell(const db::Row& row, const http::Request& request) {
    std::string out;
    const std::string link = db::to_text(tables::row_value(row, "downloadLink"));
    if (web_address(link))
        out += "<a class=\"download-installer\" href=\"" + escape_html(link) +
               "\" title=\"Download Installer\"><i class=\"bi bi-download icon-download\"></i></a>"
               "&nbsp;";
    // "action_link" holds the use count here, not the id the column is declared on, because
    // page_values replaces it. The link needs the application to build its route, so a request
    // without one gets no removal link.
    if (!int_of(row, "recommended") && int_of(row, "action_link") == 0 && request.app)
        out += "<a class=\"remove-version\" href=\"" +
               escape_html(request.app->reverse("removeversion",
                                                {db::to_text(tables::row_value(row, "id"))})) +
               "\" title=\"Delete version record\"><i class=\"bi bi-trash icon-trash\"></i></a>";
    return out;
}

// The versions whose use count is `n` (0: those nobody uses).
db::Q use_count_is(std::int64_t n) {
    db::Database& d = db::Database::get();
    // Zero is answered by negating the in-use condition rather than from the counts, and a
    // negative number is treated as zero.
    if (n <= 0) return ~in_use_condition(d);
    std::vector<db::Value> ids;
    for (const auto& [id, count] : version_use_counts(d))
        if (count == n) ids.emplace_back(id);
    // When no version has that count the id list is empty, and the filter matches no row.
    return db::Q("id__in", std::move(ids));
}

std::shared_ptr<tables::ReportListView> declare() {
    // The models are registered before the declarations below refer to them by text such as
    // "versioning.DisplayType".
    register_models();
    DisplayType::meta();
    Column name = tables::TextFilterableColumn("name", "name", true, "name",
                                               "versioning.ProductVersion.name");
    name.header = "version";
    // The cell function reads this field besides the column's own, so it has to be listed here to
    // be in the row; the product and action columns do the same.
    name.reads = {"recommended"};
    name.render = version_cell;
    // By the version's numbers (9.12 before 10.2), in the page's statement.
    name.order_value = [] { return db::version_order("name"); };
    Column product = tables::TextFilterableColumn("product_name", "product__name", true,
                                                  "product__name", "versioning.Product.name");
    product.header = "product";
    product.reads = {"product"};
    product.render = product_cell;
    Column platform = tables::TextFilterableColumn("platform_name", "platform__name", true,
                                                   "platform__name", "versioning.Platform.name");
    platform.header = "platform";
    Column build = tables::DateTimeFilterableColumn("buildDate");
    build.header = "build date";
    Column rbk = tables::DateFilterableColumn("rbkDate");
    rbk.header = "RBK date";
    // Counted per page of rows, sorted by the same count inside the list's query.
    Column count = tables::IntegerFilterableColumn("productCount", "id");
    count.header = "product count";
    count.number_filter = true;
    // The column is declared on "id", so the keys passed to page_counts are version ids and the
    // cell shows the count in their place.
    count.page_values = page_counts;
    count.order_value = [] { return product_count_order(db::Database::get()); };
    Column actions = tables::IntegerFilterableColumn("action_link", "id");
    actions.header = "actions";
    actions.number_filter = true;
    actions.orderable = false;
    actions.reads = {"downloadLink", "recommended"};
    // The same counts under this column's name, where action_cell looks to decide whether the
    // version may be removed.
    actions.page_values = page_counts;
    actions.render = action_cell;

    auto list =
        views::table_list({.meta = &ProductVersion::meta(),
                           .name = "productversion",
                           .columns = {name, product, platform, build, rbk, count, actions},
                           .ordering = {"-name", "product__name", "platform__name"},
                           .preferences = {.module_name = "AvailableUpdatesPreferences",
                                           .user_model = "organization.EnterpriseUser"},
                           .empty_text = "No versions found",
                           .default_off = {"buildDate", "rbkDate"},
                           .display_type = tables::DisplayType{.required = true,
                                                               .model = "versioning.DisplayType",
                                                               .default_id = DISPLAY_RUNNING},
                           .report_parameter = "availableupdates",
                           .row_template = "tablelinkid.html"});
    list->link_route = AVAILABLE_UPDATE_ROUTE;
    list->success_url = AVAILABLE_UPDATES_LIST_ROUTE;
    list->include_display_type = true;
    list->filter_kwargs["productCount"] = [](const std::string&, const std::string& value) {
        return use_count_is(std::stoll(value));
    };
    // The column of links has no filter of its own.
    list->filter_kwargs["action_link"] = [](const std::string&, const std::string&) {
        return db::Q();
    };
    std::vector<forms::Choice> choices;
    for (const auto& t : VersionDisplayType().values())
        choices.push_back(forms::Choice{forms::Value(t.id), t.name});
    list->form_class = tables::BaseListPreferencesForm({{"DISPLAY_TYPE_CHOICES", choices}});
    // A plain pointer, because the function below is stored in the list itself: a shared pointer
    // captured there would keep the list alive for ever. It stays valid as long as the list that
    // owns the function.
    const tables::ReportListView* self = list.get();
    list->get_queryset = [self](http::Request& request) {
        db::QueryCore rows(ProductVersion::meta(), db::Database::get());
        rows.add(db::Q("removalDate__isnull", db::Value(true)));
        rows.add(~db::Q("product__in",
                        std::vector<db::Value>{db::Value(CAMERA_FIRMWARE), db::Value(KTR)}));
        const tables::json type = self->get_display_type(request);
        // A display type that is not an integer becomes -1, which matches none of the known types
        // and so ends in the empty id list below.
        const std::int64_t shown = type.is_number_integer() ? type.get<std::int64_t>() : -1;
        if (shown == DISPLAY_RUNNING)
            rows.add(in_use_condition(db::Database::get()));
        else if (shown == DISPLAY_RECOMMENDED)
            rows.add(db::Q("recommended", db::Value(std::int64_t{1})));
        else if (shown != DISPLAY_ALL)
            rows.add(db::Q("id__in", std::vector<db::Value>{}));
        return rows;
    };
    return list;
}

}  // namespace

std::shared_ptr<tables::ReportListView> available_updates_list() {
    // The first call builds the list, and the language makes concurrent first calls wait for it;
    // later calls return the same pointer.
    static const std::shared_ptr<tables::ReportListView> list = declare();
    return list;
}

// The preference record is generated with the list, so asking for it builds the list if that has
// not happened yet.
const db::ModelMeta& AvailableUpdatesPreferences() {
    return available_updates_list()->preferences->meta();
}

}  // namespace kestrane::versioning
