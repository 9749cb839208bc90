// Comments, history and acknowledgement of recorder events over REST, and the page operations
// (acknowledge, bulk acknowledge of an alert list, dashboard alert delete and undo) through a
// running web service: status codes and texts, what is stored and what is not, visibility,
// POST-only changes and where the pages go back to.
#include <cstdlib>
#include <ctime>
#include <regex>

#include "dashboard/tests/event_site.hpp"

namespace kestrane::dashboard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The event's id as text, ready to join into request paths and into the expected error texts that
// quote it.
std::string id_of(const ServerEvent& e) {
    return std::to_string(e.id);
}

// SQLite and PostgreSQL: nothing here depends on the engine beyond what these two show.
std::vector<fdb::testing::EngineParam> engines() {
    // Picks by position, so all_engines() has to return at least two entries and keep its first
    // two in this order.
    auto all = fdb::testing::all_engines();
    return {all[0], all[1]};
}

// Adds nothing to the fixture. It exists as a type of its own so that the REST tests form a
// separate suite with its own instantiation below.
class EventRest : public EventSite {};

// Sends a table of bad requests and checks the stored rows once at the end. Since nothing may be
// written by any of them, one look at the tables covers the whole loop.
TEST_P(EventRest, BadInputAnswers400AndChangesNothing) {
    auto mine = make_event(n1);
    auto hidden = make_event(s1);  // south: alice cannot see it
    const std::string base = "/api/serverevents/";
    struct Case {
        std::string method, path, body, detail;
    };
    // An event that alice cannot see gets the same text as an id that does not exist, so the
    // answer does not tell her that it is there. The ack field takes JSON booleans only: the
    // string "true" and the number 1 are refused like a missing field. "Deleted" shows that a
    // non-empty action type can still be refused.
    const std::vector<Case> cases = {
        {"POST", base + "999999/comments/", R"({"comment":"x"})",
         "There is no event with id 999999."},
        {"POST", base + id_of(hidden) + "/comments/", R"({"comment":"x"})",
         "There is no event with id " + id_of(hidden) + "."},
        {"POST", base + id_of(mine) + "/comments/", R"({"comment":""})",
         "A comment must be provided via the comment field."},
        {"POST", base + id_of(mine) + "/comments/", R"({})",
         "A comment must be provided via the comment field."},
        {"POST", base + id_of(mine) + "/history/", R"({"actionType":"Deleted"})",
         "A history entry must be provided via the actionType field."},
        {"POST", base + id_of(mine) + "/history/", R"({})",
         "A history entry must be provided via the actionType field."},
        {"POST", base + id_of(hidden) + "/history/", R"({"actionType":"Viewed"})",
         "There is no event with id " + id_of(hidden) + "."},
        {"PUT", base + id_of(mine) + "/acknowledge/", R"({"ack":"true"})",
         "The ack field must be true or false."},
        {"PUT", base + id_of(mine) + "/acknowledge/", R"({"ack":1})",
         "The ack field must be true or false."},
        {"PUT", base + id_of(mine) + "/acknowledge/", R"({})",
         "The ack field must be true or false."},
        {"PUT", base + id_of(hidden) + "/acknowledge/", R"({"ack":true})",
         "There is no event with id " + id_of(hidden) + "."},
        {"PUT", base + "abc/acknowledge/", R"({"ack":true})", "There is no event with id abc."},
    };
    // Status and text are compared separately, and the failure output carries the body sent,
    // because several cases share the same path.
    for (const auto& c : cases) {
        auto r = api(c.method, c.path, "alice", c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("detail", ""), c.detail)
            << c.path << " " << c.body << " -> " << r.body;
    }
    // The owner of the hidden event gets past the lookup.
    EXPECT_EQ(
        api("PUT", base + id_of(hidden) + "/acknowledge/", "carol", R"({"ack":"yes"})").status,
        400);
    // Counts over the whole tables, not just the two events, so a row stored under some other
    // event would show as well.
    EXPECT_EQ(fdb::objects<ServerEventComment>().count(), 0);
    EXPECT_EQ(fdb::objects<ServerEventHistory>().count(), 0);
    EXPECT_FALSE(reload(mine).ackTime);
    EXPECT_FALSE(reload(hidden).ackTime);
    // Without credentials nothing is answered at all.
    auto anon = client().request("GET", base + id_of(mine) + "/comments/", "", "", {});
    // The refusal is 403, not 401, and it comes although the event exists.
    EXPECT_EQ(anon.status, 403);
}

