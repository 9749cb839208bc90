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

void append_escaped(std::string& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            case '\'':
                rep = "&#x27;";
                break;
            default:
                continue;
        }
        out.append(text.substr(start, i - start));
        out += rep;
        start = i + 1;
    }
    out.append(text.substr(start));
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
