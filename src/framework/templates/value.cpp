#include "framework/templates/value.hpp"

namespace kestrane::framework::templates {

Value safe(std::string html) {
    Value v = Value::object();
    v["__html__"] = std::move(html);
    return v;
}

bool is_safe(const Value& v) {
    if (!v.is_object()) return false;
    auto it = v.find("__html__");
    return it != v.end() && it->is_string();
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    append_escaped(out, text);
    return out;
}

namespace {

// The replacement of each character that markup cannot hold as it is, else nullptr.
struct EscapeTable {
    const char* rep[256] = {};
    constexpr EscapeTable() {
        rep[static_cast<unsigned char>('&')] = "&amp;";
        rep[static_cast<unsigned char>('<')] = "&lt;";
        rep[static_cast<unsigned char>('>')] = "&gt;";
        rep[static_cast<unsigned char>('"')] = "&quot;";
        rep[static_cast<unsigned char>('\'')] = "&#x27;";
    }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        const char* rep = kEscape.rep[static_cast<unsigned char>(*p)];
        if (!rep) continue;
        out.append(run, static_cast<size_t>(p - run));
        out += rep;
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
}

std::string to_text(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string:
            return v.get_ref<const std::string&>();
        case Value::value_t::null:
            return "None";
        case Value::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case Value::value_t::number_float: {
            double d = v.get<double>();
            if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d < 1e15 && d > -1e15) {
                return std::to_string(static_cast<std::int64_t>(d)) + ".0";
            }
            return v.dump();
        }
        case Value::value_t::object:
            if (is_safe(v)) return v["__html__"].get<std::string>();
            return v.dump();
        default:
            return v.dump();
    }
}

std::string render_value(const Value& v, bool autoescape) {
    if (is_safe(v)) return v["__html__"].get<std::string>();
    if (!autoescape) return to_text(v);
    if (v.is_string()) return escape_html(v.get_ref<const std::string&>());
    return escape_html(to_text(v));
}

bool truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return false;
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Value::value_t::number_float:
            return v.get<double>() != 0.0;
        case Value::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
            return !v.empty();
        case Value::value_t::object:
            if (is_safe(v) && v.size() == 1)
                return !v["__html__"].get_ref<const std::string&>().empty();
            return !v.empty();
        default:
            return true;
    }
}

}  // namespace kestrane::framework::templates
