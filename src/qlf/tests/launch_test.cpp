// Launching the desktop client: the descriptor of each object type with its context, the proxy
// and connectivity decisions over scripted services, the one-time launch token and the pages.
#include "connectivitychecker/services.hpp"
#include "fake_service.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "organization/app.hpp"
#include "qlf_fixture.hpp"
#include "server/api.hpp"
#include "server/events_web.hpp"
#include "server/views.hpp"
#include "settings/environment.hpp"

namespace kestrane::qlf::testing {
namespace {

using nlohmann::json;

class LaunchTest : public QlfLoginTest {
  protected:
    void SetUp() override {
        QlfLoginTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        LaunchServices s;
        s.connectivity = [this](const json& items, int) {
            connectivity_asked.push_back(items);
            return connectivity_reply;
        };
        s.proxy = [this](const json& data, int) {
            proxy_asked.push_back(data);
            return proxy_reply;
        };
        s.importer_address = [](std::int64_t) { return std::string("tcp://127.0.0.1:5999"); };
        set_launch_services(s);
        box = recorder("Box", "10.1.2.3", 5000, region.id);
        box.slug = "box-slug";
        box.save();
    }
    void TearDown() override {
        set_launch_services({});
        QlfLoginTest::TearDown();
    }
    server::ServerEvent server_event(std::int64_t type, std::optional<std::int32_t> lookup = {}) {
        server::ServerEvent e;
        e.server_id = box.id;
        e.serverEventType_id = type;
        e.lookup = lookup;
        e.startTime = fdb::now();
        e.save();
        return e;
    }
    camera::CameraEvent camera_event(const camera::Camera& c, std::int64_t type) {
        camera::CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = type;
        e.startTime = fdb::now();
        e.save();
        return e;
    }
    std::string render(const QlfObject& o, bool proxy = false) {
        return generate_qlf(*app_, o, std::nullopt, proxy);
    }
    // The launch address the preparation page shows, as path and query.
    std::pair<std::string, std::string> prepared(const EnterpriseUser& u,
                                                 const std::string& query) {
        auto r = get_as(u, "/qlf/preparelaunchclient/", query);
        auto page = prepare_launch_client(r);
        EXPECT_EQ(page.status, 200);
        const std::string marker = "http://testserver/qlf/launchclient/";
        auto at = page.body.find(marker);
        EXPECT_NE(at, std::string::npos) << page.body;
        if (at == std::string::npos) return {};
        auto end = page.body.find('"', at);
        std::string url = page.body.substr(at, end - at);
        // The page escapes "&" in the attribute.
        for (std::string::size_type p; (p = url.find("&amp;")) != std::string::npos;)
            url.replace(p, 5, "&");
        const std::string host = "http://testserver";
        auto q = url.find('?');
        return {url.substr(host.size(), q - host.size()),
                q == std::string::npos ? "" : url.substr(q + 1)};
    }

