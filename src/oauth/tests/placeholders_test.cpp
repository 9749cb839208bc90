// Placeholder users of custom-role associations on every engine: which associations get one,
// how a changed or soft-deleted one is repaired, duplicate memberships, the orphan clean-up, the
// removal requests to the importers of the placeholder's recorders, and two threads (two
// connections) running the locked steps at once.
#include <gmock/gmock.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include "framework/db/connection.hpp"
#include "framework/db/locking.hpp"
#include "messaging/ipc_listener.hpp"
#include "oauth/models.hpp"
#include "oauth/placeholders.hpp"
#include "organization/models.hpp"
#include "organization/services.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "test_database.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::Membership;
using organization::UserRole;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Recorders 11 (importer 1) and 12 (importer 2) in the group "north"; none elsewhere.
class NorthRecorders : public organization::RecorderDirectory {
  public:
    // Stays 0 until the fixture has inserted the group and knows its identifier, so the directory
    // has to be filled in before a test looks up recorders.
    std::int64_t north = 0;
    // Both recorders come back as soon as "north" is among the asked groups, whatever else is in
    // the list. An empty list or one without it gives no recorders, which makes "south" a group
    // whose placeholders are on none.
    std::vector<organization::RecorderRef> servers_in_groups(const std::vector<std::int64_t>& ids,
                                                             fdb::Database&) const override {
        if (std::find(ids.begin(), ids.end(), north) == ids.end()) return {};
        return {{11, north, 1}, {12, north, 2}};
    }
    // The name is built from the group's identifier, so group 7 gives "KTR-TEST-7".
    std::string owner_name(std::int64_t group_id) const override {
        return "KTR-TEST-" + std::to_string(group_id);
    }
};

// Listeners standing in for importers 1 and 2; each keeps the removal requests it got as
// (importer, server id, user name).
class FakeImporters {
  public:
    // Each handler captures its own importer number by value, so the two listeners write to one
    // shared list and an entry still tells which of them was asked. The listeners serve from here
    // on, before any test has called for their addresses.
    FakeImporters() {
        for (int id : {1, 2}) {
            listeners_[id] = std::make_unique<messaging::IPCMessagingListener>(
                "s3cret",
                [this, id](const nlohmann::json& request) {
                    // Two listeners share the list, and the test reads it from its own thread, so
                    // additions and reads go through the same mutex.
                    std::lock_guard lk(mu_);
                    // Requests for other functions are answered too but leave no trace. A removal
                    // request may name several users: each pair in its list becomes one entry with
                    // the same server id, and of the pair only the user name is kept.
                    if (request.value("function_name", "") == "remove_user_from_server")
                        for (const auto& pair : request["kwargs"]["user_owner_list"])
                            removals_.push_back({id,
                                                 request["kwargs"]["server_id"].get<std::int64_t>(),
                                                 pair[0].get<std::string>()});
                    // The answer is success whatever was asked, so these tests cover what is sent
                    // and not how a refusing importer is handled.
                    return nlohmann::json{{"result", true}};
                },
                utils::make_null_logger());
            listeners_[id]->serve();
        }
    }
    // The listeners are stopped here, in the body, because members are destroyed in reverse order:
    // the list and the mutex go before the map of listeners, and a handler still running then
    // would use both after their end.
    ~FakeImporters() {
        for (auto& [id, l] : listeners_) l->stop();
    }
    // Turns a site name into the address of a listener: "ktrImporter2_messenger" finds importer 2,
    // and a name that matches neither gives nothing. The secret has to be the one the listeners
    // were made with. The lookup captures this object, so the returned value must not be used
    // after it is gone.
    organization::ImporterMessaging messaging() {
        return {[this](const std::string& site) -> std::optional<std::string> {
                    for (auto& [id, l] : listeners_)
                        if (site == "ktrImporter" + std::to_string(id) + "_messenger")
                            return l->address();
                    return std::nullopt;
                },
                "s3cret", 5000};
    }
    // Equality lets the matchers compare whole entries, and the stream operator makes a failed
    // expectation print them in words.
    struct Removal {
        int importer;
        std::int64_t server;
        std::string user;
        bool operator==(const Removal&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Removal& r) {
            return os << "importer " << r.importer << " server " << r.server << " " << r.user;
        }
    };
    // Returns a copy taken under the lock, so a test can go through it while a listener may still
    // be adding entries.
    std::vector<Removal> removals() {
        std::lock_guard lk(mu_);
        return removals_;
    }

