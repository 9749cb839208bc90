// The support pages of diagnostics bundles, for root administrators: "supportredirect" uploads a
// closed bundle to the support upload endpoint and sends the browser where its answer points,
// "supportdiagnostics" downloads a bundle. Both read only files of the bundle folder.
//
// The options are set at start-up (or by a test) and read by every request thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/http/router.hpp"

namespace kestrane::diagnostics {

namespace http = kestrane::framework::http;

// The support addresses. Empty members take their settings: `_KN_SUPPORT_UPLOAD_URL` (the
// upload endpoint), `_KN_SUPPORT_FALLBACK_URL` (where every failed upload ends; default the
// bundle's own download page) and `_KN_SUPPORT_REDIRECT_HOSTS` (comma-separated hosts an
// upload's answer may send the browser to; default the upload endpoint's host). The bundle
// folder defaults to "Diagnostics" in the media folder.
struct SupportOptions {
    std::string upload_url;
    std::string fallback_url;
    std::vector<std::string> redirect_hosts;
    std::function<std::filesystem::path()> bundle_folder;
    long timeout_ms = 30000;  // DEFAULT_TIMEOUT_SECONDS
};
void set_support_options(SupportOptions options);

// A bundle name the pages take: letters, digits, "_", "." and "-", not "." or "..".
bool valid_bundle_name(const std::string& name);

// Where the browser goes after uploading the bundle `name`: the first "http://" or "https://"
// address of a 200 answer without "ERROR" when its host is an allowed one, else the fallback.
std::string upload_and_redirect(const std::string& name);

// A closed bundle of the bundle folder.
struct BundleFile {
    std::string name;
    std::uintmax_t bytes = 0;
    std::filesystem::file_time_type modified;
};
// The files of the bundle folder whose names the pages take, newest first (none when the folder
// does not exist).
std::vector<BundleFile> list_bundles();

// Adds, for root administrators (others go to the login page): "supportbundles/", the page
// listing the bundle folder's files with their download and send links; "supportredirect/
// <name>/" (upload_and_redirect_view: a GET asks to confirm, the confirmed POST uploads and
// redirects); and "supportdiagnostics/<name>/" (the download).
void add_support_pages(http::Router& router);

}  // namespace kestrane::diagnostics
