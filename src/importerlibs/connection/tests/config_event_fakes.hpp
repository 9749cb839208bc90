// A recorder data reader for the configuration classes that keeps everything in memory: the
// snapshot, blobs, users and serial-port changes a test sets, and what was asked of it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "event_fakes.hpp"
#include "importerlibs/connection/config_events.hpp"

namespace kestrane::importerlibs::testing {

namespace ev = zqapi::events;

class ConfigReader : public ev::testing::FakeReader,
                     public ev::SerialPortEventReader,
                     public ConfigEventReader {
  public:
    std::vector<std::string> calls;
    bool received = false;
    std::string blob = "normal-blob";
    std::optional<USER_CONFIG_DATA> data = USER_CONFIG_DATA{};
    SerialPortChanges changes;
    bool serial_read_fails = false;
    std::optional<UserConfigSnapshot> users;
    std::string secure_blob = "secure-blob";
    ev::ZqapiEventPtr waiting;
    std::map<std::uint32_t, bool> enabled_ports;
    std::vector<std::set<std::string>> map_requests;

    // SerialPortEventReader
    zqapi::events::SerialPort update_serial_info_status(std::uint32_t, bool) override { return {}; }
    std::optional<bool> is_serial_port_enabled(std::uint32_t id) override {
        auto it = enabled_ports.find(id);
        return it == enabled_ports.end() ? std::nullopt : std::optional(it->second);
    }
    std::string get_uart_serial_port_details(const ev::PayloadCopy& p) override {
        return "uart " + std::to_string(*p.camera_field());
    }
    std::string get_ip_serial_port_details(const ev::PayloadCopy& p) override {
        return "ip " + std::to_string(*p.camera_field());
    }

    // ConfigEventReader
    bool has_received_full_or_partial_config() const override { return received; }
    void set_received_config() override {
        calls.push_back("set_received_config");
        received = true;
    }
    void cache_config_binary() override { calls.push_back("cache_config_binary"); }
    std::string take_config_binary() override { return blob; }
    std::optional<std::int32_t> set_default_ownership_guid() override {
        calls.push_back("set_default_ownership_guid");
        return 0;
    }
    std::optional<USER_CONFIG_DATA> get_config_data() override {
        calls.push_back("get_config_data");
        return data;
    }
    SerialPortChanges get_serial_port_ids_to_open_or_close_events() override {
        calls.push_back("serial ports");
        if (serial_read_fails) throw std::runtime_error("port 3 cannot be read");
        return changes;
    }
    bool outbound_read_fails = false;
    void report_outbound_connections() override {
        calls.push_back("outbound");
        if (outbound_read_fails) throw std::runtime_error("outbound connection 2 cannot be read");
    }
    std::optional<std::int32_t> get_failover_state() override { return 2; }
    std::optional<std::int32_t> get_failback_state() override { return -1; }
    std::optional<UserConfigSnapshot> get_zqapi_users_and_groups() override { return users; }
    std::vector<std::string> get_map_uuids() override { return {"m2", "m1"}; }
    MapRequester map_requester() override {
        return [this](const std::set<std::string>& known) { map_requests.push_back(known); };
    }
    void request_secure_userconfig() override { calls.push_back("request_secure_userconfig"); }
    std::string get_secure_user_config() override { return secure_blob; }
    std::optional<UserConfigSnapshot> add_verifier_to_users(
        std::optional<UserConfigSnapshot> u) override {
        if (!u) return u;
        for (auto& [name, user] : u->users)
            user.password =
                CredentialInfo{std::get<std::string>(user.password), "salt", "v-" + name};
        return u;
    }
    const ev::ZqapiEventPtr& last_config_setup() const override { return waiting; }
    void set_last_config_setup(ev::ZqapiEventPtr e) override { waiting = std::move(e); }
};

}  // namespace kestrane::importerlibs::testing
