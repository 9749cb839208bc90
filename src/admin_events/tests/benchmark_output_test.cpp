// The benchmark command's options and its comparison lines, without a database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "admin_events/benchmark.hpp"

namespace kestrane::admin_events {
namespace {

// Feeds three parts of the benchmark command fixed inputs: option parsing, the printed comparison
// of two measured runs, and the password drawn for fixture users. For the comparison, result()
// fills measurements by hand instead of timing anything, so the expected text can be worked out
// exactly, and lines_of() splits the printed stream for a row-by-row check. Colour is tested apart
// from the layout, because escape codes would break the exact column strings. No test depends on
// another having run.
TEST(BenchmarkOptionsTest, ReadsEachOptionAndRefusesWhatTheCommandDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        int iterations;
        std::string operation, model;
        bool audit;
    };
    // An option left out keeps its default: 50 iterations, "all", "all" and no audit log. Values
    // are accepted both as a separate argument and after "=", and the two forms may be mixed in
    // one call.
    const std::vector<Case> good{
        {{}, 50, "all", "all", false},
        {{"--iterations", "0"}, 0, "all", "all", false},
        {{"--iterations=7", "--operation", "update", "--model=rule_action"},
         7,
         "update",
         "rule_action",
         false},
        {{"--audit-log", "--model", "failover_config", "--operation=delete"},
         50,
         "delete",
         "failover_config",
         true},
    };
    for (const auto& c : good) {
        auto o = parse_benchmark_options(c.args);
        EXPECT_EQ(o.iterations, c.iterations) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.operation, c.operation) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.model, c.model) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.audit_log, c.audit) << ::testing::PrintToString(c.args);
    }
    // Zero iterations parses but -1 does not, so zero is the lower bound. A missing or empty
    // value, trailing characters as in "3x", a choice in the wrong case, a value given to the bare
    // flag and a positional word must all throw std::invalid_argument.
    const std::vector<std::vector<std::string>> bad{
        {"--iterations"},     {"--iterations", "-1"},   {"--iterations", "3x"},
        {"--iterations", ""}, {"--operation", "purge"}, {"--model", "camera"},
        {"--model", "User"},  {"--audit-log=yes"},      {"--verbose"},
        {"server"},
    };
    for (const auto& args : bad)
        EXPECT_THROW(parse_benchmark_options(args), std::invalid_argument)
            << ::testing::PrintToString(args);
}

// Sets only the four members the comparison tests need; the rest keep the defaults of
// _BenchmarkResult. The iteration count is also passed to _print_comparison separately, so callers
// must keep the two equal.
_BenchmarkResult result(const std::string& label, int n, double ms, std::int64_t queries) {
    _BenchmarkResult r;
    r.label = label;
    r.iterations = n;
    r.duration_ms = ms;
    r.query_count = queries;
    return r;
}

// getline drops the newline and yields no extra entry after a final one, while a blank line in
// between stays as an empty string and would make the comparison fail.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(BenchmarkComparisonTest, FiveLinesWithTheirColumnsAndZeroWhereThereIsNothingToDivideBy) {
    struct Case {
        std::string what;
        _BenchmarkResult with, without;
        int n;
        std::vector<std::string> lines;
    };
    // In the measured pair, 30.0 - 20.0 gives 10.0 ms, or 2.5 ms over 4 operations, and 10 / 20 is
    // 50.0%; 20 - 8 gives 12 statements, 3.0 per operation, and 12 / 8 is 150.0%. In the delete
    // case -1.0 / 6.0 gives -16.7%, while 6 statements over a base of 0 print 0.0% instead of an
    // infinite share.
    const std::vector<Case> cases{
        {"a measured pair",
         result("With AdminEvents", 4, 30.0, 20),
         result("Without AdminEvents", 4, 20.0, 8),
         4,
         {"                                    Time (total)     Time/op   Queries    Q/op",
          "  With AdminEvents                         30.0ms      7.500ms        20     5.0",
          "  Without AdminEvents                      20.0ms      5.000ms         8     2.0",
          "  Overhead                                 10.0ms      2.500ms        12     3.0",
          "  Overhead %                              50.0%            150.0%"}},
        {"no iterations",
         result("With AdminEvents", 0, 0.0, 0),
         result("Without AdminEvents", 0, 0.0, 0),
         0,
         {"                                    Time (total)     Time/op   Queries    Q/op",
          "  With AdminEvents                          0.0ms      0.000ms         0     0.0",
          "  Without AdminEvents                       0.0ms      0.000ms         0     0.0",
          "  Overhead                                  0.0ms      0.000ms         0     0.0",
          "  Overhead %                               0.0%              0.0%"}},
        {"deletes: the run without handlers is the base and shows no statements",
         result("With AdminEvents", 2, 5.0, 6),
         result("Without AdminEvents", 2, 6.0, 0),
         2,
         {"                                    Time (total)     Time/op   Queries    Q/op",
          "  With AdminEvents                          5.0ms      2.500ms         6     3.0",
          "  Without AdminEvents                       6.0ms      3.000ms         0     0.0",
          "  Overhead                                 -1.0ms     -0.500ms         6     3.0",
          "  Overhead %                             -16.7%              0.0%"}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The default style writes no escape codes, which the exact strings rely on.
        _print_comparison(out, OutputStyle{}, c.with, c.without, c.n);
        EXPECT_EQ(lines_of(out.str()), c.lines) << c.what;
    }
}

