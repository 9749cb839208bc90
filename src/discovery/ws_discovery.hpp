// WS-Discovery (SOAP over UDP) as this system speaks it: the messages it reads and writes, and
// the client that probes the network and hears what recorders and gateways announce.
//
// Received XML is read with expat under hard limits: a message larger than the configured size,
// one carrying a document type declaration (and so any entity declaration) or a reference to
// an external entity, and one that is not well formed are refused whole. Nothing a message
// says is ever fetched.
//
// The message functions are safe from any thread; a WSDiscoveryClient belongs to one thread.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::discovery {

// The namespace the recorder family's device types ("nvq:...") are declared in.
inline constexpr const char* kDeviceTypesNamespace = "urn:kestrane:device-types";

// One announcement or answer. A ProbeMatches message with several matches reads as one
// message per match.
struct WSDiscoveryMessage {
    enum class Kind { Hello, Bye, ProbeMatch, Probe };
    Kind kind = Kind::Hello;
    std::string message_id;
    std::string relates_to;           // ProbeMatch: the MessageID of the probe it answers
    std::string endpoint;             // the endpoint reference's address
    std::vector<std::string> types;   // type texts as written ("nvq:NetworkVideoRecorder")
    std::vector<std::string> xaddrs;  // transport addresses (URLs)
    std::vector<std::string> scopes;  // scope URIs
};

// A received message that is not read: too large, a DTD or entity, not well formed, or not a
// WS-Discovery message.
class RefusedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads one SOAP envelope. Throws RefusedMessage as above; a message larger than max_bytes is
// refused before any of it is parsed.
std::vector<WSDiscoveryMessage> parse_ws_discovery(std::string_view text, std::size_t max_bytes);

// The SOAP envelope of a message: a Probe carries the types looked for; a ProbeMatch is written
// as a ProbeMatches message with that one match, relating to `relates_to`.
std::string write_ws_discovery(const WSDiscoveryMessage& message);

// A fresh "urn:uuid:..." message identifier.
std::string new_message_id();

struct WSDiscoverySettings {
    // Where probes go and announcements come from: the multicast group (or, for a network
    // without multicast, a unicast address) and its port.
    std::string group = "239.255.255.250";
    int port = 3702;
    // The local IPv4 address whose interface joins the group and sends; empty: the system's
    // choice.
    std::string interface_address;
    // The local port the client listens on: the group's port to hear Hellos and Byes; 0 for a
    // free port (answers to our own probes only).
    int listen_port = 3702;
    std::size_t max_message_bytes = 32768;
};

class WSDiscoveryClient {
  public:
    struct Callbacks {
        std::function<void(const WSDiscoveryMessage&)> on_hi;
        std::function<void(const WSDiscoveryMessage&)> on_bye;
        std::function<void(const WSDiscoveryMessage&)> on_probe_match;
    };

    // Opens the UDP socket, binds the listen port and joins the group when it is a multicast
    // address (a join that fails is logged: probes and their answers still work). Throws
    // std::system_error when the socket cannot be made or bound, std::invalid_argument for an
    // address that is not IPv4 text.
    WSDiscoveryClient(std::vector<std::string> types, std::shared_ptr<spdlog::logger> logger,
                      WSDiscoverySettings settings = {});
    WSDiscoveryClient(const WSDiscoveryClient&) = delete;
    WSDiscoveryClient& operator=(const WSDiscoveryClient&) = delete;
    ~WSDiscoveryClient();

    // Whether the message announces at least one of the types looked for.
    bool is_message_valid_type(const WSDiscoveryMessage& message) const;

    // How answers are taken. protocol: the URL scheme a transport address must have to be kept
    // ("http"); an address written without a scheme becomes "<protocol>://<host>:<port>".
    // response_type: "related" keeps only ProbeMatches answering one of this client's own
    // probes, "any" keeps every ProbeMatch.
    void set_discovery_response(std::string protocol, std::string response_type, int port);

    // Sends a Probe for the types to the group. Throws std::system_error when sending fails.
    void run_probe();

    // Reads every datagram waiting (never blocks) and calls the callback of each Hello, Bye
    // and ProbeMatch; a refused datagram is logged and dropped. Returns how many callbacks ran.
    // An exception from a callback propagates.
    int poll(const Callbacks& callbacks);

    // Closes the socket; poll and run_probe then do nothing. Called by the destructor.
    void cleanup();

    // The port the socket is bound to.
    int local_port() const { return local_port_; }

  private:
    void keep_addresses(WSDiscoveryMessage& message) const;

    std::vector<std::string> types_;
    std::shared_ptr<spdlog::logger> logger_;
    WSDiscoverySettings settings_;
    std::string protocol_ = "http";
    std::string response_type_ = "related";
    int default_port_ = 80;
    std::vector<std::string> sent_probes_;  // recent MessageIDs, newest last
    int fd_ = -1;
    int local_port_ = 0;
};

}  // namespace kestrane::discovery
