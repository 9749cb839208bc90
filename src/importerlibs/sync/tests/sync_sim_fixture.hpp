// An importer host run in the test process against simulated recorders, with the privilege
// synchronisation's driver plugged into its hooks: the groups, recorders and passes the
// synchronisation tests over simulated recorders share.
#pragma once

#include <gmock/gmock.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "cache_fixture.hpp"
#include "domain/models.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "importerlibs/sync/sync_driver.hpp"
#include "organization/tree.hpp"
#include "sim_process.hpp"
#include "standin_hooks.hpp"

namespace kestrane::importerlibs::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using zqsim::testing::SimProcess;

inline const char* kAdminPassword = "sim-admin-secret";

class SyncSimTest : public CacheDbTest {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        logger_->set_level(spdlog::level::info);
        domain::register_models();
        domain::add_migrations(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        ownership::reset_ktr_ownership_guid_for_tests();
        server::previous_group_id_to_server_id_list().clear();
        while (sync::SyncData::shared_queue()->get_nowait()) {
        }
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : log_lines()) std::cerr << line << "\n";
        if (driver_) driver_->stop();
        if (host_) host_->stop();
        host_.reset();
        driver_.reset();
        sim_.reset();
        ownership::reset_ktr_ownership_guid_for_tests();
        CacheDbTest::TearDown();
    }

    organization::EnterpriseGroup group(const std::string& name, bool auto_sync,
                                        bool managed_only) {
        organization::EnterpriseGroup g;
        g.name = name;
        g.autoSyncManaged = auto_sync;
        g.managedOnly = managed_only;
        organization::insert_group(g, organization::ROOT_GROUP_ID);
        return g;
    }
    static std::string owner_of(const organization::EnterpriseGroup& g) {
        return ownership::get_ktr_ownership_guid(std::to_string(g.id));
    }
    // A simulated recorder with that ownership record (and whatever else `state` sets), and
    // its row in the group.
    std::pair<json, server::Server> recorder(const std::string& serial, std::int64_t group_id,
                                             json ownership_record, json state = json::object()) {
        state["ownership"] = std::move(ownership_record);
        json started = sim_->Must({{"cmd", "start"},
                                   {"recorders",
                                    {{{"serial", serial},
                                      {"cameras", 1},
                                      {"users", 0},
                                      {"adminPassword", kAdminPassword},
                                      {"state", state}}}}})["recorders"][0];
        server::Server s = server(serial, group_id);
        s.serverStatus_id = 3;
        s.address = "127.0.0.1";
        s.port = started["port"].get<int>();
        s.serial = serial;
        s.username = "admin";
        s.set_clearpassword(kAdminPassword);
        s.connectionType_id = 1;
        s.save();
        return {started, s};
    }
    ImporterProcess& make_host(std::chrono::milliseconds refresh) {
        make_cache();
        WriteQueueOptions wo;
        wo.database = tdb_->db.get();
        pool_ = std::make_shared<DBWriteWrapper>(logger_, std::move(wo));
        auto write_queue = std::make_shared<WriteQueueForHost>(pool_);
        driver_ = std::make_shared<sync::SyncDriver>(logger_, make_run_db_query(*tdb_->db));
        ImporterHooks hooks;
        hooks.make_connection =
            ZqapiServerConnectionImpl::maker(ZqapiRecorderEventPipeline::maker(*pool_, anomalies_));
        hooks.process_sockets = [this] { zqapi::ProcessZQAPISockets(logger_); };
        hooks.clean_all_server_connections = CleanAllServerConnections;
        hooks.close_socket_selector = zqapi::close_socket_selector;
        hooks.user_update = [d = driver_](const UserConfigSnapshot& u) { d->user_update(u); };
        hooks.refresh = [this, d = driver_](ConnectionMap& c) {
            d->refresh(c);
            ++refreshes_;
        };
        if (extra_hooks_) extra_hooks_(hooks);
        ImporterProcessOptions o;
        o.secret = "sync-sim-test-secret";
        o.row_check_interval = 100ms;
        o.reconnect_delay = 300ms;
        o.refresh_interval = refresh;
        o.importer_id = 1;
        host_ = std::make_unique<ImporterProcess>(*cache_, write_queue, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        host_->start();
        driver_->start(host_->queues().server_actions);
        return *host_;
    }
    bool pass_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            host_->run_pass();
        }
        return done();
    }
    // Runs passes until `n` more refreshes have read every recorder again and the driver has no
    // recorder operation left to run: what a pass over unchanged recorders would do is done.
    bool refreshes_pass(int n) {
        const int until = refreshes_ + n;
        return pass_until(
            [&] { return refreshes_ >= until && driver_->operations_in_flight() == 0; });
    }
    void passes_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) host_->run_pass();
    }
    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    std::vector<ownership::CorruptFeatureOwnership> records(std::int64_t server_id) {
        return fdb::objects<ownership::CorruptFeatureOwnership>()
            .filter("server", Value(server_id))
            .all();
    }
    static bool holds_feature(const json& st, const std::string& owner) {
        return st["ownership"].value("ownerGuid", "") == owner &&
               (st["ownership"].value("features", 0u) & 1u) != 0;
    }
    static bool feature_free(const json& st) {
        return (st["ownership"].value("features", 0u) & 1u) == 0;
    }

    std::shared_ptr<DBWriteWrapper> pool_;
    CallbackAnomalies anomalies_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<ImporterProcess> host_;
    std::shared_ptr<sync::SyncDriver> driver_;
    int refreshes_ = 0;  // the host's refreshes so far (polling thread)
    // What a test adds to the host's hooks before the host is made.
    std::function<void(ImporterHooks&)> extra_hooks_;
};

// SQLite and PostgreSQL.
inline std::vector<fdb::testing::EngineParam> sim_engines() {
    std::vector<fdb::testing::EngineParam> out;
    for (const auto& e : fdb::testing::all_engines())
        if (std::string(e.backend) != "mysql") out.push_back(e);
    return out;
}

}  // namespace kestrane::importerlibs::testing
