#include "camera/api.hpp"

#include <spdlog/spdlog.h>

#include <soci/soci.h>

#include "api/api.hpp"
#include "camera/filters.hpp"
#include "camera/image_api.hpp"
#include "camera/live_image.hpp"
#include "camera/models.hpp"
#include "camera/serializers.hpp"
#include "event/operations.hpp"
#include "framework/rest/page.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "options/models.hpp"
#include "organization/middleware.hpp"
#include "server/models.hpp"
#include "server/server_lookups.hpp"

namespace kestrane::camera {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using json = rest::json;
using db::Q;
using db::Value;
using server::api_log;

namespace {

using organization::acting_user;

// The live cameras of live recorders that the user may see.
db::QuerySet<Camera> visible_cameras(http::Request& request) {
    return scope::scoped(request, EditableCameraManager());
}

std::optional<Camera> visible_camera(http::Request& request, const std::string& slug) {
    return scope::scoped_one(request, EditableCameraManager(), "slug", Value(slug));
}

// The comments or history rows (model R) of one event of the camera named in the address,
// whose user is not removed; none when the camera is not visible or the event is not its own.
template <class R>
http::Response rows_of_camera_event(http::Request& request, const std::string& key,
                                    const std::shared_ptr<const rest::ModelSerializer>& s) {
    acting_user(request);
    api::validate_id_is_num(key, api_log(), "event id");
    const std::string slug =
        request.params.count("camera_slug") ? request.params.at("camera_slug") : std::string();
    return event::rows_of_event<R>(
        request, event::visible_events<CameraEvent>(request).filter("camera__slug", Value(slug)),
        key, s);
}

std::optional<std::int64_t> whole_number(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d > -9e18 && d < 9e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) return db::parse_key(v.get_ref<const std::string&>());
    return std::nullopt;
}

http::Response inspection_status(http::Request& request, const std::string& slug) {
    auto user = acting_user(request);
    auto camera = visible_camera(request, slug);
    if (!camera) {
        api_log()->warn("Access not allowed or camera not found with slug: {}", slug);
        return http::Response::text("Access not allowed or camera not found with slug:  " + slug,
                                    400);
    }
    json data = rest::request_data(request);
    const json status = data.is_object() && data.contains("status") ? data["status"] : json();
    const bool missing = status.is_null() ||
                         (status.is_string() && status.get<std::string>().empty()) ||
                         (status.is_number() && status.get<double>() == 0);
    // A status that is no whole number names no status: refused as a missing one.
    const auto id = missing ? std::nullopt : whole_number(status);
    if (!id || *id == 0) {
        api_log()->warn("Status ID is required for camera inspection with slug: {}", slug);
        return http::Response::text(
            "Status ID is required for camera inspection with slug:  " + slug, 400);
    }
    CameraInspection record;
    record.camera_id = camera->id;
    record.status_id = *id;
    record.user_id = user.id;
    try {
        db::save(record);
    } catch (const soci::soci_error& e) {
        // The engine's own message, without the statement and its values.
        const std::string message = e.get_error_message();
        api_log()->error("Integrity error while creating camera inspection: {}", message);
        return http::Response::text("Integrity error while creating camera inspection:  " + message,
                                    400);
    }
    return http::Response::json(rest::fields_of(request, CameraInspectionSerializer()).data(record),
                                201);
}

rest::ViewSetAction list_action(const char* path) {
    rest::ViewSetAction a;
    a.path = path;
    a.detail = false;
    a.permissions = {rest::IsAuthenticated()};
    return a;
}

std::shared_ptr<rest::ViewSet> all_camera_events_view() {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<CameraEvent>>(
        "AllCameraEventViewSet");
    vs->serializer = CameraEventSerializer();
    vs->set_queryset([](http::Request& r) {
        acting_user(r);
        return event::live_events<CameraEvent>();
    });
    vs->filter_options = camera_event_filter_options();
    vs->search_fields = {"details"};
    // The events have no group of their own: "group" sorts by their recorder's group.
    vs->ordering_fields = {"id",      "startTime",       "endTime", "server",
                           "ackUser", "cameraEventType", "details"};
    vs->permissions = {rest::IsAuthenticated()};
    auto types = list_action("types");
    types.methods["GET"] = [](http::Request& r, const std::string&) {
        acting_user(r);
        return http::Response::json(
            rest::page_of(r, db::objects<CameraEventType>().order_by({"id"}).core(),
                          CameraEventTypeSerializer()));
    };
    vs->add_actions({std::move(types)});
    auto actions = event::event_actions<CameraEvent, CameraEventComment, CameraEventHistory>(
        {CameraEventSerializer(), CameraEventCommentSerializer(), CameraEventHistorySerializer()});
    // The lists of comments and history refuse an id that is no number before anything else.
    for (auto& a : actions) {
        if (!a.methods.count("GET")) continue;
        auto inner = a.methods["GET"];
        a.methods["GET"] = [inner](http::Request& r, const std::string& key) {
            acting_user(r);
            api::validate_id_is_num(key, api_log(), "event id");
            return inner(r, key);
        };
    }
    vs->add_actions(std::move(actions));
    return vs;
}

std::shared_ptr<rest::ViewSet> cameras() {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Camera>>("CameraViewSet");
    vs->serializer = CameraSerializer();
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->permissions = {rest::IsAuthenticated()};
    vs->set_queryset([](http::Request& r) {
        db::QuerySet<Camera> rows = EditableCameraManager();
        db::QueryCore filtered = rows.core();
        apply_camera_filter(filtered, r.GET);
        return rows.filter(filtered.where());
    });
    vs->filter_options = camera_filter_options();
    vs->search_fields = {
        "mac", "name", "slug", "ipaddr", "server__name", "server__group__name", "model__name"};
    vs->ordering_fields = {
        "name", "status", "slug", "lastConnection", "lastRecordedVideo", "lastStatusUpdate"};

    auto statuses = list_action("statuses");
    statuses.methods["GET"] = [](http::Request& r, const std::string&) {
        acting_user(r);
        auto rows = db::objects<CameraStatus>().order_by({"id"}).all();
        return http::Response::json(rest::fields_of(r, CameraStatusSerializer()).data(rows));
    };
    auto alerts = list_action("alerts");
    alerts.methods["GET"] = [](http::Request& r, const std::string&) {
        acting_user(r);
        db::QueryCore rows = scope::apply(r, db::objects<CameraAlert>().core());
        rows.add(Q("removalDate__isnull", Value(true)));
        rows.set_order({"id"});
        return http::Response::json(rest::page_of(r, rows, CameraAlertSerializer()));
    };
    auto health = list_action("health");
    health.methods["GET"] = [](http::Request& r, const std::string&) {
        acting_user(r);
        return http::Response::json(
            server::status_health_counts(visible_cameras(r).core(), "status"));
    };
    rest::ViewSetAction status;
    status.path = "inspection-status";
    status.detail = true;
    status.lookup_converter = "str";
    status.permissions = {rest::IsAuthenticated()};
    status.methods["PUT"] = inspection_status;
    status.docs["PUT"] = {.summary = "Records an inspection of the camera with that status.",
                          .request_serializer = [] {
                              auto b = std::make_shared<rest::ModelSerializer>(
                                  CameraInspection::meta(), "CameraInspectionStatus");
                              b->fields({});
                              b->takes("status", true, {{"type", "integer"}, {"minimum", 1}});
                              return b;
                          }()};
    vs->add_actions({std::move(statuses), std::move(alerts), std::move(health), std::move(status)});
    return vs;
}

std::shared_ptr<rest::ViewSet> events_of_camera() {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<CameraEvent>>(
        "CameraEventViewSet");
    vs->serializer = CameraEventSerializer();
    vs->lookup_converter = "str";
    vs->permissions = {rest::IsAuthenticated()};
    vs->set_queryset([](http::Request& r) {
        acting_user(r);
        if (auto key = r.params.find("pk"); key != r.params.end())
            api::validate_id_is_num(key->second, api_log(), "event id");
        const std::string slug =
            r.params.count("camera_slug") ? r.params.at("camera_slug") : std::string();
        return event::live_events<CameraEvent>().filter("camera__slug", Value(slug));
    });
    rest::ViewSetAction comments;
    comments.path = "comments";
    comments.lookup_converter = "str";
    comments.permissions = {rest::IsAuthenticated()};
    comments.methods["GET"] = [](http::Request& r, const std::string& key) {
        return rows_of_camera_event<CameraEventComment>(r, key, CameraEventCommentSerializer());
    };
    rest::ViewSetAction history = comments;
    history.path = "history";
    history.methods["GET"] = [](http::Request& r, const std::string& key) {
        return rows_of_camera_event<CameraEventHistory>(r, key, CameraEventHistorySerializer());
    };
    vs->add_actions({std::move(comments), std::move(history)});
    return vs;
}

std::shared_ptr<rest::ApiView> camera_metadata() {
    auto view = std::make_shared<rest::ApiView>();
    view->name = "CameraMetadataViewSet";
    view->permissions = {rest::IsAuthenticated()};
    view->methods["GET"] = [](http::Request& r) {
        acting_user(r);
        const std::string slug =
            r.params.count("camera_slug") ? r.params.at("camera_slug") : std::string();
        auto camera = visible_camera(r, slug);
        // A camera the user does not see and one without an asset record look alike.
        if (!camera || !camera->metadata_id) throw rest::ApiError::detail(404, "Not found.");
        auto record =
            db::objects<options::Metadata>().filter("id", Value(*camera->metadata_id)).first();
        if (!record) throw rest::ApiError::detail(404, "Not found.");
        return http::Response::json(rest::fields_of(r, MetadataSerializer()).data(*record));
    };
    view->docs["GET"] = {.summary = "The asset record of a camera."};
    return view;
}

// The live recorder of the address among those the user may see.
std::optional<server::Server> visible_server(http::Request& request) {
    const std::string slug =
        request.params.count("server_slug") ? request.params.at("server_slug") : std::string();
    return scope::scoped_one(request, db::nondeleted<server::Server>(), "slug", Value(slug));
}

// The live cameras of the recorder of the address; none when the user does not see that
// recorder or it is removed. Before the cameras' own scope (the viewset's base applies it).
db::QuerySet<Camera> cameras_of(const std::optional<server::Server>& server) {
    return EditableCameraManager().filter("server", Value(server ? server->id : std::int64_t{0}));
}

// The same narrowed to the cameras the user sees, for the actions.
db::QuerySet<Camera> cameras_of_address(http::Request& request,
                                        const std::optional<server::Server>& server) {
    return scope::scoped(request, cameras_of(server));
}

// Error answers of the recorder's camera metadata: the text as a JSON string.
http::Response text_error(const std::string& text, int status) {
    api_log()->error("{}", text);
    return http::Response::json(json(text), status);
}

std::shared_ptr<rest::ViewSet> cameras_of_server() {
    auto vs =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<Camera>>("ServerCameraViewSet");
    vs->serializer = CameraSerializer();
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->permissions = {rest::IsAuthenticated()};
    vs->ordering = {"name", "id"};
    vs->set_queryset([](http::Request& r) {
        acting_user(r);
        return cameras_of(visible_server(r));
    });
    auto metadatas = list_action("metadatas");
    metadatas.methods["GET"] = [](http::Request& r, const std::string&) {
        acting_user(r);
        const std::string slug = r.params.at("server_slug");
        auto server = visible_server(r);
        if (!server)
            return text_error("Failed to get Cameras for Server(slug: " + slug +
                                  "); error given: Server matching query does not exist.",
                              500);
        auto cameras = cameras_of_address(r, server);
        if (!cameras.exists())
            return text_error("No Cameras returned for '" + server->name + "'(slug: " + slug + ")",
                              404);
        // Cameras without a record are left out; the records come in one statement.
        auto records = db::objects<options::Metadata>()
                           .filter("id__in", db::select_of(cameras.core(), "metadata"))
                           .order_by({"id"});
        if (!records.exists()) return text_error("Failed to get all Camera Metadata objects.", 500);
        return http::Response::json(rest::page_of(r, records.core(), MetadataSerializer()));
    };
    rest::ViewSetAction metadata;
    metadata.path = "metadata";
    metadata.detail = true;
    metadata.lookup_converter = "str";
    metadata.permissions = {rest::IsAuthenticated()};
    metadata.methods["GET"] = [](http::Request& r, const std::string& key) {
        acting_user(r);
        const std::string slug = r.params.at("server_slug");
        auto camera = cameras_of_address(r, visible_server(r)).filter("slug", Value(key)).first();
        if (!camera)
            return text_error("Failed to get Camera for Server(slug: " + slug +
                                  "); error given: Camera matching query does not exist.",
                              500);
        std::optional<options::Metadata> record;
        if (camera->metadata_id)
            record =
                db::objects<options::Metadata>().filter("id", Value(*camera->metadata_id)).first();
        if (!record)
            return text_error("Failed to get Metadata for '" + camera->name +
                                  "'(slug: " + camera->slug +
                                  "); error given: Metadata matching query does not exist.",
                              500);
        return http::Response::json(MetadataSerializer()->to_json(&*record, {}));
    };
    metadatas.docs["GET"] = {.summary = "The asset records of the recorder's cameras.",
                             .operation_id = "servers_cameras_metadatas_list"};
    metadata.docs["GET"] = {.summary = "The asset record of one camera of the recorder.",
                            .operation_id = "servers_cameras_metadata_read"};
    vs->add_actions({std::move(metadatas), std::move(metadata)});
    return vs;
}

}  // namespace

void register_api(rest::ApiRouter& router) {
    router.register_viewset("cameras/events", all_camera_events_view(), "eventsCameras");
    // Before the camera item: "images" is never read as a camera slug.
    register_live_image_api(router);
    router.register_viewset("cameras", cameras(), "cameras");
    router.register_viewset("cameras/<slug:camera_slug>/events", events_of_camera(), "events");
    router.register_view("cameras/<slug:camera_slug>/metadata", camera_metadata(), "metadata-list");
    // The cameras of one recorder: beside the recorder routes of the server module, which may
    // not include this module.
    router.register_viewset("servers/<slug:server_slug>/cameras", cameras_of_server(),
                            "servers-cameras");
    // The cameras of the servers resource's device lists: those with at least one stream.
    server::provide_server_devices("cameras", [](http::Request& r) {
        return visible_cameras(r).filter("streams__gte", Value(std::int64_t{1})).core();
    });
    // The image and inspection-data routes of one camera.
    register_camera_image_api(router);
}

}  // namespace kestrane::camera
