#include "framework/db/value.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

namespace kestrane::framework::db {

using namespace std::chrono;

DateTime now() {
    return time_point_cast<microseconds>(system_clock::now());
}

std::string format_datetime(DateTime t, bool always_fraction) {
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto tod = t - day;
    auto h = duration_cast<hours>(tod);
    auto m = duration_cast<minutes>(tod - h);
    auto s = duration_cast<seconds>(tod - h - m);
    auto us = (tod - h - m - s).count();
    // Written by hand: this runs for every date-time bound or read.
    char buf[27];
    auto put = [&](int pos, long long v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[pos + i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    int y = int(ymd.year());
    if (y < 0 || y > 9999)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, unsigned(ymd.month()),
                           unsigned(ymd.day()), h.count(), m.count(), s.count());
    put(0, y, 4);
    buf[4] = '-';
    put(5, unsigned(ymd.month()), 2);
    buf[7] = '-';
    put(8, unsigned(ymd.day()), 2);
    buf[10] = ' ';
    put(11, h.count(), 2);
    buf[13] = ':';
    put(14, m.count(), 2);
    buf[16] = ':';
    put(17, s.count(), 2);
    if (us == 0 && !always_fraction) return std::string(buf, 19);
    buf[19] = '.';
    put(20, us, 6);
    return std::string(buf, 26);
}

DateTime parse_datetime(const std::string& text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    std::size_t pos = 0;
    auto digits = [&](int n, int& out) {
        if (pos + n > text.size()) return false;
        out = 0;
        for (int i = 0; i < n; ++i) {
            char c = text[pos + i];
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            out = out * 10 + (c - '0');
        }
        pos += n;
        return true;
    };
    auto expect = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    bool ok = digits(4, y) && expect('-') && digits(2, mo) && expect('-') && digits(2, d);
    if (!ok) throw std::invalid_argument("not a date-time: " + text);
    long long micros = 0;
    if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
        ++pos;
        if (!(digits(2, h) && expect(':') && digits(2, mi) && expect(':') && digits(2, s)))
            throw std::invalid_argument("not a date-time: " + text);
        if (expect('.')) {
            int n = 0;
            while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                if (n < 6) {
                    micros = micros * 10 + (text[pos] - '0');
                    ++n;
                }
                ++pos;
            }
            for (; n < 6; ++n) micros *= 10;
        }
    }
    long long offset_minutes = 0;
    if (pos < text.size()) {
        char c = text[pos];
        if (c == 'Z') {
            ++pos;
        } else if (c == '+' || c == '-') {
            ++pos;
            int oh = 0, om = 0;
            if (!digits(2, oh)) throw std::invalid_argument("not a date-time: " + text);
            expect(':');
            digits(2, om);
            offset_minutes = (oh * 60 + om) * (c == '+' ? 1 : -1);
        }
    }
    if (pos != text.size()) throw std::invalid_argument("not a date-time: " + text);
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) throw std::invalid_argument("not a date-time: " + text);
    DateTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
    return t - minutes{offset_minutes};
}

bool is_null(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

std::string to_text(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>)
                return "None";
            else if constexpr (std::is_same_v<X, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<X, std::int64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<X, double>)
                return fmt::format("{}", x);
            else if constexpr (std::is_same_v<X, std::string>)
                return x;
            else if constexpr (std::is_same_v<X, DateTime>)
                return format_datetime(x);
            else {
                std::string out;
                for (auto b : x) out += fmt::format("{:02x}", b);
                return out;
            }
        },
        v);
}

std::int64_t value_to_int(const Value& v) {
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            std::size_t used = 0;
            auto n = std::stoll(*p, &used);
            if (used == p->size()) return n;
        } catch (const std::exception&) {
        }
        throw ValueError("not a whole number: '" + *p + "'");
    }
    if (is_null(v)) throw ValueError("null where a whole number is required");
    throw ValueError("not a whole number: " + to_text(v));
}

bool value_to_bool(const Value& v) {
    if (auto p = std::get_if<bool>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
    if (auto p = std::get_if<double>(&v)) return *p != 0;
    if (auto p = std::get_if<std::string>(&v)) {
        std::string s;
        for (char c : *p) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "t" || s == "true" || s == "1" || s == "y" || s == "yes") return true;
        if (s == "f" || s == "false" || s == "0" || s == "n" || s == "no" || s.empty())
            return false;
        throw ValueError("not a boolean: '" + *p + "'");
    }
    if (is_null(v)) throw ValueError("null where a boolean is required");
    throw ValueError("not a boolean: " + to_text(v));
}

double value_to_double(const Value& v) {
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            return std::stod(*p);
        } catch (const std::exception&) {
            throw ValueError("not a number: '" + *p + "'");
        }
    }
    throw ValueError("not a number: " + to_text(v));
}

std::string value_to_string(const Value& v) {
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (is_null(v)) throw ValueError("null where text is required");
    if (auto p = std::get_if<Blob>(&v)) return std::string(p->begin(), p->end());
    return to_text(v);
}

DateTime value_to_datetime(const Value& v) {
    if (auto p = std::get_if<DateTime>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            return parse_datetime(*p);
        } catch (const std::invalid_argument& e) {
            throw ValueError(e.what());
        }
    }
    throw ValueError("not a date-time: " + to_text(v));
}

Blob value_to_blob(const Value& v) {
    if (auto p = std::get_if<Blob>(&v)) return *p;
    if (auto p = std::get_if<std::string>(&v)) return Blob(p->begin(), p->end());
    throw ValueError("not binary data: " + to_text(v));
}

bool same_value(const Value& a, const Value& b) {
    if (a.index() == b.index()) return a == b;
    if (is_null(a) || is_null(b)) return false;
    auto numeric = [](const Value& v) {
        return std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ||
               std::holds_alternative<double>(v);
    };
    if (numeric(a) && numeric(b)) return value_to_double(a) == value_to_double(b);
    try {
        if (std::holds_alternative<DateTime>(a) || std::holds_alternative<DateTime>(b))
            return value_to_datetime(a) == value_to_datetime(b);
        return value_to_string(a) == value_to_string(b);
    } catch (const ValueError&) {
        return false;
    }
}

}  // namespace kestrane::framework::db
