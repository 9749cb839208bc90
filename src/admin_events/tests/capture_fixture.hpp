// The rules fixture's database with the settings store, the e-mail template store and e-mail
// tables, and the administrative-event tables on top, the type rows seeded, template 1 present
// and the process's handlers registered.
#pragma once

#include <gtest/gtest.h>

#include "admin_events/capture.hpp"
#include "admin_events/handlers.hpp"
#include "admin_events/models.hpp"
#include "admin_events/service.hpp"
#include "admin_events/types.hpp"
#include "framework/mailer/templates.hpp"
#include "rules_fixture.hpp"
#include "zqKestrane/settings.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::admin_events::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// Gives administrative-event tests a database in which saving a watched record can store an event,
// plus helpers to set up a listening rule and read back what was stored. The base fixture drives
// the schema hooks, and SetUp then publishes the event types and connects the signal handlers.
// Type caches, published types and request info belong to the process, not the database, so they
// are reset around every test. A test usually takes last_event_id(), acts, then passes that id to
// events_since().
class CaptureDbTest : public rules::testing::RulesDbTest {
  protected:
    void SetUp() override {
        RecordType::clear_cache();
        RulesDbTest::SetUp();
        // Without a database there is nothing to publish types from, so the rest is skipped;
        // derived fixtures repeat this check after calling SetUp.
        if (!tdb_) return;
        AdminEventService::instance().invalidate_event_type_cache();
        publish_admin_event_types();
        setup_admin_event_signals();
        clear_request_info();
    }
    void register_schema() override {
        RulesDbTest::register_schema();
        framework::mailer::register_models();
        framework::mailer::add_migrations(registry_);
        zqemail::register_models();
        zqemail::add_migrations(registry_);
        zqKestrane::settings_app().schema_history(registry_);
        register_models();
        add_record_type_migrations(registry_);
        add_migrations(registry_);
    }
    // The key differs from the base fixture's because this schema holds more tables and seeded
    // rows.
    std::string schema_key() override { return RulesDbTest::schema_key() + " capture"; }
    void build_schema() override {
        RulesDbTest::build_schema();
        // The tables must exist before the rows below are seeded.
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        run_initial_data(nullptr);
        framework::mailer::EmailTemplate t;
        t.id = 1;
        t.name = "instance";
        fdb::save(t, {.force_insert = true});
        zqemail::create_default_email_server();
        fdb::SetSequence(zqemail::EmailServer::meta());
        fdb::SetSequence(framework::mailer::EmailTemplate::meta());
    }
    void TearDown() override {
        // Process-wide state goes first, before the base fixture tears down, so that the next test
        // does not inherit a user, types or cached rows.
        clear_request_info();
        event::set_admin_event_types({});
        RecordType::clear_cache();
        RulesDbTest::TearDown();
    }

    // A live rule of `owner` whose one condition lists `types`, with one action for `users`.
    rules::Rule listening_rule(const organization::EnterpriseUser& owner, const std::string& types,
                               std::int64_t action_type, const std::vector<std::int64_t>& users,
                               bool batch = false) {
        // The rule is saved first because its condition and action refer to it.
        auto r = rule(owner);
        condition(r, types);
        action(r, action_type, batch, users);
        return r;
    }
    // Joins the ids with commas and no trailing one, the form a condition takes, as in
    // "60010,60011,60012".
    static std::string all_admin_types() {
        std::string out;
        for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS)
            out += (out.empty() ? "" : ",") + std::to_string(t.event_type_id);
        return out;
    }
    // Stored events in order: "TYPE OPERATION".
    std::vector<std::string> events_since(std::int64_t after_id) {
        std::vector<std::string> out;
        for (auto& e :
             fdb::objects<AdminEvent>().filter("id__gt", Value(after_id)).order_by({"id"}).all())
            out.push_back(e.type().name + " " + e.operation);
        return out;
    }
    // Zero for an empty table lets a following events_since() return everything stored.
    std::int64_t last_event_id() {
        auto all = fdb::objects<AdminEvent>().order_by({"-id"}).all();
        return all.empty() ? 0 : all.front().id;
    }
    // Needs at least one stored event, since front() of an empty result is undefined.
    AdminEvent last_event() { return fdb::objects<AdminEvent>().order_by({"-id"}).all().front(); }
};

}  // namespace kestrane::admin_events::testing
