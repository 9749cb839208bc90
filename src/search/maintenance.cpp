/*
 * Runs one index operation inside the caller's database runner, in a loop that ends with success,
 * with a failure other than exhausted memory, or with a batch that cannot shrink further. Both
 * functions share this pattern and keep no state between calls. From 1000 the tries use 1000, 500,
 * 250, 125, 62, 31, 15, 7, 3 and 1, then give up.
 */
#include "search/maintenance.hpp"

#include <new>

namespace kestrane::search {

bool update_search_indexes(IndexOperations& index, const RunDbQuery& run_db_query,
                           bool remove_missing, std::optional<db::DateTime> start_time,
                           const utils::Logger& logger, std::size_t batch_size,
                           std::optional<std::vector<std::string>> apps) {
    // An empty list that is present is passed on as it stands; only an absent one brings in the
    // defaults.
    const std::vector<std::string> modules = apps ? *apps : APPS_TO_INDEX;
    if (batch_size == 0) batch_size = 1;
    for (;;) {
        if (remove_missing && logger) logger->info("Removing old records from search index.");
        try {
            // The batch size is captured by reference, so the next pass sees the halved value.
            run_db_query([&] { index.update(modules, start_time, batch_size, remove_missing); });
            return true;
        } catch (const std::bad_alloc&) {
            utils::LogException("update_search_indexes", logger);
            if (batch_size <= 1) return false;
            batch_size /= 2;
        } catch (...) {
            utils::LogException("update_search_indexes", logger);
            return false;
        }
    }
}

bool rebuild_search_indexes(IndexOperations& index, const RunDbQuery& run_db_query,
                            const utils::Logger& logger, std::size_t batch_size) {
    if (batch_size == 0) batch_size = 1;
    for (;;) {
        if (logger) logger->info("Rebuilding search engine index.");
        try {
            // A fresh index each try: what a failed try wrote is dropped with it.
            run_db_query([&] { index.rebuild(batch_size); });
            return true;
        } catch (const std::bad_alloc&) {
            utils::LogException("rebuild_search_indexes", logger);
            // Halving 1 would give 0, so this is the last size tried.
            if (batch_size <= 1) return false;
            batch_size /= 2;
        } catch (...) {
            utils::LogException("rebuild_search_indexes", logger);
            return false;
        }
    }
}

}  // namespace kestrane::search
