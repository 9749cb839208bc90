// The scheduled server action pages through a running web service on every engine: the version
// update, configuration change and configuration save popups, edit pages, bulk popups, detail
// pages with removal and undo, and the upcoming actions list with its filters and bulk undo.
#include <gmock/gmock.h>

#include "configs_fixture.hpp"
#include "failover/models.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "rules/forms.hpp"
#include "schedule/app.hpp"
#include "schedule/models.hpp"
#include "scheduling/app.hpp"
#include "server/scheduling_forms.hpp"
#include "server/setup.hpp"
#include "server/static_data.hpp"
#include "server/views.hpp"
#include "test_support.hpp"
#include "versioning/models.hpp"
#include "webserver/web_server.hpp"
#include "webservice/models.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
namespace sch = kestrane::schedule;
using fdb::Value;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// login_user sets this password on all users of the fixture and client posts it, so the two must
// agree.
constexpr const char* kPassword = "Sched#Pass1";

// Builds the url-encoded body of a post. A vector of pairs, not a map, because the bulk popups
// repeat a key: two choices give server=a&server=b, and a map would keep only one of them.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// The time as the scheduling fields take it ("%Y-%m-%d %I:%M %p", UTC here).
std::string field_time(fdb::DateTime t) {
    // The seconds are dropped, so a field_time of the current moment can lie up to a minute in the
    // past. Tests that compare exactly cut their time to the minute first.
    return scheduling::format_in_zone(t, "UTC", "%Y-%m-%d %I:%M %p");
}

