// The forms of two scheduled recorder action kinds: maintenance mode switched on or off, and the
// guarded move of a recorder to enhanced authentication (the administrator's own password
// checked again, the Full Admin role in the recorder's group, both reviewer passwords for a
// recorder with a second reviewer), one recorder at a time and many at once.
//
// A form belongs to one request and is not copyable. The administrator's password is checked by
// the site's authenticator under its password lockout, so a wrong one counts as a login failure
// of that account; neither it nor the reviewer passwords are written to any log.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/http/auth.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_bases.hpp"

namespace kestrane::server {

inline constexpr const char* MAINTENANCE_FIELD_LABEL = "Start or stop maintenance";
inline constexpr const char* INVALID_PASSWORD_TEXT = "Invalid password";
inline constexpr const char* FULL_ADMIN_REQUIRED_TEXT =
    "User must be granted Full Admin privileges on the server.";
inline constexpr const char* MAINTENANCE_UPDATED_TEXT = "Maintenance schedule successfully updated";
inline constexpr const char* ENHANCED_AUTH_UPDATED_TEXT = "Password enhancement update completed";
inline constexpr const char* BULK_ACTIONS_SUCCESS_TEXT =
    "Successfully scheduled actions for all selected servers";
inline constexpr const char* MAINTENANCE_ALL_FAILED_TEXT =
    "No maintenance updates scheduled for any of the selected servers";
inline constexpr const char* MAINTENANCE_PARTIAL_TEXT =
    "Unsuccessful in scheduling a maintenance update update for {}";
inline constexpr const char* ENHANCED_AUTH_ALL_FAILED_TEXT =
    "No server migration scheduled for any of the selected servers";
// Two lines: the second names the recorders that need scheduling one by one.
inline constexpr const char* ENHANCED_AUTH_PARTIAL_TEXT =
    "Unsuccessful in scheduling secure password migrations for {}. Please check user "
    "permissions,\nand schedule servers with Double Password Protection individually";

// Whether the posted "maintenance" value switches maintenance on: anything but "0".
bool maintenance_flag(const std::string& posted);

// One recorder's maintenance change: "maintenance" (label MAINTENANCE_FIELD_LABEL, not required,
// "1" "Start Maintenance" and "0" "Stop Maintenance", the edited row's state preselected). Saving
// stores the later of the form's time and now (no lead time), the notes and the requesting user
// as the one who scheduled it (on an edit too); the action, then the row, saved one by one so
// that the save notifications run.
class ScheduledMaintenanceForm : public ScheduledServerItemForm {
  public:
    ScheduledMaintenanceForm(const http::Request& request, Server server,
                             const ScheduledMaintenance* instance = nullptr);
    ScheduledMaintenance save(db::DateTime now = db::now());
    // "<server> will be set to|taken out of maintenance mode on <time> (<a>unschedule</a>)".
    json get_valid_json_response() override;

  private:
    std::optional<ScheduledMaintenance> row_;
};

// Many recorders' maintenance change: every chosen visible recorder with the same flag and time.
class ScheduledMaintenanceBulkForm : public ScheduledServerBulkItemBaseForm {
  public:
    ScheduledMaintenanceBulkForm(http::Request& request, BulkServers servers);
    std::string success_message() const override { return BULK_ACTIONS_SUCCESS_TEXT; }
    std::string all_failed_message() const override { return MAINTENANCE_ALL_FAILED_TEXT; }
    std::string partial_message() const override { return MAINTENANCE_PARTIAL_TEXT; }
    // The run's time: the later of the form's time and `now`.
    db::DateTime now = db::now();

  protected:
    std::shared_ptr<void> child_for(const Server& server) override;
    schedule::ScheduledAction action_template() const override;
};

// The administrator's password check of both enhanced-authentication forms: the user's name and
// the posted "admin_password" through `auth` (its backends and lockout). Adds INVALID_PASSWORD_TEXT
// (or the lockout's text) on "admin_password" and returns false when refused.
bool check_admin_password(forms::Form& form, const http::Authenticator* auth,
                          http::Request& request);

// One recorder's move to enhanced authentication: "admin_password" (label "Password", required),
// "firstReviewer" and "secondReviewer" (labels "First password" and "Second password", never
// showing a stored value, required exactly when the recorder has a second reviewer). Valid when
// the base form is, the password is accepted (check_admin_password) and the user may move the
// recorder (is_auth_update_allowed; else FULL_ADMIN_REQUIRED_TEXT on "admin_password"). Saving
// stores the later of the form's time and now + 120 s, the notes and both reviewer passwords as
// vault text; an edit keeps the user who scheduled it.
class ScheduledEnhancedAuthForm : public ScheduledServerItemForm {
  public:
    ScheduledEnhancedAuthForm(http::Request& request, Server server,
                              const http::Authenticator* auth,
                              const ScheduledEnhancedAuth* instance = nullptr);
    bool is_valid();
    ScheduledEnhancedAuth save(db::DateTime now = db::now());
    // "Password strengthening on <server> will be enhanced on <time> (<a>unschedule</a>)".
    json get_valid_json_response() override;

