// ServerCache: the sub-cache that knows the recorder servers this importer serves and what they
// hold: the server rows, their groups, the camera rows, camera children, aspect ratios, camera
// and server metadata, and the product versions of servers and cameras. It is the write path
// for server and camera rows during event handling: it writes only what changed, holds the
// host's camera lock around camera writes and tells the failover service about connection,
// failover-state and failback-state changes.
//
// Safe across threads: each map has its own reentrant lock; rows handed out are shared by every
// caller and changed only by this class. The server and camera maps are read from the database
// outside their locks and swapped in under them, and a server row's changes are written outside
// the server lock (writers of rows take a write lock of their own), so the polling thread's
// lookups never wait behind a database that is away.
//
// Built from its context and the static cache, whose product, version and platform rows the
// version records use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "importerlibs/cache_base.hpp"
#include "importerlibs/static_cache.hpp"
#include "options/models.hpp"
#include "serialport/models.hpp"
#include "server/models.hpp"
#include "softtrigger/models.hpp"
#include "zqapi_events/row_stores.hpp"

namespace kestrane::importerlibs {

using ServerPtr = std::shared_ptr<server::Server>;
using CameraPtr = std::shared_ptr<camera::Camera>;
// Field name (or column name) to new value.
using FieldValues = std::vector<std::pair<std::string, db::Value>>;
// The thirteen metadata fields to their values (nothing for an empty value).
using MetadataValues = std::map<std::string, std::optional<std::string>>;

// The thirteen metadata fields in their fixed order.
const std::vector<std::string>& metadata_field_names();

// The rows of a device kind (as `rows` sees them) whose server belongs to the importer and is not
// removed; run directly when no runner is given.
template <class T>
std::vector<T> get_devices_for_live_servers(std::int64_t importer_id, db::QuerySet<T> rows,
                                            const RunDbQuery& run_db_query = {}) {
    auto q = rows.filter("server__importer", db::Value(importer_id))
                 .filter("server__removalDate__isnull", db::Value(true));
    std::vector<T> out;
    auto op = [&] { out = q.all(); };
    if (run_db_query)
        run_db_query(op);
    else
        op();
    return out;
}

// Every server row whose importer is the given one (removed ones included); nothing when the
// runner gave no result.
std::optional<std::vector<server::Server>> get_all_db_servers_for_importer(
    const RunDbQuery& run_db_query, std::int64_t importer_id);

class ServerCache : public CacheBase, public zqapi::events::ServerRows {
  public:
    ServerCache(const CacheContext& context, StaticCache& statics)
        : CacheBase(context), statics_(statics) {}
    std::string class_name() const override { return "ServerCache"; }
    void memory_members(MemoryMembers& out) const override;

    // ---- servers ----
    // The cached row (the server map reloaded when due), or nullptr.
    ServerPtr GetServer(std::int64_t id);
    std::vector<ServerPtr> GetServers();
    std::vector<std::int64_t> GetServerIds();
    // The ids held now, without a reload.
    std::vector<std::int64_t> _get_server_ids_no_update_check() const;
    // From the server-to-group map (every server of this importer), without a reload.
    std::optional<std::int64_t> get_server_group_id(std::int64_t server_id) const;
    std::optional<std::int64_t> get_server_current_status(std::int64_t id);
    std::optional<std::int64_t> importer_id() const;

    // A recorder row the host starts to serve, read from the database just before: it goes
    // into the server map unless the map holds it already, and (once the camera map has been
    // loaded) the recorder's cameras are read into the camera map unless it holds some. A
    // recorder moved to this importer while it runs is connected when the host next checks its
    // rows, which may be up to a period before the maps' next reload; without this its first
    // callbacks find no server (and its camera events no camera) and are dropped. A failed
    // camera read is left to that reload.
    void serve_row(const server::Server& row);
    // Leaves the server out of the server map at once (its group stays known), as the next
    // reload would: a recorder switched into maintenance has what it raises meanwhile dropped
    // from that moment on.
    void stop_serving(std::int64_t server_id);

