// The decisions over one recorder's user roles, by mode and by what the recorder and the
// database hold, and what the outcome of a role push yields. The writers are replaced by
// operations that record their name, so each pair is read by what it would do.
#include <gmock/gmock.h>

#include "importerlibs/sync/userrole_sync.hpp"
#include "sync_fixture.hpp"

namespace kestrane::importerlibs::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::owner_of;
using testing::SyncFixture;

enum class Mode { AutoResolve, AutoResolveAndRemove, ManuallyResolve };
constexpr std::int64_t kServer = 3;
constexpr std::int64_t kGroup = 10;

organization::UserRole managed_role(std::int64_t id, const std::string& name) {
    organization::UserRole role;
    role.id = id;
    role.name = name;
    role.group_id = kGroup;
    role.Live = true;
    role.allowAll = true;
    return role;
}

// A recorder-side copy of a role: the recorder reports the same flags, no Rvw, and a guid.
CustomServerGroup on_recorder(const organization::UserRole& role, std::string guid = "g") {
    std::map<std::string, bool> flags;
    for (const auto& p : organization::privilege_table()) flags[p.name] = role.*(p.member);
    CustomServerGroup out(create_unsaved_db_userrole_instance_from_attrs(flags, role.name));
    out.userrole.allowAll = role.allowAll;
    out.ptzPriority = role.ptzPriority;
    out.permission(kServer).guid = std::move(guid);
    return out;
}

server::CorruptUserRoleInstance record(const organization::UserRole& role, bool missing,
                                       bool marked, bool bad_ownership = false) {
    server::CorruptUserRoleInstance r;
    r.row.id = 100 + role.id;
    r.row.server_id = kServer;
    r.row.managed_by_id = role.id;
    r.row.missing = missing;
    r.row.badOwnership = bad_ownership;
    if (marked) r.row.syncWithServer = framework::db::DateTime{};
    r.managed_by_name = role.name;
    return r;
}

struct Harness {
    SyncFixture f;
    std::map<std::string, CustomServerGroup> recorder, managed, unmanaged;
    std::vector<std::string> managed_order;
    UserroleSyncActionsGenerator::Inputs inputs;
    std::vector<std::string> ran;  // what the replaced writers were asked for

    void manage(const organization::UserRole& role) {
        CustomServerGroup c(role);
        c.permission(kServer).id = 500 + role.id;  // the recorder's first permissions are in
        managed.emplace(role.name, c);
        managed_order.push_back(role.name);
    }
    void link(const organization::UserRole& role, std::string guid = "g") {
        inputs.link_guids[{kServer, role.id}] = std::move(guid);
    }

    UserroleSyncActionsGenerator generator(Mode mode) {
        inputs.recorder_roles = &recorder;
        inputs.managed_roles = &managed;
        inputs.unmanaged_roles = &unmanaged;
        inputs.managed_order = managed_order;
        UserroleWriters writers;
        writers.write = [this](const CustomServerGroup& d, const CustomServerGroup& c,
                               std::int64_t server) -> DbOperation {
            const std::string what =
                fmt::format("write {}<-{}@{}", d.userrole.name, c.userrole.name, server);
            return [this, what] { ran.push_back(what); };
        };
        writers.remove = [this](const CustomServerGroup& d, std::int64_t server) -> DbOperation {
            const std::string what = fmt::format("remove {}@{}", d.userrole.name, server);
            return [this, what] { ran.push_back(what); };
        };
        writers.link_guid = [this](std::int64_t server, std::int64_t role,
                                   const std::optional<std::string>& guid) -> DbOperation {
            const std::string what =
                fmt::format("guid {}:{}={}", server, role, guid.value_or("null"));
            return [this, what] { ran.push_back(what); };
        };
        return UserroleSyncActionsGenerator(
            kGroup, kServer, mode == Mode::AutoResolveAndRemove, mode != Mode::ManuallyResolve,
            f.logger, owner_of(kGroup), inputs, writers, f.data.server_callback_queue);
    }
    std::vector<std::string> labels(Mode mode) {
        auto g = generator(mode);
        return SyncFixture::labels(g.get_userrole_sync_actions());
    }
};

TEST(UserroleSync, AManagedRoleWithoutUsersGetsOneMissingRecordOnlyInManualMode) {
    const auto role = managed_role(1, "Operators");
    for (Mode mode : {Mode::AutoResolve, Mode::AutoResolveAndRemove, Mode::ManuallyResolve}) {
        Harness h;
        h.manage(role);
        auto g = h.generator(mode);
        auto pairs = SyncFixture::pairs(g.get_userrole_sync_actions());
        if (mode != Mode::ManuallyResolve) {
            EXPECT_THAT(pairs, IsEmpty()) << "the role arrives with its first user";
            continue;
        }
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].label, "bulk create on server 3");

        // With the record in place, the next pass leaves it; once a user brings the role, the
        // record goes.
        Harness again;
        again.manage(role);
        again.inputs.records = {record(role, true, false)};
        EXPECT_THAT(again.labels(mode), IsEmpty());
        again.recorder.emplace(role.name, on_recorder(role));
        again.link(role);
        EXPECT_THAT(again.labels(mode),
                    ElementsAre("delete missing user role record of Operators"));
    }
}

