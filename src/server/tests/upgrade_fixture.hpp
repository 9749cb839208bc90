// A database of an earlier release for upgrade and downgrade tests of the server history: the
// histories the server history interleaves with, a database brought to
// 0002_auto_20160906_1235 (also as a database of the older migration system that is marked
// there), rows inserted on the layout of any point of the history, and a step-by-step upgrade
// that runs a table of cases around the steps they concern.
//
// Test files add their cases with add_step_cases() at static initialisation; one upgrade run
// then checks all of them. Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/setup.hpp"
#include "event/app.hpp"
#include "failover/app.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "framework/db/migrations.hpp"
#include "image/app.hpp"
#include "messaging/site_history.hpp"
#include "messaging/site_registry.hpp"
#include "options/app.hpp"
#include "organization/app.hpp"
#include "report/app.hpp"
#include "schedule/app.hpp"
#include "server/passwords.hpp"
#include "server/setup.hpp"
#include "test_database.hpp"
#include "vault/encryption_update.hpp"
#include "versioning/app.hpp"
#include "webservice/app.hpp"

namespace kestrane::server::testing {

namespace fdb = kestrane::framework::db;

inline const std::string kStart = "0002_auto_20160906_1235";
inline const std::string kLast = "0055_server_live_group_index";

// The site table's history, as the system registers it.
inline framework::App sites_app() {
    framework::App a;
    a.name = messaging::SITES_APP_LABEL;
    a.schema_history = messaging::add_site_migrations;
    return a;
}

inline const std::vector<framework::App>& history_apps() {
    static const std::vector<framework::App> list = {
        image::app(),    event::app(),      report::app(),  organization::app(),
        schedule::app(), versioning::app(), options::app(), webservice::app(),
        domain::app(),   sites_app(),       server::app(),  failover::app()};
    return list;
}

// Every history the server history needs, registered in start-up order.
inline void register_histories(fdb::MigrationRegistry& r) {
    for (const auto& a : history_apps()) {
        if (a.models) a.models();
        if (a.schema_history) a.schema_history(r);
    }
}

// Where the older migration system left each of these applications (its manifest entries).
inline std::vector<fdb::MigrationTargetForApp> older_system_targets() {
    return {{"report", "", "0001_initial"},
            {"event", "", "0001_initial"},
            {"options", "", "0002_scheduledselfupdate_version"},
            {"organization", "", "0002_auto_20160929_1519"},
            {"versioning", "", "0001_initial"},
            {"server", "", kStart},
            {"domain", "", "0003_auto_20160906_1235"},
            {"failover", "", "0002_auto_20160906_1235"},
            {"webservice", "", "0001_initial"},
            {"schedule", "", "0001_initial"},
            {"image", "", "0001_initial"}};
}

// A value of the column's kind for a required column that a test does not care about.
inline fdb::Value filler(const fdb::ColumnDef& c) {
    switch (c.kind) {
        case fdb::ColumnKind::Bool:
            return fdb::Value(false);
        case fdb::ColumnKind::Char:
        case fdb::ColumnKind::Text:
            return fdb::Value(std::string("x"));
        case fdb::ColumnKind::Json:
            return fdb::Value(std::string("{}"));
        case fdb::ColumnKind::DateTime:
            return fdb::Value(fdb::now());
        case fdb::ColumnKind::Binary:
            return fdb::Value(std::string());
        default:
            return fdb::Value(std::int64_t{1});
    }
}

// Inserts a row as the layout `st` has the table: the given values, and for every other
// required column a value of its kind (keys name row 1 of their table). A row a key names that
// does not exist yet is made the same way first, under that id.
inline void insert_row(fdb::Database& db, const fdb::ProjectState& st, const std::string& table,
                       fdb::Row values) {
    const auto& d = db.dialect();
    auto given = [&](const std::string& name) -> const fdb::Value* {
        for (const auto& [k, v] : values)
            if (k == name) return &v;
        return nullptr;
    };
    for (const auto& c : st.table(table).columns) {
        if (c.kind == fdb::ColumnKind::AutoId || c.kind == fdb::ColumnKind::BigAutoId) continue;
        const fdb::Value* v = given(c.name);
        if (!v && c.null) continue;
        if (!v) values.emplace_back(c.name, filler(c));
        v = given(c.name);
        if (c.references.empty() || c.references == table || !st.tables.count(c.references) ||
            fdb::is_null(*v))
            continue;
        const fdb::Value key = *v;
        auto n = db.query("SELECT COUNT(*) FROM " + d.quote(c.references) + " WHERE " +
                              d.quote(c.references_column.empty() ? "id" : c.references_column) +
                              " = :p1",
                          {key});
        if (fdb::value_to_int(n.at(0).at(0)) == 0) insert_row(db, st, c.references, {{"id", key}});
    }
    fdb::MigrationContext ctx(db, nullptr);
    ctx.set_state(&st);
    ctx.insert(table, values);
}

class UpgradeDatabase;

// One case of the upgrade: rows put in on the layout just before `step` of the server history,
// and checks once it has run. Either may be empty.
struct StepCase {
    std::string step;
    std::string what;  // what the case shows, for failure messages
    std::function<void(UpgradeDatabase&)> before;
    std::function<void(UpgradeDatabase&)> after;
};

inline std::vector<StepCase>& step_cases() {
    static std::vector<StepCase> cases;
    return cases;
}
// Adds cases to the one upgrade run; returns true so that a file can register at start-up.
inline bool add_step_cases(std::vector<StepCase> more) {
    auto& all = step_cases();
    all.insert(all.end(), more.begin(), more.end());
    return true;
}

// A throwaway database on one engine, with the histories registered.
class UpgradeDatabase {
  public:
    explicit UpgradeDatabase(std::unique_ptr<fdb::testing::TestDatabase> tdb)
        : tdb_(std::move(tdb)) {
        register_histories(registry_);
    }
    fdb::Database& db() { return *tdb_->db; }
    const std::shared_ptr<fdb::Database>& shared() { return tdb_->db; }
    fdb::MigrationRegistry& registry() { return registry_; }
    fdb::MigrationExecutor executor(std::shared_ptr<spdlog::logger> logger = nullptr) {
        return fdb::MigrationExecutor(db(), registry_, std::move(logger));
    }
    std::string q(const std::string& ident) { return db().dialect().quote(ident); }

