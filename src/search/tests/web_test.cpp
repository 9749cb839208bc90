// The REST search and the search results page over loopback HTTP, on a real index in a
// temporary folder: two groups with a recorder and cameras each, an administrator of each
// group, a user without administration rights, and directory users.
#include <gmock/gmock.h>

#include "camera/app.hpp"
#include "camera/search_indexes.hpp"
#include "camera/static_data.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "domain/api.hpp"
#include "domain/models.hpp"
#include "domain/sync.hpp"
#include "framework/app/app.hpp"
#include "framework/http/tests/test_support.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "search/api.hpp"
#include "search/directory_updater.hpp"
#include "search/maintenance.hpp"
#include "search/migrations.hpp"
#include "search_fixture.hpp"
#include "server/events_web.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::search::testing {
namespace {

namespace ht = framework::http::testing;
namespace http = framework::http;
using json = nlohmann::json;
using ::testing::HasSubstr;

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

class SearchWebTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        domain::register_models();
        fdb::create_model_tables({&domain::Domain::meta(), &domain::DomainUser::meta()});
        server::register_search_indexes();
        camera::register_search_indexes();
        domain::register_search_indexes();
        logger_ = ht::quiet_logger("search-web");

        branch = group("Branch");
        elsewhere = group("Elsewhere");
        admin = account("admin", branch.id, true);
        outsider = account("outsider", elsewhere.id, true);
        plain = account("plain", branch.id, false);
        {
            // Not an administrator: a role that reaches every device of the group's recorders.
            organization::UserRole role;
            role.name = "Viewer";
            role.allowAll = true;
            role.group_id = branch.id;
            fdb::save(role);
            organization::Membership m;
            m.user_id = plain.id;
            m.group_id = branch.id;
            m.userRole_id = role.id;
            fdb::save(m);
        }
        recorder = server("harbour-rec", branch.id);
        gate = slugged(camera(recorder, 1, "Northgate mast"), "cam-gate");
        dock = slugged(camera(recorder, 2, "Dockside crane"), "cam-dock");
        far = slugged(camera(server("inland-rec", elsewhere.id), 1, "Northgate far"), "cam-far");
        directory("jdoe", "Jonah", "Dockery");

        folder_ = temp_folder("kn-search-web");
        set_search_index_folder(folder_);
        index_ = std::make_unique<XapianIndex>(folder_, text_engine());
        reindex();

        framework::scope::reset_for_tests();
        organization::declare_scopes();
        server::declare_event_scopes();
        camera::declare_scopes();
        domain::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        logins_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        logins_->install(web_->app(), auth, {.shared_api = &api_});
        pages_ = std::make_unique<framework::AppSite>(search::app(), logger_);
        pages_->install(web_->app(), auth, {.shared_api = &api_});
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        api_.install(web_->app().router());
        web_->start();
    }
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        framework::scope::reset_for_tests();
        set_search_index_folder(std::nullopt);
        index_.reset();
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        CameraDbTest::TearDown();
    }

    void reindex() {
        ASSERT_TRUE(update_search_indexes(
            *index_, [](const std::function<void()>& op) { op(); }, true, std::nullopt, nullptr,
            DEFAULT_BATCH_SIZE, std::vector<std::string>{}));
    }
    organization::EnterpriseUser account(const std::string& name, std::int64_t group_id,
                                         bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.first_name = name;
        u.group_id = group_id;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    camera::Camera slugged(camera::Camera c, const std::string& slug) {
        c.slug = slug;
        c.save();
        return c;
    }
    domain::DomainUser directory(const std::string& name, const std::string& first,
                                 const std::string& last) {
        domain::DomainUser u;
        u.username = name;
        u.firstName = first;
        u.lastName = last;
        u.email = name + "@example.test";
        u.distinguishedName = "cn=" + name + ",dc=example,dc=test";
        u.lastModified = fdb::now();
        fdb::save(u);
        return u;
    }

    ht::Client logged_in(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", kPassword},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // The (type, key) of each hit of a REST search as `who`.
    std::vector<std::pair<std::string, json>> api_hits(ht::Client& c, const std::string& query) {
        auto r = c.get("/api/search/?" + query);
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        std::vector<std::pair<std::string, json>> out;
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("results")) return out;
        for (const auto& h : body["results"]) {
            const json& d = h["data"];
            out.emplace_back(h["type"].get<std::string>(),
                             d.contains("slug") ? d["slug"] : d.value("id", json()));
        }
        return out;
    }
    std::set<std::string> types_of(const std::vector<std::pair<std::string, json>>& hits) {
        std::set<std::string> out;
        for (const auto& [t, k] : hits) out.insert(t);
        return out;
    }

    static constexpr const char* kPassword = "Find#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    std::unique_ptr<framework::AppSite> logins_, pages_;
    framework::rest::ApiRouter api_{"api/"};
    fs::path folder_;
    std::unique_ptr<XapianIndex> index_;
    organization::EnterpriseGroup branch, elsewhere;
    organization::EnterpriseUser admin, outsider, plain;
    server::Server recorder;
    camera::Camera gate, dock, far;
};

