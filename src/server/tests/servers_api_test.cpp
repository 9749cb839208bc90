// The recorders of the REST API over loopback HTTP: who may write, what a user who may not see a
// recorder gets, the list's filters, search and ordering, the software version and newest saved
// configuration it shows, and the add and edit rules as a client meets them.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "camera/tests/api_loopback.hpp"
#include "failover/models.hpp"
#include "framework/db/connection.hpp"
#include "organization/app.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/events_web.hpp"
#include "server/services.hpp"
#include "versioning/models.hpp"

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
        dynamicdns::Site::meta();  // host names are searched and ordered by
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
    // The slugs of a list answer in their order.
    std::vector<std::string> ordered(const std::string& query) {
        auto a = get("servers/" + query);
        EXPECT_EQ(a.status, 200) << query << ": " << a.text.substr(0, 300);
        std::vector<std::string> out;
        for (const auto& row : a.body["results"]) out.push_back(row["slug"].get<std::string>());
        return out;
    }
    // A configuration of `s`, dated `when` (none: undated).
    ServerConfig config(const Server& s, std::optional<fdb::DateTime> when, bool current = false,
                        bool removed = false) {
        ServerConfigMedia m;
        m.fileData = "config-" + std::to_string(s.id);
        fdb::save(m);
        ServerConfig c;
        c.server_id = s.id;
        c.media_id = m.id;
        c.isCurrent = current;
        c.date = when;
        fdb::save(c);
        if (removed) fdb::remove(c);
        return c;
    }
    // Links `s` to a new version `name` of `product`.
    void runs(const Server& s, const std::string& name, std::int64_t product) {
        if (!platform_) {
            versioning::Platform p;
            p.name = "linux";
            fdb::save(p);
            platform_ = p.id;
        }
        versioning::ProductVersion v;
        v.name = name;
        v.platform_id = *platform_;
        v.product_id = product;
        fdb::save(v);
        ServerProduct link;
        link.server_id = s.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    }
    dynamicdns::Site site(const std::string& domain) {
        dynamicdns::Site row;
        row.domain = domain;
        row.name = domain.substr(0, 50);
        fdb::save(row);
        return row;
    }
    static fdb::DateTime at(const std::string& iso) { return fdb::parse_datetime(iso); }

    organization::EnterpriseGroup branch, other;
    Server head, mine, theirs;
    std::optional<std::int64_t> platform_;
};

// The moments of the configuration tests, as a client writes them.
const std::string T1 = "2026-03-01T10:00:00Z", T2 = "2026-03-02T10:00:00Z",
                  T3 = "2026-03-03T10:00:00Z", T4 = "2026-03-04T10:00:00Z";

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

