#include "support/fleet.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "apps/apps.hpp"
#include "audio/models.hpp"
#include "camera/models.hpp"
#include "event/models.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "report/models.hpp"
#include "schedule/models.hpp"
#include "serialport/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::bench {

namespace db = framework::db;
namespace org = organization;

namespace {

// SQL expressions of one copy, by column: "s.i" is the copy's number (1, 2, ...), t.<column> the
// saved row's value (see column()).
using Exprs = std::map<std::string, std::string>;

class Filler {
  public:
    explicit Filler(db::Database& d) : d_(d), pg_(d.engine() == db::Engine::PostgreSQL) {
        if (!pg_ && d.engine() != db::Engine::SQLite)
            throw std::runtime_error("the fleet generator fills PostgreSQL and SQLite only");
    }

    // The saved row's value of `field` (a field or column name of `meta`).
    std::string column(const db::ModelMeta& meta, const std::string& field) const {
        return "t." + d_.dialect().quote(meta.field_or_throw(field).column);
    }

    // `start` moved back by `seconds` (an integer expression).
    std::string seconds_before(const std::string& start, const std::string& seconds) const {
        if (pg_) return fmt::format("{} - ({}) * INTERVAL '1 second'", start, seconds);
        return fmt::format("datetime({}, '-' || ({}) || ' seconds')", start, seconds);
    }

    // A new random version-4 UUID in its 36-character text form, a new one for each row of the
    // statement it is in: what a saved record gets as its slug.
    std::string new_slug() const {
        if (pg_) return "CAST(gen_random_uuid() AS TEXT)";
        return "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
               "substr(lower(hex(randomblob(2))), 2) || '-' || "
               "substr('89ab', 1 + abs(random()) % 4, 1) || substr(lower(hex(randomblob(2))), 2) "
               "|| '-' || lower(hex(randomblob(6)))";
    }

    // Copies the row `id` of `meta`'s table `count` times, the copies numbered from 1 and getting
    // the identifiers id + 1, id + 2, ...: every column keeps the saved row's value except those
    // in `exprs`, the unique text columns not in it (their value then ends in "-" and the
    // copy's number) and a slug (each copy gets a new one: records are looked up by it). Moves
    // the table's sequence past the copies. Refuses a saved row that is not the table's newest,
    // since the copies' identifiers would then be taken.
    void copy(const db::ModelMeta& meta, std::int64_t id, long long count, const Exprs& exprs) {
        if (count <= 0) return;
        const auto& q = d_.dialect();
        const std::string table = q.quote(meta.table), pk = q.quote(meta.pk().column);
        const auto top = d_.query("SELECT MAX(" + pk + ") FROM " + table);
        if (top.empty() || db::value_to_int(top[0][0]) != id)
            throw std::runtime_error(fmt::format(
                "{}: the saved row {} is not the newest; the fleet needs a fresh database",
                meta.table, id));
        std::set<std::string> unique;
        for (const auto& f : meta.fields)
            if (f.options.unique) unique.insert(f.name);
        for (const auto& u : meta.unique_together)
            for (const auto& f : u.fields) unique.insert(meta.field_or_throw(f).name);
        std::string columns, values;
        std::set<std::string> used;
        for (const auto& f : meta.fields) {
            std::string e;
            if (f.primary_key) {
                e = "t." + pk + " + s.i";
            } else if (auto it = exprs.find(f.name); it != exprs.end()) {
                e = it->second;
                used.insert(f.name);
            } else if (f.name == "slug" && f.is_text()) {
                e = new_slug();
            } else if (unique.count(f.name) && f.is_text()) {
                const std::string c = column(meta, f.name);
                e = f.options.max_length > 8 ? fmt::format("SUBSTR({}, 1, {}) || '-' || s.i", c,
                                                           f.options.max_length - 8)
                                             : c + " || '-' || s.i";
            } else if (unique.count(f.name)) {
                throw std::runtime_error(fmt::format(
                    "{}.{} is unique and not text: say how the copies differ", meta.table, f.name));
            } else {
                e = column(meta, f.name);
            }
            columns += (columns.empty() ? "" : ", ") + q.quote(f.column);
            values += (values.empty() ? "" : ", ") + e;
        }
        for (const auto& [name, e] : exprs)
            if (!used.count(meta.field_or_throw(name).name))
                throw std::runtime_error(meta.table + ": no column " + name);
        const std::string series =
            pg_ ? fmt::format("generate_series(1, {}) AS s(i)", count) : std::string("s");
        std::string sql = fmt::format(
            "INSERT INTO {} ({}) SELECT {} FROM {} t CROSS JOIN {} WHERE t.{} = {} ORDER BY s.i",
            table, columns, values, table, series, pk, id);
        if (!pg_)
            sql =
                fmt::format(
                    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {}) ",
                    count) +
                sql;
        d_.execute(sql);
        db::SetSequence(meta, d_);
    }

