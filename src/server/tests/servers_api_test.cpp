// The recorders of the REST API over loopback HTTP: who may write, what a user who may not see a
// recorder gets, the group filter, the list's filters, search and ordering, the software version
// and newest saved configuration it shows, the add and edit rules as a client meets them, and
// the lookups beside them (alerts, devices, the small tables, health counts, asset records).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "audio/app.hpp"
#include "camera/api.hpp"
#include "failover/models.hpp"
#include "framework/db/connection.hpp"
#include "options/models.hpp"
#include "organization/app.hpp"
#include "serialport/app.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/events_web.hpp"
#include "server/server_lookups.hpp"
#include "server/services.hpp"
#include "server/static_data.hpp"
#include "softtrigger/app.hpp"
#include "versioning/models.hpp"

#include "recorder_api_fixture.hpp"

namespace kestrane::server::testing {
namespace {

using ojson = nlohmann::ordered_json;
using fdb::Value;
namespace http = framework::http;
namespace rest = framework::rest;

// Each test starts with three recorders: head, created without a group, mine in Branch and theirs
// in Other. Requests go over loopback HTTP as a named user, and the rows are then read back
// through fdb to see what was really stored. The helpers write rows directly, so a test can build
// states without passing the API's own rules.
class RecorderEndpointTest : public RecorderApiTest {
  protected:
    // The order matters: the groups must exist before the users and recorders that carry their
    // ids, and the device kinds register before the server starts answering. If the shared setup
    // reports false, nothing below it runs and the rows keep their default values.
    void SetUp() override {
        dynamicdns::Site::meta();  // host names are searched and ordered by
        if (!set_up_recorder_api()) return;
        branch = group("Branch");
        other = group("Other");
        // An administrator of the branch and a plain user of the whole tree.
        auto admin = user("branchadmin", branch.id);
        // The flag gives the right to write but does not widen what the user sees: branchadmin
        // still gets only the recorders of Branch, which several tests rely on to tell a 404 from
        // a 403.
        admin.is_superuser = true;
        fdb::save(admin);
        user("viewer");
        head = server("head");
        mine = server("mine", branch.id);
        theirs = server("theirs", other.id);
        set_test_importer_channel("secret");
        // The device kinds hand their rows to the device lists as the site's start-up does.
        const framework::App kinds[] = {audio::app(), softtrigger::app(), serialport::app()};
        for (const auto& a : kinds) a.scopes();
        serve(
            [&](rest::ApiRouter& r) {
                // The recorder, camera and device routes share one router, so the OpenAPI tests
                // see all their paths together. The lambda reads the local `kinds` by reference
                // and therefore has to run before SetUp returns.
                register_server_api(r);
                camera::register_api(r);
                for (const auto& a : kinds) a.api(r);
            },
            {[](http::Request& r, const http::Next& next) {
                // How many statements the request sent, for the tests that compare them.
                fdb::StatementCounter counter;
                // The counter is alive before the handler runs and is read after it, so the header
                // covers the whole handling of the request. A test over HTTP could not count this
                // itself, because the statements are not sent by its own code.
                http::Response out = next(r);
                out.set_header("X-Statements", std::to_string(counter.count()));
                return out;
            }});
    }
    // Undoes what SetUp registered outside the fixture object. The loopback teardown comes before
    // the device registry is reset, so the device lists keep their kinds for as long as the server
    // may still be answering.
    void TearDown() override {
        set_importer_channel({});
        ApiLoopbackTest::TearDown();
        reset_server_devices();
    }
    template <class D>
    D device(const Server& s, const std::string& name) {
        // Works for any device row with a server_id, a name and a serverDeviceGuid. The number
        // comes from the same counter as the cameras', so no two devices made through these
        // helpers share one within a test, whatever their kind or recorder.
        D d;
        d.server_id = s.id;
        d.name = name;
        d.serverDeviceGuid = ++guid_;
        fdb::save(d);
        return d;
    }
    camera::Camera cam(const Server& s, const std::string& name, int streams = 1) {
        // The fixture's camera() makes the row, and only the stream count is written afterwards,
        // leaving its other columns alone. Passing 0 streams makes a camera that the device list
        // must leave out.
        auto c = camera(s, ++guid_, name);
        c.streams = streams;
        fdb::save(c, {.update_fields = {"streams"}});
        return c;
    }
    // The record belongs to no recorder until attach() links it, so a test can choose the order of
    // the record ids independently of the order of the recorders.
    options::Metadata record(const std::string& description) {
        options::Metadata m;
        m.description = description;
        fdb::save(m);
        return m;
    }
    // Takes the recorder by reference so that the caller's copy learns the new link as well. The
    // update names the field `metadata`, while the member holding its value is metadata_id.
    void attach(Server& s, const options::Metadata& m) {
        s.metadata_id = m.id;
        fdb::save(s, {.update_fields = {"metadata"}});
    }
    // Keeps the order of the rows, so comparing with a vector checks the sorting too. Every row
    // must hold `key` as a string: a null there throws and ends the test.
    std::vector<std::string> column(const ojson& rows, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row[key].get<std::string>());
        return out;
    }
    // Returns a set, so it tells which recorders are listed but not their order or whether one
    // came twice; ordered() keeps the order. The query includes its question mark, and an empty
    // one asks for the plain list.
    std::set<std::string> slugs(const std::string& query, const std::string& who = "root") {
        auto a = get("servers/" + query, who);
        EXPECT_EQ(a.status, 200) << query << ": " << a.text.substr(0, 300);
        std::set<std::string> out;
        for (const auto& row : a.body["results"]) out.insert(row["slug"].get<std::string>());
        return out;
    }
    // Reads the row afresh, since the fixture's own copies do not follow what a request changes.
    // The id must exist, because the result is dereferenced without a check.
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
        // The media row is saved first because the configuration stores its id. A removed
        // configuration is saved and then removed, so that it takes the same way as one that was
        // once in use.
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
        // The platform is made on the first call and reused by later ones in the same test.
        // GoogleTest builds a new fixture object for each test, so the id never carries over to
        // another test's database.
        if (!platform_) {
            versioning::Platform p;
            p.name = "linux";
            fdb::save(p);
            platform_ = p.id;
        }
        // Every call adds a version row of its own, even for a repeated name, and then the link.
        // The order of calls is thus the order of the links, which decides the version shown when
        // a recorder has two for one product.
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
        // The name is the domain cut to 50 characters. "zz-theirs.acme.example" has 22 and is kept
        // whole, so a search may match it as well as the domain.
        row.name = domain.substr(0, 50);
        fdb::save(row);
        return row;
    }
    // Uses the same parser that the tests apply to a date in an answer, so both sides of a
    // comparison are moments and not text.
    static fdb::DateTime at(const std::string& iso) { return fdb::parse_datetime(iso); }