// Walks one event through comment, view, acknowledge and unacknowledge, counting history rows
// after the steps. The order matters, since later totals build on the rows left by earlier steps.
TEST_P(EventRest, CommentsHistoryAndAcknowledgementAreStoredOnce) {
    auto e = make_event(n1);
    const std::string base = "/api/serverevents/" + id_of(e);

    auto c = api("POST", base + "/comments/", "alice", R"({"comment":"fan is loud"})");
    ASSERT_EQ(c.status, 201) << c.body;
    auto comment = json::parse(c.body);
    EXPECT_EQ(comment["comment"], "fan is loud");
    EXPECT_EQ(comment["user"], alice.id);
    EXPECT_EQ(comment["event"], e.id);
    // Storing a comment also writes a history row of type "Comment"; the client does not post that
    // row itself.
    EXPECT_EQ(history_rows(e, "Comment"), 1);

    // The action type is matched without regard to case and stored in its fixed spelling: "viEWed"
    // comes back as "Viewed", and the row is found under that name.
    auto h = api("POST", base + "/history/", "alice", R"({"actionType":"viEWed"})");
    ASSERT_EQ(h.status, 201) << h.body;
    EXPECT_EQ(json::parse(h.body)["action_type"], "Viewed");
    EXPECT_EQ(history_rows(e, "Viewed"), 1);

    auto a = api("PUT", base + "/acknowledge/", "alice", R"({"ack":true})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body)["ackUser"], alice.id);
    // Read back from the database so that the comparison of ackTime below is between two stored
    // values and does not depend on how finely the engine keeps times.
    auto acked = reload(e);
    ASSERT_TRUE(acked.ackTime);
    EXPECT_EQ(acked.ackUser_id, alice.id);
    EXPECT_EQ(history_rows(e, "Acknowledged"), 1);

    // Acknowledging an acknowledged event changes nothing: same time, same user, no history.
    auto again = api("PUT", base + "/acknowledge/", "bob", R"({"ack":true})");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(reload(e).ackTime, acked.ackTime);
    EXPECT_EQ(reload(e).ackUser_id, alice.id);
    EXPECT_EQ(history_rows(e, "Acknowledged"), 1);

    EXPECT_EQ(api("PUT", base + "/acknowledge/", "bob", R"({"ack":false})").status, 200);
    // Unacknowledging clears both the time and the user, not just the time.
    EXPECT_FALSE(reload(e).ackTime);
    EXPECT_FALSE(reload(e).ackUser_id);
    EXPECT_EQ(history_rows(e, "Unacknowledged"), 1);
    // The second request with false also answers 200 but finds nothing to change, so the count of
    // "Unacknowledged" rows stays at 1.
    EXPECT_EQ(api("PUT", base + "/acknowledge/", "bob", R"({"ack":false})").status, 200);
    EXPECT_EQ(history_rows(e, "Unacknowledged"), 1);
    // The four rows are Comment, Viewed, Acknowledged and Unacknowledged. The two repeated
    // requests added none.
    EXPECT_EQ(history_rows(e), 4);

    // `fields` narrows every answer.
    auto listed = json::parse(api("GET", base + "/comments/?fields=id,comment", "bob").body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size(), 2u) << listed.dump();
    EXPECT_TRUE(listed[0].contains("comment"));
    // The event is unacknowledged at this point, so this PUT really acknowledges it again. That is
    // why ackTime must be present and not null in the narrowed answer.
    auto ack_fields = json::parse(
        api("PUT", base + "/acknowledge/?fields=id,ackTime", "bob", R"({"ack":true})").body);
    EXPECT_EQ(ack_fields.size(), 2u) << ack_fields.dump();
    EXPECT_FALSE(ack_fields["ackTime"].is_null());
}

// Both users comment first and bob is removed afterwards, which shows that his rows are left out
// when listing, not when storing.
TEST_P(EventRest, RemovedUsersAndInvisibleEventsListNothing) {
    auto e = make_event(n1);
    const std::string base = "/api/serverevents/" + id_of(e);
    ASSERT_EQ(api("POST", base + "/comments/", "bob", R"({"comment":"from bob"})").status, 201);
    ASSERT_EQ(api("POST", base + "/comments/", "alice", R"({"comment":"from alice"})").status, 201);
    // Removal is a date on the user's row. His comment and history rows remain in the database and
    // keep pointing at him.
    bob.removalDate = fdb::now();
    fdb::save(bob);

    auto comments = json::parse(api("GET", base + "/comments/", "alice").body);
    ASSERT_EQ(comments.size(), 1u) << comments.dump();
    EXPECT_EQ(comments[0]["comment"], "from alice");
    auto history = json::parse(api("GET", base + "/history/", "alice").body);
    // Two "Comment" history rows were written, one for each POST above. Bob's is hidden along with
    // his comment, which leaves alice's.
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["user"], alice.id);

    // A user of another branch sees no comments of an event he cannot see.
    EXPECT_EQ(json::parse(api("GET", base + "/comments/", "carol").body), json::array());
    EXPECT_EQ(json::parse(api("GET", base + "/history/", "carol").body), json::array());
}

