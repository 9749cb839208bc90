/*
 * Handles recorder callbacks that deliver data to store instead of alarms to open and close. Most
 * classes gather their data through the reader during setup, keep it in the event, and write it in
 * save_data, which the shared save calls. Work that depends on the callback's own record happens
 * earlier, in the callback. Reader and writer are cast to the data interfaces, and a step whose
 * interface is absent is skipped. Payloads that must outlast the callback are copied by the
 * function named in the class description.
 */
#include "zqapi_events/data/data_events.hpp"

#include <nlohmann/json.hpp>

#include "server/static_data.hpp"

namespace kestrane::zqapi::events {

namespace {

const db::StaticType& server_type(const char* name) {
    return server::ServerEventTypes()[name];
}

}  // namespace

// ------------------------------------------------------------------ base

std::optional<rules::EventRow> ZqapiDataEvent::save() {
    // The event is marked as saved before the data is written, so an early return in save_data
    // still counts as a save. The empty result tells the caller that no event row came of it, even
    // for classes that name an event type.
    saveCalled_ = true;
    save_data();
    return std::nullopt;
}

// Gives null for an empty reader or one without the data interface, so callers test the result
// before use.
DataEventReader* ZqapiDataEvent::data_reader() const {
    return dynamic_cast<DataEventReader*>(reader_.get());
}

DataEventWriter* ZqapiDataEvent::data_writer() const {
    return dynamic_cast<DataEventWriter*>(writer_.get());
}

void ZqapiDataEvent::update_server(const ServerFieldValues& values) const {
    // The update itself goes through the common writer. The cast serves as a guard, which also
    // keeps an empty writer from being dereferenced.
    if (data_writer()) writer_->servers().UpdateServer(writer_->serverId(), values);
}

// Text counts as 0 here, so a caller for whom 0 has a meaning must check the type itself, as the
// second reviewer's constructor does.
std::int64_t ZqapiDataEvent::callback_value() const {
    const auto* v = std::get_if<std::int64_t>(&eventPayload_.value);
    return v ? *v : 0;
}

std::string ZqapiDataEvent::callback_text() const {
    // Text is passed on unchanged and an integer is written in decimal, so 12 becomes "12". The
    // map classes use the result as the key under which reader and writer handle a map.
    if (const auto* v = std::get_if<std::string>(&eventPayload_.value)) return *v;
    return std::to_string(std::get<std::int64_t>(eventPayload_.value));
}

// ------------------------------------------------------------------ storage age

const ZqapiEventClass& StorageAgeEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<StorageAgeEvent>(
        "StorageAgeEvent", kStorageAgeKind, std::nullopt, std::nullopt);
    return c;
}

std::vector<rules::RuleActionPtr> StorageAgeEvent::setUp() {
    auto actions = ZqapiDataEvent::setUp();
    // Read during setup so that the save only has to write. Without a data reader the member keeps
    // its initial value, and that is what the save passes on.
    if (auto* r = data_reader()) oldest_ = r->GetOldestContentForServer();
    return actions;
}

void StorageAgeEvent::save_data() {
    if (auto* w = data_writer()) w->SaveOldestContentForServer(oldest_);
}

// ------------------------------------------------------------------ live frames

const ZqapiEventClass& LiveVideoEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<LiveVideoEvent>(
        "LiveVideoEvent", kLiveVideoKind, std::nullopt, std::nullopt);
    return c;
}

void LiveVideoEvent::required_to_read_in_callback(const CallbackArgument& argument) {
    // The frame is read through the callback's own record, which the library frees when the
    // callback returns: it cannot wait for the write thread.
    const auto* reader = std::get_if<ZqapiEventReaderPtr>(&argument);
    // The argument can hold something other than a reader, and then there is nothing to fetch the
    // frame with.
    if (!reader) return;
    if (auto* r = dynamic_cast<DataEventReader*>(reader->get()))
        r->get_live_stream_details(static_cast<const Payload&>(*zqapi_payload_));
}

// ------------------------------------------------------------------ maps

