// The administrative event and alert pages over loopback HTTP on every engine: who may open
// them, the alert display types, acknowledging from the pages (single and bulk), deleting alerts
// with their undo, the text filters, the CSV exports, that a GET of an action changes nothing,
// and that a list costs the same statements whatever its length.
#include <gmock/gmock.h>

#include "admin_events/api.hpp"
#include "admin_events/views.hpp"
#include "admin_events_fixture.hpp"
#include "event/operations.hpp"
#include "framework/app/app.hpp"
#include "framework/db/connection.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "server/models.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::admin_events {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using testing::AdminEventsDbTest;
using testing::Value;
namespace fdb = kestrane::framework::db;
using ::testing::HasSubstr;
using ::testing::Not;

// Shared by login_user, which stores it, and client, which logs in with it.
constexpr const char* kPassword = "Admin#Pages1";

// Builds a URL-encoded form body. Names and values are encoded separately from the separators, so
// the password above becomes password=Admin%23Pages1 and can't be mistaken for structure.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Starts a real web server for each test and talks to it over HTTP. Since the server runs in this
// process on the same test database, the tests can set up rows and check results directly.
class AdminEventPagesTest : public AdminEventsDbTest {
  protected:
    void SetUp() override {
        AdminEventsDbTest::SetUp();
        // On a skipped engine nothing is started, so web_ stays empty and TearDown has to cope
        // with that.
        if (IsSkipped() || !tdb_) return;
        logger_ = ht::quiet_logger("admin-event-pages");
        // Two superusers, to show that one user's alerts are kept apart from the other's, and one
        // ordinary user who is refused.
        admin = login_user("admin", true);
        second = login_user("second", true);
        plain = login_user("plain", false);
        // The dates are a month apart, so newest first means quay, dock, lobby regardless of ids.
        lobby = add_event("Lobby", "2024-01-01 10:00:00");
        dock = add_event("Dock", "2024-02-01 10:00:00");
        quay = add_event("Quay", "2024-03-01 10:00:00");

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port; the real one is read back through
        // http_port().
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The web server's own database is a SQLite file in the temporary directory, separate from
        // the engine under test.
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // Clears the scopes registered by an earlier test before the apps declare theirs again.
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        framework::App pages;
        pages.name = "admin_events";
        pages.verbose_name = "Zantor Administrative Events";
        pages.scopes = declare_scopes;
        declare_web(pages);
        apps_.add(std::move(pages));
        // A shared pointer with no owner behind it: it points to the authenticator inside web_ but
        // will not delete it. It is valid only as long as web_ exists.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        // Apps and API routes are installed before the server starts, so no request can meet a
        // half-filled router.
        apps_.install_site(site);
        api_.install(web_->app().router());
        web_->start();
    }
    // The server is stopped first, so that no request is still running when the base class takes
    // the database down. web_ is empty if SetUp returned early.
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        framework::scope::reset_for_tests();
        AdminEventsDbTest::TearDown();
    }

    organization::EnterpriseUser login_user(const std::string& name, bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = organization::ROOT_GROUP_ID;
        u.is_superuser = superuser;
        // Sets the password on the record; the save after it writes it to the database for the
        // login page to check.
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // The events share type and source id and differ in label and time, which are overwritten
    // after the event has first been stored. The label is what the text filters and summaries are
    // tested with.
    AdminEvent add_event(const std::string& label, const std::string& when) {
        AdminEvent e = stored_event("SERVER_CREATED", server::Server::meta(), 7, "CREATE");
        e.source_label = label;
        e.timestamp = fdb::parse_datetime(when);
        fdb::save(e);
        return e;
    }
    AdminAlert alert(const AdminEvent& e, const organization::EnterpriseUser& u) {
        AdminAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        // Goes through the alert's own save function. The returned record has its id and slug,
        // which the tests use to build addresses.
        event::save_alert(a);
        return a;
    }
    // Returns a client that has passed the login form, so later requests made with it carry the
    // user's session.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        post(c, "/accounts/login/", "/accounts/login/",
             {{"username", name}, {"password", kPassword}});
        return c;
    }
    // Posts a form with the CSRF token of the page at `page`.
    ht::ClientResponse post(ht::Client& c, const std::string& page, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields = {},
                            const std::map<std::string, std::string>& headers = {}) {
        // The token has to come from a page fetched by the same client, because a POST without a
        // matching one would be refused. Callers mostly pass the action's own address as the page,
        // as its GET shows the confirmation form.
        auto p = c.get(page);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(p.body));
        std::map<std::string, std::string> h = headers;
        return c.request("POST", path, form(fields), "application/x-www-form-urlencoded", h);
    }
    // The keys of the rows a list page shows, in its order.
    std::vector<std::int64_t> rows(ht::Client& c, const std::string& path) {
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        std::vector<std::int64_t> out;
        const std::string mark = "data-pk=\"";
        // Walks the page from one marker to the next. For data-pk="12" the start is just behind
        // the opening quote, and the text up to the closing quote gives 12.
        for (auto at = page.body.find(mark); at != std::string::npos;
             at = page.body.find(mark, at + 1)) {
            const auto start = at + mark.size();
            out.push_back(std::stoll(page.body.substr(start, page.body.find('"', start) - start)));
        }
        return out;
    }
    // Returns the message list of the alert page. Showing messages uses them up, so a second call
    // sees just those added since. The page must contain the list: without it the position is npos
    // and substr throws.
    std::string messages(ht::Client& c) {
        auto page = c.get("/listadminalerts/").body;
        auto start = page.find("id=\"messages\"");
        return page.substr(start, page.find("</ul>", start) - start);
    }
    // In order of creation, so the last entry is the most recent action.
    std::vector<AdminEventHistory> history_of(const AdminEvent& e) {
        return fdb::objects<AdminEventHistory>()
            .filter("event", Value(e.id))
            .order_by({"id"})
            .all();
    }
    // The fixture's event objects are copies from set-up time and don't follow changes made
    // through the pages.
    AdminEvent reread(const AdminEvent& e) {
        return fdb::objects<AdminEvent>().get("id", Value(e.id));
    }
    std::string base() { return "http://127.0.0.1:" + std::to_string(*web_->http_port()); }

    organization::EnterpriseUser admin, second, plain;
    AdminEvent lobby, dock, quay;
    // Holds the web server's database file. Being declared before web_, it is destroyed after it.
    http::testing::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(AdminEventPagesTest, OnlySuperusersOpenThePages) {
    // The alert belongs to the refused user, so the redirects can't be explained by a missing or
    // foreign alert.
    auto a = alert(lobby, plain);
    auto c = client("plain");
    for (const std::string& path : std::vector<std::string>{
             "/adminevents/", "/admineventlistrefresh/", "/adminevent/" + std::to_string(lobby.id),
             "/acknowledgeadminevent/" + std::to_string(lobby.id) + "/",
             "/unacknowledgeadminevent/" + std::to_string(lobby.id) + "/", "/listadminalerts/",
             "/adminalertlistrefresh/", "/adminalertsbulkack/", "/bulkremoveadminalerts/",
             "/undobulkremoveadminalerts/?removalDate=2024-01-01%2010:00:00",
             "/deleteadminalert/" + a.slug + "/", "/undodeleteadminalert/" + a.slug + "/"}) {
        auto r = c.get(path);
        // A refused user is sent to the login page even though logged in. The client doesn't
        // follow redirects, so status and target can be checked.
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_THAT(r.header("location"), HasSubstr("/accounts/login/")) << path;
    }
    // The counterpart: the same pages open for a superuser, so the redirects above come from the
    // check on the user.
    auto s = client("admin");
    EXPECT_EQ(s.get("/adminevents/").status, 200);
    auto detail = s.get("/adminevent/" + std::to_string(lobby.id));
    EXPECT_EQ(detail.status, 200);
    EXPECT_THAT(detail.body, HasSubstr("js/adminevent.js"));
}

