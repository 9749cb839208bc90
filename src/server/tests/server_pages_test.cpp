// The recorder pages through a running web service on every engine: a saved configuration's page,
// edit form, download, removal with its scheduled pushes and undo; the removal of a recorder with
// its gateway and undo; the installer files; and who may reach each page.
#include <Poco/Zip/ZipArchive.h>
#include <gmock/gmock.h>

#include <sstream>

#include "configs_fixture.hpp"
#include "failover/models.hpp"
#include "failover_pages/views.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "schedule/models.hpp"
#include "server/config_archive.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/forms.hpp"
#include "server/list_preferences.hpp"
#include "server/pictures.hpp"
#include "server/serverlist_file.hpp"
#include "server/setup.hpp"
#include "server/tables.hpp"
#include "server/views.hpp"
#include "test_support.hpp"
#include "versioning/installers.hpp"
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The one password of the users made by login_user, which client() sends back at login. Both read
// this constant, so a changed value still works for every test.
constexpr const char* kPassword = "Pages#Pass1";

// Builds a form body from pairs, not from a map, so the fields keep the given order and a name may
// come twice. Keys and values are escaped: {"a", "x&y"} becomes a=x%26y, and the "&" inside the
// value cannot start a new field.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Lists the names in the order of Poco's header map, which is sorted by file name. A test that
// compares them with ElementsAre relies on that order and not on the order in which the members
// were written.
std::vector<std::string> zip_members(const std::string& data) {
    std::istringstream in(data);
    Poco::Zip::ZipArchive archive(in);
    std::vector<std::string> names;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
        names.push_back(it->first);
    return names;
}

// Each test gets its own web server on the loopback address, with the applications installed on it
// and three users in the database. Tests write rows directly through the models and then look at
// them through HTTP, so a check covers the route, the guard, the page and the stored result
// together.
class ServerPagesTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        // Stands before the base set-up, so the model is already known when that runs. Later tests
        // save rows of this model and link recorders to them.
        dynamicdns::Site::meta();  // the recorders' host names, which their pages link to
        ConfigsDbTest::SetUp();
        // A skip in the base set-up only returns from that function, so without this line the rest
        // would go on with a test that is not going to run. TearDown has to cope with the members
        // left empty here.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
        // The installers folder hangs on a setting outside the fixture, so it is pointed at this
        // test's directory here and emptied again in TearDown.
        versioning::set_media_root_for_installers(root_);
        north.name = "north";
        // Gives north its id, which the user "branch" below and many recorders in the tests need,
        // so the group has to be stored before them.
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        // The three users separate two questions. "root" is a superuser at the top of the tree,
        // "plain" has the same place without the superuser right, and "branch" has the right but
        // only sees the group north. A refusal to "plain" therefore tests the right, and one to
        // "branch" tests the scope.
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);
        branch = login_user("branch", north.id, true);

        logger_ = ht::quiet_logger("server-pages");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        // anonymous() asks the server for the port it really got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The server's own database option names a SQLite file in the temporary directory,
        // whichever engine the test's parameter selects.
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // How many statements each request sent.
        web_->app().use([](http::Request& r, const http::Next& next) {
            // The counter has to live around next(r), so that it covers what the inner handlers
            // send. The header can only be set afterwards, when the count is final. Tests compare
            // it as text between two requests.
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        // The applications and the failover pages declare their scopes anew for each test, so this
        // reset has to come before them. After them it would drop what they have just declared.
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(app());
        // The aliasing constructor with an empty owner gives a shared_ptr that points to the
        // authenticator but never deletes it. web_ stays the owner, so this pointer may only be
        // used while web_ exists.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        apps_.install_site(site);
        // The failover pages, which give a recorder's page the data restore of its failover.
        failover::declare_page_scopes();
        failover::install_pages(web_->app());
        // Comes last, after every middleware and route is in place, so that no request can meet a
        // half-built site. The tests read the port only after this.
        web_->start();
    }
    // The artifact view the recorder list reads, as the schema history makes it.
    std::string schema_key() override { return ConfigsDbTest::schema_key() + " artifact view"; }
    // The base tables come first because the view is defined over existing tables. The statements
    // depend on the engine's dialect. The longer schema key above keeps this schema apart from the
    // one of the base fixture, which has no such view.
    void build_schema() override {
        ConfigsDbTest::build_schema();
        for (const auto& sql : server_artifact_view_sql(tdb_->db->dialect()))
            tdb_->db->execute(sql);
    }
    // The server is stopped and destroyed before the base tears down the database, so no request
    // can still be using it. web_ is null when SetUp returned early, hence the check.
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        versioning::set_media_root_for_installers({});
        ConfigsDbTest::TearDown();
    }
    // Stores a user with the shared password and returns it with its id filled in. The password is
    // set before the save, otherwise the stored row would not hold it and client() could not log
    // in.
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
    // A new client on each call, with no session yet. Two clients in one test are two separate
    // visitors.
    ht::Client anonymous() { return ht::Client("127.0.0.1", *web_->http_port()); }
    // Logs in the way a browser does: the login page is fetched first because the post needs the
    // token of its form and the cookies that came with it. The check is an EXPECT because the
    // function returns a value, and gtest's ASSERT macros only work in functions returning void.
    ht::Client client(const std::string& name) {
        auto c = anonymous();
        auto login = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        EXPECT_EQ(r.status, 302) << name;
        return c;
    }
    // Confirms the action at `path` with the token of its confirmation page.
    ht::ClientResponse act(ht::Client& c, const std::string& path,
                           const std::map<std::string, std::string>& headers = {}) {
        // Fetches and posts the same path, including its query, so an undo address keeps its
        // parameters in both steps. The client does not follow redirects, so the caller gets the
        // answer of the action itself, such as a 302 with its location.
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_THAT(page.body, HasSubstr("csrfmiddlewaretoken")) << path;
        return c.post(path, form({{"csrfmiddlewaretoken", ht::csrf_field(page.body)}}),
                      "application/x-www-form-urlencoded", headers);
    }
    // The messages the next page shows (any page of the shell).
    std::string messages(ht::Client& c, const std::string& page) {
        // Cuts the page from the message list's id up to the next "</ul>" and returns an empty
        // string when the page has no list. The text stays as written in the HTML, so "<" is seen
        // as "&lt;" and "&" in a link as "&amp;".
        auto body = c.get(page).body;
        auto start = body.find("id=\"messages\"");
        if (start == std::string::npos) return "";
        return body.substr(start, body.find("</ul>", start) - start);
    }
    // Makes a configuration that is not the current one, with a media file of its own and, if
    // asked, a second secure one. The row is written directly, without the edit form and its limit
    // check, and read back so that callers hold the stored slug.
    ServerConfig saved(const Server& s, const std::string& name, bool secure = false,
                       bool recurring = false) {
        auto m = media(s, "settings of " + name);
        ServerConfig c = config(s, m, false, false, recurring);
        c.name = name;
        if (secure) c.secureMedia_id = media(s, "secure of " + name).id;
        fdb::save(c);
        return reload<ServerConfig>(c.id);
    }
    // The bytes serve both as the file's content and as the map's uuid, so maps made with
    // different bytes differ in both. The map is tied to the configuration's media and not to the
    // configuration itself. The id used in the join is there only after save_file.
    ServerMap map_of(const Server& s, const ServerConfig& c, const std::string& bytes) {
        ServerMap sm;
        sm.server_id = s.id;
        sm.uuid = bytes;
        sm.save_file(bytes);
        ServerConfigServerMapJoin j;
        j.serverMap_id = sm.id;
        j.serverConfigMedia_id = c.media_id;
        fdb::save(j);
        return sm;
    }
    // Stores the action first because the change refers to its id. The time lies one hour ahead,
    // so the change is still waiting for as long as a test runs.
    ScheduledConfigChange change_of(const Server& s, const ServerConfig& c) {
        sch::ScheduledAction a;
        a.updateType_id = 2;
        a.scheduledTime = fdb::now() + std::chrono::hours(1);
        a.username = "author";
        fdb::save(a);
        ScheduledConfigChange ch;
        ch.server_id = s.id;
        ch.scheduledAction_id = a.id;
        ch.config_id = c.id;
        fdb::save(ch);
        return ch;
    }
    // Reads the row again by its id, so a check sees what the server stored and not the copy in
    // the test. It also finds rows with a removalDate, which is how the tests check a removal.
    template <class T>
    T reload(std::int64_t id) {
        return fdb::QuerySet<T>().get("id", Value(id));
    }
    // The media row's fileData holds a path, not the content. Tests pass it to file_of to reach
    // the file on disk, or take its last part as the name inside an archive.
    std::string stored_path(std::int64_t media_id) {
        return reload<ServerConfigMedia>(media_id).fileData;
    }
    // The file stream is a temporary that closes at the end of the statement, so the content is
    // completely on disk before the next request. Binary mode keeps the bytes unchanged.
    void write_installer(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(versioning::INSTALLERS_PATH());
        std::ofstream(versioning::INSTALLERS_PATH() / name, std::ios::binary) << bytes;
    }

    // Links `s` to a version of `product` named `name`.
    void runs(const Server& s, std::int64_t product, const std::string& name) {
        // The platform is made once per test, at the first call, and shared by all versions after
        // that. Each test has a new fixture object, so the id never outlives the database rows it
        // belongs to.
        if (!platform_) {
            versioning::Platform p;
            p.name = "Linux";
            fdb::save(p);
            platform_ = p.id;
        }
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = *platform_;
        fdb::save(v);
        ServerProduct link;
        link.server_id = s.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    }
    // Stores the group first, as both kinds of member refer to its id. It does not touch the
    // spare's failover status, so a test that needs the spare standing by or in use sets that
    // itself.
    failover::FailoverGroup failover_group(const std::string& name, const Server& spare,
                                           const std::vector<Server>& protected_servers) {
        failover::FailoverGroup g;
        g.name = name;
        fdb::save(g);
        failover::FailoverGroupSpare sp;
        sp.server_id = spare.id;
        sp.failoverGroup_id = g.id;
        fdb::save(sp, {.force_insert = true});
        for (const auto& s : protected_servers) {
            failover::FailoverGroupServer m;
            m.server_id = s.id;
            m.failoverGroup_id = g.id;
            fdb::save(m);
        }
        return g;
    }
    // The names of the list's rows in their order (the cell after the status icon).
    static std::vector<std::string> row_names(const std::string& body) {
        // Goes from one row start to the next by text search. For a row with the cells
        // "<td>icon</td><td>Lobby NVR</td>" it skips past the first "</td>", finds the next "<td>"
        // and takes "Lobby NVR".
        std::vector<std::string> out;
        for (std::size_t at = body.find("<tr data-pk="); at != std::string::npos;
             at = body.find("<tr data-pk=", at + 1)) {
            // The added 4 is the length of "<td>". The name cell must therefore be written without
            // attributes, otherwise the search would move on to a later cell.
            const std::size_t a = body.find("<td>", body.find("</td>", at)) + 4;
            out.push_back(body.substr(a, body.find("</td>", a) - a));
        }
        return out;
    }
    // The row of the recorder shown as `name`.
    static std::string row_of(const std::string& body, const std::string& name) {
        // The name must be the whole text of a cell as the page shows it, for example "Spare NVR
        // (spare)" for a spare in use. From that cell the search goes back to the row's start and
        // forward to its end. An unknown name gives an empty string.
        const std::size_t at = body.find("<td>" + name + "</td>");
        if (at == std::string::npos) return "";
        const std::size_t start = body.rfind("<tr", at);
        return body.substr(start, body.find("</tr>", at) - start);
    }

    // Empty until runs() is first called in a test.
    std::optional<std::int64_t> platform_;
    organization::EnterpriseGroup north;
    organization::EnterpriseUser root, plain, branch;
    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    // Held by pointer so that TearDown can destroy the server at a chosen moment, and so that it
    // stays null in a skipped test.
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

