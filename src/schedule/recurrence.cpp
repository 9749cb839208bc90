#include "schedule/recurrence.hpp"

#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <set>

namespace kestrane::schedule {

namespace {

using std::chrono::seconds;

constexpr std::array<const char*, 7> kFreqNames = {"YEARLY", "MONTHLY",  "WEEKLY",  "DAILY",
                                                   "HOURLY", "MINUTELY", "SECONDLY"};
constexpr std::array<const char*, 7> kDayCodes = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr std::array<const char*, 7> kDayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kUnits = {"years", "months",  "weeks",  "days",
                                               "hours", "minutes", "seconds"};
constexpr std::array<const char*, 7> kFreqWords = {"annually", "monthly",  "weekly",  "daily",
                                                   "hourly",   "minutely", "secondly"};

[[noreturn]] void fail(const std::string& what) {
    throw RecurrenceError("Invalid recurrence: " + what);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

int parse_int(const std::string& s, const std::string& what) {
    if (s.empty()) fail("empty number in " + what);
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) fail("bad number '" + s + "' in " + what);
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j])))
            fail("bad number '" + s + "' in " + what);
    if (s.size() - i > 9) fail("number too large in " + what);
    return std::stoi(s);
}

int weekday_of_code(const std::string& code) {
    for (int i = 0; i < 7; ++i)
        if (code == kDayCodes[static_cast<std::size_t>(i)]) return i;
    fail("unknown weekday '" + code + "'");
}

