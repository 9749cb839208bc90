/*
 * Builds the serializers that turn camera rows and the records around them (events, alerts,
 * comments, inspections, pictures, metadata) into JSON. Each public function keeps its serializer
 * in a function-local static: it is configured on the first call and handed out as a shared
 * pointer to const from then on. The camera serializer is the large one; its computed fields read
 * related rows through the serializer context. Inspection, comment, firmware and picture values
 * fall back to the database when the context carries no prefetched rows. The relation names
 * declared beside a computed field must therefore match the names its function looks up.
 */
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

// Renders a time by the rules of the inspection's "created" field, so a value placed by hand in a
// nested object goes through the same conversion as that field. The field's metadata is looked up
// once and kept by reference, which holds because model metadata is built once and stays
// read-only.
json datetime(db::DateTime t) {
    static const db::FieldMeta& created = CameraInspection::meta().field_or_throw("created");
    return rest::value_to_json(created, Value(t));
}
// Absent text becomes JSON null, while present but empty text stays "", so a client can tell the
// two apart.
json optional_text(const std::optional<std::string>& s) {
    return s ? json(*s) : json(nullptr);
}

// "Camera Inspection" names the inspection run, which records without a user.
json inspection_record(const Camera& c, const Ctx& ctx) {
    // The service is made on first use and stays on the camera object, and the prefetched rows
    // count only at that moment. The two picture fields pass the same ctx.related, so it does not
    // matter which field is evaluated first. Those rows must outlive the service.
    auto last = c.inspection_display_service(ctx.related).last_inspection();
    if (!last) return nullptr;
    std::string by = "Camera Inspection";
    // With a user id whose row is not found, the default name above stays in place, so createdBy
    // is text in either case.
    if (last->user_id) {
        auto u =
            related_one<organization::EnterpriseUser>(ctx, "inspections__user", *last->user_id);
        if (u) by = u->get_full_name();
    }
    // The inspection statuses belong to a module this one does not include: read by metadata.
    const db::ModelMeta& statuses = CameraInspection::meta().field_or_throw("status").target_meta();
    auto status =
        rest::related_value(ctx, "inspections__status", statuses, last->status_id, "name");
    json out = json::object();
    out["createdAt"] = datetime(last->created);
    out["createdBy"] = by;
    out["statusName"] = status ? json(db::value_to_string(*status)) : json(nullptr);
    out["reason"] = optional_text(last->get_reason_display());
    return out;
}

// Gives the text of the camera's newest inspection comment, or null when it has none. The newest
// is found by a scan, so neither the prefetch nor the query has to deliver the comments in a given
// order.
json last_comment(const Camera& c, const Ctx& ctx) {
    std::vector<CameraInspectionComment> comments;
    // A null list means nothing was prefetched and leads to the query below. A list that is
    // present but empty counts as the answer and gives null without a query.
    if (const auto* list = ctx.related ? ctx.related->many("inspection_comments", c.id) : nullptr) {
        for (const auto& p : *list)
            comments.push_back(*static_cast<const CameraInspectionComment*>(p.get()));
    } else {
        comments = db::objects<CameraInspectionComment>().filter("camera", Value(c.id)).all();
    }
    // Points into `comments`, so the vector must not change until the text has been read.
    const CameraInspectionComment* newest = nullptr;
    // Equal creation times are settled by the smaller id: of ids 9 and 7 stored with the same
    // time, 7 wins whichever comes first in the list.
    for (const auto& k : comments)
        if (!newest || k.created > newest->created ||
            (k.created == newest->created && k.id < newest->id))
            newest = &k;
    return newest ? json(newest->comment) : json(nullptr);
}

// Returns the first matching version in list order when versions were prefetched, and otherwise
// asks Camera::firmware, which goes by link id. The prefetched list has to come in link order for
// both paths to name the same version.
json firmware(const Camera& c, const Ctx& ctx) {
    if (const auto* list = ctx.related ? ctx.related->many("productVersions", c.id) : nullptr) {
        // The cast is unchecked: the rows behind "productVersions" must be ProductVersion records.
        for (const auto& p : *list) {
            const auto& v = *static_cast<const versioning::ProductVersion*>(p.get());
            if (v.product_id == versioning::CAMERA_FIRMWARE) return v.name;
        }
        // A prefetched list without a firmware version is a final answer, so this returns null
        // instead of running one query per camera.
        return nullptr;
    }
    return optional_text(c.firmware());
}