// Walks a table of addresses with a visitor who is not logged in and with a user who is no
// superuser. Only GET requests are sent, so the removal addresses show at most their confirmation
// and no row changes between the cases.
TEST_P(ServerPagesTest, EveryPageHasItsGuard) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift");
    write_installer("zqFileInfo.txt", "manifest");
    struct Case {
        std::string path;
        const char* guard;  // "login", "super" or "none"
    };
    const Case cases[] = {
        {"/serverconfig/" + night.slug + "/", "login"},
        {"/serverconfigedit/" + night.slug, "super"},
        {"/removeconfig/" + night.slug + "/", "super"},
        {"/undodeleteconfig/" + night.slug + "/", "super"},
        {"/downloadserverconfig/" + night.slug, "super"},
        {"/remove-server/" + lobby.slug + "/", "super"},
        {"/undodeleteserver/" + std::to_string(lobby.id), "super"},
        {"/server/" + lobby.slug + "/", "login"},
        {"/servers/installers/zqFileInfo.txt", "none"},
        {"/servers/installers/zqFileInfo.txt/", "none"},
        {"/servers/", "login"},
        {"/serverdetailrefresh/" + lobby.slug + "/", "login"},
        {"/servercontenttitlerefresh/" + lobby.slug + "/", "login"},
        {"/serversrefresh/", "login"},
        {"/bulkremoveservers/", "super"},
        {"/undobulkremoveservers/?removalDate=2026-01-01%2000:00:00", "super"},
        {"/serverini/1/", "login"},
    };
    // "plain" belongs to the root group and so sees the recorder and the configuration used here.
    // What it is refused is then down to the missing superuser right and not to the scope.
    auto nobody = anonymous();
    auto user = client("plain");
    for (const auto& c : cases) {
        const std::string guard = c.guard;
        auto out = nobody.get(c.path);
        // An unguarded address needs no second look with a logged-in user, so the case ends here.
        if (guard == "none") {
            EXPECT_EQ(out.status, 200) << c.path;
            continue;
        }
        // Both "login" and "super" send an unknown visitor to the login page. Only the logged-in
        // user below tells the two guards apart. For "super" the test asks for anything but 200,
        // leaving the form of the refusal open.
        EXPECT_EQ(out.status, 302) << c.path;
        EXPECT_THAT(out.header("location"), HasSubstr("/accounts/login/")) << c.path;
        auto as_plain = user.get(c.path);
        if (guard == "login")
            EXPECT_EQ(as_plain.status, 200) << c.path;
        else
            EXPECT_NE(as_plain.status, 200) << c.path;
    }
}

