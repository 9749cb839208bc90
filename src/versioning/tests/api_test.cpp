// The catalogue's REST API over loopback HTTP on SQLite and PostgreSQL: only root
// administrators reach it; what it lists; which deletes it refuses (405 with its text) and what
// each delete leaves; the manifest POST's media type and answers.
#include <gmock/gmock.h>

#include "versioning/api.hpp"
#include "versioning/services.hpp"
#include "versions_fixture.hpp"

namespace kestrane::versioning::testing {
namespace {

using json = nlohmann::ordered_json;

// Sends real requests to the site the base fixture runs and reads the answers back as JSON; the
// tests then compare them with the database through live() and exists().
class VersionsApi : public VersionsSiteTest {
  protected:
    // Opens a new client for each request, so no state carries over between users. An empty `who`
    // sends no Authorization header at all, which is how the tests make an anonymous request.
    ht::ClientResponse call(const std::string& method, const std::string& path,
                            const std::string& who = "root", const std::string& body = "",
                            const std::string& type = "") {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        return c.request(method, path, body, type, headers);
    }
    std::string at(const ProductVersion& v) {
        return "/api/versions/" + std::to_string(v.id) + "/";
    }
    // Returns the names in the order the API gave them. It also expects "count" to equal the
    // number of results, so it suits only queries whose whole result fits on one page.
    std::vector<std::string> names(const std::string& query) {
        auto r = call("GET", "/api/versions/" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        const json page = json::parse(r.body);
        for (const auto& v : page["results"]) out.push_back(v["name"]);
        EXPECT_EQ(page["count"], out.size());
        return out;
    }
};

// Eight endpoints are tried by three callers: one anonymous, one plain user and one administrator
// of a branch. All 24 requests must get 403, the anonymous ones included.
TEST_P(VersionsApi, OnlyRootAdministratorsReachAnyEndpoint) {
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"GET", "/api/versions/"},
        {"GET", at(spare_)},
        {"DELETE", at(spare_)},
        {"DELETE", "/api/versions/"},
        {"GET", "/api/versions/platforms/"},
        {"DELETE", "/api/versions/platforms/" + std::to_string(linux_.id) + "/"},
        {"GET", "/api/versions/products/"},
        {"DELETE", "/api/versions/products/" + std::to_string(ZQ_SERVER) + "/"}};
    for (const auto& [method, path] : endpoints)
        for (const char* who : {"", "plain", "branch-admin"})
            EXPECT_EQ(call(method, path, who).status, 403) << method << " " << path << " " << who;
    // Nothing was deleted by the refused requests.
    EXPECT_TRUE(live(spare_));
    // Both versions are unused, so a list deletion that had slipped through would have removed
    // them.
    EXPECT_TRUE(live(client_));
    for (const auto& [method, path] : endpoints) {
        // Root repeats the reads only; the deletions would succeed for root and change the
        // catalogue.
        if (method == "GET") {
            EXPECT_EQ(call(method, path).status, 200) << path;
        }
    }
}

TEST_P(VersionsApi, ListsLiveVersionsWithTheDeclaredMembers) {
    auto r = call("GET", at(client_));
    ASSERT_EQ(r.status, 200) << r.body;
    const json v = json::parse(r.body);
    std::vector<std::string> keys;
    // The JSON type keeps members in the order received, so this comparison covers the order as
    // well as the names.
    for (const auto& [k, value] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "platform", "product", "buildDate",
                                              "rbkDate", "recommended", "downloadLink"}));
    // Platform and product are given as bare identifiers, not as nested objects.
    EXPECT_EQ(v["platform"], windows_.id);
    EXPECT_EQ(v["product"], ZQ_CLIENT);
    EXPECT_EQ(v["downloadLink"], "https://dl.example/client.exe");

    // Every live version of every product; the removed one is not found.
    EXPECT_EQ(names("?ordering=name"),
              (std::vector<std::string>{"1.0.0.0", "2.0.0.0", "25.9.0.0", "26.1.0.0", "26.1.7.0",
                                        "26.1.8.0", "26.2.0.0", "3.4.0.0"}));
    EXPECT_EQ(call("GET", at(removed_)).status, 404);
    EXPECT_EQ(names("?recommended=1"), (std::vector<std::string>{"26.2.0.0"}));
    EXPECT_EQ(names("?search=26.1&ordering=-name"),
              (std::vector<std::string>{"26.1.8.0", "26.1.7.0", "26.1.0.0"}));
    // Both filters must hold at once: the product's versions on another platform are left out.
    EXPECT_EQ(names("?product=" + std::to_string(ZQ_SERVER) +
                    "&platform=" + std::to_string(linux_.id) + "&ordering=name"),
              (std::vector<std::string>{"25.9.0.0", "26.2.0.0"}));
    // Here "count" is the full total of 8 while the page holds one row, so names() could not be
    // used. The row has just the two members asked for.
    auto narrowed = json::parse(call("GET", "/api/versions/?fields=id,name&limit=1").body);
    EXPECT_EQ(narrowed["count"], 8);
    EXPECT_EQ(narrowed["results"][0].size(), 2u);
}

