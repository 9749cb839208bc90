#include "utils/seq_sink.hpp"

#include <curl/curl.h>
#include <fmt/chrono.h>

#include <nlohmann/json.hpp>

#include "utils/logging.hpp"

namespace kestrane::utils {

namespace {

const char* clef_level(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return "Verbose";
        case spdlog::level::debug:
            return "Debug";
        case spdlog::level::info:
            return "Information";
        case spdlog::level::warn:
            return "Warning";
        case spdlog::level::err:
            return "Error";
        case spdlog::level::critical:
            return "Fatal";
        default:
            return "Information";
    }
}

std::string iso_time(spdlog::log_clock::time_point tp) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(us);
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", tm, (us - secs).count());
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

SeqSink::SeqSink(std::string server_url, std::string api_key, std::size_t max_queued)
    : api_key_(std::move(api_key)), max_queued_(max_queued) {
    static CurlGlobal global;
    while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
    endpoint_ = server_url.find("/api/events/raw") == std::string::npos
                    ? server_url + "/api/events/raw?clef"
                    : server_url;
    worker_ = std::thread([this] { run(); });
}

SeqSink::~SeqSink() {
    {
        std::lock_guard lk(qmu_);
        stop_ = true;
    }
    qcv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::string SeqSink::format_event(const spdlog::details::log_msg& msg) {
    nlohmann::json ev = nlohmann::json::object();
    ev["@t"] = iso_time(msg.time);
    ev["@l"] = clef_level(msg.level);
    std::string rendered(msg.payload.data(), msg.payload.size());
    const StructuredRecord* rec = current_structured_record();
    if (rec) {
        ev["@mt"] = rec->message_template;
        if (!rec->exception.empty()) {
            ev["@x"] = rec->exception;
            // LogException renders "context\ntrace": the server shows the trace from "@x".
            auto nl = rendered.find('\n');
            if (nl != std::string::npos) rendered.resize(nl);
        }
        for (auto& [k, v] : rec->properties.items()) {
            // Names that begin with '@' are reserved by the format and escaped by doubling.
            ev[!k.empty() && k[0] == '@' ? "@" + k : k] = v;
        }
    }
    ev["@m"] = rendered;
    ev["SourceContext"] = std::string(msg.logger_name.data(), msg.logger_name.size());
    ev["ThreadId"] = msg.thread_id;
    return ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SeqSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string line = format_event(msg);
    {
        std::lock_guard lk(qmu_);
        if (queue_.size() >= max_queued_) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(std::move(line));
    }
    qcv_.notify_all();
}

bool SeqSink::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(qmu_);
    return qcv_.wait_for(lk, timeout, [this] { return queue_.empty() && !sending_; });
}

void SeqSink::run() {
    std::unique_lock lk(qmu_);
    for (;;) {
        qcv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty() && stop_) return;
        std::string body;
        std::size_t n = 0;
        while (!queue_.empty() && n < 500) {
            body += queue_.front();
            body += '\n';
            queue_.pop_front();
            ++n;
        }
        sending_ = true;
        lk.unlock();
        bool ok = post(body);
        lk.lock();
        sending_ = false;
        if (!ok) failed_posts_ += 1;
        qcv_.notify_all();
        if (stop_ && !ok) return;  // do not hold up shutdown for an unreachable server
    }
}

bool SeqSink::post(const std::string& body) {
    CURL* c = curl_easy_init();
    if (!c) return false;
    std::unique_ptr<CURL, void (*)(CURL*)> guard(c, curl_easy_cleanup);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/vnd.serilog.clef");
    std::string key_header;
    if (!api_key_.empty()) {
        key_header = "X-Seq-ApiKey: " + api_key_;
        headers = curl_slist_append(headers, key_header.c_str());
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hguard(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (curl_easy_perform(c) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

}  // namespace kestrane::utils
