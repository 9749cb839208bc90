// The context each event and alert tag gives its fragment: the page values named after the
// device type and the kind's routes (fragments of this test print what they receive).
#include <gmock/gmock.h>

#include <spdlog/sinks/null_sink.h>

#include "event/tags.hpp"
#include "framework/http/application.hpp"

namespace kestrane::event {
namespace {

namespace http = kestrane::framework::http;
using templates::Value;

// Builds a fresh engine, application and request for each test. Only server routes are registered;
// the camera kind has none, which the empty-address checks rely on.
class EventTags : public ::testing::Test {
  protected:
    void SetUp() override {
        auto engine = std::make_shared<templates::Engine>(
            templates::EngineOptions{.dirs = {KN_TAG_TEMPLATE_DIR}});
        // The libraries go into the engine before the application receives it, and before a
        // template asks for one with a load tag.
        add_tag_libraries(*engine);
        app_ = std::make_unique<http::Application>(
            http::AppOptions{},
            std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::null_sink_mt>()),
            engine);
        // The handler is a placeholder that the tests do not call; the tags need only the route
        // names and patterns, from which the addresses are built.
        auto none = [](http::Request&) { return http::Response::text(""); };
        auto& r = app_->router();
        r.add("serveralerts/", none, "listserveralerts");
        r.add("serveralerts/refresh/", none, "serveralertrefresh");
        r.add("serveralerts/ack/", none, "acknowledgedashboardserveralerts");
        r.add("serveralerts/delete/", none, "deletedashboardserveralerts");
        r.add("serveralert/<slug:slug>/delete/", none, "deleteserveralert");
        r.add("serverevent/<int:id>/", none, "servereventdetail");
        r.add("serverevent/<int:id>/ack/", none, "acknowledgeserverevent");
        r.add("serverevent/<int:id>/unack/", none, "unacknowledgeserverevent");
        r.add("serverevents/", none, "listserverevents");
        request_.app = app_.get();
    }
    // Compiles the source with the application's engine and renders it with vars as the page's
    // values. The context holds a bare pointer to the fixture's request, which outlives the render
    // because it is a member.
    std::string render(const std::string& source, Value vars) {
        templates::Context ctx(std::move(vars));
        ctx.extras["request"] = &request_;
        return app_->engine().from_string(source)->render(ctx);
    }

    // Declared before request_, so the application is destroyed after the request that points to
    // it.
    std::unique_ptr<http::Application> app_;
    http::Request request_;
};

TEST_F(EventTags, AlertTableTagsReadTheDeviceTypesValues) {
    // The keys are spelled unevenly, some with capitals (serverDataType) and some all lower case
    // (totalserveralerts), and each must match exactly. The total of 7 differs from the 5 alerts
    // on the page, so a mix-up of the two would show.
    Value page = {{"serverAlertChartData", true},
                  {"serverDataType", "unacked"},
                  {"serverTypeDisplayName", "T"},
                  {"serveralertspresent", 1},
                  {"totalserveralerts", 7},
                  {"serveralertstart", 1},
                  {"serveralertend", 5},
                  {"serverJsvars", "['a', 2]"},
                  {"serveralerts", {1, 2, 3, 4, 5}}};
    // The data type "unacked" yields can_ack_event=True, and alerts=5 is the length of the list
    // while alert_count=7 is the page's total. The quotes in serverJsvars arrive as &#x27; because
    // the value is HTML-escaped on output.
    EXPECT_EQ(
        render(R"({% load alert_tags %}{% render_alert_table_with_chart "server" %})", page),
        "alertRefresh=serverAlertRefresh|alert_chart_data=True|ack_all_button_id="
        "ackallserveralerts|delete_all_button_id=deleteallserveralerts|device_type=Server|"
        "data_type=unacked|alert_list_url=/serveralerts/|device_type_display_name=T|"
        "alerts_exist=1|alert_count=7|alert_start=1|alert_end=5|jsvars=[&#x27;a&#x27;, 2]|alerts=5|"
        "can_ack_event=True\n");
    // From the same page values the refresh tag takes the data type; the stage id and partial name
    // carry the device type, and the three addresses come from the refresh, ack and delete routes.
    EXPECT_EQ(render(R"({% load alert_tags %}{% render_alert_table_with_chart_refresh "server" %})",
                     page),
              "alertRefresh=serverAlertRefresh|data_type=unacked|html_stage_id=serveralertstage|"
              "parent_html_partial=serveralerttable.html|refresh_url=/serveralerts/refresh/|"
              "ack_all_url=/serveralerts/ack/|delete_all_url=/serveralerts/delete/\n");
    // Only unacknowledged selections can be acknowledged; the count defaults to 0; a kind
    // without its routes yet gets empty addresses.
    auto camera = render(R"({% load alert_tags %}{% render_alert_table_with_chart "camera" %})",
                         {{"cameraDataType", "open"}});
    EXPECT_THAT(camera, ::testing::HasSubstr("|can_ack_event=False"));
    // The bars on both sides pin the whole field, so a count that merely starts with 0 could not
    // match.
    EXPECT_THAT(camera, ::testing::HasSubstr("|alert_count=0|"));
    EXPECT_THAT(camera, ::testing::HasSubstr("|alert_list_url=|"));
}

TEST_F(EventTags, RowTagsLinkTheEventAndAlert) {
    // The alert is identified by its slug and its event by a number, so the addresses below show
    // which of the two each link uses.
    Value alert = {{"slug", "ab-12"},
                   {"event", {{"id", 42}, {"serverEventType", {{"name", "Login Failure"}}}}}};
    // The unquoted a is looked up in the context, while the quoted arguments are literal text.
    // Deleting uses the alert's slug (ab-12); detail, ack and unack use the event's id (42).
    // "openorunacked" also permits acknowledging.
    EXPECT_EQ(
        render(R"({% load alert_tags %}{% render_alert_for_table a "server" "openorunacked" %})",
               {{"a", alert}}),
        "alert=ab-12|event=42|event_type=Login Failure|can_ack_event=True|event_detail_url="
        "/serverevent/42/|delete_alert_url=/serveralert/ab-12/delete/|unack_event_url="
        "/serverevent/42/unack/|ack_event_url=/serverevent/42/ack/\n");
    EXPECT_EQ(render(R"({% load event_tags %}{% render_event_table "server" %})",
                     {{"servereventstart", 1},
                      {"servereventend", 2},
                      {"totalserverevents", 9},
                      {"serverevents", {1, 2}}}),
              "events_start=1|events_end=2|events_count=9|events=2|event_list_url=/serverevents/|"
              "js_refresher=servereventstage|device_type_title=Server\n");
    // A count of 3 must come through as event_count=3, and the type name is read from the nested
    // serverEventType.
    Value event = {{"id", 42}, {"countInDuration", 3}, {"serverEventType", {{"name", "Fan"}}}};
    EXPECT_EQ(
        render(R"({% load event_tags %}{% render_event_for_table e "server" %})", {{"e", event}}),
        "event=42|event_type=Fan|event_detail_url=/serverevent/42/|event_count=3\n");
}

}  // namespace
}  // namespace kestrane::event
