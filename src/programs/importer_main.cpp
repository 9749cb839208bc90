// importer --id N: the importer service for one importer id. It serves the recorders assigned
// to that id; the main importer (id 1) also takes the recorders that dial in, on the port of
// _KN_INBOUND_PORT (no dial-in socket when it is unset), bound to _KN_INBOUND_BIND_ADDRESS (all
// interfaces by default); a dial-in connection that has not identified itself within
// _KN_INBOUND_IDENTIFY_SECONDS (30) is closed, and one address holds at most
// _KN_INBOUND_MAX_PER_ADDRESS (64) such connections. While _KN_WRITE_QUEUE_BOUND (50000; 0: no
// bound) items wait for the database, the recorders' callbacks are left in their sockets, for at
// most _KN_LONGEST_POLL_PAUSE_SECONDS (5) at a time. The rows are compared with the connections
// every _KN_IMPORTER_ROW_CHECK_SECONDS (5), and a recorder whose connection ended is connected
// again after _KN_IMPORTER_RECONNECT_SECONDS (30). SIGINT or SIGTERM stops it in order; SIGUSR1
// makes its identity-provider check (otherwise every _KN_OAUTH_SYNC_CHECK_SECONDS) at once.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include "apps/service_program.hpp"
#include "auditlogger/app.hpp"
#include "failover/config_lock.hpp"
#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/cache.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "importerlibs/oauth/oauth_push.hpp"
#include "importerlibs/oauth/oauth_sync_thread.hpp"
#include "importerlibs/scheduled/scheduled_actions.hpp"
#include "importerlibs/scheduled/scheduled_connection.hpp"
#include "importerlibs/sync/sync_driver.hpp"
#include "messaging/installation_secret.hpp"
#include "oauth/session_tokens.hpp"
#include "ownership/models.hpp"
#include "settings/environment.hpp"
#include "workers/shutdown_event.hpp"
#include "workers/stop_signals.hpp"
#include "zqapi_session/quorlen.hpp"

namespace ki = kestrane::importerlibs;

namespace {

int usage() {
    std::cerr << "usage: importer --id N\n";
    return 2;
}

// Memory the allocator holds free goes back to the system. glibc gives each thread that
// allocates while others do an arena of its own (up to eight a processor), and an arena keeps
// what it was once given: the reading threads of a connecting fleet would each keep their
// arena's high-water mark for the life of the process, much of it free. So the threads share a few
// arenas (MALLOC_ARENA_MAX or GLIBC_TUNABLES, when set, decide instead), and whenever the
// reading threads fall idle after 64 reads or more (while a fleet connects, and after its last
// read), the free pages of every arena are given back: a trim takes a few milliseconds.
constexpr int kMallocArenas = 2;
constexpr std::uint64_t kReadsBetweenTrims = 64;

void share_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
    mallopt(M_ARENA_MAX, kMallocArenas);
}

