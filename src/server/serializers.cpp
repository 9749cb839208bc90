#include "server/serializers.hpp"

#include "organization/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"

namespace kestrane::server {

using json = rest::json;
using db::Value;

namespace {

using Ctx = rest::SerializerContext;

// The record `path` leads to under `id`, from the rows loaded with the page; read by itself
// only when the page did not load that path.
template <class T>
std::optional<T> related_one(const Ctx& ctx, const std::string& path, std::int64_t id) {
    if (ctx.related && ctx.related->loaded(path)) {
        const void* p = ctx.related->one(path, id);
        if (!p) return std::nullopt;
        return *static_cast<const T*>(p);
    }
    return db::objects<T>().filter("id", Value(id)).first();
}

json user_slug(const Ctx& ctx, const std::string& path, std::optional<std::int64_t> id) {
    if (!id) return nullptr;
    auto u = related_one<organization::EnterpriseUser>(ctx, path, *id);
    return u ? json(u->slug) : json(nullptr);
}

template <class T>
void user_slug_field(rest::ModelSerializer& s) {
    s.computed("user", [](const void* p, const Ctx& ctx) -> json {
        return user_slug(ctx, "user", static_cast<const T*>(p)->user_id);
    });
    s.loads("user", {"user"}, {});
}

}  // namespace

std::shared_ptr<const rest::ModelSerializer> ServerEventSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(ServerEvent::meta(), "ServerEventSerializer");
        s->fields({"id", "startTime", "endTime", "serverEventType", "ackTime", "details",
                   "countInDuration"});
        s->read_only({"id", "startTime", "endTime", "serverEventType", "ackTime", "details",
                      "countInDuration"});
        auto server_of = [](const void* p, const Ctx& ctx) {
            return related_one<Server>(ctx, "server",
                                       static_cast<const ServerEvent*>(p)->server_id);
        };
        s->computed("server", [server_of](const void* p, const Ctx& ctx) -> json {
            auto sv = server_of(p, ctx);
            return sv ? json(sv->slug) : json(nullptr);
        });
        s->loads("server", {"server"}, {});
        s->computed("ackUser", [](const void* p, const Ctx& ctx) -> json {
            return user_slug(ctx, "ackUser", static_cast<const ServerEvent*>(p)->ackUser_id);
        });
        s->loads("ackUser", {"ackUser"}, {});
        // The rows shown are the user's visible events, whose recorders are visible and so lie
        // in the user's visible groups: only a removed recorder leaves the group unknown.
        s->computed("group",
                    [server_of](const void* p, const Ctx& ctx) -> json {
                        auto sv = server_of(p, ctx);
                        return sv && !sv->removalDate ? json(sv->group_id) : json(nullptr);
                    },
                    {{"type", "integer"}});
        s->loads("group", {"server"}, {});
        s->order({"id", "startTime", "endTime", "server", "serverEventType", "ackTime", "details",
                  "ackUser", "group", "countInDuration"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventCommentSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(ServerEventComment::meta(),
                                                         "ServerEventCommentSerializer");
        s->fields({"id", "event", "comment", "created"});
        s->read_only({"id", "event", "comment", "created"});
        user_slug_field<ServerEventComment>(*s);
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventHistorySerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(ServerEventHistory::meta(),
                                                         "ServerEventHistorySerializer");
        s->fields({"id", "event", "action_type", "created"});
        s->read_only({"id", "event", "action_type", "created"});
        user_slug_field<ServerEventHistory>(*s);
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerEventTypeSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(ServerEventType::meta(),
                                                         "ServerEventTypeSerializer");
        s->fields({"id", "name"});
        s->read_only({"id", "name"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ServerConfigSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(ServerConfig::meta(), "ServerConfigSerializer");
        s->fields({"slug", "name", "date", "isCurrent", "additionalData"});
        s->read_only({"slug", "name", "date", "isCurrent", "additionalData"});
        s->computed("server", [](const void* p, const Ctx& ctx) -> json {
            auto sv =
                related_one<Server>(ctx, "server", static_cast<const ServerConfig*>(p)->server_id);
            return sv ? json(sv->slug) : json(nullptr);
        });
        s->loads("server", {"server"}, {});
        s->order({"slug", "name", "server", "date", "isCurrent", "additionalData"});
        return s;
    }();
    return s;
}

}  // namespace kestrane::server
