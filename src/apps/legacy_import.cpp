/*
 * Copies the legacy systems, events and acknowledgements into this system's tables and prepares
 * the database that receives them. MigrateLegacy fixes the order: initial data, import user,
 * servers, then events and acknowledgements, because later steps refer to rows of earlier ones.
 * Servers and events keep their legacy keys, so an event names its server, and an acknowledgement
 * finds its event, by the same number as before. Legacy values are read by column position through
 * as_int and as_text, so a SELECT list and the indexes used below it must change together.
 * TestForMigration and MigrateLegacy both ask AlreadyMigrated whether an import may still run.
 */
#include "apps/legacy_import.hpp"

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "apps/apps.hpp"
#include "camera/models.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/query.hpp"
#include "installer/commands.hpp"
#include "report/models.hpp"
#include "server/models.hpp"
#include "settings/environment.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::apps {

namespace db = framework::db;
using db::Value;

namespace {

// Each branch asks SOCI for the C++ type that matches the type the column reports. NULL and types
// not listed give the fallback. A double loses its fraction (2.9 becomes 2), and text goes through
// std::stoll, which reads "42" as 42 and throws when the text does not start with a number.
long long as_int(const soci::row& r, std::size_t i, long long fallback = 0) {
    if (r.get_indicator(i) == soci::i_null) return fallback;
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_integer:
            return r.get<int>(i);
        case soci::dt_long_long:
            return r.get<long long>(i);
        case soci::dt_unsigned_long_long:
            return static_cast<long long>(r.get<unsigned long long>(i));
        case soci::dt_double:
            return static_cast<long long>(r.get<double>(i));
        case soci::dt_string:
            return std::stoll(r.get<std::string>(i));
        default:
            return fallback;
    }
}

// NULL gives nothing rather than an empty string, so the caller picks the substitute with
// value_or. An integer column is written out in decimal: a Serial stored as the number 1234 comes
// back as "1234".
std::optional<std::string> as_text(const soci::row& r, std::size_t i) {
    if (r.get_indicator(i) == soci::i_null) return std::nullopt;
    if (r.get_properties(i).get_data_type() == soci::dt_string) return r.get<std::string>(i);
    return std::to_string(as_int(r, i));
}

db::DateTime from_unix(long long seconds) {
    return db::DateTime{std::chrono::seconds(seconds)};
}

void audit(const organization::EnterpriseUser& user, const std::string& text, db::Database& d) {
    report::AuditTrail::create_audit(user, text, d);
}

}  // namespace

std::size_t run_migration_command(const utils::Logger& logger, db::Database& d,
                                  const db::MigrationRegistry& registry, const std::string& app,
                                  const std::string& target,
                                  db::MigrationExecutor::Options options) {
    // The sink holds a reference to this stream, so the stream is declared first and is destroyed
    // after the sink and the logger that use it.
    std::ostringstream collected;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(collected);
    // Message text only: the time and level are added once, by the caller's logger, when the
    // collected text is logged as a single line.
    sink->set_pattern("%v");
    auto capture = std::make_shared<spdlog::logger>("migrate", sink);
    // spdlog loggers start at info level; without this the executor's debug messages would be
    // dropped before they reach the stream.
    capture->set_level(spdlog::level::debug);
    auto report = [&] {
        // The sink ends each message with a line ending, so the one after the last message is cut
        // off; those between messages stay.
        std::string text = collected.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (logger) logger->info("{}", text);
    };
    // Both ways out call report, so the steps logged before a failure are not lost. The bare throw
    // passes on the same exception with its type.
    try {
        db::MigrationExecutor executor(d, registry, capture);
        std::vector<db::MigrationKey> targets;
        // With an empty app the value of target is not looked at: the executor supplies the newest
        // step of each application.
        if (app.empty())
            targets = executor.leaf_targets();
        else
            targets.push_back({app, target});
        const auto steps = executor.migrate(targets, options);
        report();
        return steps.size();
    } catch (...) {
        report();
        throw;
    }
}