  private:
    db::Database& d_;
    bool pg_;
};

org::EnterpriseUser save_user(db::Database& d, const std::string& username, std::int64_t group,
                              bool superuser, const std::string& password) {
    org::EnterpriseUser u;
    u.username = username;
    u.first_name = "First";
    u.last_name = username;
    u.email = username + "@fleet.example";
    u.group_id = group;
    u.is_superuser = superuser;
    if (!password.empty()) org::set_password(u, password);
    db::save(u, {}, d);
    return u;
}

// The identifiers of `groups` as one run a, a + 1, ...: the copies' foreign keys count on it.
std::int64_t first_of_run(const std::vector<std::int64_t>& ids, const char* what) {
    for (std::size_t k = 1; k < ids.size(); ++k)
        if (ids[k] != ids[0] + static_cast<std::int64_t>(k))
            throw std::runtime_error(std::string(what) + " did not get contiguous identifiers");
    return ids.at(0);
}

}  // namespace

void lay_out_site(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    apps::register_apps();
    // A benchmark's database is thrown away after the run: on SQLite the schema's many small
    // transactions need not wait for the disk (this thread's connection, which lays it out).
    if (d.engine() == db::Engine::SQLite) d.execute("PRAGMA synchronous = OFF");
    db::MigrationExecutor(d, db::MigrationRegistry::instance(), logger).migrate_all();
    db::InitialDataRegistry::instance().run_all(d, logger);
}

