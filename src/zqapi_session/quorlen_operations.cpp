// The recorder operations of a session beyond connecting and logging in: failover and failback
// reads and commands, configuration reads and the application of a stored configuration with
// its maps, and the software update request.
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "zqapi/enums.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::zqapi {

namespace {

using ByteView = zqapi_binding::Bytes;
using zqapi_binding::Error;
using zqapi_binding::FSucceeded;
using zqapi_binding::RcExcept;

// The library calls below take and return failover states as plain int32_t, so the enumerators are
// converted once here and then compared and passed as numbers.
constexpr int32_t kAvailable = static_cast<int32_t>(ZQAPI_FailoverState::Available);
constexpr int32_t kSpareStandby = static_cast<int32_t>(ZQAPI_FailoverState::SpareStandby);
constexpr int32_t kProtectedStandby = static_cast<int32_t>(ZQAPI_FailoverState::ProtectedStandby);
constexpr int32_t kSpareLive = static_cast<int32_t>(ZQAPI_FailoverState::SpareLive);
constexpr int32_t kSparePinned = static_cast<int32_t>(ZQAPI_FailoverState::SparePinned);

// The length is passed explicitly, so a blob with zero bytes inside keeps its full size. Callers
// in this file pass strings that stay alive until the library call has returned.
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

bool Quorlen::is_full_config_loaded(std::string* version_read) {
    if (!handle_) {
        log("Full config is not loaded handle is unavailable.", "debug");
        return false;
    }
    // Only the call that gets the first non-empty answer writes *version_read. Later calls on the
    // same handle return true and leave it untouched, so a caller must be ready to find its string
    // still empty and ask for the version itself.
    if (!full_config_loaded_.load()) {
        std::string version = handle_->GetServerVersion();
        if (version.empty()) {
            log("Full config is not loaded server version is unavailable.", "debug");
            return false;
        }
        // Set only after a non-empty answer. An empty version, or an Error from the call above,
        // leaves the flag false and the next call asks the recorder again.
        full_config_loaded_ = true;
        if (version_read) *version_read = std::move(version);
    }
    log("Full config is loaded.", "debug");
    return true;
}

std::vector<int32_t> Quorlen::check_config_failover_compatibility(const std::string& live,
                                                                  const std::string& spare) {
    // A failed comparison and a pair without warnings both come out as an empty list here; use the
    // try_ form where the difference matters.
    return try_check_config_failover_compatibility(live, spare).value_or(std::vector<int32_t>{});
}

std::optional<std::vector<int32_t>> Quorlen::try_check_config_failover_compatibility(
    const std::string& live, const std::string& spare) {
    int32_t bits = 0;
    try {
        bits = ZqApi::CheckFailoverCompatibility(bytes_of(live), bytes_of(spare));
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<int32_t> out;
    for (const auto& m : EnumTraits<ZQAPI_FailoverCompatibilityWarnings>::Info().members()) {
        // A member is reported when all of its bits are set: with members 1, 2 and 4, a result of
        // 5 gives {1, 4}. A member of value 0 would match every result, so it is skipped; bits
        // that no member names are dropped.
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
    // The settings are read only once the recorder has reported a version, so an empty string can
    // also mean "not loaded yet", not just "no handle".
    if (!handle_ || !is_full_config_loaded()) return {};
    auto blob = handle_->GetServerSettingsEx();
    return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

bool Quorlen::make_spare() {
    if (!handle_) return false;
    // The empty view means that the state change carries no configuration. The current state is
    // not read first: the request goes out from any state and the library decides.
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
        // The token and the time range matter only for starting; a stop ignores them.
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
            // The library takes the host before the port, the reverse of this method's parameters.
            // The port must already lie within 0 to 65535, because the cast keeps only the low 16
            // bits.
            handle_->BeginFailback(token, host, static_cast<uint16_t>(port));
        } else {
            handle_->StopFailback();
        }
    });
}

std::pair<std::string, std::string> Quorlen::get_config_export_args(
    const std::optional<ServerConfiguration>& configuration) {
    // No configuration gives the same pair as one with two empty blobs. apply_config rejects that
    // pair for its empty normal blob, while make_available passes it on to the library.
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
    // This read stands outside FSucceeded, so its Error reaches the caller; only a refused state
    // change becomes false.
    const int32_t state = handle_->GetFailoverState();
    int32_t target = 0;
    if (state == kSpareLive) {
        target = kSpareStandby;
    } else if (state == kAvailable) {
        target = kProtectedStandby;
    } else {
        // Nothing was sent: the empty result keeps "not in a state to go back from" apart from
        // false, which means the library refused the change.
        return std::nullopt;
    }
    return FSucceeded([&] { handle_->SetFailoverState(target, ByteView{}); });
}

int32_t Quorlen::change_failover_state_with_config(const std::string& normal,
                                                   const std::string& secure) {
    if (!handle_) return -1;
    // The mirror image of restore_factory_config: standby states go live here, live states go back
    // to standby there. A change to either mapping needs the matching change in the other.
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
        // The handle is tested again for each map, so a session that loses it midway skips the
        // remaining maps instead of using a null handle.
        if (blob.empty() || !handle_) continue;
        // A map the library refuses is left out; the others still go.
        try {
            handle_->PutBinaryData(guid, bytes_of(blob));
            // Counted only after the call has returned without throwing, so a refused map never
            // waits for a confirmation.
            ++num_maps_being_pushed;
        } catch (const std::exception&) {
        }
    }
    // The count also covers pushes accepted by earlier calls: with one of those still unconfirmed,
    // the result is 0 even if this call pushed nothing.
    return num_maps_being_pushed > 0 ? 0 : -1;
}

