#include "settings/ini.hpp"

#include <algorithm>
#include <cctype>

namespace kestrane::settings {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> IniSection::get(std::string_view key) const {
    std::string k = lower(key);
    for (const auto& [n, v] : items)
        if (n == k) return v;
    return std::nullopt;
}

void IniSection::set(std::string_view key, std::string value) {
    std::string k = lower(key);
    for (auto& [n, v] : items)
        if (n == k) {
            v = std::move(value);
            return;
        }
    items.emplace_back(k, std::move(value));
}

IniDocument parse_ini(std::string_view text) {
    IniDocument doc;
    IniSection* cur = nullptr;
    std::string* value = nullptr;  // the item that indented lines continue
    std::size_t item_indent = 0;
    std::size_t pending_empty = 0;
    std::size_t lineno = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineno;
        std::string_view stripped = trim(line);
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
        if (stripped.empty()) {
            if (value) ++pending_empty;
            continue;
        }
        std::size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        if (value && indent > item_indent) {
            value->append(pending_empty + 1, '\n');
            value->append(stripped);
            pending_empty = 0;
            continue;
        }
        value = nullptr;
        pending_empty = 0;
        if (stripped[0] == '[') {
            std::size_t close = stripped.rfind(']');
            if (close != std::string_view::npos && close > 1) {
                std::string name(stripped.substr(1, close - 1));
                for (const auto& s : doc.sections)
                    if (s.name == name)
                        throw IniError("line " + std::to_string(lineno) + ": section [" + name +
                                       "] appears twice");
                doc.sections.push_back(IniSection{name, {}});
                cur = &doc.sections.back();
                continue;
            }
        }
        std::size_t delim = stripped.find_first_of("=:");
        if (delim == std::string_view::npos)
            throw IniError("line " + std::to_string(lineno) + ": not a 'key = value' line");
        std::string key = lower(trim(stripped.substr(0, delim)));
        if (key.empty()) throw IniError("line " + std::to_string(lineno) + ": empty key name");
        if (!cur) throw IniError("line " + std::to_string(lineno) + ": item before any [section]");
        for (const auto& [n, v] : cur->items)
            if (n == key)
                throw IniError("line " + std::to_string(lineno) + ": key '" + key +
                               "' appears twice in section [" + cur->name + "]");
        cur->items.emplace_back(key, std::string(trim(stripped.substr(delim + 1))));
        value = &cur->items.back().second;
        item_indent = indent;
    }
    return doc;
}

IniDocument read_ini_config(std::string_view text) {
    try {
        return parse_ini(text);
    } catch (const IniError&) {
        std::string cleaned;
        for (unsigned char c : text) {
            if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
                c == '\f')
                cleaned += static_cast<char>(c);
        }
        return parse_ini(cleaned);
    }
}

std::string parser_to_stringio(const IniDocument& doc) {
    std::string out;
    for (const auto& s : doc.sections) {
        out += "[" + s.name + "]\n";
        for (const auto& [k, v] : s.items) {
            std::string val;
            for (char c : v) {
                val += c;
                if (c == '\n') val += '\t';
            }
            out += k + " = " + val + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace kestrane::settings