Fleet fill_fleet(db::Database& d, const FleetSize& size) {
    if (size.recorders < 1 || size.regions < 1 || size.sites_per_region < 1)
        throw std::invalid_argument("a fleet has at least one region, site and recorder");
    Filler fill(d);
    Fleet fleet;
    fleet.size = size;
    fleet.password = "Fleet#Bench1";  // of this generated benchmark database only
    fleet.root_admin = "fleetroot";
    fleet.group_admin = "fleetregion";

    // The tree: the seeded root, regions below it, sites below each region (in that order, so
    // that the sites' identifiers run on).
    std::vector<std::int64_t> regions, sites;
    for (int r = 0; r < size.regions; ++r) {
        org::EnterpriseGroup g;
        g.name = fmt::format("region {:03}", r);
        org::insert_group(g, org::ROOT_GROUP_ID, d);
        regions.push_back(g.id);
    }
    for (int r = 0; r < size.regions; ++r)
        for (int s = 0; s < size.sites_per_region; ++s) {
            org::EnterpriseGroup g;
            g.name = fmt::format("site {:03}-{:03}", r, s);
            org::insert_group(g, regions[r], d);
            sites.push_back(g.id);
        }
    const std::int64_t site0 = first_of_run(sites, "the sites");
    const long long site_count = static_cast<long long>(sites.size());
    fleet.first_region_id = regions[0];
    fleet.big_group_id = site0;

    // Users: the two administrators, then the big group.
    db::atomic(
        [&] {
            fleet.root_admin_id =
                save_user(d, fleet.root_admin, org::ROOT_GROUP_ID, true, fleet.password).id;
            fleet.group_admin_id =
                save_user(d, fleet.group_admin, regions[0], true, fleet.password).id;
            org::Membership m;
            m.user_id = fleet.group_admin_id;
            m.group_id = regions[0];
            m.userRole_id = org::UserRoles::FullAdmin;
            db::save(m, {}, d);
            if (size.users_in_one_group > 0) {
                const auto& um = org::EnterpriseUser::meta();
                auto u = save_user(d, "fleetuser", site0, false, "");
                fill.copy(um, u.id, size.users_in_one_group - 1,
                          {{"username", "'fleetuser' || s.i"},
                           {"email", "'fleetuser' || s.i || '@fleet.example'"},
                           {"last_name", "'User ' || s.i"}});
                fleet.some_user_id = u.id + size.users_in_one_group / 2;
            }
        },
        d);

    // Recorders: recorder k (0-based, the saved one first) sits in site k % sites, so that each
    // region holds the same share.
    const long long n = size.recorders;
    std::int64_t server0 = 0;
    db::atomic(
        [&] {
            server::Server s;
            s.name = "recorder 0";
            s.address = "10.0.0.1";
            s.serverStatus_id = 1;
            s.group_id = site0;
            s.save(d);
            server0 = s.id;
            fill.copy(server::Server::meta(), server0, n - 1,
                      {{"name", "'recorder ' || s.i"},
                       {"address",
                        "'10.' || (s.i / 65536) || '.' || (s.i / 256 % 256) || '.' || "
                        "(s.i % 256)"},
                       {"group", fmt::format("{} + s.i % {}", site0, site_count)}});
        },
        d);

    // The recorders' devices: `per` of each kind a recorder, numbered 1.. on it.
    auto devices = [&](const db::ModelMeta& meta, auto device, int per,
                       const char* word) -> std::int64_t {
        if (per <= 0) return 0;
        db::atomic(
            [&] {
                device.name = std::string(word) + " 1";
                device.serverDeviceGuid = 1;
                device.server_id = server0;
                db::save(device, {}, d);
                fill.copy(meta, device.id, n * per - 1,
                          {{"name", fmt::format("'{} ' || (s.i % {} + 1)", word, per)},
                           {"serverDeviceGuid", fmt::format("s.i % {} + 1", per)},
                           {"server", fmt::format("{} + s.i / {}", server0, per)}});
            },
            d);
        return device.id;
    };
    const std::int64_t camera0 =
        devices(camera::Camera::meta(), camera::Camera{}, size.cameras_per_recorder, "camera");
    devices(audio::AudioInput::meta(), audio::AudioInput{}, size.audio_inputs_per_recorder,
            "audio input");
    devices(serialport::SerialPort::meta(), serialport::SerialPort{},
            size.serial_ports_per_recorder, "serial port");
    devices(softtrigger::SoftTrigger::meta(), softtrigger::SoftTrigger{},
            size.soft_triggers_per_recorder, "soft trigger");

    // Schedules: configuration saves in the coming day, each an action with its child row.
    if (size.schedules_per_recorder > 0)
        db::atomic(
            [&] {
                const long long count = n * size.schedules_per_recorder;
                schedule::ScheduledAction a;
                a.slug = db::generate_slug();
                a.updateType_id = schedule::UpdateTypes::ServerConfigSave;
                a.status_id = schedule::ActionStatuses::Scheduled;
                a.scheduledTime = db::now() + std::chrono::hours(24);
                a.username = fleet.root_admin;
                db::save(a, {}, d);
                const auto& am = schedule::ScheduledAction::meta();
                fill.copy(am, a.id, count - 1,
                          {{"scheduledTime",
                            fill.seconds_before(
                                fill.column(am, "scheduledTime"),
                                fmt::format("CAST(s.i AS BIGINT) * 86400 / {}", count))}});
                server::ScheduledConfigSave c;
                c.server_id = server0;
                c.scheduledAction_id = a.id;
                c.name = "nightly";
                db::save(c, {}, d);
                fill.copy(server::ScheduledConfigSave::meta(), c.id, count - 1,
                          {{"server", fmt::format("{} + s.i % {}", server0, n)},
                           {"scheduledAction", fmt::format("{} + s.i", a.id)}});
            },
            d);

    // A day of recorder events, newest first, spread over the recorders. Their identifiers are
    // drawn from the shared event identifier table, which gets the same rows.
    std::int64_t server_event0 = 0, camera_event0 = 0;
    if (size.events_per_recorder > 0)
        db::atomic(
            [&] {
                const long long count = n * size.events_per_recorder;
                const auto types =
                    d.query("SELECT MIN(id) FROM " +
                            d.dialect().quote(server::ServerEventType::meta().table));
                server::ServerEvent e;
                e.server_id = server0;
                e.serverEventType_id = db::value_to_int(types.at(0).at(0));
                e.startTime = db::now();
                e.details = "fleet event";
                e.save(d);
                server_event0 = e.id;
                fill.copy(report::EventID::meta(), e.id, count - 1, {});
                const auto& em = server::ServerEvent::meta();
                fill.copy(
                    em, e.id, count - 1,
                    {{"server", fmt::format("{} + s.i % {}", server0, n)},
                     {"startTime", fill.seconds_before(
                                       fill.column(em, "startTime"),
                                       fmt::format("CAST(s.i AS BIGINT) * 86400 / {}", count))}});
            },
            d);
    // A day of camera events the same way: event i is of recorder i % n (as the recorder
    // events), on its camera (i / n) % cameras_per_recorder + 1.
    const int per_camera = size.cameras_per_recorder;
    if (size.camera_events_per_recorder > 0 && per_camera > 0)
        db::atomic(
            [&] {
                const long long count = n * size.camera_events_per_recorder;
                const auto types =
                    d.query("SELECT MIN(id) FROM " +
                            d.dialect().quote(camera::CameraEventType::meta().table));
                camera::CameraEvent e;
                e.server_id = server0;
                e.camera_id = camera0;
                e.cameraEventType_id = db::value_to_int(types.at(0).at(0));
                e.startTime = db::now();
                e.details = "fleet camera event";
                e.save(d);
                camera_event0 = e.id;
                fill.copy(report::EventID::meta(), e.id, count - 1, {});
                const auto& em = camera::CameraEvent::meta();
                fill.copy(
                    em, e.id, count - 1,
                    {{"server", fmt::format("{} + s.i % {}", server0, n)},
                     {"camera", fmt::format("{} + (s.i % {}) * {} + (s.i / {}) % {}", camera0, n,
                                            per_camera, n, per_camera)},
                     {"startTime", fill.seconds_before(
                                       fill.column(em, "startTime"),
                                       fmt::format("CAST(s.i AS BIGINT) * 86400 / {}", count))}});
            },
            d);

    // The alerts: one of each event for the root administrator; for the group administrator one
    // of each event of the first site's recorders (event i is of recorder i % n, which sits in
    // site i % n % sites: with the recorders spread evenly, every `sites`-th event). Their
    // identifiers come from the shared alert identifier table, which gets the same rows.
    auto alerts = [&](const db::ModelMeta& meta, auto alert, std::int64_t event0,
                      long long events) {
        if (!size.alerts || event0 == 0) return;
        auto one_user = [&](std::int64_t user, long long count, long long step) {
            if (count <= 0) return;
            db::atomic(
                [&] {
                    auto a = alert;
                    a.id = 0;
                    a.slug = db::generate_slug();
                    a.user_id = user;
                    a.event_id = event0;
                    a.save(d);
                    fill.copy(event::AlertID::meta(), a.id, count - 1, {});
                    fill.copy(meta, a.id, count - 1,
                              {{"event", fmt::format("{} + s.i * {}", event0, step)}});
                },
                d);
        };
        one_user(fleet.root_admin_id, events, 1);
        one_user(fleet.group_admin_id, (events + site_count - 1) / site_count, site_count);
        // The copies took the first alert's kept event state: each takes its own event's.
        db::atomic(
            [&] {
                event::sync_alert_state(
                    db::QueryCore(meta.field_or_throw("event").target_meta(), d));
            },
            d);
    };
    alerts(server::ServerAlert::meta(), server::ServerAlert{}, server_event0,
           n * size.events_per_recorder);
    alerts(camera::CameraAlert::meta(), camera::CameraAlert{}, camera_event0,
           n * size.camera_events_per_recorder);

    // Bulk-filled tables have no statistics until the engine's own analysis happens to run,
    // which may be in the middle of a measurement: a running site has them, so the
    // benchmarks measure with them too. On PostgreSQL the freshly written pages are not yet
    // marked all-visible either, so a query the indexes could answer alone would still read
    // the table rows until autovacuum came by; a vacuum marks them, as on a settled site.
    d.execute(d.engine() == db::Engine::PostgreSQL ? "VACUUM ANALYZE" : "ANALYZE");
    return fleet;
}

