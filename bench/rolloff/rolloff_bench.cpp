// rolloff_bench [--recorders 10000] [--events 1000000] [--rounds 2]
//
// Run (one command, after a build; the test database of scripts/start-test-db serves):
//   eval "$(scripts/start-test-db)"; build/bin/rolloff_bench
//   scripts/start-test-db --stop "$KN_TEST_DB_DIR"          (when done)
//
// What the roll-off engine costs against the plainest way of deleting the same rows. On
// PostgreSQL (KN_BENCH_PG or KN_TEST_PG) the fleet generator lays out a site with `--recorders`
// recorders and their cameras; each measurement then adds `--events` closed camera events that
// ended before the drop-off date, spread over the cameras, with one history row each and a
// comment on every fourth, and deletes them again:
//   engine   the camera-event tree of the roll-off engine (roll_off_forest), as the daily
//            roll-off runs it: comments, histories and alerts below the events, then the events
//   by hand  a batched DELETE written out for each of those tables in the same order, 10 000
//            keys a statement, each batch its own transaction, through one prepared statement
// The two take turns, the engine first in one round and by hand first in the next, so that a
// machine whose speed drifts slows both alike. Printed: the seconds of each, their ratio per
// round and its median (the target, at most 1.3, is printed beside it, never checked), and the
// engine's longest batch: the longest time between two batches starting.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/models.hpp"
#include "database/rolloff.hpp"
#include "framework/db/helpers.hpp"
#include "organization/models.hpp"
#include "report/models.hpp"
#include "server/models.hpp"
#include "support/fleet.hpp"
#include "support/postgresql.hpp"
#include "support/smoke.hpp"
#include "utils/logging.hpp"

namespace db = kestrane::framework::db;
namespace fs = std::filesystem;
namespace cam = kestrane::camera;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int recorders = kestrane::bench::sized(10000, 4);
    long long events = kestrane::bench::sized(1000000LL, 300LL);
    int rounds = kestrane::bench::sized(2, 1);
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--recorders")
            o.recorders = std::atoi(v);
        else if (k == "--events")
            o.events = std::atoll(v);
        else if (k == "--rounds")
            o.rounds = std::atoi(v);
        else
            throw std::runtime_error("unknown option " + k);
    }
    if (o.recorders < 1 || o.events < 4 || o.rounds < 1)
        throw std::runtime_error("--recorders, --events and --rounds must be positive");
    return o;
}

std::int64_t min_id(db::Database& d, const db::ModelMeta& meta) {
    auto rows = d.query("SELECT MIN(id) FROM " + d.dialect().quote(meta.table));
    return db::value_to_int(rows.at(0).at(0));
}

// The site's cameras and the user who comments, read once.
struct Site {
    std::int64_t server0 = 0, camera0 = 0, cameras = 0, per_recorder = 0, user = 0;
};

// `count` closed camera events, ended between 40 and 41 days ago, one history row each and a
// comment on every fourth, all in one transaction; the tables are analysed after, as a settled
// site's are.
void add_events(db::Database& d, const Site& site, long long count) {
    const auto ended = db::now() - std::chrono::hours(24 * 40);
    db::atomic(
        [&] {
            cam::CameraEvent e;
            e.server_id = site.server0;
            e.camera_id = site.camera0;
            e.cameraEventType_id = min_id(d, cam::CameraEventType::meta());
            e.startTime = ended - std::chrono::minutes(5);
            e.endTime = ended;
            e.details = "old event";
            e.save(d);
            kestrane::bench::copy_saved_row(d, kestrane::report::EventID::meta(), e.id, count - 1,
                                            {});
            const auto& em = cam::CameraEvent::meta();
            const std::string back = "CAST(s.i AS BIGINT) * 86400 / " + std::to_string(count);
            kestrane::bench::copy_saved_row(
                d, em, e.id, count - 1,
                {{"camera", fmt::format("{} + s.i % {}", site.camera0, site.cameras)},
                 {"server",
                  fmt::format("{} + s.i % {} / {}", site.server0, site.cameras, site.per_recorder)},
                 {"startTime", fmt::format("t.\"startTime\" - ({}) * INTERVAL '1 second'", back)},
                 {"endTime", fmt::format("t.\"endTime\" - ({}) * INTERVAL '1 second'", back)}});
            cam::CameraEventHistory h;
            h.event_id = e.id;
            h.user_id = site.user;
            h.action_type = "acknowledged";
            db::save(h, {}, d);
            kestrane::bench::copy_saved_row(d, cam::CameraEventHistory::meta(), h.id, count - 1,
                                            {{"event", fmt::format("{} + s.i", e.id)}});
            cam::CameraEventComment c;
            c.event_id = e.id;
            c.user_id = site.user;
            c.comment = "checked on site";
            db::save(c, {}, d);
            kestrane::bench::copy_saved_row(d, cam::CameraEventComment::meta(), c.id, count / 4 - 1,
                                            {{"event", fmt::format("{} + 4 * s.i", e.id)}});
        },
        d);
    d.execute("ANALYZE");
}

struct Run {
    double seconds = 0;
    double longest_batch = 0;
    long long rows = 0;
};

db::DateTime drop_off() {
    return db::now() - std::chrono::hours(24 * 30);
}