// The alert list is limited to the requesting user and filtered by display type, whereas the event
// list shows the three events to a superuser whatever their state.
TEST_P(AdminEventPagesTest, DisplayTypesAndTheOwnersAlerts) {
    auto open_one = alert(lobby, admin);
    auto open_two = alert(dock, admin);
    auto acked = alert(quay, admin);
    alert(lobby, second);  // another user's
    // Acknowledgement is stored on the event, not on the alert, yet it decides which alerts are
    // listed.
    quay.acktime = fdb::now();
    fdb::save(quay);
    auto c = client("admin");
    // Newest event first.
    const std::vector<std::int64_t> open = {open_two.id, open_one.id};
    // Types 1 to 3 give the same result here, leaving out the alert whose event is acknowledged.
    // Type 4 includes it, and an unknown type such as 9 gives an empty list.
    for (const char* type : {"1", "2", "3"})
        EXPECT_EQ(rows(c, std::string("/listadminalerts/?display_type=") + type), open) << type;
    EXPECT_EQ(rows(c, "/listadminalerts/?display_type=4"),
              (std::vector<std::int64_t>{acked.id, open_two.id, open_one.id}));
    EXPECT_TRUE(rows(c, "/listadminalerts/?display_type=9").empty());
    EXPECT_EQ(rows(c, "/listadminalerts/"), open) << "type 1 by default";
    EXPECT_EQ(rows(c, "/adminevents/"), (std::vector<std::int64_t>{quay.id, dock.id, lobby.id}));
}

