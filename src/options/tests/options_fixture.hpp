// A database with the options history and the histories it builds on, on every engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "options/app.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"
#include "versioning/app.hpp"

namespace kestrane::options::testing {

namespace fdb = kestrane::framework::db;

// Gives each test a migrated database on the engine named by the test parameter and makes it the
// default, so model queries reach it without a handle. SetUp collects four histories in registry_
// and runs them through the executor; when no database can be created, the test is skipped with
// the text left in skip.
class OptionsRecords : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        organization::register_models();
        versioning::app().models();
        app().models();
        organization::add_migrations(registry_);
        schedule::add_migrations(registry_);
        versioning::app().schema_history(registry_);
        app().schema_history(registry_);
        tdb_->prepare("options records " + fdb::testing::history_names(registry_), [this] {
            fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        });
    }
    void TearDown() override {
        // The default is cleared before the database is destroyed, so it is not left pointing at a
        // dead one. This also runs after a skip, with tdb_ still null.
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }
    bool table(const char* name) { return tdb_->db->table_exists(name); }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

inline std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

}  // namespace kestrane::options::testing
