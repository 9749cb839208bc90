// The JSON representations of the recorder REST API's events and saved configurations: server
// events with their comments, history and types, and saved configurations.
//
// Each function builds its serializer once (the first call) and hands out the same read-only
// instance afterwards: safe across threads. What a representation shows of related records (the
// recorder's slug and group, the users' slugs) comes from the rows loaded with the records (the
// views load what `ModelSerializer::related_paths` names), so a page of them costs the same
// statements whatever its length.
#pragma once

#include <memory>

#include "framework/rest/serializers.hpp"

namespace kestrane::server {

namespace rest = kestrane::framework::rest;

// id, startTime, endTime, server (slug), serverEventType, ackTime, details, ackUser (slug or
// null), group (the recorder's group while the recorder is live, else null), countInDuration.
std::shared_ptr<const rest::ModelSerializer> ServerEventSerializer();
// id, event, comment, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> ServerEventCommentSerializer();
// id, event, action_type, created, user (slug).
std::shared_ptr<const rest::ModelSerializer> ServerEventHistorySerializer();
// id, name.
std::shared_ptr<const rest::ModelSerializer> ServerEventTypeSerializer();
// slug, name, server (slug), date, isCurrent, additionalData.
std::shared_ptr<const rest::ModelSerializer> ServerConfigSerializer();

}  // namespace kestrane::server
