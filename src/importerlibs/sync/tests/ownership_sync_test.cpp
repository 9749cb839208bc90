// Who owns a recorder's user-management feature and its single users after a pass, as one
// decision table; and what the outcomes of the recorder calls yield.
#include <gmock/gmock.h>

#include "sync_fixture.hpp"

namespace kestrane::importerlibs::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::owner_of;
using testing::SyncFixture;

enum class Mode { AutoResolve, AutoResolveAndRemove, ManuallyResolve };
enum class Owner { none, group, foreign };
enum class Record { none, marked, unmarked };

struct Case {
    Mode mode;
    Owner owner;
    Record record;
    // TG take feature as the group, RG relinquish it as the group, RO relinquish it under the
    // foreign owner; C/D the batched creation/deletion of the conflict record; u+ take of the
    // free managed user, u- relinquish of the unmanaged user the group holds.
    std::vector<std::string> expected;
};

std::string code_of(const std::string& label) {
    const std::string g = owner_of(10);
    if (label == g + " OwnershipAction.Take feature 1 on server 3") return "TG";
    if (label == g + " OwnershipAction.Relinquish feature 1 on server 3") return "RG";
    if (label == "other OwnershipAction.Relinquish feature 1 on server 3") return "RO";
    if (label == "bulk create on server 3") return "C";
    if (label == "bulk delete on server 3") return "D";
    if (label == g + " OwnershipAction.Take user alice on server 3") return "u+";
    if (label == g + " OwnershipAction.Relinquish user bob on server 3") return "u-";
    return "?" + label;
}

TEST(OwnershipDecisions, FeatureAndItemsByModeOwnerAndRecord) {
    using M = Mode;
    using O = Owner;
    using R = Record;
    const std::vector<Case> cases = {
        {M::AutoResolveAndRemove, O::none, R::none, {"TG", "u-"}},
        {M::AutoResolveAndRemove, O::none, R::marked, {"TG", "D", "u-"}},
        {M::AutoResolveAndRemove, O::none, R::unmarked, {"TG", "D", "u-"}},
        {M::AutoResolveAndRemove, O::group, R::none, {"u-"}},
        {M::AutoResolveAndRemove, O::group, R::marked, {"D", "u-"}},
        {M::AutoResolveAndRemove, O::group, R::unmarked, {"D", "u-"}},
        {M::AutoResolveAndRemove, O::foreign, R::none, {"C"}},
        {M::AutoResolveAndRemove, O::foreign, R::marked, {"TG"}},
        {M::AutoResolveAndRemove, O::foreign, R::unmarked, {}},
        {M::AutoResolve, O::none, R::none, {"u+", "u-"}},
        {M::AutoResolve, O::none, R::marked, {"D", "u+", "u-"}},
        {M::AutoResolve, O::none, R::unmarked, {"D", "u+", "u-"}},
        {M::AutoResolve, O::group, R::none, {"RG", "u+", "u-"}},
        {M::AutoResolve, O::group, R::marked, {"RG", "D", "u+", "u-"}},
        {M::AutoResolve, O::group, R::unmarked, {"RG", "D", "u+", "u-"}},
        {M::AutoResolve, O::foreign, R::none, {"C"}},
        {M::AutoResolve, O::foreign, R::marked, {"RO"}},
        {M::AutoResolve, O::foreign, R::unmarked, {}},
        {M::ManuallyResolve, O::none, R::none, {"u-"}},
        {M::ManuallyResolve, O::none, R::marked, {"D", "u-"}},
        {M::ManuallyResolve, O::group, R::unmarked, {"RG", "D", "u-"}},
        {M::ManuallyResolve, O::foreign, R::none, {"C"}},
        {M::ManuallyResolve, O::foreign, R::marked, {"RO"}},
        {M::ManuallyResolve, O::foreign, R::unmarked, {}},
    };
    for (const Case& c : cases) {
        SyncFixture f;
        f.add_server(3);
        if (c.owner == O::group) f.set_feature_owner(3, owner_of(10));
        if (c.owner == O::foreign) f.set_feature_owner(3, "other");
        if (c.record != R::none) {
            ownership::CorruptFeatureOwnership failover;  // another feature's record: not ours
            failover.id = 1;
            failover.featureType_id = ownership::FAILOVER_FEATURE_ID;
            ownership::CorruptFeatureOwnership record;
            record.id = 2;
            record.server_id = 3;
            record.featureType_id = ownership::USER_MANAGEMENT_FEATURE_ID;
            if (c.record == R::marked) record.syncWithServer = framework::db::DateTime{};
            f.data.ownership.server_id_to_corrupt_ownership[3] = {failover, record};
        }
        f.add_recorder_user(3, "alice");              // managed and free
        f.add_recorder_user(3, "bob", owner_of(10));  // unmanaged, the group holds it
        f.add_recorder_user(3, "carol", "other");     // managed, another owner holds it
        f.add_recorder_user(3, "dan", owner_of(10));  // managed, the group holds it
        Group& group =
            f.add_group(10, {3}, c.mode == M::AutoResolveAndRemove, c.mode != M::ManuallyResolve);
        group.managed_users = {SyncFixture::person("alice"), SyncFixture::person("carol"),
                               SyncFixture::person("dan"), SyncFixture::person("erin")};
        // erin is managed but not on the recorder: passed over.

        std::vector<std::string> got;
        for (const auto& label : SyncFixture::labels(f.manager().run_sync(f.data)))
            got.push_back(code_of(label));
        // dan (managed, held by the group) is released in the modes that do not hold items.
        std::vector<std::string> expected;
        for (const auto& code : c.expected) {
            expected.push_back(code);
            if (code == "u-" && c.mode != M::AutoResolve) expected.push_back("dan-");
        }
        for (auto& code : got)
            if (code == "?" + owner_of(10) + " OwnershipAction.Relinquish user dan on server 3")
                code = "dan-";
        EXPECT_EQ(got, expected) << "mode " << static_cast<int>(c.mode) << " owner "
                                 << static_cast<int>(c.owner) << " record "
                                 << static_cast<int>(c.record);
    }
}

