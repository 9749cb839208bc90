// The JSON representations of the camera REST API: cameras with their latest inspection state,
// camera events with their alerts, comments and history, the status and event-type tables,
// inspection records, comments and settings, stored images and the asset record.
//
// Each function builds its serializer once (the first call) and hands out the same read-only
// instance afterwards: safe across threads. The camera and camera event representations read
// what they show of related records from the rows loaded with the records (the viewsets load
// what `ModelSerializer::related_paths` names), so a page of them costs the same statements
// whatever its length.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::camera {

namespace rest = kestrane::framework::rest;

// slug, name, status (name), lastStatusUpdate, server (slug), server_name, serverDeviceGuid,
// streams, model (full name), mac, lastConnection, lastRecordedVideo, lastMotion, ipaddr, port,
// resolution, recordingMode, framerate, format, group_id, group_name, camera_inspection_rec,
// reference_image_data, thumbnail_image_data, camera_id, server_id, server_live_streaming,
// last_comment, firmware.
std::shared_ptr<const rest::ModelSerializer> CameraSerializer();
// id, startTime, endTime, cameraEventType, ackTime, camera (slug), ackUser (slug), server (slug
// of a live recorder, else null), group (its group), details, countInDuration.
std::shared_ptr<const rest::ModelSerializer> CameraEventSerializer();
// slug, event, user (slug).
std::shared_ptr<const rest::ModelSerializer> CameraAlertSerializer();
// id, event, action_type, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> CameraEventHistorySerializer();
// id, event, comment, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> CameraEventCommentSerializer();
// id, name, isWarning, isError, isDetached.
std::shared_ptr<const rest::ModelSerializer> CameraStatusSerializer();
// id, name.
std::shared_ptr<const rest::ModelSerializer> CameraEventTypeSerializer();
// id, comment, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> CameraInspectionCommentSerializer();
// id, camera, status, user (identifier or null), created.
std::shared_ptr<const rest::ModelSerializer> CameraInspectionSerializer();
// imageData (the uploaded file, write only).
std::shared_ptr<const rest::ModelSerializer> CameraImageSerializer();
// Every field of the asset record.
std::shared_ptr<const rest::ModelSerializer> MetadataSerializer();

}  // namespace kestrane::camera
