// Stored recurrence texts, their occurrences and the texts shown for them.
#include "schedule/recurrence.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrane::schedule;
using std::chrono::hours;

// Checks how recurrences are parsed, written, stepped through and put into words. Texts go through
// parse_recurrence or parse_rule and back through the serialize functions, next-occurrence queries
// are compared with fixed instants, and the display functions with whole phrases. Expected
// instants are built in UTC by this helper, so they do not depend on the zone a text names. The
// tests share no state; several start from the daily rule of daily_from and then add an end, a
// count or exclusions.
DateTime utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return DateTime(date::sys_days(date::year{y} / m / d) + hours(h) + std::chrono::minutes(mi) +
                    std::chrono::seconds(s));
}

// The single rule has neither a count nor an end, so a test that needs a limit sets dtend, until
// or count itself, reaching the rule as rrules[0].
Recurrence daily_from(DateTime start) {
    Recurrence r;
    r.dtstart = start;
    r.rrules.push_back({.freq = Frequency::Daily});
    return r;
}

TEST(RecurrenceText, RulesAreWrittenInTheFixedOrderAndReadBack) {
    struct Case {
        Rule rule;
        std::string text;
    };
    // Weekdays count from Monday as 0, so {0} is MO, {4} is FR and a wkst of 6 is SU. The second
    // number of a weekday is its position: {4, -1} becomes -1FR, while {4} alone gets no prefix.
    // An interval that is not set is left out of the text.
    const Case cases[] = {
        {{.freq = Frequency::Daily}, "FREQ=DAILY"},
        {{.freq = Frequency::Weekly, .interval = 2, .byday = {{0}, {4}}},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR"},
        // COUNT wins over UNTIL when a rule has both.
        {{.freq = Frequency::Monthly, .count = 3, .until = utc(2024, 5, 1)},
         "FREQ=MONTHLY;COUNT=3"},
        {{.freq = Frequency::Monthly, .until = utc(2024, 5, 1, 8, 30), .bymonthday = {1, -1}},
         "FREQ=MONTHLY;UNTIL=20240501T083000Z;BYMONTHDAY=1,-1"},
        {{.freq = Frequency::Monthly, .byday = {{0, 1}, {4, -1}}}, "FREQ=MONTHLY;BYDAY=1MO,-1FR"},
        {{.freq = Frequency::Yearly, .wkst = 6, .byday = {{1}}, .bysetpos = {2}, .bymonth = {3, 9}},
         "FREQ=YEARLY;WKST=SU;BYDAY=TU;BYSETPOS=2;BYMONTH=3,9"},
        {{.freq = Frequency::Hourly, .byhour = {9}, .byminute = {0, 30}, .bysecond = {15}},
         "FREQ=HOURLY;BYHOUR=9;BYMINUTE=0,30;BYSECOND=15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_rule(c.rule), c.text);
        // The texts are compared, not the Rule objects, because writing can drop a part: the rule
        // with count 3 and an until date comes back without the date.
        Rule back = parse_rule(c.text);
        EXPECT_EQ(serialize_rule(back), c.text);
    }
}

TEST(RecurrenceText, PropertiesComeInTheirOrderInUtc) {
    Recurrence r;
    // The members are filled in another order than the expected lines, which run DTSTART, DTEND,
    // RRULE, EXRULE, RDATE, EXDATE, with no newline after the last.
    r.exdates = {utc(2024, 1, 3, 9)};
    r.rdates = {utc(2024, 2, 1, 12)};
    r.exrules = {{.freq = Frequency::Weekly, .byday = {{5}}}};
    r.rrules = {{.freq = Frequency::Daily}};
    r.dtend = utc(2024, 3, 1, 9);
    r.dtstart = utc(2024, 1, 5, 14, 30);
    const std::string text =
        "DTSTART:20240105T143000Z\nDTEND:20240301T090000Z\nRRULE:FREQ=DAILY\n"
        "EXRULE:FREQ=WEEKLY;BYDAY=SA\nRDATE:20240201T120000Z\nEXDATE:20240103T090000Z";
    EXPECT_EQ(serialize_recurrence(r), text);
    // Whole objects are compared here, so every member set above has to survive the way through
    // text.
    EXPECT_EQ(parse_recurrence(text), r);
    EXPECT_EQ(serialize_recurrence(Recurrence{}), "");
    EXPECT_FALSE(parse_recurrence("").present());
}

TEST(RecurrenceText, ValuesWithoutZAreTakenInTheSystemZone) {
    // New York is five hours behind UTC in January, so 09:30 without a Z becomes 14:30 UTC, for
    // DTSTART and for the UNTIL inside the rule alike.
    const auto* ny = date::locate_zone("America/New_York");
    auto r =
        parse_recurrence("DTSTART:20240105T093000\nRRULE:FREQ=DAILY;UNTIL=20240110T093000", ny);
    EXPECT_EQ(*r.dtstart, utc(2024, 1, 5, 14, 30));
    EXPECT_EQ(*r.rrules.at(0).until, utc(2024, 1, 10, 14, 30));
    // A zone of its own and a bare date.
    auto z = parse_recurrence("DTSTART;TZID=Europe/Berlin:20240701T100000\nRDATE:20240702", ny);
    // Berlin is two hours ahead in July: 10:00 there is 08:00 UTC.
    EXPECT_EQ(*z.dtstart, utc(2024, 7, 1, 8));
    // The TZID holds for its own line only. The bare RDATE falls back to the zone passed in and
    // means midnight there; New York is four hours behind in July, which gives 04:00 UTC.
    EXPECT_EQ(z.rdates.at(0), utc(2024, 7, 2, 4));
    EXPECT_EQ(serialize_recurrence(z), "DTSTART:20240701T080000Z\nRDATE:20240702T040000Z");
}

// A bad part has to fail the whole text with RecurrenceError instead of being skipped, whether the
// fault is in the syntax, in a value's range or in a property that appears twice.
TEST(RecurrenceText, MalformedTextsAreErrors) {
    const char* bad[] = {
        "DTSTART 20240105T143000Z",         // no colon
        "DTSTART:2024-01-05",               // not the basic form
        "DTSTART:20241305T143000Z",         // month 13
        "DTSTART:20240105T253000Z",         // hour 25
        "RRULE:INTERVAL=2",                 // no frequency
        "RRULE:FREQ=FORTNIGHTLY",           // unknown frequency
        "RRULE:FREQ=DAILY;INTERVAL=0",      // interval below 1
        "RRULE:FREQ=DAILY;INTERVAL=x",      // not a number
        "RRULE:FREQ=WEEKLY;BYDAY=XX",       // unknown weekday
        "RRULE:FREQ=MONTHLY;BYMONTHDAY=0",  // no day 0
        "RRULE:FREQ=DAILY;FREQ=WEEKLY",     // part given twice
        "RRULE:FREQ=DAILY;BYWHATEVER=1",    // unknown part
        "VALARM:FREQ=DAILY",                // unknown property
        "DTSTART;TZID=Mars/Olympus:20240105T143000",
        "DTSTART:20240105T143000Z\nDTSTART:20240106T143000Z",
    };
    // The text is streamed into the failure message, since the loop would otherwise not tell which
    // case failed.
    for (const char* text : bad) EXPECT_THROW(parse_recurrence(text), RecurrenceError) << text;
}

TEST(NextOccurrence, DailyRuleWithAndWithoutIncludeStart) {
    const auto r = daily_from(utc(2024, 1, 1, 9));
    // The search is strictly after the given instant unless the third argument is true: asked at
    // exactly 09:00 on January 3, it answers January 4, and with true January 3 itself.
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9)), utc(2024, 1, 4, 9));
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9), true), utc(2024, 1, 3, 9));
    // Asked before the start, the answer is the start, which is itself the first occurrence.
    EXPECT_EQ(get_next_occurrence(r, utc(2023, 12, 1)), utc(2024, 1, 1, 9));
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9, 0, 1)), utc(2024, 1, 4, 9));
}