INSTANTIATE_TEST_SUITE_P(Engines, EventRest, ::testing::ValuesIn(engines()), engine_name);

// The suite for operations reached through pages with a login, cookies and CSRF tokens, and for
// the functions behind them called directly.
class EventPages : public EventSite {
  protected:
    // An absolute address of the running service. The port is known only once the server has
    // started, so this cannot be called before SetUp has finished.
    std::string own(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(*server_->http_port()) + path;
    }
};

// Follows one event through confirmation, acknowledgement by two users and unacknowledgement, then
// tries an event of another branch. The database is read after the GET and after the refused POST
// to show that neither changed anything.
TEST_P(EventPages, AcknowledgeOnlyOnPostAndOnlyVisibleEvents) {
    auto e = make_event(n1);
    auto hidden = make_event(s1);
    auto c = logged_in("alice");
    const std::string path = "/test/serverevents/" + id_of(e) + "/acknowledge/";

    // The GET shows a confirmation page. The absolute Referer is cut down to its path and put into
    // the form, so that the later POST knows where to return to.
    auto confirm = c.get(path, {{"Referer", own("/test/serveralerts/")}});
    EXPECT_EQ(confirm.status, 200);
    EXPECT_THAT(confirm.body, HasSubstr("id=\"confirm\""));
    EXPECT_THAT(confirm.body, HasSubstr("value=\"/test/serveralerts/\""));
    EXPECT_FALSE(reload(e).ackTime);
    EXPECT_EQ(c.post(path, "").status, 403);  // no CSRF token
    EXPECT_FALSE(reload(e).ackTime);

    // The same POST as the refused one, now with a token from post_form and the "next" value that
    // the confirmation page would have sent.
    auto done = post_form(c, path, {{"next", "/test/serveralerts/"}});
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.headers["location"], "/test/serveralerts/");
    EXPECT_EQ(reload(e).ackUser_id, alice.id);
    EXPECT_EQ(history_rows(e, "Acknowledged"), 1);
    // The operation answers with a redirect, so its message is seen on the page fetched next.
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("Successfully acknowledged event"));

    // Acknowledging again takes the new time and user.
    auto bob_client = logged_in("bob");
    post_form(bob_client, path);
    // This differs from the REST action, where a second acknowledgement leaves the first user in
    // place and adds no history. Here bob replaces alice and a second "Acknowledged" row is
    // written.
    EXPECT_EQ(reload(e).ackUser_id, bob.id);
    EXPECT_EQ(history_rows(e, "Acknowledged"), 2);

    auto un = post_form(c, "/test/serverevents/" + id_of(e) + "/unacknowledge/");
    // Neither a "next" field nor a Referer was sent, so the redirect goes to the dashboard.
    EXPECT_EQ(un.headers["location"], "/test/dashboard/");
    EXPECT_FALSE(reload(e).ackTime);
    EXPECT_EQ(history_rows(e, "Unacknowledged"), 1);

    post_form(c, "/test/serverevents/" + id_of(hidden) + "/acknowledge/");
    // The POST for the hidden event leaves no trace in the event or its history. The user just
    // gets the message checked below.
    EXPECT_FALSE(reload(hidden).ackTime);
    EXPECT_EQ(history_rows(hidden), 0);
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("Invalid event selected"));
}