bool Quorlen::apply_config(const std::optional<ServerConfiguration>& configuration,
                           const std::map<std::string, std::string>& maps,
                           std::optional<bool> enhanced_auth, bool is_failover) {
    auto [normal, secure] = get_config_export_args(configuration);
    // All three refusals come before the first library call, so a rejected configuration leaves
    // the recorder as it was.
    if (normal.empty()) return false;
    // Only whether enhanced_auth is known counts here: true and false both let a secure blob
    // through.
    if (!enhanced_auth && !secure.empty()) return false;
    if (!handle_) return false;
    int32_t result = 0;
    // A failover hands over both blobs in one state change. Otherwise they are separate imports,
    // and the secure blob goes only after the normal one was accepted.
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
    // Maps follow only a configuration that the recorder accepted. From here on, the result is
    // that of push_maps.
    if (result == 0 && any_map) result = push_maps(maps);
    return result == 0;
}

bool Quorlen::apply_software_update(const std::string& link, const std::string& hash,
                                    const std::string& version) {
    if (!handle_) return false;
    return FSucceeded([&] { handle_->ServerUpdateRequest(link, hash, version); });
}

std::string Quorlen::get_secure_user_config() {
    if (!handle_) return {};
    // Unlike get_full_server_config, this does not wait for the configuration to be loaded, and a
    // library Error reaches the caller.
    auto blob = handle_->ExportSecureUsersConfig();
    return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

void Quorlen::request_secure_userconfig() {
    if (handle_) handle_->RequestSecureUsersConfig();
}

std::optional<Record> Quorlen::get_second_reviewer() {
    if (!handle_) return std::nullopt;
    try {
        return handle_->GetSecondReviewerInfo();
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool Quorlen::authenticate_second_reviewer(const std::string& first, const std::string& second) {
    if (!handle_) return false;
    const int32_t code = RcExcept([&] { handle_->SecondReviewerAuthenticate(first, second); });
    log("Call to authenticate second reviewer result : " + std::to_string(code));
    return code == 0;
}

namespace {
// The source is built on first use, so it can be set or read during static initialisation of other
// units. It returns a reference so that the setter can replace the stored function.
Quorlen::OwnershipNameSource& ownership_names() {
    static Quorlen::OwnershipNameSource source;
    return source;
}
}  // namespace

void Quorlen::set_ownership_name_source(OwnershipNameSource source) {
    ownership_names() = std::move(source);
}

bool Quorlen::migrate_system_to_secure_passwords(std::optional<int64_t> group_id,
                                                 const std::string& first_reviewer,
                                                 const std::string& second_reviewer) {
    // Both values must be present. With only one of them, the call goes on to the migration and
    // that value is not used.
    if (!first_reviewer.empty() && !second_reviewer.empty()) {
        log("Authenticating second reviewer");
        return authenticate_second_reviewer(first_reviewer, second_reviewer);
    }
    if (!handle_ || !ownership_names()) return false;
    const std::string group_owner = ownership_names()(group_id);
    (void)handle_->SetOwnershipNameIfChanged(group_owner);
    // The code is kept rather than returned at once, so that the plain ownership name is given
    // back after a failed migration too.
    const int32_t code = RcExcept([&] { handle_->MigrateSystemToSecurePasswords(); });
    // The session may have lost its handle during the migration; there is then no recorder left to
    // give the plain name to.
    if (!handle_) return false;
    const std::string plain_owner = ownership_names()(std::nullopt);
    (void)handle_->SetOwnershipNameIfChanged(plain_owner);
    log("Enable enhanced auth result : " + std::to_string(code));
    return code == 0;
}

std::vector<std::string> Quorlen::get_map_guids() {
    std::vector<std::string> out;
    if (!handle_) return out;
    const auto map_bit = static_cast<uint64_t>(ZQAPI_GroupFlags::Map);
    const std::size_t roots = handle_->NumGroups();
    for (std::size_t index = 0; index < roots; ++index) {
        // Each root gets its own stack. The last child pushed is visited first: root 1 with
        // children 2 and 3 is walked as 1, 3, then everything below 3, then 2. No visited ids are
        // kept, so the walk relies on the groups forming a tree.
        std::vector<uint32_t> stack{handle_->GetGroupId(index)};
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            std::optional<Record> group;
            try {
                group = handle_->GetGroupInfo(id);
            } catch (const Error&) {
                continue;
            }
            // Children are pushed before the flag is tested, so maps below a group that is not
            // itself a map are still found.
            const Value children = group->Get("children");
            if (children.is_array()) {
                const auto& list = children.AsArray();
                for (std::size_t i = 0; i < list.size(); ++i)
                    stack.push_back(
                        static_cast<uint32_t>(list.At(static_cast<std::ptrdiff_t>(i)).AsUInt()));
            }
            if (group->Get("flags").AsUInt() & map_bit) {
                const Value guid = group->Get("guid");
                out.push_back(guid.is_text() ? guid.AsText() : guid.Text());
            }
        }
    }
    return out;
}

void Quorlen::request_maps(const std::set<std::string>& known) {
    if (!handle_) return;
    for (const auto& guid : get_map_guids()) {
        // Only guids in `known` are requested, so the default empty set asks for nothing. Skipping
        // a map already being collected keeps its chunks from being reset and the map from being
        // sent twice.
        if (!known.count(guid) || partial_maps_.count(guid)) continue;
        // The empty string marks the map as requested, which update_get_map_data needs before it
        // accepts chunks. A refused request leaves no mark, so a later call can try again.
        if (FSucceeded([&] { handle_->GetBinaryData(guid); })) partial_maps_[guid] = std::string();
    }
}

std::optional<std::string> Quorlen::update_get_map_data(const std::string& guid,
                                                        const std::string& data) {
    auto it = partial_maps_.find(guid);
    if (!data.empty()) {
        if (it == partial_maps_.end())
            throw std::logic_error("map data for a map that was not requested: " + guid);
        // For a requested map, the chunks "ab", "cd" and "" return nothing, nothing and then
        // "abcd".
        it->second += data;
        return std::nullopt;
    }
    // An end chunk without a collection is ignored, whereas a data chunk without one throws. A
    // requested map that ends at once gives a present but empty string.
    if (it == partial_maps_.end()) return std::nullopt;
    std::string whole = std::move(it->second);
    partial_maps_.erase(it);
    return whole;
}

namespace {

std::string log_date_text(int64_t epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    const std::time_t now = std::time(nullptr);
    std::tm now_tm{};
    localtime_r(&now, &now_tm);
    char offset[8] = {};
    // The offset is taken from the present moment, not from the entry's time, so every line
    // formatted under the same offset carries the same suffix.
    std::strftime(offset, sizeof offset, "%z", &now_tm);
    return std::string(date) + " (GMT" + offset + ")";
}

std::string text_member(const Record& r, const char* name) {
    const Value v = r.Get(name);
    // A value that is not text counts as empty, so the line keeps its separators and the entry is
    // not lost.
    return v.is_text() ? v.AsText() : std::string();
}

}  // namespace

std::optional<std::vector<std::string>> Quorlen::update_get_log_data(
    int64_t server_id, const std::optional<Record>& entry, const std::string& log_type) {
    // Stays empty for the end entry and for an unknown audit type or level; all of these take the
    // finishing path below.
    std::optional<std::string> line;
    if (entry) {
        // The status has two meanings: in audit entries it is the outcome or switch position of
        // the action, in system entries it is the log level.
        const int64_t status = entry->Get("status").AsInt();
        const std::string date = log_date_text(entry->Get("time").AsInt());
        const std::string data1 = text_member(*entry, "data1");
        const std::string data2 = text_member(*entry, "data2");
        if (log_type == "audit") {
            const auto* type =
                EnumTraits<ZQAPI_AuditType>::Info().FindValue(entry->Get("auditType").AsInt());
            if (type) {
                const std::string name = type->name;
                std::string last;
                if (name == "Login") {
                    last = status == 0 ? "" : "Failed";
                } else if (name == "SoftTrigger") {
                    last = status == 1 ? "Enabled" : "Disabled";
                } else if (name == "SaveImage" || name == "CopyToClipboard" ||
                           name == "PrintImage") {
                    last = std::to_string(entry->Get("start").AsInt());
                }
                // The space before the last part is always written: a failed login ends in "Login
                // Failed", a successful one in "Login " with nothing after it.
                line = date + " " + data1 + " " + data2 + " " + name + " " + last + "\n";
            }
        } else if (const auto* level = EnumTraits<ZQAPI_LogLevel>::Info().FindValue(status)) {
            line = date + " " + data1 + " " + level->name + " " + data2 + "\n";
        }
    }
    if (line) {
        // Lines are kept per server_id, so entries of different ids never mix.
        partial_logs_[server_id].push_back(std::move(*line));
        return std::nullopt;
    }
    auto it = partial_logs_.find(server_id);
    if (it == partial_logs_.end() || it->second.empty()) {
        if (it != partial_logs_.end()) partial_logs_.erase(it);
        // This marker has no line break at its end, unlike the collected lines.
        return std::vector<std::string>{"empty"};
    }
    // The lines are moved out before the erase destroys their entry; the next entry for this
    // server_id then starts a new collection.
    std::vector<std::string> lines = std::move(it->second);
    partial_logs_.erase(it);
    return lines;
}

}  // namespace kestrane::zqapi
