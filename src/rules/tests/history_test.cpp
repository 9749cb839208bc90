// The rules schema history on real engines: forwards from a database of the older layout, every
// data step both ways, and the steps that refuse what they cannot convert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules/models.hpp"
#include "rules_fixture.hpp"

namespace kestrane::rules {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// Moves a database to a named step of the rules history, plants rows in that step's columns,
// migrates on and checks what the data steps made of them. The old_ helpers write rows through a
// migration context that knows the older columns, and targets, condition_state and text_of read
// the results back. Order matters: the old_ helpers fit the tables as 0003 leaves them, while
// condition_state needs the condition type table that comes later. A step that throws must leave
// neither its record nor its schema change behind.
class RulesHistoryTest : public testing::RulesDbTest {
  protected:
    // Set in the constructor so that it is in place before the fixture's SetUp runs; the tests
    // then choose their own starting step with migrate_to.
    RulesHistoryTest() { migrate_rules_ = false; }

    // Built anew for each use, so no executor is carried across a change of the schema.
    fdb::MigrationExecutor executor() { return fdb::MigrationExecutor(d(), registry_, nullptr); }
    void migrate_to(const std::string& step) {
        auto ex = executor();
        ex.migrate({{"rules", step}});
    }
    bool applied(const std::string& step) {
        auto ex = executor();
        return ex.applied().count({"rules", step}) > 0;
    }

