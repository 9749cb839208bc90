// The failover group list's counts, the group save (batches, moves, conflicts, pairings), the
// refusal texts and the servers the forms offer, on every engine the test run provides.
#include <gmock/gmock.h>

#include <algorithm>

#include "failover/tables.hpp"
#include "failover_fixture.hpp"
#include "failover_pages/forms.hpp"

namespace kestrane::failover::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs the group save and the form queries against a real database and reads the member rows back,
// so the tests check what was stored as well as what was reported. Most tests build servers and
// groups with the fixture, put them in place directly with spare(), protect() and pair(), then
// call save_failover_group or one of the offering functions. The id helpers here return rows in
// server order, which lets the tests compare exact lists. Each test runs once per engine through
// the instantiation at the end.
class GroupFormTest : public FailoverDbTest {
  protected:
    // The ids of the spare rows are compared with server ids throughout, so this relies on a spare
    // row being keyed by its server. protected_ids reads server_id from each row instead.
    std::vector<std::int64_t> spare_ids(const FailoverGroup& g) {
        return fdb::objects<FailoverGroupSpare>()
            .filter("failoverGroup", Value(g.id))
            .order_by({"server"})
            .ids();
    }
    std::vector<std::int64_t> protected_ids(const FailoverGroup& g) {
        std::vector<std::int64_t> out;
        for (const auto& m : fdb::objects<FailoverGroupServer>()
                                 .filter("failoverGroup", Value(g.id))
                                 .order_by({"server"})
                                 .all())
            out.push_back(m.server_id);
        return out;
    }
    // A null status stands for a server whose failover support is not known, which differs from
    // status 1, not supported.
    server::Server with_status(server::Server s, std::optional<std::int64_t> status) {
        s.failoverStatus_id = status;
        s.save();
        return s;
    }
    static std::vector<std::int64_t> choice_ids(const std::vector<forms::Choice>& choices) {
        std::vector<std::int64_t> out;
        for (const auto& c : choices) out.push_back(c.value.get<std::int64_t>());
        return out;
    }
};

TEST_P(GroupFormTest, TheListCountsOnlyLiveSparesAndProtectedServers) {
    auto a = group("a"), b = group("b"), empty = group("empty");
    spare(a, server("a-spare"));
    spare(a, server("a-spare-removed", organization::ROOT_GROUP_ID, true));
    protect(a, server("a-p1"));
    protect(a, server("a-p2"));
    protect(a, server("a-p-removed", organization::ROOT_GROUP_ID, true));
    spare(b, server("b-spare-1"));
    spare(b, server("b-spare-2"));
    const auto& table = failover_group_list()->table();
    const std::vector<std::int64_t> keys = {a.id, b.id, empty.id};
    // Counting starts after the setup and after the table is fetched, so only the two page_values
    // calls below are measured.
    fdb::StatementCounter statements;
    auto spares = table.column("spareCount")->page_values(keys);
    auto protected_counts = table.column("serverCount")->page_values(keys);
    // One statement per column, whatever the number of rows.
    EXPECT_EQ(statements.count(), 2u);
    // at() throws for a missing key, so a group without members must still have an entry holding 0
    // rather than be left out of the result.
    auto n = [](std::map<std::int64_t, fdb::Value>& m, std::int64_t k) {
        return fdb::value_to_int(m.at(k));
    };
    EXPECT_EQ(n(spares, a.id), 1);
    EXPECT_EQ(n(protected_counts, a.id), 2);
    EXPECT_EQ(n(spares, b.id), 2);
    EXPECT_EQ(n(protected_counts, b.id), 0);
    EXPECT_EQ(n(spares, empty.id), 0);
    EXPECT_EQ(n(protected_counts, empty.id), 0);
}

