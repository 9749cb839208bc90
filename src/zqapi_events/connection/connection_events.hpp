// The event classes that follow a recorder's connection: discover, locating, login, disconnect
// and unresponsive. Their saves move the server's status (Locating, Discovering, Login Failure,
// Disconnected, Health Warning) and keep the login-failure and disconnect rows.
//
// Classes are immutable descriptions; events are built and set up on the polling thread and
// saved on the recorder's write thread, as every event is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zqapi_events/event.hpp"
#include "zqapi_events/mixins.hpp"

namespace kestrane::zqapi::events {

// What the connection classes read from or ask of the recorder's data reader.
class ConnectionEventReader : public ZqapiEventReader {
  public:
    // Whether a configuration (full or partial) came from the recorder on this connection.
    virtual bool has_received_full_or_partial_config() const = 0;
    // Sets the recorder's discover interval to the server's heartbeat.
    virtual void set_discover_interval_for_server() = 0;
    // Puts the server on the login-failure queue without, or with, an immediate status update.
    virtual void AddLoginFailureToQueue() = 0;
    virtual void AddServerUnresponsive() = 0;
};

// What the connection classes write beyond the event writer's common operations.
class ConnectionEventWriter {
  public:
    virtual ~ConnectionEventWriter() = default;
    virtual void SaveDiscoverStatus(db::DateTime event_received_time) = 0;
    virtual void SaveLocateStatus(db::DateTime event_received_time) = 0;
    // The server's open events closed and acknowledged (those the server-event rows spare
    // stay), and the same for its cameras' events.
    virtual void close_and_ack_server_events() = 0;
    virtual void close_and_ack_servers_camera_events() = 0;
    // Every camera of the server back to Locating.
    virtual void UpdateAllCamerasToLocatingStatus() = 0;
};

inline constexpr std::int64_t kDiscoverKind = 1;
inline constexpr std::int64_t kLoginKind = 2;
inline constexpr std::int64_t kServerUnresponsiveKind = 55;
inline constexpr std::int64_t kDisconnectKind = 10000;
inline constexpr std::int64_t kLocatingKind = 10001;

class DiscoverEvent : public ZqapiServerEvent {
  public:
    DiscoverEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                  const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiServerEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void _saveStatus() override;
};

class LocatingEvent : public ZqapiServerEvent {
  public:
    LocatingEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                  const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ZqapiServerEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    void _saveStatus() override;
};

class DisconnectEvent
    : public UseServerNameAsDetails<CreateNonRecurringServerEvent<ZqapiServerEvent>> {
  public:
    DisconnectEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                    const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : UseServerNameAsDetails(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    // The disconnect row closed (or created) by the last save.
    std::optional<rules::EventRow> saved_row() const { return db_event_; }

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override;
    std::optional<rules::EventRow> _saveCloseEvent() override;
    void _saveStatus() override;

  private:
    void close_and_ack_everything();
};

class LoginEvent : public UseServerNameAsDetails<CreateNonRecurringServerEvent<ZqapiServerEvent>> {
  public:
    LoginEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
               const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    bool first_time_login() const { return first_time_login_; }

  protected:
    std::optional<rules::EventRow> _saveCloseEvent() override;
    void _saveStatus() override;

  private:
    bool first_time_login_ = false;
    ZqapiEventPtr disconnect_;
};

class ServerUnresponsiveEvent
    : public UseServerNameAsDetails<CreateNonRecurringServerEvent<ZqapiServerEvent>> {
  public:
    ServerUnresponsiveEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                            const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    // Details and lookup are the batcher's to gather.
    std::vector<rules::RuleActionPtr> setUp() override;
};

// The five classes.
const std::vector<const ZqapiEventClass*>& connection_event_classes();

}  // namespace kestrane::zqapi::events
