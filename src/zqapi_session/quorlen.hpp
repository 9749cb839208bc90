// Quorlen: the session over one connection to one recorder, held over one handle of the recorder
// library, and the poll step that drives every session of the process.
//
// A session creates its library handle with the caller's callbacks, connects outbound (Open,
// Init) or takes over a socket that a recorder opened towards us (Attach), logs in with a
// password or with an OAuth client-credentials token and keeps that token fresh, and closes.
// Every session socket is registered with one process-wide readiness selector (epoll); one call
// of ProcessZQAPISockets serves every ready session once, and the library runs the session's
// callbacks synchronously inside that call.
//
// Thread safety: none. Every session of a process, the selector and the registry belong to one
// thread (the importer's polling thread, or a probe's own thread); the library calls the
// callbacks on that thread. The poll step may be entered again from inside a callback or a
// server action on the same thread: it keeps no state between calls.
//
// Write readiness: the selector always watches a session socket for reading; it watches for
// writing only while the library reports output waiting to go out (IsWriting), which each poll
// step checks before it waits. A socket watched for writing for its whole life is writable
// nearly always, so the wait would return at once and the poll step would spin a core;
// set_write_interest(WriteInterest::ForLife) keeps that behaviour for measurements.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/logging.hpp"
#include "zqapi.hpp"
#include "zqapi_session/oauth_token_handler.hpp"

namespace kestrane::zqapi {

using zqapi_binding::CallbackFn;
using zqapi_binding::ZqApi;

// Values read once from the environment when the program starts.
// "_KN_ZQAPI_SELECT_TIMEOUT", decimal seconds, default 0.1: the longest wait of a poll step.
extern const double ZQAPI_SELECT_TIMEOUT;
// "_KN_ZQAPI_DISCOVER_INTERVAL", whole seconds, default 1800: set on every new handle.
extern const long long ZQAPI_DISCOVER_INTERVAL;
// "_KN_FAILBACK_PROCESS_PORT", default 28774: the TCP port given to a recorder's failback agent.
extern const int DESIRED_FAILBACK_AGENT_PORT;
// "_KN_LOG_ZQAPI_EVENT_TIME_THRESHHOLD", decimal seconds, default 0.1: for the importer host.
extern const double LOG_ZQAPI_EVENT_TIME_THRESHHOLD;

// The result of ownership calls on recorders without ownership support.
inline constexpr int32_t OWNERSHIP_NOT_SUPPORTED = -2;
// The readiness kinds a session socket can be watched for (see WriteInterest for writing).
inline constexpr uint32_t INTERESTED_EVENTS = EPOLLIN | EPOLLOUT;

// Loads the recorder library from `library_folder` (InitApi) and reads the library's version
// text and its name for unmanaged feature ownership. Runs once per process; later calls do
// nothing. The first handle a session creates loads it from the site folder when nothing has
// loaded it before. Fails with the loader's std::runtime_error when the library is not there
// (a later call tries again).
void load_session_module(const std::string& library_folder);
// The library's version text (GetVersion); empty before load_session_module.
const std::string& ZQAPI_VERSION();
// The library's name for unmanaged feature ownership; empty before load_session_module.
const std::string& UNMANAGED_OWNERHSHIP_NAME();

// When the selector watches session sockets for writing.
enum class WriteInterest {
    WhilePending,  // only while the library has output waiting (the default)
    ForLife,       // from registration on, whatever the library has to send (measurements only)
};
// Changes the mode; sessions registered later follow it, registered ones from the next step.
void set_write_interest(WriteInterest mode);
WriteInterest write_interest();

// One poll step over every session of the process: waits at most ZQAPI_SELECT_TIMEOUT for a
// ready socket, then for each ready socket in the selector's order runs the session's Select(0),
// its read handling when readable (hang-ups and socket errors count as readable, so that Recv
// sees them) and its write handling when writable. A failed Recv or Send closes the session
// (handle_close); a session closed by its Recv is not written in the same step. Never throws:
// failures are logged on `logger` and end the step.
void ProcessZQAPISockets(const utils::Logger& logger);
// How many poll steps the process has begun (a step entered again from inside a callback counts
// too): work done inside callbacks tells one step from the next by it. Safe from any thread.
std::uint64_t poll_step_number();
// Closes the shared selector; called once when the process stops, after every session is
// cleaned up. A later registration opens a new selector.
void close_socket_selector();

// A socket that a recorder opened towards us, as the process that accepted it hands it over:
// the peer address when the hand-over carries one (empty on Linux), and the descriptor.
struct SocketInfo {
    std::optional<std::pair<std::string, int>> peer;
    int fd = -1;
};

// A stored configuration as the recorder takes it back: the recorder settings blob and the
// secure users blob (empty when the configuration has none).
struct ServerConfiguration {
    std::string normal;
    std::string secure;
};

class Quorlen {
  public:
    using CloseCallback = std::function<void()>;