    void migrate(const std::string& server_step) { executor().migrate({{"server", server_step}}); }
    bool applied(const std::string& server_step) {
        return executor().applied().count({"server", server_step}) > 0;
    }
    // The layout just before a server step runs.
    fdb::ProjectState layout_before(const std::string& server_step) {
        const fdb::Migration* m = registry_.find("server", server_step);
        if (!m) throw fdb::DatabaseError("no server step " + server_step);
        return executor().state_before(*m);
    }
    // The layout rows are inserted on: set by at(), at_now() or by the upgrade run.
    void at(const std::string& server_step) { layout_ = layout_before(server_step); }
    // The layout of everything applied now, every application's steps in dependency order.
    void at_now() { layout_ = applied_layout(); }
    fdb::ProjectState applied_layout() {
        const auto done = executor().applied();
        fdb::ProjectState s;
        std::set<fdb::MigrationKey> seen;
        std::function<void(const fdb::Migration&)> visit = [&](const fdb::Migration& m) {
            if (!seen.insert({m.app, m.name}).second) return;
            for (const auto& dep : registry_.dependencies(m))
                if (const fdb::Migration* d = registry_.find(dep.first, dep.second);
                    d && done.count(dep))
                    visit(*d);
            for (const auto& op : m.operations) op->state_forwards(s);
        };
        for (const auto& app : registry_.apps())
            for (const fdb::Migration* m : registry_.of(app))
                if (done.count({app, m->name})) visit(*m);
        return s;
    }
    const fdb::ProjectState& layout() const { return layout_; }
    void insert(const std::string& table, fdb::Row values) {
        insert_row(db(), layout_, table, std::move(values));
    }

