// The form base of every scheduling popup and edit page, and the operations that make or re-time
// the ScheduledAction a child row points to.
//
// ScheduledItemBaseForm turns the scheduling fields (a scheduled time, or the recurrence
// widget's start and rule) into the action's time and recurrence; each kind's form adds its
// child model's fields after them. A form belongs to one request; it is not copyable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/forms/model_forms.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "scheduling/choices.hpp"

namespace kestrane::scheduling {

namespace db = framework::db;
namespace forms = framework::forms;

inline constexpr const char* BEING_PROCESSED_TEXT =
    "This action is being processed and cannot be modified.";

// The named values of create_scheduled_action; what is left empty is not given.
struct ActionValues {
    std::optional<std::string> slug;
    std::optional<std::string> username;
    std::optional<db::DateTime> scheduledTime;
    std::optional<std::string> additionalData;
    std::optional<schedule::Recurrence> recurrences;
};

// With an existing action: sets its scheduledTime to the given one (the zero time when none is
// given) and its recurrence to the given one or the empty one, and returns it. Without one: a
// new unsaved action of `update_type` from the values (a fresh slug when none is given), its
// recurrence the given one or empty. Nothing is saved.
schedule::ScheduledAction create_scheduled_action(std::int64_t update_type,
                                                  std::optional<schedule::ScheduledAction> existing,
                                                  const ActionValues& values);

class ScheduledItemBaseForm : public forms::Form {
  public:
    // A form over the scheduling fields followed by `child`'s fields picked by `child_fields`
    // (a model form of the child kind). `instance`, when given, is the child row being edited
    // (a record of `child`); its action gives the initial time and notes, else the initial time
    // is now. `username` defaults to the user's login name. Times without a zone (the scheduled
    // time, the recurrence start) are read in `time_zone`.
    ScheduledItemBaseForm(const db::ModelMeta& child, const forms::ModelFormOptions& child_fields,
                          std::optional<organization::EnterpriseUser> user = std::nullopt,
                          std::optional<std::string> username = std::nullopt,
                          const void* instance = nullptr, std::string time_zone = "UTC",
                          db::Database& d = db::Database::get());
    ScheduledItemBaseForm(const ScheduledItemBaseForm&) = delete;
    ScheduledItemBaseForm& operator=(const ScheduledItemBaseForm&) = delete;

    // The base validation; a form editing a child row whose action is not Scheduled is invalid
    // with the form-wide error BEING_PROCESSED_TEXT.
    bool is_valid();

    // After a valid clean: the time the action is due (UTC) and the recurrence built from the
    // widget's fields (the empty recurrence for a one-off).
    std::optional<db::DateTime> scheduled_time() const;
    schedule::Recurrence recurrences() const;
    std::string additional_data() const;

    // The module-level create_scheduled_action with the form's user name as `username`.
    schedule::ScheduledAction create_scheduled_action(
        std::int64_t update_type, std::optional<schedule::ScheduledAction> existing,
        ActionValues values = {}) const;

    const db::ModelMeta& child_meta() const { return *child_; }
    // The edited child row's action, when the form edits one.
    const std::optional<schedule::ScheduledAction>& action() const { return action_; }
    const std::optional<organization::EnterpriseUser>& user() const { return user_; }
    const std::string& username() const { return username_; }
    const std::string& time_zone() const { return zone_; }

    struct Cleaned;

  private:
    const db::ModelMeta* child_;
    std::optional<organization::EnterpriseUser> user_;
    std::string username_;
    std::string zone_;
    std::optional<schedule::ScheduledAction> action_;
    std::shared_ptr<Cleaned> cleaned_;
    bool status_checked_ = false;
};

// The rule of the widget's fields as a recurrence rule.
schedule::Rule to_rule(const WidgetRule& rule);

}  // namespace kestrane::scheduling
