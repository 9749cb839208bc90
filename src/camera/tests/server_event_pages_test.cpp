// The recorder kind of the event and alert pages, on the same site as the camera pages (the two
// kinds share their pages' declarations): its addresses, texts and rows.
#include <set>

#include "camera/tests/pages_fixture.hpp"
#include "server/events_web.hpp"

namespace kestrane::camera::testing {
namespace {

using server::ServerAlert;
using server::ServerEvent;
using ::testing::HasSubstr;

// Runs the recorder event and alert pages on the camera fixture's site and checks lists,
// acknowledgement and alert deletion. The setup adds these pages to the server the base fixture
// has already started, then the test follows one visible event through its list, its
// acknowledgement and the deletion of its alert. An event of another group and one of a removed
// recorder must stay out of sight.
class ServerEventPagesTest : public CameraPagesTest {
  protected:
    void SetUp() override {
        CameraPagesTest::SetUp();
        // The base setup returns early in the same cases and leaves no server, so its condition is
        // repeated here before server_ is used.
        if (IsSkipped() || !tdb_) return;
        // Must follow the base setup, which resets the declared scopes.
        server::declare_event_scopes();
        server::install_server_event_pages(server_->app(), "/accounts/login/");
    }
    ServerEvent event_on(const server::Server& s) {
        return ServerDbTest::event(s, 10, fdb::now() - std::chrono::minutes(5));
    }
    static ServerEvent reread(const ServerEvent& e) {
        return server::all_server_events().get("id", Value(e.id));
    }
};

TEST_P(ServerEventPagesTest, ListsAcknowledgementAndAlertDeleteOfRecorderEvents) {
    // The fixture keeps no handle on this recorder, so it is fetched by its name.
    auto far_rec = fdb::objects<server::Server>().get("name", Value("rec-far"));
    auto mine = event_on(recorder), hidden = event_on(far_rec);
    auto gone = server("rec-gone", branch.id);
    auto orphan = event_on(gone);
    ServerAlert alert;
    alert.user_id = viewer.id;
    alert.event_id = mine.id;
    alert.save();
    // Read back for the slug, which the delete address needs and the test does not set.
    alert = fdb::objects<ServerAlert>().get("id", Value(alert.id));
    gone.remove();

    auto c = logged_in("viewer");
    auto page = c.get("/serverevents/?display_type=4");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_THAT(page.body, HasSubstr("data-pk=\"" + std::to_string(mine.id) + "\""));
    for (const auto& other : {hidden, orphan})
        EXPECT_THAT(page.body,
                    ::testing::Not(HasSubstr("data-pk=\"" + std::to_string(other.id) + "\"")));
    // Each list of each kind is titled by its kind and refreshes its own part.
    EXPECT_THAT(page.body, HasSubstr("<h2 class=\"page-title\">Server events</h2>"));
    EXPECT_THAT(page.body, HasSubstr("id=\"serverevent-list\""));
    const auto alerts_page = c.get("/listserveralerts/?display_type=4");
    EXPECT_EQ(alerts_page.status, 200);
    EXPECT_THAT(alerts_page.body, HasSubstr("<h2 class=\"page-title\">Server alerts</h2>"));
    EXPECT_THAT(alerts_page.body, HasSubstr("id=\"serveralert-list\""));

    auto r = post(c, "/acknowledgeserverevent/" + std::to_string(mine.id) + "/", {},
                  {{"Referer", "/serverevents/"}});
    EXPECT_EQ(r.header("location"), "/serverevents/");
    EXPECT_TRUE(reread(mine).ackTime);
    EXPECT_THAT(c.get("/dashboard/").body, HasSubstr("Successfully acknowledged event"));
    post(c, "/acknowledgeserverevent/" + std::to_string(orphan.id) + "/", {});
    EXPECT_FALSE(reread(orphan).ackTime);

    // The viewer's one visible event was acknowledged above, and the two others are out of sight,
    // so the bulk action finds nothing.
    r = post(c, "/servereventbulkack/?display_type=4", {});
    EXPECT_EQ(r.header("location"), "/serverevents/");
    EXPECT_THAT(c.get("/dashboard/").body, HasSubstr("No events to acknowledge"));

    post(c, "/deleteserveralert/" + alert.slug + "/", {});
    // The row is still there after the deletion, marked by its removalDate.
    EXPECT_TRUE(fdb::objects<ServerAlert>().get("id", Value(alert.id)).removalDate);
    EXPECT_THAT(c.get("/dashboard/").body,
                HasSubstr("Successfully deleted server alert (<a href="));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerEventPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
