#include "importerlibs/connection/recorder_event_pipeline.hpp"

#include "importerlibs/cache.hpp"
#include "server/static_data.hpp"

namespace kestrane::importerlibs {

namespace ev = zqapi::events;

const ev::ZqapiEventRegistry& importer_event_registry() {
    static const ev::ZqapiEventRegistry registry = [] {
        std::vector<const ev::ZqapiEventClass*> classes = ev::registered_event_classes();
        for (const auto* c : ev::connection_event_classes()) classes.push_back(c);
        for (const auto* c : ev::catalogue_event_classes()) classes.push_back(c);
        return ev::ZqapiEventRegistry(classes);
    }();
    return registry;
}

ConnectionReader::ConnectionReader(std::int64_t server_id, ZqapiServerConnectionImpl& connection)
    : server_id_(server_id), connection_(connection) {}

std::string ConnectionReader::GetServerNameDetails() {
    if (auto* handle = connection_.zqhandle()) {
        try {
            std::string description = handle->GetServerDescription();
            if (!description.empty()) return description;
        } catch (const std::exception&) {
            // The recorder cannot be asked: fall back to the row's name.
        }
    }
    auto row = connection_.cache().servers().GetServer(server_id_);
    return row ? row->name : std::string();
}

void ConnectionReader::set_discover_interval_for_server() {
    auto* handle = connection_.zqhandle();
    auto row = connection_.cache().servers().GetServer(server_id_);
    if (handle && row) handle->SetDiscoverInterval(row->connectionHeartbeat);
}

void ConnectionReader::AddLoginFailureToQueue() {
    connection_.queues().login_failures->put(LoginFailure{server_id_, false});
}

void ConnectionReader::AddServerUnresponsive() {
    connection_.queues().login_failures->put(LoginFailure{server_id_, true});
}

ZqapiRecorderEventPipeline::ZqapiRecorderEventPipeline(std::int64_t server_id,
                                                       ZqapiServerConnectionImpl& connection,
                                                       DBWriteWrapper& pool, ImporterQueues& queues)
    : server_id_(server_id),
      pool_(pool),
      has_db_write_queue_(pool.make_queue_for_server(server_id)),
      reader_(std::make_shared<ConnectionReader>(server_id, connection)),
      writer_(std::make_shared<ConnectionEventFunctions>(
          server_id, connection.cache(), pool, *queues.user_updates,
          *queues.scheduled_action_status, connection.logger(),
          EventFunctionsOptions{on_open_status_from(importer_event_registry()), {}, 1000})),
      factory_(std::make_shared<ev::ZqapiEventFactory>(reader_, writer_, connection.logger(),
                                                       &importer_event_registry())),
      queue_(pool),
      batcher_(factory_, server_id, queue_) {}

RecorderEventPipelineMaker ZqapiRecorderEventPipeline::maker(DBWriteWrapper& pool) {
    return [&pool](std::int64_t server_id, ZqapiServerConnectionImpl& connection) {
        return std::make_unique<ZqapiRecorderEventPipeline>(server_id, connection, pool,
                                                            connection.queues());
    };
}

bool ZqapiRecorderEventPipeline::handle_event_callback(
    zqapi::ZQAPI_ParamType kind, const zqapi_binding::CallbackValue& value,
    const zqapi_binding::CallbackPayload& payload, size_t size,
    const std::optional<std::string>& health_message) {
    zqapi::CallbackEvent callback{kind, value, std::nullopt, std::nullopt, size};
    if (const auto* record = std::get_if<zqapi::Record>(&payload)) callback.record = *record;
    if (const auto* bytes = std::get_if<zqapi_binding::Mem>(&payload)) callback.bytes = *bytes;
    auto event = factory_->CreateZqapiEvent(
        static_cast<std::int64_t>(kind), ev::ZqapiEventPayload::FromCallback(callback, server_id_));
    if (!event) return false;
    if (health_message) {
        event->required_to_read_in_callback(*health_message);
    } else {
        event->required_to_read_in_callback(ev::ZqapiEventReaderPtr(reader_));
    }
    batcher_.handle_event(event);
    return true;
}

void ZqapiRecorderEventPipeline::raise_status_event(int kind) {
    auto event = factory_->CreateZqapiEvent(kind, ev::ZqapiEventPayload::Program(server_id_, true));
    if (event) batcher_.handle_event(event);
}

bool ZqapiRecorderEventPipeline::enqueue_batched_events() {
    return batcher_.try_to_enqueue_batched_events();
}

void ZqapiRecorderEventPipeline::hand_back_to_main_importer() {
    auto writer = writer_;
    QueueAction::Action action{
        "DatabaseEventFunctions.UpdateServer", [writer](const ActionArguments&) {
            writer->UpdateServer({{"importer_id", db::Value(server::BRAIN_IMPORTER_ID)}});
        }};
    pool_.add_to_queue(server_id_, std::make_shared<QueueAction>(std::vector{std::move(action)},
                                                                 ActionArguments{}));
}

void WriteQueueForHost::restart_dead_threads() {
    pool_->restart_dead_threads();
}

}  // namespace kestrane::importerlibs
