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
#include "organization/visibility.hpp"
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
    for (const auto* m : {&ScheduledConfigSave::meta(), &server::ScheduledEnhancedAuth::meta()})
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
                                       std::shared_ptr<void> edited) {
    const auto& cd = form.cleaned_data();
    db::atomic([&] {
        ScheduledConfigSave child;
        if (edited) child = *static_cast<ScheduledConfigSave*>(edited.get());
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

inline std::string upcoming(http::Request&) {
    return "/";
}

// The kind's routes, as the server pages declare theirs.
inline void install_config_save_pages(http::Application& app) {
    auto& router = app.router();
    auto detail = std::make_shared<SchedulingBaseDetailView>();
    detail->model = &ScheduledConfigSave::meta();
    detail->edit_url_name = "editscheduledconfigsavepopup";
    detail->remove_url_name = "removescheduledconfigsave";
    detail->template_name = "schedule/detail_base.html";
    detail->context_object_name = "scheduled_config_save";
    router.add("scheduledconfigsave/<slug:slug>/", detail_view(detail),
               "scheduledconfigsavedetail");

    auto create = std::make_shared<SchedulingPopupResponseMixin>();
    create->template_name = "scheduling_test_popup.html";
    create->get_form = [](http::Request& r, const std::string& username) {
        // The recorder must be one the user sees.
        auto user = organization::current_user(r);
        const std::string serid = r.GET.get_or("serid", "");
        auto visible =
            user ? organization::get_visible_server_ids(*user) : std::vector<std::int64_t>{};
        if (serid.empty() || serid.find_first_not_of("0123456789") != std::string::npos ||
            std::find(visible.begin(), visible.end(), std::stoll(serid)) == visible.end())
            throw http::PermissionDenied("");
        return config_save_form(r, username, nullptr);
    };
    create->form_valid = [](http::Request& r, ScheduledItemBaseForm& form) {
        return save_config_save(r, form, nullptr);
    };
    create->context = [](http::Request&, ScheduledItemBaseForm&, nlohmann::json& vars) {
        vars["display_recurrences"] = true;
    };
    router.add("addscheduledconfigsavepopup/", popup_view(create), "addscheduledconfigsavepopup");

    // The edit popup looks its row up again per request among the visible live rows.
    auto edit = std::make_shared<SchedulingPopupResponseMixin>();
    edit->template_name = "scheduling_test_popup.html";
    auto lookup = [detail](http::Request& r) {
        return get_scheduled_action_from_slug(r, detail->get_queryset(r));
    };
    edit->get_form = [lookup](http::Request& r, const std::string& username) {
        auto row = lookup(r);
        r.attributes["edited_row"] = row;
        return config_save_form(r, username, row.get());
    };
    edit->form_valid = [](http::Request& r, ScheduledItemBaseForm& form) {
        return save_config_save(r, form,
                                std::any_cast<std::shared_ptr<void>>(r.attributes["edited_row"]));
    };
    edit->context = [](http::Request& r, ScheduledItemBaseForm& form, nlohmann::json& vars) {
        vars["display_recurrences"] = true;
        if (form.action())
            if (auto rrule = get_recurrences_context(*form.action(), site_time_zone(r)))
                vars["rrule"] = *rrule;
    };
    router.add("editscheduledconfigsavepopup/<slug:slug>/", popup_view(edit),
               "editscheduledconfigsavepopup");

    router.add("removescheduledconfigsave/<slug:slug>/",
               remove_view(ScheduledConfigSave::meta(), "undodeletescheduledconfigsave", upcoming),
               "removescheduledconfigsave");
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
    router.add("undodeletescheduledconfigsave/<slug:slug>/",
               undo_view(ScheduledConfigSave::meta(), upcoming), "undodeletescheduledconfigsave");
}

// Detail page, remove and undo of enhanced-authentication actions, whose permission rule asks
// for a Full Admin of the recorder's group.
inline void install_enhanced_auth_pages(http::Application& app) {
    auto& router = app.router();
    auto detail = std::make_shared<SchedulingBaseDetailView>();
    detail->model = &server::ScheduledEnhancedAuth::meta();
    detail->edit_url_name = "editscheduledenhancedauth";
    detail->remove_url_name = "removescheduledenhancedauth";
    detail->template_name = "schedule/detail_base.html";
    router.add("scheduledenhancedauth/<slug:slug>/", detail_view(detail),
               "scheduledenhancedauthdetail");
    router.add("editscheduledenhancedauth/<slug:slug>/", detail_view(detail),
               "editscheduledenhancedauth");
    router.add("removescheduledenhancedauth/<slug:slug>/",
               remove_view(server::ScheduledEnhancedAuth::meta(), "undodeletescheduledenhancedauth",
                           upcoming),
               "removescheduledenhancedauth");
    router.add("undodeletescheduledenhancedauth/<slug:slug>/",
               undo_view(server::ScheduledEnhancedAuth::meta(), upcoming),
               "undodeletescheduledenhancedauth");
}

}  // namespace kestrane::scheduling::testing
