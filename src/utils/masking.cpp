#include "utils/masking.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrane::utils {

namespace {
std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}
bool icontains(std::string_view hay, std::string_view needle) {
    return lower(hay).find(lower(needle)) != std::string::npos;
}
}  // namespace

std::string mask_secret(std::string_view secret) {
    return secret.empty() ? "" : "****";
}

bool is_password_like(std::string_view field_name) {
    static const std::array<std::string_view, 13> names = {
        "token",          "api_key",         "password",         "auth_token",    "secret_key",
        "private_key",    "access_token",    "ldap_password",    "password_hash", "refresh_token",
        "admin_password", "server_password", "database_password"};
    std::string n = lower(field_name);
    if (n.find("password") != std::string::npos) return true;
    return std::find(names.begin(), names.end(), n) != names.end();
}

std::string remove_passwords_from_call_signature(std::string_view text) {
    if (!icontains(text, "password")) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view el = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (icontains(el, "password")) {
            std::size_t sep = el.find(": ");
            if (sep == std::string_view::npos)
                out += std::string(el) + std::string(VALUE_HIDDEN);
            else
                out += std::string(el.substr(0, sep + 2)) + std::string(VALUE_HIDDEN);
        } else {
            out += el;
        }
        if (comma == std::string_view::npos) break;
        out += ',';
        start = comma + 1;
    }
    return out;
}

std::string remove_passwords_from_report(
    const std::vector<std::pair<std::string, std::string>>& record) {
    std::string out;
    for (const auto& [name, value] : record) {
        if (!out.empty()) out += ", ";
        out += name + ": ";
        out += icontains(name, "password") ? std::string(VALUE_HIDDEN) : value;
    }
    return out;
}

std::string mask_connection_string(std::string_view conn) {
    std::string out;
    std::string low = lower(conn);
    std::size_t i = 0;
    while (i < conn.size()) {
        // Find the next key that names a password at a word start.
        std::size_t best = std::string::npos, keylen = 0;
        for (std::string_view k : {"password", "pwd", "pass"}) {
            std::size_t p = i;
            while ((p = low.find(k, p)) != std::string::npos) {
                bool word_start = p == 0 || !std::isalnum(static_cast<unsigned char>(low[p - 1]));
                std::size_t q = p + k.size();
                while (q < low.size() && low[q] == ' ') ++q;
                if (word_start && q < low.size() && low[q] == '=') {
                    if (p < best) {
                        best = p;
                        keylen = q + 1 - p;
                    }
                    break;
                }
                p += 1;
            }
        }
        if (best == std::string::npos) {
            out.append(conn.substr(i));
            break;
        }
        out.append(conn.substr(i, best + keylen - i));
        std::size_t v = best + keylen;
        while (v < conn.size() && conn[v] == ' ') out += conn[v++];
        std::size_t end = v;
        if (end < conn.size() && (conn[end] == '\'' || conn[end] == '"')) {
            char q = conn[end++];
            while (end < conn.size() && conn[end] != q) end += conn[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, conn.size());
        } else if (end < conn.size() && conn[end] == '{') {
            ++end;
            while (end < conn.size()) {
                if (conn[end] == '}') {
                    if (end + 1 < conn.size() && conn[end + 1] == '}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        } else {
            while (end < conn.size() && conn[end] != ' ' && conn[end] != ';') ++end;
        }
        out += "****";
        i = end;
    }
    return out;
}

std::string make_string_safe(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c < 128 && std::isalnum(c)) || c == '@' || c == '.' || c == '+' || c == '-' ||
            c == '_')
            out += static_cast<char>(c);
    }
    return out;
}

DebugReportUtils::UserConfig DebugReportUtils::remove_passwords_from_user_config_report(
    UserConfig config) {
    auto& users = std::get<1>(config);
    if (users.is_object())
        for (auto& [name, attributes] : users.items())
            if (attributes.is_object() && attributes.contains("password"))
                attributes["password"] = std::string(VALUE_HIDDEN);
    return config;
}

}  // namespace kestrane::utils