    // Brings the database to where an earlier release left it: every application at the
    // point the older migration system last had (the server history at 0002).
    void to_start() {
        std::vector<fdb::MigrationKey> targets;
        std::string key = "upgrade start " + fdb::testing::history_names(registry_);
        for (const auto& t : older_system_targets()) {
            targets.emplace_back(t.app, t.from_south_target);
            key += t.app + ":" + t.from_south_target + ",";
        }
        // Every case starts here: the test run keeps this point once per engine and copies it.
        tdb_->prepare(key, [&] {
            executor().migrate(targets);
            // The site table of the listeners, with the system's own rows.
            fdb::Database::Lease lease(db());
            messaging::ensure_site_table(lease.session());
        });
    }
    // The same database as the older migration system leaves it (its own history table, none
    // of this build's), then marked at those points by the switch to this system. Returns the
    // arguments the legacy tool was called with.
    std::vector<std::string> to_start_as_older_system() {
        to_start();
        db().execute("DROP TABLE " + q(fdb::MigrationRecorder::kTable));
        db().execute("CREATE TABLE " + q("south_migrationhistory") + " (" + q("id") +
                     " INTEGER PRIMARY KEY, " + q("app_name") + " VARCHAR(255), " + q("migration") +
                     " VARCHAR(255))");
        fdb::MigrationCommandContext ctx;
        ctx.db = shared();
        ctx.logger = std::make_shared<spdlog::logger>("quiet");
        ctx.registry = &registry_;
        std::vector<std::string> called;
        ctx.run_legacy_tool = [&](const std::vector<std::string>& args) {
            called.insert(called.end(), args.begin(), args.end());
            return 0;
        };
        ctx.manifest.LOCAL_APPS = older_system_targets();
        if (fdb::transition_from_south(ctx) != 0)
            throw fdb::DatabaseError("the switch from the older migration system failed");
        return called;
    }

    // Upgrades one step at a time, every application's steps in plan order, up to `target` of
    // the server history; each case's rows go in on the layout just before its step and its
    // checks run right after it.
    void upgrade(const std::vector<StepCase>& cases, const std::string& target = kLast) {
        for (const auto& c : cases)
            if (!registry_.find("server", c.step)) ADD_FAILURE() << "no server step " << c.step;
        auto plan = executor().plan({{"server", target}});
        for (const auto& s : plan) {
            const fdb::Migration& m = *s.migration;
            const bool server = m.app == "server";
            if (server) {
                layout_ = applied_layout();
                for (const auto& c : cases)
                    if (c.step == m.name && c.before) {
                        SCOPED_TRACE(c.step + ": " + c.what);
                        c.before(*this);
                    }
            }
            executor().migrate({{m.app, m.name}});
            if (!server) continue;
            layout_ = fdb::ProjectState{};
            for (const auto& c : cases)
                if (c.step == m.name && c.after) {
                    SCOPED_TRACE(c.step + ": " + c.what);
                    c.after(*this);
                }
        }
    }

    // Single values of a query, as text ("NULL" for null), in the order returned.
    std::vector<std::string> column(const std::string& sql,
                                    const std::vector<fdb::Value>& params = {}) {
        std::vector<std::string> out;
        for (auto& r : db().query(sql, params))
            out.push_back(fdb::is_null(r.at(0)) ? "NULL" : fdb::value_to_string(r.at(0)));
        return out;
    }
    long long count(const std::string& table, const std::string& where = "",
                    const std::vector<fdb::Value>& params = {}) {
        auto r = db().query(
            "SELECT COUNT(*) FROM " + q(table) + (where.empty() ? "" : " WHERE " + where), params);
        return fdb::value_to_int(r.at(0).at(0));
    }
    // One column of one row by id, as text ("NULL" for null).
    std::string value(const std::string& table, const std::string& col, std::int64_t id) {
        auto v = column("SELECT " + q(col) + " FROM " + q(table) + " WHERE " + q("id") + " = :p1",
                        {fdb::Value(id)});
        return v.empty() ? "<no row>" : v.front();
    }