    // Inserts a row with the given columns, as the layout of the steps up to 0003 has them;
    // returns its id.
    std::int64_t insert(const std::string& table, const fdb::Row& values) {
        fdb::MigrationContext ctx(d(), nullptr);
        auto ex = executor();
        // The state before 0004 is the layout that 0003 leaves, with columns such as
        // additionalData that the current records no longer declare. The context gets only a
        // pointer to it, so the local must live until the insert is done.
        const fdb::ProjectState st =
            ex.state_before(*registry_.find("rules", "0004_add_duration_operations"));
        ctx.set_state(&st);
        ctx.insert(table, values);
        // The highest id is the new row's as long as ids ascend and nothing else writes to the
        // table. A row inserted with its own id counts too, provided no higher id is present.
        return fdb::value_to_int(
            d().query("SELECT MAX(" + q("id") + ") FROM " + q(table)).at(0).at(0));
    }
    std::int64_t old_rule(std::int64_t owner) {
        return insert("rules_rule", {{"owner_id", Value(owner)}});
    }
    // The row points at action type 1, so a test puts that row into rules_actiontype before it
    // calls this.
    std::int64_t old_action(std::int64_t rule, const std::string& data) {
        return insert("rules_action", {{"rule_id", Value(rule)},
                                       {"actionType_id", Value(std::int64_t{1})},
                                       {"additionalData", Value(data)}});
    }
    // A missing duration is stored as NULL, which the conversion tells apart from a stored 0.
    std::int64_t old_condition(std::int64_t rule, bool open, bool close,
                               std::optional<std::int64_t> duration) {
        return insert("rules_eventcondition",
                      {{"rule_id", Value(rule)},
                       {"eventType_id", Value(std::string("14"))},
                       {"onOpen", Value(open)},
                       {"onClose", Value(close)},
                       {"duration_in_seconds", duration ? Value(*duration) : Value()}});
    }
    // Ordered by user id and without DISTINCT, so a comparison by position works and a link stored
    // twice would show up.
    std::vector<std::int64_t> targets(std::int64_t action) {
        std::vector<std::int64_t> out;
        for (auto& r : d().query("SELECT " + q("user_slug_id") + " FROM " +
                                     q("rules_actionuser_slug") + " WHERE " + q("action_id") +
                                     " = :p1 ORDER BY " + q("user_slug_id"),
                                 {Value(action)}))
            out.push_back(fdb::value_to_int(r[0]));
        return out;
    }
    // (type name, onOpen, onClose, duration) of a condition.
    std::string condition_state(std::int64_t id) {
        // Goes through the current record class and its condition type, so it works from 0006 on
        // but not at 0003, where the type table does not exist.
        auto c = fdb::objects<EventCondition>().filter("id", Value(id)).first();
        if (!c) return "gone";
        // Tests whether a duration is present, not whether it is above zero: an open condition
        // with 0 seconds reads "starts open 0".
        return c->condition_type().name + (c->onOpen ? " open" : "") +
               (c->onClose ? " close" : "") +
               (c->duration_in_seconds ? " " + std::to_string(*c->duration_in_seconds) : "");
    }
    // Plain SQL, because additionalData is not a field of the current Action record. A missing row
    // makes at(0) throw instead of giving an empty text.
    std::string text_of(const std::string& table, const std::string& column, std::int64_t id) {
        return fdb::to_text(d().query("SELECT " + q(column) + " FROM " + q(table) + " WHERE " +
                                          q("id") + " = :p1",
                                      {Value(id)})
                                .at(0)
                                .at(0));
    }
};

// One set of rows goes from 0003 to the newest step, back to 0006, back to 0003 and forwards
// again, so each leg starts from what the one before left. The last part takes the schema to
// nothing and back.
TEST_P(RulesHistoryTest, OlderLayoutForwardsAndBackAgain) {
    migrate_to("0003_auto_20190612_1123");
    insert("rules_actiontype", {{"id", Value(std::int64_t{1})}, {"name", Value("SendEmail")}});
    auto alice = user("alice");
    auto bob = user("bob");
    auto srv = server("srv");

    // Rule A: {"batch": false} stays immediate; its target exists.
    const auto rule_a = old_rule(alice.id);
    // Here user_id is a bare number, not a list; it must still give exactly one link, to bob.
    const auto action_a = old_action(
        rule_a, R"({"batch": false, "user_id": )" + std::to_string(bob.id) + "}");
    // Open with 60 seconds is expected to become "lasts for at least".
    const auto timed = old_condition(rule_a, true, false, 60);
    const auto both = old_condition(rule_a, true, true, std::nullopt);
    // Rule B: text that does not parse leaves no target, so 0006 drops the rule and its rows.
    const auto rule_b = old_rule(alice.id);
    old_action(rule_b, "not json");
    // This condition and its server link show that dropping the rule takes the rows two levels
    // below it as well.
    const auto b_condition = old_condition(rule_b, true, false, std::nullopt);
    insert("rules_eventcondition_server",
           {{"eventcondition_id", Value(b_condition)}, {"server_id", Value(srv.id)}});
    // Rule C: a repeated id gives one link, an unknown id none; batch true.
    const auto rule_c = old_rule(bob.id);
    const auto action_c = old_action(rule_c, R"({"user_id": [)" + std::to_string(alice.id) +
                                                 ", " + std::to_string(alice.id) +
                                                 R"(, 999999], "batch": true})");
    // Without a duration the flags choose the type: close alone gives "stops", neither gives "no
    // operation", and open alone gives "starts". The 0 seconds of the third condition count as no
    // duration for that choice, yet the 0 stays stored.
    const auto closing = old_condition(rule_c, false, true, std::nullopt);
    const auto neither = old_condition(rule_c, false, false, std::nullopt);
    const auto opening = old_condition(rule_c, true, false, 0);
    // Rule D has no action at all; rule E a target but no condition.
    const auto rule_d = old_rule(bob.id);
    const auto rule_e = old_rule(bob.id);
    // This rule shows that a target is enough to survive the forward run, even without any
    // condition.
    const auto action_e = old_action(rule_e, R"({"user_id": [)" + std::to_string(bob.id) + "]}");

    executor().migrate_all();
    EXPECT_FALSE(fdb::objects<Action>().get("id", Value(action_a)).batch);
    EXPECT_TRUE(fdb::objects<Action>().get("id", Value(action_c)).batch);
    EXPECT_THAT(targets(action_a), ::testing::ElementsAre(bob.id));
    EXPECT_THAT(targets(action_c), ::testing::ElementsAre(alice.id));
    EXPECT_THAT(fdb::objects<Rule>().ids(),
                ::testing::UnorderedElementsAre(rule_a, rule_c, rule_e));
    EXPECT_EQ(condition_state(b_condition), "gone");
    EXPECT_EQ(count("rules_eventcondition_server"), 0);
    EXPECT_EQ(condition_state(timed), "lasts for at least open 60");
    EXPECT_EQ(condition_state(both), "starts or stops open close");
    EXPECT_EQ(condition_state(closing), "stops close");
    EXPECT_EQ(condition_state(neither), "no operation");
    EXPECT_EQ(condition_state(opening), "starts open 0");
    (void)rule_d;

    // Conditions only the newest layout can express, with links.
    auto r = fdb::objects<Rule>().get("id", Value(rule_a));
    // Neither "lasted for at least" nor "starts or stops with duration" can be told from the flags
    // and seconds of the older layout, so these two rows are expected to vanish on the way back.
    auto lasted = condition(r, "14", EventConditionType::by_name(LASTED_FOR_AT_LEAST).id, false,
                            false, 300);
    auto with_duration =
        condition(r, "14", EventConditionType::by_name(STARTS_OR_STOPS_WITH_DURATION).id, true,
                  true, 30);
    link_servers(lasted, {srv});
    link_groups(with_duration, {fdb::objects<organization::EnterpriseGroup>().get(
                                   "id", Value(std::int64_t{1}))});

    // Undoing 0007 keeps flags and seconds but resets the type: the 60 second condition turns from
    // "lasts for at least" into "no operation open 60".
    migrate_to("0006_delete_rules_without_event_conditions");
    EXPECT_EQ(condition_state(lasted.id), "gone");
    EXPECT_EQ(condition_state(with_duration.id), "gone");
    EXPECT_EQ(count("rules_eventcondition_server"), 0);
    EXPECT_EQ(count("rules_eventcondition_group"), 0);
    EXPECT_EQ(condition_state(timed), "no operation open 60");
    EXPECT_EQ(condition_state(both), "no operation open close");
    EXPECT_EQ(condition_state(closing), "no operation close");
    EXPECT_EQ(condition_state(opening), "no operation open 0");
    // Only "no operation" is left, the type that the surviving conditions now point to.
    EXPECT_EQ(count("rules_eventcondition_type"), 1);
    // The column is back but empty at this point, since the targets are still held as link rows.
    EXPECT_EQ(text_of("rules_action", "additionalData", action_a), "");

    // Back before the duration operations: the targets return into the JSON text.
    migrate_to("0003_auto_20190612_1123");
    // Rule E came through the forward run but is gone at 0003, so the way back does not restore
    // every rule.
    EXPECT_THAT(fdb::objects<Rule>().ids(), ::testing::UnorderedElementsAre(rule_a, rule_c));
    // The text is written anew, not restored: the bare number returns as a list of one, and a
    // false batch is left out. For rule C the repeated and the unknown id are gone and the true
    // batch is kept.
    EXPECT_EQ(text_of("rules_action", "additionalData", action_a),
              "{\"user_id\": [" + std::to_string(bob.id) + "]}");
    EXPECT_EQ(text_of("rules_action", "additionalData", action_c),
              "{\"user_id\": [" + std::to_string(alice.id) + "], \"batch\": true}");
    EXPECT_FALSE(d().table_exists("rules_actionuser_slug"));
    EXPECT_FALSE(d().table_exists("rules_eventcondition_type"));
    (void)action_e;

    // Forwards again gives the same targets back.
    executor().migrate_all();
    EXPECT_THAT(targets(action_a), ::testing::ElementsAre(bob.id));
    EXPECT_THAT(targets(action_c), ::testing::ElementsAre(alice.id));
    EXPECT_TRUE(fdb::objects<Action>().get("id", Value(action_c)).batch);

    // The whole history back to nothing and forwards again leaves the same schema.
    const auto schema = fdb::inspect_schema(d());
    // The name "zero" stands for the point before the first step, so this undoes the whole rules
    // history.
    migrate_to("zero");
    EXPECT_FALSE(d().table_exists("rules_rule"));
    EXPECT_FALSE(d().table_exists("rules_eventcondition_camera"));
    EXPECT_FALSE(d().table_exists("rules_eventcondition_server"));
    executor().migrate_all();
    EXPECT_EQ(fdb::inspect_schema(d()), schema);
}

// Every text here is valid JSON whose user_id is neither a number nor a list of numbers. Unlike
// text that does not parse, which merely yields no target, such a value must stop the migration.
TEST_P(RulesHistoryTest, UserIdOfTheWrongKindStopsTheStep) {
    migrate_to("0003_auto_20190612_1123");
    insert("rules_actiontype", {{"id", Value(std::int64_t{1})}, {"name", Value("SendEmail")}});
    auto alice = user("alice");
    for (const char* data : {R"({"user_id": "7"})", R"({"user_id": {"id": 7}})",
                             R"({"user_id": [1, "x"]})", R"({"user_id": 2.5})"}) {
        const auto rule = old_rule(alice.id);
        const auto action = old_action(rule, data);
        try {
            executor().migrate_all();
            ADD_FAILURE() << data << " was converted";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("of kind")) << data;
        }
        // The failed step is neither recorded nor half done, which also lets the next round insert
        // its row in the 0003 layout.
        EXPECT_FALSE(applied("0004_add_duration_operations")) << data;
        EXPECT_FALSE(d().table_exists("rules_eventcondition_type")) << data;
        EXPECT_FALSE(d().table_exists("rules_actionuser_slug")) << data;
        // Without this the next round would fail on the old row, and the final migrate_all could
        // not succeed.
        d().execute("DELETE FROM " + q("rules_action") + " WHERE " + q("id") + " = :p1",
                    {Value(action)});
    }
    executor().migrate_all();
    EXPECT_TRUE(applied("0007_populate_duration_operations"));
}

// The last step looks up "no operation" by name, so an emptied type table must stop it even though
// there is no condition to convert.
TEST_P(RulesHistoryTest, MissingConditionTypeStopsTheLastStep) {
    migrate_to("0006_delete_rules_without_event_conditions");
    d().execute("DELETE FROM " + q("rules_eventcondition_type"));
    try {
        executor().migrate_all();
        ADD_FAILURE() << "converted without condition types";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Event condition type 'no operation' was not found.");
    }
    EXPECT_FALSE(applied("0007_populate_duration_operations"));
    const auto schema = fdb::inspect_schema(d());
    bool has_data = false;
    // The column is dropped after 0006, so finding it here shows that the failed step left
    // rules_action as it was.
    for (const auto& line : schema.at("rules_action"))
        if (line.rfind("column additionalData", 0) == 0) has_data = true;
    EXPECT_TRUE(has_data);
}

INSTANTIATE_TEST_SUITE_P(Engines, RulesHistoryTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules
