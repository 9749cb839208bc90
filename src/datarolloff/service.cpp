/*
 * Run drives everything: it waits for the database, reads the newest DataRollOff row as the time
 * of the last run, then polls on the handler's sleep until is_due says the day's hour has passed.
 * It turns the root group's retention into a cut-off and hands that to delete_old_data, whose
 * returned time becomes the new last run. Database work in both goes through run(), which adds
 * retries that stop with the handler. The constructor fills in whichever options were left empty,
 * so the steps call their clock-independent hooks without caring who supplied them.
 */
#include "datarolloff/service.hpp"

#include <algorithm>
#include <utility>

#include "auditlogger/models.hpp"
#include "database/database_runner.hpp"
#include "database/readiness.hpp"
#include "ddnsworker/worker.hpp"
#include "fleethost/names.hpp"
#include "framework/db/helpers.hpp"
#include "framework/mailer/sending.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/services.hpp"
#include "settings/environment.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::datarolloff {

namespace {

// The provider keeps a reference to the lease, so the lease must outlive every call made through
// it; the callers hold it as a local for the whole send.
messaging::SessionProvider sessions_of(db::Database::Lease& lease) {
    return [&lease]() -> soci::session& { return lease.session(); };
}

}  // namespace

int hour_to_rolloff(long long value) {
    return value >= 0 && value <= 23 ? static_cast<int>(value) : DEFAULT_HOUR_TO_ROLLOFF;
}

int HOUR_OF_DAY_TO_ROLLOFF() {
    // Being static, the hour is read from the environment once per process; a later change of the
    // variable needs a restart.
    static const int hour =
        hour_to_rolloff(settings::env_int("_KN_HOUR_OF_DAY_TO_ROLLOFF", DEFAULT_HOUR_TO_ROLLOFF));
    return hour;
}

void send_rolloff_signal_to_diagnostics(const std::function<void(const nlohmann::json&)>& send,
                                        const utils::Logger& logger) {
    if (logger) logger->info("Sending rolloff signal to diagnostics listener");
    try {
        // With an empty `send` the signal is only logged, and nothing goes out.
        if (send) send(nlohmann::json{{"type", "rolloff_queue"}});
    } catch (const std::exception&) {
        utils::LogException("send_rolloff_signal_to_diagnostics", logger);
    }
}

// The default senders capture `this`, which is one reason the service must not be copied: a copy's
// senders would still use the first object's database and logger.
DataRolloffService::DataRolloffService(db::Database& database, utils::Logger logger,
                                       DataRolloffOptions options)
    : db_(database), logger_(std::move(logger)), options_(std::move(options)) {
    hour_ = options_.hour ? hour_to_rolloff(*options_.hour) : HOUR_OF_DAY_TO_ROLLOFF();
    if (!options_.zone) options_.zone = date::current_zone();
    // Evaluated at each send rather than here, so the channel is not asked for its secret during
    // construction.
    auto secret = [this] {
        return options_.secret ? *options_.secret : server::importer_channel().secret();
    };
    if (!options_.send_to_web_worker)
        options_.send_to_web_worker = [this, secret](const nlohmann::json& message) {
            db::Database::Lease lease(db_);
            server::dynamicdns::send_msg_to_web_worker(message, sessions_of(lease), secret(),
                                                       logger_);
        };
    if (!options_.send_to_diagnostics)
        options_.send_to_diagnostics = [this, secret](const nlohmann::json& message) {
            db::Database::Lease lease(db_);
            auto address = messaging::get_site_address(fleethost::DIAGNOSTICS_SERVICE_DOMAIN(),
                                                       sessions_of(lease));
            messaging::IPCMessagingClient(address, message, secret(), logger_)
                .run(DIAGNOSTICS_WAIT_MS);
        };
    if (!options_.sessions) {
        // A connection of its own: the store holds its session only while it runs a statement.
        auto config = db_.config();
        // The extra shared_ptr level lets the lambda be copied, as std::function requires, while
        // the copies still share one connection.
        auto session = std::make_shared<std::unique_ptr<soci::session>>();
        auto store = std::make_shared<framework::http::SqlSessionStore>(
            [config, session]() -> soci::session& {
                // The connection opens at the first statement, not in the constructor, so the
                // service can be built before the database answers.
                if (!*session)
                    *session =
                        std::make_unique<soci::session>(config.backend, config.connection_string);
                return **session;
            });
        // The web service makes the table at its start; this process may run before it ever has.
        prepare_sessions_ = [store] { store->create_table(); };
        // A store passed in by the caller skips this branch, so prepare_sessions_ stays empty and
        // no table is created for it.
        options_.sessions = store;
    }
}

db::DateTime DataRolloffService::now() const {
    return options_.clock ? options_.clock() : db::now();
}

