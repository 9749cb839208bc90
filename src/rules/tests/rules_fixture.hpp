// A throwaway database with the organization, event, report and rules histories applied, the
// server tables created from their declarations and the seed rows, on every engine the test run
// provides; helpers to make users, groups, servers and rules.
#pragma once

#include <gtest/gtest.h>

#include "camera/app.hpp"
#include "camera/migrations.hpp"
#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "camera/tables.hpp"
#include "event/bases.hpp"
#include "framework/db/helpers.hpp"
#include "image/models.hpp"
#include "inspection/models.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"
#include "rules/models.hpp"
#include "server_fixture.hpp"

namespace kestrane::rules::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// The inspection step the camera tables refer to (the status table); the later inspection steps
// follow the camera history and run once it is recorded.
inline constexpr const char* CAMERA_TABLES_INSPECTION_STEP = "0002_inspectionstatus_isdetached";

// Lays out `d` as RulesDbTest does, for programs that serve a throwaway site (the browser test's):
// the server tables and seeds of ServerDbTest, then the image, inspection, camera and rules
// histories with their seeds. `d` becomes the default database.
inline void prepare_rules_database(const std::shared_ptr<fdb::Database>& d,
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
    register_models();
    inspection::register_models();
    event::set_camera_event_type_names(camera::CAMERA_EVENT_TYPE_ID_TO_NAME_MAP());
    image::add_migrations(registry);
    inspection::add_migrations(registry);
    camera::add_migrations(registry);
    add_migrations(registry);
    fdb::MigrationExecutor ex(*d, registry, nullptr);
    ex.migrate({{"image", registry.leaf("image")}, {"inspection", CAMERA_TABLES_INSPECTION_STEP}});
    auto camera_tables = camera::camera_models();
    for (auto* m : camera::list_preference_models()) camera_tables.push_back(m);
    fdb::create_model_tables(camera_tables);
    ex.migrate({{"camera", registry.leaf("camera")}}, {.fake = true});
    ex.migrate_all();
    camera::run_initial_data(nullptr);
    run_initial_data(nullptr);
}

// The recorder and camera modules' REST API (the lists the rule editor's pickers page through)
// with the scopes those modules declare, without their pages: for a site of the rules pages.
inline framework::App fleet_lists() {
    const framework::App servers = server::app();
    const framework::App cameras = camera::app();
    framework::App fleet;
    fleet.name = "fleet_lists";
    fleet.scopes = [servers, cameras] {
        servers.scopes();
        cameras.scopes();
    };
    fleet.api = [servers, cameras](framework::rest::ApiRouter& router) {
        servers.api(router);
        cameras.api(router);
    };
    return fleet;
}

class RulesDbTest : public server::testing::ServerDbTest {
  protected:
    void register_schema() override {
        ServerDbTest::register_schema();
        register_models();
        inspection::register_models();
        event::set_camera_event_type_names(camera::CAMERA_EVENT_TYPE_ID_TO_NAME_MAP());
        image::add_migrations(registry_);
        inspection::add_migrations(registry_);
        camera::add_migrations(registry_);
        add_migrations(registry_);
        rules_apps_ = registry_.apps();
    }
    std::vector<const fdb::ModelMeta*> camera_tables() {
        auto tables = camera::camera_models();
        for (auto* m : camera::list_preference_models()) tables.push_back(m);
        return tables;
    }
    std::string schema_key() override {
        std::string tables;
        for (const auto* m : camera_tables()) tables += m->table + ",";
        return ServerDbTest::schema_key() + " rules " + tables +
               (migrate_rules_ ? "" : " without the rules history");
    }
    // The camera tables are made from their declarations, after the image and inspection
    // tables they refer to, and their history is recorded as applied: the camera history's
    // own tests show that it ends at those declarations.
    void build_schema() override {
        ServerDbTest::build_schema();
        fdb::MigrationExecutor ex(*tdb_->db, registry_, nullptr);
        ex.migrate({{"image", image_leaf()}, {"inspection", inspection_leaf()}});
        fdb::create_model_tables(camera_tables());
        ex.migrate({{"camera", registry_.leaf("camera")}}, {.fake = true});
        if (migrate_rules_) {
            // The histories of the fixtures above come after the seeds, in their own build.
            std::vector<fdb::MigrationKey> targets;
            for (const auto& app : rules_apps_) targets.emplace_back(app, registry_.leaf(app));
            ex.migrate(targets);
        }
        camera::run_initial_data(nullptr);
        if (migrate_rules_) run_initial_data(nullptr);
    }
    void TearDown() override {
        event::set_camera_event_type_names({});
        ServerDbTest::TearDown();
    }

    std::string image_leaf() { return registry_.leaf("image"); }
    // The inspection steps after this one follow the camera history.
    std::string inspection_leaf() { return CAMERA_TABLES_INSPECTION_STEP; }
    fdb::Database& d() { return *tdb_->db; }
    camera::Camera camera(const server::Server& s, const std::string& name) {
        camera::Camera c;
        c.server_id = s.id;
        c.serverDeviceGuid = ++guid_;
        c.name = name;
        c.save();
        return c;
    }
    void link_cameras(const EventCondition& c, const std::vector<camera::Camera>& cameras) {
        for (const auto& cam : cameras) {
            EventConditionCamera l;
            l.eventcondition_id = c.id;
            l.camera_id = cam.id;
            fdb::save(l);
        }
    }
    std::string q(const std::string& ident) { return d().dialect().quote(ident); }

    organization::EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return fdb::objects<organization::EnterpriseGroup>().get("id", Value(g.id));
    }

    Rule rule(const organization::EnterpriseUser& owner) {
        Rule r;
        r.owner_id = owner.id;
        fdb::save(r);
        return r;
    }
    EventCondition condition(const Rule& r, std::optional<std::string> types,
                             std::int64_t type_id = DEFAULT_CONDITION_TYPE_ID, bool open = false,
                             bool close = false, std::optional<std::int32_t> duration = {}) {
        EventCondition c;
        c.rule_id = r.id;
        c.eventType_id = std::move(types);
        c.condition_type_id = type_id;
        c.onOpen = open;
        c.onClose = close;
        c.duration_in_seconds = duration;
        fdb::save(c);
        return c;
    }
    Action action(const Rule& r, std::int64_t type, bool batch,
                  const std::vector<std::int64_t>& users = {}) {
        Action a;
        a.rule_id = r.id;
        a.actionType_id = type;
        a.batch = batch;
        fdb::save(a);
        for (auto u : users) {
            ActionUserSlug l;
            l.action_id = a.id;
            l.user_slug_id = u;
            fdb::save(l);
        }
        return a;
    }
    void link_servers(const EventCondition& c, const std::vector<server::Server>& servers) {
        for (const auto& s : servers) {
            EventConditionServer l;
            l.eventcondition_id = c.id;
            l.server_id = s.id;
            fdb::save(l);
        }
    }
    void link_groups(const EventCondition& c,
                     const std::vector<organization::EnterpriseGroup>& groups) {
        for (const auto& g : groups) {
            EventConditionGroup l;
            l.eventcondition_id = c.id;
            l.group_id = g.id;
            fdb::save(l);
        }
    }
    std::int64_t count(const std::string& table) {
        return fdb::value_to_int(d().query("SELECT COUNT(*) FROM " + q(table)).at(0).at(0));
    }

    bool migrate_rules_ = true;
    std::vector<std::string> rules_apps_;
    std::int32_t guid_ = 0;
};

}  // namespace kestrane::rules::testing
