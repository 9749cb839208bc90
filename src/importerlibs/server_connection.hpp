// What the importer's host and its server actions need of one recorder connection. The
// connection library implements it (ZqapiServerConnectionImpl) and fills the host's connection
// maker at start-up, so that the host stays below the session and event layers.
//
// A connection is built, driven and dropped on the importer's polling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "server/models.hpp"

namespace kestrane::importerlibs {

// An inbound recorder socket handed to this importer: the peer address as (host, port) when it
// is known, and the descriptor, which the connection takes over.
struct SocketInfo {
    std::optional<std::pair<std::string, int>> peer;
    int descriptor = -1;
    // The serial the recorder reported to the importer that handed the socket on; nothing for
    // a socket accepted here, whose recorder is identified by its first discover callback.
    std::optional<std::string> serial;
};

// The text that travels beside a handed-over socket: the peer's "host:port", and the serial
// its recorder reported after a line break (the sending importer read it; the receiving one
// identifies the recorder at once instead of waiting for its next discover callback).
inline std::string hand_over_text(const std::string& peer, const std::string& serial) {
    return serial.empty() ? peer : peer + "\n" + serial;
}
// The peer text and the serial (nothing when the sender gave none) of such a text.
inline std::pair<std::string, std::optional<std::string>> split_hand_over_text(
    const std::string& text) {
    const auto cut = text.find('\n');
    if (cut == std::string::npos) return {text, std::nullopt};
    std::string serial = text.substr(cut + 1);
    if (serial.empty()) return {text.substr(0, cut), std::nullopt};
    return {text.substr(0, cut), std::move(serial)};
}

class ZqapiServerConnection {
  public:
    virtual ~ZqapiServerConnection() = default;

    // The recorder row's id; nothing for an inbound connection until it is identified.
    virtual std::optional<std::int64_t> serverId() const = 0;
    // Built without a row: a recorder that connected to the system.
    virtual bool is_inbound_connection() const = 0;
    // Whether the recorder is in the registry of connected recorders.
    virtual bool isConnected() const = 0;
    // Whether the connection still holds a recorder session (false once it was removed or an
    // inbound attach failed).
    virtual bool has_session() const = 0;

    // Starts an outbound connection (registered at once; a failed start raises the Disconnected
    // status and removes it again).
    virtual void Connect() = 0;
    // Takes over an inbound socket; on failure the connection is left without a session.
    virtual void Attach(const SocketInfo& socket_info) = 0;
    // Whether the running connection still matches the row (address, port, user name,
    // password; for an identified inbound one serial, user name, password).
    virtual bool do_connect_params_match(const server::Server& row) const = 0;
    // Drops a connected recorder; raises the Disconnected status when update_status is set.
    virtual void dropConnection(bool update_status = true) = 0;
    virtual void SaveServerLocatingStatus() = 0;
    // Out of maintenance: a connected session goes on as it is, its server's status worked out
    // again from its open events. False when there is no connected session to go on with.
    virtual bool resume_after_maintenance() { return false; }
    // Hands the batched events whose window closed to the write queue; whether any went.
    virtual bool enqueue_batched_events() = 0;
    // Whether batched events wait in windows, so that the host visits the connection in every
    // pass until they have gone; the connection asks for those visits (ImporterQueues::visits)
    // when an event goes into a window, and asks again once this has answered false.
    virtual bool batched_events_pending() { return false; }
    // For an orderly stop: closes the session, which first hands out the callbacks the recorder
    // has already sent, and queues every batched event whatever its window's age. No status is
    // written.
    virtual void close_and_queue_held_events() {}
    // Ends at once an inbound connection whose recorder has not said who it is (past its
    // deadline): the socket is shut down first, so that nothing waits on the peer. Does
    // nothing for an identified or outbound connection.
    virtual void close_unidentified() {}
    // Whether an inbound connection's recorder has sent nothing yet (such a connection may be
    // closed to make room for a newer one of its address). False for an identified or outbound
    // connection, and once the recorder has spoken.
    virtual bool silent() const { return false; }

    // While the recorder is being read beside the poll step, `operation` (which asks this
    // recorder alone) waits behind that read and runs on the thread that holds the session; true
    // then. False, with nothing run, when no read is under way or waiting.
    virtual bool run_beside_read(std::function<void()> operation) {
        (void)operation;
        return false;
    }

    // The session's OAuth upkeep: whether it logged in with OAuth, and the refresh of a token
    // that expires within buffer_seconds (false when the refresh failed).
    virtual bool logged_in_with_oauth() const = 0;
    virtual bool ensure_valid_oauth_token(int buffer_seconds = 60) = 0;
    // The same refresh in two halves, so that the polling thread never waits for the provider:
    // while the token is fresh for buffer_seconds, nothing; else the request of a new token,
    // which may run on any thread and gives the provider's answer (an object with "error" for a
    // failure). present_oauth_token then hands that answer to the recorder on the polling
    // thread (behind a read of the recorder under way, when there is one); false when it was
    // refused or is an error (logged).
    virtual std::function<nlohmann::json()> oauth_token_request_if_due(int buffer_seconds) {
        (void)buffer_seconds;
        return {};
    }
    virtual bool present_oauth_token(const nlohmann::json& token) {
        (void)token;
        return false;
    }
};

}  // namespace kestrane::importerlibs
