// The requests a provider or association change sends to the importers: one per live recorder
// concerned, to the importer that serves it, after the commit and never after a rollback; an
// association that moves reaches both subtrees; an importer that does not answer or has no
// address costs a warning and nothing else.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "domain/models.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "oauth/models.hpp"
#include "oauth/signals.hpp"
#include "organization/tree.hpp"
#include "server/services.hpp"
#include "server_fixture.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using nlohmann::json;

// The listener and the channel installed in SetUp both use this constant, so the two ends of every
// test request share one secret.
constexpr const char* kSecret = "signals-test-secret";

// An importer's listener that records the servers it was asked to push to.
class RecordingImporter {
  public:
    // The thread starts in the constructor body, once every member exists. The handler captures
    // this and uses mutex_ and requests_, which are declared after listener_, so serving must not
    // begin while the members are still being initialised.
    RecordingImporter()
        : listener_(kSecret, [this](const json& request) {
              std::lock_guard lk(mutex_);
              requests_.push_back(request);
              return json{{"result", true}};
          }) {
        thread_ = std::thread([this] {
            while (!stop_) listener_.serve_one(std::chrono::milliseconds(20));
        });
    }
    // The flag has to be set before the join, or the loop would never end and the join would hang.
    // The 20 ms passed to serve_one lets the loop come back to check the flag when no request
    // arrives.
    ~RecordingImporter() {
        stop_ = true;
        thread_.join();
    }
    const std::string& address() const { return listener_.address(); }
    // The server ids asked for since the last call, in arrival order.
    std::vector<std::int64_t> take() {
        std::lock_guard lk(mutex_);
        std::vector<std::int64_t> out;
        for (const auto& r : requests_) {
            // These checks do not stop the loop, so a request of the wrong kind fails the test
            // while its server id is still collected.
            EXPECT_EQ(r["type"], "server_action");
            EXPECT_EQ(r["function_name"], "sync_oauth_to_server");
            out.push_back(r["kwargs"]["server_id"].get<std::int64_t>());
        }
        requests_.clear();
        return out;
    }

  private:
    messaging::IPCMessagingListener listener_;
    std::mutex mutex_;
    std::vector<json> requests_;
    // Atomic because the destroying thread writes it while the listener thread reads it, without
    // taking mutex_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Routes the signals' requests to a live listener and captures the "oauth" log, so a test can save
// a row and then check which servers were asked for and which warnings were written.
class OAuthSignalsTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        // A skip in the base SetUp only returns from the base, so it is checked again here.
        // TearDown still runs after a skip, with logger_ and importer_ unset.
        if (IsSkipped()) return;
        register_models();
        domain::register_models();
        domain::add_migrations(registry_);
        add_migrations(registry_);
        // The models and migrations of both modules must be registered by now, since this run
        // creates the tables the tests write to.
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        connect_oauth_signals();
        importer_ = std::make_unique<RecordingImporter>();
        // Importer 2 has an address where nothing answers; importer 3 has none.
        server::ImporterChannel channel;
        channel.address_of = [this](const std::string& site) -> std::optional<std::string> {
            if (site == *messaging::get_importer_site_name("1")) return importer_->address();
            if (site == *messaging::get_importer_site_name("2")) return "tcp://127.0.0.1:9";
            return std::nullopt;
        };
        channel.secret = [] { return std::string(kSecret); };
        server::set_importer_channel(channel);
        // Keeps the last 64 messages; warnings() can only count what is still in this buffer.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        logger_ = utils::LOGGER_FACTORY().get_logger("oauth");
        logger_->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The logger comes from the factory and may outlive the test, so the sink is taken off
        // again; logger_ is null if SetUp was skipped.
        if (logger_) std::erase(logger_->sinks(), sink_);
        // The channel's address_of reads importer_ through this, so the channel is replaced before
        // the listener is destroyed.
        server::set_importer_channel({});
        importer_.reset();
        ServerDbTest::TearDown();
    }

    organization::EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    server::Server recorder(const std::string& name, std::int64_t group_id,
                            std::int64_t importer = 1) {
        // Recorders may share an importer: the first call for an id inserts the row and later
        // calls find it. The insert is forced because the id is chosen here rather than by the
        // database.
        if (!fdb::objects<options::Importer>().filter("id", Value(importer)).exists()) {
            options::Importer row;
            row.id = importer;
            row.lastActivity = fdb::now();
            fdb::save(row, {.force_insert = true});
        }
        server::Server s = server(name, group_id);
        s.importer_id = importer;
        s.save();
        return s;
    }
    OAuthProvider provider() {
        OAuthProvider p;
        p.issuer_url = "https://idp.example.test";
        p.private_client_id = "svc";
        p.public_client_id = "desk";
        return p;
    }
    long warnings(const std::string& part) {
        long n = 0;
        // Adds one for each line containing the text, however often it occurs within that line.
        for (const auto& l : sink_->last_formatted()) n += l.find(part) != std::string::npos;
        return n;
    }

    std::unique_ptr<RecordingImporter> importer_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    utils::Logger logger_;
};

