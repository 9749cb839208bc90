// Building the decision tree from stored rules: reading the live rules, the expansion of
// "starts or stops with duration", the read-only copies, conditions that cannot be built, and
// the group, server and flag constraints end to end.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "rules/duration_keys.hpp"
#include "rules/rule_processor.hpp"
#include "rules_fixture.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The group hierarchy as the store holds it.
struct StoredGroups : GroupDescendantSource {
    // Every call reads the group from the store again, so the tree sees the hierarchy as it stands
    // when it is built.
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t g) const override {
        return fdb::objects<organization::EnterpriseGroup>()
            .get("id", Value(g))
            .get_descendant_ids();
    }
};

// The id of a fixed condition type.
std::int64_t type_id(const std::string& name) {
    return EventConditionType::by_name(name).id;
}

// Each test stores rules through the fixture helpers, builds a tree from them with build(), and
// then either compares its dump or walks it with an event to see which actions are reached.
class RuleProcessorTest : public RulesDbTest {
  protected:
    void SetUp() override {
        RulesDbTest::SetUp();
        if (!tdb_) return;
        owner_ = user("owner");
        // Group "two" holds group "seven"; "three" is beside it. Server "nine" lies in "seven",
        // "four" in "three".
        g2_ = group("two", organization::ROOT_GROUP_ID);
        g7_ = group("seven", g2_.id);
        g3_ = group("three", organization::ROOT_GROUP_ID);
        s9_ = server("nine", g7_.id);
        s4_ = server("four", g3_.id);
    }

    // An allowed-children cache of the servers made here (no cameras).
    std::shared_ptr<PlainAllowedChildrenCache> importer_cache() {
        // Servers are entered under their direct group only: "nine" under "seven" and "four" under
        // "three". Group "two" has no entry of its own, so a rule on "two" reaches "nine" only
        // through the descendants that StoredGroups supplies.
        auto c = std::make_shared<PlainAllowedChildrenCache>();
        c->groups = std::make_shared<StoredGroups>();
        for (const auto* s : {&s9_, &s4_}) c->group_servers[s->group_id].insert(s->id);
        return c;
    }

    NodePtr build(std::shared_ptr<const AllowedChildrenCache> cache,
                  const ConditionTreeFunction& fn = {}) {
        // The rules are read from the store on each call, so a test can save more rules and build
        // again. Without a function the full tree is built; a given one can leave levels out, as
        // the duration test does.
        auto rules = load_live_rules(std::move(cache));
        return BuildRuleProcessorTree(rules, fn);
    }

    std::shared_ptr<TestEvent> on(const server::Server& s, std::int64_t type, bool opening = true) {
        // The event carries the server's own group and no camera. Tests that need another group or
        // a camera call the event helper directly.
        return rules::testing::event(type, s.group_id, s.id, std::nullopt, opening);
    }
    static std::vector<std::int64_t> ids(const NodePtr& t, const std::shared_ptr<TestEvent>& e) {
        return walk(t, e).ids;
    }

    organization::EnterpriseUser owner_;
    organization::EnterpriseGroup g2_, g7_, g3_;
    server::Server s9_, s4_;
};

TEST_P(RuleProcessorTest, NoRulesNoConditionsOrNoActionsGiveTheEmptyTree) {
    // Nothing is stored yet at this point. The later build has two live rules, one without
    // conditions and one without actions, and must still come out empty. Null input also gives an
    // empty tree rather than a null pointer.
    EXPECT_TRUE(build(importer_cache())->is_empty());
    EXPECT_TRUE(BuildRuleProcessorTree(nullptr)->is_empty());
    EXPECT_TRUE(createTreeForRule(nullptr)->is_empty());
    Rule no_conditions = rule(owner_);
    action(no_conditions, ALERT_ACTION_TYPE_ID, false);
    Rule no_actions = rule(owner_);
    condition(no_actions, "6");
    EXPECT_TRUE(build(importer_cache())->is_empty());
}

