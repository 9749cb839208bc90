/*
 * Downloads the manifest with libcurl and passes the body to parse_manifest, either on the calling
 * thread or on a detached one. Address and time limit come from settings shared by all threads,
 * held under a mutex and handed out as copies. Failures during a fetch end up in the log rather
 * than with the caller.
 */
#include "versioning/refresh.hpp"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "settings/environment.hpp"
#include "utils/external_request.hpp"
#include "utils/logging.hpp"
#include "versioning/manifest.hpp"

namespace kestrane::versioning {

namespace {

std::mutex g_mutex;
std::optional<RefreshSettings> g_settings;

// libcurl may deliver the body in several pieces, so each is appended. Returning any number other
// than size * n would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

RefreshSettings refresh_settings() {
    std::lock_guard lk(g_mutex);
    // Settings stored by set_refresh_settings before the first read win, as the environment is
    // then not consulted.
    if (!g_settings) {
        RefreshSettings s;
        s.REFRESH_URL = settings::env_text("_KN_REFRESH_URL", s.REFRESH_URL);
        // The variable counts seconds but the field holds milliseconds: "30" becomes 30000 ms, and
        // the default goes in as 120.
        s.timeout = std::chrono::seconds(
            settings::env_int("_KN_REFRESH_TIMEOUT_SECONDS",
                              std::chrono::duration_cast<std::chrono::seconds>(s.timeout).count()));
        g_settings = s;
    }
    return *g_settings;
}

void set_refresh_settings(RefreshSettings s) {
    std::lock_guard lk(g_mutex);
    g_settings = std::move(s);
}

void download_manifest_from_zantor(const std::shared_ptr<spdlog::logger>& logger,
                                   const std::string& url, db::Database& d) {
    try {
        CURL* c = curl_easy_init();
        if (!c) throw std::runtime_error("no HTTP client");
        // Releases the handle on every way out, including the early return and the exceptions
        // below.
        std::unique_ptr<CURL, void (*)(CURL*)> guard(c, curl_easy_cleanup);
        std::string body;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(refresh_settings().timeout.count()));
        // Keeps libcurl from using signals for its timeouts, which is needed because this also
        // runs on a thread of its own.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        const std::string bundle = utils::external_request_ca_file();
        if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string(curl_easy_strerror(rc)) +
                                     (error[0] ? std::string(": ") + error : std::string()));
        // A completed transfer is not yet a success: a 404 also gives CURLE_OK. Redirects are not
        // followed, so a 302 ends here as well.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            if (logger) logger->info("Unable to retrieve manifest from " + url);
            return;
        }
        parse_manifest(logger, body, std::nullopt, d);
        if (logger) logger->info("Successfully retreived and parsed manifest from " + url);
    } catch (...) {
        utils::LogException("download_manifest_from_zantor", logger);
    }
}

std::shared_future<void> run_manifest_thread(const std::shared_ptr<spdlog::logger>& logger,
                                             db::Database& d) {
    // The logger is shared by copy, but the database is held by reference and must outlive the
    // fetch. The address is read when the task runs.
    std::packaged_task<void()> task(
        [logger, &d] { download_manifest_from_zantor(logger, refresh_settings().REFRESH_URL, d); });
    // The future must be taken before the task is moved into the thread. Unlike one from
    // std::async, it does not block when dropped.
    std::shared_future<void> done = task.get_future().share();
    std::thread(std::move(task)).detach();
    return done;
}

}  // namespace kestrane::versioning