    // The rows below are copies as SetUp saved them. Their ids and slugs stay good for building
    // requests, but their other values do not show what a request has changed.
    organization::EnterpriseGroup branch, other;
    Server head, mine, theirs;
    // Raised before each use, so the first device of a test gets 1.
    std::int32_t guid_ = 0;
    std::optional<std::int64_t> platform_;
};

// The moments of the configuration tests, as a client writes them.
const std::string T1 = "2026-03-01T10:00:00Z", T2 = "2026-03-02T10:00:00Z",
                  T3 = "2026-03-03T10:00:00Z", T4 = "2026-03-04T10:00:00Z";

TEST_P(RecorderEndpointTest, WritesNeedAnAdministrator) {
    // A body that would be accepted from an administrator, so a refusal below can only come from
    // who is asking.
    const ojson add = {{"username", "u"}, {"password", "p"}, {"address", "10.1.1.1"}};
    EXPECT_EQ(get("servers/", "viewer").status, 200);
    EXPECT_EQ(get("servers/" + head.slug + "/", "viewer").status, 200);
    const std::pair<const char*, std::string> writes[] = {{"POST", "servers/"},
                                                          {"PUT", "servers/" + head.slug + "/"},
                                                          {"PATCH", "servers/" + head.slug + "/"},
                                                          {"DELETE", "servers/" + head.slug + "/"}};
    // The viewer is logged in but no administrator, and the empty name sends the request without a
    // user. Both get 403, the second one too, where a client might expect 401.
    for (const auto& [method, path] : writes) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send(method, path, "viewer", add).status, 403);
        EXPECT_EQ(send(method, path, "", add).status, 403);
    }
    // The status alone does not prove that nothing happened. Three recorders means that no POST
    // added one, and the empty removalDate means that no DELETE took effect before the refusal.
    EXPECT_EQ(fdb::objects<Server>().count(), 3);
    EXPECT_FALSE(stored(head.id).removalDate);
}

