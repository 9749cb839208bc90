// The failover ownership test, the ownership pass and the spacing of ownership requests, over a
// cache the test fills and importers that only record what they are asked.
#include <gtest/gtest.h>

#include "failover_workers/ownership.hpp"
#include "fakes.hpp"

namespace kestrane::failover::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOurs = "KTR-OURS";
constexpr const char* kUnmanaged = "UNMANAGED";
constexpr std::int64_t kSpare = 10, kProtected = 20, kOutside = 30;

// One group with spare kSpare and protected kProtected; kOutside is in no group.
void fill_groups(FailoverCache& cache) {
    cache.set_db_failover_groups(
        {{{"id", 1}, {"timeoutInSeconds", 30}}}, {{{"server_id", kSpare}, {"failoverGroup_id", 1}}},
        {{{"id", 5}, {"server_id", kProtected}, {"failoverGroup_id", 1}}}, {});
}

struct Fixture {
    Fixture() { fill_groups(cache); }
    FailoverCache cache;
    FakeImporters importers;
    FakeClock clock;
    FailoverOwnership worker{
        std::make_shared<workers::ShutdownEvent>(),
        0ms,
        nullptr,
        nullptr,
        cache,
        std::make_shared<FailoverOwnerNames>(OwnershipNames{kOurs, kUnmanaged}),
        importers.sender(),
        clock.clock()};
};

struct OwnershipCase {
    const char* name;
    std::int64_t server_id;
    std::optional<json> owners;         // the recorder's owner report
    std::optional<bool> connected;      // nothing: never reported
    std::optional<std::string> stored;  // the failover owner the database holds
    FailoverOwnershipState expected;
    bool acquire;  // the pass asks to take the feature
};

TEST(FailoverOwnershipTest, OwnershipMatrixAndWhatThePassAsksFor) {
    const OwnershipCase cases[] = {
        {"ours", kSpare, json{{"2", kOurs}}, true, std::nullopt, {true, false}, false},
        {"unmanaged name",
         kSpare,
         json{{"2", kUnmanaged}},
         true,
         std::nullopt,
         {false, false},
         true},
        {"other guid", kSpare, json{{"2", "KTR-OTHER"}}, false, std::nullopt, {false, true}, false},
        {"other guid on a disconnected protected server",
         kProtected,
         json{{"2", "KTR-OTHER"}},
         false,
         std::nullopt,
         {false, true},
         false},
        {"only the user feature reported",
         kProtected,
         json{{"1", kOurs}},
         true,
         std::nullopt,
         {false, false},
         true},
        {"connected protected without entry",
         kProtected,
         std::nullopt,
         true,
         std::nullopt,
         {false, false},
         true},
        {"disconnected protected without entry",
         kProtected,
         std::nullopt,
         false,
         std::nullopt,
         {true, false},
         false},
        {"protected never reported",
         kProtected,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {true, false},
         false},
        {"disconnected spare without entry",
         kSpare,
         std::nullopt,
         false,
         std::nullopt,
         {false, false},
         false},
        {"connected spare without entry",
         kSpare,
         std::nullopt,
         true,
         std::nullopt,
         {false, false},
         true},
        {"disconnected server in no group",
         kOutside,
         std::nullopt,
         false,
         std::nullopt,
         {false, false},
         false},
        {"stored foreign owner",
         kProtected,
         std::nullopt,
         false,
         std::string("KTR-OTHER"),
         {false, false},
         false},
        {"stored owner is ours",
         kProtected,
         std::nullopt,
         false,
         std::string(kOurs),
         {true, false},
         false},
        {"stored owner is nobody",
         kProtected,
         std::nullopt,
         false,
         std::string(kUnmanaged),
         {true, false},
         false},
        {"stored owner empty",
         kProtected,
         std::nullopt,
         false,
         std::string(),
         {true, false},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.owners) f.cache.set_server_ownership(c.server_id, *c.owners);
        if (c.connected) f.cache.set_server_connection_status(c.server_id, *c.connected, "t");
        if (c.stored) f.cache.set_db_failover_owners({{c.server_id, *c.stored}});
        EXPECT_EQ(f.worker.get_server_failover_ownership(c.server_id), c.expected);
        // The free test answers the same from the cache alone.
        EXPECT_EQ(get_server_failover_ownership(f.cache, {kOurs, kUnmanaged}, c.server_id),
                  c.expected);
        if (c.expected.corrupt) continue;  // the pass records the conflict in the database
        f.worker.check_ownership();
        auto takes = f.importers.of("wrapped_update_zqapi_ownership");
        if (!c.acquire) {
            EXPECT_TRUE(takes.empty());
            continue;
        }
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(takes[0].server_id, c.server_id);
        EXPECT_EQ(takes[0].request["kwargs"], (json{{"server_id", c.server_id},
                                                    {"owner_guid", kOurs},
                                                    {"ownership_action", 0},
                                                    {"feature", 2}}));
    }
}

