#include "sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <spdlog/sinks/null_sink.h>

#include "frames.hpp"
#include "wire.hpp"
#include "zqapi/enum_info.hpp"
#include "zqapi/records.h"

namespace kestrane::zqsim {
namespace {

constexpr uint64_t kTagListen = 1ull << 62;
constexpr uint64_t kTagControl = 2ull << 62;
constexpr uint64_t kTagWake = 3ull << 62;
constexpr uint64_t kTagMask = 3ull << 62;

// Library result codes the recorder answers with (the stand-in library's own codes).
constexpr int32_t kNotFound = -1004;
constexpr int32_t kArgument = -1005;
constexpr int32_t kNotLoggedIn = -1003;
constexpr int32_t kNotSupported = -1001;
// The code of a recorder that refuses an ownership operation, and the role that deletes a user.
constexpr int32_t kOwnershipRefused = -2;
// What a recorder answers a configuration call before it has loaded its configuration.
constexpr int32_t kNoPerms = -2;
// The system's own identity-provider entry, which the recorder lists before any other.
constexpr const char* kSystemIdp = "idp01";
constexpr int32_t kRoleDelete = -1;

// Every owner record of a recorder that names an owner, the first one first.
std::vector<Ownership*> OwnerRecords(RecorderState& s) {
    std::vector<Ownership*> out;
    if (!s.ownership.ownerGuid.empty()) out.push_back(&s.ownership);
    for (auto& o : s.otherOwners) out.push_back(&o);
    return out;
}
bool Holds(const Ownership& o) {
    return o.features != 0 || !o.users.empty() || !o.groups.empty() || !o.indicators.empty();
}
// Failback states a recorder reports (ZQAPI_FailbackState).
constexpr int32_t kFailbackNothing = 200, kFailbackReady = 202, kFailbackInProgress = 203,
                  kFailbackError = 204, kFailbackComplete = 205;
// The code of a recorder without metadata support.
constexpr int32_t kMetadataUnsupported = -2;

int ListenOn(const std::string& host, uint16_t port, uint16_t& bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        throw std::invalid_argument("not an IPv4 address: " + host);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 e);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return fd;
}

int32_t KindNumber(const json& k) {
    if (k.is_number_integer()) return k.get<int32_t>();
    if (k.is_string()) {
        const auto* info = zqapi::FindEnum("ZQAPI_ParamType");
        if (info) {
            if (info->FindName(k.get<std::string>()))
                return static_cast<int32_t>(info->ValueOf(k.get<std::string>()));
        }
        throw std::invalid_argument("unknown callback kind '" + k.get<std::string>() + "'");
    }
    throw std::invalid_argument("a callback kind is a number or a name");
}

template <class T>
std::string BytesOf(const T& t) {
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

}  // namespace

Simulator::Simulator(SimOptions options) : opt_(std::move(options)), log_(opt_.log) {
    if (!log_)
        log_ = std::make_shared<spdlog::logger>("zqsim",
                                                std::make_shared<spdlog::sinks::null_sink_mt>());
    if (opt_.heartbeatSec <= 0)
        throw std::invalid_argument("the heartbeat interval must be positive");
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("epoll or eventfd failed");
    Watch(wake_, EPOLLIN, kTagWake);
    if (opt_.control) {
        controlFd_ = ListenOn(opt_.controlHost, opt_.controlPort, controlPort_);
        Watch(controlFd_, EPOLLIN, kTagControl);
    }
    nextBeat_ = Now() + opt_.heartbeatSec;
}

Simulator::~Simulator() {
    for (auto& [id, c] : conns_) ::close(c.fd);
    for (auto& [fd, r] : listenFds_) ::close(fd);
    if (controlFd_ >= 0) ::close(controlFd_);
    ::close(wake_);
    ::close(epoll_);
}

double Simulator::Now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Simulator::Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
}

void Simulator::Rewatch(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | ((c.connecting || !c.out.empty()) ? EPOLLOUT : 0u);
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

uint64_t Simulator::AddConn(int fd, uint32_t recorder, bool control, bool connecting) {
    uint64_t id = nextConn_++;
    Conn& c = conns_[id];
    c.id = id;
    c.fd = fd;
    c.recorder = recorder;
    c.control = control;
    c.connecting = connecting;
    c.lastHeard = Now();
    Watch(fd, EPOLLIN | (connecting ? EPOLLOUT : 0u), id);
    if (recorder) recorders_.at(recorder)->conns.insert(id);
    return id;
}

void Simulator::DropConn(uint64_t id, const char* why, bool byClient) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (c.recorder) {
        auto r = recorders_.find(c.recorder);
        if (r != recorders_.end()) {
            r->second->conns.erase(id);
            if (c.loggedIn && !byClient) ++r->second->drops;
            if (r->second->mode == "dial") r->second->nextDial = Now() + 1.0;
            log_->debug("recorder {}: connection dropped ({})", r->second->state.serial, why);
        }
    }
    conns_.erase(it);
}

void Simulator::Stop() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void Simulator::Run() {
    stop_ = false;
    while (!stop_) Step(100);
}

void Simulator::Step(int timeoutMs) {
    double now = Now();
    double next = nextBeat_;
    if (!delayed_.empty()) next = std::min(next, delayed_.begin()->first);
    for (auto& [id, r] : recorders_) {
        if (r->mode == "dial" && r->conns.empty()) next = std::min(next, r->nextDial);
        for (auto& s : r->schedules) next = std::min(next, s.next);
    }
    int wait = std::max(0, std::min(timeoutMs, static_cast<int>((next - now) * 1000) + 1));
    epoll_event evs[256];
    int n = ::epoll_wait(epoll_, evs, 256, wait);
    for (int i = 0; i < n; ++i) {
        uint64_t tag = evs[i].data.u64;
        if ((tag & kTagMask) == kTagWake) {
            uint64_t v;
            (void)!::read(wake_, &v, sizeof v);
            stop_ = true;
        } else if ((tag & kTagMask) == kTagControl) {
            OnControlListen();
        } else if ((tag & kTagMask) == kTagListen) {
            auto it = listenFds_.find(static_cast<int>(tag & ~kTagMask));
            if (it != listenFds_.end()) OnListen(*recorders_.at(it->second));
        } else {
            auto it = conns_.find(tag);
            if (it == conns_.end()) continue;
            if (evs[i].events & (EPOLLOUT)) OnWritable(it->second);
            it = conns_.find(tag);
            if (it == conns_.end()) continue;
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(it->second);
        }
    }
    Timers();
}

void Simulator::OnControlListen() {
    for (;;) {
        int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        AddConn(fd, 0, true, false);
    }
}

void Simulator::OnListen(Recorder& r) {
    for (;;) {
        int fd = ::accept4(r.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t id = AddConn(fd, r.id, false, false);
        OnConnected(conns_.at(id));
    }
}

// A new recorder connection announces the recorder.
void Simulator::OnConnected(Conn& c) {
    c.connecting = false;
    c.lastHeard = Now();
    auto r = recorders_.find(c.recorder);
    if (r != recorders_.end() && r->second->fault.silent) return;
    Send(c, json{{"ev", 1}, {"value", 0}, {"payload", nullptr}});
}

void Simulator::Dial(Recorder& r) {
    r.nextDial = Now() + 1.0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r.dialPort);
    ::inet_pton(AF_INET, r.dialHost.c_str(), &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id = AddConn(fd, r.id, false, true);
    if (rc == 0) OnConnected(conns_.at(id));
}

void Simulator::OnWritable(Conn& c) {
    if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            DropConn(c.id, "connect failed", true);
            return;
        }
        OnConnected(c);
    }
    Flush(c);
}

void Simulator::Flush(Conn& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            c.sent += static_cast<uint64_t>(n);
            Credit(c);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        DropConn(c.id, "write failed", true);
        return;
    }
    Rewatch(c);
}

