// The camera clean-up on a seeded database of every engine: model and manufacturer repairs,
// open events of removed cameras and the camera analytics identifier, each case on tables that
// older versions could leave behind; no camera is ever deleted and a second run changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera/clean.hpp"
#include "camera/tests/camera_fixture.hpp"

namespace kestrane::camera::testing {
namespace {

// Gives the clean-up tests one recorder and short builders for manufacturers, models, cameras and
// events. The tests build a faulty state, call clean(nullptr) and read the rows back, since
// objects held in memory do not follow the clean-up.
class CameraClean : public CameraDbTest {
  protected:
    // The base class may skip an engine, and a skip there returns only from its own SetUp. Without
    // the check, server() would go on to use a database that may not be set up.
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        recorder_ = server("R1");
    }
    // With id 0 the database chooses the identifier. Any other id is stored as given, and
    // force_insert makes save add a row instead of looking for an existing one.
    CameraMfr mfr(const std::string& name, std::int64_t id = 0) {
        CameraMfr m{id, name};
        fdb::save(m, {.force_insert = id != 0});
        return m;
    }
    CameraModel model(const std::string& name, std::int64_t mfr_id) {
        CameraModel m;
        m.name = name;
        m.cameraMfr_id = mfr_id;
        fdb::save(m);
        return m;
    }
    // Every camera gets the next channel number on the shared recorder, so they do not clash. A
    // removed camera is one with a removalDate; its row stays.
    Camera camera_of(std::int64_t model_id, bool removed = false) {
        Camera c = camera(recorder_, ++guid_);
        c.model_id = model_id;
        if (removed) c.removalDate = fdb::now();
        c.save();
        return c;
    }
    // Reads the stored value through all_objects, which also finds removed cameras.
    std::int64_t model_of(const Camera& c) { return all_objects().get("id", Value(c.id)).model_id; }
    CameraEvent event(const Camera& c, std::int64_t type) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = type;
        // Cut to whole seconds, so that the start read back equals the one in memory even where an
        // engine keeps fewer fractional digits. The tests compare these times for equality.
        e.startTime = std::chrono::floor<std::chrono::seconds>(fdb::now()) - std::chrono::hours(2);
        e.save();
        return e;
    }
    // Everything the clean-up may touch, as text, to compare runs.
    std::string snapshot() {
        // Rows are ordered by id so that equal contents give equal text. End and acknowledgement
        // times appear only as present or absent, so a changed time value must be checked
        // separately, and so must the users' e-mail choices.
        std::string out;
        for (const auto& m : fdb::objects<CameraMfr>().order_by({"id"}).all())
            out += "mfr " + std::to_string(m.id) + " " + m.name + "\n";
        for (const auto& m : fdb::objects<CameraModel>().order_by({"id"}).all())
            out += "model " + std::to_string(m.id) + " " + m.name + " " +
                   std::to_string(m.cameraMfr_id) + "\n";
        for (const auto& c : all_objects().order_by({"id"}).all())
            out += "camera " + std::to_string(c.id) + " " + std::to_string(c.model_id) + "\n";
        for (const auto& e : all_camera_events().order_by({"id"}).all())
            out += "event " + std::to_string(e.id) + " " + std::to_string(e.cameraEventType_id) +
                   (e.endTime ? " ended" : "") + (e.ackTime ? " acked" : "") + "\n";
        for (const auto& t : fdb::objects<CameraEventType>().order_by({"id"}).all())
            out += "type " + std::to_string(t.id) + " " + t.name + "\n";
        return out;
    }
    std::int64_t cameras() { return all_objects().count(); }

    server::Server recorder_;
    std::int32_t guid_ = 0;
};

