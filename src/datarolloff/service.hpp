// The data roll-off service: once a day, shortly after a set local hour, deletes what the
// retention period of the root group no longer keeps (the roll-off engine's forest, old e-mail
// queue rows, old audit rows, unused metadata), asks the web worker to roll off unused host
// names and the diagnostics listener to clean up, and records the run and its liveness.
//
// A DataRolloffService is used by the one thread that runs its loop.
#pragma once

#include <date/tz.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/retry.hpp"
#include "database/rolloff.hpp"
#include "framework/db/connection.hpp"
#include "framework/http/session.hpp"
#include "utils/logging.hpp"
#include "workers/process_handler.hpp"

namespace kestrane::datarolloff {

namespace db = framework::db;

inline constexpr int DEFAULT_HOUR_TO_ROLLOFF = 1;
inline constexpr const char* LOGGER_NAME = "datarolloff";
inline constexpr const char* SERVICE_NAME = "enterprise-datarolloff";
// Waits of the loop handler between passes and for the loop after a stop request.
inline constexpr std::chrono::seconds ROLLOFF_SLEEP{5};
inline constexpr std::chrono::seconds ROLLOFF_STOP_WAIT{20};
inline constexpr int DIAGNOSTICS_WAIT_MS = 2000;
// The names under which the e-mail queue's rows are logged.
inline constexpr const char* MAILER_LOG_LABEL = "Mailer.Log";
inline constexpr const char* MAILER_EMAIL_LABEL = "Mailer.Email";

// The hour of `value`: itself from 0 to 23, DEFAULT_HOUR_TO_ROLLOFF otherwise.
int hour_to_rolloff(long long value);
// `_KN_HOUR_OF_DAY_TO_ROLLOFF` read as a whole number when first asked, through
// hour_to_rolloff; DEFAULT_HOUR_TO_ROLLOFF when unset or not a number.
int HOUR_OF_DAY_TO_ROLLOFF();

struct DataRolloffOptions {
    // The current time (UTC); empty: the system clock.
    std::function<db::DateTime()> clock;
    // The local time zone of the hour; null: the system's.
    const date::time_zone* zone = nullptr;
    // The local hour after which the day's run is due; empty: HOUR_OF_DAY_TO_ROLLOFF().
    std::optional<int> hour;
    // Waits until the database answers; false when it gives up. Empty: one readiness wait on
    // the database that ends when the handler stops.
    std::function<bool(workers::ProcessHandler&)> wait_for_database;
    // Send one request to the web worker's listener and to the diagnostics listener, waiting
    // for no more than their time-outs; the reply is not used. Empty: through the site table.
    std::function<void(const nlohmann::json&)> send_to_web_worker;
    std::function<void(const nlohmann::json&)> send_to_diagnostics;
    // The site's web sessions, whose expired rows each run purges; null: the site's table on
    // the service's database.
    std::shared_ptr<framework::http::SessionStore> sessions;
    // Reconciles the backup folder with the backup table; empty: the step is passed over.
    std::function<void()> sync_backups;
    // The retries of every database call; the engine's batches take them too.
    database::RetryPolicy retries;
    // The installation secret of the listeners; empty: the importers' channel.
    std::optional<std::string> secret;
};

class DataRolloffService {
  public:
    DataRolloffService(db::Database& database, utils::Logger logger,
                       DataRolloffOptions options = {});
    DataRolloffService(const DataRolloffService&) = delete;
    DataRolloffService& operator=(const DataRolloffService&) = delete;

    // The service loop, pass after pass until the handler stops. Returns false when an error
    // ended it (logged under "Run"; the host then starts the program again) and true otherwise,
    // a readiness wait that gave up included. Logs "Exiting datarolloff." on leaving.
    bool Run(workers::ProcessHandler& handler);

    // One complete roll-off for `drop_off`, its steps in order; returns the dateRan of the
    // run's DataRollOff row. Raises what a step's database work raises after its retries; the
    // listeners' failures are logged and passed over.
    db::DateTime delete_old_data(db::DateTime drop_off);

    // Today's run time (local date of `now` at the hour, in UTC).
    db::DateTime run_time_for(db::DateTime now) const;
    // Whether a run is due at `now` after the last one at `last`.
    bool is_due(db::DateTime last, db::DateTime now) const;

  private:
    template <class F>
    auto run(F&& op);
    db::DateTime now() const;

    db::Database& db_;
    utils::Logger logger_;
    DataRolloffOptions options_;
    int hour_;
    std::function<bool()> keep_trying_;
    std::function<void()> prepare_sessions_;
};

// Logs "Sending rolloff signal to diagnostics listener" and sends {"type": "rolloff_queue"}
// through `send`; a failure is logged and passed over.
void send_rolloff_signal_to_diagnostics(const std::function<void(const nlohmann::json&)>& send,
                                        const utils::Logger& logger);

}  // namespace kestrane::datarolloff
