// The search index definitions of the camera module: cameras and camera events, each document
// in the group of the camera's recorder.
#pragma once

#include "framework/search/index.hpp"

namespace kestrane::camera {

// Cameras of live recorders that are not removed; re-indexed when lastSaveOrUpdate moves (every
// save and bulk update of a camera stamps it).
framework::search::IndexDefinition CameraIndex();
// Events of live recorders; indexed once, by their start time.
framework::search::IndexDefinition CameraEventIndex();
// Registers the two with the search platform.
void register_search_indexes();

}  // namespace kestrane::camera
