// The rule actions of failed inspections on real engines: which rules count, which users get
// alerts and e-mail rows for which recorders, the batch window, and maps read again per build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_inspection/rule_actions.hpp"
#include "email_fixture.hpp"

namespace kestrane::camera_inspection {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using rules::ALERT_ACTION_TYPE_ID;
using rules::SEND_EMAIL_ACTION_TYPE_ID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Under the root stand the groups G and H, and "G below" stands under G. Each of the three holds
// one recorder with one camera. The user ann belongs to the root, gus to G and hal to H, so the
// expected alerts follow from the tree: ann can see all three recorders, gus those of G and "G
// below", hal only the one in H.
class InspectionRules : public zqemail::testing::EmailDbTest {
  protected:
    void SetUp() override {
        EmailDbTest::SetUp();
        // Without a test database nothing below could be stored, and processor_ stays null.
        if (!tdb_) return;
        g_ = group("G", organization::ROOT_GROUP_ID);
        below_ = group("G below", g_.id);
        h_ = group("H", organization::ROOT_GROUP_ID);
        in_g_ = streaming("in G", g_.id);
        in_below_ = streaming("below G", below_.id);
        in_h_ = streaming("in H", h_.id);
        cam_g_ = camera(in_g_, "cam G");
        cam_below_ = camera(in_below_, "cam below");
        cam_h_ = camera(in_h_, "cam H");
        ann_ = member("ann", organization::ROOT_GROUP_ID);
        gus_ = member("gus", g_.id);
        hal_ = member("hal", h_.id);
        // 10:37:42 lies inside a quarter hour and on neither of its edges, so the batch test can
        // tell a rounded start from the time itself.
        clock_.set(zqemail::testing::at(0, 10, 37, 42));
        // The processor reads its time through clock_, which is declared before it and so is
        // destroyed after it.
        processor_ = std::make_unique<InspectionRuleProcessor>(nullptr, d(), clock_.fn());
    }

    server::Server streaming(const std::string& name, std::int64_t group_id) {
        auto s = server(name, group_id);
        s.liveStreaming = true;
        s.save();
        return s;
    }
    // The group is changed on the object and then saved, because the processor works from the
    // stored users and not from these copies.
    organization::EnterpriseUser member(const std::string& name, std::int64_t group_id) {
        auto u = user(name);
        u.group_id = group_id;
        fdb::save(u);
        return u;
    }
    // Builds the failure from the stored recorder and not from the fixture's copy, so its group is
    // the one the database holds. The comparison result is the same for every camera.
    InspectionFailure failure(const camera::Camera& c) {
        const auto s = fdb::objects<server::Server>().get("id", Value(c.server_id));
        return {c.id, s.id, s.group_id, {false, "Blocked lens"}};
    }
    // A rule with one condition of these types on these groups, and one action for the users.
    rules::Rule inspection_rule(const std::string& types,
                                const std::vector<organization::EnterpriseGroup>& groups,
                                std::int64_t action_type,
                                const std::vector<organization::EnterpriseUser>& users,
                                bool batch = false) {
        // The rule comes first because the condition and the action are both attached to it. An
        // empty group list links no group, and the tests expect such a condition to apply to
        // recorders in G and below it alike.
        auto r = rule(owner_);
        link_groups(condition(r, types), groups);
        std::vector<std::int64_t> ids;
        for (const auto& u : users) ids.push_back(u.id);
        action(r, action_type, batch, ids);
        return r;
    }
    // All failures go to the processor in one call and in the order of the cameras given, which is
    // the order the expected events and alerts rely on.
    void run(const std::vector<camera::Camera>& cameras) {
        std::vector<InspectionFailure> failures;
        for (const auto& c : cameras) failures.push_back(failure(c));
        processor_->perform_rule_actions(failures);
    }
    // "<camera name> <user name>" of every alert.
    std::vector<std::string> alerts() {
        // An alert names no camera itself: the way leads from the alert to its event and from
        // there to the camera. Ordering by id gives the order in which the alerts were saved.
        std::vector<std::string> out;
        for (const auto& a : fdb::objects<camera::CameraAlert>().order_by({"id"}).all()) {
            const auto e = fdb::objects<camera::CameraEvent>().get("id", Value(a.event_id));
            out.push_back(
                fdb::objects<camera::Camera>().get("id", Value(e.camera_id)).name + " " +
                fdb::objects<organization::EnterpriseUser>().get("id", Value(a.user_id)).username);
        }
        return out;
    }
    // One text per event, as "cam G 9997 open"; an event counts as open while it has no end time.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : fdb::objects<camera::CameraEvent>().order_by({"id"}).all())
            out.push_back(fdb::objects<camera::Camera>().get("id", Value(e.camera_id)).name + " " +
                          std::to_string(e.cameraEventType_id) + (e.endTime ? " ended" : " open"));
        return out;
    }