void Simulator::Credit(Conn& c) {
    while (!c.owed.empty() && c.owed.front().first <= c.sent) {
        auto r = recorders_.find(c.recorder);
        const auto& [kind, value] = c.owed.front().second;
        if (r != recorders_.end()) ++r->second->delivered[kind][value];
        c.owed.pop_front();
    }
}

void Simulator::Send(Conn& c, const json& j) {
    if (c.control) {
        c.out += j.dump();
        c.out += '\n';
    } else {
        wire::AppendFrame(c.out, j.dump());
    }
    if (!c.connecting) Flush(c);
}

void Simulator::OnReadable(Conn& c) {
    char buf[65536];
    uint64_t id = c.id;
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        DropConn(id, n == 0 ? "closed by peer" : "read failed", true);
        return;
    }
    c.lastHeard = Now();
    if (c.control) {
        size_t pos;
        while (conns_.count(id) && (pos = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, pos);
            c.in.erase(0, pos + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            json req = json::parse(line, nullptr, false);
            json ans = req.is_discarded()
                           ? json{{"ok", false}, {"error", "the request is not JSON"}}
                           : Control(req);
            if (!conns_.count(id)) return;
            Send(c, ans);
        }
        if (conns_.count(id) && c.in.size() > (1u << 20)) DropConn(id, "control line too long");
        return;
    }
    Recorder& r = *recorders_.at(c.recorder);
    try {
        while (conns_.count(id)) {
            auto frame = wire::TakeFrame(c.in, c.inOff);
            if (!frame) break;
            json req = json::parse(*frame, nullptr, false);
            if (req.is_discarded() || !req.is_object())
                throw wire::ProtocolError("not a JSON object");
            if (req.contains("hb")) continue;  // heartbeat answer: lastHeard already moved
            HandleRequest(r, c, req);
        }
    } catch (const std::exception& e) {
        log_->warn("recorder {}: {}", r.state.serial, e.what());
        DropConn(id, "protocol error");
    }
}

void Simulator::HandleRequest(Recorder& r, Conn& c, const json& req) {
    std::string op = req.value("op", std::string());
    json ans;
    std::vector<json> events;
    const bool counted = c.loggedIn;
    auto f = r.fault.ops.find(op);
    if (f != r.fault.ops.end() && f->second.count != 0) {
        ans = json{{"rc", f->second.rc}};
        if (f->second.count > 0 && --f->second.count == 0) r.fault.ops.erase(f);
    } else {
        try {
            ans = Answer(r, c, op, req, events);
        } catch (const std::invalid_argument& e) {
            ans = json{{"rc", kArgument}, {"error", e.what()}};
        } catch (const json::exception& e) {
            ans = json{{"rc", kArgument}, {"error", e.what()}};
        }
    }
    if (!conns_.count(c.id)) return;
    ans["id"] = req.value("id", 0);
    if (!ans.contains("rc")) ans["rc"] = 0;
    if (counted) {
        ++r.received[op];
        if (ans["rc"] == 0) ++r.succeeded[op];
        if (op == "settext") {
            const auto key = req.find("key");
            ++r.textsSet[key != req.end() && key->is_string() ? key->get<std::string>() : ""];
        }
        if (op == "setownership") {
            std::string owner = req.value("ownerGuid", std::string());
            ++r.ownershipCalls[owner.empty() ? c.ownerName : owner];
        }
        const auto* kinds = zqapi::FindEnum("ZQAPI_ParamType");
        for (const auto& e : events) {
            const auto* member = kinds ? kinds->FindValue(e.value("ev", 0)) : nullptr;
            ++r.answered[member ? std::string(member->name) : std::to_string(e.value("ev", 0))];
        }
    }
    std::string bytes;
    wire::AppendFrame(bytes, ans.dump());
    for (const auto& e : events) wire::AppendFrame(bytes, e.dump());
    if (r.fault.delayMs > 0) {
        delayed_.emplace(Now() + r.fault.delayMs / 1000.0, Delayed{c.id, std::move(bytes)});
        return;
    }
    c.out += bytes;
    Flush(c);
}