TEST_P(RuleProcessorTest, StartsOrStopsWithDurationGivesBothKeysOnOnePath) {
    Rule r = rule(owner_);
    condition(r, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 60);
    Action a = action(r, ALERT_ACTION_TYPE_ID, false);
    NodePtr tree = build(importer_cache());
    // The keys come from Cantor pairing of 60 and 0: 60 * 61 / 2 = 1830 for one order, and 1830 +
    // 60 = 1890 for the other. Type 6 leads to a duration level with both keys, each holding the
    // action; "*" is the branch for other values and is empty here. Doubled braces are literal
    // ones for fmt.
    EXPECT_EQ(dump(tree), fmt::format("T{{6:D{{1830:[{0}:1830] 1890:[{0}:1890] *:-}} *:-}}", a.id));
    auto w = walk(tree, on(s9_, 6));
    EXPECT_THAT(w.ids, IsEmpty());
    // A walk that meets a duration level returns no action ids but one tracker, whose node lists
    // the times to wait on. The assertion must stop the test on any other number, because the node
    // is dereferenced next.
    ASSERT_EQ(w.trackers, 1);
    EXPECT_EQ(w.node->times(), (std::vector<std::int64_t>{1830, 1890}));
    EXPECT_EQ(walk(tree, on(s9_, 7)).trackers, 0);
    // The camera/server-only tree keeps both entries, without the duration level.
    NodePtr flat = build(importer_cache(), camera_and_server_only_condition_tree());
    EXPECT_EQ(dump(flat), fmt::format("T{{6:[{0}:1830,{0}:1890] *:-}}", a.id));
}

TEST_P(RuleProcessorTest, ExpandedCopiesAreReadAfreshAndCannotBeSaved) {
    Rule r = rule(owner_);
    auto c = condition(r, "6,7", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 60);
    link_servers(c, {s9_});
    // A change made in memory only is not carried over.
    ConditionLevels in_memory = condition_levels(c);
    // Both the duration and the server list are altered without saving. The expanded copies must
    // still show 60 seconds and server "nine", which proves that expansion goes back to the stored
    // row by its id.
    in_memory.duration_in_seconds = 5;
    in_memory.server_id_list.clear();
    auto expanded = expand_condition(in_memory);
    ASSERT_EQ(expanded.size(), 2u);
    EXPECT_EQ(expanded[0].condition_type, LASTS_FOR_AT_LEAST);
    EXPECT_EQ(expanded[1].condition_type, LASTED_FOR_AT_LEAST);
    for (const auto& e : expanded) {
        EXPECT_EQ(e.duration_in_seconds, 60);
        EXPECT_THAT(e.server_id_list, ElementsAre(s9_.id));
        EXPECT_THAT(e.eventType_id_list, ElementsAre(6, 7));
    }

    // The copy reports the target type in its record, while the row it was read from keeps the
    // combined type. The fresh read further down confirms that the refused save changed nothing.
    ReadOnlyEventCondition copy(c.id, LASTS_FOR_AT_LEAST);
    EXPECT_EQ(copy.record().condition_type_id, type_id(LASTS_FOR_AT_LEAST));
    // Stays empty if save() does not throw, so the comparison after the catch fails in that case
    // too.
    std::string refused;
    try {
        copy.save();
    } catch (const SaveNotAllowedError& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused, "Save is not allowed.");
    auto stored = fdb::objects<EventCondition>().get("id", Value(c.id));
    EXPECT_EQ(stored.condition_type_id, type_id(STARTS_OR_STOPS_WITH_DURATION));
    EXPECT_EQ(stored.duration_in_seconds, 60);

    // Every other type stands for itself.
    auto plain = condition_levels(condition(r, "6", type_id(STARTS), true));
    auto same = expand_condition(plain);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].condition_type, STARTS);
}