    // `logger` may be null: the session then logs nothing. `tokens` is the OAuth token source
    // of this session; null uses the process-wide oauth_token_handler() at each request.
    explicit Quorlen(utils::Logger logger = nullptr,
                     std::shared_ptr<OAuthTokenHandler> tokens = nullptr);
    // Runs CleanUp (without the close callback).
    ~Quorlen();
    Quorlen(const Quorlen&) = delete;
    Quorlen& operator=(const Quorlen&) = delete;

    // Creates the handle and connects outbound to host:port. Returns true when the connection is
    // open and its socket has been handed to the selector (a failed registration is logged and
    // still returns true; the session is then never polled). Returns false, with a warning, when
    // the library's Open fails or it gives no socket; the handle then stays until CleanUp.
    // Throws when the handle cannot be made or the library refuses non-blocking mode.
    bool Open(const std::string& host, uint16_t port, CallbackFn callback, CloseCallback on_close);
    // Takes over an accepted inbound socket. Returns the handle, or null (with a warning) when
    // the library refuses the socket; the descriptor then stays the caller's to close. On
    // success the library owns the descriptor. Throws as Open.
    ZqApi* Attach(const SocketInfo& socket_info, CallbackFn callback, CloseCallback on_close);
    // Open followed by a login with user and password, or with an OAuth token when `use_oauth`.
    // Returns the handle, or null when the connection or the login request failed. A handle
    // means only that the library accepted the login request; its outcome arrives through the
    // callback.
    ZqApi* Init(const std::string& host, uint16_t port, const std::string& user,
                const std::string& password, bool use_oauth, CallbackFn callback,
                CloseCallback on_close);

    // True when the OAuth token is still valid for `buffer_seconds` or was refreshed now; false
    // when a refresh failed (logged). Does not look at logged_in_with_oauth.
    bool ensure_valid_oauth_token(double buffer_seconds = 60);
    // The renewal in two halves, for an owner that must not wait for the provider on the
    // polling thread: the token source, whose get_client_credentials_token() may be asked on
    // any thread, and the hand-over of the token it gave to the recorder (polling thread), with
    // the checks, logs and expiry of a refresh. False when the token is an error or missing, or
    // the library refused it (logged).
    std::shared_ptr<OAuthTokenHandler> token_source() const { return tokens(); }
    bool present_refreshed_oauth_token(const nlohmann::json& token);
    // Whether now >= expiry - buffer_seconds; empty when the expiry is unknown.
    std::optional<bool> is_access_token_expired(double buffer_seconds = 60) const;

    // The close path: calls the close callback (at most once per session), then CleanUp.
    void handle_close();
    // Unregisters the socket, closes the connection (ignoring library errors) and releases the
    // handle. Does nothing without a handle; safe to call repeatedly.
    void CleanUp();
    // The handle's Select(timeout) code; -1 without a handle.
    int32_t Select(uint32_t timeout);

    // The recorder's address and, on the first lookup through the process's own connections,
    // its port. The stored address (from Open, Attach's peer or an earlier lookup) answers with
    // an empty port. Empty parts when the address cannot be found.
    std::pair<std::optional<std::string>, std::optional<int>> get_remote_address();

    // ---- recorder operations (polling thread only) ----
    // Reads raise the library's Error unless stated; commands give false (or the stated code)
    // for a library error and false or nothing without a handle.

