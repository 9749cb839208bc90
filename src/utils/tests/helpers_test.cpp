#include <gtest/gtest.h>

#include <list>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "utils/helpers.hpp"

namespace u = kestrane::utils;

TEST(Helpers, DurationsInWords) {
    struct Case {
        long secs;
        const char* td;
        const char* fd;
    } cases[] = {
        {0, "0 days", "0"},
        {1, "1 second", "1 second"},
        {60, "1 minute", "1 minute"},
        {7200, "2 hours", "2 hours"},
        {86400, "1 day", "1 day"},
        {90061, "90061 seconds", "1 day, 1 hour, 1 minute, 1 second"},
        {1209600 + 120, "20162 minutes", "2 weeks, 2 minutes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::timedelta_format(std::chrono::seconds(c.secs)), c.td) << c.secs;
        EXPECT_EQ(u::format_duration(c.secs), c.fd) << c.secs;
    }
}

TEST(Helpers, CantorPairingAndItsLimits) {
    EXPECT_EQ(u::cantor_pair(0, 0), 0);
    EXPECT_EQ(u::cantor_pair(3, 4), 32);
    EXPECT_EQ(u::cantor_depair(32), (std::pair<std::int64_t, std::int64_t>(3, 4)));
    EXPECT_NO_THROW(u::cantor_pair(0, 1 << 26));
    EXPECT_NO_THROW(u::cantor_pair(1 << 26, 0));
    EXPECT_THROW(u::cantor_pair(0, 134217727), std::invalid_argument);
    // The products are exact integers: a product formed in double would already lose these.
    for (std::int64_t s : {std::int64_t{94906269}, std::int64_t{134217726}}) {
        EXPECT_EQ(u::cantor_depair(u::cantor_pair(0, s)), std::make_pair(std::int64_t{0}, s)) << s;
        EXPECT_EQ(u::cantor_depair(u::cantor_pair(s, 0)), std::make_pair(s, std::int64_t{0})) << s;
    }
    for (std::int64_t s :
         {std::int64_t{1} << 27, std::int64_t{1} << 28, (std::int64_t{1} << 28) + 1})
        EXPECT_NO_THROW(u::cantor_pair(s, 0)) << s;
    EXPECT_EQ(u::cantor_pair(60, 0), 1830);
    EXPECT_EQ(u::cantor_pair(0, 60), 1890);
    EXPECT_THROW(u::cantor_pair(std::int64_t{1} << 40, std::int64_t{1} << 40),
                 std::invalid_argument);
    EXPECT_NO_THROW(u::cantor_pair(0, 134217727, false));
    try {
        u::cantor_pair(-1, 2);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Argument k1 '-1' must be a positive integer value.");
    }
    EXPECT_THROW(u::cantor_depair(-5), std::invalid_argument);
}

TEST(Helpers, VersionsBase64AndUrls) {
    EXPECT_EQ(u::version_to_tuple("dev-1.0.0"), (std::vector<long>{1, 0, 0, 0}));
    EXPECT_EQ(u::version_to_tuple("24.11.0.3"), (std::vector<long>{24, 11, 0, 3}));
    EXPECT_THROW(u::version_to_tuple("24.x"), std::invalid_argument);
    EXPECT_TRUE(u::is_current_version_2411_and_above("24.11.0.0", "24.11.0.0"));
    EXPECT_FALSE(u::is_current_version_2411_and_above("24.10.9.9", "24.11.0.0"));

    for (const char* t : {"", "YQ==", "YWJj", "aGVsbG8gd29ybGQ="}) EXPECT_TRUE(u::isBase64(t)) << t;
    for (const char* t : {"YQ=", "Y Q==", "YQ==YQ==", "@@@@", "YR=="})
        EXPECT_FALSE(u::isBase64(t)) << t;
    EXPECT_EQ(u::base64_decode(u::base64_encode(std::string("\0\xff\x10", 3))),
              std::string("\0\xff\x10", 3));

    EXPECT_EQ(u::get_hostname_from_url(""), std::string());
    EXPECT_EQ(u::get_hostname_from_url("Example.COM:8080/x"), std::string("example.com"));
    EXPECT_EQ(u::get_hostname_from_url("https://user@Host.local/a"), std::string("host.local"));
    EXPECT_EQ(u::get_scheme_and_address_from_string("tcp://127.0.0.1:5555"),
              std::make_pair(std::string("tcp"), std::string("127.0.0.1:5555")));
    EXPECT_EQ(u::get_scheme_and_address_from_string("just-text"),
              std::make_pair(std::string(""), std::string("just-text")));
}

TEST(Helpers, RandomTextsAndFloorsAndFiles) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string p = u::create_random_strong_password();
        ASSERT_EQ(p.size(), 8u);
        int up = 0, lo = 0, dg = 0, pu = 0;
        for (unsigned char c : p) {
            up += std::isupper(c) != 0;
            lo += std::islower(c) != 0;
            dg += std::isdigit(c) != 0;
            pu += std::ispunct(c) != 0;
        }
        EXPECT_EQ(up, 3);
        EXPECT_EQ(lo, 3);
        EXPECT_EQ(dg, 1);
        EXPECT_EQ(pu, 1);
        seen.insert(p);
        std::string s = u::generate_slug();
        EXPECT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
    }
    EXPECT_GT(seen.size(), 45u);

    using namespace std::chrono;
    system_clock::time_point t{seconds(1000) + milliseconds(500)};
    EXPECT_EQ(u::datetime_floor(t).time_since_epoch(), seconds(960));
    EXPECT_EQ(u::datetime_floor(t, seconds(1)).time_since_epoch(), seconds(1000));

    auto p = std::filesystem::temp_directory_path() / ("kn-md5-" + std::to_string(::getpid()));
    std::ofstream(p) << "abc";
    EXPECT_EQ(u::md5sum_file(p), "900150983cd24fb0d6963f7d28e17f72");
    std::filesystem::remove(p);
    EXPECT_THROW(u::md5sum_file(p), std::runtime_error);
}