TEST_P(SearchWebTest, RestTermParametersAndAnswerForm) {
    auto c = logged_in("admin");
    auto missing = c.get("/api/search/");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json::parse(missing.body),
              (json{{"detail", "Search term not provided i.e. /api/search?q=example"}}));

    auto empty = c.get("/api/search/?q=");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body)["count"], 0);
    EXPECT_TRUE(json::parse(empty.body)["results"].empty());

    // The envelope, and a hit's type and rendering.
    auto r = c.get("/api/search/?q=northg");
    ASSERT_EQ(r.status, 200);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["count"], 1);
    ASSERT_EQ(body["results"].size(), 1u);
    EXPECT_EQ(body["results"][0]["type"], "Camera");
    EXPECT_EQ(body["results"][0]["data"]["slug"], "cam-gate");
    EXPECT_EQ(body["results"][0]["data"]["name"], "Northgate mast");

    // Not signed in: the REST framework's refusal.
    ht::Client anonymous("127.0.0.1", *web_->http_port());
    EXPECT_EQ(anonymous.get("/api/search/?q=northg").status, 403);

    // An internal endpoint: served, but not in the API document.
    auto doc = c.get("/api/schema/");
    ASSERT_EQ(doc.status, 200) << doc.body.substr(0, 300);
    const json paths = json::parse(doc.body)["paths"];
    EXPECT_FALSE(paths.empty());
    EXPECT_FALSE(paths.contains("/api/search/")) << "the search endpoint is documented";
}

TEST_P(SearchWebTest, IndexesParameterAndDirectoryUsers) {
    struct Case {
        std::string who, query;
        std::set<std::string> types;
    };
    // "dock" begins a camera's name and the directory user's last name; "harbour" is in the
    // recorder's text and in its cameras'.
    const std::vector<Case> cases = {
        {"admin", "q=harbour&indexes=Camera,SERVER,bogus", {"Camera", "Server"}},
        {"admin", "q=harbour&indexes=server", {"Server"}},
        {"admin", "q=dock&indexes=bogus", {"Camera", "DomainUser"}},
        {"admin", "q=dock&indexes=domainuser", {"DomainUser"}},
        {"plain", "q=dock&indexes=bogus", {"Camera"}},
        // Directory users are never searched for a user who is not an administrator, and a
        // list left empty by that means every other kind.
        {"plain", "q=dock&indexes=domainuser,DomainUser", {"Camera"}},
        {"plain", "q=dock", {"Camera"}},
        // Whatever the group: the directory users belong to none.
        {"outsider", "q=dock", {"DomainUser"}},
    };
    for (const auto& tc : cases) {
        auto c = logged_in(tc.who);
        EXPECT_EQ(types_of(api_hits(c, tc.query)), tc.types) << tc.who << " " << tc.query;
    }
}

TEST_P(SearchWebTest, RestHitsFollowVisibilityAndDeletedRecords) {
    auto mine = logged_in("plain");
    auto theirs = logged_in("outsider");
    using Hits = std::vector<std::pair<std::string, json>>;
    EXPECT_EQ(api_hits(mine, "q=northgate&indexes=camera"), (Hits{{"Camera", "cam-gate"}}));
    EXPECT_EQ(api_hits(theirs, "q=northgate&indexes=camera"), (Hits{{"Camera", "cam-far"}}));

    // The recorder moves to the other group; its cameras' documents keep the old group until
    // the next update, and the records' scope drops them at once.
    recorder.group_id = elsewhere.id;
    recorder.save();
    EXPECT_TRUE(api_hits(mine, "q=northgate&indexes=camera").empty());
    // A removed camera is gone from the answer while its document stays; the count still
    // counts it.
    far.removalDate = fdb::now();
    far.save();
    auto r = theirs.get("/api/search/?q=northgate+far&indexes=camera");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["count"], 1);
    EXPECT_TRUE(json::parse(r.body)["results"].empty());
}

