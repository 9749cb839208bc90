// The event and alert list bases: the columns a kind's table starts from, with the display
// priorities and labels the list preferences order by, and the display-type choices of the
// preference forms.
#include <gmock/gmock.h>

#include "event/models.hpp"
#include "event/tables.hpp"

namespace kestrane::event {
namespace {

// Fields are listed in the order expect_columns compares them; an empty header expects the column
// to carry no label text.
struct Expected {
    std::string name, accessor, header;
    int priority;
};

void expect_columns(const std::vector<tables::Column>& got, const std::vector<Expected>& want) {
    // ASSERT leaves this helper at once on a count mismatch, so the loop below can index got by
    // want's positions without running past its end.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Puts the column's name into every failure of this round, since the comparisons alone
        // would not tell which column differed.
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].accessor, want[i].accessor);
        EXPECT_EQ(got[i].header, want[i].header);
        EXPECT_EQ(got[i].priority, want[i].priority);
    }
}

TEST(EventTables, EventAndAlertColumnsCarryTheirPrioritiesAndLabels) {
    register_models();
    const auto& comments = EventDisplayType::meta();  // any model: only its name is kept
    // Priorities are not positions: 4 and 6 do not occur here, so countInDuration is the fourth
    // column with priority 5. A double underscore in an accessor steps through a relation, as
    // server__group__name does.
    expect_columns(EventBaseTable(comments),
                   {
                       {"id", "id", "ID", 1},
                       {"startTime", "startTime", "", 2},
                       {"endTime", "endTime", "", 3},
                       {"countInDuration", "countInDuration", "", 5},
                       {"server_name", "server__name", "server", 7},
                       {"server_group_name", "server__group__name", "group", 8},
                       {"details", "details", "", 9},
                       {"ackUser_username", "ackUser__username", "acknowledged by", 10},
                       {"ackTime", "ackTime", "", 11},
                       {"comment_count", "id", "comment count", 12},
                       {"action_link", "id", "actions", 13},
                   });
    // The alert table reaches the same fields through its event, and the positions checked here
    // (1, 3, 4, 7) line up with those of the event table above.
    auto alert = AlertBaseTable(comments, comments);
    EXPECT_EQ(alert[1].name, "event_startTime");
    EXPECT_EQ(alert[1].accessor, "event__startTime");
    EXPECT_EQ(alert[4].accessor, "event__server__name");
    // Sorting on the acknowledging user goes by first name, then last name, with the username
    // deciding between equal names.
    EXPECT_EQ(alert[7].order_by,
              "event__ackUser__first_name,event__ackUser__last_name,event__ackUser__username");
    EXPECT_FALSE(alert.back().orderable);
    // An uncounted event shows the empty-cell mark, a counted one its count.
    db::Row zero = {{"event__countInDuration", db::Value(std::int64_t{0})}};
    db::Row four = {{"event__countInDuration", db::Value(std::int64_t{4})}};
    // A default request, with no application set, is enough for this column's renderer.
    const framework::http::Request request;
    EXPECT_EQ(alert[3].render(zero, request), kEmptyCell);
    EXPECT_EQ(alert[3].render(four, request), "4");
    EXPECT_EQ(event_display_type().model, "event.EventDisplayType");
    EXPECT_EQ(alert_display_type().model, "event.AlertDisplayType");
    EXPECT_TRUE(event_display_type().required);
}

TEST(EventTables, PreferenceFormsOfferTheDisplayTypesInOrder) {
    auto labels = [](const tables::PreferenceFormSpec& spec) {
        std::vector<std::string> out;
        // at() throws when the form has no such choice list, so a renamed key fails the test and
        // is not taken for an empty list.
        for (const auto& c : spec.choices.at("DISPLAY_TYPE_CHOICES")) out.push_back(c.label);
        return out;
    };
    auto events = EventListPreferencesForm();
    EXPECT_TRUE(events.priority);
    EXPECT_THAT(labels(events),
                ::testing::ElementsAre("Open", "Unacknowledged", "Open or Unacknowledged", "All"));
    EXPECT_THAT(labels(AlertListPreferencesForm()),
                ::testing::ElementsAre("Alerts for Open Events", "Alerts for Unacknowledged Events",
                                       "Alerts for Open or Unacknowledged Events", "All Alerts"));
    // Values do not follow the zero-based position: the third choice, "Open or Unacknowledged",
    // carries 3.
    EXPECT_EQ(events.choices.at("DISPLAY_TYPE_CHOICES")[2].value, 3);
}

}  // namespace
}  // namespace kestrane::event