// Follows one event through two acknowledgements and a withdrawal, checking the stored time, the
// history and the redirect target along the way.
TEST_P(AdminEventPagesTest, AcknowledgingFromThePages) {
    auto c = client("admin");
    // One address serves both steps: GET shows the question, POST carries it out.
    const std::string ack = "/acknowledgeadminevent/" + std::to_string(dock.id) + "/";
    const std::string unack = "/unacknowledgeadminevent/" + std::to_string(dock.id) + "/";
    // A GET asks and changes nothing.
    auto asked = c.get(ack);
    EXPECT_EQ(asked.status, 200);
    EXPECT_THAT(asked.body, HasSubstr("Acknowledge this event?"));
    EXPECT_FALSE(reread(dock).acktime.has_value());
    EXPECT_TRUE(history_of(dock).empty());
    EXPECT_EQ(c.get("/acknowledgeadminevent/999999/").status, 404);

    // From the list it goes back to the page that was showing (an address of this host).
    auto done = post(c, ack, ack, {}, {{"Referer", base() + "/adminevents/?page=1"}});
    EXPECT_EQ(done.status, 302);
    // The address is cut down to path and query, so the redirect stays on this host and keeps the
    // page number.
    EXPECT_EQ(done.header("location"), "/adminevents/?page=1");
    auto first = reread(dock).acktime;
    ASSERT_TRUE(first.has_value());
    // Acknowledging again moves the time and adds a second entry.
    post(c, ack, ack, {}, {{"Referer", "http://elsewhere.example/x"}});
    auto again = reread(dock).acktime;
    ASSERT_TRUE(again.has_value());
    // Not strictly greater, because two quick requests may be stored with the same time.
    EXPECT_GE(*again, *first);
    EXPECT_EQ(history_of(dock).size(), 2u);

    auto back = post(c, unack, unack, {}, {{"Referer", "http://elsewhere.example/x"}});
    EXPECT_EQ(back.header("location"), "/adminevents/") << "a foreign Referer is not followed";
    EXPECT_FALSE(reread(dock).acktime.has_value());
    auto entries = history_of(dock);
    // Two acknowledgements and one withdrawal. Withdrawing clears the time but keeps the earlier
    // entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].action_type, "Unacknowledged");

    // The list shows no time but still who acknowledged, and the acknowledge link again.
    auto list = c.get("/adminevents/?show_id=on&show_ackuser_username=on&show_action_link=on").body;
    const auto row = list.find("data-pk=\"" + std::to_string(dock.id) + "\"");
    ASSERT_NE(row, std::string::npos);
    // Narrows the text to this event's row, since the other rows contain the same kind of links.
    const std::string cells = list.substr(row, list.find("</tr>", row) - row);
    EXPECT_THAT(cells, HasSubstr(">admin<"));
    // The capital letter matters: "Unacknowledge event" contains the same words with a small "a"
    // and so doesn't satisfy this check.
    EXPECT_THAT(cells, HasSubstr("Acknowledge event"));
    EXPECT_THAT(cells, Not(HasSubstr("Unacknowledge event")));
}

