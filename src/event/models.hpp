// The tables of the `event` application: the alert identifier generator and the two display-type
// tables of event and alert lists, with their seeding and schema history.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::event {

namespace db = kestrane::framework::db;

// The alert identifier generator; see report::EventID for the event one.
struct AlertID {
    std::int64_t id = 0;
    static const db::ModelMeta& meta();
    // Inserts one row and returns the identifier the database gave it.
    static std::int64_t generate(db::Database& d = db::Database::get());
    static db::Q get_roll_off_filter_args(db::Database& d = db::Database::get()) {
        return db::no_roll_off_filter_args(meta(), d);
    }
};

struct EventDisplayType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

struct AlertDisplayType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// Members Open, Unacked, OpenOrUnacked and All name the rows 1 to 4.
const db::BunchMixin<db::StaticType>& EventDisplayTypes();
const db::BunchMixin<db::StaticType>& AlertDisplayTypes();

// Upserts both display-type tables, then on PostgreSQL moves the sequence of
// event_eventdisplaytype. Database errors propagate.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();
// Adds the `event` schema history.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::event
