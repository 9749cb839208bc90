// The directory synchronisation against real slapd directories on every engine: full and delta
// passes, renamed, vanished and returning groups, deleted users and their web sessions, users
// who left their associated group, the end-of-pass write beside concurrent edits; and the
// monitor's due rules under a fake clock.
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "directory_fixture.hpp"
#include "domain/diagnostics.hpp"
#include "domain/sync.hpp"
#include "domain_fixture.hpp"
#include "framework/http/auth.hpp"
#include "framework/templates/engine.hpp"
#include "organization/tree.hpp"

namespace kestrane::domain::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An AND filter takes the clause as its last member; any other filter is wrapped in a new AND,
// even a negation, which would otherwise change meaning. A filter without outer parentheses, such
// as objectClass=user, gets them first. The comparison is >=, so an entry whose number equals the
// given one matches too.
TEST(DeltaFilterTest, AddsTheUpdateSequenceClause) {
    struct Case {
        std::string filter;
        std::int64_t usn;
        std::string want;
    };
    const std::vector<Case> cases = {
        {DEFAULT_USER_SEARCH_FILTER, 5000,
         "(&(objectCategory=person)(objectClass=user)(uSNChanged>=5000))"},
        {"(|(objectClass=user)(objectClass=person))", 7,
         "(&(|(objectClass=user)(objectClass=person))(uSNChanged>=7))"},
        {"(!(cn=x))", 1, "(&(!(cn=x))(uSNChanged>=1))"},
        {"(objectClass=group)", 42, "(&(objectClass=group)(uSNChanged>=42))"},
        {"objectClass=user", 9, "(&(objectClass=user)(uSNChanged>=9))"},
    };
    for (auto& c : cases) EXPECT_EQ(delta_filter(c.filter, c.usn), c.want) << c.filter;
}

// Each case copies a complete record and spoils one thing, so a failure points at a single rule.
// Spaces and tabs alone count as blank for the host, user and password, and a missing record is as
// unusable as an incomplete one.
TEST(StartConditionTest, NeedsHostBindUserAndPassword) {
    Domain ok;
    ok.hostname = "dc.example.test";
    ok.username = "svc@example.test";
    ok.password = "c3RvcmVk";
    struct Case {
        std::string what;
        std::function<void(Domain&)> change;
        bool want;
    };
    const std::vector<Case> cases = {
        {"complete", [](Domain&) {}, true},
        {"removed", [](Domain& d) { d.removalDate = fdb::now(); }, false},
        {"no host", [](Domain& d) { d.hostname = ""; }, false},
        {"blank host", [](Domain& d) { d.hostname = "  "; }, false},
        {"blank user", [](Domain& d) { d.username = " \t"; }, false},
        {"no password", [](Domain& d) { d.password = ""; }, false},
        {"blank password", [](Domain& d) { d.password = "   "; }, false},
    };
    EXPECT_FALSE(has_ldap_usable_db_config(std::nullopt));
    for (auto& c : cases) {
        Domain d = ok;
        c.change(d);
        EXPECT_EQ(has_ldap_usable_db_config(d), c.want) << c.what;
    }
}

// ---- the monitor, with a fake clock and fake steps over a stored record ----