const ZqapiEventClass& GetBinaryDataEvent::Class() {
    // The last argument makes a copy of the binary payload, so the bytes are still there when
    // setup reads them after the callback.
    static const ZqapiEventClass c =
        ZqapiEventClass::Of<GetBinaryDataEvent>("GetBinaryDataEvent", kBinaryDataKind, std::nullopt,
                                                std::nullopt, &MakePayloadCopy<BinaryDataPayload>);
    return c;
}

std::vector<rules::RuleActionPtr> GetBinaryDataEvent::setUp() {
    auto actions = ZqapiDataEvent::setUp();
    auto* r = data_reader();
    if (!r) return actions;
    // The unchecked cast relies on Class() naming the copy function for this same payload type;
    // the two have to be changed together.
    const auto& copy = static_cast<const BinaryDataPayload&>(*zqapi_payload_);
    // A payload without data gives an empty piece, which is still handed to the reader along with
    // the key.
    std::string piece;
    if (copy.binary_data) piece.assign(copy.binary_data->begin(), copy.binary_data->end());
    map_ = r->update_get_map_data(callback_text(), piece);
    return actions;
}

void GetBinaryDataEvent::save_data() {
    // The reader may return no map for a piece, and the save then leaves the stored map untouched.
    if (!map_) return;
    if (auto* w = data_writer()) w->set_server_map(callback_text(), *map_);
}

const ZqapiEventClass& BinaryDataStoredEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<BinaryDataStoredEvent>(
        "BinaryDataStoredEvent", kBinaryStoredKind, std::nullopt, std::nullopt,
        &MakePayloadCopy<BinaryDataPayload>);
    return c;
}

std::vector<rules::RuleActionPtr> BinaryDataStoredEvent::setUp() {
    auto actions = ZqapiDataEvent::setUp();
    // Only the key is reported to the reader; the work is done in setup, and no map is written
    // from here.
    if (auto* r = data_reader()) r->update_push_map_data(callback_text());
    return actions;
}

// ------------------------------------------------------------------ directory users

const ZqapiEventClass& LdapUserStatusEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<LdapUserStatusEvent>(
        "LdapUserStatusEvent", kLdapUsersKind, std::nullopt, std::nullopt,
        &MakePayloadCopy<LdapUsersPayload>);
    return c;
}

std::vector<rules::RuleActionPtr> LdapUserStatusEvent::setUp() {
    auto actions = ZqapiDataEvent::setUp();
    // Copied into the event, so the save does not go back to the payload. The cast depends on the
    // copy function that Class() names.
    names_ = static_cast<const LdapUsersPayload&>(*zqapi_payload_).ldap_id_to_name_map;
    return actions;
}

void LdapUserStatusEvent::save_data() {
    if (auto* w = data_writer()) w->save_ldap_user_info(names_);
}

// ------------------------------------------------------------------ failover and failback

const ZqapiEventClass& FailoverStatusEvent::Class() {
    // The three failover and failback classes share one event type and are told apart by their
    // callback kinds.
    static const ZqapiEventClass c = ZqapiEventClass::Of<FailoverStatusEvent>(
        "FailoverStatusEvent", kFailoverStatusKind, server_type("FailoverEvent"), std::nullopt);
    return c;
}

void FailoverStatusEvent::save_data() {
    if (auto* w = data_writer()) w->save_spare_server_failover_status(callback_value());
}

// Turns optional payload fields into plain numbers, with 0 for a missing one. A payload with
// progress 40 and no fail count gives 40 and 0, so the receiver cannot tell a missing field from a
// real 0. Another payload type leaves the result at its defaults.
FailbackProgress failback_progress(const PayloadCopy& copy) {
    FailbackProgress out;
    if (const auto* f = dynamic_cast<const FailbackEventPayload*>(&copy)) {
        out.agent_port = f->agentPort.value_or(0);
        out.progress = f->progress.value_or(0);
        out.time = f->time.value_or(0);
        out.ms = f->ms.value_or(0);
        out.fail_count = f->failCount.value_or(0);
    }
    return out;
}

const ZqapiEventClass& FailbackStatusEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<FailbackStatusEvent>(
        "FailbackStatusEvent", kFailbackStatusKind, server_type("FailoverEvent"), std::nullopt,
        &MakePayloadCopy<FailbackEventPayload>);
    return c;
}

