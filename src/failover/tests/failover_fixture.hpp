// A throwaway database with the organization, event, report and failover histories applied,
// the server tables (and those of the records a server points to) created from their
// declarations, and the seed rows; on every engine the test run provides.
#pragma once

#include <set>

#include <gtest/gtest.h>

#include "failover/models.hpp"
#include "organization/tree.hpp"
#include "server_fixture.hpp"

namespace kestrane::failover::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

class FailoverDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        server::app().models();  // the models and the organization's recorder visibility
        report::add_migrations(registry_);
        event::add_migrations(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        organization::add_migrations(registry_);
        register_app(registry_);
        std::vector<const fdb::ModelMeta*> others;
        // The configuration tables (and the pushes that refer to them) are left to the tests
        // that lay them out as the failover process reads them.
        std::set<const fdb::ModelMeta*> own = {&server::ScheduledConfigChange::meta()};
        for (auto* m : server::config_models()) own.insert(m);
        for (auto* m : server::testing::tables_without_history())
            if (!m->table.starts_with("failover_") && !own.count(m)) others.push_back(m);
        std::string key = "failover " + fdb::testing::history_names(registry_);
        for (const auto* m : others) key += m->table + ",";
        // The test run keeps the schema once per engine and copies it into each test's database.
        tdb_->prepare(key, [&] {
            fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            fdb::create_model_tables(others);
            organization::run_initial_data(nullptr);
            options::run_initial_data(nullptr);
            versioning::run_initial_data(nullptr);
            run_initial_data(nullptr);
            event::run_initial_data(nullptr);
            server::run_initial_data(nullptr);
        });
    }
    void TearDown() override {
        set_corrupt_failover_ownership_lookup(nullptr);
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    server::Server server(const std::string& name, std::int64_t group = organization::ROOT_GROUP_ID,
                          bool removed = false) {
        server::Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = group;
        if (removed) s.removalDate = fdb::now();
        s.save();
        return s;
    }
    organization::EnterpriseGroup child_group(const std::string& name,
                                              std::int64_t parent = organization::ROOT_GROUP_ID) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    organization::EnterpriseUser user(const std::string& name,
                                      std::int64_t group = organization::ROOT_GROUP_ID,
                                      bool superuser = false) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        fdb::save(u);
        return u;
    }
    FailoverGroup group(const std::string& name) {
        FailoverGroup g;
        g.name = name;
        fdb::save(g);
        return g;
    }
    FailoverGroupSpare spare(const FailoverGroup& g, const server::Server& s) {
        FailoverGroupSpare m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        fdb::save(m, {.force_insert = true});
        return m;
    }
    FailoverGroupServer protect(const FailoverGroup& g, const server::Server& s) {
        FailoverGroupServer m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        fdb::save(m);
        return m;
    }
    void issue(const FailoverGroupServer& p, const FailoverGroupSpare& s, std::int64_t type) {
        SpareServerIssue i;
        i.failoverGroupServer_id = p.id;
        i.failoverGroupSpare_id = s.server_id;
        i.compatibilityIssueType_id = type;
        fdb::save(i);
    }
    FailedOverServer pair(const FailoverGroupServer& p, const FailoverGroupSpare& s) {
        FailedOverServer f;
        f.failoverGroupServer_id = p.id;
        f.failoverGroupSpare_id = s.server_id;
        fdb::save(f);
        return f;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

inline std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

}  // namespace kestrane::failover::testing
