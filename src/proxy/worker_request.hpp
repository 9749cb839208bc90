// Work for the proxy service loop, carried on the service's "worker_queue": a request ready to
// send to the broker (web) or to an importer (ipc), or a local one naming a worker route whose
// handler turns it into a ready request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrane::proxy {

inline constexpr const char* WORKER_QUEUE_NAME = "worker_queue";

enum class WorkerRequestType { Web, IPC, Local };

// "web", "ipc", "local".
const char* to_string(WorkerRequestType type);

// A plain value, copied onto the queue.
struct WorkerRequest {
    // Completion of a ready request. Web: the success callback gets {"status_code", "text"}
    // for every HTTP reply, the error callback null when the request failed. IPC: each gets
    // the importer's reply. Either may be empty.
    using Callback = std::function<void(const nlohmann::json&)>;

    nlohmann::json data = nlohmann::json::object();
    std::string method;
    // The target: a broker URL or an importer's request/reply address; none for local work.
    std::optional<std::string> url;
    std::string url_name;
    nlohmann::json url_kwargs = nlohmann::json::object();
    WorkerRequestType type = WorkerRequestType::Local;
    Callback success_handler;
    Callback error_handler;
};

}  // namespace kestrane::proxy
