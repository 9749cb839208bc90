// Three small parts of the importer cache: the recorders that dial in and wait to be claimed,
// the live-stream sizes subscribed per camera, and the active failover logs that the recorders'
// failover and failback reports are written into.
//
// Thread safety: each listening map and the failover-log map have their own reentrant lock, held
// only to read or swap a map, never across a database read. The stream-size map is used only on
// the importer thread and has no lock.
//
// Each is built from its context alone; the listening cache also gets the hook that takes a
// claimed server into the importer's caches (the composite's join chain).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failover/models.hpp"
#include "importerlibs/cache_base.hpp"
#include "zqapi/conversions.hpp"

namespace kestrane::importerlibs {

class ListeningCache : public CacheBase {
  public:
    // Called with a claimed server's row, to take it into this importer's caches.
    using JoinHook = std::function<void(const server::Server&)>;
    ListeningCache(const CacheContext& context, JoinHook join)
        : CacheBase(context), join_(std::move(join)) {}
    std::string class_name() const override { return "ListeningCache"; }
    void memory_members(MemoryMembers& out) const override;

    // The waiting dial-in server of that serial, in any letter case (maintenance ones are not
    // listed); reloaded when due.
    std::shared_ptr<server::Server> get_listening_db_server_object_by_serial(
        const std::string& serial);
    // The live dial-in server of that serial, in any letter case, whichever importer serves it
    // (maintenance ones are not listed); read from the database at each call. Nothing when
    // there is none or the read failed.
    std::shared_ptr<server::Server> get_dial_in_db_server_object_by_serial(
        const std::string& serial);
    // The live dial-in servers (connection type Outbound) of the main importer, maintenance ones
    // included; reloaded when due.
    std::shared_ptr<server::Server> get_listening_db_server_object_by_id(std::int64_t server_id);
    std::vector<std::int64_t> get_all_server_ids_listening();
    // Takes the waiting server of that serial into this importer (through the join chain);
    // nothing for a serial not waiting.
    void move_listening_db_server_to_this_importer(const std::string& serial);

  protected:
    // Records the importer id at the first tick.
    void tick_work(std::int64_t importerId) override;

  private:
    void reload_serials_when_due();
    void reload_ids_when_due();

    JoinHook join_;
    std::optional<std::int64_t> importer_id_;
    mutable std::recursive_mutex serial_lock_;
    std::map<std::string, std::shared_ptr<server::Server>> serial_to_server_;
    mutable std::recursive_mutex id_lock_;
    std::map<std::int64_t, std::shared_ptr<server::Server>> listening_servers_;
};

class CameraResolutionCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "CameraResolutionCache"; }
    void memory_members(MemoryMembers& out) const override;

    using Size = std::pair<std::int32_t, std::int32_t>;
    // Subscribes the size; true when the camera was streaming already.
    bool update_resolution(std::int64_t server_id, std::int32_t server_camera_id,
                           std::int32_t width, std::int32_t height);
    // The sizes in order of first subscription; empty for a camera not streaming.
    std::vector<Size> get_resolutions_for(std::int64_t server_id,
                                          std::int32_t server_camera_id) const;
    // Unsubscribes the size; true when the camera still streams.
    bool remove_stream(std::int64_t server_id, std::int32_t server_camera_id, std::int32_t width,
                       std::int32_t height);

  private:
    std::map<std::pair<std::int64_t, std::int32_t>, std::vector<Size>> streams_;
};

class ServerFailoverRelationCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerFailoverRelationCache"; }
    void memory_members(MemoryMembers& out) const override;

    using LogMap = std::map<std::pair<std::int64_t, std::int64_t>, failover::FailoverLog>;
    // (spare id, protected id) to the active log; reloaded when due.
    LogMap get_all_failover_log();
    std::optional<failover::FailoverLog> failover_log_for_protected_server_id(
        std::int64_t protected_server_id);
    std::optional<failover::FailoverLog> get_failover_log_for_spare_server_id(
        std::int64_t spare_server_id);

    // Sets the failback status of every active log of that spare, that field alone.
    void update_failback_status_for_spare_server_id(std::int64_t spare_server_id,
                                                    std::int64_t failback_status_id);
    // Passes the recorder's failover state on to the failover service as a status id.
    void save_spare_server_failover_status(std::int64_t server_id, std::int64_t failover_state);
    // A report with an agent port sets the port on the server's active spare logs; one without
    // sets progress and error count on its active protected logs. The state goes on to the
    // failover service.
    void save_server_failback_status(std::int64_t server_id, std::int64_t failback_state,
                                     const zqapi::FailbackProgress& payload);
    // A finished (or failed) reset on a spare whose active log was abandoned marks the abandon
    // complete. The state goes on to the failover service.
    void save_failback_spare_reset_status(std::int64_t server_id, std::int64_t failback_state,
                                          const zqapi::FailbackProgress& payload);

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    void reload_when_due();

    mutable std::recursive_mutex log_lock_;
    LogMap logs_;
};

}  // namespace kestrane::importerlibs