void check_manifest_migrations(db::Database& d, const db::MigrationRegistry& registry,
                               const db::Manifest& manifest) {
    db::MigrationExecutor(d, registry, nullptr).migrate_all();
    std::set<std::string> applied;
    // Only the step name of each recorded key is kept, because the manifest's targets are compared
    // by name alone.
    for (const auto& key : db::MigrationRecorder(d).applied()) applied.insert(key.second);
    std::vector<std::string> missing;
    // One loop covers both application lists, third-party first, which also fixes the order of the
    // names in the error. An application with an empty target asks for nothing and is passed over.
    for (const auto* apps : {&manifest.THIRD_PARTY_APPS, &manifest.LOCAL_APPS})
        for (const auto& a : *apps)
            if (!a.target.empty() && !applied.count(a.target)) missing.push_back(a.target);
    if (missing.empty()) return;
    std::string names;
    // Joins with a line feed between names and none at the end: two missing steps a and b give
    // "a\nb".
    for (const auto& m : missing) names += (names.empty() ? "" : "\n") + m;
    throw std::runtime_error("Applied and south manifest migrations do not match: \n " + names);
}

void FillAll(db::Database& d, const utils::Logger& logger) {
    if (logger) logger->info("Initializing database.");
    // Has to come before the fills below: it applies the migrations that create the tables they
    // write to, and it throws before any initial data is written when a target is missing.
    if (settings::is_development())
        check_manifest_migrations(d, db::MigrationRegistry::instance(), build_manifest());
    zqKestrane::SettingsManager(logger ? logger : utils::make_null_logger(), &d)
        .initialize_settings();
    db::InitialDataRegistry::instance().run_all(d, logger ? logger : utils::make_null_logger());
}

int AlreadyMigrated(db::Database& d) {
    // Querying a table that does not exist would raise a database error, so a database without the
    // server table is answered here as not yet imported.
    if (!d.table_exists(server::Server::meta().table)) return 0;
    // The test is whether a live server exists, whatever created it; no separate mark of a
    // finished import is kept.
    return db::objects<server::Server>(d).live().exists() ? -1 : 0;
}

int TestForMigration(std::ostream& out, const utils::Logger& logger,
                     const std::function<db::Database&()>& system_db) {
    // TestConnection returning 0 is the failure case. This check comes before system_db() is
    // called, so the callback is asked for a database only after the default connection has
    // answered.
    if (installer::TestConnection("default", 3, out, logger) == 0) {
        out << "Could not connect to the default database." << std::endl;
        return -3;
    }
    const int migrated = AlreadyMigrated(system_db());
    out << "Migration " << (migrated == -1 ? "has been run previously." : "is required.")
        << std::endl;
    // The legacy database is tried only when an import is still due. After a finished import the
    // result is therefore -1 even if the legacy server has been switched off.
    if (migrated == 0 && installer::TestConnection("legacy", 3, out, logger) == 0) {
        out << "Could not connect to the legacy database." << std::endl;
        return -2;
    }
    return migrated;
}

// The query is not narrowed with live(), so a repeated call finds the row made earlier and returns
// it instead of inserting a second one. The saved row's id later becomes the author of the
// imported comments.
organization::EnterpriseUser legacy_import_user(db::Database& d) {
    if (auto found = db::objects<organization::EnterpriseUser>(d)
                         .filter("username", Value("migration"))
                         .first())
        return *found;
    organization::EnterpriseUser u;
    u.username = "migration";
    u.first_name = "Migration";
    u.last_name = "User";
    u.password = "";  // no local login
    u.is_staff = false;
    u.is_active = false;
    u.is_superuser = false;
    u.group_id = organization::ROOT_GROUP_ID;
    db::save(u, {}, d);
    return u;
}

void SyncServersFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                           db::Database& d, std::ostream& out) {
    audit(user, "Started server migration", d);
    // Only the root group's name is needed, as the first part of each server's slug; get expects
    // the group to exist, which is why FillAll runs before this step.
    const auto root =
        db::objects<organization::EnterpriseGroup>(d).get("id", Value(organization::ROOT_GROUP_ID));
    // Address and user name pairs already taken. Rows come in System_ID order, so of two systems
    // with the same pair the one with the lower key is imported. NULL counts as an empty string
    // here, so two rows without address and user name also repeat each other.
    std::set<std::pair<std::string, std::string>> seen;
    // Slugs given out in this batch. Suffixes add up in the loop below: three servers that all
    // arrive with the slug a end as a, a-2 and a-2-3.
    std::set<std::string> slugs;
    std::vector<server::Server> servers;
    soci::rowset<soci::row> rows =
        (legacy.prepare << "SELECT \"System_ID\", \"Address\", \"Port\", \"Username\", "
                           "\"Password\", \"Description\", \"Serial\" FROM zqw_systems "
                           "ORDER BY \"System_ID\"");
    for (const auto& r : rows) {
        const std::string address = as_text(r, 1).value_or("");
        const std::string username = as_text(r, 3).value_or("");
        if (!seen.insert({address, username}).second) {
            audit(user,
                  "Server at " + address +
                      " was not migrated: its address and user name repeat "
                      "an earlier system",
                  d);
            continue;
        }
        server::Server s;
        // The legacy key becomes the server's id, because the imported events carry System_ID as
        // their server_id without any translation.
        s.id = as_int(r, 0);
        s.address = address;
        s.port = static_cast<std::int32_t>(as_int(r, 2));
        s.username = username;
        s.set_clearpassword(as_text(r, 4).value_or(""));
        s.group_id = organization::ROOT_GROUP_ID;
        s.name = as_text(r, 5).value_or(address);
        s.serial = as_text(r, 6).value_or("");
        s.serverStatus_id = 1;
        s.lastStatusUpdate = s.lastSaveOrUpdate = db::now();
        db::unique_slugify(s, root.name + " " + address, d);
        // Unique among the servers of this batch too, which the database does not hold yet.
        for (int n = 2; !slugs.insert(s.slug).second; ++n) s.slug += "-" + std::to_string(n);
        servers.push_back(std::move(s));
    }
    // The servers are inserted together after the loop, in batches of 500, so an error while
    // reading the legacy rows leaves no server behind.
    db::bulk_create(servers, 500, d);
    // The ids were given explicitly, and PostgreSQL does not advance a sequence for those, so the
    // sequence is set once the rows are in.
    db::SetSequence(server::Server::meta(), d);
    const auto live = db::objects<server::Server>(d).live().count();
    audit(user, "Finished server migration. " + std::to_string(live) + " servers migrated", d);
    out << live << " servers migrated" << std::endl;
}

