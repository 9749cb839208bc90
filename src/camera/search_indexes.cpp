#include "camera/search_indexes.hpp"

#include "camera/models.hpp"

namespace kestrane::camera {

namespace search = framework::search;

search::IndexDefinition CameraIndex() {
    search::IndexDefinition d;
    d.name = "CameraIndex";
    d.app = "camera";
    d.model = &Camera::meta();
    d.updated_field = "lastSaveOrUpdate";
    // The default camera set: removed cameras and cameras of removed recorders stay out.
    d.index_queryset = [](db::Database& db) {
        return EditableCameraManager(db).select_related({"server"}).core();
    };
    d.group_path = "server__group";
    d.text_template = "search/indexes/camera/camera_text.txt";
    d.text_fields = {"name", "ipaddr", "mac", "serial", "server__name"};
    return d;
}

search::IndexDefinition CameraEventIndex() {
    search::IndexDefinition d;
    d.name = "CameraEventIndex";
    d.app = "camera";
    d.model = &CameraEvent::meta();
    // Closing or acknowledging an event later does not bring it back into an incremental
    // update: its start never moves.
    d.updated_field = "startTime";
    d.index_queryset = [](db::Database& db) {
        return EditableCameraEventManager(db).select_related({"cameraEventType"}).core();
    };
    d.group_path = "server__group";
    d.text_template = "search/indexes/camera/cameraevent_text.txt";
    d.text_fields = {"cameraEventType__name", "camera__name", "server__name", "details"};
    return d;
}

void register_search_indexes() {
    search::register_index(CameraIndex());
    search::register_index(CameraEventIndex());
}

}  // namespace kestrane::camera