TEST_P(ServerPagesTest, DetailPageShowsSavedConfigurationsOnlyAndWithinTheScope) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift");
    // The current configuration of the same recorder, as opposed to the saved ones. The detail
    // page answers 404 for it although the row exists and "root" may see the recorder.
    auto current = config(lobby, media(lobby), true);
    auto far = server("Far", north.id);
    auto other = saved(far, "Elsewhere");
    auto c = client("root");
    auto page = c.get("/serverconfig/" + night.slug + "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Night Shift"));
    EXPECT_THAT(page.body, HasSubstr("/server/" + lobby.slug + "/"));
    EXPECT_EQ(c.get("/serverconfig/" + reload<ServerConfig>(current.id).slug + "/").status, 404);
    // The current one is still edited and downloaded.
    EXPECT_EQ(c.get("/serverconfigedit/" + reload<ServerConfig>(current.id).slug).status, 200);

    // The superuser of the group north sees the configuration of "Far", which lies in that group,
    // but gets 404 for one of a recorder in the root group, just as if it did not exist.
    auto b = client("branch");
    EXPECT_EQ(b.get("/serverconfig/" + other.slug + "/").status, 200);
    EXPECT_EQ(b.get("/serverconfig/" + night.slug + "/").status, 404);
    // The download answers differently from the detail page: outside the scope it redirects and
    // leaves a message. That message is read from a page this user may open.
    auto hidden = b.get("/downloadserverconfig/" + night.slug + "?config=1");
    EXPECT_EQ(hidden.status, 302);
    EXPECT_THAT(messages(b, "/serverconfig/" + other.slug + "/"), HasSubstr(CONFIG_NOT_FOUND_TEXT));
}

TEST_P(ServerPagesTest, DownloadNamesTheArchiveAndItsMembers) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift", true);
    // The map belongs to the media of the configuration and is part of the graphics download only.
    // The first archive below therefore has two members and the second has three.
    map_of(lobby, night, "floor plan");
    auto c = client("root");
    auto out = c.get("/downloadserverconfig/" + night.slug + "?config=1");
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(out.header("content-type"), "application/zip");
    // The download name is the recorder's and the configuration's name in lower case with
    // underscores, while the member inside keeps them as written, "Lobby NVR_Night
    // Shift.settings". The header gives the name twice, the second time in the form with a
    // character set.
    EXPECT_EQ(out.header("content-disposition"),
              "attachment; filename=\"lobby_nvr_night_shift.config\"; "
              "filename*=UTF-8''lobby_nvr_night_shift.config");
    // The secure member carries the name of its stored file. That name is chosen when the file is
    // stored, so the test reads it from the media row.
    const std::string secure_name =
        std::filesystem::path(stored_path(*night.secureMedia_id)).filename().string();
    EXPECT_THAT(zip_members(out.body), ElementsAre("Lobby NVR_Night Shift.settings", secure_name));
    auto graphics = c.get("/downloadserverconfig/" + night.slug + "?graphics=1");
    ASSERT_EQ(graphics.status, 200);
    EXPECT_THAT(graphics.header("content-disposition"),
                HasSubstr("lobby_nvr_night_shift.graphics"));
    EXPECT_EQ(zip_members(graphics.body).size(), 3u);

    // Missing files: the text of the last one, no archive, back to a page of this site only.
    std::filesystem::remove(file_of(stored_path(*night.secureMedia_id)));
    // With both the secure file and the map gone, two texts could be shown. The message checked
    // below is the one about the graphics, the later of the two.
    std::filesystem::remove(
        file_of(reload<ServerMap>(fdb::objects<ServerMap>().first()->id).fileData));
    // The referer names another host, so the redirect goes to the recorder list and not to that
    // address. Further down a referer that is a plain path of this site is followed.
    auto failed = c.get("/downloadserverconfig/" + night.slug + "?graphics=1",
                        {{"referer", "http://evil.example/servers/"}});
    EXPECT_EQ(failed.status, 302);
    EXPECT_EQ(failed.header("location"), std::string(SERVER_LIST_PATH));
    EXPECT_THAT(messages(c, "/serverconfig/" + night.slug + "/"),
                HasSubstr(GRAPHICS_FILE_MISSING_TEXT));
    auto back = c.get("/downloadserverconfig/" + night.slug,
                      {{"referer", "/serverconfig/" + night.slug + "/"}});
    EXPECT_EQ(back.header("location"), "/serverconfig/" + night.slug + "/");
}

TEST_P(ServerPagesTest, RemovalPutsEveryChangeInTheUndoWhichRestoresThemWithTheirActions) {
    auto lobby = server("Lobby NVR");
    // The markup in the name is there to check that the message shows it escaped, as "&lt;b&gt;",
    // and never as a tag.
    auto night = saved(lobby, "Night <b>Shift</b>");
    auto day = saved(lobby, "Day");
    // Two changes for the same configuration, so that an undo which carried only one of them would
    // be noticed.
    auto first = change_of(lobby, night), second = change_of(lobby, night);
    auto c = client("root");
    auto out = act(c, "/removeconfig/" + night.slug + "/");
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), "/server/" + lobby.slug + "/");
    // A removal marks the scheduled change and also the action behind it. If the action stayed, a
    // push for a removed configuration would still be waiting.
    for (const auto& ch : {first, second}) {
        EXPECT_TRUE(reload<ScheduledConfigChange>(ch.id).removalDate);
        EXPECT_TRUE(reload<sch::ScheduledAction>(*ch.scheduledAction_id).removalDate);
    }
    const std::string shown = messages(c, "/serverconfig/" + day.slug + "/");
    EXPECT_THAT(shown, HasSubstr("Successfully deleted server configuation Night &lt;b&gt;Shift"));
    EXPECT_THAT(shown, Not(HasSubstr("<b>Shift")));
    const auto slug_a = reload<sch::ScheduledAction>(*first.scheduledAction_id).slug;
    const auto slug_b = reload<sch::ScheduledAction>(*second.scheduledAction_id).slug;
    // The undo address names each removed action by its slug in a repeated "schedconf" parameter.
    // This form is the one to request, while the next one, with "&amp;", is how the same address
    // stands in the page's HTML.
    const std::string undo =
        "/undodeleteconfig/" + night.slug + "/?schedconf=" + slug_a + "&schedconf=" + slug_b;
    const std::string undo_in_page =
        "/undodeleteconfig/" + night.slug + "/?schedconf=" + slug_a + "&amp;schedconf=" + slug_b;
    EXPECT_THAT(shown, HasSubstr(undo_in_page));

    // The undo goes through a confirmation and a post like the removal. It clears the removal
    // dates of the configuration, of both changes and of both actions.
    auto restored = act(c, undo);
    EXPECT_EQ(restored.status, 302);
    EXPECT_EQ(restored.header("location"), "/server/" + lobby.slug + "/");
    EXPECT_FALSE(reload<ServerConfig>(night.id).removalDate);
    for (const auto& ch : {first, second}) {
        EXPECT_FALSE(reload<ScheduledConfigChange>(ch.id).removalDate);
        EXPECT_FALSE(reload<sch::ScheduledAction>(*ch.scheduledAction_id).removalDate);
    }

    // An undo that finds nothing goes to the list with its warning.
    auto again = act(c, undo);
    // The same undo a second time has nothing left to restore. Its confirmation page still opens,
    // as act() checks, and only the post ends at the list instead of the recorder's page.
    EXPECT_EQ(again.header("location"), std::string(SERVER_LIST_PATH));
    EXPECT_THAT(messages(c, "/serverconfig/" + day.slug + "/"), HasSubstr(CONFIG_UNDO_FAILURE));
}

TEST_P(ServerPagesTest, EditKeepsThePermanentStateAndRefusesANewPermanentFileAtTheLimit) {
    auto lobby = server("Lobby NVR");
    auto root_group = reload<organization::EnterpriseGroup>(organization::ROOT_GROUP_ID);
    // The limit of 2 is filled by "Kept" and "Also kept". "Nightly" is a recurring save and does
    // not count, so the group is exactly at its limit and one more permanent file would be the
    // third.
    root_group.maxServerConfigs = 2;
    fdb::save(root_group);
    auto kept = saved(lobby, "Kept");
    saved(lobby, "Also kept");
    auto recurring = saved(lobby, "Nightly", false, true);
    auto c = client("root");

    // Sends the edit form as a browser would: an unticked box is left out of the body altogether,
    // so its absence means "not permanent". The page is fetched each time for a token.
    auto edit = [&](const ServerConfig& cfg, const std::string& name, bool permanent) {
        const std::string path = "/serverconfigedit/" + cfg.slug;
        auto page = c.get(path);
        std::vector<std::pair<std::string, std::string>> fields = {
            {"name", name},
            {"additionalData", "notes"},
            {"csrfmiddlewaretoken", ht::csrf_field(page.body)}};
        if (permanent) fields.emplace_back(MAKE_PERMANENT_FIELD, "on");
        return c.post(path, form(fields));
    };
    // The box starts as the stored state.
    auto box_ticked = [&](const ServerConfig& cfg) {
        // Finds the tag around the field's name by going back to "<" and forward to ">", then
        // looks for "checked" in that tag alone. The order of the attributes does not matter this
        // way, and another ticked box on the page cannot be mistaken for this one.
        const std::string body = c.get("/serverconfigedit/" + cfg.slug).body;
        EXPECT_THAT(body, HasSubstr(MAKE_PERMANENT_LABEL));
        const auto at = body.find(std::string("name=\"") + MAKE_PERMANENT_FIELD + "\"");
        EXPECT_NE(at, std::string::npos);
        const auto open = body.rfind('<', at);
        const std::string tag = body.substr(open, body.find('>', at) - open);
        return tag.find("checked") != std::string::npos;
    };
    EXPECT_TRUE(box_ticked(kept));
    EXPECT_FALSE(box_ticked(recurring));

    // At the limit a permanent file stays permanent through an edit of its name.
    auto out = edit(kept, "Kept renamed", true);
    // The file being edited is itself one of the two counted, so a plain count against the limit
    // would refuse this edit. The address still uses the old slug, which a new name does not
    // change.
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), "/serverconfig/" + kept.slug + "/");
    EXPECT_EQ(reload<ServerConfig>(kept.id).name, "Kept renamed");
    EXPECT_FALSE(reload<ServerConfig>(kept.id).recurringSave);

    // A recurring save made permanent at the limit is refused and nothing is stored.
    auto refused = edit(recurring, "Nightly renamed", true);
    // A refusal shows the form again with status 200, where a stored edit answers 302. The new
    // name is dropped along with the permanent state, so an edit is stored whole or not at all.
    EXPECT_EQ(refused.status, 200);
    EXPECT_THAT(refused.body, HasSubstr("Max number of saved server configurations reached"));
    EXPECT_EQ(reload<ServerConfig>(recurring.id).name, "Nightly");
    EXPECT_TRUE(reload<ServerConfig>(recurring.id).recurringSave);

    // Unticked, a permanent file becomes a recurring save.
    EXPECT_EQ(edit(kept, "Kept", false).status, 302);
    EXPECT_TRUE(reload<ServerConfig>(kept.id).recurringSave);
}

TEST_P(ServerPagesTest, RemovingTheLastRecorderOfAGatewayAndTheUndo) {
    webservice::Webservice w;
    w.address = "https://gateway.example";
    w.webserviceStatus_id = 1;
    fdb::save(w);
    // The angle brackets test how the name appears in the message further down, where it is
    // expected as "LobbyNVR", without the brackets and the space.
    auto lobby = server("Lobby <NVR>");
    lobby.webservice_id = w.id;
    // This is the only recorder of the gateway, so its removal also marks the gateway as removed,
    // and the undo has to bring both back.
    lobby.save();
    auto c = client("root");
    auto out = act(c, "/remove-server/" + lobby.slug + "/");
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), std::string(SERVER_LIST_PATH));
    EXPECT_TRUE(reload<Server>(lobby.id).removalDate);
    EXPECT_TRUE(reload<webservice::Webservice>(w.id).removalDate);
    // Made only to have a page on which the messages can be read. It has no gateway and so does
    // not affect the checks.
    auto other = saved(server("other"), "x");
    const std::string shown = messages(c, "/serverconfig/" + other.slug + "/");
    EXPECT_THAT(shown, HasSubstr("Successfully deleted server LobbyNVR"));
    EXPECT_THAT(shown, HasSubstr("/undodeleteserver/" + std::to_string(lobby.id)));

    auto undone = act(c, "/undodeleteserver/" + std::to_string(lobby.id));
    // The undo leads to the page of the restored recorder, while the removal led to the list,
    // since a removed recorder has no page to return to.
    EXPECT_EQ(undone.header("location"), "/server/" + lobby.slug + "/");
    EXPECT_FALSE(reload<Server>(lobby.id).removalDate);
    EXPECT_FALSE(reload<webservice::Webservice>(w.id).removalDate);
}

TEST_P(ServerPagesTest, AFailedRemovalGoesBackToAPageOfThisSiteOnly) {
    auto c = client("root");
    auto lobby = server("Lobby");
    // A confirmation page is shown even for an unknown recorder. Its token is used for all the
    // posts below, which differ only in their referer.
    auto page = c.get("/remove-server/unknown-slug/");
    const std::string token = ht::csrf_field(page.body);
    struct Case {
        std::string referer, location;
    };
    // Only a path of this site is followed. "//evil.example/" begins with a slash like a path, but
    // a browser reads it as another host, so it counts as foreign. A missing header also leads to
    // the list.
    const Case cases[] = {
        {"https://evil.example/servers/?x=1", SERVER_LIST_PATH},
        {"", SERVER_LIST_PATH},
        {"//evil.example/", SERVER_LIST_PATH},
        // A browser's whole address of this very site is not followed either.
        {"http://127.0.0.1:" + std::to_string(*web_->http_port()) + "/server/" + lobby.slug + "/",
         SERVER_LIST_PATH},
        {"/serverconfig/abc/", "/serverconfig/abc/"},
    };
    for (const auto& k : cases) {
        std::map<std::string, std::string> headers;
        // The empty entry stands for a request without the header, not for one with an empty
        // value.
        if (!k.referer.empty()) headers["referer"] = k.referer;
        auto out = c.post("/remove-server/unknown-slug/", form({{"csrfmiddlewaretoken", token}}),
                          "application/x-www-form-urlencoded", headers);
        EXPECT_EQ(out.status, 302) << k.referer;
        EXPECT_EQ(out.header("location"), k.location) << k.referer;
    }
    // A failover member is refused with the forbidden page.
    failover::FailoverGroup group;
    group.name = "G";
    fdb::save(group);
    failover::FailoverGroupSpare member;
    member.server_id = lobby.id;
    member.failoverGroup_id = group.id;
    fdb::save(member, {.force_insert = true});
    // The confirmation still opens for a spare of a group, and the refusal comes with the post.
    // The recorder must be left without a removal date.
    EXPECT_EQ(act(c, "/remove-server/" + lobby.slug + "/").status, 403);
    EXPECT_FALSE(reload<Server>(lobby.id).removalDate);
}

