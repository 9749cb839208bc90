// The conversion of the users' old notification lists into e-mail rules, on real engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules/legacy_email_settings.hpp"
#include "rules_fixture.hpp"

namespace kestrane::rules {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using organization::EnterpriseUser;

// Fills the four notification lists of a user, runs the converter and compares the rules it stored
// with a compact text per rule. The instant lists of cameras and servers merge into one rule and
// the batch lists into another, so a user ends up with at most two. Conversion empties the lists,
// which is what keeps a later run from making the same rules again. Signal handlers count the
// stored targets or force a failure, and are disconnected before the next step of the test.
class LegacyEmailSettingsTest : public testing::RulesDbTest {
  protected:
    // The two instant lists come first, then the two batch lists, with cameras before servers in
    // both pairs.
    void lists(const EnterpriseUser& u, std::vector<std::int64_t> camera,
               std::vector<std::int64_t> srv, std::vector<std::int64_t> camera_batch,
               std::vector<std::int64_t> srv_batch) {
        fdb::add_related(u, "cameraEventNotification", camera);
        fdb::add_related(u, "serverEventNotification", srv);
        fdb::add_related(u, "cameraEventBatchNotification", camera_batch);
        fdb::add_related(u, "serverEventBatchNotification", srv_batch);
    }
    // Sums the four lists, so 0 means the user is fully converted and an unchanged sum means
    // nothing was taken out.
    std::size_t entries(const EnterpriseUser& u) {
        std::size_t n = 0;
        for (const char* l : {"cameraEventNotification", "serverEventNotification",
                              "cameraEventBatchNotification", "serverEventBatchNotification"})
            n += fdb::related_ids(u, l).size();
        return n;
    }
    // "<event types>|<open><close>|<action type>|<batch>|<targets>" per rule of the user.
    std::vector<std::string> rules_of(const EnterpriseUser& u) {
        std::vector<std::string> out;
        for (const auto& r :
             fdb::objects<Rule>().filter("owner", Value(u.id)).order_by({"id"}).all()) {
            // The text also holds the condition type id and the number of linked groups, servers
            // and cameras. For example "6,7,12|o-|1|0|1|now|5" is events 6, 7 and 12, open only,
            // condition type 1, no links, action type 1, immediate, target user 5.
            std::string text;
            for (const auto& c : r.conditions().all())
                text += c.eventType_id.value_or("null") + "|" + (c.onOpen ? "o" : "-") +
                        (c.onClose ? "c" : "-") + "|" + std::to_string(c.condition_type_id) +
                        "|" + std::to_string(c.group_id_list().size() +
                                             c.server_id_list().size() +
                                             c.camera_id_list().size()) +
                        (c.duration_in_seconds ? "|timed" : "");
            for (const auto& a : r.actions().all()) {
                text += "|" + std::to_string(a.actionType_id) + (a.batch ? "|batch" : "|now");
                for (auto id : a.user_slug_ids()) text += "|" + std::to_string(id);
            }
            out.push_back(text);
        }
        return out;
    }
};

TEST_P(LegacyEmailSettingsTest, ListsBecomeRulesOnce) {
    auto instant = user("instant");
    lists(instant, {6, 7}, {12}, {}, {});
    auto all_four = user("all_four");
    lists(all_four, {8}, {14}, {6}, {13});
    auto nothing = user("nothing");
    auto removed = user("removed");
    lists(removed, {}, {}, {}, {14});
    // A first removal is a soft one, so the user's row and lists remain and are still converted.
    fdb::remove(removed);

    LegacyEmailSettingsToRules converter;
    EXPECT_THAT(converter.get_legacy_event_type_ids(all_four, LegacyEmailSettingsToRules::INSTANT),
                ::testing::ElementsAre(8, 14));
    EXPECT_THAT(converter.get_legacy_event_type_ids(all_four, LegacyEmailSettingsToRules::BATCH),
                ::testing::ElementsAre(6, 13));

    // Adding each rule's target is heard by the listeners of the link rows.
    int targets_added = 0;
    // The handler holds a reference to the local counter, so it has to be disconnected before the
    // test ends.
    const int conn = fdb::connect_post_save<ActionUserSlug>(
        [&](const ActionUserSlug&, bool created) { targets_added += created ? 1 : 0; });
    // With the action types gone for good, the converter has to put them back before an action can
    // point at one; the count of 2 below checks that.
    fdb::QuerySet<ActionType>().remove(true);
    // Counts rules, not users: one for instant, two for all_four, none for nothing and one for
    // removed.
    EXPECT_EQ(converter.migrate_emails(), 4);
    ActionUserSlug::meta().signals.post_save.disconnect(conn);
    EXPECT_EQ(targets_added, 4);
    EXPECT_EQ(fdb::objects<ActionType>().count(), 2);

    const auto id = [](const EnterpriseUser& u) { return std::to_string(u.id); };
    EXPECT_THAT(rules_of(instant), ::testing::ElementsAre("6,7,12|o-|1|0|1|now|" + id(instant)));
    EXPECT_THAT(rules_of(all_four),
                ::testing::ElementsAre("8,14|o-|1|0|1|now|" + id(all_four),
                                       "6,13|o-|1|0|1|batch|" + id(all_four)));
    EXPECT_THAT(rules_of(nothing), ::testing::IsEmpty());
    EXPECT_THAT(rules_of(removed), ::testing::ElementsAre("14|o-|1|0|1|batch|" + id(removed)));
    for (const auto& u : {instant, all_four, removed}) EXPECT_EQ(entries(u), 0u) << u.username;

    // A second run finds nothing to convert.
    clean(nullptr);
    // The first run emptied the lists, so the total stays at four.
    EXPECT_EQ(fdb::objects<Rule>().count(), 4);
}

// Each user is converted as a unit: a failure undoes that user's rules and list changes, keeps the
// users done before and ends the run.
TEST_P(LegacyEmailSettingsTest, FailedUserStaysUnchangedUntilTheNextRun) {
    auto first = user("first");
    lists(first, {6}, {}, {}, {});
    auto failing = user("failing");
    lists(failing, {6}, {14}, {8}, {});
    auto later = user("later");
    lists(later, {}, {14}, {}, {});

    // The batch rule of the failing user cannot be stored, after its instant rule was.
    const int conn = fdb::connect_pre_save<Action>([&](const Action& a) {
        // Fires for one user's batch action only. The instant rule is stored by then, so the test
        // proves that it is rolled back too.
        if (a.batch && fdb::objects<Rule>().get("id", Value(a.rule_id)).owner_id == failing.id)
            throw std::runtime_error("disk full");
    });
    LegacyEmailSettingsToRules converter;
    EXPECT_THROW(converter.migrate_emails(), std::runtime_error);
    // Left connected, the handler would make the second run fail in the same place.
    Action::meta().signals.pre_save.disconnect(conn);

    EXPECT_EQ(rules_of(first).size(), 1u);
    EXPECT_EQ(entries(first), 0u);
    EXPECT_THAT(rules_of(failing), ::testing::IsEmpty());
    // The three entries are 6, 14 and 8, the same as before the run.
    EXPECT_EQ(entries(failing), 3u);
    EXPECT_THAT(rules_of(later), ::testing::IsEmpty());
    EXPECT_EQ(entries(later), 1u);

    // Two rules for the failing user and one for the later one; the first user has empty lists and
    // adds nothing.
    EXPECT_EQ(converter.migrate_emails(), 3);
    EXPECT_EQ(rules_of(first).size(), 1u);
    EXPECT_EQ(rules_of(failing).size(), 2u);
    EXPECT_EQ(rules_of(later).size(), 1u);
    EXPECT_EQ(entries(failing) + entries(later), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, LegacyEmailSettingsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules
