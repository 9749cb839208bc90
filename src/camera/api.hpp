// The camera REST API: cameras with their latest inspection state, their statuses, the user's
// camera alerts, health counts and live images, inspection statuses set by users, the events of
// one camera and of all visible cameras with their comments, history and acknowledgement, and a
// camera's asset record.
//
// Registration runs once at start-up; the registered views are read-only afterwards and serve
// any request thread. Every row set is narrowed to what the requesting user may see by the
// declared scopes of the models served.
#pragma once

#include "framework/rest/router.hpp"

namespace kestrane::camera {

// Registers the camera routes on `router`, in match order: "cameras/events" (base name
// "eventsCameras") before the camera routes, the camera collection actions ("statuses",
// "alerts", "health", "images") before the camera item "cameras/<slug>/" (base name "cameras"),
// then below one camera "events" (base name "events") and "metadata", then the cameras of one
// recorder "servers/<server_slug>/cameras" (base name "servers-cameras", with the collection
// action "metadatas" and the item action "metadata"): the user's visible cameras of a live
// recorder the user sees, none for any other recorder. Their asset-record actions answer a
// missing recorder, camera or record with 500 (404 for a recorder without visible cameras) and
// the reason as a JSON string. Also hands the user's visible cameras with at least one stream
// to the device lists of the servers resource.
void register_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::camera