TEST_P(RuleProcessorTest, ExpansionErrorsCarryTheirTexts) {
    Rule r = rule(owner_);
    // Returns a fixed text when nothing is thrown, so a missing error shows up as a readable
    // mismatch.
    auto error_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    auto zero = condition(r, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 0);
    // No duration is given, so the column is null; the message then names 'null', where the
    // condition above names '0'.
    auto none = condition(r, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true);
    // The 30 seconds are valid, so the two errors that use this condition come from the target
    // type alone: STARTS is a known type without a duration form, while "lasts forever" is no type
    // at all.
    auto fine = condition(r, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 30);
    EXPECT_EQ(error_of([&] { ReadOnlyEventCondition(zero.id, LASTS_FOR_AT_LEAST); }),
              "Seconds '0' must be an integer greater than 0.");
    EXPECT_EQ(error_of([&] { ReadOnlyEventCondition(none.id, LASTS_FOR_AT_LEAST); }),
              "Seconds 'null' must be an integer greater than 0.");
    EXPECT_EQ(error_of([&] { ReadOnlyEventCondition(fine.id, STARTS); }),
              "Target duration condition type 'starts' is not supported.");
    EXPECT_EQ(error_of([&] { ReadOnlyEventCondition(fine.id, "lasts forever"); }),
              "Event condition type name 'lasts forever' could not be resolved.");
}

// A condition that cannot be built is left out with a warning; everything else still works.
TEST_P(RuleProcessorTest, UnbuildableConditionIsLeftOutAndOthersStillMatch) {
    Rule bad = rule(owner_);
    // Pairing 0 with this duration is refused by the Cantor step, so this condition fails when its
    // key is made. The next one fails earlier, on its zero seconds.
    auto too_long = condition(bad, "6", type_id(LASTED_FOR_AT_LEAST), false, false, 134217727);
    auto zero = condition(bad, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 0);
    // A third condition of the same rule that can be built. It shows that only the failing
    // conditions drop out, not their rule: the action is still reached through type 8.
    condition(bad, "8");
    Action bad_action = action(bad, ALERT_ACTION_TYPE_ID, false);
    Rule good = rule(owner_);
    condition(good, "6");
    Action good_action = action(good, SEND_EMAIL_ACTION_TYPE_ID, true);

    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = rules_logger();
    // The logger is shared, so the sink is attached only around the build. Removing the last sink
    // relies on nothing else being added in between.
    log->sinks().push_back(sink);
    NodePtr tree = build(importer_cache());
    log->sinks().pop_back();

    EXPECT_THAT(ids(tree, on(s9_, 6)), ElementsAre(good_action.id));
    EXPECT_THAT(ids(tree, on(s9_, 8)), ElementsAre(bad_action.id));
    // The condition with zero seconds leaves neither of its two halves behind, so type 6 starts no
    // duration tracking.
    EXPECT_EQ(walk(tree, on(s9_, 6)).trackers, 0);
    // The warnings follow the order in which the conditions were stored, and each one gives the
    // condition, its rule and the reason.
    EXPECT_THAT(rules_messages(sink->last_formatted()),
                ElementsAre(fmt::format("warning Condition {} of rule {} is left out of the rule "
                                        "tree: Cantor(0, 134217727) cannot be paired.",
                                        too_long.id, bad.id),
                            fmt::format("warning Condition {} of rule {} is left out of the rule "
                                        "tree: Seconds '0' must be an integer greater than 0.",
                                        zero.id, bad.id)));
}