// Sends each address once as Referer and once as the "next" field, and compares the redirect
// target. The event is not acknowledged to begin with, and the operation redirects all the same,
// so one event serves for the whole table.
TEST_P(EventPages, HostileReferrersGoToTheFallback) {
    auto e = make_event(n1);
    auto c = logged_in("alice");
    const std::string path = "/test/serverevents/" + id_of(e) + "/unacknowledge/";
    // Two entries are accepted: a local path, which keeps its query string, and an absolute
    // address of this very host and port, which is reduced to its path. The others fall back to
    // the dashboard, including the percent-encoded forms of slashes, backslashes and line breaks.
    // The last entry starts with the text of the own host but names a different one, so comparing
    // the beginning of the address would not be enough.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"//evil.example", "/test/dashboard/"},
        {"/\\evil.example", "/test/dashboard/"},
        {"https://evil.example", "/test/dashboard/"},
        {"https://evil.example/test/serveralerts/", "/test/dashboard/"},
        {"%2F%2Fevil.example", "/test/dashboard/"},
        {"/%2Fevil.example", "/test/dashboard/"},
        {"/%5Cevil.example", "/test/dashboard/"},
        {"%2F%5Cevil.example", "/test/dashboard/"},
        {"https%3A%2F%2Fevil.example", "/test/dashboard/"},
        {"javascript:alert(1)", "/test/dashboard/"},
        {"/test/%0d%0aSet-Cookie:x", "/test/dashboard/"},
        {"/test/serveralerts/?display_type=2", "/test/serveralerts/?display_type=2"},
        {own("/test/serveralerts/"), "/test/serveralerts/"},
        {"http://127.0.0.1.evil.example/x", "/test/dashboard/"},
    };
    for (const auto& [referer, expected] : cases) {
        // No "next" field is sent here, so the Referer alone decides. The second POST is the
        // reverse: a field and no Referer.
        auto r = post_form(c, path, {}, referer);
        EXPECT_EQ(r.status, 302) << referer;
        EXPECT_EQ(r.headers["location"], expected) << "Referer " << referer;
        // The confirmation page's "next" field is held to the same rule.
        auto n = post_form(c, path, {{"next", referer}});
        EXPECT_EQ(n.headers["location"], expected) << "next " << referer;
    }
}

// Sets up one event for each reason to be counted or left out. Alice has five alerts for four
// events: e1 twice, e2, done and far. Of these, done is already acknowledged and far is not
// visible to her, which leaves the 2 events of the message.
TEST_P(EventPages, BulkAcknowledgeOfAnAlertListTakesEachVisibleEventOnce) {
    auto e1 = make_event(n1);
    auto e2 = make_event(n1);
    auto done = make_event(n1, true);
    auto other = make_event(n1);  // only bob has an alert for it
    make_alert(e1, alice);
    make_alert(e1, alice);
    make_alert(e2, alice);
    make_alert(done, alice);
    make_alert(other, bob);
    // An alert of alice for an event of a branch she cannot see (the rule gave it to her before
    // she moved).
    auto far = make_event(s1);
    make_alert(far, alice);

    auto c = logged_in("alice");
    auto confirm = c.get("/test/serveralerts/ackall/");
    EXPECT_EQ(confirm.status, 200);
    // Opening the confirmation page must not acknowledge anything yet.
    EXPECT_FALSE(reload(e1).ackTime);

    auto r = post_form(c, "/test/serveralerts/ackall/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "/test/serveralerts/");
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("Successfully acknowledged 2 events"));
    EXPECT_EQ(reload(e1).ackUser_id, alice.id);
    EXPECT_EQ(reload(e2).ackUser_id, alice.id);
    // make_event acknowledges in bob's name, so finding bob here shows that alice's bulk operation
    // passed over the event.
    EXPECT_EQ(reload(done).ackUser_id, bob.id);  // left as it was
    EXPECT_FALSE(reload(other).ackTime);
    EXPECT_FALSE(reload(far).ackTime);
    EXPECT_EQ(fdb::objects<ServerEventHistory>().count(), 0);  // bulk: no history rows

    // By now e1, e2 and done are acknowledged. The alert for far still belongs to an open event,
    // but that event does not count for alice, so nothing is left to do.
    post_form(c, "/test/serveralerts/ackall/");
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("No events to acknowledge"));
}

