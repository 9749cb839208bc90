// The REST API of the administrative events below "api/adminevents/": the type table, the
// events with their filters, search and ordering, and each event's comments, history and
// acknowledgement; plus the row scopes of every record the module serves.
//
// Declared once at start-up; the viewsets are shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/rest/filters.hpp"
#include "framework/rest/router.hpp"
#include "framework/rest/serializers.hpp"

namespace kestrane::admin_events {

namespace rest = kestrane::framework::rest;

// Events, their types, comments and history: every row for an administrator, none for anyone
// else. Alerts: the requesting user's own.
void declare_scopes();

// "id", "name", "display_name", "event_type_id", "description", "category".
std::shared_ptr<const rest::ModelSerializer> AdminEventTypeSerializer();
// "id", "event_type" (nested), "source_model" {"app_label", "model"}, "source_id",
// "source_label", "operation", "user" {"slug", "username"} or null, "timestamp",
// "group_context", "key_changes", "processed", "rules_triggered", "rules_triggered_count",
// "hostname", "host_ip", "acktime", "composed_summary", "entity_label", "actor_label",
// "diff_summary". Related rows come with the events, so a page costs the same statements
// whatever its length.
std::shared_ptr<const rest::ModelSerializer> AdminEventSerializer();
// "id", "event", "comment", "created", "user" (slug).
std::shared_ptr<const rest::ModelSerializer> AdminEventCommentSerializer();
// "id", "event", "action_type", "created", "user" (slug).
std::shared_ptr<const rest::ModelSerializer> AdminEventHistorySerializer();

// The event list's filters: timestamp__lt, timestamp__gt, event_type__name (and __contains),
// event_type__event_type_id, event_type__category, operation (and __contains), user__username
// (and __contains), user__isnull, processed, hostname (and __contains), host_ip and
// source_model__model. The "__contains" filters ignore case.
rest::FilterOptions AdminEventFilter();

// Registers the type viewset ("adminevents/types", ahead of the events so that "types" is
// never read as an event number) and the event viewset with its comments, history and
// acknowledge actions; administrators only.
void register_api(rest::ApiRouter& router);

}  // namespace kestrane::admin_events