TEST(FailoverOwnershipTest, OneRequestPerServerInFifteenSeconds) {
    struct Case {
        std::chrono::seconds gap;
        std::size_t requests;
    } cases[] = {{10s, 1}, {14s, 1}, {15s, 2}, {16s, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        Fixture f;
        f.worker.acquire_ownership(kSpare);
        f.clock.advance(c.gap);
        f.worker.acquire_ownership(kSpare);
        EXPECT_EQ(f.importers.sent.size(), c.requests);
    }
    // The spacing is per server, and taking and giving up share one time.
    Fixture f;
    f.worker.acquire_ownership(kSpare);
    f.worker.acquire_ownership(kProtected);
    f.clock.advance(10s);
    f.worker.relinquish_ownership(kSpare);
    ASSERT_EQ(f.importers.sent.size(), 2u);
    EXPECT_EQ(f.importers.sent[1].server_id, kProtected);
}

TEST(FailoverOwnershipTest, ServerInNoGroupThatIsOursIsGivenUpEveryFifteenSeconds) {
    Fixture f;
    f.cache.set_server_ownership(kOutside, {{"2", kOurs}});
    f.cache.set_server_ownership(kSpare, {{"2", kOurs}});
    f.cache.set_server_connection_status(kSpare, true, "t");
    f.cache.set_server_ownership(kProtected, {{"2", kUnmanaged}});  // a member not ours
    f.worker.check_ownership();
    auto releases = [&] {
        std::vector<SentRequest> out;
        for (auto& s : f.importers.of("wrapped_update_zqapi_ownership"))
            if (s.request["kwargs"]["ownership_action"] == 1) out.push_back(s);
        return out;
    };
    ASSERT_EQ(releases().size(), 1u);
    EXPECT_EQ(releases()[0].server_id, kOutside);
    EXPECT_EQ(releases()[0].request["kwargs"], (json{{"server_id", kOutside},
                                                     {"owner_guid", kOurs},
                                                     {"ownership_action", 1},
                                                     {"feature", 2}}));
    f.clock.advance(10s);
    f.worker.check_ownership();
    EXPECT_EQ(releases().size(), 1u);
    f.clock.advance(6s);
    f.worker.check_ownership();
    EXPECT_EQ(releases().size(), 2u);
    // A server given up whose report now names nobody is left alone.
    f.cache.set_server_ownership(kOutside, {{"2", kUnmanaged}});
    f.clock.advance(20s);
    f.worker.check_ownership();
    EXPECT_EQ(releases().size(), 2u);
}

TEST(FailoverOwnershipTest, NothingIsOursUntilTheOwnerNamesAreFound) {
    FailoverCache cache;
    fill_groups(cache);
    FakeImporters importers;
    bool library_there = false;
    int found = 0;
    auto names = std::make_shared<FailoverOwnerNames>([&] {
        if (!library_there) throw std::runtime_error("no recorder library");
        ++found;
        return OwnershipNames{kOurs, kUnmanaged};
    });
    FailoverOwnership worker(std::make_shared<workers::ShutdownEvent>(), 0ms, nullptr, nullptr,
                             cache, names, importers.sender());
    cache.set_server_connection_status(kSpare, true, "t");
    // A disconnected protected server would otherwise count as ours.
    EXPECT_EQ(worker.get_server_failover_ownership(kProtected), (FailoverOwnershipState{}));
    worker.check_ownership();
    EXPECT_TRUE(importers.sent.empty());
    library_there = true;
    EXPECT_EQ(worker.get_server_failover_ownership(kProtected),
              (FailoverOwnershipState{true, false}));
    worker.check_ownership();
    ASSERT_EQ(importers.of("wrapped_update_zqapi_ownership").size(), 1u);
    EXPECT_EQ(found, 1);  // found once, then kept
}

}  // namespace
}  // namespace kestrane::failover::testing
