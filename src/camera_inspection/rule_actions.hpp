// The rule actions of failed camera inspections. The daily inspection does not go through an
// importer, so it builds its own decision tree from the rules whose conditions name the
// "Failed inspection" camera event type (9997) and, for each failure, saves that camera event,
// walks the tree and carries out the alert and e-mail actions for the users allowed to see the
// recorder.
//
// Thread safety: the processor and its handler belong to one thread (the inspection run's worker
// for blocking calls); neither is safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera_inspection/comparison.hpp"
#include "framework/db/connection.hpp"
#include "organization/recorder_visibility.hpp"
#include "rules/event_functions.hpp"
#include "rules/tree_builder.hpp"
#include "utils/logging.hpp"
#include "zqemail/rule_action_writer.hpp"

namespace kestrane::camera_inspection {

namespace db = kestrane::framework::db;

inline constexpr std::int64_t EVENT_FAILED_INSPECTION = 9997;
// The length of one batch e-mail window.
inline constexpr std::chrono::minutes BATCH_INTERVAL = zqemail::BATCH_SLOT;

// One failed inspection: the camera, its recorder and the recorder's group, and the not-ok
// comparison result.
struct InspectionFailure {
    std::int64_t camera_id = 0;
    std::int64_t server_id = 0;
    std::int64_t group_id = 0;
    ImageComparisonResult result;
};

// The start of the quarter hour holding `t` (seconds and fractions 0).
db::DateTime batch_window_start(db::DateTime t);

// The group tree of a snapshot as the rule tree builder reads it.
class GroupChildren : public rules::GroupDescendantSource {
  public:
    explicit GroupChildren(std::shared_ptr<const organization::GroupTreeSnapshot> tree)
        : tree_(std::move(tree)) {}
    // The group followed by every group below it (each once, breadth first).
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(
        std::int64_t group_id) const override {
        return tree_->subtree(group_id);
    }

  private:
    std::shared_ptr<const organization::GroupTreeSnapshot> tree_;
};

// The store behind the inspection's rule-action writer: it answers the access questions by the
// system's visibility rule over a snapshot of the group tree, the live users' groups and the
// live recorders' groups, and writes the rows to the database at once (every batch e-mail a row
// of its own, importer 0). The snapshot is read by `load`; the inspection processor loads it
// again before every run, so that users and recorders added while the service runs are known
// to the next run.
class InspectionDatabaseEventHandler : public zqemail::RuleActionStore {
  public:
    InspectionDatabaseEventHandler(db::Database& d, utils::Logger logger);

    // Reads the snapshot afresh (three queries). Database errors propagate.
    void load();
    const std::shared_ptr<GroupChildren>& groups() const { return groups_; }

    // A user is active when the snapshot holds the user as live.
    bool is_user_active(std::int64_t user_id) override;
    // organization::InMemoryRecorderVisibility over the snapshot; the inspection knows no
    // inbound recorders.
    bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) override;
    bool user_sees_listening_recorder(std::int64_t user_id, std::int64_t server_id) override;
    void save_instance_email(zqemail::EventEmail& row) override;
    void add_batch_email(zqemail::EventBatchEmail row) override;
    void save_camera_alert(const camera::CameraEvent& event, std::int64_t user_id) override;
    void save_server_alert(const server::ServerEvent& event, std::int64_t user_id) override;

  private:
    db::Database& db_;
    utils::Logger logger_;
    std::shared_ptr<organization::GroupTreeSnapshot> tree_ =
        std::make_shared<organization::GroupTreeSnapshot>();
    std::shared_ptr<GroupChildren> groups_ = std::make_shared<GroupChildren>(tree_);
};

class InspectionRuleProcessor : public rules::GroupDescendantSource {
  public:
    // `now` defaults to the system clock.
    InspectionRuleProcessor(utils::Logger logger, db::Database& d = db::Database::get(),
                            std::function<db::DateTime()> now = {});

    // Reads the handler's maps again, then the live rules with a condition of type 9997 (every
    // condition of such a rule then counts for type 9997 with its own group, recorder and camera
    // filters) and builds their camera/recorder tree over the recorders with live streaming.
    // Without such a rule there is no tree. Database errors propagate and leave the previous
    // tree.
    void build_rule_tree();
    bool has_tree() const { return tree_ != nullptr; }

    // With a tree, for each failure in order: saves a "Failed inspection" event of the camera
    // (no end time), then creates the alerts and e-mail rows its rules ask for, one per service
    // key, for active users with access to the recorder. Without a tree does nothing. Database
    // errors propagate; what was written before stays.
    void perform_rule_actions(const std::vector<InspectionFailure>& failures);

    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(
        std::int64_t group_id) const override;
    InspectionDatabaseEventHandler& handler() { return *handler_; }
    // The rule actions' writer over the handler.
    rules::RuleActionSink& rule_actions() { return rule_actions_; }

  private:
    utils::Logger logger_;
    db::Database& db_;
    std::function<db::DateTime()> now_;
    std::shared_ptr<InspectionDatabaseEventHandler> handler_;
    zqemail::RuleActionWriter rule_actions_;
    rules::NodePtr tree_;
};

}  // namespace kestrane::camera_inspection
