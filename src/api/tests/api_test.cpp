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

TEST(Api, LogBundleNamesFromTheRequestsAddress) {
    http::Request r;
    // 2026-12-29 00:10:05 UTC
    auto at = std::chrono::system_clock::from_time_t(1798503005);
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {{"10.1.2.3:8443", "10123-8443_20261229_001005-UTC_logs"},
                 {"kestrane.example.com", "kestraneexamplecom_20261229_001005-UTC_logs"},
                 {"", "system_20261229_001005-UTC_logs"}};
    for (const auto& c : cases) {
        r.host = c.host;
        EXPECT_EQ(api::get_logs_dir_name(r, at), c.name) << c.host;
    }
}

TEST(Api, UserAgentsArePhonesTabletsBotsOrComputers) {
    struct Case {
        const char* ua;
        bool mobile, tablet, bot, pc;
    } cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0 Safari/537.36",
         false, false, false, true},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false, false,
         false, true},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
         "Mobile/15E148",
         true, false, false, false},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile "
         "Safari/537.36",
         true, false, false, false},
        {"Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15", false, true, false,
         false},
        {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
         false, true, false, false},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", false, false,
         true, false},
        {"curl/8.5.0", false, false, true, false},
    };
    for (const auto& c : cases) {
        auto k = api::classify_user_agent(c.ua);
        EXPECT_EQ(k.is_mobile, c.mobile) << c.ua;
        EXPECT_EQ(k.is_tablet, c.tablet) << c.ua;
        EXPECT_EQ(k.is_bot, c.bot) << c.ua;
        EXPECT_EQ(k.is_pc(), c.pc) << c.ua;
    }
    http::Request r;
    r.headers["user-agent"] = "Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X)";
    bool tablet = false;
    api::user_agent_middleware()(r, [&](http::Request& req) {
        tablet = api::request_user_agent(req).is_tablet;
        return http::Response{};
    });
    EXPECT_TRUE(tablet);
}

TEST(Api, BackupFolderDocumentationAndBulkRegistration) {
    EXPECT_EQ(api::LocationField("/srv/kestrane"),
              (nlohmann::json{{"type", "string"}, {"example", "file:///srv/kestrane/backups/"}}));
    struct Thing {
        std::int64_t id = 0;
        static const framework::db::ModelMeta& meta() {
            static auto m = [] {
                framework::db::ModelBuilder<Thing> b("apitest", "Thing");
                b.field(&Thing::id, "id", framework::db::FieldKind::AutoId);
                return b.build();
            }();
            return *m;
        }
    };
    auto plain = std::make_shared<rest::DynamicFieldsModelViewSet<Thing>>("NoBulk");
    EXPECT_THROW(api::BULK_ROUTER.register_viewset("nobulk", plain), std::invalid_argument);
}

TEST(Api, DisplayTimesInTheSitesZone) {
    auto at = std::chrono::system_clock::from_time_t(1798503005);  // 2026-12-29 00:10:05 UTC
    EXPECT_EQ(api::get_display_datetime_string(at, "UTC"), "Dec 29, 2026, 12:10:05 a.m. UTC");
    EXPECT_EQ(api::get_display_datetime_string(at, "America/New_York"),
              "Dec 28, 2026, 07:10:05 p.m. EST");
    EXPECT_EQ(api::get_display_date_string(at, "Asia/Tokyo"), "Dec 29, 2026");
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
