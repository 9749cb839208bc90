// The rules fixture's database with the audit tables on top, the operation types seeded (unless
// a test asks otherwise), the process's auditor set up over the installed models, a fixed host
// resolver and the "audit" lines captured.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auditlogger/app.hpp"
#include "auditlogger/auditor.hpp"
#include "auditlogger/manager.hpp"
#include "auditlogger/models.hpp"
#include "organization/passwords.hpp"
#include "rules_fixture.hpp"
#include "utils/logging.hpp"

namespace kestrane::auditlogger::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using json = nlohmann::json;

// This server is "kn-host" at 192.0.2.1; client addresses have the names listed.
class FixedResolver : public HostResolver {
  public:
    // Throws while fail_name is set, so a test can drive the failed lookup in the middle of its
    // run.
    std::string local_hostname() override {
        if (fail_name) throw std::runtime_error("no name");
        return "kn-host";
    }
    // A host other than "kn-host" throws instead of getting a made-up address, so a lookup by a
    // wrong name shows up as a failure.
    std::string address_of(const std::string& host) override {
        if (host != "kn-host") throw std::runtime_error("unknown host " + host);
        return "192.0.2.1";
    }
    std::optional<std::string> reverse_name(const std::string& address) override {
        auto it = names.find(address);
        if (it == names.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, std::string> names{{"127.0.0.1", "loopback.test"},
                                             {"198.51.100.7", "client.test"}};
    bool fail_name = false;
};

class AuditDbTest : public rules::testing::RulesDbTest {
  protected:
    void register_schema() override {
        RulesDbTest::register_schema();
        register_models();
        add_migrations(registry_);
    }
    // seed_ changes what build_schema leaves in the database, so the seeded and unseeded variants
    // get different keys.
    std::string schema_key() override {
        return RulesDbTest::schema_key() + (seed_ ? " audit" : " audit without seeds");
    }
    void build_schema() override {
        RulesDbTest::build_schema();
        // The migrations have to run before the seeds, which are rows in the tables they create.
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        if (seed_) run_initial_data(nullptr);
    }
    void SetUp() override {
        RulesDbTest::SetUp();
        // Without a database nothing below is set up and audit_ stays null, which is what TearDown
        // tests for.
        if (!tdb_) return;
        resolver_ = std::make_shared<FixedResolver>();
        set_host_resolver(resolver_);
        auditor().set_up();
        auditor().connect();
        install_audit_hooks();
        // The buffer keeps the last 512 lines and drops older ones, so a test that compares line
        // counts has to stay below that.
        lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        // The bare message, without time or level, lets tests match a line from its first
        // character.
        lines_->set_pattern("%v");
        audit_ = utils::LOGGER_FACTORY().audit_logger();
        // The logger comes from the logging factory and outlives the test, so this sink has to be
        // taken off again in TearDown.
        audit_->sinks().push_back(lines_);
    }
    // An administrator "admin" and a plain user "plain", both with kPassword, for the tests that
    // log in through the web server.
    void add_users_with_passwords() {
        // make_user already saves the record, so each user is stored twice: first to get its id,
        // then with the password hash.
        admin = make_user("admin", true);
        organization::set_password(admin, kPassword);
        fdb::save(admin);
        plain = make_user("plain");
        organization::set_password(plain, kPassword);
        fdb::save(plain);
    }
    static constexpr const char* kPassword = "Audit#Pass1";
    organization::EnterpriseUser admin, plain;

    void TearDown() override {
        // Only this test's own sink is erased; left in place, the sinks of finished tests would
        // pile up on the logger.
        if (audit_) std::erase(audit_->sinks(), lines_);
        set_host_resolver(nullptr);
        RulesDbTest::TearDown();
    }

    struct Row {
        std::string operation;  // "Created", ...
        std::string model;
        json action;
        std::optional<std::int64_t> user;
        std::optional<std::string> hostname, host_ip;
    };
    // The audit rows in the order they were written.
    std::vector<Row> rows() {
        // The type names are read once into a map, so each row's operation is looked up by id
        // without another query.
        std::map<std::int64_t, std::string> names;
        for (auto& t : fdb::objects<AuditLogOperationType>().all()) names[t.id] = t.name;
        std::vector<Row> out;
        for (auto& r : fdb::objects<AuditLog>().order_by({"id"}).all())
            out.push_back({names[r.operationType_id], r.model.value_or(""),
                           r.action ? json::parse(*r.action) : json(nullptr), r.user_id, r.hostname,
                           r.host_ip});
        return out;
    }
    std::size_t row_count() { return fdb::objects<AuditLog>().count(); }
    // The oldest line comes first, so back() is the latest one.
    std::vector<std::string> audit_lines() { return lines_->last_formatted(); }

    // The returned copy carries the id that the save filled in. With the auditor connected, the
    // save itself writes a "Created" row, so tests take their starting row count after calling
    // this.
    organization::EnterpriseUser make_user(const std::string& name, bool superuser = false) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = organization::ROOT_GROUP_ID;
        u.is_superuser = superuser;
        fdb::save(u);
        return u;
    }

    // Read while the base SetUp builds the schema, so a derived fixture has to change it before
    // calling SetUp here.
    bool seed_ = true;
    std::shared_ptr<FixedResolver> resolver_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_;
    std::shared_ptr<spdlog::logger> audit_;
};

}  // namespace kestrane::auditlogger::testing
