// The synchronisation inside the importer host with simulated recorders: a recorder's
// configuration reaches the driver through the user-updates queue, the feature ends as each
// mode wants it, a foreign owner is recorded and released once marked, a recorder without
// ownership support is left alone without a line, and every library call stays on the polling
// thread. Then thirty recorders in three groups: the ownership calls the recorders received
// equal the recorder operations the passes yielded, the stored owners match the recorders, and
// passes over unchanged recorders call and write nothing.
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
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zqsim::testing::SimProcess;

const char* kAdminPassword = "sim-admin-secret";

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
    // A simulated recorder with that ownership record, and its row in the group.
    std::pair<json, server::Server> recorder(const std::string& serial, std::int64_t group_id,
                                             json ownership_record) {
        json started =
            sim_->Must({{"cmd", "start"},
                        {"recorders",
                         {{{"serial", serial},
                           {"cameras", 1},
                           {"adminPassword", kAdminPassword},
                           {"state", {{"ownership", ownership_record}}}}}}})["recorders"][0];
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
        hooks.refresh = [d = driver_](ConnectionMap& c) { d->refresh(c); };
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
};

TEST_P(SyncSimTest, EachModeEndsWithTheFeatureWhereItBelongs) {
    const auto take = group("Take", true, true);         // AutoResolveAndRemove
    const auto resolve = group("Resolve", true, false);  // AutoResolve
    const auto manual = group("Manual", false, false);   // ManuallyResolve
    // The simulator keeps one owner record per recorder; the recorder that is to be taken has
    // its failover feature under the group's name already, so that record is the group's.
    auto [taken, taken_row] =
        recorder("SIM-TAKE", take.id, {{"ownerGuid", owner_of(take)}, {"features", 2}});
    auto [held, held_row] =
        recorder("SIM-HELD", resolve.id, {{"ownerGuid", owner_of(resolve)}, {"features", 1}});
    auto [foreign, foreign_row] =
        recorder("SIM-FOREIGN", manual.id, {{"ownerGuid", "OTHER"}, {"features", 1}});
    auto [refusing, refusing_row] = recorder("SIM-REFUSING", take.id, json::object());
    sim_->Must({{"cmd", "fault"},
                {"id", refusing["id"]},
                {"failOp", {{"op", "setownership"}, {"rc", -2}}}});

    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    hooks.zqtest_ResetCallingThreads();
    make_host(1s);

    EXPECT_TRUE(pass_until([&] { return holds_feature(state(taken), owner_of(take)); }))
        << state(taken).dump();
    EXPECT_TRUE(pass_until([&] { return feature_free(state(held)); })) << state(held).dump();
    ASSERT_TRUE(pass_until([&] { return records(foreign_row.id).size() == 1; }));
    passes_for(3s);  // refreshes pass: the unmarked record stays, the other owner keeps it
    EXPECT_EQ(records(foreign_row.id).size(), 1u);
    EXPECT_TRUE(holds_feature(state(foreign), "OTHER"));
    EXPECT_TRUE(records(refusing_row.id).empty());
    EXPECT_EQ(count_lines("failed to"), 0) << "-2 is neither logged nor recorded";
    EXPECT_GT(driver_->counts().passes, 0u);

    // Marked as the page action marks it: released under the other owner's name at a refresh,
    // and the record goes at the pass that finds the feature free.
    auto marked = records(foreign_row.id)[0];
    marked.syncWithServer = fdb::now() + std::chrono::seconds(30);
    fdb::save(marked, {.update_fields = {"syncWithServer"}});
    EXPECT_TRUE(pass_until([&] { return feature_free(state(foreign)); })) << state(foreign).dump();
    EXPECT_TRUE(pass_until([&] { return records(foreign_row.id).empty(); }));

    std::vector<std::int64_t> callers(8);
    callers.resize(
        std::min<std::size_t>(hooks.zqtest_CallingThreads(callers.data(), callers.size()), 8));
    EXPECT_EQ(callers, std::vector<std::int64_t>{static_cast<std::int64_t>(::syscall(SYS_gettid))})
        << "the library was called off the polling thread";
}

TEST_P(SyncSimTest, ThirtyRecordersInThreeGroupsCountedCallForCall) {
    const auto take = group("Take", true, true);
    const auto resolve = group("Resolve", true, false);
    const auto manual = group("Manual", false, false);
    struct Member {
        json sim;
        server::Server row;
        const organization::EnterpriseGroup* group;
    };
    std::vector<Member> members;
    for (int i = 0; i < 10; ++i) {
        auto [a, ar] = recorder("SIM-T" + std::to_string(i), take.id,
                                {{"ownerGuid", owner_of(take)}, {"features", 2}});
        members.push_back({a, ar, &take});
        auto [b, br] = recorder("SIM-R" + std::to_string(i), resolve.id,
                                {{"ownerGuid", owner_of(resolve)}, {"features", 1}});
        members.push_back({b, br, &resolve});
        auto [c, cr] = recorder("SIM-M" + std::to_string(i), manual.id,
                                {{"ownerGuid", "OTHER"}, {"features", 1}});
        members.push_back({c, cr, &manual});
    }
    // The calls the synchronisation makes, told from the importer's own ownership calls of its
    // reads by the names they act under.
    const std::set<std::string> sync_names = {owner_of(take), owner_of(resolve), owner_of(manual),
                                              "OTHER"};
    auto sync_calls = [&] {
        std::int64_t n = 0;
        const json listed = sim_->Must({{"cmd", "list"}});
        for (const auto& r : listed["recorders"])
            for (const auto& [name, count] : r["ownershipCalls"].items())
                if (sync_names.count(name)) n += count.get<std::int64_t>();
        return n;
    };
    auto settled = [&] {
        for (const auto& m : members) {
            const json st = state(m.sim);
            if (m.group == &take && !holds_feature(st, owner_of(take))) return false;
            if (m.group == &resolve && !feature_free(st)) return false;
            if (m.group == &manual && records(m.row.id).size() != 1) return false;
        }
        return static_cast<std::uint64_t>(sync_calls()) == driver_->counts().server_pairs;
    };
    make_host(1s);
    ASSERT_TRUE(pass_until(settled))
        << "calls " << sync_calls() << ", server pairs " << driver_->counts().server_pairs;
    EXPECT_EQ(driver_->counts().server_pairs, 20u) << "one take or relinquish per recorder";
    for (const auto& m : members) {
        const bool foreign = state(m.sim)["ownership"].value("ownerGuid", "") == "OTHER";
        EXPECT_EQ(records(m.row.id).size(), foreign ? 1u : 0u) << m.row.name;
    }

    // Passes over unchanged recorders: no call, no write.
    const auto before = driver_->counts();
    const auto calls = sync_calls();
    const auto until_passes = before.passes + 3;
    ASSERT_TRUE(pass_until([&] { return driver_->counts().passes >= until_passes; }));
    EXPECT_EQ(sync_calls(), calls);
    EXPECT_EQ(driver_->counts().server_pairs, before.server_pairs);
    EXPECT_EQ(driver_->counts().db_pairs, before.db_pairs);
    EXPECT_EQ(driver_->counts().failed_passes, 0u);
}

// SQLite and PostgreSQL.
std::vector<fdb::testing::EngineParam> engines() {
    std::vector<fdb::testing::EngineParam> out;
    for (const auto& e : fdb::testing::all_engines())
        if (std::string(e.backend) != "mysql") out.push_back(e);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncSimTest, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