// Platforms arrive as a bare array, products inside a page object with "count" and "results", even
// though both are short lists.
TEST_P(VersionsApi, PlatformsComeWholeAndProductsPaged) {
    auto platforms = json::parse(call("GET", "/api/versions/platforms/").body);
    ASSERT_TRUE(platforms.is_array()) << platforms.dump();
    EXPECT_EQ(platforms, (json::array({{{"id", linux_.id}, {"name", "Linux 64-bit"}},
                                       {{"id", windows_.id}, {"name", "Windows 64-bit"}}})));
    auto products = json::parse(call("GET", "/api/versions/products/?limit=2").body);
    EXPECT_EQ(products["count"], 5);
    EXPECT_EQ(products["results"][0], (json{{"id", 3}, {"name", "Camera"}}));

    // The API document says so too.
    const json doc = json::parse(call("GET", "/api/schema/").body);
    // Collects the schema of each path's successful GET answer, so that the documented shapes can
    // be compared with those just received.
    std::map<std::string, json> answers;
    for (const auto& [path, item] : doc["paths"].items())
        if (item.contains("get"))
            answers[path] =
                item["get"]["responses"]["200"]["content"]["application/json"]["schema"];
    // Must stop the test if the path is absent, since indexing the map below would quietly insert
    // an empty entry.
    ASSERT_EQ(answers.count("/api/versions/platforms/"), 1u) << doc["paths"].dump();
    EXPECT_EQ(answers["/api/versions/platforms/"]["type"], "array");
    EXPECT_EQ(answers["/api/versions/products/"]["type"], "object");
}

TEST_P(VersionsApi, AVersionRecommendedOrInUseIsNotDeleted) {
    // In use through: live servers (and an update), a scheduled server update alone, a
    // scheduled web-service update, a scheduled self-update; and one recommended.
    for (const ProductVersion* v : {&running_, &scheduled_, &gateway_, &system_, &recommended_}) {
        // The refusal's body is a JSON string, which is why the expected text carries its own
        // quotes.
        auto r = call("DELETE", at(*v));
        EXPECT_EQ(r.status, 405) << v->name;
        EXPECT_EQ(r.body,
                  "\"Version is recommended, is currently in use, or is scheduled for an "
                  "update\"")
            << v->name;
        EXPECT_TRUE(live(*v)) << v->name;
    }
    // A removed update and a removed server do not hold a version.
    auto r = call("DELETE", at(spare_));
    // Deleting sets the version aside: the row still exists but is no longer live, and a second
    // DELETE therefore gets 404, as for a version removed earlier.
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(exists(spare_));
    EXPECT_FALSE(live(spare_));
    EXPECT_EQ(call("DELETE", at(spare_)).status, 404);
    EXPECT_EQ(call("DELETE", at(removed_)).status, 404);
}

// The list deletion answers 204 even though it skips versions; those recommended or in use stay
// live without an error.
TEST_P(VersionsApi, DeletingTheListRemovesOnlyUnusedVersions) {
    auto r = call("DELETE", "/api/versions/");
    EXPECT_EQ(r.status, 204) << r.body;
    for (const ProductVersion* v : {&running_, &scheduled_, &gateway_, &system_, &recommended_})
        EXPECT_TRUE(live(*v)) << v->name;
    // A client or camera-firmware version has no use count: unused unless recommended.
    for (const ProductVersion* v : {&spare_, &client_, &firmware_}) {
        EXPECT_TRUE(exists(*v)) << v->name;
        EXPECT_FALSE(live(*v)) << v->name;
    }
}

