// The AI inspection service: once a day, in a local hour taken from the settings store, runs the
// camera inspection (inspection::Lumivet) through the importers and the streaming service. The
// loop around the run: the enable switch and the run hour read through caches of 300 s, the
// once-per-hour rule, the liveness row, and the wait for the streaming service's address.
//
// A LumivetService belongs to the one thread that runs its loop; its caches live as long as the
// object, across calls of Run.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/connection.hpp"
#include "utils/logging.hpp"
#include "workers/process_handler.hpp"

namespace kestrane::lumivet {

namespace db = framework::db;

inline constexpr const char* LOGGER_NAME = "lumivet";
inline constexpr const char* SERVICE_NAME = "enterprise-lumivet";
inline constexpr const char* SERVICE_TYPE_NAME = "LumivetService";
// Life of the enable-switch and run-hour caches.
inline constexpr std::chrono::seconds TTL{300};
// The run hour when the stored one lies outside 0..23.
inline constexpr int FALLBACK_RUN_HOUR = 2;
// Waits of the loop handler between passes and for the loop after a stop request.
inline constexpr std::chrono::seconds PASS_PERIOD{5};
inline constexpr std::chrono::seconds STOP_WAIT{20};
// The liveness row is refreshed at least this often while the loop runs.
inline constexpr std::chrono::seconds HEART_BEAT_PERIOD{30};
// After a Run that ended in an error the console runner waits this long before the next one,
// doubling with each error in a row up to the longest.
inline constexpr std::chrono::seconds FIRST_RESTART_DELAY{10};
inline constexpr std::chrono::seconds LONGEST_RESTART_DELAY{300};

// The daily inspection as the loop drives it (inspection::Lumivet in the program).
class InspectionRun {
  public:
    virtual ~InspectionRun() = default;
    // Where the streaming service listens, looked up before each daily run.
    virtual void set_streaming_service_site(const std::string& address) = 0;
    virtual void build_rule_tree() = 0;
    // One complete run; returns when it has ended.
    virtual void run_inspection() = 0;
};

struct LumivetOptions {
    // The current time; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // The zone of the run hour; null: the machine's.
    const date::time_zone* zone = nullptr;
    // Waits until the database answers; false when it gives up or a stop arrives. Empty: the
    // readiness wait on the service's database.
    std::function<bool(workers::ProcessHandler&)> wait_for_database;
    // The streaming service's registered address, or none. Empty: the site table.
    std::function<std::optional<std::string>()> streaming_site;
    // Makes the run object of one Run. Empty: inspection::Lumivet with the importers' snapshots.
    std::function<std::unique_ptr<InspectionRun>(const utils::Logger&, db::Database&)> make_run;
    // How often the liveness row is refreshed: by the pass loop, measured on `clock`, and
    // while a daily run is in progress by a thread of its own, measured on the steady clock.
    std::chrono::milliseconds heart_beat_period = HEART_BEAT_PERIOD;
};

class LumivetService {
  public:
    LumivetService(db::Database& database, utils::Logger logger, LumivetOptions options = {});
    LumivetService(const LumivetService&) = delete;
    LumivetService& operator=(const LumivetService&) = delete;

    // The service function: waits for the database, loads the run, records the start in the
    // liveness row and runs the pass loop until the handler stops. Returns false when an error
    // ended it (logged under "Run"), true otherwise (a readiness wait that gave up included).
    // Logs "Exiting AI Inspection." on leaving.
    bool Run(workers::ProcessHandler& handler);

    // The run hour (0..23) behind its cache, keyed by `current_hour`, the hour the caller
    // already knows. Logs "AI Inspection will run within hour {hour}" when the stored hour
    // differs from it, and a warning with FALLBACK_RUN_HOUR for a stored hour outside 0..23.
    int get_inspection_hour(std::optional<int> current_hour);
    // The enable switch behind its cache.
    bool is_lumivet_enabled();

  private:
    std::chrono::system_clock::time_point now() const;
    int local_hour() const;

    db::Database& db_;
    utils::Logger logger_;
    LumivetOptions options_;
    struct EnabledEntry {
        bool value = false;
        std::chrono::system_clock::time_point filled;
    };
    struct HourEntry {
        std::optional<int> key;
        int value = 0;
        std::chrono::system_clock::time_point filled;
    };
    std::optional<EnabledEntry> enabled_;
    std::optional<HourEntry> hour_;
};

// Loads what the inspection run needs before its first use (the image analysis' start-up, kept
// out of the program's start so that the process answers its service manager at once). Once a
// process; later calls do nothing.
void _load_heavy_imports();

// The console runner of the program: calls `run` with a fresh handler again and again until a
// stop is requested; after a Run that returned false it waits FIRST_RESTART_DELAY, doubling
// with each failure in a row up to LONGEST_RESTART_DELAY (a stop ends the wait), and logs
// "Graceful shutdown requested. Exiting LumivetService." at the end. `wait` is the pause
// (empty: sleeping in steps, ended by a stop); returns 0.
int run_console(const std::function<bool(workers::ProcessHandler&)>& run,
                const utils::Logger& logger,
                std::function<void(std::chrono::seconds, workers::ProcessHandler&)> wait = {},
                std::chrono::milliseconds pass_period = PASS_PERIOD);

}  // namespace kestrane::lumivet