TEST(NextOccurrence, DtendBoundsTheRuleAndIsAnOccurrence) {
    auto r = daily_from(utc(2024, 1, 1, 9));
    // DTEND lies three hours after the last daily occurrence, so the rule's own end and the extra
    // occurrence at DTEND can be told apart.
    r.dtend = utc(2024, 1, 3, 12);
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 2, 9)), utc(2024, 1, 3, 9));
    // Past the last instant of the rule only DTEND itself is left.
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9)), utc(2024, 1, 3, 12));
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 12)), std::nullopt);
    // A later UNTIL is replaced by DTEND.
    r.rrules[0].until = utc(2024, 2, 1);
    // If the UNTIL of February 1 were in force, the answer here would be January 4 at 09:00.
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 12)), std::nullopt);
}

TEST(NextOccurrence, ExclusionsAndExtraDates) {
    auto r = daily_from(utc(2024, 1, 1, 9));
    r.exdates = {utc(2024, 1, 4, 9), utc(2024, 1, 5, 9)};
    // The search steps over both excluded days in a row, the 4th and the 5th, and does not stop at
    // the first gap.
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9)), utc(2024, 1, 6, 9));
    // An exclusion rule: no Saturdays (2024-01-06) or Sundays.
    r.exrules = {{.freq = Frequency::Weekly, .byday = {{5}, {6}}}};
    // The 4th and 5th are still excluded by date and the 6th and 7th now by rule, so the first day
    // left is Monday the 8th. The exclusion rule names no time, yet it removes the 09:00
    // occurrences.
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 3, 9)), utc(2024, 1, 8, 9));
    // RDATEs are occurrences too, rules or not.
    Recurrence only_dates;
    // The dates are stored out of order on purpose of the check: the earliest match has to win,
    // not the first in the list.
    only_dates.rdates = {utc(2024, 3, 1, 8), utc(2024, 2, 1, 8)};
    EXPECT_EQ(get_next_occurrence(only_dates, utc(2024, 1, 1)), utc(2024, 2, 1, 8));
    EXPECT_EQ(get_next_occurrence(only_dates, utc(2024, 3, 1, 8)), std::nullopt);
    // A counted rule ends.
    auto counted = daily_from(utc(2024, 1, 1, 9));
    counted.rrules[0].count = 3;
    // The window is far wider than the rule, so the count alone limits the result to January 1, 2
    // and 3.
    EXPECT_EQ(occurrences_between(counted, utc(2023, 1, 1), utc(2025, 1, 1)).size(), 3u);
    EXPECT_EQ(get_next_occurrence(Recurrence{}, utc(2024, 1, 1)), std::nullopt);
}