class MonitorTest : public DomainDbTest {
  protected:
    void SetUp() override {
        DomainDbTest::SetUp();
        // A skip raised in the base SetUp ends only that function, so this one has to stop by
        // itself before it reads a record.
        if (IsSkipped()) return;
        record_ = domain();
        monitor_ = std::make_unique<LDAPSyncMonitor>(std::make_shared<workers::ShutdownEvent>(),
                                                     std::chrono::milliseconds(0),
                                                     utils::make_null_logger(), DatabaseRunner{});
        // The steps capture this and read the flags at call time, so a test can flip bind_ok_ or
        // sync_ok_ between ticks without installing them again.
        monitor_->set_steps(
            {.clock = [this] { return now_; },
             .bind_check =
                 [this](Domain&, const DatabaseRunner&, const utils::Logger&) {
                     ++binds_;
                     return bind_ok_;
                 },
             .sync =
                 [this](const Domain& r, const DatabaseRunner&, const utils::Logger&) {
                     // Counted before the outcome is decided, so syncs_ is the number of attempts
                     // and includes failed ones. A failed attempt returns before the update and
                     // leaves both times in the stored record as they were.
                     ++syncs_;
                     if (!sync_ok_) return false;
                     // What a successful pass writes at its end.
                     fdb::objects<Domain>()
                         .filter("id", fdb::Value(r.id))
                         .update({{"lastRefresh", fdb::Value(now_)},
                                  {"manualRefresh", fdb::Value(std::monostate{})}});
                     return true;
                 }});
    }
    // One pass of the loop, 5 s after the previous one.
    void tick(std::chrono::seconds step = std::chrono::seconds(5)) {
        // The clock moves first, so a time stored as now_ between two ticks is already in the past
        // when the next pass looks at it.
        now_ += step;
        monitor_->pass(state_);
    }
    // Writes one column straight to the database. record_ is not refreshed and serves only for its
    // id; the monitor can notice the change because pass() is given nothing but state_ and has to
    // look up the record itself.
    void set(const std::string& field, fdb::Value v) {
        fdb::objects<Domain>().filter("id", fdb::Value(record_.id)).update({{field, v}});
    }

    Domain record_;
    std::unique_ptr<LDAPSyncMonitor> monitor_;
    // The same object goes into each pass of a test, so what the monitor remembers between passes,
    // such as a failed attempt, carries over. A fresh state per tick would lose the waiting that
    // the failure test checks.
    SyncMonitorState state_;
    // Starts at the real time and then moves only through tick(), so intervals of an hour pass
    // without waiting.
    fdb::DateTime now_ = fdb::now();
    int binds_ = 0, syncs_ = 0;
    bool bind_ok_ = true, sync_ok_ = true;
};

TEST_P(MonitorTest, IntervalZeroSynchronisesOnEveryPass) {
    set("minutesBetweenQueries", fdb::Value(std::int64_t{0}));
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(syncs_, 4);
    EXPECT_EQ(binds_, 4);
}

// With T as the start, the passes fall at T+5s (synchronises), T+10s and T+30m10s (nothing due),
// T+30m15s (manual request) and T+91m15s, which is 61 minutes after the last success. The bind
// check runs once for each of these three synchronisations and once more for the SPN request,
// which makes four.
TEST_P(MonitorTest, ScheduleAndManualRequestAfterSuccess) {
    tick();  // never synchronised
    EXPECT_EQ(syncs_, 1);
    tick();
    tick(std::chrono::minutes(30));
    EXPECT_EQ(syncs_, 1) << "the 60 minute interval has not passed";
    EXPECT_EQ(binds_, 1) << "nothing due, no SPN request: no bind check";
    set("manualRefresh", fdb::Value(now_));
    tick();
    EXPECT_EQ(syncs_, 2);
    tick(std::chrono::minutes(61));
    EXPECT_EQ(syncs_, 3);
    set("setServicePrincipalName", fdb::Value(now_));
    tick();
    EXPECT_EQ(syncs_, 3);
    EXPECT_EQ(binds_, 4) << "an SPN request alone runs the bind check";
}

// A failed attempt at T+5s blocks the passes at T+10s and T+30m10s, even with a manual request
// pending. The new password allows a retry at T+30m15s, which fails too; the next ones come at
// T+91m20s and T+152m20s, each 61 minutes or more after the attempt before. The request stays
// stored through all failures until a pass succeeds.
TEST_P(MonitorTest, FailureWaitsForSettingsChangeOrFailureInterval) {
    sync_ok_ = false;
    tick();
    EXPECT_EQ(syncs_, 1);
    tick();
    set("manualRefresh", fdb::Value(now_));
    tick(std::chrono::minutes(30));
    EXPECT_EQ(syncs_, 1) << "a manual request alone does not retry a failed pass";
    // A new bind password is a settings change.
    auto r = *first_domain();
    r.set_clearpassword("Other-Pass-2");
    // Only the password column is written, so the save cannot put back old values of other
    // columns, such as the pending manual request.
    fdb::save(r, {.update_fields = {"password"}});
    tick();
    EXPECT_EQ(syncs_, 2);
    tick();
    EXPECT_EQ(syncs_, 2);
    tick(std::chrono::minutes(61));
    EXPECT_EQ(syncs_, 3) << "the failure interval passed";
    sync_ok_ = true;
    tick(std::chrono::minutes(61));
    EXPECT_EQ(syncs_, 4);
    EXPECT_FALSE(first_domain()->manualRefresh) << "the successful pass took the request";
}