    // Writes the fields whose value differs from the cached row's, in one update of that row,
    // through the cache's runner. A failing write is logged ("Failed to
    // update server, server_id: ...") and not raised; the cached row then gets its previous
    // values back, so that the same change is written by a later call. Unknown server: nothing.
    void UpdateServer(std::int64_t server_id, const FieldValues& values) override;
    // A changed status (or a server not in the map): a disconnected status first clears the
    // failover state; then the row; then the connection state goes to the failover service.
    void UpdateServerStatus(std::int64_t server_id, std::int64_t new_status_id,
                            std::optional<db::DateTime> eventReceivedTime);
    void set_failover_state(std::int64_t server_id, std::optional<std::int64_t> state_id);
    void set_failback_state(std::int64_t server_id, std::int64_t failback_state);
    // Keeps one version per product on the server: the version just reported.
    void SetServerProductVersion(std::int64_t serverId, const std::string& product,
                                 const std::string& versionnumber,
                                 const std::optional<std::string>& platformOverride);
    void update_server_mdata(std::int64_t server_id, const MetadataValues& new_mdata,
                             const std::string& mdata_type);
    // Drops the metadata entries of servers no longer served and then the Metadata rows that no
    // server or camera refers to.
    void update_server_mdata_cache();

    // ---- cameras ----
    // The row of that device guid, created (status Locating) among all cameras when missing.
    CameraPtr GetCamera(std::int64_t serverId, std::int32_t serverDeviceGuid);
    // The rows of those device guids, in their order, as GetCamera gives each: the ones the map
    // lacks are read in one query and those the database lacks are made in one multi-row
    // INSERT, in the order given (a recorder's first configuration lists all its cameras).
    // A guid whose row could be neither read nor made gives null.
    std::vector<CameraPtr> GetCameras(std::int64_t serverId,
                                      const std::vector<std::int32_t>& serverDeviceGuids);
    // The mapped row of the camera, or nothing when the map has none (nothing is read or made).
    CameraPtr FindCamera(std::int64_t serverId, std::int32_t serverDeviceGuid);
    std::vector<CameraPtr> GetAllCamerasForServer(std::int64_t serverId);
    std::vector<std::int32_t> GetCameraIdsForServer(std::int64_t serverId);
    void UpdateCamera(std::int64_t serverId, std::int32_t serverDeviceGuid,
                      const FieldValues& values);
    // One bulk update of the given cameras over the union of their fields, under the camera
    // lock. The cached rows take the values once the database holds them (inside a transaction:
    // when it commits), so a failed or rolled-back write leaves them as they were. A database
    // failure raises.
    void BulkUpdateCameras(std::int64_t serverId,
                           const std::map<std::int32_t, FieldValues>& cameras_to_update);
    void RemoveCameraFromCache(std::int64_t server_id, std::int32_t serverDeviceGuid);
    void update_all_cameras_to_locating_status(std::int64_t server_id) override;
    void SetCameraProductVersion(std::int64_t serverId, std::int32_t serverDeviceGuid,
                                 const std::string& product, const camera::CameraModel& cameraModel,
                                 const std::string& firmware);
    // One camera of a configuration whose firmware version is recorded: its device guid, its
    // model and its firmware text.
    struct CameraFirmware {
        std::int32_t serverDeviceGuid = 0;
        camera::CameraModel cameraModel;
        std::string firmware;
    };
    // SetCameraProductVersion for many cameras of one server in a number of statements that
    // does not grow with the cameras: each known model gets the platform of its full name (saved
    // only when it changes), and each camera with firmware keeps one link of `product`, to that
    // firmware's version. A database failure raises.
    void SetCameraProductVersions(std::int64_t serverId, const std::string& product,
                                  const std::vector<CameraFirmware>& cameras);
    // server id to (device guid to row), reloaded when due.
    std::map<std::int64_t, std::map<std::int32_t, CameraPtr>> get_cameras_cache();

    void set_camera_children_for_server(std::int64_t server_id,
                                        std::map<std::int32_t, std::vector<std::int32_t>> children);
    std::vector<std::int32_t> get_children_for_camera(std::int64_t server_id,
                                                      std::int32_t server_camera_id) const;

    // width / height of the first camera with that guid whose resolution reads so; nothing
    // (and nothing kept) otherwise.
    std::optional<double> get_camera_aspect_ratio(std::int32_t server_device_guid);
    void invalidate_camera_aspect_ratio(std::int32_t server_device_guid);

    std::optional<MetadataValues> get_camera_metadata(std::optional<std::int64_t> metadata_id);
    std::optional<std::int64_t> update_camera_metadata(std::int64_t metadata_id,
                                                       const MetadataValues& values);
    std::optional<std::int64_t> create_camera_metadata(const MetadataValues& values);
    // update_camera_metadata for many rows in one statement; a failure is logged ("Failed to
    // update metadata, id: ..." with the first id) and not raised, and the held maps stay.
    void bulk_update_camera_metadata(const std::map<std::int64_t, MetadataValues>& rows);
    // Reads, in one query, the stored maps of the ids not held yet. A database failure raises.
    void load_camera_metadata(const std::vector<std::int64_t>& metadata_ids);
    // Creates the rows in one bulk insert, in order, and returns their ids in the same order;
    // the maps are held once the rows are committed. A database failure raises.
    std::vector<std::int64_t> bulk_create_camera_metadata(const std::vector<MetadataValues>& rows);

