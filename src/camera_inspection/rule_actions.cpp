/*
 * Turns failed inspections into stored camera events, alerts and e-mails by running them through a
 * decision tree of the matching rules. Building the tree comes first: it refreshes the handler's
 * snapshot of groups, users and recorders, picks the rules and assembles the tree over that
 * snapshot. Each failure then becomes an event that is walked through the tree, saved, and passed
 * to the resulting actions. The same snapshot answers the access questions when the actions run,
 * so tree and access checks agree on who and what exists.
 */
#include "camera_inspection/rule_actions.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "camera/models.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "rules/rule_processor.hpp"
#include "rules/service_actions.hpp"
#include "server/models.hpp"
#include "zqemail/models.hpp"

namespace kestrane::camera_inspection {

using db::Value;

namespace {

// A failed inspection as the tree walk and the rule actions read it: a momentary camera event
// of type 9997 that is saved before its actions run.
class InspectionEvent final : public rules::RuleServiceEvent {
  public:
    InspectionEvent(const InspectionFailure& f, db::DateTime start) : failure_(f), start_(start) {}

    bool openingEvent() const override { return true; }
    std::optional<std::int64_t> eventType_id() const override { return EVENT_FAILED_INSPECTION; }
    std::optional<std::int64_t> eventTypeRowId() const override { return EVENT_FAILED_INSPECTION; }
    std::optional<std::int64_t> groupId() const override { return failure_.group_id; }
    std::optional<std::int64_t> serverId() const override { return failure_.server_id; }
    std::optional<std::int64_t> cameraId() const override { return failure_.camera_id; }
    bool closeImmediately() const override { return true; }
    // This and the next two row-based answers change once the event is saved. The tree walk
    // happens before that and sees an unsaved event; the actions run after it and see a stored
    // one.
    bool saveCalled() const override { return row_.has_value(); }
    bool createdNewEvent() const override { return row_.has_value(); }
    bool closedEvent() const override { return false; }
    std::optional<rules::EventRow> db_event() const override {
        if (!row_) return std::nullopt;
        return rules::EventRow(*row_);
    }
    std::optional<std::int64_t> server_id() const override { return failure_.server_id; }
    db::DateTime GetZqapiTimestamp() const override { return start_; }
    db::DateTime eventReceivedTime() const override { return start_; }
    std::int64_t count_in_duration() const override { return 0; }
    // Made of camera and type alone, so two failures of the same camera share a key whatever their
    // times.
    rules::TrackerKey unique_key() const override {
        return {failure_.camera_id, EVENT_FAILED_INSPECTION};
    }
    double estimated_duration() const override { return 0; }
    bool is_camera_event() const override { return true; }

    void save(db::Database& d) {
        camera::CameraEvent e;
        e.camera_id = failure_.camera_id;
        e.server_id = failure_.server_id;
        e.cameraEventType_id = EVENT_FAILED_INSPECTION;
        e.startTime = start_;
        event::save_event(e, d);
        // Set only after the save has returned, so a save that throws leaves the event answering
        // as unsaved. Alerts take their event id from this copy.
        row_ = e;
    }
    const std::optional<camera::CameraEvent>& row() const { return row_; }

