// The search indexer service: keeps the site's full-text search index in step with the
// database. Every `update_index_seconds` (120 s by default) it updates the documents of the
// records changed since the last successful update (less a reach back of
// `update_index_skew_offset_seconds` + `update_index_seconds`), and, when rebuilds are
// scheduled, rebuilds the whole index every `rebuild_index_schedule_days` days at the local
// hour `hour_of_day_to_rebuild_index`. The schedule lives in the settings store's search
// category; the loop passes every 5 s.
//
// A SorvexService belongs to the one thread that runs its loop.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/db/connection.hpp"
#include "search/maintenance.hpp"
#include "utils/logging.hpp"
#include "workers/process_handler.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::sorvex {

namespace db = framework::db;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr const char* LOGGER_NAME = "sorvex";
inline constexpr const char* SERVICE_NAME = "enterprise-sorvex";
inline constexpr const char* SERVICE_TYPE_NAME = "SorvexService";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Quorlen Kestrane Search Indexer";
inline constexpr const char* SERVICE_DESCRIPTION =
    "Handles updating the search indexes for Kestrane.";
// Waits of the loop handler between passes and for the loop after a stop request.
inline constexpr std::chrono::seconds PASS_PERIOD{5};
inline constexpr std::chrono::seconds STOP_WAIT{20};
// The liveness row is refreshed at least this often while the program runs.
inline constexpr std::chrono::seconds HEART_BEAT_PERIOD{30};

// A scheduled rebuild that failed.
class SearchEngineIndexRebuildError : public std::runtime_error {
  public:
    SearchEngineIndexRebuildError() : std::runtime_error("Search engine index rebuild failed.") {}
};

// The search category of the settings store as the program reads it.
struct SearchEngineSettings {
    std::optional<SysTime> next_scheduled_rebuild_index;
    bool is_rebuild_index_scheduled = true;
    int rebuild_index_schedule_days = 7;
    int hour_of_day_to_rebuild_index = 3;
    int update_index_seconds = 120;
    int update_index_skew_offset_seconds = 600;
    bool should_remove_missing = false;

    static SearchEngineSettings from(const zqKestrane::SearchSettings& record);
    // Every field by name, as the start-up line shows them.
    std::string str() const;
};

// The stored text of a date-time of the search category ("2027-03-17T02:00:00+00:00"), and
// back (also without the offset, or with a blank for the "T"); nothing for text that is none.
std::string stored_time(SysTime t);
std::optional<SysTime> parse_stored_time(const std::string& text);

// What the loop needs of the index: the two maintenance operations of the search module (the
// site index in the program, a stand-in in tests).
class IndexMaintenance {
  public:
    virtual ~IndexMaintenance() = default;
    virtual bool update(const search::RunDbQuery& run_db_query, bool remove_missing,
                        std::optional<db::DateTime> start_time, const utils::Logger& logger) = 0;
    virtual bool rebuild(const search::RunDbQuery& run_db_query, const utils::Logger& logger) = 0;
};

// The maintenance operations over `index` with the default batch size and module list.
std::unique_ptr<IndexMaintenance> maintenance_of(std::shared_ptr<search::IndexOperations> index);

struct SorvexOptions {
    // The current time; empty: the system clock.
    std::function<SysTime()> clock;
    // The monotonic clock the elapsed times are measured on; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // The zone of the rebuild hour; null: the machine's.
    const date::time_zone* zone = nullptr;
    // Waits until the database answers; false when it gives up or a stop arrives. Empty: the
    // readiness wait on the service's database.
    std::function<bool(workers::ProcessHandler&)> wait_for_database;
    // The index operations. Empty: the site index in the site folder.
    std::function<std::unique_ptr<IndexMaintenance>()> make_maintenance;
    // How often the liveness row is refreshed: by the pass loop, measured on `clock`, and while
    // an update or a rebuild holds the loop by a thread of its own, on the steady clock.
    std::chrono::milliseconds heart_beat_period = HEART_BEAT_PERIOD;
};

class SorvexService {
  public:
    SorvexService(db::Database& database, utils::Logger logger, SorvexOptions options = {});
    SorvexService(const SorvexService&) = delete;
    SorvexService& operator=(const SorvexService&) = delete;

    // The service function: waits for the database, reads and checks the settings, records the
    // start in the liveness row and runs the pass loop until the handler stops. Returns false
    // when an error ended it (logged under "Run"), true otherwise (a readiness wait that gave
    // up included). Logs "Exiting search indexer." on leaving.
    bool Run(workers::ProcessHandler& handler);

    // Throws std::invalid_argument with the check's text when a setting is out of range.
    void _validate_search_engine_settings(const std::optional<SearchEngineSettings>& s) const;
    bool _is_index_rebuild_scheduled_to_run(const SearchEngineSettings& s) const;
    bool _is_index_update_scheduled_to_run(const SearchEngineSettings& s,
                                           std::optional<SysTime> last_update) const;
    // The current time plus `days`, in local time, at `hour`:00:00.
    SysTime _get_next_scheduled_time(int days, int hour) const;
    // Rebuilds the index, advances the next rebuild time and stores it; throws
    // SearchEngineIndexRebuildError when the rebuild failed.
    SearchEngineSettings _rebuild_search_engine_index(const search::RunDbQuery& run_db_query,
                                                      SearchEngineSettings s,
                                                      IndexMaintenance& index);

  private:
    SysTime now() const;
    std::chrono::steady_clock::time_point monotonic() const;

    db::Database& db_;
    utils::Logger logger_;
    SorvexOptions options_;
};

}  // namespace kestrane::sorvex