// Covers names that need trimming, a name that is blank after trimming, and two names that become
// equal. Each model is used by a live and a removed camera, since both must keep a valid model.
TEST_P(CameraClean, ModelNamesAreTrimmedMergedAndBlankOnesEmptiedWithoutLosingACamera) {
    const CameraMfr axis = mfr("Axis");
    struct Case {
        std::string name;
        std::string trimmed;  // "": the model is blank and goes
    };
    const std::vector<Case> cases{
        {"P3367 ", "P3367"}, {" unknown ", "unknown"}, {"\tQ60\n", "Q60"}, {"   ", ""}};
    std::vector<std::pair<CameraModel, std::vector<Camera>>> made;
    for (const auto& c : cases) {
        CameraModel m = model(c.name, axis.id);
        made.push_back({m, {camera_of(m.id), camera_of(m.id, true)}});
    }
    // Names that differ only by surrounding blanks: the lower identifier stays.
    CameraModel first = model("M1124", axis.id);
    // Saved after `first` and therefore given the higher identifier. Trimmed, both read "M1124"
    // under the same manufacturer, so this row is merged into the other.
    CameraModel second = model("  M1124", axis.id);
    Camera live = camera_of(second.id), removed = camera_of(second.id, true);
    // A removed camera on a removed recorder keeps its row as well.
    server::Server gone = server("R2");
    gone.removalDate = fdb::now();
    gone.save();
    Camera on_gone = camera(gone, 77);
    on_gone.model_id = second.id;
    on_gone.save();
    // Counts removed cameras too: two for each of the four cases, two on the duplicate model and
    // one on the removed recorder, 11 in all.
    const auto before = cameras();

    clean(nullptr);

    EXPECT_EQ(cameras(), before) << "no camera is deleted";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [m, cams] = made[i];
        auto row = fdb::objects<CameraModel>().filter("id", Value(m.id)).first();
        // Three blanks trim to an empty name, so the row goes, and its cameras must point to the
        // unknown model instead of to a missing row.
        if (cases[i].trimmed.empty()) {
            EXPECT_FALSE(row) << "blank model " << m.id << " kept";
            for (const auto& c : cams) EXPECT_EQ(model_of(c), UNKNOWN_CAMERA_MODEL_ID);
        } else {
            // An ASSERT, because the next line dereferences the row.
            ASSERT_TRUE(row) << cases[i].name;
            EXPECT_EQ(row->name, cases[i].trimmed);
            // The model keeps its id when only its name is repaired. This holds for " unknown " as
            // well: under the manufacturer "Axis" it stays a model apart from the built-in unknown
            // one.
            for (const auto& c : cams) EXPECT_EQ(model_of(c), m.id);
        }
    }
    EXPECT_FALSE(fdb::objects<CameraModel>().filter("id", Value(second.id)).exists());
    for (const auto& c : {live, removed, on_gone}) EXPECT_EQ(model_of(c), first.id);
    auto unknown = fdb::objects<CameraModel>().get("id", Value(UNKNOWN_CAMERA_MODEL_ID));
    EXPECT_EQ(unknown.name, "unknown");
    EXPECT_EQ(unknown.cameraMfr_id, UNKNOWN_CAMERA_MFR_ID);

    // The first run must reach a stable state, so the second has to leave every listed row as it
    // was.
    const std::string done = snapshot();
    clean(nullptr);
    EXPECT_EQ(snapshot(), done) << "a second run changed something";
}

TEST_P(CameraClean, ManufacturersMergeOntoTheLowerIdentifierAndUnusedOnesGo) {
    // The identifiers 3 and 7 are fixed, so it is certain which "Bosch" row is the lower one that
    // must stay. No model refers to "Hanwha", which makes it the unused one.
    const CameraMfr low = mfr("Bosch", 3), high = mfr("Bosch", 7), unused = mfr("Hanwha");
    CameraModel of_high = model("Flexidome", high.id);
    CameraModel of_low = model("Dinion", low.id);
    Camera c = camera_of(of_high.id);

    clean(nullptr);

    EXPECT_EQ(fdb::objects<CameraModel>().get("id", Value(of_high.id)).cameraMfr_id, low.id);
    EXPECT_EQ(fdb::objects<CameraModel>().get("id", Value(of_low.id)).cameraMfr_id, low.id);
    EXPECT_FALSE(fdb::objects<CameraMfr>().filter("id", Value(high.id)).exists());
    EXPECT_FALSE(fdb::objects<CameraMfr>().filter("id", Value(unused.id)).exists());
    EXPECT_TRUE(fdb::objects<CameraMfr>().filter("id", Value(UNKNOWN_CAMERA_MFR_ID)).exists())
        << "manufacturer 1 goes with model 1";
    // Merging manufacturers changes the model row only; the camera still points to the same model.
    EXPECT_EQ(model_of(c), of_high.id);

    // Models that the merge made duplicates are merged by the next run.
    CameraModel twin_a = model("Autodome", low.id);
    const CameraMfr twin_mfr = mfr("Bosch", 9);
    // Same model name as `twin_a`, but under manufacturer 9 instead of 3, so the two models are
    // not duplicates yet.
    CameraModel twin_b = model("Autodome", twin_mfr.id);
    Camera on_b = camera_of(twin_b.id, true);
    clean(nullptr);
    // The first run folds manufacturer 9 into 3, and only that makes both rows "Autodome" of
    // manufacturer 3. The second run then merges them and moves the removed camera to the lower
    // identifier.
    EXPECT_TRUE(fdb::objects<CameraModel>().filter("id", Value(twin_b.id)).exists());
    clean(nullptr);
    EXPECT_FALSE(fdb::objects<CameraModel>().filter("id", Value(twin_b.id)).exists());
    EXPECT_EQ(model_of(on_b), twin_a.id);
}