Run by_engine(db::Database& d) {
    auto forest =
        kestrane::database::get_roll_off_forest({&cam::CameraEvent::meta()}, drop_off(), d);
    Run r;
    Clock::time_point last{};
    kestrane::database::RollOffOptions o;
    o.keep_trying = [&] {
        const auto t = Clock::now();
        if (last != Clock::time_point{})
            r.longest_batch =
                std::max(r.longest_batch, std::chrono::duration<double>(t - last).count());
        last = t;
        return true;
    };
    const auto start = Clock::now();
    r.rows = kestrane::database::roll_off_forest(forest, drop_off(), nullptr, &d, o);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// The same rows in the order the engine takes them, written out: the rows below the events,
// then the events, 10 000 keys a statement, one transaction each.
Run by_hand(const std::string& connection) {
    soci::session s("postgresql", connection);
    const std::string old = "SELECT id FROM camera_cameraevent WHERE \"endTime\" < :d";
    const std::vector<std::string> statements{
        "DELETE FROM camera_cameraeventcomment WHERE id IN (SELECT id FROM "
        "camera_cameraeventcomment WHERE event_id IN (" +
            old + ") LIMIT 10000)",
        "DELETE FROM camera_cameraeventhistory WHERE id IN (SELECT id FROM "
        "camera_cameraeventhistory WHERE event_id IN (" +
            old + ") LIMIT 10000)",
        "DELETE FROM camera_cameraalert WHERE id IN (SELECT id FROM camera_cameraalert WHERE "
        "event_id IN (" +
            old + ") LIMIT 10000)",
        "DELETE FROM camera_cameraevent WHERE id IN (" + old + " LIMIT 10000)",
    };
    std::tm cutoff{};
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                        std::chrono::hours(24 * 30));
    gmtime_r(&t, &cutoff);
    s << "SET TIME ZONE 'UTC'";
    Run r;
    const auto start = Clock::now();
    for (const auto& sql : statements) {
        soci::statement st = (s.prepare << sql, soci::use(cutoff));
        for (;;) {
            const auto b = Clock::now();
            soci::transaction tr(s);
            st.execute(true);
            const long long n = st.get_affected_rows();
            tr.commit();
            r.longest_batch =
                std::max(r.longest_batch, std::chrono::duration<double>(Clock::now() - b).count());
            r.rows += n;
            if (n == 0) break;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

int run(const Options& o, const std::string& connection) {
    auto quiet = std::make_shared<spdlog::logger>("rolloff-bench",
                                                  std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::set_default_logger(quiet);
    // Every saved row is audited; the figures are what this program prints.
    if (auto audit = kestrane::utils::LOGGER_FACTORY().audit_logger())
        audit->set_level(spdlog::level::off);
    auto d = std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", connection, db::Engine::PostgreSQL}, quiet);
    db::Database::set_default(d);
    kestrane::bench::FleetSize size;
    size.recorders = o.recorders;
    size.regions = std::min(size.regions, o.recorders);
    size.users_in_one_group = kestrane::bench::sized(10, 2);
    size.events_per_recorder = 1;
    const auto fleet = kestrane::bench::build_fleet(*d, size, quiet);
    Site site;
    site.server0 = min_id(*d, kestrane::server::Server::meta());
    site.camera0 = min_id(*d, cam::Camera::meta());
    site.per_recorder = size.cameras_per_recorder;
    site.cameras = static_cast<long long>(o.recorders) * size.cameras_per_recorder;
    site.user = fleet.root_admin_id;
    std::printf(
        "fleet: %d recorders, %lld cameras (%.1f s); %lld old camera events a run, %lld "
        "history rows, %lld comments\n",
        o.recorders, static_cast<long long>(site.cameras), fleet.seconds, o.events, o.events,
        o.events / 4);
    std::printf("%-6s %-8s %10s %10s %12s\n", "round", "who", "seconds", "rows", "longest s");
    std::vector<double> ratios;
    for (int round = 1; round <= o.rounds; ++round) {
        Run engine, hand;
        for (int turn = 0; turn < 2; ++turn) {
            const bool engine_turn = (turn == 0) == (round % 2 == 1);
            add_events(*d, site, o.events);
            if (engine_turn)
                engine = by_engine(*d);
            else
                hand = by_hand(connection);
            const Run& r = engine_turn ? engine : hand;
            std::printf("%-6d %-8s %10.2f %10lld %12.3f\n", round,
                        engine_turn ? "engine" : "by hand", r.seconds, r.rows, r.longest_batch);
            std::fflush(stdout);
        }
        if (engine.rows != hand.rows)
            throw std::runtime_error(
                fmt::format("the engine deleted {} rows and the hand {}", engine.rows, hand.rows));
        if (hand.seconds > 0) ratios.push_back(engine.seconds / hand.seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty())
        std::printf(
            "engine / by hand: median %.2f (lowest %.2f, highest %.2f; target at most "
            "1.30)\n",
            ratios[ratios.size() / 2], ratios.front(), ratios.back());
    db::Database::set_default(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        auto server = kestrane::bench::postgresql_server();
        if (!server) return 0;
        // A site folder of its own: the seeds read the e-mail templates from it.
        const fs::path dir =
            fs::temp_directory_path() / ("kn_rolloff_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::create_directory_symlink(KN_TEMPLATE_DIR, dir / "templates");
        ::setenv("_KN_SITE_ROOT", dir.c_str(), 1);
        int status = 0;
        {
            kestrane::bench::ScratchDatabase scratch(*server);
            status = run(o, scratch.connection());
        }
        fs::remove_all(dir);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rolloff_bench: %s\n", e.what());
        return 1;
    }
}
