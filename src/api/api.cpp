#include "api/api.hpp"

#include <algorithm>

#include "utils/logging.hpp"

namespace kestrane::api {

rest::ApiRouter& current_api() {
    static rest::ApiRouter router("api/");
    return router;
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
