// The settings store's REST resource (SettingsViewset, "settings/"): every category read by
// administrators, the writable categories changed by root administrators, and the whole store
// downloaded as settings.yaml.
//
// The functions are pure declarations over the request; every request builds its own
// SettingsManager, so nothing here keeps state between requests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/rest/router.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::diagnostics {

namespace rest = kestrane::framework::rest;

// The lower bound of every integer setting without a bound of its own.
inline constexpr int MIN_INT_VALUE = 1;
inline constexpr int MIN_HTTP_COOKIE_SIZE = 1024;

// How the API shows a secret setting that holds a value. A write that carries this text keeps
// the stored secret.
inline constexpr const char* SECRET_SETTING_MASK = "****";

// A category's fields in their declared order followed by "id", secrets masked.
rest::json render_category(zqKestrane::SettingsCategory c, const nlohmann::json& values);

// The checked fields of one category's body: name -> typed value, only the fields the body
// carries that the category knows (a masked secret left out). `stored` holds the category's
// current values for a change of one category and is empty for a change of several, where only
// the body's values take part in the web server checks. Throws rest::ValidationError with the
// per-field texts (the key and certificate pair check under "non_field_errors").
std::map<std::string, nlohmann::json> validate_category(
    zqKestrane::SettingsCategory c, const nlohmann::json& body,
    const std::optional<nlohmann::json>& stored);

// Writes the values with one update_settings, raises SETTING_MODIFIED for every setting whose
// value changed (secret values redacted) and keeps the audit log's retention row in step with
// auditlog_retention_days.
void write_settings(zqKestrane::SettingsManager& manager,
                    const std::map<std::string, nlohmann::json>& values);

// Registers "settings/" and its category addresses, "settings/export_yaml/" included, in the
// section (administrators read, root administrators write).
void register_settings_api(rest::ApiRouter& router);

}  // namespace kestrane::diagnostics
