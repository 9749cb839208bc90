// The two maintenance operations of the search index: the incremental update and the rebuild.
// Both run on the calling thread, reach the database only through the caller's runner and
// retry with half the batch when memory runs out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "search/index.hpp"
#include "utils/logging.hpp"

namespace kestrane::search {

// The modules whose kinds an update covers by default (not the directory users).
inline const std::vector<std::string> APPS_TO_INDEX = {"camera", "server", "organization"};
inline constexpr std::size_t DEFAULT_BATCH_SIZE = 1000;

// The caller's database runner: runs the operation, retrying connection failures, and throws
// when it gives up or the process is stopping.
using RunDbQuery = std::function<void(const std::function<void()>&)>;

// Updates the documents of the kinds of `apps` (APPS_TO_INDEX when absent) changed at or after
// `start_time` (all without one); with `remove_missing`, also removes documents of vanished
// records. True when it completed; failures are logged under "update_search_indexes".
bool update_search_indexes(IndexOperations& index, const RunDbQuery& run_db_query,
                           bool remove_missing = false,
                           std::optional<db::DateTime> start_time = std::nullopt,
                           const utils::Logger& logger = nullptr,
                           std::size_t batch_size = DEFAULT_BATCH_SIZE,
                           std::optional<std::vector<std::string>> apps = std::nullopt);

// Rebuilds the whole index (beside the live one for the site index). True when complete;
// failures are logged under "rebuild_search_indexes".
bool rebuild_search_indexes(IndexOperations& index, const RunDbQuery& run_db_query,
                            const utils::Logger& logger = nullptr,
                            std::size_t batch_size = DEFAULT_BATCH_SIZE);

}  // namespace kestrane::search