TEST_P(ServerPagesTest, RecorderPageShowsItsTextsAndConfigurationsToThoseWhoSeeIt) {
    auto small = server("Small");
    // One byte less than 1 GB: 1073741823 / 1024 / 1024 is just under 1024 and is rounded to
    // "1024.00MB". The unit is chosen before the rounding, so only the full 1073741824 of the
    // other recorder becomes "1.00GB".
    small.memoryTotal = 1073741823;
    // The column holds a JSON list as text. The page shows its entries joined by a comma.
    small.processors = R"(["Xeon A", "Xeon B"])";
    small.save();
    auto big = server("Big");
    big.memoryTotal = 1073741824;
    big.save();
    // Six saved configurations and one current make seven rows. The pager must say "of 6", which
    // shows that the current one is left out of the count and not just hidden.
    for (int i = 0; i < 6; ++i) saved(small, "cfg" + std::to_string(i));
    config(small, media(small), true);
    auto c = client("root");
    // The e-mails link to the recorder through the same path as the page's route.
    EXPECT_EQ(server_page_path(small.slug), web_->app().reverse("serverdetail", {small.slug}));
    auto page = c.get(server_page_path(small.slug));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(">1024.00MB<"));
    EXPECT_THAT(page.body, HasSubstr(">Xeon A,Xeon B<"));
    // Five configurations a page, the current one left out.
    EXPECT_THAT(page.body, HasSubstr("1 to 5 of 6"));
    EXPECT_THAT(page.body, HasSubstr("id=\"remove-server\""));
    EXPECT_THAT(c.get("/server/" + big.slug + "/").body, HasSubstr(">1.00GB<"));

    // Host names link with "http://" in front unless they carry a scheme already.
    struct Case {
        std::string domain, link;
    };
    const Case hosts[] = {{"nvr1.example.net", "http://nvr1.example.net"},
                          {"https://nvr2.example.net", "https://nvr2.example.net"}};
    for (const auto& h : hosts) {
        dynamicdns::Site site;
        site.domain = h.domain;
        site.name = h.domain;
        fdb::save(site);
        // The same recorder is linked to each host name in turn, so each request must show the
        // newly stored one.
        big.hostname_id = site.id;
        big.save();
        EXPECT_THAT(c.get("/server/" + big.slug + "/").body,
                    HasSubstr("id=\"hostname-link\" href=\"" + h.link + "\""))
            << h.domain;
    }

    // A spare of a failover group is open to every logged-in user; other recorders outside the
    // user's groups and removed ones are not.
    auto spare = server("Spare", north.id);
    auto hidden = server("Hidden", north.id);
    failover::FailoverGroup group;
    group.name = "G";
    fdb::save(group);
    failover::FailoverGroupSpare member;
    member.server_id = spare.id;
    member.failoverGroup_id = group.id;
    fdb::save(member, {.force_insert = true});
    auto gone = server("Gone");
    gone.removalDate = fdb::now();
    gone.save();
    auto user = client("plain");
    auto branch_user = client("branch");
    EXPECT_EQ(branch_user.get("/server/" + small.slug + "/").status, 404);
    EXPECT_EQ(branch_user.get("/server/" + hidden.slug + "/").status, 200);
    auto shown = user.get("/server/" + spare.slug + "/");
    EXPECT_EQ(shown.status, 200);
    // The page of a spare opens for a user who is no superuser, but without the control that
    // removes the recorder.
    EXPECT_THAT(shown.body, Not(HasSubstr("id=\"remove-server\"")));
    // A removed recorder has no page even for the superuser of the root group, so the cause is the
    // removal and not the scope.
    EXPECT_EQ(c.get("/server/" + gone.slug + "/").status, 404);
}

// Measures each page with few rows and again with many. A page that sends one query per
// configuration, map, change or event would show a higher count the second time.
TEST_P(ServerPagesTest, PagesSendAsManyStatementsWhateverTheRowsBehindThem) {
    auto lobby = server("Lobby");
    auto first = saved(lobby, "first");
    auto c = client("root");
    auto statements = [&](const std::string& path) {
        auto out = c.get(path);
        EXPECT_EQ(out.status, 200) << path;
        return out.header("x-statements");
    };
    // Each round adds one row of every kind the pages read, all for the same recorder, so a loop
    // over any of them would show. Names repeat between the two calls, "cfg0" for example.
    auto grow = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto cfg = saved(lobby, "cfg" + std::to_string(i));
            map_of(lobby, cfg, "map" + std::to_string(i));
            change_of(lobby, cfg);
            event(lobby, 10000, fdb::now());
        }
    };
    const std::string paths[] = {"/server/" + lobby.slug + "/", "/serverconfig/" + first.slug + "/",
                                 "/serverconfigedit/" + first.slug};
    grow(2);
    // The counter sees what the page sends, and the session's user from the second request on,
    // when it goes with the page's statements: the counts compared are of such requests.
    for (const auto& p : paths) statements(p);
    std::vector<std::string> few;
    for (const auto& p : paths) few.push_back(statements(p));
    // Brings the added rows from 2 to 22 of each kind. The counts must be equal to the earlier
    // ones, not just close, whatever their actual number is.
    grow(20);
    for (std::size_t i = 0; i < std::size(paths); ++i)
        EXPECT_EQ(statements(paths[i]), few[i]) << paths[i];
}

TEST_P(ServerPagesTest, InstallersAreRegularFilesOfTheFolderOnly) {
    write_installer("zqFileInfo.txt", "manifest text");
    write_installer("client-1.2.exe", "MZ binary");
    std::filesystem::create_directories(versioning::INSTALLERS_PATH() / "sub");
    // A file outside the installers folder, reachable only through the link made next. The link
    // lies inside the folder, but it is no regular file of it and must be answered like a missing
    // one.
    std::ofstream(root_ / "outside.txt") << "secret";
    std::filesystem::create_symlink(root_ / "outside.txt",
                                    versioning::INSTALLERS_PATH() / "link.txt");
    auto c = anonymous();
    struct Case {
        std::string name, body;
    };
    // A name that cannot be served is answered with status 200 and a text naming it, so the body
    // and not the status tells the cases apart. The two dot names and the subfolder exist on disk
    // but are no files.
    const Case cases[] = {
        {"zqFileInfo.txt", "manifest text"},
        {"client-1.2.exe", "MZ binary"},
        {"..", "File .. not found"},
        {".", "File . not found"},
        {"sub", "File sub not found"},
        {"link.txt", "File link.txt not found"},
        {"missing.exe", "File missing.exe not found"},
    };
    // Each name is asked for with and without a closing slash, and both addresses must give the
    // same answer.
    for (const auto& k : cases)
        for (const std::string slash : {"", "/"}) {
            auto out = c.get("/servers/installers/" + k.name + slash);
            EXPECT_EQ(out.status, 200) << k.name;
            EXPECT_EQ(out.body, k.body) << k.name;
        }
}

TEST_P(ServerPagesTest, TitleBarAndPartialFollowTheFailoverRoleAndTheScope) {
    auto spare = server("Spare NVR");
    auto guarded = server("Guarded NVR");
    // "Spare NVR" protects and "Guarded NVR" is protected. The flags of the title bar depend on
    // this role, so the same question is put to both recorders.
    failover_group("Night group", spare, {guarded});
    spare.failoverStatus_id = 3;  // standing by
    spare.save();
    auto r = client("root");
    // The body is parsed only after a 200, since parsing an error page as JSON would throw and end
    // the test. Otherwise an empty JSON value comes back, and the comparisons after it fail with
    // readable output.
    auto title = [&](ht::Client& c, const Server& s) {
        auto out = c.get("/servercontenttitlerefresh/" + s.slug + "/");
        EXPECT_EQ(out.status, 200) << s.name;
        return out.status == 200 ? nlohmann::json::parse(out.body) : nlohmann::json();
    };
    auto guarded_bar = title(r, guarded);
    EXPECT_EQ(guarded_bar["servername"], "Guarded NVR");
    EXPECT_EQ(guarded_bar["serverid"], guarded.id);
    EXPECT_EQ(guarded_bar["show_failover"], true);
    // True only because the spare of this group has the standing-by status set above. With the
    // other status further down, the same recorder gets false although the group has not changed.
    EXPECT_EQ(guarded_bar["spares_available"], true);
    EXPECT_EQ(guarded_bar["show_failback"], false);
    EXPECT_EQ(guarded_bar["active_failover"], false);
    auto spare_bar = title(r, spare);
    EXPECT_EQ(spare_bar["servername"], "Spare NVR");
    EXPECT_EQ(spare_bar["show_failover"], false) << "a spare protects, it is not protected";
    EXPECT_EQ(spare_bar["spares_available"], false);

    // Without a standing-by spare nothing can take over.
    spare.failoverStatus_id = 5;
    spare.save();
    EXPECT_EQ(title(r, guarded)["spares_available"], false);
    // The spare's shown name gets the addition "(spare)" with this status, while it had none when
    // standing by.
    EXPECT_EQ(title(r, spare)["servername"], "Spare NVR (spare)");
    auto p = client("plain");
    EXPECT_EQ(title(p, guarded)["show_failover"], false) << "not a superuser";

    auto part = r.get("/serverdetailrefresh/" + guarded.slug + "/");
    EXPECT_EQ(part.status, 200);
    EXPECT_THAT(part.body, HasSubstr("id=\"server-health\""));
    // The refresh answers with a piece of the page and not a whole document, as it is put into a
    // page already open. The full page must contain the address of that refresh.
    EXPECT_THAT(part.body, Not(HasSubstr("<html")));
    EXPECT_THAT(r.get("/server/" + guarded.slug + "/").body,
                HasSubstr("/serverdetailrefresh/" + guarded.slug + "/"));
    // Out of the user's scope: as if there were no such recorder.
    auto b = client("branch");
    EXPECT_EQ(b.get("/serverdetailrefresh/" + guarded.slug + "/").status, 404);
    EXPECT_EQ(b.get("/servercontenttitlerefresh/" + guarded.slug + "/").status, 404);
}

