// Rule records on real engines: table layout, display texts, soft delete and roll-off, protected
// condition types, validation and seeding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/db/history.hpp"
#include "rules/models.hpp"
#include "rules_fixture.hpp"

namespace kestrane::rules {
namespace {

using organization::EnterpriseUser;
using testing::RulesDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;

// Checks the rule records against a fully migrated database: first the tables and fixed rows, then
// the texts shown to a viewer, then what removal takes along, and last validation and seeding.
// Most tests build a rule for an owner, hang conditions and actions on it and link servers,
// groups, cameras or users to those. The owner matters beyond ownership, because display calls
// without an explicit viewer judge by what the owner may see. Two plain tests at the end need no
// database.
class RuleModelTest : public RulesDbTest {};

TEST_P(RuleModelTest, TablesAndLinkColumnsCarryTheirNames) {
    const auto schema = fdb::inspect_schema(d());
    // Compares only the start of a line, so column types that differ between engines do not
    // matter. An unknown table also gives false, so a negative check means something only beside a
    // positive one on the same table.
    auto has = [&](const std::string& table, const std::string& line_start) {
        auto it = schema.find(table);
        if (it == schema.end()) return false;
        for (const auto& line : it->second)
            if (line.rfind(line_start, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("rules_rule", "column owner_id"));
    EXPECT_TRUE(has("rules_rule", "column removalDate"));
    EXPECT_TRUE(has("rules_eventcondition", "column eventType_id"));
    EXPECT_TRUE(has("rules_eventcondition", "column condition_type_id"));
    EXPECT_TRUE(has("rules_eventcondition", "column duration_in_seconds"));
    EXPECT_TRUE(has("rules_eventcondition_type", "column is_duration_type"));
    EXPECT_TRUE(has("rules_eventcondition_group", "column group_id"));
    EXPECT_TRUE(has("rules_eventcondition_server", "column server_id"));
    EXPECT_TRUE(has("rules_eventcondition_camera", "column camera_id"));
    EXPECT_TRUE(has("rules_actionuser_slug", "column user_slug_id"));
    EXPECT_TRUE(has("rules_action", "column actionType_id"));
    EXPECT_TRUE(has("rules_action", "column batch"));
    EXPECT_FALSE(has("rules_action", "column additionalData"));
    EXPECT_TRUE(has("rules_actiontype", "column name"));

    // The history ends with the layout the records declare.
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"rules"}),
                ::testing::IsEmpty());

    // The fixed condition types come from the history.
    std::vector<std::string> types;
    // A plus marks a duration type and a minus the others, so "5+lasts for at least" checks id,
    // flag and name at once.
    for (auto& t : fdb::objects<EventConditionType>().order_by({"id"}).all())
        types.push_back(std::to_string(t.id) + (t.is_duration_type ? "+" : "-") + t.name);
    EXPECT_THAT(types, ::testing::ElementsAre(
                           "1-no operation", "2-starts", "3-stops", "4-starts or stops",
                           "5+lasts for at least", "6+lasted for at least",
                           "7+starts or stops with duration"));

