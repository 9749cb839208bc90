/*
 * Narrows the editable camera events to one camera and hands that query, with the zone, to the
 * shared counter.
 */
#include "camera/chart.hpp"

#include "camera/models.hpp"

namespace kestrane::camera {

HourlyEventCounts camera_event_counts(std::int64_t camera_id, const date::time_zone& zone,
                                      db::Database& d) {
    return count_events_by_local_hour(
        EditableCameraEventManager(d).filter("camera", db::Value(camera_id)).core(), zone);
}

}  // namespace kestrane::camera
