/*
 * Builds the web pages for three kinds of scheduled action on a server and adds them to the
 * application. Each kind follows the same path: a detail function declares the detail, removal and
 * undo pages, and a builder copies that set to the heap, adds the create popup, the edit page with
 * its popup, and the bulk popup, then returns it for installation. The pages refer to each other
 * by route name, plain strings that the compiler does not compare, so a renamed route has to
 * change in the detail function and the builder together.
 */
#include "server/scheduling_views.hpp"

#include "organization/middleware.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

using http::Request;
using scheduling::SchedulingPageNames;

namespace {

// Gives the edit pages their form factory, one instance per form and row type. The create
// factories below call the same form constructors without a row, so the third argument is what
// ties a form to an existing row.
template <class Form, class Child>
std::unique_ptr<Form> edit_form(Request& r, const Child& row, const Server& s) {
    // Passes the address of the caller's row, not a copy, so the row must live for as long as the
    // form uses it.
    return std::make_unique<Form>(r, s, &row);
}

}  // namespace

views::PagesOf<ServerScheduledUpdate> ServerScheduledUpdateDetailView() {
    return SchedulingBaseDetailView<ServerScheduledUpdate>(
        SchedulingPageNames{
            .detail = {"scheduledupdate/<slug:slug>/", "scheduledupdate"},
            .remove = {"remove-schedule/<slug:slug>/", "unscheduleupdate"},
            .undo = {"undodeleteversionupdate/<slug:slug>/", "undodeleteversionupdate"},
            .edit_route = "editscheduledversionupdate",
            .template_name = "server/scheduling/version_update/detail.html",
            .context_object_name = "scheduled_version"},
        RemovalReturn::R1, [](Request&, const ServerScheduledUpdate& row, json& vars) {
            // Runs each time the callback is called rather than at start-up, so the page shows the
            // version's current name.
            auto v = db::objects<versioning::ProductVersion>()
                         .filter("id", db::Value(row.serverVersion_id))
                         .first();
            // The key is set even when no version matches, with an empty string, so the template
            // finds version_name in both cases.
            vars["version_name"] = v ? v->name : std::string();
        });
}

// Each call builds a new, independent set; nothing is cached here.
std::shared_ptr<views::PagesOf<ServerScheduledUpdate>> version_update_pages() {
    // One template serves the create popup, the edit popup and the bulk popup, so a change to it
    // must suit all three forms.
    const char* popup = "schedule/scheduledversionchangepopup_form.html";
    auto p =
        std::make_shared<views::PagesOf<ServerScheduledUpdate>>(ServerScheduledUpdateDetailView());
    ServerScheduledVersionPopupCreateView{
        .address = "addscheduledversionupdatepopup/",
        .route = "addscheduledversionupdatepopup",
        .template_name = popup,
        .form = [](Request& r,
                   const Server& s) { return std::make_unique<ScheduledVersionUpdateForm>(r, s); }}
        .install_on(*p);
    // The route repeats edit_route of the detail function, and detail_route repeats the name of
    // its detail page. For a row with slug abc the full edit page is
    // editscheduledversionupdate/abc and the detail page scheduledupdate/abc/.
    ServerScheduledVersionBaseUpdateView{
        .address = "editscheduledversionupdate/<slug:slug>",
        .route = "editscheduledversionupdate",
        .template_name = "schedule/scheduledactionchange_form.html",
        .popup_address = "editscheduledversionupdatepopup/<slug:slug>",
        .popup_route = "editscheduledversionupdatepopup",
        .popup_template = popup,
        .detail_route = "scheduledupdate",
        .success_text = VERSION_EDITED_TEXT,
        .form = edit_form<ScheduledVersionUpdateForm, ServerScheduledUpdate>}
        .install_on(*p);
    // The bulk popup belongs to no single row or server, so it is turned into a page and appended
    // to extra_pages instead of going through install_on.
    p->extra_pages.push_back(BasePopupBulkCreateView<ScheduledVersionUpdateBulkForm>{
        .address = "bulkscheduledversionupdate/",
        .route = "bulkscheduledversionupdate",
        .template_name = popup,
        .form = [](Request& r, BulkServers servers) {
            // The factory receives the server list by value and moves it on, so the form takes
            // over the list without another copy.
            return std::make_unique<ScheduledVersionUpdateBulkForm>(r, std::move(servers));
        }}.page());
    return p;
}

views::PagesOf<ScheduledConfigChange> ScheduledConfigChangeDetailView() {
    return SchedulingBaseDetailView<ScheduledConfigChange>(
        SchedulingPageNames{
            .detail = {"scheduledconfigchange/<slug:slug>", "scheduledconfigchangedetail"},
            .remove = {"removescheduledconfigchange/<slug:slug>/", "removescheduledconfigchange"},
            .undo = {"undodeletescheduledconfig/<slug:slug>", "undodeletescheduledconfig"},
            .edit_route = "editscheduledconfigchange",
            .template_name = "server/scheduling/config_change/detail.html",
            .context_object_name = "scheduled_config"},
        RemovalReturn::R1, [](Request&, const ScheduledConfigChange& row, json& vars) {
            // Looks the configuration up by id alone, with no test of removalDate, so one removed
            // after the change was scheduled still gives its name.
            auto c = db::objects<ServerConfig>().filter("id", db::Value(row.config_id)).first();
            vars["config_name"] = c ? c->name : std::string();
        });
}

