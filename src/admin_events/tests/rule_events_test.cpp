// Rule change events on real engines: the editor's create and edits through aspect snapshots,
// single-row edits outside it, and the suppression of link-row handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_events/rule_events.hpp"
#include "capture_fixture.hpp"
#include "rules/change_hooks.hpp"
#include "rules/serializers.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
using nlohmann::ordered_json;

// Writes rules on a real engine and compares the admin events they leave behind. Set-up creates
// three users, one alert rule listening on 60020 to 60023, and makes admin the acting user. Each
// event check notes last_event_id(), performs its writes, then reads changes_since() from that
// mark; a mark taken too early would also pick up events from preparing the rows. Editor writes go
// through edit(), single-row writes go straight to fdb::save and fdb::remove, and the last test
// reads the aspect snapshots directly without any events.
class RuleEventsTest : public CaptureDbTest {
  protected:
    void SetUp() override {
        CaptureDbTest::SetUp();
        // The base set-up can end with tdb_ null; the rows below need a database, so none are made
        // then.
        if (!tdb_) return;
        admin_ = user("admin");
        alice_ = user("alice");
        bob_ = user("bob");
        listening_rule(admin_, "60020,60021,60022,60023", rules::ALERT_ACTION_TYPE_ID, {admin_.id});
        // This user becomes the author in the summaries: the creation test expects "created by
        // 'admin'" although alice owns the rule.
        set_request_info(admin_.id, std::nullopt, std::nullopt);
    }
    // The types are one comma-separated string of identifiers, such as "60000,60001", while the
    // servers are a list of ids.
    rules::ConditionInput condition_input(std::string types, std::vector<std::int64_t> servers) {
        rules::ConditionInput c;
        c.eventType_id = std::move(types);
        c.servers = std::move(servers);
        return c;
    }
    // Writes through the editor in one transaction (its reports follow the commit).
    void edit(rules::Rule& r, const rules::RuleInput& in, bool created) {
        // The rule is taken by reference, so the test can read r.id after the creating call and
        // pass the same rule to later edits.
        fdb::atomic([&] { rules::write_rule(r, in, created); });
    }
    // Reads events strictly after the given id, oldest first, so expected lists must follow the
    // order of raising. Each event read must carry key_changes, as it is dereferenced without a
    // check. ordered_json compares keys in order too, so "type" has to come before "changes" in
    // the expectations.
    std::vector<ordered_json> changes_since(std::int64_t after) {
        std::vector<ordered_json> out;
        for (auto& e :
             fdb::objects<AdminEvent>().filter("id__gt", Value(after)).order_by({"id"}).all())
            out.push_back({{"type", e.type().name}, {"changes", *e.key_changes}});
        return out;
    }
    organization::EnterpriseUser admin_, alice_, bob_;
};

// An empty old value means there was nothing before, an empty new value that the thing was
// removed.
ordered_json change(const std::string& o, const std::string& n) {
    return {{"old", o}, {"new", n}};
}

TEST_P(RuleEventsTest, TheEditorReportsACreationAndOneEventPerChangedAspect) {
    auto lobby = server("lobby");
    auto terrace = server("terrace");
    rules::Rule r;
    rules::RuleInput in;
    in.owner_id = alice_.id;
    in.conditions = std::vector<rules::ConditionInput>{condition_input("60000", {lobby.id})};
    in.actions =
        std::vector<rules::ActionInput>{{rules::SEND_EMAIL_ACTION_TYPE_ID, false, {alice_.id}}};
    // Taken after the users and servers exist, so only the rule's own events count.
    auto before = last_event_id();
    edit(r, in, true);
    auto created = changes_since(before);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["type"], "RULE_CREATED");
    std::vector<std::string> keys;
    // Collects the keys in stored order, which ordered_json keeps, because ElementsAre below
    // checks the order as well as the names.
    for (auto it = created[0]["changes"].begin(); it != created[0]["changes"].end(); ++it)
        keys.push_back(it.key());
    EXPECT_THAT(keys,
                ::testing::ElementsAre("owner", "events", "when", "groups", "servers", "cameras",
                                       "action_type", "action_timing", "action_users"));
    EXPECT_EQ(created[0]["changes"]["owner"], change("", "alice"));
    EXPECT_EQ(created[0]["changes"]["events"], change("", "User Created"));
    EXPECT_EQ(created[0]["changes"]["servers"], change("", "lobby"));
    // The condition names no group, and that is reported as "(any)" rather than as an empty text.
    EXPECT_EQ(created[0]["changes"]["groups"], change("", "(any)"));
    EXPECT_EQ(created[0]["changes"]["action_users"], change("", "alice"));
    auto e = last_event();
    EXPECT_EQ(e.composed_summary(), "Rule '#" + std::to_string(r.id) + "' created by 'admin'");
    EXPECT_EQ(e.group_context, std::to_string(organization::ROOT_GROUP_ID));

    // The cases run in order on one rule, so each expected old value is what the creation or an
    // earlier case left: "lobby" comes from the creation, "alice" likewise.
    struct Case {
        std::string what;
        rules::RuleInput input;
        std::vector<ordered_json> expected;
    };
    // Only the actions are filled in. The conditions stay unset, and the single expected event
    // shows that unset parts are not reported as emptied.
    rules::RuleInput more_users;
    more_users.actions = std::vector<rules::ActionInput>{
        {rules::SEND_EMAIL_ACTION_TYPE_ID, false, {alice_.id, bob_.id}}};
    rules::RuleInput types_and_servers;
    types_and_servers.conditions =
        std::vector<rules::ConditionInput>{condition_input("60000,60001", {terrace.id})};
    // Joins the results of the two edits before it (terrace with both types, alice with bob), so
    // writing it again finds every aspect equal and raises nothing.
    rules::RuleInput same = types_and_servers;
    same.actions = more_users.actions;
    const std::vector<Case> cases{
        {"one more target user",
         more_users,
         {{{"type", "RULE_ACTION_MODIFIED"},
           {"changes", {{"users", change("alice", "alice, bob")}}}}}},
        {"types and servers",
         types_and_servers,
         {{{"type", "RULE_CONDITION_MODIFIED"},
           {"changes", {{"events", change("User Created", "User Created, User Modified")}}}},
          {{"type", "RULE_CONDITION_MODIFIED"},
           {"changes", {{"servers", change("lobby", "terrace")}}}}}},
        {"nothing changed", same, {}},
    };
    for (const auto& c : cases) {
        before = last_event_id();
        edit(r, c.input, false);
        EXPECT_EQ(changes_since(before), c.expected) << c.what;
    }
}