using Ids = std::vector<std::int64_t>;

TEST_P(OAuthSignalsTest, AProviderSaveAsksForEveryLiveRecorderOnceItHasCommitted) {
    const auto a = group("A", organization::ROOT_GROUP_ID);
    const auto r1 = recorder("R1", a.id);
    const auto r2 = recorder("R2", organization::ROOT_GROUP_ID);
    auto gone = recorder("GONE", a.id);
    gone.removalDate = fdb::now();
    gone.save();

    OAuthProvider p = provider();
    fdb::save(p);
    // There is no wait before take(), so this holds only if the importer has received the requests
    // by the time save returns. GONE is absent because of its removal date, and the order of ids
    // counts in the comparison.
    EXPECT_EQ(importer_->take(), (Ids{r1.id, r2.id}));

    // Rolled back: nothing; committed: the requests go only once the block has committed.
    try {
        fdb::atomic([&] {
            p.groups_claim_name = "roles";
            fdb::save(p);
            throw std::runtime_error("taken back");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(importer_->take().empty());
    fdb::atomic([&] {
        // After the rollback p still holds "roles" in memory, so this assigns the same value
        // again; the save is expected to send its requests all the same.
        p.groups_claim_name = "roles";
        fdb::save(p);
        // Would find ids here if the requests were sent at the save instead of at the commit.
        EXPECT_TRUE(importer_->take().empty());
    });
    EXPECT_EQ(importer_->take(), (Ids{r1.id, r2.id}));
}

TEST_P(OAuthSignalsTest, AnAssociationReachesTheRecordersOfItsSubtreesOldAndNew) {
    const auto a = group("A", organization::ROOT_GROUP_ID);
    const auto a1 = group("A1", a.id);
    const auto b = group("B", organization::ROOT_GROUP_ID);
    const auto c = group("C", organization::ROOT_GROUP_ID);
    const auto in_a = recorder("IN-A", a.id);
    const auto in_a1 = recorder("IN-A1", a1.id);
    const auto in_b = recorder("IN-B", b.id);
    recorder("IN-C", c.id);  // a sibling's recorders are never asked for

    OAuthGroupAssociation assoc;
    assoc.oauth_group = "guards";
    assoc.group_id = a.id;
    fdb::save(assoc);
    // A1 lies under A, so an association on A covers the recorders of both groups.
    EXPECT_EQ(importer_->take(), (Ids{in_a.id, in_a1.id}));

    assoc.group_id = b.id;  // moved: the recorders that lose the mapping are asked too
    fdb::save(assoc);
    auto moved = importer_->take();
    // Two subtrees contribute to this batch and their relative order is not part of the test, so
    // the ids are sorted; the expected list follows creation order.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (Ids{in_a.id, in_a1.id, in_b.id}));

    fdb::save(assoc);  // saved unchanged: its own subtree only
    EXPECT_EQ(importer_->take(), (Ids{in_b.id}));

    fdb::remove(assoc);
    // Deleting the row must still reach B's recorder, which loses the mapping.
    EXPECT_EQ(importer_->take(), (Ids{in_b.id}));
}

// Each recorder has its own importer, giving one delivery, one unanswered send and one unresolved
// address from a single save.
TEST_P(OAuthSignalsTest, AnImporterThatCannotBeReachedCostsOnlyAWarning) {
    const auto a = group("A", organization::ROOT_GROUP_ID);
    const auto here = recorder("HERE", a.id, 1);
    const auto silent = recorder("SILENT", a.id, 2);
    const auto unregistered = recorder("UNREGISTERED", a.id, 3);

    OAuthProvider p = provider();
    EXPECT_NO_THROW(fdb::save(p));
    EXPECT_EQ(importer_->take(), (Ids{here.id}));
    EXPECT_EQ(warnings("OAuth sync IPC dispatch may have failed (empty response) for address "
                       "tcp://127.0.0.1:9"),
              1);
    // The payload is compared as text. The json type sorts object keys, so dump() gives
    // function_name, kwargs, type whatever order they are written in here.
    EXPECT_EQ(warnings("OAuth sync IPC dispatch skipped: importer address could not be resolved "
                       "for payload " +
                       json{{"type", "server_action"},
                            {"function_name", "sync_oauth_to_server"},
                            {"kwargs", {{"server_id", unregistered.id}}}}
                           .dump()),
              1);
    (void)silent;
    // The provider row stays stored although two of the three requests failed.
    EXPECT_EQ(fdb::objects<OAuthProvider>().count(), 1);
}

// Runs every test above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, OAuthSignalsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
