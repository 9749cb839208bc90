/*
 * Serves the pages through which a root administrator schedules an update of this system to a
 * catalogue version, takes it back, or clears its banner. The popup form offers the versions for
 * the host's platform, and on saving writes a scheduled action together with the self-update row
 * pointing to it; the JSON reply then raises a banner and gives an unschedule link. The middleware
 * gates these pages by path prefix, built from the same route constants as the addresses
 * registered at the end, so the two must change together. Nothing is downloaded or installed here.
 */
#include "options/self_update_pages.hpp"

#include <algorithm>
#include <memory>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/templates/text.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "options/banners.hpp"
#include "options/self_update.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "schedule/models.hpp"
#include "scheduling/choices.hpp"
#include "scheduling/views.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "versioning/models.hpp"

namespace kestrane::options {

namespace http = framework::http;
namespace views = framework::views;
namespace forms = framework::forms;
namespace templates = framework::templates;
using db::Q;
using db::Value;
using json = nlohmann::json;
using versioning::ProductVersion;

namespace {

std::vector<long long> version_parts(const std::string& text) {
    std::vector<long long> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        long long v = 0;
        // At most 17 digits reach stoll, which fits a long long, so it can't throw here. A part
        // that is empty, too long or not all digits counts as 0 but keeps its place: "24.x.3"
        // gives {24, 0, 3}.
        if (!part.empty() && part.size() < 18 &&
            part.find_first_not_of("0123456789") == std::string::npos)
            v = std::stoll(part);
        out.push_back(v);
        if (dot == std::string::npos) break;
        // After a trailing dot, start equals the text's length; substr accepts that and returns an
        // empty part, so "24." ends as {24, 0}.
        start = dot + 1;
    }
    return out;
}

// The versions of this system on the host's platform, live.
db::QuerySet<ProductVersion> system_versions(std::int64_t platform, db::Database& d) {
    // Returned as an open query, so that callers can narrow and order it further.
    return db::objects<ProductVersion>(d)
        .filter("product", Value(versioning::KTR))
        .filter("platform", Value(platform))
        .filter("removalDate__isnull", Value(true));
}

std::string dashboard_or_root(const http::Request& request) {
    try {
        return request.app->reverse("dashboard", {});
    } catch (const std::exception&) {
        // A failed lookup of the dashboard route must not break a redirect, so the site root
        // stands in for it.
        return "/";
    }
}

// Back to the Referer when it is an address of this site written without scheme and host,
// else to the dashboard.
std::string back_to_referer(const http::Request& request) {
    const std::string dashboard = dashboard_or_root(request);
    auto referer = request.headers.find("referer");
    if (referer == request.headers.end()) return dashboard;
    return http::safe_redirect_target(referer->second, dashboard);
}

}  // namespace

