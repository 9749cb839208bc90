/*
 * Checks the database-free helpers of the scheduling form by comparing whole results. Version
 * choices are compared as complete lists, so order and labels count, while the recurrence and
 * start parsers run through tables of texts with their expected values or the field they must
 * blame.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "scheduling/choices.hpp"

namespace kestrane::scheduling {
namespace {

using Choices = std::vector<VersionChoice>;

TEST(VersionChoices, HighestFirstComparingGroupsAsNumbers) {
    // 5.10a and 7 are no version texts; 5.10 sorts above 5.9.
    auto got = get_form_choices_for_recommended_products(
        {{"1", "5.9"}, {"2", "5.10"}, {"3", "4.2.1"}, {"4", "5.10a"}, {"5", "7"}}, std::nullopt);
    // Keys play no part in the order: (5,10) beats (5,9), which beats (4,2,1), so key 2 comes
    // first.
    EXPECT_EQ(got, (Choices{{"2", "5.10"}, {"1", "5.9"}, {"3", "4.2.1"}}));
}

// The identifier "3" matches the first pair. The replacement is sorted by its version 5.9, so it
// lands between 5.10 and 4.2.1 and not at the top.
TEST(VersionChoices, RecommendedReplacesItsOwnEntry) {
    auto got = get_form_choices_for_recommended_products(
        {{"3", "5.9"}, {"2", "5.10"}, {"1", "4.2.1"}}, RecommendedVersion{"3", "5.9"});
    EXPECT_EQ(got, (Choices{{"2", "5.10"}, {"Recommended", "5.9 (Recommended)"}, {"1", "4.2.1"}}));
    // Keyed by name (the bulk forms), and a recommended name that is no version text is dropped
    // without a replacement.
    got = get_form_choices_for_recommended_products({{"24.1.2", "24.1.2"}, {"24.1_10", "24.1_10"}},
                                                    RecommendedVersion{"9", "24.1.2"});
    // Both separators split groups alike: 24.1_10 reads as (24,1,10) and ranks above (24,1,2).
    EXPECT_EQ(got, (Choices{{"24.1_10", "24.1_10"}, {"Recommended", "24.1.2 (Recommended)"}}));
    got = get_form_choices_for_recommended_products({{"1", "2.0"}, {"2", "beta"}},
                                                    RecommendedVersion{"2", "beta"});
    EXPECT_EQ(got, (Choices{{"1", "2.0"}}));
}

TEST(RecurrenceFields, RulesFromTheWidgetTexts) {
    struct Case {
        const char* freq;
        const char* interval;
        const char* byday;
        const char* bymonthday;
        const char* bysetpos;
        int want_freq;
        int want_interval;
        std::vector<RuleWeekday> want_days;
        std::vector<int> want_monthdays;
        std::optional<int> want_setpos;
    };
    // In "0-4" the hyphen is a separator and not a range, so the result is Monday and Friday
    // alone. An interval of "0" gives 1, as an empty one does. In "7-SU" the 7 is outside 0-6 and
    // is skipped. A set position is not split, so "-1" keeps its sign.
    const Case cases[] = {
        {"2", "", "0-4", "", "", 2, 1, {{0, {}}, {4, {}}}, {}, {}},
        {"2", "1", "MO-XX", "", "", 2, 1, {{0, {}}}, {}, {}},
        {"1", "0", "", "1-15-31", "", 1, 1, {}, {1, 15, -1}, {}},
        // "-" separates the pieces, so a position is always read without its sign.
        {"1", "3", "1MO--1fr", "", "", 1, 3, {{0, 1}, {4, 1}}, {}, {}},
        {"1", "", "2TH-0", "", "", 1, 1, {{3, 2}, {0, {}}}, {}, {}},
        {"1", "", "2", "", "-1", 1, 1, {{2, {}}}, {}, -1},
        {"3", "2", "", "", "", 3, 2, {}, {}, {}},
        {"0", "", "7-SU", "", "", 0, 1, {{6, {}}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.freq) + " " + c.byday + " " + c.bymonthday);
        auto r = parse_widget_rule(c.freq, c.interval, c.byday, c.bymonthday, c.bysetpos);
        EXPECT_EQ(r.freq, c.want_freq);
        EXPECT_EQ(r.interval, c.want_interval);
        EXPECT_EQ(r.byday, c.want_days);
        EXPECT_EQ(r.bymonthday, c.want_monthdays);
        EXPECT_EQ(r.bysetpos, c.want_setpos);
    }
}

// The field name matters because the form attaches the error to the field the exception names.
TEST(RecurrenceFields, RefusedValuesNameTheirField) {
    struct Case {
        const char *freq, *interval, *bymonthday, *bysetpos, *field;
    };
    // Frequencies are numbers, so the word "weekly" is refused just like 9. Day 32 is a whole
    // number but still refused.
    const Case cases[] = {{"weekly", "", "", "", "freq"},    {"9", "", "", "", "freq"},
                          {"2", "x", "", "", "interval"},    {"1", "", "1-x", "", "bymonthday"},
                          {"1", "", "32", "", "bymonthday"}, {"1", "", "", "1.5", "bysetpos"}};
    for (const auto& c : cases) {
        try {
            parse_widget_rule(c.freq, c.interval, "", c.bymonthday, c.bysetpos);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted " << c.field;
        } catch (const RecurrenceFieldError& e) {
            EXPECT_EQ(e.field(), c.field);
        }
    }
    // Blanks around the word are ignored. "0" means yearly, so it must count as a frequency.
    EXPECT_TRUE(no_frequency(""));
    EXPECT_TRUE(no_frequency(" None "));
    EXPECT_TRUE(no_frequency("NONE"));
    EXPECT_FALSE(no_frequency("0"));
}

TEST(RecurrenceFields, StartTextsInCommonNotations) {
    using namespace std::chrono;
    // Builds the expected instant from calendar parts, independently of the parser under test.
    auto utc = [](int y, int mo, int d, int h, int mi) {
        return sys_time<microseconds>(date::sys_days(date::year(y) / mo / d) + hours(h) +
                                      minutes(mi));
    };
    struct Case {
        const char* text;
        const char* zone;
        std::optional<sys_time<microseconds>> want;
    };
    // Berlin is one hour ahead of UTC on this date, so 14:30 there is 13:30 UTC. "CET" leaves the
    // zone argument in charge, while "UTC" and "Z" override it. An explicit offset overrides it
    // too: 14:30 at +02:00 is 12:30 UTC. Month 13 gives nothing instead of rolling over into the
    // next year.
    const Case cases[] = {
        {"2024-03-05 14:30", "UTC", utc(2024, 3, 5, 14, 30)},
        {"2024-03-05 14:30", "Europe/Berlin", utc(2024, 3, 5, 13, 30)},
        {"2024-3-5 02:30 PM CET", "Europe/Berlin", utc(2024, 3, 5, 13, 30)},
        {"2024-3-5 02:30 PM UTC", "Europe/Berlin", utc(2024, 3, 5, 14, 30)},
        {"2024-03-05T14:30:00Z", "Europe/Berlin", utc(2024, 3, 5, 14, 30)},
        {"2024-03-05T14:30:00+02:00", "UTC", utc(2024, 3, 5, 12, 30)},
        {"03/05/2024 2:30 PM", "UTC", utc(2024, 3, 5, 14, 30)},
        {"2024-03-05", "UTC", utc(2024, 3, 5, 0, 0)},
        {"next tuesday", "UTC", std::nullopt},
        {"2024-13-05 10:00", "UTC", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_start(c.text, c.zone), c.want);
    }
}

}  // namespace
}  // namespace kestrane::scheduling
