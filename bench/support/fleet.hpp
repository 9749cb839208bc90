// The fleet generator: a whole site's database laid out by the system's own schema histories and
// seeding, then filled with a fleet of a chosen size: a group tree (regions with sites below
// them), recorders spread over the sites, their cameras, audio inputs, serial ports and soft
// triggers, a configuration-save schedule per recorder, a day of recorder and camera events with
// the alerts of both kinds for the two administrators, and users (a root administrator, a group
// administrator of one region, and many users in one site).
//
// Filling is bulk SQL: each kind of row gets one ordinary saved row (so every column holds what
// the model gives a new record), which one INSERT ... SELECT then copies as often as asked, over
// generate_series on PostgreSQL and a recursive series on SQLite, changing the columns that tell
// the copies apart. Identifiers are given explicitly (contiguous after the saved row) and the
// sequences moved past them. Every fleet benchmark builds its data with it.
//
// Not safe across threads: it runs on the calling thread's data layer, before any server starts.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/db/connection.hpp"
#include "framework/db/model.hpp"

namespace kestrane::bench {

struct FleetSize {
    int regions = 10;           // groups below the root
    int sites_per_region = 10;  // groups below each region; the recorders live in these
    int recorders = 10000;
    int cameras_per_recorder = 16;
    int audio_inputs_per_recorder = 2;
    int serial_ports_per_recorder = 1;
    int soft_triggers_per_recorder = 1;
    int schedules_per_recorder = 1;       // configuration saves, each an action with its child row
    int events_per_recorder = 24;         // recorder events spread over the last day
    int users_in_one_group = 10000;       // in the first site, besides the two administrators
    int camera_events_per_recorder = 24;  // camera events spread over the last day
    // Alerts of both kinds: the root administrator's of every recorder and camera event, the
    // group administrator's of the events of the first site's recorders.
    bool alerts = true;
};

// What a benchmark needs to know of the fleet it got.
struct Fleet {
    FleetSize size;
    std::string password;     // of both administrators
    std::string root_admin;   // username: a superuser in the root group (sees all)
    std::string group_admin;  // username: a full administrator of the first region
    std::int64_t root_admin_id = 0;
    std::int64_t group_admin_id = 0;
    std::int64_t first_region_id = 0;  // the group administrator's group
    std::int64_t big_group_id = 0;     // the first site, holding `users_in_one_group` users
    std::int64_t some_user_id = 0;     // a user of the big group (both administrators see it)
    double seconds = 0;                // how long laying out and filling took
};

// Registers the system's applications and runs every schema history (MigrationExecutor over the
// process's MigrationRegistry) and every seed on `d`, which must be empty and the data layer's
// default. On SQLite it turns off waiting for the disk on this thread's connection (the database
// is a benchmark's, thrown away after). Throws what the migrations or seeds throw.
void lay_out_site(framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger);

// Fills `d`, laid out by lay_out_site and holding no fleet yet, with a fleet of `size`. Throws
// framework::db::DatabaseError on a statement that fails and std::runtime_error when the
// database does not number the rows as expected (rows of its own besides the seeds).
Fleet fill_fleet(framework::db::Database& d, const FleetSize& size);

// Copies the saved row `id` of `meta`'s table `count` times, as fill_fleet fills every table: the
// copies get the identifiers id + 1, id + 2, ... and every column keeps the saved row's value
// except those named in `exprs` (field name to SQL expression, "s.i" being the copy's number from
// 1 and "t.<column>" the saved row's value), unique text columns (suffixed with the copy's number)
// and slugs (new ones). The saved row must be the table's newest; the sequence is moved past the
// copies. For a benchmark adding rows of its own to a fleet.
void copy_saved_row(framework::db::Database& d, const framework::db::ModelMeta& meta,
                    std::int64_t id, long long count,
                    const std::map<std::string, std::string>& exprs);

// A saved configuration "Night Shift" for every recorder of a filled fleet (each with its own
// media file name, through copy_saved_row), then VACUUM ANALYZE. Throws std::runtime_error when
// the fleet holds no recorder.
void add_saved_configurations(framework::db::Database& d);

// lay_out_site then fill_fleet, timed.
Fleet build_fleet(framework::db::Database& d, const FleetSize& size,
                  const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kestrane::bench
