// The e-mail cache: instance rows, the 15-minute batch slots on the received time's own clock,
// counts kept in memory and written at the next tick, rows that outlive a restart, pruning, and
// a failed write that is tried again.
#include <gtest/gtest.h>

#include "caches_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

fdb::DateTime utc(const std::string& text) {
    return fdb::parse_datetime(text);
}

TEST(BatchSlot, FloorsTheMinutesOnTheClockOfTheReceivedTime) {
    struct Case {
        const char* local;
        seconds offset;
        const char* slot_local;
    };
    // Zones whose offset is not a whole number of slots (a historic -00:44:30 zone) show that the
    // floor is taken on the local clock, not on the UTC one.
    const Case cases[] = {
        {"2026-12-29 10:07:30", 0s, "2026-12-29 10:00:00"},
        {"2026-12-29 10:15:00", 0s, "2026-12-29 10:15:00"},
        {"2026-12-29 10:29:59.999999", 0s, "2026-12-29 10:15:00"},
        {"2026-12-29 10:07:30", 5h + 45min, "2026-12-29 10:00:00"},
        {"2026-12-29 10:15:00", -(44min + 30s), "2026-12-29 10:15:00"},
        {"2026-12-29 10:07:30", -(44min + 30s), "2026-12-29 10:00:00"},
        {"2026-12-29 00:14:59", 13h, "2026-12-29 00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " at offset " + std::to_string(c.offset.count()));
        const fdb::DateTime received = utc(c.local) - c.offset;
        EXPECT_EQ(batch_slot_start(received, c.offset), utc(c.slot_local) - c.offset);
    }
}

class EmailCacheTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        rec_ = served("rec");
        cam_ = camera(rec_, 3);
        reader_ = user("reader");
        rule_ = rule_for("7").rule_id;
    }
    EmailableEvent event_at(fdb::DateTime received, std::int32_t count = 0) {
        EmailableEvent e;
        e.serverId = rec_.id;
        e.cameraId = cam_.id;
        e.dbEventTypeId = 7;
        e.eventStartTime = received;
        e.eventReceivedTime = received;
        e.eventDetails = "motion";
        e.countInDuration = count;
        return e;
    }
    void add(const EmailableEvent& e, std::optional<std::int64_t> to_user) {
        cache_->email().AddToEventBatchEmail(rule_, to_user, "reader@example.com", 1,
                                             zqemail::EMAIL_TEMPLATE::BatchEvent, e, true);
    }
    std::vector<zqemail::EventBatchEmail> stored() {
        return fdb::objects<zqemail::EventBatchEmail>().order_by({"id"}).all();
    }
    zqemail::EventBatchEmail stored_row(fdb::DateTime start) {
        zqemail::EventBatchEmail row;
        row.rule_id = rule_;
        row.server_id = rec_.id;
        row.camera_id = cam_.id;
        row.toUser_id = reader_.id;
        row.template_id = zqemail::EMAIL_TEMPLATE::BatchEvent;
        row.eventType_id = 7;
        row.loggedForOpen = true;
        row.batchStartTime = start;
        row.batchEndTime = start + 15min;
        row.count = 4;
        row.importer_id = 1;
        fdb::save(row);
        return row;
    }
    // A whole slot that is still open for the next hour.
    fdb::DateTime open_slot() { return batch_slot_start(fdb::now() + 1h, 0s); }

    server::Server rec_;
    camera::Camera cam_;
    organization::EnterpriseUser reader_;
    std::int64_t rule_ = 0;
};

TEST_P(EmailCacheTest, AnInstanceRowIsWrittenAtOnceWithACountOfAtLeastOne) {
    make_cache();
    tick();
    const fdb::DateTime received = floor<seconds>(fdb::now());
    auto row = cache_->email().CreateEventInstanceEmail(rule_, reader_.id, "reader@example.com", 1,
                                                        zqemail::EMAIL_TEMPLATE::InstanceEvent,
                                                        event_at(received), false);
    auto back = fdb::objects<zqemail::EventEmail>().get("id", Value(row.id));
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.camera_id, cam_.id);
    EXPECT_EQ(back.eventType_id, 7);
    EXPECT_EQ(back.eventReceivedTime, received);
    EXPECT_FALSE(back.loggedForOpen);
}

