// The e-mail rows and alerts of the rule actions, written alike for the importer and the camera
// inspection: the writer checks that the target user may hear of the event's recorder, builds
// the rows from the event and hands them to the store behind it, which decides where they go
// (the importer's caches, or the database at once).
//
// Thread safety: the writer keeps no state of its own; the store guards what it shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "camera/models.hpp"
#include "rules/event_functions.hpp"
#include "server/models.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

// The template of a rule's event e-mails.
inline constexpr std::int64_t EVENT_EMAIL_TEMPLATE_ID = 1;
// The length of one batch row's slot.
inline constexpr std::chrono::minutes BATCH_SLOT{15};

// What the e-mail rows take of an event. The received time carries the offset of the time zone
// it was reported in, so that batch slots follow that zone's clock.
struct EmailableEvent {
    std::optional<std::int64_t> serverId;
    std::optional<std::int64_t> cameraId;
    std::int32_t dbEventTypeId = 0;
    std::optional<db::DateTime> eventStartTime;
    std::optional<db::DateTime> eventEndTime;
    db::DateTime eventReceivedTime{};
    std::chrono::seconds eventReceivedUtcOffset{0};
    std::string eventDetails;
    std::int32_t countInDuration = 0;
};

// The event as the e-mail rows take it.
EmailableEvent emailable_event(const rules::WrappedEvent& event);

// The 15-minute slot [start, start + 15 min) that holds the time, counted on the clock of the
// given zone offset (minutes floored to a multiple of 15, seconds and below zero).
db::DateTime batch_slot_start(db::DateTime t, std::chrono::seconds utc_offset);

// The queue row of an event e-mailed at once; its count is the event's, at least 1.
EventEmail instance_email_row(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                              std::optional<std::string> toAddress, std::int64_t emailServerId,
                              std::int64_t templateId, const EmailableEvent& event,
                              bool loggedForOpen);
// The batch row of the slot that holds the event's received time, counting the event (at least
// 1); importer 0.
EventBatchEmail batch_email_row(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                                std::optional<std::string> toAddress, std::int64_t emailServerId,
                                std::int64_t templateId, const EmailableEvent& event,
                                bool loggedForOpen);

// Who may hear of a recorder, and where the rows go.
class RuleActionStore {
  public:
    virtual ~RuleActionStore() = default;

    virtual bool is_user_active(std::int64_t user_id) = 0;
    // Whether the recorder's group is the user's group or lies below it; the second form for an
    // inbound recorder.
    virtual bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) = 0;
    virtual bool user_sees_listening_recorder(std::int64_t user_id, std::int64_t server_id) = 0;
    virtual void save_instance_email(EventEmail& row) = 0;
    // Counts the row into the stored batch row of its slot, rule, type, opening mark, server,
    // camera and user, or stores it as a row of its own.
    virtual void add_batch_email(EventBatchEmail row) = 0;
    virtual void save_camera_alert(const camera::CameraEvent& event, std::int64_t user_id) = 0;
    virtual void save_server_alert(const server::ServerEvent& event, std::int64_t user_id) = 0;
};

class RuleActionWriter final : public rules::RuleActionSink {
  public:
    explicit RuleActionWriter(RuleActionStore& store) : store_(store) {}

    bool IsUserIdActive(std::int64_t user_id) override;
    bool does_user_have_access_to_server(std::int64_t user_id, std::int64_t server_id) override;
    bool does_user_have_access_to_listening_server(std::int64_t user_id,
                                                   std::int64_t server_id) override;
    // For an active user who sees the event's recorder (either form), the row of template 1,
    // logged for the opening when the event opens; otherwise nothing.
    void CreateEventInstanceEmail(std::int64_t rule_id, std::int64_t user_id,
                                  const std::optional<std::string>& address,
                                  std::int64_t email_server_id,
                                  const rules::WrappedEvent& event) override;
    void AddToEventBatchEmail(std::int64_t rule_id, std::int64_t user_id,
                              const std::optional<std::string>& address,
                              std::int64_t email_server_id,
                              const rules::WrappedEvent& event) override;
    // Raise std::invalid_argument for a row of the other scope.
    void create_camera_alert(const rules::EventRow& event_row, std::int64_t user_id) override;
    void create_server_alert(const rules::EventRow& event_row, std::int64_t user_id) override;

  private:
    bool may_hear_about(std::int64_t user_id, const rules::WrappedEvent& event);

    RuleActionStore& store_;
};

}  // namespace kestrane::zqemail