// The save must drop 2500 spares and keep one. With SERVER_ID_BATCH at 1000 that makes deletes of
// 1000, 1000 and 500 ids, hence three statements.
TEST_P(GroupFormTest, DroppingTwoAndAHalfThousandSparesDeletesThemInThreeBatches) {
    auto g = group("big");
    std::vector<server::Server> added, none;
    for (int i = 0; i < 2500; ++i) {
        server::Server s;
        s.name = "bulk-" + std::to_string(i);
        s.address = s.name + ".example";
        s.serverStatus_id = 1;
        added.push_back(s);
    }
    server::bulk_save(added, none);
    std::vector<FailoverGroupSpare> spares;
    // The ids are read back by name prefix, so the test does not depend on bulk_save filling them
    // into `added`.
    for (auto id :
         fdb::objects<server::Server>().filter("name__startswith", Value("bulk-")).ids()) {
        FailoverGroupSpare m;
        m.server_id = id;
        m.failoverGroup_id = g.id;
        spares.push_back(m);
    }
    // The member rows are written directly, bypassing save_failover_group, so its address check
    // and batching play no part in the setup.
    fdb::bulk_create(spares);
    auto kept = server("kept");
    spare(g, kept);
    ASSERT_EQ(spare_ids(g).size(), 2501u);

    // The log opens only now, so statements of the setup cannot be counted as deletes of the save.
    fdb::StatementLog log;
    auto result = save_failover_group(g, {kept.id}, {});
    int deletes = 0;
    for (const auto& s : log.statements()) {
        std::string sql = s.sql;
        // Uppercasing makes the match independent of how an engine's SQL spells the table name,
        // and searching for the name anywhere allows for quotes around it.
        std::transform(sql.begin(), sql.end(), sql.begin(), ::toupper);
        if (sql.rfind("DELETE", 0) == 0 &&
            sql.find("FAILOVER_FAILOVERGROUPSPARE") != std::string::npos)
            ++deletes;
    }
    EXPECT_EQ(deletes, 3);
    EXPECT_THAT(spare_ids(g), ElementsAre(kept.id));
    EXPECT_THAT(result.warnings(), IsEmpty());
}

TEST_P(GroupFormTest, ASpareFromAnotherGroupIsMovedToTheRootGroupFirst) {
    auto branch = child_group("branch");
    auto s = server("branch-spare", branch.id);
    // A removed server of the root group holds the same identity: it is renamed out of the way.
    auto old = server("branch-spare", organization::ROOT_GROUP_ID, true);
    old.username = std::string("admin");
    old.save();
    s.username = std::string("admin");
    s.save();
    FailoverGroup g;
    g.name = "new";
    auto result = save_failover_group(g, {s.id}, {});
    // The group was never stored before the call, so an id here shows that the save inserted it
    // before adding members.
    ASSERT_NE(g.id, 0);
    EXPECT_THAT(spare_ids(g), ElementsAre(s.id));
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(s.id)).group_id,
              organization::ROOT_GROUP_ID);
    // The removed server gives up the username "admin" for its own slug, which frees the identity
    // for the spare arriving in the root group.
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(old.id)).username, old.slug);
    EXPECT_THAT(result.warnings(), IsEmpty());
}

TEST_P(GroupFormTest, AServerWhoseAddressAMemberHoldsIsNotAdded) {
    auto other = group("other");
    auto member = server("member");
    spare(other, member);
    auto twin = server("twin");
    // Only the address is changed, so the twin also shares the member's port, and both must match
    // for a conflict. The member belongs to another group, which shows that the check spans
    // groups.
    twin.address = member.address;
    twin.save();
    auto fine = server("fine");
    auto g = group("g");
    // One conflicting server does not stop the save: "fine" is added in the same call and "twin"
    // is only reported.
    auto result = save_failover_group(g, {}, {twin.id, fine.id});
    EXPECT_THAT(protected_ids(g), ElementsAre(fine.id));
    EXPECT_THAT(result.conflicts, ElementsAre("twin"));
    EXPECT_THAT(result.warnings(),
                ElementsAre("twin: not added to the failover group due to IP address conflicts"));
}

