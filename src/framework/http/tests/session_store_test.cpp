#include "framework/http/session.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Engines, SessionStoreTest,
                         ::testing::Values("sqlite", "postgresql", "mysql"));
