/*
 * Reads and writes WS-Discovery messages as SOAP XML and runs a UDP client on top of that. Parsing
 * drives expat through the Reader callbacks, which gather fields as elements open and close; a
 * document type or entity declaration stops it and the message is refused whole. The client opens
 * its socket on construction, run_probe sends a Probe and remembers its id, and poll drains the
 * waiting datagrams, filters them and hands the rest to the callbacks. The protocol, default port
 * and matching rule that poll applies come from set_discovery_response.
 */
#include "discovery/ws_discovery.hpp"

#include <arpa/inet.h>
#include <expat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <system_error>

#include "messaging/process_queues.hpp"

namespace kestrane::discovery {

namespace {

constexpr const char* kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char* kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
// An answer to a probe that has been followed by 16 newer ones no longer counts as related.
constexpr std::size_t kRememberedProbes = 16;

// Turns "d:Hello" into "Hello". The parser is created without namespace processing, so names
// arrive with whatever prefix the sender chose. The result points into the argument and lives no
// longer than it.
std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Runs of whitespace count as one separator and blank text gives an empty list, so no word is ever
// empty.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Collects the fields of Hello, Bye, Probe and ProbeMatch elements while expat walks the text.
struct Reader {
    // Borrowed from parse_ws_discovery, which owns and frees it.
    XML_Parser parser = nullptr;
    std::string refusal;
    std::vector<std::string> path;  // local names of the open elements
    // Character data since the last start or end tag; both clear it.
    std::string text;
    std::string message_id;
    std::string relates_to;
    // True while a Hello, Bye, Probe or ProbeMatch is open; no second message starts until it
    // closes.
    bool in_item = false;
    WSDiscoveryMessage current;
    std::vector<WSDiscoveryMessage> out;

    void refuse(std::string why) {
        // The first reason wins, because expat may still make some callbacks after a stop.
        // XML_FALSE makes the stop final, so XML_Parse returns an error.
        if (refusal.empty()) refusal = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<Reader*>(data);
        std::string_view n = local_name(name);
        r->text.clear();
        // path holds only the ancestors here, as the new name is pushed at the end. For a Hello it
        // is {Envelope, Body} and for a ProbeMatch {Envelope, Body, ProbeMatches}, hence at least
        // two entries.
        if (!r->in_item && r->path.size() >= 2 && r->path[0] == "Envelope" &&
            r->path.back() != "Header") {
            using K = WSDiscoveryMessage::Kind;
            std::optional<K> kind;
            if (n == "Hello")
                kind = K::Hello;
            else if (n == "Bye")
                kind = K::Bye;
            else if (n == "Probe")
                kind = K::Probe;
            else if (n == "ProbeMatch")
                kind = K::ProbeMatch;
            if (kind) {
                r->in_item = true;
                // Resets what the move in end() left behind from the previous item.
                r->current = WSDiscoveryMessage{};
                r->current.kind = *kind;
            }
        }
        // Stores a copy, since expat's name is valid only during the callback.
        r->path.emplace_back(n);
    }

    static void XMLCALL end(void* data, const XML_Char* name) {
        auto* r = static_cast<Reader*>(data);
        std::string_view n = local_name(name);
        // The closing element is still on the path, so for Envelope, Header, MessageID the second
        // entry is Header.
        const bool in_header = r->path.size() >= 2 && r->path[1] == "Header";
        if (in_header && n == "MessageID") r->message_id = trim(r->text);
        if (in_header && n == "RelatesTo") r->relates_to = trim(r->text);
        if (r->in_item) {
            // Fields match at any depth inside the item, which is how the Address within
            // EndpointReference is found. A repeated element replaces the earlier value.
            if (n == "Address")
                r->current.endpoint = trim(r->text);
            else if (n == "Types")
                r->current.types = split_words(r->text);
            else if (n == "Scopes")
                r->current.scopes = split_words(r->text);
            else if (n == "XAddrs")
                r->current.xaddrs = split_words(r->text);
            else if (n == "Hello" || n == "Bye" || n == "Probe" || n == "ProbeMatch") {
                r->out.push_back(std::move(r->current));
                r->in_item = false;
            }
        }
        r->text.clear();
        if (!r->path.empty()) r->path.pop_back();
    }

