#include "framework/http/session.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace kestrane::framework::http;
using namespace kestrane::framework::http::testing;

namespace {

class SessionStoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            connect_ = "sqlite3://db=" + (dir_.path() / "s.db").string();
        } else {
            const char* var = GetParam() == "postgresql" ? "KN_TEST_PG" : "KN_TEST_MYSQL";
            const char* conn = std::getenv(var);
            if (!conn || !*conn) GTEST_SKIP() << var << " not set";
            connect_ = GetParam() + "://" + conn;
        }
        provider_ = per_thread_provider(connect_);
        table_ = "kn_session_t" + std::to_string(::getpid());
        store_ = std::make_unique<SqlSessionStore>(provider_, table_);
        store_->create_table();
        store_->create_table();  // idempotent
    }
    void TearDown() override {
        if (store_) provider_() << "DROP TABLE " + table_;
    }

    TempDir dir_;
    std::string connect_, table_;
    std::function<soci::session&()> provider_;
    std::unique_ptr<SqlSessionStore> store_;
};

}  // namespace

TEST_P(SessionStoreTest, SaveLoadReplaceExpireErase) {
    const std::string k1 = new_session_key(), k2 = new_session_key();
    EXPECT_TRUE(valid_session_key(k1));
    EXPECT_NE(k1, k2);
    EXPECT_FALSE(store_->load(k1));

    nlohmann::json data = {
        {"_auth_user_id", "7"}, {"text", "Grüße 'quoted' \"double\" ; --"}, {"n", {1, 2, 3}}};
    store_->save(k1, data, Clock::now() + std::chrono::hours(1));
    auto got = store_->load(k1);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);

    data["n"] = 4;
    store_->save(k1, data, Clock::now() + std::chrono::hours(1));  // replaces, no duplicate key
    EXPECT_EQ(store_->load(k1)->at("n"), 4);

    store_->save(k2, {{"x", 1}}, Clock::now() - std::chrono::seconds(5));
    EXPECT_FALSE(store_->load(k2)) << "expired sessions do not load";
    EXPECT_TRUE(store_->exists(k2));
    EXPECT_EQ(store_->clear_expired(), 1u);
    EXPECT_FALSE(store_->exists(k2));

    store_->erase(k1);
    EXPECT_FALSE(store_->load(k1));
    store_->erase(k1);  // missing key is fine
    // Keys that new_session_key cannot make are never looked up.
    EXPECT_FALSE(store_->load("' OR '1'='1"));
    EXPECT_THROW(store_->save("BAD KEY", data, Clock::now()), std::invalid_argument);
}

TEST_P(SessionStoreTest, ConcurrentSavesOfOneKeyLeaveOneRow) {
    const std::string k = new_session_key();
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&, i] {
            try {
                for (int j = 0; j < 20; ++j)
                    store_->save(k, {{"writer", i}, {"j", j}},
                                 Clock::now() + std::chrono::minutes(5));
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    int n = 0;
    provider_() << "SELECT COUNT(*) FROM " + table_ + " WHERE session_key = :k", soci::use(k),
        soci::into(n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(store_->load(k)->at("j"), 19);
}

TEST_P(SessionStoreTest, LoadEntryTellsTheExpiry) {
    const std::string k = new_session_key();
    const auto expires = Clock::now() + std::chrono::hours(3);
    store_->save(k, {{"a", 1}}, expires);
    auto e = store_->load_entry(k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, (nlohmann::json{{"a", 1}}));
    // Stored to the second, in UTC whatever the server's zone.
    EXPECT_LE(std::chrono::abs(e->expires - expires), std::chrono::seconds(1));
    EXPECT_FALSE(store_->load_entry(new_session_key()));
}

// The cache in front of the table, with a second store on its own connections standing for
// another process of the same site.
TEST_P(SessionStoreTest, CacheWritesThroughAndSeesOthersAfterItsWindow) {
    auto inner = std::make_shared<SqlSessionStore>(provider_, table_);
    SqlSessionStore other(per_thread_provider(connect_), table_);
    CachingSessionStore longlived(inner, {std::chrono::hours(1), 100});
    CachingSessionStore shortlived(inner, {std::chrono::milliseconds(60), 100});
    const auto hour = Clock::now() + std::chrono::hours(1);
    const std::string k = new_session_key();

    // Saves reach the table at once, and this process reads its own save back.
    longlived.save(k, {{"v", 1}}, hour);
    ASSERT_TRUE(other.load(k));
    EXPECT_EQ(other.load(k)->at("v"), 1);
    EXPECT_EQ(longlived.load(k)->at("v"), 1);
    longlived.save(k, {{"v", 2}}, hour);
    EXPECT_EQ(longlived.load(k)->at("v"), 2);

    // What a caller does with its copy does not change the cached session.
    auto copy = longlived.load(k);
    (*copy)["v"] = 99;
    EXPECT_EQ(longlived.load(k)->at("v"), 2);

    // Another process's change: unseen inside the window, seen after it.
    EXPECT_EQ(shortlived.load(k)->at("v"), 2);
    other.save(k, {{"v", 3}}, hour);
    EXPECT_EQ(longlived.load(k)->at("v"), 2) << "inside the cache window";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(shortlived.load(k));
    EXPECT_EQ(shortlived.load(k)->at("v"), 3);
    other.erase(k);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(shortlived.load(k)) << "another process's logout is seen after the window";

    // Erasing here removes the row and the cached copy.
    longlived.save(k, {{"v", 4}}, hour);
    EXPECT_TRUE(longlived.load(k));
    longlived.erase(k);
    EXPECT_FALSE(longlived.load(k));
    EXPECT_FALSE(other.load(k));

    // A session past its expiry is never served from memory.
    const std::string old = new_session_key();
    longlived.save(old, {{"v", 5}}, Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(longlived.load(old));
    EXPECT_FALSE(longlived.load_entry(old));
    EXPECT_EQ(longlived.clear_expired(), 1u);
    EXPECT_FALSE(other.exists(old));

    // Hostile keys never reach the table.
    EXPECT_FALSE(longlived.load("' OR '1'='1"));
    EXPECT_THROW(longlived.save("BAD KEY", {{"v", 1}}, hour), std::invalid_argument);
}

TEST_P(SessionStoreTest, CacheIsBoundedAndStaysCorrectUnderConcurrentUse) {
    auto inner = std::make_shared<SqlSessionStore>(provider_, table_);
    CachingSessionStore cache(inner, {std::chrono::hours(1), 3});
    const auto hour = Clock::now() + std::chrono::hours(1);
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back(new_session_key());
        cache.save(keys.back(), {{"i", i}}, hour);
        EXPECT_LE(cache.cached(), 3u);
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(cache.load(keys[i])) << i;
        EXPECT_EQ(cache.load(keys[i])->at("i"), i) << "evicted sessions load from the table";
    }
    EXPECT_EQ(cache.cached(), 3u);

    // Readers racing a writer: once the writer is done, every reader sees its last save.
    const std::string k = keys[0];
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            try {
                while (!done) {
                    auto v = cache.load(k);
                    if (!v || !v->contains("i")) ++bad;
                }
            } catch (const std::exception&) {
                ++bad;
            }
        });
    }
    for (int j = 0; j < 30; ++j) cache.save(k, {{"i", 100 + j}}, hour);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(cache.load(k)->at("i"), 129);
    EXPECT_EQ(inner->load(k)->at("i"), 129);
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionStoreTest,
                         ::testing::Values("sqlite", "postgresql", "mysql"));
