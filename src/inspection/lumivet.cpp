#include "inspection/lumivet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "image/models.hpp"
#include "inspection/images.hpp"
#include "inspection/models.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::inspection {

using camera_inspection::ImageComparisonResult;
using camera_inspection::InspectionFailure;
using db::Value;

namespace {

constexpr const char* kTimeout = "Timeout";

std::string sql_list(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

}  // namespace

RunSettings read_run_settings(const utils::Logger& logger, db::Database& d) {
    zqKestrane::SettingsManager manager(logger, &d);
    const auto s = manager.get_auto_camera_inspection_settings();
    RunSettings out;
    out.cameras_per_server = s.get_int("cameras_per_server");
    out.camera_batch_size = s.get_int("camera_batch_size");
    out.camera_snapshot_timeout = s.get_int("camera_snapshot_timeout");
    return out;
}

SnapshotSource importer_snapshots(utils::Logger logger) {
    return [logger](const SnapshotRequest& r) -> std::optional<std::string> {
        auto text = server::make_image_request(r.server_id, r.camera_id, r.server_device_guid,
                                               r.importer_id, r.keep_stream, r.timeout, r.width,
                                               r.height, logger);
        if (text.empty()) return std::nullopt;
        return text;
    };
}

RunClock steady_run_clock() {
    return {[] {
                return std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            },
            [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

struct Lumivet::BatchOutcome {
    std::vector<camera::CameraInspection> records;
    std::vector<InspectionFailure> failures;
};

Lumivet::Lumivet(utils::Logger logger, RunSettings settings, db::Database& d, Options options)
    : logger_(logger ? std::move(logger) : utils::make_null_logger()),
      settings_(settings),
      db_(d),
      snapshots_(options.snapshots ? std::move(options.snapshots) : importer_snapshots(logger_)),
      clock_(std::move(options.clock)),
      analyzer_(logger_),
      rules_(std::make_unique<camera_inspection::InspectionRuleProcessor>(
          logger_, d, std::move(options.wall_clock))),
      worker_(std::make_unique<BlockingCallWorker>()) {
    const auto steady = steady_run_clock();
    if (!clock_.now) clock_.now = steady.now;
    if (!clock_.sleep) clock_.sleep = steady.sleep;
    priority_ = blocking([this] { return load_priority_cameras(); });
    if (!priority_.empty())
        logger_->debug("Loaded {count} priority cameras from previous run",
                       fmt::arg("count", priority_.size()));
}

// The cameras whose newest record (by creation time; the first stored among equal times) has
// the status and reason asked for.
static std::string newest_record_is(const db::Dialect& dl, const std::string& camera_column,
                                    const std::string& condition) {
    const auto q = [&](const std::string& s) { return dl.quote(s); };
    return "EXISTS (SELECT 1 FROM " + q("camera_camerainspection") + " i WHERE i." +
           q("camera_id") + " = " + camera_column + " AND " + condition +
           " AND NOT EXISTS (SELECT 1 FROM " + q("camera_camerainspection") + " j WHERE j." +
           q("camera_id") + " = i." + q("camera_id") + " AND (j." + q("created") + " > i." +
           q("created") + " OR (j." + q("created") + " = i." + q("created") + " AND j." + q("id") +
           " < i." + q("id") + "))))";
}

std::set<std::int64_t> Lumivet::load_priority_cameras() {
    const auto& dl = db_.dialect();
    const auto q = [&](const std::string& s) { return dl.quote(s); };
    const std::string sql =
        "SELECT c." + q("id") + " FROM " + q("camera_camera") + " c WHERE " +
        newest_record_is(dl, "c." + q("id"),
                         "i." + q("status_id") + " = " + std::to_string(INSPECTION_NEEDS_REVIEW) +
                             " AND i." + q("reason") + " = " + dl.placeholder(1));
    std::set<std::int64_t> out;
    for (const auto& row : db_.query(sql, {Value(std::string(kTimeout))}))
        out.insert(db::value_to_int(row[0]));
    return out;
}

std::vector<std::vector<CameraInfo>> Lumivet::get_all_cameras() {
    const auto& dl = db_.dialect();
    const auto q = [&](const std::string& s) { return dl.quote(s); };
    std::vector<std::int64_t> unhealthy(camera::UNHEALTHY_CAMERA_STATUS_SET().begin(),
                                        camera::UNHEALTHY_CAMERA_STATUS_SET().end());
    const std::string sql =
        "SELECT c." + q("id") + ", c." + q("server_id") + ", c." + q("serverDeviceGuid") + ", s." +
        q("group_id") + ", s." + q("importer_id") + ", p." + q("sensitivity") + " FROM " +
        q("camera_camera") + " c JOIN " + q("server_server") + " s ON s." + q("id") + " = c." +
        q("server_id") + " LEFT JOIN " + q("inspection_camera_preferences") + " p ON p." +
        q("camera_id") + " = c." + q("id") + " WHERE c." + q("removalDate") + " IS NULL AND s." +
        q("removalDate") + " IS NULL AND s." + q("liveStreaming") + " = " +
        dl.bind_expr(db::ColumnKind::Bool, dl.placeholder(1)) + " AND c." + q("status_id") +
        " NOT IN (" + sql_list(unhealthy) + ") AND (p." + q("id") + " IS NULL OR p." +
        q("exclude") + " = " + dl.bind_expr(db::ColumnKind::Bool, dl.placeholder(2)) +
        ") AND NOT " +
        newest_record_is(dl, "c." + q("id"),
                         "i." + q("status_id") + " = " + std::to_string(INSPECTION_BAD));
    const auto rows = db_.query(sql, {dl.bind_value(db::ColumnKind::Bool, Value(true)),
                                      dl.bind_value(db::ColumnKind::Bool, Value(false))});
    std::vector<std::vector<CameraInfo>> per_server;
    std::map<std::int64_t, std::size_t> position;
    for (const auto& row : rows) {
        CameraInfo c;
        c.id = db::value_to_int(row[0]);
        c.server_id = db::value_to_int(row[1]);
        c.serverDeviceGuid = db::value_to_int(row[2]);
        c.group_id = db::value_to_int(row[3]);
        c.importer_id = db::value_to_int(row[4]);
        if (!db::is_null(row[5])) {
            const auto text = db::value_to_string(row[5]);
            try {
                c.sensitivity = tampering::sensitivity_from_text(text);
            } catch (const std::invalid_argument&) {
                logger_->warn(
                    "Unknown sensitivity {sensitivity} of camera {camera_id}; the "
                    "default is used",
                    fmt::arg("sensitivity", text), fmt::arg("camera_id", c.id));
            }
        }
        auto [it, added] = position.try_emplace(c.server_id, per_server.size());
        if (added) per_server.emplace_back();
        per_server[it->second].push_back(std::move(c));
    }
    return per_server;
}

std::vector<std::vector<CameraInfo>> Lumivet::batch(std::vector<std::vector<CameraInfo>> per_server,
                                                    int cameras_per_server, int batch_size,
                                                    const std::set<std::int64_t>& priority) {
    if (!priority.empty())
        for (auto& list : per_server)
            std::stable_partition(list.begin(), list.end(),
                                  [&](const CameraInfo& c) { return priority.count(c.id) > 0; });
    std::vector<std::size_t> taken(per_server.size(), 0);
    std::vector<std::vector<CameraInfo>> batches;
    for (;;) {
        std::vector<CameraInfo> current;
        int room = batch_size;
        for (std::size_t s = 0; s < per_server.size() && room > 0; ++s) {
            const int left = static_cast<int>(per_server[s].size() - taken[s]);
            if (left <= 0) continue;
            const int n = std::min({cameras_per_server, left, room});
            if (n <= 0) continue;
            for (int i = 0; i < n; ++i) current.push_back(std::move(per_server[s][taken[s]++]));
            room -= n;
        }
        if (current.empty()) break;
        batches.push_back(std::move(current));
    }
    return batches;
}

std::vector<std::vector<CameraInfo>> Lumivet::get_batched_cameras() {
    auto per_server = blocking([this] { return get_all_cameras(); });
    return batch(std::move(per_server), settings_.cameras_per_server, settings_.camera_batch_size,
                 priority_);
}

void Lumivet::run_inspection() {
    auto batches = get_batched_cameras();
    const auto total = batches.size();
    logger_->debug("Total camera inspection batches: {total_batches}",
                   fmt::arg("total_batches", total));
    for (std::size_t i = 0; i < batches.size(); ++i) {
        BatchOutcome out;
        process_camera_batch(batches[i], i + 1, out);
        if (!out.records.empty())
            blocking([this, &out] { db::bulk_create(out.records, 500, db_); });
        if (!out.failures.empty())
            blocking([this, &out] { rules_->perform_rule_actions(out.failures); });
        batches[i].clear();
        batches[i].shrink_to_fit();
        logger_->info("Finished camera batch {batch_number} of {total_batches}",
                      fmt::arg("batch_number", i + 1), fmt::arg("total_batches", total));
    }
}

void Lumivet::process_camera_batch(std::vector<CameraInfo>& batch, std::size_t number,
                                   BatchOutcome& out) {
    // References: one query for the batch; a camera with several keeps the last one read.
    std::vector<Value> ids;
    for (const auto& c : batch) ids.emplace_back(Value(c.id));
    const auto refs = blocking([this, &ids] {
        return db::objects<camera::CameraImage>(db_)
            .filter("camera__in", ids)
            .filter("dataType", Value(image::IMAGE_TYPE_REFERENCE))
            .order_by({"id"})
            .all();
    });
    std::map<std::int64_t, const camera::CameraImage*> ref_of;
    for (const auto& r : refs) ref_of[r.camera_id] = &r;
    for (auto& c : batch) {
        auto it = ref_of.find(c.id);
        if (it == ref_of.end()) continue;
        c.reference_image = it->second->base64_image();
        if (!c.reference_image)
            logger_->warn("No valid reference image found for camera {camera_id}",
                          fmt::arg("camera_id", c.id));
    }

    std::vector<CameraInfo*> all;
    for (auto& c : batch) all.push_back(&c);
    take_snapshots(all, std::nullopt);

    std::vector<CameraInfo*> retry;
    for (auto* c : all) {
        if (!c->snapshot) {
            logger_->debug("Camera {camera_id} failed to get snapshot, will retry after timeout",
                           fmt::arg("camera_id", c->id));
            retry.push_back(c);
            continue;
        }
        process_single_camera(*c, out);
    }

    if (!retry.empty()) {
        const double timeout = settings_.camera_snapshot_timeout;
        const double interval = std::min(5.0, timeout);
        const double start = clock_.now();
        logger_->debug(
            "Will retry {count} cameras from batch {batch_number} every {interval} seconds up to "
            "{timeout} seconds",
            fmt::arg("count", retry.size()), fmt::arg("batch_number", number),
            fmt::arg("interval", interval), fmt::arg("timeout", timeout));
        while (!retry.empty()) {
            if (clock_.now() - start >= timeout) break;
            clock_.sleep(interval);
            const double elapsed = clock_.now() - start;
            logger_->debug("Retrying {count} failed cameras (elapsed: {elapsed:.1f}s / {timeout}s)",
                           fmt::arg("count", retry.size()), fmt::arg("elapsed", elapsed),
                           fmt::arg("timeout", timeout));
            const bool last = elapsed + interval >= timeout;
            take_snapshots(retry, last ? std::optional<bool>(false) : std::nullopt);
            const auto attempted = retry.size();
            std::vector<CameraInfo*> still;
            for (auto* c : retry) {
                if (!c->snapshot) {
                    still.push_back(c);
                    continue;
                }
                logger_->debug("Successfully got snapshot on retry for camera {camera_id}",
                               fmt::arg("camera_id", c->id));
                // A camera that answered has had its inspection, whatever the comparison gave.
                process_single_camera(*c, out);
            }
            retry = std::move(still);
            logger_->debug("Successfully processed {count} cameras", fmt::arg("count", attempted));
        }
    }
    for (auto* c : retry) {
        camera::CameraInspection r;
        r.camera_id = c->id;
        r.status_id = INSPECTION_NEEDS_REVIEW;
        r.reason = kTimeout;
        out.records.push_back(std::move(r));
        priority_.insert(c->id);
    }
}

void Lumivet::take_snapshots(std::vector<CameraInfo*>& cameras, std::optional<bool> keep_stream) {
    // Issued together and awaited together; the worker carries them out one after another.
    std::vector<std::future<std::optional<std::string>>> pending;
    for (auto* c : cameras) {
        SnapshotRequest r{c->server_id,   c->id,       c->serverDeviceGuid,
                          c->importer_id, keep_stream, settings_.camera_snapshot_timeout,
                          std::nullopt,   std::nullopt};
        if (c->reference_image) {
            // A reference whose size cannot be read is taken as sizeless: the importer then
            // chooses its default size, and the comparison still runs.
            try {
                const auto ref = tampering::Image::from_base64(*c->reference_image);
                r.width = ref.data().cols;
                r.height = ref.data().rows;
            } catch (const std::exception& e) {
                logger_->warn("Reference image of camera {camera_id} has no readable size: {err}",
                              fmt::arg("camera_id", c->id), fmt::arg("err", e.what()));
            }
        }
        pending.push_back(worker_->call([this, r] { return snapshots_(r); }));
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        auto* c = cameras[i];
        c->snapshot = pending[i].get();
        if (!c->snapshot) continue;
        const bool first = !c->reference_image;
        if (first) c->reference_image = c->snapshot;
        db::Blob bytes;
        try {
            const auto raw = utils::base64_decode(*c->snapshot);
            bytes.assign(raw.begin(), raw.end());
        } catch (const std::invalid_argument&) {
            // The importer's text is no Base64: nothing is stored, and the comparison logs and
            // skips it.
            continue;
        }
        asave_snapshot(*worker_, c->id, bytes, db_).get();
        if (first) acreate_ref_image(*worker_, c->id, bytes, db_).get();
    }
}

bool Lumivet::process_single_camera(const CameraInfo& camera, BatchOutcome& out) {
    analyzer_.set_sensitivity(camera.sensitivity);
    std::optional<ImageComparisonResult> result;
    try {
        result = analyzer_.compare_images(*camera.snapshot, *camera.reference_image);
    } catch (const std::exception& e) {
        logger_->error("Failed to compare images for camera {camera_id} due to: {err}",
                       fmt::arg("camera_id", camera.id), fmt::arg("err", e.what()));
        result = ImageComparisonResult{false, camera_inspection::UNKNOWN_ERROR_REASON};
    }
    if (!result) return false;
    camera::CameraInspection r;
    r.camera_id = camera.id;
    if (result->is_ok) {
        r.status_id = INSPECTION_GOOD;
    } else {
        r.status_id = INSPECTION_NEEDS_REVIEW;
        r.reason = result->reason;
        out.failures.push_back({camera.id, camera.server_id, camera.group_id, *result});
    }
    out.records.push_back(std::move(r));
    return true;
}

}  // namespace kestrane::inspection