    // The library's GetFailoverState / GetFailbackState value; nothing without a handle.
    std::optional<int32_t> get_failover_state();
    std::optional<int32_t> get_failback_state();
    // Whether the recorder reports a non-empty server version (its core has loaded); false
    // without a handle. Once loaded, a configuration stays loaded for the connection: the
    // version is asked only until the first non-empty answer of each handle. When this call
    // asked, the answer is put in *version_read, so that a caller that needs the version next
    // does not ask for it again.
    bool is_full_config_loaded(std::string* version_read = nullptr);
    // The values of the compatibility warnings a spare holding `spare` would raise taking over
    // `live`, in the enumeration's order; empty when the library fails.
    static std::vector<int32_t> check_config_failover_compatibility(const std::string& live,
                                                                    const std::string& spare);
    // The same values, or nothing when the library fails, so that a caller can tell a failed
    // comparison from a compatible pair.
    static std::optional<std::vector<int32_t>> try_check_config_failover_compatibility(
        const std::string& live, const std::string& spare);
    // The server description; empty without a handle.
    std::string get_server_name();
    bool set_server_name(const std::string& name);
    // A copy of the settings blob once the configuration is fully loaded; empty otherwise.
    std::string get_full_server_config();

    bool make_spare();
    bool make_pinned_spare();
    bool reset_pinned_spare(int64_t start, int64_t end);
    bool start_stop_failback_agent(const std::string& token, int64_t start, int64_t end,
                                   bool start_agent);
    bool start_stop_failback(const std::string& token, int port, const std::string& host,
                             bool start_failback);
    // (normal, secure) of the configuration; both empty for none.
    static std::pair<std::string, std::string> get_config_export_args(
        const std::optional<ServerConfiguration>& configuration);
    bool make_available(const std::optional<ServerConfiguration>& configuration);
    // SpareLive goes back to SpareStandby and Available to ProtectedStandby; nothing in any other
    // state (and without a handle).
    std::optional<bool> restore_factory_config();
    // SpareStandby to SpareLive and ProtectedStandby to Available with the blobs: the library
    // code (0 success); -1 from any other state, without a library call.
    int32_t change_failover_state_with_config(const std::string& normal, const std::string& secure);
    // Applies a stored configuration: through the failover-state change when `is_failover`,
    // else by importing the normal and then the secure blob; then pushes the non-empty maps.
    // False without a normal blob, and for a secure blob while `enhanced_auth` is unknown.
    // True when every step succeeded; with maps given, when a push is in flight afterwards.
    bool apply_config(const std::optional<ServerConfiguration>& configuration,
                      const std::map<std::string, std::string>& maps,
                      std::optional<bool> enhanced_auth, bool is_failover);
    // Hands each non-empty map to the library; 0 when a push is in flight afterwards, else -1.
    int32_t push_maps(const std::map<std::string, std::string>& maps);
    bool apply_software_update(const std::string& link, const std::string& hash,
                               const std::string& version);
    // Map pushes accepted and not yet confirmed; the reader lowers it per stored-blob callback.
    int num_maps_being_pushed = 0;

    // The secure users blob (ExportSecureUsersConfig); empty without a handle.
    std::string get_secure_user_config();
    // Asks for the secure users blob, which comes back by callback; nothing without a handle.
    void request_secure_userconfig();
    // The second-reviewer record; nothing on a library error or without a handle.
    std::optional<zqapi::Record> get_second_reviewer();
    // SecondReviewerAuthenticate with the two passwords (never logged): whether it gave 0.
    bool authenticate_second_reviewer(const std::string& first, const std::string& second);

    // The installation's ownership name, for an enterprise group or (nothing) the plain one;
    // filled at start-up by the program (the session stays below the ownership records).
    using OwnershipNameSource = std::function<std::string(std::optional<int64_t> group_id)>;
    static void set_ownership_name_source(OwnershipNameSource source);
    // With both reviewers: only the second-reviewer check. Otherwise runs the migration under
    // the group's ownership name and gives the plain name back afterwards (library errors of
    // both name changes ignored); whether the library gave 0. False without a handle or an
    // ownership name source.
    bool migrate_system_to_secure_passwords(std::optional<int64_t> group_id,
                                            const std::string& first_reviewer,
                                            const std::string& second_reviewer);