    // ---- devices (not cached) ----
    void UpdateAudio(std::int64_t serverId, std::int32_t guid, const FieldValues& values);
    void UpdateSerial(std::int64_t serverId, std::int32_t guid, const FieldValues& values);
    void UpdateSoftTrigger(std::int64_t serverId, std::int32_t guid, const FieldValues& values);
    std::vector<std::int32_t> GetAudioIdsForServer(std::int64_t server_id);
    std::vector<std::int32_t> GetSerialIdsForServer(std::int64_t server_id);
    std::vector<std::int32_t> GetSoftTriggerIdsForServer(std::int64_t server_id);
    // The device guids of the one server's rows of the kind, read directly.
    std::vector<std::int32_t> audio_ids_of_server(std::int64_t server_id);
    std::vector<std::int32_t> serial_ids_of_server(std::int64_t server_id);
    std::vector<std::int32_t> soft_trigger_ids_of_server(std::int64_t server_id);
    void remove_audios(std::int64_t server_id, const std::vector<std::int32_t>& guids);
    void remove_serials(std::int64_t server_id, const std::vector<std::int32_t>& guids);
    void remove_soft_triggers(std::int64_t server_id, const std::vector<std::int32_t>& guids);
    // server id to (device guid to row) of a device kind, always read anew.
    template <class T>
    std::map<std::int64_t, std::map<std::int32_t, T>> get_devices(db::QuerySet<T> rows) {
        std::map<std::int64_t, std::map<std::int32_t, T>> out;
        if (!importer_id_) return out;
        for (auto& row : get_devices_for_live_servers(*importer_id_, rows))
            out[row.server_id][row.serverDeviceGuid] = row;
        return out;
    }

    // Called once by the host before the first tick; camera-row writes hold it.
    void set_camera_lock(std::shared_ptr<std::recursive_mutex> camera_lock);

  protected:
    void tick_work(std::int64_t importerId) override;
    void join_work(const server::Server& server) override;

  private:
    void reload_servers_when_due();
    void reload_cameras_when_due();
    std::recursive_mutex& camera_lock();
    std::optional<MetadataValues> stored_metadata(std::int64_t metadata_id);
    template <class T>
    void update_device(std::recursive_mutex& lock, std::int64_t serverId, std::int32_t guid,
                       const FieldValues& values);
    template <class T>
    std::vector<std::int32_t> device_ids(std::recursive_mutex& lock, std::int64_t server_id);
    template <class T>
    std::vector<std::int32_t> server_device_ids(std::recursive_mutex& lock, std::int64_t server_id);
    template <class T>
    void remove_devices(std::recursive_mutex& lock, std::int64_t server_id,
                        const std::vector<std::int32_t>& guids);

    StaticCache& statics_;
    std::optional<std::int64_t> importer_id_;
    // Serialises the writers of server rows across their database write; never taken by a
    // reader.
    std::recursive_mutex server_write_lock_;
    mutable std::recursive_mutex server_lock_;
    std::map<std::int64_t, ServerPtr> serverCache_;
    std::map<std::int64_t, std::int64_t> server_to_group_;
    mutable std::recursive_mutex camera_map_lock_;
    std::map<std::int64_t, std::map<std::int32_t, CameraPtr>> camera_cache_;
    mutable std::recursive_mutex aspect_lock_;
    std::map<std::int32_t, double> aspect_ratios_;
    mutable std::recursive_mutex children_lock_;
    std::map<std::int64_t, std::map<std::int32_t, std::vector<std::int32_t>>> camera_children_;
    mutable std::recursive_mutex camera_metadata_lock_;
    std::map<std::int64_t, MetadataValues> camera_metadata_;
    // Camera model id to its full name and the platform id last saved on it here.
    std::mutex model_platform_lock_;
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> model_platforms_;
    struct ServerMetadataEntry {
        std::optional<std::int64_t> metadata_id;
        std::string type;
        MetadataValues metadata;
    };
    mutable std::recursive_mutex server_metadata_lock_;
    std::map<std::int64_t, ServerMetadataEntry> serverMdataCache_;
    std::recursive_mutex audio_lock_, serial_lock_, soft_trigger_lock_;
    std::shared_ptr<std::recursive_mutex> camera_lock_;
};

}  // namespace kestrane::importerlibs
