// The web service of the administrative events' browser test: local logins, the event and alert
// pages and the events' REST API over one database (--database), with a few events and the
// superuser "admin"'s alerts for them. "admin" and the plain user "plain" have the password
// _KN_ADMIN_PASSWORD. Same command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "admin_events_site.hpp"
#include "organization/passwords.hpp"
#include "webserver/cli.hpp"

namespace kat = kestrane::admin_events::testing;
namespace ae = kestrane::admin_events;
namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;

namespace {

// Lays out the site's database, stores two logins, three events and an alert on each event for the
// superuser, then serves the pages until a stop signal arrives. The default database is set before
// anything is saved, because the saves and queries here name no database. The schema and seed data
// follow, since user() refers to the root group and event() looks up a type row by name. A
// standard exception on the way is printed and ends the process with status 1.
org::EnterpriseUser user(const std::string& name, bool superuser, const char* password) {
    org::EnterpriseUser u;
    u.username = name;
    u.slug = name + "-slug";
    u.is_superuser = superuser;
    u.group_id = org::ROOT_GROUP_ID;
    org::set_password(u, password);
    fdb::save(u);
    return u;
}

ae::AdminEvent event(const std::string& type, const std::string& label, const std::string& op,
                     const std::string& when, std::optional<std::int64_t> by) {
    ae::AdminEvent e;
    e.event_type_id = fdb::objects<ae::AdminEventType>().get("name", fdb::Value(type)).id;
    e.source_model_id = ae::RecordType::get_for_model(kestrane::server::Server::meta()).id;
    e.source_id = 1;
    e.source_label = label;
    e.operation = op;
    e.user_id = by;
    e.timestamp = fdb::parse_datetime(when);
    // Only an update carries a change set: "Dock NVR" is recorded as renamed to "Dock NVR-2",
    // while the two other operations leave the field at its default.
    if (op == "UPDATE")
        e.key_changes = nlohmann::ordered_json{{"name", {{"old", label}, {"new", label + "-2"}}}};
    fdb::save(e);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Done before the server starts, because new threads inherit the signal mask of the thread
    // that creates them; the returned set is what main waits on later.
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-admin-events-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::Database::set_default(database);
        fdb::MigrationRegistry registry;
        kat::prepare_admin_events_site_database(*database, registry);

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        if (!pass) pass = "Ledger#Lamp7";
        auto admin = user("admin", true, pass);
        user("plain", false, pass);
        for (const auto& e :
             {event("SERVER_CREATED", "Lobby NVR", "CREATE", "2024-01-01 10:00:00", admin.id),
              event("SERVER_MODIFIED", "Dock NVR", "UPDATE", "2024-02-01 10:00:00", admin.id),
              event("FAILOVER_CONFIGURED", "Quay group", "UPDATE", "2024-03-01 10:00:00",
                    std::nullopt)}) {
            // Alerts need the saved ids of both event and user, so they are stored last.
            ae::AdminAlert a;
            a.event_id = e.id;
            a.user_id = admin.id;
            kestrane::event::save_alert(a);
        }

        WebServer server(cl.options, logger);
        kat::AdminEventsSite site;
        // The pages and API routes are in place before the server accepts its first request.
        site.install(server, logger);
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_admin_events_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
