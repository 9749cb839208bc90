// The recorders of the REST API over loopback HTTP: who may write, what a user who may not see a
// recorder gets, the group filter and the add and edit rules as a client meets them, and the
// lookups beside them (alerts, devices, the small tables, health counts, asset records).
#include <cstdlib>

#include "audio/app.hpp"
#include "camera/api.hpp"
#include "camera/tests/api_loopback.hpp"
#include "failover/models.hpp"
#include "framework/db/connection.hpp"
#include "options/models.hpp"
#include "organization/app.hpp"
#include "serialport/app.hpp"
#include "server/api.hpp"
#include "server/events_web.hpp"
#include "server/server_lookups.hpp"
#include "server/services.hpp"
#include "server/static_data.hpp"
#include "softtrigger/app.hpp"

namespace kestrane::server::testing {
namespace {

using camera::testing::ApiLoopbackTest;
using ojson = nlohmann::ordered_json;
using fdb::Value;
namespace http = framework::http;
namespace rest = framework::rest;

class RecorderEndpointTest : public ApiLoopbackTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        organization::declare_scopes();
        declare_event_scopes();
        auto root = user("root");
        root.is_superuser = true;
        fdb::save(root);
        branch = group("Branch");
        other = group("Other");
        // An administrator of the branch and a plain user of the whole tree.
        auto admin = user("branchadmin", branch.id);
        admin.is_superuser = true;
        fdb::save(admin);
        user("viewer");
        head = server("head");
        mine = server("mine", branch.id);
        theirs = server("theirs", other.id);
        set_importer_channel({.address_of = [](const std::string&) -> std::optional<std::string> {
                                  return std::nullopt;
                              },
                              .secret = [] { return std::string("secret"); }});
        // The device kinds hand their rows to the device lists as the site's start-up does.
        const framework::App kinds[] = {audio::app(), softtrigger::app(), serialport::app()};
        for (const auto& a : kinds) a.scopes();
        serve(
            [&](rest::ApiRouter& r) {
                register_server_api(r);
                camera::register_api(r);
                for (const auto& a : kinds) a.api(r);
            },
            {[](http::Request& r, const http::Next& next) {
                // How many statements the request sent, for the tests that compare them.
                fdb::StatementCounter counter;
                http::Response out = next(r);
                out.set_header("X-Statements", std::to_string(counter.count()));
                return out;
            }});
    }
    void TearDown() override {
        set_importer_channel({});
        ApiLoopbackTest::TearDown();
        reset_server_devices();
    }
    template <class D>
    D device(const Server& s, const std::string& name) {
        D d;
        d.server_id = s.id;
        d.name = name;
        d.serverDeviceGuid = ++guid_;
        fdb::save(d);
        return d;
    }
    camera::Camera cam(const Server& s, const std::string& name, int streams = 1) {
        auto c = camera(s, ++guid_, name);
        c.streams = streams;
        fdb::save(c, {.update_fields = {"streams"}});
        return c;
    }
    options::Metadata record(const std::string& description) {
        options::Metadata m;
        m.description = description;
        fdb::save(m);
        return m;
    }
    void attach(Server& s, const options::Metadata& m) {
        s.metadata_id = m.id;
        fdb::save(s, {.update_fields = {"metadata"}});
    }
    std::vector<std::string> column(const ojson& rows, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row[key].get<std::string>());
        return out;
    }
    std::set<std::string> slugs(const std::string& query, const std::string& who = "root") {
        auto a = get("servers/" + query, who);
        EXPECT_EQ(a.status, 200) << query << ": " << a.text.substr(0, 300);
        std::set<std::string> out;
        for (const auto& row : a.body["results"]) out.insert(row["slug"].get<std::string>());
        return out;
    }
    Server stored(std::int64_t id) {
        return *fdb::objects<Server>().filter("id", Value(id)).first();
    }

    organization::EnterpriseGroup branch, other;
    Server head, mine, theirs;
    std::int32_t guid_ = 0;
};

TEST_P(RecorderEndpointTest, WritesNeedAnAdministrator) {
    const ojson add = {{"username", "u"}, {"password", "p"}, {"address", "10.1.1.1"}};
    EXPECT_EQ(get("servers/", "viewer").status, 200);
    EXPECT_EQ(get("servers/" + head.slug + "/", "viewer").status, 200);
    const std::pair<const char*, std::string> writes[] = {{"POST", "servers/"},
                                                          {"PUT", "servers/" + head.slug + "/"},
                                                          {"PATCH", "servers/" + head.slug + "/"},
                                                          {"DELETE", "servers/" + head.slug + "/"}};
    for (const auto& [method, path] : writes) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send(method, path, "viewer", add).status, 403);
        EXPECT_EQ(send(method, path, "", add).status, 403);
    }
    EXPECT_EQ(fdb::objects<Server>().count(), 3);
    EXPECT_FALSE(stored(head.id).removalDate);
}

