// A throwaway database with the server tables, the schedule history and its seed rows, plus a
// few recorders, users and scheduled configuration saves; on every engine the test run provides.
#pragma once

#include <gtest/gtest.h>

#include "organization/static_data.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
#include "server/tests/server_fixture.hpp"

namespace kestrane::scheduling::testing {

namespace fdb = kestrane::framework::db;
using organization::EnterpriseUser;
using schedule::ScheduledAction;
using server::ScheduledConfigSave;
using server::Server;

// The schedule's fixed rows (its tables come with the server test tables).
inline void add_schedule_tables(fdb::MigrationRegistry&, fdb::Database& d) {
    schedule::register_models();
    schedule::run_initial_data(nullptr, d);
}

// The whole database of a scheduling site, as ServerDbTest prepares it plus the schedule tables.
inline void prepare_scheduling_database(const std::shared_ptr<fdb::Database>& d,
                                        fdb::MigrationRegistry& registry) {
    fdb::Database::set_default(d);
    server::app().models();
    report::add_migrations(registry);
    event::add_migrations(registry);
    organization::add_migrations(registry);
    fdb::MigrationExecutor(*d, registry, nullptr).migrate_all();
    fdb::create_model_tables(server::testing::tables_without_history());
    organization::run_initial_data(nullptr);
    options::run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    failover::run_initial_data(nullptr);
    event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
    add_schedule_tables(registry, *d);
}

class SchedulingDbTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        add_schedule_tables(registry_, *tdb_->db);
    }

    // A live action of `type` with its configuration-save child on `s`.
    std::pair<ScheduledAction, ScheduledConfigSave> config_save(
        const Server& s, std::int64_t status = schedule::ActionStatuses::Scheduled,
        const std::string& username = "") {
        ScheduledAction a;
        a.slug = fdb::generate_slug();
        a.updateType_id = schedule::UpdateTypes::ServerConfigSave;
        a.status_id = status;
        a.scheduledTime = fdb::now() + std::chrono::hours(1);
        a.username = username;
        fdb::save(a);
        ScheduledConfigSave c;
        c.server_id = s.id;
        c.scheduledAction_id = a.id;
        c.name = "nightly";
        fdb::save(c);
        return {a, c};
    }
};

}  // namespace kestrane::scheduling::testing
