#pragma once
// The recorder simulator: any number of simulated recorders in one process, on one epoll loop.
//
// A recorder either listens on a loopback port (the system dials it) or dials the system's
// listening address and keeps redialling (it connects in by itself and is known by its serial).
// Every connection gets a heartbeat frame each heartbeat interval (an option, which the control
// socket can change) and is dropped after `missedBeats` intervals without a frame from the client.
//
// Tests steer the simulator through a control socket: newline-separated JSON requests, one JSON
// answer line each, {"ok":true,...} or {"ok":false,"error":"..."}.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "state.hpp"

namespace kestrane::zqsim {

struct SimOptions {
    double heartbeatSec = 5.0;
    int missedBeats = 3;
    std::string controlHost = "127.0.0.1";
    uint16_t controlPort = 0;  // 0: any free port
    bool control = true;
    std::shared_ptr<spdlog::logger> log;
};

class Simulator {
  public:
    explicit Simulator(SimOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    uint16_t ControlPort() const { return controlPort_; }

    // One control request, as over the control socket. Never throws: errors become
    // {"ok":false,"error":...}.
    json Control(const json& request);

    // Runs the loop until Stop() (callable from any thread or a signal handler) or "quit".
    void Run();
    void Stop();
    // One loop step waiting at most `timeoutMs`.
    void Step(int timeoutMs);

  private:
    struct Fault {
        int refuseLogins = 0;  // -1: every login
        bool silent = false;   // accepts connections but never announces itself
        int32_t refuseRc = -6;
        int delayMs = 0;
        struct OpFault {
            int32_t rc = 0;
            int count = -1;  // -1: every call
        };
        std::map<std::string, OpFault> ops;
    };
    struct Scheduled {
        json spec;                    // the request; its events are made when they are sent
        std::vector<int64_t> values;  // one event per value each time, back to back
        double every = 0;
        double next = 0;
        int remaining = -1;
    };
    struct Recorder {
        uint32_t id = 0;
        std::string mode;  // "listen" or "dial"
        RecorderState state;
        Fault fault;
        std::vector<Scheduled> schedules;
        int listenFd = -1;
        std::string listenHost = "127.0.0.1";  // a local IPv4 address, loopback by default
        uint16_t port = 0;
        std::string dialHost;
        uint16_t dialPort = 0;
        double nextDial = 0;
        std::set<uint64_t> conns;
        uint64_t logins = 0;
        uint64_t refusedLogins = 0;  // wrong user or password, answered by a login callback
        // Logged-in connections that the recorder itself ended (on request, a missed
        // heartbeat, the recorder stopped, a protocol error); not those the client closed.
        uint64_t drops = 0;
        // Heartbeats written to its logged-in connections: a test that needs a span of several
        // heartbeats counts them rather than the clock.
        uint64_t beats = 0;
        // Callbacks that reached a logged-in connection (written to its socket), by kind name
        // and value; the entries of the log command under ServerLogData and "entry" instead,
        // apart from the end of a log, which is raised as a ServerLogData of value 0.
        std::map<std::string, std::map<std::string, uint64_t>> delivered;
        // Requests of logged-in connections by operation, each counted once when it arrives
        // (whatever the answer), and those answered with 0.
        std::map<std::string, uint64_t> received, succeeded;
        // Ownership requests (setownership) of logged-in connections by the owner name they
        // act under, whatever the answer: which caller asked, where several act on one recorder.
        std::map<std::string, uint64_t> ownershipCalls;
        // Callbacks sent along with an answer to a logged-in connection, by kind name.
        std::map<std::string, uint64_t> answered;
        // Text settings (settext) of logged-in connections by the key they set ("description",
        // "settings"), whatever the answer: a rename apart from a settings import.
        std::map<std::string, uint64_t> textsSet;
    };
    struct Conn {
        uint64_t id = 0;
        int fd = -1;
        uint32_t recorder = 0;  // 0 for a control connection
        bool control = false;
        bool connecting = false;  // outbound connect in progress
        bool loggedIn = false;
        std::string user;
        std::string ownerName;  // the ownership name the client acts under
        std::string in;
        std::size_t inOff = 0;
        std::string out;
        uint64_t sent = 0;  // bytes written to the socket so far
        // Callbacks still in `out`: where each ends in the connection's byte stream, and its
        // kind name and value.
        std::deque<std::pair<uint64_t, std::pair<std::string, std::string>>> owed;
        double lastHeard = 0;
        uint64_t beatsSent = 0;
    };
    struct Delayed {
        uint64_t conn;
        std::string bytes;
    };

    // A failback callback ("FailbackStatus" or "FailbackSpareResetStatus") with its payload.
    json FailbackEvent(const char* kind, int32_t state, uint16_t agentPort, int32_t progress,
                       uint32_t failCount) const;
    double Now() const;
    void Watch(int fd, uint32_t events, uint64_t tag);
    void Rewatch(Conn& c);
    uint64_t AddConn(int fd, uint32_t recorder, bool control, bool connecting);
    // `byClient`: the client closed the connection or it failed under it.
    void DropConn(uint64_t id, const char* why, bool byClient = false);
    void OnListen(Recorder& r);
    void OnControlListen();
    void OnReadable(Conn& c);
    void OnWritable(Conn& c);
    void Flush(Conn& c);
    // Counts the callbacks of `c` whose bytes have all been written.
    void Credit(Conn& c);
    void OnConnected(Conn& c);
    void Dial(Recorder& r);
    void Timers();
    void Send(Conn& c, const json& j);
    // `countedValue`, when given, replaces the callback's value in the delivered count.
    void SendEvent(Recorder& r, const json& ev, bool needLogin,
                   const std::optional<std::string>& countedValue = std::nullopt);

    void HandleRequest(Recorder& r, Conn& c, const json& req);
    json Answer(Recorder& r, Conn& c, const std::string& op, const json& req,
                std::vector<json>& events);
    // The answers to the reads of what alarms and health callbacks name; null for another op.
    json AlarmData(const RecorderState& s, const std::string& op, const json& q) const;
    json ControlOrThrow(const json& req);
    json StartRecorder(const json& spec);
    void StopRecorder(uint32_t id);
    Recorder& Find(const json& req);
    json Describe(const Recorder& r) const;
    json WireEvent(const json& spec) const;

    SimOptions opt_;
    std::shared_ptr<spdlog::logger> log_;
    int epoll_ = -1;
    int wake_ = -1;
    int controlFd_ = -1;
    uint16_t controlPort_ = 0;
    bool stop_ = false;
    uint32_t nextRecorder_ = 1;
    uint64_t nextConn_ = 1;
    std::map<uint32_t, std::unique_ptr<Recorder>> recorders_;
    std::map<uint64_t, Conn> conns_;
    std::map<int, uint32_t> listenFds_;  // listening socket -> recorder
    std::multimap<double, Delayed> delayed_;
    double nextBeat_ = 0;
    uint64_t serialCounter_ = 0;
};

}  // namespace kestrane::zqsim
