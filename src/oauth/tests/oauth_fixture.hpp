// A migrated throwaway database with the organization, domain and oauth histories, on every
// engine the test run provides, and one OpenID Connect test provider shared by the suite
// (reset before each test). The handler's clock is the fixture's, moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "domain/models.hpp"
#include "oauth/models.hpp"
#include "oauth/token_handler.hpp"
#include "organization/static_data.hpp"
#include "test_database.hpp"
#include "test_provider.hpp"

namespace kestrane::oauth::testing {

namespace fdb = kestrane::framework::db;
using kestrane::testing::TestOidcProvider;

class OAuthDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    static void SetUpTestSuite() { provider_ = std::make_unique<TestOidcProvider>(); }
    static void TearDownTestSuite() { provider_.reset(); }

    void SetUp() override {
        register_models();
        domain::register_models();
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        organization::add_migrations(registry_);
        domain::add_migrations(registry_);
        add_migrations(registry_);
        add_histories(registry_);
        tdb_->prepare("oauth " + fdb::testing::history_names(registry_), [&] {
            fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
            organization::run_initial_data(nullptr);
            seed();
        });
        provider_->control("reset");
        clock_ = fdb::now();
        settings_.now = [this] { return clock_; };
        settings_.ca_file = provider_->ca_file();
        handler_ = std::make_unique<OAuthTokenHandler>(settings_);
    }
    void TearDown() override {
        handler_.reset();
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    // The schema histories and seeds a test needs beside the three.
    virtual void add_histories(fdb::MigrationRegistry&) {}
    virtual void seed() {}

    // The provider row for the test provider, saved.
    OAuthProvider make_provider(const std::string& issuer_suffix = "") {
        OAuthProvider p;
        p.private_client_id = TestOidcProvider::kClient;
        p.private_client_secret = TestOidcProvider::kSecret;
        p.public_client_id = TestOidcProvider::kPublicClient;
        p.issuer_url = provider_->issuer() + issuer_suffix;
        p.save();
        return p;
    }
    OAuthProvider stored_provider() { return *get_provider(); }
    int count(const std::string& name) {
        auto s = provider_->stats();
        return s.contains(name) ? s[name].get<int>() : 0;
    }
    double now_seconds() const {
        return static_cast<double>(clock_.time_since_epoch().count()) / 1e6;
    }

    static std::unique_ptr<TestOidcProvider> provider_;
    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fdb::DateTime clock_{};
    ClientSettings settings_;
    std::unique_ptr<OAuthTokenHandler> handler_;
};

inline std::unique_ptr<TestOidcProvider> OAuthDbTest::provider_;

}  // namespace kestrane::oauth::testing