// branchadmin may write, so a 403 would tell him that the slug exists. Reading, editing and
// removing a recorder outside his branch must all answer 404, as an unknown slug would.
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
    // The PATCH and the PUT both carried port 4000, so the default port still being there shows
    // that neither reached the row.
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
    // Covers text, digits with a tail, a negative number and an empty value. "7x" must not be read
    // as 7. The answer repeats the value as it was sent, so for "7x" it begins "7x is not a valid
    // value for group_id."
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
    // With a serial and no address the recorder is one that dials in: the serial stands in as
    // address, the connection type becomes 2 and the status Listening. The port was not sent
    // either and gets its default of 22609.
    auto added = send("POST", "servers/", "branchadmin",
                      {{"username", "u"}, {"password", "p"}, {"serial", "SN7"}});
    ASSERT_EQ(added.status, 201) << added.text;
    EXPECT_EQ(added.body["port"], 22609);
    EXPECT_EQ(added.body["address"], "SN7");
    EXPECT_EQ(added.body["connectionType"], 2);
    EXPECT_EQ(added.body["serverStatus"], "Listening");
    EXPECT_EQ(added.body["group_id"], branch.id) << "the acting user's group";
    EXPECT_FALSE(added.body.contains("password"));
    const std::string slug = added.body["slug"];

    // root has to name the group, since an add without one takes the acting user's group. With
    // Branch given, the pair SN7 and Branch is already taken and the add is refused, although
    // another user sends it.
    auto again =
        send("POST", "servers/", "root",
             {{"username", "u"}, {"password", "p"}, {"serial", "SN7"}, {"group_id", branch.id}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, (ojson{{"detail", "serial and group must be unique"}}));
    auto empty = send("POST", "servers/", "root", ojson::object());
    EXPECT_EQ(empty.body, (ojson{{"detail", "POST data not privided"}}));

    // A PATCH changes only what it carries: the heartbeat becomes 60 and the port from the add
    // stays 22609.
    auto edited =
        send("PATCH", "servers/" + slug + "/", "branchadmin", {{"connectionHeartbeat", 60}});
    ASSERT_EQ(edited.status, 200) << edited.text;
    EXPECT_EQ(edited.body["port"], 22609);
    EXPECT_EQ(edited.body["connectionHeartbeat"], 60);
    // 4 lies below the permitted range. The error is keyed by the field and holds an object with a
    // detail, unlike a refused port, which answers with a list of texts.
    auto refused =
        send("PATCH", "servers/" + slug + "/", "branchadmin", {{"connectionHeartbeat", 4}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(
        refused.body,
        (ojson{{"connectionHeartbeat",
                {{"detail",
                  "ensure connection heartbeat value is greater than 5 and less than 86400"}}}}));

    // After the removal even root, who sees the whole tree, gets 404 for the slug, and the group's
    // list is back to the one recorder it began with.
    EXPECT_EQ(send("DELETE", "servers/" + slug + "/", "branchadmin").status, 204);
    EXPECT_EQ(get("servers/" + slug + "/").status, 404);
    EXPECT_EQ(slugs("?group_id=" + std::to_string(branch.id)), (std::set<std::string>{mine.slug}));
}

// This module alone knows no host names: the dynamic-DNS inputs are taken and do nothing.
TEST_P(RecorderEndpointTest, PortsAreWholeNumbersFrom1To65535) {
    auto added = send("POST", "servers/", "branchadmin",
                      {{"username", "u"}, {"password", "p"}, {"address", "10.0.0.9"}});
    ASSERT_EQ(added.status, 201) << added.text;
    const std::string slug = added.body["slug"];
    const std::string low = "Ensure this value is greater than or equal to 1.";
    const std::string high = "Ensure this value is less than or equal to 65535.";
    const std::string not_whole = "A valid integer is required.";
    // Whole numbers out of range get a range message, whether sent as a number or as text: "-1" is
    // read as -1 and is too low. Anything that is not plainly a whole number gets the other
    // message, including "1e3", digits with a space on either side, true and 1.5.
    const std::pair<ojson, std::string> refused[] = {
        {-1, low},          {0, low},           {65536, high},      {99999, high},
        {"-1", low},        {"0", low},         {"65536", high},    {"abc", not_whole},
        {"1e3", not_whole}, {"80 ", not_whole}, {" 80", not_whole}, {"8o", not_whole},
        {true, not_whole},  {1.5, not_whole},
    };
    for (const auto& [port, text] : refused) {
        SCOPED_TRACE(port.dump());
        auto a =
            send("POST", "servers/", "branchadmin",
                 {{"username", "u"}, {"password", "p"}, {"address", "10.0.0.8"}, {"port", port}});
        EXPECT_EQ(a.status, 400) << a.text;
        // The inner braces make a one-element array, so the expected answer for 0 is an object
        // whose "port" is a list holding the single "greater than or equal to 1" text.
        EXPECT_EQ(a.body, (ojson{{"port", {text}}}));
        auto e = send("PATCH", "servers/" + slug + "/", "branchadmin", {{"port", port}});
        EXPECT_EQ(e.status, 400) << e.text;
        EXPECT_EQ(e.body, (ojson{{"port", {text}}}));
    }
    EXPECT_FALSE(fdb::objects<Server>().filter("address", fdb::Value("10.0.0.8")).exists());
    EXPECT_EQ(fdb::objects<Server>().get("slug", fdb::Value(slug)).port, 22609);
    // The bounds themselves are ports, as numbers and as the add form's text.
    const std::pair<ojson, int> taken[] = {{1, 1}, {"65535", 65535}, {65535, 65535}, {"1", 1}};
    int n = 0;
    // Here `stored` is the expected port and hides the fixture's method of that name, so the rows
    // are read through fdb directly.
    for (const auto& [port, stored] : taken) {
        SCOPED_TRACE(port.dump());
        const std::string address = "10.0.1." + std::to_string(++n);
        auto a = send("POST", "servers/", "branchadmin",
                      {{"username", "u"}, {"password", "p"}, {"address", address}, {"port", port}});
        ASSERT_EQ(a.status, 201) << a.text;
        EXPECT_EQ(fdb::objects<Server>().get("address", fdb::Value(address)).port, stored);
        auto e = send("PATCH", "servers/" + slug + "/", "branchadmin", {{"port", port}});
        ASSERT_EQ(e.status, 200) << e.text;
        EXPECT_EQ(e.body["port"], stored);
    }
}

// A client reads a recorder's numbers as numbers, whichever answer shows them and whether it
// sent them as numbers or as text.
TEST_P(RecorderEndpointTest, ThePortIsANumberInEveryAnswer) {
    auto added =
        send("POST", "servers/", "branchadmin",
             {{"username", "u"}, {"password", "p"}, {"address", "10.0.3.1"}, {"port", "4000"}});
    ASSERT_EQ(added.status, 201) << added.text;
    const std::string slug = added.body["slug"];
    auto patched = send("PATCH", "servers/" + slug + "/", "branchadmin", {{"port", "4001"}});
    ASSERT_EQ(patched.status, 200) << patched.text;
    // The PUT leaves out the password and is still accepted: an edit does not ask for it again, as
    // an add would.
    auto put = send("PUT", "servers/" + slug + "/", "branchadmin",
                    {{"username", "u"}, {"address", "10.0.3.1"}, {"port", 4002}});
    ASSERT_EQ(put.status, 200) << put.text;
    auto one = get("servers/" + slug + "/", "branchadmin");
    auto listed = get("servers/?slug=" + slug, "branchadmin");
    ASSERT_EQ(listed.body["results"].size(), 1u) << listed.text;
    const std::pair<const char*, ojson> answers[] = {
        {"POST", added.body},
        {"PATCH", patched.body},
        {"PUT", put.body},
        {"GET", one.body},
        {"list", listed.body["results"][0]},
    };
    // Matches `answers` by position. Each write shows the port it has just set, 4000, 4001 and
    // 4002, and the two reads show the last one, 4002.
    const std::int64_t want[] = {4000, 4001, 4002, 4002, 4002};
    int i = 0;
    for (const auto& [what, body] : answers) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(body["port"].is_number_integer()) << body["port"];
        EXPECT_EQ(body["port"], want[i++]);
        for (const char* number : {"connectionHeartbeat", "connectionType"})
            EXPECT_TRUE(body[number].is_number_integer()) << number << ": " << body[number];
    }
    // The document says so too, for the add and for the edit answers.
    const auto doc = router_->openapi();
    for (const char* name : {"ServerSerializer", "ServerUpdateSerializer"})
        EXPECT_EQ(doc["components"]["schemas"][name]["properties"]["port"]["type"], "integer")
            << name;
}

// The document lists what adding and editing a recorder take, and it holds: a documented
// value is stored, and an add without a field the document requires is refused.
TEST_P(RecorderEndpointTest, TheDocumentListsWhatAddAndEditTake) {
    const auto doc = router_->openapi();
    const auto& schemas = doc["components"]["schemas"];
    // Follows the reference of a request body to its schema: from "#/components/schemas/X" it
    // takes what stands after the last slash, X. The body must therefore be documented by
    // reference, since an inline schema has no "$ref" to read.
    auto body_of = [&](const char* path, const char* method) {
        const std::string ref = doc["paths"][path][method]["requestBody"]["content"]
                                   ["application/json"]["schema"]["$ref"];
        return schemas[ref.substr(ref.rfind('/') + 1)];
    };
    auto names = [](const ojson& schema) {
        std::set<std::string> out;
        for (const auto& [k, v] : schema["properties"].items()) out.insert(k);
        return out;
    };
    const std::set<std::string> add_fields = {
        "name",        "address",  "port",     "serial",   "dynamicDNS",
        "newHostname", "username", "password", "group_id", "connectionHeartbeat"};
    // An edit takes everything an add does and can also drop the host name, which makes no sense
    // before there is a recorder.
    std::set<std::string> edit_fields = add_fields;
    edit_fields.insert("remove_hostname");
    struct Case {
        const char* path;
        const char* method;
        std::set<std::string> fields;
        ojson required;
    } cases[] = {
        {"/api/servers/", "post", add_fields, {"username", "password"}},
        {"/api/servers/{slug}/", "put", edit_fields, nullptr},
        {"/api/servers/{slug}/", "patch", edit_fields, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const ojson schema = body_of(c.path, c.method);
        EXPECT_EQ(names(schema), c.fields);
        // A schema that requires nothing has no "required" key. The lookup then gives null, which
        // equals the nullptr of the PUT and PATCH cases; for the add it gives the array of the two
        // names.
        EXPECT_EQ(schema.value("required", ojson()), c.required);
        // Marked as write-only because the answers never carry it back, as the add test checks.
        EXPECT_EQ(schema["properties"]["password"]["writeOnly"], true);
    }
    // Every documented value of the add is taken (the host-name ones need the dynamic-DNS
    // module, which this site has not).
    const ojson full = {{"name", "documented"},  {"address", "10.0.4.1"},    {"port", 4100},
                        {"serial", "SN-DOC"},    {"username", "u"},          {"password", "p"},
                        {"group_id", branch.id}, {"connectionHeartbeat", 45}};
    auto added = send("POST", "servers/", "branchadmin", full);
    ASSERT_EQ(added.status, 201) << added.text;
    const Server row =
        fdb::objects<Server>().get("slug", Value(added.body["slug"].get<std::string>()));
    EXPECT_EQ(row.name, "documented");
    EXPECT_EQ(row.address, "10.0.4.1");
    EXPECT_EQ(row.port, 4100);
    EXPECT_EQ(row.serial, "SN-DOC");
    EXPECT_EQ(row.username, "u");
    EXPECT_EQ(row.group_id, branch.id);
    EXPECT_EQ(row.connectionHeartbeat, 45);
    for (const auto& name : body_of("/api/servers/", "post")["required"]) {
        SCOPED_TRACE(name.get<std::string>());
        ojson without = full;
        without.erase(name.get<std::string>());
        // The address is new but the serial and group are still those of the stored recorder. The
        // expected text shows that missing credentials are reported ahead of the clash of serial
        // and group.
        without["address"] = "10.0.4.2";
        auto refused = send("POST", "servers/", "branchadmin", without);
        EXPECT_EQ(refused.status, 400) << refused.text;
        EXPECT_EQ(refused.body, (ojson{{"detail", "username and password are required"}}));
    }
}

TEST_P(RecorderEndpointTest, ARecorderAddedHereShowsItsMetadataLikeAnyOther) {
    // One recorder is reached by address and one announces itself by serial. Each way of adding
    // has to create the asset record, or the metadata address would fail for recorders added that
    // way.
    const std::pair<const char*, ojson> ways[] = {
        {"dialled", {{"username", "u"}, {"password", "p"}, {"address", "10.0.0.7"}}},
        {"dialling in", {{"username", "u"}, {"password", "p"}, {"serial", "SN8"}}},
    };
    std::vector<std::int64_t> records;
    for (const auto& [how, body] : ways) {
        SCOPED_TRACE(how);
        auto added = send("POST", "servers/", "branchadmin", body);
        ASSERT_EQ(added.status, 201) << added.text;
        const std::string slug = added.body["slug"];
        const Server row = fdb::objects<Server>().get("slug", fdb::Value(slug));
        ASSERT_TRUE(row.metadata_id);
        records.push_back(*row.metadata_id);
        auto one = get("servers/" + slug + "/metadata/", "branchadmin");
        ASSERT_EQ(one.status, 200) << one.text;
        EXPECT_EQ(one.body["id"], *row.metadata_id);
        EXPECT_TRUE(one.body.contains("assetTag"));
        // A new record is empty: each key is present, so a client can build its form from the
        // answer, but only the id has a value.
        for (const auto& [key, value] : one.body.items())
            EXPECT_TRUE(key == "id" || value.is_null()) << key;
    }
    EXPECT_NE(records[0], records[1]) << "each recorder has a record of its own";
    auto list = get("servers/metadatas/", "branchadmin");
    ASSERT_EQ(list.status, 200) << list.text;
    std::vector<std::int64_t> listed;
    for (const auto& r : list.body["results"]) listed.push_back(r["id"].get<std::int64_t>());
    for (const auto id : records)
        EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << id;

    // A removed recorder added again keeps the record it had.
    Server first = fdb::objects<Server>().get("metadata", fdb::Value(records[0]));
    first.remove();
    auto again = send("POST", "servers/", "branchadmin", ways[0].second);
    ASSERT_EQ(again.status, 201) << again.text;
    const Server revived = fdb::objects<Server>().get("id", fdb::Value(first.id));
    EXPECT_EQ(revived.metadata_id, records[0]);
    EXPECT_EQ(fdb::objects<options::Metadata>().count(), 2);
}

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
    // Neither the request to drop a host name nor the one for a new name is an error here. The
    // stored row is checked as well as the answer, because a null in the answer alone could hide a
    // link that was written.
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
    // Makes sure that the model itself refuses the removal before the API is asked. As root is the
    // one asking, the 403 below then comes from the group membership and not from missing rights.
    ASSERT_FALSE(stored(spare.id).is_deletable());

    auto a = send("DELETE", "servers/" + spare.slug + "/", "root");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, (ojson{{"detail", stored(spare.id).name +
                                            " is in a failover group. It cannot be deleted."}}));
    EXPECT_FALSE(stored(spare.id).removalDate);
}

