// The camera inspection display service: what the camera pages show of one camera's inspection
// state, read from the camera's inspection records, comments and pictures.
//
// One service belongs to one in-memory camera and is used by one thread at a time.
#pragma once

#include <memory>

#include "camera/models.hpp"

namespace kestrane::inspection {

namespace db = kestrane::framework::db;

class CameraInspectionDisplayServiceImpl : public camera::CameraInspectionDisplayService {
  public:
    // Keeps a copy of `instance`. Every answer is computed afresh from the camera's relations
    // ("inspections", "inspections__status", "inspections__user", "inspection_comments",
    // "inspection_comments__user", "images"), ordered in memory: those that `preloaded` loaded are
    // read from it (no statement), the others from the database on each call. `preloaded` must
    // outlive the service.
    explicit CameraInspectionDisplayServiceImpl(camera::Camera instance,
                                                db::Database& d = db::Database::get(),
                                                const db::RelatedRows* preloaded = nullptr);

    std::optional<camera::CameraInspection> last_inspection() const override;
    std::vector<StatusChoice> statuses_for_display() const override;
    std::optional<std::string> reference_image_data() const override;
    std::optional<std::string> thumbnail_image_data() const override;
    bool allow_reference_image_save() const override;
    std::vector<HistoryItem> full_change_history() const override;
    std::vector<comment::DisplayEntry> get_display_history(
        const std::vector<HistoryItem>& items) const override;
    void add_history_context_to_camera() override;

    const camera::Camera& instance() const { return instance_; }

  private:
    std::optional<std::string> first_image_data(std::int64_t kind) const;
    // The camera's rows of relation `name` (model T, keyed by "camera"), in store order.
    template <class T>
    std::vector<T> related(const std::string& name) const;
    std::optional<std::string> status_name(std::int64_t status_id) const;
    camera::Camera instance_;
    db::Database* db_;
    const db::RelatedRows* preloaded_;
};

// Registers the service with the camera records as the factory of every camera's
// inspection_display_service (once).
void register_display_service_factory();

}  // namespace kestrane::inspection
