// The failover tables on every engine: the schema history both ways with its data steps, the
// seeding, the issue maps, deletability and the count subqueries.
#include "failover_fixture.hpp"

namespace kestrane::failover::testing {
namespace {

using organization::ROOT_GROUP_ID;

TEST(FailoverHistoryTest, FinalLayoutMatchesTheRecords) {
    register_models();
    server::register_models();
    fdb::MigrationRegistry reg;
    organization::add_migrations(reg);
    add_migrations(reg);
    fdb::ProjectState end;
    for (const char* app : {"organization", "failover"})
        for (auto* m : reg.of(app))
            for (auto& op : m->operations) op->state_forwards(end);
    for (const fdb::ModelMeta* m :
         {&FailoverStatus::meta(), &FailbackStatus::meta(), &FailbackOptions::meta(),
          &FailoverOptions::meta(), &ServerCompatibilityIssueTypes::meta(), &FailoverGroup::meta(),
          &FailoverGroupSpare::meta(), &FailoverGroupServer::meta(), &SpareServerIssue::meta(),
          &FailedOverServer::meta(), &FailoverLog::meta(), &FailoverGroupListPreferences::meta()}) {
        auto model = m->table_def();
        const auto& hist = end.table(m->table);
        EXPECT_EQ(model.columns.size(), hist.columns.size()) << m->table;
        for (auto& c : model.columns) {
            const fdb::ColumnDef* h = hist.column(c.name);
            ASSERT_TRUE(h) << m->table << "." << c.name;
            EXPECT_EQ(h->kind, c.kind) << m->table << "." << c.name;
            EXPECT_EQ(h->null, c.null) << m->table << "." << c.name;
            EXPECT_EQ(h->max_length, c.max_length) << m->table << "." << c.name;
            EXPECT_EQ(h->unique, c.unique) << m->table << "." << c.name;
            EXPECT_EQ(h->primary_key, c.primary_key) << m->table << "." << c.name;
            EXPECT_EQ(h->references, c.references) << m->table << "." << c.name;
            EXPECT_EQ(h->references_column, c.references_column) << m->table << "." << c.name;
        }
    }
    EXPECT_EQ(reg.leaf("failover"), "0011_alter_failovergrouplistpreferences_labels");
    // Without the server history registered the steps stand alone.
    for (auto& d : reg.dependencies(*reg.find("failover", "0002_auto_20160906_1235")))
        EXPECT_NE(d.first, "server");
}

TEST(FailoverHistoryTest, ServerStepsBecomeDependenciesOnceRegistered) {
    fdb::MigrationRegistry reg;
    reg.add({.app = "server", .name = "0001_initial"});
    reg.add({.app = "server", .name = "0028_server_failbacksupported"});
    add_migrations(reg);
    using Deps = std::vector<std::pair<std::string, std::string>>;
    auto deps = [&](const char* name) {
        Deps out;
        for (auto& d : reg.dependencies(*reg.find("failover", name)))
            if (d.first == "server") out.push_back(d);
        return out;
    };
    EXPECT_EQ(deps("0002_auto_20160906_1235"), (Deps{{"server", "0001_initial"}}));
    EXPECT_EQ(deps("0009_failover_log"), (Deps{{"server", "0028_server_failbacksupported"}}));
}

class FailoverModelTest : public FailoverDbTest {};

TEST_P(FailoverModelTest, HistoryDataStepsBothWays) {
    auto& d = *tdb_->db;
    const auto& q = d.dialect();
    fdb::MigrationExecutor ex(d, registry_, nullptr);
    ex.migrate({{"failover", "0004_failbackoptions"}});
    // A group stored before failback options were required, and no option row yet.
    d.execute("DELETE FROM " + q.quote("failover_failbackoptions"));
    d.execute("INSERT INTO " + q.quote("failover_failovergroup") + " (" + q.quote("slug") + ", " +
              q.quote("name") + ", " + q.quote("timeoutInSeconds") + ") VALUES ('old', 'Old', 30)");
    ex.migrate({{"failover", "0006_alter_failovergroup_failbackoptions"}});
    auto rows = d.query("SELECT " + q.quote("failbackOptions_id") + " FROM " +
                        q.quote("failover_failovergroup"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fdb::value_to_int(rows[0][0]), AUTOMATIC_FAILBACK_ID);
    EXPECT_EQ(fdb::value_to_int(
                  d.query("SELECT COUNT(*) FROM " + q.quote("failover_failbackoptions"))[0][0]),
              1);

    // Slugs of 127 characters or more are cut to 127 on the way back below the widening.
    ex.migrate_all();
    const std::string long_slug(150, 'a'), exact(127, 'b'), short_slug(126, 'c');
    for (const auto& s : {long_slug, exact, short_slug}) {
        FailoverGroup g;
        g.name = "g" + std::to_string(s.size());
        g.slug = s;
        fdb::save(g);
    }
    ex.migrate({{"failover", "0009_failover_log"}});
    std::multiset<std::size_t> lengths;
    for (auto& r :
         d.query("SELECT " + q.quote("slug") + " FROM " + q.quote("failover_failovergroup") +
                 " WHERE " + q.quote("name") + " <> 'Old'"))
        lengths.insert(fdb::value_to_string(r[0]).size());
    EXPECT_EQ(lengths, (std::multiset<std::size_t>{126, 127, 127}));
    // Back to the members' servers and forwards. The server tables here come from their
    // declarations, outside any history, and carry constraints on the first two steps' tables.
    ex.migrate({{"failover", "0002_auto_20160906_1235"}});
    EXPECT_FALSE(d.table_exists("failover_failoverlog"));
    EXPECT_FALSE(d.table_exists("failover_failbackoptions"));
    ex.migrate_all();
    EXPECT_TRUE(d.table_exists("failover_failoverlog"));

    // On a database of its own the whole history goes back to nothing and forwards again.
    std::string skip;
    auto bare = fdb::testing::TestDatabase::create(GetParam(), skip);
    ASSERT_TRUE(bare) << skip;
    fdb::MigrationRegistry reg;
    organization::add_migrations(reg);
    add_migrations(reg);
    fdb::MigrationExecutor bare_ex(*bare->db, reg, nullptr);
    bare_ex.migrate_all();
    const auto schema = fdb::inspect_schema(*bare->db);
    bare_ex.migrate({{"failover", "zero"}});
    EXPECT_FALSE(bare->db->table_exists("failover_failoverstatus"));
    bare_ex.migrate_all();
    EXPECT_EQ(fdb::inspect_schema(*bare->db), schema);
}

TEST_P(FailoverModelTest, InitialDataTwiceChangesNothingAndRestoresEditedNames) {
    auto snapshot = [] {
        std::vector<std::string> out;
        for (auto& s : fdb::objects<FailoverStatus>().order_by({"id"}).all())
            out.push_back(std::to_string(s.id) + s.name);
        for (auto& s : fdb::objects<FailbackStatus>().order_by({"id"}).all())
            out.push_back(std::to_string(s.id) + s.name);
        for (auto& s : fdb::objects<FailbackOptions>().order_by({"id"}).all())
            out.push_back(std::to_string(s.id) + s.name);
        for (auto& s : fdb::objects<FailoverOptions>().order_by({"id"}).all())
            out.push_back(std::to_string(s.id) + s.name);
        for (auto& s : fdb::objects<ServerCompatibilityIssueTypes>().order_by({"id"}).all())
            out.push_back(std::to_string(s.id) + s.displayName + "|" + s.description);
        return out;
    };
    const auto first = snapshot();
    EXPECT_EQ(first.size(), 6u + 13u + 2u + 2u + 15u);
    run_initial_data(nullptr);
    EXPECT_EQ(snapshot(), first);
    fdb::objects<FailoverStatus>().filter("id", Value(5)).update({{"name", Value("Renamed")}});
    fdb::objects<ServerCompatibilityIssueTypes>()
        .filter("id", Value(9))
        .update({{"description", Value("edited")}});
    fdb::objects<FailbackStatus>().filter("id", Value(0)).update({{"name", Value("x")}});
    run_initial_data(nullptr);
    EXPECT_EQ(snapshot(), first);
    EXPECT_FALSE(fdb::objects<ServerCompatibilityIssueTypes>().filter("id", Value(8)).exists());
}

TEST_P(FailoverModelTest, DeletableByRootAdministratorWithoutLiveMembers) {
    auto branch = child_group("Branch");
    auto root_admin = user("root", ROOT_GROUP_ID, true);
    auto branch_admin = user("branch", branch.id, true);
    auto plain = user("plain");
    auto live = server("live");
    auto gone = server("gone", ROOT_GROUP_ID, true);
    auto gone2 = server("gone2", ROOT_GROUP_ID, true);

    auto empty = group("empty");
    auto removed_only = group("removed only");
    spare(removed_only, gone);
    protect(removed_only, gone2);
    auto live_spare = group("live spare");
    spare(live_spare, live);
    auto live_protected = group("live protected");
    protect(live_protected, live);

    struct Case {
        const FailoverGroup* g;
        const organization::EnterpriseUser* u;
        bool expected;
    };
    const Case cases[] = {
        {&empty, &root_admin, true},           {&removed_only, &root_admin, true},
        {&live_spare, &root_admin, false},     {&live_protected, &root_admin, false},
        {&empty, &branch_admin, false},        {&empty, &plain, false},
        {&removed_only, &branch_admin, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.g->is_deletable_by_user(*c.u), c.expected) << c.g->name << " " << c.u->username;
}

std::vector<std::string> describe(const std::vector<IssueEntry>& list) {
    std::vector<std::string> out;
    for (auto& e : list)
        out.push_back(e.issue ? std::to_string(e.issue->id)
                              : "own" + std::to_string(e.ownership->server_id));
    return out;
}

TEST_P(FailoverModelTest, GroupIssueMapBySubtreeLiveServersAndSparesInUse) {
    auto branch = child_group("Branch");
    auto other = child_group("Other");
    auto root_user = user("root");
    auto branch_user = user("branch", branch.id);

    auto g = group("G");
    auto s1 = server("spare1"), s2 = server("spare2"), s3 = server("spare3");
    auto s_removed = server("spare-removed", ROOT_GROUP_ID, true);
    auto p_branch = server("prot-branch", branch.id), p_other = server("prot-other", other.id);
    auto p_removed = server("prot-removed", branch.id, true);
    auto sp1 = spare(g, s1), sp2 = spare(g, s2), sp3 = spare(g, s3), sp_r = spare(g, s_removed);
    auto m_branch = protect(g, p_branch), m_other = protect(g, p_other);
    auto m_removed = protect(g, p_removed);
    issue(m_branch, sp1, 3);
    issue(m_branch, sp1, 1);
    issue(m_branch, sp1, 5);
    issue(m_other, sp1, 2);
    issue(m_removed, sp1, 4);
    issue(m_branch, sp_r, 4);
    issue(m_branch, sp2, 5);
    issue(m_branch, sp2, 2);
    issue(m_branch, sp3, 6);
    // Spare 3 is in use by another protected member.
    auto m_used = protect(g, server("prot-used"));
    pair(m_used, sp3);
    // Another group's issues stay out.
    auto g2 = group("G2");
    auto sp_g2 = spare(g2, server("spare-g2"));
    issue(protect(g2, server("prot-g2", branch.id)), sp_g2, 7);

    auto root_map = g.get_compatibility_issue_list_visible_to_user(root_user);
    ASSERT_EQ(root_map.size(), 2u);
    EXPECT_EQ(root_map[0].first, s1.id);
    ASSERT_EQ(root_map[0].second.size(), 2u);
    EXPECT_EQ(root_map[0].second[0].first, p_branch.id);
    EXPECT_EQ(describe(root_map[0].second[0].second), (std::vector<std::string>{"1"}));
    EXPECT_EQ(root_map[0].second[1].first, p_other.id);
    EXPECT_EQ(describe(root_map[0].second[1].second), (std::vector<std::string>{"2"}));
    EXPECT_EQ(root_map[1].first, s2.id);
    EXPECT_EQ(describe(root_map[1].second.at(0).second), (std::vector<std::string>{"2", "5"}));

    auto branch_map = g.get_compatibility_issue_list_visible_to_user(branch_user);
    ASSERT_EQ(branch_map.size(), 2u);
    ASSERT_EQ(branch_map[0].second.size(), 1u);
    EXPECT_EQ(branch_map[0].second[0].first, p_branch.id);

    // Corrupt ownership rows of both servers go in front: the protected server's first.
    set_corrupt_failover_ownership_lookup(
        [&](std::int64_t server_id, fdb::Database&) -> std::optional<CorruptOwnership> {
            if (server_id == s2.id || server_id == p_branch.id)
                return CorruptOwnership{100 + server_id, server_id};
            return std::nullopt;
        });
    auto with_rows = g.get_compatibility_issue_list_visible_to_user(branch_user);
    EXPECT_EQ(describe(with_rows[1].second.at(0).second),
              (std::vector<std::string>{"own" + std::to_string(p_branch.id),
                                        "own" + std::to_string(s2.id), "2", "5"}));
    EXPECT_EQ(describe(with_rows[0].second.at(0).second),
              (std::vector<std::string>{"own" + std::to_string(p_branch.id), "1"}));

    // A user without a group sees nothing.
    organization::EnterpriseUser nobody;
    EXPECT_TRUE(g.get_compatibility_issue_list_visible_to_user(nobody).empty());
}

TEST_P(FailoverModelTest, SpareAndProtectedMemberIssueLists) {
    auto branch = child_group("Branch");
    auto branch_user = user("branch", branch.id);
    auto g = group("G");
    auto s1 = server("spare1"), s2 = server("spare2");
    auto p1 = server("p1", branch.id), p2 = server("p2");
    auto sp1 = spare(g, s1), sp2 = spare(g, s2);
    auto m1 = protect(g, p1), m2 = protect(g, p2);
    issue(m1, sp1, 4);
    issue(m1, sp1, 3);
    issue(m2, sp1, 2);
    issue(m1, sp2, 1);
    issue(m1, sp2, 9);

    auto spare_map = sp1.get_compatibility_issue_list_visible_to_user(branch_user);
    ASSERT_EQ(spare_map.size(), 1u);
    EXPECT_EQ(spare_map[0].first, p1.id);
    std::vector<std::int64_t> types;
    for (auto& t : spare_map[0].second) types.push_back(t.id);
    EXPECT_EQ(types, (std::vector<std::int64_t>{3, 4}));

    auto member_map = m1.get_compatibility_issue_list();
    ASSERT_EQ(member_map.size(), 2u);
    EXPECT_EQ(member_map[0].first, s1.id);
    EXPECT_EQ(member_map[1].first, s2.id);
    ASSERT_EQ(member_map[1].second.size(), 1u);
    EXPECT_EQ(member_map[1].second[0].description, "failover not supported");

    // A spare in use: no issue map of its own, and left out of the member's.
    EXPECT_FALSE(sp1.in_use());
    pair(m2, sp1);
    EXPECT_TRUE(sp1.in_use());
    EXPECT_TRUE(sp1.get_compatibility_issue_list_visible_to_user(branch_user).empty());
    auto after = m1.get_compatibility_issue_list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, s2.id);
}

TEST_P(FailoverModelTest, CountSubqueriesCountLiveMembers) {
    auto& d = *tdb_->db;
    const char* key = d.engine() == fdb::Engine::PostgreSQL ? "pgsql"
                      : d.engine() == fdb::Engine::MySQL    ? "mysql"
                      : d.engine() == fdb::Engine::SQLite   ? "sqlite"
                                                            : "mssql";
    auto g = group("G"), empty = group("Empty");
    spare(g, server("s1"));
    spare(g, server("s2"));
    spare(g, server("s-gone", ROOT_GROUP_ID, true));
    protect(g, server("p1"));
    protect(g, server("p-gone", ROOT_GROUP_ID, true));
    const auto& q = d.dialect();
    auto rows = d.query("SELECT " + q.quote("id") + ", (" + SPARE_SERVER_COUNT().at(key) + "), (" +
                        PROTECTED_SERVER_COUNT().at(key) +
                        ") FROM failover_failovergroup ORDER BY " + q.quote("id"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(fdb::value_to_int(rows[0][1]), 2);
    EXPECT_EQ(fdb::value_to_int(rows[0][2]), 1);
    EXPECT_EQ(fdb::value_to_int(rows[1][1]), 0);
    EXPECT_EQ(fdb::value_to_int(rows[1][2]), 0);
    (void)empty;
}

TEST_P(FailoverModelTest, DeletingAGroupCascadesToItsRows) {
    auto g = group("G");
    auto s = server("spare"), p = server("prot");
    auto sp = spare(g, s);
    auto m = protect(g, p);
    issue(m, sp, 2);
    pair(m, sp);
    FailoverLog log;
    log.spareServer_id = s.id;
    log.protectedServer_id = p.id;
    log.failoverGroup_id = g.id;
    log.isActiveFailover = true;
    fdb::save(log);
    fdb::remove(g, true);
    EXPECT_FALSE(fdb::objects<FailoverGroupSpare>().exists());
    EXPECT_FALSE(fdb::objects<FailoverGroupServer>().exists());
    EXPECT_FALSE(fdb::objects<SpareServerIssue>().exists());
    EXPECT_FALSE(fdb::objects<FailedOverServer>().exists());
    EXPECT_FALSE(fdb::objects<FailoverLog>().exists());
    EXPECT_TRUE(fdb::objects<server::Server>().filter("id", Value(s.id)).exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, FailoverModelTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