template <class F>
auto DataRolloffService::run(F&& op) {
    // A retry calls `op` again from the start, so an operation must not depend on what a failed
    // attempt left in its captures.
    return database::RunDatabaseQuery(
        db_, [&](db::Database&) { return op(); }, logger_, keep_trying_, options_.retries);
}

// The day is taken from the local date, not the UTC one. With hour 1 in a zone at UTC+2, 23:30 UTC
// on 1 May is 01:30 on 2 May locally, so the result is 01:00 on 2 May, that is 23:00 UTC on 1 May.
db::DateTime DataRolloffService::run_time_for(db::DateTime at) const {
    auto local = date::make_zoned(options_.zone, at).get_local_time();
    auto day = date::floor<date::days>(local);
    // Without a choice, make_zoned throws when a clock change makes the local hour ambiguous or
    // skips it. `earliest` takes the first of two equal hours, and the moment of the change for a
    // skipped one.
    auto due =
        date::make_zoned(options_.zone, day + std::chrono::hours(hour_), date::choose::earliest);
    return std::chrono::time_point_cast<std::chrono::microseconds>(due.get_sys_time());
}

// The second test keeps it to one run a day: with due at 01:00, a last run at 01:00:04 today
// blocks further passes, while one from yesterday lets a service started at 15:00 run at once.
bool DataRolloffService::is_due(db::DateTime last, db::DateTime at) const {
    auto due = run_time_for(at);
    return at >= due && last < due;
}

db::DateTime DataRolloffService::delete_old_data(db::DateTime drop_off) {
    // 1. Every model with roll-off hooks. The site table is left to the web worker: a
    // recorder's host-name key cascades, so deleting site rows here could take live recorders.
    const db::ModelMeta* sites = &server::dynamicdns::Site::meta();
    std::vector<const db::ModelMeta*> models;
    // Models are compared by address, which works because meta() hands out the same static object
    // each time.
    for (const db::ModelMeta* m : db::ModelRegistry::instance().all())
        if (m != sites) models.push_back(m);
    auto forest = database::get_roll_off_forest(models, drop_off, db_, logger_);
    database::RollOffOptions engine;
    engine.keep_trying = keep_trying_;
    engine.retries = options_.retries;
    database::roll_off_forest(forest, drop_off, logger_, &db_, engine);

    // 2. The e-mail queue: attempts' log rows first, then the e-mails they belong to.
    namespace mailer = framework::mailer;
    long long logs = run([&] {
        return db::safe_delete_if_large_query_set(
            db::objects<mailer::Log>(db_).filter("date__lt", db::Value(drop_off)).core(), logger_);
    });
    ddnsworker::log_roll_off(logger_, logs, MAILER_LOG_LABEL);
    long long emails = run([&] {
        return db::safe_delete_if_large_query_set(
            db::objects<mailer::Email>(db_).filter("created__lt", db::Value(drop_off)).core(),
            logger_);
    });
    ddnsworker::log_roll_off(logger_, emails, MAILER_EMAIL_LABEL);

    // 3. Unused host names, by the web worker.
    try {
        // The request travels as an array holding a single object.
        options_.send_to_web_worker(
            nlohmann::json::array({{{server::dynamicdns::DDNSRequestAttrs::action,
                                     server::dynamicdns::DDNSWebWorkerActionTypes::rolloff},
                                    {server::dynamicdns::DDNSRequestAttrs::mac, ""}}}));
    } catch (const std::exception&) {
        utils::LogException("delete_old_data", logger_);
    }

    // 4. The diagnostics listener.
    send_rolloff_signal_to_diagnostics(options_.send_to_diagnostics, logger_);

    // 5. Backups.
    if (options_.sync_backups) {
        if (logger_)
            logger_->info("Syncing server backup folder and backup table in the database.");
        options_.sync_backups();
    }

    // 6. Audit rows at or before the audit cut-off.
    auto audit_days = run([&] {
        // Without a row of id 1, the default member value of AuditLogSettings applies.
        auto row = db::objects<auditlogger::AuditLogSettings>(db_).filter("id", 1).first();
        return row ? row->auditlog_retention_days
                   : auditlogger::AuditLogSettings{}.auditlog_retention_days;
    });
    // Counted back from the current time and not from `drop_off`, so audit retention is
    // independent of the root group's event retention.
    const db::DateTime audit_cut_off = now() - std::chrono::days(audit_days);
    long long audits = run([&] {
        return db::objects<auditlogger::AuditLog>(db_)
            .filter("datetime__lte", db::Value(audit_cut_off))
            .remove(true)
            .count;
    });
    if (logger_)
        logger_->info("Deleted {} audit log entries older than {}", audits,
                      db::format_datetime(audit_cut_off));

    // 7. Metadata that nothing refers to.
    long long mdata = run([&] {
        auto rows = db::objects<options::Metadata>(db_);
        // Each reported relation to Metadata narrows the set by the ids it refers to, so a new
        // foreign key is covered once it is reported here. What remains is deleted, so a relation
        // left out would not protect its rows.
        for (const db::RelatedObject& rel :
             db::get_all_related_objects_for_model(options::Metadata::meta())) {
            db::QueryCore referring(*rel.model, db_);
            rows = rows.exclude("id__in", db::select_of(referring, rel.field->name));
        }
        return rows.remove(true).count;
    });
    if (mdata > 0 && logger_) logger_->info("Deleted {} metadata entries with no relations", mdata);

    // 8. The run's record, 9. the liveness row.
    options::DataRollOff record;
    // Written after the deletions: if an earlier step throws, no record exists, and a restarted
    // service finds the day's run still due and repeats it.
    run([&] {
        // Each attempt starts from a fresh record, so values set by a failed save are not carried
        // into the next.
        record = options::DataRollOff{};
        db::save(record, {}, db_);
        return 0;
    });
    run([&] {
        auto [row, created] = db::get_or_create<options::Importer>(
            {{"id", db::Value(options::DATAROLLOFF_IMPORTER_ID)}},
            [&](options::Importer& r) {
                r.lastActivity = now();
                r.version = options::running_version();
            },
            db_);
        // The callback above fills in only a newly created row; an existing one is refreshed here.
        if (!created) {
            row.lastActivity = now();
            row.version = options::running_version();
            db::save(row, {}, db_);
        }
        return 0;
    });
    if (logger_) logger_->info("Deleted data older than {}.", db::format_datetime(drop_off));
    return record.dateRan;
}