  private:
    http::Request* mutable_request_;
    const http::Authenticator* auth_;
    std::optional<ScheduledEnhancedAuth> row_;
    bool checked_ = false;
    bool valid_ = false;
};

// Many recorders' move: "admin_password" only, checked as above; each chosen visible recorder
// the user may move and that has no second reviewer is scheduled without reviewer passwords at
// the later of the form's time and now; the others are reported in the two-line message.
class ScheduledEnhancedAuthBulkForm : public ScheduledServerBulkItemBaseForm {
  public:
    ScheduledEnhancedAuthBulkForm(http::Request& request, BulkServers servers,
                                  const http::Authenticator* auth);
    bool is_valid();
    std::string success_message() const override { return BULK_ACTIONS_SUCCESS_TEXT; }
    std::string all_failed_message() const override { return ENHANCED_AUTH_ALL_FAILED_TEXT; }
    std::string partial_message() const override { return ENHANCED_AUTH_PARTIAL_TEXT; }
    db::DateTime now = db::now();

  protected:
    std::shared_ptr<void> child_for(const Server& server) override;
    schedule::ScheduledAction action_template() const override;

  private:
    http::Request* mutable_request_;
    const http::Authenticator* auth_;
    std::optional<organization::EnterpriseUser> user_;
    // The role of the user's first membership in each group, read at the first recorder.
    std::optional<std::map<std::int64_t, std::int64_t>> first_roles_;
    bool checked_ = false;
    bool valid_ = false;
};

// The pages of each kind, by the names of their roles. An edit base declares both edit pages
// of its kind: the full page (ServerScheduledMaintenanceUpdateView,
// ServerScheduledEnhancedAuthUpdateView) and the popup (ServerScheduledMaintenancePopupUpdateView,
// ScheduledEnhancedAuthPopupUpdateView).
using ScheduledMaintenancePopupCreateView =
    ServerSchedulingCreateViewBase<ScheduledMaintenance, ScheduledMaintenanceForm>;
using ServerScheduledMaintenanceBaseUpdateView =
    ServerSchedulingUpdateViewBase<ScheduledMaintenance, ScheduledMaintenanceForm>;
using ScheduledMaintenanceBulkCreateView = BasePopupBulkCreateView<ScheduledMaintenanceBulkForm>;
using ServerScheduledEnhancedAuthPopupCreateView =
    ServerSchedulingCreateViewBase<ScheduledEnhancedAuth, ScheduledEnhancedAuthForm>;
using ServerScheduledEnhancedAuthBaseUpdateView =
    ServerSchedulingUpdateViewBase<ScheduledEnhancedAuth, ScheduledEnhancedAuthForm>;
using ScheduledEnhancedAuthBulkCreateView = BasePopupBulkCreateView<ScheduledEnhancedAuthBulkForm>;
// The detail page, removal and undo of each kind (`remove_scheduled_maintenance_change` and
// `undo_delete_scheduled_maintenance_change`, `remove_scheduled_enhanced_auth` and
// `undo_delete_scheduled_enhanced_auth` are their removal and undo pages). The enhanced
// authentication's removal and undo need the full administrator of the recorder.
views::PagesOf<ScheduledMaintenance> ScheduledMaintenanceChangeDetailView();
views::PagesOf<ScheduledEnhancedAuth> ScheduledEnhancedAuthDetailView();

// The pages of both kinds: create popup, edit page and popup, detail, removal, undo and bulk
// popup under the addresses of their route names ("addscheduledmaintenancepopup",
// "addscheduledenhancedauthpopup", ...). The enhanced-authentication popups refuse (403) a
// recorder the user may not move; its edit pages one whose recorder the user is no full
// administrator of; its bulk popup a user without the Full Admin role in any group. Passwords
// are checked by `auth`, which must outlive the pages.
void install_maintenance_and_enhanced_auth_pages(http::Application& app,
                                                 std::shared_ptr<const http::Authenticator> auth);

}  // namespace kestrane::server