TEST(UserroleSync, MissingRecordOfARoleNoLongerManagedIsDeleted) {
    Harness h;
    h.inputs.records = {record(managed_role(1, "Gone"), true, true)};
    EXPECT_THAT(h.labels(Mode::ManuallyResolve),
                ElementsAre("delete missing user role record of Gone"));
}

TEST(UserroleSync, LinkGuidAndFirstDevicePermissions) {
    const auto role = managed_role(1, "Operators");
    struct Case {
        const char* what;
        std::optional<bool> allow_all;
        bool permissions_known;
        std::optional<std::string> stored_guid;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"same guid", true, true, "g", {}},
        {"guid changed on the recorder", true, true, "old", {"guid 3:1=g"}},
        {"no link row yet", true, true, std::nullopt, {"guid 3:1=g"}},
        {"per-device role seen for the first time",
         std::nullopt,
         false,
         "old",
         {"write Operators<-Operators@3"}},
        {"per-device role with its permissions", std::nullopt, true, "g", {}},
    };
    for (const Case& c : cases) {
        Harness h;
        auto r = role;
        r.allowAll = c.allow_all;
        h.manage(r);
        if (!c.permissions_known) h.managed.at(r.name).permissions.clear();
        h.recorder.emplace(r.name, on_recorder(r));
        if (c.stored_guid) h.link(r, *c.stored_guid);
        auto g = h.generator(Mode::AutoResolve);
        for (auto& pair : SyncFixture::pairs(g.get_userrole_sync_actions()))
            std::get<DbAction>(pair.payload).operation();
        EXPECT_THAT(h.ran, ElementsAreArray(c.ran)) << c.what;
    }
}

// The first time a per-device role is seen its grants come from the recorder; pushing the
// managed copy (which has none yet) in the same pass would wipe them there.
TEST(UserroleSync, APerDeviceRoleSeenFirstIsReadNotPushed) {
    auto role = managed_role(1, "Operators");
    role.allowAll = std::nullopt;
    Harness h;
    h.manage(role);
    h.managed.at(role.name).permissions.clear();
    auto r = on_recorder(role);
    r.permission(kServer).devices = {{11, 1, 1}};
    h.recorder.emplace(role.name, r);
    h.inputs.role_users[role.name] = {"first"};
    EXPECT_THAT(h.labels(Mode::AutoResolve), ElementsAre("write user role Operators on server 3"));
}

TEST(UserroleSync, RolesTheSystemDoesNotManage) {
    const auto known = managed_role(7, "Visitors");
    struct Case {
        const char* what;
        Mode mode;
        bool on_recorder, recorded, differs;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"found, manual",
         Mode::ManuallyResolve,
         true,
         false,
         false,
         {"write Visitors<-Visitors@3"}},
        {"found, auto", Mode::AutoResolve, true, false, false, {"write Visitors<-Visitors@3"}},
        {"found, auto and remove: not recorded",
         Mode::AutoResolveAndRemove,
         true,
         false,
         false,
         {}},
        {"gone from the recorder", Mode::AutoResolve, false, true, false, {"remove Visitors@3"}},
        {"recorded and equal", Mode::ManuallyResolve, true, true, false, {}},
        {"recorded and changed",
         Mode::ManuallyResolve,
         true,
         true,
         true,
         {"write Visitors<-Visitors@3"}},
    };
    for (const Case& c : cases) {
        Harness h;
        auto stored = known;
        stored.group_id.reset();
        if (c.on_recorder) {
            auto r = on_recorder(stored);
            if (c.differs) r.userrole.Search = true;
            h.recorder.emplace(stored.name, r);
        }
        if (c.recorded) h.unmanaged.emplace(stored.name, CustomServerGroup(stored));
        auto g = h.generator(c.mode);
        for (auto& pair : SyncFixture::pairs(g.get_userrole_sync_actions()))
            std::get<DbAction>(pair.payload).operation();
        EXPECT_THAT(h.ran, ElementsAreArray(c.ran)) << c.what;
    }
}

TEST(UserroleSync, AnUnnamedRecorderRoleIsRecordedOnlyInManualMode) {
    for (Mode mode : {Mode::AutoResolve, Mode::ManuallyResolve}) {
        Harness h;
        h.recorder.emplace("", on_recorder(managed_role(2, "")));
        const auto labels = h.labels(mode);
        EXPECT_EQ(labels.size(), mode == Mode::ManuallyResolve ? 1u : 0u);
    }
}

