#include "diagnostics/settings_api.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "admin_events/capture.hpp"
#include "auditlogger/models.hpp"
#include "framework/http/tls.hpp"

namespace kestrane::diagnostics {

namespace http = kestrane::framework::http;
namespace db = kestrane::framework::db;
using zqKestrane::SettingDef;
using zqKestrane::SettingsCategory;
using zqKestrane::SettingType;
using JsonIn = nlohmann::json;

namespace {

// The bounds of the integer settings; the others take MIN_INT_VALUE and up.
struct Bounds {
    long long min = MIN_INT_VALUE;
    std::optional<long long> max;
};
Bounds bounds_of(const std::string& name) {
    if (name == "http_cookie_size") return {MIN_HTTP_COOKIE_SIZE, std::nullopt};
    if (name == "inspection_time_to_run") return {0, 23};
    return {};
}

// Paths of the key and certificate are cleared with null only.
bool refuses_blank(const SettingDef& d) {
    return d.type == SettingType::Text || d.name == "ssl_keyfile" || d.name == "ssl_certfile";
}

std::string type_word(const JsonIn& v) {
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_object()) return "dict";
    if (v.is_null()) return "NoneType";
    return "list";
}

std::optional<long long> read_int(const JsonIn& in) {
    if (in.is_number_integer()) {
        if (in.is_number_unsigned() &&
            in.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return in.get<long long>();
    }
    if (in.is_number_float()) {
        double d = in.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return static_cast<long long>(d);
        return std::nullopt;
    }
    if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (s.size() > i && s.size() < 19 &&
            s.find_first_not_of("0123456789", i) == std::string::npos)
            return std::stoll(s);
    }
    return std::nullopt;
}

std::optional<bool> read_bool(const JsonIn& in) {
    if (in.is_boolean()) return in.get<bool>();
    if (in.is_number_integer() && (in.get<long long>() == 0 || in.get<long long>() == 1))
        return in.get<long long>() == 1;
    if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        if (s == "true" || s == "True" || s == "1" || s == "on" || s == "yes") return true;
        if (s == "false" || s == "False" || s == "0" || s == "off" || s == "no") return false;
    }
    return std::nullopt;
}

// The logger patterns: each entry an object of text "pattern", "description", "log_level" and
// boolean "is_active", stored in that order.
std::optional<std::string> check_patterns(const JsonIn& in, JsonIn& out) {
    if (!in.is_array()) return "Expected a list of items but got type \"" + type_word(in) + "\".";
    out = JsonIn::array();
    for (const auto& item : in) {
        if (!item.is_object())
            return "Invalid data. Expected a dictionary, but got " + type_word(item) + ".";
        JsonIn entry = JsonIn::object();
        for (const char* k : {"pattern", "description", "log_level"}) {
            auto it = item.find(k);
            if (it == item.end() || it->is_null()) {
                if (std::string(k) == "pattern") return "pattern: This field is required.";
                entry[k] = "";
                continue;
            }
            if (!it->is_string()) return std::string(k) + ": Not a valid string.";
            entry[k] = *it;
        }
        auto active = item.find("is_active");
        std::optional<bool> b =
            active == item.end() ? std::optional<bool>(false) : read_bool(*active);
        if (!b) return "is_active: Must be a valid boolean.";
        entry["is_active"] = *b;
        out.push_back(std::move(entry));
    }
    return std::nullopt;
}

