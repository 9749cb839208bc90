// The event classes that carry a recorder's data rather than an alarm: oldest content, live
// frames, map blobs and their pushes, directory user names, failover and failback reports, log
// lines, hardware information, the running-since time, and the results of the second-reviewer
// authentication and of the migration to secure passwords.
//
// None of them writes an event row or changes a status. Those with a database type (the failover
// and failback reports, the log lines) still get that type's rule actions; their save replaces
// the row-writing save with the data it stores. Events are built and set up on the polling
// thread (inside the library callback) and saved on the recorder's write thread, as every event
// is; what a set-up reads from the recorder is kept in the event for its save.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zqapi/conversions.hpp"
#include "zqapi_events/event.hpp"
#include "zqapi_events/mixins.hpp"

namespace kestrane::zqapi::events {

// What the data classes read from or hand to the recorder session, through the recorder's data
// reader. Called on the polling thread only.
class DataEventReader {
  public:
    virtual ~DataEventReader() = default;
    // The oldest recorded content; nothing when the recorder reports none.
    virtual std::optional<db::DateTime> GetOldestContentForServer() = 0;
    // Reads the live frame the callback announces (camera, time and milliseconds of the copy)
    // for each subscribed size and forwards it to the streaming service. Still inside the
    // callback: the frame is the library's only while it runs.
    virtual void get_live_stream_details(const Payload& payload) = 0;
    // Adds a piece to the map's partial blob; an empty piece ends the map and returns the whole
    // blob (nothing when none was being collected). A piece of a map nobody asked for raises.
    virtual std::optional<std::string> update_get_map_data(const std::string& guid,
                                                           const std::string& data) = 0;
    // One map push confirmed by the recorder.
    virtual void update_push_map_data(const std::string& guid) = 0;
    // Adds one log entry (the callback's record; nothing ends the log) to the requested log;
    // the complete list of lines once the log has ended, nothing before.
    virtual std::optional<std::vector<std::string>> update_get_log_data(
        const std::optional<Record>& entry) = 0;
    // Migrates the recorder to secure passwords (with both reviewers given, only checks the
    // second reviewer); whether it worked.
    virtual bool migrate_system_to_secure_passwords(const std::string& first_reviewer,
                                                    const std::string& second_reviewer) = 0;
};

// What the data classes write, through the recorder's database event functions. Called on the
// recorder's write thread; database failures propagate.
class DataEventWriter {
  public:
    virtual ~DataEventWriter() = default;
    // Writes the server row's oldest content time (nothing clears it).
    virtual void SaveOldestContentForServer(std::optional<db::DateTime> oldest) = 0;
    // Stores the map blob under its id and joins it to the current configuration.
    virtual void set_server_map(const std::string& map_id, const std::string& blob) = 0;
    // Recorder user name to directory display name, onto the server's unmanaged users.
    virtual void save_ldap_user_info(const std::map<std::string, std::string>& names) = 0;
    // The failover and failback reports, passed on to the failover records and service.
    virtual void save_spare_server_failover_status(std::int64_t failover_state) = 0;
    virtual void save_server_failback_status(std::int64_t failback_state,
                                             const FailbackProgress& report) = 0;
    virtual void save_server_failback_reset_status(std::int64_t failback_state,
                                                   const FailbackProgress& report) = 0;
    // The identifier of the diagnostics request waiting for this server's log; nothing when
    // none waits.
    virtual std::optional<std::string> get_request_identifier() = 0;
    // The identifier of the server's pending automatic audit-log request; nothing when none.
    virtual std::optional<std::string> check_auto_log_request() = 0;
    // Writes the lines into the requested diagnostics file and tells the diagnostics service.
    virtual void set_server_log(const std::vector<std::string>& lines) = 0;
    // Stores the lines as the server's audit rows.
    virtual void save_vms_audit_log(const std::vector<std::string>& lines) = 0;
    // Reports the enhanced-authentication action of the server's scheduled action as
    // succeeded (1) or failed (0).
    virtual void process_enhanced_auth_action(std::int64_t status) = 0;
};

inline constexpr std::int64_t kLiveVideoKind = 8;
inline constexpr std::int64_t kBinaryDataKind = 40;
inline constexpr std::int64_t kStorageAgeKind = 48;
inline constexpr std::int64_t kBinaryStoredKind = 52;
inline constexpr std::int64_t kServerLogDataKind = 56;
inline constexpr std::int64_t kLdapUsersKind = 58;
inline constexpr std::int64_t kFailoverStatusKind = 59;
inline constexpr std::int64_t kServerRunningSinceKind = 62;
inline constexpr std::int64_t kServerHwInfoKind = 63;
inline constexpr std::int64_t kSecondReviewerAuthenticationKind = 83;
inline constexpr std::int64_t kSecureUserMigrationKind = 99;
inline constexpr std::int64_t kFailbackStatusKind = 109;
inline constexpr std::int64_t kFailbackSpareResetStatusKind = 110;

// A data event: writes no row and no status. Its save marks the event saved and runs
// save_data(); an event whose class has a database type still carries that type's rule
// actions.
class ZqapiDataEvent : public ZqapiServerEvent {
  public:
    using ZqapiEvent::save;
    using ZqapiServerEvent::ZqapiServerEvent;
    std::optional<rules::EventRow> save() override;

  protected:
    // What the save stores; nothing by default.
    virtual void save_data() {}
    DataEventReader* data_reader() const;
    DataEventWriter* data_writer() const;
    // Writes the fields that differ from the server row's, through a writer that takes the
    // data classes' writes (another writes nothing).
    void update_server(const ServerFieldValues& values) const;
    // The callback value as a number (0 for a text value).
    std::int64_t callback_value() const;
    // The callback value as text (a number written in decimal).
    std::string callback_text() const;
};

class StorageAgeEvent final : public ZqapiDataEvent {
  public:
    StorageAgeEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                    const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    const std::optional<db::DateTime>& oldest_content() const { return oldest_; }

  protected:
    void save_data() override;

  private:
    std::optional<db::DateTime> oldest_;
};

// A live frame is available on a subscribed camera: the callback step forwards it; nothing is
// written.
class LiveVideoEvent final : public ZqapiCameraEvent {
  public:
    LiveVideoEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                   const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiCameraEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    void required_to_read_in_callback(const CallbackArgument& argument) override;
};

// One piece of a map blob (an empty piece ends the map). The complete blob is stored.
class GetBinaryDataEvent final : public ZqapiDataEvent {
  public:
    GetBinaryDataEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                       const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    // The map's whole blob once its last piece came; nothing before.
    const std::optional<std::string>& completed_map() const { return map_; }

  protected:
    void save_data() override;

  private:
    std::optional<std::string> map_;
};

// The recorder stored a map the importer pushed.
class BinaryDataStoredEvent final : public ZqapiDataEvent {
  public:
    BinaryDataStoredEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                          const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
};

// Directory display names of the recorder's directory users.
class LdapUserStatusEvent final : public ZqapiDataEvent {
  public:
    LdapUserStatusEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                        const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;

  protected:
    void save_data() override;

  private:
    std::map<std::string, std::string> names_;
};

// The spare's failover state (the callback value).
class FailoverStatusEvent final : public ZqapiDataEvent {
  public:
    FailoverStatusEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                        const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void save_data() override;
};

// The server's failback state (the callback value) with the failback report.
class FailbackStatusEvent final : public ZqapiDataEvent {
  public:
    FailbackStatusEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                        const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void save_data() override;
};

// The spare's failback reset state (the callback value) with the failback report.
class FailbackSpareResetEvent final : public ZqapiDataEvent {
  public:
    FailbackSpareResetEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                            const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void save_data() override;
};

// The report of a failback copy (FailbackEventPayload) as the failover records take it; absent
// fields are 0.
FailbackProgress failback_progress(const PayloadCopy& copy);

// One entry of a requested recorder log. The complete lines go to the diagnostics request that
// waits for them, else to the server's automatic audit-log request, else nowhere.
class ServerLogEvent final : public ZqapiDataEvent {
  public:
    ServerLogEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                   const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    const std::optional<std::vector<std::string>>& lines() const { return lines_; }

  protected:
    void save_data() override;

  private:
    std::optional<std::vector<std::string>> lines_;
};

// The recorder's hardware: written to the server row's fields of the same names.
class ServerHwInfoEvent final : public ZqapiDataEvent {
  public:
    ServerHwInfoEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                      const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiDataEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void save_data() override;
};

// The server row fields of a hardware copy; empty for a copy without data.
ServerFieldValues server_hw_info_fields(const PayloadCopy& copy);

// The result of a second-reviewer authentication (0 success). On success the callback step
// migrates the recorder to secure passwords; unless both worked, the save reports the
// enhanced-authentication action as failed.
class AuthenticateSecondReviewerEvent final : public ReplaceLastBatchedMixin<ZqapiDataEvent> {
  public:
    AuthenticateSecondReviewerEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                                    const ZqapiEventReaderPtr& reader,
                                    const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    void required_to_read_in_callback(const CallbackArgument& argument) override;
    bool migrated() const { return migrated_; }

  protected:
    void save_data() override;

  private:
    bool migrated_ = false;
};

// The recorder's secure-password migration status: 1 succeeded, 0 nothing to report, any other
// value failed.
class SecureUserMigrationEvent final : public ReplaceLastBatchedMixin<ZqapiDataEvent> {
  public:
    SecureUserMigrationEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                             const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void save_data() override;
};

// Since when the recorder runs: the event time as set up (before the batcher rounds it) goes
// to the server row. Only the newest of a window is written.
class ServerRunningSinceEvent final : public ReplaceLastBatchedMixin<ZqapiDataEvent> {
  public:
    ServerRunningSinceEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                            const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    const std::optional<db::DateTime>& running_since() const { return running_since_; }

  protected:
    void save_data() override;

  private:
    std::optional<db::DateTime> running_since_;
};

// The thirteen classes.
const std::vector<const ZqapiEventClass*>& data_event_classes();

}  // namespace kestrane::zqapi::events
