// The administrator's hold on a data restore: resume, pause or abandon the restore of the failover
// log named by its slug. The failback monitor of the failover process picks the new status up
// after its next reload of the logs.
//
// Each function runs its statements on the calling thread's session of `d`; safe from any
// thread. Each returns (true, "Request completed successfully") once the status is saved, or
// (false, "Invalid slug <slug> provided") when no log has that slug; database failures propagate.
#pragma once

#include <string>
#include <utility>

#include "framework/db/connection.hpp"

namespace kestrane::failover {

using ActionReply = std::pair<bool, std::string>;

// Status 1 "Data Restore Pending": the restore starts again.
ActionReply failover_action_resume_failback(
    const std::string& slug, framework::db::Database& d = framework::db::Database::get());
// Status 6 "Data Restore Stopped".
ActionReply failover_action_pause_failback(
    const std::string& slug, framework::db::Database& d = framework::db::Database::get());
// Status 10 "Data Restore Abandoned": the spare is reset and the pairing ends.
ActionReply failover_action_abandon_failback(
    const std::string& slug, framework::db::Database& d = framework::db::Database::get());

}  // namespace kestrane::failover