TEST(BenchmarkComparisonTest, OverheadColoursFollowTheirThresholds) {
    const std::string green = "\x1b[32;1m", yellow = "\x1b[33m", red = "\x1b[31;1m";
    // The boundaries belong to the milder colour: 120.0 ms over 100 is exactly 20% and stays
    // green, 120.1 turns yellow, 150.0 is still yellow and 150.1 is red. Likewise 15 statements
    // over 10 are green, 16 and 20 yellow, 21 red. A negative overhead, as with 80 ms and 5
    // statements, is green.
    struct Case {
        double with_ms;
        std::int64_t with_queries;
        std::string time_colour, query_colour;
    };
    // Without: 100 ms, 10 statements. Time turns at 20 % and 50 %, statements at 50 % and 100 %.
    const std::vector<Case> cases{
        {120.0, 15, green, green}, {120.1, 16, yellow, yellow}, {150.0, 20, yellow, yellow},
        {150.1, 21, red, red},     {80.0, 5, green, green},
    };
    OutputStyle colour{.colour = true};
    for (const auto& c : cases) {
        std::ostringstream out;
        _print_comparison(out, colour, result("With AdminEvents", 1, c.with_ms, c.with_queries),
                          result("Without AdminEvents", 1, 100.0, 10), 1);
        const auto lines = lines_of(out.str());
        ASSERT_EQ(lines.size(), 5u);
        // Index 3 is the absolute overhead row, after the heading and the two runs.
        const std::string& overhead = lines[3];
        const auto time_at = overhead.find("\x1b[");
        ASSERT_NE(time_at, std::string::npos);
        EXPECT_EQ(overhead.compare(time_at, c.time_colour.size(), c.time_colour), 0)
            << c.with_ms << " " << overhead;
        // The reset code starts with the same two characters as a colour code, so the next search
        // begins one past it; otherwise it would find the reset again instead of the statement
        // colour.
        const auto time_end = overhead.find("\x1b[0m", time_at);
        ASSERT_NE(time_end, std::string::npos);
        const auto query_at = overhead.find("\x1b[", time_end + 1);
        ASSERT_NE(query_at, std::string::npos);
        EXPECT_EQ(overhead.compare(query_at, c.query_colour.size(), c.query_colour), 0)
            << c.with_queries << " " << overhead;
        // The other lines carry no colour.
        for (std::size_t i : {0u, 1u, 2u, 4u}) EXPECT_EQ(lines[i].find('\x1b'), std::string::npos);
    }
}

TEST(BenchmarkFixturePasswordTest, EachRunDrawsAPasswordWithEveryCharacterGroup) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto p = generate_fixture_password();
        ASSERT_EQ(p.size(), 15u);
        // The predicates take unsigned char because the character functions are undefined for
        // negative values, which a plain char can hold.
        auto has = [&](auto pred) { return std::any_of(p.begin(), p.end(), pred); };
        EXPECT_TRUE(has([](unsigned char c) { return std::isupper(c); })) << p;
        EXPECT_TRUE(has([](unsigned char c) { return std::islower(c); })) << p;
        EXPECT_TRUE(has([](unsigned char c) { return std::isdigit(c); })) << p;
        EXPECT_TRUE(has([](unsigned char c) { return std::ispunct(c); })) << p;
        // isgraph refuses spaces and control characters as well, which the four group checks alone
        // would let through.
        EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](unsigned char c) {
            return std::isgraph(c);
        })) << p;
        seen.insert(p);
    }
    // The set folds duplicates, so a size of 20 means that no two draws were equal.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace kestrane::admin_events
