/*
 * Builds the e-mail server settings form from a stored row, writes a valid submission back to that
 * row and serves both over one page. The view loads the row, constructs the form from it and, on a
 * POST, binds, validates and saves before redirecting. A failed validation or a missing encryption
 * key falls through to the same rendering as a GET, with the errors held in the form. Saving reads
 * the cleaned data, so it has to follow a successful validation.
 */
#include "zqemail/forms.hpp"

#include "framework/db/query.hpp"
#include "framework/forms/model_forms.hpp"
#include "framework/http/application.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"

namespace kestrane::zqemail {

namespace {

using json = nlohmann::json;

// The fields of the record the form edits, in the page's order (the password has its own entry).
const std::vector<std::string>& RECORD_FIELDS() {
    static const std::vector<std::string> f = {"host", "userName", "fromAddress", "requiresTLS",
                                               "urlBackToServer"};
    return f;
}

}  // namespace

EmailServerUpdateForm::EmailServerUpdateForm(const std::optional<EmailServer>& record) {
    forms::ModelFormOptions options;
    options.fields = RECORD_FIELDS();
    // Taken out here because a tick box for the same name is added by hand below. The name must
    // stay in RECORD_FIELDS, since erasing at end() is undefined.
    options.fields.erase(std::find(options.fields.begin(), options.fields.end(), "requiresTLS"));
    form = forms::model_form(EmailServer::meta(), options, record ? &*record : nullptr);
    // The stored password never comes back to the page; an empty entry keeps it.
    auto password = forms::PasswordField("Password", "new-password");
    password->required = false;
    password->attrs["placeholder"] = "Leave blank to keep current password";
    form.add("new_password", password);
    // The stored value is a number: any non-zero one shows the box ticked.
    auto tls = std::make_shared<forms::BooleanField>();
    tls->label = "Requires TLS";
    tls->required = false;
    form.add("requiresTLS", tls);
    auto anonymous = std::make_shared<forms::BooleanField>();
    anonymous->label = "Anonymous";
    anonymous->required = false;
    form.add("anonymousEmail", anonymous);
    // Page order: host, user name, password, sender, TLS, link address, anonymous.
    forms::Form ordered;
    for (const char* name : {"host", "userName", "new_password", "fromAddress", "requiresTLS",
                             "urlBackToServer", "anonymousEmail"})
        ordered.add(name, form.field(name));
    ordered.initial = form.initial;
    ordered.initial["requiresTLS"] = record && record->requiresTLS != 0;
    // Anonymity is not stored as such: it is derived from an empty user name, and a form without a
    // row starts ticked as well.
    ordered.initial["anonymousEmail"] = !record || record->userName.empty();
    // Drops any initial value under the password's name, so that none reaches the page.
    ordered.initial.erase("new_password");
    form = std::move(ordered);
    forms::turn_autocomplete_off(form);
}

bool EmailServerUpdateForm::is_valid(forms::Data data) {
    form.bind(std::move(data));
    return form.is_valid();
}

void EmailServerUpdateForm::save(EmailServer& record, db::Database& d) {
    const json& clean = form.cleaned_data();
    // A missing or non-text entry reads as empty, so a null in the cleaned data cannot throw here.
    auto text = [&](const char* name) {
        const auto it = clean.find(name);
        return it != clean.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto ticked = [&](const char* name) {
        const auto it = clean.find(name);
        return it != clean.end() && it->is_boolean() && it->get<bool>();
    };
    // Changes go to a copy, so the caller's record keeps its old values if the key is missing or
    // the database save throws.
    EmailServer changed = record;
    changed.host = text("host");
    changed.fromAddress = text("fromAddress");
    changed.urlBackToServer = text("urlBackToServer");
    changed.requiresTLS = ticked("requiresTLS") ? 1 : 0;
    // The tick wins over whatever was typed: a submitted user name or new password is ignored.
    if (ticked("anonymousEmail")) {
        changed.userName.clear();
        changed.password.clear();
    } else {
        changed.userName = text("userName");
        // Throws EmailKeyError before anything is stored.
        if (const std::string password = text("new_password"); !password.empty())
            changed.set_clearpassword(password);
    }
    db::save(changed, {}, d);
    record = std::move(changed);
}

void update_retention_context(json& context, db::Database& d) {
    // Takes the values from the root group that ensure_root_group returns, not from the e-mail
    // server row.
    const auto root = organization::ensure_root_group(d);
    context["retentionDays"] = root.eventRetentionInDays;
    context["maxAutoConfigs"] = root.maxAutoConfigs;
    context["maxServerConfigs"] = root.maxServerConfigs;
    context["maxRecurringConfigs"] = root.maxRecurringConfigs;
}

http::Response EmailServerUpdateView(http::Request& request, std::int64_t pk) {
    auto record = db::objects<EmailServer>().filter("id", db::Value(pk)).first();
    if (!record) throw http::ObjectNotFound("No e-mail server matches the given query.");
    EmailServerUpdateForm f(record);
    json context = json::object();
    if (request.method == "POST") {
        // An invalid form skips the save and is rendered again below.
        if (f.is_valid(request.POST.items())) {
            try {
                f.save(*record);
                return http::Response::redirect(
                    request.app->reverse("systemsettings", {std::to_string(pk)}));
            } catch (const EmailKeyError&) {
                f.form.add_error("new_password", NO_EMAIL_KEY_TEXT);
            }
        }
    }
    context["form"] = f.form.to_template();
    // After a failed save this still shows the stored host, because save leaves the record
    // untouched when it throws.
    context["object"] = {{"id", record->id}, {"host", record->host}};
    update_retention_context(context);
    return request.app->render(request, "options/systemsettings_form.html", std::move(context));
}

}  // namespace kestrane::zqemail
