// The pages of this system's self-update and of its banners: the scheduling popup with its form
// (`SelfUpdatePopupCreateForm`), the unschedule and undo pages of a scheduled self-update, and
// the page that clears one banner.
//
// Pages are declared once at start-up and shared read-only by the request threads; a form
// belongs to one request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"
#include "options/scheduling.hpp"
#include "organization/models.hpp"
#include "scheduling/forms.hpp"

namespace kestrane::options {

inline constexpr const char* SELF_UPDATE_POPUP_ROUTE = "scheduledselfupdatepopup";
inline constexpr const char* UNDO_SELF_UPDATE_ROUTE = "undodeleteselfupdate";
inline constexpr const char* SELF_UPDATE_POPUP_TEMPLATE =
    "schedule/scheduledversionchangepopup_form.html";

// Whether version text `a` is below `b`, the texts compared as whole numbers part by part
// (parts split at "."; a missing part counts as 0, a part that is no number as 0).
bool version_below(const std::string& a, const std::string& b);

// The form that schedules the update of this system to a catalogue version, for one user.
class SelfUpdatePopupCreateForm : public scheduling::ScheduledItemBaseForm {
  public:
    // `running_version` is the version this system runs (the setting VERSION); times without a
    // zone are read in `time_zone`.
    SelfUpdatePopupCreateForm(organization::EnterpriseUser user, std::string running_version,
                              std::string time_zone = "UTC", db::Database& d = db::Database::get());

    // "Scheduled by: " and the user's full name (the notes' placeholder and default).
    const std::string& scheduler() const { return scheduler_; }
    // The choices offered: (value, label), the recommended one as "Recommended".
    const std::vector<std::pair<std::string, std::string>>& version_choices() const {
        return choices_;
    }
    std::optional<std::int64_t> recommended_id() const { return recommended_; }

    // After a valid bind: in one transaction, a new action (type System Version Update, no
    // recurrence, at the later of `now` plus 120 s and the requested time, the notes or the
    // scheduler text) and the self-update of the chosen version pointing at it.
    ScheduledSelfUpdate save(db::DateTime now = db::now());
    // save(), then the System Update banner with the unschedule link, and the popup's answer
    // {"status": 1, "message": "Self update scheduled to be applied on <time> (<a href=
    // "<unschedule link>">unschedule</a>)"}.
    nlohmann::json get_valid_json_response(db::DateTime now = db::now());

  private:
    db::Database* db_;
    std::string scheduler_;
    std::vector<std::pair<std::string, std::string>> choices_;
    std::optional<std::int64_t> recommended_;
};

// The unschedule address of a self-update's action ("/unscheduleselfupdate/<slug>/").
std::string unschedule_self_update_path(const std::string& action_slug);

// Installs the self-update popup, unschedule and undo pages and the banner clearing page into
// `app`. `running_version` is what the popup's form compares the versions with. Only root
// administrators may reach these pages: a site puts root_administrators_only in front of them
// (the options app's middleware does).
void install_self_update_pages(framework::http::Application& app, std::string running_version);

// Sends every request for the popup, unschedule, undo or banner clearing page that is not a root
// administrator's to the login page (with the page as the next address), whatever its method;
// passes other requests on.
framework::http::Middleware root_administrators_only(std::string login_url = "/accounts/login/");

}  // namespace kestrane::options