void copy_saved_row(db::Database& d, const db::ModelMeta& meta, std::int64_t id, long long count,
                    const std::map<std::string, std::string>& exprs) {
    Filler(d).copy(meta, id, count, exprs);
}

Fleet build_fleet(db::Database& d, const FleetSize& size,
                  const std::shared_ptr<spdlog::logger>& logger) {
    const auto t0 = std::chrono::steady_clock::now();
    lay_out_site(d, logger);
    Fleet f = fill_fleet(d, size);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

void add_saved_configurations(framework::db::Database& d) {
    const auto first = framework::db::objects<server::Server>(d).order_by({"id"}).first();
    if (!first) throw std::runtime_error("no recorders");
    const long long recorders = framework::db::objects<server::Server>(d).count();
    server::ServerConfigMedia media;
    media.fileData = "configs/bench.settings";
    framework::db::save(media, {}, d);
    copy_saved_row(d, server::ServerConfigMedia::meta(), media.id, recorders - 1,
                   {{"fileData", "'configs/bench_' || s.i || '.settings'"}});
    server::ServerConfig c;
    c.server_id = first->id;
    c.media_id = media.id;
    c.name = "Night Shift";
    c.date = framework::db::now();
    framework::db::save(c, {}, d);
    copy_saved_row(d, server::ServerConfig::meta(), c.id, recorders - 1,
                   {{"server", std::to_string(first->id) + " + s.i"},
                    {"media", std::to_string(media.id) + " + s.i"}});
    d.execute("VACUUM ANALYZE");
}

}  // namespace kestrane::bench