TEST_P(RecorderEndpointTest, DevicesOfEachVisibleRecorder) {
    // The cameras are made in reverse order of name, so an answer in order of insertion would
    // fail. Each recorder gets different kinds, which shows a device listed under the wrong
    // recorder or kind.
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
    // The ordered JSON type keeps the keys as they were sent, so this checks their order and not
    // only their presence.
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
    // The count is that of all matching recorders, not of the page: limit=1&offset=1 skips head
    // and returns mine, yet counts 3. A slug outside the user's branch gives an empty list with
    // status 200 here, not the 404 of a recorder's own address.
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
        // An empty list has no first row to look into. For the case with fields=slug, this is what
        // shows that the narrowing was not applied.
        if (!c.names.empty()) {
            EXPECT_TRUE(a.body["results"][0].contains("cameras")) << c.why;
        }
    }
}

TEST_P(RecorderEndpointTest, DevicesAndRecordsCostTheSameStatementsForFewAndManyRecorders) {
    // The keeper sees only Fleet, so the three recorders of the fixture do not enter the counts
    // and the answers have exactly 2 and then 20 rows.
    auto fleet = group("Fleet");
    auto keeper = user("keeper", fleet.id);
    keeper.is_superuser = true;
    fdb::save(keeper);
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // The device counter makes the names distinct: each recorder uses up four numbers, so
            // they are called "fleet 0", "fleet 4", "fleet 8" and so on.
            auto s = server("fleet " + std::to_string(guid_), fleet.id);
            cam(s, "cam");
            device<softtrigger::SoftTrigger>(s, "trigger");
            device<serialport::SerialPort>(s, "port");
            device<audio::AudioInput>(s, "mic");
            attach(s, record("rack"));
        }
    };
    // Checks the number of rows before giving back the statement count, since a short answer could
    // be cheap for the wrong reason. The header name is looked up in lower case.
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
    // Without the header both strings would be empty and the comparisons below would pass without
    // having compared anything.
    ASSERT_FALSE(devices.empty());
    add(18);
    EXPECT_EQ(statements("servers/devices/", 20), devices);
    EXPECT_EQ(statements("servers/metadatas/", 20), records);
    // Equal cost must not come from leaving devices out: each of the 20 recorders has to show its
    // one device of every kind.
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
    // The removed recorder has an error status too. If it were counted, root would see two errors
    // and not one.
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
    // branchadmin sees only mine, which is disconnected, so one error and zeros. A user without
    // any recorder gets four zeros with status 200, so a client always finds all four keys.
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
    // All three alerts point to one event of mine, so only the user and the removal can decide
    // which of them are listed.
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
    // root may see every recorder but has no alerts of his own, so the list is empty: rights over
    // recorders give no view of other users' alerts.
    EXPECT_EQ(get("servers/alerts/", "root").body["count"], 0);
}