// Measures the statements of one page with two alerts and again with eight. The numbers must be
// equal, which fails as soon as the comments are counted by a query for each row.
TEST_P(EventPages, AlertListCountsCommentsPerPageNotPerRow) {
    // Makes a new event with one alert for alice and the given number of comments by bob, and
    // returns the alert so that its table row can be found by id.
    auto add_commented_alert = [&](int comments) {
        auto e = make_event(n1);
        auto a = make_alert(e, alice);
        for (int i = 0; i < comments; ++i) {
            auto comment = comment::create_comment<ServerEventComment>("c", bob.id);
            comment.event_id = e.id;
            fdb::save(comment);
        }
        return a;
    };
    auto two = add_commented_alert(2);
    auto none = add_commented_alert(0);
    auto c = logged_in("alice");
    // Requests the page twice and counts the second time, so that statements which run on the
    // first request alone do not blur the comparison. Returns the count together with the HTML.
    auto statements = [&] {
        EXPECT_EQ(c.get("/test/serveralerts/").status, 200);
        const auto before = fdb::statements_sent_total();
        auto r = c.get("/test/serveralerts/");
        EXPECT_EQ(r.status, 200);
        return std::make_pair(fdb::statements_sent_total() - before, r.body);
    };
    auto [few, body] = statements();
    EXPECT_THAT(body, HasSubstr("data-column=\"comment_count\""));
    // Cuts out the HTML of one alert's row, from its opening tag to the next closing tag. Without
    // this, a count belonging to another row could satisfy the check.
    auto row = [&](const std::string& html, const ServerAlert& a) {
        auto at = html.find("<tr data-pk=\"" + std::to_string(a.id) + "\">");
        EXPECT_NE(at, std::string::npos);
        return html.substr(at, html.find("</tr>", at) - at);
    };
    // The comment count follows the ID cell.
    EXPECT_THAT(row(body, two), HasSubstr("</td><td>2</td>"));
    EXPECT_THAT(row(body, none), HasSubstr("</td><td>0</td>"));
    // Adds six rows with 0, 1, 2, 0, 1 and 2 comments, so both commented and uncommented alerts
    // contribute to the second measurement.
    for (int i = 0; i < 6; ++i) add_commented_alert(i % 3);
    auto [more, body2] = statements();
    EXPECT_EQ(more, few) << "statements grow with the rows of the page";
    EXPECT_THAT(row(body2, two), HasSubstr("</td><td>2</td>"));
    // Sorting by the acknowledging user goes by first name, last name and login name.
    auto sorted = c.get("/test/serveralerts/?sort=-event_ackUser_username");
    EXPECT_EQ(sorted.status, 200) << sorted.body.substr(0, 300);
}

// The form body holds just the CSRF token, so the filter can come from nowhere but the query
// string of the POST. The southern event has the same text as the matching one and shows that the
// filter does not widen what alice can reach.
TEST_P(EventPages, BulkAcknowledgeOfAnEventListTakesItsFilterFromTheQueryString) {
    auto door = make_event(n1);
    door.details = "door forced";
    fdb::save(door);
    auto fan = make_event(n1);
    fan.details = "fan failure";
    fdb::save(fan);
    auto far = make_event(s1);
    far.details = "door forced";
    fdb::save(far);
    auto c = logged_in("alice");
    const std::string path = "/test/serverevents/ackall/?details_filter=door";
    EXPECT_EQ(c.get(path).status, 200);  // the confirmation page
    EXPECT_FALSE(reload(door).ackTime);
    auto r = post_form(c, path);
    // The way back leads to the plain list, without the filter.
    EXPECT_EQ(r.headers["location"], "/test/serverevents/");
    EXPECT_EQ(reload(door).ackUser_id, alice.id);
    EXPECT_FALSE(reload(fan).ackTime);
    EXPECT_FALSE(reload(far).ackTime);
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("Successfully acknowledged 1 events"));
    // Without a filter the operation takes the remaining visible event, fan. The southern event
    // stays untouched even then.
    post_form(c, "/test/serverevents/ackall/");
    EXPECT_EQ(reload(fan).ackUser_id, alice.id);
    EXPECT_FALSE(reload(far).ackTime);
}

