// backup_bench [--megabytes 2048] [--rounds 2]
//
// Run (after a build): build/bin/backup_bench
//
// What writing a backup archive costs against the plainest tool that does the same: a media
// tree of `--megabytes` MiB (files of 1 MiB of random bytes, 50 to a folder) is stored, entries
// uncompressed, once by the installer's save (its media part: the database part is PostgreSQL's
// own pg_dump and is left out by running the save with a non-PostgreSQL engine, which stops
// right after the media entries) and once by `zip -0 -r -q`. The two take turns, the save first
// in one round and zip first in the next. Printed: the seconds of each, their ratio per round and
// the median ratio. Nothing is checked. KN_BENCH_SMOKE=1 runs 4 MiB once.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "options/backup_commands.hpp"

namespace fs = std::filesystem;
namespace fdb = kestrane::framework::db;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void make_tree(const fs::path& media, long megabytes) {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (long i = 0; i < megabytes; ++i) {
        const fs::path dir = media / ("cam" + std::to_string(i / 50));
        fs::create_directories(dir);
        for (auto& w : block) w = rng();
        std::ofstream(dir / ("img" + std::to_string(i) + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace

int main(int argc, char** argv) {
    long megabytes = 2048;
    int rounds = 2;
    const bool smoke = std::getenv("KN_BENCH_SMOKE") != nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--megabytes") megabytes = std::stol(argv[i + 1]);
        if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    }
    if (smoke) megabytes = 4, rounds = 1;
    const fs::path root =
        fs::temp_directory_path() / ("kn-backup-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    make_tree(root / "media", megabytes);
    fs::create_directories(root / "out");

    fdb::Database db({.backend = "sqlite3", .connection_string = "db=:memory:"}, nullptr);
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    kestrane::options::SettingsObject s;
    s.media_folder = root / "media";
    s.kn_directory = root;
    s.is_postgres = false;

    auto save = [&] {
        fs::remove(root / "out" / "save.zip");
        const auto t = std::chrono::steady_clock::now();
        const int r =
            kestrane::options::save_db_backup("save", (root / "out").string(), s, logger, db);
        const double secs = seconds_since(t);
        if (r != 5) std::fprintf(stderr, "save ended with %d\n", r);
        return secs;
    };
    auto zip = [&] {
        fs::remove(root / "out" / "zip.zip");
        const std::string cmd = "cd '" + (root / "media").string() + "' && zip -0 -r -q '" +
                                (root / "out" / "zip.zip").string() + "' .";
        const auto t = std::chrono::steady_clock::now();
        const int r = std::system(cmd.c_str());
        const double secs = seconds_since(t);
        if (r != 0) std::fprintf(stderr, "zip ended with %d\n", r);
        return secs;
    };
    std::vector<double> ratios;
    std::printf("media tree: %ld MiB in %ld folders\n", megabytes, (megabytes + 49) / 50);
    for (int round = 0; round < rounds; ++round) {
        double a, b;
        if (round % 2 == 0) {
            a = save();
            b = zip();
        } else {
            b = zip();
            a = save();
        }
        ratios.push_back(a / b);
        std::printf("round %d: backup %.2f s, zip -0 %.2f s, ratio %.2f\n", round + 1, a, b, a / b);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio backup / zip -0: %.2f\n", ratios[ratios.size() / 2]);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
