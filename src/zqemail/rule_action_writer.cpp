/*
 * Turns rule actions into queued e-mail rows and alerts. For an e-mail, the writer first asks the
 * store whether the user may hear of the event, then copies the event into an EmailableEvent,
 * builds an instance or batch row from it and hands that row to the store. Alerts skip the access
 * check and only have their row type verified. The free functions need no store, so rows can be
 * built without a writer.
 */
#include "zqemail/rule_action_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include "rules/service_actions.hpp"

namespace kestrane::zqemail {

using namespace std::chrono;

namespace {

// An event reporting no count, or a negative one, still stands for one occurrence; a row with 0
// would add nothing to its batch.
std::int32_t count_of(const EmailableEvent& e) {
    return std::max<std::int32_t>(1, e.countInDuration);
}

// Sets the columns both row types share, so the two builders below cannot drift apart. The address
// arrives by value and is moved into the row.
template <class Row>
void fill_common(Row& row, std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                 std::optional<std::string> toAddress, std::int64_t emailServerId,
                 std::int64_t templateId, const EmailableEvent& e, bool loggedForOpen) {
    row.rule_id = rule_id;
    row.emailServer_id = emailServerId;
    row.toAddress = std::move(toAddress);
    row.toUser_id = toUserId;
    row.template_id = templateId;
    row.server_id = e.serverId;
    row.camera_id = e.cameraId;
    row.eventType_id = e.dbEventTypeId;
    row.loggedForOpen = loggedForOpen;
    row.count = count_of(e);
}

}  // namespace

EmailableEvent emailable_event(const rules::WrappedEvent& event) {
    EmailableEvent e;
    e.serverId = event.serverId();
    e.cameraId = event.cameraId();
    // An event without a type id is recorded as type 0.
    e.dbEventTypeId = static_cast<std::int32_t>(event.dbEventTypeId().value_or(0));
    e.eventStartTime = event.eventStartTime();
    e.eventEndTime = event.eventEndTime();
    e.eventReceivedTime = event.eventReceivedTime();
    e.eventDetails = event.eventDetails();
    e.countInDuration = static_cast<std::int32_t>(event.countInDuration());
    return e;
}

// Example with an offset of 20 minutes: 10:05:30 becomes 10:25:30 local, is cut to 10:25, then
// drops the 5 minutes past the quarter to 10:15, and returns as 09:55. Without the offset the slot
// would start at 10:00.
db::DateTime batch_slot_start(db::DateTime t, seconds utc_offset) {
    // On the zone's clock a day is a whole number of slots, so flooring the local time since
    // the epoch floors its minutes within the hour.
    const auto local = floor<seconds>(t) + utc_offset;
    const auto start =
        floor<minutes>(local) - (floor<minutes>(local).time_since_epoch() % BATCH_SLOT);
    return db::DateTime(start - utc_offset);
}

EventEmail instance_email_row(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                              std::optional<std::string> toAddress, std::int64_t emailServerId,
                              std::int64_t templateId, const EmailableEvent& e,
                              bool loggedForOpen) {
    EventEmail row;
    fill_common(row, rule_id, toUserId, std::move(toAddress), emailServerId, templateId, e,
                loggedForOpen);
    // Start and end may be absent and are copied as they are; the received time is the one the
    // throttle interval is later worked out from.
    row.eventStartTime = e.eventStartTime;
    row.eventEndTime = e.eventEndTime;
    row.eventReceivedTime = e.eventReceivedTime;
    row.eventDetails = e.eventDetails;
    return row;
}

// Carries no details or times of the single event, since the row stands for all like events of its
// slot.
EventBatchEmail batch_email_row(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                                std::optional<std::string> toAddress, std::int64_t emailServerId,
                                std::int64_t templateId, const EmailableEvent& e,
                                bool loggedForOpen) {
    EventBatchEmail row;
    fill_common(row, rule_id, toUserId, std::move(toAddress), emailServerId, templateId, e,
                loggedForOpen);
    row.batchStartTime = batch_slot_start(e.eventReceivedTime, e.eventReceivedUtcOffset);
    // The end is exclusive: an event received exactly then belongs to the next slot, and
    // EventBatchEmail::GetUserBatchEndTime relies on this.
    row.batchEndTime = row.batchStartTime + BATCH_SLOT;
    row.importer_id = 0;
    return row;
}

bool RuleActionWriter::IsUserIdActive(std::int64_t user_id) {
    return store_.is_user_active(user_id);
}

bool RuleActionWriter::does_user_have_access_to_server(std::int64_t user_id,
                                                       std::int64_t server_id) {
    return store_.user_sees_recorder(user_id, server_id);
}

bool RuleActionWriter::does_user_have_access_to_listening_server(std::int64_t user_id,
                                                                 std::int64_t server_id) {
    return store_.user_sees_listening_recorder(user_id, server_id);
}

// Gate for both e-mail paths. The order saves store queries: an inactive user ends it at once, and
// the listening form is asked only when the plain one says no. An event that names no server is
// refused for every user, as there is no recorder to check access against.
bool RuleActionWriter::may_hear_about(std::int64_t user_id, const rules::WrappedEvent& event) {
    if (!store_.is_user_active(user_id)) return false;
    const auto server_id = event.serverId();
    if (!server_id) return false;
    return store_.user_sees_recorder(user_id, *server_id) ||
           store_.user_sees_listening_recorder(user_id, *server_id);
}

void RuleActionWriter::CreateEventInstanceEmail(std::int64_t rule_id, std::int64_t user_id,
                                                const std::optional<std::string>& address,
                                                std::int64_t email_server_id,
                                                const rules::WrappedEvent& event) {
    if (!may_hear_about(user_id, event)) return;
    // Kept in a named variable because save_instance_email takes a modifiable reference, which a
    // temporary cannot bind to.
    auto row =
        instance_email_row(rule_id, user_id, address, email_server_id, EVENT_EMAIL_TEMPLATE_ID,
                           emailable_event(event), event.isOpeningEvent());
    store_.save_instance_email(row);
}

void RuleActionWriter::AddToEventBatchEmail(std::int64_t rule_id, std::int64_t user_id,
                                            const std::optional<std::string>& address,
                                            std::int64_t email_server_id,
                                            const rules::WrappedEvent& event) {
    // A refused user is skipped silently; the caller gets no sign that nothing was queued.
    if (!may_hear_about(user_id, event)) return;
    store_.add_batch_email(batch_email_row(rule_id, user_id, address, email_server_id,
                                           EVENT_EMAIL_TEMPLATE_ID, emailable_event(event),
                                           event.isOpeningEvent()));
}

void RuleActionWriter::create_camera_alert(const rules::EventRow& row, std::int64_t user_id) {
    // The row is a variant, and get_if yields null for the other alternative. Throwing here means
    // the store never sees a mismatched row.
    const auto* event = std::get_if<camera::CameraEvent>(&row);
    if (!event) throw std::invalid_argument("create_camera_alert needs a camera event row");
    store_.save_camera_alert(*event, user_id);
}

void RuleActionWriter::create_server_alert(const rules::EventRow& row, std::int64_t user_id) {
    const auto* event = std::get_if<server::ServerEvent>(&row);
    if (!event) throw std::invalid_argument("create_server_alert needs a server event row");
    store_.save_server_alert(*event, user_id);
}

}  // namespace kestrane::zqemail
