#include "inspection/display_service.hpp"

#include <algorithm>
#include <mutex>

#include "image/models.hpp"
#include "inspection/models.hpp"
#include "server/models.hpp"

namespace kestrane::inspection {

using db::Value;

CameraInspectionDisplayServiceImpl::CameraInspectionDisplayServiceImpl(camera::Camera instance,
                                                                       db::Database& d)
    : instance_(std::move(instance)), db_(&d) {}

namespace {

// Newest first; among equal times the first in store order (lowest id) first.
template <class T>
void sort_newest_first(std::vector<T>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const T& a, const T& b) { return a.created > b.created; });
}

}  // namespace

std::optional<camera::CameraInspection> CameraInspectionDisplayServiceImpl::last_inspection()
    const {
    auto rows = db::objects<camera::CameraInspection>(*db_)
                    .filter("camera", Value(instance_.id))
                    .order_by({"id"})
                    .all();
    if (rows.empty()) return std::nullopt;
    sort_newest_first(rows);
    return rows.front();
}

std::vector<camera::CameraInspectionDisplayService::StatusChoice>
CameraInspectionDisplayServiceImpl::statuses_for_display() const {
    auto last = last_inspection();
    const bool after_bad = last && last->status_id == INSPECTION_BAD;
    const auto& statuses = INSPECTION_STATUSES();
    std::vector<StatusChoice> out;
    for (const char* key : {after_bad ? "Fixed" : "Good", "Bad"})
        out.push_back({statuses[key].id, statuses[key].name});
    return out;
}

std::optional<std::string> CameraInspectionDisplayServiceImpl::first_image_data(
    std::int64_t kind) const {
    for (const auto& img : db::objects<camera::CameraImage>(*db_)
                               .filter("camera", Value(instance_.id))
                               .filter("dataType", Value(kind))
                               .order_by({"id"})
                               .all())
        if (img.imageData && !img.imageData->empty()) return img.base64_image();
    return std::nullopt;
}

std::optional<std::string> CameraInspectionDisplayServiceImpl::reference_image_data() const {
    return first_image_data(image::IMAGE_TYPE_REFERENCE);
}

std::optional<std::string> CameraInspectionDisplayServiceImpl::thumbnail_image_data() const {
    return first_image_data(image::IMAGE_TYPE_THUMBNAIL);
}

bool CameraInspectionDisplayServiceImpl::allow_reference_image_save() const {
    auto s = db::objects<server::Server>(*db_).filter("id", Value(instance_.server_id)).first();
    return s && s->webservice_id.has_value();
}

std::vector<camera::CameraInspectionDisplayService::HistoryItem>
CameraInspectionDisplayServiceImpl::full_change_history() const {
    auto comments = db::objects<camera::CameraInspectionComment>(*db_)
                        .filter("camera", Value(instance_.id))
                        .order_by({"id"})
                        .all();
    auto inspections = db::objects<camera::CameraInspection>(*db_)
                           .filter("camera", Value(instance_.id))
                           .order_by({"id"})
                           .all();
    sort_newest_first(comments);
    sort_newest_first(inspections);
    std::vector<HistoryItem> out;
    for (auto& c : comments) out.push_back({c.created, std::nullopt, c});
    for (auto& i : inspections) out.push_back({i.created, i, std::nullopt});
    // Stable: at equal times the comments, listed first, stay ahead of the records.
    std::stable_sort(out.begin(), out.end(), [](const HistoryItem& a, const HistoryItem& b) {
        return a.created > b.created;
    });
    return out;
}

std::vector<comment::DisplayEntry> CameraInspectionDisplayServiceImpl::get_display_history(
    const std::vector<HistoryItem>& items) const {
    std::vector<comment::DisplayEntry> out;
    for (const auto& item : items) {
        if (item.inspection) {
            auto status = db::objects<InspectionStatus>(*db_)
                              .filter("id", Value(item.inspection->status_id))
                              .first();
            out.push_back(comment::get_status_comment_info_for_display(
                item.inspection->user_id, item.created,
                status ? std::optional<std::string>(status->name) : std::nullopt, *db_));
        } else if (item.comment) {
            out.push_back(comment::get_comment_info_for_display(*item.comment, *db_));
        }
    }
    return out;
}

void CameraInspectionDisplayServiceImpl::add_history_context_to_camera() {
    full_history_to_display = get_display_history(full_change_history());
    full_history_length = full_history_to_display.size();
}

void register_display_service_factory() {
    static std::once_flag once;
    std::call_once(once, [] {
        camera::set_inspection_display_service_factory([](const camera::Camera& c) {
            return std::make_shared<CameraInspectionDisplayServiceImpl>(c);
        });
    });
}

}  // namespace kestrane::inspection