TEST_P(RecorderEndpointTest, ListFilters) {
    Server fourth = server("fourth");
    // head: newest saved on T2; a newer current one, a newer removed one and an undated one do
    // not make it newer.
    config(head, at(T1));
    config(head, at(T2));
    config(head, at(T3), /*current=*/true);
    config(head, at(T4), false, /*removed=*/true);
    config(head, std::nullopt);
    config(mine, at(T1));
    // theirs: nothing but a current and a removed configuration.
    config(theirs, at(T2), true);
    config(theirs, at(T1), false, true);
    // fourth: has one on T2, but its newest is T3.
    config(fourth, at(T2));
    config(fourth, at(T3));

    // Host-name rows: theirs gets the older row with the later domain.
    const auto far = site("zz-theirs.acme.example");
    const auto near = site("aa-mine.acme.example");
    // Stamped on insert by the record itself: set in the table.
    fdb::objects<Server>()
        .filter("id", Value(head.id))
        .update({{"lastStatusUpdate", Value(at(T1))}});
    mine.serverStatus_id = 3;  // Connected
    mine.ddnsStatus_id = 3;    // Pending
    mine.runningSince = at(T1);
    mine.hostname_id = near.id;
    mine.save();
    theirs.serverStatus_id = 1000;  // Health Warning
    theirs.ddnsStatus_id = 4;       // Verified
    theirs.hostname_id = far.id;
    theirs.save();
    fourth.serverStatus_id = -1;  // Listening
    fourth.port = 4000;
    fourth.save();

    const std::set<std::string> all = {head.slug, mine.slug, theirs.slug, fourth.slug};
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"", all},
        {"?serverStatus=Connected", {mine.slug}},
        {"?serverStatus=3", {}},  // the exact form compares the name
        {"?serverStatus__in=1,-1", {head.slug, fourth.slug}},
        {"?serverStatus__isnull=false", all},
        {"?ddnsStatus=Pending", {mine.slug}},
        {"?ddnsStatus__in=1,4", {head.slug, theirs.slug, fourth.slug}},
        {"?lastSavedConfig__in=" + T1 + "," + T2, {head.slug, mine.slug}},
        {"?lastSavedConfig=" + T2, {head.slug}},
        {"?lastSavedConfig=" + T4, {}},
        {"?lastSavedConfig__gt=" + T2, {fourth.slug}},
        {"?lastSavedConfig__lt=" + T2, {mine.slug}},
        {"?lastSavedConfig__gt=" + T1 + "&lastSavedConfig__lt=" + T3, {head.slug}},
        {"?lastSavedConfig__isnull=true", {theirs.slug}},
        {"?lastSavedConfig__isnull=false", {head.slug, mine.slug, fourth.slug}},
        {"?lastSavedConfig__isnull=false&serverStatus=Connected", {mine.slug}},
        {"?name__istartswith=MI", {mine.slug}},
        {"?name__iendswith=IRS", {theirs.slug}},
        {"?name__icontains=OUR", {fourth.slug}},
        {"?name__in=head,theirs", {head.slug, theirs.slug}},
        {"?address=mine.example", {mine.slug}},
        {"?slug=" + theirs.slug, {theirs.slug}},
        {"?port=4000", {fourth.slug}},
        {"?hostname=" + std::to_string(far.id), {theirs.slug}},
        {"?hostname__isnull=true", {head.slug, fourth.slug}},
        {"?lastStatusUpdate=" + T1, {head.slug}},
        {"?runningSince=" + T1, {mine.slug}},
        {"?runningSince__isnull=false", {mine.slug}},
        {"?group_id__in=" + std::to_string(branch.id) + "," + std::to_string(other.id),
         {mine.slug, theirs.slug}},
        {"?search=ZZ-THEIRS", {theirs.slug}},
        {"?search=acme.example", {mine.slug, theirs.slug}},
        {"?search=four", {fourth.slug}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(slugs(query), expected) << query;

    // Status by identifier, host name by row (not by status name or domain).
    EXPECT_EQ(ordered("?ordering=serverStatus"),
              (std::vector<std::string>{fourth.slug, head.slug, mine.slug, theirs.slug}));
    EXPECT_EQ(ordered("?ordering=-serverStatus"),
              (std::vector<std::string>{theirs.slug, mine.slug, head.slug, fourth.slug}));
    EXPECT_EQ(ordered("?hostname__isnull=false&ordering=hostname"),
              (std::vector<std::string>{theirs.slug, mine.slug}));
    EXPECT_EQ(ordered("?hostname__isnull=false&ordering=-hostname"),
              (std::vector<std::string>{mine.slug, theirs.slug}));
    EXPECT_EQ(ordered("?ordering=-name"),
              (std::vector<std::string>{theirs.slug, mine.slug, head.slug, fourth.slug}));
}

TEST_P(RecorderEndpointTest, BadFilterValuesAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"?lastSavedConfig__in=" + T1 + ",yesterday", "lastSavedConfig__in"},
        {"?lastSavedConfig=noon", "lastSavedConfig"},
        {"?lastSavedConfig__gt=2026-03-01Tlate", "lastSavedConfig__gt"},
        {"?lastSavedConfig__isnull=maybe", "lastSavedConfig__isnull"},
        {"?lastStatusUpdate=soon", "lastStatusUpdate"},
        {"?serverStatus__in=1,x", "serverStatus__in"},
        {"?port=abc", "port"},
        {"?hostname=first", "hostname"},
    };
    for (const auto& [query, parameter] : cases) {
        auto a = get("servers/" + query);
        EXPECT_EQ(a.status, 400) << query << ": " << a.text.substr(0, 300);
        EXPECT_TRUE(a.body.is_object() && a.body.contains(parameter)) << query << ": " << a.text;
    }
}

