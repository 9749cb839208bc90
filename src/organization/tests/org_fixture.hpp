// A migrated throwaway database with the organization history and its seed data, on every
// engine the test run provides.
#pragma once

#include <gtest/gtest.h>

#include "organization/models.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "test_database.hpp"

namespace kestrane::organization::testing {

namespace fdb = kestrane::framework::db;

class OrgDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        register_models();
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        fdb::MigrationRegistry reg;
        add_migrations(reg);
        tdb_->prepare("organization " + fdb::testing::history_names(reg), [&] {
            fdb::MigrationExecutor(*tdb_->db, reg, nullptr).migrate_all();
            run_initial_data(nullptr);
        });
    }
    void TearDown() override {
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        insert_group(g, parent);
        return g;
    }
    EnterpriseUser user(const std::string& name, std::optional<std::int64_t> group,
                        bool superuser = false) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        fdb::save(u);
        return u;
    }
    static EnterpriseGroup reload(std::int64_t id) {
        return fdb::objects<EnterpriseGroup>().get("id", fdb::Value(id));
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

}  // namespace kestrane::organization::testing
