/*
 * Builds the camera pages (list, detail, edit and their refresh partials), answers the two
 * inspection actions, and sets up the event and alert pages. Two page sets are configured from
 * callbacks and then installed on the application with a shared login address. Detail requests run
 * through one context builder, so the full page and its partial show the same data. The inspection
 * actions find the camera within the user's scope, save a row, read the camera again and return
 * rendered fragments inside JSON.
 */
#include "camera/views.hpp"

#include <date/tz.h>

#include "api/api.hpp"
#include "camera/chart.hpp"
#include "camera/forms.hpp"
#include "camera/image_api.hpp"
#include "camera/models.hpp"
#include "camera/tables.hpp"
#include "event/pages.hpp"
#include "framework/scope/records.hpp"
#include "image/models.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"

namespace kestrane::camera {

namespace views = framework::views;
namespace scope = framework::scope;
using http::Request;
using http::Response;
using json = nlohmann::json;

namespace {

// The inspection statuses (their table belongs to the inspection module, which this one does
// not include: read by metadata).
constexpr std::int64_t kGood = 1, kBad = 2, kFixed = 3, kNotInspected = 4;

// The foreign key on CameraInspection leads to the status table's metadata, so the queries below
// need no model type for it.
const db::ModelMeta& statuses_meta() {
    return CameraInspection::meta().field_or_throw("status").target_meta();
}

// Lets add_inspection_status() refuse an unknown id with a 400 before it tries to save a row that
// refers to it.
bool status_exists(std::int64_t id) {
    db::QueryCore rows(statuses_meta(), db::Database::get());
    rows.add(db::Q("id", db::Value(id)));
    return rows.exists();
}

// Empty when the route carries no slug or the scoped lookup yields nothing. Both inspection
// actions answer either case with the same empty JSON object.
std::optional<Camera> visible_camera(const Request& request) {
    auto slug = request.params.find("slug");
    if (slug == request.params.end()) return std::nullopt;
    return scope::scoped_one(request, EditableCameraManager(), "slug", db::Value(slug->second));
}

// The text of a posted field, empty when it is missing; a GET carries none.
std::string posted(const Request& request, const std::string& name) {
    // The inspection actions stop on an empty field, so a GET to their addresses saves nothing.
    if (request.method != "POST") return "";
    return request.POST.get_or(name, "");
}

// Counts UTF-8 code points rather than bytes. Continuation bytes have the form 10xxxxxx and are
// skipped, so "é", stored as C3 A9, counts as one.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Each entry carries either "status" or "comment", never both, and a non-empty status wins. An
// empty history gives an empty array rather than null.
json history_json(const std::vector<comment::DisplayEntry>& entries) {
    json out = json::array();
    for (const auto& e : entries) {
        json entry = {{"user", e.user}, {"created", db::format_datetime(e.created)}};
        if (!e.status.empty())
            entry["status"] = e.status;
        else
            entry["comment"] = e.comment;
        out.push_back(std::move(entry));
    }
    return out;
}

// The camera as read again after a change, with its display helper's history context.
struct Refreshed {
    Camera camera;
    CameraInspectionDisplayService* service = nullptr;
};
// Reads the row afresh so that the history includes what the caller has just saved; call it after
// the save. The history context is added here, before history_fragment() reads the entries.
Refreshed refreshed(std::int64_t camera_id) {
    Refreshed r{db::objects<Camera>().get("id", db::Value(camera_id))};
    r.service = &r.camera.inspection_display_service();
    r.service->add_history_context_to_camera();
    return r;
}

std::string history_fragment(Request& request, const CameraInspectionDisplayService& service) {
    return request.app->render_to_string(
        request, "camera/camerainspectioncomment_list.html",
        {{"inspection_list", history_json(service.full_history_to_display)}});
}

// The part of a camera that the status button template is given, with the statuses taken from the
// display service.
json camera_json(const Camera& camera, const CameraInspectionDisplayService& service) {
    json statuses = json::array();
    for (const auto& s : service.statuses_for_display())
        statuses.push_back({{"id", s.id}, {"name", s.name}});
    return {{"id", camera.id},
            {"slug", camera.slug},
            {"name", camera.name},
            {"statuses_for_display", statuses}};
}

// Gives JSON null when the camera has no inspection, so the template receives a value in either
// case.
json inspection_json(const std::optional<CameraInspection>& inspection) {
    if (!inspection) return nullptr;
    // Only the id is at hand, so the status name is fetched by a query of its own. If no row
    // matches, nullopt is passed on in place of a name.
    auto name = db::QueryCore(statuses_meta(), db::Database::get());
    name.add(db::Q("id", db::Value(inspection->status_id)));
    auto rows = name.values({"name"});
    auto entry = comment::get_status_comment_info_for_display(
        inspection->user_id, inspection->created,
        rows.empty() ? std::nullopt : std::optional<std::string>(db::to_text(rows[0][0].second)));
    return {{"id", inspection->id},
            {"status_id", inspection->status_id},
            {"status", entry.status},
            {"user", entry.user},
            {"created", db::format_datetime(inspection->created)},
            {"reason", inspection->get_reason_display() ? json(*inspection->get_reason_display())
                                                        : json(nullptr)}};
}

// The site's zone (the page engine's), UTC when it names none this host knows.
const date::time_zone& site_zone(const Request& request) {
    // locate_zone throws for a name it does not know. That case and a request without an
    // application both fall through to UTC. The reference returned points into the time zone
    // library's own database, not to anything local.
    try {
        if (request.app) return *date::locate_zone(request.app->engine().options().time_zone);
    } catch (const std::exception&) {
    }
    return *date::locate_zone("UTC");
}

// The camera's newest stored image of each kind, its data as a data address.
json stored_images(const Camera& camera) {
    // All four keys exist from the start, so the template can test any of them. Null also marks a
    // kind as not yet filled for the loop below.
    json out = {{"default_image", nullptr},
                {"reference_image", nullptr},
                {"thumbnail_image", nullptr},
                {"last_inspected_image", nullptr}};
    const std::map<std::int64_t, std::string> keys = {
        {image::IMAGE_TYPE_DEFAULT, "default_image"},
        {image::IMAGE_TYPE_REFERENCE, "reference_image"},
        {image::IMAGE_TYPE_LAST_INSPECTED, "last_inspected_image"},
        {image::IMAGE_TYPE_THUMBNAIL, "thumbnail_image"}};
    // Within a kind the highest id comes first, and the first row seen is kept. With ids 9 and 4
    // of one kind, 9 fills the key and 4 is skipped.
    for (const auto& row : db::objects<CameraImage>()
                               .filter("camera", db::Value(camera.id))
                               .order_by({"dataType", "-id"})
                               .all()) {
        auto key = keys.find(row.dataType_id);
        // Image kinds outside the map are passed over, as are older images of a kind already
        // filled.
        if (key == keys.end() || !out[key->second].is_null()) continue;
        // When there is no encoded data the image is still listed with its id and path, but its
        // data address is an empty string.
        auto data = row.base64_image();
        out[key->second] = {{"id", row.id},
                            {"imagePath", row.imagePath},
                            {"imageData", data ? "data:image;base64," + *data : ""}};
    }
    return out;
}

// Used both to cut the page of events and to build the paging values, so the two agree on page
// size and parameter name.
const views::Pager kEventPager{.per_page = 10, .param = "cameraeventpage"};

// Shared by the paged events and the open events, which gives both lists rows of the same shape.
// The last entry follows the relation to the event type's name.
const std::vector<views::RowField> kEventFields = {
    {"id"},
    {"startTime"},
    {"endTime"},
    {"countInDuration"},
    {"details"},
    {"ackTime"},
    {"cameraEventType", "cameraEventType__name", ""},
};

// What the detail page and its partial show of the camera: its events (paged, newest first),
// the open ones, the 24-hour chart and the stored images.
void detail_context(Request& request, const Camera& camera, json& vars) {
    auto user = organization::acting_user(request);
    // A camera may be visible through a grant while its recorder's group is not.
    const auto server = db::objects<server::Server>().get("id", db::Value(camera.server_id));
    // Thrown before any events, counts or images are read, so a refused user costs only the
    // lookups above.
    if (!organization::get_visible_groups(user).filter("id", db::Value(server.group_id)).exists())
        throw http::PermissionDenied("You may not see this camera's recorder.");
    auto events = EditableCameraEventManager().filter("camera", db::Value(camera.id));
    // The id breaks ties between events that start at the same moment. Without it such rows could
    // change places between requests and appear on two pages or on none.
    auto page = views::json_page_of(request, events.order_by({"-startTime", "id"}).core(),
                                    kEventFields, kEventPager);
    vars["camera"] = {{"id", camera.id},
                      {"slug", camera.slug},
                      {"name", camera.name},
                      {"ipaddr", camera.ipaddr ? json(*camera.ipaddr) : json(nullptr)},
                      {"mac", camera.mac ? json(*camera.mac) : json(nullptr)},
                      {"server_name", server.name},
                      {"server_slug", server.slug}};
    vars["cameraevents"] = page.rows;
    vars["totalcameraevents"] = page.span.count;
    vars["cameraeventstart"] = page.span.first();
    vars["cameraeventend"] = page.span.last();
    vars["cameraeventpage"] = views::page_values(request, page.span, kEventPager);
    vars["cameraid"] = camera.id;
    // The chart and the event count come from this one result, so they cannot disagree. The site's
    // zone is passed in for the counting.
    const auto counts = camera_event_counts(camera.id, site_zone(request));
    vars["camchartdata"] = chart_data(counts);
    vars["eventcount"] = counts.events;
    // An event without an end time is still open. No pager is passed here, unlike for the event
    // page above.
    vars["openevents"] = views::rows_json(
        events.filter("endTime__isnull", db::Value(true)).order_by({"-startTime", "id"}).core(),
        kEventFields);
    vars["refresh_url"] = request.app->reverse("cameradetailrefresh", {camera.slug});
    // Merges the four image keys into the top level of the page's variables, beside "camera" and
    // the rest.
    vars.update(stored_images(camera));
}

// The camera's profile images and supplemental text, bound to the post on a POST.
struct EditForms {
    CameraImageFormSet images;
    CameraSupplementalFormSet supplemental;
    explicit EditForms(const Camera& camera) : images(camera), supplemental(camera) {}
};

// Serves both the first display and a rejected post. In the second case the forms are already
// bound and validated, so their template data reflects the post.
json edit_vars(Request& request, const Camera& camera, EditForms& f) {
    // True if a form in the set has an image or a default image is stored. The `||` skips the
    // database query once a form has supplied one.
    bool profile = false;
    for (const auto& entry : f.images.to_template()["forms"])
        profile = profile || !entry["image"].is_null();
    // Stored images the post did not name still count.
    profile = profile || db::objects<CameraImage>()
                             .filter("camera", db::Value(camera.id))
                             .filter("dataType", db::Value(image::IMAGE_TYPE_DEFAULT))
                             .exists();
    return {{"camera",
             {{"id", camera.id},
              {"slug", camera.slug},
              {"name", camera.name},
              {"detail_url", request.app->reverse("cameradetail", {camera.slug})}}},
            {"form", CameraUpdateForm().to_template()},
            {"cameraimage_form", f.images.to_template()},
            {"camerasupplemental_form", f.supplemental.to_template()},
            {"has_profile_image", profile}};
}

// The edit page: the camera's profile images (up to three) and its supplemental text, for a
// camera the user may see.
Response edit_camera(const views::ModelPages& pages, Request& request) {
    // The cast below relies on this handler being registered on the Camera page set only. `record`
    // must stay in scope, because `camera` is a reference into it.
    auto record = views::addressed_record(pages, request);
    if (!record) throw http::ObjectNotFound(pages.not_found_text);
    const Camera& camera = *static_cast<const Camera*>(record.get());
    EditForms f(camera);
    if (request.method == "POST") {
        // Both forms are bound before either is validated, since validation works on the posted
        // values.
        f.images.bind(request);
        f.supplemental.bind(request);
        // The results go into separate variables so that the second form is validated even when
        // the first fails. Written as one `&&` expression, the supplemental errors would be missed
        // whenever an image was wrong.
        const bool images_ok = f.images.is_valid();
        const bool supplemental_ok = f.supplemental.is_valid();
        if (images_ok && supplemental_ok) {
            // The stamp, the images and the text are written in one transaction, so a failure in
            // any of them leaves none behind.
            db::atomic([&] {
                // Saving the camera stamps its last change (the search index follows it); only
                // the stamp is written, so that what the importer wrote meanwhile stays.
                db::objects<Camera>()
                    .filter("id", db::Value(camera.id))
                    .update({{"lastSaveOrUpdate", db::Value(db::now())}});
                f.images.save();
                f.supplemental.save();
            });
            // Redirecting after the save means that reloading the resulting page does not send the
            // form again.
            return Response::redirect(request.app->reverse("cameradetail", {camera.slug}));
        }
        // Reached only by a post that failed validation. Control then goes on to the render below,
        // which a GET reaches directly.
        auto logger = views::page_logger(request);
        logger->info("CameraUpdateView cameraimage_form errors: {}", f.images.errors_text());
        logger->info("CameraUpdateView camerasupplemental_form errors: {}",
                     f.supplemental.errors_text());
    }
    return request.app->render(request, "camera/camera_form.html", edit_vars(request, camera, f));
}

// The camera list: the user's visible cameras of live recorders, ordered by name. A recording
// mode is the mode of the current hour, which only the process computes from the stored
// schedule: its filter keeps the rows the database's filters leave whose mode equals it.
std::shared_ptr<tables::ReportListView> camera_list() {
    auto list = std::make_shared<tables::ReportListView>();
    list->preferences = CameraListPreferences();
    list->form_class = CameraListPreferencesForm();
    list->context_object_name = "cameras";
    list->success_url = "listcameras";
    list->template_name = "camera/camera_list.html";
    list->ordering = {"name"};
    list->link_field = "slug";
    list->get_queryset = [](Request&) { return EditableCameraManager().core(); };
    // The empty condition leaves the query unrestricted, because the mode is not something the
    // database can compare. The row filter below does that work.
    list->filter_kwargs["recordingMode"] = [](const std::string&, const std::string&) {
        return db::Q();
    };
    // Any linked firmware version whose name holds the text.
    list->filter_kwargs["productVersions_name"] = [](const std::string&, const std::string& text) {
        // Matches through a subquery on the link table instead of a join, so a camera linked to
        // two matching versions is still listed once.
        db::QueryCore links(CameraProduct::meta(), db::Database::get());
        links.add(db::Q("productVersion__name__icontains", db::Value(text)));
        return db::Q("id__in", db::select_of(links, "camera"));
    };
    // The callback is stored inside the list it refers to, and a shared pointer would form a cycle
    // that never frees it. The refresh list in camera_pages() is a copy whose callback still
    // points at this original, which the page set keeps alive.
    std::weak_ptr<const tables::ReportListView> self = list;
    list->row_filter =
        [self](const Request& request,
               const tables::PreferenceRecord& prefs) -> std::function<bool(const db::Row&)> {
        auto me = self.lock();
        const std::string mode = me ? me->filter_value(request, prefs, "recordingMode_filter") : "";
        // No function means no filtering by row, so the schedules are read only when a mode was
        // asked for.
        if (mode.empty()) return nullptr;
        // The time is taken once per request, so every row is judged at the same instant even if
        // the hour turns meanwhile. Parts the host clock does not supply fall back to the
        // database's current time and the process's zone.
        const HostClock clock = host_clock();
        const db::DateTime now = clock.now ? clock.now() : db::now();
        const date::time_zone* zone = clock.zone ? clock.zone : date::current_zone();
        // Captures by value because the function is called after this one has returned.
        return [mode, now, zone](const db::Row& row) {
            // Only the schedule is filled in on this temporary camera, so recordingMode() must not
            // come to depend on other columns unless they are copied here too. A null schedule
            // leaves the field at its initial value.
            Camera c;
            const db::Value& v = tables::row_value(row, "recordingSchedule");
            if (!db::is_null(v)) c.recordingSchedule = db::to_text(v);
            return c.recordingMode(now, *zone) == mode;
        };
    };
    // The CSV file asked for as "cameras=csv" leaves out the status icon as the page does.
    list->get_exclusion_list = [](const http::QueryDict& params) {
        return params.get_or("cameras", "") == "csv" ? std::vector<std::string>{"status"}
                                                     : std::vector<std::string>{};
    };
    // The refresh copy of this list drops this callback, so these two variables reach the full
    // page only.
    list->get_context_data = [](Request& r, json& vars) {
        vars["query"] = r.query_string;
        vars["refresh_url"] = r.app->reverse("listcamerarefresh");
    };
    return list;
}

}  // namespace

// Written out by hand rather than reversed from the route, so it needs no application at hand. It
// must stay in step with the detail address in camera_pages(): "lobby" gives "/camera/lobby/".
std::string camera_page_path(const std::string& slug) {
    return "/camera/" + slug + "/";
}

// A camera without any inspection looks the same as one marked not inspected, and a fixed camera
// looks the same as a good one. An id outside the four known ones gives an empty class name.
std::string get_status_border_color(std::optional<std::int64_t> status_id) {
    if (!status_id || *status_id == kNotInspected) return "warning-status-border";
    if (*status_id == kBad) return "bad-status-border";
    if (*status_id == kGood || *status_id == kFixed) return "good-status-border";
    return "";
}

// A camera that is not found or an empty comment gives an empty object with nothing saved, and an
// overlong comment gives a 400. Otherwise the comment is saved and the new history is returned as
// rendered HTML in JSON.
Response add_inspection_comment(Request& request) {
    auto user = organization::acting_user(request);
    auto camera = visible_camera(request);
    if (!camera) return Response::json(json::object());
    const std::string text = posted(request, "comment");
    if (text.empty()) return Response::json(json::object());
    // The limit applies to characters, not bytes, so accented text is not cut short. A comment of
    // exactly the maximum length is accepted.
    if (characters(text) > MAX_INSPECTION_COMMENT_LENGTH)
        return Response::json(
            {{"detail", "Size of comment should not exceed " +
                            std::to_string(MAX_INSPECTION_COMMENT_LENGTH) + " characters"}},
            400);
    CameraInspectionComment row;
    row.comment = text;
    row.user_id = user.id;
    row.camera_id = camera->id;
    db::save(row);
    auto now = refreshed(camera->id);
    return Response::json({{"history", history_fragment(request, *now.service)}});
}

// Saves a new inspection row rather than changing the last one, which is how the history grows.
// The answer carries every fragment of the page that depends on the status, so the browser can
// update them from one response.
Response add_inspection_status(Request& request) {
    auto user = organization::acting_user(request);
    auto camera = visible_camera(request);
    if (!camera) return Response::json(json::object());
    const std::string given = posted(request, "status_id");
    if (given.empty()) return Response::json(json::object());
    // A missing id was answered above with an empty object. An id that is not a valid key and one
    // that matches no status both end in the same 400.
    auto status = db::parse_key(given);
    if (!status || !status_exists(*status))
        return Response::json({{"detail", "Invalid inspection status."}}, 400);
    CameraInspection row;
    row.camera_id = camera->id;
    row.status_id = *status;
    row.user_id = user.id;
    row.created = db::now();
    db::save(row);

    // Must follow the save, so that the last inspection, the history and the buttons below all
    // reflect the new row.
    auto now = refreshed(camera->id);
    const auto last = now.service->last_inspection();
    const std::string next = posted(request, "next_camera_id");
    const json cam = camera_json(now.camera, *now.service);
    auto& app = *request.app;
    // The button template is rendered twice from the same camera data: vertically for the heading,
    // where the next camera's id is passed on or null if none was posted, and horizontally for the
    // detail page. The border colour follows the last inspection read back, not the posted id.
    return Response::json(
        {{"history", history_fragment(request, *now.service)},
         {"inspection", app.render_to_string(request, "camera/camerainspectionstatus.html",
                                             {{"inspection", inspection_json(last)}})},
         {"main_page_status_buttons",
          app.render_to_string(request, "camera/camerainspectionstatusbuttons.html",
                               {{"camera", cam},
                                {"vertical", true},
                                {"displaypage", "heading"},
                                {"next_camera_id", next.empty() ? json(nullptr) : json(next)}})},
         {"detail_status_buttons",
          app.render_to_string(request, "camera/camerainspectionstatusbuttons.html",
                               {{"camera", cam}, {"vertical", false}, {"displaypage", "detail"}})},
         {"new_status_color",
          {{"border", get_status_border_color(last ? std::optional<std::int64_t>(last->status_id)
                                                   : std::nullopt)}}}});
}

// Gathers everything addressed by camera: the list, its refresh partial, the edit page, the detail
// page with its partial, and the two inspection actions.
std::shared_ptr<views::ModelPages> camera_pages() {
    auto p = std::make_shared<views::PagesOf<Camera>>("camera/", "camera", "name");
    // The generic add, edit and delete pages are switched off; changes go through the "editcamera"
    // page registered below.
    p->can_add = p->can_edit = p->can_delete = false;
    p->bulk_delete = false;
    // Records are addressed by slug, which matches the `<str:slug>` part of the addresses below.
    p->look_up_by("slug", "slug", "str", [](const Camera& c) { return c.slug; });
    // The visible cameras of live recorders.
    p->row_scope = [](const Request& r, db::QueryCore rows) {
        // The user's scope is applied first and the condition then narrows it further, so cameras
        // of a recorder with a removal date drop out even when the user could otherwise see them.
        rows = scope::apply(r, std::move(rows));
        rows.add(db::Q("server__removalDate__isnull", db::Value(true)));
        return rows;
    };
    p->not_found_text = "Request failed: camera not found.";
    p->list = camera_list();
    p->addresses["list"] = {.address = "cameras/", .route = "listcameras"};
    // Copies the finished list, so the partial keeps the same preferences, filters and ordering
    // while its template changes without touching the full page. Settings made on the original
    // after this point would not carry over.
    auto refresh = std::make_shared<tables::ReportListView>(*p->list);
    refresh->template_name = "camera/camera_refresh.html";
    refresh->get_context_data = nullptr;
    p->extra_pages.push_back(
        {.address = "camerasrefresh/",
         .route = "listcamerarefresh",
         .handle = [refresh](const views::ModelPages&, Request& r) { return refresh->handle(r); }});
    // Accepts file bodies because the form posts the camera's images.
    p->extra_pages.push_back({.address = "editcamera/<str:slug>/",
                              .route = "editcamera",
                              .handle = edit_camera,
                              .body = http::BodyKind::Files});
    // The inspection list is drawn by the single-page application from the REST endpoints.
    p->extra_pages.push_back({.address = "camerainspection/",
                              .route = "camerainspection",
                              .handle = [](const views::ModelPages&, Request& r) {
                                  return api::single_page_application(r);
                              }});
    p->addresses["detail"] = {.address = "camera/<str:slug>/", .route = "cameradetail"};
    p->detail_template = "camera/camera_detail.html";
    // The same function fills the partial registered next, so a refresh shows what a full load
    // would, including the refusal when the recorder's group is not visible.
    p->on_record(detail_context);
    p->add_part(views::PartOf<Camera>{.address = "cameradetailrefresh/<str:slug>/",
                                      .route = "cameradetailrefresh",
                                      .template_name = "camera/camera_detail_refresh.html",
                                      .context = [](Request& r, const Camera& c) {
                                          json vars = json::object();
                                          detail_context(r, c, vars);
                                          return vars;
                                      }});
    // Adapts the plain request handlers to the signature that pages expect, dropping the page set
    // they have no use for.
    auto action = [](Response (*handle)(Request&)) {
        return [handle](const views::ModelPages&, Request& r) { return handle(r); };
    };
    p->extra_pages.push_back({.address = "addcamerainspectioncomment/<str:slug>/",
                              .route = "addcamerainspectioncomment",
                              .handle = action(add_inspection_comment)});
    p->extra_pages.push_back({.address = "addcamerainspectionstatus/<str:slug>/",
                              .route = "addcamerainspectionstatus",
                              .handle = action(add_inspection_status)});
    return p;
}

// Alerts have no pages of their own for a single record. The set consists only of the shared event
// actions and the event and alert lists, given the camera models, messages and preferences.
std::shared_ptr<views::ModelPages> camera_alert_pages() {
    auto p = std::make_shared<views::PagesOf<CameraAlert>>("cameraalert/", "cameraalert");
    p->can_add = p->can_edit = p->can_delete = p->can_view = false;
    p->bulk_delete = false;
    // This assignment replaces the whole vector, so it has to come before the loop that appends
    // the list pages.
    p->extra_pages = event::event_action_pages<CameraEvent, CameraAlert, CameraEventHistory>(
        "camera", {.acknowledged = "Event successfully acknowledged",
                   .unacknowledged = "Event successfully unacknowledged",
                   .deleted_alert = "Successfully deleted camera alert"});
    for (auto& page :
         event::event_list_pages<CameraEvent, CameraAlert>({.kind = "camera",
                                              .event_preferences = CameraEventListPreferences(),
                                              .alert_preferences = CameraAlertListPreferences(),
                                              .events_bulk_ack_path = "cameraeventssbulkack/",
                                              .event_form = CameraEventListPreferencesForm(),
                                              .alert_form = CameraAlertListPreferencesForm()}))
        p->extra_pages.push_back(std::move(page));
    return p;
}

// The login address is set on each page set before it is installed.
void install_camera_pages(http::Application& app, const std::string& login_url) {
    for (auto pages : {camera_pages(), camera_alert_pages()}) {
        pages->login_url = login_url;
        views::install(app, pages);
    }
}

}  // namespace kestrane::camera