TEST_P(RecorderEndpointTest, SoftwareVersionAndNewestSavedConfiguration) {
    runs(head, "fw 9", versioning::CAMERA_FIRMWARE);
    runs(head, "7.2.1", versioning::ZQ_SERVER);
    runs(head, "7.3.0", versioning::ZQ_SERVER);
    runs(mine, "fw 2", versioning::CAMERA_FIRMWARE);
    config(head, at(T1));
    config(head, at(T2));
    config(head, at(T3), /*current=*/true);
    config(head, at(T4), false, /*removed=*/true);
    config(mine, at(T4), true);

    auto a = get("servers/");
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 300);
    std::map<std::string, ojson> rows;
    for (const auto& row : a.body["results"]) rows[row["slug"].get<std::string>()] = row;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[head.slug]["version"], "7.2.1");
    EXPECT_EQ(rows[head.slug]["version"], *stored(head.id).serverVersion());
    ASSERT_TRUE(rows[head.slug]["lastSavedConfig"].is_string()) << rows[head.slug].dump();
    EXPECT_EQ(fdb::parse_datetime(rows[head.slug]["lastSavedConfig"]), at(T2));
    for (const auto& slug : {mine.slug, theirs.slug}) {
        EXPECT_TRUE(rows[slug]["version"].is_null()) << slug;
        EXPECT_TRUE(rows[slug]["lastSavedConfig"].is_null()) << slug;
    }
    // Where the two stand among the others.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows[head.slug].items()) keys.push_back(k);
    auto after = [&](const std::string& k) {
        auto it = std::find(keys.begin(), keys.end(), k);
        return it == keys.end() || it + 1 == keys.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("runningSince"), "version");
    EXPECT_EQ(after("version"), "connectionType");
    EXPECT_EQ(after("connectionType"), "lastSavedConfig");
    EXPECT_EQ(after("lastSavedConfig"), "enhancedAuth");

    auto one = get("servers/" + head.slug + "/");
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["version"], "7.2.1");
    EXPECT_EQ(one.body["lastSavedConfig"], rows[head.slug]["lastSavedConfig"]);
    auto narrowed = get("servers/?fields=slug,lastSavedConfig,version");
    ASSERT_EQ(narrowed.status, 200);
    for (const auto& row : narrowed.body["results"]) EXPECT_EQ(row.size(), 3u) << row.dump();
}

TEST_P(RecorderEndpointTest, AListPageSendsTheSameStatementsForAnyLength) {
    const rest::ViewSet* servers = nullptr;
    for (const auto& e : router_->entries())
        if (e.basename == "servers") servers = e.viewset.get();
    ASSERT_NE(servers, nullptr);
    auto add = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            Server s = server("bulk" + std::to_string(n));
            runs(s, "7." + std::to_string(n), versioning::ZQ_SERVER);
            runs(s, "fw " + std::to_string(n), versioning::CAMERA_FIRMWARE);
            config(s, at(T1) + std::chrono::hours(n));
            config(s, at(T2), /*current=*/true);
        }
    };
    // The statements of this thread, which serves the in-memory request.
    auto page = [&](std::size_t bulk) {
        fdb::StatementCounter counter;
        auto r = call(*servers, "root", std::nullopt, "limit=1000&lastSavedConfig__isnull=false");
        const auto statements = counter.count();
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        auto body = ojson::parse(r.body);
        EXPECT_EQ(body["results"].size(), bulk);
        for (const auto& row : body["results"]) {
            EXPECT_TRUE(row["version"].is_string()) << row.dump();
            EXPECT_TRUE(row["lastSavedConfig"].is_string()) << row.dump();
        }
        return statements;
    };
    add(0, 2);
    const auto two = page(2);
    add(2, 20);
    EXPECT_EQ(page(20), two);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecorderEndpointTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
