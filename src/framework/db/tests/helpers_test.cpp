// Values, small helpers and slugs.
#include <gtest/gtest.h>

#include <regex>

#include "framework/db/helpers.hpp"
#include "framework/db/hosts.hpp"
#include "framework/db/value.hpp"

namespace {

namespace db = kestrane::framework::db;

TEST(ValueTest, DateTimesParseTheFormsEnginesReturn) {
    struct Case {
        std::string text;
        std::string utc;
    };
    // A text without an offset is taken as UTC; otherwise the offset is subtracted, so 01:00 at
    // +02 on 1 March becomes 23:00 on 29 February. Fractions are printed with six digits when
    // present: .5 is padded to .500000 and a seventh digit is cut, not rounded.
    const std::vector<Case> cases{
        {"2024-02-29 23:59:58", "2024-02-29 23:59:58"},
        {"2024-02-29T23:59:58.5", "2024-02-29 23:59:58.500000"},
        {"2024-02-29 23:59:58.1234567", "2024-02-29 23:59:58.123456"},
        {"2024-03-01 01:00:00+02", "2024-02-29 23:00:00"},
        {"2024-03-01 01:00:00+02:30", "2024-02-29 22:30:00"},
        {"2024-02-29 22:00:00-01:00", "2024-02-29 23:00:00"},
        {"2024-02-29 23:00:00Z", "2024-02-29 23:00:00"},
        {"2024-02-29", "2024-02-29 00:00:00"},
    };
    for (auto& c : cases)
        EXPECT_EQ(db::format_datetime(db::parse_datetime(c.text)), c.utc) << c.text;
    // 30 February has the right form but is no date, and text left over after a valid time is
    // refused rather than ignored.
    for (std::string bad :
         {"", "2024-02-30 00:00:00", "2024-1-1", "2024-01-01 00:00:00 junk", "now"})
        EXPECT_THROW(db::parse_datetime(bad), std::invalid_argument) << bad;
}

TEST(ValueTest, ConversionsRefuseWhatTheyCannotRepresent) {
    EXPECT_EQ(db::value_to_int(db::Value(std::string("42"))), 42);
    // The whole text must be a number; leading digits are not enough to yield 42.
    EXPECT_THROW(db::value_to_int(db::Value(std::string("42; DROP"))), db::ValueError);
    EXPECT_THROW(db::value_to_int(db::Value()), db::ValueError);
    EXPECT_TRUE(db::value_to_bool(db::Value(std::string("t"))));
    EXPECT_FALSE(db::value_to_bool(db::Value(std::int64_t{0})));
    EXPECT_THROW(db::value_to_bool(db::Value(std::string("maybe"))), db::ValueError);
    // Values of different kinds compare by what they mean, so true equals 1, yet null stays
    // distinct from an empty string.
    EXPECT_TRUE(db::same_value(db::Value(true), db::Value(std::int64_t{1})));
    EXPECT_FALSE(db::same_value(db::Value(), db::Value(std::string())));
}

TEST(HelpersTest, DurationsChunksAndLiteralSets) {
    auto start = db::parse_datetime("2024-01-01 00:00:00");
    // The gap is 2 days, 1 hour and 1.9 seconds: seconds holds only what is left after the whole
    // days, 3600 + 1, with the fraction dropped.
    auto d = db::get_duration(start, db::parse_datetime("2024-01-03 01:00:01.9"));
    EXPECT_EQ(d.days, 2);
    EXPECT_EQ(d.seconds, 3601);
    EXPECT_GE(db::get_duration(db::now() - std::chrono::hours(25)).days, 1);

    EXPECT_EQ(db::chunk(std::vector<int>{1, 2, 3, 4, 5}, 2),
              (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(db::chunk(std::vector<int>{}, 3).empty());
    EXPECT_EQ(db::identity(7), 7);

    struct Case {
        std::string text;
        std::set<std::string> expected;
    };
    // Numbers come back as text and duplicates collapse. Text that is no literal, such as abc or
    // the unclosed [oops, yields the set of its characters.
    const std::vector<Case> cases{
        {"['a', 'b', 'a']", {"a", "b"}},
        {"(1, 2)", {"1", "2"}},
        {"{'x'}", {"x"}},
        {"[]", {}},
        {"abc", {"a", "b", "c"}},
        {"[oops", {"[", "o", "p", "s"}},
    };
    for (auto& c : cases) EXPECT_EQ(db::parse_literal_set(c.text, nullptr), c.expected) << c.text;
    EXPECT_EQ(db::UNKNOWN_STRING, "unknown");
}

TEST(HelpersTest, SlugsAreVersion4Uuids) {
    // The fixed 4 is the version digit; the 8, 9, a or b that opens the fourth group is the
    // variant.
    std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto s = db::generate_slug();
        EXPECT_TRUE(std::regex_match(s, uuid4)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace

namespace {

// A deployment's host list holds the names, domains and networks it names, and no other host.
TEST(HostList, HoldsWhatItNamesAndNothingElse) {
    const auto list = db::HostList::parse(
        "gw.example.com, *.branch.example\t10.20.0.0/16,192.0.2.7 [fd00::]/8,2001:db8::1 ,");
    struct Case {
        const char* host;
        bool held;
    };
    // Names ignore case and a trailing dot. *.branch.example holds names at any depth below the
    // domain, but neither the domain itself nor evilbranch.example, which merely ends in the same
    // letters. An IPv6 address that maps an IPv4 one is checked against the IPv4 networks.
    const Case cases[] = {
        {"gw.example.com", true},      {"GW.Example.COM", true},    {"gw.example.com.", true},
        {"example.com", false},        {"x.gw.example.com", false}, {"a.branch.example", true},
        {"a.b.Branch.Example", true},  {"branch.example", false},   {"evilbranch.example", false},
        {"10.20.0.1", true},           {"10.20.255.255", true},     {"10.21.0.1", false},
        {"192.0.2.7", true},           {"192.0.2.8", false},        {"[::ffff:10.20.3.4]", true},
        {"[::ffff:10.21.3.4]", false}, {"[fd12:3456::1]", true},    {"[fe80::1]", false},
        {"[2001:db8::1]", true},       {"[2001:db8::2]", false},    {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(list.contains(k.host), k.held) << k.host;
    EXPECT_FALSE(list.empty());

    // Prefixes that end inside a byte, and the whole range.
    const auto odd = db::HostList::parse("172.16.0.0/12 0.0.0.0/0");
    EXPECT_TRUE(odd.contains("172.31.255.1"));
    EXPECT_TRUE(odd.contains("8.8.8.8"));
    EXPECT_FALSE(odd.contains("[::1]")) << "an IPv4 network holds no IPv6 address";
    const auto twelve = db::HostList::parse("172.16.0.0/12");
    EXPECT_TRUE(twelve.contains("172.16.0.1"));
    EXPECT_FALSE(twelve.contains("172.32.0.1"));
    EXPECT_FALSE(twelve.contains("gw.example.com"));

    EXPECT_TRUE(db::HostList::parse("").empty());
    EXPECT_TRUE(db::HostList::parse(" , ,").empty());
    EXPECT_FALSE(db::HostList().contains("gw.example.com"));
}

TEST(HostList, RefusesEntriesThatAreNoHost) {
    for (const char* text : {"gw_1.example", "10.0.0.0/33", "[fd00::]/129", "10.0.0.0/",
                             "10.0.0.0/x", "gw.example.com/8", "*.", "*.-bad.example",
                             "http://gw.example", "gw.example:443", "a..b"}) {
        try {
            // A valid entry goes first, so one bad entry must refuse the whole list.
            db::HostList::parse(std::string("ok.example, ") + text);
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument& e) {
            // The message has to quote the refused entry, so that it can be found in a long list.
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

}  // namespace
