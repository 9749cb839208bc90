#include "importerlibs/connection/config_events.hpp"

#include <chrono>
#include <ctime>

#include "zqapi/record.hpp"

namespace kestrane::importerlibs {

namespace ev = zqapi::events;

namespace {

std::int64_t callback_number(const ev::ZqapiEventPayload& payload) {
    const auto* v = std::get_if<std::int64_t>(&payload.value);
    return v ? *v : -1;
}

// Seconds a step took, on a monotonic clock.
class StepTimer {
  public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

// ------------------------------------------------------------------ configuration event

ConfigEvent::ConfigEvent(const ev::ZqapiEventPayload& payload, const utils::Logger& logger,
                         const ev::ZqapiEventReaderPtr& reader,
                         const ev::ZqapiEventWriterPtr& writer)
    : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {
    openingEvent_ = callback_number(payload) == kConfigSubtypeUpdate;
}

const ev::ZqapiEventClass& ConfigEvent::Class() {
    static const ev::ZqapiEventClass c = ev::ZqapiEventClass::Of<ConfigEvent>(
        "ConfigEvent", kConfigKind, std::nullopt, std::nullopt);
    return c;
}

ConfigEventReader* ConfigEvent::config_reader() const {
    return dynamic_cast<ConfigEventReader*>(reader_.get());
}

ConfigEventWriter* ConfigEvent::config_writer() const {
    return dynamic_cast<ConfigEventWriter*>(writer_.get());
}

std::optional<ev::EventBatchType> ConfigEvent::batch_type() const {
    auto* r = config_reader();
    if (r && r->has_received_full_or_partial_config()) return ev::EventBatchType::replace_last;
    return ev::EventBatchType::none;
}

void ConfigEvent::required_to_read_in_callback(const CallbackArgument&) {
    if (!openingEvent_ || reads_deferred_) return;
    if (auto* r = config_reader()) read_config_blob(*r);
}

void ConfigEvent::read_config_blob(ConfigEventReader& r) {
    r.cache_config_binary();
    if (std::string blob = r.take_config_binary(); !blob.empty()) config_blob_ = std::move(blob);
}

std::vector<rules::RuleActionPtr> ConfigEvent::setUp() {
    auto* r = config_reader();
    if (!openingEvent_ || !r) return {};
    utils::debug(logger_, "Config event set up, server={server_id}: {step}",
                 fmt::arg("server_id", eventPayload_.dbServerId),
                 fmt::arg("step", "received configuration"));
    r->set_received_config();
    if (r->defers_configuration_reads()) {
        reads_deferred_ = true;
        return {};
    }
    return read_recorder_configuration(*r);
}

void ConfigEvent::read_configuration() {
    auto* r = config_reader();
    if (!openingEvent_ || !r) return;
    auto more = read_recorder_configuration(*r);
    read_config_blob(*r);
    actions_.insert(actions_.end(), more.begin(), more.end());
}

std::vector<rules::RuleActionPtr> ConfigEvent::read_recorder_configuration(
    ConfigEventReader& reader) {
    std::vector<rules::RuleActionPtr> actions;
    ConfigEventReader* r = &reader;
    const std::int64_t server_id = eventPayload_.dbServerId;
    auto step = [&](const char* what) {
        utils::debug(logger_, "Config event set up, server={server_id}: {step}",
                     fmt::arg("server_id", server_id), fmt::arg("step", what));
    };
    step("default ownership name");
    r->set_default_ownership_guid();
    step("configuration data");
    config_data_ = r->get_config_data();

    step("serial ports");
    SerialPortChanges changes;
    try {
        changes = r->get_serial_port_ids_to_open_or_close_events();
    } catch (const std::exception&) {
        // The ports keep their rows until the next configuration reads them; the rest of the
        // configuration is still stored.
        utils::LogException("serial port lists of server " + std::to_string(server_id), logger_);
    }
    for (const auto& [port, kind] : changes.to_open)
        serial_ids_to_open_.insert(static_cast<std::int32_t>(port));
    for (const auto& [port, kind] : changes.to_close)
        serial_ids_to_close_.insert(static_cast<std::int32_t>(port));

    step("outbound connections");
    try {
        r->report_outbound_connections();
    } catch (const std::exception&) {
        // The proxy keeps the list it has; the configuration is still stored.
        utils::LogException("outbound connections of server " + std::to_string(server_id), logger_);
    }

    step("serial port events");
    const std::int64_t now_seconds =
        std::chrono::floor<std::chrono::seconds>(ev::now()).time_since_epoch().count();
    for (const auto& [port, kind] : changes.to_open) {
        // A port never listed has no row type to write.
        if (!kind) continue;
        try {
            zqapi::Record record = zqapi::Record::Make<::_ZQAPI_Payload>(
                {{"camera", zqapi::Value(port)},
                 {"time", zqapi::Value(now_seconds)},
                 {"type", zqapi::Value(static_cast<std::uint8_t>(*kind))}});
            ev::ZqapiEventPayload payload;
            payload.value = std::int64_t{1};
            payload.dbServerId = server_id;
            payload.zqapi_datalen = record.size();
            payload.zqapi_data = std::move(record);
            auto event = CreateZqapiEvent(ev::kSerialPortStatusKind, payload);
            if (!event) continue;
            event->forget_callback_data();
            event->gather_info_for_identifier();
            const auto& more = event->actions();
            actions.insert(actions.end(), more.begin(), more.end());
            serial_events_.push_back(std::move(event));
        } catch (const std::exception&) {
            utils::LogException("serial port event of port " + std::to_string(port) +
                                    " of server " + std::to_string(server_id),
                                logger_);
        }
    }

    step("failover and failback states");
    failover_state_ = r->get_failover_state();
    failback_state_ = r->get_failback_state();

    step("users and groups");
    auto users = r->get_zqapi_users_and_groups_in_failover_state(failover_state_);
    if (users)
        utils::debug(logger_, "Config event users, server={server_id}: {users}",
                     fmt::arg("server_id", server_id), fmt::arg("users", users->report().dump()));

    step("maps");
    uuids_of_known_maps_ = r->get_map_uuids();
    map_requester_ = r->map_requester();

    const bool secure = config_data_ && users && config_data_->secure_password_enabled == true;
    {
        std::lock_guard lock(mutex_);
        user_config_ = std::move(users);
        if (secure) do_config_event_save_ = false;
    }
    if (secure) {
        step("secure users configuration requested");
        r->request_secure_userconfig();
        r->set_last_config_setup(shared_from_this());
    }
    return actions;
}

void ConfigEvent::take_secure_users(std::string secure_config_binary,
                                    std::optional<UserConfigSnapshot> users_with_verifiers) {
    std::lock_guard lock(mutex_);
    secure_config_binary_ = std::move(secure_config_binary);
    if (users_with_verifiers) user_config_ = std::move(users_with_verifiers);
}

bool ConfigEvent::do_config_event_save() const {
    std::lock_guard lock(mutex_);
    return do_config_event_save_;
}

bool ConfigEvent::has_secure_config_binary() const {
    std::lock_guard lock(mutex_);
    return secure_config_binary_.has_value();
}

bool ConfigEvent::release_save() {
    std::optional<std::string> secure;
    std::optional<UserConfigSnapshot> users;
    {
        std::lock_guard lock(mutex_);
        do_config_event_save_ = true;
        if (saved_) return false;
        saved_ = true;
        secure = secure_config_binary_;
        users = user_config_;
    }
    run_or_unclaim(secure, users);
    return true;
}

std::optional<rules::EventRow> ConfigEvent::save() {
    std::optional<std::string> secure;
    std::optional<UserConfigSnapshot> users;
    {
        std::lock_guard lock(mutex_);
        if (!do_config_event_save_ || saved_) return std::nullopt;
        saved_ = true;
        secure = secure_config_binary_;
        users = user_config_;
    }
    run_or_unclaim(secure, users);
    return std::nullopt;
}

void ConfigEvent::run_or_unclaim(const std::optional<std::string>& secure_config_binary,
                                 const std::optional<UserConfigSnapshot>& user_config) {
    try {
        run_save(secure_config_binary, user_config);
    } catch (...) {
        // The write thread runs a failed save again (the database may be away): that run must
        // find the save unclaimed.
        std::lock_guard lock(mutex_);
        saved_ = false;
        throw;
    }
}

std::optional<UserConfigSnapshot> ConfigEvent::user_config() const {
    std::lock_guard lock(mutex_);
    return user_config_;
}

void ConfigEvent::run_save(const std::optional<std::string>& secure_config_binary,
                           const std::optional<UserConfigSnapshot>& user_config) {
    saveCalled_ = true;
    if (!openingEvent_) return;
    auto* w = config_writer();
    if (!w) return;
    timings_ = {{"save_config_data_time", 0.0},    {"save_server_config_time", 0.0},
                {"set_failback_state_time", 0.0},  {"set_failover_state_time", 0.0},
                {"process_user_config_time", 0.0}, {"saving_serial_events_time", 0.0}};
    if (config_data_) {
        StepTimer t;
        w->save_config_data(config_data_);
        timings_["save_config_data_time"] = t.seconds();
    }
    if (!serial_ids_to_close_.empty()) {
        StepTimer t;
        w->close_events_for_disabled_or_removed_serial_ports(serial_ids_to_close_,
                                                             eventReceivedTime_);
        timings_["close_events_for_disabled_or_removed_serial_ports_time"] = t.seconds();
    }
    {
        StepTimer t;
        for (const auto& e : serial_events_) e->save();
        timings_["saving_serial_events_time"] = t.seconds();
    }
    if (failover_state_) {
        StepTimer t;
        w->set_failover_state(*failover_state_);
        timings_["set_failover_state_time"] = t.seconds();
    }
    if (failback_state_) {
        StepTimer t;
        w->set_failback_state(*failback_state_);
        timings_["set_failback_state_time"] = t.seconds();
    }
    if (config_blob_) {
        StepTimer t;
        w->save_server_config(*config_blob_, secure_config_binary);
        timings_["save_server_config_time"] = t.seconds();
        if (map_requester_)
            map_requester_(
                std::set<std::string>(uuids_of_known_maps_.begin(), uuids_of_known_maps_.end()));
    }
    if (user_config) {
        StepTimer t;
        utils::debug(logger_, "Config event saves users, server={server_id}: {users}",
                     fmt::arg("server_id", eventPayload_.dbServerId),
                     fmt::arg("users", user_config->report().dump()));
        w->process_user_config(*user_config);
        timings_["process_user_config_time"] = t.seconds();
    }
    if (ev::VERBOSE_EVENT_LOGGING())
        utils::info(logger_, "Config Event time breakdown: {timings}",
                    fmt::arg("timings", nlohmann::json(timings_).dump()));
}

// ------------------------------------------------------------------ secure users

SecureUserConfigEvent::SecureUserConfigEvent(const ev::ZqapiEventPayload& payload,
                                             const utils::Logger& logger,
                                             const ev::ZqapiEventReaderPtr& reader,
                                             const ev::ZqapiEventWriterPtr& writer)
    : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {
    openingEvent_ = callback_number(payload) == 0;
}

const ev::ZqapiEventClass& SecureUserConfigEvent::Class() {
    static const ev::ZqapiEventClass c = ev::ZqapiEventClass::Of<SecureUserConfigEvent>(
        "SecureUserConfigEvent", kSecureUsersConfigKind, std::nullopt, std::nullopt);
    return c;
}

void SecureUserConfigEvent::required_to_read_in_callback(const CallbackArgument&) {
    auto* r = dynamic_cast<ConfigEventReader*>(reader_.get());
    if (!r) return;
    waiting_ = std::dynamic_pointer_cast<ConfigEvent>(r->last_config_setup());
    if (!waiting_) {
        utils::debug(logger_,
                     "Secure users configuration of server {server_id} ignored: no "
                     "configuration waits for it",
                     fmt::arg("server_id", eventPayload_.dbServerId));
        return;
    }
    if (!openingEvent_) return;
    std::string secure = r->get_secure_user_config();
    std::optional<UserConfigSnapshot> users = r->add_verifier_to_users(waiting_->user_config());
    waiting_->take_secure_users(std::move(secure), std::move(users));
}

std::optional<rules::EventRow> SecureUserConfigEvent::save() {
    saveCalled_ = true;
    if (openingEvent_ && waiting_ && waiting_->has_secure_config_binary()) waiting_->release_save();
    return std::nullopt;
}

// ------------------------------------------------------------------ configuration export

SettingsExportEvent::SettingsExportEvent(const ev::ZqapiEventPayload& payload,
                                         const utils::Logger& logger,
                                         const ev::ZqapiEventReaderPtr& reader,
                                         const ev::ZqapiEventWriterPtr& writer)
    : ReplaceLastBatchedMixin(Class(), payload, logger, reader, writer) {}

const ev::ZqapiEventClass& SettingsExportEvent::Class() {
    static const ev::ZqapiEventClass c = ev::ZqapiEventClass::Of<SettingsExportEvent>(
        "SettingsExportEvent", kSettingsExportKind, std::nullopt, std::nullopt);
    return c;
}

std::vector<rules::RuleActionPtr> SettingsExportEvent::setUp() {
    if (auto* r = dynamic_cast<ConfigEventReader*>(reader_.get())) {
        try {
            r->report_outbound_connections();
        } catch (const std::exception&) {
            utils::LogException(
                "outbound connections of server " + std::to_string(eventPayload_.dbServerId),
                logger_);
        }
    }
    return {};
}

std::optional<rules::EventRow> SettingsExportEvent::save() {
    saveCalled_ = true;
    return std::nullopt;
}

const std::vector<const ev::ZqapiEventClass*>& config_event_classes() {
    static const std::vector<const ev::ZqapiEventClass*> classes{
        &ConfigEvent::Class(), &SecureUserConfigEvent::Class(), &SettingsExportEvent::Class()};
    return classes;
}

}  // namespace kestrane::importerlibs