    // One row per (condition, server) and per (user, action).
    auto owner = user("owner");
    auto r = rule(owner);
    auto c = condition(r, "14");
    auto s = server("srv");
    link_servers(c, {s});
    // The second link of the same pair must be refused by the database; the exception type is left
    // open because engines may differ.
    EXPECT_ANY_THROW(link_servers(c, {s}));
    auto a = action(r, SEND_EMAIL_ACTION_TYPE_ID, false, {owner.id});
    ActionUserSlug again;
    again.action_id = a.id;
    again.user_slug_id = owner.id;
    EXPECT_ANY_THROW(fdb::save(again));
}

// Works through null, empty, short and long event lists, then the flags and durations that choose
// the timing words.
TEST_P(RuleModelTest, ConditionDisplayTexts) {
    auto owner = user("owner");
    auto r = rule(owner);
    // Looked up by name, so the cases do not depend on the ids of the duration types.
    const auto lasts = EventConditionType::by_name(LASTS_FOR_AT_LEAST).id;
    const auto lasted = EventConditionType::by_name(LASTED_FOR_AT_LEAST).id;
    const auto with_duration = EventConditionType::by_name(STARTS_OR_STOPS_WITH_DURATION).id;
    struct Case {
        // Null and an empty text are separate cases, though both read "any event".
        std::optional<std::string> types;
        std::int64_t type_id;
        bool open, close;
        std::optional<std::int32_t> duration;
        std::string events, timing;
    };
    // Up to three events are named and four become "any of 4 events". Durations are given in
    // seconds: 300 reads as 5 minutes and 3600 as 1 hour.
    const std::vector<Case> cases = {
        {std::nullopt, 1, true, false, {}, "any event", "starts"},
        {"", 1, false, true, {}, "any event", "stops"},
        {"6,7,8,14", 1, true, true, {}, "any of 4 events", "starts or stops"},
        {"6", 1, false, false, {}, "video loss event", ""},
        {"6,8", lasted, false, false, 300, "video loss, camera disconnected events",
         "lasted for at least 5 minutes"},
        {"6,8,14", lasts, true, false, 3600, "video loss, camera disconnected, server "
                                             "disconnected events",
         "lasts for at least 1 hour"},
        // A duration type without a duration falls back to the flag words.
        {"14", lasts, true, false, 0, "server disconnected event", "starts"},
        {"14", lasts, false, true, {}, "server disconnected event", "stops"},
        {"14", with_duration, true, true, 60, "server disconnected event", ""},
        // An id that no event type has stands as its number.
        {"424242", 1, true, false, {}, "424242 event", "starts"},
    };
    for (const auto& k : cases) {
        auto c = condition(r, k.types, k.type_id, k.open, k.close, k.duration);
        EXPECT_EQ(c.display_event_type(), k.events) << k.types.value_or("null");
        EXPECT_EQ(c.display_starts_or_stops(), k.timing) << k.types.value_or("null");
    }
    // The preset list of a new condition: camera types first, without the noisy ones.
    const auto preset = EventCondition::DEFAULT_EVENT_ID_TUPLE();
    // Has to be an ASSERT, since the next check reads the first three elements and would run past
    // the end of a shorter list.
    ASSERT_GE(preset.size(), 4u);
    EXPECT_THAT(std::vector<std::int64_t>(preset.begin(), preset.begin() + 3),
                ::testing::ElementsAre(6, 8, 9997));
    EXPECT_THAT(preset, ::testing::Contains(14));
    for (std::int64_t noisy : {7, 9998, 9999}) EXPECT_THAT(preset, ::testing::Not(::testing::Contains(noisy)));

    auto c = condition(r, "6,6,14,9999");
    // Order and repeats are kept as written. The two lists below split the same ids by kind: 6, 6
    // and 9999 belong to cameras, 14 to servers.
    EXPECT_THAT(c.eventType_id_list(), ::testing::ElementsAre(6, 6, 14, 9999));
    EXPECT_THAT(c.event_camera_type_id_list(), ::testing::ElementsAre(6, 6, 9999));
    EXPECT_THAT(c.event_server_type_id_list(), ::testing::ElementsAre(14));
    // A null list gives no ids, not an error.
    EXPECT_EQ(condition(r, std::nullopt).eventType_id_list().size(), 0u);
}

// The viewer sits in East, so whatever hangs under West is linked but unavailable to him. Calls
// without a viewer use him as the rule's owner; admin in the root group sees both sides.
TEST_P(RuleModelTest, LinkedItemsShowWhatTheViewerMaySee) {
    auto root = fdb::objects<organization::EnterpriseGroup>().get("id", Value(std::int64_t{1}));
    auto east = group("East", root.id);
    auto west = group("West", root.id);
    auto viewer = user("viewer", east.id);
    auto r = rule(viewer);

    // No links: any.
    auto none = condition(r, "14");
    EXPECT_EQ(none.display_group(), "any group");
    EXPECT_EQ(none.display_server(), "any server");

    // Five servers the viewer sees and two outside his subtree: the count with two blanks
    // before the note.
    std::vector<server::Server> servers;
    // Positions matter further down: 0 to 4 are in East, 5 is w1 and 6 is w2.
    for (int i = 0; i < 5; ++i) servers.push_back(server("e" + std::to_string(i), east.id));
    servers.push_back(server("w1", west.id));
    servers.push_back(server("w2", west.id));
    auto many = condition(r, "14");
    link_servers(many, servers);
    // Five names are too many to list, so the text is "5 servers " followed by the note, which
    // brings its own leading blank. Passing false as the second argument leaves the note out.
    EXPECT_EQ(many.display_server(), "5 servers  (2 unavailable servers)");
    EXPECT_EQ(many.display_server(nullptr, false), "5 servers ");

    // Nothing available: the note alone with its leading blank, or nothing at all.
    auto hidden = condition(r, "14");
    link_servers(hidden, {servers[5], servers[6]});
    EXPECT_EQ(hidden.display_server(), " (2 unavailable servers)");
    // Without the note there is nothing to show, and that is reported as no value, not as an empty
    // text.
    EXPECT_EQ(hidden.display_server(nullptr, false), std::nullopt);
    // The root administrator's view reaches every server; a removed server is unavailable.
    auto admin = user("admin", root.id);
    EXPECT_EQ(hidden.display_server(&admin), "w1, w2");
    // This removes w1, so even the root administrator now gets only w2 by name.
    fdb::remove(servers[5]);
    EXPECT_EQ(hidden.display_server(&admin), "w2 (1 unavailable server)");

    // Four groups show as their count with a trailing blank, three by name.
    std::vector<organization::EnterpriseGroup> groups;
    for (const char* n : {"a", "b", "c", "d"}) groups.push_back(group(n, east.id));
    auto four = condition(r, "14");
    link_groups(four, groups);
    EXPECT_EQ(four.display_group(), "4 groups ");
    auto three = condition(r, "14");
    link_groups(three, {groups[0], groups[1], groups[2]});
    EXPECT_EQ(three.display_group(), "a, b, c");
    auto mixed = condition(r, "14");
    // One group within the viewer's subtree and one outside, so one name and a note for the other.
    link_groups(mixed, {groups[0], west});
    EXPECT_EQ(mixed.display_group(), "a (1 unavailable group)");

    // Cameras are described only for conditions on camera event types; a camera is available
    // while its recorder is live and in the viewer's subtree.
    auto cam_east = camera(servers[0], "door");
    // Placed on w2, because w1 has been removed by now and its cameras would be unavailable to
    // everyone.
    auto cam_west = camera(servers[6], "yard");
    auto server_only = condition(r, "14");
    link_cameras(server_only, {cam_east});
    // An empty text means cameras do not apply here, even though one is linked; "any camera" means
    // they apply without a restriction.
    EXPECT_EQ(server_only.display_camera(), "");
    auto untyped = condition(r, std::nullopt);
    link_cameras(untyped, {cam_east});
    EXPECT_EQ(untyped.display_camera(), "");
    EXPECT_EQ(condition(r, "6").display_camera(), "any camera");
    auto cams = condition(r, "6,14");
    link_cameras(cams, {cam_east, cam_west});
    EXPECT_EQ(cams.display_camera(), "door (1 unavailable camera)");
    EXPECT_EQ(cams.display_camera(&admin), "door, yard");
    // Only the recorder is removed. Its camera "door" becomes unavailable with it, while "yard" on
    // w2 stays visible.
    fdb::remove(servers[0]);
    EXPECT_EQ(cams.display_camera(&admin), "yard (1 unavailable camera)");
}

// The target text depends on the viewer and on the user list passed in, so both are varied against
// the same three targets.
TEST_P(RuleModelTest, ActionDisplayTextsAndTargets) {
    auto root = fdb::objects<organization::EnterpriseGroup>().get("id", Value(std::int64_t{1}));
    auto east = group("East", root.id);
    auto west = group("West", root.id);
    auto owner = user("owner", east.id);
    auto colleague = user("colleague", east.id);
    auto outsider = user("outsider", west.id);
    auto r = rule(owner);
    auto mail = action(r, SEND_EMAIL_ACTION_TYPE_ID, true, {owner.id, colleague.id, outsider.id});
    auto alert = action(r, ALERT_ACTION_TYPE_ID, false);
    EXPECT_EQ(mail.display_type(), "send email");
    EXPECT_EQ(mail.display_qualifier(), "in batch");
    EXPECT_EQ(mail.str(), "Action(rule=" + std::to_string(r.id) +
                              ", actionType='send email', batch=True)");
    // Changed in memory and not saved; the qualifier follows the record as it stands.
    mail.batch = false;
    EXPECT_EQ(mail.display_qualifier(), "immediately");
    EXPECT_EQ(alert.display_type(), "display alert");
    // An alert has no frequency, so its qualifier is empty even though batch is false.
    EXPECT_EQ(alert.display_qualifier(), "");
    EXPECT_EQ(alert.str(), "Action(rule=" + std::to_string(r.id) +
                               ", actionType='display alert', batch=False)");
    // Never stored, as no action type has id 9; the display must cope with an id it does not know.
    Action odd;
    odd.actionType_id = 9;
    EXPECT_EQ(odd.display_type(), "unknown");

    // Read before colleague is removed, so this list keeps showing him as live.
    auto live = fdb::nondeleted<EnterpriseUser>().order_by({"id"}).all();
    // The owner sees himself as "me"; the user outside his subtree is unavailable.
    EXPECT_EQ(mail.get_display_target(live), "me, colleague (1 unavailable user)");
    // The root administrator sees every target by name.
    auto admin = user("admin", root.id);
    // The word "me" is for the viewer, so with admin looking on the owner appears by name.
    EXPECT_EQ(mail.get_display_target(live, &admin, false), "owner, colleague, outsider");
    // A removed target is unavailable, also when a list of every user is passed.
    fdb::remove(colleague);
    // Read after the removal and including removed users, so colleague is in the list but marked
    // as removed. He and the outsider make up the two unavailable users.
    auto all = fdb::objects<EnterpriseUser>().order_by({"id"}).all();
    EXPECT_EQ(mail.get_display_target(all), "me (2 unavailable users)");
    // Targets missing from the live users are unavailable.
    EXPECT_EQ(mail.get_display_target({}, nullptr, false), std::nullopt);
}

// The first removal only sets a date and can be undone; removing a rule that already carries the
// date deletes it with its rows.
TEST_P(RuleModelTest, SoftDeleteUndoAndFinalDelete) {
    auto owner = user("owner");
    auto r = rule(owner);
    auto c = condition(r, "14");
    link_servers(c, {server("srv")});
    action(r, SEND_EMAIL_ACTION_TYPE_ID, false, {owner.id});

    fdb::remove(r);
    ASSERT_TRUE(r.removalDate.has_value());
    EXPECT_EQ(fdb::nondeleted<Rule>().count(), 0);
    EXPECT_EQ(fdb::deleted<Rule>().count(), 1);
    // A soft delete leaves the rows below the rule alone, which is what makes undelete complete.
    EXPECT_EQ(count("rules_eventcondition"), 1);
    fdb::undelete(r);
    EXPECT_EQ(fdb::nondeleted<Rule>().count(), 1);

    fdb::remove(r);
    // The date set by the line before is what makes this second call final.
    fdb::remove(r);
    EXPECT_EQ(fdb::objects<Rule>().count(), 0);
    // Covers both levels: conditions and actions, and the link rows beneath them.
    for (const char* t : {"rules_eventcondition", "rules_eventcondition_server", "rules_action",
                          "rules_actionuser_slug"})
        EXPECT_EQ(count(t), 0) << t;
}

// Three rules stand for the three outcomes: removed 40 days ago, removed an hour ago and not
// removed. With a cutoff of 30 days only the first one goes.
TEST_P(RuleModelTest, RollOffRemovesOldRemovedRulesWithTheirRows) {
    auto owner = user("owner");
    auto old_rule = rule(owner);
    auto c = condition(old_rule, "14");
    link_servers(c, {server("srv")});
    action(old_rule, SEND_EMAIL_ACTION_TYPE_ID, false, {owner.id});
    auto recent = rule(owner);
    condition(recent, "14");
    auto live = rule(owner);
    condition(live, "14");

    // Read once, so that the removal dates and the cutoff are measured from the same instant.
    const auto now = fdb::now();
    old_rule.removalDate = now - std::chrono::hours(24 * 40);
    fdb::save(old_rule);
    recent.removalDate = now - std::chrono::hours(1);
    fdb::save(recent);

    const auto drop_off = now - std::chrono::hours(24 * 30);
    // Expected to report 0 even though old_rule is past the cutoff; the removal is asked for by
    // the query built from the filter arguments.
    EXPECT_EQ(Rule::roll_off_data(drop_off), 0);
    // Passing true deletes for good; without it the rules would be up for another soft delete.
    fdb::QuerySet<Rule>().filter(Rule::get_roll_off_filter_args(drop_off)).remove(true);
    EXPECT_THAT(fdb::objects<Rule>().ids(), ::testing::UnorderedElementsAre(recent.id, live.id));
    // The two conditions left belong to recent and live.
    EXPECT_EQ(count("rules_eventcondition"), 2);
    EXPECT_EQ(count("rules_eventcondition_server"), 0);
    EXPECT_EQ(count("rules_action"), 0);
    EXPECT_EQ(count("rules_actionuser_slug"), 0);
}

// Passing true skips the soft delete. Removing the server or the target takes the link rows, while
// removing the owner takes the rule and, through it, the action.
TEST_P(RuleModelTest, RemovingLinkedRowsForGoodTakesTheirLinks) {
    auto owner = user("owner");
    auto target = user("target");
    auto r = rule(owner);
    auto s = server("srv");
    auto c = condition(r, "14");
    link_servers(c, {s});
    action(r, SEND_EMAIL_ACTION_TYPE_ID, false, {target.id});
    fdb::remove(s, true);
    EXPECT_EQ(count("rules_eventcondition_server"), 0);
    fdb::remove(target, true);
    EXPECT_EQ(count("rules_actionuser_slug"), 0);
    fdb::remove(owner, true);
    EXPECT_EQ(fdb::objects<Rule>().count(), 0);
    EXPECT_EQ(count("rules_action"), 0);
}

// A condition type that a condition points to cannot be removed, since the condition would lose
// its meaning; an unused one can, which takes the count from 7 to 6.
TEST_P(RuleModelTest, ConditionTypeInUseIsProtected) {
    auto r = rule(user("owner"));
    condition(r, "14", EventConditionType::by_name(STARTS).id, true);
    auto starts = EventConditionType::by_name(STARTS);
    EXPECT_THROW(fdb::remove(starts), fdb::ProtectedError);
    EXPECT_EQ(fdb::objects<EventConditionType>().count(), 7);
    auto stops = EventConditionType::by_name(STOPS);
    fdb::remove(stops);
    EXPECT_EQ(fdb::objects<EventConditionType>().count(), 6);
}

TEST_P(RuleModelTest, EventTypeListsAreDigitsSeparatedByCommas) {
    const auto& field = EventCondition::meta().field_or_throw("eventType_id");
    // A blank, a sign, a doubled, leading or trailing comma and a letter are each refused with the
    // same message. A valid text gives no value back.
    for (const char* bad : {"6, 7", "-1", "6,,7", "6,", ",6", "a"})
        EXPECT_EQ(field.check(Value(std::string(bad))), INVALID_EVENT_TYPE_IDS) << bad;
    for (const char* good : {"6", "6,7,9999"})
        EXPECT_EQ(field.check(Value(std::string(good))), std::nullopt) << good;
}

TEST_P(RuleModelTest, SeedingTwiceChangesNothingAndMovesTheSequence) {
    auto names = [] {
        std::vector<std::string> out;
        for (auto& t : fdb::objects<ActionType>().order_by({"id"}).all())
            out.push_back(std::to_string(t.id) + " " + t.name);
        return out;
    };
    run_initial_data(nullptr);
    EXPECT_THAT(names(), ::testing::ElementsAre("1 SendEmail", "2 Alert"));
    // An edited name is put back; rows that are not entries stay.
    fdb::QuerySet<ActionType>().filter("id", Value(std::int64_t{2})).update({{"name", Value("x")}});
    run_initial_data(nullptr);
    EXPECT_THAT(names(), ::testing::ElementsAre("1 SendEmail", "2 Alert"));
    // A new row gets an id past the seeded ones (the sequence moved on PostgreSQL).
    ActionType extra;
    // Longer than the column, so the saved name is cut to 384 characters instead of being refused.
    extra.name = std::string(400, 'n');
    fdb::save(extra);
    // Seeding writes explicit ids, which does not advance a PostgreSQL sequence by itself; an
    // unmoved one would hand out 1 again and collide.
    EXPECT_GT(extra.id, 2);
    EXPECT_EQ(fdb::objects<ActionType>().get("id", Value(extra.id)).name.size(), 384u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RuleModelTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

// Feeds the counts and names in directly, so the text rules are checked without an engine or a
// viewer.
TEST(RuleDisplay, ItemDisplayString) {
    struct Case {
        std::size_t total, available, unavailable;
        bool include;
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    // Three rules meet here: more than three available names turn into a count with a trailing
    // blank, the note starts with a blank of its own, and nothing available without a note gives
    // no value. With 7 in total, 5 available and 2 not, count and note together leave two blanks
    // between them.
    const std::vector<Case> cases = {
        {2, 2, 0, true, {"a", "b"}, "a, b"},
        {3, 1, 2, true, {"a"}, "a (2 unavailable servers)"},
        {1, 0, 1, true, {}, " (1 unavailable server)"},
        {1, 0, 1, false, {}, std::nullopt},
        {3, 1, 2, false, {"a"}, "a"},
        {4, 4, 0, true, {"a", "b", "c", "d"}, "4 servers "},
        {7, 5, 2, true, {"a", "b", "c", "d", "e"}, "5 servers  (2 unavailable servers)"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(get_rule_item_display_string(k.total, k.available, k.unavailable, k.include,
                                               "server", k.names),
                  k.expected);
}

// Compares the dumped text as a whole, so a change in key order counts as a difference just like a
// changed id or name.
TEST(RuleStaticData, PublishedTables) {
    EXPECT_EQ(static_data_json().dump(),
              R"({"ruleActionTypes":[{"id":1,"name":"SendEmail"},{"id":2,"name":"Alert"}],)"
              R"("ruleFrequencyTypes":[{"id":1,"name":"Immediately"},{"id":2,"name":"Batch"}]})");
}

}  // namespace
}  // namespace kestrane::rules
