// The recorders of the REST API over loopback HTTP: who may write, what a user who may not see a
// recorder gets, the group filter and the add and edit rules as a client meets them.
#include <cstdlib>

#include "camera/tests/api_loopback.hpp"
#include "failover/models.hpp"
#include "organization/app.hpp"
#include "server/api.hpp"
#include "server/events_web.hpp"
#include "server/services.hpp"

namespace kestrane::server::testing {
namespace {

using camera::testing::ApiLoopbackTest;
using ojson = nlohmann::ordered_json;
using fdb::Value;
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
        serve([](rest::ApiRouter& r) { register_server_api(r); });
    }
    void TearDown() override {
        set_importer_channel({});
        ApiLoopbackTest::TearDown();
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

// This module alone knows no host names: the dynamic-DNS inputs are taken and do nothing.
TEST_P(RecorderEndpointTest, DynamicDnsInputsWithoutTheirModule) {
    auto added = send("POST", "servers/", "root",
                      {{"username", "u"},
                       {"password", "p"},
                       {"address", "rec.example.org"},
                       {"dynamicDNS", true},
                       {"newHostname", "store7"}});
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["hostname"], nullptr);
    EXPECT_EQ(added.body["dynamicDNS"], true);
    const std::string slug = added.body["slug"];
    auto edited = send("PATCH", "servers/" + slug + "/", "root",
                       {{"remove_hostname", true}, {"newHostname", "store8"}});
    ASSERT_EQ(edited.status, 200) << edited.text;
    EXPECT_EQ(edited.body["hostname"], nullptr);
    auto row = fdb::objects<Server>().filter("slug", Value(slug)).first();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->hostname_id);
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

INSTANTIATE_TEST_SUITE_P(Engines, RecorderEndpointTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
