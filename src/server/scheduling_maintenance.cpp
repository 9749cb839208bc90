/*
 * Turns posted forms into scheduled actions that switch a recorder's maintenance mode or move it
 * to enhanced authentication, for one recorder or for many, and installs the pages that show these
 * forms. A single form is built for one request, validated, then saved: the action is stored first
 * and the recorder's row second, linked by the action's id. A bulk form supplies one action
 * template plus a row, or nothing, for each recorder. Both enhanced authentication forms pass
 * through one password check that can count against the account, so they remember their validation
 * result. The page builders at the end bind forms, permission checks and addresses together.
 */
#include "server/scheduling_maintenance.hpp"

#include "framework/templates/value.hpp"
#include "organization/middleware.hpp"
#include "organization/static_data.hpp"
#include "schedule/models.hpp"

namespace kestrane::server {

using db::Value;
using schedule::ScheduledAction;

namespace {

// The server and the action are set in code when saving, and "maintenance" is added by hand as a
// choice field, so none of them may be generated from the model.
const forms::ModelFormOptions kNoMaintenanceFields{
    .exclude = {"server", "scheduledAction", "maintenance", "removalDate"}};
// The reviewer columns stay out of the generated fields, so an edit never fills a stored value
// into the form; the single form adds its own password fields under the same names.
const forms::ModelFormOptions kNoEnhancedAuthFields{
    .exclude = {"server", "scheduledAction", "firstReviewer", "secondReviewer", "removalDate"}};

// Used by the single form only; the bulk form schedules from its own `now` without this lead.
constexpr std::chrono::seconds kEnhancedAuthLead{120};

// Reads the value as posted, not a converted one. A name posted several times gives its last
// value, so "0" then "1" reads as "1"; a name not posted gives an empty string.
std::string posted(const forms::Form& f, const std::string& name) {
    auto raw = f.raw(name);
    return raw.empty() ? std::string() : raw.back();
}

// Without a given time the earliest one is used. With earliest 10:05, a given 10:00 becomes 10:05
// and a given 10:30 stays.
db::DateTime later_of(std::optional<db::DateTime> given, db::DateTime earliest) {
    return given && *given > earliest ? *given : earliest;
}

// The result is HTML placed inside a message, so the address is escaped before it goes into the
// attribute. The route must be one that takes the slug as its only argument.
std::string unschedule_link(const http::Request& r, const char* route, const std::string& slug) {
    return "(<a href=\"" + framework::templates::escape_html(r.app->reverse(route, {slug})) +
           "\">unschedule</a>)";
}

std::shared_ptr<forms::CharField> password_field(const std::string& label, bool required) {
    auto f = std::make_shared<forms::CharField>();
    f->label = label;
    f->required = required;
    f->widget = forms::Widget::Password;
    f->attrs["autocomplete"] = "off";
    return f;
}

}  // namespace

// An empty string, which is what a field left out of the post reads as, also counts as on.
bool maintenance_flag(const std::string& value) {
    return value != "0";
}

// ---- maintenance ----

ScheduledMaintenanceForm::ScheduledMaintenanceForm(const http::Request& request, Server server,
                                                   const ScheduledMaintenance* instance)
    : ScheduledServerItemForm(ScheduledMaintenance::meta(), kNoMaintenanceFields, request,
                              std::move(server), instance) {
    // The form keeps its own copy of the edited row. An empty row_ means that a new one is being
    // created.
    if (instance) row_ = *instance;
    auto f = std::make_shared<forms::ChoiceField>();
    f->label = MAINTENANCE_FIELD_LABEL;
    f->required = false;
    f->choice_list = {{"1", "Start Maintenance"}, {"0", "Stop Maintenance"}};
    add("maintenance", f);
    // Stored flags become the choice values "1" and "0"; a new form starts with nothing
    // preselected.
    if (row_) initial["maintenance"] = row_->maintenance ? "1" : "0";
}

// Call it after the form has been validated. row_ is not updated by saving, so the stored result
// is only in the returned row.
ScheduledMaintenance ScheduledMaintenanceForm::save(db::DateTime now) {
    // An edit starts from the existing row, so it keeps its id and the columns this form does not
    // touch.
    ScheduledMaintenance row = row_.value_or(ScheduledMaintenance{});
    // Action and row belong together: in one transaction, a failure while saving the row leaves no
    // action behind without one.
    db::atomic([&] {
        ScheduledAction a =
            create_scheduled_action(schedule::UpdateTypes::ServerMaintenance, action(),
                                    {.scheduledTime = later_of(scheduled_time(), now),
                                     .additionalData = additional_data(),
                                     .recurrences = schedule::Recurrence{}});
        a.additionalData = additional_data();
        // Whoever changes it last is the one who scheduled it.
        a.username = username();
        // The action has to be saved before the row, because a new action has no id to link to
        // until then.
        db::save(a);
        row.server_id = server().id;
        row.maintenance = maintenance_flag(posted(*this, "maintenance"));
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

// Building the response is what saves the form, so it must run once per request.
json ScheduledMaintenanceForm::get_valid_json_response() {
    auto row = save();
    // Saving returns only the row, so the action is read back for the time actually stored, which
    // can be later than the posted one, and for the slug of the unschedule link.
    auto a = db::objects<ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    return {
        {"status", SUCCESS_JSON_STATUS},
        {"message", server().name + " will be " + (row.maintenance ? "set to" : "taken out of") +
                        " maintenance mode on " + message_time(a.scheduledTime) + " " +
                        unschedule_link(request(), "removescheduledmaintenancechange", a.slug)}};
}

ScheduledMaintenanceBulkForm::ScheduledMaintenanceBulkForm(http::Request& request,
                                                           BulkServers servers)
    : ScheduledServerBulkItemBaseForm(schedule::UpdateTypes::ServerMaintenance,
                                      ScheduledMaintenance::meta(), kNoMaintenanceFields, request,
                                      std::move(servers)) {
    auto f = std::make_shared<forms::ChoiceField>();
    f->label = MAINTENANCE_FIELD_LABEL;
    f->required = false;
    f->choice_list = {{"1", "Start Maintenance"}, {"0", "Stop Maintenance"}};
    // No state is preselected here, as the chosen recorders may differ in theirs.
    add("maintenance", f);
}

// Each recorder gets the same posted flag. The row is returned without an action id, since no
// action exists for it at this point.
std::shared_ptr<void> ScheduledMaintenanceBulkForm::child_for(const Server& s) {
    auto row = std::make_shared<ScheduledMaintenance>();
    row->server_id = s.id;
    row->maintenance = maintenance_flag(posted(*this, "maintenance"));
    return row;
}

// There is no existing action to edit, hence the nullopt. `now` is the form's member, fixed when
// the form is built unless a caller sets it, so the earliest time does not drift from one recorder
// to the next.
ScheduledAction ScheduledMaintenanceBulkForm::action_template() const {
    ScheduledAction a =
        create_scheduled_action(schedule::UpdateTypes::ServerMaintenance, std::nullopt,
                                {.scheduledTime = later_of(scheduled_time(), now),
                                 .additionalData = additional_data(),
                                 .recurrences = schedule::Recurrence{}});
    a.additionalData = additional_data();
    return a;
}

// ---- enhanced authentication ----

bool check_admin_password(forms::Form& form, const http::Authenticator* auth,
                          http::Request& request) {
    const std::string password = posted(form, "admin_password");
    // An empty password has the field's own "required" error already.
    if (password.empty()) return false;
    // Without an authenticator or a logged-in user nothing can be checked, so the answer is a
    // refusal.
    if (!auth || !request.user) {
        form.add_error("admin_password", INVALID_PASSWORD_TEXT);
        return false;
    }
    // The site's one password check: its backends, under its lockout, so that a wrong password
    // here counts against the account as on the login page.
    auto attempt = auth->try_login(request, request.user->username, password);
    // Tested before the general refusal so that a locked account gets the lockout text and not
    // "Invalid password".
    if (attempt.outcome == http::PasswordCheck::LockedOut) {
        form.add_error("admin_password", http::kLockedOutMessage);
        return false;
    }
    // An accepted password is not enough: the account it opened must be the one making the
    // request. If user 7 is logged in and the login yields user 9, it is refused like a wrong
    // password.
    if (attempt.outcome != http::PasswordCheck::Accepted || !attempt.user ||
        attempt.user->first.id != request.user->id) {
        form.add_error("admin_password", INVALID_PASSWORD_TEXT);
        return false;
    }
    return true;
}

// The base takes the request as const, but the password check needs to change it, so a mutable
// pointer is kept as well. The request and `auth` are held as plain pointers and must outlive the
// form.
ScheduledEnhancedAuthForm::ScheduledEnhancedAuthForm(http::Request& request, Server server,
                                                     const http::Authenticator* auth,
                                                     const ScheduledEnhancedAuth* instance)
    : ScheduledServerItemForm(ScheduledEnhancedAuth::meta(), kNoEnhancedAuthFields, request,
                              std::move(server), instance),
      mutable_request_(&request),
      auth_(auth) {
    if (instance) row_ = *instance;
    add("admin_password", password_field("Password", true));
    // `this->` matters: the parameter `server` has already been moved into the base, so the
    // recorder must be read through the base's accessor.
    const bool reviewed = this->server().hasSecondReviewer;
    add("firstReviewer", password_field("First password", reviewed));
    add("secondReviewer", password_field("Second password", reviewed));
}

// The first result is kept and returned on later calls. Running the checks again would make
// another login attempt, which could count as a second failure, and would add the errors twice.
// The password is tried only after the cheaper checks pass.
bool ScheduledEnhancedAuthForm::is_valid() {
    if (checked_) return valid_;
    checked_ = true;
    valid_ = ScheduledServerItemForm::is_valid();
    if (!valid_) return false;
    // The limit is in bytes, so a password with non-ASCII characters reaches it with fewer
    // characters. Both fields are looked at before returning, so each one that is too long gets
    // its own error.
    for (const char* name : {"firstReviewer", "secondReviewer"})
        if (posted(*this, name).size() > MAX_REVIEWER_PASSWORD_BYTES) {
            add_error(name, REVIEWER_PASSWORD_TOO_LONG_TEXT);
            valid_ = false;
        }
    if (!valid_) return false;
    if (!check_admin_password(*this, auth_, *mutable_request_)) return valid_ = false;
    // The right to move the recorder is tested last, so its error appears only to someone who has
    // already confirmed the password.
    if (!user() || !is_auth_update_allowed(*user(), server())) {
        add_error("admin_password", FULL_ADMIN_REQUIRED_TEXT);
        return valid_ = false;
    }
    return true;
}

// Needs a successful is_valid first. Both reviewer passwords are taken from this post even on an
// edit, so the earlier ones are not carried over.
ScheduledEnhancedAuth ScheduledEnhancedAuthForm::save(db::DateTime now) {
    ScheduledEnhancedAuth row = row_.value_or(ScheduledEnhancedAuth{});
    row.server_id = server().id;
    // is_valid refused longer passwords, so the setters take these.
    row.set_clear_firstReviewer(posted(*this, "firstReviewer"));
    row.set_clear_secondReviewer(posted(*this, "secondReviewer"));
    db::atomic([&] {
        // With now at 12:00:00 the earliest time is 12:02:00: a posted 12:01 is moved to 12:02:00,
        // while a posted 12:05 is kept.
        ScheduledAction a = create_scheduled_action(
            schedule::UpdateTypes::ServerEnhancedAuth, action(),
            {.scheduledTime = later_of(scheduled_time(), now + kEnhancedAuthLead),
             .additionalData = additional_data(),
             .recurrences = schedule::Recurrence{}});
        a.additionalData = additional_data();
        db::save(a);
        // The id exists only once the action is saved, so this link and the row's save come after
        // it.
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

// Saves as a side effect, then reads the action back for the stored time and its slug.
json ScheduledEnhancedAuthForm::get_valid_json_response() {
    auto row = save();
    auto a = db::objects<ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    return {{"status", SUCCESS_JSON_STATUS},
            {"message", "Password strengthening on " + server().name + " will be enhanced on " +
                            message_time(a.scheduledTime) + " " +
                            unschedule_link(request(), "removescheduledenhancedauth", a.slug)}};
}

ScheduledEnhancedAuthBulkForm::ScheduledEnhancedAuthBulkForm(http::Request& request,
                                                             BulkServers servers,
                                                             const http::Authenticator* auth)
    : ScheduledServerBulkItemBaseForm(schedule::UpdateTypes::ServerEnhancedAuth,
                                      ScheduledEnhancedAuth::meta(), kNoEnhancedAuthFields, request,
                                      std::move(servers)),
      mutable_request_(&request),
      auth_(auth),
      user_(organization::current_user(request)) {
    // There are no reviewer fields: one pair of passwords could not serve many recorders, and
    // child_for passes over those that need them.
    add("admin_password", password_field("Password", true));
}

// As in the single form, the result is remembered so that one request makes at most one login
// attempt. The `&&` keeps a form that already failed from trying the password at all.
bool ScheduledEnhancedAuthBulkForm::is_valid() {
    if (checked_) return valid_;
    checked_ = true;
    valid_ = ScheduledServerBulkItemBaseForm::is_valid() &&
             check_admin_password(*this, auth_, *mutable_request_);
    return valid_;
}

// Decides recorder by recorder; a null result means that this one gets no row. Recorders with a
// second reviewer or with enhanced authentication already on are passed over, and an unset
// enhancedAuth counts as off.
std::shared_ptr<void> ScheduledEnhancedAuthBulkForm::child_for(const Server& s) {
    if (!user_ || !user_->is_superuser || s.hasSecondReviewer || s.enhancedAuth.value_or(false))
        return nullptr;
    // The rule of user_is_full_server_admin (the user's first membership in the recorder's own
    // group has the Full Admin role), with the memberships read once for the whole run.
    if (!first_roles_) {
        // Created before the loop, so a user without memberships leaves an empty map and the query
        // is not repeated for the next recorder.
        first_roles_.emplace();
        // Rows come in id order and emplace does not replace an existing key, so the lowest id
        // wins in each group. If membership 3 gives another role in a group and membership 8 gives
        // Full Admin there, the user does not count as Full Admin for it.
        for (const auto& m : db::objects<organization::Membership>()
                                 .filter("user", Value(user_->id))
                                 .order_by({"id"})
                                 .all())
            first_roles_->emplace(m.group_id, m.userRole_id);
    }
    // A group in which the user has no membership is treated like one with a lesser role.
    const auto role = first_roles_->find(s.group_id);
    if (role == first_roles_->end() || role->second != organization::UserRoles::FullAdmin)
        return nullptr;
    // Only the recorder is set; the reviewer passwords stay unset.
    auto row = std::make_shared<ScheduledEnhancedAuth>();
    row->server_id = s.id;
    return row;
}

// The earliest time is the form's `now` itself. With now at 12:00 and a posted 11:50, the action
// is due at 12:00.
ScheduledAction ScheduledEnhancedAuthBulkForm::action_template() const {
    ScheduledAction a =
        create_scheduled_action(schedule::UpdateTypes::ServerEnhancedAuth, std::nullopt,
                                {.scheduledTime = later_of(scheduled_time(), now),
                                 .additionalData = additional_data(),
                                 .recurrences = schedule::Recurrence{}});
    a.additionalData = additional_data();
    return a;
}

// ---- pages ----

views::PagesOf<ScheduledMaintenance> ScheduledMaintenanceChangeDetailView() {
    // The edit route named here and the removal route must match the ones used by
    // maintenance_pages and by the form's unschedule link; they are joined only by these strings.
    return SchedulingBaseDetailView<ScheduledMaintenance>(
        scheduling::SchedulingPageNames{
            .detail = {"scheduledmaintenancechange/<slug:slug>",
                       "scheduledmaintenancechangedetail"},
            .remove = {"removescheduledmaintenancechange/<slug:slug>/",
                       "removescheduledmaintenancechange"},
            .undo = {"undodeletescheduledmaintenance/<slug:slug>",
                     "undodeletescheduledmaintenance"},
            .edit_route = "editscheduledmaintenancechange",
            .template_name = "server/scheduling/maintenance/detail.html",
            .context_object_name = "scheduled_maintenance"},
        RemovalReturn::R3);
}

views::PagesOf<ScheduledEnhancedAuth> ScheduledEnhancedAuthDetailView() {
    // The same string links hold here: the removal route is the one the success message points to,
    // and the edit route is installed by enhanced_auth_pages.
    return SchedulingBaseDetailView<ScheduledEnhancedAuth>(
        scheduling::SchedulingPageNames{
            .detail = {"scheduledenhancedauth/<slug:slug>", "scheduledenhancedauthdetail"},
            .remove = {"removescheduledenhancedauth/<slug:slug>/", "removescheduledenhancedauth"},
            .undo = {"undodeletescheduledenhancedauth/<slug:slug>",
                     "undodeletescheduledenhancedauth"},
            .edit_route = "editscheduledenhancedauth",
            .template_name = "server/scheduling/secure_passwords/scheduledenhancedauth_detail.html",
            .context_object_name = "scheduled_enhanced_auth"},
        RemovalReturn::R2);
}

namespace {

using http::Request;
using scheduling::SchedulingPageNames;

// Starts from the detail, removal and undo pages, then adds the create popup, both edit pages and
// the bulk popup to the same set. One popup template serves single, edit and bulk forms.
std::shared_ptr<views::PagesOf<ScheduledMaintenance>> maintenance_pages() {
    const char* popup = "server/scheduling/maintenance/popup_form.html";
    auto p = std::make_shared<views::PagesOf<ScheduledMaintenance>>(
        ScheduledMaintenanceChangeDetailView());
    ScheduledMaintenancePopupCreateView{
        .address = "addscheduledmaintenancepopup/",
        .route = "addscheduledmaintenancepopup",
        .template_name = popup,
        .form = [](Request& r,
                   const Server& s) { return std::make_unique<ScheduledMaintenanceForm>(r, s); }}
        .install_on(*p);
    ServerScheduledMaintenanceBaseUpdateView{
        .address = "editscheduledmaintenancechange/<slug:slug>",
        .route = "editscheduledmaintenancechange",
        .template_name = "server/scheduling/maintenance/form.html",
        .popup_address = "editscheduledmaintenancechangepopup/<slug:slug>",
        .popup_route = "editscheduledmaintenancechangepopup",
        .popup_template = popup,
        .detail_route = "scheduledmaintenancechangedetail",
        .success_text = MAINTENANCE_UPDATED_TEXT,
        .form =
            [](Request& r, const ScheduledMaintenance& row, const Server& s) {
                // The address of the row tells the form that this is an edit; the form copies it.
                return std::make_unique<ScheduledMaintenanceForm>(r, s, &row);
            }}
        .install_on(*p);
    p->extra_pages.push_back(ScheduledMaintenanceBulkCreateView{
        .address = "bulkscheduledmaintenance/",
        .route = "bulkscheduledmaintenance",
        .template_name = popup,
        .form = [](Request& r, BulkServers servers) {
            // The list of recorders is handed over to the form, so it is moved, not copied.
            return std::make_unique<ScheduledMaintenanceBulkForm>(r, std::move(servers));
        }}.page());
    return p;
}

// Whether the user holds the Full Admin role in some group.
bool full_admin_somewhere(const Request& r) {
    // Being a superuser is required as well as the role; a request without a user is refused.
    auto user = organization::current_user(r);
    return user && user->is_superuser && user->is_fulladmin();
}

// The form factories each hold a share of `auth`, which keeps it alive for as long as the pages
// exist. Each form gets only the plain pointer.
std::shared_ptr<views::PagesOf<ScheduledEnhancedAuth>> enhanced_auth_pages(
    std::shared_ptr<const http::Authenticator> auth) {
    const char* popup = "server/scheduling/secure_passwords/scheduledenhancedauthpopup_form.html";
    auto p =
        std::make_shared<views::PagesOf<ScheduledEnhancedAuth>>(ScheduledEnhancedAuthDetailView());
    ServerScheduledEnhancedAuthPopupCreateView{
        .address = "addscheduledenhancedauthpopup/",
        .route = "addscheduledenhancedauthpopup",
        .template_name = popup,
        .form =
            [auth](Request& r, const Server& s) {
                auto user = organization::current_user(r);
                // Refused before the form is built, so a user without the right does not even see
                // the password fields. The form tests the same right again when it is validated.
                if (!user || !is_auth_update_allowed(*user, s)) throw http::PermissionDenied("");
                return std::make_unique<ScheduledEnhancedAuthForm>(r, s, auth.get());
            }}
        .install_on(*p);
    ServerScheduledEnhancedAuthBaseUpdateView{
        .address = "editscheduledenhancedauth/<slug:slug>",
        .route = "editscheduledenhancedauth",
        .template_name = "server/scheduling/secure_passwords/scheduledenhancedauthupdate_form.html",
        .popup_address = "editscheduledenhancedauthpopup/<slug:slug>",
        .popup_route = "editscheduledenhancedauthpopup",
        .popup_template = popup,
        .detail_route = "scheduledenhancedauthdetail",
        .success_text = ENHANCED_AUTH_UPDATED_TEXT,
        .form =
            [auth](Request& r, const ScheduledEnhancedAuth& row, const Server& s) {
                auto user = organization::current_user(r);
                // Editing asks for the full administrator of this recorder, a different test from
                // the one on the create popup; validation of the posted form still applies
                // is_auth_update_allowed.
                if (!user || !user_is_full_server_admin(*user, s)) throw http::PermissionDenied("");
                return std::make_unique<ScheduledEnhancedAuthForm>(r, s, auth.get(), &row);
            }}
        .install_on(*p);
    // `may` only asks for the role in some group, because the recorders are not judged at that
    // point; child_for later applies the rule to each recorder's own group.
    p->extra_pages.push_back(ScheduledEnhancedAuthBulkCreateView{
        .address = "bulkscheduledenhancedauth/",
        .route = "bulkscheduledenhancedauth",
        .template_name = popup,
        .may = full_admin_somewhere,
        .form = [auth](Request& r, BulkServers servers) {
            return std::make_unique<ScheduledEnhancedAuthBulkForm>(r, std::move(servers),
                                                                   auth.get());
        }}.page());
    return p;
}

}  // namespace

void install_maintenance_and_enhanced_auth_pages(http::Application& app,
                                                 std::shared_ptr<const http::Authenticator> auth) {
    views::install(app, maintenance_pages());
    // The last use of `auth` here, so ownership moves on to the page factories.
    views::install(app, enhanced_auth_pages(std::move(auth)));
}

}  // namespace kestrane::server
