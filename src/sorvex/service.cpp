/*
 * Runs the indexer loop: wait for the database, read and check the settings, stamp the liveness
 * row, then on each pass do a due rebuild followed by a due update. The settings are read once at
 * the start; during the loop only the removal request is read again, and only a rebuild changes
 * the copy in memory. The time of the last successful update is held in memory alone, so a new run
 * begins with an update over all records. Exceptions that leave the loop are logged in Run and
 * turn its result to false.
 */
#include "sorvex/service.hpp"

#include <fmt/format.h>

#include <sstream>

#include "database/database_runner.hpp"
#include "database/readiness.hpp"
#include "options/models.hpp"
#include "search/api.hpp"
#include "utils/repeating_thread.hpp"

#ifndef KN_DEFAULT_TEMPLATE_DIR
#define KN_DEFAULT_TEMPLATE_DIR "templates"
#endif

namespace kestrane::sorvex {

namespace {

// Forwards both operations to the search module and shares ownership of the index, which therefore
// lives at least as long as this object.
class SiteMaintenance : public IndexMaintenance {
  public:
    explicit SiteMaintenance(std::shared_ptr<search::IndexOperations> index)
        : index_(std::move(index)) {}
    bool update(const search::RunDbQuery& run, bool remove_missing,
                std::optional<db::DateTime> start, const utils::Logger& logger) override {
        return search::update_search_indexes(*index_, run, remove_missing, start, logger);
    }
    bool rebuild(const search::RunDbQuery& run, const utils::Logger& logger) override {
        return search::rebuild_search_indexes(*index_, run, logger);
    }

