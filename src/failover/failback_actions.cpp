/*
 * Turns the administrator's resume, pause and abandon into a single column write: the three
 * functions differ only in the status name they hand to set_failback_status, which finds the log
 * by its slug and saves it.
 */
#include "failover/failback_actions.hpp"

#include "failover/models.hpp"
#include "framework/db/query.hpp"

namespace kestrane::failover {

namespace {

ActionReply set_failback_status(const std::string& slug, const char* status_name, db::Database& d) {
    // Ordering by id settles which log is changed should several share a slug: the one with the
    // lowest id.
    auto log = db::objects<FailoverLog>(d).filter("slug", db::Value(slug)).order_by({"id"}).first();
    if (!log) return {false, "Invalid slug " + slug + " provided"};
    log->failbackStatus_id = FAILBACK_STATUSES()[status_name].id;
    // The status alone: the importer writes the restore's progress into the same row meanwhile.
    db::save(*log, {.update_fields = {"failbackStatus"}}, d);
    return {true, "Request completed successfully"};
}

}  // namespace

ActionReply failover_action_resume_failback(const std::string& slug, db::Database& d) {
    return set_failback_status(slug, "NotStarted", d);
}

ActionReply failover_action_pause_failback(const std::string& slug, db::Database& d) {
    return set_failback_status(slug, "Paused", d);
}

ActionReply failover_action_abandon_failback(const std::string& slug, db::Database& d) {
    return set_failback_status(slug, "Abandoned", d);
}

}  // namespace kestrane::failover