TEST_P(RecorderEndpointTest, AnInvisibleRecorderIsNotFound) {
    EXPECT_EQ(slugs("", "branchadmin"), (std::set<std::string>{mine.slug}));
    const std::string path = "servers/" + theirs.slug + "/";
    const std::pair<const char*, ojson> requests[] = {{"GET", nullptr},
                                                      {"PATCH", {{"port", 4000}}},
                                                      {"PUT", {{"port", 4000}}},
                                                      {"DELETE", nullptr}};
    for (const auto& [method, body] : requests) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send(method, path, "branchadmin", body).status, 404);
    }
    EXPECT_EQ(stored(theirs.id).port, DEFAULT_SERVER_PORT);
    EXPECT_FALSE(stored(theirs.id).removalDate);
    // A group the user does not see is refused as a group for a new recorder.
    auto a = send(
        "POST", "servers/", "branchadmin",
        {{"username", "u"}, {"password", "p"}, {"address", "10.1.1.1"}, {"group_id", other.id}});
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(fdb::objects<Server>().count(), 3);
}

TEST_P(RecorderEndpointTest, GroupIdOfTheQuery) {
    EXPECT_EQ(slugs("?group_id=" + std::to_string(branch.id)), (std::set<std::string>{mine.slug}));
    for (const std::string bad : {"abc", "7x", "-1", ""}) {
        SCOPED_TRACE(bad);
        for (const std::string& path : {std::string("servers/"), "servers/" + mine.slug + "/"}) {
            auto a = get(path + "?group_id=" + bad);
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, (ojson{{"detail", bad + " is not a valid value for group_id. "
                                                      "Please enter a valid value."}}));
        }
    }
    // On a record address it only has to be well-formed.
    EXPECT_EQ(get("servers/" + mine.slug + "/?group_id=" + std::to_string(other.id)).status, 200);
}