// Applies the filter options straight to a query, without a request or a user. Visibility plays no
// part, which is why events of both branches can be found.
TEST_P(EventPages, EventFilterNarrowsByUserServerGroupAndTimes) {
    auto north_event = make_event(n1, true);  // acknowledged by bob
    auto south_event = make_event(s1);
    const auto options = event::EventFilter<ServerEvent>();
    // Runs one set of query parameters against a fresh query and returns the ids as a set, so the
    // expectations do not depend on the order of the rows.
    auto run = [&](std::vector<std::pair<std::string, std::string>> params) {
        http::QueryDict q;
        for (auto& [k, v] : params) q.add(k, v);
        fdb::QueryCore rows = fdb::objects<ServerEvent>().core();
        rest::apply_filters(options, q, rows);
        auto ids = rows.ids();
        return std::set<std::int64_t>(ids.begin(), ids.end());
    };
    using Ids = std::set<std::int64_t>;
    // Users and servers are named by their slug, groups by their numeric id. The group is that of
    // the event's server.
    EXPECT_EQ(run({{"ackUser", bob.slug}}), Ids{north_event.id});
    EXPECT_EQ(run({{"server", s1.slug}}), Ids{south_event.id});
    EXPECT_EQ(run({{"group", std::to_string(north.id)}}), Ids{north_event.id});
    // The list form takes ids separated by commas in a single value.
    EXPECT_EQ(run({{"group__in", std::to_string(north.id) + "," + std::to_string(south.id)}}),
              (Ids{north_event.id, south_event.id}));
    // Both servers belong to a group, so asking for events without one finds nothing.
    EXPECT_EQ(run({{"group__isnull", "true"}}), Ids{});
    EXPECT_EQ(run({{"startTime__gt", "2000-01-01T00:00:00Z"}}),
              (Ids{north_event.id, south_event.id}));
    EXPECT_EQ(run({{"ackTime__isnull", "true"}}), Ids{south_event.id});
    // A group's name is not accepted in place of its id. The value raises an error instead of
    // giving an empty result.
    EXPECT_THROW(run({{"group", "north"}}), rest::ValidationError);
}

// A request of `user` made in the test's own thread, for the operations' statements and clock.
http::Request request_for(http::Application& app, const EnterpriseUser& user) {
    // Builds the request in memory, with an empty session of its own that collects the messages of
    // the operations called with it. The user record is copied, so later changes to the caller's
    // object do not reach the request.
    http::Request r;
    r.method = "POST";
    r.path = "/test/";
    r.app = &app;
    r.session = std::make_shared<http::Session>();
    http::AuthUser au;
    au.id = std::to_string(user.id);
    au.username = user.username;
    au.record = std::make_shared<const EnterpriseUser>(user);
    r.user = au;
    return r;
}

// Five events with two alerts each give ten alerts, yet the result must be 5 and the number of
// statements must not follow the number of events.
TEST_P(EventPages, BulkAcknowledgementIsOneUpdate) {
    std::vector<ServerEvent> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(make_event(n1));
        make_alert(events.back(), alice);
        make_alert(events.back(), alice);
    }
    auto r = request_for(server_->app(), alice);
    auto alerts = fdb::objects<ServerAlert>().filter("user", fdb::Value(alice.id));
    auto selected = event::get_events_from_alerts<ServerEvent>(r, alerts);
    // Started after the selection has been put together, so the count covers what runs from here
    // on.
    fdb::StatementCounter counter;
    EXPECT_EQ(event::bulk_acknowledge_events(selected, r), 5);
    // The UPDATE, the UPDATE of their alerts' kept state and the read of the user's group for
    // the log line.
    EXPECT_EQ(counter.count(), 3u);
    // Taken from the session of the same request that was passed to the operation; no page has to
    // be fetched.
    auto messages = http::consume_messages(r);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["message"], "Successfully acknowledged 5 events");
    for (const auto& e : events) EXPECT_EQ(reload(e).ackUser_id, alice.id);
}