// A failed bind check is not treated like a failed synchronisation: it is tried again at the very
// next tick, 5 s later, without waiting for the failure interval or a settings change. The
// synchronisation step is not reached until the check succeeds.
TEST_P(MonitorTest, FailedBindCheckKeepsThePassDue) {
    bind_ok_ = false;
    tick();
    tick();
    EXPECT_EQ(binds_, 2);
    EXPECT_EQ(syncs_, 0);
    bind_ok_ = true;
    tick();
    EXPECT_EQ(syncs_, 1);
}

TEST_P(MonitorTest, NoUsableRecordDoesNothing) {
    auto r = *first_domain();
    fdb::remove(r);
    EXPECT_FALSE(monitor_->pass(state_));
    EXPECT_EQ(binds_ + syncs_, 0);
}

// Runs the suite once per database engine and puts the engine into the test name, so that a
// failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Engines, MonitorTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

// ---- passes against slapd ----

const std::string kBindDn = "cn=svc," + kPeople;
const std::string kGuidDse =
    std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x01", 16);

// Pads to four digits, so 7 gives user0007. The buffer fits any int: four letters, at most eleven
// characters for the number and the terminator make 16.
std::string user_cn(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "user%04d", i);
    return b;
}
// The entry is named by sAMAccountName and not by cn because LDAP refuses a modify that removes
// the value used in the entry's own name. This way a test can replace cn, the group's display
// name, while the DN used to find its row stays the same.
std::string group_dn(int g) {
    char b[64];
    std::snprintf(b, sizeof b, "sAMAccountName=grp%02d,", g);
    return b + kGroups;
}

// `users` users (odd ones without a first name, every third without e-mail, user0007's
// principal name in mixed case) and `groups` groups named by their cn (the DN is kept when the
// name changes); user i is a member of group i % groups.
std::string sync_ldif(int users, int groups, bool with_service = false) {
    // The two units come first because an LDAP entry can only be added below a parent that exists.
    // The blank line after each entry ends its LDIF record.
    std::string l = "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n\n";
    l += "dn: " + kGroups + "\nobjectClass: organizationalUnit\nou: groups\n\n";
    // The bind account is itself a person below the user search base, so it is mirrored like the
    // others. Expected row counts are therefore one higher than `users`: 2001 for 2000, 6 for 5.
    l += "dn: " + kBindDn +
         "\nobjectClass: user\ncn: svc\nsn: svc\nobjectCategory: person\n"
         "userPrincipalName: svc@example.test\nuserPassword: " +
         kBindPassword + "\nuSNChanged: 1\n\n";
    for (int i = 0; i < users; ++i) {
        const std::string cn = user_cn(i);
        std::string upn = cn + "@example.test";
        if (i == 7) upn = "User0007@Example.Test";
        l += "dn: cn=" + cn + "," + kPeople + "\nobjectClass: user\ncn: " + cn + "\nsn: Last" +
             std::to_string(i) + "\nobjectCategory: person\nuserPrincipalName: " + upn +
             "\nuSNChanged: 1\n";
        if (i % 2 == 0) l += "givenName: First" + std::to_string(i) + "\n";
        if (i % 3 != 0) l += "mail: " + cn + "@mail.example.test\n";
        l += "\n";
    }
    for (int g = 0; g < groups; ++g) {
        char name[32];
        std::snprintf(name, sizeof name, "Group %02d", g);
        l += "dn: " + group_dn(g) + "\nobjectClass: group\ncn: " + name + "\nuSNChanged: 1\n";
        // Starts at the group's own number and steps by the number of groups. With 6 users and 3
        // groups, group 1 gets user0001 and user0004.
        for (int i = g; i < users; i += groups)
            l += "member: cn=" + user_cn(i) + "," + kPeople + "\n";
        l += "\n";
    }
    // The entry that dsServiceName in the root DSE points to; it carries the instance id that a
    // pass stores. The double colon marks a base64 value, which LDIF needs for raw bytes.
    if (with_service)
        l += "dn: cn=ntds," + kBase +
             "\nobjectClass: dsService\ncn: ntds\ninvocationId:: " + ldif_base64(kGuidDse) + "\n\n";
    return l;
}