void FailbackStatusEvent::save_data() {
    if (auto* w = data_writer())
        w->save_server_failback_status(callback_value(), failback_progress(*zqapi_payload_));
}

const ZqapiEventClass& FailbackSpareResetEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<FailbackSpareResetEvent>(
        "FailbackSpareResetEvent", kFailbackSpareResetStatusKind, server_type("FailoverEvent"),
        std::nullopt, &MakePayloadCopy<FailbackEventPayload>);
    return c;
}

void FailbackSpareResetEvent::save_data() {
    // Takes the same payload and progress as the failback status but goes to a different writer
    // operation, so the two reports stay apart.
    if (auto* w = data_writer())
        w->save_server_failback_reset_status(callback_value(), failback_progress(*zqapi_payload_));
}

// ------------------------------------------------------------------ logs

const ZqapiEventClass& ServerLogEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ServerLogEvent>(
        "ServerLogEvent", kServerLogDataKind, server_type("LogRequestEvent"), std::nullopt,
        &MakePayloadCopy<LogEventPayload>);
    return c;
}

std::vector<rules::RuleActionPtr> ServerLogEvent::setUp() {
    auto actions = ZqapiDataEvent::setUp();
    auto* r = data_reader();
    if (!r) return actions;
    // Stays empty when the callback carried no log record. The reader is called all the same and
    // so learns of that case too.
    std::optional<Record> entry;
    if (const Record* record = eventPayload_.record_as<_ZQAPI_ServerLogPayload>()) entry = *record;
    lines_ = r->update_get_log_data(entry);
    return actions;
}

void ServerLogEvent::save_data() {
    auto* w = data_writer();
    // Lines are missing when there was no data reader or when it returned none; nothing is written
    // then.
    if (!w || !lines_) return;
    // A pending request takes the lines first. The check for automatic logging is made only
    // without one, and if that also says no, the lines are dropped.
    if (w->get_request_identifier()) {
        w->set_server_log(*lines_);
    } else if (w->check_auto_log_request()) {
        w->save_vms_audit_log(*lines_);
    }
}

// ------------------------------------------------------------------ hardware

const ZqapiEventClass& ServerHwInfoEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ServerHwInfoEvent>(
        "ServerHwInfoEvent", kServerHwInfoKind, std::nullopt, std::nullopt,
        &MakePayloadCopy<ServerHwInfoEventPayload>);
    return c;
}

// Collects just the fields the recorder reported, so an update built from them does not overwrite
// other columns with blanks. A payload holding nothing but a BIOS version gives a list of one
// pair; another payload type gives an empty list.
ServerFieldValues server_hw_info_fields(const PayloadCopy& copy) {
    ServerFieldValues out;
    const auto* hw = dynamic_cast<const ServerHwInfoEventPayload*>(&copy);
    if (!hw) return out;
    auto text = [&](const char* name, const std::optional<std::string>& v) {
        if (v) out.emplace_back(name, db::Value(*v));
    };
    text("operatingSystem", hw->operatingSystem);
    text("motherboardVendor", hw->motherboardVendor);
    text("motherboardModel", hw->motherboardModel);
    text("biosVendor", hw->biosVendor);
    text("biosVersion", hw->biosVersion);
    // The processor list is stored as JSON text in a single column.
    if (hw->processors)
        out.emplace_back("processors", db::Value(nlohmann::json(*hw->processors).dump()));
    if (hw->memoryTotal)
        out.emplace_back("memoryTotal", db::Value(static_cast<std::int64_t>(*hw->memoryTotal)));
    return out;
}

void ServerHwInfoEvent::save_data() {
    utils::debug(logger_, "Server hardware info event save.");
    const ServerFieldValues fields = server_hw_info_fields(*zqapi_payload_);
    std::string shown;
    // Joins the pairs for the log as "name: value", with a comma before all but the first.
    for (const auto& [name, value] : fields)
        shown += (shown.empty() ? "" : ", ") + name + ": " + db::to_text(value);
    utils::debug(logger_, "Server hardware info '{fields}'.", fmt::arg("fields", shown));
    // With nothing reported there is no column to set, so no update is issued.
    if (fields.empty()) return;
    update_server(fields);
}