// A managed role that differs on the recorder: pushed, recorded or left, by mode, foreign
// owner and record. P push, O ownership action before it, C new conflict record, D deletion
// of the record.
TEST(UserroleSync, ConflictsOfManagedRoles) {
    const auto role = managed_role(1, "Operators");
    enum class Rec { none, marked, unmarked, marked_bad_owner };
    struct Case {
        Mode mode;
        bool differs, foreign_owner;
        Rec rec;
        std::vector<std::string> expected;
    };
    using M = Mode;
    const std::vector<Case> cases = {
        {M::AutoResolve, true, false, Rec::none, {"P"}},
        {M::AutoResolveAndRemove, true, false, Rec::none, {"P"}},
        {M::ManuallyResolve, true, false, Rec::none, {"C"}},
        {M::ManuallyResolve, true, false, Rec::unmarked, {}},
        {M::ManuallyResolve, true, false, Rec::marked, {"P"}},
        {M::AutoResolve, true, true, Rec::none, {"C"}},
        // A foreign owner alone is no difference of the role: nothing to record or push.
        {M::AutoResolve, false, true, Rec::none, {}},
        {M::AutoResolve, false, true, Rec::unmarked, {"D"}},
        {M::AutoResolve, true, true, Rec::unmarked, {}},
        {M::AutoResolve, true, true, Rec::marked_bad_owner, {"O", "P"}},
        {M::ManuallyResolve, true, true, Rec::marked_bad_owner, {"O", "P"}},
        {M::AutoResolve, false, false, Rec::unmarked, {"D"}},
        {M::ManuallyResolve, false, false, Rec::marked, {"D"}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.manage(role);
        h.link(role);
        auto r = on_recorder(role);
        if (c.differs) r.userrole.Search = true;
        if (c.foreign_owner) r.owner = "other";
        h.recorder.emplace(role.name, r);
        h.inputs.role_users[role.name] = {"first", "second"};
        if (c.rec != Rec::none)
            h.inputs.records = {
                record(role, false, c.rec != Rec::unmarked, c.rec == Rec::marked_bad_owner)};
        std::vector<std::string> got;
        for (const auto& label : h.labels(c.mode)) {
            if (label == "push user role Operators through first on server 3")
                got.push_back("P");
            else if (label == "create user role conflict of Operators")
                got.push_back("C");
            else if (label == "delete user role conflict of Operators")
                got.push_back("D");
            else if (label.find("OwnershipAction") != std::string::npos)
                got.push_back("O");
            else
                got.push_back("?" + label);
        }
        EXPECT_THAT(got, ElementsAreArray(c.expected))
            << static_cast<int>(c.mode) << c.differs << c.foreign_owner << static_cast<int>(c.rec);
    }
}

TEST(UserroleSync, TheOwnershipActionOfAMarkedRecordFollowsTheMode) {
    const auto role = managed_role(1, "Operators");
    for (Mode mode : {Mode::AutoResolve, Mode::ManuallyResolve}) {
        Harness h;
        h.manage(role);
        h.link(role);
        auto r = on_recorder(role);
        r.userrole.Search = true;
        r.owner = "other";
        h.recorder.emplace(role.name, r);
        h.inputs.records = {record(role, false, true, true)};
        const auto labels = h.labels(mode);
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(labels.front(),
                  mode == Mode::AutoResolve
                      ? owner_of(kGroup) + " OwnershipAction.Take userrole Operators on server 3"
                      : "other OwnershipAction.Relinquish userrole Operators on server 3");
    }
}

TEST(UserroleSync, AManagedRoleWithRvwEqualsTheRecordersCopy) {
    auto role = managed_role(1, "Reviewers");
    role.Rvw = true;
    Harness h;
    h.manage(role);
    h.link(role);
    h.recorder.emplace(role.name, on_recorder(role));
    EXPECT_THAT(h.labels(Mode::AutoResolve), IsEmpty());
}

TEST(UserrolePushOutcome, SuccessDeletesTheRecordFailureRecordsOnce) {
    organization::CorruptUserRole saved;
    saved.id = 9;
    struct Case {
        std::optional<bool> result;
        bool with_record;
        std::vector<std::string> labels;
    };
    const std::string failed =
        "Failed to update user role on server: 3 user: ann user role: Operators as owner: G";
    const std::vector<Case> cases = {
        {true, true, {"delete user role conflict of Operators"}},
        {true, false, {}},
        {false, false, {failed, "create user role conflict of Operators"}},
        {std::nullopt, false, {failed, "create user role conflict of Operators"}},
        {false, true, {failed}},
    };
    for (const Case& c : cases) {
        auto labels = SyncFixture::labels(userrole_push_outcome(
            c.result, 3, "ann", "Operators", 1, "G",
            c.with_record ? std::optional<organization::CorruptUserRole>(saved) : std::nullopt));
        EXPECT_THAT(labels, ElementsAreArray(c.labels));
    }
}

TEST(UserrolePush, ARecorderNotConnectedGetsNoCallAndNoCallback) {
    SyncFixture f;
    auto pair = update_userrole_on_server(3, f.data.server_callback_queue, "ann", "Operators",
                                          CustomServerGroup(managed_role(1, "Operators")), "G",
                                          std::nullopt, nlohmann::json::object());
    ConnectionMap none;
    std::get<ServerAction>(pair.payload)(none);
    EXPECT_EQ(f.data.server_callback_queue->qsize(), 0u);
}

}  // namespace
}  // namespace kestrane::importerlibs::sync