// The first half goes through the pages and checks the messages; the second half calls the
// functions directly, because it needs removal times that it can choose.
TEST_P(EventPages, DashboardDeleteMessagesAndUndoBySecond) {
    auto e = make_event(n1);
    auto c = logged_in("alice");
    make_alert(e, alice);
    make_alert(e, bob);  // not alice's: stays
    post_form(c, "/test/serveralerts/delete/");
    auto page = c.get("/test/dashboard/").body;
    // The message holds the count, the address of the undo page and the removal time to the
    // second. A single alert is written "1 alert", without the plural s.
    const std::regex link(
        R"re(Successfully deleted 1 alert \(<a href="/test/serveralerts/undo/\?removalDate=(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)">undo</a>\))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, link)) << page;
    // Deleting marks alice's alert as removed and leaves bob's alert for the same event alone.
    EXPECT_EQ(live_alerts(alice), 0);
    EXPECT_EQ(live_alerts(bob), 1);

    make_alert(e, alice);
    make_alert(e, alice);
    post_form(c, "/test/serveralerts/delete/");
    EXPECT_THAT(c.get("/test/dashboard/").body, HasSubstr("Successfully deleted 2 alerts ("));
    // Nothing left to delete: no message.
    post_form(c, "/test/serveralerts/delete/");
    // The previous dashboard request already showed and used up the message about two alerts, so
    // an old message cannot be mistaken for a new one here.
    EXPECT_THAT(c.get("/test/dashboard/").body, Not(HasSubstr("Successfully deleted")));

    // The undo of an explicit second restores that second's alerts, not those two seconds on.
    auto a1 = make_alert(e, alice);
    auto r = request_for(server_->app(), alice);
    // Whole seconds, because the undo link carries no fractions. The added hour keeps this time
    // apart from the deletions above, which happened at the real time; otherwise their alerts
    // could share the second and be restored too.
    const fdb::DateTime t0 =
        std::chrono::floor<std::chrono::seconds>(fdb::now()) + std::chrono::hours(1);
    // Alice's earlier alerts are already deleted, so a1 is the single one this call can take. The
    // same holds for a2 in the next call, two seconds later.
    EXPECT_EQ(event::delete_dashboard_alerts<ServerAlert>(r, "undodeletedashboardserveralerts", t0),
              1);
    auto a2 = make_alert(e, alice);
    EXPECT_EQ(event::delete_dashboard_alerts<ServerAlert>(r, "undodeletedashboardserveralerts",
                                                          t0 + std::chrono::seconds(2)),
              1);
    r.GET.add("removalDate", event::format_removal_date(t0));
    // Two removal times are near each other, t0 and t0 plus 2 seconds. Asking for t0 brings back
    // one alert, and the check of its id below shows that it is a1.
    EXPECT_EQ(event::undo_delete_dashboard_alerts<ServerAlert>(r), 1);
    auto live = fdb::objects<ServerAlert>().live().filter("user", fdb::Value(alice.id)).all();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, a1.id);
    (void)a2;

    // A malformed time restores nothing.
    for (const char* bad : {"", "yesterday", "2026-13-01 00:00:00", "2026-01-01T00:00:00"}) {
        // A new request for each value, since adding to the one above would leave several
        // removalDate values in it. Month 13 is refused, and so is the form with a T between date
        // and time.
        auto q = request_for(server_->app(), alice);
        q.GET.add("removalDate", bad);
        EXPECT_EQ(event::undo_delete_dashboard_alerts<ServerAlert>(q), 0) << bad;
    }
}

// Sets TZ for the test's lifetime.
class LocalZone {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid after the environment changes. tzset makes the C library take up the
    // new zone. The setting holds for the whole process, server threads included.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts the former zone back, or removes the variable if there was none, so that later tests in
    // the process see the environment as it was.
    ~LocalZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    // Empty when TZ was not set at all, which is different from being set to an empty text.
    std::optional<std::string> old_;
};

// Deletes one alert at each of the two moments that read 02:30 on a Berlin clock. If the link used
// local time, both would carry the same text and the undo could not tell them apart; in UTC they
// are an hour apart.
TEST_P(EventPages, UndoFindsItsAlertsAcrossTheEndOfSummerTime) {
    // 02:30 local time happens twice in Berlin on 25 October 2026: at 00:30 and at 01:30 UTC.
    LocalZone berlin("Europe/Berlin");
    auto e = make_event(n1);
    auto r = request_for(server_->app(), alice);
    const fdb::DateTime first = fdb::parse_datetime("2026-10-25 00:30:00");
    const fdb::DateTime second = fdb::parse_datetime("2026-10-25 01:30:00");
    // The first alert is deleted before the second is made, so each deletion takes exactly one
    // alert and has its own removal time.
    auto early = make_alert(e, alice);
    event::delete_dashboard_alerts<ServerAlert>(r, "undodeletedashboardserveralerts", first);
    auto late = make_alert(e, alice);
    event::delete_dashboard_alerts<ServerAlert>(r, "undodeletedashboardserveralerts", second);

    auto messages = http::consume_messages(r);
    ASSERT_EQ(messages.size(), 2u);
    // A message with a link is kept as an object with the markup under "__html__", unlike the
    // plain text message of the bulk acknowledgement.
    EXPECT_THAT(messages[0]["message"]["__html__"].get<std::string>(),
                HasSubstr("removalDate=2026-10-25 00:30:00\""));
    EXPECT_THAT(messages[1]["message"]["__html__"].get<std::string>(),
                HasSubstr("removalDate=2026-10-25 01:30:00\""));

    r.GET.add("removalDate", "2026-10-25 01:30:00");
    // One alert comes back, and it must be the later one. A result of 2 would mean that the two
    // times had been treated as the same.
    EXPECT_EQ(event::undo_delete_dashboard_alerts<ServerAlert>(r), 1);
    auto live = fdb::objects<ServerAlert>().live().filter("user", fdb::Value(alice.id)).all();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, late.id);
    (void)early;
}