// Makes slapd offer the two root DSE values a delta pass depends on. The number 100 lies above the
// uSNChanged of 1 that the loaded entries have, so after a first pass only entries raised by a
// test count as changed.
const std::string kRootDse =
    "dsServiceName: cn=ntds,dc=example,dc=test\nhighestCommittedUSN: 100\n";

class SyncTest : public DomainDbTest {
  protected:
    void SetUp() override {
        DomainDbTest::SetUp();
        if (IsSkipped()) return;
        logger_ = std::make_shared<spdlog::logger>(
            "sync-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_level(spdlog::level::info);
        const auto& c = tdb_->db->config();
        sessions_ = std::make_shared<http::SqlSessionStore>(
            http::per_thread_sessions(c.backend + "://" + c.connection_string));
        sessions_->create_table();
    }
    void TearDown() override {
        // The updater is set globally and may hold references to a test's local variables. It is
        // cleared here as well because a failed ASSERT leaves the test before its own reset.
        set_search_index_updater(nullptr);
        dir_.reset();
        DomainDbTest::TearDown();
    }
    // delta_capable switches the service entry and the root DSE values together, since one is of
    // no use without the other. Without them each pass is a full one.
    void start(int users, int groups, bool delta_capable = false) {
        dir_ = std::make_unique<TestDirectory>(sync_ldif(users, groups, delta_capable),
                                               delta_capable ? kRootDse : "");
        Domain d;
        d.hostname = "127.0.0.1";
        d.port = dir_->ldap_port();
        d.username = kBindDn;
        d.set_clearpassword(kBindPassword);
        d.userSearchBase = kPeople;
        d.groupSearchBase = kGroups;
        d.schema = "ActiveDirectoryGroupType";
        fdb::save(d);
        // Copied after the save so that record_ has the id of the stored row. Its other fields do
        // not follow later changes; record() reads the row again.
        record_ = d;
    }
    Domain record() { return *first_domain(); }
    bool pass() { return sync_domain(record(), {}, logger_, sessions_); }
    // A synchroniser's own pass, for its counters.
    std::unique_ptr<LDAPDataSynchronizer> counted_pass() {
        // The settings and the synchroniser get the same freshly read record, so a pass sees the
        // number and instance the previous one stored. A failed pass is reported with the log but
        // the object is still returned, so the caller's checks on the counters run as well.
        auto r = record();
        auto s = std::make_unique<LDAPDataSynchronizer>(
            std::make_shared<DBConfiguredLDAPSettings>(r), r, logger_, DatabaseRunner{}, sessions_);
        EXPECT_TRUE(s->sync()) << log_.str();
        return s;
    }
    void modify(const std::string& ldif) { dir_->Tool("ldapmodify", "", ldif); }
    // Looks up by DN and not by principal name, so user0007 is found whatever the case of its
    // principal name. The result is empty once the row is gone; tests that dereference it rely on
    // the row being there.
    std::optional<DomainUser> user(const std::string& cn) {
        return fdb::objects<DomainUser>()
            .filter("distinguishedName", fdb::Value("cn=" + cn + "," + kPeople))
            .first();
    }
    std::optional<DomainGroup> group(int g) {
        return fdb::objects<DomainGroup>()
            .filter("distinguishedName", fdb::Value(group_dn(g)))
            .first();
    }
    EnterpriseUser enterprise_user(const std::string& name, std::int32_t type) {
        EnterpriseUser u;
        u.username = name;
        u.authType = type;
        u.group_id = root_id();
        fdb::save(u);
        return u;
    }
    // The session belongs to the user through the id stored as text in its data. It expires an
    // hour ahead, so when a key disappears during a test, it was deleted by a pass and did not run
    // out.
    std::string session_for(const EnterpriseUser& u) {
        std::string key = http::new_session_key();
        sessions_->save(key, {{http::kSessionUserId, std::to_string(u.id)}},
                        http::Clock::now() + std::chrono::hours(1));
        return key;
    }

    std::int64_t root_id() { return organization::ensure_root_group().id; }

    std::unique_ptr<TestDirectory> dir_;
    Domain record_;
    // Declared before logger_, whose sink writes into it: members are destroyed in reverse order,
    // so the stream outlives the fixture's logger.
    std::ostringstream log_;
    utils::Logger logger_;
    std::shared_ptr<http::SqlSessionStore> sessions_;
};

TEST_P(SyncTest, FullPassMirrorsTheDirectoryAndASecondChangesNothing) {
    start(2000, 50);
    ASSERT_TRUE(pass()) << log_.str();
    EXPECT_EQ(fdb::objects<DomainUser>().count(), 2001);
    EXPECT_EQ(fdb::objects<DomainGroup>().count(), 50);
    EXPECT_FALSE(fdb::objects<DomainUser>().filter("uuid__isnull", fdb::Value(true)).exists());
    EXPECT_FALSE(fdb::objects<DomainGroup>().filter("uuid__isnull", fdb::Value(true)).exists());
    auto u1 = *user("user0001");
    // user0001 is odd and so has no givenName; the missing attribute is stored as null and not as
    // an empty string.
    EXPECT_EQ(u1.firstName, std::nullopt);
    EXPECT_EQ(u1.lastName, "Last1");
    EXPECT_EQ(u1.email, "user0001@mail.example.test");
    EXPECT_EQ(u1.domain_id, record_.id);
    // Without an e-mail attribute the principal name, an address, is the e-mail.
    EXPECT_EQ(user("user0003")->email, "user0003@example.test");
    EXPECT_EQ(group(4)->name, "Group 04");
    auto r = record();
    EXPECT_TRUE(r.lastRefresh);
    EXPECT_TRUE(r.lastRefreshDuration);
    EXPECT_EQ(r.highestCommittedUSN, 0) << "slapd without a root DSE number";
    EXPECT_THAT(log_.str(), HasSubstr("User Sync Summary: 2001 New | 0 Updated | 0 Deleted |"));
    EXPECT_THAT(log_.str(), HasSubstr("Group Sync Summary: 50 New | 0 Updated | 0 Deleted |"));

    // Users without a first name are not rewritten on every pass.
    auto s = counted_pass();
    EXPECT_FALSE(s->delta) << "without dsServiceName every pass is full";
    EXPECT_EQ(s->users_added + s->users_updated + s->users_deleted, 0);
    EXPECT_EQ(s->groups_added + s->groups_updated + s->groups_deleted, 0);

    // The index documents of the mirrored users.
    register_search_indexes();
    auto def = framework::search::find_index("DomainUserIndex");
    ASSERT_TRUE(def);
    framework::templates::Engine engine({.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
    auto docs = framework::search::documents(
        *def, fdb::objects<DomainUser>().filter("id", fdb::Value(u1.id)).core(), engine);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].group_id, framework::search::UNASSIGNED_GROUP_INDEX_ID);
    EXPECT_THAT(docs[0].text, HasSubstr("user0001@example.test"));
    EXPECT_THAT(docs[0].text, HasSubstr("Last1"));
    // The null first name must not reach the index as the word None, or a search for that word
    // would find the user.
    EXPECT_THAT(docs[0].text, Not(HasSubstr("None")));
}

TEST_P(SyncTest, GroupsRenamedVanishedAndReturning) {
    start(6, 3);
    ASSERT_TRUE(pass()) << log_.str();
    // The rows are read before the directory changes, because the ids are compared later: a
    // renamed or returning group has to keep its row, or associations that refer to it would be
    // lost.
    auto kept = *group(0), dropped = *group(1), renamed = *group(2);
    assoc(kept, root_id());
    modify("dn: " + group_dn(2) + "\nchangetype: modify\nreplace: cn\ncn: Renamed group\n");
    dir_->Tool("ldapdelete", "'" + group_dn(0) + "' '" + group_dn(1) + "'");
    auto s = counted_pass();
    EXPECT_EQ(s->groups_updated, 1);
    EXPECT_EQ(s->groups_deleted, 1);
    EXPECT_EQ(group(2)->id, renamed.id);
    EXPECT_EQ(group(2)->name, "Renamed group");
    EXPECT_TRUE(group(0)->deleted) << "an associated group stays, marked deleted";
    EXPECT_EQ(group(0)->display_name(), "Group 00 (inactive)");
    EXPECT_FALSE(group(1)) << "an unassociated group goes";
    (void)dropped;
    // The entry comes back under its old DN. The pass has to revive the row marked deleted instead
    // of adding a second one, which the unchanged id shows.
    dir_->Tool("ldapadd", "",
               "dn: " + group_dn(0) + "\nobjectClass: group\ncn: Group 00\nmember: cn=" +
                   user_cn(0) + "," + kPeople + "\n");
    counted_pass();
    EXPECT_EQ(group(0)->id, kept.id);
    EXPECT_FALSE(group(0)->deleted);
}

TEST_P(SyncTest, DeletedUserLosesRowAndSessionsIgnoringCase) {
    start(10, 2);
    // Directory logins create lower-case names; the directory has User0007@Example.Test.
    auto gone = enterprise_user("user0007@example.test", organization::AUTH_TYPES::Domain);
    auto stays = enterprise_user("user0008@example.test", organization::AUTH_TYPES::Domain);
    const auto gone_key = session_for(gone), stays_key = session_for(stays);
    ASSERT_TRUE(pass()) << log_.str();
    ASSERT_TRUE(user("user0007"));
    EXPECT_TRUE(sessions_->exists(gone_key));
    dir_->Tool("ldapdelete", "'cn=user0007," + kPeople + "'");
    auto s = counted_pass();
    EXPECT_EQ(s->users_deleted, 1);
    EXPECT_EQ(s->sessions_deleted, 1);
    EXPECT_FALSE(user("user0007"));
    EXPECT_FALSE(sessions_->exists(gone_key));
    EXPECT_TRUE(sessions_->exists(stays_key));
    EXPECT_TRUE(user("user0008"));
}

TEST_P(SyncTest, UserWhoLeftHisGroupIsDeactivatedAtTheNextPass) {
    start(6, 2);
    ASSERT_TRUE(pass()) << log_.str();
    // user0002 is a member of grp00; user0004 too, and stays.
    auto a = assoc(*group(0), root_id());
    auto leaver = enterprise_user("user0002@example.test", organization::AUTH_TYPES::DomainGroup);
    auto member = enterprise_user("user0004@example.test", organization::AUTH_TYPES::DomainGroup);
    set_user_domain_associations(leaver.id, {a.id});
    set_user_domain_associations(member.id, {a.id});
    const auto leaver_key = session_for(leaver), member_key = session_for(member);
    // A pass with unchanged membership comes first, to show that the association alone deactivates
    // nobody. Only then is user0002 taken out of the group, so the later difference comes from
    // that change.
    counted_pass();
    EXPECT_TRUE(fdb::objects<EnterpriseUser>().get("id", fdb::Value(leaver.id)).is_active);
    EXPECT_TRUE(sessions_->exists(leaver_key));
    modify("dn: " + group_dn(0) + "\nchangetype: modify\ndelete: member\nmember: cn=user0002," +
           kPeople + "\n");
    counted_pass();
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", fdb::Value(leaver.id)).is_active);
    EXPECT_FALSE(sessions_->exists(leaver_key));
    EXPECT_TRUE(fdb::objects<EnterpriseUser>().get("id", fdb::Value(member.id)).is_active);
    EXPECT_TRUE(sessions_->exists(member_key));
    EXPECT_THAT(log_.str(), HasSubstr("user is no longer a part of group. user: "
                                      "user0002@example.test"));
}

TEST_P(SyncTest, DeltaPassReadsOnlyChangedEntries) {
    start(6, 2, true);
    ASSERT_TRUE(pass()) << log_.str();
    auto r = record();
    EXPECT_EQ(r.highestCommittedUSN, 100);
    EXPECT_EQ(r.invocationId, "102030405060708090A0B0C0D0E0F001");
    // user0001 gets the number 150, above the stored 100, and is read. user0002 is changed as well
    // but keeps its number 1, so its new last name must not arrive: this proves that the filter
    // was used and not a full read.
    modify("dn: cn=user0001," + kPeople +
           "\nchangetype: modify\nreplace: sn\nsn: Changed\n-\nreplace: uSNChanged\nuSNChanged: "
           "150\n\ndn: cn=user0002," +
           kPeople + "\nchangetype: modify\nreplace: sn\nsn: Quiet\n");
    dir_->Tool("ldapdelete", "'cn=user0003," + kPeople + "'");
    auto s = counted_pass();
    EXPECT_TRUE(s->delta);
    EXPECT_THAT(log_.str(), HasSubstr("Starting delta resync of domain users"));
    EXPECT_EQ(user("user0001")->lastName, "Changed");
    EXPECT_EQ(user("user0002")->lastName, "Last2") << "an entry below the number is not read";
    EXPECT_FALSE(user("user0003")) << "deletions are found on delta passes too";
    EXPECT_EQ(s->users_updated, 1);
    EXPECT_EQ(s->users_deleted, 1);
}

// The missing search base lets the group pass succeed and the user pass fail. If the number were
// stored all the same, a later delta pass would ask only for entries from that number on and would
// miss the users that were never read.
TEST_P(SyncTest, NumberAndInstanceStoredOnlyAfterBothPasses) {
    start(4, 2, true);
    auto r = record();
    r.userSearchBase = "ou=missing," + kBase;
    fdb::save(r, {.update_fields = {"userSearchBase"}});
    EXPECT_FALSE(pass());
    EXPECT_EQ(fdb::objects<DomainGroup>().count(), 2) << "the group pass ran";
    r = record();
    EXPECT_EQ(r.highestCommittedUSN, 0);
    EXPECT_EQ(r.invocationId, std::nullopt);
    EXPECT_FALSE(r.lastRefresh) << "a failed pass leaves the refresh time";
    EXPECT_THAT(log_.str(), HasSubstr("full_sync_users"));
}

TEST_P(SyncTest, EndOfPassWriteBesideConcurrentEdits) {
    start(3, 1);
    struct Case {
        std::string what;
        std::function<void()> during;
        bool refreshed;        // lastRefresh set by the pass
        bool request_pending;  // manualRefresh set afterwards
    };
    const auto id = fdb::Value(record_.id);
    const std::vector<Case> cases = {
        {"nothing", [] {}, true, false},
        {"manual request",
         [id] {
             fdb::objects<Domain>().filter("id", id).update(
                 {{"manualRefresh", fdb::Value(fdb::now())}});
         },
         true, true},
        {"edit",
         [id] {
             fdb::objects<Domain>().filter("id", id).update(
                 {{"lastRefresh", fdb::Value(std::monostate{})}});
         },
         false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts synchronised once, with a manual request pending.
        ASSERT_TRUE(pass());
        // Dated a minute back so that it is older than the pass about to start. That pass may
        // clear it, while a request made during the pass has a later time and must survive.
        fdb::objects<Domain>().filter("id", id).update(
            {{"manualRefresh", fdb::Value(fdb::now() - std::chrono::minutes(1))}});
        const auto before = record();
        // The updater is called within the pass, before its closing write, which makes it the
        // place to slip in a concurrent edit. In the edit case lastRefresh is emptied there; the
        // pass must neither fill it nor clear the request, so that the edited settings get a pass
        // of their own.
        set_search_index_updater([&](const DatabaseRunner&, bool, std::optional<fdb::DateTime>,
                                     const std::vector<std::string>&) {
            c.during();
            return true;
        });
        ASSERT_TRUE(pass());
        set_search_index_updater(nullptr);
        auto after = record();
        EXPECT_EQ(after.lastRefresh.has_value() && after.lastRefresh != before.lastRefresh,
                  c.refreshed);
        EXPECT_EQ(after.manualRefresh.has_value(), c.request_pending);
        if (!c.refreshed) {
            EXPECT_TRUE(after.refresh_requested()) << "another pass follows";
        }
    }
}

// True once every thread of process `pid` is in the stopped state (as /proc shows it).
bool wait_until_stopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 2000; ++i) {
        bool all = true;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // A stat line reads like "123 (slapd) T ...". The name may itself contain spaces or
            // brackets, so the state is taken two characters after the last closing one. An empty
            // or short line, as from a thread that has just ended, counts as not stopped and leads
            // to another try.
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() ||
                line[close + 2] != 'T') {
                all = false;
                break;
            }
        }
        if (all) return true;
        // 2000 rounds of 5 ms give up after about 10 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A directory that accepted the bind and then stops answering (slapd stopped with SIGSTOP) ends