  private:
    std::map<int, std::unique_ptr<messaging::IPCMessagingListener>> listeners_;
    std::mutex mu_;
    std::vector<Removal> removals_;
};

// The plain runner for database steps: it runs the operation once, lets its exceptions through and
// reports that it was carried out. The failure test replaces it with runners that throw or return
// false.
bool direct(const std::function<void()>& op) {
    op();
    return true;
}

class PlaceholderTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    // The order matters: the default database is set before helpers such as fdb::save, which name
    // no database, are used; the migrations make the tables before the groups are inserted; and
    // the directory needs the identifier "north" gets from its insertion.
    void SetUp() override {
        register_models();
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // The skip returns from SetUp at once and leaves the later members empty. GoogleTest still
        // calls TearDown, which therefore has to cope with null pointers.
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        fdb::MigrationRegistry registry;
        organization::add_migrations(registry);
        add_migrations(registry);
        fdb::MigrationExecutor(*tdb_->db, registry, nullptr).migrate_all();
        organization::run_initial_data(nullptr);
        north = group("north");
        south = group("south");
        recorders = std::make_shared<NorthRecorders>();
        recorders->north = north.id;
        organization::set_recorder_directory(recorders);
        importers = std::make_unique<FakeImporters>();
    }
    // The importers stop first, then the process-wide directory and default database are cleared
    // before the database itself goes, so that nothing global carries over into the next test.
    void TearDown() override {
        importers.reset();
        organization::set_recorder_directory(nullptr);
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    // The returned group carries the identifier it got on insertion, which the callers use as the
    // key for associations and memberships.
    static EnterpriseGroup group(const std::string& name) {
        EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, organization::ROOT_GROUP_ID);
        return g;
    }
    // The role is an ordinary row even when it bears a built-in name such as "Full Admin". The
    // tests rely on this, since whether an association gets a placeholder follows from the role's
    // name.
    static UserRole role(const std::string& name) {
        UserRole r;
        r.name = name;
        r.group_id = organization::ROOT_GROUP_ID;
        fdb::save(r);
        return r;
    }
    // Without a role identifier the association maps the provider's group to a group alone, a case
    // that gets no placeholder.
    static OAuthGroupAssociation associate(const std::string& oauth_group, std::int64_t group_id,
                                           std::optional<std::int64_t> role_id) {
        OAuthGroupAssociation a;
        a.oauth_group = oauth_group;
        a.group_id = group_id;
        a.userRole_id = role_id;
        fdb::save(a);
        return a;
    }
    // Makes a new object on each call, so every thread of the concurrent tests can have its own,
    // while all of them share the database and the two importers.
    PlaceholderUsers placeholders() const {
        return PlaceholderUsers(direct, utils::make_null_logger(), importers->messaging(),
                                *tdb_->db);
    }
    // Soft-deleted users are found as well: the restore test reads the removal date of a deleted
    // placeholder through this lookup. A result therefore does not prove that the user is live.
    static std::optional<EnterpriseUser> user_named(const std::string& name) {
        return fdb::objects<EnterpriseUser>().filter("username", Value(name)).first();
    }
    // The user's memberships as (group, role) in identifier order.
    static std::vector<std::pair<std::int64_t, std::int64_t>> grants(std::int64_t user_id) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (auto& m :
             fdb::objects<Membership>().filter("user", Value(user_id)).order_by({"id"}).all())
            out.emplace_back(m.group_id, m.userRole_id);
        return out;
    }
    // Saves the row without looking for an equal one, which is how the reconciling test gets its
    // duplicate.
    static Membership grant(std::int64_t user_id, std::int64_t group_id, std::int64_t role_id) {
        Membership m;
        m.user_id = user_id;
        m.group_id = group_id;
        m.userRole_id = role_id;
        fdb::save(m);
        return m;
    }
    // Stores a user directly, past PlaceholderUsers: he belongs to the root group and has no
    // membership until a test grants one.
    static EnterpriseUser plain_user(const std::string& name, bool active, std::int32_t auth) {
        EnterpriseUser u;
        u.username = name;
        u.is_active = active;
        u.authType = auth;
        u.group_id = organization::ROOT_GROUP_ID;
        fdb::save(u);
        return u;
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    EnterpriseGroup north, south;
    std::shared_ptr<NorthRecorders> recorders;
    std::unique_ptr<FakeImporters> importers;
};

