/*
 * Uploads diagnostics bundles to a support endpoint, lists them and serves them for download. The
 * pages and the upload start from options(), which copies the stored options under a mutex and
 * fills empty members from the environment, so each call works on its own snapshot. A name taken
 * from a request passes through bundle_file before its file is opened. upload_and_redirect turns
 * its failures into a fallback address, so the browser has somewhere to go.
 */
#include "diagnostics/support.hpp"

#include <Poco/URI.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "framework/db/model.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/views/model_views.hpp"
#include "settings/environment.hpp"
#include "utils/external_request.hpp"

namespace kestrane::diagnostics {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
// Holds the options as they were set, without defaults. Those are worked out per call in
// options(), so replacing the options takes effect with the next call.
SupportOptions g_options;

// getenv returns null for an unset variable; here unset and empty both give an empty string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Poco throws on a malformed address; the empty result lets callers treat it like an address
// without a host.
std::string host_of(const std::string& url) {
    try {
        return Poco::URI(url).getHost();
    } catch (const std::exception&) {
        return "";
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

SupportOptions options() {
    SupportOptions o;
    {
        std::lock_guard lk(g_mutex);
        o = g_options;
    }
    // The upload address must be settled first, because the default for the redirect hosts is
    // derived from it.
    if (o.upload_url.empty()) o.upload_url = env("_KN_SUPPORT_UPLOAD_URL");
    if (o.fallback_url.empty()) o.fallback_url = env("_KN_SUPPORT_FALLBACK_URL");
    // Hosts given through set_support_options are taken as they stand and must be lower case,
    // since they are compared with a lowered host. Those from the environment are lowered here.
    if (o.redirect_hosts.empty()) {
        std::stringstream in(env("_KN_SUPPORT_REDIRECT_HOSTS"));
        for (std::string h; std::getline(in, h, ',');) {
            // For " A.test, ,b.test" the list becomes "a.test" and "b.test". An item of blanks
            // finds no other character, so the first erase empties it, npos + 1 wraps to 0 in the
            // second, and the empty rest is skipped.
            h.erase(0, h.find_first_not_of(' '));
            h.erase(h.find_last_not_of(' ') + 1);
            if (!h.empty()) o.redirect_hosts.push_back(lower(h));
        }
        if (o.redirect_hosts.empty() && !host_of(o.upload_url).empty())
            o.redirect_hosts.push_back(lower(host_of(o.upload_url)));
    }
    if (!o.bundle_folder)
        o.bundle_folder = [] {
            return settings::project_settings().media_root / DIAGNOSTICS_MEDIA_FOLDER;
        };
    return o;
}

// The file of the bundle folder of that name, or nothing when the name is not one or the file
// is not inside the folder.
std::optional<fs::path> bundle_file(const SupportOptions& o, const std::string& name) {
    // This check runs first: the allowed characters contain no path separator, so the name can
    // only be a single path element.
    if (!valid_bundle_name(name)) return std::nullopt;
    // Both paths are resolved before they are compared. A symbolic link in the folder that leads
    // elsewhere gets another parent and is refused, and a folder that is itself reached through a
    // link still matches.
    const fs::path folder = fs::weakly_canonical(o.bundle_folder());
    const fs::path file = fs::weakly_canonical(folder / name);
    if (file.parent_path() != folder || !fs::is_regular_file(file)) return std::nullopt;
    return file;
}

// "812 bytes", "1.5 KB", "20.0 MB": a file size as a reader takes it in.
std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes);
    // The index starts at -1 because each division moves one unit up. Sizes below 1024 have
    // already returned, so at least one division happens: 1536 becomes 1.5 with index 0, "1.5 KB".
    // The limit of 3 stops at TB, so larger sizes just show a bigger number.
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

// The configured address wins. Otherwise a valid name leads to its download page, and an invalid
// one to "/", so unchecked text never becomes part of the address.
std::string fallback(const SupportOptions& o, const std::string& name) {
    if (!o.fallback_url.empty()) return o.fallback_url;
    return valid_bundle_name(name) ? "/supportdiagnostics/" + name + "/" : "/";
}

}  // namespace

void set_support_options(SupportOptions o) {
    std::lock_guard lk(g_mutex);
    g_options = std::move(o);
}

bool valid_bundle_name(const std::string& name) {
    // regex_match must cover the whole name. The pattern also accepts plain dots, which is why "."
    // and ".." are excluded separately.
    static const std::regex form("[A-Za-z0-9_.-]+");
    return name != "." && name != ".." && std::regex_match(name, form);
}

std::string upload_and_redirect(const std::string& name) {
    const SupportOptions o = options();
    auto logger = spdlog::default_logger();
    const auto file = bundle_file(o, name);
    // Without a file or an upload address nothing is sent.
    if (!file || o.upload_url.empty()) return fallback(o, name);
    try {
        std::ifstream in(*file, std::ios::binary);
        if (!in) return fallback(o, name);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The boundary must not occur in the bundle's bytes, or the receiver would cut the file
        // there; the slug keeps it from being a fixed text.
        const std::string boundary = "----kestrane" + framework::db::get_slug();
        // The name can stand in the quoted filename unescaped because valid_bundle_name admits
        // neither quotes nor line breaks. The blank line ends the part's headers, and the two
        // hyphens after the last boundary end the whole body.
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"export\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           bytes.str() + "\r\n--" + boundary + "--\r\n";
        const auto reply = utils::send_external_body_request(
            o.upload_url, "POST",
            utils::ExternalBody{std::move(body), "multipart/form-data; boundary=" + boundary},
            o.timeout_ms);
        // The endpoint can report a failure in the text of a 200 answer. The search is
        // case-sensitive and covers the whole answer, an address in it included.
        if (reply.status != 200 || reply.body.find("ERROR") != std::string::npos)
            return fallback(o, name);
        static const std::regex address(R"(https?://\S+)");
        std::smatch m;
        if (!std::regex_search(reply.body, m, address)) return fallback(o, name);
        const std::string target = m.str();
        const std::string host = lower(host_of(target));
        // The host must equal a listed one exactly, so a subdomain needs its own entry. This keeps
        // an answer from sending the administrator's browser to an arbitrary site.
        if (host.empty() || std::find(o.redirect_hosts.begin(), o.redirect_hosts.end(), host) ==
                                o.redirect_hosts.end()) {
            logger->warn("The support upload answered with an address of another host: {}", host);
            return fallback(o, name);
        }
        return target;
    } catch (const std::exception& e) {
        logger->warn("The support upload of {} failed: {}", name, e.what());
        return fallback(o, name);
    }
}

std::vector<BundleFile> list_bundles() {
    const SupportOptions o = options();
    std::vector<BundleFile> out;
    std::error_code ec;
    const fs::path folder = o.bundle_folder();
    // The error code overloads keep file system errors from throwing. A missing folder sets ec at
    // once, so the loop body does not run and the list stays empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Files the other pages would refuse, such as "my bundle.zip" with its blank, are not
        // listed, so each row's links can work.
        if (!valid_bundle_name(name) || !it->is_regular_file(ec)) continue;
        BundleFile b;
        b.name = name;
        b.bytes = it->file_size(ec);
        b.modified = it->last_write_time(ec);
        out.push_back(std::move(b));
    }
    std::sort(out.begin(), out.end(), [](const BundleFile& a, const BundleFile& b) {
        // Equal times fall back to the name, which keeps the order the same from one call to the
        // next.
        return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
    });
    return out;
}