// Runs the site in the test process and drives it over HTTP, while the helpers below write and
// read rows directly in the same database. A middleware reports the statements of each request,
// and a hook notes which version updates were announced.
class SchedulingPagesTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        ConfigsDbTest::SetUp();
        // Leaves when the base fixture has skipped the test, since a skip there does not end this
        // function.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
        north.name = "north";
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        // Three kinds of user: root is a superuser of the top group, plain is in the same group
        // without being a superuser, and branch is a superuser of north. None gets a membership
        // here; a test that needs Full Admin adds it itself.
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);
        branch = login_user("branch", north.id, true);
        versioning::Platform p;
        p.name = "Linux";
        fdb::save(p);
        // version and on_platform both use this id, so the versions a test makes fit the recorders
        // it makes.
        platform = p.id;

        logger_ = ht::quiet_logger("scheduling-pages");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // The system picks a free port, which client reads back from the running server.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // Wraps the handling of a request and puts the number of its statements into a response
        // header. The counter must exist before next runs and be read before it goes out of scope,
        // so the header is set here.
        web_->app().use([](http::Request& r, const http::Next& next) {
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(schedule::app());
        apps_.add(scheduling::app());
        apps_.add(app());
        // An alias without ownership: web_ keeps the authenticator, and releasing this pointer
        // deletes nothing. It must not be used after web_ is gone.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        apps_.install_site(site);
        created_.clear();
        // The hook captures this fixture, so it must be taken out before the fixture goes;
        // TearDown does that first.
        set_scheduled_action_created_hook(
            [this](const fdb::ModelMeta& kind, const std::vector<const void*>& rows) {
                // Kinds are told apart by the address of their metadata. The check has to come
                // before the cast below, because the rows arrive as untyped pointers and are of
                // the type the cast names only for this kind.
                if (&kind != &ServerScheduledUpdate::meta()) return;
                for (const void* row : rows)
                    created_.push_back(static_cast<const ServerScheduledUpdate*>(row)->server_id);
            });
        // Started after the middleware, the apps and the hook are in place, so the first request
        // already meets the finished site.
        web_->start();
    }
    // A key of its own, because build_schema below adds a view to what the base fixture builds,
    // and the two schemas are not the same.
    std::string schema_key() override { return ConfigsDbTest::schema_key() + " artifact view"; }
    // The base schema comes first, so that its tables exist when the view is created. The view's
    // SQL depends on the dialect of the engine under test.
    void build_schema() override {
        ConfigsDbTest::build_schema();
        for (const auto& sql : server_artifact_view_sql(tdb_->db->dialect()))
            tdb_->db->execute(sql);
    }
    // Clears the hook first, also after a skipped test, then stops the server before the base
    // fixture tears down its part.
    void TearDown() override {
        set_scheduled_action_created_hook({});
        if (web_) web_->stop();
        web_.reset();
        ConfigsDbTest::TearDown();
    }
    // Stores a user who can log in, with no membership and so no Full Admin role. The superuser
    // flag is what separates the users who may open the scheduling popups from "plain".
    organization::EnterpriseUser login_user(const std::string& name, std::int64_t group,
                                            bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Logs in through the real login page, whose token the post needs, and returns the client for
    // the requests that follow. A redirect is the sign of success.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto login = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        EXPECT_EQ(r.status, 302) << name;
        return c;
    }
    // Opens the popup at `path` and posts `fields` with its token; the JSON reply.
    json post_popup(ht::Client& c, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> fields) {
        // The popup must open before it can be posted, as its page holds the token. A test of a
        // popup that refuses to open calls get directly instead.
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path << page.body;
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        auto r = c.post(path, form(fields));
        EXPECT_EQ(r.status, 200) << path << r.body;
        // A refused form also answers 200, so the JSON still has to be checked for its status.
        // After an error the null value makes those checks fail without an exception.
        return r.status == 200 ? json::parse(r.body) : json();
    }
    // Confirms the action at `path`, reached from `referer`.
    ht::ClientResponse act(ht::Client& c, const std::string& path, const std::string& referer) {
        std::map<std::string, std::string> h;
        // An empty referer means that no header is sent, which is not the same as a header with an
        // empty value.
        if (!referer.empty()) h["referer"] = referer;
        auto page = c.get(path, h);
        EXPECT_EQ(page.status, 200) << path;
        // Despite its name this is the page's token; the return address is read separately below.
        auto next = ht::csrf_field(page.body);
        std::vector<std::pair<std::string, std::string>> fields = {{"csrfmiddlewaretoken", next}};
        // The confirmation page can hold the return address in a hidden field. It has to be posted
        // back, because the post below sends no Referer and the address would be lost.
        auto at = page.body.find("name=\"next\" value=\"");
        if (at != std::string::npos) {
            // Skips the 19 characters of the text searched for, so that at stands on the first
            // character of the value; the copy then runs to the closing quote.
            at += 19;
            fields.emplace_back("next", page.body.substr(at, page.body.find('"', at) - at));
        }
        return c.post(path, form(fields));
    }
    // Stores a version for the fixture's platform. Leaving verifiers out stores no value, which is
    // not the same as false; the first test shows that a recorder on enhanced authentication is
    // not offered such a version.
    versioning::ProductVersion version(const std::string& name, bool recommended = false,
                                       std::optional<bool> verifiers = std::nullopt) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = versioning::ZQ_SERVER;
        v.platform_id = platform;
        v.downloadLink = "http://updates.example/" + name;
        v.recommended = recommended ? 1 : 0;
        v.supportsVerifiers = verifiers;
        fdb::save(v);
        return v;
    }
    // A recorder with a platform, which it needs for version updates: the bulk update test shows
    // that one without a platform is left out.
    Server on_platform(const std::string& name, bool enhanced = false) {
        Server s = server(name);
        s.serverPlatform_id = platform;
        s.enhancedAuth = enhanced;
        fdb::save(s);
        return s;
    }
    // Gives the recorder the healthy status, which the tests of bulk configuration changes need to
    // get past the check of its connection.
    Server connected(const std::string& name) {
        Server s = server(name);
        s.serverStatus_id = HealthyServerStatus().id;
        fdb::save(s);
        return s;
    }
    // Stores a named configuration with a media row of its own. It is made without the third
    // argument of config, which the save test passes as true for the current one.
    ServerConfig saved(const Server& s, const std::string& name) {
        auto m = media(s, "settings of " + name);
        ServerConfig c = config(s, m);
        c.name = name;
        fdb::save(c);
        return c;
    }
    // Reads the action afresh on each call, so a change made by a request is seen.
    sch::ScheduledAction action_of(std::int64_t id) {
        return fdb::objects<sch::ScheduledAction>().get("id", Value(id));
    }
    template <class T>
    std::vector<T> rows() {
        // Ordered by id, so that rows come in the order they were stored. The tests rely on it
        // when they take at(0) for the first, at(1) for the second and back() for the newest.
        return fdb::QuerySet<T>().order_by({"id"}).all();
    }
    // A scheduled row of kind T on `s` with the action of `type`, due at `when`.
    template <class T>
    T scheduled(const Server& s, std::int64_t type, fdb::DateTime when,
                std::int64_t status = sch::ActionStatuses::Scheduled) {
        // The action is saved first, because the row refers to it by id.
        sch::ScheduledAction a;
        a.updateType_id = type;
        a.scheduledTime = when;
        a.username = "root";
        a.status_id = status;
        fdb::save(a);
        // Returned unsaved: the kinds have different fields, such as a version or a name, so the
        // caller fills them in and saves the row. Until then the action stands alone in the
        // database.
        T row;
        row.server_id = s.id;
        row.scheduledAction_id = a.id;
        return row;
    }

    organization::EnterpriseGroup north;
    organization::EnterpriseUser root, plain, branch;
    std::int64_t platform = 0;
    // Server ids in the order the hook saw them. It is filled while the server handles a request
    // and read after the reply has arrived.
    std::vector<std::int64_t> created_;
    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(SchedulingPagesTest, VersionChoicesRecommendedOnceHighestFirstAndVerifiersOnly) {
    // The four versions cover the cases: an older one without a word on verifiers, the recommended
    // one, a higher one that is not recommended, and one whose name is not all numbers.
    version("23.0.1");
    auto rec = version("24.1.2", true, true);
    version("24.2.0", false, true);
    version("24.1.beta");
    Server s = on_platform("rec-1");
    auto c = client("root");
    auto page = c.get("/addscheduledversionupdatepopup/?serid=" + std::to_string(s.id));
    ASSERT_EQ(page.status, 200);
    const auto& b = page.body;
    const auto recommended = b.find("24.1.2 (Recommended)");
    // Stops here when the text is missing, because the position is the reference point for the
    // order checks below.
    ASSERT_NE(recommended, std::string::npos) << b;
    EXPECT_EQ(b.find("24.1.2 (Recommended)", recommended + 1), std::string::npos);
    // The recommended version is offered once under the value "Recommended" and not a second time
    // under its id. The post further down sends that word.
    EXPECT_EQ(b.find("value=\"" + std::to_string(rec.id) + "\""), std::string::npos);
    // Positions in the page give the order of the choices: 24.2.0, then 24.1.2, then 23.0.1. Being
    // recommended does not move a version to the top.
    EXPECT_LT(b.find("24.2.0"), recommended);
    EXPECT_GT(b.find("23.0.1"), recommended);
    EXPECT_THAT(b, Not(HasSubstr("24.1.beta")));

    // On enhanced authentication only the versions that support verifiers.
    Server secure = on_platform("rec-secure", true);
    auto sp = c.get("/addscheduledversionupdatepopup/?serid=" + std::to_string(secure.id));
    EXPECT_THAT(sp.body, HasSubstr("24.2.0"));
    EXPECT_THAT(sp.body, HasSubstr("24.1.2 (Recommended)"));
    EXPECT_THAT(sp.body, Not(HasSubstr("23.0.1")));

    // "Recommended" stores the recommended version, at least 120 s ahead.
    const auto before = fdb::now();
    json reply = post_popup(c, "/addscheduledversionupdatepopup/?serid=" + std::to_string(s.id),
                            {{"version", "Recommended"}, {"additionalData", "tonight"}});
    EXPECT_EQ(reply["status"], 1) << reply.dump();
    EXPECT_THAT(reply["message"].get<std::string>(),
                HasSubstr("Version update scheduled to be applied on "));
    EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("unschedule</a>)"));
    auto stored = rows<ServerScheduledUpdate>();
    ASSERT_EQ(stored.size(), 1u);
    // The word is resolved when the form is saved: the row holds the id of the version recommended
    // at that time.
    EXPECT_EQ(stored[0].serverVersion_id, rec.id);
    auto a = action_of(*stored[0].scheduledAction_id);
    EXPECT_GE(a.scheduledTime, before + std::chrono::seconds(120));
    EXPECT_EQ(a.username, "root");
    EXPECT_EQ(a.additionalData.value_or(""), "tonight");
}