    zqemail::testing::FakeClock clock_;
    std::unique_ptr<InspectionRuleProcessor> processor_;
    organization::EnterpriseGroup g_, below_, h_;
    server::Server in_g_, in_below_, in_h_;
    camera::Camera cam_g_, cam_below_, cam_h_;
    organization::EnterpriseUser ann_, gus_, hal_;
};

TEST_P(InspectionRules, AConditionOnAGroupActsForItsSubtreeAndUsersWhoSeeTheRecorder) {
    // The types are a comma-separated list, and 9997 is the one that failed inspections are stored
    // under.
    inspection_rule("6,9997", {g_}, ALERT_ACTION_TYPE_ID, {ann_, gus_, hal_});
    processor_->build_rule_tree();
    ASSERT_TRUE(processor_->has_tree());
    run({cam_below_, cam_h_, cam_g_});
    // Every failure saves its open event; only G's subtree raises the rule's actions, and only
    // for users whose group holds the recorder.
    EXPECT_THAT(events(), ElementsAre("cam below 9997 open", "cam H 9997 open", "cam G 9997 open"));
    // hal is named by the action but gets nothing, as his group H holds neither recorder. cam H
    // lies outside G, so even ann, who could see it, gets no alert for it.
    EXPECT_THAT(alerts(), ElementsAre("cam below ann", "cam below gus", "cam G ann", "cam G gus"));
}

TEST_P(InspectionRules, EveryConditionOfAnInspectionRuleCountsForFailedInspections) {
    auto r = rule(owner_);
    link_groups(condition(r, "9997"), {g_});
    // This condition names only type 6 and the recorder in H. It still produces the alert for cam
    // H, because the other condition has already made the rule an inspection rule.
    link_servers(condition(r, "6"), {in_h_});
    action(r, ALERT_ACTION_TYPE_ID, false, {ann_.id});
    // A condition on any event type does not make a rule an inspection rule.
    inspection_rule("", {}, ALERT_ACTION_TYPE_ID, {gus_});
    // "19997" contains the digits 9997 but is another type. A plain text search would take it for
    // a match, and hal, who can see the recorder in H, would show up among the alerts.
    inspection_rule("19997", {}, ALERT_ACTION_TYPE_ID, {hal_});
    processor_->build_rule_tree();
    run({cam_h_, cam_g_});
    EXPECT_THAT(alerts(), ElementsAre("cam H ann", "cam G ann"));
}

TEST_P(InspectionRules, OneAlertPerUserAndKeyHoweverManyRulesAskForIt) {
    inspection_rule("9997", {g_}, ALERT_ACTION_TYPE_ID, {gus_});
    inspection_rule("9997", {}, ALERT_ACTION_TYPE_ID, {gus_, ann_});
    processor_->build_rule_tree();
    run({cam_g_, cam_g_});
    // The camera fails twice in one run, and each failure is alerted on its own. For each of them
    // gus is asked for by both rules but gets one alert, from the first; the second rule adds only
    // ann.
    EXPECT_THAT(alerts(), ElementsAre("cam G gus", "cam G ann", "cam G gus", "cam G ann"));
}