TEST_P(ServerPagesTest, RecorderPageNamesTheNextWaitingChangeOfEachKind) {
    auto lobby = server("Lobby NVR");
    auto c = client("root");
    // Returns the text of the "next-scheduled" part up to the end of its list. If the page lacks
    // that part, the result is empty and the checks for "None" fail as well, so a missing part is
    // not taken for "nothing planned".
    auto scheduled = [&] {
        auto body = c.get("/serverdetailrefresh/" + lobby.slug + "/").body;
        const std::size_t at = body.find("id=\"next-scheduled\"");
        return at == std::string::npos ? std::string()
                                       : body.substr(at, body.find("</dl>", at) - at);
    };
    EXPECT_THAT(scheduled(), HasSubstr("None"));
    auto change = change_of(lobby, saved(lobby, "Night Shift"));
    EXPECT_THAT(scheduled(), HasSubstr("Configuration change"));
    EXPECT_THAT(scheduled(), Not(HasSubstr("None")));
    // One that no longer waits (running, done, failed) is not the next one.
    auto action = reload<sch::ScheduledAction>(*change.scheduledAction_id);
    // Only the action's status changes. The change row itself and its time, still ahead, stay as
    // they were, so the status alone takes it off the page.
    action.status_id = 2;
    fdb::save(action);
    EXPECT_THAT(scheduled(), HasSubstr("None"));
}

TEST_P(ServerPagesTest, RecorderChartCountsEventsByHour) {
    auto lobby = server("Lobby NVR");
    auto c = client("root");
    // Takes the value of the chart attribute up to its closing quote. The points are checked as
    // text, each ending in "]" with its count in front, such as ",6]".
    auto chart = [&] {
        auto body = c.get("/server/" + lobby.slug + "/").body;
        const std::string mark = "data-chart=\"";
        const std::size_t at = body.find(mark);
        if (at == std::string::npos) return std::string();
        return body.substr(at + mark.size(), body.find('"', at + mark.size()) - at - mark.size());
    };
    const std::string quiet = chart();
    // The number of closing brackets is the same here and after the events are added. An hour
    // without events thus keeps its place in the chart instead of being left out.
    EXPECT_EQ(std::count(quiet.begin(), quiet.end(), ']'), 24) << quiet;
    EXPECT_EQ(quiet.find(",1]"), std::string::npos) << quiet;
    // An event with a count adds it; one counted 0 adds 1; both start within one hour.
    const auto start = std::chrono::floor<std::chrono::hours>(fdb::now()) - std::chrono::hours(30) +
                       std::chrono::minutes(10);
    // The start is rounded down to the hour before 10 minutes are added, so the second event, one
    // second later, is always in the same hour. At 14:37 the rounding gives 14:00, 30 hours
    // earlier is 08:00 of the day before, and the events start at 08:10:00 and 08:10:01.
    auto counted = event(lobby, 10000, start);
    counted.countInDuration = 5;
    counted.save();
    event(lobby, 10000, start + std::chrono::seconds(1));
    const std::string busy = chart();
    EXPECT_EQ(std::count(busy.begin(), busy.end(), ']'), 24) << busy;
    // The first event counts 5 and the second, without a count, counts 1, so their hour shows 6. A
    // point ending in ",5]" would mean that the second event was lost or put in another hour.
    EXPECT_NE(busy.find(",6]"), std::string::npos) << busy;
    EXPECT_EQ(busy.find(",5]"), std::string::npos) << busy;
}

// Every column of the recorder list shown, as the address asks.
std::string all_columns() {
    // The columns come from the list's own table definition, so a column added there is covered by
    // the tests that use this without a change here. The result has the form
    // "show_a=on&show_b=on".
    std::string q;
    for (const auto& c : server_list_preferences()->table().columns)
        q += (q.empty() ? "" : "&") + std::string("show_") + c.name + "=on";
    return q;
}

TEST_P(ServerPagesTest, ServerListShowsItsCellsFromOneRowQuery) {
    auto spare = server("Spare NVR");
    auto guarded = server("Guarded NVR");
    auto alone = server("Alone NVR");
    auto hidden = server("Hidden NVR", north.id);
    // The spare and the protected recorder must both show the group's name although they belong to
    // it through different tables.
    failover_group("Night group", spare, {guarded});
    spare.failoverStatus_id = 5;
    spare.save();
    runs(guarded, versioning::ZQ_SERVER, "10.2.0.1");
    runs(alone, versioning::ZQ_SERVER, "9.12.0.1");
    // This version belongs to another product, so the spare must be treated like a recorder
    // without a version when the list is sorted by it.
    runs(spare, versioning::ZQ_WEB, "1.0.0.0");  // no recorder software version
    webservice::Webservice w;
    w.address = "https://gateway.example";
    w.webserviceStatus_id = 1;
    fdb::save(w);
    alone.webservice_id = w.id;
    alone.save();

    auto c = client("branch");  // a superuser of the group "north" sees its recorders only
    auto own = c.get("/servers/");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_THAT(row_names(own.body), ElementsAre("Hidden NVR"));

    auto r = client("root");
    auto page = r.get("/servers/?" + all_columns());
    ASSERT_EQ(page.status, 200);
    // Without a sort in the address the rows come by name. The spare's status set above adds
    // "(spare)" to its name.
    EXPECT_THAT(row_names(page.body),
                ElementsAre("Alone NVR", "Guarded NVR", "Hidden NVR", "Spare NVR (spare)"));
    EXPECT_THAT(row_of(page.body, "Spare NVR (spare)"), HasSubstr("<td>Night group</td>"));
    EXPECT_THAT(row_of(page.body, "Guarded NVR"), HasSubstr("<td>Night group</td>"));
    EXPECT_THAT(row_of(page.body, "Guarded NVR"), HasSubstr("<td>10.2.0.1</td>"));
    EXPECT_THAT(row_of(page.body, "Alone NVR"), Not(HasSubstr("Night group")));
    EXPECT_THAT(row_of(page.body, "Alone NVR"), HasSubstr("<td>https://gateway.example</td>"));
    EXPECT_THAT(row_of(page.body, "Alone NVR"), HasSubstr("<td>None</td>"))
        << "a recorder without a host name";

    // Numeric version order, both ways; recorders without a version count as 0 (their tie
    // goes by key).
    EXPECT_THAT(row_names(r.get("/servers/?sort=productVersions_name").body),
                ElementsAre("Spare NVR (spare)", "Hidden NVR", "Alone NVR", "Guarded NVR"));
    EXPECT_THAT(row_names(r.get("/servers/?sort=-productVersions_name").body),
                ElementsAre("Guarded NVR", "Alone NVR", "Spare NVR (spare)", "Hidden NVR"));

    // Filters of the address: the status multi-select, the version and the failover group.
    alone.serverStatus_id = 3;
    alone.save();
    // The filter takes several ids separated by commas and matches any of them. No recorder here
    // has the status 1000, so the one with status 3 is found through the first id.
    const auto connected = r.get("/servers/?serverStatus_name_ms_filter=3,1000").body;
    EXPECT_THAT(row_names(connected), ElementsAre("Alone NVR"));
    // The status column names the status; its filter takes the ids.
    EXPECT_THAT(row_of(connected, "Alone NVR"), HasSubstr("<td>Connected</td>"));
    EXPECT_THAT(row_names(r.get("/servers/?productVersions_name_filter=9.12").body),
                ElementsAre("Alone NVR"));
    EXPECT_THAT(row_names(r.get("/servers/?failovergroupName_filter=night").body),
                ElementsAre("Guarded NVR", "Spare NVR (spare)"));
}