  private:
    // Held by value, so the event does not depend on the caller's list of failures staying alive.
    InspectionFailure failure_;
    db::DateTime start_;
    std::optional<camera::CameraEvent> row_;
};

// The user's alert of a stored event row.
template <class Alert, class Event>
void save_alert_of(const Event& event, std::int64_t user_id, db::Database& d) {
    // The event must be stored already, since its id is what links the alert to it.
    Alert alert;
    alert.event_id = event.id;
    alert.user_id = user_id;
    event::save_alert(alert, d);
}

// Compares whole items of a comma-separated list: "12, 9997" is cut into "12" and "9997" and
// matches, while "19997" is one item and does not. A missing list matches nothing.
bool lists_failed_inspection(const std::optional<std::string>& types) {
    if (!types) return false;
    std::size_t start = 0;
    // The start may equal the length, for an empty text or after a trailing comma. With "9998,"
    // the second round starts at 5, reads an empty item and moves the start to 6, which ends the
    // loop.
    while (start <= types->size()) {
        auto end = types->find(',', start);
        if (end == std::string::npos) end = types->size();
        std::string item = types->substr(start, end - start);
        // For a blank item the search finds nothing and the whole item is erased. The next line
        // then gets the largest position plus one, which wraps to 0, and erasing from 0 in an
        // empty string is valid.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item == std::to_string(EVENT_FAILED_INSPECTION)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

db::DateTime batch_window_start(db::DateTime t) {
    // For example, 10:37:42 gives 10:30:00.
    return zqemail::batch_slot_start(t, std::chrono::seconds(0));
}

// ---- handler ----

InspectionDatabaseEventHandler::InspectionDatabaseEventHandler(db::Database& d,
                                                               utils::Logger logger)
    : db_(d), logger_(std::move(logger)) {}

void InspectionDatabaseEventHandler::load() {
    auto tree = std::make_shared<organization::GroupTreeSnapshot>();
    // Filled before it replaces the old snapshot, so a failed read leaves the handler as it was.
    // Afterwards the access checks and the group lookup share this one object, and both must be
    // replaced together to stay in step.
    tree->load(db_, db::nondeleted<server::Server>(db_).core());
    tree_ = tree;
    groups_ = std::make_shared<GroupChildren>(std::move(tree));
    logger_->debug("Group descendants lookup created with {group_count} groups",
                   fmt::arg("group_count", tree_->parent_group_count()));
    logger_->debug("Server lookup created with {server_count} servers",
                   fmt::arg("server_count", tree_->recorder_count()));
}

bool InspectionDatabaseEventHandler::is_user_active(std::int64_t user_id) {
    return tree_->is_live_user(user_id);
}

bool InspectionDatabaseEventHandler::user_sees_recorder(std::int64_t user_id,
                                                        std::int64_t server_id) {
    // A user who is not live is refused before the visibility rule is asked, and without a log
    // line.
    if (!tree_->is_live_user(user_id)) return false;
    const bool access =
        organization::InMemoryRecorderVisibility(*tree_).user_sees_recorder(user_id, server_id);
    logger_->debug("User {user_id} has access to server {server_id}: {access}",
                   fmt::arg("user_id", user_id), fmt::arg("server_id", server_id),
                   fmt::arg("access", access));
    return access;
}

bool InspectionDatabaseEventHandler::user_sees_listening_recorder(std::int64_t, std::int64_t) {
    return false;
}

void InspectionDatabaseEventHandler::save_instance_email(zqemail::EventEmail& row) {
    db::save(row, {}, db_);
    // An e-mail row may lack a user or an address; the log then shows 0 or "None" in its place.
    logger_->debug(
        "Created email instance for rule {rule_id} to user {user_id} at address {address}",
        fmt::arg("rule_id", row.rule_id), fmt::arg("user_id", row.toUser_id.value_or(0)),
        fmt::arg("address", row.toAddress.value_or("None")));
}

void InspectionDatabaseEventHandler::add_batch_email(zqemail::EventBatchEmail row) {
    db::save(row, {}, db_);
}

void InspectionDatabaseEventHandler::save_camera_alert(const camera::CameraEvent& event,
                                                       std::int64_t user_id) {
    save_alert_of<camera::CameraAlert>(event, user_id, db_);
}

void InspectionDatabaseEventHandler::save_server_alert(const server::ServerEvent& event,
                                                       std::int64_t user_id) {
    save_alert_of<server::ServerAlert>(event, user_id, db_);
}

// ---- processor ----

InspectionRuleProcessor::InspectionRuleProcessor(utils::Logger logger, db::Database& d,
                                                 std::function<db::DateTime()> now)
    : logger_(logger ? std::move(logger) : utils::make_null_logger()),
      db_(d),
      now_(now ? std::move(now) : std::function<db::DateTime()>(db::now)),
      handler_(std::make_shared<InspectionDatabaseEventHandler>(db_, logger_)),
      rule_actions_(*handler_) {}

std::vector<std::int64_t> InspectionRuleProcessor::get_descendant_group_ids_for_group_id(
    std::int64_t group_id) const {
    // The handler is asked anew at each call because loading replaces its group object; a kept
    // pointer would go on answering from the old snapshot.
    return handler_->groups()->get_descendant_group_ids_for_group_id(group_id);
}

void InspectionRuleProcessor::build_rule_tree() {
    // Has to come first: the tree below is built on the group lookup that this call replaces.
    handler_->load();
    // The text filter narrows the read; the list is then read item by item, so that a type
    // such as 19997 does not count as 9997.
    std::set<std::int64_t> rule_ids;
    for (const auto& c :
         db::objects<rules::EventCondition>(db_)
             .filter("rule__removalDate__isnull", Value(true))
             .filter("eventType_id__contains", Value(std::to_string(EVENT_FAILED_INSPECTION)))
             .all())
        if (lists_failed_inspection(c.eventType_id)) rule_ids.insert(c.rule_id);
    if (rule_ids.empty()) {
        // Drops the tree of an earlier run too, so that rules removed since then no longer act.
        tree_ = nullptr;
        return;
    }
    std::vector<Value> ids;
    for (auto id : rule_ids) ids.emplace_back(Value(id));
    const auto live = db::objects<rules::Rule>(db_).filter("id__in", ids).order_by({"id"}).all();
    // Reads all conditions of the chosen rules, not just those that matched above.
    auto conditions =
        db::objects<rules::EventCondition>(db_).filter("rule__in", ids).order_by({"id"}).all();
    // Changes the copies in memory, not the stored rows. A rule with the conditions "12" and
    // "9997,40" reaches the builder with two conditions of type "9997".
    for (auto& c : conditions) c.eventType_id = std::to_string(EVENT_FAILED_INSPECTION);
    const auto actions =
        db::objects<rules::Action>(db_).filter("rule__in", ids).order_by({"id"}).all();

    auto cache = std::make_shared<rules::PlainAllowedChildrenCache>();
    std::map<std::int64_t, std::int64_t> server_group;
    for (const auto& row : db::nondeleted<server::Server>(db_)
                               .filter("liveStreaming", Value(true))
                               .values({"id", "group_id"})) {
        const auto sid = db::value_to_int(row[0].second);
        const auto gid = db::value_to_int(row[1].second);
        // Remembered for the camera pass below, which reads a camera's recorder but not its group.
        // With recorder 5 in group 2 and camera 8 on it, the cache ends with recorder 5 and camera
        // 8 under group 2, and camera 8 under recorder 5.
        server_group[sid] = gid;
        cache->group_servers[gid].insert(sid);
    }
    for (const auto& row : camera::EditableCameraManager(db_)
                               .filter("server__liveStreaming", Value(true))
                               .values({"id", "server_id"})) {
        const auto cid = db::value_to_int(row[0].second);
        const auto sid = db::value_to_int(row[1].second);
        auto g = server_group.find(sid);
        // Only recorders found by the read above count; a camera on any other one, such as a
        // removed recorder, is left out.
        if (g == server_group.end()) continue;
        cache->server_cameras[sid].insert(cid);
        cache->group_cameras[g->second].insert(cid);
    }
    // The maps above hold direct members of a group; the groups below it come from this lookup.
    cache->groups = handler_->groups();
    auto buildable = rules::assemble_live_rules(live, conditions, actions, cache, db_);
    // Assembly may leave no rule to build from, which ends like finding none: without a tree. The
    // member is assigned last, so an error on the way keeps the previous one.
    tree_ = buildable.empty() ? nullptr
                              : rules::BuildRuleProcessorTree(
                                    buildable, rules::camera_and_server_only_condition_tree(), db_);
}

void InspectionRuleProcessor::perform_rule_actions(const std::vector<InspectionFailure>& failures) {
    if (!tree_) return;
    for (const auto& failure : failures) {
        // The clock is read per failure, so events of a long list carry their own start times.
        auto event = std::make_shared<InspectionEvent>(failure, now_());
        const auto walk = tree_->GetActions(event);

        // One service action per key; a later one replaces the earlier in its place.
        std::vector<rules::ServiceActionPtr> actions;
        // Maps a service key to its position in the list. For the keys A, B, A the first two take
        // positions 0 and 1, and the third overwrites position 0, leaving two actions in the order
        // A, B.
        std::map<rules::ServiceKey, std::size_t> index;
        const auto& makers = rules::RULE_TYPE_TO_SERVICE_CREATOR_MAP();
        for (const auto& entry : walk.entries()) {
            // Entries without an action, or with an action type that has no maker, are passed over
            // without a log line.
            if (!entry.action) continue;
            auto maker = makers.find(entry.action->actionType_id);
            if (maker == makers.end()) continue;
            for (auto& action : maker->second(entry, event)) {
                auto [it, inserted] = index.try_emplace(action->service_key(), actions.size());
                if (inserted)
                    actions.push_back(std::move(action));
                else
                    actions[it->second] = std::move(action);
            }
        }
        logger_->debug("Performing {action_count} actions for camera {camera_id}",
                       fmt::arg("action_count", actions.size()),
                       fmt::arg("camera_id", failure.camera_id));
        // Stores the event even when no action came out of the walk. It has to precede the loop
        // below, because the alert branch dereferences the stored row, which is empty until now.
        event->save(db_);
        for (auto& action : actions) {
            // The e-mail writers check the target themselves; an alert is checked here and
            // written through the writer, on the handler's database.
            if (dynamic_cast<rules::AlertServiceAction*>(action.get())) {
                // An alert's target is a user id. The check uses the snapshot read when the tree
                // was built, so a user added since then gets no alert before the next build.
                if (handler_->user_sees_recorder(action->target_id, failure.server_id))
                    rule_actions_.create_camera_alert(*event->db_event(), action->target_id);
                // The alert is finished here, whether written or refused, and must not also go
                // through the general run below.
                continue;
            }
            action->run(rule_actions_, event->row());
        }
    }
}

}  // namespace kestrane::camera_inspection