long long SyncEventsFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                               db::Database& d, std::ostream& out) {
    audit(user, "Started event migration", d);
    // Filled on first use, so the camera of a (server, device) pair is looked up or created once
    // per import and not once per event.
    std::map<std::pair<long long, long long>, std::int64_t> cameras;  // (server, device) -> id
    std::set<long long> server_types;
    std::vector<server::ServerEvent> server_events;
    std::vector<camera::CameraEvent> camera_events;
    long long total = 0, camera_count = 0, server_count = 0;
    // Inserts what has gathered and empties the vector, which is then filled again. The size is
    // added before clear(), and an empty batch returns early, so calling this at any time is
    // harmless and prints no extra line.
    auto flush_cameras = [&] {
        if (camera_events.empty()) return;
        db::bulk_create(camera_events, LEGACY_BULK_SIZE, d);
        camera_count += static_cast<long long>(camera_events.size());
        camera_events.clear();
        out << camera_count << " Cameras" << std::endl;
    };
    auto flush_servers = [&] {
        if (server_events.empty()) return;
        db::bulk_create(server_events, LEGACY_BULK_SIZE, d);
        server_count += static_cast<long long>(server_events.size());
        server_events.clear();
        out << server_count << " Server Events" << std::endl;
    };
    // Windows by key, newest first: each starts below the last key of the one before, so no
    // row is read twice or skipped.
    std::optional<long long> below;
    // With keys 1 to 250000 and a window of 100000, the queries read 250000 to 150001, then 150000
    // to 50001, then 50000 to 1; the fourth finds no row and ends the loop.
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        std::string sql =
            "SELECT \"Event_ID\", \"System_ID\", \"StartTime\", \"EndTime\", \"EventType_ID\", "
            "\"EventType\", \"Details_ID\", \"Details\" FROM zqw_events";
        if (below) sql += " WHERE \"Event_ID\" < " + std::to_string(*below);
        sql += " ORDER BY \"Event_ID\" DESC LIMIT " + std::to_string(LEGACY_EVENT_WINDOW);
        soci::rowset<soci::row> rows = (legacy.prepare << sql);
        long long in_window = 0;
        for (const auto& r : rows) {
            ++in_window;
            const long long id = as_int(r, 0), system = as_int(r, 1), type = as_int(r, 4);
            // Rows arrive in descending order, so after the loop this holds the smallest key of
            // the window, the bound for the next query.
            below = id;
            // An EndTime of NULL or 0 both mean that the event has no end; without this test a 0
            // would be stored as a real point in time.
            const long long end = as_int(r, 3, 0);
            const std::optional<db::DateTime> end_time =
                end == 0 ? std::nullopt : std::optional<db::DateTime>(from_unix(end));
            // Types 6, 7 and 8 become camera events, for which Details_ID is the device number and
            // Details the camera's name. For other types Details is stored as the event's own
            // text.
            if (type == 6 || type == 7 || type == 8) {
                const long long device = as_int(r, 6);
                auto key = std::make_pair(system, device);
                auto it = cameras.find(key);
                if (it == cameras.end()) {
                    auto found = db::objects<camera::Camera>(d)
                                     .filter("server", Value(system))
                                     .filter("serverDeviceGuid", Value(device))
                                     .first();
                    // The camera is missing here too, so it is created from the event. Events run
                    // newest first, so the name comes from the camera's most recent event.
                    if (!found) {
                        camera::Camera c;
                        c.name = as_text(r, 7).value_or("Camera " + std::to_string(device));
                        c.serverDeviceGuid = static_cast<std::int32_t>(device);
                        c.server_id = system;
                        c.model_id = 1;
                        c.streams = 1;
                        c.status_id = 1;
                        c.lastStatusUpdate = c.lastSaveOrUpdate = db::now();
                        // Saved at once and not batched, since the new id is needed for the cache
                        // and for the event built below.
                        c.save(d);
                        found = c;
                    }
                    it = cameras.emplace(key, found->id).first;
                }
                camera::CameraEvent e;
                e.id = id;
                e.camera_id = it->second;
                e.server_id = system;
                e.startTime = from_unix(as_int(r, 2));
                e.cameraEventType_id = type;
                e.endTime = end_time;
                camera_events.push_back(std::move(e));
                if (static_cast<int>(camera_events.size()) >= LEGACY_BULK_SIZE) flush_cameras();
            } else {
                // insert reports true only for the first event of a type, so the database is asked
                // once per type. The type row is inserted straight away, before any batch with
                // events that refer to it.
                if (server_types.insert(type).second &&
                    !db::objects<server::ServerEventType>(d).filter("id", Value(type)).exists()) {
                    server::ServerEventType t;
                    t.id = type;
                    t.name = as_text(r, 5).value_or("");
                    std::vector<server::ServerEventType> one{t};
                    db::bulk_create(one, 1, d);
                }
                server::ServerEvent e;
                e.id = id;
                e.server_id = system;
                e.startTime = from_unix(as_int(r, 2));
                e.serverEventType_id = type;
                e.endTime = end_time;
                e.details = as_text(r, 7).value_or("");
                server_events.push_back(std::move(e));
                if (static_cast<int>(server_events.size()) >= LEGACY_BULK_SIZE) flush_servers();
            }
        }
        // Writes what is left of both kinds, so a window is completely stored before the next one
        // is read. For the empty last window both calls do nothing.
        flush_cameras();
        flush_servers();
        if (in_window == 0) break;
        total += in_window;
        // The rate covers reading and storing: 100000 rows in 4 seconds print 25000 per second.
        // The lower bound of 1e-6 keeps a window with no measurable time from dividing by zero.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out << "Averaging " << static_cast<long long>(in_window / std::max(seconds, 1e-6))
            << " per second in " << seconds << " seconds" << std::endl;
    }
    // Events and event types were inserted with their legacy keys, so their sequences are set
    // afterwards. Cameras got their ids from the database and need no such step.
    db::SetSequence(server::ServerEvent::meta(), d);
    db::SetSequence(camera::CameraEvent::meta(), d);
    db::SetSequence(server::ServerEventType::meta(), d);
    audit(user, "Finished event migration. " + std::to_string(total) + " events migrated", d);
    return total;
}

