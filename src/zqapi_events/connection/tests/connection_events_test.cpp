// The connection classes' descriptions and the login event's reading of its value: only the
// status byte makes a login a failure.
#include <gtest/gtest.h>

#include "zqapi_events/connection/connection_events.hpp"

namespace ev = kestrane::zqapi::events;

namespace {

// The event is built without logger, reader or writer, since only the constructor's reading of the
// value is tested.
TEST(LoginEvent, OnlyTheStatusByteMakesAFailure) {
    struct Case {
        std::int64_t value;
        bool failure;
    };
    // 257 is 256 + 1, so its low byte is 1 and it fails; 515 has low byte 3 and fails too. 256 and
    // 0x10000 have a low byte of 0 and count as successes.
    for (const Case c : {Case{0, false}, Case{256, false}, Case{257, true}, Case{1, true},
                         Case{512 + 3, true}, Case{0x10000, false}}) {
        SCOPED_TRACE(c.value);
        ev::ZqapiEventPayload payload;
        payload.value = c.value;
        payload.dbServerId = 7;
        ev::LoginEvent login(payload, nullptr, nullptr, nullptr);
        EXPECT_EQ(login.openingEvent(), c.failure);
    }
}

TEST(ConnectionEvents, ClassesCarryTheirKindsTypesAndStatuses) {
    struct Case {
        // A reference is enough because each description is a static object that outlives the
        // test.
        const ev::ZqapiEventClass& cls;
        std::int64_t kind;
        std::optional<std::int64_t> db_type;
        std::int64_t status;
    };
    // Discover and locating carry no database type: they move the status but have no row type of
    // their own. The login's type 10000 equals the disconnect's kind, yet the two numbers are
    // unrelated.
    const Case cases[] = {
        {ev::DiscoverEvent::Class(), 1, std::nullopt, 2},
        {ev::LocatingEvent::Class(), 10001, std::nullopt, 1},
        {ev::LoginEvent::Class(), 2, 10000, 1004},
        {ev::DisconnectEvent::Class(), 10000, 14, -5000},
        {ev::ServerUnresponsiveEvent::Class(), 55, 10010, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls.name);
        EXPECT_EQ(c.cls.typeId, c.kind);
        EXPECT_EQ(c.cls.eventType ? std::optional(c.cls.eventType->id) : std::nullopt, c.db_type);
        // Required before the status is read on the next line.
        ASSERT_TRUE(c.cls.onOpenStatus);
        EXPECT_EQ(c.cls.onOpenStatus->id, c.status);
    }
    EXPECT_EQ(ev::connection_event_classes().size(), 5u);
}

}  // namespace