TEST_P(SchedulingPagesTest, PostedIdsNamingNoRowAndInvisibleServersAreRefused) {
    version("24.1.2");
    Server s = on_platform("rec-1");
    Server far = server("far", north.id);
    auto c = client("root");
    // An id that names no stored version, and nothing chosen: form errors, nothing stored.
    for (const std::string value : {"999999", ""}) {
        json reply = post_popup(c, "/addscheduledversionupdatepopup/?serid=" + std::to_string(s.id),
                                {{"version", value}});
        EXPECT_EQ(reply["status"], 0) << value;
    }
    json cfg = post_popup(c, "/addscheduledconfigchangepopup/?serid=" + std::to_string(s.id),
                          {{"serverConfig", "424242"}});
    EXPECT_EQ(cfg["status"], 0);
    EXPECT_TRUE(rows<ServerScheduledUpdate>().empty());
    EXPECT_TRUE(rows<ScheduledConfigChange>().empty());
    // Not visible to the branch administrator, unknown, or no number: 403.
    auto b = client("branch");
    // Three ways to name no usable recorder: one that exists outside the user's groups, an id
    // without a row, and text that is no number. All get the same answer, so it does not tell
    // whether the recorder exists.
    for (const std::string& serid : std::vector<std::string>{std::to_string(s.id), "77777", "x"})
        EXPECT_EQ(b.get("/addscheduledconfigsavepopup/?serid=" + serid).status, 403) << serid;
    // The other direction is allowed: root belongs to the top group and may open the popup for a
    // recorder of the group below.
    EXPECT_EQ(c.get("/addscheduledversionupdatepopup/?serid=" + std::to_string(far.id)).status,
              200);
    // Only superusers.
    auto p = client("plain");
    // Redirected (302), not answered with 403: this user fails before the recorder is considered.
    EXPECT_EQ(p.get("/addscheduledversionupdatepopup/?serid=" + std::to_string(s.id)).status, 302);
}

TEST_P(SchedulingPagesTest, ConfigurationChangeTimes) {
    Server s = server("rec-1");
    ServerConfig cfg = saved(s, "weekly");
    auto c = client("root");
    const std::string path = "/addscheduledconfigchangepopup/?serid=" + std::to_string(s.id);
    // One minute ahead is inside the lead time: now + 120 s + 20 s.
    auto before = fdb::now();
    json r1 = post_popup(c, path,
                         {{"serverConfig", std::to_string(cfg.id)},
                          {"scheduledTime", field_time(before + std::chrono::minutes(1))}});
    // The server reads its clock somewhere between before and after, so the stored time is checked
    // against a range. The lower bound allows one second of slack.
    auto after = fdb::now();
    ASSERT_EQ(r1["status"], 1) << r1.dump();
    EXPECT_THAT(r1["message"].get<std::string>(),
                HasSubstr("Server configuration changes scheduled to be applied on "));
    auto first = action_of(*rows<ScheduledConfigChange>().at(0).scheduledAction_id);
    EXPECT_GE(first.scheduledTime, before + std::chrono::seconds(140) - std::chrono::seconds(1));
    EXPECT_LE(first.scheduledTime, after + std::chrono::seconds(140));
    // Ten minutes ahead: that time + 20 s.
    const auto at = std::chrono::floor<std::chrono::minutes>(fdb::now()) + std::chrono::minutes(10);
    json r2 = post_popup(
        c, path, {{"serverConfig", std::to_string(cfg.id)}, {"scheduledTime", field_time(at)}});
    ASSERT_EQ(r2["status"], 1);
    auto second = action_of(*rows<ScheduledConfigChange>().at(1).scheduledAction_id);
    EXPECT_EQ(second.scheduledTime, at + std::chrono::seconds(20));
}

TEST_P(SchedulingPagesTest, ConfigurationSaveLimitsAndTheCurrentFile) {
    Server s = server("rec-1");
    auto current_media = media(s, "current settings");
    // The third argument makes this the current configuration; its file is the one removed from
    // the disk further down.
    config(s, current_media, true);
    saved(s, "kept");
    auto root_group =
        fdb::objects<organization::EnterpriseGroup>().get("id", Value(organization::ROOT_GROUP_ID));
    // With "kept" stored, a limit of 1 is already reached, so a further single save has no room.
    root_group.maxServerConfigs = 1;
    fdb::save(root_group);
    auto c = client("root");
    const std::string path = "/addscheduledconfigsavepopup/?serid=" + std::to_string(s.id);
    json refused = post_popup(c, path, {{"name", "once"}});
    EXPECT_EQ(refused["status"], 0);
    EXPECT_THAT(refused["html"].get<std::string>(), HasSubstr(MAX_CONFIGS_TEXT));
    EXPECT_THAT(refused["html"].get<std::string>(), HasSubstr(REMOVE_CONFIGS_TEXT));
    // The same limit does not stop a repeating save. It is accepted at once, with a message of its
    // own.
    json recurring = post_popup(
        c, path,
        {{"name", "nightly"}, {"dtstart", "2030-05-01 10:00"}, {"freq", "3"}, {"interval", "1"}});
    ASSERT_EQ(recurring["status"], 1) << recurring.dump();
    EXPECT_EQ(recurring["message"], CONFIG_SAVE_SCHEDULED_TEXT);
    auto row = rows<ScheduledConfigSave>().at(0);
    EXPECT_FALSE(action_of(*row.scheduledAction_id).recurrences.empty());

    // The current file gone: new rows are refused, the stored one can still be edited.
    root_group.maxServerConfigs = 10;
    fdb::save(root_group);
    // Removes only the file on disk; the rows that name it stay, so the form has to look at the
    // file itself.
    std::filesystem::remove(root_ / current_media.fileData);
    json missing = post_popup(c, path, {{"name", "again"}});
    EXPECT_EQ(missing["status"], 0);
    EXPECT_THAT(missing["html"].get<std::string>(), HasSubstr(NO_CURRENT_FILE_TEXT));
    const std::string slug = action_of(*row.scheduledAction_id).slug;
    // The posted time is the current minute, already slightly past, and is still accepted. An edit
    // does not need the current file, so the rename goes through where a new row was just refused.
    json edited = post_popup(c, "/editscheduledconfigsave/" + slug + "/",
                             {{"name", "renamed"}, {"scheduledTime", field_time(fdb::now())}});
    EXPECT_EQ(edited["status"], 1) << edited.dump();
    EXPECT_EQ(rows<ScheduledConfigSave>().at(0).name, "renamed");
    // Still a single row: the refused posts stored nothing and the edit changed the row in place.
    EXPECT_EQ(rows<ScheduledConfigSave>().size(), 1u);
}