bool version_below(const std::string& a, const std::string& b) {
    auto pa = version_parts(a), pb = version_parts(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    return pa < pb;
}

// Must keep the shape of the remove address registered in install_self_update_pages, as the banner
// and the popup's reply both link to it.
std::string unschedule_self_update_path(const std::string& action_slug) {
    return std::string("/") + scheduling::UNSCHEDULE_SELF_UPDATE_ROUTE + "/" + action_slug + "/";
}

// Builds the version choices once, at construction. The form keeps a pointer to the database, not
// a copy, so `d` must outlive it.
SelfUpdatePopupCreateForm::SelfUpdatePopupCreateForm(organization::EnterpriseUser user,
                                                     std::string running_version,
                                                     std::string time_zone, db::Database& d)
    : ScheduledItemBaseForm(ScheduledSelfUpdate::meta(),
                            forms::ModelFormOptions{.fields = {"version"}}, user, user.username,
                            nullptr, std::move(time_zone), d),
      db_(&d) {
    // Used twice: shown as the placeholder of the notes field, and stored by save when the notes
    // are left empty.
    scheduler_ = "Scheduled by: " + user.get_full_name();

    std::vector<std::pair<std::string, std::string>> candidates;
    std::optional<scheduling::RecommendedVersion> recommended;
    auto platform = db::objects<versioning::Platform>(d)
                        .filter("name", Value(get_platform_name()))
                        .order_by({"id"})
                        .first();
    // Without a catalogue platform of this host's name there are no candidates and no recommended
    // version.
    if (platform) {
        const bool floor = !version_below(running_version, VERSION_2411);
        for (const auto& v : system_versions(platform->id, d).order_by({"id"}).all()) {
            if (v.name.empty() || v.downloadLink.empty()) continue;
            if (floor && version_below(v.name, VERSION_2411)) continue;
            candidates.emplace_back(std::to_string(v.id), v.name);
        }
        // If several versions are marked recommended, the one with the lowest id is taken.
        auto best = system_versions(platform->id, d)
                        .filter("recommended", Value(std::int64_t{1}))
                        .order_by({"id"})
                        .first();
        if (best) {
            recommended_ = best->id;
            recommended = scheduling::RecommendedVersion{std::to_string(best->id), best->name};
            // Offered even below the floor.
            const std::string key = std::to_string(best->id);
            // The loop above has usually added this version already; the check keeps it from being
            // listed twice.
            if (std::none_of(candidates.begin(), candidates.end(),
                             [&](const auto& c) { return c.first == key; }))
                candidates.emplace_back(key, best->name);
        }
    }
    for (auto& c : scheduling::get_form_choices_for_recommended_products(candidates, recommended))
        choices_.emplace_back(c.key, c.label);

    // The model's own field gives way to a plain choice field of the same name, because a choice's
    // key can be RECOMMENDED_STRING as well as a version id.
    remove("version");
    auto version = std::make_shared<forms::ChoiceField>();
    version->label = "Version";
    for (const auto& [key, label] : choices_)
        version->choice_list.push_back(forms::Choice{key, label});
    add("version", version);
    if (auto notes = field("additionalData")) notes->attrs["placeholder"] = scheduler_;
}

// Expects a validated form: with no version in the cleaned data, stoll throws
// std::invalid_argument on the empty text.
ScheduledSelfUpdate SelfUpdatePopupCreateForm::save(db::DateTime now) {
    const std::string chosen = cleaned_data().value("version", "");
    std::int64_t version = 0;
    if (chosen == scheduling::RECOMMENDED_STRING) {
        if (!recommended_) throw std::runtime_error("no recommended version");
        // The recommended choice resolves to the id found when this form was built, so the row
        // names a definite version.
        version = *recommended_;
    } else {
        version = std::stoll(chosen);
    }
    const db::DateTime earliest = now + std::chrono::seconds(utils::SCHEDULING_BUFFER_SECONDS);
    db::DateTime when = scheduled_time().value_or(now);
    // A time that is missing, past or too near is moved to the earliest allowed one instead of
    // being refused. With no time given, `when` starts as now and so becomes now plus the buffer.
    if (when < earliest) when = earliest;
    std::string notes = additional_data();
    if (notes.empty()) notes = scheduler_;

    ScheduledSelfUpdate update;
    // Both rows are written in one transaction, so a failure on the second leaves no action
    // without its self-update. The action goes first because the self-update needs its id.
    db::atomic(
        [&] {
            schedule::ScheduledAction action = create_scheduled_action(
                schedule::UpdateTypes::KTRVersionUpdate, std::nullopt,
                {.scheduledTime = when, .additionalData = notes, .recurrences = {}});
            db::save(action, {}, *db_);
            update.scheduledAction_id = action.id;
            update.version_id = version;
            db::save(update, {}, *db_);
        },
        *db_);
    return update;
}

json SelfUpdatePopupCreateForm::get_valid_json_response(db::DateTime now) {
    ScheduledSelfUpdate update = save(now);
    // save returns only the self-update with the action's id, so the action is read back for its
    // slug and its final time, which may be later than the one entered.
    auto action =
        db::objects<schedule::ScheduledAction>(*db_).get("id", Value(*update.scheduledAction_id));
    const std::string link = unschedule_self_update_path(action.slug);
    const std::string when = scheduling::format_in_zone(
        action.scheduledTime, settings::local_time_zone_name(), "%b %d, %Y, %I:%M %p");
    if (user()) add_system_update_notification(*user(), update, link, {}, *db_);
    // The message carries markup for the link, hence the escaping of the address placed in it.
    return {{"status", 1},
            {"message", "Self update scheduled to be applied on " + when + " (<a href=\"" +
                            templates::escape_html(link) + "\">unschedule</a>)"}};
}

// Requests under the listed prefixes go through root_required with the login address; others pass
// straight on. A new page for root administrators needs its prefix added here.
http::Middleware root_administrators_only(std::string login_url) {
    const std::vector<std::string> prefixes = {
        std::string("/") + SELF_UPDATE_POPUP_ROUTE + "/",
        std::string("/") + scheduling::UNSCHEDULE_SELF_UPDATE_ROUTE + "/",
        std::string("/") + UNDO_SELF_UPDATE_ROUTE + "/",
        std::string("/") + DELETE_BANNER_ROUTE + "/"};
    return [prefixes, login_url](http::Request& r, const http::Next& next) -> http::Response {
        // rfind with position 0 tests only the start of the path. The closing slash in each prefix
        // keeps a longer route name with the same beginning from matching.
        for (const auto& prefix : prefixes)
            if (r.path.rfind(prefix, 0) == 0) return http::root_required(next, login_url)(r);
        return next(r);
    };
}

void install_self_update_pages(http::Application& app, std::string running_version) {
    auto pages = std::make_shared<views::PagesOf<ScheduledSelfUpdate>>(
        scheduling::scheduling_pages<ScheduledSelfUpdate>(
            {.detail = {"scheduledselfupdate/<slug:slug>/", "scheduledselfupdatedetail"},
             .remove = {std::string(scheduling::UNSCHEDULE_SELF_UPDATE_ROUTE) + "/<slug:slug>/",
                        scheduling::UNSCHEDULE_SELF_UPDATE_ROUTE},
             .undo = {std::string(UNDO_SELF_UPDATE_ROUTE) + "/<slug:slug>/",
                      UNDO_SELF_UPDATE_ROUTE},
             .edit_route = "",
             .context_object_name = "self_update"},
            [](const http::Request& r, const ScheduledSelfUpdate&) {
                // Back to the dashboard from the dashboard, else to the referring page.
                return back_to_referer(r);
            }));
    pages->popup<SelfUpdatePopupCreateForm>(
        std::string(SELF_UPDATE_POPUP_ROUTE) + "/", SELF_UPDATE_POPUP_ROUTE,
        {.template_name = SELF_UPDATE_POPUP_TEMPLATE,
         .form =
             [running_version](http::Request& r, const ScheduledSelfUpdate*) {
                 auto user = organization::current_user(r);
                 // The form's factory checks the user itself, so the popup refuses others even
                 // where the middleware isn't installed; it also guarantees a user to dereference
                 // below.
                 if (!user || !organization::is_root_admin(*user)) throw http::PermissionDenied("");
                 return std::make_unique<SelfUpdatePopupCreateForm>(*user, running_version,
                                                                    scheduling::site_time_zone(r));
             },
         .reply = [](http::Request&, SelfUpdatePopupCreateForm& form,
                     const ScheduledSelfUpdate*) { return form.get_valid_json_response(); },
         .context =
             [](http::Request&, SelfUpdatePopupCreateForm&, json& vars) {
                 vars["server_platform_found"] = !get_platform_name().empty();
                 vars["server"] = "SelfUpdateServer";
                 vars["versions_exist"] = db::objects<ProductVersion>()
                                              .filter("product", Value(versioning::KTR))
                                              .exclude("downloadLink", Value(std::string()))
                                              .exists();
                 // True while a self-update is pending, meaning that neither its own row nor its
                 // scheduled action has been removed; removing either one ends the block.
                 vars["cannot_self_update"] =
                     db::objects<ScheduledSelfUpdate>()
                         .filter("removalDate__isnull", Value(true))
                         .filter("scheduledAction__removalDate__isnull", Value(true))
                         .exists();
                 vars["selfUpdate"] = true;
             }});
    // Clears one banner: a GET asks to confirm, the confirmed POST deletes it.
    pages->one_clicks.push_back(
        {.address = std::string(DELETE_BANNER_ROUTE) + "/<slug:slug>/",
         .route = DELETE_BANNER_ROUTE,
         .question = "Clear this notification?",
         .button = "Clear",
         .title = "Clear notification",
         .superuser_only = true,
         .may = [](const http::Request& r) { return r.user && r.user->is_root_admin; },
         .fallback_route = "dashboard",
         .act =
             [](http::Request& r) {
                 auto slug = r.params.at("slug");
                 db::QueryCore one(BannerNotification::meta(), db::Database::get());
                 one.add(Q("slug", Value(slug)));
                 // An unknown slug, such as that of a banner already cleared, is answered as not
                 // found instead of as a success.
                 if (!one.exists()) throw http::ObjectNotFound("No matching notification found");
                 one.remove(true);
                 return views::ActionOutcome::success().then(back_to_referer(r));
             }});
    views::install(app, pages);
}

}  // namespace kestrane::options