void add_support_pages(http::Router& router) {
    router.add(
        "supportbundles/", http::root_required([](http::Request& request) {
            nlohmann::json rows = nlohmann::json::array();
            for (const auto& b : list_bundles()) {
                // The file clock's distance from now, carried over to the system clock.
                const auto when = std::chrono::time_point_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        b.modified - fs::file_time_type::clock::now()));
                // Nineteen characters keep the date and the time to the second, as in "2026-03-01
                // 12:00:00", and drop any fraction.
                rows.push_back({{"name", b.name},
                                {"size", size_text(b.bytes)},
                                {"modified", framework::db::format_datetime(when).substr(0, 19)}});
            }
            return request.app->render(request, "diagnostics/support_bundles.html",
                                       {{"bundles", rows}});
        }),
        "supportbundles");
    // Sending a bundle out of the house is a change: a GET asks to confirm, the confirmed POST
    // uploads and sends the browser where the upload's answer points.
    router.add("supportredirect/<str:name>/", http::root_required([](http::Request& request) {
                   const std::string name = request.params.at("name");
                   // superuser_only and root_required decide who may send; `may` adds no condition
                   // of its own.
                   framework::views::OneClickAction send{
                       .address = "supportredirect/<str:name>/",
                       .route = "supportredirect",
                       .question = "Send the diagnostics bundle " + name + " to support?",
                       .button = "Send to support",
                       .title = "Send diagnostics to support",
                       .superuser_only = true,
                       .may = [](const http::Request&) { return true; },
                       .fallback_route = "supportbundles",
                       .act =
                           [name](http::Request&) {
                               // The upload runs only when the action is carried out. It always
                               // yields an address, so a failed upload also ends as a completed
                               // action that leads to the fallback.
                               return framework::views::ActionOutcome::success().then(
                                   upload_and_redirect(name));
                           }};
                   return framework::views::one_click(request, send);
               }),
               "supportredirect");
    router.add(
        "supportdiagnostics/<str:name>/", http::root_required([](http::Request& request) {
            const std::string name = request.params.at("name");
            const auto file = bundle_file(options(), name);
            if (!file)
                throw http::HttpError(404, "The diagnostics bundle " + name + " does not exist.");
            // Sent from the disk as the browser takes it: a bundle of many recorders'
            // logs may be larger than memory.
            auto bytes = http::BodyFile::open(*file);
            // The file can disappear between the check in bundle_file and the opening, so the
            // opening is checked again and ends in the same 404.
            if (!bytes)
                throw http::HttpError(404, "The diagnostics bundle " + name + " does not exist.");
            auto r = http::Response::send_file(std::move(bytes), "application/octet-stream");
            r.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
            return r;
        }),
        "supportdiagnostics");
}

}  // namespace kestrane::diagnostics
