/*
 * Turns changes in a recorder's connection into server statuses and event rows. Setup runs first
 * and talks to the reader; the saves come later and use the writer. Both are reached through casts
 * that yield null when the object lacks the connection interface, and the work that needs it is
 * then skipped. Login and disconnect are tied together: the first successful login on a connection
 * builds a closing disconnect event during setup, saves it after its own row, and then clears what
 * is still open for the server.
 */
#include "zqapi_events/connection/connection_events.hpp"

#include "server/static_data.hpp"

namespace kestrane::zqapi::events {

namespace {

// The connection writes are an interface separate from the event writer, so this is a cast across
// to a sibling base. It gives null for an empty pointer or for a writer that does not implement
// them, and each caller tests for that. The result is borrowed from the shared pointer and must
// not be kept longer.
ConnectionEventWriter* connection_writer(const ZqapiEventWriterPtr& writer) {
    return dynamic_cast<ConnectionEventWriter*>(writer.get());
}

// Closes and acknowledges the server's event rows and its cameras', and stops the server's
// duration trackers but the disconnect one. A writer without the connection classes' writes
// does nothing of it.
void close_and_ack_server(const ZqapiEventWriterPtr& writer) {
    auto* w = connection_writer(writer);
    if (!w) return;
    w->close_and_ack_server_events();
    w->close_and_ack_servers_camera_events();
    writer->shake().stop_all_shaking_but_disconnect_for_server(writer->serverId());
}

ConnectionEventReader* connection_reader(const ZqapiEventReaderPtr& reader) {
    return dynamic_cast<ConnectionEventReader*>(reader.get());
}

// A value that is not an integer counts as 0, which the login constructor takes for a successful
// login.
std::int64_t login_value(const ZqapiEventPayload& payload) {
    const auto* v = std::get_if<std::int64_t>(&payload.value);
    return v ? *v : 0;
}

}  // namespace

const ZqapiEventClass& DiscoverEvent::Class() {
    // Built on the first call, so the status table is consulted then and not during program start.
    // The same object is returned afterwards, which lets the registry keep its address.
    static const ZqapiEventClass c = ZqapiEventClass::Of<DiscoverEvent>(
        "DiscoverEvent", kDiscoverKind, std::nullopt, server::ServerStatuses()["Discovering"]);
    return c;
}

void DiscoverEvent::_saveStatus() {
    // Only a server that is still being located moves on to Discovering.
    if (auto* w = connection_writer(writer_)) w->SaveDiscoverStatus(eventReceivedTime_);
}

const ZqapiEventClass& LocatingEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<LocatingEvent>(
        "LocatingEvent", kLocatingKind, std::nullopt, server::ServerStatuses()["Locating"]);
    return c;
}

// The base version is not called, so the status goes through the writer's own operation, together
// with the time the event was received.
void LocatingEvent::_saveStatus() {
    if (auto* w = connection_writer(writer_)) w->SaveLocateStatus(eventReceivedTime_);
}

const ZqapiEventClass& DisconnectEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<DisconnectEvent>(
        "DisconnectEvent", kDisconnectKind,
        server::ServerEventTypes()["EVENT_SERVER_CONNECTION_ERROR"],
        server::ServerStatuses()["Bad"]);
    return c;
}

void DisconnectEvent::close_and_ack_everything() {
    close_and_ack_server(writer_);
}

std::optional<rules::EventRow> DisconnectEvent::_saveNewEvent() {
    // The sweep comes before the base writes the disconnect row, so the new row is not among those
    // it finds open.
    close_and_ack_everything();
    return UseServerNameAsDetails::_saveNewEvent();
}

std::optional<rules::EventRow> DisconnectEvent::_saveCloseEvent() {
    // A closing sweeps as well: whatever was opened for the server or its cameras in the meantime
    // is closed before the disconnect row itself.
    close_and_ack_everything();
    return UseServerNameAsDetails::_saveCloseEvent();
}

