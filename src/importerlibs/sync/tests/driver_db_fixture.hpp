// The synchronisation driver against the database engines of the test run, without
// recorders: groups, recorder configurations as the recorders would report them, and the
// recorder operations the passes queued, run without a connection.
#pragma once

#include <gmock/gmock.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "camera/models.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "domain/models.hpp"
#include "importerlibs/sync/sync_driver.hpp"
#include "organization/tree.hpp"
#include "ownership/models.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;
using fdb::Value;

class SyncDriverDbTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (!tdb_) return;
        ownership::register_models();
        domain::register_models();
        domain::add_migrations(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        auto tables = ownership::ownership_models();
        tables.push_back(&zqKestrane::Settings::meta());
        fdb::create_model_tables(tables);
        ownership::run_initial_data(nullptr);
        ownership::reset_ktr_ownership_guid_for_tests();
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        logger_ = std::make_shared<spdlog::logger>("sync-driver-test", sink_);
        logger_->set_level(spdlog::level::debug);
        server::previous_group_id_to_server_id_list().clear();
        while (SyncData::shared_queue()->get_nowait()) {
        }
    }
    void TearDown() override {
        ownership::reset_ktr_ownership_guid_for_tests();
        CameraDbTest::TearDown();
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
    static UserConfigSnapshot config(std::int64_t server_id,
                                     std::optional<std::string> feature_owner) {
        UserConfigSnapshot c;
        c.server_id = server_id;
        if (feature_owner)
            c.feature_owners[ownership::ZQAPI_FeatureOwnership::UserManagement] = *feature_owner;
        return c;
    }
    std::vector<ownership::CorruptFeatureOwnership> records(std::int64_t server_id) {
        return fdb::objects<ownership::CorruptFeatureOwnership>()
            .filter("server", Value(server_id))
            .all();
    }
    // The queued recorder operations, run without any connection (nothing is served here).
    std::size_t run_queued() {
        std::size_t n = 0;
        ConnectionMap none;
        while (auto action = actions_->get_nowait()) {
            (*action)(none);
            ++n;
        }
        return n;
    }
    std::unique_ptr<SyncDriver> driver() {
        auto d = std::make_unique<SyncDriver>(logger_, direct_db_query());
        d->set_server_actions(actions_);
        return d;
    }
    bool logged(const std::string& part) {
        for (const auto& line : sink_->last_formatted())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<ServerActionQueue> actions_ = std::make_shared<ServerActionQueue>();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    utils::Logger logger_;
};

}  // namespace kestrane::importerlibs::sync
