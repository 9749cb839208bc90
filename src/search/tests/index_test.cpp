// The site index over real records: prefixes, phrases and minus words, the kind and group
// filters, records gone since they were indexed, incremental updates and removal passes,
// rebuilds beside the live index and two writers in different processes.
#include <sys/wait.h>
#include <unistd.h>

#include "framework/search/index.hpp"
#include "search/maintenance.hpp"
#include "search_fixture.hpp"

namespace kestrane::search::testing {
namespace {

using server::Server;
using Found = std::set<std::pair<std::string, std::int64_t>>;
const std::string SERVER = "server.Server";
const std::string EVENT = "server.ServerEvent";
const std::string USER = "organization.EnterpriseUser";

RunDbQuery direct() {
    return [](const std::function<void()>& op) { op(); };
}

class SearchIndexTest : public SearchDbTest {};

TEST_P(SearchIndexTest, FindsEveryKindByPrefixPhraseAndMinusWords) {
    auto north = server("north gate");
    auto south = server("south gate");
    for (auto* s : {&north, &south}) {
        s->address = "10.1.1." + std::to_string(s->id);
        s->save();
    }
    auto e = event(north, 10000, fdb::now());
    auto u = user("walkerton");
    ASSERT_TRUE(update_search_indexes(*index_, direct()));

    const std::vector<std::pair<std::string, Found>> cases = {
        {"walk", {{USER, u.id}}},
        {"WALKERTON", {{USER, u.id}}},
        {"gate", {{SERVER, north.id}, {SERVER, south.id}, {EVENT, e.id}}},
        {"nor ga", {{SERVER, north.id}, {EVENT, e.id}}},
        {"\"north gate\"", {{SERVER, north.id}, {EVENT, e.id}}},
        {"\"gate north\"", {}},
        {"\"nor gat\"", {{SERVER, north.id}, {EVENT, e.id}}},
        {"gate -north", {{SERVER, south.id}}},
        {"gate -nor", {{SERVER, south.id}}},
        {"walkertons", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(found(text), expected) << text;

    // The kind filter, and what the documents count.
    EXPECT_EQ(found("gate", {}, {SERVER}), (Found{{SERVER, north.id}, {SERVER, south.id}}));
    EXPECT_EQ(found("gate", {}, {EVENT, USER}), (Found{{EVENT, e.id}}));
    auto page = index_->query({}, "gate", {organization::ROOT_GROUP_ID}, 1, 1);
    EXPECT_EQ(page.count, 3);
    EXPECT_EQ(page.hits.size(), 1u);
}

TEST_P(SearchIndexTest, GroupFilterAndRecordsGoneSinceIndexing) {
    organization::EnterpriseGroup depot;
    depot.name = "depot";
    organization::insert_group(depot, organization::ROOT_GROUP_ID);
    organization::EnterpriseGroup hidden;
    hidden.name = "hidden";
    organization::insert_group(hidden, organization::ROOT_GROUP_ID);
    auto kept = server("harbour one", depot.id);
    auto removed = server("harbour two", depot.id);
    auto moved = server("harbour three", depot.id);
    auto moved_event = event(moved, 10000, fdb::now());
    auto gone_user = user("harbourmaster", depot.id);
    ASSERT_TRUE(update_search_indexes(*index_, direct()));

    // Only the groups asked for; the root group's documents are not the depot's.
    EXPECT_TRUE(found("harbour").empty());
    EXPECT_EQ(found("harbour", {depot.id}).size(), 5u);

    // A soft-deleted server and a deleted user leave their documents in the index, but the
    // searches never return them; the count still holds them.
    removed.remove();
    fdb::objects<organization::EnterpriseUser>()
        .filter("id", fdb::Value(gone_user.id))
        .remove(true);
    // A server moved to a group the searcher cannot see: its event's document keeps the old
    // group, and only the records' own check keeps it out.
    moved.group_id = hidden.id;
    moved.save();
    const std::vector<std::int64_t> visible{depot.id};
    Restriction visible_only = [&](const IndexDefinition& def, fdb::QueryCore& rows) {
        std::vector<fdb::Value> groups(visible.begin(), visible.end());
        rows.add(fdb::Q(def.group_path + "__in", groups));
    };
    EXPECT_EQ(found("harbour", {depot.id}, {}, visible_only), (Found{{SERVER, kept.id}}));
    auto page = index_->query({}, "harbour", visible, 0, 100, visible_only);
    EXPECT_EQ(page.count, 5);
    // Without the check the stale group still finds the moved server's event (the server's own
    // document is re-indexed with its new group only by the next update).
    EXPECT_EQ(found("harbour three", {depot.id}),
              (Found{{SERVER, moved.id}, {EVENT, moved_event.id}}));
}

TEST_P(SearchIndexTest, IncrementalUpdatesAndRemovalPasses) {
    auto a = server("quarry");
    ASSERT_TRUE(update_search_indexes(*index_, direct()));
    const auto start = fdb::now();
    a.name = "limestone";
    a.address = "10.2.2.2";
    a.save();
    auto b = server("granite");
    // Only the records changed from the start time: both found by their new words, the old
    // word of the renamed one gone.
    ASSERT_TRUE(update_search_indexes(*index_, direct(), false, start));
    EXPECT_EQ(found("limestone"), (Found{{SERVER, a.id}}));
    EXPECT_EQ(found("granite"), (Found{{SERVER, b.id}}));
    EXPECT_TRUE(found("quarry").empty());

    // A module list leaves the other kinds alone.
    auto u = user("mason");
    ASSERT_TRUE(update_search_indexes(*index_, direct(), false, start, nullptr, 1000,
                                      std::vector<std::string>{"camera"}));
    EXPECT_TRUE(found("mason").empty());

    const auto before = index_->document_count();
    b.remove();
    ASSERT_TRUE(update_search_indexes(*index_, direct(), false, fdb::now()));
    EXPECT_EQ(index_->document_count(), before);
    LogLines log;
    ASSERT_TRUE(update_search_indexes(*index_, direct(), true, fdb::now(), log.logger));
    EXPECT_EQ(index_->document_count(), before - 1);
    EXPECT_EQ(log.count("Removing old records from search index."), 1);
    (void)u;
}

TEST_P(SearchIndexTest, SmallBatchesWriteEveryRecord) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(server("bulk" + std::to_string(i)).id);
    index_->rebuild(3);
    Found expected;
    for (auto id : ids) expected.insert({SERVER, id});
    EXPECT_EQ(found("bulk"), expected);
}

// Replaces a registered definition for the length of a test.
class ReplacedDefinition {
  public:
    explicit ReplacedDefinition(IndexDefinition replacement)
        : saved_(*framework::search::find_index(replacement.name)) {
        framework::search::register_index(std::move(replacement));
    }
    ~ReplacedDefinition() { framework::search::register_index(saved_); }

  private:
    IndexDefinition saved_;
};

TEST_P(SearchIndexTest, FailedRebuildLeavesTheOldIndexSearchable) {
    auto a = server("lighthouse");
    auto u = user("keeper");
    ASSERT_TRUE(rebuild_search_indexes(*index_, direct()));
    a.remove();
    {
        auto broken = server::UserIndex();
        broken.text_template = "search/indexes/no_such_template.txt";
        ReplacedDefinition replaced(broken);
        LogLines log;
        EXPECT_FALSE(rebuild_search_indexes(*index_, direct(), log.logger));
        EXPECT_EQ(log.count("rebuild_search_indexes"), 1);
        EXPECT_EQ(log.count("Rebuilding search engine index."), 1);
        // Still the old index, the removed server's document included.
        EXPECT_EQ(index_->document_count(), 2);
        EXPECT_EQ(found("keeper"), (Found{{USER, u.id}}));
    }
    ASSERT_TRUE(rebuild_search_indexes(*index_, direct()));
    EXPECT_EQ(index_->document_count(), 1);
    EXPECT_EQ(found("keeper"), (Found{{USER, u.id}}));
    // Only the live index and the one before it stay in the folder.
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) folders += entry.is_directory();
    EXPECT_LE(folders, 2);
    index_->clear();
    EXPECT_EQ(index_->document_count(), 0);
    EXPECT_TRUE(found("keeper").empty());
}

TEST_P(SearchIndexTest, SecondWriterProcessWaitsForTheLockAndBothWritesLand) {
    int busy[2];
    ASSERT_EQ(::pipe(busy), 0);
    auto held = std::make_unique<WriterLock>(folder_, std::chrono::seconds(5));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(busy[0]);
        int status = 1;
        try {
            XapianIndex writer(folder_, text_engine(),
                               {.lock_timeout = std::chrono::seconds(60),
                                .on_lock_busy = [&] { (void)!::write(busy[1], "b", 1); }});
            writer.write_documents({{"organization.EnterpriseUser", 1, "childwrite", -1}});
            status = 0;
        } catch (...) {
        }
        ::_exit(status);
    }
    ::close(busy[1]);
    char c = 0;
    ASSERT_EQ(::read(busy[0], &c, 1), 1);  // the child found the lock taken and waits
    ::close(busy[0]);
    held.reset();
    index_->write_documents({{"organization.EnterpriseUser", 2, "parentwrite", -1}});
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(index_->document_count(), 2);

    // A writer that does not get the lock in time gives up with an error.
    WriterLock again(folder_, std::chrono::seconds(5));
    XapianIndex impatient(folder_, text_engine(), {.lock_timeout = std::chrono::milliseconds(0)});
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        int code = 2;
        try {
            impatient.write_documents({});
        } catch (const IndexLockTimeout&) {
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchIndexTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::search::testing