    server::Server box;
    json connectivity_reply = json::object();
    json proxy_reply = json::object();
    std::vector<json> connectivity_asked, proxy_asked;
};

TEST_P(LaunchTest, ContextAndTemplateOfEachObjectType) {
    auto cam = camera(box, 7, "Lobby");
    struct Case {
        std::string what;
        QlfObject object;
        std::string template_name;
        json context;
    };
    const json at_box = {{"server", "10.1.2.3:5000"}, {"address", "10.1.2.3"}, {"port", "5000"}};
    auto with = [&](json extra) {
        json c = at_box;
        c.update(extra);
        return c;
    };
    const std::vector<Case> cases = {
        {"nothing", QlfObject{}, "qlf/no_server_qlf.xml", json::object()},
        {"recorder", box, "qlf/server_qlf.xml", at_box},
        {"disconnected, no page",
         server_event(14),
         "qlf/no_server_qlf.xml",
         {{"address", "10.1.2.3"}, {"port", "5000"}}},
        {"network timeout, no page",
         server_event(10010),
         "qlf/no_server_qlf.xml",
         {{"address", "10.1.2.3"}, {"port", "5000"}}},
        {"device temperature", server_event(11, 42), "qlf/server_event_qlf.xml",
         with({{"event_page",
                {{"page", "Device_Settings"}, {"tab", ""}, {"element_required", true}}},
               {"element_id", "42"}})},
        {"device failure", server_event(12, 7), "qlf/server_event_qlf.xml",
         with({{"event_page",
                {{"page", "Device_Settings"}, {"tab", ""}, {"element_required", true}}},
               {"element_id", "7"}})},
        {"storage hardware", server_event(19), "qlf/server_event_qlf.xml",
         with({{"event_page",
                {{"page", "Storage"}, {"tab", "Hardware"}, {"element_required", false}}}})},
        {"core throttling, no entry", server_event(17), "qlf/server_qlf.xml", at_box},
        {"camera", cam, "qlf/camera_qlf.xml", with({{"camera_id_on_server", "7"}})},
        {"video loss", camera_event(cam, 6), "qlf/camera_qlf.xml",
         with({{"camera_id_on_server", "7"}, {"camera_tab", "Recording"}})},
        {"failed inspection", camera_event(cam, 9997), "qlf/camera_qlf.xml",
         with({{"camera_id_on_server", "7"}, {"camera_tab", nullptr}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto builder = get_context_builder(c.object, alice, false);
        EXPECT_EQ(builder->get_template(), c.template_name);
        EXPECT_EQ(builder->get_context_data(), c.context);
        // Every template renders with its context.
        EXPECT_THAT(render(c.object), ::testing::StartsWith("<?xml"));
    }
    EXPECT_TRUE(proxy_asked.empty());
}

TEST_P(LaunchTest, HostNameAndProxyAnswersDecideTheAddress) {
    server::dynamicdns::Site site;
    site.domain = "nvr.acme.zantor.test";
    site.name = "nvr";
    fdb::save(site);
    box.hostname_id = site.id;
    box.serial = "SER1";
    box.save();
    const json direct = {{"server", "nvr.acme.zantor.test:5000"},
                         {"address", "nvr.acme.zantor.test"},
                         {"port", "5000"}};
    EXPECT_EQ(get_context_builder(box, alice, false)->get_context_data(), direct);

    struct Case {
        std::string what;
        json reply;
        json context;
    };
    const std::vector<Case> cases = {
        {"silent", json::object(), direct},
        {"error", json::parse(R"({"status": "error", "errors": ["no such recorder"]})"), direct},
        {"no body", json::parse(R"({"status": "success"})"), direct},
        {"body", json::parse(R"({"status": "success", "body": {"proxy_address": "broker.example",
            "client_port": 40001, "site_address": "site-1", "guid": "g-7",
            "disable_live_streams": 0}})"),
         json::parse(R"({"server": "broker.example:40001", "address": "broker.example",
            "port": "40001", "disable_live_streams": "0", "only_show_config": "1",
            "serial": "site-1__g-7__SER1"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy_reply = c.reply;
        proxy_asked.clear();
        EXPECT_EQ(get_context_builder(box, alice, true)->get_context_data(), c.context);
        ASSERT_EQ(proxy_asked.size(), 1u);
        EXPECT_EQ(proxy_asked[0],
                  (json{{"importer_address", "tcp://127.0.0.1:5999"}, {"serial", "SER1"}}));
    }
}

TEST_P(LaunchTest, OnlyAnUnreachableOutboundRecorderGoesThroughTheProxy) {
    EXPECT_FALSE(is_proxy_needed(std::nullopt));
    EXPECT_FALSE(is_proxy_needed(box)) << "inbound";
    EXPECT_TRUE(connectivity_asked.empty()) << "an inbound recorder is never checked";
    box.connectionType_id = 2;
    box.save();
    connectivity_reply = json::parse(R"([{"action": "success"}])");
    EXPECT_FALSE(is_proxy_needed(box));
    ASSERT_EQ(connectivity_asked.size(), 1u);
    EXPECT_EQ(connectivity_asked[0], json::parse(R"([{"address": "10.1.2.3", "port": 5000}])"));
    for (json silent : {json::object(), json::parse(R"([{"action": "fail"}])")}) {
        connectivity_reply = silent;
        EXPECT_TRUE(is_proxy_needed(box));
    }
    // The preparation page writes the proxy into the launch address.
    auto [path, query] = prepared(alice, "type=server&slug=box-slug");
    EXPECT_THAT(query, ::testing::EndsWith("&type=server&slug=box-slug&zqproxy=true"));
}

TEST_P(LaunchTest, LaunchTokenStandsForTheSessionOnce) {
    auto [path, query] = prepared(alice, "type=server&slug=box-slug");
    EXPECT_EQ(path, "/qlf/launchclient/");
    ASSERT_THAT(query, ::testing::StartsWith(std::string(SESSION_PARAMETER) + "="));
    EXPECT_THAT(query, ::testing::EndsWith("&type=server&slug=box-slug"));
    EXPECT_EQ(query.find("zqproxy"), std::string::npos) << "inbound recorder";

    auto first = get_as(std::nullopt, path, query + "&download=1");
    auto r = launch_client(first);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"QuorlenClient.qlf\"");
    EXPECT_THAT(r.body, HasSubstr("<Address>10.1.2.3</Address>"));

    auto [p2, fresh] = prepared(alice, "type=server&slug=box-slug");
    std::string tampered = fresh;
    tampered.replace(tampered.find("box-slug"), 8, "xxx-slug");
    struct Refused {
        std::string what, query;
    };
    const std::vector<Refused> refused = {
        {"used token", query},
        {"token for another query", tampered},
        {"unknown key",
         std::string(SESSION_PARAMETER) + "=0123456789abcdef&type=server&slug=box-slug"},
        {"no key", "type=server&slug=box-slug"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto req = get_as(std::nullopt, path, c.query);
        auto out = launch_client(req);
        EXPECT_EQ(out.status, 302);
        EXPECT_THAT(out.header("Location"), ::testing::StartsWith("/accounts/login/"));
    }
    // The tampered query used the fresh token up.
    auto again = get_as(std::nullopt, path, fresh);
    EXPECT_EQ(launch_client(again).status, 302);

    // Tokens expire.
    auto t = std::chrono::steady_clock::now();
    LaunchTokens tokens(std::chrono::seconds(60), [&t] { return t; });
    auto token = tokens.issue(alice.id, "q");
    t += std::chrono::seconds(61);
    EXPECT_FALSE(tokens.consume(token, "q"));
    auto kept = tokens.issue(alice.id, "q");
    EXPECT_EQ(tokens.consume(kept, "q"), alice.id);
}

TEST_P(LaunchTest, DescriptorsForLoggedInLaunches) {
    struct Case {
        std::string what;
        std::string query;
        int status;
        std::string contains;  // in the plain descriptor
    };
    auto ev = server_event(11, 5);
    const std::vector<Case> cases = {
        {"recorder", "type=server&slug=box-slug&download=1", 200, "<Port>5000</Port>"},
        {"event", "type=serverevent&id=" + std::to_string(ev.id) + "&download=yes", 200,
         "element=\"5\""},
        {"unknown slug", "type=server&slug=nope&download=1", 200, "</QuorlenClient>"},
        {"unknown type", "type=group&slug=x&download=1", 200, "</QuorlenClient>"},
        {"recorder without slug", "type=server&download=1", 400, ""},
        {"event without id", "type=cameraevent&download=1", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto req = get_as(alice, "/qlf/launchclient/", c.query);
        auto r = launch_client(req);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_THAT(r.body, HasSubstr(c.contains));
        }
    }
    // Enciphered unless a plain download was asked (an empty value still enciphers).
    auto req = get_as(alice, "/qlf/launchclient/", "type=server&slug=box-slug&download=");
    auto r = launch_client(req);
    EXPECT_THAT(deciphered(r), HasSubstr("<Address>10.1.2.3</Address>"));

    // A user who sees the recorder but holds no launch role gets no recorder, and one who does
    // not see it neither.
    auto viewer = account("viewer", region.id);
    auto outsider = account("outsider", empty_group.id);
    membership(outsider, empty_group.id);
    for (const auto* u : {&viewer, &outsider}) {
        SCOPED_TRACE(u->username);
        auto q = get_as(*u, "/qlf/launchclient/", "type=server&slug=box-slug&download=1");
        auto out = launch_client(q);
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body.find("<Server>"), std::string::npos) << out.body;
        auto [p, lq] = prepared(*u, "type=server&slug=box-slug");
        EXPECT_EQ(lq.find("type="), std::string::npos) << lq;
    }
}

TEST_P(LaunchTest, PagesAndPreference) {
    // The page-side links carry no session key.
    auto r = get_as(alice, "/");
    r.cookies[SESSION_PARAMETER] = "abcdefghijklmnopqrstuvwxyz012345";
    EXPECT_EQ(launch_client_url(r),
              (json{{"DEFAULT_LAUNCH_CLIENT_URL", "http://testserver/qlf/preparelaunchclient/"}}));
    auto cookieless = get_as(alice, "/");
    EXPECT_EQ(launch_client_url(cookieless), json::object()) << "no session cookie";
    json context = json::object();
    add_launch_items_to_context(r, box, context);
    EXPECT_EQ(context.value("launch_client_url", ""),
              "http://testserver/qlf/preparelaunchclient/?type=server&slug=box-slug");
    json none = json::object();
    auto viewer = account("viewer", region.id);
    auto as_viewer = get_as(viewer, "/");
    add_launch_items_to_context(as_viewer, box, none);
    EXPECT_FALSE(none.contains("launch_client_url")) << "no launch role";
    auto phone = get_as(alice, "/");
    phone.headers["user-agent"] =
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
        "like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
    EXPECT_FALSE(can_launch_client(phone, QlfObject{}));
    EXPECT_TRUE(can_launch_client(r, QlfObject{}));

    // The popup first; the saved preference makes the next launch direct.
    auto prep = get_as(alice, "/qlf/preparelaunchclient/");
    EXPECT_THAT(prepare_launch_client(prep).body, HasSubstr("id=\"launch-preference\""));
    EXPECT_THAT(prepare_launch_client(prep).body, ::testing::Not(HasSubstr("http-equiv")));
    auto get = get_as(alice, "/qlf/saveuserlaunchpref/");
    auto bad = save_launch_user_preference(get);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Bad Request. Check URL and try again.");
    auto post_pref = get_as(alice, "/qlf/saveuserlaunchpref/");
    post_pref.method = "POST";
    post_pref.POST.add("showLaunchDialog", "FALSE");
    post_pref.headers["referer"] = "/server/box-slug/";
    auto saved = save_launch_user_preference(post_pref);
    EXPECT_EQ(saved.status, 302);
    EXPECT_EQ(saved.header("Location"), "/server/box-slug/");
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", Value(alice.id)).showClientLaunchDialog);
    EXPECT_THAT(prepare_launch_client(prep).body, HasSubstr("http-equiv=\"refresh\""));
    post_pref.POST = {};
    post_pref.headers["referer"] = "http://elsewhere.example/";
    EXPECT_EQ(save_launch_user_preference(post_pref).header("Location"), "/dashboard/");
    EXPECT_TRUE(fdb::objects<EnterpriseUser>().get("id", Value(alice.id)).showClientLaunchDialog);
}

// The fleet-wide link of the dashboard and the recorder's own on its page, for a personal
// computer's browser and a user with the launch role.
TEST_P(LaunchTest, DashboardAndRecorderPageOfferTheLaunch) {
    const std::string phone_agent =
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
        "like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
    auto desk = get_as(alice, "/");
    EXPECT_EQ(dashboard::dashboard_context(desk).value("launch_client_url", ""),
              "http://testserver/qlf/preparelaunchclient/");
    auto phone = get_as(alice, "/");
    phone.headers["user-agent"] = phone_agent;
    EXPECT_FALSE(dashboard::dashboard_context(phone).contains("launch_client_url"));

    organization::declare_scopes();
    server::declare_api_scopes();
    server::declare_event_scopes();
    server::install_server_pages(*app_, "/accounts/login/");
    add_recorder_page_launch();
    auto page = [&](const EnterpriseUser& u, const std::string& agent) {
        auto r = get_as(u, "/server/box-slug/");
        if (!agent.empty()) r.headers["user-agent"] = agent;
        auto resp = app_->handle(r);
        EXPECT_EQ(resp.status, 200) << resp.body.substr(0, 500);
        return resp.body;
    };
    EXPECT_THAT(page(alice, ""), HasSubstr("href=\"http://testserver/qlf/preparelaunchclient/"
                                           "?type=server&amp;slug=box-slug\""));
    EXPECT_THAT(page(alice, phone_agent), ::testing::Not(HasSubstr("preparelaunchclient/?")));
    // A viewer of the region sees the recorder but may not launch the client on it.
    auto viewer = account("viewer", region.id);
    organization::Membership m;
    m.user_id = viewer.id;
    m.group_id = region.id;
    m.userRole_id = organization::UserRoles::LiveOnly;
    fdb::save(m);
    EXPECT_THAT(page(viewer, ""), ::testing::Not(HasSubstr("preparelaunchclient/?")));
}

// The real requests, to listeners standing in for the connectivity and proxy services (and to
// a registered one that never answers).
TEST_P(LaunchTest, AsksTheRegisteredServiceListeners) {
    ::setenv("_KN_SITE_ROOT", media_.c_str(), 1);
    const std::string secret = messaging::installation_secret(settings::site_root());
    LaunchServices quick;
    quick.connectivity_wait_ms = 300;
    quick.proxy_wait_ms = 300;
    set_launch_services(quick);
    box.connectionType_id = 2;
    box.serial = "SER9";
    box.save();
    const json direct = {{"server", "10.1.2.3:5000"}, {"address", "10.1.2.3"}, {"port", "5000"}};
    {
        importerlibs::testing::FakeService connectivity(
            *tdb_->db, connectivitychecker::CONNECTIVITY_SERVICE_DOMAIN(), secret,
            json::parse(R"([{"action": "success"}])"));
        importerlibs::testing::FakeService proxy(
            *tdb_->db, messaging::PROXY_LISTENER_SITE_NAME, secret,
            json::parse(R"({"status": "success", "body": {"proxy_address": "broker.example",
                "client_port": "40001", "site_address": "s", "guid": "g"}})"));
        EXPECT_FALSE(is_proxy_needed(box));
        auto asked = connectivity.requests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].value("data", json()),
                  json::parse(R"([{"address": "10.1.2.3", "port": 5000}])"));
        auto context = get_context_builder(box, alice, true)->get_context_data();
        EXPECT_EQ(context.value("address", ""), "broker.example");
        EXPECT_EQ(context.value("serial", ""), "s__g__SER9");
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].value("data", json()).value("serial", ""), "SER9");
    }
    // Registered, but nobody answers: an outbound recorder goes through the proxy, and the
    // descriptor keeps the direct address.
    fdb::Database::Lease lease(*tdb_->db);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    messaging::register_site(connectivitychecker::CONNECTIVITY_SERVICE_DOMAIN(),
                             "tcp://127.0.0.1:9", sessions);
    messaging::register_site(messaging::PROXY_LISTENER_SITE_NAME, "tcp://127.0.0.1:9", sessions);
    EXPECT_TRUE(is_proxy_needed(box));
    EXPECT_EQ(get_context_builder(box, alice, true)->get_context_data(), direct);
}

INSTANTIATE_TEST_SUITE_P(Engines, LaunchTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::qlf::testing