TEST_P(SchedulingPagesTest, BulkOutcomes) {
    auto c = client("root");
    // Connected without configurations, and disconnected with one: all failed.
    Server bare = connected("a-bare");
    Server gone = server("b-gone");
    gone.serverStatus_id = *DISCONNECTED_SERVER_STATUS_IDS().begin();
    fdb::save(gone);
    // Having a configuration leaves the connection as the only reason for this one to fail.
    saved(gone, "old");
    json all = post_popup(c, "/bulkscheduledconfigchange/",
                          {{"server", bare.slug}, {"server", gone.slug}});
    // The form and its outcome are reported apart. The form is valid, yet status -1 says that no
    // recorder could be scheduled; 0 stands for a part and 1 for all of them.
    EXPECT_EQ(all["form_is_valid"], 1) << all.dump();
    EXPECT_EQ(all["status"], -1);
    EXPECT_EQ(all["message"],
              "No server configuration updates scheduled for any of the selected servers");
    // A recorder that fails must leave no action behind without its child row.
    EXPECT_TRUE(rows<sch::ScheduledAction>().empty());

    // Nothing chosen.
    json none = post_popup(c, "/bulkscheduledconfigchange/", {});
    EXPECT_EQ(none["form_is_valid"], 0);
    EXPECT_THAT(none["html"].get<std::string>(), HasSubstr(NO_SELECTED_SERVERS_TEXT));

    // Three of eight have a configuration (five failed), then four of eight (four failed).
    std::vector<Server> eight = {bare, gone};
    for (int i = 0; i < 6; ++i) eight.push_back(connected("c-" + std::to_string(i)));
    // Gives c-0, c-1 and c-2 a configuration, which leaves a-bare, b-gone, c-3, c-4 and c-5 to
    // fail.
    for (int i = 2; i < 5; ++i) saved(eight[i], "cfg");
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const auto& s : eight) chosen.emplace_back("server", s.slug);
    json partial = post_popup(c, "/bulkscheduledconfigchange/", chosen);
    EXPECT_EQ(partial["status"], 0);
    // Five failures are given as a count, while the four of the next run are listed by name.
    EXPECT_EQ(partial["message"],
              "Unsuccessful in scheduling a configuration change for 5 out of 8 servers");
    // Position 5 is c-3, so four recorders now succeed and four fail.
    saved(eight[5], "cfg");
    json four = post_popup(c, "/bulkscheduledconfigchange/", chosen);
    EXPECT_EQ(four["message"],
              "Unsuccessful in scheduling a configuration change for a-bare, b-gone, c-4, c-5");
    // Every stored action has its child.
    EXPECT_EQ(rows<sch::ScheduledAction>().size(), rows<ScheduledConfigChange>().size());
    // Three rows from the first run and four from the second. Recorders that already had a change
    // scheduled got another one.
    EXPECT_EQ(rows<ScheduledConfigChange>().size(), 7u);
    for (const auto& row : rows<ScheduledConfigChange>())
        EXPECT_EQ(action_of(*row.scheduledAction_id).updateType_id,
                  sch::UpdateTypes::ServerConfigChange);
}

TEST_P(SchedulingPagesTest, BulkVersionUpdateAnnouncesEveryChildAndSkipsOtherPlatforms) {
    version("24.1.2", true);
    Server a = on_platform("a");
    Server b = on_platform("b");
    // Without a platform there is no version to give it, so it is named in the reply while the
    // other two are scheduled.
    Server none = server("c-no-platform");
    auto c = client("root");
    json reply = post_popup(c, "/bulkscheduledversionupdate/",
                            {{"server", a.slug},
                             {"server", b.slug},
                             {"server", none.slug},
                             {"version", "Recommended"}});
    EXPECT_EQ(reply["status"], 0) << reply.dump();
    EXPECT_EQ(reply["message"], "Unsuccessful in scheduling a version update for c-no-platform");
    // The hook saw the two that were stored and not the one left out. The order in which they are
    // announced is not fixed by this check.
    EXPECT_THAT(created_, ::testing::UnorderedElementsAre(a.id, b.id));
    // The configuration saves announce none.
    json saves = post_popup(c, "/scheduledconfigsavebulk/", {{"server", a.slug}, {"name", "n"}});
    EXPECT_EQ(saves["status"], 1);
    EXPECT_EQ(saves["message"], "Successfully scheduled actions for all selected servers");
    // The hook notes version updates alone, so a run of configuration saves leaves the count at
    // the two from before.
    EXPECT_EQ(created_.size(), 2u);
}

TEST_P(SchedulingPagesTest, BulkPopupPreselectsTheListsServers) {
    Server a = server("alpha");
    Server b = server("beta");
    auto c = client("root");
    // The filter of the servers list is passed on to the popup. It decides what is ticked and not
    // what is offered: both recorders are in the picker.
    auto page = c.get("/scheduledconfigsavebulk/?name_filter=alpha");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("data-itemcount=\"2\""));
    // Looks at the one tag that holds the recorder's slug: the text from its value up to the next
    // '>' is searched for "selected", so a mark on another option does not count. A recorder that
    // is missing from the page counts as not selected.
    auto selected = [&](const Server& s) {
        const auto at = page.body.find("value=\"" + s.slug + "\"");
        return at != std::string::npos &&
               page.body.substr(at, page.body.find('>', at) - at).find("selected") !=
                   std::string::npos;
    };
    EXPECT_TRUE(selected(a));
    EXPECT_FALSE(selected(b));
}

