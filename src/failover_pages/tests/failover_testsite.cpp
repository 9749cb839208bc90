// The web service of the failover browser test: local logins and the failover pages over one
// database (--database), with recorders to build groups of. The root administrator "admin" and
// the administrator "branchadmin" of the subgroup "Branch" have the password _KN_ADMIN_PASSWORD.
// Same command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "failover_site.hpp"
#include "organization/passwords.hpp"
#include "webserver/cli.hpp"

namespace kft = kestrane::failover::testing;
namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace server = kestrane::server;

namespace {

org::EnterpriseUser user(const std::string& name, std::int64_t group, const char* password) {
    org::EnterpriseUser u;
    u.username = name;
    u.is_superuser = true;
    u.group_id = group;
    org::set_password(u, password);
    fdb::save(u);
    return u;
}

server::Server recorder(const std::string& name, std::int64_t group,
                        std::optional<std::int64_t> failover_status) {
    server::Server s;
    s.name = name;
    s.address = "10.0.0." + std::to_string(fdb::objects<server::Server>().count() + 10);
    s.serverStatus_id = 3;  // Connected
    s.group_id = group;
    s.failoverStatus_id = failover_status;
    s.save();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-failover-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::Database::set_default(database);
        fdb::MigrationRegistry registry;
        kft::prepare_failover_site_database(*database, registry);

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        if (!pass) pass = "Harbour#Lamp7";
        org::EnterpriseGroup branch;
        branch.name = "Branch";
        org::insert_group(branch, org::ROOT_GROUP_ID);
        user("admin", org::ROOT_GROUP_ID, pass);
        user("branchadmin", branch.id, pass);
        // Available (2) recorders to protect, one of them in the subgroup; Spare Standby (3)
        // spares, one of them in the subgroup until it becomes a spare; one that does not
        // support failover (1) and is never offered.
        recorder("Harbour NVR", org::ROOT_GROUP_ID, 2);
        recorder("Quay NVR", branch.id, 2);
        recorder("Dock Spare", branch.id, 3);
        recorder("Pier Spare", org::ROOT_GROUP_ID, 3);
        recorder("Old Recorder", org::ROOT_GROUP_ID, 1);

        WebServer server(cl.options, logger);
        kft::FailoverSite site;
        site.install(server, logger);
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_failover_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