TEST_P(AdminEventPagesTest, BulkAcknowledgement) {
    alert(lobby, admin);
    alert(dock, admin);
    // Belongs to the other superuser, so the event must stay unacknowledged when admin
    // acknowledges everything.
    alert(quay, second);
    auto c = client("admin");
    EXPECT_THAT(c.get("/adminalertsbulkack/").body, HasSubstr("Acknowledge all"));
    EXPECT_FALSE(reread(lobby).acktime.has_value()) << "a GET changes nothing";

    // The bulk action handles the Referer differently from the single one: an absolute address is
    // dropped in favour of the alert list, while a relative one, used further down, is followed
    // with its query.
    auto r = post(c, "/adminalertsbulkack/", "/adminalertsbulkack/", {},
                  {{"Referer", base() + "/listadminalerts/"}});
    EXPECT_EQ(r.header("location"), "/listadminalerts/") << "absolute Referer not followed";
    EXPECT_THAT(messages(c), HasSubstr("Successfully acknowledged 2 events"));
    for (const auto& e : {lobby, dock}) {
        auto h = history_of(e);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].action_type, "Acknowledged");
        EXPECT_EQ(h[0].user_id, admin.id);
        EXPECT_TRUE(reread(e).acktime.has_value());
    }
    EXPECT_FALSE(reread(quay).acktime.has_value()) << "another user's alert";

    // Type 4 also lists alerts of acknowledged events. These must not be acknowledged again, so no
    // history entry is added and the message says there was nothing to do.
    r = post(c, "/adminalertsbulkack/", "/adminalertsbulkack/?display_type=4", {},
             {{"Referer", "/listadminalerts/?display_type=4"}});
    EXPECT_EQ(r.header("location"), "/listadminalerts/?display_type=4");
    EXPECT_THAT(messages(c), HasSubstr("No events to acknowledge"));
    EXPECT_EQ(history_of(lobby).size(), 1u);
}