TEST_P(SchedulingPagesTest, ABulkRunThatFailsLeavesNothing) {
    std::vector<Server> fleet;
    // The fleet has to exceed a chunk by at least one recorder, because the last count below takes
    // BULK_CHUNK_SIZE + 1 of them.
    for (int i = 0; i < 1001; ++i) {
        Server s;
        s.name = "bulk-" + std::to_string(i);
        s.address = s.name + ".example";
        s.serverStatus_id = 1;
        // Set by hand because the rows go in through bulk_create, and the form picks its recorders
        // by slug.
        s.slug = fdb::generate_slug();
        fleet.push_back(s);
    }
    fdb::bulk_create(fleet, 500);
    // Read back so that the recorders carry their ids, which the scheduled rows refer to.
    fleet = fdb::QuerySet<Server>().order_by({"name"}).all();
    // The form is used without the web server here, since a failure in the middle of a run has to
    // be injected from inside.
    http::Request r;
    r.user =
        http::AuthUser{.id = std::to_string(root.id), .username = "root", .is_superuser = true};
    BulkServers servers;
    servers.visible = fleet;
    ScheduledConfigSaveBulkCreateForm f(r, servers);
    std::vector<std::pair<std::string, std::string>> data = {{"name", "n"}};
    for (const auto& s : fleet) data.emplace_back("server", s.slug);
    f.bind(data);
    ASSERT_TRUE(f.is_valid()) << json(f.errors()).dump();
    int steps = 0;
    // Takes the place of the form's own runner: it lets each step do its work and throws after the
    // second one. By then rows have been written, so the empty tables below show that the whole
    // run is undone and not just its last step.
    f.bulk_runner = [&](const std::function<void()>& step) {
        step();
        if (++steps == 2) throw std::runtime_error("injected");
    };
    EXPECT_THROW(f.save(), std::runtime_error);
    EXPECT_GE(steps, 2);
    EXPECT_TRUE(rows<sch::ScheduledAction>().empty());
    EXPECT_TRUE(rows<ScheduledConfigSave>().empty());

    // A run sends as many statements for 10 recorders as for a whole chunk of them, and as many
    // again for each further chunk: nothing it sends grows with the recorders of a chunk.
    auto statements_of = [&](std::size_t n) {
        BulkServers some;
        some.visible.assign(fleet.begin(), fleet.begin() + static_cast<std::ptrdiff_t>(n));
        ScheduledConfigSaveBulkCreateForm run(r, some);
        std::vector<std::pair<std::string, std::string>> posted = {{"name", "n"}};
        for (const auto& s : some.visible) posted.emplace_back("server", s.slug);
        run.bind(posted);
        EXPECT_TRUE(run.is_valid());
        // Created after is_valid, so the statements of the checks are left out and those of save
        // alone are counted.
        fdb::StatementCounter counter;
        auto outcome = run.save();
        EXPECT_EQ(outcome.scheduled.size(), n);
        return counter.count();
    };
    const auto ten = statements_of(10);
    EXPECT_EQ(statements_of(scheduling::BULK_CHUNK_SIZE), ten);
    // One recorder over a chunk costs a whole second chunk. If ten recorders take k statements, a
    // full chunk takes k as well, and one more makes it 2k.
    EXPECT_EQ(statements_of(scheduling::BULK_CHUNK_SIZE + 1), 2 * ten);
}

TEST_P(SchedulingPagesTest, DetailEditRemoveAndUndo) {
    version("24.1.2");
    Server s = on_platform("rec-1");
    auto c = client("root");
    json made =
        post_popup(c, "/addscheduledversionupdatepopup/?serid=" + std::to_string(s.id),
                   {{"version", std::to_string(rows<versioning::ProductVersion>().back().id)}});
    ASSERT_EQ(made["status"], 1);
    auto row = rows<ServerScheduledUpdate>().at(0);
    const std::string slug = action_of(*row.scheduledAction_id).slug;
    const std::string detail = "/scheduledupdate/" + slug + "/";
    auto page = c.get(detail);
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("rec-1"));
    EXPECT_THAT(page.body, HasSubstr("/editscheduledversionupdate/" + slug));
    // An unknown slug gives a 404, not an empty page.
    EXPECT_EQ(c.get("/scheduledupdate/no-such-slug/").status, 404);

    // The full edit page re-times the action and goes to the detail page.
    auto edit = c.get("/editscheduledversionupdate/" + slug);
    ASSERT_EQ(edit.status, 200);
    const auto later = std::chrono::floor<std::chrono::minutes>(fdb::now()) + std::chrono::hours(3);
    // The full page answers a successful post with a redirect to the detail page, while the popup
    // returns JSON. That is why post_popup is not used here.
    auto saved_edit = c.post("/editscheduledversionupdate/" + slug,
                             form({{"csrfmiddlewaretoken", ht::csrf_field(edit.body)},
                                   {"version", std::to_string(row.serverVersion_id)},
                                   {"scheduledTime", field_time(later)}}));
    EXPECT_EQ(saved_edit.status, 302) << saved_edit.body;
    EXPECT_EQ(saved_edit.header("location"), detail);
    // Three hours ahead is beyond the lead time, so the posted minute is stored as it is.
    EXPECT_EQ(action_of(*row.scheduledAction_id).scheduledTime, later);
    // The edit keeps the action and its slug, so links to it stay good.
    EXPECT_EQ(action_of(*row.scheduledAction_id).slug, slug);

    // Removal from the detail page returns to the upcoming list, whatever the Referer says.
    for (const std::string& referer :
         std::vector<std::string>{"http://127.0.0.1" + detail, "http://evil.example/x", ""}) {
        auto removed = act(c, "/remove-schedule/" + slug + "/", referer);
        EXPECT_EQ(removed.status, 302) << referer;
        EXPECT_EQ(removed.header("location"), "/upcomingserveractionslist/") << referer;
        // Removal marks the row with a date and does not delete it, which is what lets the undo
        // bring it back.
        EXPECT_TRUE(rows<ServerScheduledUpdate>().at(0).removalDate.has_value());
        auto restored = act(c, "/undodeleteversionupdate/" + slug + "/", "");
        EXPECT_EQ(restored.status, 302);
        EXPECT_EQ(restored.header("location"), "/upcomingserveractionslist/");
        // The undo clears the date, so the next round of the loop again starts from a row that is
        // not removed.
        EXPECT_FALSE(rows<ServerScheduledUpdate>().at(0).removalDate.has_value());
    }
    // From a page of this site, back to it.
    auto from_list = act(c, "/remove-schedule/" + slug + "/", "/servers/");
    EXPECT_EQ(from_list.header("location"), "/servers/");
    // Restores the row once more, because the steps below need it in place.
    act(c, "/undodeleteversionupdate/" + slug + "/", "");

    // Once the executor took it, no edits, but removal still works.
    auto taken = action_of(*row.scheduledAction_id);
    // Sets by hand the status that an action has once its execution has begun.
    taken.status_id = sch::ActionStatuses::Processing;
    fdb::save(taken);
    // The popup still opens and answers, but the post is refused with a form error and the detail
    // page no longer shows the edit link.
    json refused = post_popup(c, "/editscheduledversionupdatepopup/" + slug,
                              {{"version", std::to_string(row.serverVersion_id)}});
    EXPECT_EQ(refused["status"], 0);
    EXPECT_THAT(refused["html"].get<std::string>(), HasSubstr(scheduling::BEING_PROCESSED_TEXT));
    EXPECT_THAT(c.get(detail).body, Not(HasSubstr("/editscheduledversionupdate/" + slug)));
    EXPECT_EQ(act(c, "/remove-schedule/" + slug + "/", detail).status, 302);
    EXPECT_TRUE(rows<ServerScheduledUpdate>().at(0).removalDate.has_value());
}