TEST(Helpers, GetFreePortSkipsFrom80To8100) {
    std::set<int> taken = {80, 8100};
    std::ostringstream out;
    EXPECT_EQ(u::GetFreePort(80, 100, out, [&](int p) { return taken.count(p) > 0; }), 8101);
    EXPECT_EQ(out.str(), "testing port 80\ntesting port 8100\ntesting port 8101\n");
    std::ostringstream out2;
    EXPECT_EQ(u::GetFreePort(1000, 4, out2, [](int) { return true; }), -1);
    EXPECT_EQ(out2.str(), "testing port 1000\ntesting port 1001\ntesting port 1002\n");
}

TEST(Helpers, DurationsBetweenTimesAndEpochs) {
    using namespace std::chrono;
    system_clock::time_point t0{seconds(1000)};
    struct Case {
        system_clock::duration d;
        u::Duration expect;
    } cases[] = {{seconds(90061) + milliseconds(900), {1, 3661}},
                 {seconds(59), {0, 59}},
                 {-seconds(1), {-1, 86399}}};
    for (const auto& c : cases) EXPECT_EQ(u::get_duration(t0, t0 + c.d), c.expect);
    EXPECT_GE(u::get_duration(system_clock::now() - seconds(5)).seconds, 5);

    EXPECT_EQ(u::ParseEpoch(0.0), system_clock::time_point{});
    EXPECT_EQ(u::ParseEpoch(1.5), system_clock::time_point{milliseconds(1500)});
    EXPECT_FALSE(u::ParseEpoch(1e20).has_value());
    EXPECT_FALSE(u::ParseEpoch(-1e12).has_value());
}

TEST(Helpers, ScheduledDatesBatchesAndKeyLists) {
    using namespace std::chrono;
    const system_clock::time_point now{seconds(1'000'000)};
    EXPECT_EQ(u::get_adjusted_scheduled_date(std::nullopt, seconds(120), now), now + seconds(120));
    EXPECT_EQ(u::get_adjusted_scheduled_date(now + seconds(60), seconds(120), now),
              now + seconds(120));
    EXPECT_EQ(u::get_adjusted_scheduled_date(now + hours(2), seconds(120), now), now + hours(2));
    EXPECT_EQ(
        u::get_adjusted_scheduled_date(now - hours(2), seconds(u::SCHEDULING_BUFFER_SECONDS), now),
        now + seconds(120));

    std::list<int> items{1, 2, 3, 4, 5};
    EXPECT_EQ(u::ibatch(items, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_EQ(u::ibatch(items, 0).size(), 5u);
    EXPECT_TRUE(u::ibatch(std::list<int>{}, 3).empty());

    auto d = u::KeyListDictionary<std::string, int>::BuildFromTuples(
        {{"a", 1}, {"b", 2}, {"a", 3}, {"a", 1}});
    EXPECT_EQ(d["a"], (std::vector<int>{1, 3, 1}));
    EXPECT_EQ(d["b"], (std::vector<int>{2}));
    EXPECT_TRUE(d["missing"].empty());
    EXPECT_EQ(d.size(), 2u);

    EXPECT_TRUE(u::is_link_local("https://kn.example.com/media/installers/client.exe"));
    EXPECT_FALSE(u::is_link_local("https://downloads.example.com/client.exe"));
    EXPECT_EQ(u::build_media_installers_path(), "/servers/installers/");
}
