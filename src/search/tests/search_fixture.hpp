// A throwaway database with the server module's records and a real search index in a temporary
// folder, with the server module's three definitions registered.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <random>

#include "search/index.hpp"
#include "server/search_indexes.hpp"
#include "server_fixture.hpp"

namespace kestrane::search::testing {

namespace fdb = framework::db;
namespace fs = std::filesystem;

// The process id and a random number keep test processes running side by side out of each other's
// folders. The folder is created here, and removing it is left to the caller.
inline fs::path temp_folder(const std::string& stem) {
    std::random_device rd;
    auto p = fs::temp_directory_path() /
             (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

inline std::shared_ptr<framework::templates::Engine> text_engine() {
    return std::make_shared<framework::templates::Engine>(
        framework::templates::EngineOptions{.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
}

// Lines written to a logger while a test runs.
struct LogLines {
    // Must stay declared before the logger, whose initializer uses it: members are initialized in
    // declaration order. The ring keeps the last 512 lines, so older ones drop out of lines() and
    // count().
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    utils::Logger logger = std::make_shared<spdlog::logger>("search-test", sink);
    LogLines() { sink->set_pattern("%l %v"); }
    std::vector<std::string> lines() { return sink->last_formatted(); }
    // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
    int count(const std::string& part) {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
};

class SearchDbTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        // A skipped test leaves folder_ empty and index_ null, and TearDown copes with both.
        if (IsSkipped()) return;
        server::register_search_indexes();
        folder_ = temp_folder("kn-search");
        index_ = std::make_unique<XapianIndex>(folder_, text_engine());
    }
    void TearDown() override {
        // The index is released before its folder is deleted, so nothing still holds the files
        // open.
        index_.reset();
        if (!folder_.empty()) {
            // With an error code, remove_all reports a failed deletion instead of throwing, and
            // the base class is still torn down.
            std::error_code ec;
            fs::remove_all(folder_, ec);
        }
        ServerDbTest::TearDown();
    }
    // Kind and key of up to 100 hits, as a set, so tests compare what was found and not its
    // ranking. An empty group list is replaced by the root group, so this helper can't be used to
    // search with no groups.
    std::set<std::pair<std::string, std::int64_t>> found(const std::string& text,
                                                         std::vector<std::int64_t> groups = {},
                                                         std::vector<std::string> kinds = {},
                                                         const Restriction& restriction = {}) {
        if (groups.empty()) groups = {organization::ROOT_GROUP_ID};
        std::set<std::pair<std::string, std::int64_t>> out;
        for (const auto& h : index_->query(kinds, text, groups, 0, 100, restriction).hits)
            out.insert({h.kind, h.pk});
        return out;
    }

    fs::path folder_;
    std::unique_ptr<XapianIndex> index_;
};

}  // namespace kestrane::search::testing
