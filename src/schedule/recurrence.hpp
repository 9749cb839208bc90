// Recurrences of scheduled actions: the stored RFC 2445 text (read and written here, property
// and part order fixed), the set of occurrences it describes (rules expanded with libical) and
// the long and condensed texts shown for it.
//
// Values are plain data; the functions keep no state and are safe to call from several
// threads.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/value.hpp"

namespace kestrane::schedule {

using DateTime = kestrane::framework::db::DateTime;

// Frequencies numbered from YEARLY = 0 to SECONDLY = 6.
enum class Frequency { Yearly = 0, Monthly, Weekly, Daily, Hourly, Minutely, Secondly };

// A weekday (Monday = 0 to Sunday = 6), optionally with a signed position (1MO, -1FR).
struct Weekday {
    int weekday = 0;
    std::optional<int> n;
    bool operator==(const Weekday&) const = default;
};

// The words of the condensed recurrence text, by frequency.
inline const std::map<Frequency, std::string> FREQ_TO_WORD_MAP = {
    {Frequency::Daily, "daily"}, {Frequency::Weekly, "weekly"}, {Frequency::Monthly, "monthly"}};

struct Rule {
    Frequency freq = Frequency::Daily;
    int interval = 1;
    std::optional<int> wkst;
    std::optional<int> count;
    std::optional<DateTime> until;
    std::vector<Weekday> byday;
    std::vector<int> bysetpos, bymonth, bymonthday, byyearday, byweekno, byhour, byminute, bysecond;
    bool operator==(const Rule&) const = default;
};

struct Recurrence {
    std::optional<DateTime> dtstart;
    std::optional<DateTime> dtend;
    std::vector<Rule> rrules;
    std::vector<Rule> exrules;
    std::vector<DateTime> rdates;
    std::vector<DateTime> exdates;

    // Present when it has a DTSTART, a DTEND, a rule or a date.
    bool present() const {
        return dtstart || dtend || !rrules.empty() || !exrules.empty() || !rdates.empty() ||
               !exdates.empty();
    }
    bool operator==(const Recurrence&) const = default;
};

// A stored recurrence text that cannot be read, or a rule libical cannot expand.
class RecurrenceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the stored text: lines "NAME:VALUE" (DTSTART, DTEND, RRULE, EXRULE, RDATE, EXDATE;
// dates may be lists joined by ","). A date-time ending in "Z" is UTC; one without is taken in
// `zone` (nullptr: the system's current time zone), as is a "TZID=" parameter's zone; a bare
// date (YYYYMMDD) is midnight there. The empty text is the absent recurrence. Throws
// RecurrenceError for anything else.
Recurrence parse_recurrence(const std::string& text, const date::time_zone* zone = nullptr);
// The stored text: DTSTART, DTEND, one RRULE line per rule, EXRULE, RDATE and EXDATE lines,
// each only when present, joined by line feeds; date-times in UTC as 20240105T143000Z.
std::string serialize_recurrence(const Recurrence& r);
// One rule as "FREQ=...;INTERVAL=...;..." in the fixed part order.
std::string serialize_rule(const Rule& rule);
// Reads one rule's text; throws RecurrenceError.
Rule parse_rule(const std::string& text, const date::time_zone* zone = nullptr);

// 20240105T143000Z.
std::string format_ical_utc(DateTime t);

// The earliest occurrence later than `start` (equal to it too with include_start): DTSTART,
// the instants of every RRULE from DTSTART (from `start` without one) bounded by DTEND, the
// RDATEs and DTEND itself, less the EXRULE and EXDATE instants. Nothing when there is none.
std::optional<DateTime> get_next_occurrence(const Recurrence& r, DateTime start,
                                            bool include_start = false);
// The occurrences between `from` and `to` (both included), earliest first; rules without an
// end stop at `to`.
std::vector<DateTime> occurrences_between(const Recurrence& r, DateTime from, DateTime to);

// The long text of the first rule, a blank and its date part ("weekly, each Monday, Friday
// starting on Mar 5, 2024"); nothing without a rule. Dates are shown in UTC.
std::optional<std::string> recurrences_display(const Recurrence& r);
// "Daily", "Weekly" or "Monthly" for a first rule of that frequency, the empty text for any
// other rule (or none), nothing for an absent recurrence.
std::optional<std::string> condensed_recurrences_display(const Recurrence& r);

// English ordinal numbers: 1st, 2nd, 3rd, 4th, 11th, 21st.
std::string ordinal(int n);

}  // namespace kestrane::schedule