TEST(NextOccurrence, PositionalAndMonthEndRules) {
    // The last Friday of each month.
    auto r = parse_recurrence("DTSTART:20240105T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=-1FR");
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 6)), utc(2024, 1, 26, 10));
    EXPECT_EQ(get_next_occurrence(r, utc(2024, 1, 27)), utc(2024, 2, 23, 10));
    // The last day of each month, February of a leap year included.
    auto last = parse_recurrence("DTSTART:20240131T100000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1");
    EXPECT_EQ(get_next_occurrence(last, utc(2024, 2, 1)), utc(2024, 2, 29, 10));
}

// Each phrase is compared whole, so the order of its parts and the blanks between them count. An
// interval above 1 turns the single word into "every N units", negative positions count from the
// end (-1 is "last", -4 "fourth last"), and a text with a start but no rule has no phrase.
TEST(RecurrenceDisplay, LongTexts) {
    struct Case {
        std::string text;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"DTSTART:20240305T090000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR",
         "weekly, each Monday, Friday starting on Mar 5, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1,-1",
         "every 2 months, on the 1st, last starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=DAILY;COUNT=1",
         "daily, occuring once starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=DAILY;COUNT=5",
         "daily, occuring 5 times starting on Mar 1, 2024"},
        // With an end date there is no date part (the blank stays).
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=DAILY;UNTIL=20240410T090000Z",
         "daily, until 2024-04-10 "},
        {"DTSTART:20240301T090000Z\nDTEND:20240601T090000Z\nRRULE:FREQ=WEEKLY;INTERVAL=3",
         "every 3 weeks from Mar 1, 2024 to Jun 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=MONTHLY;BYDAY=TU;BYSETPOS=-1",
         "monthly, on the last Tuesday starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=MONTHLY;BYDAY=2WE,-2TH",
         "monthly, on the second Wednesday, second last Thursday starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=1,12;BYDAY=MO;BYSETPOS=1",
         "annually, each January, December, on the first Monday starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=2,3,21,22,23,-4",
         "monthly, on the 2nd, 3rd, 21st, 22nd, 23rd, fourth last starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z\nRRULE:FREQ=HOURLY;INTERVAL=12",
         "every 12 hours starting on Mar 1, 2024"},
        {"DTSTART:20240301T090000Z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recurrences_display(parse_recurrence(c.text)), c.shown) << c.text;
}

// The short form looks at the kind of rule and not at its details: BYDAY=MO still gives "Weekly".
// With several rules the first decides, so MONTHLY followed by DAILY gives "Monthly".
TEST(RecurrenceDisplay, CondensedWords) {
    struct Case {
        std::string text;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"RRULE:FREQ=DAILY", "Daily"},
        {"RRULE:FREQ=WEEKLY;BYDAY=MO", "Weekly"},
        {"RRULE:FREQ=MONTHLY\nRRULE:FREQ=DAILY", "Monthly"},
        {"RRULE:FREQ=YEARLY", ""},
        {"RRULE:FREQ=HOURLY", ""},
        {"RDATE:20240301T090000Z", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(condensed_recurrences_display(parse_recurrence(c.text)), c.shown) << c.text;
}

// 11, 12, 13 and 111 take "th" although they end in 1, 2 or 3, so the last two digits have to be
// looked at before the last one; 21 to 23 follow their last digit again.
TEST(Ordinals, EnglishSuffixes) {
    const std::pair<int, const char*> cases[] = {
        {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
        {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}, {111, "111th"}};
    for (auto [n, text] : cases) EXPECT_EQ(ordinal(n), text);
}

}  // namespace
