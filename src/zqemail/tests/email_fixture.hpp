// The e-mail database of the cache and service tests: the rules fixture's tables with the
// e-mail template store and the e-mail history on top, the seeded templates, a clock the test
// moves by hand and helpers that make users, rules and queue rows.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "framework/db/helpers.hpp"
#include "framework/mailer/templates.hpp"
#include "rules_fixture.hpp"
#include "zqemail/caches.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using namespace std::chrono_literals;

// A wall clock the test sets and moves; safe across threads.
class FakeClock {
  public:
    // The time lives in a shared atomic, so copies of a clock move together. It starts at 0 and is
    // then set to the given time.
    explicit FakeClock(db::DateTime t = {}) : t_(std::make_shared<std::atomic<std::int64_t>>(0)) {
        set(t);
    }
    // Stores the bare tick count, which now() and fn() read back as microseconds.
    void set(db::DateTime t) { *t_ = t.time_since_epoch().count(); }
    // Added atomically, so concurrent moves aren't lost. A negative duration moves the clock back.
    void advance(std::chrono::microseconds d) { *t_ += d.count(); }
    db::DateTime now() const { return db::DateTime(std::chrono::microseconds(t_->load())); }
    // The returned function holds its own share of the time: it follows later set() and advance()
    // calls and stays valid even after the clock object is gone.
    Clock fn() const {
        auto t = t_;
        return [t] { return db::DateTime(std::chrono::microseconds(t->load())); };
    }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> t_;
};

// A day of the week 2026-12-27 (a Sunday) at hh:mm:ss UTC.
inline db::DateTime at(int day, int h, int m, int s = 0) {
    using namespace std::chrono;
    // Day 0 is the Sunday, so at(3, 10, 0) is Wednesday at 10:00. Days are added to a day count,
    // so day 5 simply runs over into January.
    return db::DateTime(sys_days(year{2026} / December / 27) + days(day) + hours(h) + minutes(m) +
                        seconds(s));
}

class EmailDbTest : public rules::testing::RulesDbTest {
  protected:
    // The key is set before the base does its work. The schema has to be complete when the base's
    // SetUp returns, because the owner and the rule are saved right after it.
    void SetUp() override {
        ::setenv("_KN_SECRET_EMAIL_SERVER_KEY", "Test-Email-Key1", 1);
        RulesDbTest::SetUp();
        if (!tdb_) return;
        owner_ = user("owner");
        rule_ = rule(owner_);
    }
    // The base's part goes first, then the template store, then the e-mail models that refer to
    // both.
    void register_schema() override {
        RulesDbTest::register_schema();
        framework::mailer::register_models();
        framework::mailer::add_migrations(registry_);
        register_models();
        add_migrations(registry_);
    }
    // Has to differ from the rules fixture's key, since the schema built under this one holds more
    // tables and seeded rows.
    std::string schema_key() override { return RulesDbTest::schema_key() + " e-mail"; }
    // Migrates on top of what the base built and seeds the settings row and templates here, so
    // tests can save queue rows at once.
    void build_schema() override {
        RulesDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        create_default_email_server();
        populate_email_templates(KN_SOURCE_DIR);
    }
    void TearDown() override {
        ::unsetenv("_KN_SECRET_EMAIL_SERVER_KEY");
        RulesDbTest::TearDown();
    }

    // The runner of the caches: runs the operation, or fails when the test says so.
    RunDbQuery runner() {
        // The flag is read at every call, so a test can cut the database off and bring it back
        // under a living manager. The error comes before the operation starts, so none of it is
        // carried out. The function points at the fixture and must not outlive it.
        return [this](const std::function<void()>& op) {
            if (fail_db_) throw std::runtime_error("database unreachable");
            op();
        };
    }
    // Managers made in one test share the database and the clock, so a second one can play the
    // part of a restarted service.
    std::unique_ptr<CacheManager> manager(LinkMaker links = {}) {
        return std::make_unique<CacheManager>(runner(), d(), clock_.fn(), std::move(links));
    }

    organization::EnterpriseUser user(const std::string& name, std::int32_t mail_count = 100,
                                      std::int32_t minutes = 15, std::int32_t batch_minutes = 15,
                                      bool no_activity = false) {
        organization::EnterpriseUser u;
        u.username = name;
        u.email = name + "@example.test";
        u.group_id = organization::ROOT_GROUP_ID;
        u.emailThrottleMailCount = mail_count;
        u.emailThrottleMinuteCount = minutes;
        u.batchEmailFrequencyInMinutes = batch_minutes;
        u.batchEmailSendNoActivity = no_activity ? 1 : 0;
        fdb::save(u);
        return u;
    }
    server::Server recorder(const std::string& name) {
        server::Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = organization::ROOT_GROUP_ID;
        s.save();
        return s;
    }
    // The window runs from start to start plus length: a start of 10:00 with the default gives
    // 10:15 as its end.
    EventBatchEmail batch_row(std::int64_t user_id, db::DateTime start, std::int32_t count,
                              bool open = true, std::optional<std::int64_t> server_id = {},
                              std::optional<std::int64_t> camera_id = {},
                              std::chrono::minutes length = 15min, std::int32_t type = 14) {
        EventBatchEmail e;
        e.rule_id = rule_.id;
        e.toUser_id = user_id;
        e.server_id = server_id;
        e.camera_id = camera_id;
        e.eventType_id = type;
        e.loggedForOpen = open;
        e.batchStartTime = start;
        e.batchEndTime = start + length;
        e.count = count;
        fdb::save(e);
        return e;
    }
    EventEmail instance_row(std::int64_t user_id, db::DateTime received,
                            std::optional<std::int64_t> server_id = {},
                            std::optional<std::int64_t> camera_id = {}, bool open = true) {
        EventEmail e;
        e.rule_id = rule_.id;
        e.toUser_id = user_id;
        e.server_id = server_id;
        e.camera_id = camera_id;
        e.eventType_id = 14;
        // The flag also decides where the time goes: an opening row has it as its event start, a
        // closing one as its event end. The other field is left as the model has it.
        e.loggedForOpen = open;
        (open ? e.eventStartTime : e.eventEndTime) = received;
        e.eventReceivedTime = received;
        e.count = 1;
        fdb::save(e);
        return e;
    }
    // Counts with plain SQL what the table holds right now, whatever a cache still keeps in
    // memory.
    std::int64_t rows_of(const db::ModelMeta& m) {
        return fdb::value_to_int(
            d().query("SELECT COUNT(*) FROM " + d().dialect().quote(m.table)).at(0).at(0));
    }

    FakeClock clock_{at(3, 10, 0)};
    // Set by a test to make the runner throw; see runner().
    bool fail_db_ = false;
    organization::EnterpriseUser owner_;
    // The row helpers take their rule_id from here, so they work only after SetUp has saved it.
    rules::Rule rule_;
};

}  // namespace kestrane::zqemail::testing