std::shared_ptr<rest::ModelSerializer> make_camera_serializer() {
    auto s = std::make_shared<rest::SerializerOf<Camera>>("CameraSerializer");
    s->fields({"slug", "name", "lastStatusUpdate", "serverDeviceGuid", "streams", "mac",
               "lastConnection", "lastRecordedVideo", "lastMotion", "ipaddr", "port", "resolution",
               "framerate", "format"});
    // Repeats the names given to fields(); a column added there must be added here as well to stay
    // read-only.
    s->read_only({"slug", "name", "lastStatusUpdate", "serverDeviceGuid", "streams", "mac",
                  "lastConnection", "lastRecordedVideo", "lastMotion", "ipaddr", "port",
                  "resolution", "framerate", "format"});
    using server::Server;
    s->related<CameraStatus>("status", "status", &Camera::status_id, &CameraStatus::name);
    // One "server" relation feeds several output keys: the slug here, then the name, the group id
    // and the live streaming flag.
    s->related<Server>("server", "server", &Camera::server_id, &Server::slug);
    s->related<Server>("server_name", "server", &Camera::server_id, &Server::name);
    // Follows the rule of CameraModel::fullName but takes its rows from the context. The unknown
    // model (row 1) and a model that is not found both give "", not null; manufacturer "A" with
    // model "M1" gives "A M1".
    s->computed("model",
                [](const Camera& c, const Ctx& ctx) -> json {
                    auto m = related_one<CameraModel>(ctx, "model", c.model_id);
                    if (!m || !m->isKnownModel()) return "";
                    auto mfr = related_one<CameraMfr>(ctx, "model__cameraMfr", m->cameraMfr_id);
                    return (mfr ? mfr->name : std::string()) + " " + m->name;
                },
                {"model", "model__cameraMfr"}, {});
    // Worked out from the weekly schedule at the host's current local time, so the same unchanged
    // row can give another mode an hour later.
    s->computed("recordingMode",
                [](const Camera& c, const Ctx&) -> json { return c.recordingMode(); });
    s->related<Server>("group_id", "server", &Camera::server_id, &Server::group_id,
                       {{"type", "integer"}});
    // Goes from the camera to its recorder and on to the recorder's group; null when either row is
    // not found.
    s->computed("group_name",
                [](const Camera& c, const Ctx& ctx) -> json {
                    auto sv = related_one<Server>(ctx, "server", c.server_id);
                    if (!sv) return nullptr;
                    auto g = related_one<organization::EnterpriseGroup>(ctx, "server__group",
                                                                        sv->group_id);
                    return g ? json(g->name) : json(nullptr);
                },
                {"server", "server__group"}, {});
    // Relations with many rows per camera are named in the second list, whereas single-row ones
    // such as "server" go in the first. The schema says nullable because a camera without an
    // inspection gives null.
    s->computed("camera_inspection_rec", inspection_record, {},
                {"inspections", "inspections__status", "inspections__user"},
                {{"type", "object"}, {"nullable", true}});
    s->computed(
        "reference_image_data",
        [](const Camera& c, const Ctx& ctx) -> json {
            return optional_text(c.inspection_display_service(ctx.related).reference_image_data());
        },
        {}, {"images"});
    s->computed(
        "thumbnail_image_data",
        [](const Camera& c, const Ctx& ctx) -> json {
            return optional_text(c.inspection_display_service(ctx.related).thumbnail_image_data());
        },
        {}, {"images"});
    s->computed("camera_id", [](const Camera& c, const Ctx&) -> json { return c.id; },
                {{"type", "integer"}});
    // Reads the id held by the camera itself, so it needs no recorder row. The schema type is
    // stated by hand because the lambda's result is untyped json.
    s->computed("server_id", [](const Camera& c, const Ctx&) -> json { return c.server_id; },
                {{"type", "integer"}});
    s->related<Server>("server_live_streaming", "server", &Camera::server_id,
                       &Server::liveStreaming, {{"type", "boolean"}});
    s->computed("last_comment", last_comment, {}, {"inspection_comments"});
    s->computed("firmware", firmware, {}, {"productVersions"});
    // Fixes the output order across plain, related and computed fields: 14 from fields() and 15
    // added one by one make the 29 names here. A new field needs its place in this list too.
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
    // The inner `s` is a separate, still mutable serializer; it becomes const only when the
    // finished object is returned into the static.
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::SerializerOf<CameraEvent>>("CameraEventSerializer");
        s->fields({"id", "startTime", "endTime", "cameraEventType", "ackTime", "details",
                   "countInDuration"});
        s->read_only({"id", "startTime", "endTime", "cameraEventType", "ackTime", "details",
                      "countInDuration"});
        s->related<Camera>("camera", "camera", &CameraEvent::camera_id, &Camera::slug);
        s->computed("ackUser",
                    [](const CameraEvent& e, const Ctx& ctx) {
                        return user_slug(ctx, "ackUser", e.ackUser_id);
                    },
                    {"ackUser"}, {});
        // The recorder is shown only while it is live: a removed recorder's events belong to
        // nobody's fleet any more.
        using server::Server;
        s->related<Server>("server", "server", &CameraEvent::server_id, [](const Server& sv) {
            return sv.removalDate ? json(nullptr) : json(sv.slug);
        });
        // Tests the same removalDate as "server" above, so a removed recorder hides its slug and
        // its group together.
        s->related<Server>(
            "group", "server", &CameraEvent::server_id,
            [](const Server& sv) { return sv.removalDate ? json(nullptr) : json(sv.group_id); },
            {{"type", "integer"}});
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
    // The field set comes from the shared event template, so only the record type and the
    // serializer's name are chosen here.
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
        // Plain metadata is enough here, as no field is computed from a member of the record.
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
        // The fields are set up by the shared base-type helper; this function only marks them
        // read-only.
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
        // Status and user are listed as plain fields here, unlike camera_inspection_rec of the
        // camera serializer, which shows the status name and the user's full name.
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
        // Only the picture data is listed, without a read_only call, so the camera, path and kind
        // of the picture are not part of this serializer.
        s->fields({"imageData"});
        return s;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> MetadataSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto s = std::make_shared<rest::ModelSerializer>(options::Metadata::meta(),
                                                         "MetadataSerializer");
        // The names come from the shared field table, so an entry added there appears here without
        // a change. With entries a and b the list is id, a, b. Each name must exist as a field of
        // options::Metadata, and passing one list to both calls keeps the whole record read-only.
        std::vector<std::string> names{"id"};
        for (const auto& f : utils::METADATA_FIELDS) names.emplace_back(f.name);
        s->fields(names);
        s->read_only(names);
        return s;
    }();
    return s;
}

}  // namespace kestrane::camera