TEST_P(ServerPagesTest, ServerListKeepsPreferencesThatTheAddressOverrides) {
    server("Lobby NVR");
    server("Dock NVR");
    auto prefs = server_list_preferences();
    // The preferences are kept per user, under the user's id as text. They are stored here before
    // the login, so the first visit to the list already finds them.
    auto stored = prefs->get_or_create(std::to_string(root.id));
    stored.values["name_filter"] = Value(std::string("lobby"));
    prefs->save(stored);
    auto r = client("root");
    // The main menu leads to the list.
    EXPECT_THAT(r.get("/server/" + fdb::objects<Server>().first()->slug + "/").body,
                HasSubstr("id=\"menu-servers\""));
    EXPECT_THAT(row_names(r.get("/servers/").body), ElementsAre("Lobby NVR"));
    // The filter in the address replaces the stored one for this request. With both applied
    // together the list would be empty, since no name holds "lobby" and "dock".
    EXPECT_THAT(row_names(r.get("/servers/?name_filter=dock").body), ElementsAre("Dock NVR"));
    EXPECT_THAT(row_names(r.get("/servers/").body), ElementsAre("Lobby NVR"))
        << "the address's filter is not stored";
    // A sort asked for is remembered.
    stored.values["name_filter"] = Value(std::string("NVR"));
    // The filter is widened to match both recorders, otherwise one row would be left and the order
    // could not be seen.
    prefs->save(stored);
    // The answer is not needed, only the stored sort it leaves behind. The next visit names no
    // sort and must still list in descending order, "Lobby NVR" before "Dock NVR".
    r.get("/servers/?sort=-name");
    EXPECT_THAT(row_names(r.get("/servers/").body), ElementsAre("Lobby NVR", "Dock NVR"));
    EXPECT_THAT(r.get("/serversrefresh/").body, HasSubstr("Lobby NVR"));
}

TEST_P(ServerPagesTest, ServerListCsvWithAndWithoutTheStatusColumn) {
    server("Lobby NVR");
    auto r = client("root");
    struct Case {
        std::string value;
        bool status;
    };
    // The parameter's value decides about the status column: "csv" leaves it out, and the two
    // other values keep it.
    for (const Case& c : {Case{"servers", true}, Case{"csv", false}, Case{"1", true}}) {
        auto out = r.get("/servers/?servers=" + c.value);
        ASSERT_EQ(out.status, 200) << c.value;
        EXPECT_THAT(out.header("content-type"), HasSubstr("text/csv")) << c.value;
        // Only the first line is searched for the column names, so a value in a later row cannot
        // stand in for a heading.
        const std::string head = out.body.substr(0, out.body.find("\r\n"));
        EXPECT_THAT(head, HasSubstr("server name")) << c.value;
        if (c.status)
            EXPECT_THAT(head, HasSubstr("health status")) << c.value;
        else
            EXPECT_THAT(head, Not(HasSubstr("health status"))) << c.value;
        EXPECT_THAT(out.body, HasSubstr("Lobby NVR")) << c.value;
    }
}

TEST_P(ServerPagesTest, BulkRemovalLeavesFailoverMembersAndItsUndoRestoresWebServices) {
    auto spare = server("Spare NVR");
    auto guarded = server("Guarded NVR");
    auto lobby = server("Lobby NVR");
    auto dock = server("Dock NVR");
    auto kept = server("Kept");
    // Two of the four recorders that match the filter below become failover members and must
    // survive the bulk removal. "Kept" is in no group and is left alone only because the filter
    // does not match it.
    failover_group("Night group", spare, {guarded});
    webservice::Webservice w;
    w.address = "https://gateway.example";
    w.webserviceStatus_id = 1;
    fdb::save(w);
    lobby.webservice_id = w.id;
    lobby.save();
    // The gateway went with its last recorder before (the single removal's rule).
    w.removalDate = fdb::now();
    // Saved again on the same row after the recorder was linked to it. The undo must therefore
    // restore a gateway that was removed before this bulk removal began.
    fdb::save(w);

    auto r = client("root");
    // The filter in the address decides which recorders are removed, and act() keeps it for both
    // the confirmation and the post. It matches four of the five recorders.
    auto out = act(r, "/bulkremoveservers/?name_filter=NVR");
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), std::string(SERVER_LIST_PATH));
    EXPECT_TRUE(reload<Server>(lobby.id).removalDate);
    EXPECT_TRUE(reload<Server>(dock.id).removalDate);
    EXPECT_FALSE(reload<Server>(spare.id).removalDate);
    EXPECT_FALSE(reload<Server>(guarded.id).removalDate);
    EXPECT_FALSE(reload<Server>(kept.id).removalDate) << "outside the filters";
    const std::string shown = messages(r, "/servers/");
    // The count covers the recorders really removed, 2 of the 4 matched. The second message tells
    // of the failover members that were left.
    EXPECT_THAT(shown, HasSubstr("Successfully deleted 2 items"));
    EXPECT_THAT(shown, HasSubstr("There was a conflict deleting some displayed items"));
    const std::size_t link = shown.find("/undobulkremoveservers/?");
    ASSERT_NE(link, std::string::npos);
    // The undo address is taken from the message because the test cannot know its parameters
    // beforehand. Cut from HTML, it still has "&amp;" between them, which a browser would turn
    // back into "&" and which is replaced here by hand.
    std::string undo = shown.substr(link, shown.find('"', link) - link);
    for (std::size_t at; (at = undo.find("&amp;")) != std::string::npos;) undo.replace(at, 5, "&");

    auto undone = act(r, undo);
    EXPECT_EQ(undone.status, 302);
    EXPECT_EQ(undone.header("location"), std::string(SERVER_LIST_PATH));
    EXPECT_FALSE(reload<Server>(lobby.id).removalDate);
    EXPECT_FALSE(reload<Server>(dock.id).removalDate);
    EXPECT_FALSE(reload<webservice::Webservice>(w.id).removalDate);
}