long long SyncAcksFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                             db::Database& d, std::ostream& out) {
    audit(user, "Started acknowledgement migration", d);
    long long count = 0;
    soci::rowset<soci::row> rows = (legacy.prepare << "SELECT \"Event_ID\", \"AckTime\", \"Name\", "
                                                      "\"Comment\" FROM zqw_acks ORDER BY "
                                                      "\"Event_ID\" DESC");
    for (const auto& r : rows) {
        const long long id = as_int(r, 0);
        const std::string text =
            "Acknowledged by " + as_text(r, 2).value_or("") + ": " + as_text(r, 3).value_or("");
        // Event ids were kept, so the acknowledgement's Event_ID is looked up directly, first
        // among camera events and only then among server events.
        if (auto e = camera::all_camera_events(d).filter("id", Value(id)).first()) {
            e->save(d);
            camera::CameraEventComment c;
            c.comment = text;
            c.user_id = user.id;
            c.event_id = id;
            db::save(c, {}, d);
        } else if (auto s = server::all_server_events(d).filter("id", Value(id)).first()) {
            s->save(d);
            server::ServerEventComment c;
            c.comment = text;
            c.user_id = user.id;
            c.event_id = id;
            db::save(c, {}, d);
        } else {
            // One acknowledgement without its event must not end the import half done.
            audit(user,
                  "Acknowledgement of event " + std::to_string(id) +
                      " was not migrated: the event does not exist",
                  d);
            continue;
        }
        ++count;
    }
    audit(user,
          "Finished acknowledgements migration. " + std::to_string(count) +
              " acknowledgements migrated",
          d);
    out << count << " acknowledgements migrated" << std::endl;
    return count;
}

int MigrateLegacy(int onlyServers, soci::session& legacy, db::Database& d, std::ostream& out,
                  const utils::Logger& logger) {
    if (AlreadyMigrated(d) == -1) return -1;
    FillAll(d, logger);
    const auto user = legacy_import_user(d);
    SyncServersFromLegacy(user, legacy, d, out);
    if (onlyServers == 0) {
        long long newest = 0;
        soci::indicator ind = soci::i_ok;
        // MAX over an empty table gives one row holding NULL. SOCI raises an error for a NULL
        // fetched without an indicator, so ind is passed and checked on the next line.
        legacy << "SELECT MAX(\"Event_ID\") FROM zqw_events", soci::into(newest, ind);
        if (ind == soci::i_null) newest = 0;
        // Records the highest legacy key as an EventID row and sets that table's sequence, before
        // the events themselves are copied. An empty legacy table leaves newest at 0 and adds no
        // row.
        if (newest > 0 && !db::objects<report::EventID>(d).filter("id", Value(newest)).exists()) {
            std::vector<report::EventID> row(1);
            row[0].id = newest;
            db::bulk_create(row, 1, d);
            db::SetSequence(report::EventID::meta(), d);
        }
        SyncEventsFromLegacy(user, legacy, d, out);
        SyncAcksFromLegacy(user, legacy, d, out);
        audit(user, "Migrated events up to " + std::to_string(newest), d);
    }
    audit(user, "Migration completed successfully", d);
    return 0;
}

}  // namespace kestrane::apps
