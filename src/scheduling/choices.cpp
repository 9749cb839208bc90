/*
 * Turns raw form texts into values for scheduling: version choices, repeat rules and start times,
 * and formats an instant for display. The functions are independent and keep no state between
 * calls; they share small helpers for trimming, whole numbers and dash-separated lists. They treat
 * bad input differently: the rule parser throws an error that names the field, the weekday parser
 * skips pieces it cannot read, and the start parser returns no value.
 */
#include "scheduling/choices.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>
#include <sstream>

namespace kestrane::scheduling {

namespace {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// Needs at least two groups of digits: "5.10" and "5_10_1" match, "5" and "5.1-rc" do not. The
// expression is compiled once, on the first call.
const std::regex& version_pattern() {
    static const std::regex re("^[0-9]+([_.][0-9]+)+$");
    return re;
}

// The digit groups of a version text, as numbers (texts of the pattern only).
std::vector<std::string> groups(const std::string& text) {
    // Starts with one empty group, so there is a last element to append to before the first
    // separator.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '.' || c == '_')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// a < b comparing digit groups as numbers of any length.
bool version_less(const std::string& a, const std::string& b) {
    auto ga = groups(a), gb = groups(b);
    // Works on text so that long groups cannot overflow an integer. Once leading zeros are gone,
    // the longer text is the larger number, and texts of equal length compare digit by digit: "9"
    // comes before "10", and "01" equals "1". A group of zeros becomes empty and sorts below the
    // others.
    auto number_less = [](std::string x, std::string y) {
        x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
        y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
        if (x.size() != y.size()) return x.size() < y.size();
        return x < y;
    };
    for (std::size_t i = 0; i < std::min(ga.size(), gb.size()); ++i) {
        if (number_less(ga[i], gb[i])) return true;
        if (number_less(gb[i], ga[i])) return false;
    }
    // When all common groups are equal, the version with fewer groups is the smaller: "5.1" comes
    // before "5.1.0".
    return ga.size() < gb.size();
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::optional<long long> whole_number(const std::string& raw) {
    std::string s = trim(raw);
    // Twelve characters, the sign included, always fit a long long, so stoll below cannot
    // overflow.
    if (s.empty() || s.size() > 12) return std::nullopt;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // Rejects a lone sign and anything but digits after it; stoll alone would accept "12abc" as
    // 12.
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
        return std::nullopt;
    return std::stoll(s);
}

// Keeps empty pieces: "MO--FR" gives "MO", an empty piece and "FR", and an empty text gives one
// empty piece. Callers decide what an empty piece means.
std::vector<std::string> split_dash(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '-') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The position in this array is the weekday number, Monday being 0, and it has to agree with the
// single digits parse_byday accepts.
const char* const kWeekdayCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

}  // namespace

const std::vector<std::string>& RecurFields::all() {
    static const std::vector<std::string> names{byday,   bymonthday, bysetpos, count,
                                                dtstart, freq,       interval, until};
    return names;
}

// Keeps the versions whose text fits the pattern, gives the recommended one a marked entry of its
// own and returns them newest first.
std::vector<VersionChoice> get_form_choices_for_recommended_products(
    const std::vector<std::pair<std::string, std::string>>& versions,
    const std::optional<RecommendedVersion>& recommended) {
    struct Entry {
        std::string key, label, version;
    };
    std::vector<Entry> kept;
    for (const auto& [key, text] : versions)
        if (std::regex_match(text, version_pattern())) kept.push_back({key, text, text});
    if (recommended) {
        // The ordinary entry goes before the marked one is added, so the recommended version is
        // not listed twice. Its key may be either the id or the name.
        std::erase_if(kept, [&](const Entry& e) {
            return e.key == recommended->id || e.key == recommended->name;
        });
        if (std::regex_match(recommended->name, version_pattern()))
            kept.push_back({RECOMMENDED_STRING, recommended->name + " (" + RECOMMENDED_STRING + ")",
                            recommended->name});
    }
    // The arguments are swapped to sort downwards, so "5.10" comes before "5.9". The sort uses the
    // version and not the label, which may carry the added mark. Versions that compare equal, such
    // as "5.1" and "5_1", keep their given order.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
        return version_less(b.version, a.version);
    });
    std::vector<VersionChoice> out;
    for (auto& e : kept) out.push_back({e.key, e.label});
    return out;
}

// Ask this before parse_widget_rule, which throws for a blank frequency or "none" because it
// expects a number.
bool no_frequency(const std::string& freq) {
    std::string f = trim(freq);
    return f.empty() || upper(f) == "NONE";
}

// Reads digits and weekday codes mixed in one list: "MO-2FR-3" gives Monday, the second Friday and
// Thursday. Pieces that cannot be read are left out without an error, so the result may be empty
// even for a text that is not.
std::vector<RuleWeekday> parse_byday(const std::string& text) {
    std::vector<RuleWeekday> out;
    if (trim(text).empty()) return out;
    for (const auto& raw : split_dash(text)) {
        std::string piece = upper(trim(raw));
        if (piece.empty()) continue;
        if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '6') {
            out.push_back({piece[0] - '0', std::nullopt});
            continue;
        }
        if (piece.size() < 2) continue;
        // The last two characters are the code, and whatever stands before them has to be the
        // position: "2FR" splits into "FR" and "2".
        std::string code = piece.substr(piece.size() - 2);
        auto it = std::find_if(std::begin(kWeekdayCodes), std::end(kWeekdayCodes),
                               [&](const char* c) { return code == c; });
        if (it == std::end(kWeekdayCodes)) continue;
        std::string pos = piece.substr(0, piece.size() - 2);
        RuleWeekday day{static_cast<int>(it - std::begin(kWeekdayCodes)), std::nullopt};
        if (!pos.empty()) {
            auto n = whole_number(pos);
            // An unusable position drops the whole piece; "60MO" does not turn into a plain
            // Monday.
            if (!n || *n == 0 || *n < -53 || *n > 53) continue;
            day.position = static_cast<int>(*n);
        }
        out.push_back(day);
    }
    return out;
}