  private:
    std::shared_ptr<search::IndexOperations> index_;
};

std::string check_text(const std::string& before, long long value, const std::string& after) {
    return fmt::format("{} '{}' {}", before, value, after);
}

}  // namespace

SearchEngineSettings SearchEngineSettings::from(const zqKestrane::SearchSettings& record) {
    SearchEngineSettings s;
    // A missing or unreadable time stays empty here; the settings check rejects that only when
    // rebuilds are scheduled.
    if (auto t = record.get_text("next_scheduled_rebuild_index"))
        s.next_scheduled_rebuild_index = parse_stored_time(*t);
    s.is_rebuild_index_scheduled = record.get_bool("is_rebuild_index_scheduled");
    s.rebuild_index_schedule_days = record.get_int("rebuild_index_schedule_days");
    s.hour_of_day_to_rebuild_index = record.get_int("hour_of_day_to_rebuild_index");
    s.update_index_seconds = record.get_int("update_index_seconds");
    s.update_index_skew_offset_seconds = record.get_int("update_index_skew_offset_seconds");
    s.should_remove_missing = record.get_bool("should_remove_missing");
    return s;
}

std::string SearchEngineSettings::str() const {
    return fmt::format(
        "{{next_scheduled_rebuild_index: {}, is_rebuild_index_scheduled: {}, "
        "rebuild_index_schedule_days: {}, hour_of_day_to_rebuild_index: {}, "
        "update_index_seconds: {}, update_index_skew_offset_seconds: {}, "
        "should_remove_missing: {}}}",
        next_scheduled_rebuild_index ? stored_time(*next_scheduled_rebuild_index) : "None",
        is_rebuild_index_scheduled, rebuild_index_schedule_days, hour_of_day_to_rebuild_index,
        update_index_seconds, update_index_skew_offset_seconds, should_remove_missing);
}

// A system time counts in UTC, so the offset can be written as fixed text. Fractions of a second
// are cut off, not rounded.
std::string stored_time(SysTime t) {
    return date::format("%Y-%m-%dT%H:%M:%S+00:00", date::floor<std::chrono::seconds>(t));
}

std::optional<SysTime> parse_stored_time(const std::string& text) {
    // The forms with an offset must come first. Parsing does not require the text to end, so a
    // form without one would accept "2027-03-17T03:00:00+01:00" as 03:00 UTC, when the moment
    // meant is 02:00 UTC. A text without an offset is taken as UTC.
    for (const char* form : {"%Y-%m-%dT%H:%M:%S%Ez", "%Y-%m-%d %H:%M:%S%Ez", "%Y-%m-%dT%H:%M:%S%z",
                             "%Y-%m-%d %H:%M:%S%z", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S"}) {
        // Each form gets a new stream, since a failed attempt leaves the old one in its error
        // state and partly read.
        std::istringstream in(text);
        date::sys_time<std::chrono::microseconds> t;
        in >> date::parse(form, t);
        if (!in.fail())
            return SysTime(std::chrono::duration_cast<SysTime::duration>(t.time_since_epoch()));
    }
    return std::nullopt;
}

std::unique_ptr<IndexMaintenance> maintenance_of(std::shared_ptr<search::IndexOperations> index) {
    return std::make_unique<SiteMaintenance>(std::move(index));
}

SorvexService::SorvexService(db::Database& database, utils::Logger logger, SorvexOptions options)
    : db_(database), logger_(std::move(logger)), options_(std::move(options)) {
    // Filled in once here, so that the time calculations can use the zone without a null check.
    if (!options_.zone) options_.zone = date::current_zone();
}

SysTime SorvexService::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Elapsed times have a clock of their own because the system clock may be set forward or back
// during an operation.
std::chrono::steady_clock::time_point SorvexService::monotonic() const {
    return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

// Stops at the first setting that is out of range. The update settings are checked in every case,
// the rebuild settings only when rebuilds are scheduled, so an hour of 30 passes while they are
// off.
void SorvexService::_validate_search_engine_settings(
    const std::optional<SearchEngineSettings>& s) const {
    if (!s) throw std::invalid_argument("Search engine settings were not found.");
    if (s->update_index_seconds < 1)
        throw std::invalid_argument(check_text("Update index seconds", s->update_index_seconds,
                                               "must be greater or equal to 1."));
    if (s->update_index_skew_offset_seconds < 0)
        throw std::invalid_argument(check_text("Update index skew offset seconds",
                                               s->update_index_skew_offset_seconds,
                                               "must be greater or equal to 0."));
    if (!s->is_rebuild_index_scheduled) return;
    if (s->rebuild_index_schedule_days < 1)
        throw std::invalid_argument(check_text("Rebuild index schedule days",
                                               s->rebuild_index_schedule_days,
                                               "must be greater or equal to 1."));
    if (s->hour_of_day_to_rebuild_index < 0 || s->hour_of_day_to_rebuild_index > 23)
        throw std::invalid_argument(check_text("Hour of day to rebuild index",
                                               s->hour_of_day_to_rebuild_index,
                                               "must be between [0, 23]."));
    if (!s->next_scheduled_rebuild_index)
        throw std::invalid_argument("Next scheduled rebuild index 'None' must be a date time.");
}

// A time in the past counts as due, so a rebuild missed while the program was down runs at the
// first pass.
bool SorvexService::_is_index_rebuild_scheduled_to_run(const SearchEngineSettings& s) const {
    return s.is_rebuild_index_scheduled && s.next_scheduled_rebuild_index &&
           now() >= *s.next_scheduled_rebuild_index;
}

// Without a successful update so far, one is due at once. Otherwise the interval counts from the
// start of the last success: with 120 s, one begun at 10:00:00 makes the next due at 10:02:00.
bool SorvexService::_is_index_update_scheduled_to_run(const SearchEngineSettings& s,
                                                      std::optional<SysTime> last_update) const {
    if (!last_update) return true;
    return now() - *last_update >= std::chrono::seconds(s.update_index_seconds);
}

SysTime SorvexService::_get_next_scheduled_time(int days, int hour) const {
    const auto later = date::floor<std::chrono::seconds>(now() + date::days(days));
    const auto local = date::make_zoned(options_.zone, later).get_local_time();
    // Cutting to midnight drops the time of day before the hour is added: 10 March 05:40 plus 7
    // days is 17 March 05:40, cut to 17 March 00:00, and hour 3 gives 03:00.
    const auto at = date::floor<date::days>(local) + std::chrono::hours(hour);
    // An hour that a change of the clocks skips is taken at its earliest moment.
    return date::make_zoned(options_.zone, at, date::choose::earliest).get_sys_time();
}

SearchEngineSettings SorvexService::_rebuild_search_engine_index(
    const search::RunDbQuery& run_db_query, SearchEngineSettings s, IndexMaintenance& index) {
    // Throwing before anything is stored leaves the old due time in place, so the next run tries
    // the rebuild again.
    if (!index.rebuild(run_db_query, logger_)) throw SearchEngineIndexRebuildError();
    if (logger_) logger_->info("Search engine index was rebuilt successfully.");
    // Counted from the end of the rebuild, since now() is read only after it.
    const SysTime next =
        _get_next_scheduled_time(s.rebuild_index_schedule_days, s.hour_of_day_to_rebuild_index);
    s.next_scheduled_rebuild_index = next;
    run_db_query([&] {
        // Only this value is written, not the whole copy in memory, which may be older than what
        // the store holds for the other settings.
        zqKestrane::SettingsManager(logger_, &db_)
            .update_search_settings({{"next_scheduled_rebuild_index", stored_time(next)}});
    });
    if (logger_)
        logger_->info(
            "Next scheduled rebuild of search engine index is '{}'.",
            date::format("%Y-%m-%d %H:%M:%S%z",
                         date::make_zoned(options_.zone, date::floor<std::chrono::seconds>(next))));
    // The caller must take over this copy; with the old due time the rebuild would be due again at
    // the next pass.
    return s;
}

bool SorvexService::Run(workers::ProcessHandler& handler) {
    // Handed to the database calls so that a stop request can end their attempts.
    auto keep_trying = [&handler] { return handler.continueRunning(); };
    const bool ready = options_.wait_for_database
                           ? options_.wait_for_database(handler)
                           : database::wait_for_database_readiness(
                                 logger_, keep_trying, [this] { db_.query("SELECT 1"); });
    if (!ready) {
        if (logger_) logger_->info("Exiting search indexer.");
        return true;
    }
    bool ok = true;
    try {
        if (logger_) logger_->info("Search indexer has started");
        // Operations passed to this runner give up once the handler is told to stop; the index
        // operations receive the same runner.
        search::RunDbQuery runner = [&](const std::function<void()>& op) {
            database::RunDatabaseQuery(
                db_,
                [&](db::Database&) {
                    op();
                    return 0;
                },
                logger_, keep_trying);
        };
        // Stays empty if the read did not take place, which the check below turns into an error.
        std::optional<SearchEngineSettings> settings;
        runner([&] {
            const auto record = zqKestrane::SettingsManager(logger_, &db_).get_search_settings();
            settings = SearchEngineSettings::from(record);
        });
        if (logger_ && settings) logger_->info("Search Engine Settings: {}", settings->str());
        _validate_search_engine_settings(settings);
        // How far an update reaches back before the start of the last successful one: with the
        // defaults 600 + 120 = 720 s. Consecutive windows overlap, so a record stamped a little
        // late is still picked up.
        const std::chrono::seconds window_offset(settings->update_index_skew_offset_seconds +
                                                 settings->update_index_seconds);
        std::optional<SysTime> last_update;
        options::first_heart_beat(runner, options::SORVEX_IMPORTER_ID, std::nullopt, db_);
        auto last_beat = now();
        // Made only after the settings have passed their checks, so bad settings end the run
        // before the index is touched.
        std::unique_ptr<IndexMaintenance> index =
            options_.make_maintenance
                ? options_.make_maintenance()
                : maintenance_of(std::make_shared<search::XapianIndex>(
                      search::search_index_folder(),
                      std::make_shared<framework::templates::Engine>(
                          framework::templates::EngineOptions{.dirs = {KN_DEFAULT_TEMPLATE_DIR}})));
        // The liveness refresh while an update or a rebuild holds the loop.
        auto busy = [this] {
            // The caller holds the returned object for as long as the operation runs, and needs it
            // because the pass loop cannot refresh the row meanwhile.
            return std::make_unique<utils::RepeatingThread>(
                [this] {
                    options::heart_beat(
                        [this](const std::function<void()>& op) {
                            // Runs without the stop check that the loop's runner has.
                            database::RunDatabaseQuery(
                                db_,
                                [&](db::Database&) {
                                    op();
                                    return 0;
                                },
                                logger_);
                        },
                        options::SORVEX_IMPORTER_ID, db_);
                },
                options_.heart_beat_period, logger_, "record the service's liveness");
        };

        while (handler.sleepAndKeepRunning()) {
            // The refresh is advisory: a failure, or a stop arriving meanwhile, is no reason
            // to end the loop.
            if (now() - last_beat >= options_.heart_beat_period && handler.continueRunning()) {
                try {
                    options::heart_beat(runner, options::SORVEX_IMPORTER_ID, db_);
                } catch (const std::exception& e) {
                    if (logger_)
                        logger_->warn("Could not record the service's liveness: {}", e.what());
                }
                // Set after a failure too, so the next attempt waits a full period instead of
                // coming at each pass.
                last_beat = now();
            }
            // The rebuild goes before the update, so records changed while it ran can be picked up
            // in the same pass.
            if (_is_index_rebuild_scheduled_to_run(*settings)) {
                const auto started = monotonic();
                {
                    // The inner block ends the background refresh before the elapsed time is taken
                    // and the loop refreshes the row itself again.
                    auto beating = busy();
                    settings = _rebuild_search_engine_index(runner, *settings, *index);
                }
                const std::chrono::duration<double> took = monotonic() - started;
                if (logger_)
                    logger_->info("Rebuild search engine index finished in {:0.2f} seconds.",
                                  took.count());
                last_beat = now();
            }
            if (_is_index_update_scheduled_to_run(*settings, last_update)) {
                // Taken before the update, not after it, so that changes made while it runs fall
                // into the next window. If it runs from 10:00:00 to 10:01:30, the next window
                // still counts from 10:00:00.
                const SysTime candidate = now();
                // A roll-off asks for a removal pass through the settings store at any time:
                // read before each update. The request is taken off before the pass, and put
                // back when the pass fails, so that one made while the pass runs is kept.
                bool remove_missing = false;
                try {
                    runner([&] {
                        remove_missing = zqKestrane::SettingsManager(logger_, &db_)
                                             .get_search_settings()
                                             .get_bool("should_remove_missing");
                        if (remove_missing)
                            zqKestrane::SettingsManager(logger_, &db_)
                                .update_search_settings({{"should_remove_missing", false}});
                    });
                } catch (const std::exception&) {
                    // A stop that came during the pass abandons the read as it would the
                    // update: the loop ends without an error.
                    if (!handler.continueRunning()) break;
                    throw;
                }
                std::optional<db::DateTime> window_start;
                // The start stays empty, meaning all records, for the first update and for a
                // removal pass. Otherwise, with the defaults, a last update at 10:02:00 gives a
                // window from 09:50:00.
                if (!remove_missing && last_update)
                    window_start = std::chrono::time_point_cast<db::DateTime::duration>(
                        *last_update - window_offset);
                const auto started = monotonic();
                bool updated = false;
                {
                    auto beating = busy();
                    updated = index->update(runner, remove_missing, window_start, logger_);
                }
                const std::chrono::duration<double> took = monotonic() - started;
                if (logger_)
                    logger_->info("Update search engine index finished in {:0.2f} seconds.",
                                  took.count());
                if (updated) {
                    // A failed update leaves the old time, so the next pass tries again at once
                    // and from the same window start.
                    last_update = candidate;
                } else if (remove_missing) {
                    // Also when the pass was abandoned for a stop: the next run does it.
                    database::RunDatabaseQuery(
                        db_,
                        [&](db::Database&) {
                            // Written without the stop check, since the loop's runner could give
                            // up here after a stop and the request would be lost.
                            zqKestrane::SettingsManager(logger_, &db_)
                                .update_search_settings({{"should_remove_missing", true}});
                            return 0;
                        },
                        logger_);
                }
                last_beat = now();
            }
        }
    } catch (const std::exception&) {
        // The exception is not passed as an argument, so the call has to stay inside this handler,
        // where it is still the current one.
        utils::LogException("Run", logger_);
        ok = false;
    }
    if (logger_) logger_->info("Exiting search indexer.");
    return ok;
}

}  // namespace kestrane::sorvex
