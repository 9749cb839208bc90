// Work for the proxy service loop, carried on the service's "worker_queue": a request ready to
// send to the broker (web) or to an importer (ipc), or a local one naming a worker route whose
// handler turns it into a ready request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrane::proxy {

inline constexpr const char* WORKER_QUEUE_NAME = "worker_queue";

enum class WorkerRequestType { Web, IPC, Local };

// "web", "ipc", "local".
const char* to_string(WorkerRequestType type);

// A plain value, copied onto the queue. The completion callbacks of ready requests are added
// with the broker client.
struct WorkerRequest {
    nlohmann::json data = nlohmann::json::object();
    std::string method;
    // The target: a broker URL or an importer's request/reply address; none for local work.
    std::optional<std::string> url;
    std::string url_name;
    nlohmann::json url_kwargs = nlohmann::json::object();
    WorkerRequestType type = WorkerRequestType::Local;
};

}  // namespace kestrane::proxy
