// The gateway update pages through a running web service: the single popup schedules an update
// that the upcoming list shows, a removal from that list goes back to it and its undo link
// restores both the update and its action, and a gateway the user does not see is refused.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "pages_fixture.hpp"
#include "webservice/scheduled_updates.hpp"

namespace kestrane::webservice::testing {
namespace {

using ::testing::HasSubstr;

class ScheduledUpdatePagesTest : public WebservicePagesTest {
  protected:
    // Saves a version for the gateway's own platform, for the popup to offer. The look-up with
    // at() needs an entry for this gateway, so the test links a version to it first.
    versioning::ProductVersion downloadable(const Webservice& w, const std::string& name) {
        auto platform = gateway_platforms({w.id}).at(w.id);
        versioning::ProductVersion v;
        v.name = name;
        v.platform_id = platform.id;
        v.product_id = versioning::ZQ_WEB;
        v.downloadLink = "https://downloads.example/" + name + ".exe";
        fdb::save(v);
        return v;
    }
    // The port is known only once the server runs, so the address is built on request. It serves
    // to make a full Referer like the one a browser sends.
    std::string base() { return "http://127.0.0.1:" + std::to_string(*server_->http_port()); }
};

// Follows one update through its life: scheduled in the popup, shown in the list and detail pages,
// removed, then restored. The steps depend on each other, since the later pages are addressed by
// the slug of the action that the popup created.
TEST_P(ScheduledUpdatePagesTest, ScheduleListRemoveAndUndo) {
    auto w = gateway("https://gw-north.example");
    link_version(w, "22.3.105.1", "Windows");
    server_of("north-rec", north.id, w);
    auto target = downloadable(w, "23.1.0.0");
    auto c = logged_in("root");

    const std::string popup =
        "/webservice/addscheduledzqwebversionupdatepopup/?serid=" + std::to_string(w.id);
    // The page is fetched before the post because its form carries the token that the post must
    // send back.
    auto page = c.get(popup);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_THAT(page.body, HasSubstr("23.1.0.0"));
    // The scheduled time is left empty, and the post must still succeed and report a time in its
    // message.
    auto saved = c.post(popup, form_body({{"version", std::to_string(target.id)},
                                          {"scheduledTime", ""},
                                          {"additionalData", "night"},
                                          {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
    ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 300);
    auto reply = nlohmann::json::parse(saved.body);
    // A 200 alone does not show that the update was saved; the status inside the JSON reply does.
    ASSERT_EQ(reply["status"], 1) << saved.body.substr(0, 500);
    EXPECT_THAT(reply["message"].get<std::string>(),
                HasSubstr("Version update scheduled to be applied on "));
    // No filter is needed, as the one post above should have made a single update and a single
    // action.
    auto update = fdb::objects<WebserviceScheduledUpdate>().get();
    auto action = fdb::objects<schedule::ScheduledAction>().get();
    EXPECT_EQ(update.scheduledAction_id, action.id);
    EXPECT_EQ(update.version_id, target.id);

    auto list = c.get("/webservice/upcomingwebserviceactionslist/");
    ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
    EXPECT_THAT(list.body, HasSubstr("https://gw-north.example"));
    EXPECT_THAT(list.body, HasSubstr("23.1.0.0"));
    // The address takes the slug of the action, not an id of the update, and so do the remove and
    // undo addresses below.
    auto detail = c.get("/webservice/webservicescheduledupdatedetail/" + action.slug + "/");
    ASSERT_EQ(detail.status, 200) << detail.body.substr(0, 300);
    EXPECT_THAT(detail.body, HasSubstr("night"));

    // Removed from the list, whose address the browser gives with scheme and host.
    const std::string remove = "/webservice/remove-zqwebschedule/" + action.slug + "/";
    auto confirm = c.get(remove);
    ASSERT_EQ(confirm.status, 200) << confirm.body.substr(0, 300);
    // The token comes from the confirmation page. The Referer is a full address, but the redirect
    // must name only its path, so scheme and host have to be taken off on the way.
    auto removed =
        c.post(remove, form_body({{"csrfmiddlewaretoken", ht::csrf_field(confirm.body)}}),
               "application/x-www-form-urlencoded",
               {{"Referer", base() + "/webservice/upcomingwebserviceactionslist/"}});
    EXPECT_EQ(removed.status, 302) << removed.body.substr(0, 300);
    EXPECT_EQ(removed.header("location"), "/webservice/upcomingwebserviceactionslist/");
    // Removal stamps a date and keeps the rows, which is why get() still finds them and the undo
    // has something to restore.
    EXPECT_TRUE(fdb::objects<WebserviceScheduledUpdate>().get().removalDate.has_value());
    EXPECT_TRUE(fdb::objects<schedule::ScheduledAction>().get().removalDate.has_value());

    // The undo restores both.
    const std::string undo = "/webservice/undodeletezqwebversionupdate/" + action.slug + "/";
    auto ask = c.get(undo);
    ASSERT_EQ(ask.status, 200) << ask.body.substr(0, 300);
    auto restored = c.post(undo, form_body({{"csrfmiddlewaretoken", ht::csrf_field(ask.body)}}));
    EXPECT_EQ(restored.status, 302) << restored.body.substr(0, 300);
    // Both dates must be cleared, because the update and its action each carry their own.
    EXPECT_FALSE(fdb::objects<WebserviceScheduledUpdate>().get().removalDate.has_value());
    EXPECT_FALSE(fdb::objects<schedule::ScheduledAction>().get().removalDate.has_value());
}

// The gateway's one server belongs to south while the user belongs to north, so nothing links this
// user to the gateway.
TEST_P(ScheduledUpdatePagesTest, AGatewayTheUserDoesNotSeeIsRefused) {
    auto w = gateway("https://gw-south.example");
    link_version(w, "22.3.105.1", "Windows");
    server_of("south-rec", south.id, w);
    auto branch_admin = make_user("northadmin", north.id, true);
    auto c = logged_in("northadmin");
    // The module's log, read back.
    std::ostringstream lines;
    // The logger is registered under the name "webservice" so that messages logged under that name
    // end up in the string stream. It has to be in place before the request.
    auto logger = std::make_shared<spdlog::logger>(
        "webservice", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    spdlog::register_logger(logger);
    auto page =
        c.get("/webservice/addscheduledzqwebversionupdatepopup/?serid=" + std::to_string(w.id));
    // Dropping it frees the name, which the same test registers again for the next engine, and
    // leaves no registered logger writing to a stream that ends with this test. The local pointer
    // keeps the logger alive for the flush.
    spdlog::drop("webservice");
    logger->flush();
    EXPECT_EQ(page.status, 403);
    // The message says server, but the id in it is the gateway's.
    EXPECT_THAT(lines.str(), HasSubstr("User does not have permission to view server with id " +
                                       std::to_string(w.id)));
    // A plain user is sent to the login page.
    auto p = logged_in("plain");
    auto refused =
        p.get("/webservice/addscheduledzqwebversionupdatepopup/?serid=" + std::to_string(w.id));
    // The two refusals differ: the administrator of another branch gets a 403, the plain user a
    // redirect.
    EXPECT_EQ(refused.status, 302);
}

// Both page tests run once for each engine, with the engine in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ScheduledUpdatePagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::webservice::testing
