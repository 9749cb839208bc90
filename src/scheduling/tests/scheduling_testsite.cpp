// The web service of the scheduling browser test: local logins, the configuration-save pages
// declared on the scheduling bases (detail page, remove and undo, create and edit popups) and a
// host page listing the scheduled saves of one recorder, reached from the main menu, over one
// database (--database). The administrator "admin" has the password _KN_ADMIN_PASSWORD. Same
// command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "scheduling/tests/scheduling_fixture.hpp"
#include "scheduling/tests/scheduling_site.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kst = kestrane::scheduling::testing;
namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace org = kestrane::organization;

namespace {

// Each live save, taken in id order, costs one more query for its action, which holds the slug,
// time and recurrence the row shows. server_id goes straight through to the template.
http::Response host_page(http::Request& r, std::int64_t server_id) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& c : fdb::objects<kst::ScheduledConfigSave>().live().order_by({"id"}).all()) {
        auto a = fdb::objects<kst::ScheduledAction>().get("id", fdb::Value(*c.scheduledAction_id));
        std::string iso = fdb::format_datetime(a.scheduledTime);
        // Index 10 is the separator between date and time. With the cut at 19 characters,
        // "2030-01-02 03:04:05.678" becomes "2030-01-02T03:04:05Z".
        iso[10] = 'T';
        rows.push_back({{"slug", a.slug},
                        {"name", c.name},
                        {"scheduledTime", iso.substr(0, 19) + "Z"},
                        {"repeats", a.recurrences_display().value_or("Does not repeat")},
                        {"recurrences", a.recurrences}});
    }
    return r.app->render(
        r, "scheduling_test_host.html",
        {{"rows", rows}, {"server_id", server_id}, {"server_name", "Harbour NVR"}});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Runs before anything here can start a thread, because a new thread inherits its creator's
    // signal mask. The same set is what the main thread waits on at the end.
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Assigned after parsing, so these directories replace whatever the command line set.
        cl.options.template_dirs = {KN_TEST_TEMPLATE_DIR, KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-scheduling-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        // Must precede the saves below: it creates the tables and makes this database the default,
        // which fdb::save relies on when it is given no database.
        kst::prepare_scheduling_database(database, registry);

        org::EnterpriseUser admin;
        admin.username = "admin";
        admin.is_superuser = true;
        admin.group_id = org::ROOT_GROUP_ID;
        // getenv returns null when the variable is unset, hence the fallback. The password is set
        // before the save so that the stored row carries it.
        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        org::set_password(admin, pass ? pass : "Harbour#Lamp7");
        fdb::save(admin);
        kst::Server s;
        s.name = "Harbour NVR";
        s.address = "harbour.example";
        s.serverStatus_id = 1;
        s.group_id = org::ROOT_GROUP_ID;
        // The row needs its id from this save before server_id is copied below.
        s.save();
        kst::declare_site_scopes();

        WebServer server(cl.options, logger);
        // The aliasing constructor with an empty owner gives a pointer that does not own the
        // authenticator. It stays valid only while server lives, and server is declared first so
        // that it is destroyed last.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &server.authenticator());
        const std::int64_t server_id = s.id;
        kestrane::framework::App pages;
        pages.name = "scheduling_test";
        pages.depends_on = {"organization"};
        pages.verbose_name = "Scheduling";
        // The same function already ran above. It resets the scopes before declaring them, so a
        // repeated call adds no duplicates.
        pages.scopes = kst::declare_site_scopes;
        pages.pages = [server_id](kestrane::framework::SiteContext& site) {
            kst::install_config_save_pages(site.app);
            site.app.router().add("test/scheduling/",
                                  http::login_required([server_id](http::Request& r) {
                                      return host_page(r, server_id);
                                  }),
                                  "scheduling_test_host");
        };
        pages.menu = {{.label = "Configuration saves",
                       .route = "scheduling_test_host",
                       .menu_item_id = "menu-config-saves",
                       .icon = "calendar-event"}};
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(pages);
        kestrane::framework::rest::ApiRouter api("api/");
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        // The context hands api to the site first, then api goes onto the server's router, and the
        // server starts last, so that no request meets a half-built site.
        apps.install_site(site);
        api.install(server.app().router());
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        // A failure during setup or serving ends here with exit status 1.
        std::cerr << "kn_scheduling_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
