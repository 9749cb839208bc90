#include "inspection/display_service.hpp"

#include <algorithm>
#include <mutex>

#include "image/models.hpp"
#include "inspection/models.hpp"
#include "server/models.hpp"

namespace kestrane::inspection {

using db::Value;

CameraInspectionDisplayServiceImpl::CameraInspectionDisplayServiceImpl(
    camera::Camera instance, db::Database& d, const db::RelatedRows* preloaded)
    : instance_(std::move(instance)), db_(&d), preloaded_(preloaded) {}

template <class T>
std::vector<T> CameraInspectionDisplayServiceImpl::related(const std::string& name) const {
    std::vector<T> rows;
    if (const auto* list = preloaded_ ? preloaded_->many(name, instance_.id) : nullptr) {
        for (const auto& p : *list) rows.push_back(*static_cast<const T*>(p.get()));
        std::stable_sort(rows.begin(), rows.end(),
                         [](const T& a, const T& b) { return a.id < b.id; });
        return rows;
    }
    return db::objects<T>(*db_).filter("camera", Value(instance_.id)).order_by({"id"}).all();
}

std::optional<std::string> CameraInspectionDisplayServiceImpl::status_name(
    std::int64_t status_id) const {
    const std::string path = "inspections__status";
    if (preloaded_ && preloaded_->loaded(path)) {
        const auto* status = static_cast<const InspectionStatus*>(preloaded_->one(path, status_id));
        return status ? std::optional<std::string>(status->name) : std::nullopt;
    }
    auto status = db::objects<InspectionStatus>(*db_).filter("id", Value(status_id)).first();
    return status ? std::optional<std::string>(status->name) : std::nullopt;
}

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
    auto rows = related<camera::CameraInspection>("inspections");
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
    for (const auto& img : related<camera::CameraImage>("images"))
        if (img.dataType_id == kind && img.imageData && !img.imageData->empty())
            return img.base64_image();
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
    auto comments = related<camera::CameraInspectionComment>("inspection_comments");
    auto inspections = related<camera::CameraInspection>("inspections");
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
    // The users of the entries, from the preloaded users of their relation where it was loaded.
    auto preloaded_user = [&](const std::string& path, std::optional<std::int64_t> id,
                              comment::DisplayEntry& e) {
        if (!preloaded_ || !preloaded_->loaded(path)) return false;
        const auto* u =
            id ? static_cast<const organization::EnterpriseUser*>(preloaded_->one(path, *id))
               : nullptr;
        e.user = comment::get_user_name_for_display(
            u ? std::optional<organization::EnterpriseUser>(*u) : std::nullopt);
        return true;
    };
    std::vector<comment::DisplayEntry> out;
    for (const auto& item : items) {
        if (item.inspection) {
            comment::DisplayEntry e;
            if (preloaded_user("inspections__user", item.inspection->user_id, e)) {
                e.created = item.created;
                auto status = status_name(item.inspection->status_id);
                e.status = status ? *status : db::UNKNOWN_STRING + " state";
            } else {
                e = comment::get_status_comment_info_for_display(
                    item.inspection->user_id, item.created, status_name(item.inspection->status_id),
                    *db_);
            }
            out.push_back(std::move(e));
        } else if (item.comment) {
            comment::DisplayEntry e;
            if (preloaded_user("inspection_comments__user", item.comment->user_id, e)) {
                e.created = item.comment->created;
                e.comment = item.comment->comment;
            } else {
                e = comment::get_comment_info_for_display(*item.comment, *db_);
            }
            out.push_back(std::move(e));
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
        camera::set_inspection_display_service_factory(
            [](const camera::Camera& c, const db::RelatedRows* preloaded) {
                return std::make_shared<CameraInspectionDisplayServiceImpl>(c, db::Database::get(),
                                                                            preloaded);
            });
    });
}

}  // namespace kestrane::inspection