TEST_P(InspectionRules, EmailsGoToTheQueueInstanceRowsAndQuarterHourBatchRows) {
    // The two rules differ in user and in the batch flag, so the rows of the batch table must all
    // be for gus and those of the instance table for ann.
    inspection_rule("9997", {}, SEND_EMAIL_ACTION_TYPE_ID, {gus_}, true);
    const auto instant = inspection_rule("9997", {}, SEND_EMAIL_ACTION_TYPE_ID, {ann_});
    processor_->build_rule_tree();
    run({cam_g_, cam_below_});

    const auto batches = fdb::objects<zqemail::EventBatchEmail>().order_by({"id"}).all();
    ASSERT_EQ(batches.size(), 2u);  // one row per failure, never merged
    for (const auto& b : batches) {
        // 10:37:42 is cut down to the quarter hour it lies in, 10:30, and the window ends fifteen
        // minutes later.
        EXPECT_EQ(b.batchStartTime, zqemail::testing::at(0, 10, 30));
        EXPECT_EQ(b.batchEndTime, zqemail::testing::at(0, 10, 45));
        EXPECT_EQ(b.toUser_id, gus_.id);
        EXPECT_EQ(b.count, 1);
        EXPECT_EQ(b.importer_id, 0);
        EXPECT_EQ(b.eventType_id, 9997);
        EXPECT_EQ(b.template_id, 1);
        EXPECT_EQ(b.emailServer_id, 1);
        EXPECT_TRUE(b.loggedForOpen);
        EXPECT_FALSE(b.toAddress);
    }
    // The rows were read in id order, so the first belongs to the first camera of the run and the
    // second to the recorder in "G below".
    EXPECT_EQ(batches[0].camera_id, cam_g_.id);
    EXPECT_EQ(batches[1].server_id, in_below_.id);

    const auto instances = fdb::objects<zqemail::EventEmail>().order_by({"id"}).all();
    // Two failures times one user; the assertion also guards the index below.
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].rule_id, instant.id);
    EXPECT_EQ(instances[0].toUser_id, ann_.id);
    EXPECT_EQ(instances[0].camera_id, cam_g_.id);
    // Both times equal the fake clock's, which holds only while nothing moves the clock between
    // run() and this check.
    EXPECT_EQ(instances[0].eventStartTime, clock_.now());
    EXPECT_EQ(instances[0].eventReceivedTime, clock_.now());
    EXPECT_FALSE(instances[0].eventEndTime);
    EXPECT_EQ(instances[0].count, 1);
    EXPECT_EQ(instances[0].eventType_id, 9997);

    // The window boundaries themselves.
    for (auto [h, m, s, start_m] : std::vector<std::array<int, 4>>{
             {10, 30, 0, 30}, {10, 44, 59, 30}, {10, 45, 0, 45}, {23, 59, 59, 45}})
        EXPECT_EQ(
            batch_window_start(zqemail::testing::at(1, h, m, s) + std::chrono::milliseconds(5)),
            zqemail::testing::at(1, h, start_m))
            << h << ":" << m << ":" << s;
}

TEST_P(InspectionRules, ARemovedUserGetsNothingAndTheOthersStillDo) {
    inspection_rule("9997", {}, ALERT_ACTION_TYPE_ID, {ann_, gus_});
    inspection_rule("9997", {}, SEND_EMAIL_ACTION_TYPE_ID, {ann_, gus_});
    // The user goes after both rules were stored and before the tree is built, so the build has to
    // cope with actions that were set up for him.
    fdb::remove(gus_);
    processor_->build_rule_tree();
    run({cam_g_});
    EXPECT_THAT(alerts(), ElementsAre("cam G ann"));
    const auto mails = fdb::objects<zqemail::EventEmail>().all();
    // One failure and two users named by the action leave a single row, the one for ann.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].toUser_id, ann_.id);
}

TEST_P(InspectionRules, WithoutAnInspectionRuleAFailureLeavesNoTrace) {
    inspection_rule("6", {}, ALERT_ACTION_TYPE_ID, {ann_});
    processor_->build_rule_tree();
    EXPECT_FALSE(processor_->has_tree());
    // Running without a tree is allowed and does nothing: not even the event is saved, unlike a
    // failure outside a rule's groups.
    run({cam_g_});
    EXPECT_THAT(events(), IsEmpty());

    // The last inspection rule removed: the next build has no tree either.
    auto r = inspection_rule("9997", {}, ALERT_ACTION_TYPE_ID, {ann_});
    processor_->build_rule_tree();
    run({cam_g_});
    // Shows that the same failure does leave an event once an inspection rule exists, so the empty
    // list above was no accident.
    EXPECT_EQ(events().size(), 1u);
    fdb::remove(r);
    processor_->build_rule_tree();
    // The build must drop the earlier tree and not keep it when it finds no rule; the unchanged
    // counts below confirm that nothing acts on the old one.
    EXPECT_FALSE(processor_->has_tree());
    run({cam_g_});
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_P(InspectionRules, UsersAndRecordersAddedLaterAreKnownToTheNextBuild) {
    auto r = rule(owner_);
    condition(r, "9997");
    auto a = action(r, ALERT_ACTION_TYPE_ID, false, {ann_.id});
    processor_->build_rule_tree();
    run({cam_g_});

    auto late = member("late", g_.id);
    // The new user is added to the existing action by saving the link row directly, so the rule
    // itself stays as the first build saw it.
    rules::ActionUserSlug link;
    link.action_id = a.id;
    link.user_slug_id = late.id;
    fdb::save(link);
    auto newer = streaming("newer", g_.id);
    auto cam_new = camera(newer, "cam new");
    // The user, the link and the recorder are all newer than the first build. If this one reused
    // any map from then, an alert for "cam new" would be missing.
    processor_->build_rule_tree();
    run({cam_new});
    // The first text comes from the run before the additions. The order between ann and late is
    // left open.
    EXPECT_THAT(alerts(), UnorderedElementsAre("cam G ann", "cam new ann", "cam new late"));
}

// Runs every test of the fixture once on each engine in the list, with the engine's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, InspectionRules, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera_inspection
