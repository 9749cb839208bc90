// The configuration event and the secure-users event of a recorder: what a configuration change
// carries into the database (the configuration snapshot, the serial ports whose disconnection
// opens or closes, the failover and failback states, the stored configuration blobs, the
// recorder's users), and how a recorder with secure passwords holds the save back until its
// secure users configuration has arrived.
//
// Threads: both events are built, set up and given their callback step on the polling thread;
// they are saved on the recorder's write thread. A configuration event that waits for the secure
// users is written to by the secure-users event on the polling thread while it may be read on
// the write thread, so its shared part is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/db/user_config_data.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/event.hpp"
#include "zqapi_events/mixins.hpp"

namespace kestrane::importerlibs {

// The ports whose disconnection row a configuration change opens or closes, each with the kind
// it was read as (a removed port keeps the kind it was last read as, or none if it never was).
struct SerialPortChanges {
    std::map<std::uint32_t, std::optional<zqapi::events::SerialPortKind>> to_open, to_close;
};

// Asks the recorder session for the maps of these ids that it is not collecting yet. Callable
// from any thread: the request itself runs on the polling thread.
using MapRequester = std::function<void(const std::set<std::string>& known_map_uuids)>;

// What the configuration classes read from the recorder through its data reader. Polling
// thread only.
class ConfigEventReader {
  public:
    virtual ~ConfigEventReader() = default;
    virtual bool has_received_full_or_partial_config() const = 0;
    // Whether the reads of a configuration change run on a reading thread after the callback
    // (ConfigEvent::read_configuration) rather than inside it.
    virtual bool defers_configuration_reads() const { return false; }
    // From now on no login on this connection counts as a first login.
    virtual void set_received_config() = 0;
    // Reads the full configuration blob into config_binary (empty when it cannot be read).
    virtual void cache_config_binary() = 0;
    // What cache_config_binary read, handed over: the reader keeps no copy of it.
    virtual std::string take_config_binary() = 0;
    // Sets the session's ownership name to the installation's default: 0, the library's code,
    // or nothing without a session.
    virtual std::optional<std::int32_t> set_default_ownership_guid() = 0;
    // The configuration snapshot; nothing before the full configuration. Library errors raise.
    virtual std::optional<USER_CONFIG_DATA> get_config_data() = 0;
    // Reads the port lists into the serial-port table and says which rows to open and close.
    virtual SerialPortChanges get_serial_port_ids_to_open_or_close_events() = 0;
    // Reads the recorder's outbound connections and reports them to the proxy service.
    virtual void report_outbound_connections() = 0;
    virtual std::optional<std::int32_t> get_failover_state() = 0;
    virtual std::optional<std::int32_t> get_failback_state() = 0;
    // The recorder's users, groups and ownership; nothing when they cannot be read.
    virtual std::optional<UserConfigSnapshot> get_zqapi_users_and_groups() = 0;
    // The same read, told the failover state this configuration read has just asked for (when
    // it got one): what the read needs of that state is taken from it, not asked again.
    virtual std::optional<UserConfigSnapshot> get_zqapi_users_and_groups_in_failover_state(
        std::optional<std::int32_t> failover_state) {
        (void)failover_state;
        return get_zqapi_users_and_groups();
    }
    virtual std::vector<std::string> get_map_uuids() = 0;
    virtual MapRequester map_requester() = 0;
    virtual void request_secure_userconfig() = 0;
    virtual std::string get_secure_user_config() = 0;
    // The same users, each with its password verifier; nothing for nothing.
    virtual std::optional<UserConfigSnapshot> add_verifier_to_users(
        std::optional<UserConfigSnapshot> users) = 0;
    virtual const zqapi::events::ZqapiEventPtr& last_config_setup() const = 0;
    virtual void set_last_config_setup(zqapi::events::ZqapiEventPtr event) = 0;
};

inline constexpr std::int64_t kConfigKind = 3;
inline constexpr std::int64_t kSecureUsersConfigKind = 98;
// ZQAPI_ConfigSubtype Update: the configuration changed (Error and Ack change nothing).
inline constexpr std::int64_t kConfigSubtypeUpdate = 0;

// The recorder's configuration changed (value Update) or answered (Error, Ack; these do
// nothing). Windowed replace-last once the reader has a configuration. An opening event's save
// runs once: from its own queue item, or, when it waits for the secure users configuration,
// from the secure-users event's save; whichever comes second finds it saved.
class ConfigEvent final
    : public zqapi::events::ReplaceLastBatchedMixin<zqapi::events::ZqapiServerEvent> {
  public:
    ConfigEvent(const zqapi::events::ZqapiEventPayload& payload, const utils::Logger& logger,
                const zqapi::events::ZqapiEventReaderPtr& reader,
                const zqapi::events::ZqapiEventWriterPtr& writer);
    static const zqapi::events::ZqapiEventClass& Class();

    std::optional<zqapi::events::EventBatchType> batch_type() const override;
    // Reads the full configuration blob while the callback runs (unless the reads are
    // deferred).
    void required_to_read_in_callback(const CallbackArgument& argument) override;
    // Marks the configuration received, then reads what the save stores, unless the reader
    // defers the reads: then read_configuration does it later.
    std::vector<rules::RuleActionPtr> setUp() override;
    // Whether set-up left the reads to read_configuration.
    bool reads_deferred() const { return reads_deferred_; }
    // The deferred reads, on the thread the connection chose, before the event goes to the
    // batcher: what set-up and the callback step read otherwise, with the serial ports' rule
    // actions added to the event's. Library errors raise.
    void read_configuration();
    using ZqapiEvent::save;
    std::optional<rules::EventRow> save() override;

    // Called by the secure-users event on the polling thread: the secure blob and the users
    // with their verifiers.
    void take_secure_users(std::string secure_config_binary,
                           std::optional<UserConfigSnapshot> users_with_verifiers);
    // Called by the secure-users event on the write thread: the save may run now, and runs
    // unless it ran already. Whether the save ran on this call.
    bool release_save();

    bool do_config_event_save() const;
    // The recorder's users as set up, or as the secure-users event gave them.
    std::optional<UserConfigSnapshot> user_config() const;
    bool has_secure_config_binary() const;
    const std::optional<USER_CONFIG_DATA>& config_data() const { return config_data_; }
    const std::vector<zqapi::events::ZqapiEventPtr>& serial_events() const {
        return serial_events_;
    }
    // Ports whose disconnection this configuration opens, and ports whose open rows it closes.
    const std::set<std::int32_t>& serial_ids_to_open() const { return serial_ids_to_open_; }
    const std::set<std::int32_t>& serial_ids_to_close() const { return serial_ids_to_close_; }
    const std::vector<std::string>& uuids_of_known_maps() const { return uuids_of_known_maps_; }
    // The last save's step durations in seconds, by step name.
    const std::map<std::string, double>& timings() const { return timings_; }

  private:
    // The reads of set-up after the configuration was marked received; the serial ports' rule
    // actions.
    std::vector<rules::RuleActionPtr> read_recorder_configuration(ConfigEventReader& r);
    void read_config_blob(ConfigEventReader& r);
    // The save's steps, with what the secure-users event may have changed; runs without the
    // mutex, so that the polling thread never waits for the database.
    void run_save(const std::optional<std::string>& secure_config_binary,
                  const std::optional<UserConfigSnapshot>& user_config);
    // run_save; a save that fails is unclaimed again before its failure propagates.
    void run_or_unclaim(const std::optional<std::string>& secure_config_binary,
                        const std::optional<UserConfigSnapshot>& user_config);

    ConfigEventReader* config_reader() const;
    ConfigEventWriter* config_writer() const;

    bool reads_deferred_ = false;
    std::optional<std::string> config_blob_;
    std::optional<USER_CONFIG_DATA> config_data_;
    std::set<std::int32_t> serial_ids_to_open_, serial_ids_to_close_;
    std::vector<zqapi::events::ZqapiEventPtr> serial_events_;
    std::optional<std::int32_t> failover_state_, failback_state_;
    std::vector<std::string> uuids_of_known_maps_;
    MapRequester map_requester_;
    std::map<std::string, double> timings_;

    mutable std::mutex mutex_;  // guards what follows
    bool do_config_event_save_ = true;
    bool saved_ = false;  // claimed by the first save that runs
    std::optional<std::string> secure_config_binary_;
    std::optional<UserConfigSnapshot> user_config_;
};

// The recorder sent its secure users configuration: it goes into the configuration event that
// waits for it, whose save then runs on this event's save. Without a waiting event it is
// ignored.
class SecureUserConfigEvent final
    : public zqapi::events::ReplaceLastBatchedMixin<zqapi::events::ZqapiServerEvent> {
  public:
    SecureUserConfigEvent(const zqapi::events::ZqapiEventPayload& payload,
                          const utils::Logger& logger,
                          const zqapi::events::ZqapiEventReaderPtr& reader,
                          const zqapi::events::ZqapiEventWriterPtr& writer);
    static const zqapi::events::ZqapiEventClass& Class();
    void required_to_read_in_callback(const CallbackArgument& argument) override;
    using ZqapiEvent::save;
    std::optional<rules::EventRow> save() override;
    const std::shared_ptr<ConfigEvent>& waiting_config_event() const { return waiting_; }

  private:
    std::shared_ptr<ConfigEvent> waiting_;
};

// The recorder's answer to a configuration export request (the callback "trigger_server_config"
// asks for). The proxy service asks for it so that the recorder's outbound connections are
// reported again after it changed them, so its set-up reports them, as every configuration
// the recorder sends does; a list that cannot be read is logged. Nothing is stored.
inline constexpr std::int64_t kSettingsExportKind = 46;
class SettingsExportEvent final
    : public zqapi::events::ReplaceLastBatchedMixin<zqapi::events::ZqapiServerEvent> {
  public:
    SettingsExportEvent(const zqapi::events::ZqapiEventPayload& payload,
                        const utils::Logger& logger,
                        const zqapi::events::ZqapiEventReaderPtr& reader,
                        const zqapi::events::ZqapiEventWriterPtr& writer);
    static const zqapi::events::ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    using ZqapiEvent::save;
    std::optional<rules::EventRow> save() override;
};

// The three classes.
const std::vector<const zqapi::events::ZqapiEventClass*>& config_event_classes();

}  // namespace kestrane::importerlibs
