// The recorder operations of a session beyond connecting and logging in: failover and failback
// reads and commands, configuration reads and the application of a stored configuration with
// its maps, and the software update request.
#include <cstring>

#include "zqapi/enums.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::zqapi {

namespace {

using ByteView = zqapi_binding::Bytes;
using zqapi_binding::Error;
using zqapi_binding::FSucceeded;
using zqapi_binding::RcExcept;

constexpr int32_t kAvailable = static_cast<int32_t>(ZQAPI_FailoverState::Available);
constexpr int32_t kSpareStandby = static_cast<int32_t>(ZQAPI_FailoverState::SpareStandby);
constexpr int32_t kProtectedStandby = static_cast<int32_t>(ZQAPI_FailoverState::ProtectedStandby);
constexpr int32_t kSpareLive = static_cast<int32_t>(ZQAPI_FailoverState::SpareLive);
constexpr int32_t kSparePinned = static_cast<int32_t>(ZQAPI_FailoverState::SparePinned);

ByteView bytes_of(const std::string& s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

std::optional<int32_t> Quorlen::get_failover_state() {
    if (!handle_) return std::nullopt;
    return handle_->GetFailoverState();
}

std::optional<int32_t> Quorlen::get_failback_state() {
    if (!handle_) return std::nullopt;
    return handle_->GetFailbackState();
}

bool Quorlen::is_full_config_loaded() {
    if (!handle_) {
        log("Full config is not loaded handle is unavailable.", "debug");
        return false;
    }
    if (handle_->GetServerVersion().empty()) {
        log("Full config is not loaded server version is unavailable.", "debug");
        return false;
    }
    log("Full config is loaded.", "debug");
    return true;
}

std::vector<int32_t> Quorlen::check_config_failover_compatibility(const std::string& live,
                                                                  const std::string& spare) {
    int32_t bits = 0;
    try {
        bits = ZqApi::CheckFailoverCompatibility(bytes_of(live), bytes_of(spare));
    } catch (const Error&) {
        return {};
    }
    std::vector<int32_t> out;
    for (const auto& m : EnumTraits<ZQAPI_FailoverCompatibilityWarnings>::Info().members()) {
        if (m.value != 0 && (bits & m.value) == m.value)
            out.push_back(static_cast<int32_t>(m.value));
    }
    return out;
}

std::string Quorlen::get_server_name() {
    if (!handle_) return {};
    return handle_->GetServerDescription();
}

bool Quorlen::set_server_name(const std::string& name) {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->SetServerDescription(name); });
}

std::string Quorlen::get_full_server_config() {
    if (!handle_ || !is_full_config_loaded()) return {};
    auto blob = handle_->GetServerSettingsEx();
    return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

bool Quorlen::make_spare() {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->SetFailoverState(kSpareStandby, ByteView{}); });
}

bool Quorlen::make_pinned_spare() {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->SetFailoverState(kSparePinned, ByteView{}); });
}

bool Quorlen::reset_pinned_spare(int64_t start, int64_t end) {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->ResetSpare(start, end); });
}

bool Quorlen::start_stop_failback_agent(const std::string& token, int64_t start, int64_t end,
                                        bool start_agent) {
    if (!handle_) return false;
    return FSucceeded([&] {
        if (start_agent) {
            handle_->StartFailbackAgent(start, end, token,
                                        static_cast<uint16_t>(DESIRED_FAILBACK_AGENT_PORT));
        } else {
            handle_->StopFailbackAgent();
        }
    });
}

bool Quorlen::start_stop_failback(const std::string& token, int port, const std::string& host,
                                  bool start_failback) {
    if (!handle_) return false;
    return FSucceeded([&] {
        if (start_failback) {
            handle_->BeginFailback(token, host, static_cast<uint16_t>(port));
        } else {
            handle_->StopFailback();
        }
    });
}

std::pair<std::string, std::string> Quorlen::get_config_export_args(
    const std::optional<ServerConfiguration>& configuration) {
    if (!configuration) return {};
    return {configuration->normal, configuration->secure};
}

bool Quorlen::make_available(const std::optional<ServerConfiguration>& configuration) {
    if (!handle_) return false;
    auto [normal, secure] = get_config_export_args(configuration);
    return FSucceeded(
        [&] { handle_->SetFailoverStateEx(kAvailable, bytes_of(normal), bytes_of(secure)); });
}

std::optional<bool> Quorlen::restore_factory_config() {
    if (!handle_) return std::nullopt;
    const int32_t state = handle_->GetFailoverState();
    int32_t target = 0;
    if (state == kSpareLive) {
        target = kSpareStandby;
    } else if (state == kAvailable) {
        target = kProtectedStandby;
    } else {
        return std::nullopt;
    }
    return FSucceeded([&] { handle_->SetFailoverState(target, ByteView{}); });
}

int32_t Quorlen::change_failover_state_with_config(const std::string& normal,
                                                   const std::string& secure) {
    if (!handle_) return -1;
    const int32_t state = handle_->GetFailoverState();
    int32_t target = 0;
    if (state == kSpareStandby) {
        target = kSpareLive;
    } else if (state == kProtectedStandby) {
        target = kAvailable;
    } else {
        return -1;
    }
    return RcExcept(
        [&] { handle_->SetFailoverStateEx(target, bytes_of(normal), bytes_of(secure)); });
}

int32_t Quorlen::push_maps(const std::map<std::string, std::string>& maps) {
    for (const auto& [guid, blob] : maps) {
        if (blob.empty() || !handle_) continue;
        // A map the library refuses is left out; the others still go.
        try {
            handle_->PutBinaryData(guid, bytes_of(blob));
            ++num_maps_being_pushed;
        } catch (const std::exception&) {
        }
    }
    return num_maps_being_pushed > 0 ? 0 : -1;
}

bool Quorlen::apply_config(const std::optional<ServerConfiguration>& configuration,
                           const std::map<std::string, std::string>& maps,
                           std::optional<bool> enhanced_auth, bool is_failover) {
    auto [normal, secure] = get_config_export_args(configuration);
    if (normal.empty()) return false;
    if (!enhanced_auth && !secure.empty()) return false;
    if (!handle_) return false;
    int32_t result = 0;
    if (is_failover) {
        result = change_failover_state_with_config(normal, secure);
    } else {
        result = RcExcept([&] { handle_->ImportServerSettings(bytes_of(normal)); });
        if (result == 0 && !secure.empty())
            result = RcExcept([&] { handle_->ImportServerSettings(bytes_of(secure)); });
    }
    // Maps of which none carries a blob push nothing: the imports' result stands then.
    bool any_map = false;
    for (const auto& [guid, blob] : maps) any_map = any_map || !blob.empty();
    if (result == 0 && any_map) result = push_maps(maps);
    return result == 0;
}

bool Quorlen::apply_software_update(const std::string& link, const std::string& hash,
                                    const std::string& version) {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->ServerUpdateRequest(link, hash, version); });
}

}  // namespace kestrane::zqapi