json Simulator::Answer(Recorder& r, Conn& c, const std::string& op, const json& q,
                       std::vector<json>& events) {
    RecorderState& s = r.state;
    auto text = [](const std::string& t) { return json{{"text", t}}; };
    if (op == "login") {
        std::string user = q.at("user").get<std::string>();
        std::string pw = q.at("password").get<std::string>();
        if (r.fault.refuseLogins != 0) {
            if (r.fault.refuseLogins > 0) --r.fault.refuseLogins;
            return json{{"rc", r.fault.refuseRc}};
        }
        const User* found = nullptr;
        for (const auto& u : s.users)
            if (u.username == user) found = &u;
        _ZQAPI_Payload p{};
        p.time = static_cast<intptr_t>(::time(nullptr));
        if (!found || found->disabled || !PasswordMatches(*found, pw)) {
            // The recorder takes the request and answers it with a login callback that carries
            // the refusal; the session stays logged out.
            ++r.refusedLogins;
            events.push_back(json{{"ev", 2},
                                  {"value", ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD},
                                  {"payload", {{"bytes", wire::Base64(&p, sizeof p)}}}});
            return json{{"rc", 0}};
        }
        c.loggedIn = true;
        c.user = user;
        ++r.logins;
        events.push_back(
            json{{"ev", 2}, {"value", 0}, {"payload", {{"bytes", wire::Base64(&p, sizeof p)}}}});
        events.push_back(
            json{{"ev", 3}, {"value", 0}, {"payload", {{"bytes", wire::Base64(&p, sizeof p)}}}});
        return json{{"rc", 0}};
    }
    if (op == "loginoauth" || op == "oauthrefresh") {
        // A client-credentials token response, as JSON text. The recorder takes it when it comes
        // for a known, enabled provider and carries an access token; a refresh needs a session
        // that is logged in already.
        if (op == "oauthrefresh" && !c.loggedIn) return json{{"rc", kNotLoggedIn}};
        std::string idp = op == "loginoauth" ? q.at("idp").get<std::string>() : c.user.substr(6);
        if (r.fault.refuseLogins != 0) {
            if (r.fault.refuseLogins > 0) --r.fault.refuseLogins;
            return json{{"rc", r.fault.refuseRc}};
        }
        json token = json::parse(q.at("token").get<std::string>(), nullptr, false);
        bool known = false;
        for (const auto& p : s.idps) known = known || (p.name == idp && p.enabled);
        if (!known || !token.is_object() || !token.contains("access_token") ||
            !token["access_token"].is_string() || token["access_token"].get<std::string>().empty())
            return json{{"rc", -ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD}};
        if (op == "oauthrefresh") return json{{"rc", 0}};
        c.loggedIn = true;
        c.user = "oauth:" + idp;
        ++r.logins;
        _ZQAPI_Payload p{};
        p.time = static_cast<intptr_t>(::time(nullptr));
        std::string b = BytesOf(p);
        events.push_back(json{{"ev", 2},
                              {"value", ZQAPI_LOGIN_OAUTH},
                              {"payload", {{"bytes", wire::Base64(b.data(), b.size())}}}});
        events.push_back(json{
            {"ev", 3}, {"value", 0}, {"payload", {{"bytes", wire::Base64(b.data(), b.size())}}}});
        return json{{"rc", 0}};
    }
    if (op == "close") {
        c.loggedIn = false;
        return json{{"rc", 0}};
    }
    if (op == "text") {
        std::string key = q.at("key").get<std::string>();
        if (key == "serial") return text(s.serial);
        if (key == "model") return text(s.model);
        if (key == "version") return text(s.version);
        // A recorder announces its name before any login: probes read it unauthenticated.
        if (key == "description") return text(s.description);
        if (!c.loggedIn) return json{{"rc", kNotLoggedIn}};
        if (key == "package") return text(s.package);
        if (key == "hardware") return text(s.hardware);
        if (key == "settings") return text(ExportSettings(s));
        if (key == "secure") {
            json a = json::array();
            for (const auto& u : s.users)
                if (!u.secureHash.empty())
                    a.push_back(
                        {{"username", u.username}, {"hash", u.secureHash}, {"salt", u.secureSalt}});
            return text(a.dump());
        }
        if (key.rfind("group:", 0) == 0) {
            size_t i = std::stoul(key.substr(6));
            if (i < s.groups.size()) return text(s.groups[i].guid);
        }
        return json{{"rc", kNotFound}};
    }
    if (!c.loggedIn) return json{{"rc", kNotLoggedIn}};
    if (op == "settext") {
        std::string key = q.at("key").get<std::string>();
        std::string value = q.at("value").get<std::string>();
        if (key == "description") {
            s.description = value;
        } else if (key == "settings") {
            ImportSettings(s, value);
            events.push_back(json{{"ev", 3}, {"value", 0}, {"payload", nullptr}});
        } else {
            return json{{"rc", kNotSupported}};
        }
        return json{{"rc", 0}};
    }
    if (op == "getint") {
        auto it = s.ints.find(std::to_string(q.at("key").get<int32_t>()));
        return json{{"rc", 0}, {"value", it == s.ints.end() ? 0 : it->second}};
    }
    if (op == "setint") {
        s.ints[std::to_string(q.at("key").get<int32_t>())] = q.at("value").get<int32_t>();
        return json{{"rc", 0}};
    }
    if (op == "devtext") {
        uint32_t id = q.at("device").get<uint32_t>();
        std::string key = q.at("key").get<std::string>();
        for (const auto& d : s.devices) {
            if (d.id != id) continue;
            if (key == "name") return text(d.name);
            if (key == "model") return text(d.model);
            if (key == "firmware") return text(d.firmware);
            if (key == "ip") return text(d.ip);
            if (key == "message") return text(d.message);
            if (key == "type") return text(d.type);
        }
        for (const auto& cam : s.cameras) {
            if (cam.id != id) continue;
            if (key == "name") return text(cam.name);
            if (key == "model") return text("QC-" + std::to_string(cam.width));
            if (key == "firmware") return text("3.2.1");
            if (key == "type") return text(cam.type);
            if (key == "ip") return text(cam.ip);
            if (key == "serial") return text(cam.serialNumber);
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "frame") {
        uint32_t id = q.at("camera").get<uint32_t>();
        for (auto& cam : s.cameras) {
            if (cam.id != id && !(id == 0 && &cam == &s.cameras.front())) continue;
            if (!cam.enabled) return json{{"rc", kNotFound}};
            int32_t w = q.value("width", 0), h = q.value("height", 0);
            if (cam.emptyFrames > 0) {
                --cam.emptyFrames;
                return json{{"rc", 0}, {"jpeg", ""}, {"width", w}, {"height", h}};
            }
            auto jpeg = CameraJpeg(
                cam,
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count(),
                w, h, q.value("quality", cam.quality));
            return json{{"rc", 0},
                        {"jpeg", wire::Base64(jpeg.data(), jpeg.size())},
                        {"width", w > 0 ? w : cam.width},
                        {"height", h > 0 ? h : cam.height}};
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "numbers") {
        std::string key = q.at("key").get<std::string>();
        if (key == "eventsources") return json{{"rc", 0}, {"values", {0, 1, 2, 3, 5}}};
        if (key == "exporttypes") return json{{"rc", 0}, {"values", {1, 2}}};
        if (key == "rates") return json{{"rc", 0}, {"values", {10, 100, 1000}}};
        return json{{"rc", 0}, {"values", json::array()}};
    }
    if (op == "blob") {
        auto it = s.blobs.find(q.at("guid").get<std::string>());
        if (it == s.blobs.end()) return json{{"rc", kNotFound}};
        return json{{"rc", 0}, {"data", it->second}};
    }
    if (op == "putblob") {
        s.blobs[q.at("guid").get<std::string>()] = q.at("data").get<std::string>();
        return json{{"rc", 0}};
    }
    static const std::set<std::string> identityOps = {"idps",       "setidp",      "deleteidp",
                                                      "setjwks",    "setrole",     "deleterole",
                                                      "oauthroles", "addoauthrole"};
    // A recorder that has not reported its version yet (still loading its configuration)
    // refuses its identity-provider settings.
    if (s.version.empty() && identityOps.count(op)) return json{{"rc", kNoPerms}};
    if (op == "oauthroles") {
        std::string idp = q.at("idp").get<std::string>();
        for (const auto& p : s.idps)
            if (p.name == idp) return json{{"rc", 0}, {"roles", p.roles}};
        return json{{"rc", 0}, {"roles", json::array()}};
    }
    if (op == "addoauthrole") {
        std::string idp = q.at("idp").get<std::string>();
        for (auto& p : s.idps)
            if (p.name == idp) {
                p.roles.emplace_back(q.at("group").get<std::string>(),
                                     q.at("role").get<std::string>());
                return json{{"rc", 0}};
            }
        return json{{"rc", kNotFound}};
    }
    if (op == "autoconn") {
        // Not "id": that key numbers the request.
        uint32_t id = q.at("connection").get<uint32_t>();
        for (const auto& a : s.autoConnections)
            if (a.id == id)
                return json{
                    {"rc", 0}, {"address", a.address}, {"port", a.port}, {"enabled", a.enabled}};
        return json{{"rc", kNotFound}};
    }
    if (op == "autoconns") {
        json ids = json::array();
        for (const auto& a : s.autoConnections) ids.push_back(a.id);
        return json{{"rc", 0}, {"autoconns", ids}};
    }
    if (op == "indicators") return json{{"rc", 0}, {"indicators", s.indicators}};
    if (op == "setindicators") {
        // Each setting replaces the recorder's one of its type, or is added.
        for (const auto& given : q.at("indicators").get<std::vector<IndicatorSetting>>()) {
            auto it = std::find_if(s.indicators.begin(), s.indicators.end(),
                                   [&](const IndicatorSetting& x) { return x.type == given.type; });
            if (it == s.indicators.end()) {
                s.indicators.push_back(given);
            } else {
                *it = given;
            }
        }
        return json{{"rc", 0}};
    }
    if (op == "cameras") return json{{"rc", 0}, {"cameras", s.cameras}};
    if (op == "mapgroups") return json{{"rc", 0}, {"mapgroups", s.mapGroups}};
    if (op == "users") {
        json a = json::array();
        for (const auto& u : s.users) a.push_back(UserForLibrary(u));
        return json{{"rc", 0}, {"users", a}};
    }
    if (op == "groups") return json{{"rc", 0}, {"groups", s.groups}};
    if (op == "updateuser") {
        const json& uj = q.at("user");
        std::string name = uj.at("username").get<std::string>();
        // A user that an owner holds changes only under that owner's name.
        for (const Ownership* o : OwnerRecords(s))
            if (c.ownerName != o->ownerGuid &&
                std::find(o->users.begin(), o->users.end(), name) != o->users.end())
                return json{{"rc", kOwnershipRefused}};
        if (q.value("delete", false) || uj.value("role", 0) == kRoleDelete) {
            std::erase_if(s.users, [&](const User& u) { return u.username == name; });
            return json{{"rc", 0}};
        }
        std::string groupGuid;
        if (q.contains("group") && q["group"].is_object()) {
            Group g = q["group"].get<Group>();
            // A group without a guid is a new one: the recorder names it.
            if (g.guid.empty() || g.guid == "00000000-0000-0000-0000-000000000000")
                g.guid = fmt::format("5e0b0000-0000-4000-8000-{:012x}", ++serialCounter_);
            bool known = false;
            for (auto& x : s.groups)
                if (x.guid == g.guid) x = g, known = true;
            if (!known) s.groups.push_back(g);
            groupGuid = g.guid;
        }
        auto secure = [&](User& u) {
            auto p = s.pendingSecure.find(name);
            if (p == s.pendingSecure.end()) return;
            u.secureHash = p->second.first;
            u.secureSalt = p->second.second;
            u.password.clear();
            s.pendingSecure.erase(p);
        };
        for (auto& u : s.users)
            if (u.username == name) {
                from_json(uj, u);
                secure(u);
                if (!groupGuid.empty()) u.groupGuid = groupGuid;
                return json{{"rc", 0}};
            }
        User u;
        from_json(uj, u);
        secure(u);
        if (!groupGuid.empty()) u.groupGuid = groupGuid;
        s.users.push_back(std::move(u));
        return json{{"rc", 0}};
    }
    if (op == "setsecure") {
        // Kept until the user is written next; a user of that name takes it then.
        s.pendingSecure[q.at("username").get<std::string>()] = {q.value("hash", std::string()),
                                                                q.value("salt", std::string())};
        return json{{"rc", 0}};
    }
    if (op == "import") {
        // All or nothing: a configuration that does not parse leaves the recorder as it was.
        ImportSettings(s, q.at("settings").get<std::string>());
        events.push_back(json{{"ev", 3}, {"value", 0}, {"payload", nullptr}});
        return json{{"rc", 0}};
    }
    if (op == "idps") return json{{"rc", 0}, {"idps", s.idps}};
    if (op == "setidp") {
        IdentityProvider p = q.at("idp").get<IdentityProvider>();
        if (p.name.empty()) throw std::invalid_argument("an identity provider needs a name");
        std::string name = q.value("name", p.name);
        for (auto& x : s.idps) {
            if (x.name != name) continue;
            if (q.value("add", false)) return json{{"rc", kArgument}, {"error", "exists"}};
            p.roles = x.roles;
            p.metadata = x.metadata;
            p.jwks = x.jwks;
            x = p;
            return json{{"rc", 0}};
        }
        if (!q.value("add", false)) return json{{"rc", kNotFound}};
        if (p.name == kSystemIdp)
            s.idps.insert(s.idps.begin(), p);
        else
            s.idps.push_back(p);
        return json{{"rc", 0}};
    }
    if (op == "deleteidp") {
        std::string name = q.at("name").get<std::string>();
        auto n = std::erase_if(s.idps, [&](const IdentityProvider& p) { return p.name == name; });
        return json{{"rc", n ? 0 : kNotFound}};
    }
    if (op == "setjwks" || op == "deleterole" || op == "setrole") {
        std::string name = q.at("idp").get<std::string>();
        for (auto& p : s.idps) {
            if (p.name != name) continue;
            if (op == "setjwks") {
                p.metadata = q.at("metadata").get<std::string>();
                p.jwks = q.at("jwks").get<std::string>();
            } else if (op == "deleterole") {
                size_t i = q.at("index").get<size_t>();
                if (i >= p.roles.size()) return json{{"rc", kNotFound}};
                p.roles.erase(p.roles.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                std::string group = q.at("group").get<std::string>();
                std::string role = q.at("role").get<std::string>();
                bool set = false;
                for (auto& r : p.roles)
                    if (r.first == group) r.second = role, set = true;
                if (!set) p.roles.emplace_back(group, role);
            }
            return json{{"rc", 0}};
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "failover")
        return json{
            {"rc", 0}, {"state", s.failover.state}, {"failbackState", s.failover.failbackState}};
    if (op == "ownership") {
        json owners = json::array();
        for (const Ownership* o : OwnerRecords(s)) owners.push_back(*o);
        return json{{"rc", 0}, {"ownership", s.ownership}, {"owners", owners}};
    }
    if (op == "setownername") {
        c.ownerName = q.at("name").get<std::string>();
        return json{{"rc", 0}};
    }
    if (op == "setownership") {
        // The record's owner, or else the name the client acts under.
        std::string owner = q.value("ownerGuid", std::string());
        if (owner.empty()) owner = c.ownerName;
        auto users = q.value("users", std::vector<std::string>{});
        auto groups = q.value("groups", std::vector<std::string>{});
        auto indicators = q.value("indicators", std::vector<int32_t>{});
        const bool items = !users.empty() || !groups.empty() || !indicators.empty();
        Ownership& first = s.ownership;
        Ownership* mine = nullptr;
        for (Ownership* o : OwnerRecords(s))
            if (o->ownerGuid == owner) mine = o;
        const bool others = !s.otherOwners.empty();
        auto drop_if_idle = [&](Ownership* o) {
            if (o == &first || Holds(*o)) return;
            std::erase_if(s.otherOwners, [&](const Ownership& x) { return &x == o; });
        };
        if (q.value("release", false)) {
            if (!mine)
                return json{{"rc", first.ownerGuid.empty() && !others ? 0 : kOwnershipRefused}};
            if (!items) {
                if (mine == &first)
                    first = Ownership{};
                else
                    mine->features = 0, drop_if_idle(mine);
                return json{{"rc", 0}};
            }
            for (const auto& u : users) std::erase(mine->users, u);
            for (const auto& g : groups) std::erase(mine->groups, g);
            for (int32_t i : indicators) std::erase(mine->indicators, i);
            drop_if_idle(mine);
            return json{{"rc", 0}};
        }
        // A feature or an item that another owner holds is refused; a free user or user group
        // is taken, by a new owner too (a recorder keeps one record per owner).
        const uint32_t features = q.value("features", 0u);
        for (const Ownership* o : OwnerRecords(s)) {
            if (o == mine) continue;
            auto holds = [](const auto& list, const auto& v) {
                return std::find(list.begin(), list.end(), v) != list.end();
            };
            bool taken = (o->features & features) != 0;
            for (const auto& u : users) taken = taken || holds(o->users, u);
            for (const auto& g : groups) taken = taken || holds(o->groups, g);
            for (int32_t i : indicators) taken = taken || holds(o->indicators, i);
            if (taken) return json{{"rc", kOwnershipRefused}};
        }
        if (!mine) {
            // An unnamed first record (as a test may give a recorder) goes to its first owner.
            if (!Holds(first) || first.ownerGuid.empty()) {
                first.ownerGuid = owner;
                mine = &first;
            } else if (features != 0 || !indicators.empty()) {
                // Features and indicator types stay with the recorder's first owner.
                return json{{"rc", kOwnershipRefused}};
            } else {
                s.otherOwners.emplace_back();
                s.otherOwners.back().ownerGuid = owner;
                mine = &s.otherOwners.back();
            }
        }
        Ownership& o = *mine;
        if (!items) {
            o.features = features;
            drop_if_idle(mine);
            return json{{"rc", 0}};
        }
        o.features |= features;
        auto add = [](auto& list, const auto& v) {
            if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
        };
        for (const auto& u : users) add(o.users, u);
        for (const auto& g : groups) add(o.groups, g);
        for (int32_t i : indicators) add(o.indicators, i);
        return json{{"rc", 0}};
    }
    if (op == "setfailover") {
        s.failover.state = q.at("state").get<int32_t>();
        if (q.contains("settings")) {
            auto b = wire::Unbase64(q["settings"].get<std::string>());
            s.failover.settings.assign(b.begin(), b.end());
            s.failover.secureGiven = q.contains("secure") && q["secure"].is_string();
            auto sb = s.failover.secureGiven ? wire::Unbase64(q["secure"].get<std::string>())
                                             : std::vector<uint8_t>{};
            s.failover.secureSettings.assign(sb.begin(), sb.end());
        }
        return json{{"rc", 0}};
    }
    if (op == "failbackagent") {
        s.failover.agentRunning = q.value("run", false);
        if (s.failover.agentRunning) {
            s.failover.agentToken = q.value("token", std::string());
            s.failover.agentPort = q.value("port", 0);
            s.failover.agentStart = q.value("start", int64_t{0});
            s.failover.agentEnd = q.value("end", int64_t{0});
        }
        s.failover.failbackState = s.failover.agentRunning ? kFailbackReady : kFailbackNothing;
        events.push_back(
            FailbackEvent("FailbackStatus", s.failover.failbackState, s.failover.agentPort, 0, 0));
        return json{{"rc", 0}};
    }
    if (op == "failback") {
        s.failover.failbackRunning = q.value("run", false);
        if (!s.failover.failbackRunning) {
            s.failover.failbackState = kFailbackNothing;
            events.push_back(FailbackEvent("FailbackStatus", kFailbackNothing, 0, 0, 0));
            return json{{"rc", 0}};
        }
        s.failover.failbackToken = q.value("token", std::string());
        s.failover.failbackHost = q.value("host", std::string());
        s.failover.failbackPort = q.value("port", 0);
        // The transfer fetches from the linked spare's agent, which lets in only the caller
        // that names its address, its port and its token while it runs.
        // Unlinked, it reaches whichever simulated recorder runs an agent at that address and
        // port, as a recorder on the network would.
        const Failover* agent = nullptr;
        auto admits = [&](const Failover& a) {
            return a.agentRunning && a.agentToken == s.failover.failbackToken &&
                   a.agentHost == s.failover.failbackHost && a.agentPort == s.failover.failbackPort;
        };
        if (s.failover.linkedSpare != 0) {
            auto spare = recorders_.find(s.failover.linkedSpare);
            if (spare != recorders_.end() && admits(spare->second->state.failover))
                agent = &spare->second->state.failover;
        } else {
            for (const auto& [id, other] : recorders_)
                if (other.get() != &r && admits(other->state.failover)) {
                    agent = &other->state.failover;
                    break;
                }
        }
        if (!agent) {
            s.failover.transferred = s.failover.failedFiles = 0;
            s.failover.failbackState = kFailbackError;
            events.push_back(FailbackEvent("FailbackStatus", kFailbackError, 0, 0, 0));
            return json{{"rc", 0}};
        }
        const int32_t failed = std::clamp(agent->unreadable, 0, std::max(agent->recordings, 0));
        s.failover.transferred = std::max(agent->recordings, 0) - failed;
        s.failover.failedFiles = failed;
        s.failover.failbackProgress = 100;
        s.failover.failbackState = kFailbackComplete;
        events.push_back(FailbackEvent("FailbackStatus", kFailbackInProgress, 0, 0, 0));
        events.push_back(FailbackEvent("FailbackStatus", kFailbackComplete, 0, 100,
                                       static_cast<uint32_t>(failed)));
        return json{{"rc", 0}};
    }
    if (op == "resetspare") {
        s.failover.resetStart = q.value("start", int64_t{0});
        s.failover.resetEnd = q.value("end", int64_t{0});
        ++s.failover.resets;
        events.push_back(FailbackEvent("FailbackSpareResetStatus",
                                       s.failover.resetFails ? kFailbackError : kFailbackComplete,
                                       0, 0, 0));
        return json{{"rc", 0}};
    }
    if (op == "updateautoconn") {
        const int32_t enabled = q.value("enabled", 1);
        const uint32_t id = q.value("connectionId", 0u);
        if (enabled == -1) {
            auto n = std::erase_if(s.autoConnections,
                                   [&](const AutoConnection& a) { return a.id == id; });
            return json{{"rc", n ? 0 : kNotFound}};
        }
        for (auto& a : s.autoConnections)
            if (id != 0 && a.id == id) {
                a.address = q.value("address", a.address);
                a.port = q.value("port", a.port);
                a.enabled = enabled;
                return json{{"rc", 0}};
            }
        uint32_t next = 1;
        for (const auto& a : s.autoConnections) next = std::max(next, a.id + 1);
        s.autoConnections.push_back(AutoConnection{next, q.value("address", std::string()),
                                                   q.value("port", uint16_t{0}), enabled});
        return json{{"rc", 0}, {"id", next}};
    }
    if (op == "exportsettings") {
        // The recorder answers with its configuration export as a settings callback.
        const std::string text = ExportSettings(s);
        events.push_back(json{{"ev", 46},
                              {"value", static_cast<int64_t>(text.size())},
                              {"payload", {{"bytes", wire::Base64(text.data(), text.size())}}}});
        return json{{"rc", 0}};
    }
    if (op == "stream") {
        const uint32_t camera = q.at("camera").get<uint32_t>();
        bool known = false;
        for (const auto& cam : s.cameras) known = known || cam.id == camera;
        if (!known) return json{{"rc", kNotFound}};
        std::erase(s.streams, camera);
        if (q.value("add", false)) s.streams.push_back(camera);
        return json{{"rc", 0}};
    }
    if (op == "secondreviewer")
        return json{{"rc", 0},
                    {"supported", true},
                    {"enabled", s.secondReviewer.enabled},
                    {"authorized", s.secondReviewer.authorized}};
    if (op == "authsecond") {
        SecondReviewer& r2 = s.secondReviewer;
        r2.authorized = r2.enabled && q.value("one", std::string()) == r2.passwordOne &&
                        q.value("two", std::string()) == r2.passwordTwo;
        return json{{"rc", r2.authorized ? 0 : kArgument}};
    }
    if (op == "serverupdate") {
        // The recorder reports the download and the install; a checksum of "bad" fails the
        // download's check and leaves the version as it was.
        const std::string checksum = q.value("checksum", std::string());
        s.updateRequests.push_back({{"location", q.value("location", std::string())},
                                    {"checksum", checksum},
                                    {"version", q.value("version", std::string())}});
        std::vector<int64_t> sequence = {1, 2, 13};  // download, install, success
        if (checksum == "bad") sequence = {1, -4};   // download, checksum failed
        _ZQAPI_Payload p{};
        p.time = static_cast<intptr_t>(::time(nullptr));
        const std::string b = BytesOf(p);
        for (int64_t v : sequence)
            events.push_back(json{{"ev", KindNumber("UpdateStatus")},
                                  {"value", v},
                                  {"payload", {{"bytes", wire::Base64(b.data(), b.size())}}}});
        if (checksum != "bad") s.version = q.value("version", s.version);
        return json{{"rc", 0}};
    }
    if (op == "migratesecure") {
        // The migration runs under the name the client acts under, which the recorder keeps.
        int moved = MigrateSecurePasswords(s);
        s.migratedBy = c.ownerName;
        _ZQAPI_SecureUserMigrationPayload m{};
        m.total_users = static_cast<uint32_t>(s.users.size());
        m.migrated_users = static_cast<uint32_t>(s.secureMigrated);
        std::string b = BytesOf(m);
        events.push_back(json{{"ev", KindNumber("SecureUserMigration")},
                              {"value", moved},
                              {"payload", {{"bytes", wire::Base64(b.data(), b.size())}}}});
        return json{{"rc", 0}};
    }
    if (op == "setdiscover") {
        s.discoverInterval = q.at("interval").get<int64_t>();
        return json{{"rc", 0}};
    }
    if (op == "serverlog") {
        s.logRequests.push_back({{"type", q.value("type", 0)},
                                 {"start", q.value("start", int64_t{0})},
                                 {"end", q.value("end", int64_t{0})},
                                 {"level", q.value("level", 0)}});
        return json{{"rc", 0}};
    }
    if (json a = AlarmData(s, op, q); !a.is_null()) return a;
    return json{{"rc", kNotSupported}};
}

json Simulator::AlarmData(const RecorderState& s, const std::string& op, const json& q) const {
    auto text = [](const std::string& t) { return json{{"text", t}}; };
    auto named = [&](const std::vector<Named>& list, uint32_t device, uint32_t id) {
        for (const auto& n : list)
            if (n.device == device && n.id == id) return text(n.name);
        return json{{"rc", kNotFound}};
    };
    if (op == "sensorlabel" || op == "sensorvalue") {
        const int32_t id = q.at("sensor").get<int32_t>();
        for (const auto& x : s.sensors) {
            if (x.id != id) continue;
            if (op == "sensorlabel") return text(x.label);
            if (!x.value.is_number_integer()) return json{{"rc", kNotFound}};
            return json{{"value", x.value.get<int32_t>()}};
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "inputtriggername")
        return named(s.inputTriggers, q.at("device").get<uint32_t>(),
                     q.at("trigger").get<uint32_t>());
    if (op == "analyticsrulename")
        return named(s.analyticsRules, q.at("device").get<uint32_t>(),
                     q.at("rule").get<uint32_t>());
    if (op == "softtriggername") return named(s.softTriggers, 0, q.at("trigger").get<uint32_t>());
    if (op == "softtriggers") return json{{"softTriggers", s.softTriggers}};
    if (op == "exportprofileinfo") {
        json a = named(s.exportProfiles, 0, q.at("profile").get<uint32_t>());
        if (a.contains("text")) return json{{"name", a["text"]}};
        return a;
    }
    if (op == "exportprofilestatus") return s.exportStatus;
    if (op == "drivename" || op == "drivemessage" || op == "storagemessage" ||
        op == "storagetype" || op == "storagename") {
        const uint32_t index = q.at("index").get<uint32_t>();
        const auto& list = op.rfind("drive", 0) == 0 ? s.drives : s.storage;
        for (const auto& x : list) {
            if (x.index != index) continue;
            if (op == "drivename" || op == "storagename") return text(x.name);
            if (op == "storagetype") return text(x.type);
            return text(x.message);
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "targetinfo") {
        const int32_t id = q.at("target").get<int32_t>();
        for (const auto& t : s.targets)
            if (t.id == id) return t;
        return json{{"rc", kNotFound}};
    }
    if (op == "archivinginfo") return s.archiving;
    if (op == "numhealthmessages" || op == "healthmessage")
        return json{{"messages", s.healthMessages}};
    if (op == "serialoverview")
        return json{{"numUartPorts", s.uartPorts.size()}, {"numIpSerialPorts", s.ipPorts.size()}};
    if (op == "serialports") return json{{"uart", s.uartPorts}, {"ip", s.ipPorts}};
    if (op == "uartportinfo" || op == "ipportinfo") {
        const uint32_t id = q.at("port").get<uint32_t>();
        for (const auto& p : op == "uartportinfo" ? s.uartPorts : s.ipPorts)
            if (p.id == id) return p;
        return json{{"rc", kNotFound}};
    }
    if (op == "nummetadataitems" || op == "metadataitem" || op == "metadataproperty") {
        if (!s.metadataSupported) return json{{"rc", kMetadataUnsupported}};
        if (op == "nummetadataitems") return json{{"count", s.metadata.size()}};
        if (op == "metadataitem") {
            const size_t index = q.at("index").get<size_t>();
            if (index >= s.metadata.size()) return json{{"rc", kNotFound}};
            const MetadataItem& m = s.metadata[index];
            return json{{"guid", m.guid},
                        {"type", m.type},
                        {"itemDataU32", m.itemDataU32},
                        {"itemDataString", m.itemDataString},
                        {"numProperties", m.properties.size()}};
        }
        const std::string guid = q.at("guid").get<std::string>();
        const size_t index = q.at("index").get<size_t>();
        for (const auto& m : s.metadata) {
            if (m.guid != guid) continue;
            if (index >= m.properties.size()) return json{{"rc", kNotFound}};
            return json{{"name", m.properties[index].first}, {"value", m.properties[index].second}};
        }
        return json{{"rc", kNotFound}};
    }
    if (op == "devices") return json{{"devices", s.devices}};
    if (op == "audioinfo") {
        const uint32_t id = q.at("audio").get<uint32_t>();
        for (const auto& d : s.devices)
            if (d.id == id && d.kind == "audio") return json{{"name", d.name}};
        return json{{"rc", kNotFound}};
    }
    if (op == "securepasswordsenabled") return json{{"value", s.securePasswords}};
    if (op == "recordarchiveschedule") {
        const uint32_t id = q.at("camera").get<uint32_t>();
        for (const auto& cam : s.cameras) {
            if (cam.id != id) continue;
            if (cam.schedule.size() != 168) return json{{"rc", kArgument}};
            std::vector<int> hours;
            for (char letter : cam.schedule) {
                switch (letter) {
                    case 'O':
                        hours.push_back(0);
                        break;
                    case 'M':
                        hours.push_back(1);
                        break;
                    case 'R':
                        hours.push_back(2);
                        break;
                    case 'A':
                        hours.push_back(3);
                        break;
                    default:
                        return json{{"rc", kArgument}};
                }
            }
            return json{{"hours", hours}};
        }
        return json{{"rc", kNotFound}};
    }
    return json();
}

void Simulator::SendEvent(Recorder& r, const json& ev, bool needLogin,
                          const std::optional<std::string>& countedValue) {
    const int32_t kind = ev.value("ev", 0);
    const auto* kinds = zqapi::FindEnum("ZQAPI_ParamType");
    const auto* member = kinds ? kinds->FindValue(kind) : nullptr;
    const std::pair<std::string, std::string> counted{
        member ? std::string(member->name) : std::to_string(kind),
        countedValue ? *countedValue : std::to_string(ev.value("value", int64_t{0}))};
    std::vector<uint64_t> ids(r.conns.begin(), r.conns.end());
    for (uint64_t id : ids) {
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second.connecting) continue;
        Conn& c = it->second;
        if (needLogin && !c.loggedIn) continue;
        wire::AppendFrame(c.out, ev.dump());
        // Counted once its last byte is written, and only for a logged-in connection.
        if (c.loggedIn) c.owed.push_back({c.sent + c.out.size(), counted});
        Flush(c);
    }
}

void Simulator::Timers() {
    double now = Now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        Delayed d = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        auto it = conns_.find(d.conn);
        if (it == conns_.end()) continue;
        it->second.out += d.bytes;
        Flush(it->second);
    }
    if (now >= nextBeat_) {
        nextBeat_ = now + opt_.heartbeatSec;
        std::vector<uint64_t> dead;
        for (auto& [id, c] : conns_) {
            if (c.control || c.connecting) continue;
            if (now - c.lastHeard > opt_.heartbeatSec * opt_.missedBeats) {
                dead.push_back(id);
                continue;
            }
            wire::AppendFrame(c.out, json{{"hb", ++c.beatsSent}}.dump());
            if (c.loggedIn)
                if (auto r = recorders_.find(c.recorder); r != recorders_.end()) ++r->second->beats;
        }
        for (uint64_t id : dead) DropConn(id, "heartbeat missed");
        for (auto& [id, c] : conns_)
            if (!c.out.empty()) Flush(c);  // Flush may drop, but never inserts
    }
    for (auto& [id, r] : recorders_) {
        if (r->mode == "dial" && r->conns.empty() && now >= r->nextDial) Dial(*r);
        for (auto& s : r->schedules) {
            if (now < s.next || s.remaining == 0) continue;
            for (int64_t v : s.values) {
                json spec = s.spec;
                spec["value"] = v;
                SendEvent(*r, WireEvent(spec), true);
            }
            s.next = now + s.every;
            if (s.remaining > 0) --s.remaining;
        }
        std::erase_if(r->schedules, [](const Scheduled& s) { return s.remaining == 0; });
    }
}

// --- control ---------------------------------------------------------------------------------

json Simulator::Control(const json& request) {
    try {
        if (!request.is_object()) throw std::invalid_argument("a request is a JSON object");
        json ans = ControlOrThrow(request);
        ans["ok"] = true;
        return ans;
    } catch (const json::exception& e) {
        return json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
    } catch (const std::exception& e) {
        return json{{"ok", false}, {"error", e.what()}};
    }
}

Simulator::Recorder& Simulator::Find(const json& req) {
    if (!req.contains("id")) throw std::invalid_argument("the request needs the recorder's \"id\"");
    uint32_t id = req.at("id").get<uint32_t>();
    auto it = recorders_.find(id);
    if (it == recorders_.end()) throw std::invalid_argument("no recorder " + std::to_string(id));
    return *it->second;
}

json Simulator::Describe(const Recorder& r) const {
    int logged = 0;
    for (uint64_t id : r.conns) {
        auto it = conns_.find(id);
        if (it != conns_.end() && it->second.loggedIn) ++logged;
    }
    json j{{"id", r.id},
           {"serial", r.state.serial},
           {"mode", r.mode},
           {"connections", r.conns.size()},
           {"loggedIn", logged},
           {"logins", r.logins},
           {"refusedLogins", r.refusedLogins},
           {"drops", r.drops},
           {"beats", r.beats},
           {"delivered", r.delivered},
           {"received", r.received},
           {"succeeded", r.succeeded},
           {"ownershipCalls", r.ownershipCalls},
           {"answered", r.answered},
           {"textsSet", r.textsSet},
           {"cameras", r.state.cameras.size()}};
    if (r.mode == "listen") {
        j["address"] = r.listenHost;
        j["port"] = r.port;
    } else {
        j["dial"] = r.dialHost + ":" + std::to_string(r.dialPort);
    }
    return j;
}

json Simulator::FailbackEvent(const char* kind, int32_t state, uint16_t agentPort, int32_t progress,
                              uint32_t failCount) const {
    return WireEvent(json{{"kind", kind},
                          {"value", state},
                          {"payload",
                           {{"record", "ZQAPI_FailbackPayload"},
                            {"agentPort", agentPort},
                            {"progress", progress},
                            {"time", int64_t(::time(nullptr))},
                            {"failCount", failCount}}}});
}

json Simulator::WireEvent(const json& q) const {
    json ev{{"ev", KindNumber(q.at("kind"))}, {"value", q.value("value", int64_t{0})}};
    const json p = q.value("payload", json());
    if (p.is_null()) {
        ev["payload"] = nullptr;
    } else if (!p.is_object()) {
        throw std::invalid_argument("a payload is null or an object");
    } else if (p.contains("bytes")) {
        (void)wire::Unbase64(p.at("bytes").get<std::string>());  // checked here, not in the library
        ev["payload"] = {{"bytes", p["bytes"]}};
    } else if (p.value("record", std::string()) == "ZQAPI_FailbackPayload") {
        _ZQAPI_FailbackPayload f{};
        f.agentPort = p.value("agentPort", uint16_t{0});
        f.progress = p.value("progress", 0);
        f.time = p.value("time", int64_t{0});
        f.ms = p.value("ms", uint16_t{0});
        f.failCount = p.value("failCount", 0u);
        std::string b = BytesOf(f);
        ev["payload"] = {{"bytes", wire::Base64(b.data(), b.size())}};
    } else if (p.value("record", std::string()) == "ZQAPI_RecordIdlePayload") {
        // The file name stays null: a pointer means nothing in another process.
        _ZQAPI_RecordIdlePayload r{};
        r.id = p.value("camera", 0u);
        r.time = p.value("time", int64_t(::time(nullptr)));
        r.ms = p.value("ms", uint16_t{0});
        std::string b = BytesOf(r);
        ev["payload"] = {{"bytes", wire::Base64(b.data(), b.size())}};
    } else if (p.value("record", std::string()) == "ZQAPI_ServerLogPayload") {
        ev["payload"] = {{"serverLog", p}};
    } else {
        std::string rec = p.value("record", std::string("ZQAPI_Payload"));
        if (rec != "ZQAPI_Payload")
            throw std::invalid_argument("unknown payload record '" + rec + "'");
        _ZQAPI_Payload x{};
        x.camera = p.value("camera", 0u);
        x.time = static_cast<intptr_t>(p.value("time", int64_t(::time(nullptr))));
        x.ms = p.value("ms", uint16_t{0});
        x.type = p.value("type", uint8_t{0});
        x.flags = p.value("flags", uint8_t{0});
        x.trigger = p.value("trigger", 0u);
        x.time_end = static_cast<intptr_t>(p.value("time_end", int64_t{0}));
        x.ms_end = p.value("ms_end", uint16_t{0});
        std::string b = BytesOf(x);
        ev["payload"] = {{"bytes", wire::Base64(b.data(), b.size())}};
    }
    if (q.contains("size")) ev["size"] = q["size"];
    return ev;
}

json Simulator::StartRecorder(const json& spec) {
    if (!spec.is_object()) throw std::invalid_argument("a recorder is an object");
    auto r = std::make_unique<Recorder>();
    r->id = nextRecorder_;
    std::string serial = spec.value("serial", std::string());
    if (serial.empty()) {
        char b[32];
        std::snprintf(b, sizeof b, "SIM-%06llu", static_cast<unsigned long long>(++serialCounter_));
        serial = b;
    }
    for (const auto& [id, other] : recorders_)
        if (other->state.serial == serial)
            throw std::invalid_argument("serial " + serial + " is taken");
    int cams = spec.value("cameras", 4);
    int users = spec.value("users", 2);
    if (cams < 0 || cams > 1024 || users < 0 || users > 10000)
        throw std::invalid_argument("cameras 0..1024 and users 0..10000");
    std::string adminPw = spec.value("adminPassword", std::string("admin-" + serial));
    r->state = GenerateRecorder(serial, cams, users, adminPw);
    if (spec.contains("state")) ApplyPatch(r->state, spec["state"]);
    r->mode = spec.value("mode", std::string("listen"));
    if (r->mode == "listen") {
        // Each recorder may listen on an address of its own (any of 127.0.0.0/8 on Linux), so
        // that what a site keys by address tells the recorders apart; its failback agent is
        // reached there too.
        if (spec.contains("address")) {
            r->listenHost = spec["address"].get<std::string>();
            r->state.failover.agentHost = r->listenHost;
        }
        r->listenFd = ListenOn(r->listenHost, spec.value("port", uint16_t{0}), r->port);
        Watch(r->listenFd, EPOLLIN, kTagListen | static_cast<uint64_t>(r->listenFd));
        listenFds_[r->listenFd] = r->id;
    } else if (r->mode == "dial") {
        std::string to = spec.at("dial").get<std::string>();
        auto colon = to.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("\"dial\" is host:port");
        r->dialHost = to.substr(0, colon);
        int port = std::stoi(to.substr(colon + 1));
        in_addr probe{};
        if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, r->dialHost.c_str(), &probe) != 1)
            throw std::invalid_argument("\"dial\" is IPv4-address:port, not '" + to + "'");
        r->dialPort = static_cast<uint16_t>(port);
        r->nextDial = 0;
    } else {
        throw std::invalid_argument("mode is \"listen\" or \"dial\"");
    }
    ++nextRecorder_;
    Recorder& ref = *r;
    recorders_[r->id] = std::move(r);
    log_->info("recorder {} ({}) started", ref.state.serial, ref.mode);
    return Describe(ref);
}

void Simulator::StopRecorder(uint32_t id) {
    auto it = recorders_.find(id);
    if (it == recorders_.end()) return;
    std::vector<uint64_t> ids(it->second->conns.begin(), it->second->conns.end());
    for (uint64_t c : ids) DropConn(c, "recorder stopped");
    if (it->second->listenFd >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->listenFd, nullptr);
        listenFds_.erase(it->second->listenFd);
        ::close(it->second->listenFd);
    }
    recorders_.erase(it);
}

json Simulator::ControlOrThrow(const json& q) {
    std::string cmd = q.value("cmd", std::string());
    if (cmd == "ping") return json{{"recorders", recorders_.size()}};
    if (cmd == "quit") {
        stop_ = true;
        return json::object();
    }
    if (cmd == "start") {
        json out = json::array();
        std::vector<json> specs;
        if (q.contains("recorders")) {
            for (const auto& s : q.at("recorders")) specs.push_back(s);
        } else {
            int count = q.value("count", 1);
            if (count < 1 || count > 100000) throw std::invalid_argument("count is 1..100000");
            for (int i = 0; i < count; ++i) specs.push_back(q);
        }
        std::vector<uint32_t> made;
        try {
            for (auto& s : specs) {
                json spec = s;
                if (specs.size() > 1 && spec.contains("serial") && q.contains("count"))
                    spec["serial"] =
                        spec["serial"].get<std::string>() + "-" + std::to_string(made.size() + 1);
                json d = StartRecorder(spec);
                made.push_back(d["id"].get<uint32_t>());
                out.push_back(std::move(d));
            }
        } catch (...) {
            for (uint32_t id : made) StopRecorder(id);  // all or nothing
            throw;
        }
        return json{{"recorders", out}};
    }
    if (cmd == "list") {
        json out = json::array();
        for (const auto& [id, r] : recorders_) out.push_back(Describe(*r));
        return json{{"recorders", out}};
    }
    if (cmd == "heartbeat") {
        // Every recorder's heartbeat interval from now on ("was": the one before). A new interval
        // begins with a heartbeat to every connection, and a connection's silence counts from
        // it: a shorter one does not end a session for a quiet spell that the longer one allowed.
        const double seconds = q.at("seconds").get<double>();
        if (!(seconds > 0)) throw std::invalid_argument("the heartbeat interval must be positive");
        const double was = opt_.heartbeatSec;
        opt_.heartbeatSec = seconds;
        const double now = Now();
        for (auto& [id, c] : conns_)
            if (!c.control && !c.connecting) c.lastHeard = std::max(c.lastHeard, now);
        nextBeat_ = now;
        return json{{"heartbeat", seconds}, {"was", was}};
    }
    static const std::set<std::string> perRecorder = {
        "stop",       "state", "patch",   "picture", "raise",    "schedule",
        "unschedule", "log",   "migrate", "fault",   "settings", "link"};
    if (!perRecorder.count(cmd))
        throw std::invalid_argument(cmd.empty() ? std::string("the request needs a \"cmd\"")
                                                : "unknown command '" + cmd + "'");
    Recorder& r = Find(q);
    if (cmd == "stop") {
        StopRecorder(r.id);
        return json::object();
    }
    if (cmd == "link") {
        // The spare whose failback agent this recorder's failback fetches from; 0 unlinks.
        const uint32_t spare = q.value("spare", 0u);
        if (spare != 0 && (spare == r.id || !recorders_.count(spare)))
            throw std::invalid_argument("no other recorder " + std::to_string(spare));
        r.state.failover.linkedSpare = spare;
        return json::object();
    }
    if (cmd == "settings") {
        // The configuration as the library exports it now, for tests to compare what was stored.
        return json{{"settings", ExportSettings(r.state)}};
    }
    if (cmd == "state") {
        json s = StateForControl(r.state);
        s["recorder"] = Describe(r);
        return json{{"state", s}};
    }
    if (cmd == "patch") {
        RecorderState copy = r.state;
        ApplyPatch(copy, q.at("state"));
        r.state = std::move(copy);
        if (q.value("notify", true))
            SendEvent(r, json{{"ev", 3}, {"value", 0}, {"payload", nullptr}}, true);
        return json::object();
    }
    if (cmd == "picture") {
        uint32_t cam = q.at("camera").get<uint32_t>();
        for (auto& c : r.state.cameras) {
            if (c.id != cam) continue;
            if (q.contains("freeze")) {
                c.frozen = q["freeze"].get<bool>();
                c.frozenAt = std::chrono::duration<double>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            }
            if (q.contains("cover")) c.covered = q["cover"].get<bool>();
            if (q.contains("move")) {
                c.dx = q["move"].at(0).get<int32_t>();
                c.dy = q["move"].at(1).get<int32_t>();
            }
            json cj = c;
            return json{{"camera", cj}};
        }
        throw std::invalid_argument("no camera " + std::to_string(cam));
    }
    if (cmd == "raise") {
        json ev = WireEvent(q);
        size_t before = 0;
        for (uint64_t id : r.conns)
            if (conns_.count(id) && conns_.at(id).loggedIn) ++before;
        SendEvent(r, ev, q.value("needLogin", true));
        return json{{"delivered", before}};
    }
    if (cmd == "schedule") {
        Scheduled s;
        (void)WireEvent(q);  // a bad request fails here, not when it is due
        s.spec = q;
        if (q.contains("values")) {
            s.values = q.at("values").get<std::vector<int64_t>>();
            if (s.values.empty())
                throw std::invalid_argument("\"values\" lists at least one value");
        } else {
            s.values = {q.value("value", int64_t{0})};
        }
        double every = q.value("everyMs", 1000) / 1000.0;
        if (every < 0.001) throw std::invalid_argument("everyMs must be at least 1");
        s.every = every;
        // "firstMs" sets the first delivery apart from the period, so that two schedules can
        // open and close one alarm in turn.
        s.next = Now() + (q.contains("firstMs") ? q.at("firstMs").get<double>() / 1000.0 : every);
        s.remaining = q.value("count", -1);
        r.schedules.push_back(std::move(s));
        return json{{"schedules", r.schedules.size()}};
    }
    if (cmd == "unschedule") {
        r.schedules.clear();
        return json::object();
    }
    if (cmd == "log") {
        LogEntry e = q.at("entry").get<LogEntry>();
        if (e.time == 0) e.time = ::time(nullptr);
        r.state.logs.push_back(e);
        json p = e;
        p["record"] = "ZQAPI_ServerLogPayload";
        p["start"] = e.time;
        p["end"] = e.time;
        SendEvent(r, WireEvent(json{{"kind", "ServerLogData"}, {"payload", p}}), true, "entry");
        return json{{"logs", r.state.logs.size()}};
    }
    if (cmd == "migrate") {
        int moved = MigrateSecurePasswords(r.state);
        // Tell the logged-in clients how far the migration got (the per-user list stays on the
        // recorder; the library reads it with the secure-password calls).
        _ZQAPI_SecureUserMigrationPayload m{};
        m.total_users = static_cast<uint32_t>(r.state.users.size());
        m.migrated_users = static_cast<uint32_t>(r.state.secureMigrated);
        std::string b = BytesOf(m);
        SendEvent(r,
                  json{{"ev", KindNumber("SecureUserMigration")},
                       {"value", moved},
                       {"payload", {{"bytes", wire::Base64(b.data(), b.size())}}}},
                  true);
        return json{{"migrated", moved}};
    }
    if (cmd == "fault") {
        bool any = false;
        if (q.value("clear", false)) {
            r.fault = Fault{};
            if (r.mode == "listen" && r.listenFd < 0) {
                uint16_t port = r.port;
                r.listenFd = ListenOn(r.listenHost, port, r.port);
                Watch(r.listenFd, EPOLLIN, kTagListen | static_cast<uint64_t>(r.listenFd));
                listenFds_[r.listenFd] = r.id;
            }
            any = true;
        }
        if (q.contains("silent")) {
            r.fault.silent = q["silent"].get<bool>();
            any = true;
        }
        if (q.value("refuseConnections", false)) {
            // The port stays the recorder's; "clear" listens on it again.
            if (r.listenFd >= 0) {
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, r.listenFd, nullptr);
                listenFds_.erase(r.listenFd);
                ::close(r.listenFd);
                r.listenFd = -1;
            }
            any = true;
        }
        if (q.value("drop", false)) {
            std::vector<uint64_t> ids(r.conns.begin(), r.conns.end());
            for (uint64_t c : ids) DropConn(c, "dropped on request");
            any = true;
        }
        if (q.contains("refuseLogin")) {
            const json& f = q["refuseLogin"];
            r.fault.refuseLogins = f.value("count", -1);
            r.fault.refuseRc = f.value("rc", -ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD);
            any = true;
        }
        if (q.contains("delayMs")) {
            int d = q["delayMs"].get<int>();
            if (d < 0 || d > 600000) throw std::invalid_argument("delayMs is 0..600000");
            r.fault.delayMs = d;
            any = true;
        }
        if (q.contains("failOp")) {
            const json& f = q["failOp"];
            Fault::OpFault of;
            of.rc = f.at("rc").get<int32_t>();
            of.count = f.value("count", -1);
            r.fault.ops[f.at("op").get<std::string>()] = of;
            any = true;
        }
        if (!any)
            throw std::invalid_argument(
                "a fault needs drop, refuseLogin, delayMs, failOp, silent, refuseConnections or "
                "clear");
        return json::object();
    }
    throw std::invalid_argument("unknown command '" + cmd + "'");
}

}  // namespace kestrane::zqsim
