// The page bases every kind of scheduled action builds its pages on: finding a child row by its
// action's slug, the detail page, the popup reply protocol, removing and restoring a child with
// its action, and the data the recurrence widget starts from.
//
// Each kind declares its pages as values of the structs below (its child model, route names,
// templates and form) at start-up; they are shared read-only by the request threads afterwards.
// The child rows a page reads are narrowed by the child model's declared row scope, so a kind
// without a scope declaration fails when its pages are set up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/http/application.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "scheduling/forms.hpp"

namespace kestrane::scheduling {

namespace http = framework::http;
using json = nlohmann::json;

inline constexpr const char* NO_MATCHING_ACTION_TEXT = "No matching scheduled action found";
inline constexpr const char* CANNOT_DELETE_TEXT =
    "This action cannot be deleted. Verify the action has not been started and that you have "
    "the proper permissions to remove it.";
inline constexpr const char* CANNOT_UNDO_TEXT =
    "This action cannot be undone. Verify the action has not been started and that you have "
    "the proper permissions to modify it.";
inline constexpr const char* DELETED_TEXT = "Successfully deleted scheduled action ";
inline constexpr const char* INVALID_ACTION_TEXT = "Invalid action selected";
inline constexpr const char* DOES_NOT_REPEAT_TEXT = "Does not repeat";
inline constexpr const char* UNSCHEDULE_SELF_UPDATE_ROUTE = "unscheduleselfupdate";

// The system update notice of a scheduled self-update, kept by the system administration
// module, which fills these hooks at start-up. Unset hooks do nothing.
struct SystemUpdateNoticeHooks {
    // (user, the self-update child row, route name of its unschedule page, the action's slug)
    std::function<void(const organization::EnterpriseUser&, const void* self_update,
                       const std::string& route, const std::string& slug)>
        add;
    std::function<void()> remove;
};
void set_system_update_notice_hooks(SystemUpdateNoticeHooks hooks);

// Whether `child` is the child model of self-updates (the kind registered for type 5).
bool is_self_update_kind(const db::ModelMeta& child);

// The child row (a record of the query's model) among `rows` whose action has the slug of the
// route parameter "slug"; throws http::ObjectNotFound NO_MATCHING_ACTION_TEXT when none has.
std::shared_ptr<void> get_scheduled_action_from_slug(const http::Request& request,
                                                     db::QueryCore rows);

// The detail page of one child kind.
struct SchedulingBaseDetailView {
    const db::ModelMeta* model = nullptr;  // the child kind
    std::string edit_url_name;             // route of the edit page, by slug
    std::string remove_url_name;           // route of the remove action, by slug
    std::string template_name;
    std::string context_object_name = "object";
    std::string time_zone = "UTC";
    // Extra page variables of the kind.
    std::function<void(http::Request&, const void* child, json& vars)> context;

    // The non-deleted child rows the request may see (the kind's declared row scope).
    db::QueryCore get_queryset(const http::Request& request) const;
    // The page variables: the child under context_object_name (its field values), "action"
    // (slug, scheduledTime, status, type, notes, user name, failure reason), "edit_url",
    // "remove_url" (null unless a superuser may edit or delete it), "scheduled_by" (the visible
    // live user of the stored user name: {"id", "username", "full_name"}, or null) and
    // "recurrence_rule" (the long text, or DOES_NOT_REPEAT_TEXT).
    json get_context_data(http::Request& request, const void* child) const;
    http::Response get(http::Request& request) const;
};

// The detail page for the route parameter "slug", for logged-in users. Throws
// scope::MissingScope when the child model has no declared row scope.
http::Handler detail_view(std::shared_ptr<const SchedulingBaseDetailView> view);

// The create and edit popups of one kind: GET renders the popup, POST answers with JSON.
struct SchedulingPopupResponseMixin {
    std::string template_name;
    // Builds the kind's form for the request; `username` is the requesting user's login name.
    std::function<std::unique_ptr<ScheduledItemBaseForm>(http::Request&,
                                                         const std::string& username)>
        get_form;
    // The valid form's own reply (for example {"status": 1, "message": ...}); it stores what
    // the form describes.
    std::function<json(http::Request&, ScheduledItemBaseForm&)> form_valid;
    // Extra page variables.
    std::function<void(http::Request&, ScheduledItemBaseForm&, json& vars)> context;

    // GET: the popup with the form. POST: form_valid's reply, or for an invalid form
    // {"status": 0, "html": the popup rendered with its errors}.
    http::Response handle(http::Request& request) const;
};

// The popup page, for superusers (others go to the login page).
http::Handler popup_view(std::shared_ptr<const SchedulingPopupResponseMixin> view);

// The child row of `child` visible to the user whose action has `slug` (among removed rows too
// unless `only_live`), when the user passes the kind's recorder permission (per-recorder kinds)
// and, with `check_status`, the action's status is deletable; otherwise nothing.
std::shared_ptr<void> retrieve_scheduled_item_for_deletion(
    const db::ModelMeta& child, const organization::EnterpriseUser& user, const std::string& slug,
    bool only_live = false, bool check_status = false, db::Database& d = db::Database::get());

// Removes the live child row of `child` whose action has `slug`, with its action, and shows the
// outcome as a message: DELETED_TEXT (with an undo link to `undo_url` when given), or
// CANNOT_DELETE_TEXT when the row is not found, the user may not touch it, the request is not
// a POST or its user no superuser; INVALID_ACTION_TEXT as a warning for a database refusal.
// Returns whether the row was removed.
bool remove_scheduled_action(http::Request& request, const db::ModelMeta& child,
                             const std::string& slug,
                             const std::optional<std::string>& undo_url = std::nullopt);
// Restores the removed child row of `child` whose action has `slug` with its action (and the
// system update notice of a self-update); CANNOT_UNDO_TEXT under the same conditions as above.
// Returns whether it was restored.
bool undo_delete_scheduled_action(http::Request& request, const db::ModelMeta& child,
                                  const std::string& slug);

// The pages of the two operations above for route parameter "slug": GET answers a
// confirmation page ("views/confirm.html") that posts back; POST runs the operation and
// redirects to `redirect(request)`. Superusers only (others go to the login page).
http::Handler remove_view(const db::ModelMeta& child, std::string undo_route,
                          std::function<std::string(http::Request&)> redirect);
http::Handler undo_view(const db::ModelMeta& child,
                        std::function<std::string(http::Request&)> redirect);

// The JSON text the recurrence widget of an edit page starts from: {"dtstart"} for a one-off
// action; nothing for a recurrence without rule; else {"dtstart", "freq", "interval",
// "bysetpos", "bymonthday", "count", "until", "byday"} from the first rule, the start being the
// scheduled time in `time_zone` written as "Y-m-j h:i A T".
std::optional<std::string> get_recurrences_context(const schedule::ScheduledAction& action,
                                                   const std::string& time_zone = "UTC");

// The site's time zone (of the page engine), UTC without one.
std::string site_time_zone(const http::Request& request);

}  // namespace kestrane::scheduling
