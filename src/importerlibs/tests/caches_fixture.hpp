// The cache fixture with small makers of rules, a failover listener, a cache without retries, and
// an event that the rules cache can read and mark.
#pragma once

#include <cstdlib>

#include <thread>

#include "cache_fixture.hpp"
#include "camera/static_data.hpp"
#include "event/bases.hpp"
#include "failover/cache.hpp"
#include "failover/constants.hpp"
#include "failover/listener.hpp"
#include "framework/mailer/templates.hpp"
#include "messaging/site_registry.hpp"
#include "ownership/models.hpp"
#include "rules/models.hpp"
#include "server/configs.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::importerlibs::testing {

// A recorder event as the rules cache sees it.
struct CacheTestEvent : CacheRuleEvent {
    // A new event opens, with no ids set. The two setters below write straight into these fields,
    // so a test can read back the group or camera that was set on its event.
    bool opening = true;
    std::optional<std::int64_t> type_row, server, group, camera;
    std::int32_t guid = 0;
    std::string key;

    bool openingEvent() const override { return opening; }
    std::optional<std::int64_t> eventTypeRowId() const override { return type_row; }
    std::optional<std::int64_t> groupId() const override { return group; }
    std::optional<std::int64_t> serverId() const override { return server; }
    std::optional<std::int64_t> cameraId() const override { return camera; }
    std::string unique_key() const override { return key; }
    std::int32_t serverDeviceGuid() const override { return guid; }
    void set_groupId(std::optional<std::int64_t> g) override { group = g; }
    void set_cameraId(std::optional<std::int64_t> c) override { camera = c; }
};

// Camera and group stay empty: the event names its device only by the server's row id and the
// guid.
inline std::shared_ptr<CacheTestEvent> camera_event(std::int64_t server, std::int32_t guid,
                                                    std::int64_t type, std::string key,
                                                    bool opening = true) {
    auto e = std::make_shared<CacheTestEvent>();
    e->server = server;
    e->guid = guid;
    e->type_row = type;
    e->key = std::move(key);
    e->opening = opening;
    return e;
}

// Derived fixtures call this SetUp first and test IsSkipped() before they add rows of their own,
// and call this TearDown last.
class CachesDbTest : public CacheDbTest {
  protected:
    static constexpr const char* kSecret = "importer-caches-test-secret";

    void SetUp() override {
        ::setenv("_KN_IPC_SECRET", kSecret, 1);
        // The secret is already in the environment here, so code that reads it during or after the
        // base set-up finds the value that start_failover_listener() hands to the listener.
        CacheDbTest::SetUp();
        // A skip in the base set-up only leaves that function, so without this test the owner
        // would still be created.
        if (IsSkipped()) return;
        owner_ = user("rule-owner");
    }
    void TearDown() override {
        // Null unless the test called start_failover_listener(), which sets shutdown_ before the
        // thread.
        if (listener_thread_) {
            shutdown_->set();
            // The event is set first, so the join need not run out its five seconds. A failed
            // EXPECT lets the base tear-down still run.
            EXPECT_TRUE(listener_thread_->join(std::chrono::seconds(5)));
        }
        CacheDbTest::TearDown();
    }

    std::int64_t condition_type(const std::string& name) {
        return fdb::objects<rules::EventConditionType>().get("name", Value(name)).id;
    }
    // A rule with one condition on the types (text list) and one e-mail action.
    rules::EventCondition rule_for(const std::string& types, bool onOpen = true,
                                   bool onClose = false) {
        rules::Rule r;
        r.owner_id = owner_.id;
        // Saved before its parts, because the condition and the action both need the id that the
        // save gives.
        fdb::save(r);
        rules::EventCondition c;
        c.rule_id = r.id;
        // Stored as the text given: rule_for("7") makes a condition on type 7 that, by the
        // defaults, applies to opening only.
        c.eventType_id = types;
        c.condition_type_id = condition_type(rules::STARTS_OR_STOPS);
        c.onOpen = onOpen;
        c.onClose = onClose;
        fdb::save(c);
        rules::Action a;
        a.rule_id = r.id;
        a.actionType_id = rules::SEND_EMAIL_ACTION_TYPE_ID;
        fdb::save(a);
        return c;
    }

    // A cache whose runner runs each operation once, so that a failing statement fails at once
    // on every engine.
    Cache& make_direct_cache() {
        CacheOptions o;
        // Read at each call, so a test that adds 10 to clock_ moves this cache's time by 10
        // seconds.
        o.clock = [this] { return clock_; };
        o.memory = MemoryLogSettings{};
        o.database = tdb_->db.get();
        cache_ = std::make_unique<Cache>(direct_db_query(), logger_, std::move(o));
        return *cache_;
    }

    // A failover listener on loopback, registered in the site table, writing into
    // failover_cache_.
    void start_failover_listener() {
        runner_ = std::make_shared<failover::DatabaseRunner>(
            *tdb_->db, [] { return true; }, nullptr);
        shutdown_ = std::make_shared<workers::ShutdownEvent>();
        listener_ = std::make_shared<failover::FailoverServiceListener>(shutdown_, runner_, nullptr,
                                                                        failover_cache_, kSecret);
        listener_thread_ = failover::FailoverServiceListener::make_worker(listener_);
        listener_thread_->start();
        // Up to 300 passes with 10 ms sleeps, so about three seconds plus the queries. Only the
        // address of this listener ends the wait; another registered address does not.
        for (int i = 0; i < 300; ++i) {
            fdb::Database::Lease lease(*tdb_->db);
            if (messaging::get_site_address(failover::FAILOVER_SERVICE_DOMAIN(),
                                            [&]() -> soci::session& { return lease.session(); }) ==
                listener_->address())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // FAIL returns from this function only; the calling test goes on unless it checks for a
        // fatal failure.
        FAIL() << "failover listener did not register";
    }

    organization::EnterpriseUser owner_;
    // Declared before the listener, so it is destroyed after it.
    failover::FailoverCache failover_cache_;
    std::shared_ptr<failover::DatabaseRunner> runner_;
    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::shared_ptr<failover::FailoverServiceListener> listener_;
    std::shared_ptr<workers::WorkerThread> listener_thread_;
};

}  // namespace kestrane::importerlibs::testing