TEST_P(AdminEventPagesTest, BulkDeleteAndItsUndoWindow) {
    auto mine = alert(lobby, admin);
    auto also_mine = alert(dock, admin);
    auto theirs = alert(dock, second);
    auto c = client("admin");
    // Two is the number of admin's own alerts; the third live alert belongs to the other user and
    // is not offered.
    EXPECT_THAT(c.get("/bulkremoveadminalerts/").body, HasSubstr("Delete the 2 displayed items?"));
    EXPECT_EQ(fdb::objects<AdminAlert>().live().count(), 3);

    auto r = post(c, "/bulkremoveadminalerts/", "/bulkremoveadminalerts/");
    EXPECT_EQ(r.status, 302);
    auto removed = fdb::objects<AdminAlert>().get("id", Value(mine.id));
    ASSERT_TRUE(removed.removalDate.has_value());
    // The undo link names the removal time as text in whole seconds. The alerts may carry
    // fractions, which is why the undo works on a window.
    const std::string second_text = event::format_removal_date(*removed.removalDate);
    EXPECT_THAT(messages(c), HasSubstr("removalDate=" + http::percent_encode(second_text)));
    EXPECT_FALSE(fdb::objects<AdminAlert>().get("id", Value(theirs.id)).removalDate.has_value());

    // The undo window: from the named second to one second after it, both ends included, of
    // the requesting user's alerts only.
    auto at = [](const std::string& t) { return fdb::parse_datetime(t); };
    // Writes the removal time straight to the row, so the window can be tested with exact values
    // instead of the time of the request.
    auto removed_at = [&](const AdminAlert& a, const std::string& t) {
        fdb::objects<AdminAlert>()
            .filter("id", Value(a.id))
            .update({{"removalDate", Value(at(t))}});
    };
    auto late = alert(quay, admin);
    // For the window from 10:15:30 to 10:15:31, the first alert lies inside at 30.7, the second
    // exactly on the end and the third one second beyond. The other user's alert lies inside too.
    removed_at(mine, "2024-05-05 10:15:30.700000");
    removed_at(also_mine, "2024-05-05 10:15:31");
    removed_at(late, "2024-05-05 10:15:32");
    removed_at(theirs, "2024-05-05 10:15:30.500000");
    const std::string undo = "/undobulkremoveadminalerts/?removalDate=2024-05-05%2010:15:30";
    EXPECT_THAT(c.get(undo).body, HasSubstr("Restore"));
    EXPECT_TRUE(fdb::objects<AdminAlert>().get("id", Value(mine.id)).removalDate.has_value());

    auto other = client("second");
    // The other superuser sends the same address, so the window alone would match. The restriction
    // to the user's own alerts is what keeps this one removed.
    post(other, undo, undo);
    EXPECT_TRUE(fdb::objects<AdminAlert>().get("id", Value(mine.id)).removalDate.has_value())
        << "another superuser's undo restores nothing of this user's";

    post(c, undo, undo);
    // Reads the row again, as the local alert objects don't see what the server changed.
    auto live = [&](const AdminAlert& a) {
        return !fdb::objects<AdminAlert>().get("id", Value(a.id)).removalDate.has_value();
    };
    EXPECT_TRUE(live(mine));
    EXPECT_TRUE(live(also_mine));
    EXPECT_FALSE(live(late));

    // A date that can't be parsed is turned away already on GET, with a redirect and a message
    // instead of the question.
    auto bad = c.get("/undobulkremoveadminalerts/?removalDate=yesterday");
    EXPECT_EQ(bad.header("location"), "/listadminalerts/");
    EXPECT_THAT(messages(c), HasSubstr("Invalid or missing removalDate parameter."));
}

TEST_P(AdminEventPagesTest, DeletingOneAlertAndItsUndo) {
    auto mine = alert(lobby, admin);
    auto theirs = alert(lobby, second);
    auto c = client("admin");
    // Alerts are addressed by slug, not by id.
    const std::string del = "/deleteadminalert/" + mine.slug + "/";
    EXPECT_THAT(c.get(del).body, HasSubstr("Delete this alert?"));
    EXPECT_FALSE(fdb::objects<AdminAlert>().get("id", Value(mine.id)).removalDate.has_value());

    // A browser's absolute Referer is not followed: the root page.
    auto r = post(c, del, del, {}, {{"Referer", base() + "/listadminalerts/"}});
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_TRUE(fdb::objects<AdminAlert>().get("id", Value(mine.id)).removalDate.has_value());
    auto shown = messages(c);
    EXPECT_THAT(shown, HasSubstr("Successfully deleted admin alert"));
    EXPECT_THAT(shown, HasSubstr("/undodeleteadminalert/" + mine.slug + "/"));

    const std::string undo = "/undodeleteadminalert/" + mine.slug + "/";
    // A relative Referer is followed, unlike the absolute one above.
    r = post(c, undo, undo, {}, {{"Referer", "/listadminalerts/"}});
    EXPECT_EQ(r.header("location"), "/listadminalerts/");
    EXPECT_FALSE(fdb::objects<AdminAlert>().get("id", Value(mine.id)).removalDate.has_value());

    // Someone else's alert: nothing changes, and the page says so.
    const std::string foreign = "/deleteadminalert/" + theirs.slug + "/";
    // The alert exists, but for this user it is treated like one that doesn't, so the answer
    // doesn't reveal whose it is.
    post(c, foreign, foreign);
    EXPECT_FALSE(fdb::objects<AdminAlert>().get("id", Value(theirs.id)).removalDate.has_value());
    shown = messages(c);
    EXPECT_THAT(shown, Not(HasSubstr("Successfully deleted admin alert")));
    EXPECT_THAT(shown, HasSubstr("no such admin alert"));
}

