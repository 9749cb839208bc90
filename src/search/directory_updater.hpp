// The directory synchronisation's writer of the site's search index: after each pass it updates
// the documents of the directory users (with their removal), from the pass's start after an
// ordinary pass and over every user after a manual refresh.
#pragma once

#include <memory>

#include "domain/sync.hpp"
#include "search/index.hpp"
#include "utils/logging.hpp"

namespace kestrane::search {

// The updater the directory synchronisation calls (domain::set_search_index_updater), writing
// into `index` with the default batch size; failures are logged to `logger`.
domain::SearchIndexUpdater directory_index_updater(std::shared_ptr<IndexOperations> index,
                                                   utils::Logger logger);

}  // namespace kestrane::search
