// The REST serializers every event kind shares, declared once over a kind's models: the slug of
// a row's user, and the comments and history entries of a kind's events.
//
// Each serializer is made once at start-up by the kind's accessor and then shared read-only by
// every request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/rest/serializers.hpp"
#include "organization/models.hpp"

namespace kestrane::event {

namespace rest = kestrane::framework::rest;

// The slug of the user `id` names through the relation `path` of the records shown (from the
// users loaded with them), or null for no user.
inline rest::json user_slug(const rest::SerializerContext& ctx, const std::string& path,
                            std::optional<std::int64_t> id) {
    if (!id) return nullptr;
    auto u = rest::related_one<organization::EnterpriseUser>(ctx, path, *id);
    return u ? rest::json(u->slug) : rest::json(nullptr);
}

// Adds the computed "user" of a row with a `user_id`: its user's slug, loaded with the rows.
template <class T>
void user_slug_field(rest::SerializerOf<T>& s) {
    s.computed("user",
               [](const T& row, const rest::SerializerContext& ctx) {
                   return user_slug(ctx, "user", row.user_id);
               },
               {"user"}, {});
}

// The rows a kind's events carry (comments, history entries; model R): these fields and the
// slug of the row's user as "user", all read-only; named `name` in the API document.
template <class R>
std::shared_ptr<const rest::ModelSerializer> event_rows_serializer(
    std::string name, const std::vector<std::string>& fields) {
    auto s = std::make_shared<rest::SerializerOf<R>>(std::move(name));
    s->fields(fields);
    s->read_only(fields);
    user_slug_field(*s);
    return s;
}

// The comments of a kind's events: "id", "event", "comment", "created", "user".
template <class C>
std::shared_ptr<const rest::ModelSerializer> comment_serializer(std::string name) {
    return event_rows_serializer<C>(std::move(name), {"id", "event", "comment", "created"});
}

// The history entries of a kind's events: "id", "event", "action_type", "created", "user".
template <class H>
std::shared_ptr<const rest::ModelSerializer> history_serializer(std::string name) {
    return event_rows_serializer<H>(std::move(name), {"id", "event", "action_type", "created"});
}

}  // namespace kestrane::event
