// The catalogue on every engine: seeding, the clean-up's four passes over fixtures with every
// kind of reference, the use counts, the version queries and the roll-off of installer files.
#include <set>

#include "versioning/clean.hpp"
#include "versioning/queries.hpp"
#include "versioning/tests/versioning_fixture.hpp"

namespace kestrane::versioning::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Helpers that read the database afresh, because the objects a test created keep their old values
// after a clean-up has changed the rows.
class Catalogue : public VersioningDbTest {
  protected:
    // Gives a version whether or not it is marked as removed, and nothing only when its row is
    // gone. The tests rely on that to tell marking from deletion.
    std::optional<ProductVersion> find(std::int64_t id) {
        return fdb::objects<ProductVersion>().filter("id", Value(id)).first();
    }
    // Empty when the server has no platform; get() expects the server's own row to exist.
    std::optional<std::int64_t> platform_of(const server::Server& s) {
        return fdb::objects<server::Server>().get("id", Value(s.id)).serverPlatform_id;
    }
    // The query sets no order, so tests expecting several links compare them without regard to
    // order.
    std::vector<std::int64_t> links_of(const server::Server& s) {
        std::vector<std::int64_t> out;
        for (const auto& l :
             fdb::objects<server::ServerProduct>().filter("server", Value(s.id)).all())
            out.push_back(l.productVersion_id);
        return out;
    }
    std::set<std::int64_t> ids(const fdb::QuerySet<ProductVersion>& rows) {
        auto v = rows.ids();
        return {v.begin(), v.end()};
    }
};

// Seeding must be repeatable: a second run restores a changed name, adds no duplicates, and leaves
// the fixed identifiers free of clashes with rows added later.
TEST_P(Catalogue, SeedingWritesTheFixedRowsAndKeepsNewIdentifiersAboveThem) {
    // A name edited by hand is put back.
    fdb::objects<DisplayType>().filter("id", Value(DISPLAY_ALL)).update({{"name", Value("x")}});
    run_initial_data(nullptr);
    std::vector<std::pair<std::int64_t, std::string>> types;
    for (const auto& t : fdb::objects<DisplayType>().order_by({"id"}).all())
        types.emplace_back(t.id, t.name);
    EXPECT_THAT(types, ElementsAre(std::pair<std::int64_t, std::string>{1, "All Versions"},
                                   std::pair<std::int64_t, std::string>{2, "Recommended Versions"},
                                   std::pair<std::int64_t, std::string>{3, "Running Versions"}));
    Product extra;
    extra.name = "Another product";
    fdb::save(extra);
    // KTR is a fixed product's identifier. A new row numbered at or below it could collide with
    // the fixed ones.
    EXPECT_GT(extra.id, KTR);
    EXPECT_EQ(fdb::objects<Product>().get("id", Value(ZQ_SERVER)).name, "Quorlen Server");
}

// Three platforms share a name under the identifiers 4, 9 and 12. The references of 9 and 12 must
// move to 4, while 13 has a different name and is left alone.
TEST_P(Catalogue, DuplicatePlatformsMergeOntoTheLowestIdentifierWithEveryReference) {
    const Platform kept = platform("Linux 64-bit", 4);
    const Platform dup = platform("Linux 64-bit", 9);
    const Platform dup2 = platform("Linux 64-bit", 12);
    const Platform other = platform("Windows 64-bit", 13);
    const auto live = server_on("live", dup.id);
    // Even a server marked as removed must be moved, or it would be left pointing at a platform
    // that is gone.
    const auto removed = server_on("removed", dup2.id, true);
    const auto model = camera_model("M1", dup.id);
    const ProductVersion on_kept = version(ZQ_SERVER, kept.id, "26.1.7.0");
    const ProductVersion on_dup = version(ZQ_SERVER, dup.id, "26.1.6.0");
    // Has the same name as on_kept but a different platform, so the two become duplicates only
    // once the platforms are merged. The clean-up must therefore merge platforms before versions.
    const ProductVersion same_name = version(ZQ_SERVER, dup2.id, "26.1.7.0");
    runs(live, same_name);

    clean(nullptr);

    std::vector<std::int64_t> platforms = fdb::objects<Platform>().order_by({"id"}).ids();
    EXPECT_THAT(platforms, ElementsAre(kept.id, other.id));
    EXPECT_EQ(platform_of(live), kept.id);
    EXPECT_EQ(platform_of(removed), kept.id);
    EXPECT_EQ(fdb::objects<camera::CameraModel>().get("id", Value(model.id)).platform_id, kept.id);
    EXPECT_EQ(find(on_dup.id)->platform_id, kept.id);
    // The merge made two rows of one version; the later one follows onto the first.
    ASSERT_TRUE(find(same_name.id));
    EXPECT_TRUE(find(same_name.id)->removalDate.has_value());
    // The server's link moved twice in effect: its version first joined the kept platform, then
    // gave way to on_kept.
    EXPECT_THAT(links_of(live), ElementsAre(on_kept.id));
}

