// What every kind of scheduled action brings to its pages on the model-page layer: the pages of
// a child kind (detail page by its action's slug, remove and undo with their confirmation,
// create and edit popups) declared as framework::views::PagesOf<Child> with the scheduling
// rules, the remove and undo operations, and the data the recurrence widget starts from.
//
// A kind declares its pages once at start-up and installs them with framework::views::install;
// they are shared read-only by the request threads afterwards. Every child row a page or
// operation reads is narrowed by the child model's declared row scope, so a kind without a scope
// declaration fails when its pages are installed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/http/application.hpp"
#include "framework/views/model_views.hpp"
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
    // (user, the self-update child row's id, route name of its unschedule page, the action's
    // slug)
    std::function<void(const organization::EnterpriseUser&, std::int64_t self_update,
                       const std::string& route, const std::string& slug)>
        add;
    std::function<void()> remove;
};
void set_system_update_notice_hooks(SystemUpdateNoticeHooks hooks);

// Whether `child` is the child model of self-updates (the kind registered for type 5).
bool is_self_update_kind(const db::ModelMeta& child);

// The child row of `child` in the request's scope whose action has `slug` (among removed rows
// too unless `only_live`), when the request's user passes the kind's recorder permission
// (per-recorder kinds) and, with `check_status`, the action's status is deletable; otherwise
// nothing.
std::shared_ptr<void> retrieve_scheduled_item_for_deletion(const http::Request& request,
                                                           const db::ModelMeta& child,
                                                           const std::string& slug,
                                                           bool only_live = false,
                                                           bool check_status = false);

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

namespace detail {
// The page rules of a child kind over an untyped child row of `child` (the typed declaration
// below forwards to them).
json detail_context(http::Request& request, const db::ModelMeta& child, const void* row,
                    const std::string& edit_route, const std::string& remove_route,
                    const std::string& context_object_name);
bool may_touch(const http::Request& request, const db::ModelMeta& child, const void* row,
               bool check_status);
void remove_child(http::Request& request, const db::ModelMeta& child, void* row);
void restore_child(http::Request& request, const db::ModelMeta& child, void* row);
std::string slug_of(const db::ModelMeta& child, const void* row);
std::string deleted_text(const std::string& undo_url);
}  // namespace detail

// The addresses and templates of one child kind's pages.
struct SchedulingPageNames {
    framework::views::PageAddress detail;  // {"scheduledconfigsave/<slug:slug>/", "...detail"}
    framework::views::PageAddress remove;  // the removal, with its confirmation
    framework::views::PageAddress undo;    // the restore, with its confirmation
    std::string edit_route;                // the edit page or popup the detail page links to
    std::string template_name = "schedule/detail_base.html";
    std::string context_object_name = "object";
};

// The pages of child kind Child (a child model of scheduled actions with `server`,
// `scheduledAction` and soft delete): a record is named by its action's slug (route parameter
// "slug"); the detail page among the live child rows in the request's scope ("not found" with
// NO_MATCHING_ACTION_TEXT otherwise), its variables as listed below; removing and restoring
// carry the action and follow remove_scheduled_action and undo_delete_scheduled_action (their
// texts, a superuser who passes the kind's permission, a GET asks to confirm); removing and
// restoring then go to `done` of the row. Add popups with PagesOf::popup (route parameter
// "slug" for an edit popup).
//
// The detail page's variables: the child under context_object_name (its field values),
// "action" (slug, scheduledTime, status, type, notes, user name, failure reason), "edit_url",
// "remove_url" (null unless a superuser may edit or delete it), "scheduled_by" (the live user in
// the request's scope of the stored user name: {"id", "username", "full_name"}, or null) and
// "recurrence_rule" (the long text, or DOES_NOT_REPEAT_TEXT).
template <class Child>
framework::views::PagesOf<Child> scheduling_pages(
    const SchedulingPageNames& names,
    std::function<std::string(const http::Request&, const Child&)> done) {
    framework::views::PagesOf<Child> p("", "", "");
    const db::ModelMeta* meta = &Child::meta();
    p.verbose_name = "scheduled action";
    p.look_up_by("scheduledAction__slug", "slug", "slug",
                 [meta](const Child& c) { return detail::slug_of(*meta, &c); });
    p.addresses = {{"detail", names.detail}, {"delete", names.remove}, {"undo", names.undo}};
    p.can_add = false;
    p.can_edit = false;
    p.bulk_delete = false;
    p.not_found_text = NO_MATCHING_ACTION_TEXT;
    p.refusals_as_messages = true;
    p.detail_template = names.template_name;
    p.change_if([meta](const http::Request& r, const Child& c) {
        return detail::may_touch(r, *meta, &c, false);
    });
    p.remove_if([meta](const http::Request& r,
                       const Child& c) { return detail::may_touch(r, *meta, &c, true); },
                CANNOT_DELETE_TEXT);
    p.undo_refusal = CANNOT_UNDO_TEXT;
    p.on_remove([meta](http::Request& r, Child& c) { detail::remove_child(r, *meta, &c); });
    p.on_restore([meta](http::Request& r, Child& c) { detail::restore_child(r, *meta, &c); });
    p.removed_text_of([](http::Request&, const Child&, const std::string& undo) {
        return detail::deleted_text(undo);
    });
    p.restored_text_of([](http::Request&, const Child&) { return std::string(); });
    p.done_at(std::move(done));
    p.on_record([meta, names](http::Request& r, const Child& c, json& vars) {
        json own = detail::detail_context(r, *meta, &c, names.edit_route, names.remove.route,
                                          names.context_object_name);
        for (auto& [k, v] : own.items()) vars[k] = v;
    });
    return p;
}

// The JSON text the recurrence widget of an edit page starts from: {"dtstart"} for a one-off
// action; nothing for a recurrence without rule; else {"dtstart", "freq", "interval",
// "bysetpos", "bymonthday", "count", "until", "byday"} from the first rule, the start being the
// scheduled time in `time_zone` written as "Y-m-j h:i A T".
std::optional<std::string> get_recurrences_context(const schedule::ScheduledAction& action,
                                                   const std::string& time_zone = "UTC");

// The site's time zone (of the page engine), UTC without one.
std::string site_time_zone(const http::Request& request);

}  // namespace kestrane::scheduling
