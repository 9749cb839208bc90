// The network backend: the stand-in library's requests go as frames over TCP to a recorder
// simulator process (see zqsim/wire.hpp for the framing), and the recorder's callbacks and
// heartbeats come back on the same socket.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "standin_codes.h"
#include "wire.hpp"
#include "zqapi/records.h"

namespace kestrane::standin {
namespace {

using nlohmann::json;
namespace wire = kestrane::zqsim::wire;

class NetRecorder : public Backend {
  public:
    ~NetRecorder() override { Disconnect(); }

    int32_t Open(const std::string& host, uint16_t port) override {
        Disconnect();
        if (host.empty()) return ZQSTANDIN_ERR_CONNECT;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string service = std::to_string(port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res)
            return ZQSTANDIN_ERR_CONNECT;
        int32_t rc = ZQSTANDIN_ERR_CONNECT;
        for (addrinfo* a = res; a && rc != 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (r != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                if (::poll(&p, 1, static_cast<int>(timeoutMs_)) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    r = 0;
            }
            if (r == 0) {
                Take(fd);
                rc = 0;
            } else {
                ::close(fd);
            }
        }
        ::freeaddrinfo(res);
        return rc;
    }

    int32_t Adopt(int fd) override {
        if (fd < 0) return ZQSTANDIN_ERR_ARGUMENT;
        Disconnect();
        Take(fd);
        return 0;
    }

    // The recorder sends the login callback itself, behind its answer.
    int32_t Login(const std::string& user, const std::string& password) override {
        return Request({{"op", "login"}, {"user", user}, {"password", password}}).first;
    }

    // An orderly close: the recorder stops sending callbacks when it takes the close and then
    // answers, so waiting for the answer reads every callback it sent before; they are kept
    // for the caller to hand out. A recorder that does not answer within 2 s is left as it is.
    int32_t Close() override {
        if (fd_ >= 0 && !dead_) {
            const uint32_t keep = timeoutMs_;
            timeoutMs_ = std::min<uint32_t>(timeoutMs_, 2000);
            (void)Request({{"op", "close"}});
            timeoutMs_ = keep;
        }
        HandOutHeld(SIZE_MAX);
        Disconnect();
        return 0;
    }

    std::optional<std::string> ServerText(const std::string& key) override {
        auto [rc, a] = Request({{"op", "text"}, {"key", key}});
        if (rc != 0) return std::nullopt;
        return a.value("text", std::string());
    }
    int32_t SetServerText(const std::string& key, const std::string& value) override {
        return Request({{"op", "settext"}, {"key", key}, {"value", value}}).first;
    }
    int32_t GetServerInt(int32_t key) override {
        auto [rc, a] = Request({{"op", "getint"}, {"key", key}});
        return rc != 0 ? rc : a.value("value", 0);
    }
    int32_t SetServerInt(int32_t key, int32_t value) override {
        return Request({{"op", "setint"}, {"key", key}, {"value", value}}).first;
    }
    std::optional<std::string> DeviceText(uint32_t device, const std::string& key) override {
        auto [rc, a] = Request({{"op", "devtext"}, {"device", device}, {"key", key}});
        if (rc != 0) return std::nullopt;
        return a.value("text", std::string());
    }
    std::optional<Frame> CameraFrame(uint32_t camera) override {
        return CameraFrameSized(camera, 0, 0, 0);
    }
    // A size query and the fill that follows it must see the same picture: a frame fetched once
    // is handed out a second time, then dropped.
    std::optional<Frame> CameraFrameSized(uint32_t camera, int32_t width, int32_t height,
                                          int quality) override {
        auto key = std::make_tuple(camera, width, height);
        auto it = frames_.find(key);
        if (it != frames_.end()) {
            Frame f = std::move(it->second);
            frames_.erase(it);
            return f;
        }
        auto f = FetchFrame(camera, width, height, quality);
        if (f) frames_[key] = *f;
        return f;
    }
    std::optional<Frame> CameraFrameUnkept(uint32_t camera) override {
        return FetchFrame(camera, 0, 0, 0);
    }
    std::vector<int32_t> Numbers(const std::string& key) override {
        auto [rc, a] = Request({{"op", "numbers"}, {"key", key}});
        if (rc != 0 || !a.contains("values")) return {};
        return a["values"].get<std::vector<int32_t>>();
    }
    std::optional<std::vector<uint8_t>> Blob(const std::string& guid) override {
        auto [rc, a] = Request({{"op", "blob"}, {"guid", guid}});
        if (rc != 0) return std::nullopt;
        try {
            return wire::Unbase64(a.value("data", std::string()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    int32_t PutBlob(const std::string& guid, std::vector<uint8_t> bytes) override {
        return Request({{"op", "putblob"},
                        {"guid", guid},
                        {"data", wire::Base64(bytes.data(), bytes.size())}})
            .first;
    }
    std::vector<std::pair<std::string, std::string>> OAuthRoles(const std::string& idp) override {
        auto [rc, a] = Request({{"op", "oauthroles"}, {"idp", idp}});
        if (rc != 0 || !a.contains("roles")) return {};
        return a["roles"].get<std::vector<std::pair<std::string, std::string>>>();
    }
    int32_t AddOAuthRole(const std::string& idp, const std::string& group,
                         const std::string& role) override {
        return Request({{"op", "addoauthrole"}, {"idp", idp}, {"group", group}, {"role", role}})
            .first;
    }
    std::optional<std::tuple<std::string, uint16_t, int32_t>> AutoConnection(uint32_t id) override {
        auto [rc, a] = Request({{"op", "autoconn"}, {"connection", id}});
        if (rc != 0) return std::nullopt;
        return std::make_tuple(a.value("address", std::string()), a.value("port", uint16_t{0}),
                               a.value("enabled", 0));
    }

    std::vector<Event> TakeEvents() override {
        // The callbacks of the previous batch have returned: their texts can go.
        handedTexts_ = std::move(pendingTexts_);
        pendingTexts_.clear();
        std::vector<Event> out;
        out.swap(pending_);
        return out;
    }
    void Raise(Event e) override { pending_.push_back(std::move(e)); }
    bool HasUndelivered() const override {
        if (!pending_.empty() || held_.size() > heldOff_) return true;
        // A complete frame that arrived behind an answer.
        if (in_.size() - inOff_ < 4) return false;
        auto b = reinterpret_cast<const unsigned char*>(in_.data() + inOff_);
        const size_t n =
            (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
        return in_.size() - inOff_ - 4 >= n;
    }

    int SocketFd() override { return fd_; }
    int32_t MissingCode() override { return lastError_ ? lastError_ : ZQSTANDIN_ERR_NOT_FOUND; }
    void SetTimeoutMs(uint32_t ms) override { timeoutMs_ = ms ? ms : 1; }

    // What arrived before the recorder closed its end is still handed out, then the loss is
    // reported.
    //
    // One pump takes at most kPumpBudget bytes off the socket. A caller that cannot keep up with
    // its recorders (its writes are behind) pumps less often, so what it has not taken stays in
    // the socket and on the recorder, whose sending TCP slows down, rather than in the caller's
    // memory. The recorder's heartbeat then waits behind what it has not sent yet, so a pump
    // that leaves bytes behind tells the recorder this end is alive and reading. Callbacks that a
    // call read past on its way to its answer are handed out first, a pump's worth at a time.
    int32_t Pump() override {
        if (fd_ < 0 || dead_) {
            HandOutHeld(SIZE_MAX);  // what came before the loss
            return ZQSTANDIN_ERR_CONNECT;
        }
        room_ = kPumpBudget;
        room_ -= std::min(room_, HandOutHeld(room_));
        bool open = true;
        if (held_.size() > heldOff_) {
            leftBehind_ = true;
        } else {
            open = ReadAvailable(room_);
        }
        if (!Dispatch(0, nullptr) || !open) {
            HandOutHeld(SIZE_MAX);
            return ZQSTANDIN_ERR_CONNECT;
        }
        if (leftBehind_ && !KeepAlive()) return ZQSTANDIN_ERR_CONNECT;
        return dead_ ? ZQSTANDIN_ERR_CONNECT : 0;
    }

    std::pair<int32_t, std::string> Call(const std::string& op, const std::string& args) override {
        json q = args.empty() ? json::object() : json::parse(args, nullptr, false);
        if (!q.is_object()) return {ZQSTANDIN_ERR_ARGUMENT, std::string()};
        q["op"] = op;
        auto [rc, a] = Request(std::move(q));
        return {rc, a.dump()};
    }

  private:
    // The most one pump reads: some 150 ordinary callbacks.
    static constexpr size_t kPumpBudget = 16 * 1024;
    // The shortest spell between two frames that only say this end is alive.
    static constexpr std::chrono::milliseconds kKeepAliveGap{250};

    // A frame asked of the recorder now.
    std::optional<Frame> FetchFrame(uint32_t camera, int32_t width, int32_t height, int quality) {
        json q{{"op", "frame"}, {"camera", camera}, {"width", width}, {"height", height}};
        if (quality > 0) q["quality"] = quality;
        auto [rc, a] = Request(q);
        if (rc != 0) return std::nullopt;
        Frame f;
        try {
            f.bytes = wire::Unbase64(a.value("jpeg", std::string()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        f.width = a.value("width", 0);
        f.height = a.value("height", 0);
        return f;
    }

    // The input buffer grows to the largest message read (a frame, a blob); once that has been
    // handed out, the room goes back, so that an idle connection holds only a little.
    void ReleaseSpareInput() {
        constexpr size_t kKeptInput = 1024;
        if (in_.capacity() <= kKeptInput || in_.size() - inOff_ > kKeptInput / 2) return;
        std::string rest = in_.substr(inOff_);
        in_.swap(rest);
        inOff_ = 0;
    }

    void Take(int fd) {
        fd_ = fd;
        dead_ = false;
        in_.clear();
        inOff_ = 0;
        leftBehind_ = false;
        lastBeat_ = 0;
        lastWrite_ = {};
        held_.clear();
        heldOff_ = 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    void Disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        dead_ = true;
        frames_.clear();
    }

    // Reads what is there, at most `budget` bytes (leftBehind_ tells whether it stopped there);
    // false when the peer has gone.
    bool ReadAvailable(size_t budget = SIZE_MAX) {
        char buf[65536];
        size_t taken = 0;
        leftBehind_ = false;
        for (;;) {
            if (taken >= budget) {
                leftBehind_ = true;
                return true;
            }
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, budget - taken), MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                taken += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EINTR) continue;
            dead_ = true;
            return false;
        }
    }

    // Hands out held callbacks in order, up to about `budget` bytes of their frames; the bytes
    // handed out.
    size_t HandOutHeld(size_t budget) {
        size_t handed = 0;
        while (handed < budget) {
            auto frame = wire::TakeFrame(held_, heldOff_);
            if (!frame) break;
            handed += frame->size() + 4;
            json m = json::parse(*frame, nullptr, false);
            if (m.is_object()) QueueEvent(m);
        }
        if (held_.size() == heldOff_) {
            std::string().swap(held_);
            heldOff_ = 0;
        }
        return handed;
    }

    // Repeats the answer to the latest heartbeat when nothing went to the recorder for a while;
    // false when the write failed (the connection is then dead).
    bool KeepAlive() {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastWrite_ < kKeepAliveGap) return true;
        std::string out;
        wire::AppendFrame(out, json{{"hb", lastBeat_}}.dump());
        if (WriteAll(out)) return true;
        dead_ = true;
        return false;
    }

    bool WriteAll(const std::string& out) {
        lastWrite_ = std::chrono::steady_clock::now();
        size_t off = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
        while (off < out.size()) {
            ssize_t n =
                ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd_, POLLOUT, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        }
        return true;
    }

    // Handles the complete frames that are buffered. With `wanted` nonzero, stops at the answer
    // with that id and stores it in `answer`. False on a protocol error (the connection is then
    // dead).
    bool Dispatch(uint64_t wanted, json* answer) {
        try {
            while (auto frame = wire::TakeFrame(in_, inOff_)) {
                json m = json::parse(*frame, nullptr, false);
                if (!m.is_object()) throw wire::ProtocolError("not a JSON object");
                if (m.contains("hb")) {
                    lastBeat_ = m["hb"];
                    std::string out;
                    wire::AppendFrame(out, json{{"hb", m["hb"]}}.dump());
                    if (!WriteAll(out)) {
                        dead_ = true;
                        return false;
                    }
                } else if (m.contains("ev")) {
                    // Beyond the room of this pump or call, and behind any held before them,
                    // callbacks wait as their frames.
                    if (held_.size() > heldOff_ || room_ == 0) {
                        wire::AppendFrame(held_, *frame);
                    } else {
                        room_ -= std::min(room_, frame->size() + 4);
                        QueueEvent(m);
                    }
                } else if (wanted && m.value("id", uint64_t{0}) == wanted) {
                    *answer = std::move(m);
                    ReleaseSpareInput();
                    return true;
                }  // an answer nobody waits for any more (a call that timed out): dropped
            }
        } catch (const std::exception&) {
            dead_ = true;
            return false;
        }
        ReleaseSpareInput();
        return true;
    }

    char* KeepText(const std::string& s) {
        auto p = std::make_unique<char[]>(s.size() + 1);
        std::memcpy(p.get(), s.c_str(), s.size() + 1);
        pendingTexts_.push_back(std::move(p));
        return pendingTexts_.back().get();
    }

    void QueueEvent(const json& m) {
        Event e;
        e.kind = m.value("ev", 0);
        e.value = static_cast<intptr_t>(m.value("value", int64_t{0}));
        const json& p = m.contains("payload") ? m["payload"] : json();
        if (p.is_null()) {
            e.nullPayload = true;
        } else if (p.contains("serverLog")) {
            const json& l = p["serverLog"];
            _ZQAPI_ServerLogPayload x{};
            x.time = l.value("time", int64_t{0});
            x.status = l.value("status", 0);
            x.auditType = l.value("auditType", 0);
            x.camera = l.value("camera", 0u);
            x.start = l.value("start", int64_t{0});
            x.end = l.value("end", int64_t{0});
            x.data1 = KeepText(l.value("data1", std::string()));
            x.data2 = KeepText(l.value("data2", std::string()));
            auto* b = reinterpret_cast<const uint8_t*>(&x);
            e.payload.assign(b, b + sizeof x);
        } else {
            e.payload = wire::Unbase64(p.value("bytes", std::string()));
        }
        e.size = m.contains("size") ? m["size"].get<size_t>() : e.payload.size();
        pending_.push_back(std::move(e));
    }

    std::pair<int32_t, json> Request(json q) {
        if (fd_ < 0 || dead_) return {lastError_ = ZQSTANDIN_ERR_CONNECT, json::object()};
        uint64_t id = nextId_++;
        q["id"] = id;
        room_ = kPumpBudget;
        std::string out;
        wire::AppendFrame(out, q.dump());
        if (!WriteAll(out)) {
            dead_ = true;
            return {ZQSTANDIN_ERR_CONNECT, json::object()};
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
        for (;;) {
            json answer;
            if (!Dispatch(id, &answer)) {
                HandOutHeld(SIZE_MAX);
                return {lastError_ = ZQSTANDIN_ERR_CONNECT, json::object()};
            }
            if (!answer.is_null()) {
                int32_t rc = answer.value("rc", ZQSTANDIN_ERR_ARGUMENT);
                if (rc != 0) lastError_ = rc;
                return {rc, answer};
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return {lastError_ = ZQSTANDIN_ERR_TIMEOUT, json::object()};
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return {lastError_ = ZQSTANDIN_ERR_TIMEOUT, json::object()};
            if (!ReadAvailable()) {
                // What the recorder sent before it closed its end is still handed out, as a
                // poll step's Recv hands it out.
                (void)Dispatch(0, nullptr);
                HandOutHeld(SIZE_MAX);
                return {lastError_ = ZQSTANDIN_ERR_CONNECT, json::object()};
            }
        }
    }

    int fd_ = -1;
    bool dead_ = true;
    int32_t lastError_ = 0;  // the code of the latest failed request
    uint32_t timeoutMs_ = 10000;
    uint64_t nextId_ = 1;
    bool leftBehind_ = false;    // the latest pump stopped at its budget
    size_t room_ = kPumpBudget;  // what the pump or call under way may still hand out
    // Callbacks a call read past on its way to its answer, beyond its room: their frames, in
    // order, handed out by the next pumps (some 100 bytes a callback).
    std::string held_;
    size_t heldOff_ = 0;
    json lastBeat_ = 0;  // the latest heartbeat answered
    std::chrono::steady_clock::time_point lastWrite_{};
    std::string in_;
    size_t inOff_ = 0;
    std::vector<Event> pending_;
    std::vector<std::unique_ptr<char[]>> pendingTexts_, handedTexts_;
    std::map<std::tuple<uint32_t, int32_t, int32_t>, Frame> frames_;
};

}  // namespace

std::unique_ptr<Backend> MakeNetBackend() {
    return std::make_unique<NetRecorder>();
}

}  // namespace kestrane::standin