// Stops at the first bad value and throws with the field it belongs to. Apart from the frequency,
// a blank text leaves the member as WidgetRule sets it.
WidgetRule parse_widget_rule(const std::string& freq, const std::string& interval,
                             const std::string& byday, const std::string& bymonthday,
                             const std::string& bysetpos) {
    WidgetRule rule;
    auto f = whole_number(freq);
    if (!f || *f < 0 || *f > 6)
        throw RecurrenceFieldError(RecurFields::freq, "Select a valid repeat frequency.");
    rule.freq = static_cast<int>(*f);
    if (!trim(interval).empty()) {
        auto n = whole_number(interval);
        if (!n || *n < 0 || *n > 10000)
            throw RecurrenceFieldError(RecurFields::interval, "Enter a whole number.");
        // Zero is accepted and means the default interval.
        rule.interval = *n == 0 ? DEFAULT_INTERVAL_VALUE : static_cast<int>(*n);
    }
    rule.byday = parse_byday(byday);
    if (!trim(bysetpos).empty()) {
        auto n = whole_number(bysetpos);
        if (!n || *n == 0 || *n < -366 || *n > 366)
            throw RecurrenceFieldError(RecurFields::bysetpos, "Enter a whole number.");
        rule.bysetpos = static_cast<int>(*n);
    }
    if (!trim(bymonthday).empty()) {
        for (const auto& piece : split_dash(bymonthday)) {
            auto n = whole_number(piece);
            if (!n || *n == 0 || *n < -31 || *n > 31)
                throw RecurrenceFieldError(RecurFields::bymonthday, "Enter whole numbers.");
            // Day 31 is stored as -1, the last day of the month, so that shorter months have a
            // matching day too: "1-31" becomes 1 and -1. An empty piece, as in "1--2", has already
            // raised the error above.
            rule.bymonthday.push_back(*n == 31 ? -1 : static_cast<int>(*n));
        }
    }
    return rule;
}