// Runs the unknown-platform pass alone. Each platform below stands for one case: a known name, no
// live user, a live server, a camera model, and a firmware version.
TEST_P(Catalogue, UnknownPlatformsGoUnlessALiveServerOrACameraModelUsesThem) {
    const Platform known = platform("Windows 64-bit");
    // Used only by a removed server and by versions, neither of which is enough to keep an unknown
    // platform.
    const Platform gone = platform("Linux riscv64");
    const Platform served = platform("Linux loongarch");
    const Platform modelled = platform("Linux mips");
    const Platform firmware = platform("Edge Unlisted");
    const ProductVersion known_v = version(ZQ_SERVER, known.id, "26.1.7.0");
    const ProductVersion gone_v = version(ZQ_SERVER, gone.id, "26.1.7.0");
    const ProductVersion gone_ws = version(ZQ_WEB, gone.id, "3.2.0.0");
    const auto removed = server_on("removed", gone.id, true);
    runs(removed, gone_v);
    server_update(removed, gone_v);
    const auto gw = gateway("gw.example");
    gateway_runs(gw, gone_ws);

    const auto live = server_on("live", served.id);
    // Two versions on the same kept platform, one run by the live server and one by nobody, to
    // show that the pass also decides version by version.
    const ProductVersion running = version(ZQ_SERVER, served.id, "26.1.7.0");
    const ProductVersion idle = version(ZQ_SERVER, served.id, "26.1.6.0");
    runs(live, running);
    const auto model = camera_model("M1", modelled.id);
    const ProductVersion modelled_v = version(ZQ_SERVER, modelled.id, "26.1.7.0");
    const ProductVersion fw = version(CAMERA_FIRMWARE, firmware.id, "1.2.3");

    clean_unknown_platforms(fdb::Database::get());

    // The platform's versions go with it even though a web service that is still live runs one of
    // them; the web service loses the link and keeps its own row.
    EXPECT_FALSE(fdb::objects<Platform>().filter("id", Value(gone.id)).exists());
    EXPECT_FALSE(find(gone_v.id));
    EXPECT_FALSE(find(gone_ws.id));
    // The removed server keeps its row without a platform; its link and update went with the
    // version.
    EXPECT_EQ(platform_of(removed), std::nullopt);
    EXPECT_THAT(links_of(removed), ::testing::IsEmpty());
    EXPECT_EQ(fdb::objects<server::ServerScheduledUpdate>().count(), 0);
    EXPECT_EQ(fdb::objects<webservice::WebserviceProduct>().count(), 0);
    EXPECT_TRUE(fdb::objects<webservice::Webservice>().filter("id", Value(gw.id)).exists());

    EXPECT_EQ(platform_of(live), served.id);
    EXPECT_TRUE(find(running.id));
    // Keeping the platform does not keep every version on it: the idle one goes.
    EXPECT_FALSE(find(idle.id));
    EXPECT_THAT(links_of(live), ElementsAre(running.id));
    EXPECT_EQ(fdb::objects<camera::CameraModel>().get("id", Value(model.id)).platform_id,
              modelled.id);
    // A camera model holds its platform but not the server versions listed for it, so this version
    // is deleted while the platform stays.
    EXPECT_FALSE(find(modelled_v.id));
    // The firmware version survives on a platform that no server or camera model uses.
    EXPECT_TRUE(find(fw.id));
    EXPECT_TRUE(find(known_v.id));
}

// The duplicate is saved after seeding and so has a higher identifier; its version must end up
// under the fixed product row.
TEST_P(Catalogue, DuplicateProductsMergeOntoTheFixedRow) {
    Product dup;
    dup.name = "Quorlen Server";
    fdb::save(dup);
    const Platform p = platform("Linux");
    const ProductVersion v = version(dup.id, p.id, "26.1.7.0");
    clean(nullptr);
    EXPECT_FALSE(fdb::objects<Product>().filter("id", Value(dup.id)).exists());
    EXPECT_EQ(find(v.id)->product_id, ZQ_SERVER);
}

// One version exists three times, as the first row, a live duplicate and a duplicate already
// removed. Each kind of reference points at one of the duplicates and must end at the first row.
TEST_P(Catalogue, DuplicateVersionsMergeWithEveryReferenceAndLinksStayUnique) {
    const Platform p = platform("Linux 64-bit");
    const ProductVersion kept = version(ZQ_SERVER, p.id, "26.1.7.0");
    const ProductVersion live_dup = version(ZQ_SERVER, p.id, "26.1.7.0");
    ProductVersion removed_dup = version(ZQ_SERVER, p.id, "26.1.7.0");
    removed_dup.removalDate = fdb::now();
    fdb::save(removed_dup);
    const ProductVersion other = version(ZQ_SERVER, p.id, "26.1.6.0");

    // This server links to all three copies, so moving the links one by one would give it the same
    // version three times; a single link must remain.
    const auto both = server_on("both", p.id);
    runs(both, kept);
    runs(both, live_dup);
    runs(both, removed_dup);
    // Holds a link to a duplicate and one to an unrelated version, which has to come through
    // unchanged.
    const auto one = server_on("one", p.id);
    runs(one, removed_dup);
    runs(one, other);
    const auto su = server_update(one, live_dup);
    const auto gw = gateway("gw.example");
    gateway_runs(gw, removed_dup);
    const auto gu = gateway_update(gw, live_dup);
    const auto self = self_update(removed_dup);
    const auto cam = camera(one, 1);
    // The first member is the row's own identifier; it starts at 0 and save() fills it in, which
    // the lookup at the end depends on.
    camera::CameraProduct cp{0, cam.id, live_dup.id};
    fdb::save(cp);

    clean(nullptr);

    EXPECT_FALSE(find(kept.id)->removalDate);
    // The live duplicate is only marked as removed, while the one already marked is deleted
    // outright.
    EXPECT_TRUE(find(live_dup.id)->removalDate);
    EXPECT_FALSE(find(removed_dup.id));
    EXPECT_THAT(links_of(both), ElementsAre(kept.id));
    EXPECT_THAT(links_of(one), UnorderedElementsAre(kept.id, other.id));
    EXPECT_EQ(
        fdb::objects<server::ServerScheduledUpdate>().get("id", Value(su.id)).serverVersion_id,
        kept.id);
    EXPECT_EQ(fdb::objects<webservice::WebserviceProduct>()
                  .get("webservice", Value(gw.id))
                  .productVersion_id,
              kept.id);
    EXPECT_EQ(
        fdb::objects<webservice::WebserviceScheduledUpdate>().get("id", Value(gu.id)).version_id,
        kept.id);
    EXPECT_EQ(fdb::objects<options::ScheduledSelfUpdate>().get("id", Value(self.id)).version_id,
              kept.id);
    EXPECT_EQ(fdb::objects<camera::CameraProduct>().get("id", Value(cp.id)).productVersion_id,
              kept.id);
}

// Checks which users count for a version: live servers or web services running it, and scheduled
// updates to it, but none that is flagged as removed.
TEST_P(Catalogue, UseCountsCountLiveUsersPerProduct) {
    const Platform p = platform("Linux 64-bit");
    const ProductVersion srv = version(ZQ_SERVER, p.id, "26.1.7.0");
    const ProductVersion ws = version(ZQ_WEB, p.id, "3.2.0.0");
    const ProductVersion self = version(KTR, p.id, "4.1.0.0");
    const ProductVersion client = version(ZQ_CLIENT, p.id, "26.1.7.0");
    const ProductVersion fw = version(CAMERA_FIRMWARE, p.id, "1.0");
    const ProductVersion unused = version(ZQ_SERVER, p.id, "26.1.5.0");
    const auto a = server_on("a", p.id);
    const auto b = server_on("b", p.id);
    const auto gone = server_on("gone", p.id, true);
    // All three servers run the version, but the one created as removed must not count.
    for (const auto& s : {a, b, gone}) runs(s, srv);
    server_update(a, srv);
    server_update(b, srv, true);
    const auto gw = gateway("gw1.example");
    const auto gw_gone = gateway("gw2.example", true);
    gateway_runs(gw, ws);
    gateway_runs(gw_gone, ws);
    gateway_update(gw, ws);
    gateway_update(gw, ws, true);
    self_update(self);
    self_update(self, true);
    // A client version in a self-update row counts nothing: only this system's versions do.
    self_update(client);

    // The server version gets 3 from two live servers and one open update; the web service version
    // gets 2 from one live service and one open update; the self-update version gets 1.
    const auto counts = product_counts({srv, ws, self, client, fw, unused});
    // Client and firmware versions are missing from the map, whereas an unused server version is
    // present with 0. "Has no count" and "counts nobody" are different answers.
    const std::map<std::int64_t, long long> expected{
        {srv.id, 3}, {ws.id, 2}, {self.id, 1}, {unused.id, 0}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(product_count(srv), 3);
    // The single-version form expresses the same difference with an empty result.
    EXPECT_EQ(product_count(client), std::nullopt);
    EXPECT_EQ(product_count(fw), std::nullopt);
}

// Each row that should be left out differs from an accepted one in a single respect, so a failure
// points at the condition that broke.
TEST_P(Catalogue, VersionQueriesOfferOnlyInstallableLiveRows) {
    const Platform a = platform("Linux 64-bit");
    const Platform b = platform("Windows 64-bit");
    const Platform c = platform("Linux");
    // Saves the version a second time because version() takes no argument for these members, and
    // returns the identifier for comparing with query results.
    auto make = [&](std::int64_t product, const Platform& p, const std::string& name,
                    const std::string& link, std::optional<bool> verifiers,
                    bool recommended = false, bool removed = false) {
        ProductVersion v = version(product, p.id, name, link);
        v.supportsVerifiers = verifiers;
        v.recommended = recommended;
        if (removed) v.removalDate = fdb::now();
        fdb::save(v);
        return v.id;
    };
    // The three accepted rows cover the three states of verifier support: not stated, yes and no.
    const auto plain = make(ZQ_SERVER, a, "26.1.6.0", "https://x/s.exe", std::nullopt);
    const auto verifiers = make(ZQ_SERVER, b, "26.1.7.0", "https://x/s.exe", true);
    const auto refuses = make(ZQ_SERVER, a, "26.1.7.1", "https://x/s.exe", false);
    // From here the rows fail by an empty name, an empty link, a removal date, a platform not
    // asked for, and another product.
    make(ZQ_SERVER, a, "", "https://x/s.exe", true);
    make(ZQ_SERVER, a, "26.1.7.2", "", true);
    make(ZQ_SERVER, a, "26.1.7.3", "https://x/s.exe", true, false, true);
    make(ZQ_SERVER, c, "26.1.7.4", "https://x/s.exe", true);
    make(ZQ_WEB, a, "3.2.0.0", "https://x/w.tgz", true);

    EXPECT_EQ(ids(get_product_version_queryset(ZQ_SERVER, {a.id, b.id})),
              (std::set<std::int64_t>{plain, verifiers, refuses}));
    EXPECT_EQ(ids(get_product_version_queryset(ZQ_SERVER, {a.id, b.id}, false)),
              (std::set<std::int64_t>{plain, verifiers, refuses}));
    // Demanding verifier support accepts only a stated yes; a row that says nothing is left out
    // just like one that says no. Passing false is the same as leaving the argument out and
    // filters nothing.
    EXPECT_EQ(ids(get_product_version_queryset(ZQ_SERVER, {a.id, b.id}, true)),
              (std::set<std::int64_t>{verifiers}));
    // An empty platform list means no platforms, not all of them.
    EXPECT_TRUE(ids(get_product_version_queryset(ZQ_SERVER, {})).empty());

    // Unlike the server query, the recommended web service query accepts a row without a link; it
    // still refuses an empty name, a removed row and a foreign platform.
    const auto no_link = make(ZQ_WEB, a, "3.3.0.0", "", std::nullopt, true);
    const auto full = make(ZQ_WEB, b, "3.3.0.0", "https://x/w.tgz", std::nullopt, true);
    make(ZQ_WEB, a, "", "", std::nullopt, true);
    make(ZQ_WEB, a, "3.3.0.1", "https://x/w.tgz", std::nullopt, true, true);
    make(ZQ_WEB, c, "3.3.0.2", "https://x/w.tgz", std::nullopt, true);
    EXPECT_EQ(ids(get_webservice_recommended_versions({a.id, b.id})),
              (std::set<std::int64_t>{no_link, full}));
}

// The platforms offered come from the chosen servers, and one server with enhanced authentication
// narrows the versions for the whole selection.
TEST_P(Catalogue, BulkVersionsFollowTheServersPlatformsAndAuthentication) {
    const Platform a = platform("Linux 64-bit");
    const Platform unknown = platform("unknown");
    const ProductVersion on_a = version(ZQ_SERVER, a.id, "26.1.6.0");
    ProductVersion verifying = version(ZQ_SERVER, a.id, "26.1.7.0");
    verifying.supportsVerifiers = true;
    fdb::save(verifying);
    // A good version on the platform named "unknown" must not be offered, although a server uses
    // that platform.
    version(ZQ_SERVER, unknown.id, "26.1.7.0");
    server_on("s1", a.id);
    server_on("s2", unknown.id);
    // A server without a platform must add nothing to the platform list.
    server_on("s3", std::nullopt);
    auto servers = fdb::objects<server::Server>();
    auto [platforms, versions] = get_bulk_product_version_queryset(servers.core());
    EXPECT_THAT(platforms, ElementsAre(a.id));
    EXPECT_EQ(ids(versions), (std::set<std::int64_t>{on_a.id, verifying.id}));

    // From now on one of the four servers needs verifiers, so the version that does not state
    // support disappears from the result.
    auto s = server_on("s4", a.id);
    s.enhancedAuth = true;
    s.save();
    auto [platforms2, versions2] = get_bulk_product_version_queryset(servers.core());
    EXPECT_EQ(ids(versions2), (std::set<std::int64_t>{verifying.id}));
    // Only the chosen servers count.
    auto [p3, v3] = get_bulk_product_version_queryset(servers.filter("name", "s1").core());
    // Without the fourth server in the selection both versions are offered again, though that
    // server still exists.
    EXPECT_EQ(ids(v3), (std::set<std::int64_t>{on_a.id, verifying.id}));
}

// The drop-off lies 24 hours back and old_time one hour before it, so rows 1 to 4 are old enough,
// row 5 was removed just now and row 6 is live.
TEST_P(Catalogue, RollOffRemovesTheInstallerFilesOfOldRemovedVersionsOnly) {
    const Platform p = platform("Linux");
    const auto drop_off = fdb::now() - std::chrono::hours(24);
    auto removed = [&](const std::string& name, const std::string& link, fdb::DateTime when) {
        ProductVersion v = version(ZQ_SERVER, p.id, name, link);
        v.removalDate = when;
        fdb::save(v);
        return v;
    };
    const auto old_time = drop_off - std::chrono::hours(1);
    removed("1", "https://kn.example/servers/installers/old.exe", old_time);
    // This link ends in a slash and the next in "..", so neither names a file; taken literally
    // they would point at the installers folder or its parent.
    removed("2", "https://kn.example/servers/installers/", old_time);
    removed("3", "https://kn.example/files/..", old_time);
    removed("4", "", old_time);
    removed("5", "https://kn.example/servers/installers/recent.exe", fdb::now());
    version(ZQ_SERVER, p.id, "6", "https://kn.example/servers/installers/live.exe");
    for (const char* f : {"old.exe", "recent.exe", "live.exe"}) write_file(installers() / f, f);
    // Lies in the folder above the installers, where a wrongly resolved ".." would lead.
    write_file(media_ / "keep.txt", "outside the folder");

    // Of the four rows past the drop-off one has no link, which leaves 3. The number is not one of
    // deleted files, as only old.exe goes.
    EXPECT_EQ(ProductVersion::roll_off_data(drop_off), 3);
    EXPECT_FALSE(std::filesystem::exists(installers() / "old.exe"));
    EXPECT_TRUE(std::filesystem::exists(installers() / "recent.exe"));
    EXPECT_TRUE(std::filesystem::exists(installers() / "live.exe"));
    EXPECT_TRUE(std::filesystem::exists(media_ / "keep.txt"));
    // Roll-off touches files alone: all six version rows remain.
    EXPECT_EQ(fdb::objects<ProductVersion>().count(), 6);
}

// Loads servers with their links, versions and products in one prefetch, then walks the fetched
// result instead of querying again per row.
TEST_P(Catalogue, ServerListsLoadTheVersionsTheyRunWithTheirProducts) {
    const Platform p = platform("Linux 64-bit");
    const ProductVersion a = version(ZQ_SERVER, p.id, "26.1.7.0");
    const ProductVersion b = version(ZQ_WEB, p.id, "3.2.0.0");
    const auto s = server_on("s", p.id);
    runs(s, a);
    runs(s, b);
    server_on("idle", p.id);
    const auto fetched =
        prefetch_related_version_product(fdb::objects<server::Server>(), "serverproduct").fetch();
    // The server that runs nothing must still be in the list, simply without links.
    ASSERT_EQ(fetched.rows.size(), 2u);
    std::set<std::string> names;
    for (const auto& row : fetched.rows)
        for (const auto* link : fetched.many<server::ServerProduct>("serverproduct", row)) {
            // Looked up by the path of the relation and the key; a null here would mean that the
            // versions were not loaded along with the links.
            const auto* v = fetched.one<ProductVersion>("serverproduct__productVersion",
                                                        link->productVersion_id);
            ASSERT_NE(v, nullptr);
            // The text contains the product's name, so comparing it also shows that each version's
            // product is known.
            names.insert(v->str());
        }
    EXPECT_EQ(names,
              (std::set<std::string>{"Quorlen Server 26.1.7.0", "Quorlen Web Service 3.2.0.0"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, Catalogue, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

// Needs no database, so it is a plain test that runs once rather than per engine.
TEST(InstallerFileName, NamesOnlyAFileInsideTheFolder) {
    // The name is what follows the last separator, and a bare file name stands for itself. An
    // empty rest, "." and ".." give nothing, and so does a path written with backslashes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://kn.example/servers/installers/setup.exe", "setup.exe"},
        {"setup.exe", "setup.exe"},
        {"https://kn.example/servers/installers/", std::nullopt},
        {"https://kn.example/files/..", std::nullopt},
        {"https://kn.example/files/.", std::nullopt},
        {"..\\..\\evil.exe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, name] : cases) EXPECT_EQ(installer_file_name(link), name) << link;
}

}  // namespace
}  // namespace kestrane::versioning::testing