  private:
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fdb::MigrationRegistry registry_;
    fdb::ProjectState layout_;
};

// The rows of an earlier release, put in at 0002_auto_20160906_1235. Ids are fixed so that the
// cases of every step can name them.
namespace earlier {
// Groups and the user every list preference and membership belongs to.
inline constexpr std::int64_t kRootGroup = 1, kSecondGroup = 2, kUser = 1;
// Recorders, by how the host-name step treats them.
inline constexpr std::int64_t kByHostName = 1;     // nvr1.example.com: a site row, linked
inline constexpr std::int64_t kBySerial = 2;       // address equal to its serial but for case
inline constexpr std::int64_t kByIPv4 = 3;         // 10.1.2.3
inline constexpr std::int64_t kByIPv6 = 4;         // fe80::1
inline constexpr std::int64_t kByNetwork = 5;      // 10.0.0.0/24
inline constexpr std::int64_t kRemoved = 6;        // a host name, but removed
inline constexpr std::int64_t kLinked = 7;         // a host name, linked before the step
inline constexpr std::int64_t kTwinFirst = 8;      // same address and MAC as the next one
inline constexpr std::int64_t kTwinLater = 9;      //
inline constexpr std::int64_t kEmptyAddress = 10;  // ""
inline constexpr std::int64_t kBareNumber = 11;    // "3232235777"
inline constexpr std::int64_t kProtectedKey = 12;  // key of a protected site row
inline constexpr std::int64_t kServers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Configurations of the first recorder.
inline constexpr std::int64_t kOlderConfig = 21, kNewerConfig = 22;
// Scheduled actions by update type and the scheduled items of them.
inline constexpr std::int64_t kUpdateAction = 31;       // type 2, with a scheduled update
inline constexpr std::int64_t kConfigSaveAction = 32;   // type 8, with a configuration change
inline constexpr std::int64_t kMaintenanceAction = 33;  // type 6
inline constexpr std::int64_t kScheduledUpdate = 41, kScheduledChange = 42;
// Privilege sets: not editable; editable with viewing flags only; editable with Cases.
inline constexpr std::int64_t kFixedSet = 5, kViewingSet = 6, kCasesSet = 7;
inline constexpr std::int64_t kMemberships[] = {51, 52, 53};  // one per set, in that order
inline constexpr std::int64_t kAssociation = 61;              // to the viewing set

inline const char* address_of(std::int64_t id) {
    switch (id) {
        case kByHostName:
            return "nvr1.example.com";
        case kBySerial:
            return "NVR-SERIAL-2";
        case kByIPv4:
            return "10.1.2.3";
        case kByIPv6:
            return "fe80::1";
        case kByNetwork:
            return "10.0.0.0/24";
        case kRemoved:
            return "removed.example.com";
        case kLinked:
            return "linked.example.com";
        case kTwinFirst:
        case kTwinLater:
            return "twin.example.com";
        case kEmptyAddress:
            return "";
        case kBareNumber:
            return "3232235777";
        case kProtectedKey:
            return "discovery.example.com";
    }
    return "unknown";
}
// The clear password of a recorder, stored in the earlier release's RC4 form.
inline std::string clear_password_of(std::int64_t id) {
    return "pw-" + std::to_string(id) + " \xC3\xA4'";
}
// The server password key the earlier release wrote the passwords with; a deployment secret,
// set for the test as the secret settings carry it.
inline constexpr const char* kPasswordKeyVariable = "_KN_SECRET_SERVER_PASSWORD_KEY";
inline constexpr const char* kPasswordKey = "Upgrade-key-015";
inline std::string rc4_password_of(std::int64_t id) {
    auto secrets = server_password_secrets();
    if (!secrets) throw std::runtime_error("the server password key is not set");
    return vault::EncryptionUpdate(secrets->vault_keys)
        .encrypt_arc4_password(clear_password_of(id), kPasswordKey);
}
inline std::string mac_of(std::int64_t id) {
    if (id == kTwinFirst || id == kTwinLater) return "00:11:22:33:44:99";
    if (id == kProtectedKey) return "ktrDWSDiscoveryService";
    return "00:11:22:33:44:" + std::to_string(10 + id);
}
}  // namespace earlier

// Needs the server password key in kPasswordKeyVariable.
inline void fill_earlier_release(UpgradeDatabase& u) {
    using fdb::Value;
    using namespace earlier;
    auto i = [](std::int64_t v) { return Value(v); };
    auto t = [](std::string v) { return Value(std::move(v)); };
    u.at_now();
    for (std::int64_t g : {kRootGroup, kSecondGroup})
        u.insert("organization_enterprisegroup", {{"id", i(g)},
                                                  {"name", t("group " + std::to_string(g))},
                                                  {"lft", i(2 * g - 1)},
                                                  {"rght", i(2 * g)},
                                                  {"tree_id", i(g)},
                                                  {"level", i(0)}});
    u.insert("organization_enterpriseuser", {{"id", i(kUser)},
                                             {"uuid", t("7d3f1c1e-0000-4000-8000-000000000001")},
                                             {"username", t("operator")},
                                             {"slug", t("operator")}});
    for (std::int64_t id : kServers) {
        fdb::Row row = {{"id", i(id)},
                        {"address", t(address_of(id))},
                        {"username", t("admin" + std::to_string(id))},
                        {"password", t(rc4_password_of(id))},
                        {"name", t("recorder " + std::to_string(id))},
                        {"serial", t(id == kBySerial ? "nvr-serial-2" : "S" + std::to_string(id))},
                        {"mac", t(mac_of(id))},
                        {"group_id", i(kRootGroup)}};
        if (id == kRemoved) row.emplace_back("removalDate", Value(fdb::now()));
        u.insert("server_server", row);
    }
    for (auto [id, date] : {std::pair{kOlderConfig, "2016-08-01T10:00:00Z"},
                            std::pair{kNewerConfig, "2016-09-01T10:00:00Z"}})
        u.insert("server_serverconfig", {{"id", i(id)},
                                         {"server_id", i(kByHostName)},
                                         {"name", t("saved")},
                                         {"date", Value(fdb::parse_datetime(date))},
                                         {"isCurrent", Value(false)}});
    for (std::int64_t type = 1; type <= 8; ++type)
        u.insert("schedule_updatetype",
                 {{"id", i(type)}, {"name", t("type " + std::to_string(type))}});
    for (auto [id, type] : {std::pair{kUpdateAction, 2}, std::pair{kConfigSaveAction, 8},
                            std::pair{kMaintenanceAction, 6}})
        u.insert("schedule_scheduledaction", {{"id", i(id)}, {"updateType_id", i(type)}});
    u.insert("server_serverscheduledupdate", {{"id", i(kScheduledUpdate)},
                                              {"scheduledAction_id", i(kUpdateAction)},
                                              {"server_id", i(kByHostName)}});
    u.insert("server_scheduledconfigchange", {{"id", i(kScheduledChange)},
                                              {"config_id", i(kNewerConfig)},
                                              {"scheduledAction_id", i(kConfigSaveAction)},
                                              {"server_id", i(kByHostName)}});
    const std::pair<std::int64_t, bool> sets[] = {
        {kFixedSet, false}, {kViewingSet, true}, {kCasesSet, true}};
    for (std::size_t n = 0; n < 3; ++n) {
        const auto [id, editable] = sets[n];
        fdb::Row set = {{"id", i(id)},
                        {"name", t("set " + std::to_string(id))},
                        {"group_id", i(kRootGroup)},
                        {"is_editable", Value(editable)},
                        {"Live", Value(true)}};
        if (id == kCasesSet) set.emplace_back("Cases", Value(true));
        u.insert("server_managedserverprivilege", set);
        u.insert("organization_privilege", {{"id", i(id)}, {"name", t("set")}});
        u.insert("organization_membership", {{"id", i(kMemberships[n])},
                                             {"user_id", i(kUser)},
                                             {"group_id", i(kRootGroup)},
                                             {"privilege_id", i(id)}});
    }
    u.insert("domain_domaingroup", {{"id", i(1)}, {"distinguishedName", t("cn=viewers")}});
    u.insert("domain_domaingroupenterprisegroup", {{"id", i(kAssociation)},
                                                   {"group_id", i(kSecondGroup)},
                                                   {"domaingroup_id", i(1)},
                                                   {"managedServerPrivilege_id", i(kViewingSet)}});
    for (const char* prefs :
         {"server_serverlistpreferences", "server_upcomingserveractionslistprefs",
          "server_serveralertlistpreferences", "server_servereventlistpreferences",
          "server_managedserverprivlistpref"})
        u.insert(prefs, {{"user_id", i(kUser)}, {"name", t("mine")}});
}

}  // namespace kestrane::server::testing
