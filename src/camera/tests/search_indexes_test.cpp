// The camera module's search index definitions: what an incremental update picks up, what a
// full rebuild holds, and the documents' text and group.
#include "camera/search_indexes.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "framework/search/index.hpp"

namespace kestrane::camera::testing {
namespace {

namespace search = framework::search;
using namespace std::chrono_literals;

// Checks which rows the camera and event indexes select and what text their documents carry. Tests
// store recorders, cameras and events, change or remove some, and compare the keys of the selected
// rows as sets. An incremental selection depends on a time taken after the rows are created, so
// the order of creation, timestamp and change matters. Documents are then rendered with the real
// templates and searched for words from the rows.
class CameraSearchIndexesTest : public CameraDbTest {
  protected:
    static std::set<std::int64_t> keys(const fdb::QueryCore& rows) {
        // Kept in a variable because both iterators must come from the same container; two calls
        // of ids() would give two.
        auto ids = rows.ids();
        return {ids.begin(), ids.end()};
    }
    CameraEvent event_of(const Camera& c, fdb::DateTime start) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = EVENT_VIDEO_LOSS;
        e.startTime = start;
        e.details = "cable cut";
        e.save();
        return e;
    }
};

TEST_P(CameraSearchIndexesTest, IncrementalUpdatesFollowTheUpdatedField) {
    auto rec = server("rec");
    auto gate = camera(rec, 1, "Gate"), yard = camera(rec, 2, "Yard"),
         dock = camera(rec, 3, "Dock");
    auto e = event_of(gate, fdb::now() - 2h);
    // Taken once the rows exist, so that the first selection is empty and later ones hold just
    // what changed afterwards.
    const fdb::DateTime start = fdb::now();
    EXPECT_TRUE(keys(CameraIndex().updated_since(start)).empty());

    // A renamed camera, and one changed by a bulk update, are newer than the last run.
    gate.name = "Front gate";
    gate.save();
    std::vector<Camera> batch{yard};
    batch[0].framerate = 15;
    // Writes through a copy of yard and names framerate alone, yet the camera must still count as
    // updated. Dock stays unchanged and must not appear.
    bulk_update(batch, {"framerate"});
    EXPECT_EQ(keys(CameraIndex().updated_since(start)), (std::set<std::int64_t>{gate.id, yard.id}));

    // Acknowledging or closing an event does not bring it back.
    e.ackTime = fdb::now();
    e.endTime = fdb::now();
    fdb::save(e);
    EXPECT_TRUE(keys(CameraEventIndex().updated_since(start)).empty());
    // The control for the empty result above: with the bound moved back to the event's own start,
    // the index does return it, so the bound is inclusive.
    EXPECT_EQ(keys(CameraEventIndex().updated_since(e.startTime)), std::set<std::int64_t>{e.id});
    (void)dock;
}

TEST_P(CameraSearchIndexesTest, RebuildLeavesOutRemovedCamerasAndRemovedRecordersRows) {
    auto depot = group("depot");
    auto kept_rec = server("kept-rec", depot.id), gone_rec = server("gone-rec");
    auto kept = camera(kept_rec, 1, "Loading bay"), removed = camera(kept_rec, 2, "Old mast"),
         orphan = camera(gone_rec, 1, "Orphan");
    auto kept_event = event_of(kept, fdb::now()), removed_cam_event = event_of(removed, fdb::now());
    event_of(orphan, fdb::now());
    // The camera is removed by its own date while its recorder stays live; the orphan is the
    // opposite case.
    removed.removalDate = fdb::now();
    removed.save();
    gone_rec.remove();

    EXPECT_EQ(keys(CameraIndex().full()), std::set<std::int64_t>{kept.id});
    // An event of a removed camera of a live recorder stays searchable; a removed recorder's
    // events do not.
    EXPECT_EQ(keys(CameraEventIndex().full()),
              (std::set<std::int64_t>{kept_event.id, removed_cam_event.id}));

    framework::templates::Engine engine({.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
    kept.ipaddr = "10.0.0.7";
    kept.save();
    auto cams = search::documents(CameraIndex(), CameraIndex().full(), engine);
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].kind, "camera.Camera");
    // The test gives a group to the recorder and not to the camera, so the document's group comes
    // from the recorder.
    EXPECT_EQ(cams[0].group_id, depot.id);
    for (const char* part : {"Loading bay", "10.0.0.7", "kept-rec"})
        EXPECT_NE(cams[0].text.find(part), std::string::npos) << cams[0].text;
    // The full selection holds two events; the added condition narrows it to the one whose text is
    // checked.
    fdb::QueryCore one = CameraEventIndex().full();
    one.add(fdb::Q("id", Value(kept_event.id)));
    auto events = search::documents(CameraEventIndex(), one, engine);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].group_id, depot.id);
    for (const char* part : {"Loading bay", "kept-rec", "cable cut"})
        EXPECT_NE(events[0].text.find(part), std::string::npos) << events[0].text;
}

TEST_P(CameraSearchIndexesTest, TheModuleRegistersBothDefinitions) {
    // The result is not used; the call comes first so that the module is set up before the lookups
    // by name.
    app().models();
    for (const char* name : {"CameraIndex", "CameraEventIndex"}) {
        auto d = search::find_index(name);
        // Has to stop the test on a failed lookup, since the next line dereferences the result.
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(d->app, "camera");
    }
    EXPECT_EQ(search::find_index("CameraEventIndex")->get_model().key(), "camera.CameraEvent");
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraSearchIndexesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