// Checks one value of a setting; the typed value lands in `out`.
std::optional<std::string> check_field(const SettingDef& d, const JsonIn& in, JsonIn& out) {
    if (in.is_null()) {
        if (d.type == SettingType::NullableText || d.name == "logger_patterns") {
            out = nullptr;
            return std::nullopt;
        }
        return "This field may not be null.";
    }
    switch (d.type) {
        case SettingType::Int: {
            auto v = read_int(in);
            if (!v) return "A valid integer is required.";
            Bounds b = bounds_of(d.name);
            if (*v < b.min)
                return "Ensure this value is greater than or equal to " + std::to_string(b.min) +
                       ".";
            if (b.max && *v > *b.max)
                return "Ensure this value is less than or equal to " + std::to_string(*b.max) + ".";
            out = *v;
            return std::nullopt;
        }
        case SettingType::Bool: {
            auto v = read_bool(in);
            if (!v) return "Must be a valid boolean.";
            out = *v;
            return std::nullopt;
        }
        case SettingType::Text:
        case SettingType::NullableText:
        case SettingType::DateTime: {
            if (!in.is_string()) return "Not a valid string.";
            if (in.get_ref<const std::string&>().empty() && refuses_blank(d))
                return "This field may not be blank.";
            out = in;
            return std::nullopt;
        }
        case SettingType::Json: {
            if (d.name == "logger_patterns") return check_patterns(in, out);
            if (!in.is_array())
                return "Expected a list of items but got type \"" + type_word(in) + "\".";
            for (const auto& e : in)
                if (!e.is_string()) return "Not a valid string.";
            out = in;
            return std::nullopt;
        }
    }
    return "Invalid value.";
}

