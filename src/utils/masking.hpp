// Helpers that keep secrets out of log lines, reports and shown text.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrane::utils {

inline constexpr std::string_view VALUE_HIDDEN = "VALUE_HIDDEN";

// "****" for a non-empty secret, empty text for an empty one.
std::string mask_secret(std::string_view secret);

// True for a field name that holds a secret: one of the well-known names (token, api_key,
// password, auth_token, secret_key, private_key, access_token, ldap_password, password_hash,
// refresh_token, admin_password, server_password, database_password) in any case, or any name
// containing "password" in any case.
bool is_password_like(std::string_view field_name);

// For text containing "password" (any case): every comma-separated element that contains
// "password" has the value after its ": " replaced by VALUE_HIDDEN (appended when the value is
// empty or there is no ": "). Other text is returned unchanged.
std::string remove_passwords_from_call_signature(std::string_view text);

// The "name: value" pairs joined by ", ", with the value of every pair whose name contains
// "password" (any case) replaced by VALUE_HIDDEN. An empty record gives empty text.
std::string remove_passwords_from_report(
    const std::vector<std::pair<std::string, std::string>>& record);

// A database connection string with the value of every password item (password=, pwd=,
// pass=; any case; plain, 'quoted' or {braced}) replaced by "****".
std::string mask_connection_string(std::string_view conn);

// Keeps only ASCII letters, digits and "@", ".", "+", "-", "_".
std::string make_string_safe(std::string_view text);

// The masking of the debug reports written about recorder calls.
struct DebugReportUtils {
    // A configuration record's display text, passwords hidden (remove_passwords_from_report).
    static std::string remove_passwords_from_second_reviewer_report(
        const std::vector<std::pair<std::string, std::string>>& record) {
        return remove_passwords_from_report(record);
    }
    static std::string remove_passwords_from_call_signature(std::string_view text) {
        return utils::remove_passwords_from_call_signature(text);
    }
    // A recorder's user configuration: server id, users (user name -> attributes), user groups
    // and feature owners.
    using UserConfig = std::tuple<std::int64_t, nlohmann::json, nlohmann::json, nlohmann::json>;
    // The same configuration with every user's "password" attribute reading VALUE_HIDDEN.
    static UserConfig remove_passwords_from_user_config_report(UserConfig config);
};

}  // namespace kestrane::utils
