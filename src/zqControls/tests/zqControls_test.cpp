#include <gtest/gtest.h>

#include "framework/http/application.hpp"
#include "test_support.hpp"
#include "zqControls/zqControls.hpp"

namespace {

using namespace kestrane;
namespace http = framework::http;

TEST(ZqControls, RedirectAfterRemove) {
    auto engine =
        std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{});
    http::Application app(http::AppOptions{}, http::testing::quiet_logger(), engine);
    app.router().add(
        "servers/", [](http::Request&) { return http::Response::text(""); }, "serverlist");
    app.router().add(
        "server/<slug:slug>/", [](http::Request&) { return http::Response::text(""); },
        "serverdetail");
    struct Case {
        std::string referer, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"", "/servers/"},
             {"http://localhost:8080/server/abc/", "/servers/"},  // the removed record's page
             {"http://localhost:8080/dashboard/?x=1",
              "/dashboard/?x=1"},  // another page of the site
             {"/dashboard/", "/dashboard/"},
             {"https://elsewhere.example/phish", "/servers/"},  // never another site
             {"//elsewhere.example/", "/servers/"},
         }) {
        http::Request r;
        r.app = &app;
        r.host = "localhost:8080";
        if (!c.referer.empty()) r.headers["referer"] = c.referer;
        EXPECT_EQ(
            zqControls::get_redirect_url_after_remove(r, "serverlist", "serverdetail", {"abc"}),
            c.expected)
            << c.referer;
    }
}

TEST(ZqControls, QlfResponseIsAnAttachment) {
    auto r = zqControls::QlfResponse("[client]\nhost=a\n", "site \"1\".qlf");
    EXPECT_EQ(r.content_type, "text/ini");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"site _1_.qlf\"");
    EXPECT_EQ(r.body, "[client]\nhost=a\n");
    EXPECT_EQ(zqControls::QlfResponse("x", "a.zip", "application/zip").content_type,
              "application/zip");
}

}  // namespace
