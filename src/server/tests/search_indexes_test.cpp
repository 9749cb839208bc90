// The server module's search index definitions: what an incremental update picks up and what a
// full rebuild holds, and the documents' text and group.
#include "framework/search/index.hpp"
#include "server/search_indexes.hpp"
#include "server/tests/server_fixture.hpp"

namespace kestrane::server::testing {
namespace {

namespace search = framework::search;
using fdb::Value;

// Runs the server index definitions against stored rows and checks which primary keys they select
// and what the resulting documents hold. The tests insert rows through the fixture's helpers,
// query with updated_since() or full(), and compare ids as sets, so row order plays no part.
// Document checks go one step further and pass a full() query through search::documents() with a
// template engine. The last test looks the definitions up by name, once register_search_indexes()
// has run.
class SearchIndexesTest : public ServerDbTest {
  protected:
    static std::set<std::int64_t> keys(const fdb::QueryCore& rows) {
        auto ids = rows.ids();
        return {ids.begin(), ids.end()};
    }
};

TEST_P(SearchIndexesTest, IncrementalUpdatesFollowTheUpdatedField) {
    auto a = server("alpha");
    auto b = server("beta");
    auto e = event(a, 10000, fdb::now() - std::chrono::hours(2));
    // Taken after the inserts, so the new rows lie before it and the first query comes back empty.
    const fdb::DateTime start = fdb::now();

    // A bulk update of servers is one statement that still moves lastSaveOrUpdate.
    EXPECT_TRUE(keys(ServerIndex().updated_since(start)).empty());
    ServerManager().filter("id", Value(a.id)).update({{"port", Value(std::int64_t{30000})}});
    // The exact set also shows that beta, which the update did not match, stays out.
    EXPECT_EQ(keys(ServerIndex().updated_since(start)), std::set<std::int64_t>{a.id});

    // An event closed an hour after its start is not indexed again.
    e.endTime = e.startTime + std::chrono::hours(1);
    e.ackTime = fdb::now();
    fdb::save(e);
    // With start at T, the event began at T-2h and ended at T-1h. Its ackTime is not before T, yet
    // acknowledging and saving do not bring it back.
    EXPECT_TRUE(keys(ServerEventIndex().updated_since(start)).empty());
    EXPECT_EQ(keys(ServerEventIndex().updated_since(e.startTime)), std::set<std::int64_t>{e.id});

    auto u = user("walker");
    EXPECT_EQ(UserIndex().get_updated_field(), "lastSaveOrUpdate");
    EXPECT_TRUE(keys(UserIndex().updated_since(start)).count(u.id));
    (void)b;
}

TEST_P(SearchIndexesTest, FullRebuildLeavesOutRemovedServersAndTheirEventsKeepsRemovedUsers) {
    organization::EnterpriseGroup depot;
    depot.name = "depot";
    organization::insert_group(depot, organization::ROOT_GROUP_ID);
    auto kept = server("kept", depot.id);
    auto gone = server("gone");
    auto kept_event = event(kept, 10000, fdb::now());
    auto gone_event = event(gone, 10000, fdb::now());
    auto u = user("leaver", depot.id);
    // The server goes through remove(), the user just gets a removalDate. The removed server's
    // event is not touched itself and drops out through its server.
    gone.remove();
    u.removalDate = fdb::now();
    fdb::save(u);

    EXPECT_EQ(keys(ServerIndex().full()), std::set<std::int64_t>{kept.id});
    EXPECT_EQ(keys(ServerEventIndex().full()), std::set<std::int64_t>{kept_event.id});
    EXPECT_TRUE(keys(UserIndex().full()).count(u.id));
    (void)gone_event;

    // Documents: the group of the record (an event's through its server) and the rendered text.
    search::Document doc;
    framework::templates::Engine engine({.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
    auto docs = search::documents(ServerEventIndex(), ServerEventIndex().full(), engine);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].kind, "server.ServerEvent");
    EXPECT_EQ(docs[0].pk, kept_event.id);
    EXPECT_EQ(docs[0].group_id, depot.id);
    EXPECT_NE(docs[0].text.find("kept"), std::string::npos) << docs[0].text;
    // The ampersand shows that the text is not HTML-escaped: an escaped one would make the search
    // for the raw address fail.
    kept.address = "r&d.example";
    kept.save();
    auto servers = search::documents(ServerIndex(), ServerIndex().full(), engine);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_NE(servers[0].text.find("r&d.example"), std::string::npos) << servers[0].text;
    EXPECT_NE(servers[0].text.find("depot"), std::string::npos) << servers[0].text;
    auto users = search::documents(UserIndex(), UserIndex().full(), engine);
    bool found = false;
    // Other users may be indexed too, so the record is looked up by pk; if it is missing, found
    // stays false.
    for (const auto& d : users)
        if (d.pk == u.id) found = d.group_id == depot.id && d.text.find("leaver") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_P(SearchIndexesTest, TheModuleRegistersItsThreeDefinitions) {
    register_search_indexes();
    for (const char* name : {"ServerIndex", "ServerEventIndex", "UserIndex"}) {
        auto d = search::find_index(name);
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(d->app, "server");
    }
    EXPECT_EQ(search::find_index("ServerEventIndex")->get_model().key(), "server.ServerEvent");
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchIndexesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