// the pass with its failure once the operations' time-out has passed, and a new connection to
// it fails the same way, instead of holding the synchronisation thread.
TEST_P(SyncTest, ADirectoryThatStopsAnsweringEndsThePassWithItsFailure) {
    start(4, 2);
    pid_t slapd = 0;
    std::ifstream(dir_->dir() + "/slapd.pid") >> slapd;
    // A failed read leaves 0, and kill() with 0 would stop the test's own process group.
    ASSERT_GT(slapd, 0);
    struct Resume {
        pid_t pid;
        // Continues slapd on every way out of the test, failed assertions included. A stopped
        // process does not act on a normal termination signal, so the directory could not be shut
        // down in TearDown.
        ~Resume() { ::kill(pid, SIGCONT); }
    };
    auto r = record();
    // Built while slapd still answers, because the constructor already connects and binds. Only
    // the searches of the pass then meet the silence, each limited by the 0.5 time-out.
    LDAPDataSynchronizer s(std::make_shared<DBConfiguredLDAPSettings>(r), r, logger_,
                           DatabaseRunner{}, sessions_, 0.5);
    ASSERT_EQ(::kill(slapd, SIGSTOP), 0);
    Resume resume{slapd};
    // The stop is delivered asynchronously: wait until every thread of slapd is stopped, so
    // that no answer is still on its way.
    ASSERT_TRUE(wait_until_stopped(slapd)) << "slapd did not stop";
    EXPECT_FALSE(s.sync());
    EXPECT_THAT(log_.str(), HasSubstr("full_sync_group"));
    EXPECT_THAT(log_.str(), Not(HasSubstr("Starting full resync of domain users")))
        << "a failed group pass skips the user pass";
    EXPECT_EQ(fdb::objects<DomainGroup>().count(), 0);
    EXPECT_EQ(fdb::objects<DomainUser>().count(), 0);
    // The kernel still completes the TCP connection for a stopped process, so it is the missing
    // answer to the bind that has to time out. The constructor reports this by throwing, where
    // sync() returned false.
    EXPECT_THROW(LDAPDataSynchronizer(std::make_shared<DBConfiguredLDAPSettings>(r), r, logger_,
                                      DatabaseRunner{}, sessions_, 0.5),
                 ldap::LdapError);
    EXPECT_FALSE(record().lastRefresh);
}

