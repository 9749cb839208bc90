// A throwaway database with the server fixture's tables plus the record-type registry and the
// administrative-event histories applied and the type rows seeded, on every engine the test run
// provides.
#pragma once

#include <gtest/gtest.h>

#include "admin_events/models.hpp"
#include "admin_events/types.hpp"
#include "framework/db/helpers.hpp"
#include "server_fixture.hpp"

namespace kestrane::admin_events::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// Extends the server fixture by hooking into its steps: each override calls the base first and
// then adds its own part, except that the record-type cache is emptied before the base runs.
// build_schema applies the registered migrations and then seeds, so type_row and stored_event can
// count on the type rows being there.
class AdminEventsDbTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        // Cached record types hold ids from an earlier test's database, which need not match the
        // rows of this one.
        RecordType::clear_cache();
        ServerDbTest::SetUp();
    }
    void register_schema() override {
        ServerDbTest::register_schema();
        register_models();
        add_record_type_migrations(registry_);
        add_migrations(registry_);
    }
    // The suffix gives this larger layout a key different from the base fixture's.
    std::string schema_key() override { return ServerDbTest::schema_key() + " admin events"; }
    void build_schema() override {
        ServerDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        // Seeding comes after the migrations because it writes into the tables they create.
        run_initial_data(nullptr);
    }
    void TearDown() override {
        RecordType::clear_cache();
        ServerDbTest::TearDown();
    }
    fdb::Database& d() { return *tdb_->db; }
    AdminEventType type_row(const std::string& name) {
        return fdb::objects<AdminEventType>().get("name", Value(name));
    }
    AdminEvent stored_event(const std::string& type, const fdb::ModelMeta& source,
                            std::int64_t source_id, const std::string& operation) {
        AdminEvent e;
        e.event_type_id = type_row(type).id;
        e.source_model_id = RecordType::get_for_model(source).id;
        e.source_id = source_id;
        e.operation = operation;
        fdb::save(e);
        return e;
    }
};

}  // namespace kestrane::admin_events::testing
