#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/environment.hpp"
#include "utils/external_request.hpp"

namespace fs = std::filesystem;
namespace s = kestrane::settings;

namespace {

class Environment : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = fs::temp_directory_path() / ("kn-env-" + std::to_string(::getpid()));
        fs::remove_all(site_);
        fs::create_directories(site_);
        ::setenv("_KN_SITE_ROOT", site_.c_str(), 1);
        ::setenv("_KN_SECRETS_DIR", (site_ / "none").c_str(), 1);
        s::reset_environment_for_tests();
    }
    void TearDown() override {
        s::reset_environment_for_tests();
        ::unsetenv("_KN_SITE_ROOT");
        ::unsetenv("_KN_SECRETS_DIR");
        fs::remove_all(site_);
    }
    fs::path site_;
};

TEST_F(Environment, SetupReadsTheSiteConfigurationOnceAndRetriesAfterAFailure) {
    EXPECT_THROW(s::project_settings(), std::logic_error);
    EXPECT_THROW(s::setup_environment(), s::ConfigError) << "no configuration file yet";
    s::WriteConfig(
        site_ / "KestraneSvc.ini",
        "[Kestrane]\nDefaultEngine=mssql\nMediaRoot=/srv/media\nWebServiceHttpPort=8080\n",
        "kestrane-cfg-key");
    const auto& p = s::setup_environment();
    EXPECT_EQ(p.site_root, site_);
    EXPECT_EQ(p.logs_dir, site_ / "logs");
    EXPECT_EQ(p.media_root, "/srv/media");
    EXPECT_EQ(p.static_root, site_ / "static");
    EXPECT_EQ(p.config.get("webservicehttpport"), "8080");
    EXPECT_FALSE(p.time_zone.empty());
    fs::remove(site_ / "KestraneSvc.ini");
    EXPECT_EQ(&s::setup_environment(), &p) << "later calls do nothing";
}

// The configured trust store reaches the outbound requests of the process, a relative path
// read from the site root; without the key the system's store serves; a bundle that is not
// there stops the start-up with its name rather than failing every HTTPS request later.
TEST_F(Environment, TheConfiguredTrustStoreReachesTheOutboundRequests) {
    auto start_with = [&](const std::string& ca_line) {
        s::reset_environment_for_tests();
        s::WriteConfig(site_ / "KestraneSvc.ini", "[Kestrane]\nDefaultEngine=sqlite\n" + ca_line,
                       "kestrane-cfg-key");
        return &s::setup_environment();
    };
    fs::create_directories(site_ / "certs");
    { std::ofstream(site_ / "certs" / "private-ca.pem") << "-----BEGIN CERTIFICATE-----\n"; }

    const auto* p = start_with("ExternalRequestCAFile=certs/private-ca.pem\n");
    EXPECT_EQ(p->external_request_ca_file, site_ / "certs" / "private-ca.pem");
    EXPECT_EQ(kestrane::utils::external_request_ca_file(),
              (site_ / "certs" / "private-ca.pem").string());

    const std::string absolute = (site_ / "certs" / "private-ca.pem").string();
    start_with("ExternalRequestCAFile=" + absolute + "\n");
    EXPECT_EQ(kestrane::utils::external_request_ca_file(), absolute);

    p = start_with("");
    EXPECT_TRUE(p->external_request_ca_file.empty());
    EXPECT_EQ(kestrane::utils::external_request_ca_file(), "") << "the system's store again";

    kestrane::utils::set_external_request_ca_file(absolute);
    s::reset_environment_for_tests();
    s::WriteConfig(site_ / "KestraneSvc.ini",
                   "[Kestrane]\nExternalRequestCAFile=certs/missing.pem\n", "kestrane-cfg-key");
    try {
        s::setup_environment();
        ADD_FAILURE() << "a missing trust store was accepted";
    } catch (const s::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("certs/missing.pem"), std::string::npos) << e.what();
    }
    EXPECT_THROW(s::project_settings(), std::logic_error);
    kestrane::utils::set_external_request_ca_file("");
}

TEST_F(Environment, PrefixedVariablesTypedAndLoggedWithoutSecrets) {
    ::setenv("_KN_DB_WRITE_BATCH_SIZE", "250", 1);
    ::setenv("_KTR_EMAIL_SERVER_TIMEOUT", "2.5", 1);
    ::setenv("KTR_UPDATE_TYPE_IDS", "oops", 1);
    ::setenv("_KN_SECRET_VAULT_IV", "0123456789abcdef", 1);
    ::setenv("KN_NOT_OURS", "x", 1);
    EXPECT_EQ(s::env_int("_KN_DB_WRITE_BATCH_SIZE", 100), 250);
    EXPECT_EQ(s::env_int("KTR_UPDATE_TYPE_IDS", 5), 5) << "malformed gives the fallback";
    EXPECT_DOUBLE_EQ(s::env_double("_KTR_EMAIL_SERVER_TIMEOUT", 1.0), 2.5);
    EXPECT_TRUE(s::env_bool("_KN_UNSET_FLAG", true));
    auto vars = s::prefixed_environment();
    EXPECT_EQ(vars.count("_KN_DB_WRITE_BATCH_SIZE"), 1u);
    EXPECT_EQ(vars.count("KTR_UPDATE_TYPE_IDS"), 1u);
    EXPECT_EQ(vars.count("KN_NOT_OURS"), 0u);

    std::ostringstream out;
    auto log = std::make_shared<spdlog::logger>(
        "env", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    s::log_environment_variables(log);
    EXPECT_NE(out.str().find("_KN_DB_WRITE_BATCH_SIZE=250"), std::string::npos);
    EXPECT_NE(out.str().find("_KN_SECRET_VAULT_IV=****"), std::string::npos);
    EXPECT_EQ(out.str().find("0123456789abcdef"), std::string::npos);
    for (const char* n : {"_KN_DB_WRITE_BATCH_SIZE", "_KTR_EMAIL_SERVER_TIMEOUT",
                          "KTR_UPDATE_TYPE_IDS", "_KN_SECRET_VAULT_IV", "KN_NOT_OURS"})
        ::unsetenv(n);
}

}  // namespace