std::shared_ptr<views::PagesOf<ScheduledConfigChange>> config_change_pages() {
    const char* popup = "server/scheduling/config_change/popup_form.html";
    auto p =
        std::make_shared<views::PagesOf<ScheduledConfigChange>>(ScheduledConfigChangeDetailView());
    ServerScheduledConfigPopupCreateView{
        .address = "addscheduledconfigchangepopup/",
        .route = "addscheduledconfigchangepopup",
        .template_name = popup,
        .form = [](Request& r,
                   const Server& s) { return std::make_unique<ScheduledConfigForm>(r, s); }}
        .install_on(*p);
    // The full page uses the general action template shared with version updates, while its popup
    // uses the configuration change template above.
    ServerScheduledConfigBaseUpdateView{
        .address = "editscheduledconfigchange/<slug:slug>",
        .route = "editscheduledconfigchange",
        .template_name = "schedule/scheduledactionchange_form.html",
        .popup_address = "editscheduledconfigchangepopup/<slug:slug>",
        .popup_route = "editscheduledconfigchangepopup",
        .popup_template = popup,
        .detail_route = "scheduledconfigchangedetail",
        .success_text = CONFIG_EDITED_TEXT,
        .form = edit_form<ScheduledConfigForm, ScheduledConfigChange>}
        .install_on(*p);
    p->extra_pages.push_back(BasePopupBulkCreateView<ScheduledConfigBulkForm>{
        .address = "bulkscheduledconfigchange/",
        .route = "bulkscheduledconfigchange",
        .template_name = popup,
        .form = [](Request& r, BulkServers servers) {
            return std::make_unique<ScheduledConfigBulkForm>(r, std::move(servers));
        }}.page());
    return p;
}

// Differs from the other two kinds in its removal return rule, R2 instead of R1, and in passing no
// callback, so no extra name is looked up for the template.
views::PagesOf<ScheduledConfigSave> ScheduledConfigSaveDetailView() {
    // Configuration saves went back to any Referer; they follow the same safe rule as the rest.
    return SchedulingBaseDetailView<ScheduledConfigSave>(
        SchedulingPageNames{
            .detail = {"scheduledconfigsave/<slug:slug>", "scheduledconfigsavedetail"},
            .remove = {"removescheduledconfigsave/<slug:slug>/", "removescheduledconfigsave"},
            .undo = {"undodeletescheduledconfigsave/<slug:slug>", "undodeletescheduledconfigsave"},
            .edit_route = "editscheduledconfigsave",
            .template_name = "server/scheduling/config_save/detail.html",
            .context_object_name = "scheduled_config_save"},
        RemovalReturn::R2);
}

std::shared_ptr<views::PagesOf<ScheduledConfigSave>> config_save_pages() {
    const char* popup = "server/scheduling/config_save/popup_form.html";
    auto p = std::make_shared<views::PagesOf<ScheduledConfigSave>>(ScheduledConfigSaveDetailView());
    ScheduledConfigSavePopupCreateView{
        .address = "addscheduledconfigsavepopup/",
        .route = "addscheduledconfigsavepopup",
        .template_name = popup,
        .form = [](Request& r,
                   const Server& s) { return std::make_unique<ScheduledConfigSaveForm>(r, s); }}
        .install_on(*p);
    // This kind sets answers_json where the other two give a success_text, and has its own
    // full-page template. Both edit addresses end in a slash, which those of the other kinds do
    // not.
    ScheduledConfigSaveBaseUpdateView{
        .address = "editscheduledconfigsave/<slug:slug>/",
        .route = "editscheduledconfigsave",
        .template_name = "server/scheduling/config_save/form.html",
        .popup_address = "editscheduledconfigsavepopup/<slug:slug>/",
        .popup_route = "editscheduledconfigsavepopup",
        .popup_template = popup,
        .detail_route = "scheduledconfigsavedetail",
        .answers_json = true,
        .form = edit_form<ScheduledConfigSaveForm, ScheduledConfigSave>}
        .install_on(*p);
    p->extra_pages.push_back(BasePopupBulkCreateView<ScheduledConfigSaveBulkCreateForm>{
        .address = "scheduledconfigsavebulk/",
        .route = "scheduledconfigsavebulk",
        .template_name = popup,
        .form = [](Request& r, BulkServers servers) {
            return std::make_unique<ScheduledConfigSaveBulkCreateForm>(r, std::move(servers));
        }}.page());
    return p;
}

// Meant to run once at start-up, since each call builds and installs all three sets again.
void install_scheduled_action_pages(http::Application& app) {
    views::install(app, version_update_pages());
    views::install(app, config_change_pages());
    views::install(app, config_save_pages());
}

}  // namespace kestrane::server