bool is_set(const JsonIn& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// The key and certificate checks of the web server category, over the fields already checked.
void webserver_checks(const JsonIn& body, const std::map<std::string, JsonIn>& valid,
                      const std::optional<JsonIn>& stored, rest::ErrorMap& errors) {
    for (const auto& [field, check] : {std::pair<const char*, void (*)(const std::string&)>{
                                           "ssl_keyfile", &http::validate_ssl_keyfile},
                                       {"ssl_certfile", &http::validate_ssl_certfile}}) {
        auto it = valid.find(field);
        if (it == valid.end() || it->second.is_null()) continue;
        try {
            check(it->second.get<std::string>());
        } catch (const http::SSLValidationError& e) {
            errors[field].push_back(e.what());
        }
    }
    if (!errors.empty()) return;
    auto effective = [&](const char* field) -> JsonIn {
        auto it = valid.find(field);
        if (it != valid.end()) return it->second;
        if (stored && stored->contains(field)) return (*stored)[field];
        return nullptr;
    };
    const JsonIn key = effective("ssl_keyfile");
    const JsonIn cert = effective("ssl_certfile");
    const std::string both =
        "The SSL certificate and key file must both be configured or both be "
        "cleared.";
    if (is_set(cert) && !is_set(key)) {
        errors["ssl_certfile"].push_back(both);
        return;
    }
    if (is_set(key) && !is_set(cert)) {
        errors["ssl_keyfile"].push_back(both);
        return;
    }
    const bool body_has_paths = body.contains("ssl_keyfile") || body.contains("ssl_certfile");
    if (body_has_paths && is_set(key) && is_set(cert)) {
        // A stored path the body keeps must still be usable: its own check names the field
        // rather than the pair check failing on an unreadable file.
        for (const auto& [field, path, check] :
             {std::tuple<const char*, const JsonIn*, void (*)(const std::string&)>{
                  "ssl_keyfile", &key, &http::validate_ssl_keyfile},
              {"ssl_certfile", &cert, &http::validate_ssl_certfile}}) {
            if (valid.count(field)) continue;
            try {
                check(path->get<std::string>());
            } catch (const http::SSLValidationError& e) {
                errors[field].push_back(e.what());
            }
        }
        if (!errors.empty()) return;
        try {
            http::validate_ssl_pair(key.get<std::string>(), cert.get<std::string>());
        } catch (const http::SSLValidationError& e) {
            errors["non_field_errors"].push_back(e.what());
            return;
        }
    }
    JsonIn redirect = nullptr;
    if (auto it = valid.find("enable_redirect"); it != valid.end())
        redirect = it->second;
    else if (stored && stored->contains("enable_redirect"))
        redirect = (*stored)["enable_redirect"];
    if (redirect.is_boolean() && redirect.get<bool>() && !(is_set(key) && is_set(cert)))
        errors["enable_redirect"].push_back(
            "HTTPS redirect cannot be enabled unless an SSL certificate and key file are "
            "configured.");
}

// Settings named like a key, password, token or secret show "[REDACTED]" in change maps.
bool redacted_setting(const std::string& name) {
    std::string lower;
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* word : {"key", "password", "token", "secret"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::shared_ptr<spdlog::logger> api_logger() {
    auto l = spdlog::get("api");
    return l ? l : spdlog::default_logger();
}

}  // namespace

rest::json render_category(SettingsCategory c, const JsonIn& values) {
    rest::json out = rest::json::object();
    for (const auto& d : zqKestrane::category_settings(c)) {
        JsonIn v = values.contains(d.name) ? values[d.name] : JsonIn();
        if (zqKestrane::is_secret_setting(d.name) && is_set(v)) v = SECRET_SETTING_MASK;
        if (d.name == "logger_patterns") {
            rest::json list = rest::json::array();
            if (v.is_array())
                for (const auto& p : v)
                    list.push_back({{"pattern", p.value("pattern", JsonIn())},
                                    {"description", p.value("description", JsonIn())},
                                    {"log_level", p.value("log_level", JsonIn())},
                                    {"is_active", p.value("is_active", JsonIn())}});
            out[d.name] = std::move(list);
            continue;
        }
        out[d.name] = rest::json::parse(v.dump());
    }
    out["id"] = static_cast<int>(c);
    return out;
}

std::map<std::string, JsonIn> validate_category(SettingsCategory c, const JsonIn& body,
                                                const std::optional<JsonIn>& stored) {
    if (!body.is_object())
        throw rest::ValidationError(rest::ErrorMap{
            {"non_field_errors",
             {"Invalid data. Expected a dictionary, but got " + type_word(body) + "."}}});
    rest::ErrorMap errors;
    std::map<std::string, JsonIn> valid;
    for (const auto& d : zqKestrane::category_settings(c)) {
        auto it = body.find(d.name);
        if (it == body.end()) continue;
        // The mask shown in place of a secret stands for the stored value.
        if (zqKestrane::is_secret_setting(d.name) && it->is_string() &&
            it->get<std::string>() == SECRET_SETTING_MASK)
            continue;
        JsonIn out;
        if (auto e = check_field(d, *it, out))
            errors[d.name].push_back(*e);
        else
            valid[d.name] = std::move(out);
    }
    if (errors.empty() && c == SettingsCategory::Webserver)
        webserver_checks(body, valid, stored, errors);
    if (!errors.empty()) throw rest::ValidationError(std::move(errors));
    return valid;
}

void write_settings(zqKestrane::SettingsManager& manager,
                    const std::map<std::string, JsonIn>& values) {
    if (values.empty()) return;
    // What each setting held before: the change maps of the events compare stored texts.
    std::map<std::string, std::string> before;
    std::map<SettingsCategory, JsonIn> current;
    for (const auto& [name, v] : values) {
        auto c = zqKestrane::category_of(name);
        if (!c) continue;
        if (!current.count(*c)) current[*c] = manager.get_category(*c).json();
        for (const auto& d : zqKestrane::category_settings(*c))
            if (d.name == name)
                before[name] = zqKestrane::setting_to_text(d, current[*c][name]).value_or("");
    }
    manager.update_settings(values);
    if (auto it = values.find("auditlog_retention_days"); it != values.end()) {
        const long long days = it->second.get<long long>();
        auto rows = db::objects<auditlogger::AuditLogSettings>().filter("id", 1);
        if (rows.update(
                {{"auditlog_retention_days", db::Value(static_cast<std::int64_t>(days))}}) == 0) {
            auditlogger::AuditLogSettings row;
            row.id = 1;
            row.auditlog_retention_days = static_cast<std::int32_t>(days);
            db::save(row, {.force_insert = true});
        }
    }
    // The bulk write fires no save signals, so each changed setting raises its event here.
    std::vector<db::Value> changed;
    std::map<std::string, std::string> after;
    for (const auto& [name, v] : values) {
        auto c = zqKestrane::category_of(name);
        if (!c) continue;
        for (const auto& d : zqKestrane::category_settings(*c))
            if (d.name == name) after[name] = zqKestrane::setting_to_text(d, v).value_or("");
        if (after[name] != before[name]) changed.push_back(db::Value(name));
    }
    if (changed.empty()) return;
    for (const auto& row :
         db::objects<zqKestrane::Settings>().filter("name__in", changed).order_by({"name"}).all()) {
        std::string old_text = before[row.name], new_text = after[row.name];
        if (redacted_setting(row.name)) {
            if (!old_text.empty()) old_text = "[REDACTED]";
            if (!new_text.empty()) new_text = "[REDACTED]";
        }
        nlohmann::ordered_json context = {
            {"key_changes", {{"value", {{"old", old_text}, {"new", new_text}}}}},
            {"changed_fields", nlohmann::ordered_json::array({"value"})}};
        admin_events::safe_create_admin_event("SETTING_MODIFIED", zqKestrane::Settings::meta(),
                                              &row, "UPDATE", context);
    }
}

namespace {

struct CategoryPath {
    const char* path;
    const char* key;  // in the all-categories object
    SettingsCategory category;
    const char* read_summary;
    const char* write_summary;  // empty: read only
};

const std::vector<CategoryPath>& category_paths() {
    static const std::vector<CategoryPath> paths = {
        {"cache", "cache_settings", SettingsCategory::Cache, "Retrieve cache settings",
         "Update cache settings"},
        {"logger", "logging_settings", SettingsCategory::Logging, "Retrieve logger settings",
         "Update logger settings"},
        {"search", "search_settings", SettingsCategory::Search, "Retrieve search settings", ""},
        {"webserver", "webserver_settings", SettingsCategory::Webserver,
         "Retrieve webserver settings", "Update webserver settings"},
        {"optional_features", "optional_feature_settings", SettingsCategory::OptionalFeatures,
         "Retrieve optional feature settings", "Update optional feature settings"},
        {"auto_camera_inspection", "auto_camera_inspection_settings",
         SettingsCategory::CameraInspection, "Retrieve automated camera inspection settings",
         "Update automated camera inspection settings"},
    };
    return paths;
}

// The order of the all-categories object.
const std::vector<const char*>& all_keys() {
    static const std::vector<const char*> keys = {
        "cache_settings",     "logging_settings",          "search_settings",
        "webserver_settings", "optional_feature_settings", "auto_camera_inspection_settings"};
    return keys;
}

const CategoryPath& path_of_key(const std::string& key) {
    for (const auto& p : category_paths())
        if (key == p.key) return p;
    throw std::logic_error("no settings category " + key);
}

rest::json category_schema(SettingsCategory c) {
    std::vector<rest::SchemaProperty> props;
    for (const auto& d : zqKestrane::category_settings(c)) {
        rest::json s;
        switch (d.type) {
            case SettingType::Int:
                s = {{"type", "integer"}, {"minimum", bounds_of(d.name).min}};
                if (auto m = bounds_of(d.name).max) s["maximum"] = *m;
                break;
            case SettingType::Bool:
                s = {{"type", "boolean"}};
                break;
            case SettingType::Text:
                s = {{"type", "string"}};
                break;
            case SettingType::NullableText:
                s = {{"type", "string"}, {"nullable", true}};
                break;
            case SettingType::DateTime:
                s = {{"type", "string"}, {"format", "date-time"}, {"nullable", true}};
                break;
            case SettingType::Json:
                s = {{"type", "array"},
                     {"items", d.name == "logger_patterns" ? rest::json{{"type", "object"}}
                                                           : rest::json{{"type", "string"}}}};
                break;
        }
        props.push_back({d.name, std::move(s), false});
    }
    props.push_back({"id", {{"type", "integer"}, {"readOnly", true}}, false});
    return rest::object_schema(props);
}

}  // namespace

void register_settings_api(rest::ApiRouter& router) {
    // Reads stay with administrators; a change of the system's settings needs a root
    // administrator.
    rest::ApiSection section(
        router, "settings/",
        {rest::IsAdminRequiredForReadWrite(), rest::RootAdminRequiredForWrite()});
    for (const auto& p : category_paths()) {
        const std::string schema =
            std::string(zqKestrane::category_record_name(p.category)) + "Serializer";
        router.add_schema(schema, category_schema(p.category));
        auto view = std::make_shared<rest::ApiView>();
        view->name = "SettingsViewset";
        const SettingsCategory c = p.category;
        view->methods["GET"] = [c](http::Request&) {
            zqKestrane::SettingsManager manager(api_logger());
            return http::Response::json(render_category(c, manager.get_category(c).json()));
        };
        view->docs["GET"] = {.summary = p.read_summary, .response_schema = schema};
        if (*p.write_summary) {
            view->methods["PATCH"] = [c](http::Request& request) {
                zqKestrane::SettingsManager manager(api_logger());
                const JsonIn stored = manager.get_category(c).json();
                const JsonIn body = JsonIn::parse(rest::request_data(request).dump());
                auto valid = validate_category(c, body, stored);
                write_settings(manager, valid);
                if (c != SettingsCategory::CameraInspection) {
                    http::Response r;
                    r.status = 204;
                    r.content_type = "";
                    return r;
                }
                JsonIn shown = stored;
                for (const auto& [n, v] : valid) shown[n] = v;
                return http::Response::json(render_category(c, shown));
            };
            view->docs["PATCH"] = {.summary = p.write_summary, .request_schema = schema};
        }
        section.view(p.path, view, std::string("settings-") + p.path);
    }

    rest::json all_props = rest::json::object();
    std::vector<rest::SchemaProperty> props;
    for (const char* k : all_keys())
        props.push_back({k,
                         {{"$ref", "#/components/schemas/" +
                                       zqKestrane::category_record_name(path_of_key(k).category) +
                                       "Serializer"}},
                         false});
    router.add_schema("SettingSerializer", rest::object_schema(props));

    auto all = std::make_shared<rest::ApiView>();
    all->name = "SettingsViewset";
    all->methods["GET"] = [](http::Request&) {
        zqKestrane::SettingsManager manager(api_logger());
        const JsonIn stored = manager.get_all_settings();
        rest::json out = rest::json::object();
        for (const char* k : all_keys())
            out[k] = render_category(path_of_key(k).category, stored[k]);
        return http::Response::json(out);
    };
    all->methods["POST"] = [](http::Request& request) {
        const JsonIn body = JsonIn::parse(rest::request_data(request).dump());
        if (!body.is_object())
            throw rest::ValidationError(rest::ErrorMap{
                {"non_field_errors",
                 {"Invalid data. Expected a dictionary, but got " + type_word(body) + "."}}});
        std::map<std::string, JsonIn> merged;
        rest::json errors = rest::json::object();
        for (const char* k : all_keys()) {
            if (std::string(k) == "search_settings" || !body.contains(k)) continue;
            try {
                for (auto& [n, v] :
                     validate_category(path_of_key(k).category, body[k], std::nullopt))
                    merged[n] = std::move(v);
            } catch (const rest::ValidationError& e) {
                errors[k] = e.to_json();
            }
        }
        if (!errors.empty()) throw rest::ApiError(400, errors);
        zqKestrane::SettingsManager manager(api_logger());
        write_settings(manager, merged);
        http::Response r;
        r.status = 204;
        r.content_type = "";
        return r;
    };
    all->docs["GET"] = {.summary = "Retrieve all application settings",
                        .response_schema = "SettingSerializer"};
    all->docs["POST"] = {.summary = "Update all application settings",
                         .request_schema = "SettingSerializer"};
    section.view("", all, "settings-list");

    auto yaml = std::make_shared<rest::ApiView>();
    yaml->name = "SettingsViewset";
    yaml->methods["GET"] = [](http::Request&) {
        zqKestrane::SettingsManager manager(api_logger());
        http::Response r = http::Response::text(manager.export_yaml());
        r.content_type = "application/x-yaml";
        r.set_header("Content-Disposition", "attachment; filename=\"settings.yaml\"");
        return r;
    };
    yaml->docs["GET"] = {.summary = "Download settings as YAML file"};
    section.view("export_yaml", yaml, "settings-export-yaml");
}

}  // namespace kestrane::diagnostics
