#include "utils/external_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane::utils {

namespace {

struct Job {
    std::string url, method, body;
    std::map<std::string, std::string> headers;
    ReplyCallback on_reply;
    FailureCallback on_failure;
};

std::mutex ca_mutex;
std::string ca_file_setting;

std::string ca_file() {
    std::lock_guard lock(ca_mutex);
    return ca_file_setting;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Performs the request; the reply, or the curl error with its text.
std::optional<ExternalReply> perform(const Job& job, long timeout_ms, CURLcode& error,
                                     std::string& error_text) {
    error = CURLE_OK;
    CURL* c = curl_easy_init();
    if (!c) {
        error = CURLE_FAILED_INIT;
        error_text = "no request handle";
        return std::nullopt;
    }
    std::unique_ptr<CURL, void (*)(CURL*)> guard(c, curl_easy_cleanup);
    curl_slist* list = nullptr;
    for (const auto& [k, v] : job.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);
    ExternalReply reply;
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, job.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, job.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(job.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = ca_file();
    if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    error = curl_easy_perform(c);
    if (error != CURLE_OK) {
        error_text = message[0] ? message : curl_easy_strerror(error);
        return std::nullopt;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

void run(const Job& job) {
    CURLcode error;
    std::string text;
    auto reply = perform(job, 1000L, error, text);
    if (!reply) {
        if (job.on_failure) job.on_failure();
        return;
    }
    try {
        if (job.on_reply) job.on_reply(*reply);
    } catch (...) {
        if (job.on_failure) job.on_failure();
    }
}

Job make_job(const std::string& url, const std::string& method, const nlohmann::json& parameters,
             const std::optional<std::map<std::string, std::string>>& headers) {
    Job job;
    job.url = url;
    job.method = method;
    std::transform(job.method.begin(), job.method.end(), job.method.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    job.body = parameters.dump();
    job.headers["content-type"] = "application/json";
    if (headers)
        for (const auto& [k, v] : *headers) job.headers[k] = v;
    return job;
}

class Pool {
  public:
    Pool() {
        for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { loop(); });
    }
    ~Pool() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void push(Job job) {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

  private:
    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                run(job);
            } catch (...) {
                // A failing callback must not end the worker.
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

void set_external_request_ca_file(std::string path) {
    std::lock_guard lock(ca_mutex);
    ca_file_setting = std::move(path);
}

std::string external_request_ca_file() {
    return ca_file();
}

void make_external_request(const std::string& url, const std::string& method,
                           const nlohmann::json& parameters, ReplyCallback on_reply,
                           FailureCallback on_failure,
                           const std::optional<std::map<std::string, std::string>>& headers) {
    Job job = make_job(url, method, parameters, headers);
    job.on_reply = std::move(on_reply);
    job.on_failure = std::move(on_failure);
    pool().push(std::move(job));
}

ExternalReply send_external_request(
    const std::string& url, const std::string& method, const nlohmann::json& parameters,
    long timeout_ms, const std::optional<std::map<std::string, std::string>>& headers) {
    const Job job = make_job(url, method, parameters, headers);
    CURLcode error;
    std::string text;
    auto reply = perform(job, timeout_ms, error, text);
    if (!reply)
        throw ExternalRequestError(job.method + " " + url + " failed: " + text,
                                   error == CURLE_OPERATION_TIMEDOUT);
    return *reply;
}

ExternalReply send_external_body_request(
    const std::string& url, const std::string& method, const ExternalBody& body, long timeout_ms,
    const std::optional<std::map<std::string, std::string>>& headers) {
    Job job = make_job(url, method, nullptr, headers);
    job.body = body.bytes;
    job.headers["content-type"] = body.content_type;
    if (headers)
        for (const auto& [k, v] : *headers) job.headers[k] = v;
    CURLcode error;
    std::string text;
    auto reply = perform(job, timeout_ms, error, text);
    if (!reply)
        throw ExternalRequestError(job.method + " " + url + " failed: " + text,
                                   error == CURLE_OPERATION_TIMEDOUT);
    return *reply;
}

namespace {

struct SinkState {
    const BodySink* sink;
    std::exception_ptr error;
};

std::size_t to_sink(char* data, std::size_t size, std::size_t n, void* out) {
    auto* state = static_cast<SinkState*>(out);
    try {
        (*state->sink)(data, size * n);
        return size * n;
    } catch (...) {
        state->error = std::current_exception();
        return 0;  // curl ends the transfer
    }
}

}  // namespace

long download_external_file(const std::string& url, const std::optional<DigestAccount>& account,
                            const BodySink& sink, long timeout_ms) {
    CURL* c = curl_easy_init();
    if (!c) throw ExternalRequestError("GET " + url + " failed: no request handle", false);
    std::unique_ptr<CURL, void (*)(CURL*)> guard(c, curl_easy_cleanup);
    SinkState state{&sink, nullptr};
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = ca_file();
    if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (account && !account->username.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(c, CURLOPT_USERNAME, account->username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, account->password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const CURLcode error = curl_easy_perform(c);
    if (state.error) std::rethrow_exception(state.error);
    if (error != CURLE_OK)
        throw ExternalRequestError(
            "GET " + url + " failed: " + (message[0] ? message : curl_easy_strerror(error)),
            error == CURLE_OPERATION_TIMEDOUT);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace kestrane::utils
