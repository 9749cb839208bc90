// A throwaway database with the organization, event and report histories applied, the server
// tables (and those of the records a server points to) created from their declarations, and the
// seed rows of these applications; on every engine the test run provides.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "event/models.hpp"
#include "failover/models.hpp"
#include "framework/db/helpers.hpp"
#include "options/banners.hpp"
#include "options/models.hpp"
#include "options/scheduling.hpp"
#include "organization/models.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "report/models.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/list_preferences.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "server/setup.hpp"
#include "server/static_data.hpp"
#include "test_database.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"
#include "webservice/tables.hpp"

namespace kestrane::server::testing {

namespace fdb = kestrane::framework::db;

// Tables of the records a server row needs whose histories come later, referenced tables first.
inline std::vector<const fdb::ModelMeta*> tables_without_history() {
    std::vector<const fdb::ModelMeta*> out = {
        &options::Importer::meta(),
        &options::DataRollOff::meta(),
        &options::Metadata::meta(),
        &versioning::Product::meta(),
        &versioning::Platform::meta(),
        &versioning::ProductReadme::meta(),
        &versioning::ProductVersion::meta(),
        &versioning::DisplayType::meta(),
        &webservice::WebserviceStatus::meta(),
        &webservice::Webservice::meta(),
        &webservice::WebserviceProduct::meta(),
        &failover::FailoverStatus::meta(),
        &failover::FailbackStatus::meta(),
        &failover::FailbackOptions::meta(),
        &failover::FailoverOptions::meta(),
        &failover::ServerCompatibilityIssueTypes::meta(),
        &failover::FailoverGroup::meta(),
    };
    for (auto* m : server_models()) out.push_back(m);
    for (auto* m : config_models()) out.push_back(m);
    // The list preferences of the server lists (the organization history makes the role list's).
    for (auto* m : list_preference_models())
        if (m != &UserRoleListPref::meta()) out.push_back(m);
    // Scheduled actions and their child kinds of every module.
    for (auto* m : schedule::schedule_models()) out.push_back(m);
    for (auto* m : options::scheduling_models()) out.push_back(m);
    for (auto* m : options::banner_models()) out.push_back(m);
    out.push_back(&webservice::WebserviceScheduledUpdate::meta());
    // The gateway lists' preferences refer to the users: a user's deletion reaches them.
    out.push_back(&webservice::webservice_list_preferences()->meta());
    out.push_back(&webservice::upcoming_webservice_actions_list_preferences()->meta());
    for (auto* m : get_all_scheduling_models()) out.push_back(m);
    for (auto* m :
         {&failover::FailoverGroupSpare::meta(), &failover::FailoverGroupServer::meta(),
          &failover::SpareServerIssue::meta(), &failover::FailedOverServer::meta(),
          &failover::FailoverLog::meta(), &failover::FailoverGroupListPreferences::meta()})
        out.push_back(m);
    return out;
}

// Log lines written to spdlog's default logger while a test runs.
class CapturedLog {
  public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink_));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() { return sink_->last_formatted(); }
    std::shared_ptr<spdlog::logger> logger() { return spdlog::default_logger(); }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

class ServerDbTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        app().models();  // the models and the organization's recorder visibility
        report::add_migrations(registry_);
        event::add_migrations(registry_);
        organization::add_migrations(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        register_schema();
        // Building the schema is most of a test's time on MariaDB: the test run keeps the
        // result once per fixture kind and engine and copies it into each test's database.
        tdb_->prepare(schema_key(), [this] { build_schema(); });
    }
    void TearDown() override {
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }
    // What the schema needs in the process's memory (models, histories in `registry_`); runs
    // whether the schema is built or copied. A fixture that adds to the schema calls the base's
    // first.
    virtual void register_schema() {}
    // Names everything build_schema() makes: a fixture that adds to it, or builds it another
    // way, extends it.
    virtual std::string schema_key() {
        // The tables made from declarations follow the model kinds the program has registered.
        std::string tables;
        for (const auto* m : tables_without_history()) tables += m->table + ",";
        return "server " + fdb::testing::history_names(registry_) + tables +
               (fdb::ModelRegistry::instance().find("sites.Site") ? " sites" : "");
    }
    // The database every test of the fixture starts from; only the database may change here.
    virtual void build_schema() {
        // Only these histories: the ones a fixture adds to `registry_` run after the tables
        // below, in its own build_schema().
        fdb::MigrationRegistry histories;
        report::add_migrations(histories);
        event::add_migrations(histories);
        organization::add_migrations(histories);
        fdb::MigrationExecutor(*tdb_->db, histories, nullptr).migrate_all();
        before_model_tables();
        // The host-name site rows, once the test program knows their model: the recorder
        // table refers to them then.
        if (const auto* site = fdb::ModelRegistry::instance().find("sites.Site");
            site && !tdb_->db->table_exists(site->table))
            fdb::create_model_tables({site});
        fdb::create_model_tables(tables_without_history());
        organization::run_initial_data(nullptr);
        options::run_initial_data(nullptr);
        versioning::run_initial_data(nullptr);
        failover::run_initial_data(nullptr);
        event::run_initial_data(nullptr);
        run_initial_data(nullptr);
    }
    // Tables that the model tables refer to and that no history here makes (the fixtures of the
    // modules above). A fixture that makes some names them in its schema_key().
    virtual void before_model_tables() {}

    Server server(const std::string& name, std::int64_t group = organization::ROOT_GROUP_ID) {
        Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = group;
        s.save();
        return s;
    }
    ServerEvent event(const Server& s, std::int64_t type, fdb::DateTime start,
                      std::optional<fdb::DateTime> end = std::nullopt) {
        ServerEvent e;
        e.server_id = s.id;
        e.serverEventType_id = type;
        e.startTime = start;
        e.endTime = end;
        e.save();
        return e;
    }
    organization::EnterpriseUser user(const std::string& name,
                                      std::int64_t group = organization::ROOT_GROUP_ID) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        fdb::save(u);
        return u;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

inline std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

}  // namespace kestrane::server::testing