// Recorders behind one address (a router forwarding one port to each) differ by port: a spare
// and a protected recorder on one address pair when their ports differ, in one save or in two,
// and the same address with the same port is still refused.
TEST_P(GroupFormTest, RecordersOnOneAddressPairWhenTheirPortsDiffer) {
    // The spare always listens on 22609, so ports 22610 and 22611 are accepted while 22609 is
    // refused. Each outcome is tried with both servers in one save and with the spare already
    // stored, because the conflict may be with a server chosen in the same save or with an
    // existing member.
    struct Case {
        const char* what;
        std::int32_t protected_port;
        bool one_save;  // spare and protected chosen in the same save
        bool added;
    } cases[] = {
        {"other port, one save", 22610, true, true},
        {"other port, spare saved first", 22611, false, true},
        {"same port, one save", 22609, true, false},
        {"same port, spare saved first", 22609, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = "10.7.0." + std::to_string(++n);
        auto on = [&](const std::string& name, std::int32_t port) {
            auto s = server(name);
            s.address = address;
            s.port = port;
            s.save();
            return s;
        };
        auto spare_server = on("spare-" + std::to_string(n), 22609);
        auto protected_server = on("protected-" + std::to_string(n), c.protected_port);
        auto g = group("shared-" + std::to_string(n));
        GroupSaveResult result;
        if (c.one_save) {
            result = save_failover_group(g, {spare_server.id}, {protected_server.id});
        } else {
            EXPECT_THAT(save_failover_group(g, {spare_server.id}, {}).warnings(), IsEmpty());
            // The spare is passed again because a save replaces the whole membership, and a spare
            // left out would be dropped.
            result = save_failover_group(g, {spare_server.id}, {protected_server.id});
        }
        // In the refused cases it is the spare that stays and the protected server that is turned
        // away, even when both come in one save.
        EXPECT_THAT(spare_ids(g), ElementsAre(spare_server.id));
        if (c.added) {
            EXPECT_THAT(protected_ids(g), ElementsAre(protected_server.id));
            EXPECT_THAT(result.warnings(), IsEmpty());
        } else {
            EXPECT_THAT(protected_ids(g), IsEmpty());
            EXPECT_THAT(result.warnings(),
                        ElementsAre(protected_server.name +
                                    ": not added to the failover group due to IP address "
                                    "conflicts"));
        }
    }
}

TEST_P(GroupFormTest, ServersInAPairingStayAndWarnOnlyWhenChosen) {
    auto g = group("g");
    auto used = server("used"), idle = server("idle"), failed = server("failed");
    auto used_spare = spare(g, used);
    spare(g, idle);
    auto failed_member = protect(g, failed);
    // The pairing ties the protected server "failed" to the spare "used"; "idle" remains free to
    // be added or dropped.
    pair(failed_member, used_spare);

    // Left out of the form (as the form preselects them): they stay, and nothing is said.
    auto result = save_failover_group(g, {idle.id}, {});
    EXPECT_THAT(spare_ids(g), UnorderedElementsAre(used.id, idle.id));
    EXPECT_THAT(protected_ids(g), ElementsAre(failed.id));
    EXPECT_THAT(result.warnings(), IsEmpty());

    // Chosen: the change is refused with the warning.
    result = save_failover_group(g, {used.id, idle.id}, {failed.id});
    EXPECT_THAT(spare_ids(g), UnorderedElementsAre(used.id, idle.id));
    EXPECT_THAT(result.warnings(), ElementsAre(IN_USE_WARNING));

    // A spare of another group is not taken from it; one in a pairing is a refused change.
    auto other = group("other");
    // "idle" already belongs to g. It is skipped without a warning, whereas "used" below is
    // refused because of its pairing.
    result = save_failover_group(other, {idle.id}, {});
    EXPECT_THAT(spare_ids(other), IsEmpty());
    EXPECT_THAT(result.warnings(), IsEmpty());
    result = save_failover_group(other, {used.id}, {});
    EXPECT_THAT(spare_ids(other), IsEmpty());
    EXPECT_THAT(result.warnings(), ElementsAre(IN_USE_WARNING));
    EXPECT_THAT(spare_ids(g), UnorderedElementsAre(used.id, idle.id));
    // Dropping a spare that is no longer in a pairing works again.
    fdb::objects<FailedOverServer>().remove();
    save_failover_group(g, {idle.id}, {});
    EXPECT_THAT(spare_ids(g), ElementsAre(idle.id));
    EXPECT_THAT(protected_ids(g), IsEmpty());
}

TEST_P(GroupFormTest, BothListsErrorNamesTheLiveServers) {
    auto one = server("one"), two = server("two"), gone = server("gone", 1, true);
    struct Case {
        std::vector<std::int64_t> spares, protected_servers;
        std::string text;
    };
    // In the last case the protected list is reversed, yet the text still reads "one, two", and
    // "gone" is left out because it is removed even though both lists hold it. One shared server
    // gives the singular "Server", two give "Servers".
    const Case cases[] = {
        {{one.id}, {two.id}, ""},
        {{one.id, two.id},
         {one.id},
         "Server one cannot be added to both spare and protected lists."},
        {{one.id, two.id, gone.id},
         {two.id, one.id, gone.id},
         "Servers one, two cannot be added to both spare and protected lists."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_server_in_both_lists_error(ids_in_both(c.spares, c.protected_servers)),
                  c.text);
}

TEST_P(GroupFormTest, FormsOfferFreeServersAndTheirOwnMembers) {
    auto free_one = server("free");
    // A server without a status must still be offered. In SQL a plain "not equal to 1" is not true
    // for null, so such a condition alone would lose this row.
    auto unknown = with_status(server("unknown"), std::nullopt);
    with_status(server("unsupported"), 1);
    server("removed", 1, true);
    auto g = group("g"), other = group("other");
    auto own_spare = server("own-spare"), used_spare = server("used-spare"),
         own_protected = server("own-protected"), failed = server("failed");
    auto used = spare(g, used_spare);
    spare(g, own_spare);
    protect(g, own_protected);
    pair(protect(g, failed), used);
    spare(other, server("other-spare"));

    // Sorting by id gives a fixed order on every engine, which here is the order the servers were
    // created in. The query is taken by value, so the caller's own is not reordered.
    auto ids = [](fdb::QueryCore q) {
        q.set_order({"id"});
        return q.ids();
    };
    EXPECT_THAT(ids(offered_spares(nullptr)), ElementsAre(free_one.id, unknown.id));
    EXPECT_THAT(ids(offered_protected(nullptr)), ElementsAre(free_one.id, unknown.id));
    // An existing group adds its own free members of the matching kind to the free servers.
    // "used-spare" and "failed" are missing because they are paired, and "other-spare" because
    // another group holds it.
    EXPECT_THAT(ids(offered_spares(&g)), ElementsAre(free_one.id, unknown.id, own_spare.id));
    EXPECT_THAT(ids(offered_protected(&g)), ElementsAre(free_one.id, unknown.id, own_protected.id));
    EXPECT_THAT(preselected_spares(g), ElementsAre(own_spare.id));
    EXPECT_THAT(preselected_protected(g), ElementsAre(own_protected.id));

    auto groups = servers_with_groups(offered_spares(&g));
    // All offered servers sit in the root group, so there is one path. Its choices go by name,
    // which puts "unknown" last although it was created before "own-spare".
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].path, organization::ROOT_GROUP_NAME);
    std::vector<std::string> names;
    for (const auto& c : groups[0].choices) names.push_back(c.label);
    EXPECT_THAT(names, ElementsAre("free", "own-spare", "unknown"));
}