TEST_P(SchedulingPagesTest, EditingAVersionUpdateNeedsAConnectedServer) {
    auto v = version("24.1.2");
    Server s = on_platform("rec-1");
    auto row = scheduled<ServerScheduledUpdate>(s, sch::UpdateTypes::ServerVersionUpdate,
                                                fdb::now() + std::chrono::hours(1));
    // The helper leaves the version open, and it has to be set before the row is saved.
    row.serverVersion_id = v.id;
    fdb::save(row);
    // Any status that counts as an error will do. The loop ends with the last one, and the save
    // after it stores the choice.
    for (const auto& status : ServerStatuses().values())
        if (status.isError) s.serverStatus_id = status.id;
    fdb::save(s);
    auto c = client("root");
    // The version posted is the one already stored, so the state of the recorder is the only thing
    // left to refuse.
    json refused =
        post_popup(c, "/editscheduledversionupdatepopup/" + action_of(*row.scheduledAction_id).slug,
                   {{"version", std::to_string(v.id)}});
    EXPECT_EQ(refused["status"], 0);
    EXPECT_THAT(refused["html"].get<std::string>(), HasSubstr(CONNECTED_STATE_TEXT));
}

TEST_P(SchedulingPagesTest, UpcomingListOrderFiltersAndBulkUndo) {
    Server a = server("alpha");
    Server b = server("beta");
    auto v = version("24.1.7");
    const auto now = fdb::now();
    // Three actions to tell apart: a completed version update on alpha, a weekly configuration
    // save on beta, and a save on beta that does not repeat. Times and names are chosen so that
    // each filter below splits them differently.
    auto done = scheduled<ServerScheduledUpdate>(a, sch::UpdateTypes::ServerVersionUpdate,
                                                 now + std::chrono::hours(1),
                                                 sch::ActionStatuses::Completed);
    done.serverVersion_id = v.id;
    fdb::save(done);
    auto later = scheduled<ScheduledConfigSave>(b, sch::UpdateTypes::ServerConfigSave,
                                                now + std::chrono::hours(5));
    later.name = "save-24.1-weekly";
    fdb::save(later);
    auto weekly = action_of(*later.scheduledAction_id);
    // The rule is written straight into the stored action, as the helper makes actions that do not
    // repeat.
    weekly.recurrences = "DTSTART:20240105T143000Z\nRRULE:FREQ=WEEKLY";
    fdb::save(weekly);
    auto other = scheduled<ScheduledConfigSave>(b, sch::UpdateTypes::ServerConfigSave,
                                                now + std::chrono::hours(6));
    other.name = "plain";
    fdb::save(other);
    auto c = client("root");
    auto page = c.get("/upcomingserveractionslist/");
    ASSERT_EQ(page.status, 200) << page.body;
    // The list marks each row with the id of its action, not of the child row. The result is npos
    // when the action is not listed.
    const auto pos = [&](const std::string& body, const sch::ScheduledAction& a) {
        return body.find("data-pk=\"" + std::to_string(a.id) + "\"");
    };
    auto done_a = action_of(*done.scheduledAction_id),
         later_a = action_of(*later.scheduledAction_id),
         other_a = action_of(*other.scheduledAction_id);
    // Has to come before the comparison: a missing row gives npos, the largest value, and the
    // order check would pass without it.
    ASSERT_NE(pos(page.body, done_a), std::string::npos);
    EXPECT_LT(pos(page.body, later_a), pos(page.body, done_a));
    EXPECT_THAT(page.body, HasSubstr("alpha"));
    EXPECT_THAT(page.body, HasSubstr("24.1.7"));
    // The recurrence column: the frequency word of a repeating action, else "Does not repeat".
    const auto row_of = [&](const std::string& body, const sch::ScheduledAction& a) {
        const auto at = pos(body, a);
        return at == std::string::npos ? std::string()
                                       : body.substr(at, body.find("</tr>", at) - at);
    };
    EXPECT_THAT(row_of(page.body, later_a), HasSubstr("<td>Weekly</td>"));
    EXPECT_THAT(row_of(page.body, done_a), HasSubstr("<td>Does not repeat</td>"));

    // The text is looked for in what each kind shows as its detail: it is part of the version
    // "24.1.7" and of the name "save-24.1-weekly", but not of "plain".
    auto found = c.get("/upcomingserveractionslist/?details_filter=24.1");
    EXPECT_NE(pos(found.body, done_a), std::string::npos) << found.body;
    EXPECT_NE(pos(found.body, later_a), std::string::npos);
    EXPECT_EQ(pos(found.body, other_a), std::string::npos);
    // A part of the server's name is enough for a match.
    auto by_server = c.get("/upcomingserveractionslist/?server_name_filter=alph");
    EXPECT_NE(pos(by_server.body, done_a), std::string::npos);
    EXPECT_EQ(pos(by_server.body, later_a), std::string::npos);

    // The same statements for 10 and 100 rows shown.
    auto statements = [&] {
        return c.get("/upcomingserveractionslist/?p=200").header("x-statements");
    };
    // Together with the three rows above this makes 10, and the 90 of the next loop make 100. A
    // statement sent for each row would show up as a higher number.
    for (int i = 0; i < 7; ++i) {
        auto r = scheduled<ScheduledConfigSave>(a, sch::UpdateTypes::ServerConfigSave, now);
        r.name = "n";
        fdb::save(r);
    }
    const auto at_ten = statements();
    for (int i = 0; i < 90; ++i) {
        auto r = scheduled<ScheduledConfigSave>(a, sch::UpdateTypes::ServerConfigSave, now);
        r.name = "n";
        fdb::save(r);
    }
    EXPECT_EQ(statements(), at_ten);

    // Bulk removal of the listed rows and its undo, which a second use finds nothing for.
    auto removed = act(c, "/bulkremoveserveraupcomingactions/?server_name_filter=beta", "");
    ASSERT_EQ(removed.status, 302) << removed.body;
    // Position 1 is the save named "plain", the second one stored; it was removed together with
    // the weekly one.
    EXPECT_TRUE(rows<ScheduledConfigSave>().at(1).removalDate.has_value());
    EXPECT_FALSE(rows<ServerScheduledUpdate>().at(0).removalDate.has_value());
    const auto when = *action_of(later_a.id).removalDate;
    // The undo finds its rows by the time of their removal. The address carries that time in whole
    // seconds, so the stored value is cut down first, and encoded because a formatted time can
    // hold characters that a query must not.
    const std::string undo =
        "/undobulkremoveserverupcomingactions/?removalDate=" +
        http::percent_encode(fdb::format_datetime(std::chrono::floor<std::chrono::seconds>(when)));
    auto first = act(c, undo, "");
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("location"), "/upcomingserveractionslist/");
    EXPECT_FALSE(rows<ScheduledConfigSave>().at(1).removalDate.has_value());
    // The date is cleared on the action as well as on the row that refers to it.
    EXPECT_FALSE(action_of(later_a.id).removalDate.has_value());
    // With the rows already restored nothing matches any more, and the answer is the same redirect
    // as the first time.
    auto second = act(c, undo, "");
    EXPECT_EQ(second.header("location"), "/upcomingserveractionslist/");
    // A date that cannot be read still gets a normal page instead of an error.
    EXPECT_EQ(c.get("/undobulkremoveserverupcomingactions/?removalDate=garbage").status, 200);
}

