/*
 * Runs a daily inspection from a polling loop and keeps the process restarting after errors. Run
 * waits for the database, records the start, then on each pass refreshes the liveness row, reads
 * the enable switch and the run hour through their caches, and starts an inspection when the local
 * hour matches. The result of Run steers run_console: false brings a growing pause, true an
 * immediate new round, and a stop request ends both. The caches, the pass loop's beats and the
 * hour test share one clock, now(), so a replaced clock moves them together.
 */
#include "lumivet/service.hpp"

#include <algorithm>
#include <utility>

#include "database/database_runner.hpp"
#include "database/readiness.hpp"
#include "inspection/lumivet.hpp"
#include "messaging/site_names.hpp"
#include "messaging/site_registry.hpp"
#include "options/models.hpp"
#include "utils/repeating_thread.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::lumivet {

namespace {

// The inspection run of the program: inspection::Lumivet with the importers' snapshots.
class DailyInspection : public InspectionRun {
  public:
    // The settings are read when the object is made, which Run does once before its loop, not
    // before each daily run.
    DailyInspection(const utils::Logger& logger, db::Database& d)
        : run_(logger, inspection::read_run_settings(logger, d), d, {}) {}
    void set_streaming_service_site(const std::string& address) override {
        run_.streaming_address = address;
    }
    void build_rule_tree() override { run_.rule_processor().build_rule_tree(); }
    void run_inspection() override { run_.run_inspection(); }

  private:
    inspection::Lumivet run_;
};

// The provider hands out the session of this one lease by reference, so it must not be kept beyond
// this call.
std::optional<std::string> registered_streaming_site(db::Database& d) {
    db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return messaging::get_site_address(
        messaging::site_name(messaging::InternalServiceSiteNames::streaming), sessions);
}

}  // namespace

LumivetService::LumivetService(db::Database& database, utils::Logger logger, LumivetOptions options)
    : db_(database), logger_(std::move(logger)), options_(std::move(options)) {
    if (!options_.zone) options_.zone = date::current_zone();
}

std::chrono::system_clock::time_point LumivetService::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Takes the hour from the wall clock rather than from elapsed time: 05:20 in the zone is 5 h 20
// min after local midnight and gives 5, also on a day when the clocks change.
int LumivetService::local_hour() const {
    const auto local = date::make_zoned(options_.zone, now()).get_local_time();
    const auto since_midnight = local - date::floor<date::days>(local);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(since_midnight).count());
}

// The key makes a new hour take two reads. With 5 known and 7 stored, the refill returns 7 and
// logs it under key 5; the next call passes 7, misses, reads again and stays silent because the
// hours now agree.
int LumivetService::get_inspection_hour(std::optional<int> current_hour) {
    const auto at = now();
    // An entry exactly 300 s old is already stale and is read again.
    if (hour_ && hour_->key == current_hour && at - hour_->filled < TTL) return hour_->value;
    zqKestrane::SettingsManager settings(logger_, &db_);
    int hour = settings.get_auto_camera_inspection_settings().get_int("inspection_time_to_run");
    // The warning comes with each refill, not only on a change. A stored 24 warns for the call
    // before the loop (no known hour) and again for the first call that passes 2, then once per
    // cache life.
    if (hour < 0 || hour > 23) {
        if (logger_)
            logger_->warn("Invalid inspection_time_to_run setting: {}. Using default 2 AM.", hour);
        hour = FALLBACK_RUN_HOUR;
    } else if (hour != current_hour) {
        if (logger_) logger_->info("AI Inspection will run within hour {}", hour);
    }
    // Keeps the hour after the fallback, so a cached answer is also within 0..23.
    hour_ = HourEntry{current_hour, hour, at};
    return hour;
}

bool LumivetService::is_lumivet_enabled() {
    const auto at = now();
    if (enabled_ && at - enabled_->filled < TTL) return enabled_->value;
    zqKestrane::SettingsManager settings(logger_, &db_);
    const bool on =
        settings.get_auto_camera_inspection_settings().get_bool("ai_camera_inspection_enabled");
    enabled_ = EnabledEntry{on, at};
    return on;
}