TEST_P(PlaceholderTest, OnlyCustomRolesGetAPlaceholderHoldingTheRoleInTheGroup) {
    struct Case {
        const char* oauth_group;
        std::optional<const char*> role;
        bool placeholder;
    };
    // The expected value is true just where there is a role and its name is not exactly a built-in
    // one.
    const std::vector<Case> cases{
        {"admins", "Full Admin", false},
        {"viewers", "Live + Search", false},
        {"no-video", "Power User (No Video)", false},
        {"shouting", "FULL ADMIN", true},  // a built-in name in other case is a custom role
        {"night", "Night Shift", true},
        {"unmapped", std::nullopt, false},
    };
    std::map<std::string, UserRole> roles;
    for (const auto& c : cases) {
        std::optional<std::int64_t> role_id;
        // Creates the role, keeps it under its name for the later membership check and takes its
        // identifier, all in one step. A case without a role leaves the identifier empty.
        if (c.role) role_id = (roles[*c.role] = role(*c.role)).id;
        associate(c.oauth_group, north.id, role_id);
    }
    placeholders().self_heal(associations_with_roles());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.oauth_group);
        // The placeholder's name is the provider group with "__group" added, so "night" gives
        // "night__group".
        auto u = user_named(std::string(c.oauth_group) + "__group");
        ASSERT_EQ(u.has_value(), c.placeholder);
        if (!u) continue;
        EXPECT_FALSE(u->is_active);
        EXPECT_EQ(u->authType, organization::AUTH_TYPES::Enterprise);
        EXPECT_FALSE(u->force_password_change);
        EXPECT_EQ(u->group_id, north.id);
        EXPECT_FALSE(u->password.empty());
        EXPECT_EQ(std::count(u->serverPassword.begin(), u->serverPassword.end(), '$'), 2)
            << "a recorder password in vault form with salt and verifier";
        // Exactly one membership may exist, in the association's own group and with the very role
        // created for this case.
        EXPECT_THAT(grants(u->id), ElementsAre(std::pair{north.id, roles.at(*c.role).id}));
    }
    // Each placeholder has a password of its own.
    EXPECT_NE(user_named("shouting__group")->serverPassword,
              user_named("night__group")->serverPassword);

    // With every placeholder in place a pass costs one query and changes nothing.
    const auto users_before = fdb::objects<EnterpriseUser>().count();
    fdb::StatementCounter statements;
    const auto all = associations_with_roles();
    // Loading the associations sends statements of its own. The reset drops them, so that the
    // count covers the healing pass alone.
    statements.reset();
    placeholders().self_heal(all);
    // The count has to be read before the next line, whose own query goes to the same database.
    EXPECT_EQ(statements.count(), 1u);
    EXPECT_EQ(fdb::objects<EnterpriseUser>().count(), users_before);
}

TEST_P(PlaceholderTest, ARoleChangeRemakesThePlaceholderAndTakesTheOldOneOffItsRecorders) {
    auto day = role("Day Shift");
    auto night = role("Night Shift");
    auto a = associate("guards", north.id, day.id);
    ASSERT_TRUE(placeholders().ensure({a, day}));
    const auto first = *user_named("guards__group");
    // Ensuring again with nothing changed keeps the same user and sends nothing.
    ASSERT_TRUE(placeholders().ensure({a, day}));
    // The same identifier shows that the user was kept, as a remade one would get a new row.
    EXPECT_EQ(user_named("guards__group")->id, first.id);
    EXPECT_TRUE(importers->removals().empty());

    a.userRole_id = night.id;
    fdb::save(a);
    // The caller passes the association together with its new role, and the association is saved
    // first, so that the stored row and the argument agree.
    ASSERT_TRUE(placeholders().ensure({a, night}));
    const auto second = *user_named("guards__group");
    EXPECT_NE(second.id, first.id) << "deleted for good and made again";
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().filter("id", Value(first.id)).exists());
    EXPECT_THAT(grants(second.id), ElementsAre(std::pair{north.id, night.id}));
    // The old placeholder's removal reached both importers serving the group's recorders.
    using R = FakeImporters::Removal;
    // The group has recorders 11 and 12 on importers 1 and 2, so one deleted placeholder makes two
    // entries. Their order is left open because two separate listeners write them.
    EXPECT_THAT(importers->removals(),
                UnorderedElementsAre(R{1, 11, "guards__group"}, R{2, 12, "guards__group"}));
}