// The links of a row follow what its user may do with it: an enhanced-authentication action
// only for a Full Admin of its recorder's group, an edit only while the action is scheduled, and
// nothing for a user who is not a superuser.
TEST_P(SchedulingPagesTest, UpcomingLinksFollowTheUsersRights) {
    // Gives root the Full Admin role in the recorder's group. "other", added below, is a superuser
    // of the same group without that role, so the role is all that separates the two.
    organization::Membership m;
    m.user_id = root.id;
    m.group_id = organization::ROOT_GROUP_ID;
    m.userRole_id = organization::UserRoles::FullAdmin;
    fdb::save(m);
    login_user("other", organization::ROOT_GROUP_ID, true);
    Server s = server("rec-1");
    const auto when = fdb::now() + std::chrono::hours(1);
    auto auth = scheduled<ScheduledEnhancedAuth>(s, sch::UpdateTypes::ServerEnhancedAuth, when);
    fdb::save(auth);
    auto save = scheduled<ScheduledConfigSave>(s, sch::UpdateTypes::ServerConfigSave, when);
    save.name = "n";
    fdb::save(save);
    // This one is already being processed, which takes away its edit link but leaves its removal
    // link.
    auto taken = scheduled<ScheduledConfigSave>(s, sch::UpdateTypes::ServerConfigSave, when,
                                                sch::ActionStatuses::Processing);
    taken.name = "t";
    fdb::save(taken);
    // Generic because it is used with two kinds of row; both link to their action through
    // scheduledAction_id.
    const auto slug = [&](const auto& row) { return action_of(*row.scheduledAction_id).slug; };
    struct Case {
        std::string user;
        std::vector<std::string> shown, hidden;
    };
    // root gets the links for the enhanced-authentication action and for the saves, except the
    // edit of the one being processed. "other" loses just the enhanced-authentication links, and
    // "plain" gets none.
    const std::vector<Case> cases = {
        {"root",
         {"/removescheduledenhancedauth/" + slug(auth), "/editscheduledenhancedauth/" + slug(auth),
          "/editscheduledconfigsave/" + slug(save), "/removescheduledconfigsave/" + slug(taken)},
         {"/editscheduledconfigsave/" + slug(taken)}},
        {"other",
         {"/editscheduledconfigsave/" + slug(save), "/removescheduledconfigsave/" + slug(save)},
         {"/removescheduledenhancedauth/" + slug(auth),
          "/editscheduledenhancedauth/" + slug(auth)}},
        {"plain",
         {},
         {"/removescheduledconfigsave/" + slug(save), "/editscheduledconfigsave/" + slug(save),
          "/removescheduledenhancedauth/" + slug(auth)}},
    };
    // A new login for each case, since the links depend on who asks for the page.
    for (const auto& c : cases) {
        auto who = client(c.user);
        auto page = who.get("/upcomingserveractionslist/");
        ASSERT_EQ(page.status, 200) << c.user;
        for (const auto& href : c.shown) EXPECT_THAT(page.body, HasSubstr(href)) << c.user;
        for (const auto& href : c.hidden) EXPECT_THAT(page.body, Not(HasSubstr(href))) << c.user;
    }
    // Remove comes before edit.
    auto page = client("root").get("/upcomingserveractionslist/");
    EXPECT_LT(page.body.find("/removescheduledconfigsave/" + slug(save)),
              page.body.find("/editscheduledconfigsave/" + slug(save)));
}