// Needs neither database nor server, so it is a plain test that runs once and not for each engine.
TEST(DashboardMessages, UndoLinkValuesAreEscaped) {
    // The quote and angle brackets in the address are written as entities, so they cannot end the
    // href attribute. The second check shows that zero takes the plural form.
    EXPECT_EQ(event::deleted_alerts_message(1, "/u/\"><script>", "2026-01-01 00:00:00"),
              "Successfully deleted 1 alert (<a href=\"/u/&quot;&gt;&lt;script&gt;?removalDate="
              "2026-01-01 00:00:00\">undo</a>)");
    EXPECT_EQ(event::deleted_alerts_message(0, "/u/", "t"),
              "Successfully deleted 0 alerts (<a href=\"/u/?removalDate=t\">undo</a>)");
}

// Alice has three alerts that can count: one open, one ended but unacknowledged, and one ended and
// acknowledged. The others must stay out of every count: a removed alert, one of bob's, and one
// whose server has been removed.
TEST_P(EventPages, DashboardAlertsFollowTheDisplayPreference) {
    auto open = make_event(n1);
    auto closed = make_event(n1);
    closed.endTime = fdb::now();
    fdb::save(closed);
    auto acked_closed = make_event(n1, true);
    acked_closed.endTime = fdb::now();
    fdb::save(acked_closed);
    auto on_removed = make_event(n1);
    make_alert(open, alice);
    make_alert(closed, alice);
    make_alert(acked_closed, alice);
    auto removed_alert = make_alert(open, alice);
    removed_alert.removalDate = fdb::now();
    fdb::save(removed_alert);
    make_alert(open, bob);
    auto gone = make_server("gone", north.id);
    auto gone_event = make_event(gone);
    make_alert(gone_event, alice);
    // The alert and its event are left as they are. Removing the server alone must be enough to
    // take the alert off the dashboard.
    gone.removalDate = fdb::now();
    fdb::save(gone);
    (void)on_removed;

    // Loads the profile from the database on each call, so a preference from an earlier call can
    // only be seen if it was really saved. Returns the preference in force and the number of
    // alerts it selects.
    auto count_for = [&](const std::string& data) {
        auto r = request_for(server_->app(), alice);
        if (!data.empty()) r.GET.add("data", data);
        auto profile = organization::UserProfile::for_user(alice);
        auto [pref, alerts] = get_alert_data_pref_and_queryset<ServerAlert>(r, profile);
        return std::make_pair(pref, alerts.count());
    };
    // With no stored choice and no parameter the preference is "open", which leaves the one event
    // without an end time.
    EXPECT_EQ(count_for(""), std::make_pair(std::string("open"), 1LL));
    EXPECT_EQ(count_for("unacked"), std::make_pair(std::string("unacked"), 2LL));
    // The preference is remembered.
    EXPECT_EQ(count_for(""), std::make_pair(std::string("unacked"), 2LL));
    EXPECT_EQ(organization::UserProfile::for_user(alice).dashboardServerAlertDisplayPref,
              "unacked");
    // The open event is also unacknowledged, so it is in both groups but counted once: open and
    // closed make 2.
    EXPECT_EQ(count_for("openorunacked"), std::make_pair(std::string("openorunacked"), 2LL));
    EXPECT_EQ(count_for("all"), std::make_pair(std::string("all"), 3LL));
    // An unknown value is handed back as it came and does not narrow the list, so it counts the
    // same 3 alerts as "all".
    EXPECT_EQ(count_for("whatever"), std::make_pair(std::string("whatever"), 3LL));
}

INSTANTIATE_TEST_SUITE_P(Engines, EventPages, ::testing::ValuesIn(engines()), engine_name);

}  // namespace
}  // namespace kestrane::dashboard::testing
