// The lookups of the servers REST resource beside its standard actions: the acting user's
// server alerts, the devices of each visible recorder, the status, connection-type and model
// tables, the health counts and the recorders' asset metadata records.
//
// The device records belong to modules above this one (cameras, soft triggers, serial ports,
// audio inputs), which this module may not include: each such module hands in the query of the
// devices a request's user may see with provide_server_devices at start-up, before requests are
// served. A device kind nobody provided is answered as a recorder without such devices.
//
// The actions are built at start-up and shared read-only by every request thread.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/viewsets.hpp"
#include "server/models.hpp"

namespace kestrane::server {

// The logger of the REST resources ("api"; the default logger where none is registered).
std::shared_ptr<spdlog::logger> api_log();

// The device lists of a "devices" row, in the order they are read.
inline constexpr const char* SERVER_DEVICE_KEYS[] = {"cameras", "softTriggers", "serialPorts",
                                                     "audioInputs"};

// The devices of one kind that the request's user may see, over a model with the fields
// "name", "slug" and "server" (a key of server.Server). The servers action narrows them to
// the recorders of its page and orders them itself.
using ServerDeviceRows = std::function<framework::db::QueryCore(framework::http::Request&)>;

// Sets (or replaces) the device query of `key`, one of SERVER_DEVICE_KEYS; throws
// std::invalid_argument for another key. Called at start-up; safe to call from any thread.
void provide_server_devices(const std::string& key, ServerDeviceRows rows);
// Forgets every provided device query (tests).
void reset_server_devices();

// The health counts of `rows` (records whose status, at the path `status`, carries the flags
// isError, isWarning and isDetached): {"error", "warning", "healthy", "maintenance"}, healthy
// being the records with none of the flags. Four counting statements.
framework::rest::json status_health_counts(const framework::db::QueryCore& rows,
                                           const std::string& status);

// The actions of the servers resource: the collection actions "alerts", "devices", "statuses",
// "health", "connectiontypes", "serverModels" and "metadatas" and the record action "metadata"
// (by slug). Every one answers GET only, needs an enterprise user and reads only the user's
// visible recorders that are not removed.
std::vector<framework::rest::ViewSetAction> server_lookup_actions();

// The viewset of "servers/" (ServerViewSet, lookup by slug) with the actions above, declared on
// construction so that they are routed with it (ahead of the record address).
class ServerViewSet : public framework::rest::DynamicFieldsModelViewSet<Server> {
  public:
    explicit ServerViewSet(std::string name)
        : framework::rest::DynamicFieldsModelViewSet<Server>(std::move(name)) {
        // The record action's key is routed as the record address's is.
        lookup_field = "slug";
        lookup_converter = "slug";
        add_actions(server_lookup_actions());
    }
};

}  // namespace kestrane::server