void DisconnectEvent::_saveStatus() {
    UseServerNameAsDetails::_saveStatus();
    // The cameras are sent back to Locating when the connection is lost, not when the disconnect
    // is closed.
    if (openingEvent_) {
        if (auto* w = connection_writer(writer_)) w->UpdateAllCamerasToLocatingStatus();
    }
}

LoginEvent::LoginEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                       const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
    : UseServerNameAsDetails(Class(), payload, logger, reader, writer) {
    // Flag bits above the status byte (ZQAPI_LOGIN_STATUS_MASK) do not make a failure: 256 is a
    // successful login.
    openingEvent_ = (login_value(payload) & ZQAPI_LOGIN_STATUS_MASK) != 0;
}

const ZqapiEventClass& LoginEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<LoginEvent>(
        "LoginEvent", kLoginKind, server::ServerEventTypes()["Login_Failure"],
        server::ServerStatuses()["LoginFailure"]);
    return c;
}

std::vector<rules::RuleActionPtr> LoginEvent::setUp() {
    std::vector<rules::RuleActionPtr> actions = UseServerNameAsDetails::setUp();
    auto* reader = connection_reader(reader_);
    // Asked once, during setup, and kept, because the save runs later on another thread and a
    // configuration may have arrived by then. Without a connection reader the login does not count
    // as a first one.
    first_time_login_ = reader && !reader->has_received_full_or_partial_config();
    if (!openingEvent_ && first_time_login_) {
        reader->set_discover_interval_for_server();
        // A closing disconnect for the same server, built here so that its rule actions join those
        // of the login. It may come back empty, hence the test.
        disconnect_ = CreateZqapiEvent(kDisconnectKind,
                                       ZqapiEventPayload::Program(eventPayload_.dbServerId, false));
        if (disconnect_) {
            const auto& more = disconnect_->actions();
            actions.insert(actions.end(), more.begin(), more.end());
        }
    } else if (openingEvent_ && reader) {
        reader->AddLoginFailureToQueue();
    }
    return actions;
}

std::optional<rules::EventRow> LoginEvent::_saveCloseEvent() {
    auto row = UseServerNameAsDetails::_saveCloseEvent();
    // The login row is closed first, then the disconnect event saves itself with its own sweep and
    // status. The caller gets the login's row, not the disconnect's.
    if (disconnect_) disconnect_->save();
    return row;
}

void LoginEvent::_saveStatus() {
    UseServerNameAsDetails::_saveStatus();
    // Later logins on a connection that already has its configuration skip this sweep, so events
    // raised since then stay open.
    if (!openingEvent_ && first_time_login_) {
        close_and_ack_server(writer_);
    }
}

ServerUnresponsiveEvent::ServerUnresponsiveEvent(const ZqapiEventPayload& payload,
                                                 const utils::Logger& logger,
                                                 const ZqapiEventReaderPtr& reader,
                                                 const ZqapiEventWriterPtr& writer)
    : UseServerNameAsDetails(Class(), payload, logger, reader, writer) {
    // The row is ended as it is written, so no closing event has to follow.
    closeImmediately_ = true;
}

const ZqapiEventClass& ServerUnresponsiveEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ServerUnresponsiveEvent>(
        "ServerUnresponsiveEvent", kServerUnresponsiveKind,
        server::ServerEventTypes()["ServerUnresponsive"], server::ServerStatuses()["Warning"]);
    return c;
}

std::vector<rules::RuleActionPtr> ServerUnresponsiveEvent::setUp() {
    // The base setup is left out on purpose of the batcher, so no rule actions are returned; an
    // opening is merely reported to the reader.
    if (openingEvent_) {
        if (auto* reader = connection_reader(reader_)) reader->AddServerUnresponsive();
    }
    return {};
}

const std::vector<const ZqapiEventClass*>& connection_event_classes() {
    // The list holds addresses of the static descriptions, which live until the program ends.
    static const std::vector<const ZqapiEventClass*> classes{
        &DiscoverEvent::Class(), &LocatingEvent::Class(), &LoginEvent::Class(),
        &DisconnectEvent::Class(), &ServerUnresponsiveEvent::Class()};
    return classes;
}

}  // namespace kestrane::zqapi::events