TEST_P(RecorderEndpointTest, AddEditAndRemove) {
    auto added = send("POST", "servers/", "branchadmin",
                      {{"username", "u"}, {"password", "p"}, {"serial", "SN7"}});
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["port"], "22609");
    EXPECT_EQ(added.body["address"], "SN7");
    EXPECT_EQ(added.body["connectionType"], 2);
    EXPECT_EQ(added.body["serverStatus"], "Listening");
    EXPECT_EQ(added.body["group_id"], branch.id) << "the acting user's group";
    EXPECT_FALSE(added.body.contains("password"));
    const std::string slug = added.body["slug"];

    auto again =
        send("POST", "servers/", "root",
             {{"username", "u"}, {"password", "p"}, {"serial", "SN7"}, {"group_id", branch.id}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, (ojson{{"detail", "serial and group must be unique"}}));
    auto empty = send("POST", "servers/", "root", ojson::object());
    EXPECT_EQ(empty.body, (ojson{{"detail", "POST data not privided"}}));

    auto edited =
        send("PATCH", "servers/" + slug + "/", "branchadmin", {{"connectionHeartbeat", 60}});
    ASSERT_EQ(edited.status, 200) << edited.text;
    EXPECT_EQ(edited.body["port"], 22609);
    EXPECT_EQ(edited.body["connectionHeartbeat"], 60);
    auto refused =
        send("PATCH", "servers/" + slug + "/", "branchadmin", {{"connectionHeartbeat", 4}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(
        refused.body,
        (ojson{{"connectionHeartbeat",
                {{"detail",
                  "ensure connection heartbeat value is greater than 5 and less than 86400"}}}}));

    EXPECT_EQ(send("DELETE", "servers/" + slug + "/", "branchadmin").status, 204);
    EXPECT_EQ(get("servers/" + slug + "/").status, 404);
    EXPECT_EQ(slugs("?group_id=" + std::to_string(branch.id)), (std::set<std::string>{mine.slug}));
}

TEST_P(RecorderEndpointTest, AFailoverSpareIsNotRemoved) {
    failover::FailoverGroup g;
    g.name = "pair";
    fdb::save(g);
    Server spare = server("spare");
    failover::FailoverGroupSpare m;
    m.server_id = spare.id;
    m.failoverGroup_id = g.id;
    fdb::save(m, {.force_insert = true});
    ASSERT_FALSE(stored(spare.id).is_deletable());

    auto a = send("DELETE", "servers/" + spare.slug + "/", "root");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, (ojson{{"detail", stored(spare.id).name +
                                            " is in a failover group. It cannot be deleted."}}));
    EXPECT_FALSE(stored(spare.id).removalDate);
}

TEST_P(RecorderEndpointTest, DevicesOfEachVisibleRecorder) {
    cam(mine, "b-door");
    cam(mine, "a-gate");
    cam(mine, "no-stream", 0);
    cam(theirs, "far-cam");
    device<softtrigger::SoftTrigger>(mine, "panic");
    device<serialport::SerialPort>(theirs, "com1");
    device<audio::AudioInput>(head, "mic");

    auto all = get("servers/devices/");
    ASSERT_EQ(all.status, 200) << all.text;
    EXPECT_EQ(all.body["count"], 3);
    const auto& rows = all.body["results"];
    EXPECT_EQ(column(rows, "name"), (std::vector<std::string>{"head", "mine", "theirs"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "group_id", "audioInputs",
                                              "serialPorts", "cameras", "softTriggers"}));
    // A recorder without devices of a kind has an empty list; a camera without streams is left
    // out; the devices come in name order.
    const ojson none = ojson::array();
    EXPECT_EQ(rows[0]["slug"], head.slug);
    EXPECT_EQ(rows[0]["cameras"], none);
    EXPECT_EQ(rows[0]["softTriggers"], none);
    EXPECT_EQ(rows[0]["serialPorts"], none);
    EXPECT_EQ(column(rows[0]["audioInputs"], "name"), (std::vector<std::string>{"mic"}));
    EXPECT_EQ(column(rows[1]["cameras"], "name"), (std::vector<std::string>{"a-gate", "b-door"}));
    EXPECT_EQ(column(rows[1]["softTriggers"], "name"), (std::vector<std::string>{"panic"}));
    EXPECT_EQ(rows[1]["audioInputs"], none);
    EXPECT_EQ(rows[1]["group_id"], branch.id);
    EXPECT_EQ(column(rows[2]["serialPorts"], "name"), (std::vector<std::string>{"com1"}));
    EXPECT_EQ(column(rows[2]["cameras"], "name"), (std::vector<std::string>{"far-cam"}));
    EXPECT_EQ(rows[1]["cameras"][0].size(), 2u) << "slug and name only";

    struct Case {
        const char* why;
        std::string query, who;
        std::vector<std::string> names;
        int count;
    };
    const std::vector<Case> cases = {
        {"a page", "?limit=1&offset=1", "root", {"mine"}, 3},
        {"one recorder by slug", "?slug=" + theirs.slug, "root", {"theirs"}, 1},
        {"a branch user sees his branch only", "", "branchadmin", {"mine"}, 1},
        {"nor by slug", "?slug=" + theirs.slug, "branchadmin", {}, 0},
        {"fields are ignored", "?fields=slug", "branchadmin", {"mine"}, 1},
    };
    for (const auto& c : cases) {
        auto a = get("servers/devices/" + c.query, c.who);
        ASSERT_EQ(a.status, 200) << c.why << ": " << a.text;
        EXPECT_EQ(column(a.body["results"], "name"), c.names) << c.why;
        EXPECT_EQ(a.body["count"], c.count) << c.why;
        if (!c.names.empty()) {
            EXPECT_TRUE(a.body["results"][0].contains("cameras")) << c.why;
        }
    }
}

TEST_P(RecorderEndpointTest, DevicesAndRecordsCostTheSameStatementsForFewAndManyRecorders) {
    auto fleet = group("Fleet");
    auto keeper = user("keeper", fleet.id);
    keeper.is_superuser = true;
    fdb::save(keeper);
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto s = server("fleet " + std::to_string(guid_), fleet.id);
            cam(s, "cam");
            device<softtrigger::SoftTrigger>(s, "trigger");
            device<serialport::SerialPort>(s, "port");
            device<audio::AudioInput>(s, "mic");
            attach(s, record("rack"));
        }
    };
    auto statements = [&](const std::string& path, std::size_t rows) {
        auto a = get(path, "keeper");
        EXPECT_EQ(a.status, 200) << a.text.substr(0, 300);
        EXPECT_EQ(a.body["results"].size(), rows);
        return a.headers["x-statements"];
    };
    add(2);
    statements("servers/devices/", 2);  // what the first request of a process reads once
    const std::string devices = statements("servers/devices/", 2),
                      records = statements("servers/metadatas/", 2);
    ASSERT_FALSE(devices.empty());
    add(18);
    EXPECT_EQ(statements("servers/devices/", 20), devices);
    EXPECT_EQ(statements("servers/metadatas/", 20), records);
    for (const auto& row : get("servers/devices/", "keeper").body["results"])
        for (const char* key : SERVER_DEVICE_KEYS) EXPECT_EQ(row[key].size(), 1u) << key;
}