// Three events tell the cases apart: an open one and an ended one of a removed camera, and an open
// one of a live camera.
TEST_P(CameraClean, OpenEventsOfRemovedCamerasEndAndAreAcknowledgedAtTheirStart) {
    Camera removed = camera_of(UNKNOWN_CAMERA_MODEL_ID, true);
    Camera live = camera_of(UNKNOWN_CAMERA_MODEL_ID);
    CameraEvent open = event(removed, EVENT_VIDEO_LOSS);
    CameraEvent ended = event(removed, EVENT_VIDEO_LOSS);
    // Five minutes after the start, so an end time overwritten with the start would show up.
    const auto end = ended.startTime + std::chrono::minutes(5);
    ended.endTime = end;
    ended.save();
    CameraEvent of_live = event(live, EVENT_VIDEO_LOSS);

    clean(nullptr);

    auto stored = [](const CameraEvent& e) { return all_camera_events().get("id", Value(e.id)); };
    EXPECT_EQ(stored(open).endTime, open.startTime);
    EXPECT_EQ(stored(open).ackTime, open.startTime);
    // The acknowledgement comes from the clean-up, so no user is recorded for it.
    EXPECT_FALSE(stored(open).ackUser_id);
    EXPECT_EQ(stored(ended).endTime, end) << "an end time is kept";
    // Ending and acknowledging are separate repairs: this event keeps its own end but is still
    // acknowledged at its start.
    EXPECT_EQ(stored(ended).ackTime, ended.startTime);
    // The camera's removal decides, not the event being open, so the live camera's event stays
    // open and unacknowledged.
    EXPECT_FALSE(stored(of_live).endTime);
    EXPECT_FALSE(stored(of_live).ackTime);
}

// Adds what the event type repair needs: the faulty type row, users, and direct access to the
// table that links users to event types.
class AnalyticsIdentifier : public CameraClean {
  protected:
    // The id is fixed in advance, so the insert has to be forced. The name is a parameter because
    // the repair depends on it.
    void type_nine(const std::string& name) {
        CameraEventType t{BAD_ANALYTICS_ID, name};
        fdb::save(t, {.force_insert = true});
    }
    // The users' e-mail choices of camera event types: (user, type) links.
    std::set<std::pair<std::int64_t, std::int64_t>> choices() {
        const auto& link = notification_link();
        std::set<std::pair<std::int64_t, std::int64_t>> out;
        // Table and column names come from the model's metadata and are quoted by the engine's
        // dialect, so the same query runs on each engine.
        for (auto& r : d().query("SELECT " + q(link.from_column) + ", " + q(link.to_column) +
                                 " FROM " + q(link.through_table)))
            out.emplace(fdb::value_to_int(r.at(0)), fdb::value_to_int(r.at(1)));
        return out;
    }
    // Writes the link row directly, without going through the user object. Names cannot be bound
    // as parameters and are quoted instead; the two ids are bound.
    void choose(std::int64_t user, std::int64_t type) {
        const auto& link = notification_link();
        d().execute("INSERT INTO " + q(link.through_table) + " (" + q(link.from_column) + ", " +
                        q(link.to_column) + ") VALUES (:p1, :p2)",
                    {Value(user), Value(type)});
    }
    // Looks the link up by name. If it is not found, the exception fails the test with a clear
    // message instead of leaving the SQL without a table.
    const fdb::ManyToManyMeta& notification_link() {
        for (const auto& m : organization::EnterpriseUser::meta().many_to_many)
            if (m.name == "cameraEventNotification") return m;
        throw std::logic_error("no cameraEventNotification link");
    }
    // Saves a user in the root group, which the initial data must already hold, and returns the
    // new id for use in choose().
    std::int64_t user(const std::string& name) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = organization::ROOT_GROUP_ID;
        fdb::save(u);
        return u.id;
    }
    fdb::Database& d() { return *tdb_->db; }
    std::string q(const std::string& s) { return d().dialect().quote(s); }
};

