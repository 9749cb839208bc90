/*
 * Builds the callback that passes a synchronisation's arguments on to update_search_indexes with
 * the default batch size; it shares ownership of the index and holds its own logger, so it can
 * outlive this call.
 */
#include "search/directory_updater.hpp"

#include "search/maintenance.hpp"

namespace kestrane::search {

domain::SearchIndexUpdater directory_index_updater(std::shared_ptr<IndexOperations> index,
                                                   utils::Logger logger) {
    return [index = std::move(index), logger = std::move(logger)](
               const domain::DatabaseRunner& runner, bool remove_missing,
               std::optional<db::DateTime> start, const std::vector<std::string>& apps) {
        return update_search_indexes(*index, runner, remove_missing, start, logger,
                                     DEFAULT_BATCH_SIZE, apps);
    };
}

}  // namespace kestrane::search
