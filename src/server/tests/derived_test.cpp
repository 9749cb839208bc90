// Derived states of a server: the failover display state over failover fixtures, the newest saved
// configuration and its read model, and the smaller flags.
#include <gmock/gmock.h>

#include "configs_fixture.hpp"
#include "server/pictures.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using S = FAILOVER_COMPATIBILITY_DISPLAY_STRINGS;

// Saves servers, failover rows, configurations and pictures in a test database and checks what the
// code under test derives from them. The failover tests share one path: with_status() stores a
// server, run() or a test body puts group, membership, spare and pairing rows around it, and
// protectedStatusTuple() turns them into one display state. A row is saved before its id is copied
// into the rows that refer to it, so the order of the saves matters. The instantiation at the end
// repeats each test for each engine that all_engines() returns.
class DerivedTest : public ConfigsDbTest {
  protected:
    // A group protecting P, with spares; statuses, pairings, issues and a failover log as the
    // case asks.
    struct Spare {
        // 3 is the standby status, so a default Spare can take over: with P in status 2 it gives
        // Protected.
        std::int64_t status = 3;
        // Type 1 rules the spare out for P, so a lone spare with it gives NoAvailableSpares; type
        // 2 leaves it usable and lowers the result to CompatibilityWarning.
        std::vector<std::int64_t> issues;  // issue types against P's membership
        bool paired = false;
        bool removed = false;
    };
    struct Case {
        const char* name;
        std::optional<std::int64_t> status;  // P's failover status
        bool protected_member = true;
        std::vector<Spare> spares;
        // Empty writes no log, while 0 writes a log with failback status 0; both end in
        // PendingFailover, and 1 ends in Failback.
        std::optional<std::int64_t> failback;  // failover log of P's pairing, when paired
        bool corrupt = false;
        // Goes into syncWithServer of the corruption row. Without a time that row makes P Locked;
        // with one, the status decides again, so status 1 gives NoFailoverSupport.
        std::optional<fdb::DateTime> corrupt_retry;
        FailoverDisplayState expected;
    };

    Server with_status(const std::string& name, std::optional<std::int64_t> status) {
        Server s = server(name);
        s.failoverStatus_id = status;
        s.save();
        return s;
    }

    // Writes the rows of one case from the group outwards and returns the state P derives from
    // them. A case whose spares are paired or have issues needs protected_member, because those
    // rows take member.id, which is set only by saving the membership.
    FailoverDisplayState run(const Case& c) {
        failover::FailoverGroup g;
        g.name = c.name;
        fdb::save(g);
        // All cases of the table run in one database, so the case name goes into each server name
        // to keep them apart.
        Server p = with_status(std::string(c.name) + "-P", c.status);
        failover::FailoverGroupServer member;
        if (c.protected_member) {
            member.failoverGroup_id = g.id;
            member.server_id = p.id;
            fdb::save(member);
        }
        int n = 0;
        for (const auto& sp : c.spares) {
            Server s = with_status(std::string(c.name) + "-S" + std::to_string(n++), sp.status);
            failover::FailoverGroupSpare sm;
            sm.server_id = s.id;
            sm.failoverGroup_id = g.id;
            // Pairings and issues refer to a spare by s.id, so its key is the server's id and is
            // set before the row exists; force_insert asks for a new row despite the filled key.
            fdb::save(sm, {.force_insert = true});
            for (auto type : sp.issues) {
                failover::SpareServerIssue issue;
                issue.failoverGroupServer_id = member.id;
                issue.failoverGroupSpare_id = s.id;
                issue.compatibilityIssueType_id = type;
                fdb::save(issue);
            }
            if (sp.paired) {
                failover::FailedOverServer pair;
                pair.failoverGroupServer_id = member.id;
                pair.failoverGroupSpare_id = s.id;
                fdb::save(pair);
                if (c.failback) {
                    failover::FailoverLog log;
                    log.protectedServer_id = p.id;
                    log.spareServer_id = s.id;
                    log.failoverGroup_id = g.id;
                    log.isActiveFailover = true;
                    log.failbackStatus_id = *c.failback;
                    fdb::save(log);
                }
            }
            if (sp.removed) fdb::remove(s);
        }
        if (c.corrupt) {
            ownership::CorruptFeatureOwnership row;
            row.server_id = p.id;
            row.featureType_id = ownership::FAILOVER_FEATURE_ID;
            row.syncWithServer = c.corrupt_retry;
            fdb::save(row);
        }
        // p was saved before the rows around it existed, so the state has to come from the
        // database at the time of this call.
        return p.protectedStatusTuple();
    }
};