// Moves everything that refers to type 9 before the row itself goes, so no event and no choice is
// left pointing to a missing type.
TEST_P(AnalyticsIdentifier, EventsAndChoicesOfTypeNineMoveTo9999AndRowNineGoes) {
    type_nine("Camera analytics");
    // The target row is made when it is missing.
    fdb::objects<CameraEventType>().filter("id", Value(EVENT_CAMERA_ANALYTICS)).remove();
    Camera c = camera_of(UNKNOWN_CAMERA_MODEL_ID);
    Camera gone = camera_of(UNKNOWN_CAMERA_MODEL_ID, true);
    // Odd numbers go to the removed camera and even ones to the live camera, 60 events each, so
    // the expected 120 is reached only if both are moved.
    for (int i = 0; i < 120; ++i) event(i % 2 ? gone : c, BAD_ANALYTICS_ID);
    CameraEvent other = event(c, EVENT_VIDEO_LOSS);
    const std::int64_t ann = user("ann"), bob = user("bob");
    choose(ann, BAD_ANALYTICS_ID);
    choose(bob, BAD_ANALYTICS_ID);
    // Bob already has the target type. Just rewriting 9 to 9999 would give him the same link
    // twice, so his old link has to be dropped while Ann's is moved.
    choose(bob, EVENT_CAMERA_ANALYTICS);

    clean(nullptr);

    EXPECT_EQ(all_camera_events().filter("cameraEventType", Value(EVENT_CAMERA_ANALYTICS)).count(),
              120);
    EXPECT_EQ(all_camera_events().filter("cameraEventType", Value(BAD_ANALYTICS_ID)).count(), 0);
    // An event of another type on the same camera must keep its type.
    EXPECT_EQ(all_camera_events().get("id", Value(other.id)).cameraEventType_id, EVENT_VIDEO_LOSS);
    EXPECT_FALSE(fdb::objects<CameraEventType>().filter("id", Value(BAD_ANALYTICS_ID)).exists());
    EXPECT_EQ(fdb::objects<CameraEventType>().get("id", Value(EVENT_CAMERA_ANALYTICS)).name,
              "Camera analytics");
    EXPECT_EQ(choices(), (std::set<std::pair<std::int64_t, std::int64_t>>{
                             {ann, EVENT_CAMERA_ANALYTICS}, {bob, EVENT_CAMERA_ANALYTICS}}))
        << "an e-mail choice of type 9 was lost or doubled";
    EXPECT_EQ(cameras(), 2);

    const std::string done = snapshot();
    clean(nullptr);
    EXPECT_EQ(snapshot(), done);
}

// The identifier alone is not enough for the repair: row 9 is named "Tamper" here, so the row, its
// three events and Ann's choice must all stay.
TEST_P(AnalyticsIdentifier, ARowNineOfAnotherNameIsLeftAlone) {
    type_nine("Tamper");
    Camera c = camera_of(UNKNOWN_CAMERA_MODEL_ID);
    for (int i = 0; i < 3; ++i) event(c, BAD_ANALYTICS_ID);
    const std::int64_t ann = user("ann");
    choose(ann, BAD_ANALYTICS_ID);
    const std::string before = snapshot();

    clean(nullptr);

    // Equality with the state before the run also shows that the initial data holds nothing for
    // the clean-up to change.
    EXPECT_EQ(snapshot(), before);
    // Checked on its own because the snapshot does not contain the choices.
    EXPECT_EQ(choices(),
              (std::set<std::pair<std::int64_t, std::int64_t>>{{ann, BAD_ANALYTICS_ID}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraClean, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
// The derived fixture needs its own instantiation. It runs only the tests declared with its name;
// those of CameraClean are not repeated.
INSTANTIATE_TEST_SUITE_P(Engines, AnalyticsIdentifier,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