TEST_P(RecorderEndpointTest, HealthCountsTheVisibleLiveRecordersByStatus) {
    const std::pair<Server*, std::int64_t> states[] = {
        {&head, 3}, {&mine, -5000}, {&theirs, 1000}};  // connected, disconnected, warning
    for (const auto& [s, status] : states) {
        s->serverStatus_id = status;
        fdb::save(*s, {.update_fields = {"serverStatus"}});
    }
    auto maintained = server("maintained");
    maintained.serverStatus_id = 1005;
    fdb::save(maintained, {.update_fields = {"serverStatus"}});
    auto gone = server("gone");
    gone.serverStatus_id = -5000;
    fdb::save(gone, {.update_fields = {"serverStatus"}});
    gone.remove();
    auto empty = group("Empty");
    user("nobody", empty.id);

    struct Case {
        const char* who;
        ojson counts;
    };
    const Case cases[] = {
        {"root", {{"error", 1}, {"warning", 1}, {"healthy", 1}, {"maintenance", 1}}},
        {"branchadmin", {{"error", 1}, {"warning", 0}, {"healthy", 0}, {"maintenance", 0}}},
        {"nobody", {{"error", 0}, {"warning", 0}, {"healthy", 0}, {"maintenance", 0}}},
    };
    for (const auto& c : cases) {
        auto a = get("servers/health/", c.who);
        EXPECT_EQ(a.status, 200) << c.who;
        EXPECT_EQ(a.body, c.counts) << c.who;
    }
}

TEST_P(RecorderEndpointTest, AlertsOfTheActingUserOnly) {
    auto e = event(mine, 10, fdb::now());
    auto admin = *fdb::objects<organization::EnterpriseUser>()
                      .filter("username", Value("branchadmin"))
                      .first();
    auto viewer =
        *fdb::objects<organization::EnterpriseUser>().filter("username", Value("viewer")).first();
    auto alert = [&](const organization::EnterpriseUser& u) {
        ServerAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        return a;
    };
    auto own = alert(admin);
    auto removed = alert(admin);
    fdb::remove(removed);
    auto others = alert(viewer);

    auto a = get("servers/alerts/", "branchadmin");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["count"], 1);
    EXPECT_EQ(a.body["results"],
              (ojson::array({{{"slug", own.slug}, {"event", e.id}, {"user", admin.slug}}})));
    auto theirs_only = get("servers/alerts/?fields=slug", "viewer");
    EXPECT_EQ(theirs_only.body["results"], (ojson::array({{{"slug", others.slug}}})));
    EXPECT_EQ(get("servers/alerts/", "root").body["count"], 0);
}

TEST_P(RecorderEndpointTest, StatusConnectionTypeAndModelTables) {
    for (const char* name : {"Zeta 9", "Alpha 2"}) {
        ServerModel m;
        m.name = name;
        fdb::save(m);
    }
    auto statuses = get("servers/statuses/?limit=1000", "viewer");
    ASSERT_EQ(statuses.status, 200) << statuses.text;
    EXPECT_EQ(statuses.body["count"], static_cast<long long>(ServerStatuses().size()));
    ojson warning;
    for (const auto& row : statuses.body["results"])
        if (row["id"] == 1000) warning = row;
    EXPECT_EQ(warning, (ojson{{"id", 1000},
                              {"name", "Health Warning"},
                              {"isWarning", 1},
                              {"isError", 0},
                              {"isDetached", 0}}));

    auto types = get("servers/connectiontypes/", "viewer");
    EXPECT_EQ(
        types.body["results"],
        (ojson::array({{{"id", 1}, {"name", "Inbound"}}, {{"id", 2}, {"name", "Outbound"}}})));
    auto models = get("servers/serverModels/?fields=name", "viewer");
    std::vector<std::string> names = column(models.body["results"], "name");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << models.text;
    EXPECT_NE(std::find(names.begin(), names.end(), "Alpha 2"), names.end());
    EXPECT_EQ(models.body["results"][0].size(), 1u) << "narrowed to the fields asked for";

    // Narrowed and paged as the other tables.
    auto one = get("servers/statuses/?fields=name&limit=1&offset=1", "viewer");
    EXPECT_EQ(one.body["results"].size(), 1u);
    EXPECT_EQ(one.body["results"][0].size(), 1u);
    EXPECT_FALSE(one.body["previous"].is_null());
}