TEST_P(EmailCacheTest, EventsOfOneSlotCountIntoOneRowWrittenAtCreationAndAtTheNextTick) {
    make_cache();
    tick();
    const fdb::DateTime slot = open_slot();
    for (auto offset : {1min, 7min, 14min}) add(event_at(slot + offset), reader_.id);
    // Created with the first event's count; the two others are in memory only.
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 1);
    EXPECT_EQ(rows[0].batchStartTime, slot);
    EXPECT_EQ(rows[0].batchEndTime, slot + 15min);
    EXPECT_EQ(rows[0].importer_id, 1);

    // Another user, another camera-less row and the next slot are rows of their own; a count in
    // duration counts as itself.
    add(event_at(slot + 2min, 3), std::nullopt);
    EmailableEvent no_camera = event_at(slot + 3min);
    no_camera.cameraId = std::nullopt;
    add(no_camera, reader_.id);
    add(event_at(slot + 15min), reader_.id);
    EXPECT_EQ(stored().size(), 4u);

    tick();  // not due: nothing written
    EXPECT_EQ(stored()[0].count, 1);
    tick(6);
    rows = stored();
    EXPECT_EQ(rows[0].count, 3);
    EXPECT_EQ(rows[1].count, 3);
    EXPECT_EQ(rows[1].toUser_id, std::nullopt);
    EXPECT_EQ(rows[2].camera_id, std::nullopt);
    EXPECT_EQ(rows[3].batchStartTime, slot + 15min);
}

TEST_P(EmailCacheTest, ARowStoredBeforeTheStartKeepsCountingAndOldSlotsGoOneATick) {
    const fdb::DateTime slot = open_slot();
    auto kept = stored_row(slot);
    stored_row(slot + 15min);
    stored_row(slot + 30min);
    auto ended = stored_row(slot - 2h);  // its slot is over: not taken in
    make_cache();
    tick();
    EXPECT_EQ(cache_->email().batch_slots(),
              (std::vector<fdb::DateTime>{slot, slot + 15min, slot + 30min}));

    // Counted into the row read at start, not into a new one.
    add(event_at(slot + 5min), reader_.id);
    EXPECT_EQ(stored().size(), 4u);
    tick(6);
    EXPECT_EQ(fdb::objects<zqemail::EventBatchEmail>().get("id", Value(kept.id)).count, 5);
    // Three slots and nothing dirty: the oldest one goes, one per tick, down to two.
    EXPECT_EQ(cache_->email().batch_slots(),
              (std::vector<fdb::DateTime>{slot + 15min, slot + 30min}));
    tick(6);
    EXPECT_EQ(cache_->email().batch_slots().size(), 2u);
    EXPECT_TRUE(fdb::objects<zqemail::EventBatchEmail>().filter("id", Value(ended.id)).exists());
}

TEST_P(EmailCacheTest, ACountWhoseWriteFailedIsWrittenAtTheNextTick) {
    make_direct_cache();
    tick();
    const fdb::DateTime slot = open_slot();
    add(event_at(slot + 1min), reader_.id);
    add(event_at(slot + 2min), reader_.id);

    auto& dialect = tdb_->db->dialect();
    const std::string table = dialect.quote("zqemail_eventbatchemail");
    const std::string moved = dialect.quote("zqemail_eventbatchemail_away");
    tdb_->db->execute("ALTER TABLE " + table + " RENAME TO " + moved);
    tick(6);
    EXPECT_GE(count_lines("failed to save EventBatchEmail"), 1);
    tdb_->db->execute("ALTER TABLE " + moved + " RENAME TO " + table);
    EXPECT_EQ(stored().at(0).count, 1);

    tick(6);
    EXPECT_EQ(stored().at(0).count, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, EmailCacheTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
