#include <gtest/gtest.h>

#include "api/api.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrane;
namespace http = framework::http;
namespace rest = framework::rest;

TEST(Api, IdChecksAndTheirAnswers) {
    auto log = http::testing::quiet_logger();
    EXPECT_TRUE(api::validate_id_is_num("123", log, "server"));
    for (const std::string bad : {"", "12a", "-1", "1.5", "1 OR 1=1"}) {
        try {
            api::validate_id_is_num(bad, log, "server");
            ADD_FAILURE() << bad;
        } catch (const rest::ValidationError& e) {
            EXPECT_EQ(e.to_json()["detail"],
                      bad + " is not a valid value for server. Please enter a valid value.");
        }
    }
    EXPECT_NO_THROW(api::check_if_group_is_visible(3, {1, 3}));
    try {
        api::check_if_group_is_visible(7, {1, 3});
        ADD_FAILURE();
    } catch (const rest::ValidationError& e) {
        EXPECT_EQ(e.to_json()["detail"], "the group id (7) does not exists.");
    }
}

TEST(Api, InstalledRoutesAndExceptionAnswer) {
    auto engine =
        std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{});
    http::Application app(http::AppOptions{}, http::testing::quiet_logger(), engine);
    api::install_api(app, std::make_shared<http::Authenticator>(), http::testing::quiet_logger());
    EXPECT_EQ(app.reverse("api-schema"), "/api/schema/");
    EXPECT_EQ(app.reverse("jsonexceptionresponse"), "/jsonexceptionresponse/");

    http::Request r;
    r.method = "GET";
    r.GET.add("error", "division-by-zero: x/0");
    auto resp = api::json_exception_handler(r);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(nlohmann::json::parse(resp.body)["detail"],
              "Internal Server Error: division by zero x 0 .");

    auto doc = api::current_api().openapi();
    EXPECT_EQ(doc["components"]["schemas"]["ScheduleTypeSwagger"], api::ScheduleTypeSwagger());
    EXPECT_FALSE(api::ScheduleTypeSwagger().contains("required"));
}

}  // namespace