TEST_P(SearchWebTest, ResultsPageRedirectsOneHitAndListsSeveral) {
    auto c = logged_in("plain");
    // Exactly one hit: the record's page.
    auto one = c.get("/search/?q=dockside");
    EXPECT_EQ(one.status, 302);
    EXPECT_EQ(one.header("location"), "/camera/cam-dock/");
    auto rec = c.get("/search/?q=harbour-rec+-northgate+-dockside");
    EXPECT_EQ(rec.status, 302) << rec.body.substr(0, 300);
    EXPECT_EQ(rec.header("location"), "/server/" + recorder.slug + "/");

    // Several hits: the results, each linking its record's page; the directory user found by
    // the REST search is never shown here.
    auto several = c.get("/search/?q=harbour");
    ASSERT_EQ(several.status, 200);
    EXPECT_THAT(several.body, HasSubstr("id=\"search-results\""));
    EXPECT_THAT(several.body, HasSubstr("href=\"/camera/cam-gate/\""));
    EXPECT_THAT(several.body, HasSubstr("href=\"/camera/cam-dock/\""));
    EXPECT_THAT(c.get("/search/?q=dock").status, 302);

    // An empty query: the page with its form and no results; the header's box on the shell.
    auto empty = c.get("/search/");
    ASSERT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("id=\"search-form\""));
    EXPECT_THAT(empty.body, ::testing::Not(HasSubstr("search-results")));
    EXPECT_THAT(empty.body, HasSubstr("id=\"header-search\""));
    // Any address below the page searches too; a hit out of sight is not shown.
    auto none = c.get("/search/more/?q=inland");
    EXPECT_EQ(none.status, 200);
    EXPECT_THAT(none.body, HasSubstr("id=\"no-results\""));

    // Without a login: the login page.
    ht::Client anonymous("127.0.0.1", *web_->http_port());
    auto r = anonymous.get("/search/?q=harbour");
    EXPECT_EQ(r.status, 302);
    EXPECT_THAT(r.header("location"), HasSubstr("/accounts/login/"));
}

TEST_P(SearchWebTest, ASingleHitOfEachKindOpensItsRecordsPage) {
    // One record of each kind the page searches, each with a word of its own.
    server::ServerEvent fan;
    fan.server_id = recorder.id;
    fan.serverEventType_id = server::EVENT_FAN_ALARM_ID;
    fan.startTime = fdb::now();
    fan.details = "bearingwhine";
    fan.save();
    camera::CameraEvent loss;
    loss.server_id = recorder.id;
    loss.camera_id = gate.id;
    loss.cameraEventType_id = camera::EVENT_VIDEO_LOSS;
    loss.startTime = fdb::now();
    loss.details = "cablefray";
    loss.save();
    auto keeper = account("wharfkeeper", branch.id, false);
    reindex();

    struct Case {
        std::string query, location;
    };
    const std::vector<Case> cases = {
        {"bearingwhine", "/serverevent/" + std::to_string(fan.id)},
        {"cablefray", "/cameraevent/" + std::to_string(loss.id)},
        {"harbour-rec.example", "/server/" + recorder.slug + "/"},
        {"dockside", "/camera/cam-dock/"},
        {"wharfkeeper", "/organization/users/" + std::to_string(keeper.id) + "/"},
    };
    auto c = logged_in("admin");
    for (const auto& tc : cases) {
        auto r = c.get("/search/?q=" + http::percent_encode(tc.query));
        EXPECT_EQ(r.status, 302) << tc.query << "\n" << r.body.substr(0, 300);
        EXPECT_EQ(r.header("location"), tc.location) << tc.query;
    }
}

TEST_P(SearchWebTest, TheDirectorySynchronisationWritesItsUsersIntoTheSiteIndex) {
    auto update = directory_index_updater(
        std::shared_ptr<IndexOperations>(index_.get(), [](IndexOperations*) {}), nullptr);
    auto runner = [](const std::function<void()>& op) { op(); };
    const auto pass_start = fdb::now();
    auto added = directory("mquill", "Mara", "Quillfeather");
    fdb::objects<domain::DomainUser>().filter("username", fdb::Value("jdoe")).remove(true);
    ASSERT_TRUE(update(runner, true, pass_start, {"domain"}));
    auto kinds = [&](const std::string& text) {
        std::set<std::pair<std::string, std::int64_t>> out;
        for (const auto& h : index_->query({}, text, {UNASSIGNED_GROUP_INDEX_ID}, 0, 10).hits)
            out.insert({h.kind, h.pk});
        return out;
    };
    EXPECT_EQ(kinds("quill"),
              (std::set<std::pair<std::string, std::int64_t>>{{"domain.DomainUser", added.id}}));
    // The removed user's document went with the removal pass, not only from the answers.
    EXPECT_EQ(
        index_->query({"domain.DomainUser"}, "dockery", {UNASSIGNED_GROUP_INDEX_ID}, 0, 10).count,
        0);
    // The other kinds were left as they were.
    EXPECT_EQ(kinds("northgate").size(), 0u);
    EXPECT_EQ(index_->query({"camera.Camera"}, "northgate", {branch.id}, 0, 10).hits.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchWebTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::search::testing
