#include "inspection/images.hpp"

#include "image/models.hpp"
#include "organization/models.hpp"

namespace kestrane::inspection {

using db::Value;

std::string get_inspection_user_name(const std::optional<camera::CameraInspection>& record,
                                     db::Database& d) {
    if (record && record->user_id)
        if (auto user = db::objects<organization::EnterpriseUser>(d)
                            .filter("id", Value(*record->user_id))
                            .first())
            return user->get_full_name();
    return "Camera Inspection";
}

camera::CameraImage create_ref_image(std::int64_t camera_id, const db::Blob& bytes,
                                     db::Database& d) {
    camera::CameraImage row;
    row.camera_id = camera_id;
    row.imagePath = camera::generate_camera_image_file_name("snapshot.jpg");
    row.imageData = bytes;
    row.dataType_id = image::IMAGE_TYPE_REFERENCE;
    db::save(row, {}, d);
    return row;
}

std::future<camera::CameraImage> acreate_ref_image(BlockingCallWorker& worker,
                                                   std::int64_t camera_id, db::Blob bytes,
                                                   db::Database& d) {
    return worker.call([camera_id, bytes = std::move(bytes), &d] {
        return create_ref_image(camera_id, bytes, d);
    });
}

camera::CameraImage save_snapshot(std::int64_t camera_id, const db::Blob& bytes, db::Database& d) {
    auto row = db::objects<camera::CameraImage>(d)
                   .filter("camera", Value(camera_id))
                   .filter("dataType", Value(image::IMAGE_TYPE_THUMBNAIL))
                   .order_by({"id"})
                   .first()
                   .value_or(camera::CameraImage{});
    row.camera_id = camera_id;
    row.dataType_id = image::IMAGE_TYPE_THUMBNAIL;
    row.imagePath = camera::generate_camera_image_file_name("snapshot.jpg");
    row.imageData = bytes;
    db::save(row, {}, d);
    return row;
}

std::future<camera::CameraImage> asave_snapshot(BlockingCallWorker& worker, std::int64_t camera_id,
                                                db::Blob bytes, db::Database& d) {
    return worker.call(
        [camera_id, bytes = std::move(bytes), &d] { return save_snapshot(camera_id, bytes, d); });
}

}  // namespace kestrane::inspection
