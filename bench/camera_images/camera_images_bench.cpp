// camera_images_bench [--parallel 32] [--side 7000] [--rounds 1]
//
// Run (one command, after a build):
//   build/bin/camera_images_bench
//
// The web service runs in this process on a loopback port over a SQLite database of its own (the
// site's schema and seeds, one recorder with its cameras from the fleet generator). One picture
// of --side x --side pixels in one colour is encoded as PNG (a small file that decodes into
// side * side * 3 bytes), and --parallel clients post it at once, each on its own connection with
// the root administrator's Basic credentials, as a camera's profile image
// (POST /api/cameras/<slug>/profile/image/). It prints the file's size, the decode settings in
// force (_KN_MAX_IMAGE_DECODE_BYTES, _KN_IMAGE_DECODES_AT_ONCE, _KN_IMAGE_DECODE_WAIT_SECONDS, as
// set in the environment or their defaults), how many answers were 201, how many 503 with a
// Retry-After header and how many anything else, and the process's resident memory (VmRSS)
// before the run and its peak (VmHWM) during the run: the peak is reset just before the posts
// (/proc/self/clear_refs), so it is the run's own. With --rounds N the posts are repeated N
// times and the peak is that of all rounds. Nothing is checked: the figures are for the note.
// KN_BENCH_LOG=1 writes the service's log to stderr.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <Poco/Base64Encoder.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/image_api.hpp"
#include "camera/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "support/fleet.hpp"
#include "support/service.hpp"
#include "support/smoke.hpp"
#include "support/web_options.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

namespace db = kestrane::framework::db;
namespace fs = std::filesystem;
namespace ht = kestrane::framework::http::testing;

namespace {

struct Options {
    int parallel = 32;
    int side = 7000;
    int rounds = 1;
};

Options parse(int argc, char** argv) {
    Options o;
    o.parallel = kestrane::bench::sized(32, 4);
    o.side = kestrane::bench::sized(7000, 700);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (k == "--parallel") o.parallel = std::max(1, v);
        if (k == "--side") o.side = std::max(1, v);
        if (k == "--rounds") o.rounds = std::max(1, v);
    }
    return o;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// Resets the peak resident memory to the current one (Linux: "5" to clear_refs).
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":" << password;
    enc.close();
    return "Basic " + out.str();
}

std::string setting(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) + " (set)" : std::to_string(fallback) + " (default)";
}
std::string setting(const char* name, double fallback) {
    const char* v = std::getenv(name);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", fallback);
    return v && *v ? std::string(v) + " (set)" : std::string(buf) + " (default)";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    auto logger = std::getenv("KN_BENCH_LOG")
                      ? std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::stderr_sink_mt>())
                      : std::make_shared<spdlog::logger>(
                            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    // A site folder of its own: the seeds read the e-mail templates from it.
    const fs::path dir =
        fs::temp_directory_path() / ("kn_camera_images_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
    ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
    int rc = 0;
    try {
        db::DatabaseConfig cfg{"sqlite3", "db=" + (dir / "images.db").string(), db::Engine::SQLite};
        auto database = std::make_shared<db::Database>(cfg, logger);
        db::Database::set_default(database);
        kestrane::bench::FleetSize size;
        size.regions = 1;
        size.sites_per_region = 1;
        size.recorders = 1;
        size.cameras_per_recorder = 2;
        size.users_in_one_group = 0;
        size.events_per_recorder = 0;
        const auto fleet = kestrane::bench::build_fleet(*database, size, logger);
        const auto camera =
            db::objects<kestrane::camera::Camera>(*database).order_by({"id"}).first();
        if (!camera || camera->slug.empty()) throw std::runtime_error("the fleet has no camera");

        auto wo = kestrane::bench::web_options("sqlite3://" + cfg.connection_string, database);
        wo.basic_auth_over_http = true;
        kestrane::webserver::WebServer web(wo, logger);
        kestrane::webserver::install_applications(web, logger);
        web.start();
        const std::uint16_t port = *web.http_port();

        // The picture is let go before the figures are taken: only the file stays.
        std::vector<unsigned char> png;
        {
            const cv::Mat picture(o.side, o.side, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::imencode(".png", picture, png);
        }
        const std::string b = "kn-bench-boundary";
        const std::string body =
            "--" + b +
            "\r\nContent-Disposition: form-data; name=\"imageData\"; filename=\"big.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            std::string(png.begin(), png.end()) + "\r\n--" + b + "--\r\n";
        const std::string path = "/api/cameras/" + camera->slug + "/profile/image/";
        const std::string auth = basic(fleet.root_admin, fleet.password);

        std::printf("picture            %d x %d pixels, PNG of %zu bytes, %.1f MB decoded\n",
                    o.side, o.side, png.size(), 3.0 * o.side * o.side / 1e6);
        std::printf(
            "decode bytes bound %s\n",
            setting(kestrane::camera::MAX_IMAGE_DECODE_BYTES_SETTING,
                    static_cast<long long>(kestrane::camera::DEFAULT_MAX_IMAGE_DECODE_BYTES))
                .c_str());
        std::printf("decodes at once    %s\n",
                    setting(kestrane::camera::IMAGE_DECODES_AT_ONCE_SETTING,
                            static_cast<long long>(kestrane::camera::DEFAULT_IMAGE_DECODES_AT_ONCE))
                        .c_str());
        std::printf("decode slot wait   %s s\n",
                    setting(kestrane::camera::IMAGE_DECODE_WAIT_SETTING,
                            kestrane::camera::DEFAULT_IMAGE_DECODE_WAIT_SECONDS)
                        .c_str());
        const long rss_before = status_kb("VmRSS");
        const long peak_setup = status_kb("VmHWM");
        const bool peak_reset = reset_peak();

        std::mutex m;
        std::map<std::string, int> answers;
        const auto started = std::chrono::steady_clock::now();
        for (int round = 0; round < o.rounds; ++round) {
            std::vector<std::thread> clients;
            for (int i = 0; i < o.parallel; ++i)
                clients.emplace_back([&] {
                    std::string what;
                    try {
                        ht::Client c("127.0.0.1", port);
                        auto r = c.request("POST", path, body, "multipart/form-data; boundary=" + b,
                                           {{"Authorization", auth}});
                        what = std::to_string(r.status);
                        if (r.status == 503)
                            what += r.header("retry-after").empty() ? " without Retry-After"
                                                                    : " with Retry-After";
                    } catch (const std::exception& e) {
                        what = std::string("no answer: ") + e.what();
                    }
                    std::lock_guard lock(m);
                    ++answers[what];
                });
            for (auto& t : clients) t.join();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long peak_run = status_kb("VmHWM");
        const long rss_after = status_kb("VmRSS");
        web.stop();

        std::printf("posts              %d x %d round(s) in %.2f s\n", o.parallel, o.rounds,
                    seconds);
        for (const auto& [what, n] : answers) std::printf("  answered %-28s %d\n", what.c_str(), n);
        std::printf("resident before    %.1f MB (peak while setting up %.1f MB)\n",
                    rss_before / 1024.0, peak_setup / 1024.0);
        std::printf("resident peak      %.1f MB during the posts%s\n", peak_run / 1024.0,
                    peak_reset ? "" : " (the peak could not be reset: it includes the set-up)");
        std::printf("resident after     %.1f MB\n", rss_after / 1024.0);
        int answered = 0;
        for (const auto& [what, n] : answers)
            if (what == "201" || what == "503 with Retry-After") answered += n;
        if (answered != o.parallel * o.rounds) rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera_images_bench: %s\n", e.what());
        rc = 1;
    }
    db::Database::set_default(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