// ------------------------------------------------------------------ secure passwords

AuthenticateSecondReviewerEvent::AuthenticateSecondReviewerEvent(const ZqapiEventPayload& payload,
                                                                 const utils::Logger& logger,
                                                                 const ZqapiEventReaderPtr& reader,
                                                                 const ZqapiEventWriterPtr& writer)
    : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {
    // The recorder answers 0 for an accepted second reviewer.
    openingEvent_ = callback_value() == 0 && std::holds_alternative<std::int64_t>(payload.value);
}

const ZqapiEventClass& AuthenticateSecondReviewerEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<AuthenticateSecondReviewerEvent>(
        "AuthenticateSecondReviewerEvent", kSecondReviewerAuthenticationKind, std::nullopt,
        std::nullopt);
    return c;
}

void AuthenticateSecondReviewerEvent::required_to_read_in_callback(
    const CallbackArgument& argument) {
    // A refused reviewer must not start the migration. An accepted one starts it here, in the
    // callback, and the outcome is kept for the save.
    if (!openingEvent_) return;
    const auto* reader = std::get_if<ZqapiEventReaderPtr>(&argument);
    if (!reader) return;
    if (auto* r = dynamic_cast<DataEventReader*>(reader->get()))
        migrated_ = r->migrate_system_to_secure_passwords({}, {});
}

void AuthenticateSecondReviewerEvent::save_data() {
    // Nothing is reported while a migration was started, since its result arrives as an event of
    // its own. A refusal, or a migration that did not start, reports 0.
    if (openingEvent_ && migrated_) return;
    if (auto* w = data_writer()) w->process_enhanced_auth_action(0);
}

const ZqapiEventClass& SecureUserMigrationEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SecureUserMigrationEvent>(
        "SecureUserMigrationEvent", kSecureUserMigrationKind, std::nullopt, std::nullopt);
    return c;
}

void SecureUserMigrationEvent::save_data() {
    const std::int64_t status = callback_value();
    // Status 0 is left without any action. Of the others, 1 is passed on as 1 and the rest, such
    // as 2 or -1, become 0.
    if (status == 0) return;
    if (auto* w = data_writer()) w->process_enhanced_auth_action(status == 1 ? 1 : 0);
}

// ------------------------------------------------------------------ running since

const ZqapiEventClass& ServerRunningSinceEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ServerRunningSinceEvent>(
        "ServerRunningSinceEvent", kServerRunningSinceKind, std::nullopt, std::nullopt);
    return c;
}

// The time is kept in the event because the save would otherwise see the rounded one. No rule
// actions are returned, and the base setup is not run.
std::vector<rules::RuleActionPtr> ServerRunningSinceEvent::setUp() {
    // Taken before the batcher rounds the event time down to its window.
    running_since_ = GetZqapiTimestamp();
    return {};
}

void ServerRunningSinceEvent::save_data() {
    // Without a timestamp the stored start time stays as it was.
    if (!running_since_) return;
    update_server({{"runningSince", db::Value(*running_since_)}});
}

const std::vector<const ZqapiEventClass*>& data_event_classes() {
    // Calling Class() here builds the descriptions if they do not exist yet. A new data class has
    // to be added to this list to be found through it.
    static const std::vector<const ZqapiEventClass*> classes{
        &StorageAgeEvent::Class(),
        &LiveVideoEvent::Class(),
        &GetBinaryDataEvent::Class(),
        &BinaryDataStoredEvent::Class(),
        &LdapUserStatusEvent::Class(),
        &FailoverStatusEvent::Class(),
        &FailbackStatusEvent::Class(),
        &FailbackSpareResetEvent::Class(),
        &ServerLogEvent::Class(),
        &ServerHwInfoEvent::Class(),
        &AuthenticateSecondReviewerEvent::Class(),
        &SecureUserMigrationEvent::Class(),
        &ServerRunningSinceEvent::Class()};
    return classes;
}

}  // namespace kestrane::zqapi::events
