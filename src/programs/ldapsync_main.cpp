// ldapsync: the directory synchronisation service process. The service host starts it when the
// optional feature "ldap" is on; it waits until the first directory record can be used (a live
// record with a host, a bind account and a password), then keeps the directory's mirror, and
// stops on SIGTERM.
#include "apps/service_program.hpp"
#include "domain/sync.hpp"
#include "search/api.hpp"
#include "search/directory_updater.hpp"
#include "workers/stop_signals.hpp"

namespace kd = kestrane::domain;
namespace kw = kestrane::workers;

int main() {
    return kestrane::apps::run_service_program(
        kd::LDAPProcess::NAME, "info", [](const kestrane::apps::ServiceProgram& program) {
            auto stop = std::make_shared<kw::ShutdownEvent>();
            kw::install_stop_signal_handlers();
            kw::on_stop_request([stop] { stop->set(); });
            for (;;) {
                std::optional<kd::Domain> record;
                try {
                    record = kd::first_domain(false, *program.database);
                } catch (const std::exception& e) {
                    program.logger->warn("cannot read the directory record: {}", e.what());
                }
                if (kd::has_ldap_usable_db_config(record)) break;
                if (stop->wait_for(kd::LDAPProcess::YIELD_TIME)) return 0;
            }
            kd::register_search_indexes();
            // Each pass writes the directory users into the site's search index, beside the
            // search indexer, which writes every other kind.
            auto index = std::make_shared<kestrane::search::XapianIndex>(
                kestrane::search::search_index_folder(),
                std::make_shared<kestrane::framework::templates::Engine>(
                    kestrane::framework::templates::EngineOptions{
                        .dirs = {KN_DEFAULT_TEMPLATE_DIR}}));
            kd::set_search_index_updater(
                kestrane::search::directory_index_updater(index, program.logger));
            kd::LDAPProcess process(stop, program.logger, program.database);
            return process.run();
        });
}
