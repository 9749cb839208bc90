// The e-mail server settings form of the system settings: the SMTP host, its account, the sender
// address, TLS and the address e-mails link back to, with "Anonymous" for a server without an
// account. The password is never shown: a blank entry keeps the stored one.
//
// No route mounts EmailServerUpdateView: the system settings page ("systemsettings/<pk>/") is a
// screen of the single-page application over the REST resources of the e-mail server and the
// retention values. The form page is kept for a site that wants a plain form instead.
#pragma once

#include <optional>

#include "framework/forms/forms.hpp"
#include "framework/http/request.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

namespace forms = framework::forms;
namespace http = framework::http;

class EmailServerUpdateForm {
  public:
    // The fields host, userName, new_password, fromAddress, requiresTLS, urlBackToServer and
    // anonymousEmail, starting at `record` (absent: no row yet, "Anonymous" ticked).
    explicit EmailServerUpdateForm(const std::optional<EmailServer>& record);

    forms::Form form;

    // Binds submitted data; true when it validates.
    bool is_valid(forms::Data data);
    // Writes the valid form into `record` and saves it: with "Anonymous" the user name and the
    // password are emptied; else a non-empty new password replaces the stored one and an empty
    // one keeps it. Throws EmailKeyError when a new password cannot be stored for want of the
    // e-mail server key (nothing is saved then).
    void save(EmailServer& record, db::Database& d = db::Database::get());
};

// The root group's retention values as the settings page shows them: retentionDays,
// maxAutoConfigs, maxServerConfigs, maxRecurringConfigs.
void update_retention_context(nlohmann::json& context, db::Database& d = db::Database::get());

// GET: the form over e-mail server row `pk` with the retention values (template
// "options/systemsettings_form.html"); POST: the save, then the system settings page (route
// "systemsettings" with `pk`), or the form again with its errors beside the fields. For root
// administrators: the caller's guard.
http::Response EmailServerUpdateView(http::Request& request, std::int64_t pk);

}  // namespace kestrane::zqemail
