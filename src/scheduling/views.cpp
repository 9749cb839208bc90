#include "scheduling/views.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <mutex>

#include "framework/forms/model_forms.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/engine.hpp"
#include "framework/templates/value.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"

namespace kestrane::scheduling {

namespace scope = framework::scope;
namespace templates = framework::templates;
using http::Request;
using http::Response;
using organization::EnterpriseUser;
using schedule::ScheduledAction;

namespace {

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
SystemUpdateNoticeHooks& hooks() {
    static SystemUpdateNoticeHooks h;
    return h;
}
SystemUpdateNoticeHooks current_hooks() {
    std::lock_guard<std::mutex> lk(hooks_mutex());
    return hooks();
}

std::shared_ptr<void> first_record(db::QueryCore q) {
    q.set_limit(1, 0);
    std::shared_ptr<void> out;
    q.for_each_row([&](const std::vector<db::Value>& row) {
        out = q.meta().make();
        db::fill_record(q.meta(), out.get(), row);
    });
    return out;
}

std::optional<ScheduledAction> action_of(const db::ModelMeta& child, const void* row,
                                         db::Database& d) {
    const db::Value ref = child.field_or_throw("scheduledAction").get(row);
    if (db::is_null(ref)) return std::nullopt;
    return db::objects<ScheduledAction>(d).filter("id", db::Value(db::value_to_int(ref))).first();
}

std::string iso_utc(db::DateTime t) {
    std::string s = db::format_datetime(std::chrono::floor<std::chrono::seconds>(t));
    s[10] = 'T';
    return s + "Z";
}

std::string name_of(const db::ModelMeta& meta, std::int64_t id, db::Database& d) {
    db::QueryCore q(meta, d);
    q.add(db::Q("id", db::Value(id)));
    auto rows = q.values({"name"});
    return rows.empty() ? std::string() : db::to_text(rows.front().front().second);
}

std::optional<schedule::ChildKind> kind_of(const db::ModelMeta& child) {
    for (auto& k : schedule::child_kinds())
        if (k.meta == &child || (k.meta && k.meta->key() == child.key())) return k;
    return std::nullopt;
}

std::string slug_param(const Request& r) {
    auto it = r.params.find("slug");
    return it == r.params.end() ? std::string() : it->second;
}

std::optional<EnterpriseUser> superuser_of(const Request& r) {
    auto u = organization::current_user(r);
    if (!u || !u->is_superuser) return std::nullopt;
    return u;
}

Response confirm_page(Request& r, const std::string& title, const std::string& question,
                      const std::string& button) {
    return r.app->render(
        r, "views/confirm.html",
        {{"title", title}, {"question", question}, {"button", button}, {"action", r.full_path()}});
}

}  // namespace

void set_system_update_notice_hooks(SystemUpdateNoticeHooks h) {
    std::lock_guard<std::mutex> lk(hooks_mutex());
    hooks() = std::move(h);
}

bool is_self_update_kind(const db::ModelMeta& child) {
    auto k = kind_of(child);
    if (!k) return false;
    const auto& ids = k->update_type_ids;
    return std::find(ids.begin(), ids.end(), schedule::UpdateTypes::KTRVersionUpdate) != ids.end();
}

std::string site_time_zone(const Request& request) {
    if (request.app) return request.app->engine().options().time_zone;
    return "UTC";
}

std::shared_ptr<void> get_scheduled_action_from_slug(const Request& request, db::QueryCore rows) {
    const std::string slug = slug_param(request);
    if (slug.empty()) throw http::ObjectNotFound(NO_MATCHING_ACTION_TEXT);
    rows.add(db::Q("scheduledAction__slug", db::Value(slug)));
    auto row = first_record(std::move(rows));
    if (!row) throw http::ObjectNotFound(NO_MATCHING_ACTION_TEXT);
    return row;
}

// ---- detail page ----

db::QueryCore SchedulingBaseDetailView::get_queryset(const Request& request) const {
    db::QueryCore q(*model, db::Database::get());
    q.add(db::Q(model->soft_delete_field + "__isnull", db::Value(true)));
    return scope::apply(request, std::move(q));
}

json SchedulingBaseDetailView::get_context_data(Request& request, const void* child) const {
    db::Database& d = db::Database::get();
    auto user = organization::current_user(request);
    json vars = {{context_object_name, framework::forms::record_values(*model, child)},
                 {"edit_url", nullptr},
                 {"remove_url", nullptr},
                 {"scheduled_by", nullptr},
                 {"recurrence_rule", DOES_NOT_REPEAT_TEXT}};
    auto action = action_of(*model, child, d);
    if (!action) return vars;
    vars["action"] = {
        {"slug", action->slug},
        {"scheduledTime", iso_utc(action->scheduledTime)},
        {"status", name_of(schedule::ActionStatus::meta(), action->status_id, d)},
        {"status_id", action->status_id},
        {"updateType", name_of(schedule::UpdateType::meta(), action->updateType_id, d)},
        {"updateType_id", action->updateType_id},
        {"additionalData", action->additionalData.value_or("")},
        {"username", action->username},
        {"failureReason", action->failureReason}};
    if (user && user->is_superuser) {
        if (!edit_url_name.empty() && schedule::is_scheduled_action_editable(*user, *action, d))
            vars["edit_url"] = request.app->reverse(edit_url_name, {action->slug});
        if (!remove_url_name.empty() && schedule::is_scheduled_action_deletable(*user, *action, d))
            vars["remove_url"] = request.app->reverse(remove_url_name, {action->slug});
    }
    if (user && !action->username.empty()) {
        if (auto by = organization::get_visible_objects<EnterpriseUser>(*user, "nondeleted", d)
                          .filter("username", db::Value(action->username))
                          .first())
            vars["scheduled_by"] = {
                {"id", by->id}, {"username", by->username}, {"full_name", by->get_full_name()}};
    }
    if (auto text = action->recurrences_display()) vars["recurrence_rule"] = *text;
    if (context) context(request, child, vars);
    return vars;
}

Response SchedulingBaseDetailView::get(Request& request) const {
    auto child = get_scheduled_action_from_slug(request, get_queryset(request));
    return request.app->render(request, template_name, get_context_data(request, child.get()));
}

http::Handler detail_view(std::shared_ptr<const SchedulingBaseDetailView> view) {
    scope::require(*view->model, "the scheduling detail page " + view->template_name);
    return http::login_required([view](Request& r) { return view->get(r); });
}

// ---- popups ----

Response SchedulingPopupResponseMixin::handle(Request& request) const {
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied("You must log in.");
    auto form = get_form(request, user->username);
    auto render = [&](bool bound) {
        json vars = {{"form", form->to_template()}, {"is_bound", bound}};
        if (context) context(request, *form, vars);
        return vars;
    };
    if (request.method == "POST") {
        form->bind(request.POST.items());
        if (form->is_valid()) return Response::json(form_valid(request, *form));
        return Response::json(
            {{"status", 0},
             {"html", request.app->render_to_string(request, template_name, render(true))}});
    }
    return request.app->render(request, template_name, render(false));
}

http::Handler popup_view(std::shared_ptr<const SchedulingPopupResponseMixin> view) {
    return http::super_required([view](Request& r) { return view->handle(r); });
}

// ---- remove and undo ----

std::shared_ptr<void> retrieve_scheduled_item_for_deletion(const db::ModelMeta& child,
                                                           const EnterpriseUser& user,
                                                           const std::string& slug, bool only_live,
                                                           bool check_status, db::Database& d) {
    if (slug.empty()) return nullptr;
    db::QueryCore q(child, d);
    if (only_live) q.add(db::Q(child.soft_delete_field + "__isnull", db::Value(true)));
    q.add(organization::visibility_condition(child, user, d));
    q.add(db::Q("scheduledAction__slug", db::Value(slug)));
    auto row = first_record(std::move(q));
    if (!row) return nullptr;
    auto kind = kind_of(child);
    if (kind && kind->per_recorder && kind->server_permission) {
        std::optional<std::int64_t> server;
        if (const db::FieldMeta* f = child.field("server")) {
            db::Value v = f->get(row.get());
            if (!db::is_null(v)) server = db::value_to_int(v);
        }
        if (!kind->server_permission(user, server, d)) return nullptr;
    }
    if (check_status) {
        auto action = action_of(child, row.get(), d);
        const auto& ok = schedule::DELETABLE_ACTION_STATUSES;
        if (!action || std::find(ok.begin(), ok.end(), action->status_id) == ok.end())
            return nullptr;
    }
    return row;
}

bool remove_scheduled_action(Request& request, const db::ModelMeta& child, const std::string& slug,
                             const std::optional<std::string>& undo_url) {
    // State changes only by POST (the CSRF check has passed) and only for superusers, the only
    // users shown the link.
    auto user = request.method == "POST" ? superuser_of(request) : std::nullopt;
    auto row =
        user ? retrieve_scheduled_item_for_deletion(child, *user, slug, true, true) : nullptr;
    if (!row) {
        http::error(request, CANNOT_DELETE_TEXT);
        return false;
    }
    try {
        const bool self_update = is_self_update_kind(child);
        auto notices = current_hooks();
        db::atomic([&] {
            schedule::delete_child(child, row.get());
            if (self_update && notices.remove) notices.remove();
        });
    } catch (const soci::soci_error&) {
        http::warning(request, INVALID_ACTION_TEXT);
        return false;
    } catch (const db::DatabaseError&) {
        http::warning(request, INVALID_ACTION_TEXT);
        return false;
    }
    std::string text = DELETED_TEXT;
    if (undo_url) text += "(<a href=\"" + templates::escape_html(*undo_url) + "\">undo</a>)";
    http::success(request, text, "safe");
    return true;
}

bool undo_delete_scheduled_action(Request& request, const db::ModelMeta& child,
                                  const std::string& slug) {
    auto user = request.method == "POST" ? superuser_of(request) : std::nullopt;
    auto row = user ? retrieve_scheduled_item_for_deletion(child, *user, slug) : nullptr;
    if (!row) {
        http::error(request, CANNOT_UNDO_TEXT);
        return false;
    }
    const bool self_update = is_self_update_kind(child);
    auto notices = current_hooks();
    db::atomic([&] {
        schedule::undelete_child(child, row.get());
        if (self_update && notices.add)
            notices.add(*user, row.get(), UNSCHEDULE_SELF_UPDATE_ROUTE, slug);
    });
    return true;
}

http::Handler remove_view(const db::ModelMeta& child, std::string undo_route,
                          std::function<std::string(Request&)> redirect) {
    scope::require(child, "the scheduled action removal");
    const db::ModelMeta* meta = &child;
    return http::super_required([meta, undo_route, redirect](Request& r) {
        const std::string slug = slug_param(r);
        if (r.method != "POST")
            return confirm_page(r, "Remove scheduled action", "Remove this scheduled action?",
                                "Remove");
        std::optional<std::string> undo;
        if (!undo_route.empty()) undo = r.app->reverse(undo_route, {slug});
        remove_scheduled_action(r, *meta, slug, undo);
        return Response::redirect(redirect ? redirect(r) : "/");
    });
}

http::Handler undo_view(const db::ModelMeta& child, std::function<std::string(Request&)> redirect) {
    scope::require(child, "the scheduled action restore");
    const db::ModelMeta* meta = &child;
    return http::super_required([meta, redirect](Request& r) {
        if (r.method != "POST")
            return confirm_page(r, "Restore scheduled action", "Restore this scheduled action?",
                                "Restore");
        undo_delete_scheduled_action(r, *meta, slug_param(r));
        return Response::redirect(redirect ? redirect(r) : "/");
    });
}

// ---- recurrence widget ----

std::optional<std::string> get_recurrences_context(const ScheduledAction& action,
                                                   const std::string& time_zone) {
    const std::string start =
        templates::format_date(templates::Value(iso_utc(action.scheduledTime)), "Y-m-j h:i A T",
                               time_zone.empty() ? "UTC" : time_zone);
    nlohmann::ordered_json out;
    out["dtstart"] = start;
    schedule::Recurrence r = action.recurrence();
    if (!r.present()) return out.dump();
    if (r.rrules.empty()) return std::nullopt;
    const schedule::Rule& rule = r.rrules.front();
    out["freq"] = static_cast<int>(rule.freq);
    out["interval"] = rule.interval;
    out["bysetpos"] = rule.bysetpos;
    out["bymonthday"] = rule.bymonthday;
    out["count"] = rule.count ? nlohmann::ordered_json(*rule.count) : nlohmann::ordered_json();
    out["until"] = nullptr;
    auto days = nlohmann::ordered_json::array();
    for (const auto& d : rule.byday) days.push_back(d.weekday);
    out["byday"] = days;
    return out.dump();
}

}  // namespace kestrane::scheduling