TEST_P(ServerPagesTest, ServerListSendsAsManyStatementsWhateverItsRows) {
    auto r = client("root");
    const std::string path = "/servers/?" + all_columns();
    auto grow = [&](int n) {
        // Static, so the numbering goes on from one call to the next and the names of the second
        // batch do not repeat those of the first. The version uses the number after the increment:
        // "nvr0" gets 1.2.3.1.
        static int made = 0;
        for (int i = 0; i < n; ++i) {
            auto s = server("nvr" + std::to_string(made++));
            runs(s, versioning::ZQ_SERVER, "1.2.3." + std::to_string(made));
            saved(s, "cfg");
        }
    };
    grow(2);
    r.get(path + "&p=100");  // the user's preferences are stored by the first visit
    auto few = r.get(path + "&p=100");
    ASSERT_EQ(few.status, 200);
    grow(20);
    auto many = r.get(path + "&p=100");
    ASSERT_EQ(many.status, 200);
    // Shows that the second answer really holds all 2 + 20 rows. If the list had been cut to a
    // shorter page, equal statement counts would prove little.
    EXPECT_EQ(row_names(many.body).size(), 22u);
    EXPECT_EQ(many.header("x-statements"), few.header("x-statements"));
}

TEST_P(ServerPagesTest, ServerListDownloadHoldsTheVisibleRecordersOfTheGroupAndItsSubgroups) {
    // The groups form a chain of three, root, north and inner, with one recorder in each. A
    // download for north must reach down to "inner" but not up to "Top".
    organization::EnterpriseGroup inner;
    inner.name = "inner";
    organization::insert_group(inner, north.id);
    server("Top");
    server("North A", north.id);
    server("Inner B", inner.id);
    auto gone = server("Gone", north.id);
    gone.removalDate = fdb::now();
    gone.save();
    // The addresses of the recorders in the deciphered download, in file order.
    auto addresses = [](const std::string& body) {
        std::istringstream in(body);
        std::vector<std::string> out;
        for (const auto& s : parse_ini_stream(in)) out.push_back(s.address);
        return out;
    };
    // The reader stores the passwords it reads enciphered.
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
    // Clears the variable in a destructor, so it is also removed when a failed ASSERT leaves the
    // test early. Otherwise the later tests of the same process would run with this key.
    struct Unset {
        ~Unset() { ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY"); }
    } unset;
    auto nobody = anonymous();
    const std::string north_path = "/serverini/" + std::to_string(north.id) + "/";
    EXPECT_EQ(nobody.get(north_path).status, 302);

    // Both users get the same file for the same group: the address decides about the content, and
    // the user only about the access. The removed "Gone" is missing from it.
    for (const char* who : {"root", "branch"}) {
        auto c = client(who);
        auto out = c.get(north_path);
        ASSERT_EQ(out.status, 200) << who;
        EXPECT_THAT(out.header("content-type"), HasSubstr("text/ini"));
        EXPECT_EQ(out.header("content-disposition"), "attachment; filename=\"north.ini\"");
        EXPECT_THAT(addresses(out.body), ElementsAre("Inner B.example", "North A.example")) << who;
    }
    auto top =
        client("root").get("/serverini/" + std::to_string(organization::ROOT_GROUP_ID) + "/");
    ASSERT_EQ(top.status, 200);
    EXPECT_THAT(addresses(top.body),
                ElementsAre("Inner B.example", "North A.example", "Top.example"));

    // The root group lies outside the branch user's tree; no group has the other keys.
    auto b = client("branch");
    // Group 1 exists but is out of this user's reach, the others are unknown or no whole positive
    // number. All get the same 404, so the answer does not tell which groups exist.
    for (const char* key : {"1", "abc", "99999", "1.5", "-1"})
        EXPECT_EQ(b.get("/serverini/" + std::string(key) + "/").status, 404) << key;
}

TEST_P(ServerPagesTest, RecorderPageShowsItsImagesAndTheSparesStandingBy) {
    auto lobby = server("Lobby");
    ServerImage image;
    image.server_id = lobby.id;
    image.imagePath = generate_server_image_file_name("front.png");
    // The page carries the image inside its own HTML. These four bytes become eight base64
    // characters: the first three give "iVBO", and the last one gives "Rw" with two signs of
    // padding.
    image.imageData = fdb::Blob{0x89, 'P', 'N', 'G'};
    fdb::save(image);
    auto c = client("root");
    auto page = c.get("/server/" + lobby.slug + "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("src=\"data:image;base64,iVBORw==\""));

    // A protected recorder lists the spares of its group that stand by, and may fail over to
    // them; a spare in use is left out.
    auto spare = server("Standby");
    auto busy = server("Busy");
    auto group = failover_group("G", spare, {lobby});
    failover::FailoverGroupSpare other;
    other.server_id = busy.id;
    other.failoverGroup_id = group.id;
    fdb::save(other, {.force_insert = true});
    std::int64_t standby = 0, in_use = 0;
    // The status ids are looked up by name, so the test does not depend on their numbers. Without
    // a standing-by status the ASSERT below ends the test, because the rest would mean nothing.
    for (const auto& st : failover::FAILOVER_STATUSES().values()) {
        if (st.name == "Spare Standby") standby = st.id;
        if (st.name == "Spare In Use") in_use = st.id;
    }
    ASSERT_NE(standby, 0);
    spare.failoverStatus_id = standby;
    spare.save();
    // If no status has the name looked for, any id other than the standing-by one will do, since
    // the page only has to tell the spare that stands by from one that does not.
    busy.failoverStatus_id = in_use ? in_use : standby + 1;
    busy.save();
    page = c.get("/server/" + lobby.slug + "/");
    EXPECT_THAT(page.body, HasSubstr("<a href=\"/server/" + spare.slug + "/\">Standby</a>"));
    EXPECT_THAT(page.body, Not(HasSubstr(">Busy</a>")));
    EXPECT_THAT(page.body, HasSubstr("id=\"may-fail-over\""));
    // Not for a user who is no superuser.
    EXPECT_THAT(client("plain").get("/server/" + lobby.slug + "/").body,
                Not(HasSubstr("id=\"may-fail-over\"")));
}

TEST_P(ServerPagesTest, RecorderPageShowsTheDataRestoreOfItsActiveFailover) {
    auto spare = server("Spare");
    auto guarded = server("Guarded");
    // The group protects a second recorder that takes no part in the failover. The spare's page
    // must list both, "1 to 2 of 2", and not only the one it has taken over.
    auto group = failover_group("G", spare, {guarded, server("Other")});
    failover::FailoverLog log;
    log.spareServer_id = spare.id;
    log.protectedServer_id = guarded.id;
    log.failoverGroup_id = group.id;
    log.failbackStatus_id = 5;
    log.failbackCompletion = 40;
    log.isActiveFailover = true;
    fdb::save(log);
    auto c = client("root");
    // Both sides show the restore; the spare lists the recorders its group protects.
    for (const auto* s : {&spare, &guarded}) {
        auto page = c.get("/server/" + s->slug + "/");
        ASSERT_EQ(page.status, 200) << s->name;
        // The text names the spare first and the protected recorder second on both pages,
        // whichever of the two is opened. The 40 in it is the failbackCompletion of the log row.
        EXPECT_THAT(page.body, HasSubstr("Spare to Guarded: Data Restore Processing (40%"))
            << s->name;
    }
    auto spare_page = c.get("/server/" + spare.slug + "/").body;
    EXPECT_THAT(spare_page, HasSubstr("id=\"protected-servers\""));
    EXPECT_THAT(spare_page, HasSubstr("1 to 2 of 2"));
    // The same log row is saved again with only this flag changed, so the flag alone decides
    // whether the restore is shown. The failback status and its progress are still stored.
    log.isActiveFailover = false;
    fdb::save(log);
    EXPECT_THAT(c.get("/server/" + guarded.slug + "/").body,
                Not(HasSubstr("id=\"failback-details\"")));
}

// Runs every test above once for each engine in the list, with engine_name giving the name of each
// instance. Expected orders and counts must therefore hold on all of them.
INSTANTIATE_TEST_SUITE_P(Engines, ServerPagesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