// The signal that asks for the identity-provider check at once.
sigset_t check_signal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits the mask and only the
    // watcher that waits for it takes the signal: it interrupts no call of the others.
    const sigset_t signals = check_signal();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    share_malloc_arenas();
    std::int64_t importer_id = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            try {
                importer_id = std::stoll(argv[++i]);
            } catch (const std::exception&) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (importer_id <= 0) return usage();

    return kestrane::apps::run_service_program(
        "importer" + std::to_string(importer_id), "INFO",
        [importer_id](const kestrane::apps::ServiceProgram& program) {
            const auto& logger = program.logger;
            const auto& database = program.database;
            const auto& site = program.site;
            // Recorder logins with OAuth take their client-credentials tokens from the
            // installation's provider.
            kestrane::oauth::install_session_token_handler();
            // The recorders' own audit logs go to the audit log.
            ki::set_audit_log_saver(kestrane::auditlogger::save_recorder_audit_lines);

            // A stop request ends the database waits at once, but for what an orderly stop
            // hands on: the write threads go on until their pool stops, the others until the
            // stop's deadline for it. That deadline starts with the request, so the callbacks
            // the polling thread takes before the host begins its hand-on are stored too; the
            // host then sets its own.
            auto handing_on_until = std::make_shared<std::atomic<std::int64_t>>(0);
            auto stop = std::make_shared<kestrane::workers::ShutdownEvent>();
            kestrane::workers::install_stop_signal_handlers();
            kestrane::workers::on_stop_request([stop, handing_on_until] {
                const auto until =
                    std::chrono::steady_clock::now() + ki::ImporterProcessOptions{}.stop_write_wait;
                handing_on_until->store(until.time_since_epoch().count());
                stop->set();
            });
            ki::WriteQueueOptions write_options;
            write_options.database = database.get();
            auto pool = std::make_shared<ki::DBWriteWrapper>(logger, std::move(write_options));
            ki::RunDbQuery run_db_query = ki::make_run_db_query(
                *database,
                [stop, handing_on_until, pool = std::weak_ptr<ki::DBWriteWrapper>(pool)] {
                    if (ki::HandleWritesThread::on_write_thread()) {
                        auto p = pool.lock();
                        return p && p->isNotStopping();
                    }
                    return !stop->is_set() ||
                           std::chrono::steady_clock::now().time_since_epoch().count() <
                               handing_on_until->load();
                },
                logger);

            ki::CacheOptions cache_options;
            cache_options.database = database.get();
            ki::Cache cache(run_db_query, logger, std::move(cache_options));
            cache.set_camera_lock(std::make_shared<std::recursive_mutex>());
            cache.set_server_config_mutex(std::make_shared<kestrane::failover::ServerConfigLock>(
                kestrane::failover::server_config_lock_path(site)));

            std::shared_ptr<ki::ImporterWriteQueue> write_queue =
                std::make_shared<ki::WriteQueueForHost>(pool);
            ki::ImporterHooks hooks;
            if (const auto& provide = ki::host_parts_provider()) {
                provide(hooks, write_queue, cache, logger);
            }
            // Due scheduled server actions run on the polling thread, which owns the sessions.
            ki::ScheduledActionExecutorOptions executor_options;
            executor_options.importer_id = importer_id;
            executor_options.report_timeout = ki::scheduled_action_report_timeout();
            auto executor = std::make_shared<ki::ScheduledActionExecutor>(
                run_db_query, logger, std::move(executor_options), *database);
            if (!hooks.scheduled_action_status)
                hooks.scheduled_action_status = [executor](const ki::ScheduledActionStatus& s) {
                    executor->on_status(s);
                };
            hooks.scheduled_actions = [executor, &cache](ki::ConnectionMap& connections) {
                executor->on_maintenance_changed =
                    [&connections, &cache](const kestrane::server::Server& row, bool on) {
                        const std::int64_t id = row.id;
                        // The cached row carries the maintenance status too, so that what the
                        // recorder reports meanwhile does not move the server out of it.
                        cache.servers().UpdateServerStatus(id, on ? 1005 : 1,
                                                           kestrane::framework::db::now());
                        // In maintenance the server is no longer served from now on (not from
                        // the next reload of the server map), so that none of what the recorder
                        // raises meanwhile is stored.
                        if (on) {
                            cache.servers().stop_serving(id);
                            return;
                        }
                        // Out of maintenance the server is served again at once (a reload during
                        // maintenance left it out), and a connected session goes on: its status is
                        // worked out again from its open events and what it reports is stored
                        // again. A recorder without a session is connected anew.
                        cache.servers().serve_row(row);
                        auto it = connections.find(id);
                        if (it == connections.end() || !it->second) return;
                        if (it->second->resume_after_maintenance()) return;
                        it->second->dropConnection(false);
                        connections.erase(it);
                    };
                executor->run_if_due(
                    [&connections](std::int64_t id)
                        -> std::shared_ptr<kestrane::server::ZqapiServerConnection> {
                        auto it = connections.find(id);
                        if (it == connections.end()) return nullptr;
                        return ki::scheduled_connection_of(it->second);
                    });
            };
            ki::install_server_action_functions();
            ki::install_oauth_server_action();
            // The recorders' identity-provider entries are repaired at every refresh, on the
            // polling thread beside the server actions that push them after a change.
            if (!hooks.sync_oauth_to_all_servers) ki::add_oauth_repair(hooks, run_db_query, logger);
            // The scheduled identity-provider checks; their recorder calls come back to the
            // polling thread as server actions. SIGUSR1 asks for a check at once: the watcher
            // thread makes it as the thread's loop would (the thread allows checks from other
            // threads), and a stop waits for a check it is making.
            struct OAuthSync {
                std::mutex mutex;  // guards `thread`
                std::shared_ptr<ki::OAuthSyncThread> thread;
                std::mutex checking;  // held by the watcher while it makes a check
            };
            auto oauth_sync = std::make_shared<OAuthSync>();
            if (!hooks.started && !hooks.stopping) {
                hooks.started = [oauth_sync, run_db_query, logger](ki::ImporterProcess& p) {
                    auto thread = std::make_shared<ki::OAuthSyncThread>(
                        p.importer_id(), p.queues().server_actions, run_db_query, logger,
                        p.shutting_down());
                    thread->start();
                    std::lock_guard lock(oauth_sync->mutex);
                    oauth_sync->thread = std::move(thread);
                };
                hooks.stopping = [oauth_sync] {
                    std::shared_ptr<ki::OAuthSyncThread> thread;
                    {
                        std::lock_guard lock(oauth_sync->mutex);
                        thread = std::move(oauth_sync->thread);
                    }
                    if (!thread) return;
                    thread->stop_event().set();
                    thread->join();
                    // A check asked for by the signal gives up its waits once stopped.
                    std::lock_guard wait_for_check(oauth_sync->checking);
                };
                std::thread([oauth_sync, logger] {
                    const sigset_t signals = check_signal();
                    while (true) {
                        int taken = 0;
                        if (sigwait(&signals, &taken) != 0) continue;
                        std::lock_guard checking(oauth_sync->checking);
                        std::shared_ptr<ki::OAuthSyncThread> thread;
                        {
                            std::lock_guard lock(oauth_sync->mutex);
                            thread = oauth_sync->thread;
                        }
                        if (!thread) continue;
                        logger->info("OAuth sync check asked for by signal");
                        thread->run_periodic_check();
                    }
                }).detach();
            }
            kestrane::zqapi::Quorlen::set_ownership_name_source(
                [](std::optional<std::int64_t> group_id) {
                    return kestrane::ownership::get_ktr_ownership_guid(
                        group_id ? std::to_string(*group_id) : std::string());
                });
            // The reads a connecting recorder's configuration asks for run on threads of their
            // own, so that the polling thread goes on answering every recorder's heartbeat; 0
            // reads them in the poll step. The pool ends first when the importer stops.
            std::shared_ptr<ki::ConnectReadPool> connect_reads;
            if (const long long threads =
                    kestrane::settings::env_int("_KN_CONNECT_READ_THREADS", 8);
                threads > 0) {
                connect_reads = std::make_shared<ki::ConnectReadPool>(
                    static_cast<std::size_t>(std::min<long long>(threads, 256)));
                connect_reads->when_idle(kReadsBetweenTrims, [] { malloc_trim(0); });
                hooks.stopping = [connect_reads, before = std::move(hooks.stopping)] {
                    connect_reads->stop();
                    if (before) before();
                };
            }
            const auto pipeline = ki::ZqapiRecorderEventPipeline::maker(*pool);
            hooks.make_connection = ki::ZqapiServerConnectionImpl::maker(pipeline, connect_reads);
            hooks.process_sockets = [logger] { kestrane::zqapi::ProcessZQAPISockets(logger); };
            hooks.clean_all_server_connections = ki::CleanAllServerConnections;
            hooks.handing_on_until =
                [handing_on_until](std::chrono::steady_clock::time_point until) {
                    handing_on_until->store(until.time_since_epoch().count());
                };
            hooks.close_socket_selector = kestrane::zqapi::close_socket_selector;

            ki::ImporterProcessOptions options;
            options.importer_id = importer_id;
            options.secret = kestrane::messaging::installation_secret(site);
            if (importer_id == 1) {
                long long port = kestrane::settings::env_int("_KN_INBOUND_PORT", -1);
                if (port >= 0 && port <= 65535) options.inbound_port = static_cast<int>(port);
                options.inbound_bind_address =
                    kestrane::settings::env_text("_KN_INBOUND_BIND_ADDRESS", "0.0.0.0");
                options.inbound_identify_timeout = std::chrono::seconds(std::max<long long>(
                    1, kestrane::settings::env_int("_KN_INBOUND_IDENTIFY_SECONDS", 30)));
                options.inbound_max_per_address = static_cast<int>(std::clamp<long long>(
                    kestrane::settings::env_int("_KN_INBOUND_MAX_PER_ADDRESS", 64), 1, 1 << 20));
            }
            options.write_queue_bound = static_cast<std::size_t>(std::max<long long>(
                0, kestrane::settings::env_int("_KN_WRITE_QUEUE_BOUND",
                                               static_cast<long long>(options.write_queue_bound))));
            const double pause =
                kestrane::settings::env_double("_KN_LONGEST_POLL_PAUSE_SECONDS", 5);
            if (pause >= 0 && pause <= 3600)  // a text no number reads keeps the default
                options.longest_poll_pause =
                    std::chrono::milliseconds(static_cast<long long>(1000 * pause));
            // Dial-in recorders whose rows other importers of this machine serve reach them here.
            options.hand_over_folder = site / "importer-sockets";
            // The recorders' users, roles and ownership are kept in step by the driver's own
            // thread; the polling thread hands it the users it reads and runs its operations.
            std::shared_ptr<kestrane::importerlibs::sync::SyncDriver> sync_driver;
            if (!hooks.user_update) {
                sync_driver = std::make_shared<kestrane::importerlibs::sync::SyncDriver>(
                    logger, run_db_query);
                hooks.user_update = [sync_driver](const ki::UserConfigSnapshot& users) {
                    sync_driver->user_update(users);
                };
                hooks.refresh = [sync_driver](ki::ConnectionMap& connections) {
                    sync_driver->refresh(connections);
                };
            }
            const double refresh =
                kestrane::settings::env_double("_KN_IMPORTER_REFRESH_SECONDS", 300);
            if (refresh >= 0.1 && refresh <= 86400)
                options.refresh_interval =
                    std::chrono::milliseconds(static_cast<long long>(1000 * refresh));
            const double row_check =
                kestrane::settings::env_double("_KN_IMPORTER_ROW_CHECK_SECONDS", 5);
            if (row_check >= 0.05 && row_check <= 3600)
                options.row_check_interval =
                    std::chrono::milliseconds(static_cast<long long>(1000 * row_check));
            const double reconnect =
                kestrane::settings::env_double("_KN_IMPORTER_RECONNECT_SECONDS", 30);
            if (reconnect >= 0 && reconnect <= 86400)
                options.reconnect_delay =
                    std::chrono::milliseconds(static_cast<long long>(1000 * reconnect));
            ki::ImporterProcess process(cache, write_queue, std::move(hooks), run_db_query, logger,
                                        std::move(options));
            if (sync_driver) sync_driver->start(process.queues().server_actions);
            const int rc = process.run(*stop);
            if (sync_driver) sync_driver->stop();
            return rc;
        });
}