TEST_P(PlaceholderTest, AMovedAssociationsPlaceholderFollowsItToTheNewGroup) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    ASSERT_TRUE(placeholders().ensure({a, r}));
    a.group_id = south.id;
    fdb::save(a);
    ASSERT_TRUE(placeholders().ensure({a, r}));
    auto u = *user_named("guards__group");
    EXPECT_EQ(u.group_id, south.id);
    EXPECT_THAT(grants(u.id), ElementsAre(std::pair{south.id, r.id}));
    // "south" has no recorders, so the two requests can only come from looking up the group the
    // placeholder has left. A lookup by the association's new group would give none.
    EXPECT_EQ(importers->removals().size(), 2u) << "taken off the recorders of the old group";
}

// Another importer's push has just created the placeholder and not yet given it its
// membership: this one's ensure must not delete it under that push.
TEST_P(PlaceholderTest, APlaceholderAnotherProcessJustMadeIsKept) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    // The user already sits in the association's group and lacks just the membership. That is what
    // sets him apart from an outdated placeholder, and ensure completes him instead of making him
    // again.
    EnterpriseUser half_made;
    half_made.username = "guards__group";
    half_made.is_active = false;
    half_made.group_id = north.id;
    fdb::save(half_made);
    ASSERT_TRUE(placeholders().ensure({a, r}));
    auto u = *user_named("guards__group");
    EXPECT_EQ(u.id, half_made.id);
    EXPECT_THAT(grants(u.id), ElementsAre(std::pair{north.id, r.id}));

    // Outside the association's group it is an outdated one after all.
    auto b = associate("watch", south.id, r.id);
    EnterpriseUser elsewhere;
    elsewhere.username = "watch__group";
    elsewhere.is_active = false;
    // The association points to "south" but this user is in "north", so a missing membership no
    // longer excuses him and he is replaced under a new identifier.
    elsewhere.group_id = north.id;
    fdb::save(elsewhere);
    ASSERT_TRUE(placeholders().ensure({b, r}));
    auto w = *user_named("watch__group");
    EXPECT_NE(w.id, elsewhere.id);
    EXPECT_EQ(w.group_id, south.id);
}

TEST_P(PlaceholderTest, ASoftDeletedPlaceholderCountsAsMissingAndIsRestored) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    ASSERT_TRUE(placeholders().ensure({a, r}));
    auto u = *user_named("guards__group");
    // This removal only sets the removal date and keeps the row, unlike remove(true) on a query,
    // which deletes it.
    fdb::remove(u);
    ASSERT_TRUE(user_named("guards__group")->removalDate.has_value());

    placeholders().self_heal(associations_with_roles());
    auto restored = *user_named("guards__group");
    // The same identifier proves that the row was revived and not replaced.
    EXPECT_EQ(restored.id, u.id);
    EXPECT_FALSE(restored.removalDate.has_value());
    EXPECT_THAT(grants(u.id), ElementsAre(std::pair{north.id, r.id}));
    EXPECT_TRUE(importers->removals().empty());
}

TEST_P(PlaceholderTest, ReconcilingKeepsTheOlderOfTwoEqualMembershipsAndOtherGroups) {
    auto r = role("Night Shift");
    auto other = role("Day Shift");
    auto a = associate("guards", north.id, r.id);
    ASSERT_TRUE(placeholders().ensure({a, r}));
    auto u = *user_named("guards__group");
    const auto older = fdb::objects<Membership>().filter("user", Value(u.id)).get();
    // The user now gets three more memberships: an equal one, one with another role in the same
    // group, and one in another group. Of the four rows the first and the last must survive.
    grant(u.id, north.id, r.id);
    grant(u.id, north.id, other.id);
    grant(u.id, south.id, other.id);

    // The result tells whether a membership was created. The right one was there already, so it is
    // false although rows were deleted.
    EXPECT_FALSE(placeholders().reconcile_membership(a, u));
    auto left = fdb::objects<Membership>().filter("user", Value(u.id)).order_by({"id"}).all();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, older.id);
    EXPECT_EQ(left[1].group_id, south.id) << "memberships in other groups stay";
}

