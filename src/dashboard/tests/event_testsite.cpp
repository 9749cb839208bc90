// The web service of the dashboard browser test: local logins, the dashboard test page with the
// server alert table and the alert operations on their test routes, over one SQLite database
// (--database). The administrator "admin" (_KN_ADMIN_PASSWORD) owns two alerts of open events of
// one recorder. Same command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "dashboard/tests/event_test_pages.hpp"
#include "organization/passwords.hpp"
#include "webserver/cli.hpp"

namespace kdt = kestrane::dashboard::testing;
namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_TEST_TEMPLATE_DIR, KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-event-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        fdb::InitialDataRegistry seeds;
        kdt::prepare_event_database(database, registry, seeds);

        org::EnterpriseUser admin;
        admin.username = "admin";
        admin.is_superuser = true;
        admin.group_id = org::ROOT_GROUP_ID;
        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        org::set_password(admin, pass ? pass : "Harbour#Lamp7");
        fdb::save(admin);
        kdt::Server s;
        s.name = "Harbour NVR";
        s.address = "harbour.example";
        s.serverStatus_id = 1;
        s.save();
        for (std::int64_t type : {10000, 10001}) {
            kdt::ServerEvent e;
            e.server_id = s.id;
            e.serverEventType_id = type;
            e.startTime = fdb::now() - std::chrono::minutes(type - 9990);
            e.save();
            kdt::ServerAlert a;
            a.event_id = e.id;
            a.user_id = admin.id;
            a.save();
        }

        kdt::declare_test_scopes();
        auto alerts = kdt::server_alert_list();
        for (const auto& list : {alerts, kdt::server_event_list()}) {
            // The lists' own preference records take the place of the declared ones.
            database->execute("DROP TABLE IF EXISTS " +
                              database->dialect().quote(list->preferences->meta().table));
            for (const auto& sql : list->preferences->create_table_sql(*database))
                database->execute(sql);
        }

        WebServer server(cl.options, logger);
        std::shared_ptr<kestrane::framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                                       &server.authenticator());
        kestrane::framework::AppSite web(org::app(), logger);
        web.install(server.app(), auth);
        kdt::install_event_test_pages(server.app(), alerts);
        kestrane::event::add_tag_libraries(server.app().engine());
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_event_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
