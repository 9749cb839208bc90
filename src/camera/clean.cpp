/*
 * Repairs the camera tables in four steps, which clean() runs in a fixed order on one connection.
 * Models and manufacturers are tidied by loading the rows, grouping them in memory, pointing
 * references at the row to keep and only then deleting the rest. The events of removed cameras and
 * the misplaced event type are repaired with SQL updates inside a transaction each. The steps
 * share no state but the database, so each one sees what the steps before it wrote.
 */
#include "camera/clean.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "framework/db/helpers.hpp"

namespace kestrane::camera {

using db::Value;

namespace {

// Text of nothing but blanks gives an empty string. For " Dome 2 " the first kept position is 1
// and the last is 6, so 6 characters, "Dome 2", are returned; blanks inside stay.
std::string trimmed(const std::string& s) {
    static const char* kBlank = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

void info(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
    if (logger) logger->info(text);
}

// Points every camera (live or removed) of the models `from` to the model `to`.
void move_cameras(db::Database& d, const std::vector<std::int64_t>& from, std::int64_t to) {
    if (from.empty()) return;
    // all_objects is used so that removed cameras move too; one left behind would still refer to a
    // model that is about to be deleted.
    all_objects(d)
        .filter("model__in", std::vector<Value>(from.begin(), from.end()))
        .update({{"model", Value(to)}});
}

std::vector<Value> as_values(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

}  // namespace

// The order of the three steps matters: trimming can turn a name into a blank one or into a
// duplicate of another, and the later steps read the table again to find these.
void cleanCameraModel(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    // 1. Trim every name but the exact "unknown".
    auto models =
        db::objects<CameraModel>(d).exclude("name", Value(UNKNOWN_CAMERA_MODEL.name)).all();
    for (auto& m : models) m.name = trimmed(m.name);
    if (!models.empty()) db::bulk_update(models, {"name"}, 500, d);

    // 2. Blank names: their cameras go to model 1, then the models are deleted.
    std::vector<std::int64_t> blank;
    for (const auto& m : db::objects<CameraModel>(d).filter("name", Value(std::string())).all())
        if (m.id != UNKNOWN_CAMERA_MODEL_ID) blank.push_back(m.id);
    if (!blank.empty()) {
        // The cameras must move before the delete, while the blank models still exist.
        move_cameras(d, blank, UNKNOWN_CAMERA_MODEL_ID);
        db::objects<CameraModel>(d).filter("id__in", as_values(blank)).remove();
        info(logger, "Deleted " + std::to_string(blank.size()) + " camera models without a name");
    }

    // 3. Models of one name and manufacturer merge onto the lowest identifier.
    std::map<std::pair<std::string, std::int64_t>, std::vector<std::int64_t>> by_key;
    // Reading in identifier order puts the lowest one first in each group. Models 4, 7 and 9 with
    // equal name and manufacturer give keep = 4 and others = 7 and 9. Names are compared exactly,
    // so a difference in case keeps two models apart.
    for (const auto& m : db::objects<CameraModel>(d).order_by({"id"}).all())
        by_key[{m.name, m.cameraMfr_id}].push_back(m.id);
    for (auto& [key, ids] : by_key) {
        if (ids.size() < 2) continue;
        const std::int64_t keep = ids.front();
        std::vector<std::int64_t> others(ids.begin() + 1, ids.end());
        move_cameras(d, others, keep);
        db::objects<CameraModel>(d).filter("id__in", as_values(others)).remove();
        info(logger, "Merged " + std::to_string(others.size()) + " duplicates of camera model " +
                         std::to_string(keep));
    }
}

// Names are grouped exactly as stored, with no trimming here, so two that differ by a blank or by
// case remain separate manufacturers.
void cleanCameraMfr(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    std::map<std::string, std::vector<std::int64_t>> by_name;
    for (const auto& m : db::objects<CameraMfr>(d).order_by({"id"}).all())
        by_name[m.name].push_back(m.id);
    for (auto& [name, ids] : by_name) {
        if (ids.size() < 2) continue;
        const std::int64_t keep = ids.front();
        std::vector<std::int64_t> others(ids.begin() + 1, ids.end());
        // Models of the duplicates are handed to the kept manufacturer first, so that none refers
        // to a deleted row.
        db::objects<CameraModel>(d)
            .filter("cameraMfr__in", as_values(others))
            .update({{"cameraMfr", Value(keep)}});
        db::objects<CameraMfr>(d).filter("id__in", as_values(others)).remove();
        info(logger, "Merged " + std::to_string(others.size()) +
                         " duplicates of camera manufacturer " + std::to_string(keep));
    }
    // This must be read after the merge. If manufacturers 2 and 5 share a name and only 5 had
    // models, those models now refer to 2; an earlier reading would take 2 for an orphan and
    // delete it.
    std::set<std::int64_t> used;
    for (const auto& row : db::objects<CameraModel>(d).values({"cameraMfr"}))
        used.insert(db::value_to_int(row.at(0).second));
    std::vector<std::int64_t> orphans;
    for (const auto& m : db::objects<CameraMfr>(d).all())
        if (!used.count(m.id)) orphans.push_back(m.id);
    if (!orphans.empty()) {
        db::objects<CameraMfr>(d).filter("id__in", as_values(orphans)).remove();
        info(logger,
             "Deleted " + std::to_string(orphans.size()) + " camera manufacturers without models");
    }
}

void cleanEventsForDisabledCameras(db::Database& d, const std::shared_ptr<spdlog::logger>&) {
    const auto& q = d.dialect();
    const std::string removed_cameras = "SELECT " + q.quote("id") + " FROM " +
                                        q.quote(Camera::meta().table) + " WHERE " +
                                        q.quote("removalDate") + " IS NOT NULL";
    // The alerts of these events follow in the same transaction (those kept open or
    // unacknowledged are the only ones that can change).
    db::atomic(
        [&] {
            // Each column is filled on its own and only where it is empty. An event that started
            // at 10:00 and ended at 10:05 without acknowledgement keeps its end and gets 10:00 as
            // its acknowledgement time.
            for (const char* column : {"endTime", "ackTime"})
                d.execute("UPDATE " + q.quote(CameraEvent::meta().table) + " SET " +
                          q.quote(column) + " = " + q.quote("startTime") + " WHERE " +
                          q.quote(column) + " IS NULL AND " + q.quote("camera_id") + " IN (" +
                          removed_cameras + ")");
            // Comes after both updates so that the alerts are matched to the new times.
            event::sync_alert_state(db::objects<CameraEvent>(d)
                                        .filter("camera__removalDate__isnull", Value(false))
                                        .core(),
                                    true);
        },
        d);
}

void clean_camera_analytics_event_type_id(db::Database& d,
                                          const std::shared_ptr<spdlog::logger>& logger) {
    const std::string kName = "Camera analytics";
    auto bad = db::objects<CameraEventType>(d).filter("id", Value(BAD_ANALYTICS_ID)).first();
    // The name is checked as well as the identifier, because 9 may by now be a legitimate type of
    // another kind. It also makes a repeated run harmless: once row 9 is gone there is nothing to
    // move.
    if (!bad || bad->name != kName) return;
    const auto& q = d.dialect();
    db::atomic(
        [&] {
            // The target type has to exist before any key is pointed at it.
            db::get_or_create<CameraEventType>(
                {{"id", Value(EVENT_CAMERA_ANALYTICS)}},
                [&](CameraEventType& t) { t.name = kName; }, d);
            // Keys towards the type table, hidden rows included.
            for (const auto& rel : db::get_all_related_objects_for_model(CameraEventType::meta()))
                d.execute("UPDATE " + q.quote(rel.model->table) + " SET " +
                              q.quote(rel.field->column) + " = :p1 WHERE " +
                              q.quote(rel.field->column) + " = :p2",
                          {Value(EVENT_CAMERA_ANALYTICS), Value(BAD_ANALYTICS_ID)});
            // Many-to-many choices (the users' e-mail choices): a choice of 9 becomes a choice
            // of 9999, once per owner.
            for (const db::ModelMeta* m : db::ModelRegistry::instance().all())
                for (const auto& link : m->many_to_many) {
                    // Only links whose target is the camera event type are touched; other
                    // many-to-many tables are left alone.
                    if (link.target != CameraEventType::meta().key()) continue;
                    const std::string table = q.quote(link.through_table);
                    const std::string from = q.quote(link.from_column);
                    const std::string to = q.quote(link.to_column);
                    // An owner with both choices loses the 9 here, since the update below would
                    // otherwise give that owner 9999 twice; an owner with only 9 keeps the row and
                    // has it changed. The inner select is wrapped as a derived table because some
                    // database servers refuse a delete whose subquery reads the same table
                    // directly.
                    d.execute("DELETE FROM " + table + " WHERE " + to + " = :p1 AND " + from +
                                  " IN (SELECT " + from + " FROM (SELECT " + from + " FROM " +
                                  table + " WHERE " + to + " = :p2) AS already)",
                              {Value(BAD_ANALYTICS_ID), Value(EVENT_CAMERA_ANALYTICS)});
                    d.execute("UPDATE " + table + " SET " + to + " = :p1 WHERE " + to + " = :p2",
                              {Value(EVENT_CAMERA_ANALYTICS), Value(BAD_ANALYTICS_ID)});
                }
            // Deleted last, when the keys and choices handled above no longer refer to it.
            db::objects<CameraEventType>(d).filter("id", Value(BAD_ANALYTICS_ID)).remove();
        },
        d);
    info(logger, "Moved camera analytics events from event type 9 to 9999");
}

// Models go before manufacturers: deleting a blank or duplicate model can leave its manufacturer
// without models, and the second step then removes that one as well.
void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    cleanCameraModel(d, logger);
    cleanCameraMfr(d, logger);
    cleanEventsForDisabledCameras(d, logger);
    clean_camera_analytics_event_type_id(d, logger);
}

}  // namespace kestrane::camera
