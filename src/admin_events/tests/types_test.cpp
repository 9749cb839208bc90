// The type table as constant data: the reserved block, unique names and identifiers, and the
// names the merged event-type map shows.
#include <gtest/gtest.h>

#include <set>

#include "admin_events/types.hpp"
#include "event/bases.hpp"

namespace kestrane::admin_events {
namespace {

// Walks the constant table of admin event types, checking each entry against the lookups by name
// and by identifier, then publishes the table and reads it back through the event module's merged
// map. The first test only reads constant data. The second changes state held by the event module
// and therefore has to clear it again.
TEST(AdminEventTypeTable, IdentifiersAreUniqueInTheBlockAndLookupsAgree) {
    std::set<std::int64_t> ids;
    std::set<std::string> names;
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS) {
        EXPECT_TRUE(is_admin_event_type_id(t.event_type_id)) << t.name;
        // The insertion reports false for a value already in the set, so a duplicate fails at its
        // second entry.
        EXPECT_TRUE(ids.insert(t.event_type_id).second) << t.name;
        EXPECT_TRUE(names.insert(std::string(t.name)).second) << t.name;
        EXPECT_FALSE(t.description.empty()) << t.name;
        EXPECT_EQ(ADMIN_EVENT_TYPE_ID_TO_NAME_MAP().at(t.event_type_id), t.name);
        ASSERT_TRUE(find_admin_event_type(t.name)) << t.name;
        EXPECT_EQ(find_admin_event_type(t.name)->event_type_id, t.event_type_id);
    }
    // Each entry was found in the map above; equal sizes add that the map holds nothing else.
    EXPECT_EQ(ADMIN_EVENT_TYPE_ID_TO_NAME_MAP().size(), ADMIN_EVENT_TYPE_MAPPINGS.size());
    EXPECT_FALSE(find_admin_event_type("CAMERA_INSPECTION_AI"));
    EXPECT_FALSE(is_admin_event_type_id(59999));
    EXPECT_FALSE(is_admin_event_type_id(70000));
    // The constant entries carry the table's identifiers.
    EXPECT_EQ(AdminEventTypes::USER_CREATED.id, 60000);
    EXPECT_EQ(AdminEventTypes::USER_CREATED.name, "USER_CREATED");
    EXPECT_EQ(AdminEventTypes::FAILBACK_PROGRESS_UPDATE.id,
              find_admin_event_type("FAILBACK_PROGRESS_UPDATE")->event_type_id);
    EXPECT_EQ(AdminEventTypes::EMAIL_SERVER_MODIFIED.id, 60043);
}

TEST(AdminEventTypeTable, PublishedTypesReachTheMergedNameMap) {
    publish_admin_event_types();
    const auto merged = event::EventTypeIdToNameMap();
    EXPECT_EQ(merged.at(60000), "User Created");
    EXPECT_EQ(merged.at(60004), "Userrole Modified");
    EXPECT_EQ(merged.at(60081), "Failback Progress Update");
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS) EXPECT_TRUE(merged.count(t.event_type_id));
    // Takes the published types out again, so that tests running later in the same process do not
    // see them.
    event::set_admin_event_types({});
}

}  // namespace
}  // namespace kestrane::admin_events
