// The maintenance operations over a stand-in index: halving the batch when memory runs out,
// the logged failures and what each gives back.
#include <gtest/gtest.h>

#include "search/maintenance.hpp"
#include "search_fixture.hpp"

namespace kestrane::search::testing {
namespace {

// Runs out of memory at the batch sizes it is told to, records every call.
class StandInIndex : public IndexOperations {
  public:
    // Sizes listed here make the call throw std::bad_alloc. They are checked before
    // fail_otherwise, so a size that is listed runs out of memory even when the flag is set.
    std::set<std::size_t> out_of_memory_at;
    bool fail_otherwise = false;
    std::vector<std::size_t> update_sizes, rebuild_sizes;
    std::vector<std::vector<std::string>> apps_seen;
    std::vector<bool> removals;
    int clears = 0;

    void clear() override { ++clears; }
    void update(const std::vector<std::string>& apps, std::optional<db::DateTime>,
                std::size_t batch_size, bool remove_missing) override {
        // The arguments are recorded before fail() can throw, so a try that ends in an exception
        // still shows up in update_sizes, apps_seen and removals.
        update_sizes.push_back(batch_size);
        apps_seen.push_back(apps);
        removals.push_back(remove_missing);
        fail(batch_size);
    }
    void rebuild(std::size_t batch_size) override {
        rebuild_sizes.push_back(batch_size);
        fail(batch_size);
    }

  private:
    void fail(std::size_t batch_size) {
        if (out_of_memory_at.count(batch_size)) throw std::bad_alloc();
        if (fail_otherwise) throw std::runtime_error("index unreachable");
    }
};

RunDbQuery direct() {
    return [](const std::function<void()>& op) { op(); };
}

// Integer halving from 1000 down to 1, rounding down: 125 gives 62, then 31, 15, 7, 3 and 1. No
// smaller batch follows 1, so running out of memory there is final.
const std::vector<std::size_t> ALL_SIZES = {1000, 500, 250, 125, 62, 31, 15, 7, 3, 1};

TEST(SearchMaintenance, HalvesTheBatchWhenMemoryRunsOut) {
    struct Case {
        std::set<std::size_t> oom;
        bool result;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {{}, true, {1000}},
        {{1000, 500, 250}, true, {1000, 500, 250, 125}},
        {{ALL_SIZES.begin(), ALL_SIZES.end()}, false, ALL_SIZES},
    };
    for (const auto& c : cases) {
        // Both operations must meet the same table. Index and log are new for each run, so the
        // counts below start from zero.
        for (bool rebuild : {false, true}) {
            StandInIndex index;
            index.out_of_memory_at = c.oom;
            LogLines log;
            const bool ok =
                rebuild ? rebuild_search_indexes(index, direct(), log.logger)
                        : update_search_indexes(index, direct(), true, std::nullopt, log.logger);
            EXPECT_EQ(ok, c.result);
            EXPECT_EQ(rebuild ? index.rebuild_sizes : index.update_sizes, c.sizes);
            // The name of the operation that was not called. It must be absent from the log, which
            // shows that failures are reported under the right name.
            const std::string context =
                rebuild ? "update_search_indexes" : "rebuild_search_indexes";
            // One line per size that ran out of memory, while the announcements checked below also
            // count the try that succeeds: the second case expects three failure lines but four
            // announcements.
            EXPECT_EQ(log.count(rebuild ? "rebuild_search_indexes" : "update_search_indexes"),
                      static_cast<int>(c.oom.size()));
            EXPECT_EQ(log.count(context), 0);
            // Each try announces itself.
            EXPECT_EQ(log.count(rebuild ? "Rebuilding search engine index."
                                        : "Removing old records from search index."),
                      static_cast<int>(c.sizes.size()));
        }
    }
}

TEST(SearchMaintenance, ModulesRemovalAndOtherFailures) {
    StandInIndex index;
    LogLines log;
    // Without removal nothing is announced; the default modules.
    EXPECT_TRUE(update_search_indexes(index, direct(), false, std::nullopt, log.logger));
    EXPECT_EQ(index.apps_seen.back(), APPS_TO_INDEX);
    EXPECT_FALSE(index.removals.back());
    // Checked before any failure is provoked, because this log is shared with the calls further
    // down. The next call passes a null logger and so adds nothing to it.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(update_search_indexes(index, direct(), true, std::nullopt, nullptr, 1000,
                                      std::vector<std::string>{"domain"}));
    EXPECT_EQ(index.apps_seen.back(), std::vector<std::string>{"domain"});
    EXPECT_TRUE(index.removals.back());

    // Any other failure ends the operation at once, logged under its name.
    index.fail_otherwise = true;
    // The two successful updates above left their sizes here. Without clearing them, a count of
    // one would not prove that the failure was tried only once.
    index.update_sizes.clear();
    EXPECT_FALSE(update_search_indexes(index, direct(), false, std::nullopt, log.logger));
    EXPECT_EQ(index.update_sizes.size(), 1u);
    EXPECT_EQ(log.count("update_search_indexes"), 1);
    // Has to come before the rebuild, which logs a failure of its own and would then own the last
    // line.
    EXPECT_NE(log.lines().back().find("index unreachable"), std::string::npos);
    EXPECT_FALSE(rebuild_search_indexes(index, direct(), log.logger));
    EXPECT_EQ(index.rebuild_sizes.size(), 1u);
    EXPECT_EQ(log.count("rebuild_search_indexes"), 1);

    // A runner that gives up (the process is stopping) never runs the operation.
    StandInIndex untouched;
    RunDbQuery stopping = [](const std::function<void()>&) {
        throw std::runtime_error("the process is stopping");
    };
    LogLines stop_log;
    EXPECT_FALSE(update_search_indexes(untouched, stopping, false, std::nullopt, stop_log.logger));
    EXPECT_FALSE(rebuild_search_indexes(untouched, stopping, stop_log.logger));
    EXPECT_TRUE(untouched.update_sizes.empty());
    EXPECT_TRUE(untouched.rebuild_sizes.empty());
    EXPECT_EQ(stop_log.count("the process is stopping"), 2);
}

}  // namespace
}  // namespace kestrane::search::testing
