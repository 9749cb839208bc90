// Session operations that need no recorder: the log lines collected from log callbacks and the
// map chunks of maps that were not asked for.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;

namespace {

zq::Record Entry(int64_t time, int32_t status, int32_t audit_type, int64_t start = 0) {
    return zq::Record::Make<_ZQAPI_ServerLogPayload>({{"time", time},
                                                      {"status", status},
                                                      {"auditType", audit_type},
                                                      {"start", start},
                                                      {"data1", "d1"},
                                                      {"data2", "d2"}});
}

class LogCollection : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        // A fixed zone 90 minutes east of UTC, without daylight saving.
        ::setenv("TZ", "<+0130>-1:30", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    zq::Quorlen session;
    std::string saved_;
    bool had_ = false;
};

TEST_F(LogCollection, AuditLinesEndWithTheirTypesOwnField) {
    constexpr int32_t kLogin = 2, kSaveImage = 8, kSoftTrigger = 21, kDiscover = 1;
    const std::vector<std::pair<zq::Record, std::string>> cases = {
        {Entry(0, 1, kSoftTrigger), "1970-01-01 01:30:00 (GMT+0130) d1 d2 SoftTrigger Enabled\n"},
        {Entry(60, 0, kSoftTrigger), "1970-01-01 01:31:00 (GMT+0130) d1 d2 SoftTrigger Disabled\n"},
        {Entry(0, 0, kLogin), "1970-01-01 01:30:00 (GMT+0130) d1 d2 Login \n"},
        {Entry(0, 3, kLogin), "1970-01-01 01:30:00 (GMT+0130) d1 d2 Login Failed\n"},
        {Entry(0, 0, kSaveImage, 1234), "1970-01-01 01:30:00 (GMT+0130) d1 d2 SaveImage 1234\n"},
        {Entry(0, 5, kDiscover), "1970-01-01 01:30:00 (GMT+0130) d1 d2 Discover \n"},
    };
    std::vector<std::string> expected;
    for (const auto& [entry, line] : cases) {
        EXPECT_EQ(session.update_get_log_data(7, entry, "audit"), std::nullopt);
        expected.push_back(line);
    }
    EXPECT_EQ(session.update_get_log_data(7, std::nullopt, "audit"), expected);
    // A second end entry finds nothing collected.
    EXPECT_EQ(session.update_get_log_data(7, std::nullopt, "audit"),
              std::vector<std::string>{"empty"});
}

TEST_F(LogCollection, SystemLinesNameTheLevelAndAnUnknownOneEndsTheCollection) {
    EXPECT_EQ(session.update_get_log_data(3, Entry(0, 50, 0), "verbose"), std::nullopt);
    // Another server's collection is its own.
    EXPECT_EQ(session.update_get_log_data(4, Entry(0, 100, 0), "verbose"), std::nullopt);
    EXPECT_EQ(session.update_get_log_data(3, Entry(0, 51, 0), "verbose"),
              std::vector<std::string>{"1970-01-01 01:30:00 (GMT+0130) d1 Warning d2\n"});
    EXPECT_EQ(session.update_get_log_data(4, std::nullopt, "verbose"),
              std::vector<std::string>{"1970-01-01 01:30:00 (GMT+0130) d1 Critical d2\n"});
    // An audit type the library does not name ends an audit collection too.
    EXPECT_EQ(session.update_get_log_data(3, Entry(0, 0, 999), "audit"),
              std::vector<std::string>{"empty"});
}

TEST(MapChunks, OnlyRequestedMapsCollectChunks) {
    zq::Quorlen session;
    EXPECT_THROW(session.update_get_map_data("6a1f3c2e-0000-4000-8000-0000000000aa", "chunk"),
                 std::logic_error);
    EXPECT_EQ(session.update_get_map_data("6a1f3c2e-0000-4000-8000-0000000000aa", ""),
              std::nullopt);
}

}  // namespace