TEST_P(RecorderEndpointTest, StatusConnectionTypeAndModelTables) {
    // Inserted against the alphabet, so rows returned in order of insertion would fail the sorting
    // check below.
    for (const char* name : {"Zeta 9", "Alpha 2"}) {
        ServerModel m;
        m.name = name;
        fdb::save(m);
    }
    auto statuses = get("servers/statuses/?limit=1000", "viewer");
    ASSERT_EQ(statuses.status, 200) << statuses.text;
    EXPECT_EQ(statuses.body["count"], static_cast<long long>(ServerStatuses().size()));
    ojson warning;
    // The high limit puts all statuses on one page for this search. Were 1000 missing, `warning`
    // would stay null and the comparison would fail.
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
    // With offset=1 there is a row before the page, so the link to the previous page must be set.
    EXPECT_FALSE(one.body["previous"].is_null());
}

TEST_P(RecorderEndpointTest, LookupsNeedALoggedInUserAndAnswerGetOnly) {
    const char* paths[] = {"alerts",          "devices",      "statuses", "health",
                           "connectiontypes", "serverModels", "metadatas"};
    for (const std::string p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(get("servers/" + p + "/", "").status, 403);
        // Sent as root, so the refusal is about the method and not about rights.
        EXPECT_EQ(send("POST", "servers/" + p + "/", "root", ojson::object()).status, 405);
    }
    EXPECT_EQ(get("servers/" + mine.slug + "/metadata/", "").status, 403);
}

