// views_bench [iterations]: one SQLite table of 100 devices, each with a site and an owner, shown
// as a list page in one process: the generic model list (list-table framework: stored
// preferences, filters, sorting, paging, the declared scope) at "/devices/"; a hand-written
// handler at "/rawprefs/devices/" that runs the one joined query itself, reads the preferences
// and writes the same page (the benchmark stops unless both answer the same bytes); and the same
// handler without the preference read and form at "/raw/devices/". They are called in turn
// through the application (middleware-free); prints the median time per page of each and the
// ratios.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>

#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/menu_extras.hpp"
#include "framework/views/model_views.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace tables = kestrane::framework::tables;
namespace templates = kestrane::framework::templates;
namespace views = kestrane::framework::views;
namespace scope = kestrane::framework::scope;
namespace fs = std::filesystem;

struct Site {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta() {
        static auto m = db::ModelBuilder<Site>("fleet", "Site")
                            .auto_id(&Site::id)
                            .char_field(&Site::name, "name", 60)
                            .build();
        return *m;
    }
};
struct Owner {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta() {
        static auto m = db::ModelBuilder<Owner>("fleet", "Owner")
                            .auto_id(&Owner::id)
                            .char_field(&Owner::name, "name", 60)
                            .build();
        return *m;
    }
};
struct Device {
    std::int64_t id = 0;
    std::string name;
    std::int64_t site_id = 0, owner_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            Site::meta();
            Owner::meta();
            return db::ModelBuilder<Device>("fleet", "Device")
                .auto_id(&Device::id)
                .char_field(&Device::name, "name", 60)
                .foreign_key(&Device::site_id, "site", "fleet.Site", db::OnDelete::Cascade)
                .foreign_key(&Device::owner_id, "owner", "fleet.Owner", db::OnDelete::Cascade)
                .build();
        }();
        return *m;
    }
};

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    fs::path dir = fs::temp_directory_path() / ("kn-bench-views-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    db::DatabaseConfig cfg{.backend = "sqlite3",
                           .connection_string = "db=" + (dir / "fleet.db").string(),
                           .engine = db::Engine::SQLite};
    auto database = std::make_shared<db::Database>(cfg, logger);
    db::Database::set_default(database);

    auto table = std::make_shared<tables::Table>();
    table->path = "fleet.tables.DeviceTable";
    table->model = &Device::meta();
    table->columns = {tables::PriorityTextFilterableColumn(1, "name"),
                      tables::PriorityTextFilterableColumn(2, "site", "site__name"),
                      tables::PriorityTextFilterableColumn(3, "owner", "owner__name")};
    table->link_route = "device_detail";
    tables::register_table(table);
    auto list = std::make_shared<tables::ReportListView>();
    list->preferences = std::make_shared<tables::ListPreferences>(
        tables::PrefMeta{.table_cls = table->path, .module_name = "DeviceListPreferences"});
    list->success_url = "device_list";
    list->template_name = "views/model_list.html";
    for (const db::ModelMeta* m : {&Site::meta(), &Owner::meta(), &Device::meta()})
        for (const auto& sql : database->dialect().create_table(m->table_def()))
            database->execute(sql);
    for (const auto& sql : list->preferences->create_table_sql(*database)) database->execute(sql);
    db::atomic([] {
        for (int i = 1; i <= 10; ++i) {
            Site s{0, "site " + std::to_string(i)};
            Owner o{0, "owner " + std::to_string(i)};
            db::save(s);
            db::save(o);
        }
        for (int i = 1; i <= 100; ++i) {
            Device d{0, "device " + std::to_string(i), 1 + i % 10, 1 + (i * 7) % 10};
            db::save(d);
        }
    });
    // Every device belongs to the one tenant of this benchmark: a scope that narrows nothing
    // would not be measured fairly, so it filters on a condition every row meets.
    scope::declare(Device::meta(), [](const http::Request&, db::QueryCore q) {
        q.add(db::Q("id__gt", db::Value(std::int64_t{0})));
        return q;
    });
    scope::declare_unscoped(Site::meta(), "benchmark reference data");

    auto engine =
        std::make_shared<templates::Engine>(templates::EngineOptions{.dirs = {KN_TEMPLATE_DIR}});
    views::add_shell_libraries(*engine);
    http::Application app(http::AppOptions{}, logger, engine);
    auto& r = app.router();
    r.add(
        "", [](http::Request&) { return http::Response::text(""); }, "home");
    r.add(
        "static/<path:path>", [](http::Request&) { return http::Response::text(""); }, "static");
    r.add(
        "login/", [](http::Request&) { return http::Response::text(""); }, "login");
    r.add(
        "logout/", [](http::Request&) { return http::Response::text(""); }, "logout");
    auto pages = std::make_shared<views::ModelPages>();
    pages->meta = &Device::meta();
    pages->prefix = "devices/";
    pages->name = "device";
    pages->verbose_name = "device";
    pages->title_field = "name";
    pages->list = list;
    views::install(app, pages);

    // The same page by hand: one joined query and the same markup written directly, into the
    // same page template. With `with_preferences` it also reads the user's stored list
    // preferences and shows their form, as the generic list does: that page is the same page,
    // byte for byte (checked below); without, the preference form is left out.
    auto raw_page = [&app, list](http::Request& req, bool with_preferences) {
        db::QueryCore rows(Device::meta(), db::Database::get());
        rows = scope::apply(req, std::move(rows));
        rows.set_order({"id"});
        rows.set_limit(101, 0);
        std::string html =
            "<table class=\"table table-vcenter card-table\"><thead><tr><th "
            "data-column=\"name\"><a href=\"?sort=name\">name</a></th><th "
            "data-column=\"site\"><a href=\"?sort=site\">name</a></th><th "
            "data-column=\"owner\"><a href=\"?sort=owner\">name</a></th></tr></thead><tbody>\n";
        long long count = 0;
        for (const auto& row : rows.values({"id", "name", "site__name", "owner__name"})) {
            if (++count > 100) break;
            const std::string pk = db::to_text(row[0].second);
            html += "<tr data-pk=\"" + pk + "\"><td><a href=\"" +
                    templates::escape_html(app.reverse("device_detail", {pk})) + "\">" +
                    templates::escape_html(db::to_text(row[1].second)) + "</a></td><td>" +
                    templates::escape_html(db::to_text(row[2].second)) + "</td><td>" +
                    templates::escape_html(db::to_text(row[3].second)) + "</td></tr>\n";
        }
        html += "</tbody></table>\n";
        nlohmann::json vars = {{"table", templates::safe(html)},
                               {"list_title", "Devices"},
                               {"verbose_name_plural", "devices"},
                               {"add_url", app.reverse("device_add")},
                               {"page", {{"number", 1}, {"num_pages", 1}, {"count", count}}}};
        if (with_preferences) {
            auto prefs = list->user_list_preferences(req);
            vars["form"] = tables::make_preference_form(*list->preferences, list->form_class, prefs)
                               .to_template();
        }
        return app.render(req, "views/model_list.html", vars);
    };
    r.add("raw/devices/", [raw_page](http::Request& req) { return raw_page(req, false); });
    r.add("rawprefs/devices/", [raw_page](http::Request& req) { return raw_page(req, true); });

    auto request = [](const std::string& path) {
        http::Request req;
        req.method = "GET";
        req.path = path;
        req.GET.add("p", "100");  // the generic list's page size; the raw page ignores it
        req.user = http::AuthUser{"1", "bench", true, true, true, {}};
        return req;
    };
    auto call = [&](const std::string& path) {
        http::Request req = request(path);
        auto t0 = std::chrono::steady_clock::now();
        http::Response resp = app.handle(req);
        auto t1 = std::chrono::steady_clock::now();
        if (resp.status != 200) {
            std::cerr << path << " answered " << resp.status << ": " << resp.body.substr(0, 300)
                      << "\n";
            std::exit(1);
        }
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    };
    auto rows_in = [&](const std::string& path) {
        http::Request req = request(path);
        std::string body = app.handle(req).body;
        std::size_t n = 0;
        for (auto p = body.find("data-pk="); p != std::string::npos;
             p = body.find("data-pk=", p + 1))
            ++n;
        return n;
    };
    {
        http::Request g = request("/devices/"), h = request("/rawprefs/devices/");
        // Each page gets a CSRF token of its own (these requests have no session): leave the
        // tokens out of the comparison.
        auto without_tokens = [](const std::string& body) {
            static const std::regex token("[A-Za-z0-9]{64}");
            return std::regex_replace(body, token, "TOKEN");
        };
        const std::string generic_body = without_tokens(app.handle(g).body),
                          raw_body = without_tokens(app.handle(h).body);
        if (generic_body != raw_body) {
            std::size_t at = 0;
            while (at < generic_body.size() && at < raw_body.size() &&
                   generic_body[at] == raw_body[at])
                ++at;
            std::cerr << "the hand-written page differs from the generic one at byte " << at
                      << ":\n  generic: " << generic_body.substr(at, 120)
                      << "\n  by hand: " << raw_body.substr(at, 120) << "\n";
            return 1;
        }
    }
    const std::size_t generic_rows = rows_in("/devices/"), raw_rows = rows_in("/raw/devices/");
    if (generic_rows != 100 || raw_rows != 100) {
        std::cerr << "pages show " << generic_rows << " and " << raw_rows << " rows, not 100\n";
        return 1;
    }
    std::vector<double> generic, raw, rawprefs;
    for (int i = 0; i < 20; ++i) {  // warm up
        call("/devices/");
        call("/raw/devices/");
        call("/rawprefs/devices/");
    }
    for (int i = 0; i < iterations; ++i) {
        generic.push_back(call("/devices/"));
        raw.push_back(call("/raw/devices/"));
        rawprefs.push_back(call("/rawprefs/devices/"));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double g = median(generic), h = median(raw), hp = median(rawprefs);
    std::cout << "100-row list page, two related columns, SQLite, " << iterations
              << " pages each, median:\n"
              << "  generic model list:                      " << g << " us\n"
              << "  hand-written, no preference form:        " << h << " us\n"
              << "  hand-written, the same page:             " << hp << " us\n"
              << "  ratio generic / hand-written, no form:   " << g / h << "\n"
              << "  ratio generic / hand-written same page:  " << g / hp << "\n";
    db::Database::set_default(nullptr);
    fs::remove_all(dir);
    return 0;
}