    // The guids of the map groups: each root group (by index) walked depth first; a group that
    // cannot be read is left out with its children.
    std::vector<std::string> get_map_guids();
    // Asks for each known map that is not being collected yet; its blob comes in chunks.
    void request_maps(const std::set<std::string>& known = {});
    // Adds a chunk to a requested map; the empty end chunk removes and returns the whole map
    // (nothing when it was not requested). A chunk of a map not requested throws
    // std::logic_error.
    std::optional<std::string> update_get_map_data(const std::string& guid,
                                                   const std::string& data);
    // Collects one formatted line per log entry (a ZQAPI_ServerLogPayload); the end entry
    // (nothing), or an entry whose type or level the library does not name, ends the
    // collection and returns its lines, or {"empty"} when there were none. `log_type` "audit"
    // formats audit lines, anything else system log lines. Dates are local, with the current
    // offset as " (GMT+HHMM)".
    std::optional<std::vector<std::string>> update_get_log_data(
        int64_t server_id, const std::optional<zqapi::Record>& entry, const std::string& log_type);

    // Writes `message` at "info", "warn" or "debug" (anything else counts as "info").
    void log(const std::string& message, const std::string& level = "info") const;

    // The library handle; null before Open/Attach and after CleanUp.
    ZqApi* zqapi_handle() const { return handle_.get(); }
    // Takes the socket out of the shared poll step, so that a thread of its own may make one
    // blocking call on the handle meanwhile (nothing else touches the handle until
    // resume_polling); resume_polling puts a session that still has its handle back. Both on
    // the polling thread, outside the poll step; a registration failure is logged as by Open.
    void pause_polling() { unregister_socket(); }
    void resume_polling() {
        if (handle_ && !registered_) register_socket();
    }
    // True while CleanUp closes the connection: callbacks the library hands out then come from
    // a recorder that can no longer be asked anything.
    bool closing() const { return cleaning_up_; }
    // The connection's socket descriptor; -1 when there is none.
    int socket_fd() const { return fd_; }
    // "address:port" as given to Init; ":" for a session made by Open or Attach alone.
    std::string server() const;
    // The host given to Open, "inbound" for an attached socket, later the serial of an
    // identified inbound recorder (set by the owner).
    const std::string& host() const { return host_; }
    void set_host(std::string host) { host_ = std::move(host); }
    const std::optional<std::string>& remote_address() const { return remote_address_; }
    bool logged_in_with_oauth() const { return logged_in_with_oauth_; }
    // The access token's expiry in epoch seconds; empty when unknown.
    std::optional<double> access_token_expiry() const { return access_token_expiry_; }
    const utils::Logger& logger() const { return logger_; }

    // Test seam: the clock (epoch seconds) used for token expiry; the system clock by default.
    void set_clock(std::function<double()> now) { now_ = std::move(now); }
    // Test seam: how every session makes its library handle; null (the default) makes a plain
    // ZqApi. Call tracing, when switched on, replaces whatever the factory made.
    using HandleFactory = std::function<std::unique_ptr<ZqApi>()>;
    static void set_handle_factory(HandleFactory factory);

    // The session registered under a descriptor, or null.
    static Quorlen* registered(int fd);
    // The number of registered sessions.
    static std::size_t registered_count();

  private:
    friend void ProcessZQAPISockets(const utils::Logger& logger);
    friend struct SessionRegistry;

    void create_handle(CallbackFn callback, CloseCallback on_close);
    void register_socket();
    void unregister_socket();
    bool oauth_login();
    bool refresh_oauth_token();
    template <class GetToken>
    bool present_token(GetToken&& get_token);
    void update_token_expiry(const nlohmann::json& token);
    std::shared_ptr<OAuthTokenHandler> tokens() const;

    utils::Logger logger_;
    std::shared_ptr<OAuthTokenHandler> tokens_;
    std::string server_address_;
    std::optional<int> server_port_;
    std::unique_ptr<ZqApi> handle_;
    // The handle's recorder reported its version: set by is_full_config_loaded, cleared with
    // each new handle and at clean-up.
    std::atomic<bool> full_config_loaded_{false};
    bool cleaning_up_ = false;  // the library's close may hand out callbacks that end here again
    int fd_ = -1;
    CloseCallback on_close_;
    std::string host_;
    std::optional<std::string> remote_address_;
    std::optional<double> access_token_expiry_;
    bool logged_in_with_oauth_ = false;
    bool registered_ = false;
    bool watching_write_ = false;
    // The handle's call count when the poll step last asked it for pending output.
    static constexpr std::uint64_t kNeverChecked = ~std::uint64_t{0};
    std::uint64_t write_checked_at_ = kNeverChecked;
    std::function<double()> now_;
    std::map<std::string, std::string> partial_maps_;
    std::map<int64_t, std::vector<std::string>> partial_logs_;
};

}  // namespace kestrane::zqapi
