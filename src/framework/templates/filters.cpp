// The filters every template has without {% load %}, and the date formatting they share.

#include "framework/templates/engine.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cmath>
#include <regex>

namespace kestrane::framework::templates {

namespace {

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kMonthsAp[] = {"Jan.", "Feb.", "March", "April", "May",  "June",
                           "July", "Aug.", "Sept.", "Oct.",  "Nov.", "Dec."};
const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                       "Thursday", "Friday", "Saturday"};

std::string text_of(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return to_text(v);
}

bool parse_int(const std::string& s, long long& out) {
    try {
        size_t used = 0;
        out = std::stoll(s, &used);
        return used == s.size();
    } catch (const std::exception&) {
        return false;
    }
}

bool as_number(const Value& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_string()) {
        try {
            size_t used = 0;
            const auto& s = v.get_ref<const std::string&>();
            out = std::stod(s, &used);
            return used == s.size() && !s.empty();
        } catch (const std::exception&) {
        }
    }
    return false;
}

// A parsed date or date-time.
struct Moment {
    date::sys_seconds tp;
    long micro = 0;
    bool has_time = false;
};

// Reads `n` digits at `pos`; false when there are fewer.
bool digits(const std::string& s, size_t& pos, size_t min, size_t max, int& out) {
    size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9')
        out = out * 10 + (s[pos++] - '0');
    return pos - start >= min;
}

// ISO 8601 dates and date-times: "YYYY-MM-DD", "YYYY-MM-DD[T ]HH:MM[:SS[.fff]][Z|+HH:MM|+HHMM]".
bool parse_moment(const Value& v, Moment& m) {
    if (v.is_number()) {
        double d = v.get<double>();
        m.tp = date::sys_seconds{std::chrono::seconds{static_cast<long long>(std::floor(d))}};
        m.has_time = true;
        return true;
    }
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    size_t p = 0;
    int y, mo, d;
    if (!digits(s, p, 4, 4, y) || p >= s.size() || s[p++] != '-' || !digits(s, p, 1, 2, mo) ||
        p >= s.size() || s[p++] != '-' || !digits(s, p, 1, 2, d))
        return false;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                             date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return false;
    std::chrono::seconds t{0};
    if (p < s.size()) {
        if (s[p] != 'T' && s[p] != ' ') return false;
        ++p;
        int h, mi, se = 0;
        if (!digits(s, p, 1, 2, h) || p >= s.size() || s[p++] != ':' || !digits(s, p, 2, 2, mi))
            return false;
        if (p < s.size() && s[p] == ':') {
            ++p;
            if (!digits(s, p, 2, 2, se)) return false;
            if (p < s.size() && s[p] == '.') {
                ++p;
                size_t start = p;
                long micro = 0;
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                    if (p - start < 6) micro = micro * 10 + (s[p] - '0');
                    ++p;
                }
                if (p == start) return false;
                for (size_t k = p - start; k < 6; ++k) micro *= 10;
                m.micro = micro;
            }
        }
        if (h > 23 || mi > 59 || se > 59) return false;
        t = std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{se};
        m.has_time = true;
        while (p < s.size() && s[p] == ' ') ++p;
        if (p < s.size()) {
            if (s[p] == 'Z') {
                ++p;
            } else if (s[p] == '+' || s[p] == '-') {
                int sign = s[p++] == '-' ? -1 : 1, oh, om;
                if (!digits(s, p, 2, 2, oh)) return false;
                if (p < s.size() && s[p] == ':') ++p;
                if (!digits(s, p, 2, 2, om)) return false;
                t -= sign * (std::chrono::hours{oh} + std::chrono::minutes{om});
            } else {
                return false;
            }
        }
        if (p != s.size()) return false;
    }
    m.tp = date::sys_days{ymd} + t;
    return true;
}

const date::time_zone* zone_named(const std::string& name) {
    // Looking a zone up is a search over every zone name; pages format many dates in one zone.
    thread_local std::string last_name;
    thread_local const date::time_zone* last = nullptr;
    if (last && name == last_name) return last;
    last = date::locate_zone(name.empty() ? "UTC" : name);
    last_name = name;
    return last;
}

}  // namespace

