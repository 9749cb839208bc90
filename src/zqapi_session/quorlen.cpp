#include "zqapi_session/quorlen.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>
#include <unordered_map>

#include "settings/environment.hpp"
#include "zqapi_session/call_tracing.hpp"
#include "zqapi_session/process_connections.hpp"

namespace kestrane::zqapi {

const double ZQAPI_SELECT_TIMEOUT = settings::env_double("_KN_ZQAPI_SELECT_TIMEOUT", 0.1);
const long long ZQAPI_DISCOVER_INTERVAL = settings::env_int("_KN_ZQAPI_DISCOVER_INTERVAL", 1800);
const int DESIRED_FAILBACK_AGENT_PORT =
    static_cast<int>(settings::env_int("_KN_FAILBACK_PROCESS_PORT", 28774));
const double LOG_ZQAPI_EVENT_TIME_THRESHHOLD =
    settings::env_double("_KN_LOG_ZQAPI_EVENT_TIME_THRESHHOLD", 0.1);

namespace {

struct ModuleState {
    bool loaded = false;
    std::string version;
    std::string unmanaged_ownership_name;
};

Quorlen::HandleFactory& Factory() {
    static Quorlen::HandleFactory f;
    return f;
}

ModuleState& Module() {
    static ModuleState m;
    return m;
}

double SystemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fixed 24-character local time form of ctime ("Tue Dec 29 08:42:14 2026").
std::string CtimeText(double epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64] = {};
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// A number of the token response: a JSON number, or a text holding one. Empty when absent.
std::optional<double> TokenNumber(const nlohmann::json& token, const char* key) {
    auto it = token.find(key);
    if (it == token.end() || it->is_null()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return std::stod(it->get<std::string>());
    throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
}

std::string ErrorText(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// The shared selector and the registry of sessions by descriptor.
struct SessionRegistry {
    int epfd = -1;
    WriteInterest mode = WriteInterest::WhilePending;
    std::unordered_map<int, Quorlen*> connections;
    std::vector<epoll_event> ready;  // the outermost poll step's, kept from step to step

    int selector() {
        if (epfd < 0) {
            epfd = ::epoll_create1(EPOLL_CLOEXEC);
            if (epfd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
        return epfd;
    }
    static uint32_t events_for(bool write) { return write ? INTERESTED_EVENTS : EPOLLIN; }
    // Watches `s` for writing, or stops doing so.
    static void watch_write(Quorlen& s, bool write) {
        epoll_event ev{};
        ev.events = events_for(write);
        ev.data.fd = s.fd_;
        if (::epoll_ctl(Registry().epfd, EPOLL_CTL_MOD, s.fd_, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        s.watching_write_ = write;
    }
    static SessionRegistry& Registry() {
        static SessionRegistry r;
        return r;
    }
};

namespace {
SessionRegistry& Registry() {
    return SessionRegistry::Registry();
}
}  // namespace

void load_session_module(const std::string& library_folder) {
    ModuleState& m = Module();
    if (m.loaded) return;
    zqapi_binding::InitApi(library_folder);
    m.version = ZqApi::GetVersion().value_or("");
    m.unmanaged_ownership_name = ZqApi::GetUnmanagedOwnershipName().value_or("");
    m.loaded = true;
}

const std::string& ZQAPI_VERSION() {
    return Module().version;
}

const std::string& UNMANAGED_OWNERHSHIP_NAME() {
    return Module().unmanaged_ownership_name;
}

void set_write_interest(WriteInterest mode) {
    Registry().mode = mode;
}

WriteInterest write_interest() {
    return Registry().mode;
}

void close_socket_selector() {
    SessionRegistry& r = Registry();
    if (r.epfd >= 0) ::close(r.epfd);
    r.epfd = -1;
}

namespace {
std::atomic<std::uint64_t> g_poll_steps{0};
}  // namespace

std::uint64_t poll_step_number() {
    return g_poll_steps.load(std::memory_order_relaxed);
}

void ProcessZQAPISockets(const utils::Logger& logger) {
    g_poll_steps.fetch_add(1, std::memory_order_relaxed);
    // A callback may enter the poll step again: only the outermost step uses the kept buffer.
    static thread_local int depth = 0;
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } in_step;
    try {
        SessionRegistry& r = Registry();
        int ep = r.selector();
        // Write readiness follows the library's pending output, looked at before each wait. The
        // library changes that only inside a call on the handle, so a session whose handle has
        // had no call since it was last asked keeps its answer and is not asked again: an idle
        // fleet costs the step a look at a counter per session, not a library call.
        for (const auto& [fd, s] : r.connections) {
            bool want = true;
            if (r.mode != WriteInterest::ForLife) {
                if (!s->handle_) {
                    want = false;
                } else {
                    if (s->handle_->CallCount() == s->write_checked_at_) continue;
                    want = s->handle_->IsWriting() != 0;
                    s->write_checked_at_ = s->handle_->CallCount();
                }
            }
            if (want == s->watching_write_) continue;
            // One socket the selector will not change must not hold up every other session.
            try {
                SessionRegistry::watch_write(*s, want);
            } catch (const std::exception& e) {
                utils::error(logger, "selector modify failed for {fd} and {server}, {e}",
                             fmt::arg("fd", s->fd_), fmt::arg("server", s->server()),
                             fmt::arg("e", e.what()));
            }
        }

        std::vector<epoll_event> nested;
        std::vector<epoll_event>& ready = depth == 1 ? r.ready : nested;
        ready.resize(std::clamp<size_t>(r.connections.size(), 1, 4096));
        int timeout_ms = static_cast<int>(std::ceil(std::max(0.0, ZQAPI_SELECT_TIMEOUT) * 1000));
        int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) return;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            uint32_t ev = ready[i].events;
            Quorlen* s = Quorlen::registered(fd);
            if (!s) {
                utils::error(logger, "ProcessZQAPISockets: object not in connections for {fd}",
                             fmt::arg("fd", fd));
                continue;
            }
            s->Select(0);
            // A callback may have closed this session (or another one) meanwhile.
            if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) &&
                Quorlen::registered(fd) == s && s->handle_) {
                try {
                    s->handle_->Recv();
                } catch (const zqapi_binding::Error&) {
                    utils::debug(logger, "Recv failed for {server} {fd}",
                                 fmt::arg("server", s->server()), fmt::arg("fd", fd));
                    s->handle_close();
                }
            }
            if ((ev & EPOLLOUT) && Quorlen::registered(fd) == s && s->handle_) {
                try {
                    s->handle_->Send();
                } catch (const zqapi_binding::Error&) {
                    utils::debug(logger, "Send failed for {server}, {fd}",
                                 fmt::arg("server", s->server()), fmt::arg("fd", fd));
                    s->handle_close();
                }
            }
        }
    } catch (...) {
        utils::error(logger, "Caught exception: {stack}",
                     fmt::arg("stack", utils::describe_exception(std::current_exception())));
    }
}

// ---- Quorlen ----------------------------------------------------------------------------------

Quorlen::Quorlen(utils::Logger logger, std::shared_ptr<OAuthTokenHandler> tokens)
    : logger_(std::move(logger)), tokens_(std::move(tokens)), now_(SystemNow) {}

Quorlen::~Quorlen() {
    try {
        CleanUp();
    } catch (...) {
        utils::LogException("Quorlen clean-up", logger_);
    }
}

std::string Quorlen::server() const {
    return server_address_ + ":" + (server_port_ ? std::to_string(*server_port_) : "");
}

std::shared_ptr<OAuthTokenHandler> Quorlen::tokens() const {
    return tokens_ ? tokens_ : oauth_token_handler();
}

Quorlen* Quorlen::registered(int fd) {
    auto& c = Registry().connections;
    auto it = c.find(fd);
    return it == c.end() ? nullptr : it->second;
}

void Quorlen::set_handle_factory(HandleFactory factory) {
    Factory() = std::move(factory);
}

std::size_t Quorlen::registered_count() {
    return Registry().connections.size();
}

void Quorlen::log(const std::string& message, const std::string& level) const {
    if (!logger_) return;
    if (level == "warn" || level == "warning")
        utils::warning(logger_, "{message}", fmt::arg("message", message));
    else if (level == "debug")
        utils::debug(logger_, "{message}", fmt::arg("message", message));
    else
        utils::info(logger_, "{message}", fmt::arg("message", message));
}

void Quorlen::create_handle(CallbackFn callback, CloseCallback on_close) {
    utils::LogScope scope(logger_, "Quorlen", "_create_zqapi_handle");
    if (handle_) CleanUp();
    if (!Module().loaded) load_session_module(settings::site_root().string());
    on_close_ = std::move(on_close);
    handle_ = Factory() ? Factory()() : std::make_unique<ZqApi>();
    full_config_loaded_ = false;
    if (!handle_) throw std::runtime_error("zqAPI initialization failed");
    nlohmann::json options;
    try {
        options = utils::LOGGER_FACTORY().get_advanced_options();
    } catch (const std::logic_error&) {
        options = nlohmann::json::object();  // logging not set up: no tracing
    }
    if (options.is_object() && options.value("is_zqapi_active", false)) {
        std::vector<std::string> allowlist = default_zqapi_allowlist();
        auto it = options.find("zqapi_server_description_allowlist");
        if (it != options.end() && it->is_array()) {
            allowlist.clear();
            for (const auto& p : *it)
                if (p.is_string()) allowlist.push_back(p.get<std::string>());
        }
        monkey_patch_zqapi_functions(handle_, allowlist);
    }
    handle_->SetCallback(std::move(callback));
    handle_->SetDiscoverInterval(ZQAPI_DISCOVER_INTERVAL);
}

void Quorlen::register_socket() {
    utils::LogScope scope(logger_, "Quorlen", "_register_socket");
    try {
        SessionRegistry& r = Registry();
        bool write = r.mode == WriteInterest::ForLife;
        epoll_event ev{};
        ev.events = SessionRegistry::events_for(write);
        ev.data.fd = fd_;
        if (::epoll_ctl(r.selector(), EPOLL_CTL_ADD, fd_, &ev) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        r.connections[fd_] = this;
        registered_ = true;
        watching_write_ = write;
        write_checked_at_ = kNeverChecked;
        utils::debug(logger_, "selector register succeeded for {fd} and {server}",
                     fmt::arg("fd", fd_), fmt::arg("server", server()));
    } catch (const std::exception& e) {
        utils::error(logger_, "selector register failed for {fd} and {server}, {e}",
                     fmt::arg("fd", fd_), fmt::arg("server", server()), fmt::arg("e", e.what()));
    }
}

void Quorlen::unregister_socket() {
    if (!registered_) return;
    utils::LogScope scope(logger_, "Quorlen", "_unregister_socket");
    SessionRegistry& r = Registry();
    // Out of the registry whatever the selector says: the poll step must never reach a session
    // that has gone.
    auto it = r.connections.find(fd_);
    if (it != r.connections.end() && it->second == this) r.connections.erase(it);
    registered_ = false;
    watching_write_ = false;
    try {
        if (r.epfd < 0 || ::epoll_ctl(r.epfd, EPOLL_CTL_DEL, fd_, nullptr) != 0)
            throw std::system_error(r.epfd < 0 ? EBADF : errno, std::generic_category(),
                                    "epoll_ctl");
        utils::debug(logger_, "selector unregister succeeded for {fd} and {server}",
                     fmt::arg("fd", fd_), fmt::arg("server", server()));
    } catch (const std::exception& e) {
        utils::error(logger_, "selector unregister failed for {fd} and {server}, {e}",
                     fmt::arg("fd", fd_), fmt::arg("server", server()), fmt::arg("e", e.what()));
    }
}

bool Quorlen::Open(const std::string& host, uint16_t port, CallbackFn callback,
                   CloseCallback on_close) {
    utils::LogScope scope(logger_, "Quorlen", "Open");
    create_handle(std::move(callback), std::move(on_close));
    host_ = host;
    remote_address_ = host;
    try {
        handle_->Open(host, port);
    } catch (const zqapi_binding::Error&) {
        utils::warning(logger_, "ZQAPI_Open() failed: {host}", fmt::arg("host", host));
        return false;
    }
    handle_->SetNonBlocking(1);
    int fd = handle_->GetSocket();
    if (fd < 0) {
        fd_ = -1;
        utils::warning(logger_, "ZQAPI_GetSocket() failed: {host}", fmt::arg("host", host));
        return false;
    }
    fd_ = fd;
    register_socket();
    return true;
}

ZqApi* Quorlen::Attach(const SocketInfo& socket_info, CallbackFn callback, CloseCallback on_close) {
    if (socket_info.peer) remote_address_ = socket_info.peer->first;
    int fd = socket_info.fd;
    create_handle(std::move(callback), std::move(on_close));
    host_ = "inbound";
    handle_->SetNonBlocking(1);
    try {
        handle_->SetSocket(fd);
    } catch (const zqapi_binding::Error&) {
        utils::warning(logger_, "ZQAPI_SetSocket failed for socket {fd}", fmt::arg("fd", fd));
        return nullptr;
    }
    fd_ = fd;
    register_socket();
    return handle_.get();
}

ZqApi* Quorlen::Init(const std::string& host, uint16_t port, const std::string& user,
                     const std::string& password, bool use_oauth, CallbackFn callback,
                     CloseCallback on_close) {
    server_address_ = host;
    server_port_ = port;
    utils::debug(logger_, "Initializing Quorlen object for {serverAddress}:{serverPort}",
                 fmt::arg("serverAddress", host), fmt::arg("serverPort", port));
    if (!Open(host, port, std::move(callback), std::move(on_close))) return nullptr;
    if (use_oauth) {
        if (!oauth_login()) {
            utils::warning(logger_, "ZQAPI OAuth login failed: {host}", fmt::arg("host", host));
            return nullptr;
        }
    } else {
        try {
            handle_->Login(user, password);
        } catch (const zqapi_binding::Error&) {
            utils::warning(logger_, "ZQAPI_Login() failed: {host}", fmt::arg("host", host));
            return nullptr;
        }
    }
    return handle_.get();
}

void Quorlen::update_token_expiry(const nlohmann::json& token) {
    std::optional<double> at = TokenNumber(token, "expires_at");
    std::optional<double> in = TokenNumber(token, "expires_in");
    if (at && *at != 0) {
        access_token_expiry_ = *at;
        utils::debug(logger_, "OAuth access token for {server} expires at {expires_at}",
                     fmt::arg("server", server()), fmt::arg("expires_at", CtimeText(*at)));
    } else if (in && *in != 0) {
        long long seconds = static_cast<long long>(*in);
        access_token_expiry_ = now_() + static_cast<double>(seconds);
        utils::debug(logger_,
                     "OAuth access token for {server} expires in {expires_in} seconds (at "
                     "{expires_at})",
                     fmt::arg("server", server()), fmt::arg("expires_in", seconds),
                     fmt::arg("expires_at", CtimeText(*access_token_expiry_)));
    } else {
        utils::warning(logger_, "No expiration time provided for OAuth access token for {server}",
                       fmt::arg("server", server()));
        access_token_expiry_.reset();
    }
}

namespace {

// What the two token paths (login and refresh) say differently.
struct TokenStep {
    const char* start;
    const char* error;
    const char* no_token;
    const char* library_failed;
    const char* exception;
};

constexpr TokenStep kLoginStep{
    "Generating OAuth client credentials token for zqAPI login",
    "Failed to get OAuth access token for {server}: {error}",
    "No access token received from OAuth provider for {server}",
    "ZQAPI_LoginOAuth() failed for {server}: zqapi error {zqapi_error_code}",
    "Exception during OAuth login for {server}: {error}"};

constexpr TokenStep kRefreshStep{
    "Getting new OAuth access token using client credentials flow",
    "Failed to refresh OAuth access token for {server}: {error}",
    "No access token received during token refresh for {server}",
    "ZQAPI_OAuthRefresh() failed during token refresh for {server}: zqapi error "
    "{zqapi_error_code}",
    "Exception during OAuth access token refresh for {server}: {error}"};

// Gets a token with `get_token` and hands it to the library with `present`; true on success.
// Never throws.
template <class GetToken, class Present>
bool RunTokenStep(const TokenStep& step, const utils::Logger& logger, const std::string& server,
                  GetToken&& get_token, const std::function<void(const nlohmann::json&)>& expiry,
                  Present&& present) {
    try {
        utils::debug(logger, step.start);
        nlohmann::json token = get_token();
        if (!token.is_object()) throw std::runtime_error("token response is not an object");
        if (token.contains("error")) {
            utils::error(logger, step.error, fmt::arg("server", server),
                         fmt::arg("error", ErrorText(token["error"])));
            return false;
        }
        auto at = token.find("access_token");
        if (at == token.end() || !at->is_string() || at->get<std::string>().empty()) {
            utils::error(logger, step.no_token, fmt::arg("server", server));
            return false;
        }
        // A malformed expiry fails the step before the recorder sees the token.
        TokenNumber(token, "expires_at");
        TokenNumber(token, "expires_in");
        int32_t rc = zqapi_binding::RcExcept([&] { present(token.dump()); });
        if (rc != 0) {
            utils::error(logger, step.library_failed, fmt::arg("server", server),
                         fmt::arg("zqapi_error_code", rc));
            return false;
        }
        // Only a token the recorder took moves the expiry: after a refused refresh the old
        // expiry stands, so the next upkeep tries again instead of trusting the refused token.
        expiry(token);
        return true;
    } catch (const std::exception& e) {
        utils::error(logger, step.exception, fmt::arg("server", server),
                     fmt::arg("error", e.what()));
        return false;
    }
}

}  // namespace

bool Quorlen::oauth_login() {
    if (!handle_) return false;
    auto source = tokens();
    bool ok = RunTokenStep(
        kLoginStep, logger_, server(), [&] { return source->get_client_credentials_token(); },
        [this](const nlohmann::json& t) { update_token_expiry(t); },
        [this](const std::string& text) { handle_->LoginOAuth(std::string(IDP_NAME), text); });
    if (!ok) return false;
    logged_in_with_oauth_ = true;
    utils::info(logger_, "Logging into {server} using OAuth", fmt::arg("server", server()));
    return true;
}

bool Quorlen::refresh_oauth_token() {
    if (!handle_) {
        utils::error(logger_, kRefreshStep.exception, fmt::arg("server", server()),
                     fmt::arg("error", "no library handle"));
        return false;
    }
    auto source = tokens();
    return present_token([&] { return source->get_client_credentials_token(); });
}

bool Quorlen::present_refreshed_oauth_token(const nlohmann::json& token) {
    if (!handle_) {
        utils::error(logger_, kRefreshStep.exception, fmt::arg("server", server()),
                     fmt::arg("error", "no library handle"));
        return false;
    }
    return present_token([&] { return token; });
}

template <class GetToken>
bool Quorlen::present_token(GetToken&& get_token) {
    bool ok = RunTokenStep(
        kRefreshStep, logger_, server(), std::forward<GetToken>(get_token),
        [this](const nlohmann::json& t) { update_token_expiry(t); },
        [this](const std::string& text) { handle_->OAuthRefresh(text); });
    if (ok)
        utils::info(logger_, "Successfully refreshed OAuth access token for {server}",
                    fmt::arg("server", server()));
    return ok;
}

std::optional<bool> Quorlen::is_access_token_expired(double buffer_seconds) const {
    if (!access_token_expiry_) return std::nullopt;
    return now_() >= *access_token_expiry_ - buffer_seconds;
}

bool Quorlen::ensure_valid_oauth_token(double buffer_seconds) {
    std::optional<bool> expired = is_access_token_expired(buffer_seconds);
    if (!expired) {
        utils::warning(logger_,
                       "OAuth access token expiration time unknown for {server}, getting new token",
                       fmt::arg("server", server()));
        return refresh_oauth_token();
    }
    if (*expired) {
        utils::debug(logger_,
                     "OAuth access token for {server} is expired or about to expire, getting new "
                     "token",
                     fmt::arg("server", server()));
        return refresh_oauth_token();
    }
    utils::debug(logger_, "OAuth access token for {server} is still valid",
                 fmt::arg("server", server()));
    return true;
}

void Quorlen::handle_close() {
    utils::LogScope scope(logger_, "Quorlen", "handle_close");
    if (on_close_) {
        CloseCallback cb = std::move(on_close_);
        on_close_ = nullptr;
        cb();
    }
    CleanUp();
}

void Quorlen::CleanUp() {
    if (!handle_ || cleaning_up_) return;
    utils::LogScope scope(logger_, "Quorlen", "CleanUp");
    unregister_socket();
    logged_in_with_oauth_ = false;
    cleaning_up_ = true;
    try {
        handle_->Close();
    } catch (const std::exception&) {
        // A connection that will not close cleanly is released all the same.
    }
    cleaning_up_ = false;
    handle_.reset();
    full_config_loaded_ = false;
    fd_ = -1;
    utils::debug(logger_, "Cleared zqAPI handle for {server}", fmt::arg("server", server()));
}

int32_t Quorlen::Select(uint32_t timeout) {
    if (!handle_) return -1;
    return handle_->Select(timeout);
}

std::pair<std::optional<std::string>, std::optional<int>> Quorlen::get_remote_address() {
    if (remote_address_) return {remote_address_, std::nullopt};
    if (fd_ < 0) return {std::nullopt, std::nullopt};
    for (const ProcessConnection& c : own_process_connections()) {
        if (c.fd != fd_ || c.status != "ESTABLISHED" || !c.remote_address || !c.remote_port ||
            *c.remote_address == "127.0.0.1")
            continue;
        remote_address_ = c.remote_address;
        return {c.remote_address, c.remote_port};
    }
    return {std::nullopt, std::nullopt};
}

}  // namespace kestrane::zqapi