TEST_P(RecorderEndpointTest, AssetRecordsOfTheVisibleRecorders) {
    // Records in order of their identifier, not in the recorders' order of name or identifier.
    auto low = record("low");
    auto high = record("high");
    // head comes before theirs by name and by id but gets the later record. Sorting by recorder
    // would give high, low; the expected order is low, high.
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
    // The statuses tell apart cases that look alike: a user who sees no recorder gets 404, while
    // one whose recorders have no record gets 500. The bodies are bare JSON strings, not objects
    // with a detail, and the text for a missing record ends with a full stop while the one for an
    // unseen recorder does not.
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
    // Client generators name their methods after these ids, so a changed id breaks callers even
    // where the path stays the same.
    for (const auto& [path, id] : expected) {
        ASSERT_TRUE(doc["paths"].contains(path)) << path;
        EXPECT_EQ(doc["paths"][path]["get"]["operationId"], id) << path;
    }
    EXPECT_EQ(doc["paths"]["/api/servers/{slug}/metadata/"]["get"]["responses"]["200"]["content"]
                 ["application/json"]["schema"]["$ref"],
              "#/components/schemas/ServerMetadata");
    EXPECT_TRUE(doc["components"]["schemas"].contains("ServerMetadata"));
    // Inserting an id that is already in the set gives false, so two operations sharing one fail
    // here, across all paths and methods. The loop takes every entry under a path to be an
    // operation with an id.
    std::set<std::string> ids;
    for (const auto& [p, item] : doc["paths"].items())
        for (const auto& [m, op] : item.items())
            EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second)
                << op["operationId"];
}