TEST_P(SyncTest, ProcessSynchronisesUntilStopped) {
    start(5, 2);
    auto stop = std::make_shared<workers::ShutdownEvent>();
    LDAPProcess process(stop, logger_, tdb_->db);
    int rc = -1;
    std::thread runner([&] { rc = process.run(); });
    // The first pass starts at once; wait for its end (the refresh time it stores).
    for (int i = 0; i < 3000 && !record().lastRefresh; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->set();
    // The stop has to be set before the join, or run() would not return. The join also makes it
    // valid to read rc, which the other thread writes.
    runner.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(record().lastRefresh) << log_.str();
    EXPECT_EQ(fdb::objects<DomainUser>().count(), 6);
    EXPECT_THAT(log_.str(), HasSubstr("LDAPMonitor started"));
}

TEST_P(SyncTest, DiagnosticDumpShowsNoPassword) {
    start(4, 2);
    // The stored form differs from the clear password, so the dump is searched for both as well as
    // for the field's label.
    const std::string stored = record().password;
    diagnose_domain_server(logger_);
    const std::string out = log_.str();
    for (const char* line :
         {"found 1 domain servers", "hostname: 127.0.0.1",
          "SERVER_URI: ldap://127.0.0.1:", "found 2 groups in", "verified users"})
        EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, Not(HasSubstr(kBindPassword)));
    EXPECT_THAT(out, Not(HasSubstr(stored)));
    EXPECT_THAT(out, Not(HasSubstr("password:")));

    // A directory that does not answer ends the dump at the group search.
    log_.str("");
    fdb::objects<Domain>().update({{"port", fdb::Value(std::int64_t{1})}});
    diagnose_domain_server(logger_);
    EXPECT_THAT(log_.str(), HasSubstr("failed to get groups"));
    EXPECT_THAT(log_.str(), Not(HasSubstr("verifying users")));
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