TEST_P(AdminEventPagesTest, TargetFiltersAndExports) {
    alert(lobby, admin);
    alert(dock, admin);
    auto c = client("admin");
    // The filter matches part of the label regardless of case: "LOB" finds "Lobby", and "doc"
    // below finds "Dock".
    EXPECT_EQ(rows(c, "/adminevents/?entity_filter=LOB"), (std::vector<std::int64_t>{lobby.id}));
    auto alerts = rows(c, "/listadminalerts/?event_entity_filter=doc");
    ASSERT_EQ(alerts.size(), 1u);
    // The list gives alert ids, so the alert is loaded to see which event it belongs to.
    EXPECT_EQ(fdb::objects<AdminAlert>().get("id", Value(alerts[0])).event_id, dock.id);

    // The extra parameter turns the same list page into a CSV download.
    auto events_csv = c.get("/adminevents/?adminevents=adminevents");
    EXPECT_EQ(events_csv.status, 200);
    EXPECT_THAT(events_csv.header("content-type"), HasSubstr("text/csv"));
    EXPECT_THAT(events_csv.header("content-disposition"), HasSubstr("adminevents.csv"));
    EXPECT_THAT(events_csv.body, HasSubstr("ID,timestamp,event type,summary"));
    EXPECT_THAT(events_csv.body, HasSubstr("Server 'Quay' created by system"));
    auto alerts_csv = c.get("/listadminalerts/?adminalerts=adminalerts");
    EXPECT_THAT(alerts_csv.header("content-disposition"), HasSubstr("adminalerts.csv"));
    EXPECT_THAT(alerts_csv.body, HasSubstr("Server 'Dock' created by system"));
    // The export keeps to the user's own alerts. Admin has none for this event, although the event
    // export contains it.
    EXPECT_THAT(alerts_csv.body, Not(HasSubstr("Quay")));
}

// Compares the number of statements for pages of 10 and 100 rows. A lookup made once per row would
// make the second figure larger.
TEST_P(AdminEventPagesTest, AListCostsTheSameStatementsForTenAndAHundredRows) {
    std::vector<AdminEvent> many;
    // Copies with id 0 are inserted as new rows. With the three from set-up there are 153 events,
    // enough to fill a page of 100.
    for (int i = 0; i < 150; ++i) {
        AdminEvent e = lobby;
        e.id = 0;
        many.push_back(e);
    }
    fdb::bulk_create(many);
    // Gives each event an alert and a comment, so that the related columns have something to load
    // in each row.
    for (const auto& e : fdb::objects<AdminEvent>().all()) {
        alert(e, admin);
        AdminEventComment cm;
        cm.event_id = e.id;
        cm.user_id = admin.id;
        cm.comment = "seen";
        cm.created = fdb::now();
        fdb::save(cm);
    }
    auto c = client("admin");
    auto count = [&](const std::string& path) {
        // The first request may create the preference row and fill caches. Left out of the count,
        // it can't distort the comparison.
        c.get(path);  // the preference row and the caches
        const auto before = fdb::statements_sent_total();
        EXPECT_EQ(c.get(path).status, 200) << path;
        return fdb::statements_sent_total() - before;
    };
    // Switches on the columns that need data from other tables, where one query per row would be
    // most likely.
    const std::string all =
        "&show_comment_count=on&show_ackuser_username=on&show_event_ackuser_username=on";
    EXPECT_EQ(count("/adminevents/?p=10" + all), count("/adminevents/?p=100" + all));
    EXPECT_EQ(count("/listadminalerts/?p=10" + all), count("/listadminalerts/?p=100" + all));
    // Sorting by a comment count or a user name needs related data too, so it is measured
    // separately.
    for (const std::string sort : {"-comment_count", "ackuser_username"})
        EXPECT_EQ(count("/adminevents/?p=10&sort=" + sort),
                  count("/adminevents/?p=100&sort=" + sort))
            << sort;
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminEventPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