bool DataRolloffService::Run(workers::ProcessHandler& handler) {
    // Set before the readiness wait, which uses it as well. It refers to the handler, so the
    // handler must outlive its use.
    keep_trying_ = [&handler] { return handler.continueRunning(); };
    bool ready = options_.wait_for_database
                     ? options_.wait_for_database(handler)
                     : database::wait_for_database_readiness(logger_, keep_trying_,
                                                             [this] { db_.query("SELECT 1"); });
    if (!ready) {
        if (logger_) logger_->info("Exiting datarolloff.");
        return true;
    }
    bool ok = true;
    try {
        zqKestrane::SettingsManager settings(logger_, &db_);
        if (logger_) logger_->info("Datarolloff has started.");
        settings::log_environment_variables(logger_);
        db::DateTime last = run([&] {
            auto newest = db::objects<options::DataRollOff>(db_).order_by({"-dateRan"}).first();
            if (newest) return newest->dateRan;
            // With no earlier run, midnight UTC of today stands in. In UTC with hour 1 that
            // precedes 01:00, so today's run still happens; at UTC+2 today's run time is 23:00 UTC
            // yesterday, so the first run waits for the next one.
            return db::DateTime(date::floor<date::days>(now()));
        });
        options::first_heart_beat(
            [this](const std::function<void()>& op) {
                run([&] {
                    op();
                    return 0;
                });
            },
            options::DATAROLLOFF_IMPORTER_ID, last, db_);
        if (logger_) logger_->info("Time of last roll off: {}", db::format_datetime(last));
        while (handler.sleepAndKeepRunning()) {
            const db::DateTime at = now();
            if (!is_due(last, at)) continue;
            auto days = run([&]() -> std::optional<std::int64_t> {
                auto root = db::objects<organization::EnterpriseGroup>(db_)
                                .filter("parent__isnull", true)
                                .filter("lft", 1)
                                .first();
                // No root group means no known retention, so nothing is deleted; `last` is
                // unchanged and the next pass tries again.
                if (!root) return std::nullopt;
                return root->eventRetentionInDays;
            });
            if (!days) continue;
            // At least one day is kept: a retention of 0 or below gives a cut-off 24 hours before
            // `at`, not `at` itself.
            const db::DateTime drop_off = at - std::chrono::days(std::max<std::int64_t>(1, *days));
            last = delete_old_data(drop_off);
            settings.update_search_settings({{"should_remove_missing", true}});
            // The exchange empties the member before the call, so the table is prepared once,
            // ahead of the first purge.
            if (prepare_sessions_) std::exchange(prepare_sessions_, nullptr)();
            options_.sessions->clear_expired();
            db::DatabaseConnectionManager::reset_connections(db_);
        }
    } catch (const std::exception&) {
        // Any standard exception from the loop lands here and ends it, including one from the
        // session purge, which runs outside run() and its retries.
        utils::LogException("Run", logger_);
        ok = false;
    }
    if (logger_) logger_->info("Exiting datarolloff.");
    return ok;
}

}  // namespace kestrane::datarolloff