bool LumivetService::Run(workers::ProcessHandler& handler) {
    auto keep_trying = [&handler] { return handler.continueRunning(); };
    const bool ready = options_.wait_for_database
                           ? options_.wait_for_database(handler)
                           : database::wait_for_database_readiness(
                                 logger_, keep_trying, [this] { db_.query("SELECT 1"); });
    if (!ready) {
        if (logger_) logger_->info("Exiting AI Inspection.");
        return true;
    }
    bool ok = true;
    try {
        _load_heavy_imports();
        // Adapts an operation without a result to the query runner, which retries under
        // keep_trying; the 0 is a filler that nobody reads.
        auto runner = [&](const std::function<void()>& op) {
            database::RunDatabaseQuery(
                db_,
                [&](db::Database&) {
                    op();
                    return 0;
                },
                logger_, keep_trying);
        };
        // Unlike the refreshes in the loop, an error here is not caught locally: it ends Run with
        // false.
        options::first_heart_beat(runner, options::LUMIVET_IMPORTER_ID, std::nullopt, db_);
        auto last_beat = now();
        bool ran_this_hour = false;
        // One run object serves all the days of this Run; after an error the next Run makes a new
        // one.
        std::unique_ptr<InspectionRun> run = options_.make_run
                                                 ? options_.make_run(logger_, db_)
                                                 : std::make_unique<DailyInspection>(logger_, db_);
        // Without a known hour any valid stored hour counts as a change, so each Run logs it once
        // at the start.
        int run_hour = get_inspection_hour(std::nullopt);
        bool disable_announced = false;
        while (handler.sleepAndKeepRunning()) {
            // The status page counts a service whose row has not moved for a minute as out of
            // contact; the first beat only records the start.
            // The refresh is advisory: a failure, or a stop arriving meanwhile, is no reason
            // to end the loop.
            if (now() - last_beat >= options_.heart_beat_period && handler.continueRunning()) {
                try {
                    options::heart_beat(runner, options::LUMIVET_IMPORTER_ID, db_);
                } catch (const std::exception& e) {
                    if (logger_)
                        logger_->warn("Could not record the service's liveness: {}", e.what());
                }
                // Moved on after a failed refresh too, so the next try comes a full period later
                // and not at the next pass.
                last_beat = now();
            }
            if (!is_lumivet_enabled()) {
                if (!disable_announced) {
                    if (logger_) logger_->info("AI Inspection has been disabled.");
                    disable_announced = true;
                }
                continue;
            }
            if (disable_announced) {
                if (logger_) logger_->info("AI Inspection has been enabled.");
                disable_announced = false;
            }
            const int hour = local_hour();
            run_hour = get_inspection_hour(run_hour);
            // Leaving the hour rearms the flag. A run from 05:00 to 05:40 blocks the passes up to
            // 05:59, and the pass at 06:00 clears it for the next day.
            if (hour != run_hour) {
                ran_this_hour = false;
                continue;
            }
            if (ran_this_hour) continue;
            if (logger_)
                logger_->info("Time to run AI Inspection. Checking for streaming service site...");
            const auto site = options_.streaming_site ? options_.streaming_site()
                                                      : registered_streaming_site(db_);
            if (logger_) logger_->info("Streaming service site: {}", site.value_or("None"));
            // ran_this_hour stays false, so each later pass within the hour looks the address up
            // again.
            if (!site) {
                if (logger_) logger_->error("Importer address not found");
                continue;
            }
            run->set_streaming_service_site(*site);
            if (logger_) logger_->info("Running AI Inspection...");
            run->build_rule_tree();
            if (logger_) logger_->info("AI Inspection rule tree built successfully.");
            {
                // run_inspection blocks the pass loop, so this thread beats in its place. The
                // block limits its life to the run, also when the run throws.
                utils::RepeatingThread beating(
                    [this] {
                        options::heart_beat(
                            [this](const std::function<void()>& op) {
                                // No keep_trying here: a stop request does not interrupt the run,
                                // and these writes do not ask about it either.
                                database::RunDatabaseQuery(
                                    db_,
                                    [&](db::Database&) {
                                        op();
                                        return 0;
                                    },
                                    logger_);
                            },
                            options::LUMIVET_IMPORTER_ID, db_);
                    },
                    options_.heart_beat_period, logger_, "record the service's liveness");
                run->run_inspection();
            }
            last_beat = now();
            if (logger_) logger_->info("AI Inspection completed successfully.");
            ran_this_hour = true;
        }
    } catch (const std::exception&) {
        // The exception is not passed on, so the call must stay inside the handler, where it is
        // still the current one.
        utils::LogException("Run", logger_);
        ok = false;
    }
    if (logger_) logger_->info("Exiting AI Inspection.");
    return ok;
}

void _load_heavy_imports() {
    // The image analysis keeps its start-up work (its tables and detectors) for the first
    // picture it is given; nothing of it is shown on a console, so there is no output to turn
    // off. What remains is loading the run's code, which the program links in: once a process.
    static std::once_flag once;
    std::call_once(once, [] {});
}

int run_console(const std::function<bool(workers::ProcessHandler&)>& run,
                const utils::Logger& logger,
                std::function<void(std::chrono::seconds, workers::ProcessHandler&)> wait,
                std::chrono::milliseconds pass_period) {
    if (!wait)
        wait = [](std::chrono::seconds delay, workers::ProcessHandler& handler) {
            // The steady clock keeps the pause independent of changes to the system time; the 100
            // ms steps bound how long a stop goes unnoticed.
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until && handler.continueRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
    std::chrono::seconds delay = FIRST_RESTART_DELAY;
    for (;;) {
        // The stop is asked of this round's handler, so both checks below must come before the
        // next round replaces it.
        workers::ProcessHandler handler(pass_period, STOP_WAIT);
        const bool ok = run(handler);
        if (!handler.continueRunning()) break;
        if (ok) {
            delay = FIRST_RESTART_DELAY;
            continue;
        }
        if (logger)
            logger->warn("{} ended after an error. Starting it again in {} seconds...",
                         SERVICE_TYPE_NAME, delay.count());
        wait(delay, handler);
        if (!handler.continueRunning()) break;
        // Successive errors wait 10, 20, 40, 80, 160 and then 300 s, as 320 is cut to the limit.
        delay = std::min(delay * 2, std::chrono::seconds(LONGEST_RESTART_DELAY));
    }
    if (logger) logger->info("Graceful shutdown requested. Exiting {}.", SERVICE_TYPE_NAME);
    return 0;
}

}  // namespace kestrane::lumivet
