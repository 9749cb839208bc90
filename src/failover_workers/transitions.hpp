// FailoverTransitionManager: the worker of the failover process that moves every spare and every
// protected server of ours towards the failover state the pairings and logs call for, by asking
// the server's importer for the change; the new state comes back from the recorder through the
// listener, and until it does the same request goes out on every pass. It also names spares,
// gives the spare in use the protected server's group and editable permissions (once per
// process), takes them away when the spare goes back to standby, and returns servers that left
// every group to Available.
//
// Runs on its own thread; the only writer of the cache's spare permission entries. The cache and
// the database runner are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failover/process.hpp"
#include "failover_workers/worker_hooks.hpp"

namespace kestrane::failover {

// Recorder failover states that the manager asks for.
namespace RecorderFailoverState {
inline constexpr std::int64_t Available = 100;
inline constexpr std::int64_t Spare = 102;
inline constexpr std::int64_t ProtectedStandby = 103;
inline constexpr std::int64_t SpareLive = 104;
inline constexpr std::int64_t SparePinned = 105;
}  // namespace RecorderFailoverState

class FailoverTransitionManager : public FailoverWorker {
  public:
    static constexpr const char* kName = "FailoverTransitionManager";

    // `media_root`: where the configuration files the cached configuration rows name lie.
    FailoverTransitionManager(std::shared_ptr<workers::ShutdownEvent> shutdown,
                              std::chrono::milliseconds yield_time,
                              std::shared_ptr<spdlog::logger> logger,
                              std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                              OwnershipTest ownership, ImporterSender sender,
                              std::filesystem::path media_root);

    // The worker of a process with the process's ownership test; requests go through
    // make_importer_request on the process's database.
    static std::shared_ptr<workers::WorkerThread> from_instance(FailoverProcess& process,
                                                                std::filesystem::path media_root);

    // One pass: the spares, then the protected servers, then every live server outside every
    // group, each list in cache order. The step of one spare or protected server that fails (its
    // configuration file gone, a database error) is logged as for_record logs it and the list
    // goes on with the next server; the removed servers' step lets failures propagate.
    void transition_servers();
    void transition_spare_servers(const std::vector<std::int64_t>& server_ids);
    void transition_protected_servers(const std::vector<std::int64_t>& server_ids);
    void transition_removed_failover_servers(const std::vector<std::int64_t>& server_ids);

    // The failover status id the server should move to, or nothing. The spare's rule also cleans
    // the spare or copies the protected server's permissions where its state calls for it.
    std::optional<std::int64_t> get_next_state_for_spare(std::int64_t server_id);
    std::optional<std::int64_t> get_next_state_for_protected(std::int64_t server_id);

    // Sends the source's stored configuration to the destination with the recorder state, in one
    // request; false (nothing sent) when the source has no stored configuration.
    bool apply_config_with_failover_state(std::int64_t source_server_id,
                                          std::int64_t destination_server_id,
                                          std::int64_t recorder_state);
    void change_server_name(std::int64_t server_id, const std::string& name);

    // The actions by target: the state request, with the rename first for standby and pinned
    // spares; the protected configuration with 104 for a spare in use; for a protected server
    // made available while paired, the spare's configuration with 100 (nothing without it).
    void make_spare_available(std::int64_t server_id);
    void make_spare(std::int64_t server_id);
    void make_spare_live(std::int64_t server_id);
    void make_pinned_spare(std::int64_t server_id);
    void make_protected_available(std::int64_t server_id);
    void make_protected_standby(std::int64_t server_id);

    // Deletes the spare's permissions of editable roles (their camera grants go with them),
    // forgets its cached permission entries and, when `move`, moves it to the root group.
    void delete_permissions_from_spare(std::int64_t spare_server_id, bool move = true);
    void update_spare_server_group(std::int64_t spare_server_id, std::int64_t group_id = 1);
    // The server id of the protected member the spare's pairing names, or nothing (logged).
    std::optional<std::int64_t> get_protected_server_id(std::int64_t spare_server_id) const;
    // Moves the spare into the protected server's group and copies the protected server's
    // permissions of editable roles to it, recording source id -> copy id.
    void copy_protected_server_permissions_to_spare(std::int64_t spare_server_id);
    // Copies the camera grants of the protected server's cameras to the spare's cameras of the
    // same device guid; the list of copies is recorded only when there was at least one.
    void save_device_permissions_for_spare(std::int64_t spare_server_id);
    std::vector<std::int64_t> save_camera_permissions_for_spare(std::int64_t spare_server_id,
                                                                std::int64_t protected_server_id);

  protected:
    void do_pass() override { transition_servers(); }
    bool quiet_interrupt() const override { return true; }

  private:
    void send_state(std::int64_t server_id, std::int64_t recorder_state);
    void run_action(bool spare, std::int64_t server_id, std::int64_t status_id);
    std::optional<std::int64_t> status_of(std::int64_t server_id) const;

    FailoverCache& cache_;
    OwnershipTest ownership_;
    ImporterSender sender_;
    std::filesystem::path media_root_;
};

}  // namespace kestrane::failover
