// The scheduling form base and the bulk copy of a schedule against real databases.
#include <gmock/gmock.h>

#include "scheduling/bulk.hpp"
#include "scheduling/forms.hpp"
#include "scheduling/tests/scheduling_fixture.hpp"
#include "scheduling/views.hpp"

namespace kestrane::scheduling::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;

// Appends without replacing, so a name present in both lists occurs twice, with the later one
// last.
forms::Data with(forms::Data base, const forms::Data& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Runs against each database engine through the suite's parameter.
class FormTest : public SchedulingDbTest {
  protected:
    // Returns a pointer because the form cannot be copied, which also lets a test put a new form
    // in the same variable.
    std::unique_ptr<ScheduledItemBaseForm> bound(const forms::Data& data,
                                                 const void* instance = nullptr) {
        auto f = std::make_unique<ScheduledItemBaseForm>(
            ScheduledConfigSave::meta(), forms::ModelFormOptions{.fields = {"name"}}, std::nullopt,
            std::string("planner"), instance, "UTC");
        // The child's own `name` field is filled in here, so the cases vary nothing but the
        // scheduling fields.
        f->bind(with({{"name", "nightly"}}, data));
        return f;
    }
};

TEST_P(FormTest, SchedulingFieldsGiveTheTimeAndTheRecurrence) {
    const fdb::DateTime start = fdb::parse_datetime("2030-01-07 09:30:00");
    struct Case {
        const char* what;
        forms::Data data;
        std::optional<fdb::DateTime> time;  // nothing: now
        std::string recurrence;
    };
    // In the first case the clean step returns once it has the scheduled time, so the weekly rule
    // leaves no trace. The rows with a start and a rule go the other way: "0-4" becomes weekdays 0
    // and 4 and is written as MO,FR. An interval of 1 is left out of the text, so "0" and no
    // interval look the same there.
    const Case cases[] = {
        {"a scheduled time wins over a weekly rule",
         {{"scheduledTime", "2030-01-07 09:30 AM"}, {"freq", "2"}, {"byday", "0-4"}},
         start,
         ""},
        {"freq None without time or start is a one-off now", {{"freq", "None"}}, {}, ""},
        {"Monday and Friday",
         {{"dtstart", "2030-01-07 09:30"}, {"freq", "2"}, {"byday", "0-4"}},
         start,
         "DTSTART:20300107T093000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR"},
        {"unknown weekday pieces are skipped",
         {{"dtstart", "2030-01-07 09:30"}, {"freq", "2"}, {"byday", "MO-XX"}},
         start,
         "DTSTART:20300107T093000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO"},
        {"day 31 is the last day of the month",
         {{"dtstart", "2030-01-07 09:30"}, {"freq", "1"}, {"bymonthday", "1-15-31"}},
         start,
         "DTSTART:20300107T093000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1,15,-1"},
        {"interval 0 is stored as 1",
         {{"dtstart", "2030-01-07 09:30"}, {"freq", "3"}, {"interval", "0"}},
         start,
         "DTSTART:20300107T093000Z\nRRULE:FREQ=DAILY"},
        {"an interval above 1 is written",
         {{"dtstart", "2030-01-07 09:30"}, {"freq", "3"}, {"interval", "2"}},
         start,
         "DTSTART:20300107T093000Z\nRRULE:FREQ=DAILY;INTERVAL=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Floored because the form floors its own "now". With a clock at 12:00:00.7 the form gives
        // 12:00:00, which would be below an unfloored lower bound.
        const fdb::DateTime before = std::chrono::floor<std::chrono::seconds>(fdb::now());
        auto f = bound(c.data);
        ASSERT_TRUE(f->is_valid()) << f->errors().begin()->second.front();
        // Stops the case here, since the optional is dereferenced below.
        ASSERT_TRUE(f->scheduled_time());
        if (c.time) {
            EXPECT_EQ(*f->scheduled_time(), *c.time);
        } else {
            EXPECT_GE(*f->scheduled_time(), before);
            EXPECT_LE(*f->scheduled_time(), fdb::now());
        }
        // Time and recurrence are passed by hand: the form's create_scheduled_action fills in the
        // username alone.
        auto a = f->create_scheduled_action(
            schedule::UpdateTypes::ServerConfigSave, std::nullopt,
            {.scheduledTime = f->scheduled_time(), .recurrences = f->recurrences()});
        // The action holds its recurrence as text, and an empty recurrence is the empty text.
        EXPECT_EQ(a.recurrences, c.recurrence);
        EXPECT_EQ(a.username, "planner");
        EXPECT_EQ(a.updateType_id, schedule::UpdateTypes::ServerConfigSave);
        // No slug was given, so this one was generated.
        EXPECT_EQ(a.slug.size(), 36u);
    }
}

TEST_P(FormTest, BadWidgetValuesAreErrorsOfTheirFields) {
    // The clean step stops at the unreadable start and does not get as far as the rule.
    auto f = bound({{"dtstart", "someday"}, {"freq", "2"}});
    EXPECT_FALSE(f->is_valid());
    EXPECT_TRUE(f->errors().count("dtstart"));
    // The start is readable this time, so the error comes from the rule parser: piece 1 is
    // accepted, x is not, and the exception carries the name bymonthday.
    f = bound({{"dtstart", "2030-01-07 09:30"}, {"freq", "1"}, {"bymonthday", "1-x"}});
    EXPECT_FALSE(f->is_valid());
    EXPECT_TRUE(f->errors().count("bymonthday"));
    // The field's single input format refuses this text, so no cleaned time exists. The clean step
    // must notice the raw text and not fall back to a weekly rule starting now.
    f = bound({{"scheduledTime", "tomorrow"}, {"freq", "2"}});
    EXPECT_FALSE(f->is_valid());
    EXPECT_TRUE(f->errors().count("scheduledTime"));
}

TEST_P(FormTest, OnlyAScheduledActionMayBeEdited) {
    auto s = server("rec1");
    auto [pending, pending_child] = config_save(s, schedule::ActionStatuses::Pending);
    // The posted time is a good one, which leaves the action's status as the reason for the
    // refusal.
    auto f = bound({{"scheduledTime", "2030-01-07 09:30 AM"}}, &pending_child);
    EXPECT_FALSE(f->is_valid());
    EXPECT_THAT(f->non_field_errors(), ElementsAre(BEING_PROCESSED_TEXT));
    EXPECT_FALSE(f->is_valid());  // asked again: still one error
    EXPECT_THAT(f->non_field_errors(), ElementsAre(BEING_PROCESSED_TEXT));

    auto [scheduled, child] = config_save(s);
    ScheduledAction stored = scheduled;
    stored.additionalData = "first notes";
    // Saved because the form loads the action from the database by the child's reference; changing
    // the local copy alone would not show.
    fdb::save(stored);
    // Built without the helper, as the initial values are checked before any data is bound.
    ScheduledItemBaseForm edit(ScheduledConfigSave::meta(), {.fields = {"name"}}, std::nullopt,
                               std::nullopt, &child, "UTC");
    EXPECT_EQ(edit.initial["additionalData"], "first notes");
    // Uses the form's own input format, so the shown time can be posted back as it is.
    EXPECT_EQ(edit.initial["scheduledTime"],
              format_in_zone(scheduled.scheduledTime, "UTC", "%Y-%m-%d %I:%M %p"));
    edit.bind({{"name", "n"}, {"scheduledTime", "2030-01-07 09:30 AM"}});
    EXPECT_TRUE(edit.is_valid());
    // The edited action keeps its slug; only its time and recurrence are replaced.
    auto again =
        edit.create_scheduled_action(8, edit.action(), {.scheduledTime = edit.scheduled_time()});
    // The update type passed above is not read when an existing action is given, and neither the
    // slug nor the id is touched.
    EXPECT_EQ(again.slug, scheduled.slug);
    EXPECT_EQ(again.id, scheduled.id);
    EXPECT_EQ(again.scheduledTime, fdb::parse_datetime("2030-01-07 09:30:00"));
}

INSTANTIATE_TEST_SUITE_P(Engines, FormTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

class BulkTest : public SchedulingDbTest {
  protected:
    // Inserts n servers in bulk and reads their ids back by the name prefix. The query asks for no
    // order, so callers should not match ids to positions.
    std::vector<std::int64_t> servers(int n) {
        std::vector<Server> rows(n);
        for (int i = 0; i < n; ++i) {
            rows[i].name = "bulk-" + std::to_string(i);
            rows[i].address = rows[i].name + ".example";
            rows[i].serverStatus_id = 1;
            rows[i].group_id = organization::ROOT_GROUP_ID;
        }
        fdb::bulk_create(rows, 1000);
        std::vector<std::int64_t> ids;
        for (auto& s : fdb::objects<Server>().filter("name__startswith", "bulk-").all())
            ids.push_back(s.id);
        return ids;
    }
    // Every item gets the same child template through one shared pointer; the servers differ only
    // in the id beside it.
    std::vector<BulkItem> items(const std::vector<std::int64_t>& ids, const ScheduledAction& a) {
        auto tmpl = std::make_shared<ScheduledConfigSave>();
        tmpl->name = "weekly save";
        std::vector<BulkItem> out;
        for (auto id : ids) out.push_back({id, tmpl, a});
        return out;
    }
};

TEST_P(BulkTest, CopiesTheTemplateToEveryRecorderInChunks) {
    auto ids = servers(2500);
    ASSERT_EQ(ids.size(), 2500u);
    ScheduledAction tmpl;
    tmpl.updateType_id = schedule::UpdateTypes::ServerConfigSave;
    tmpl.username = "planner";
    // Three hours ahead and in whole seconds, so the equality check after the database round trip
    // does not hang on how an engine stores fractions.
    tmpl.scheduledTime = std::chrono::floor<std::chrono::seconds>(fdb::now()) + hours(3);
    // An older action of the type without a child is never given one by the run.
    ScheduledAction orphan = tmpl;
    // The copied template has no slug of its own, so the older action gets a fresh one before it
    // is saved.
    orphan.slug = fdb::generate_slug();
    fdb::save(orphan);

    int steps = 0;
    // The callback wraps each step of the run. It has to call step() itself, or the counted work
    // would not be done.
    BulkCreateScheduledActions run(schedule::UpdateTypes::ServerConfigSave, items(ids, tmpl),
                                   [&](const std::function<void()>& step) {
                                       ++steps;
                                       step();
                                   });
    auto made = run.run();
    EXPECT_EQ(steps, 6);  // three chunks of actions, three of children
    ASSERT_EQ(made.size(), 2500u);

    // The older action has the same type and would make the count 2501, so it is left out by id.
    auto actions = fdb::objects<ScheduledAction>()
                       .filter("updateType", schedule::UpdateTypes::ServerConfigSave)
                       .exclude("id", fdb::Value(orphan.id))
                       .all();
    ASSERT_EQ(actions.size(), 2500u);
    std::set<std::string> slugs;
    for (const auto& a : actions) {
        slugs.insert(a.slug);
        // A one-off template has no next occurrence: its own time is kept.
        EXPECT_EQ(a.scheduledTime, tmpl.scheduledTime);
        EXPECT_EQ(a.username, "planner");
        EXPECT_TRUE(a.recurrences.empty());
    }
    // A set drops duplicates, so 2500 entries for 2500 actions prove that each copy got its own
    // slug.
    EXPECT_EQ(slugs.size(), 2500u);
    auto children = fdb::objects<ScheduledConfigSave>().all();
    ASSERT_EQ(children.size(), 2500u);
    std::set<std::int64_t> servers_done, actions_done;
    for (const auto& c : children) {
        servers_done.insert(c.server_id);
        // Guards the dereference of the optional reference on the next line.
        ASSERT_TRUE(c.scheduledAction_id);
        actions_done.insert(*c.scheduledAction_id);
        EXPECT_EQ(c.name, "weekly save");
    }
    // Each server has its child: 2500 children cover exactly the ids that went in, so none is
    // missing or served twice.
    EXPECT_EQ(servers_done, std::set<std::int64_t>(ids.begin(), ids.end()));
    // As many different actions as children means that no two children share one.
    EXPECT_EQ(actions_done.size(), 2500u);
    EXPECT_FALSE(actions_done.count(orphan.id));
}

TEST_P(BulkTest, ARecurringTemplateStartsAtItsNextOccurrence) {
    auto ids = servers(3);
    ScheduledAction tmpl;
    tmpl.updateType_id = schedule::UpdateTypes::ServerConfigSave;
    // A start in the past, so the run has to move the daily copies forward to a coming 09:00 UTC.
    tmpl.scheduledTime = fdb::parse_datetime("2024-01-01 09:00:00");
    schedule::Recurrence daily;
    daily.dtstart = tmpl.scheduledTime;
    daily.rrules = {schedule::Rule{.freq = schedule::Frequency::Daily}};
    tmpl.set_recurrence(daily);
    ScheduledAction spent = tmpl;
    schedule::Recurrence once = daily;
    // With a count of 1 the rule's sole occurrence is its start on 2024-01-01, which leaves
    // nothing after now.
    once.rrules[0].count = 1;
    spent.set_recurrence(once);

    // Two servers take the daily template and the third takes the spent one; the loop below tells
    // them apart by server id.
    BulkCreateScheduledActions(8, items({ids[0], ids[1]}, tmpl)).run();
    BulkCreateScheduledActions(8, items({ids[2]}, spent)).run();
    // Computed from the same recurrence the template carries, so it is the time the copies should
    // have been given.
    const auto next = schedule::get_next_occurrence(daily, fdb::now());
    ASSERT_TRUE(next);
    for (const auto& c : fdb::objects<ScheduledConfigSave>().all()) {
        // Goes from the child to its action, which also proves that the stored reference leads to
        // a real row.
        auto a = fdb::objects<ScheduledAction>().get("id", fdb::Value(*c.scheduledAction_id));
        if (c.server_id == ids[2]) {
            // Its one occurrence lies in the past: the template's time is kept.
            EXPECT_EQ(a.scheduledTime, tmpl.scheduledTime);
        } else {
            EXPECT_EQ(a.scheduledTime, *next);
            // Only the time moves forward; the recurrence text, with its original start, is copied
            // unchanged.
            EXPECT_EQ(a.recurrences, tmpl.recurrences);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, BulkTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

// Belongs to the suite instantiated further up; GoogleTest applies an instantiation to tests
// defined after it as well.
TEST_P(FormTest, RecurrenceContextOfTheWidget) {
    auto s = server("rec1");
    auto [a, child] = config_save(s);
    // Changed in memory only, which is enough because the function is handed the action itself.
    a.scheduledTime = fdb::parse_datetime("2024-03-05 14:07:00");
    // Without a recurrence the context holds just the start, taken from the action's time. The day
    // has no leading zero, a notation parse_start also reads.
    EXPECT_EQ(get_recurrences_context(a, "UTC"), R"({"dtstart":"2024-03-5 02:07 PM UTC"})");
    schedule::Recurrence r;
    r.dtstart = a.scheduledTime;
    r.rrules = {schedule::Rule{.freq = schedule::Frequency::Weekly,
                               .interval = 2,
                               .byday = {{0, std::nullopt}, {4, std::nullopt}}}};
    a.set_recurrence(r);
    // 14:07 UTC is 15:07 in Berlin in March, hence 03:07 PM CET. Weekdays come out as bare numbers
    // and lists that were not set as empty arrays, while an absent count or until is null.
    EXPECT_EQ(get_recurrences_context(a, "Europe/Berlin"),
              R"({"dtstart":"2024-03-5 03:07 PM CET","freq":2,"interval":2,"bysetpos":[],)"
              R"("bymonthday":[],"count":null,"until":null,"byday":[0,4]})");
    // Weekday 1 with set position -1 is the last Tuesday of each month, here for three
    // occurrences.
    r.rrules = {schedule::Rule{.freq = schedule::Frequency::Monthly,
                               .count = 3,
                               .byday = {{1, std::nullopt}},
                               .bysetpos = {-1}}};
    a.set_recurrence(r);
    EXPECT_EQ(get_recurrences_context(a, "UTC"),
              R"({"dtstart":"2024-03-5 02:07 PM UTC","freq":1,"interval":1,"bysetpos":[-1],)"
              R"("bymonthday":[],"count":3,"until":null,"byday":[1]})");
    // Clears the rules but keeps dtstart, so the recurrence is not empty; the result is no context
    // at all, unlike the first check, where the action had no recurrence.
    r.rrules.clear();
    a.set_recurrence(r);  // a start without a rule
    EXPECT_EQ(get_recurrences_context(a, "UTC"), std::nullopt);
}

}  // namespace
}  // namespace kestrane::scheduling::testing
