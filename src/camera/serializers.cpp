#include "camera/serializers.hpp"

#include <algorithm>

#include "camera/models.hpp"
#include "event/serializers.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "utils/metadata.hpp"
#include "versioning/models.hpp"

namespace kestrane::camera {

using json = rest::json;
using db::Value;

namespace {

using Ctx = rest::SerializerContext;

using event::user_slug;
using event::user_slug_field;
using rest::related_one;

// A field of a record of a model this module does not include (the inspection statuses), read
// through the metadata: from the loaded rows when the page loaded `path`, else by itself.
std::optional<std::string> related_text(const Ctx& ctx, const std::string& path,
                                        const db::ModelMeta& meta, std::int64_t id,
                                        const std::string& field) {
    if (ctx.related && ctx.related->loaded(path)) {
        const void* p = ctx.related->one(path, id);
        if (!p) return std::nullopt;
        return db::value_to_string(meta.field_or_throw(field).get(p));
    }
    db::QueryCore q(meta, db::Database::get());
    q.add(db::Q("id", Value(id)));
    auto rows = q.values({field});
    if (rows.empty()) return std::nullopt;
    return db::value_to_string(rows.front().front().second);
}

json datetime(db::DateTime t) {
    static const db::FieldMeta& created = CameraInspection::meta().field_or_throw("created");
    return rest::value_to_json(created, Value(t));
}
json optional_text(const std::optional<std::string>& s) {
    return s ? json(*s) : json(nullptr);
}

const Camera& cam(const void* p) {
    return *static_cast<const Camera*>(p);
}

// "Camera Inspection" names the inspection run, which records without a user.
json inspection_record(const Camera& c, const Ctx& ctx) {
    auto last = c.inspection_display_service(ctx.related).last_inspection();
    if (!last) return nullptr;
    std::string by = "Camera Inspection";
    if (last->user_id) {
        auto u =
            related_one<organization::EnterpriseUser>(ctx, "inspections__user", *last->user_id);
        if (u) by = u->get_full_name();
    }
    const db::ModelMeta& statuses = CameraInspection::meta().field_or_throw("status").target_meta();
    auto status = related_text(ctx, "inspections__status", statuses, last->status_id, "name");
    json out = json::object();
    out["createdAt"] = datetime(last->created);
    out["createdBy"] = by;
    out["statusName"] = optional_text(status);
    out["reason"] = optional_text(last->get_reason_display());
    return out;
}

json last_comment(const Camera& c, const Ctx& ctx) {
    std::vector<CameraInspectionComment> comments;
    if (const auto* list = ctx.related ? ctx.related->many("inspection_comments", c.id) : nullptr) {
        for (const auto& p : *list)
            comments.push_back(*static_cast<const CameraInspectionComment*>(p.get()));
    } else {
        comments = db::objects<CameraInspectionComment>().filter("camera", Value(c.id)).all();
    }
    const CameraInspectionComment* newest = nullptr;
    for (const auto& k : comments)
        if (!newest || k.created > newest->created ||
            (k.created == newest->created && k.id < newest->id))
            newest = &k;
    return newest ? json(newest->comment) : json(nullptr);
}

json firmware(const Camera& c, const Ctx& ctx) {
    if (const auto* list = ctx.related ? ctx.related->many("productVersions", c.id) : nullptr) {
        for (const auto& p : *list) {
            const auto& v = *static_cast<const versioning::ProductVersion*>(p.get());
            if (v.product_id == versioning::CAMERA_FIRMWARE) return v.name;
        }
        return nullptr;
    }
    return optional_text(c.firmware());
}

std::shared_ptr<rest::ModelSerializer> make_camera_serializer() {
    auto s = std::make_shared<rest::ModelSerializer>(Camera::meta(), "CameraSerializer");
    s->fields({"slug", "name", "lastStatusUpdate", "serverDeviceGuid", "streams", "mac",
               "lastConnection", "lastRecordedVideo", "lastMotion", "ipaddr", "port", "resolution",
               "framerate", "format"});
    s->read_only({"slug", "name", "lastStatusUpdate", "serverDeviceGuid", "streams", "mac",
                  "lastConnection", "lastRecordedVideo", "lastMotion", "ipaddr", "port",
                  "resolution", "framerate", "format"});
    auto server_of = [](const void* p, const Ctx& ctx) {
        return related_one<server::Server>(ctx, "server", cam(p).server_id);
    };
    s->computed("status", [](const void* p, const Ctx& ctx) -> json {
        auto st = related_one<CameraStatus>(ctx, "status", cam(p).status_id);
        return st ? json(st->name) : json(nullptr);
    });
    s->loads("status", {"status"}, {});
    s->computed("server", [server_of](const void* p, const Ctx& ctx) -> json {
        auto sv = server_of(p, ctx);
        return sv ? json(sv->slug) : json(nullptr);
    });
    s->loads("server", {"server"}, {});
    s->computed("server_name", [server_of](const void* p, const Ctx& ctx) -> json {
        auto sv = server_of(p, ctx);
        return sv ? json(sv->name) : json(nullptr);
    });
    s->loads("server_name", {"server"}, {});
    s->computed("model", [](const void* p, const Ctx& ctx) -> json {
        const Camera& c = cam(p);
        auto m = related_one<CameraModel>(ctx, "model", c.model_id);
        if (!m || !m->isKnownModel()) return "";
        auto mfr = related_one<CameraMfr>(ctx, "model__cameraMfr", m->cameraMfr_id);
        return (mfr ? mfr->name : std::string()) + " " + m->name;
    });
    s->loads("model", {"model", "model__cameraMfr"}, {});
    s->computed("recordingMode",
                [](const void* p, const Ctx&) -> json { return cam(p).recordingMode(); });
    s->computed("group_id",
                [server_of](const void* p, const Ctx& ctx) -> json {
                    auto sv = server_of(p, ctx);
                    return sv ? json(sv->group_id) : json(nullptr);
                },
                {{"type", "integer"}});
    s->loads("group_id", {"server"}, {});
    s->computed("group_name", [](const void* p, const Ctx& ctx) -> json {
        auto sv = related_one<server::Server>(ctx, "server", cam(p).server_id);
        if (!sv) return nullptr;
        auto g = related_one<organization::EnterpriseGroup>(ctx, "server__group", sv->group_id);
        return g ? json(g->name) : json(nullptr);
    });
    s->loads("group_name", {"server", "server__group"}, {});
    s->computed("camera_inspection_rec",
                [](const void* p, const Ctx& ctx) { return inspection_record(cam(p), ctx); },
                {{"type", "object"}, {"nullable", true}});
    s->loads("camera_inspection_rec", {},
             {"inspections", "inspections__status", "inspections__user"});
    s->computed("reference_image_data", [](const void* p, const Ctx& ctx) -> json {
        return optional_text(cam(p).inspection_display_service(ctx.related).reference_image_data());
    });
    s->loads("reference_image_data", {}, {"images"});
    s->computed("thumbnail_image_data", [](const void* p, const Ctx& ctx) -> json {
        return optional_text(cam(p).inspection_display_service(ctx.related).thumbnail_image_data());
    });
    s->loads("thumbnail_image_data", {}, {"images"});
    s->computed("camera_id", [](const void* p, const Ctx&) -> json { return cam(p).id; },
                {{"type", "integer"}});
    s->computed("server_id", [](const void* p, const Ctx&) -> json { return cam(p).server_id; },
                {{"type", "integer"}});
    s->computed("server_live_streaming",
                [server_of](const void* p, const Ctx& ctx) -> json {
                    auto sv = server_of(p, ctx);
                    return sv ? json(sv->liveStreaming) : json(nullptr);
                },
                {{"type", "boolean"}});
    s->loads("server_live_streaming", {"server"}, {});
    s->computed("last_comment",
                [](const void* p, const Ctx& ctx) { return last_comment(cam(p), ctx); });
    s->loads("last_comment", {}, {"inspection_comments"});
    s->computed("firmware", [](const void* p, const Ctx& ctx) { return firmware(cam(p), ctx); });
    s->loads("firmware", {}, {"productVersions"});
    s->order({"slug",
              "name",
              "status",
              "lastStatusUpdate",
              "server",
              "server_name",
              "serverDeviceGuid",
              "streams",
              "model",
              "mac",
              "lastConnection",
              "lastRecordedVideo",
              "lastMotion",
              "ipaddr",
              "port",
              "resolution",
              "recordingMode",
              "framerate",
              "format",
              "group_id",
              "group_name",
              "camera_inspection_rec",
              "reference_image_data",
              "thumbnail_image_data",
              "camera_id",
              "server_id",
              "server_live_streaming",
              "last_comment",
              "firmware"});
    return s;
}

}  // namespace

std::shared_ptr<const rest::ModelSerializer> CameraSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = make_camera_serializer();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraEventSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(CameraEvent::meta(), "CameraEventSerializer");
        s->fields({"id", "startTime", "endTime", "cameraEventType", "ackTime", "details",
                   "countInDuration"});
        s->read_only({"id", "startTime", "endTime", "cameraEventType", "ackTime", "details",
                      "countInDuration"});
        s->computed("camera", [](const void* p, const Ctx& ctx) -> json {
            auto c =
                related_one<Camera>(ctx, "camera", static_cast<const CameraEvent*>(p)->camera_id);
            return c ? json(c->slug) : json(nullptr);
        });
        s->loads("camera", {"camera"}, {});
        s->computed("ackUser", [](const void* p, const Ctx& ctx) -> json {
            return user_slug(ctx, "ackUser", static_cast<const CameraEvent*>(p)->ackUser_id);
        });
        s->loads("ackUser", {"ackUser"}, {});
        // The recorder is shown only while it is live: a removed recorder's events belong to
        // nobody's fleet any more.
        auto live_server = [](const void* p, const Ctx& ctx) {
            auto sv = related_one<server::Server>(ctx, "server",
                                                  static_cast<const CameraEvent*>(p)->server_id);
            if (sv && sv->removalDate) sv.reset();
            return sv;
        };
        s->computed("server", [live_server](const void* p, const Ctx& ctx) -> json {
            auto sv = live_server(p, ctx);
            return sv ? json(sv->slug) : json(nullptr);
        });
        s->loads("server", {"server"}, {});
        s->computed("group",
                    [live_server](const void* p, const Ctx& ctx) -> json {
                        auto sv = live_server(p, ctx);
                        return sv ? json(sv->group_id) : json(nullptr);
                    },
                    {{"type", "integer"}});
        s->loads("group", {"server"}, {});
        s->order({"id", "startTime", "endTime", "cameraEventType", "ackTime", "camera", "ackUser",
                  "server", "group", "details", "countInDuration"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraAlertSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<CameraAlert>>("CameraAlertSerializer");
        s->fields({"slug", "event"});
        s->read_only({"slug", "event"});
        user_slug_field(*s);
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraEventHistorySerializer() {
    static const auto s =
        event::history_serializer<CameraEventHistory>("CameraEventHistorySerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraEventCommentSerializer() {
    static const auto s =
        event::comment_serializer<CameraEventComment>("CameraEventCommentSerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraStatusSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(CameraStatus::meta(), "CameraStatusSerializer");
        s->fields({"id", "name", "isWarning", "isError", "isDetached"});
        s->read_only({"id", "name", "isWarning", "isError", "isDetached"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraEventTypeSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = rest::BaseTypesSerializer(CameraEventType::meta(), "CameraEventTypeSerializer");
        s->read_only({"id", "name"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraInspectionCommentSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<CameraInspectionComment>>(
            "CameraInspectionCommentSerializer");
        s->fields({"id", "comment", "created"});
        s->read_only({"id", "comment", "created"});
        user_slug_field(*s);
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraInspectionSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(CameraInspection::meta(),
                                                         "CameraInspectionSerializer");
        s->fields({"id", "camera", "status", "user", "created"});
        s->read_only({"id", "camera", "status", "user", "created"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> CameraImageSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s =
            std::make_shared<rest::ModelSerializer>(CameraImage::meta(), "CameraImageSerializer");
        s->fields({"imageData"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> MetadataSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(options::Metadata::meta(),
                                                         "MetadataSerializer");
        std::vector<std::string> names{"id"};
        for (const auto& f : utils::METADATA_FIELDS) names.emplace_back(f.name);
        s->fields(names);
        s->read_only(names);
        return s;
    }();
    return s;
}

}  // namespace kestrane::camera
