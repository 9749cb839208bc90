#include "api/api.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <any>
#include <cctype>

#include "utils/logging.hpp"

namespace kestrane::api {

rest::ApiRouter& current_api() {
    static rest::ApiRouter router("api/");
    return router;
}

const Router& Router::register_viewset(const std::string& prefix,
                                       std::shared_ptr<const rest::ViewSet> viewset,
                                       std::string basename) const {
    if (bulk)
        rest::register_bulk_viewset(current_api(), prefix, std::move(viewset), std::move(basename));
    else
        current_api().register_viewset(prefix, std::move(viewset), std::move(basename));
    return *this;
}

nlohmann::json LocationField(const std::filesystem::path& site_root) {
    std::string folder = (site_root / "backups").lexically_normal().generic_string();
    if (folder.empty() || folder.front() != '/') folder = "/" + folder;
    return {{"type", "string"}, {"example", "file://" + folder + "/"}};
}

std::string get_logs_dir_name(const http::Request& request,
                              std::chrono::system_clock::time_point now) {
    std::string host;
    for (char c : request.host)
        if (c == ':')
            host += '-';
        else if (c != '.')
            host += c;
    if (host.empty()) host = "system";
    return host + "_" + fmt::format("{:%Y%m%d_%H%M%S}", fmt::gmtime(now)) + "-UTC_logs";
}

UserAgentKind classify_user_agent(const std::string& user_agent) {
    std::string ua;
    for (char c : user_agent) ua += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto has = [&](std::string_view w) { return ua.find(w) != std::string::npos; };
    UserAgentKind k;
    k.is_bot = has("bot") || has("crawler") || has("spider") || has("slurp") ||
               has("facebookexternalhit") || has("headlesschrome") || has("curl/") ||
               has("wget/") || has("python-requests");
    k.is_tablet = has("ipad") || has("tablet") || has("kindle") || has("silk/") ||
                  has("playbook") || (has("android") && !has("mobile"));
    k.is_mobile = !k.is_tablet &&
                  (has("iphone") || has("ipod") || has("windows phone") || has("blackberry") ||
                   has("opera mini") || (has("android") && has("mobile")) || has("mobile"));
    return k;
}

http::Middleware user_agent_middleware() {
    return [](http::Request& request, const http::Next& next) {
        request.attributes["user_agent"] = classify_user_agent(request.header("user-agent"));
        return next(request);
    };
}

UserAgentKind request_user_agent(const http::Request& request) {
    auto it = request.attributes.find("user_agent");
    if (it != request.attributes.end())
        if (const auto* k = std::any_cast<UserAgentKind>(&it->second)) return *k;
    return classify_user_agent(request.header("user-agent"));
}

http::Response single_page_application(http::Request& request) {
    if (!request.app) throw std::logic_error("the single-page application needs its application");
    return request.app->render(request, "react.html", nlohmann::json::object());
}

namespace {
nlohmann::json epoch_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string get_display_datetime_string(std::chrono::system_clock::time_point t,
                                        const std::string& time_zone) {
    return framework::templates::format_date(epoch_seconds(t), DATETIME_DISPLAY_FORMAT, time_zone);
}

std::string get_display_date_string(std::chrono::system_clock::time_point t,
                                    const std::string& time_zone) {
    return framework::templates::format_date(epoch_seconds(t), DATE_FORMAT, time_zone);
}

nlohmann::json ScheduleTypeSwagger() {
    return rest::object_schema(
        {{"id", {{"type", "integer"}}, false}, {"name", {{"type", "string"}}, false}});
}

http::Response json_exception_handler(http::Request& request) {
    return rest::internal_error_response(request.GET.get_or("error", ""));
}

void install_api(http::Application& app, std::shared_ptr<const http::Authenticator> authenticator,
                 std::shared_ptr<spdlog::logger> logger) {
    rest::ApiRouter& api = current_api();
    auto& s = api.settings();
    s.authenticator = std::move(authenticator);
    s.logger = logger;
    s.on_exception = [logger](const std::string& context) { utils::LogException(context, logger); };
    api.title = "Kestrane API";
    api.add_schema("ScheduleTypeSwagger", ScheduleTypeSwagger());
    app.router().add("jsonexceptionresponse/", json_exception_handler, "jsonexceptionresponse");
    api.install(app.router());
}

bool validate_id_is_num(const std::string& value, const std::shared_ptr<spdlog::logger>& logger,
                        const std::string& field_name) {
    if (!value.empty() && std::all_of(value.begin(), value.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return true;
    std::string text =
        value + " is not a valid value for " + field_name + ". Please enter a valid value.";
    if (logger) logger->info("{}", text);
    throw rest::ValidationError::detail(text);
}

void check_if_group_is_visible(std::int64_t group_id,
                               const std::vector<std::int64_t>& visible_group_ids) {
    if (std::find(visible_group_ids.begin(), visible_group_ids.end(), group_id) ==
        visible_group_ids.end())
        throw rest::ValidationError::detail("the group id (" + std::to_string(group_id) +
                                            ") does not exists.");
}

}  // namespace kestrane::api
