// The maker's published manifest: fetched over HTTPS (the server's certificate verified against
// the site's trust store of outbound requests) and read into the catalogue.
//
// The settings may be read and replaced from any thread.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/db/connection.hpp"

namespace kestrane::versioning {

namespace db = kestrane::framework::db;

struct RefreshSettings {
    // REFRESH_URL: the address of the published manifest (environment variable
    // _KN_REFRESH_URL). The default names no real host: an installation configures it.
    std::string REFRESH_URL = "https://updates.zantor.invalid/kestrane/zqFileInfo.txt";
    // The whole fetch, connection included, ends after this long (_KN_REFRESH_TIMEOUT_SECONDS).
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};
// The settings, read from the environment on first use.
RefreshSettings refresh_settings();
void set_refresh_settings(RefreshSettings s);

// One GET of `url`. A 200 reply is read with parse_manifest (links as written) and logged as
// "Successfully retreived and parsed manifest from <url>"; another status is logged as "Unable
// to retrieve manifest from <url>" and changes nothing. Any failure (connection, certificate,
// time limit, reading, database) is logged with LogException under
// "download_manifest_from_zantor". Never throws.
void download_manifest_from_zantor(const std::shared_ptr<spdlog::logger>& logger,
                                   const std::string& url, db::Database& d = db::Database::get());

// Runs download_manifest_from_zantor with REFRESH_URL on a thread of its own and returns at
// once. The future is ready when the fetch has ended; callers may drop it.
std::shared_future<void> run_manifest_thread(const std::shared_ptr<spdlog::logger>& logger,
                                             db::Database& d = db::Database::get());

}  // namespace kestrane::versioning