TEST_P(PlaceholderTest, TheCleanUpDeletesOrphansOnlyAndTakesThemOffTheirRecorders) {
    auto custom = role("Night Shift");
    auto builtin = role("Full Admin");
    auto kept = associate("kept", north.id, custom.id);
    auto gone = associate("gone", north.id, custom.id);
    auto demoted = associate("demoted", north.id, custom.id);
    auto p = placeholders();
    // All three start as valid placeholders on the recorders of "north". The next steps then
    // orphan two of them in different ways: one loses its association, the other's association
    // gets a built-in role.
    for (auto* a : {&kept, &gone, &demoted}) ASSERT_TRUE(p.ensure({*a, custom}));
    fdb::remove(gone);
    demoted.userRole_id = builtin.id;
    fdb::save(demoted);
    // This user has all the marks of an orphan: inactive, of the Enterprise kind, named with the
    // suffix and without an association. The next three each lack one mark, being active, of the
    // Domain kind or without the suffix.
    plain_user("stray__group", false, organization::AUTH_TYPES::Enterprise);
    plain_user("active__group", true, organization::AUTH_TYPES::Enterprise);
    plain_user("directory__group", false, organization::AUTH_TYPES::Domain);
    plain_user("guards", false, organization::AUTH_TYPES::Enterprise);
    // "_" is no wildcard here: a name merely ending in "group" is no placeholder name.
    plain_user("workgroup", false, organization::AUTH_TYPES::Enterprise);

    p.cleanup_orphans();
    std::vector<std::string> left;
    for (auto& u : fdb::objects<EnterpriseUser>().order_by({"username"}).all())
        left.push_back(u.username);
    EXPECT_THAT(left, ::testing::IsSupersetOf(
                          {"kept__group", "active__group", "directory__group", "guards"}));
    for (const char* name : {"gone__group", "demoted__group", "stray__group"})
        EXPECT_FALSE(user_named(name)) << name;
    // Only the two that were on recorders are asked off them, on both importers.
    using R = FakeImporters::Removal;
    // "stray__group" was stored directly in the root group without a membership, so its deletion
    // adds no entry here.
    EXPECT_THAT(importers->removals(),
                UnorderedElementsAre(R{1, 11, "gone__group"}, R{2, 12, "gone__group"},
                                     R{1, 11, "demoted__group"}, R{2, 12, "demoted__group"}));
}

// A database that fails (the runner raises) or gives no result (the retrying layer swallowed
// the operation) fails the step it hits, reported and never raised into the push.
TEST_P(PlaceholderTest, ADatabaseFailureFailsTheStepWithoutRaising) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    // Neither runner calls the operation it is given, so no step can change the database, and the
    // check after the loop finds no placeholder.
    const std::vector<std::pair<const char*, RunDbQuery>> runners{
        {"raises",
         [](const std::function<void()>&) -> bool { throw std::runtime_error("connection lost"); }},
        {"gives nothing", [](const std::function<void()>&) { return false; }},
    };
    for (const auto& [name, runner] : runners) {
        SCOPED_TRACE(name);
        PlaceholderUsers p(runner, utils::make_null_logger(), importers->messaging(), *tdb_->db);
        EXPECT_FALSE(p.ensure({a, r}));
        // The associations are read here by the test itself, past the failing runner, so the pass
        // has real work to fail on.
        EXPECT_NO_THROW(p.self_heal(associations_with_roles()));
        EXPECT_NO_THROW(p.cleanup_orphans());
    }
    EXPECT_FALSE(user_named("guards__group"));
    PlaceholderUsers raising(
        [](const std::function<void()>&) -> bool { throw std::runtime_error("x"); },
        utils::make_null_logger(), importers->messaging(), *tdb_->db);
    EXPECT_FALSE(raising.remove(a));
}

TEST_P(PlaceholderTest, ALockingReadNeedsATransaction) {
    auto qs = fdb::objects<OAuthGroupAssociation>();
    EXPECT_THROW(fdb::select_for_update(qs), fdb::DatabaseError);
    // The same query is accepted once a transaction is open. It lasts to the end of the test.
    fdb::Atomic tx;
    EXPECT_NO_THROW(fdb::select_for_update(qs));
}