TEST_P(GroupFormTest, ManualFailoverOffersVisibleStandbySparesOfTheServersGroup) {
    auto branch = child_group("branch");
    auto g = group("g"), other = group("other");
    // Status 3 is Spare Standby, the only one the form accepts. "in-use" fails on its status
    // alone, and "elsewhere" has the right status but is a spare of another group.
    auto standby = with_status(server("standby"), 3);
    auto standby_branch = with_status(server("standby-branch", branch.id), 3);
    auto in_use = with_status(server("in-use"), 5);
    auto elsewhere = with_status(server("elsewhere"), 3);
    auto protected_server = server("protected", branch.id);
    for (const auto& s : {standby, standby_branch, in_use}) spare(g, s);
    spare(other, elsewhere);
    protect(g, protected_server);

    auto root_admin = user("root", organization::ROOT_GROUP_ID, true);
    auto branch_admin = user("branch", branch.id, true);
    EXPECT_THAT(choice_ids(manual_failover_spare_choices(root_admin, protected_server.id)),
                ElementsAre(standby.id, standby_branch.id));
    // A user of a subgroup sees only the spares he may see.
    EXPECT_THAT(choice_ids(manual_failover_spare_choices(branch_admin, protected_server.id)),
                ElementsAre(standby_branch.id));
    // "standby" is a spare and protected in no group, so there is no group to take spares from and
    // the list is empty.
    EXPECT_THAT(manual_failover_spare_choices(root_admin, standby.id), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupFormTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
