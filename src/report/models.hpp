// The `report` application: the audit trail of administrative operations and the shared event
// identifier generator from which every server and camera event takes its identifier.
//
// Model metadata is built once and read-only afterwards. generate() and create_audit() are safe
// to call from several threads, each on its own connection.
#pragma once

#include <cstdint>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"

namespace kestrane::report {

namespace db = kestrane::framework::db;

// The event identifier generator. Its rows carry nothing; the identity position that the
// database keeps is what makes identifiers unique, also after the rows were deleted.
struct EventID {
    std::int64_t id = 0;
    static const db::ModelMeta& meta();
    // Inserts one row and returns the identifier the database gave it. Database errors
    // propagate.
    static std::int64_t generate(db::Database& d = db::Database::get());
    // NoRollOffFilterMixin: rows up to the largest identifier present now.
    static db::Q get_roll_off_filter_args(db::Database& d = db::Database::get()) {
        return db::no_roll_off_filter_args(meta(), d);
    }
};

// One entry of who did what.
struct AuditTrail : db::TimeStampedModel {
    std::int64_t id = 0;
    std::string username;
    std::string text;
    std::string fullname;
    static const db::ModelMeta& meta();
    // Stores one entry with the user's login name and full name; values are cut to the field
    // lengths. Database errors propagate.
    static AuditTrail create_audit(const organization::EnterpriseUser& user,
                                   const std::string& text, db::Database& d = db::Database::get());
};

// Inserts one row into a generator table (whose only column is its identity) and returns the
// new identifier.
std::int64_t draw_identifier(const db::ModelMeta& generator, db::Database& d);

void register_models();
// Adds the `report` schema history.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::report