// Two threads, each on its own connection, run the same locked step at the same moment, many
// rounds over: without the locks both read "nothing there yet" (or the same orphans) before
// either commits.
TEST_P(PlaceholderTest, TwoConnectionsReconcilingAtOnceMakeOneMembership) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    // The user exists without a membership, so both threads find the same gap to fill.
    auto u = plain_user("guards__group", false, organization::AUTH_TYPES::Enterprise);
    constexpr int kRounds = 25;
    std::atomic<int> created{0};
    // Every round starts from no membership: the first thread clears between rounds.
    std::barrier round(2);
    // The first thread alone writes this, and the test reads it after joining, so it needs no
    // lock.
    std::vector<int> per_round;
    std::thread first([&] {
        auto p = placeholders();
        for (int i = 0; i < kRounds; ++i) {
            // Three waits make up a round. The first releases both threads together, the second
            // holds until both have reconciled, so that the count sees both results, and the third
            // keeps the next round from starting before the clean-up is done.
            round.arrive_and_wait();
            if (p.reconcile_membership(a, u)) ++created;
            round.arrive_and_wait();
            per_round.push_back(
                static_cast<int>(fdb::objects<Membership>().filter("user", Value(u.id)).count()));
            // Deletes the rows for good, so that the next round again has a membership to create.
            fdb::objects<Membership>().filter("user", Value(u.id)).remove(true);
            round.arrive_and_wait();
        }
    });
    // This thread has to arrive three times a round as well, or the first would wait for ever. Its
    // last two waits stand together because it has nothing to count or clear.
    std::thread second([&] {
        auto p = placeholders();
        for (int i = 0; i < kRounds; ++i) {
            round.arrive_and_wait();
            if (p.reconcile_membership(a, u)) ++created;
            round.arrive_and_wait();
            round.arrive_and_wait();
        }
    });
    first.join();
    second.join();
    // The call returns true for the thread that created the row, so 25 rounds must give 25. A
    // single round in which both created one would give 26, with a 2 in the list below.
    EXPECT_EQ(created.load(), kRounds) << "one creation per round";
    EXPECT_EQ(per_round, std::vector<int>(kRounds, 1));
}

TEST_P(PlaceholderTest, TwoConnectionsEnsuringAtOnceBothSucceedWithOnePlaceholder) {
    auto r = role("Night Shift");
    auto a = associate("guards", north.id, r.id);
    constexpr int kRounds = 10;
    std::barrier round(2);
    std::atomic<int> failed{0};
    std::vector<std::pair<long long, long long>> per_round;  // (users, memberships)
    auto run = [&](bool clears) {
        auto p = placeholders();
        // Any query will do here: it opens this thread's connection before the first wait, so that
        // the time to connect does not spoil the overlap.
        fdb::objects<EnterpriseUser>().count();
        for (int i = 0; i < kRounds; ++i) {
            round.arrive_and_wait();
            // Both threads must succeed, also the one that finds the name taken when it comes to
            // create the user.
            if (!p.ensure({a, r})) ++failed;
            round.arrive_and_wait();
            if (clears) {
                auto users = fdb::objects<EnterpriseUser>().filter("username", "guards__group");
                per_round.emplace_back(
                    users.count(),
                    fdb::objects<Membership>().filter("user__username", "guards__group").count());
                // The user is deleted for good, since a soft-deleted one would be restored in the
                // next round and there would be no race to create him.
                users.remove(true);
            }
            round.arrive_and_wait();
        }
    };
    // Both threads run the same waits, and just the first one counts and clears, while the other
    // is held at the round's last wait.
    std::thread first(run, true), second(run, false);
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 0) << "the one that lost the race to create takes the winner's user";
    EXPECT_EQ(per_round, (std::vector<std::pair<long long, long long>>(kRounds, {1, 1})));
}

TEST_P(PlaceholderTest, TwoConnectionsCleaningUpAtOnceDeleteEachOrphanOnce) {
    auto r = role("Night Shift");
    std::vector<std::string> orphans;
    for (int i = 0; i < 12; ++i) {
        auto u = plain_user("old" + std::to_string(i) + "__group", false,
                            organization::AUTH_TYPES::Enterprise);
        // The membership in "north" puts each orphan on recorders 11 and 12. No association exists
        // in this test, so all twelve are due for deletion.
        grant(u.id, north.id, r.id);
        orphans.push_back(u.username);
    }
    std::barrier start(2);
    auto run = [&] {
        auto p = placeholders();
        // Each thread's connection is open before the start, so that both passes overlap.
        fdb::objects<EnterpriseUser>().count();
        start.arrive_and_wait();
        p.cleanup_orphans();
    };
    std::thread one(run), two(run);
    one.join();
    two.join();
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username__endswith", "__group").count(), 0);
    // Each orphan was reported to each of its two importers exactly once.
    std::map<std::string, int> requests;
    // Twelve orphans on two importers make 24 entries, two for each name. If both passes had
    // reported the same orphan, its name would come to four.
    for (const auto& removal : importers->removals()) ++requests[removal.user];
    for (const auto& name : orphans) EXPECT_EQ(requests[name], 2) << name;
    // Looking up a missing name above adds it with 0, so this check is for the opposite case, a
    // removal request for a user who is not among the orphans.
    EXPECT_EQ(requests.size(), orphans.size());
}

// Runs each test once per engine of the test run, with the engine's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, PlaceholderTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
