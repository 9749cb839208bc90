// What a page shows of the data restore of a failover: the restore's servers, its progress and
// which of resume, pause and abandon it offers, from the failover log.
//
// The functions read on the calling thread's session of `d`; safe from any thread. Database
// failures propagate.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "failover/models.hpp"

namespace kestrane::failover {

// The context of one log: "source"/"source_slug" (the spare) and "target"/"target_slug" (the
// protected server), "show_cancel", "show_resume", "show_abort", "show_completion",
// "completion" and "errorCount" (0 while no transfer ran), "failback_status" (the status row
// as {"id", "name"}, absent for status 0), "failover_log_slug" and "display_data_restore_menu".
// A server row that no longer exists leaves its name and slug empty.
nlohmann::json add_failover_log_to_context(const FailoverLog& log,
                                           db::Database& d = db::Database::get());

// The context of the server's active log on that side (the first with isActiveFailover set), or
// an empty object when it has none.
nlohmann::json failback_context_for_spare_server_id(std::int64_t server_id,
                                                    db::Database& d = db::Database::get());
nlohmann::json failback_context_for_protected_server_id(std::int64_t server_id,
                                                        db::Database& d = db::Database::get());

}  // namespace kestrane::failover