bool all_digits(const std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

const date::time_zone* system_zone(const date::time_zone* zone) {
    if (zone) return zone;
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

// 20240105T143000Z, 20240105T143000 (in `zone`) or 20240105 (midnight in `zone`).
DateTime parse_ical_datetime(const std::string& v, const date::time_zone* zone) {
    const bool date_only = v.size() == 8;
    const bool utc = v.size() == 16 && v[15] == 'Z';
    if (!date_only && !(v.size() == 15 || utc)) fail("bad date-time '" + v + "'");
    if (!all_digits(v, 0, 8)) fail("bad date-time '" + v + "'");
    if (!date_only && (v[8] != 'T' || !all_digits(v, 9, 15))) fail("bad date-time '" + v + "'");
    const int y = std::stoi(v.substr(0, 4));
    const unsigned mo = static_cast<unsigned>(std::stoi(v.substr(4, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(v.substr(6, 2)));
    date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
    if (!ymd.ok()) fail("bad date '" + v + "'");
    int h = 0, mi = 0, s = 0;
    if (!date_only) {
        h = std::stoi(v.substr(9, 2));
        mi = std::stoi(v.substr(11, 2));
        s = std::stoi(v.substr(13, 2));
        if (h > 23 || mi > 59 || s > 60) fail("bad time '" + v + "'");
    }
    const auto tod = std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s);
    if (utc) return DateTime(date::sys_days(ymd) + tod);
    const auto local = date::local_days(ymd) + tod;
    return DateTime(
        std::chrono::floor<seconds>(system_zone(zone)->to_sys(local, date::choose::earliest)));
}

std::string join_ints(const std::vector<int>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out;
}

icaltimetype to_ical(DateTime t) {
    const auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
    return icaltime_from_timet_with_zone(static_cast<time_t>(secs), 0,
                                         icaltimezone_get_utc_timezone());
}

DateTime from_ical(const icaltimetype& t) {
    return DateTime(seconds(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone())));
}

// The instants of one rule from `base`, earliest first, stopping after `bound` when given.
class RuleIterator {
  public:
    RuleIterator(const Rule& rule, DateTime base, std::optional<DateTime> bound) : bound_(bound) {
        Rule r = rule;
        // A DTEND replaces a later end of the rule.
        if (bound && r.until && *r.until > *bound) r.until = bound;
        const std::string text = serialize_rule(r);
        icalerror_clear_errno();
        icalrecurrencetype recur = icalrecurrencetype_from_string(text.c_str());
        if (recur.freq == ICAL_NO_RECURRENCE) fail("rule '" + text + "' cannot be expanded");
        it_ = icalrecur_iterator_new(recur, to_ical(base));
        if (!it_) fail("rule '" + text + "' cannot be expanded");
    }
    ~RuleIterator() {
        if (it_) icalrecur_iterator_free(it_);
    }
    RuleIterator(const RuleIterator&) = delete;
    RuleIterator& operator=(const RuleIterator&) = delete;

    std::optional<DateTime> next() {
        if (done_) return std::nullopt;
        icaltimetype t = icalrecur_iterator_next(it_);
        if (icaltime_is_null_time(t)) {
            done_ = true;
            return std::nullopt;
        }
        DateTime v = from_ical(t);
        if (bound_ && v > *bound_) {
            done_ = true;
            return std::nullopt;
        }
        return v;
    }

  private:
    icalrecur_iterator* it_ = nullptr;
    std::optional<DateTime> bound_;
    bool done_ = false;
};

DateTime whole_seconds(DateTime t) {
    return DateTime(std::chrono::floor<seconds>(t));
}

// Whether a rule from `base` produces exactly `t`.
bool rule_produces(const Rule& rule, DateTime base, std::optional<DateTime> bound, DateTime t) {
    RuleIterator it(rule, base, bound);
    while (auto v = it.next()) {
        if (*v == t) return true;
        if (*v > t) return false;
    }
    return false;
}

bool excluded(const Recurrence& r, DateTime base, DateTime t) {
    for (const auto& ex : r.exdates)
        if (whole_seconds(ex) == t) return true;
    for (const auto& rule : r.exrules)
        if (rule_produces(rule, base, r.dtend, t)) return true;
    return false;
}

// The earliest instant of the recurrence's sources after (or at) `start`, exclusions ignored.
std::optional<DateTime> next_candidate(const Recurrence& r, DateTime base, DateTime start,
                                       bool inclusive) {
    auto later = [&](DateTime v) { return inclusive ? v >= start : v > start; };
    std::optional<DateTime> best;
    auto offer = [&](DateTime v) {
        if (later(v) && (!best || v < *best)) best = v;
    };
    if (r.dtstart) offer(whole_seconds(*r.dtstart));
    if (r.dtend) offer(whole_seconds(*r.dtend));
    for (const auto& d : r.rdates) offer(whole_seconds(d));
    for (const auto& rule : r.rrules) {
        RuleIterator it(rule, base, r.dtend);
        while (auto v = it.next()) {
            if (best && *v >= *best) break;
            if (later(*v)) {
                offer(*v);
                break;
            }
        }
    }
    return best;
}

std::string position_text(int n) {
    switch (n) {
        case 1:
            return "first";
        case 2:
            return "second";
        case 3:
            return "third";
        case 4:
            return "fourth";
        case -1:
            return "last";
        case -2:
            return "second last";
        case -3:
            return "third last";
        case -4:
            return "fourth last";
        default:
            return n > 0 ? ordinal(n) : ordinal(-n) + " last";
    }
}

std::string month_day_text(int n) {
    if (n > 0) return ordinal(n);
    switch (n) {
        case -1:
            return "last";
        case -2:
            return "second last";
        case -3:
            return "third last";
        case -4:
            return "fourth last";
        default:
            return ordinal(-n) + " last";
    }
}

std::string positional_weekdays(const Rule& rule) {
    std::vector<std::string> items;
    if (!rule.bysetpos.empty()) {
        for (int pos : rule.bysetpos)
            for (const auto& wd : rule.byday)
                items.push_back(position_text(pos) + " " +
                                kDayNames[static_cast<std::size_t>(wd.weekday)]);
    } else {
        for (const auto& wd : rule.byday)
            items.push_back(wd.n ? position_text(*wd.n) + " " +
                                       kDayNames[static_cast<std::size_t>(wd.weekday)]
                                 : std::string(kDayNames[static_cast<std::size_t>(wd.weekday)]));
    }
    return fmt::format("{}", fmt::join(items, ", "));
}

std::string display_date(DateTime t) {
    const auto ymd = date::year_month_day(std::chrono::floor<date::days>(t));
    return fmt::format("{} {}, {}", kMonthAbbr[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
}

}  // namespace

std::string ordinal(int n) {
    const int tens = (n / 10) % 10;
    const char* suffix = "th";
    if (tens != 1) {
        switch (n % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return std::to_string(n) + suffix;
}

std::string format_ical_utc(DateTime t) {
    return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<seconds>(t));
}

std::string serialize_rule(const Rule& rule) {
    std::vector<std::string> parts;
    parts.push_back(std::string("FREQ=") + kFreqNames[static_cast<std::size_t>(rule.freq)]);
    if (rule.interval != 1) parts.push_back("INTERVAL=" + std::to_string(rule.interval));
    if (rule.wkst)
        parts.push_back(std::string("WKST=") + kDayCodes[static_cast<std::size_t>(*rule.wkst)]);
    if (rule.count)
        parts.push_back("COUNT=" + std::to_string(*rule.count));
    else if (rule.until)
        parts.push_back("UNTIL=" + format_ical_utc(*rule.until));
    if (!rule.byday.empty()) {
        std::string v;
        for (std::size_t i = 0; i < rule.byday.size(); ++i) {
            const auto& wd = rule.byday[i];
            v += (i ? "," : "") + (wd.n ? std::to_string(*wd.n) : std::string()) +
                 kDayCodes[static_cast<std::size_t>(wd.weekday)];
        }
        parts.push_back("BYDAY=" + v);
    }
    const std::pair<const char*, const std::vector<int>*> others[] = {
        {"BYSETPOS", &rule.bysetpos},     {"BYMONTH", &rule.bymonth},
        {"BYMONTHDAY", &rule.bymonthday}, {"BYYEARDAY", &rule.byyearday},
        {"BYWEEKNO", &rule.byweekno},     {"BYHOUR", &rule.byhour},
        {"BYMINUTE", &rule.byminute},     {"BYSECOND", &rule.bysecond}};
    for (const auto& [name, values] : others)
        if (!values->empty()) parts.push_back(std::string(name) + "=" + join_ints(*values));
    return fmt::format("{}", fmt::join(parts, ";"));
}

Rule parse_rule(const std::string& text, const date::time_zone* zone) {
    Rule rule;
    bool have_freq = false;
    std::set<std::string> seen;
    for (const auto& part : split(text, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos || eq == 0) fail("bad rule part '" + part + "'");
        const std::string name = upper(part.substr(0, eq));
        const std::string value = part.substr(eq + 1);
        if (!seen.insert(name).second) fail("rule part " + name + " given twice");
        if (value.empty()) fail("empty rule part " + name);
        auto ints = [&](std::vector<int>& out) {
            for (const auto& x : split(value, ',')) out.push_back(parse_int(x, name));
        };
        if (name == "FREQ") {
            const std::string v = upper(value);
            auto it = std::find(kFreqNames.begin(), kFreqNames.end(), v);
            if (it == kFreqNames.end()) fail("unknown frequency '" + value + "'");
            rule.freq = static_cast<Frequency>(it - kFreqNames.begin());
            have_freq = true;
        } else if (name == "INTERVAL") {
            rule.interval = parse_int(value, name);
            if (rule.interval < 1) fail("interval below 1");
        } else if (name == "WKST") {
            rule.wkst = weekday_of_code(upper(value));
        } else if (name == "COUNT") {
            rule.count = parse_int(value, name);
            if (*rule.count < 1) fail("count below 1");
        } else if (name == "UNTIL") {
            rule.until = parse_ical_datetime(value, zone);
        } else if (name == "BYDAY") {
            for (const auto& x : split(upper(value), ',')) {
                if (x.size() < 2) fail("bad weekday '" + x + "'");
                Weekday wd;
                wd.weekday = weekday_of_code(x.substr(x.size() - 2));
                if (x.size() > 2) {
                    wd.n = parse_int(x.substr(0, x.size() - 2), name);
                    if (*wd.n == 0 || *wd.n > 53 || *wd.n < -53) fail("bad weekday position");
                }
                rule.byday.push_back(wd);
            }
        } else if (name == "BYSETPOS") {
            ints(rule.bysetpos);
        } else if (name == "BYMONTH") {
            ints(rule.bymonth);
        } else if (name == "BYMONTHDAY") {
            ints(rule.bymonthday);
        } else if (name == "BYYEARDAY") {
            ints(rule.byyearday);
        } else if (name == "BYWEEKNO") {
            ints(rule.byweekno);
        } else if (name == "BYHOUR") {
            ints(rule.byhour);
        } else if (name == "BYMINUTE") {
            ints(rule.byminute);
        } else if (name == "BYSECOND") {
            ints(rule.bysecond);
        } else {
            fail("unknown rule part " + name);
        }
    }
    if (!have_freq) fail("rule without FREQ");
    for (int m : rule.bymonth)
        if (m < 1 || m > 12) fail("month out of range");
    for (int d : rule.bymonthday)
        if (d == 0 || d > 31 || d < -31) fail("day of month out of range");
    return rule;
}

Recurrence parse_recurrence(const std::string& text, const date::time_zone* zone) {
    Recurrence r;
    if (text.empty()) return r;
    std::string normalised;
    for (char c : text)
        if (c != '\r') normalised += c;
    for (const auto& raw : split(normalised, '\n')) {
        if (raw.empty()) continue;
        const auto colon = raw.find(':');
        if (colon == std::string::npos || colon == 0) fail("bad line '" + raw + "'");
        std::string head = upper(raw.substr(0, colon));
        const std::string value = raw.substr(colon + 1);
        // Parameters: TZID names the zone of values without "Z"; VALUE=DATE marks bare dates.
        const date::time_zone* line_zone = zone;
        auto params = split(head, ';');
        const std::string name = params[0];
        for (std::size_t i = 1; i < params.size(); ++i) {
            const auto eq = params[i].find('=');
            if (eq == std::string::npos) fail("bad parameter '" + params[i] + "'");
            const std::string pname = params[i].substr(0, eq);
            if (pname == "TZID") {
                // The zone name keeps its case as written.
                const auto original = split(raw.substr(0, colon), ';')[i].substr(eq + 1);
                try {
                    line_zone = date::locate_zone(original);
                } catch (const std::exception&) {
                    fail("unknown time zone '" + original + "'");
                }
            } else if (pname != "VALUE") {
                fail("unknown parameter '" + pname + "'");
            }
        }
        if (value.empty()) fail("empty value of " + name);
        auto dates = [&](std::vector<DateTime>& out) {
            for (const auto& v : split(value, ','))
                out.push_back(parse_ical_datetime(v, line_zone));
        };
        if (name == "DTSTART") {
            if (r.dtstart) fail("DTSTART given twice");
            r.dtstart = parse_ical_datetime(value, line_zone);
        } else if (name == "DTEND") {
            if (r.dtend) fail("DTEND given twice");
            r.dtend = parse_ical_datetime(value, line_zone);
        } else if (name == "RRULE") {
            r.rrules.push_back(parse_rule(value, line_zone));
        } else if (name == "EXRULE") {
            r.exrules.push_back(parse_rule(value, line_zone));
        } else if (name == "RDATE") {
            dates(r.rdates);
        } else if (name == "EXDATE") {
            dates(r.exdates);
        } else {
            fail("unknown property " + name);
        }
    }
    return r;
}

std::string serialize_recurrence(const Recurrence& r) {
    std::vector<std::string> lines;
    if (r.dtstart) lines.push_back("DTSTART:" + format_ical_utc(*r.dtstart));
    if (r.dtend) lines.push_back("DTEND:" + format_ical_utc(*r.dtend));
    for (const auto& rule : r.rrules) lines.push_back("RRULE:" + serialize_rule(rule));
    for (const auto& rule : r.exrules) lines.push_back("EXRULE:" + serialize_rule(rule));
    auto date_list = [](const std::vector<DateTime>& v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + format_ical_utc(v[i]);
        return out;
    };
    for (const auto& d : r.rdates) lines.push_back("RDATE:" + date_list({d}));
    for (const auto& d : r.exdates) lines.push_back("EXDATE:" + date_list({d}));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<DateTime> get_next_occurrence(const Recurrence& r, DateTime start,
                                            bool include_start) {
    if (!r.present()) return std::nullopt;
    const DateTime base = r.dtstart ? whole_seconds(*r.dtstart) : whole_seconds(start);
    bool inclusive = include_start;
    for (;;) {
        auto c = next_candidate(r, base, start, inclusive);
        if (!c) return std::nullopt;
        if (!excluded(r, base, *c)) return c;
        start = *c;
        inclusive = false;
    }
}

std::vector<DateTime> occurrences_between(const Recurrence& r, DateTime from, DateTime to) {
    std::vector<DateTime> out;
    auto c = get_next_occurrence(r, from, true);
    while (c && *c <= to) {
        out.push_back(*c);
        c = get_next_occurrence(r, *c, false);
    }
    return out;
}

std::optional<std::string> recurrences_display(const Recurrence& r) {
    if (r.rrules.empty()) return std::nullopt;
    const Rule& rule = r.rrules.front();
    const auto f = static_cast<std::size_t>(rule.freq);
    std::vector<std::string> parts;
    parts.push_back(rule.interval > 1 ? fmt::format("every {} {}", rule.interval, kUnits[f])
                                      : std::string(kFreqWords[f]));
    if (rule.freq == Frequency::Yearly) {
        if (!rule.bymonth.empty()) {
            std::vector<std::string> months;
            for (int m : rule.bymonth)
                months.push_back(kMonthNames[static_cast<std::size_t>(m - 1)]);
            parts.push_back(fmt::format("each {}", fmt::join(months, ", ")));
        }
        if (!rule.byday.empty() || !rule.bysetpos.empty())
            parts.push_back("on the " + positional_weekdays(rule));
    } else if (rule.freq == Frequency::Monthly) {
        if (!rule.bymonthday.empty()) {
            std::vector<std::string> days;
            for (int d : rule.bymonthday) days.push_back(month_day_text(d));
            parts.push_back(fmt::format("on the {}", fmt::join(days, ", ")));
        } else if (!rule.byday.empty()) {
            parts.push_back("on the " + positional_weekdays(rule));
        }
    } else if (rule.freq == Frequency::Weekly && !rule.byday.empty()) {
        std::vector<std::string> days;
        for (const auto& wd : rule.byday)
            days.push_back(kDayNames[static_cast<std::size_t>(wd.weekday)]);
        parts.push_back(fmt::format("each {}", fmt::join(days, ", ")));
    }
    if (rule.count) {
        parts.push_back(*rule.count == 1 ? std::string("occuring once")
                                         : fmt::format("occuring {} times", *rule.count));
    } else if (rule.until) {
        parts.push_back("until " +
                        date::format("%Y-%m-%d", std::chrono::floor<seconds>(*rule.until)));
    }
    std::string date_part;
    if (!rule.until) {
        if (r.dtstart && r.dtend)
            date_part = "from " + display_date(*r.dtstart) + " to " + display_date(*r.dtend);
        else if (r.dtstart)
            date_part = "starting on " + display_date(*r.dtstart);
    }
    return fmt::format("{} {}", fmt::join(parts, ", "), date_part);
}

std::optional<std::string> condensed_recurrences_display(const Recurrence& r) {
    if (!r.present()) return std::nullopt;
    if (r.rrules.empty()) return std::string();
    auto it = FREQ_TO_WORD_MAP.find(r.rrules.front().freq);
    if (it == FREQ_TO_WORD_MAP.end()) return std::string();
    std::string word = it->second;
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

}  // namespace kestrane::schedule
