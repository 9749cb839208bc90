// The server fixture's database with the site table made first, so that the server table's key
// to its host-name row is tied to a table that exists on every engine; this system's own
// address is "https://acme.kestrane.example:8443" and the zone "zantor.test".
#pragma once

#include "messaging/site_registry.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/setup.hpp"
#include "server_fixture.hpp"

namespace kestrane::server::dynamicdns::testing {

namespace fdb = kestrane::framework::db;
using server::testing::tables_without_history;

inline constexpr const char* kZone = "zantor.test";
inline constexpr const char* kSystemUrl = "https://acme.kestrane.example:8443";

class DdnsDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        app().models();
        Site::meta();
        report::add_migrations(registry_);
        event::add_migrations(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        organization::add_migrations(registry_);
        std::string key = "dynamic dns " + fdb::testing::history_names(registry_);
        for (const auto* m : tables_without_history()) key += m->table + ",";
        // The test run keeps the schema once per engine and copies it into each test's database.
        tdb_->prepare(key, [&] {
            fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            {
                fdb::Database::Lease lease(*tdb_->db);
                messaging::ensure_site_table(lease.session());
            }
            fdb::create_model_tables(tables_without_history());
            organization::run_initial_data(nullptr);
            options::run_initial_data(nullptr);
            versioning::run_initial_data(nullptr);
            failover::run_initial_data(nullptr);
            event::run_initial_data(nullptr);
            server::run_initial_data(nullptr);
        });
        set_ddns_service_settings(kZone, std::nullopt);
        set_system_url(kSystemUrl);
    }
    void TearDown() override {
        set_ddns_service_settings(std::nullopt, std::nullopt);
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    // Makes `url` ("scheme://host[:port]") this system's own address.
    void set_system_url(const std::string& url) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        messaging::update_system_url(url, "Kestrane", sessions);
    }
    std::string system_url() {
        auto row =
            fdb::QuerySet<Site>().filter("id", fdb::Value(messaging::kCurrentSiteId)).first();
        return row ? row->domain : "";
    }

    Server server(const std::string& name, std::int64_t connection_type = 1,
                  const std::string& mac = "") {
        Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.connectionType_id = connection_type;
        s.mac = mac;
        s.save();
        return s;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

}  // namespace kestrane::server::dynamicdns::testing