// Works from the end of the text: first a zone word, then a "Z" or a numeric offset is cut off,
// and what is left has to match one of the formats completely. The result is in UTC; a blank or
// unreadable text gives no value.
std::optional<Micros> parse_start(const std::string& raw, const std::string& zone_name) {
    std::string text = trim(raw);
    if (text.empty()) return std::nullopt;
    // A trailing zone: an offset or "Z" is exact; UTC and GMT are UTC; other abbreviations
    // (the widget writes the site's own, "CEST") leave the value in the site's zone.
    bool utc = false;
    std::optional<std::chrono::minutes> offset;
    {
        auto sp = text.find_last_of(' ');
        if (sp != std::string::npos) {
            std::string last = upper(text.substr(sp + 1));
            if (!last.empty() &&
                std::all_of(last.begin(), last.end(),
                            [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
                last != "AM" && last != "PM") {
                // AM and PM are excluded above because they belong to the time and the formats
                // still need them.
                utc = last == "UTC" || last == "GMT" || last == "Z";
                text = trim(text.substr(0, sp));
            }
        }
        if (!text.empty() && (text.back() == 'Z' || text.back() == 'z') && text.size() > 10) {
            utc = true;
            text.pop_back();
        } else if (text.size() > 16) {
            // "+02:00" / "-0500" after a time
            auto p = text.find_last_of("+-");
            // A sign counts as an offset only after the date and after a colon, so the dashes of
            // "2024-03-05" are not taken for one. In "2024-03-05T10:00+02:00" the plus is at
            // position 16, the digits "0200" give 120 minutes, and "2024-03-05T10:00" remains.
            if (p != std::string::npos && p > 10 && text.find(':') < p) {
                std::string off = text.substr(p + 1);
                off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
                if (off.size() == 4 && off.find_first_not_of("0123456789") == std::string::npos) {
                    int mins = std::stoi(off.substr(0, 2)) * 60 + std::stoi(off.substr(2));
                    offset = std::chrono::minutes(text[p] == '-' ? -mins : mins);
                    text = trim(text.substr(0, p));
                }
            }
        }
    }
    static const char* const formats[] = {
        "%Y-%m-%d %I:%M %p", "%Y-%m-%d %I:%M:%S %p", "%Y-%m-%dT%H:%M:%S",
        "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M",       "%Y-%m-%d %H:%M",
        "%m/%d/%Y %I:%M %p", "%m/%d/%Y %H:%M",       "%Y-%m-%d",
        "%m/%d/%Y",
    };
    for (const char* fmt : formats) {
        // Cleared for each format, so a failed attempt leaves nothing behind and a date without a
        // time means midnight.
        std::tm tm{};
        const char* rest = strptime(text.c_str(), fmt, &tm);
        if (!rest) continue;
        while (*rest == ' ') ++rest;
        // Text left over means the format was too short: "%H:%M" would otherwise accept "10:00:30"
        // and lose the seconds.
        if (*rest) continue;
        const date::year_month_day ymd{date::year(tm.tm_year + 1900),
                                       date::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       date::day(static_cast<unsigned>(tm.tm_mday))};
        // Catches days that the month does not have, such as February 30.
        if (!ymd.ok()) continue;
        // Built from the parsed fields without mktime, so the zone of the process has no
        // influence.
        const date::local_seconds local = date::local_days(ymd) + std::chrono::hours(tm.tm_hour) +
                                          std::chrono::minutes(tm.tm_min) +
                                          std::chrono::seconds(tm.tm_sec);
        const Micros as_utc(
            std::chrono::duration_cast<std::chrono::microseconds>(local.time_since_epoch()));
        // The local time minus its offset is UTC: 10:00 at +02:00 becomes 08:00. An explicit
        // offset goes before a UTC mark, and both before the site's zone.
        if (offset) return as_utc - *offset;
        if (utc) return as_utc;
        try {
            const date::time_zone* z = date::locate_zone(zone_name.empty() ? "UTC" : zone_name);
            // When clocks go back, a local time occurs twice, and to_sys without a choice would
            // throw. The earlier instant is taken: 02:30 in Berlin on October 27, 2024 becomes
            // 00:30 UTC.
            return Micros(z->to_sys(local, date::choose::earliest));
        } catch (const std::exception&) {
            // An unknown zone name does not reject the value; the time is then read as UTC.
            return as_utc;
        }
    }
    return std::nullopt;
}

// An empty or unknown zone falls back to UTC, so a wrong zone setting still gives a text.
std::string format_in_zone(Micros t, const std::string& zone, const std::string& format) {
    const date::time_zone* z = nullptr;
    try {
        z = date::locate_zone(zone.empty() ? "UTC" : zone);
    } catch (const std::exception&) {
        z = date::locate_zone("UTC");
    }
    // Cut to whole seconds because the date library would print a microsecond value's fraction for
    // %S.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return date::format(format, date::make_zoned(z, secs));
}

}  // namespace kestrane::scheduling
