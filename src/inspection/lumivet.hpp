// The daily camera inspection run: every camera that can be inspected gets one snapshot through
// the importer that serves its recorder, is compared with its reference picture and gets one
// inspection record; failed inspections go to the users' rules.
//
// Thread safety: a Lumivet object and a run belong to the thread that calls run_inspection (the
// service's loop). Every blocking call of a run (database reads and writes, snapshot requests,
// rule actions) goes to the object's one worker thread, which carries them out one at a time in
// the order they were handed over; comparisons run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera_inspection/comparison.hpp"
#include "camera_inspection/rule_actions.hpp"
#include "framework/db/connection.hpp"
#include "inspection/blocking_worker.hpp"
#include "tampering/common.hpp"
#include "utils/logging.hpp"

namespace kestrane::inspection {

namespace db = kestrane::framework::db;

// The run's settings, read from the settings store's camera-inspection category when the run
// object is built.
struct RunSettings {
    int cameras_per_server = 5;           // CAMERAS_PER_SERVER
    int camera_batch_size = 15;           // CAMERA_BATCH_SIZE
    double camera_snapshot_timeout = 25;  // CAMERA_SNAPSHOT_TIMEOUT, seconds
};
// The stored settings; a store that cannot be read gives the defaults (logged by the store).
RunSettings read_run_settings(const utils::Logger& logger, db::Database& d = db::Database::get());

// The work item of one camera.
struct CameraInfo {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t group_id = 0;
    std::int64_t serverDeviceGuid = 0;
    std::optional<std::string> reference_image;  // Base64
    std::optional<std::string> snapshot;         // Base64
    std::int64_t importer_id = 1;
    tampering::Sensitivity sensitivity = tampering::Sensitivity::Default;
};

// One snapshot request as the importer takes it.
struct SnapshotRequest {
    std::int64_t server_id = 0;
    std::int64_t camera_id = 0;
    std::int64_t server_device_guid = 0;
    std::int64_t importer_id = 1;
    std::optional<bool> keep_stream;  // none: the importer decides
    double timeout = 25;
    std::optional<int> width, height;  // none: the importer's default size
};
// Asks for one JPEG; the Base64 text of the picture, or none. Must not throw for an absent or
// silent importer.
using SnapshotSource = std::function<std::optional<std::string>(const SnapshotRequest&)>;
// The importer's answer through server::make_image_request.
SnapshotSource importer_snapshots(utils::Logger logger);

// The clock the retries measure and wait with: seconds on a monotonic scale, and a pause.
struct RunClock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};
RunClock steady_run_clock();

class Lumivet {
  public:
    struct Options {
        SnapshotSource snapshots;  // empty: importer_snapshots
        RunClock clock;            // empty members: steady_run_clock
        // The wall clock of the rule actions' rows; empty: the system clock.
        std::function<db::DateTime()> wall_clock;
    };

    // Reads the status rows and the priority cameras (cameras whose newest record is a
    // "Timeout"), and builds the comparison adapter and the rule processor. Database errors
    // propagate.
    Lumivet(utils::Logger logger, RunSettings settings, db::Database& d, Options options);
    Lumivet(const Lumivet&) = delete;
    Lumivet& operator=(const Lumivet&) = delete;

    // One complete run. The records of each batch are stored before the next batch starts; a
    // failure that escapes (the database, a rule action) ends the run and keeps what was stored.
    void run_inspection();

    // The inspectable cameras grouped into batches (priority cameras first in their recorder's
    // list), for the run and for tests. Reads the database.
    std::vector<std::vector<CameraInfo>> get_batched_cameras();
    // The recorders' camera lists cut into batches (no database).
    static std::vector<std::vector<CameraInfo>> batch(
        std::vector<std::vector<CameraInfo>> per_server, int cameras_per_server, int batch_size,
        const std::set<std::int64_t>& priority);

    camera_inspection::InspectionRuleProcessor& rule_processor() { return *rules_; }
    const std::set<std::int64_t>& priority_cameras() const { return priority_; }
    // The streaming service's address, kept for the service program.
    std::optional<std::string> streaming_address;

  private:
    struct BatchOutcome;
    template <class F>
    auto blocking(F fn) {
        return worker_->call(std::move(fn)).get();
    }
    std::set<std::int64_t> load_priority_cameras();
    std::vector<std::vector<CameraInfo>> get_all_cameras();
    void process_camera_batch(std::vector<CameraInfo>& batch, std::size_t number,
                              BatchOutcome& out);
    void take_snapshots(std::vector<CameraInfo*>& cameras, std::optional<bool> keep_stream);
    bool process_single_camera(const CameraInfo& camera, BatchOutcome& out);

    utils::Logger logger_;
    RunSettings settings_;
    db::Database& db_;
    SnapshotSource snapshots_;
    RunClock clock_;
    camera_inspection::ImageTamperingAnalyzer analyzer_;
    std::unique_ptr<camera_inspection::InspectionRuleProcessor> rules_;
    std::set<std::int64_t> priority_;
    std::unique_ptr<BlockingCallWorker> worker_;
};

}  // namespace kestrane::inspection