TEST(OwnershipDecisions, TheBatchedWritesNameTheRightRecord) {
    SyncFixture f;
    UserFeatureOwnershipSyncActionsGenerator fresh(10, 3, true, true, f.logger, owner_of(10),
                                                   std::nullopt, "other",
                                                   f.data.server_callback_queue);
    EXPECT_THAT(SyncFixture::labels(fresh.get_user_management_feature_ownership_actions()),
                ElementsAre("bulk create on server 3"));
    const auto made = fresh.create_corrupt_feature_owner_db_record();
    EXPECT_EQ(made.server_id, 3);
    EXPECT_EQ(made.featureType_id, ownership::USER_MANAGEMENT_FEATURE_ID);
    EXPECT_FALSE(made.syncWithServer.has_value());
    EXPECT_EQ(made.id, 0);

    // An owner read as an empty name is no owner.
    UserFeatureOwnershipSyncActionsGenerator blank(10, 3, true, true, f.logger, owner_of(10),
                                                   std::nullopt, "", f.data.server_callback_queue);
    EXPECT_THAT(SyncFixture::labels(blank.get_user_management_feature_ownership_actions()),
                ElementsAre(owner_of(10) + " OwnershipAction.Take feature 1 on server 3"));
}

TEST(OwnershipOutcomes, SuccessDeletesASavedRecordAndFailuresLogButMinusTwo) {
    ownership::CorruptFeatureOwnership saved;
    saved.id = 4;
    saved.server_id = 3;
    ownership::CorruptFeatureOwnership unsaved;
    struct Row {
        std::int32_t code;
        std::optional<ownership::CorruptFeatureOwnership> record;
        std::vector<std::string> labels;
    };
    const std::string g = owner_of(10);
    const std::vector<Row> rows = {
        {0, saved, {"delete feature conflict 4"}},
        {0, unsaved, {}},
        {0, std::nullopt, {}},
        {-2, saved, {}},
        {7,
         saved,
         {g + " failed to OwnershipAction.Take zqapi feature on server_id: 3 feature: 1 error: "
              "7"}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SyncFixture::labels(
                      feature_ownership_outcome(r.code, 3, g, OwnershipAction::Take, 1, r.record)),
                  r.labels)
            << r.code;

    organization::CorruptManagedServerUser user_row;
    user_row.id = 9;
    auto user = SyncFixture::pairs(user_ownership_outcome(
        0, 3, g, OwnershipAction::Relinquish, "alice", server::CorruptUserRow(user_row)));
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(std::get<DatabaseActionType>(std::get<DbAction>(user[0].payload).tag),
              DatabaseActionType::remove);
    EXPECT_THAT(SyncFixture::labels(
                    user_ownership_outcome(-1, 3, g, OwnershipAction::Relinquish, "alice", {})),
                ElementsAre(g + " failed to OwnershipAction.Relinquish zqapi user on server_id: "
                                "3 user_name: alice error: -1"));
    EXPECT_THAT(SyncFixture::labels(
                    userrole_ownership_outcome(-2, 3, g, OwnershipAction::Take, "Guards", {})),
                IsEmpty());
    EXPECT_THAT(SyncFixture::labels(
                    userrole_ownership_outcome(3, 3, g, OwnershipAction::Take, "Guards", {})),
                ElementsAre(g + " failed to OwnershipAction.Take zqapi userrole on server_id: 3 "
                                "userrole_name: Guards error: 3"));

    // A logged outcome writes its line through the logger the driver gives.
    SyncFixture f;
    auto line =
        SyncFixture::pairs(feature_ownership_outcome(7, 3, g, OwnershipAction::Take, 1, {}));
    ASSERT_EQ(line.size(), 1u);
    std::get<LogOperation>(line[0].payload)(f.logger);
    EXPECT_THAT(f.log_text(), HasSubstr("failed to OwnershipAction.Take zqapi feature"));
}

TEST(OwnershipOutcomes, ARecorderNotServedHereGetsNoCallAndPostsNothing) {
    auto queue = std::make_shared<CallbackQueue>();
    ConnectionMap connections;
    connections[3] = nullptr;
    for (auto pair :
         {get_feature_ownership_action(3, queue, "G", OwnershipAction::Take, 1),
          get_user_ownership_action(3, queue, "G", OwnershipAction::Take, "alice"),
          get_userrole_ownership_action(4, queue, "G", OwnershipAction::Relinquish, "Guards")}) {
        EXPECT_EQ(pair.target, ActionTarget::server);
        std::get<ServerAction>(pair.payload)(connections);
    }
    EXPECT_EQ(queue->qsize(), 0u);
}

}  // namespace
}  // namespace kestrane::importerlibs::sync
