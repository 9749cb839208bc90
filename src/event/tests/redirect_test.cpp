// Where the event pages go back to after acting: only a Referer that is a path on this site,
// never an address with a host, never the operation's own address.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include "event/operations.hpp"
#include "framework/http/application.hpp"

namespace kestrane::event {
namespace {

namespace http = kestrane::framework::http;

TEST(EventPageRedirect, FollowsOnlyARelativeReferer) {
    http::Application app(
        http::AppOptions{},
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::null_sink_mt>()),
        std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{}));
    auto none = [](http::Request&) { return http::Response::text(""); };
    app.router().add("dashboard/", none, "dashboard");
    app.router().add("cameraevents/", none, "listcameraevents");
    struct Case {
        const char* referer;  // nullptr: no header
        const char* fallback;
        const char* location;
    } cases[] = {
        {nullptr, "dashboard", "/dashboard/"},
        {"", "dashboard", "/dashboard/"},
        {"/cameraevents/?page=2", "dashboard", "/cameraevents/?page=2"},
        {"https://testserver/cameraevents/", "dashboard", "/dashboard/"},
        {"https://elsewhere.example/", "dashboard", "/dashboard/"},
        {"//elsewhere.example/", "dashboard", "/dashboard/"},
        {"javascript:alert(1)", "listcameraevents", "/cameraevents/"},
        {"/acknowledgecameraevent/7/", "dashboard", "/dashboard/"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.app = &app;
        r.method = "POST";
        r.path = "/acknowledgecameraevent/7/";
        r.host = "testserver";
        if (c.referer) r.headers["referer"] = c.referer;
        auto answer = redirect_to_relative_referer(r, c.fallback);
        EXPECT_EQ(answer.status, 302) << (c.referer ? c.referer : "(none)");
        EXPECT_EQ(answer.header("Location"), c.location) << (c.referer ? c.referer : "(none)");
    }
    // A fallback route the site does not have cannot be redirected to.
    http::Request r;
    r.app = &app;
    r.path = "/x/";
    auto answer = redirect_to_relative_referer(r, "nosuchroute");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"detail":"Redirection Error!"})");
}

}  // namespace
}  // namespace kestrane::event
