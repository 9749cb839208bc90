// The service programs' settings from the environment: what a variable's text gives, and which
// texts are refused with the variable's name and range; and the site row of a service process's
// listener over its setting up and cleaning up, when the database fails included.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleethost/service_helpers.hpp"

namespace kestrane::fleethost {
namespace {

constexpr const char* kVariable = "_KN_TEST_SERVICE_HELPER_SETTING";

// Sets (or, for nothing, unsets) the variable for one case.
void put(const std::optional<std::string>& text) {
    if (text)
        ::setenv(kVariable, text->c_str(), 1);
    else
        ::unsetenv(kVariable);
}

class ServiceHelpersTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv(kVariable); }
};

TEST_F(ServiceHelpersTest, NumberIsTheVariableWithinItsRangeElseTheFallbackOrARefusal) {
    struct Case {
        std::optional<std::string> text;
        std::optional<long> value;  // nothing: refused
    };
    const std::vector<Case> cases{
        {std::nullopt, 42},  // unset
        {"", 42},            // empty counts as unset
        {"7", 7},
        {"1", 1},      // the low bound
        {"100", 100},  // the high bound
        {"0", std::nullopt},
        {"101", std::nullopt},
        {"-5", std::nullopt},
        {"12abc", std::nullopt},
        {"abc", std::nullopt},
        {" 7 ", std::nullopt},
        {"7.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string label = c.text ? "'" + *c.text + "'" : "unset";
        put(c.text);
        if (c.value) {
            EXPECT_EQ(env_number(kVariable, 42, 1, 100), *c.value) << label;
            continue;
        }
        try {
            env_number(kVariable, 42, 1, 100);
            ADD_FAILURE() << label << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(kVariable) + " must be a whole number from 1 to 100")
                << label;
        }
    }
}

TEST_F(ServiceHelpersTest, TextIsTheVariableUnlessUnsetOrEmpty) {
    struct Case {
        std::optional<std::string> text;
        std::string value;
    };
    const std::vector<Case> cases{
        {std::nullopt, "fallback"},
        {"", "fallback"},
        {"239.255.255.250", "239.255.255.250"},
        {" spaced ", " spaced "},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(env_text(kVariable, "fallback"), c.value) << (c.text ? *c.text : "unset");
    }
}

// A listener that only records what the process asks of it.
class FakeListener {
  public:
    explicit FakeListener(std::vector<std::string>& calls) : calls_(calls) {}
    const std::string& address() const { return address_; }
    void serve() { calls_.push_back("serve"); }
    void stop() { calls_.push_back("stop"); }

  private:
    std::vector<std::string>& calls_;
    std::string address_ = "tcp://127.0.0.1:10999";
};

class ListeningProcess : public SiteServiceProcess<FakeListener> {
  public:
    ListeningProcess(std::shared_ptr<framework::db::Database> d,
                     std::shared_ptr<spdlog::logger> logger, std::vector<std::string>& calls)
        : SiteServiceProcess("ListeningProcess", std::make_shared<workers::ShutdownEvent>(),
                             std::move(logger), std::move(d), "testListenerDomain"),
          calls_(calls) {}
    void set_up() { setup_additional_resources(); }
    void clean_up() { cleanup_resources(); }

  protected:
    std::vector<workers::WorkerBuilder> get_worker_builders() override { return {}; }
    std::unique_ptr<FakeListener> make_listener() override {
        calls_.push_back("made");
        return std::make_unique<FakeListener>(calls_);
    }

  private:
    std::vector<std::string>& calls_;
};

class SiteServiceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kn_site_process_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        logger_ = std::make_shared<spdlog::logger>(
            "site-process", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        database_ = std::make_shared<framework::db::Database>(
            framework::db::DatabaseConfig{"sqlite3", "db=" + (dir_ / "site.db").string(),
                                          framework::db::Engine::SQLite},
            logger_);
    }
    void TearDown() override {
        database_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::shared_ptr<framework::db::Database> open(const std::string& file) {
        return std::make_shared<framework::db::Database>(
            framework::db::DatabaseConfig{"sqlite3", "db=" + file, framework::db::Engine::SQLite},
            logger_);
    }
    std::optional<std::string> address() {
        return with_sessions(*database_, [](const messaging::SessionProvider& s) {
            return messaging::get_site_address("testListenerDomain", s);
        });
    }

    std::filesystem::path dir_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<framework::db::Database> database_;
    std::vector<std::string> calls_;
};

TEST_F(SiteServiceProcessTest, TheRowStandsFromSettingUpToCleaningUp) {
    ListeningProcess p(database_, logger_, calls_);
    p.set_up();
    EXPECT_EQ(calls_, (std::vector<std::string>{"made", "serve"}));
    EXPECT_EQ(address(), "tcp://127.0.0.1:10999");
    EXPECT_NE(log_.str().find("testListenerDomain domain registered at tcp://127.0.0.1:10999"),
              std::string::npos)
        << log_.str();
    p.clean_up();
    EXPECT_EQ(calls_, (std::vector<std::string>{"made", "serve", "stop"}));
    EXPECT_EQ(address(), std::nullopt);
    p.clean_up();  // nothing left to stop or remove
    EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(SiteServiceProcessTest, AFailingDatabaseNeverLeavesTheListenerServingOrThrowsOnCleanUp) {
    auto sql = [this](const std::string& statement) {
        with_sessions(*database_, [&](const messaging::SessionProvider& s) {
            s() << statement;
            return 0;
        });
    };
    // The row cannot be written (the site name is a view): the listener made is stopped,
    // never served.
    sql("CREATE VIEW django_site AS SELECT 1 AS id, 'x' AS domain, 'y' AS name");
    {
        ListeningProcess p(database_, logger_, calls_);
        EXPECT_ANY_THROW(p.set_up());
        p.clean_up();
        EXPECT_EQ(calls_, (std::vector<std::string>{"made", "stop"}));
    }
    sql("DROP VIEW django_site");
    // The row cannot be removed: logged under the process's name, and cleaning up goes on.
    calls_.clear();
    ListeningProcess p(database_, logger_, calls_);
    p.set_up();
    sql("DROP TABLE django_site");
    EXPECT_NO_THROW(p.clean_up());
    EXPECT_EQ(calls_, (std::vector<std::string>{"made", "serve", "stop"}));
    EXPECT_NE(log_.str().find("ListeningProcess"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace kestrane::fleethost
