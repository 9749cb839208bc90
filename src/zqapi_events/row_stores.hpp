// The stores recorder events write through: the open server event rows, the server rows with
// their cameras, the camera event rows of a whole server, and the duration trackers waiting for
// a server's open events. Each is one of the importer's caches and serves every recorder of the
// importer, so every call names its server; a recorder's writer (ZqapiEventWriter) hands them out
// with its server id. Each store guards its own state and may be called from the polling thread
// and the write threads at once. Database failures propagate unless a member says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/value.hpp"
#include "server/models.hpp"

namespace kestrane::zqapi::events {

namespace db = kestrane::framework::db;

using ServerEventPtr = std::shared_ptr<server::ServerEvent>;
// Server row fields and values, as UpdateServer takes them.
using ServerFieldValues = std::vector<std::pair<std::string, db::Value>>;

// The server event rows, with the open ones kept so that a repeat is told from a new event
// without reading the database. Each create returns the row it created, each close the last row
// it closed; nothing otherwise.
class ServerEventRows {
  public:
    virtual ~ServerEventRows() = default;

    // Nothing when an open row has the same lookup and start time.
    virtual ServerEventPtr CreateIfNewServerEvent(std::int64_t server_id, std::int64_t type_id,
                                                  std::optional<std::int32_t> lookup,
                                                  db::DateTime start,
                                                  std::optional<db::DateTime> end,
                                                  const std::string& details,
                                                  std::int32_t count_in_duration) = 0;
    // Nothing when an open row has the same lookup.
    virtual ServerEventPtr CreateIfNewServerEventWithNonUniqueStartTime(
        std::int64_t server_id, std::int64_t type_id, std::optional<std::int32_t> lookup,
        db::DateTime start, const std::string& details, std::int32_t count_in_duration) = 0;
    // Open rows with the same lookup get the new details and nothing is created; otherwise a
    // new open row.
    virtual ServerEventPtr CreateOrUpdateNewServerEventWithNonUniqueStartTime(
        std::int64_t server_id, std::int64_t type_id, std::optional<std::int32_t> lookup,
        db::DateTime start, const std::string& details, std::int32_t count_in_duration) = 0;
    // Nothing when an open row has the same lookup, details and start time.
    virtual ServerEventPtr CreateIfNewServerEventWithUniqueDetails(
        std::int64_t server_id, std::int64_t type_id, std::optional<std::int32_t> lookup,
        db::DateTime start, std::optional<db::DateTime> end, const std::string& details,
        std::int32_t count_in_duration) = 0;
    virtual ServerEventPtr CloseOpenServerEvent(std::int64_t server_id, std::int64_t type_id,
                                                std::optional<std::int32_t> lookup,
                                                db::DateTime end,
                                                std::int32_t count_in_duration) = 0;
    // Also sets the details when given (not empty).
    virtual ServerEventPtr UpdateAndCloseOpenServerEvent(
        std::int64_t server_id, std::int64_t type_id, std::optional<std::int32_t> lookup,
        db::DateTime end, std::int32_t count_in_duration, const std::string& details) = 0;
    // Only the open rows whose details equal `details`.
    virtual ServerEventPtr CloseServerEventWithSameDetails(
        std::int64_t server_id, std::int64_t type_id, std::optional<std::int32_t> lookup,
        db::DateTime end, std::int32_t count_in_duration, const std::string& details) = 0;
    // Closes every open row of those types; true when one was closed.
    virtual bool CloseOpenServerEventFamily(std::int64_t server_id,
                                            const std::vector<std::int64_t>& type_ids,
                                            db::DateTime end) = 0;
    virtual bool IsAnyOfServerEventTypeOpen(std::int64_t server_id,
                                            const std::vector<std::int64_t>& type_ids) = 0;
    // The server's open rows of that type, each with its lookup and details.
    virtual std::vector<ServerEventPtr> GetOpenServerEventsForTypeId(std::int64_t server_id,
                                                                     std::int64_t type_id) = 0;
    // Closes and acknowledges every row of the server but those of the types a new connection
    // leaves open (disconnection, login failure, updates in progress).
    virtual void close_and_ack_events_for_server(std::int64_t server_id) = 0;
};

// The server rows and their cameras.
class ServerRows {
  public:
    virtual ~ServerRows() = default;

    // Writes the fields whose value differs from the server row's. A failing write is logged
    // and not raised; a server the store does not hold is left alone.
    virtual void UpdateServer(std::int64_t server_id, const ServerFieldValues& values) = 0;
    // Every camera of the server goes to Locating.
    virtual void update_all_cameras_to_locating_status(std::int64_t server_id) = 0;
};

// The camera event rows.
class CameraEventRows {
  public:
    virtual ~CameraEventRows() = default;

    // Closes and acknowledges every event row of the server's cameras.
    virtual void close_and_ack_all_camera_events_for_server(std::int64_t server_id) = 0;
};

// The duration trackers that wait while their events are open.
class ServerTrackers {
  public:
    virtual ~ServerTrackers() = default;

    // Lets every tracker of the server but its disconnect tracker re-check its elapsed time.
    virtual void shake_the_cache(std::int64_t server_id) = 0;
    // Removes every tracker of the server but its disconnect tracker, and shakes each once.
    virtual void stop_all_shaking_but_disconnect_for_server(std::int64_t server_id) = 0;
};

}  // namespace kestrane::zqapi::events