TEST_P(RecorderEndpointTest, ListFilters) {
    // After the setup the newest saved configurations are T2 for head, T1 for mine, none for
    // theirs and T3 for fourth. The lastSavedConfig cases below all follow from these four values.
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
    // The filter looks at the newest saved configuration alone: for T1 and T2 fourth is not found,
    // although it has one on T2. The gt and lt bounds are exclusive, so between T1 and T3 only
    // head remains. Recorders whose status was not set here have 1, which is why head answers to 1
    // in both status lists.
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
    // One bad entry refuses a whole list, as in the first case, where T1 itself is valid. A value
    // is never dropped silently, since the client would then take a wider list for the filtered
    // one.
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
        // The error is keyed by the parameter as it was written, with its lookup suffix, so a
        // client can tell lastSavedConfig__gt from lastSavedConfig.
        EXPECT_TRUE(a.body.is_object() && a.body.contains(parameter)) << query << ": " << a.text;
    }
}

TEST_P(RecorderEndpointTest, SoftwareVersionAndNewestSavedConfiguration) {
    // The firmware is linked first and must be passed over because it belongs to another product.
    // Of the two server versions the one linked first, 7.2.1, is shown, and it has to agree with
    // the model's own serverVersion().
    runs(head, "fw 9", versioning::CAMERA_FIRMWARE);
    runs(head, "7.2.1", versioning::ZQ_SERVER);
    runs(head, "7.3.0", versioning::ZQ_SERVER);
    runs(mine, "fw 2", versioning::CAMERA_FIRMWARE);
    config(head, at(T1));
    config(head, at(T2));
    config(head, at(T3), /*current=*/true);
    config(head, at(T4), false, /*removed=*/true);
    // mine has only a firmware version and only a current configuration, so both of its columns
    // must be null even though rows exist for it.
    config(mine, at(T4), true);

    auto a = get("servers/");
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 300);
    std::map<std::string, ojson> rows;
    for (const auto& row : a.body["results"]) rows[row["slug"].get<std::string>()] = row;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[head.slug]["version"], "7.2.1");
    EXPECT_EQ(rows[head.slug]["version"], *stored(head.id).serverVersion());
    ASSERT_TRUE(rows[head.slug]["lastSavedConfig"].is_string()) << rows[head.slug].dump();
    // Compared as moments, so the test does not depend on how the answer writes the time.
    EXPECT_EQ(fdb::parse_datetime(rows[head.slug]["lastSavedConfig"]), at(T2));
    for (const auto& slug : {mine.slug, theirs.slug}) {
        EXPECT_TRUE(rows[slug]["version"].is_null()) << slug;
        EXPECT_TRUE(rows[slug]["lastSavedConfig"].is_null()) << slug;
    }
    // Where the two stand among the others.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows[head.slug].items()) keys.push_back(k);
    // Gives the key that follows `k`, or an empty string if `k` is missing or last. A missing key
    // thus shows up as a plain mismatch and not as a read past the end.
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
    // The view set is picked out of the router so that call() can run it in this thread, without
    // the HTTP server between the test and the statements it counts.
    const rest::ViewSet* servers = nullptr;
    for (const auto& e : router_->entries())
        if (e.basename == "servers") servers = e.viewset.get();
    ASSERT_NE(servers, nullptr);
    // The range is half open: add(0, 2) makes bulk0 and bulk1, and add(2, 20) goes on with bulk2,
    // so no name or version repeats.
    auto add = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            Server s = server("bulk" + std::to_string(n));
            runs(s, "7." + std::to_string(n), versioning::ZQ_SERVER);
            runs(s, "fw " + std::to_string(n), versioning::CAMERA_FIRMWARE);
            // The saved dates run from T1 to 19 hours later, 05:00 on 2 March, and so stay before
            // T2. Each recorder therefore has a newer current configuration that the query must
            // skip, the costly case if it were done row by row.
            config(s, at(T1) + std::chrono::hours(n));
            config(s, at(T2), /*current=*/true);
        }
    };
    // The statements of this thread, which serves the in-memory request.
    auto page = [&](std::size_t bulk) {
        fdb::StatementCounter counter;
        // The three recorders of the fixture have no configuration, so the isnull filter leaves
        // exactly the bulk ones. The limit keeps them all on one page, where a lookup per row
        // would show in the count.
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
    // Ten times the rows for the same number of statements: the versions and configuration dates
    // have to be fetched for the page as a whole.
    EXPECT_EQ(page(20), two);
}

// Runs every test above once per database engine that all_engines() returns, since the filters and
// the ordering depend on the SQL each engine is given. engine_name makes the test names readable
// by engine.
INSTANTIATE_TEST_SUITE_P(Engines, RecorderEndpointTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
