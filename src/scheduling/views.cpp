#include "scheduling/views.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <mutex>

#include "framework/forms/model_forms.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/engine.hpp"
#include "framework/templates/value.hpp"
#include "organization/middleware.hpp"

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

std::optional<EnterpriseUser> superuser_of(const Request& r) {
    auto u = organization::current_user(r);
    if (!u || !u->is_superuser) return std::nullopt;
    return u;
}

// Whether the user passes the kind's recorder permission on the row and, with `check_status`,
// the row's action may be deleted.
bool permitted(const db::ModelMeta& child, const void* row, const EnterpriseUser& user,
               bool check_status, db::Database& d) {
    auto kind = kind_of(child);
    if (kind && kind->per_recorder && kind->server_permission) {
        std::optional<std::int64_t> server;
        if (const db::FieldMeta* f = child.field("server")) {
            db::Value v = f->get(row);
            if (!db::is_null(v)) server = db::value_to_int(v);
        }
        if (!kind->server_permission(user, server, d)) return false;
    }
    if (check_status) {
        auto action = action_of(child, row, d);
        const auto& ok = schedule::DELETABLE_ACTION_STATUSES;
        if (!action || std::find(ok.begin(), ok.end(), action->status_id) == ok.end()) return false;
    }
    return true;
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

// ---- the pages' rules ----

namespace detail {

std::string slug_of(const db::ModelMeta& child, const void* row) {
    auto action = action_of(child, row, db::Database::get());
    return action ? action->slug : std::string();
}

json detail_context(Request& request, const db::ModelMeta& child, const void* row,
                    const std::string& edit_route, const std::string& remove_route,
                    const std::string& context_object_name) {
    db::Database& d = db::Database::get();
    auto user = organization::current_user(request);
    json vars = {{context_object_name, framework::forms::record_values(child, row)},
                 {"edit_url", nullptr},
                 {"remove_url", nullptr},
                 {"scheduled_by", nullptr},
                 {"recurrence_rule", DOES_NOT_REPEAT_TEXT}};
    auto action = action_of(child, row, d);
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
        if (!edit_route.empty() && schedule::is_scheduled_action_editable(*user, *action, d))
            vars["edit_url"] = request.app->reverse(edit_route, {action->slug});
        if (!remove_route.empty() && schedule::is_scheduled_action_deletable(*user, *action, d))
            vars["remove_url"] = request.app->reverse(remove_route, {action->slug});
    }
    if (user && !action->username.empty()) {
        db::QueryCore users(EnterpriseUser::meta(), d);
        users.add(db::Q("removalDate__isnull", db::Value(true)));
        users.add(db::Q("username", db::Value(action->username)));
        users = scope::apply(request, std::move(users));
        if (auto by = first_record(std::move(users))) {
            const auto& u = *static_cast<const EnterpriseUser*>(by.get());
            vars["scheduled_by"] = {
                {"id", u.id}, {"username", u.username}, {"full_name", u.get_full_name()}};
        }
    }
    if (auto text = action->recurrences_display()) vars["recurrence_rule"] = *text;
    return vars;
}

bool may_touch(const Request& request, const db::ModelMeta& child, const void* row,
               bool check_status) {
    auto user = superuser_of(request);
    return user && permitted(child, row, *user, check_status, db::Database::get());
}

void remove_child(Request& request, const db::ModelMeta& child, void* row) {
    const bool self_update = is_self_update_kind(child);
    auto notices = current_hooks();
    try {
        db::atomic([&] {
            schedule::delete_child(child, row);
            if (self_update && notices.remove) notices.remove();
        });
    } catch (const soci::soci_error&) {
        http::warning(request, INVALID_ACTION_TEXT);
        throw framework::views::Refusal("");
    } catch (const db::DatabaseError&) {
        http::warning(request, INVALID_ACTION_TEXT);
        throw framework::views::Refusal("");
    }
}

void restore_child(Request& request, const db::ModelMeta& child, void* row) {
    const bool self_update = is_self_update_kind(child);
    auto notices = current_hooks();
    auto user = organization::current_user(request);
    db::atomic([&] {
        schedule::undelete_child(child, row);
        if (self_update && notices.add && user)
            notices.add(*user, db::record_id(child, row), UNSCHEDULE_SELF_UPDATE_ROUTE,
                        slug_of(child, row));
    });
}

std::string deleted_text(const std::string& undo_url) {
    std::string text = DELETED_TEXT;
    if (!undo_url.empty())
        text += "(<a href=\"" + templates::escape_html(undo_url) + "\">undo</a>)";
    return text;
}

}  // namespace detail

// ---- remove and undo ----

std::shared_ptr<void> retrieve_scheduled_item_for_deletion(const Request& request,
                                                           const db::ModelMeta& child,
                                                           const std::string& slug, bool only_live,
                                                           bool check_status) {
    if (slug.empty()) return nullptr;
    db::Database& d = db::Database::get();
    auto user = organization::current_user(request);
    if (!user) return nullptr;
    db::QueryCore q(child, d);
    if (only_live) q.add(db::Q(child.soft_delete_field + "__isnull", db::Value(true)));
    auto row = scope::scoped_one(request, std::move(q), "scheduledAction__slug", db::Value(slug));
    if (!row || !permitted(child, row.get(), *user, check_status, d)) return nullptr;
    return row;
}

bool remove_scheduled_action(Request& request, const db::ModelMeta& child, const std::string& slug,
                             const std::optional<std::string>& undo_url) {
    // State changes only by POST (the CSRF check has passed) and only for superusers, the only
    // users shown the link.
    const bool allowed = request.method == "POST" && superuser_of(request);
    auto row =
        allowed ? retrieve_scheduled_item_for_deletion(request, child, slug, true, true) : nullptr;
    if (!row) {
        http::error(request, CANNOT_DELETE_TEXT);
        return false;
    }
    try {
        detail::remove_child(request, child, row.get());
    } catch (const framework::views::Refusal&) {
        return false;
    }
    http::success(request, detail::deleted_text(undo_url.value_or("")), "safe");
    return true;
}

bool undo_delete_scheduled_action(Request& request, const db::ModelMeta& child,
                                  const std::string& slug) {
    const bool allowed = request.method == "POST" && superuser_of(request);
    auto row = allowed ? retrieve_scheduled_item_for_deletion(request, child, slug) : nullptr;
    if (!row) {
        http::error(request, CANNOT_UNDO_TEXT);
        return false;
    }
    detail::restore_child(request, child, row.get());
    return true;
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