// Removal has two stages here: a live unused version is only marked as removed, while one already
// marked is deleted from the table. The platform or product row itself survives in both cases.
TEST_P(VersionsApi, DeletingAPlatformOrProductDeletesItsUnusedVersionsAndKeepsIt) {
    auto r = call("DELETE", "/api/versions/platforms/" + std::to_string(linux_.id) + "/");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_FALSE(exists(removed_));  // already removed: deleted for good
    EXPECT_TRUE(exists(spare_));
    EXPECT_FALSE(live(spare_));  // live and unused: removed
    // Four of these are protected by use or recommendation, while the client version survives
    // because it belongs to the other platform; the product deletion below then removes it.
    for (const ProductVersion* v : {&recommended_, &gateway_, &system_, &running_, &client_})
        EXPECT_TRUE(live(*v)) << v->name;
    EXPECT_TRUE(fdb::QuerySet<Platform>().filter("id", Value(linux_.id)).exists());

    r = call("DELETE", "/api/versions/products/" + std::to_string(ZQ_CLIENT) + "/");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_FALSE(live(client_));
    EXPECT_TRUE(live(running_));
    EXPECT_TRUE(fdb::QuerySet<Product>().filter("id", Value(ZQ_CLIENT)).exists());
    EXPECT_EQ(call("DELETE", "/api/versions/products/999/").status, 404);
}

// Replaces the manifest handler with one that records what it was given and answers with
// `failure`, so the endpoint's checks and answers can be tested without reading a manifest.
TEST_P(VersionsApi, TheManifestPostTakesMultipartFormsOnly) {
    std::vector<std::string> uploads;
    std::optional<std::string> failure;
    // The handler refers to this test's local variables, so it must be taken out again before the
    // test ends; the nullptr call near the end does that.
    set_manifest_request([&](framework::http::Request& request) {
        uploads.push_back(request.FILES.empty() ? "" : request.FILES.front().data);
        return failure;
    });
    EXPECT_EQ(call("POST", "/api/versions/", "root", "{}", "application/json").status, 415);
    EXPECT_EQ(
        call("POST", "/api/versions/", "root", "ini=x", "application/x-www-form-urlencoded").status,
        415);
    // The wrong media types were refused before the handler ran.
    EXPECT_TRUE(uploads.empty());

    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"ini\"; filename=\"m.ini\"\r\n"
        "Content-Type: text/plain\r\n\r\n[Section]\r\nVersion = 1.0.0.0\r\n--XyZ--\r\n";
    auto r = call("POST", "/api/versions/", "root", form, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"manifest", "Manifest has been refreshed"}}));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0], "[Section]\r\nVersion = 1.0.0.0");

    // The handler holds this variable by reference, so the new value takes effect without
    // installing it again.
    failure = "Error processing manifest";
    r = call("POST", "/api/versions/", "root", form, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), json::array({"Error processing manifest"}));
    EXPECT_EQ(
        call("POST", "/api/versions/", "branch-admin", form, "multipart/form-data; boundary=XyZ")
            .status,
        403);
    // Two calls reached the handler, the accepted one and the failed one; the branch administrator
    // was refused ahead of it.
    EXPECT_EQ(uploads.size(), 2u);

    // The manifest reader itself refuses a request addressed to this machine's loopback name.
    set_manifest_request(nullptr);
    r = call("POST", "/api/versions/", "root", form, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), json::array({LOCALHOST_MANIFEST_ERROR}));
}

// Guards against a deletion that sends statements per version or per server: the count for a small
// catalogue must equal the count after 20 more of each.
TEST_P(VersionsApi, DeletingTheListSendsAsManyStatementsWhateverTheCatalogueAndFleet) {
    auto statements = [&] {
        const auto before = fdb::statements_sent_total();
        EXPECT_EQ(call("DELETE", "/api/versions/").status, 204);
        return fdb::statements_sent_total() - before;
    };
    // This first deletion also clears the fixture's unused versions, so the second one has just
    // the new ones to remove.
    const auto few = statements();
    std::vector<ProductVersion> extra;
    // Each round adds a server running a version already in use, which enlarges the fleet, and one
    // unused version, which enlarges the work of the deletion.
    for (int i = 0; i < 20; ++i) {
        auto s = server("extra-" + std::to_string(i));
        server::ServerProduct link;
        link.server_id = s.id;
        link.productVersion_id = scheduled_.id;
        fdb::save(link);
        extra.push_back(version("9.0.0." + std::to_string(i), ZQ_SERVER, windows_));
    }
    EXPECT_EQ(statements(), few);
    for (const auto& v : extra) EXPECT_FALSE(live(v)) << v.name;
    EXPECT_TRUE(live(scheduled_));
}

INSTANTIATE_TEST_SUITE_P(Engines, VersionsApi, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::versioning::testing
