// Copying one schedule to many recorders: for every recorder a new action and a copy of the
// template child row, stored in chunks with one bulk insert of actions and one of child rows per
// chunk.
//
// An object is used by one thread; each chunk is one transaction on that thread's connection.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "schedule/models.hpp"

namespace kestrane::scheduling {

namespace db = framework::db;

// One recorder to schedule: its identifier, the template child row (a record of the kind's
// model) and the template action.
struct BulkItem {
    std::int64_t server_id = 0;
    std::shared_ptr<const void> child;
    schedule::ScheduledAction action;
};

inline constexpr std::size_t BULK_CHUNK_SIZE = 1000;

class BulkCreateScheduledActions {
  public:
    // Runs one step of the work (a chunk's transaction); the default runs it directly. A
    // runner that retries on lost connections (RunDatabaseQuery) may call the step again: each
    // step is a whole transaction.
    using Runner = std::function<void(const std::function<void()>& step)>;

    // `update_type` is a per-recorder action type whose child kind is registered.
    BulkCreateScheduledActions(std::int64_t update_type, std::vector<BulkItem> items,
                               Runner runner = {}, db::Database& d = db::Database::get());

    // Stores a new action per item with the template action's type, user name and recurrence,
    // a fresh slug and, as its time, the recurrence's next occurrence after now or, for a
    // one-off template or a recurrence without further occurrence, the template action's own
    // time; then a copy of the template child (its recorder the item's) pointing to it. Returns
    // the new child rows in item order. Throws std::invalid_argument for a type without a
    // per-recorder kind; a database error ends the run after the chunks already stored.
    std::vector<std::shared_ptr<void>> run();

  private:
    std::int64_t type_;
    std::vector<BulkItem> items_;
    Runner runner_;
    db::Database* db_;
};

}  // namespace kestrane::scheduling
