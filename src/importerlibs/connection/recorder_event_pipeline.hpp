// The recorder event pipeline of an identified recorder: its data reader (what the connection
// classes read through the session), its database event functions over the importer's write
// threads, the event factory over the registered classes, and the batcher that feeds the
// recorder's write queue. Built and driven on the polling thread; the saves run on the write
// thread the recorder is bound to.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/db/zqapi_event_queue.hpp"
#include "zqapi_events/batcher/event_batcher.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/connection/connection_events.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::importerlibs {

// The process's event classes: the event layer's, the connection classes and the classes of
// recorder-raised events.
const zqapi::events::ZqapiEventRegistry& importer_event_registry();

// The recorder data reader as far as the connection classes and the classes of recorder-raised
// events need it.
class ConnectionReader : public zqapi::events::ConnectionEventReader,
                         public zqapi::events::CatalogueEventReader {
  public:
    ConnectionReader(std::int64_t server_id, ZqapiServerConnectionImpl& connection);
    std::string GetServerNameDetails() override;
    // The name of the payload's device; empty without a session. Library errors propagate.
    std::string GetDeviceNameDetails(const zqapi::events::PayloadCopy& payload) override;
    // A label or value that cannot be read is logged at warning level and left out ("None").
    std::string GetSensorAlarmDetails(std::uint32_t sensor_id) override;
    std::string GetSoftTriggerDetails(std::uint32_t soft_trigger_id) override;
    // These read through the session and let library errors propagate, except the analytics
    // rule's name (empty); without a session they are empty.
    std::string GetInputTriggerDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string get_device_failure_details(const zqapi::events::PayloadCopy& payload) override;
    std::string GetStorageDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string GetSystemManagementDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string GetContentAgeAlarmDetails(const zqapi::events::PayloadCopy& payload) override;
    std::string get_camera_analytics_details(const zqapi::events::PayloadCopy& payload) override;
    std::string get_archive_alarm_details(std::int64_t status,
                                          const zqapi::events::PayloadCopy& payload) override;
    zqapi::events::ArchiveTaskDetails get_archive_task_details(
        std::int64_t status, const zqapi::events::PayloadCopy& payload) override;
    std::string get_integration_alarm_details(std::int64_t status,
                                              const zqapi::events::PayloadCopy& payload) override;
    std::optional<zqapi::events::AutoExportStatus> get_auto_export_profile_status() override;
    // The profile's name is read only for a stored profile; any failure reads as none.
    std::string get_auto_export_details(const zqapi::events::PayloadCopy& payload) override;
    bool has_received_full_or_partial_config() const override { return received_config_; }
    void set_received_config() { received_config_ = true; }
    void set_discover_interval_for_server() override;
    void AddLoginFailureToQueue() override;
    void AddServerUnresponsive() override;

  private:
    // The handle to ask the recorder through; null without a session and while the session is
    // closing (the callbacks its close hands out find the recorder unreachable, so the readers
    // give their texts for that case and the events are still written).
    zqapi::ZqApi* recorder() const;
    // The archive target the payload names; nothing without a session.
    std::optional<zqapi::Record> target_of(const zqapi::events::PayloadCopy& payload);

    std::int64_t server_id_;
    ZqapiServerConnectionImpl& connection_;
    bool received_config_ = false;
};

// The database event functions with the connection classes' writes.
class ConnectionEventFunctions : public DatabaseEventFunctions,
                                 public zqapi::events::ConnectionEventWriter {
  public:
    using DatabaseEventFunctions::DatabaseEventFunctions;
    void SaveDiscoverStatus(db::DateTime t) override {
        DatabaseEventFunctions::SaveDiscoverStatus(t);
    }
    void SaveLocateStatus(db::DateTime t) override { DatabaseEventFunctions::SaveLocateStatus(t); }
    void close_and_ack_server_events() override {
        DatabaseEventFunctions::close_and_ack_server_events();
    }
    void close_and_ack_servers_camera_events() override {
        DatabaseEventFunctions::close_and_ack_servers_camera_events();
    }
    void stop_all_shaking_but_disconnect() override {
        DatabaseEventFunctions::stop_all_shaking_but_disconnect();
    }
    void UpdateAllCamerasToLocatingStatus() override {
        DatabaseEventFunctions::UpdateAllCamerasToLocatingStatus();
    }
};

class ZqapiRecorderEventPipeline : public RecorderEventPipeline {
  public:
    // `pool` (the importer's write threads) outlives the pipeline.
    ZqapiRecorderEventPipeline(std::int64_t server_id, ZqapiServerConnectionImpl& connection,
                               DBWriteWrapper& pool, ImporterQueues& queues);

    // The pipeline maker for the connections of an importer whose write threads are `pool`.
    static RecorderEventPipelineMaker maker(DBWriteWrapper& pool);

    bool has_db_write_queue() const override { return has_db_write_queue_; }
    bool handle_event_callback(zqapi::ZQAPI_ParamType kind,
                               const zqapi_binding::CallbackValue& value,
                               const zqapi_binding::CallbackPayload& payload, size_t size,
                               const std::optional<std::string>& health_message) override;
    void raise_status_event(int kind) override;
    bool enqueue_batched_events() override;
    void flush_batched_events() override { batcher_.flush_all(); }
    void hand_back_to_main_importer() override;

  private:
    std::int64_t server_id_;
    DBWriteWrapper& pool_;
    bool has_db_write_queue_;
    std::shared_ptr<ConnectionReader> reader_;
    std::shared_ptr<ConnectionEventFunctions> writer_;
    std::shared_ptr<zqapi::events::ZqapiEventFactory> factory_;
    ZqapiWriteQueue queue_;
    zqapi::events::EventBatcher batcher_;
};

// The write threads as the importer host drives them.
class WriteQueueForHost : public ImporterWriteQueue {
  public:
    explicit WriteQueueForHost(std::shared_ptr<DBWriteWrapper> pool) : pool_(std::move(pool)) {}
    void Start() override { pool_->Start(); }
    void Stop() override { pool_->Stop(); }
    bool wait_until_written(double seconds) override { return pool_->wait_until_written(seconds); }
    bool is_alive() const override { return pool_->is_alive(); }
    void restart_dead_threads() override;
    void log_queue_status() override { pool_->log_queue_status(); }
    DBWriteWrapper& pool() { return *pool_; }

  private:
    std::shared_ptr<DBWriteWrapper> pool_;
};

}  // namespace kestrane::importerlibs