TEST_P(RecorderEndpointTest, LookupsNeedALoggedInUserAndAnswerGetOnly) {
    const char* paths[] = {"alerts",          "devices",      "statuses", "health",
                           "connectiontypes", "serverModels", "metadatas"};
    for (const std::string p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(get("servers/" + p + "/", "").status, 403);
        EXPECT_EQ(send("POST", "servers/" + p + "/", "root", ojson::object()).status, 405);
    }
    EXPECT_EQ(get("servers/" + mine.slug + "/metadata/", "").status, 403);
}

TEST_P(RecorderEndpointTest, AssetRecordsOfTheVisibleRecorders) {
    // Records in order of their identifier, not in the recorders' order of name or identifier.
    auto low = record("low");
    auto high = record("high");
    attach(head, high);
    attach(theirs, low);
    auto empty = group("Empty");
    user("nobody", empty.id);

    auto page = get("servers/metadatas/");
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(page.body["count"], 2) << "a recorder without a record is left out";
    EXPECT_EQ(column(page.body["results"], "description"),
              (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(page.body["results"][0].contains("assetTag"));
    auto tail = get("servers/metadatas/?limit=1&offset=1");
    EXPECT_EQ(tail.body["count"], 2);
    EXPECT_EQ(column(tail.body["results"], "description"), (std::vector<std::string>{"high"}));

    const std::string not_seen =
        "Failed to get Server(slug: " + theirs.slug + "); error given: not found";
    const std::string no_record =
        "Failed to get Metadata for 'mine'(slug: " + mine.slug + "); error given: not found.";
    struct Case {
        const char* why;
        std::string path, who;
        int status;
        ojson body;
    };
    const std::vector<Case> cases = {
        {"no recorder seen", "metadatas/", "nobody", 404, ojson("No Servers returned.")},
        {"no record among the seen", "metadatas/", "branchadmin", 500,
         ojson("Failed to get all Server Metadata objects.")},
        {"a recorder of another branch", theirs.slug + "/metadata/", "branchadmin", 500,
         ojson(not_seen)},
        {"a recorder without a record", mine.slug + "/metadata/", "branchadmin", 500,
         ojson(no_record)},
    };
    for (const auto& c : cases) {
        auto a = get("servers/" + c.path, c.who);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        EXPECT_EQ(a.body, c.body) << c.why;
    }
    auto one = get("servers/" + head.slug + "/metadata/?fields=id");
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["id"], high.id);
    EXPECT_EQ(one.body["description"], "high") << "fields are ignored";

    // A removed recorder's record is neither listed nor found.
    stored(head.id).remove();
    EXPECT_EQ(column(get("servers/metadatas/").body["results"], "description"),
              (std::vector<std::string>{"low"}));
    auto removed = get("servers/" + head.slug + "/metadata/");
    EXPECT_EQ(removed.status, 500);
    EXPECT_EQ(removed.body,
              ojson("Failed to get Server(slug: " + head.slug + "); error given: not found"));
}

TEST_P(RecorderEndpointTest, TheDocumentNamesTheMetadataOperations) {
    const auto doc = router_->openapi();
    const std::pair<const char*, const char*> expected[] = {
        {"/api/servers/metadatas/", "servers_metadatas_list"},
        {"/api/servers/{slug}/metadata/", "servers_metadata_read"},
        {"/api/servers/{server_slug}/cameras/metadatas/", "servers_cameras_metadatas_list"},
        {"/api/servers/{server_slug}/cameras/{slug}/metadata/", "servers_cameras_metadata_read"},
        {"/api/servers/devices/", "servers_devices_get"},
        {"/api/servers/", "servers_list"},
        {"/api/servers/{slug}/", "servers_retrieve"},
    };
    for (const auto& [path, id] : expected) {
        ASSERT_TRUE(doc["paths"].contains(path)) << path;
        EXPECT_EQ(doc["paths"][path]["get"]["operationId"], id) << path;
    }
    EXPECT_EQ(doc["paths"]["/api/servers/{slug}/metadata/"]["get"]["responses"]["200"]["content"]
                 ["application/json"]["schema"]["$ref"],
              "#/components/schemas/ServerMetadata");
    EXPECT_TRUE(doc["components"]["schemas"].contains("ServerMetadata"));
    std::set<std::string> ids;
    for (const auto& [p, item] : doc["paths"].items())
        for (const auto& [m, op] : item.items())
            EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second)
                << op["operationId"];
}

INSTANTIATE_TEST_SUITE_P(Engines, RecorderEndpointTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