TEST_P(RuleProcessorTest, GroupsServersAndFlagsFromTheStore) {
    Rule on_group = rule(owner_);
    // A condition without event types matches any type. Group "two" also covers "seven", so events
    // of server "nine" meet this rule.
    link_groups(condition(on_group, std::nullopt), {g2_});
    Action a_group = action(on_group, ALERT_ACTION_TYPE_ID, false);

    Rule inside = rule(owner_);
    auto c_inside = condition(inside, std::nullopt);
    link_groups(c_inside, {g2_});
    link_servers(c_inside, {s9_});
    Action a_inside = action(inside, ALERT_ACTION_TYPE_ID, false);

    Rule outside = rule(owner_);
    auto c_outside = condition(outside, std::nullopt);
    link_groups(c_outside, {g3_});
    // Server "nine" does not lie in group "three". With the filled cache this pairing is cut from
    // the tree, so the action is missing from all the results until the build with an empty cache.
    link_servers(c_outside, {s9_});
    Action a_outside = action(outside, ALERT_ACTION_TYPE_ID, false);

    Rule closing = rule(owner_);
    // Only the closing flag is set, so type 14 reaches this action when the event closes and not
    // when it opens. It has no group or server, so it applies to "four" as well as to "nine".
    condition(closing, "14", type_id(STOPS), false, true);
    Action a_closing = action(closing, ALERT_ACTION_TYPE_ID, false);

    // A removed rule takes no part.
    Rule removed = rule(owner_);
    condition(removed, std::nullopt);
    action(removed, ALERT_ACTION_TYPE_ID, false);
    fdb::remove(removed);

    NodePtr tree = build(importer_cache());
    EXPECT_THAT(ids(tree, on(s9_, 6)), ElementsAre(a_group.id, a_inside.id));
    EXPECT_THAT(ids(tree, on(s4_, 6)), IsEmpty());
    EXPECT_THAT(ids(tree, on(s9_, 14, true)), ElementsAre(a_group.id, a_inside.id));
    EXPECT_THAT(ids(tree, on(s9_, 14, false)), ElementsAre(a_group.id, a_inside.id, a_closing.id));
    EXPECT_THAT(ids(tree, on(s4_, 14, false)), ElementsAre(a_closing.id));

    // An importer that holds no servers cuts nothing: server "nine" applies under group
    // "three" as well.
    auto empty = std::make_shared<PlainAllowedChildrenCache>();
    empty->groups = std::make_shared<StoredGroups>();
    NodePtr uncut = build(empty);
    // The event names group "three" together with server "nine", a pair that the stored hierarchy
    // does not contain, to reach the branch that was cut before.
    EXPECT_THAT(ids(uncut, rules::testing::event(6, g3_.id, s9_.id)), ElementsAre(a_outside.id));
    EXPECT_THAT(ids(uncut, on(s9_, 6)), ElementsAre(a_group.id, a_inside.id));
}

// Camera links read from the store: under a server event type the camera level is left out;
// a condition with cameras and no types meets only events of those cameras.
TEST_P(RuleProcessorTest, CameraLinksFromTheStore) {
    camera::Camera c1 = camera(s9_, "one"), c2 = camera(s9_, "two");
    Rule typed = rule(owner_);
    // Type 14 is the server event type here and type 6 is not. The camera link therefore narrows
    // type 6 to camera "one", while under type 14 the action is reached for either camera and for
    // none.
    link_cameras(condition(typed, "6,14"), {c1});
    Action a_typed = action(typed, ALERT_ACTION_TYPE_ID, false);
    Rule untyped = rule(owner_);
    link_cameras(condition(untyped, std::nullopt), {c2});
    Action a_untyped = action(untyped, ALERT_ACTION_TYPE_ID, false);

    auto cache = importer_cache();
    for (const auto* c : {&c1, &c2}) {
        // The shared helper enters no cameras, so both are added here, under their server and
        // under its group.
        cache->server_cameras[s9_.id].insert(c->id);
        cache->group_cameras[s9_.group_id].insert(c->id);
    }
    NodePtr tree = build(cache);
    struct Case {
        std::int64_t type;
        std::optional<std::int64_t> camera;
        std::vector<std::int64_t> ids;
    };
    // Type 14 with camera "two" meets both rules: the typed one ignores the camera, and the
    // untyped one is linked to it. Without a camera only the typed rule remains. Type 7 is not in
    // the typed list, so it reaches only the untyped rule, and only with camera "two".
    for (const auto& c : std::vector<Case>{
             {6, c1.id, {a_typed.id}},
             {6, c2.id, {a_untyped.id}},
             {6, std::nullopt, {}},
             {14, c1.id, {a_typed.id}},
             {14, c2.id, {a_typed.id, a_untyped.id}},
             {14, std::nullopt, {a_typed.id}},
             {7, c1.id, {}},
             {7, c2.id, {a_untyped.id}},
         })
        EXPECT_EQ(ids(tree, rules::testing::event(c.type, s9_.group_id, s9_.id, c.camera)), c.ids)
            << "type " << c.type << " camera " << c.camera.value_or(0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RuleProcessorTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules::testing