std::string format_date(const Value& v, const std::string& format, const std::string& zone) {
    Moment m;
    if (!parse_moment(v, m)) return {};
    using namespace std::chrono;
    date::local_seconds lt{m.tp.time_since_epoch()};
    std::string abbrev = "UTC";
    seconds offset{0};
    if (m.has_time) {
        try {
            const date::time_zone* z = zone_named(zone);
            // Offsets change rarely: the period found last is reused while the time lies inside it.
            thread_local const date::time_zone* last_zone = nullptr;
            thread_local date::sys_info last_info{};
            if (z != last_zone || m.tp < last_info.begin || m.tp >= last_info.end) {
                last_info = z->get_info(m.tp);
                last_zone = z;
            }
            const date::sys_info& info = last_info;
            offset = info.offset;
            abbrev = info.abbrev;
            lt = date::local_seconds{m.tp.time_since_epoch() + offset};
        } catch (const std::exception&) {
        }
    } else {
        abbrev.clear();
    }
    auto ld = date::floor<date::days>(lt);
    date::year_month_day ymd{ld};
    date::hh_mm_ss<seconds> tod{lt - ld};
    unsigned wd = date::weekday{ld}.c_encoding();
    int year = static_cast<int>(ymd.year());
    unsigned mon = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
    long H = tod.hours().count(), Mi = tod.minutes().count(), S = tod.seconds().count();
    long g = H % 12 == 0 ? 12 : H % 12;
    auto ampm = [&](bool upper) {
        return H < 12 ? (upper ? "AM" : "a.m.") : (upper ? "PM" : "p.m.");
    };
    auto tz_offset = [&](bool colon) {
        long o = offset.count() / 60;
        char sign = o < 0 ? '-' : '+';
        o = std::labs(o);
        return colon ? fmt::format("{}{:02}:{:02}", sign, o / 60, o % 60)
                     : fmt::format("{}{:02}{:02}", sign, o / 60, o % 60);
    };
    std::string out;
    auto two = [&out](long v) {
        out += static_cast<char>('0' + (v / 10) % 10);
        out += static_cast<char>('0' + v % 10);
    };
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        switch (c) {
            case '\\':
                if (i + 1 < format.size()) out += format[++i];
                break;
            case 'a':
                out += ampm(false);
                break;
            case 'A':
                out += ampm(true);
                break;
            case 'b': {
                std::string s = std::string(kMonths[mon - 1]).substr(0, 3);
                s[0] = static_cast<char>(std::tolower(s[0]));
                out += s;
                break;
            }
            case 'c':
                out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, mon, day, H, Mi,
                                   S, m.has_time ? tz_offset(true) : "");
                break;
            case 'd':
                two(static_cast<long>(day));
                break;
            case 'D':
                out += std::string(kDays[wd]).substr(0, 3);
                break;
            case 'e':
                out += abbrev;
                break;
            case 'f':
                out += Mi == 0 ? fmt::format("{}", g) : fmt::format("{}:{:02}", g, Mi);
                break;
            case 'F':
                out += kMonths[mon - 1];
                break;
            case 'g':
                out += std::to_string(g);
                break;
            case 'G':
                out += std::to_string(H);
                break;
            case 'h':
                two(static_cast<long>(g));
                break;
            case 'H':
                two(static_cast<long>(H));
                break;
            case 'i':
                two(static_cast<long>(Mi));
                break;
            case 'j':
                out += std::to_string(day);
                break;
            case 'l':
                out += kDays[wd];
                break;
            case 'L':
                out += ymd.year().is_leap() ? "True" : "False";
                break;
            case 'm':
                two(static_cast<long>(mon));
                break;
            case 'M':
                out += std::string(kMonths[mon - 1]).substr(0, 3);
                break;
            case 'n':
                out += std::to_string(mon);
                break;
            case 'N':
                out += kMonthsAp[mon - 1];
                break;
            case 'O':
                out += tz_offset(false);
                break;
            case 'P':
                if (H == 0 && Mi == 0)
                    out += "midnight";
                else if (H == 12 && Mi == 0)
                    out += "noon";
                else
                    out += (Mi == 0 ? fmt::format("{}", g) : fmt::format("{}:{:02}", g, Mi)) + " " +
                           ampm(false);
                break;
            case 'r':
                out += fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}",
                                   std::string(kDays[wd]).substr(0, 3), day,
                                   std::string(kMonths[mon - 1]).substr(0, 3), year, H, Mi, S,
                                   tz_offset(false));
                break;
            case 's':
                two(static_cast<long>(S));
                break;
            case 'S': {
                if (day >= 11 && day <= 13)
                    out += "th";
                else
                    out += day % 10 == 1   ? "st"
                           : day % 10 == 2 ? "nd"
                           : day % 10 == 3 ? "rd"
                                           : "th";
                break;
            }
            case 't':
                out += std::to_string(
                    static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
                break;
            case 'T':
                out += abbrev;
                break;
            case 'u':
                out += fmt::format("{:06}", m.micro);
                break;
            case 'U':
                out += std::to_string(m.tp.time_since_epoch().count());
                break;
            case 'w':
                out += std::to_string(wd);
                break;
            case 'y':
                out += fmt::format("{:02}", year % 100);
                break;
            case 'Y':
                if (year >= 1000 && year <= 9999)
                    out += std::to_string(year);
                else
                    out += fmt::format("{:04}", year);
                break;
            case 'z':
                out += std::to_string(
                    (ld - date::local_days{ymd.year() / date::January / 1}).count() + 1);
                break;
            case 'Z':
                out += std::to_string(offset.count());
                break;
            default:
                out += c;
        }
    }
    return out;
}

void register_builtin_filters(Library& lib) {
    auto opt_text = [](const std::optional<Value>& a) { return a ? text_of(*a) : std::string(); };

    lib.filter("safe", [](const Value& v, const std::optional<Value>&, const Context&) {
        return is_safe(v) ? v : safe(text_of(v));
    });
    lib.filter("escape", [](const Value& v, const std::optional<Value>&, const Context&) {
        return is_safe(v) ? v : safe(escape_html(text_of(v)));
    });
    lib.filter("force_escape", [](const Value& v, const std::optional<Value>&, const Context&) {
        return safe(escape_html(text_of(v)));
    });
    lib.filter("default", [](const Value& v, const std::optional<Value>& a, const Context&) {
        return truthy(v) ? v : (a ? *a : Value(""));
    });
    lib.filter("default_if_none",
               [](const Value& v, const std::optional<Value>& a, const Context&) {
                   return v.is_null() ? (a ? *a : Value("")) : v;
               });
    lib.filter("length", [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
        if (v.is_string()) return v.get_ref<const std::string&>().size();
        if (v.is_array() || (v.is_object() && !is_safe(v))) return v.size();
        return 0;
    });
    lib.filter("lower", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string s = text_of(v);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return Value(s);
    });
    lib.filter("upper", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string s = text_of(v);
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return Value(s);
    });
    lib.filter("title", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string s = text_of(v);
        bool start = true;
        for (auto& c : s) {
            unsigned char u = static_cast<unsigned char>(c);
            if (std::isalpha(u)) {
                c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
                start = false;
            } else {
                start = !(std::isdigit(u) || c == '\'');
            }
        }
        return Value(s);
    });
    lib.filter("capfirst", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string s = text_of(v);
        if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        return Value(s);
    });
    lib.filter("cut", [opt_text](const Value& v, const std::optional<Value>& a, const Context&) {
        std::string s = text_of(v), what = opt_text(a);
        if (what.empty()) return Value(s);
        for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
        return Value(s);
    });
    lib.filter("add", [](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
        if (!a) return v;
        long long x, y;
        if ((v.is_number_integer() || (v.is_string() && parse_int(v.get<std::string>(), x))) &&
            (a->is_number_integer() || (a->is_string() && parse_int(a->get<std::string>(), y)))) {
            x = v.is_number_integer() ? v.get<long long>() : x;
            y = a->is_number_integer() ? a->get<long long>() : y;
            return x + y;
        }
        if (v.is_array() && a->is_array()) {
            Value r = v;
            for (const auto& e : *a) r.push_back(e);
            return r;
        }
        if (v.is_string() && a->is_string()) return v.get<std::string>() + a->get<std::string>();
        return "";
    });
    lib.filter("divisibleby",
               [](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
                   double x, y;
                   if (!a || !as_number(v, x) || !as_number(*a, y) || y == 0) return false;
                   return std::fmod(x, y) == 0;
               });
    lib.filter("first", [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
        if (v.is_array()) return v.empty() ? Value("") : v.front();
        if (v.is_string()) return v.get<std::string>().substr(0, 1);
        return "";
    });
    lib.filter("last", [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
        if (v.is_array()) return v.empty() ? Value("") : v.back();
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            return s.empty() ? "" : s.substr(s.size() - 1);
        }
        return "";
    });
    lib.filter(
        "join",
        [opt_text](const Value& v, const std::optional<Value>& a, const Context& ctx) -> Value {
            if (!v.is_array()) return v;
            std::string sep = a ? (ctx.autoescape ? render_value(*a, true) : text_of(*a)) : "";
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) out += sep;
                out += render_value(v[i], ctx.autoescape);
            }
            return safe(out);
        });
    lib.filter("floatformat",
               [](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
                   double x;
                   if (!as_number(v, x)) return "";
                   long long places = -1;
                   if (a) {
                       if (a->is_number_integer())
                           places = a->get<long long>();
                       else if (a->is_string() && !parse_int(a->get<std::string>(), places))
                           places = -1;
                   }
                   bool trim = places < 0;
                   int n = static_cast<int>(std::llabs(places));
                   if (trim && std::round(x) == x) return fmt::format("{:.0f}", x);
                   return fmt::format("{:.{}f}", x, n);
               });
    lib.filter("linebreaksbr", [](const Value& v, const std::optional<Value>&, const Context& ctx) {
        std::string s = is_safe(v) || !ctx.autoescape ? to_text(v) : escape_html(text_of(v));
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
            if (s[i] == '\n' || s[i] == '\r')
                out += "<br>";
            else
                out += s[i];
        }
        return safe(out);
    });
    lib.filter("striptags", [](const Value& v, const std::optional<Value>&, const Context&) {
        static const std::regex tags("<[^>]*>");
        return Value(std::regex_replace(to_text(v), tags, ""));
    });
    lib.filter("truncatechars",
               [](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
                   long long n;
                   std::string s = text_of(v);
                   if (!a ||
                       !(a->is_number_integer() ? (n = a->get<long long>(), true)
                                                : parse_int(text_of(*a), n)) ||
                       n < 0)
                       return s;
                   // Counts characters, not bytes, so a cut never splits a UTF-8 sequence.
                   std::vector<size_t> starts;
                   for (size_t i = 0; i < s.size(); ++i)
                       if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
                   if (static_cast<long long>(starts.size()) <= n) return s;
                   if (n == 0) return "";
                   return s.substr(0, starts[n - 1]) + "\u2026";
               });
    lib.filter("urlencode", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string s = text_of(v), out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
                out += static_cast<char>(c);
            else
                out += fmt::format("%{:02X}", c);
        }
        return Value(out);
    });
    lib.filter("escapejs", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string out;
        for (unsigned char c : text_of(v)) {
            if (c < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' ||
                c == '&' || c == '=' || c == '-' || c == ';' || c == '`')
                out += fmt::format("\\u{:04X}", c);
            else
                out += static_cast<char>(c);
        }
        return Value(out);
    });
    lib.filter("yesno",
               [opt_text](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
                   std::string spec = a ? opt_text(a) : "yes,no,maybe";
                   std::vector<std::string> p;
                   std::stringstream ss(spec);
                   for (std::string x; std::getline(ss, x, ',');) p.push_back(x);
                   if (p.size() < 2) return v;
                   if (v.is_null()) return p.size() > 2 ? p[2] : p[1];
                   return truthy(v) ? p[0] : p[1];
               });
    lib.filter("pluralize",
               [opt_text](const Value& v, const std::optional<Value>& a, const Context&) -> Value {
                   std::string spec = a ? opt_text(a) : "s";
                   std::string one, many = spec;
                   if (auto c = spec.find(','); c != std::string::npos)
                       one = spec.substr(0, c), many = spec.substr(c + 1);
                   double n = 0;
                   if (v.is_array())
                       n = static_cast<double>(v.size());
                   else if (!as_number(v, n))
                       return "";
                   return n == 1 ? one : many;
               });
    lib.filter("slugify", [](const Value& v, const std::optional<Value>&, const Context&) {
        std::string out;
        for (unsigned char c : text_of(v)) {
            if (std::isalnum(c))
                out += static_cast<char>(std::tolower(c));
            else if (c == ' ' || c == '-' || c == '_') {
                if (!out.empty() && out.back() != '-') out += '-';
            }
        }
        while (!out.empty() && out.back() == '-') out.pop_back();
        return Value(out);
    });
    lib.filter("date",
               [](const Value& v, const std::optional<Value>& a, const Context& ctx) -> Value {
                   std::string f;
                   if (a) f = text_of(*a);
                   if (f.empty()) f = ctx.options ? ctx.options->date_format : "M j, Y";
                   if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
                       return "";
                   return format_date(v, f, ctx.options ? ctx.options->time_zone : "UTC");
               });
    lib.filter("time",
               [](const Value& v, const std::optional<Value>& a, const Context& ctx) -> Value {
                   std::string f = a ? text_of(*a) : (ctx.options ? ctx.options->time_format : "P");
                   return format_date(v, f, ctx.options ? ctx.options->time_zone : "UTC");
               });
    lib.filter("json", [](const Value& v, const std::optional<Value>&, const Context&) {
        // Markup-safe JSON for a <script> block: <, > and & never appear literally.
        std::string s = v.dump(), out;
        for (char c : s) {
            if (c == '<')
                out += "\\u003C";
            else if (c == '>')
                out += "\\u003E";
            else if (c == '&')
                out += "\\u0026";
            else
                out += c;
        }
        return safe(out);
    });
}

}  // namespace kestrane::framework::templates