// Where a removal or an undo goes back to, by policy: only addresses of this site, never the
// removed action's own page; R3 also takes "next" first and absolute addresses of its own host.
TEST(ScheduledActionReturnTarget, FollowsOnlyAddressesOfThisSite) {
    // next is the field of the posted form and query_next the parameter in the address. An empty
    // string means that the value is not sent; want is the expected target.
    struct Case {
        RemovalReturn policy;
        std::string route, next, referer, query_next, want;
    };
    const std::string detail = "/scheduledupdate/abc/";
    // An address starting with "//" is listed because it begins with a slash like a local path,
    // yet a browser reads it as another host. A host that merely starts with this site's name is
    // another host too. When nothing usable is left, the target is "/".
    const std::vector<Case> cases = {
        {RemovalReturn::R1, "remove", "", "/servers/?page=2", "", "/servers/?page=2"},
        {RemovalReturn::R1, "remove", "/servers/", "/elsewhere/", "", "/servers/"},
        {RemovalReturn::R1, "remove", "", detail, "", "/"},
        {RemovalReturn::R1, "remove", "", "", "", "/"},
        {RemovalReturn::R1, "remove", "", "http://evil.example/", "", "/"},
        {RemovalReturn::R1, "remove", "", "//evil.example/", "", "/"},
        {RemovalReturn::R1, "remove", "", "http://site.example/servers/", "", "/"},
        {RemovalReturn::R2, "remove", "", "https://evil.example/", "", "/"},
        {RemovalReturn::R3, "remove", "", "http://site.example/servers/", "", "/servers/"},
        {RemovalReturn::R3, "remove", "", "/servers/", "/groups/", "/groups/"},
        {RemovalReturn::R3, "remove", "", "/servers/", "http://evil.example/", "/servers/"},
        {RemovalReturn::R3, "remove", "", "http://site.example.evil/x", "", "/"},
        // An undo may go back to the restored action's page.
        {RemovalReturn::R1, "undo", "", detail, "", detail},
        {RemovalReturn::R1, "undo", "", "http://evil.example/", "", "/"},
    };
    for (const auto& c : cases) {
        http::Request r;
        // The function is told "remove" as the name of the removing route. When the request's
        // route has that name the action's own page is turned down; for "undo" the same page is
        // accepted.
        r.route_name = c.route;
        r.path = "/remove-schedule/abc/";
        r.host = "site.example";
        // Values are added only when they are not empty, so those cases test an absent field and
        // not an empty one.
        if (!c.next.empty()) r.POST.add("next", c.next);
        if (!c.referer.empty()) r.headers["referer"] = c.referer;
        if (!c.query_next.empty()) r.GET.add("next", c.query_next);
        EXPECT_EQ(scheduled_action_return_target(r, detail, "remove", c.policy), c.want)
            << static_cast<int>(c.policy) << " " << c.route << " " << c.referer << " "
            << c.query_next;
    }
}

// The grouped picker collapses groups from 500 visible recorders on: the popup lists every
// group's recorders then, so that 500 recorders are as choosable as 499 or 501.
TEST_P(SchedulingPagesTest, TheGroupedPickerOffersEveryRecorderAroundItsThreshold) {
    // Replaces the builder of the server picker for the whole process, so the grouped picker is
    // used by the popups opened below.
    set_server_picker_builder([](const ServerPickerInput& in) -> std::shared_ptr<forms::Field> {
        auto picker = std::make_shared<rules::NestedMultiSelect>(*in.engine);
        picker->set_option_groups(rules::servers_with_groups(
            *in.user, *in.visible_servers, *in.groups, *in.visible_groups, *in.expanded));
        return picker;
    });
    auto c = client("root");
    std::vector<Server> fleet;
    // Adds n recorders whose names go on from those already there: with 499 in the fleet the next
    // is p-499. The slugs are set by hand because the checks and the post below use them.
    auto add = [&](int n) {
        std::vector<Server> more;
        for (int i = 0; i < n; ++i) {
            Server s;
            s.name = "p-" + std::to_string(fleet.size() + more.size());
            s.address = s.name + ".example";
            s.serverStatus_id = 1;
            s.slug = fdb::generate_slug();
            more.push_back(s);
        }
        fdb::bulk_create(more, 200);
        fleet.insert(fleet.end(), more.begin(), more.end());
    };
    for (int target : {499, 500, 501}) {
        // Adds 499 recorders, then 1, then 1, so the same fleet is seen just below, at and just
        // above the threshold.
        add(target - static_cast<int>(fleet.size()));
        auto page = c.get("/scheduledconfigsavebulk/");
        ASSERT_EQ(page.status, 200);
        EXPECT_THAT(page.body, HasSubstr("data-itemcount=\"" + std::to_string(target) + "\""));
        // The first and the last recorder stand for the rest; the item count above covers the
        // total.
        for (const auto* s : {&fleet.front(), &fleet.back()})
            EXPECT_THAT(page.body, HasSubstr("value=\"" + s->slug + "\"")) << target;
        // Being listed is not enough: the last recorder must also be accepted when it is posted,
        // so the form's own choices have to include it.
        json reply = post_popup(c, "/scheduledconfigsavebulk/",
                                {{"server", fleet.back().slug}, {"name", "n"}});
        EXPECT_EQ(reply["status"], 1) << target << reply.dump();
    }
    // Removes the builder again, so that later tests do not inherit the grouped picker.
    set_server_picker_builder({});
}

// Runs the TEST_P cases once for each engine. The return target test is a plain TEST without a
// database and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, SchedulingPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