TEST_P(DerivedTest, ProtectedServerDisplayStates) {
    // The columns follow the fields of Case. In the spares column {} is no spare, while {{}} is
    // one default Spare. In the last row one of two standby spares has issue type 1; the other
    // still serves, so P gets a warning.
    const std::vector<Case> cases = {
        {"locked", 4, true, {{}}, {}, true, {}, S::Locked},
        {"locked-retry", 1, true, {}, {}, true, fdb::now(), S::NoFailoverSupport},
        {"unknown", std::nullopt, true, {{}}, {}, false, {}, S::Unknown},
        {"nosupport", 1, true, {{}}, {}, false, {}, S::NoFailoverSupport},
        {"nogroup", 2, false, {}, {}, false, {}, S::NoFailoverGroup},
        {"protected", 2, true, {{}}, {}, false, {}, S::Protected},
        {"failedover", 4, true, {{.paired = true}}, {}, false, {}, S::FailedOver},
        {"pending", 2, true, {{.paired = true}}, 0, false, {}, S::PendingFailover},
        {"pending-nolog", 2, true, {{.paired = true}}, {}, false, {}, S::PendingFailover},
        {"failback", 2, true, {{.paired = true}}, 1, false, {}, S::Failback},
        {"nospares", 2, true, {}, {}, false, {}, S::NoAvailableSpares},
        {"spare-not-standby", 2, true, {{.status = 2}}, {}, false, {}, S::NoAvailableSpares},
        {"removed-spare", 2, true, {{.removed = true}}, {}, false, {}, S::NoAvailableSpares},
        {"only-unsupported", 2, true, {{.issues = {1}}}, {}, false, {}, S::NoAvailableSpares},
        {"other-issue", 2, true, {{.issues = {2}}}, {}, false, {}, S::CompatibilityWarning},
        {"one-of-two-unsupported",
         2,
         true,
         {{.issues = {1}}, {}},
         {},
         false,
         {},
         S::CompatibilityWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

TEST_P(DerivedTest, AllSparesInUseWhenEveryStandbySpareIsPairedElsewhere) {
    // Two protected servers in one group; the only standby spare serves the other one.
    failover::FailoverGroup g;
    g.name = "shared";
    fdb::save(g);
    Server p1 = with_status("P1", 2), p2 = with_status("P2", 4), s = with_status("S", 3);
    failover::FailoverGroupServer m1, m2;
    m1.failoverGroup_id = m2.failoverGroup_id = g.id;
    m1.server_id = p1.id;
    m2.server_id = p2.id;
    fdb::save(m1);
    fdb::save(m2);
    failover::FailoverGroupSpare sm;
    sm.server_id = s.id;
    sm.failoverGroup_id = g.id;
    fdb::save(sm, {.force_insert = true});
    failover::FailedOverServer pair;
    // The pairing belongs to P2's membership. Paired with m1 instead, P1 in status 2 would be
    // PendingFailover, as in the "pending-nolog" case.
    pair.failoverGroupServer_id = m2.id;
    pair.failoverGroupSpare_id = s.id;
    fdb::save(pair);
    EXPECT_EQ(p1.protectedStatusTuple(), S::AllSparesInUse);
}

TEST_P(DerivedTest, SpareDisplayStates) {
    failover::FailoverGroup g;
    g.name = "spares";
    fdb::save(g);
    // Adds a server as a spare of the shared group. It is not a protected member itself, so its
    // own status and pairing decide its state.
    auto spare = [&](const char* name, std::int64_t status, bool paired) {
        Server s = with_status(name, status);
        failover::FailoverGroupSpare sm;
        sm.server_id = s.id;
        sm.failoverGroup_id = g.id;
        fdb::save(sm, {.force_insert = true});
        if (paired) {
            // Each pairing has its own protected server.
            Server p = with_status(std::string(name) + "-protected", 4);
            failover::FailoverGroupServer member;
            member.failoverGroup_id = g.id;
            member.server_id = p.id;
            fdb::save(member);
            failover::FailedOverServer pair;
            pair.failoverGroupServer_id = member.id;
            pair.failoverGroupSpare_id = s.id;
            fdb::save(pair);
        }
        return s;
    };
    EXPECT_EQ(spare("in-use", 5, true).protectedStatusTuple(), S::SpareInUse);
    EXPECT_EQ(spare("pinned", 6, true).protectedStatusTuple(), S::SparePinned);
    EXPECT_EQ(spare("standby", 3, false).protectedStatusTuple(), S::SpareStandby);
    // A spare that is merely available is judged like a server without available spares.
    EXPECT_EQ(spare("available", 2, false).protectedStatusTuple(), S::NoAvailableSpares);
    // An unpaired spare in status 5 is not "in use".
    EXPECT_EQ(spare("stale", 5, false).protectedStatusTuple(), S::NoAvailableSpares);
}

TEST_P(DerivedTest, NewestSavedConfigurationAndItsReadModelAgreeOnTies) {
    for (const auto& sql : server_artifact_view_sql(tdb_->db->dialect())) tdb_->db->execute(sql);
    Server a = server("A"), b = server("B"), none = server("None");
    auto file = media(a);
    // One clock reading serves all rows. Two rows of A tie only because both get this very value;
    // separate calls to now() could differ.
    const auto t0 = fdb::now();
    auto at = [&](const Server& s, fdb::DateTime when, bool current = false, bool removed = false) {
        auto c = config(s, file, current);
        c.date = when;
        fdb::save(c);
        if (removed) fdb::remove(c);
        return c;
    };
    // A: a tie on the newest date (the higher id wins), a newer current row and a newer removed
    // row that both must be ignored, and an older one.
    at(a, t0 - std::chrono::hours(5));
    at(a, t0);
    auto tie_winner = at(a, t0);
    at(a, t0 + std::chrono::hours(1), /*current=*/true);
    at(a, t0 + std::chrono::hours(2), false, /*removed=*/true);
    // B: only rows without a date, and one current row.
    auto undated1 = config(b, file);
    undated1.date.reset();
    fdb::save(undated1);
    auto undated2 = config(b, file);
    undated2.date.reset();
    fdb::save(undated2);
    // This is the only one of B's rows with a date so far, so it would win if current rows were
    // not left out.
    at(b, t0, true);

    EXPECT_EQ(a.latest_saved_config()->id, tie_winner.id);
    EXPECT_EQ(b.latest_saved_config()->id, undated2.id);
    EXPECT_FALSE(none.latest_saved_config());

    std::map<std::int64_t, std::optional<std::int64_t>> listed;
    // Counted apart from the map, which would fold two rows of one server into one key.
    int rows = 0;
    for (auto& r : fdb::objects<ServerArtifact>().all()) {
        listed[r.server_id] = r.config_id;
        ++rows;
    }
    EXPECT_EQ(rows, 3);  // one row per server, never a second one for a tie
    EXPECT_EQ(listed[a.id], tie_winner.id);
    EXPECT_EQ(listed[b.id], undated2.id);
    // The subscript also yields nullopt for an absent key, so it is the count of 3 that shows None
    // has a row.
    EXPECT_EQ(listed[none.id], std::nullopt);
    // A dated row beats undated ones.
    auto dated = at(b, t0 - std::chrono::hours(100));
    EXPECT_EQ(b.latest_saved_config()->id, dated.id);
    EXPECT_EQ(fdb::objects<ServerArtifact>().get("server", Value(b.id)).config_id, dated.id);
    for (const auto& sql : drop_server_artifact_view_sql(tdb_->db->dialect()))
        tdb_->db->execute(sql);
}

TEST_P(DerivedTest, SmallerFlags) {
    Server s = server("S");
    s.serverStatus_id = 3;  // Connected
    EXPECT_TRUE(s.configurationActionsAllowed());
    for (auto status : DISCONNECTED_SERVER_STATUS_IDS()) {
        s.serverStatus_id = status;
        EXPECT_FALSE(s.configurationActionsAllowed()) << status;
    }
    // Back to connected, so that the false below comes from the spare membership and not from the
    // last status of the loop.
    s.serverStatus_id = 3;
    failover::FailoverGroup g;
    g.name = "g";
    fdb::save(g);
    failover::FailoverGroupSpare sm;
    sm.server_id = s.id;
    sm.failoverGroup_id = g.id;
    fdb::save(sm, {.force_insert = true});
    EXPECT_FALSE(s.configurationActionsAllowed());

    Server t = server("T");
    EXPECT_FALSE(t.oldestContentHealth());
    event(t, 10008, fdb::now() - std::chrono::hours(2), fdb::now() - std::chrono::hours(1));
    EXPECT_FALSE(t.oldestContentHealth());
    event(t, 10008, fdb::now());
    EXPECT_TRUE(t.oldestContentHealth());

    EXPECT_FALSE(t.has_failover_corruption());
    ownership::CorruptFeatureOwnership users;
    users.server_id = t.id;
    users.featureType_id = ownership::USER_MANAGEMENT_FEATURE_ID;
    fdb::save(users);
    EXPECT_FALSE(t.has_failover_corruption());
}

TEST_P(DerivedTest, PictureHelpers) {
    // MatchesRegex has to match the whole name: 36 characters of hex digits and hyphens, the
    // length of a UUID's text, then the old extension. Without an extension nothing follows, not
    // even a dot.
    EXPECT_THAT(generate_server_image_file_name("front.jpeg"),
                ::testing::MatchesRegex("[0-9a-f-]{36}\\.jpeg"));
    EXPECT_THAT(generate_server_image_file_name("noext"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
    ServerImage img;
    EXPECT_EQ(img.base64_image(), std::nullopt);
    img.imageData = fdb::Blob{'a', 'b', 'c'};
    EXPECT_EQ(img.base64_image(), "YWJj");
    // Stored in the database with the default kind; goes with its server.
    Server s = server("R1");
    img.server_id = s.id;
    img.imagePath = generate_server_image_file_name("front.png");
    fdb::save(img);
    auto stored = fdb::objects<ServerImage>().get("id", Value(img.id));
    EXPECT_EQ(stored.dataType_id, 1);
    EXPECT_EQ(stored.base64_image(), "YWJj");
    // With true the server's row is deleted for good rather than marked as removed, and the
    // picture goes with it.
    s.remove(true);
    EXPECT_FALSE(fdb::objects<ServerImage>().exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, DerivedTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
