// A small scheduling site for the tests: the organization's logins, the REST endpoint
// "schedules" and the pages of one per-recorder kind (configuration saves, the kind that stores a
// recurrence) built on the scheduling bases: create and edit popups, detail page, remove, undo.
#pragma once

#include <memory>
#include <string>

#include "framework/http/auth.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "scheduling/api.hpp"
#include "scheduling/app.hpp"
#include "scheduling/views.hpp"
#include "server/scheduling.hpp"

namespace kestrane::scheduling::testing {

namespace db = framework::db;
namespace http = framework::http;
using server::ScheduledConfigSave;

// The scopes the site's pages serve under.
inline void declare_site_scopes() {
    framework::scope::reset_for_tests();
    organization::declare_scopes();
    scheduling::declare_scopes();
    for (const auto* m : {&ScheduledConfigSave::meta(), &server::ScheduledEnhancedAuth::meta(),
                          &server::Server::meta()})
        framework::scope::declare(*m, organization::visible_rows());
}

inline constexpr const char* kSavedText = "Save of server configuration successfully scheduled.";

// The kind's form: the scheduling fields, then the name of the saved configuration.
inline std::unique_ptr<ScheduledItemBaseForm> config_save_form(http::Request& r,
                                                               const std::string& username,
                                                               const void* instance) {
    return std::make_unique<ScheduledItemBaseForm>(
        ScheduledConfigSave::meta(), framework::forms::ModelFormOptions{.fields = {"name"}},
        organization::current_user(r), username, instance, site_time_zone(r));
}

// Stores the form's action and child row: a new pair, or the edited child's action re-timed.
inline nlohmann::json save_config_save(http::Request& r, ScheduledItemBaseForm& form,
                                       const ScheduledConfigSave* edited) {
    const auto& cd = form.cleaned_data();
    db::atomic([&] {
        ScheduledConfigSave child;
        if (edited) child = *edited;
        auto action =
            form.create_scheduled_action(schedule::UpdateTypes::ServerConfigSave, form.action(),
                                         {.scheduledTime = form.scheduled_time(),
                                          .additionalData = form.additional_data(),
                                          .recurrences = form.recurrences()});
        action.additionalData = form.additional_data();
        db::save(action);
        child.name = cd.value("name", "");
        if (!edited) child.server_id = std::stoll(r.GET.get_or("serid", "0"));
        child.scheduledAction_id = action.id;
        db::save(child);
    });
    return {{"status", 1}, {"message", kSavedText}};
}

inline std::string upcoming(const http::Request&) {
    return "/";
}

// The kind's pages, as the server pages declare theirs: detail page, remove and undo, and the
// create and edit popups.
inline void install_config_save_pages(http::Application& app) {
    auto pages = std::make_shared<framework::views::PagesOf<ScheduledConfigSave>>(
        scheduling_pages<ScheduledConfigSave>(
            {.detail = {"scheduledconfigsave/<slug:slug>/", "scheduledconfigsavedetail"},
             .remove = {"removescheduledconfigsave/<slug:slug>/", "removescheduledconfigsave"},
             .undo = {"undodeletescheduledconfigsave/<slug:slug>/",
                      "undodeletescheduledconfigsave"},
             .edit_route = "editscheduledconfigsavepopup",
             .context_object_name = "scheduled_config_save"},
            [](const http::Request& r, const ScheduledConfigSave&) { return upcoming(r); }));
    pages->popup<ScheduledItemBaseForm>(
        "addscheduledconfigsavepopup/", "addscheduledconfigsavepopup",
        {.template_name = "scheduling_test_popup.html",
         .form =
             [](http::Request& r, const ScheduledConfigSave*) {
                 // The recorder must be one the user sees.
                 auto user = organization::current_user(r);
                 const std::string serid = r.GET.get_or("serid", "");
                 db::QueryCore servers(server::Server::meta(), db::Database::get());
                 const bool digits = !serid.empty() && serid.size() < 18 &&
                                     serid.find_first_not_of("0123456789") == std::string::npos;
                 if (digits) servers.add(db::Q("id", db::Value(std::stoll(serid))));
                 if (!user || !digits || !framework::scope::apply(r, std::move(servers)).exists())
                     throw http::PermissionDenied("");
                 return config_save_form(r, user->username, nullptr);
             },
         .reply = [](http::Request& r, ScheduledItemBaseForm& form,
                     const ScheduledConfigSave*) { return save_config_save(r, form, nullptr); },
         .context = [](http::Request&, ScheduledItemBaseForm&,
                       nlohmann::json& vars) { vars["display_recurrences"] = true; }});
    pages->popup<ScheduledItemBaseForm>(
        "editscheduledconfigsavepopup/<slug:slug>/", "editscheduledconfigsavepopup",
        {.template_name = "scheduling_test_popup.html",
         .editing = true,
         .form =
             [](http::Request& r, const ScheduledConfigSave* row) {
                 auto user = organization::current_user(r);
                 return config_save_form(r, user ? user->username : "", row);
             },
         .reply = [](http::Request& r, ScheduledItemBaseForm& form,
                     const ScheduledConfigSave* row) { return save_config_save(r, form, row); },
         .context =
             [](http::Request& r, ScheduledItemBaseForm& form, nlohmann::json& vars) {
                 vars["display_recurrences"] = true;
                 if (form.action())
                     if (auto rrule = get_recurrences_context(*form.action(), site_time_zone(r)))
                         vars["rrule"] = *rrule;
             }});
    framework::views::install(app, pages);

    auto& router = app.router();
    // The operations themselves behind a bare login, to show they refuse on their own what
    // the superuser guard of their pages refuses first.
    router.add("test/operations/remove/<slug:slug>/", http::login_required([](http::Request& r) {
                   remove_scheduled_action(r, ScheduledConfigSave::meta(), r.params["slug"]);
                   return http::Response::redirect("/");
               }),
               "test_remove_operation");
    router.add("test/operations/undo/<slug:slug>/", http::login_required([](http::Request& r) {
                   undo_delete_scheduled_action(r, ScheduledConfigSave::meta(), r.params["slug"]);
                   return http::Response::redirect("/");
               }),
               "test_undo_operation");
}

// Detail page, remove and undo of enhanced-authentication actions, whose permission rule asks
// for a Full Admin of the recorder's group. The kind has no edit page here: its edit link leads
// to the detail page.
inline void install_enhanced_auth_pages(http::Application& app) {
    using server::ScheduledEnhancedAuth;
    auto pages = std::make_shared<framework::views::PagesOf<ScheduledEnhancedAuth>>(
        scheduling_pages<ScheduledEnhancedAuth>(
            {.detail = {"scheduledenhancedauth/<slug:slug>/", "scheduledenhancedauthdetail"},
             .remove = {"removescheduledenhancedauth/<slug:slug>/", "removescheduledenhancedauth"},
             .undo = {"undodeletescheduledenhancedauth/<slug:slug>/",
                      "undodeletescheduledenhancedauth"},
             .edit_route = "editscheduledenhancedauth"},
            [](const http::Request& r, const ScheduledEnhancedAuth&) { return upcoming(r); }));
    pages->extra_pages.push_back(
        {.address = "editscheduledenhancedauth/<slug:slug>/",
         .route = "editscheduledenhancedauth",
         .handle = [](const framework::views::ModelPages&, http::Request& r) {
             return http::Response::redirect(
                 r.app->reverse("scheduledenhancedauthdetail", {r.params["slug"]}));
         }});
    framework::views::install(app, pages);
}

}  // namespace kestrane::scheduling::testing