TEST_P(RuleEventsTest, SingleRowEditsOutsideTheEditorAndNestedSuppression) {
    auto r = rule(alice_);
    auto c = condition(r, "60000");
    auto lobby = server("lobby");
    // The rule, its condition and the server already exist here, so their creation stays out of
    // the comparison.
    auto before = last_event_id();
    link_servers(c, {lobby});
    // One server was linked, so the condition's id is enough to find the single link row.
    auto link = fdb::objects<rules::EventConditionServer>().get("eventcondition", Value(c.id));
    fdb::remove(link);
    // Outside the editor the change is keyed by the field, eventType_id, yet its values are still
    // shown as type names.
    c.eventType_id = "60000,60001";
    fdb::save(c);
    auto a = action(r, rules::ALERT_ACTION_TYPE_ID, false, {bob_.id});
    EXPECT_EQ(
        changes_since(before),
        (std::vector<ordered_json>{
            {{"type", "RULE_CONDITION_MODIFIED"}, {"changes", {{"server", change("", "lobby")}}}},
            {{"type", "RULE_CONDITION_MODIFIED"}, {"changes", {{"server", change("lobby", "")}}}},
            {{"type", "RULE_CONDITION_MODIFIED"},
             {"changes",
              {{"eventType_id", change("User Created", "User Created, User Modified")}}}},
            {{"type", "RULE_ACTION_MODIFIED"}, {"changes", {{"user", change("", "bob")}}}}}));
    // Single-row events name the rule by number alone: no label, no group.
    auto e = last_event();
    EXPECT_EQ(e.source_label, "");
    EXPECT_FALSE(e.group_context);
    EXPECT_EQ(e.source_id, r.id);

    before = last_event_id();
    {
        // The inner guard ends before the link is removed. The removal stays silent only if
        // suppression nests: a guard that simply switched reporting back on when it ended would
        // let it through.
        rules::suppress_rule_signals outer;
        {
            rules::suppress_rule_signals inner;
            link_servers(c, {lobby});
        }
        EXPECT_TRUE(rules::rule_signals_suppressed());
        auto again = fdb::objects<rules::EventConditionServer>().get("eventcondition", Value(c.id));
        fdb::remove(again);
    }
    EXPECT_FALSE(rules::rule_signals_suppressed());
    EXPECT_THAT(changes_since(before), ::testing::IsEmpty());

    // A soft delete is reported once; the purge adds nothing.
    before = last_event_id();
    // The first call is the soft delete and the second, on the same object, is the purge.
    fdb::remove(r);
    fdb::remove(r);
    auto deleted = changes_since(before);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["type"], "RULE_DELETED");
    (void)a;
}

TEST_P(RuleEventsTest, AspectsOfEmptyAndUntypedRules) {
    auto r = rule(alice_);
    // With no condition at all, events and times read "(none)", while the filters read "(any)".
    auto none = snapshot_rule_condition_aspects(r.id);
    EXPECT_EQ(none, (nlohmann::json{{"events", "(none)"},
                                    {"when", "(none)"},
                                    {"groups", "(any)"},
                                    {"servers", "(any)"},
                                    {"cameras", "(any)"}}));
    EXPECT_EQ(snapshot_rule_action_aspects(r.id),
              (nlohmann::json{{"type", "(none)"}, {"timing", "(none)"}, {"users", "(none)"}}));
    // A condition without a type stands for "any event" in the snapshot.
    condition(r, std::nullopt);
    condition(r, "60001,99999");
    action(r, rules::SEND_EMAIL_ACTION_TYPE_ID, true, {bob_.id, alice_.id});
    action(r, rules::ALERT_ACTION_TYPE_ID, false, {bob_.id});
    // The values of all conditions are merged and sorted as text: digits come before capitals,
    // capitals before small letters. 99999 has no name and appears as its number. Below, bob is in
    // both actions but is listed once, and true and false give "batch" and "immediate".
    EXPECT_EQ(snapshot_rule_condition_aspects(r.id)["events"], "99999, User Modified, any event");
    EXPECT_EQ(snapshot_rule_action_aspects(r.id),
              (nlohmann::json{{"type", "display alert, send email"},
                              {"timing", "batch, immediate"},
                              {"users", "alice, bob"}}));
}

// Runs every test above once per engine that all_engines() returns.
INSTANTIATE_TEST_SUITE_P(Engines, RuleEventsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