    static void XMLCALL chars(void* data, const XML_Char* s, int len) {
        auto* r = static_cast<Reader*>(data);
        // Expat may deliver one stretch of text in several calls, for instance around "&amp;", so
        // the pieces are appended.
        r->text.append(s, static_cast<std::size_t>(len));
    }

    static void XMLCALL doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
        // Expat reports the doctype before it reads the internal subset, so the refusal comes
        // before an entity declared there can be expanded.
        static_cast<Reader*>(data)->refuse("a document type declaration");
    }

    static void XMLCALL entity(void* data, const XML_Char*, int, const XML_Char*, int,
                               const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(data)->refuse("an entity declaration");
    }

    static int XMLCALL external(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
        // No separate handler argument is set, so expat passes the parser itself and the Reader is
        // found through its user data.
        static_cast<Reader*>(XML_GetUserData(p))->refuse("an external entity");
        return XML_STATUS_ERROR;
    }

    static std::string trim(const std::string& s) {
        auto b = s.find_first_not_of(" \t\r\n");
        // Blank text has no first character to keep; past this check the search from the end must
        // succeed.
        if (b == std::string::npos) return {};
        auto e = s.find_last_not_of(" \t\r\n");
        return s.substr(b, e - b + 1);
    }
};

// Lets unique_ptr free the parser on the paths that throw as well.
struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Works on one input character at a time, so the ampersands it writes are not escaped again:
// "a&<b" becomes "a&amp;&lt;b".
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The inverse of split_words, provided that no word contains whitespace; one that does would read
// back as two.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += escape(w);
    }
    return out;
}

in_addr ipv4(const std::string& text) {
    in_addr a{};
    // inet_pton returns 1 only for a dotted address, so host names and empty text throw.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
    return a;
}

// Reads errno when called, so it must run before another system call can change it.
std::system_error os_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::vector<WSDiscoveryMessage> parse_ws_discovery(std::string_view text, std::size_t max_bytes) {
    // Checked before expat sees a byte; a size equal to the limit is allowed.
    if (text.size() > max_bytes)
        throw RefusedMessage("message of " + std::to_string(text.size()) +
                             " bytes is over the limit of " + std::to_string(max_bytes));
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser(
        XML_ParserCreate("UTF-8"));
    if (!parser) throw std::bad_alloc();
    Reader reader;
    reader.parser = parser.get();
    // The parser keeps a raw pointer to the reader, so the reader must stay in place until
    // XML_Parse returns.
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), &Reader::start, &Reader::end);
    XML_SetCharacterDataHandler(parser.get(), &Reader::chars);
    XML_SetStartDoctypeDeclHandler(parser.get(), &Reader::doctype);
    XML_SetEntityDeclHandler(parser.get(), &Reader::entity);
    XML_SetExternalEntityRefHandler(parser.get(), &Reader::external);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Tested before the status, because a stop by refuse() also fails the parse and expat's
    // generic error would hide the real reason.
    if (!reader.refusal.empty()) throw RefusedMessage("message carries " + reader.refusal);
    if (status != XML_STATUS_OK)
        throw RefusedMessage(std::string("message is not well formed: ") +
                             XML_ErrorString(XML_GetErrorCode(parser.get())));
    // The header belongs to the whole envelope, so several ProbeMatch items from one reply share
    // its ids.
    for (auto& m : reader.out) {
        m.message_id = reader.message_id;
        m.relates_to = reader.relates_to;
    }
    if (reader.out.empty()) throw RefusedMessage("message holds no WS-Discovery element");
    // The move is explicit because a member of a local object is not moved from implicitly on
    // return.
    return std::move(reader.out);
}

std::string new_message_id() {
    return "urn:uuid:" + messaging::new_uuid4();
}

std::string write_ws_discovery(const WSDiscoveryMessage& m) {
    using K = WSDiscoveryMessage::Kind;
    // For a ProbeMatch the action is the plural name of the wrapper element, while the item inside
    // it is singular.
    const char* action = m.kind == K::Hello   ? "Hello"
                         : m.kind == K::Bye   ? "Bye"
                         : m.kind == K::Probe ? "Probe"
                                              : "ProbeMatches";
    std::ostringstream o;
    // The nvq prefix is declared for the type values, such as "nvq:WebService", rather than for an
    // element. An empty message_id is replaced by a new one.
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      << "<soap:Envelope xmlns:soap=\"" << kSoapNs << "\" xmlns:wsa=\"" << kAddressingNs
      << "\" xmlns:d=\"" << kDiscoveryNs << "\" xmlns:nvq=\"" << kDeviceTypesNamespace << "\">"
      << "<soap:Header><wsa:Action>" << kDiscoveryNs << "/" << action << "</wsa:Action>"
      << "<wsa:MessageID>" << escape(m.message_id.empty() ? new_message_id() : m.message_id)
      << "</wsa:MessageID>";
    if (!m.relates_to.empty()) o << "<wsa:RelatesTo>" << escape(m.relates_to) << "</wsa:RelatesTo>";
    o << "<wsa:To>" << kDiscoveryTo << "</wsa:To></soap:Header><soap:Body>";
    const char* item = m.kind == K::ProbeMatch ? "ProbeMatch" : action;
    if (m.kind == K::ProbeMatch) o << "<d:ProbeMatches>";
    o << "<d:" << item << ">";
    // A Probe asks for devices and describes none, so it carries neither an endpoint nor a
    // metadata version.
    if (m.kind != K::Probe)
        o << "<wsa:EndpointReference><wsa:Address>" << escape(m.endpoint)
          << "</wsa:Address></wsa:EndpointReference>";
    if (!m.types.empty()) o << "<d:Types>" << join(m.types) << "</d:Types>";
    if (!m.scopes.empty()) o << "<d:Scopes>" << join(m.scopes) << "</d:Scopes>";
    if (!m.xaddrs.empty()) o << "<d:XAddrs>" << join(m.xaddrs) << "</d:XAddrs>";
    if (m.kind != K::Probe) o << "<d:MetadataVersion>1</d:MetadataVersion>";
    o << "</d:" << item << ">";
    if (m.kind == K::ProbeMatch) o << "</d:ProbeMatches>";
    o << "</soap:Body></soap:Envelope>";
    return o.str();
}

WSDiscoveryClient::WSDiscoveryClient(std::vector<std::string> types,
                                     std::shared_ptr<spdlog::logger> logger,
                                     WSDiscoverySettings settings)
    : types_(std::move(types)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      settings_(std::move(settings)) {
    // Both addresses are parsed before the socket opens: a throw from a constructor skips the
    // destructor, and the descriptor would leak.
    const in_addr group = ipv4(settings_.group);
    const in_addr interface_address = settings_.interface_address.empty()
                                          ? in_addr{htonl(INADDR_ANY)}
                                          : ipv4(settings_.interface_address);
    // Non-blocking, so poll() can read until the queue is empty and return instead of waiting.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw os_error("WS-Discovery socket");
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(settings_.listen_port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Built before cleanup(), since close may overwrite errno. cleanup() is called here
        // because the destructor does not run for a constructor that throws.
        auto error = os_error("WS-Discovery bind to port " + std::to_string(settings_.listen_port));
        cleanup();
        throw error;
    }
    // With listen_port 0 the kernel chooses the port, and this reads back the real one.
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    local_port_ = ntohs(local.sin_port);
    if (IN_MULTICAST(ntohl(group.s_addr))) {
        ip_mreq join{};
        join.imr_multiaddr = group;
        join.imr_interface = interface_address;
        // A failed join is only logged: answers to probes are sent straight to this socket and
        // still arrive.
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
            logger_->warn("WS-Discovery could not join {} ({}); only answers to probes are heard",
                          settings_.group, std::strerror(errno));
        if (!settings_.interface_address.empty())
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                         sizeof interface_address);
    }
}

WSDiscoveryClient::~WSDiscoveryClient() {
    cleanup();
}

void WSDiscoveryClient::cleanup() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, and run_probe() and poll() do nothing once the descriptor is
    // negative.
    fd_ = -1;
}

// One shared type is enough. Types are compared as whole text, prefix included, and a message
// without types never matches.
bool WSDiscoveryClient::is_message_valid_type(const WSDiscoveryMessage& message) const {
    return std::any_of(message.types.begin(), message.types.end(), [this](const std::string& t) {
        return std::find(types_.begin(), types_.end(), t) != types_.end();
    });
}

void WSDiscoveryClient::set_discovery_response(std::string protocol, std::string response_type,
                                               int port) {
    // Checked before the assignments, so a rejected call leaves the previous settings in force.
    if (response_type != "related" && response_type != "any")
        throw std::invalid_argument("WS-Discovery response type must be related or any, not " +
                                    response_type);
    protocol_ = std::move(protocol);
    response_type_ = std::move(response_type);
    default_port_ = port;
}

void WSDiscoveryClient::run_probe() {
    if (fd_ < 0) return;
    WSDiscoveryMessage probe;
    probe.kind = WSDiscoveryMessage::Kind::Probe;
    probe.message_id = new_message_id();
    probe.types = types_;
    const std::string text = write_ws_discovery(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = ipv4(settings_.group);
    to.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
    if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        throw os_error("WS-Discovery probe to " + settings_.group);
    // Remembered only once the send has succeeded; the oldest id goes first when the list is full.
    sent_probes_.push_back(probe.message_id);
    if (sent_probes_.size() > kRememberedProbes) sent_probes_.erase(sent_probes_.begin());
}

void WSDiscoveryClient::keep_addresses(WSDiscoveryMessage& message) const {
    std::vector<std::string> kept;
    for (const std::string& x : message.xaddrs) {
        auto sep = x.find("://");
        if (sep == std::string::npos) {
            kept.push_back(protocol_ + "://" + x + ":" + std::to_string(default_port_));
        } else if (x.compare(0, sep, protocol_) == 0 && sep == protocol_.size()) {
            kept.push_back(x);
        }
    }
    message.xaddrs = std::move(kept);
}

// Returns the number of callbacks run, not of datagrams read: one reply with three matches can add
// three, a refused one adds nothing.
int WSDiscoveryClient::poll(const Callbacks& callbacks) {
    int handled = 0;
    // One byte over the limit tells an oversized datagram from one that just fits.
    std::string buffer(settings_.max_message_bytes + 1, '\0');
    while (fd_ >= 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer holds
        // less. n can therefore exceed buffer.size(), and the limit check below must come before
        // the text is viewed with that length.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // The queue is empty, which is the normal end of the loop; an interrupted call is
            // simply repeated.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            throw os_error("WS-Discovery receive");
        }
        char peer[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        std::vector<WSDiscoveryMessage> messages;
        try {
            if (static_cast<std::size_t>(n) > settings_.max_message_bytes)
                throw RefusedMessage("message of " + std::to_string(n) +
                                     " bytes is over the limit");
            messages =
                parse_ws_discovery(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                   settings_.max_message_bytes);
        } catch (const RefusedMessage& e) {
            // One refused datagram is logged and skipped, so those queued behind it are still
            // read.
            logger_->warn("WS-Discovery message from {} refused: {}", peer, e.what());
            continue;
        }
        for (WSDiscoveryMessage& m : messages) {
            using K = WSDiscoveryMessage::Kind;
            if (m.kind == K::Probe) continue;  // another client's probe
            // Under "related" a ProbeMatch must name a remembered probe id; under "any" it passes
            // unchecked. Hello and Bye answer no probe and skip this test.
            if (m.kind == K::ProbeMatch && response_type_ == "related" &&
                std::find(sent_probes_.begin(), sent_probes_.end(), m.relates_to) ==
                    sent_probes_.end()) {
                logger_->debug("WS-Discovery ProbeMatch from {} answers no probe of ours", peer);
                continue;
            }
            keep_addresses(m);
            const auto& callback = m.kind == K::Hello ? callbacks.on_hi
                                   : m.kind == K::Bye ? callbacks.on_bye
                                                      : callbacks.on_probe_match;
            // A message whose callback is unset is dropped and not counted.
            if (callback) {
                callback(m);
                ++handled;
            }
        }
    }
    return handled;
}

}  // namespace kestrane::discovery
