// A migrated throwaway database with the organization and domain histories and the
// organization's seed data, on every engine the test run provides.
#pragma once

#include <gtest/gtest.h>

#include "domain/models.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "test_database.hpp"

namespace kestrane::domain::testing {

namespace fdb = kestrane::framework::db;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;

// Base for tests that need the database. A derived SetUp() has to call this one first and then
// check IsSkipped(), since a skip here does not stop the derived function.
class DomainDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        register_models();
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // The save helpers take no database argument and use the default one, so it has to be set
        // before the first write.
        fdb::Database::set_default(tdb_->db);
        organization::add_migrations(registry_);
        add_migrations(registry_);
        // The label contains the names of the histories, so it changes when a migration is added.
        // In the callback the tables are created before the seed rows that go into them.
        tdb_->prepare("domain " + fdb::testing::history_names(registry_), [&] {
            fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            organization::run_initial_data(nullptr);
        });
    }
    void TearDown() override {
        // Cleared first, so that the default does not refer to a database that is being taken
        // down.
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    // Goes through insert_group() instead of a plain save, because the group also needs its place
    // in the tree; the parent has to exist already.
    EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    Domain domain(const std::string& host = "dc.example.test") {
        Domain d;
        d.hostname = host;
        d.username = "svc@example.test";
        d.set_clearpassword("Bind-Pass-1");
        fdb::save(d);
        return d;
    }
    // Copies the record's id, so the record has to be saved beforehand.
    DomainGroup dgroup(const Domain& d, const std::string& dn, const std::string& name) {
        DomainGroup g;
        g.domain_id = d.id;
        g.distinguishedName = dn;
        g.name = name;
        fdb::save(g);
        return g;
    }
    DomainGroupEnterpriseGroup assoc(const DomainGroup& dg, std::int64_t group_id,
                                     bool admin = false, bool active = true) {
        DomainGroupEnterpriseGroup a;
        a.domaingroup_id = dg.id;
        a.group_id = group_id;
        a.isAdmin = admin;
        a.is_active = active;
        fdb::save(a);
        return a;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

}  // namespace kestrane::domain::testing
