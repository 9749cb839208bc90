/*
 * Builds the add form for a directory record and turns a ready-made model form into the edit form.
 * Both get a masked password input right behind the user name, then the same placeholders and
 * autocomplete setting. The add form is made here from the model and the shared field list, while
 * the edit form is changed in place.
 */
#include "domain/forms.hpp"

namespace kestrane::domain {

namespace forms = framework::forms;

namespace {

void placeholders(forms::Form& form) {
    auto set = [&form](const char* name, const char* text) {
        // A field the form does not have is skipped, so the helper also works on a form with fewer
        // fields.
        if (auto f = form.field(name)) f->attrs["placeholder"] = text;
    };
    set("username", "username@domain or fully qualified distinguished name");
    set("userSearchBase", "e.g. OU=Users,DC=example,DC=com");
    set("groupSearchBase", "e.g. OU=groups,DC=example,DC=com");
}

forms::ModelFormOptions options(bool with_password) {
    forms::ModelFormOptions o;
    for (const auto& f : domain_form_fields())
        if (with_password || f != "password") o.fields.push_back(f);
    return o;
}

}  // namespace

// The list is built once and handed out by reference; its order is the order in which the add form
// asks for its fields.
const std::vector<std::string>& domain_form_fields() {
    static const std::vector<std::string> fields = {"hostname",
                                                    "username",
                                                    "password",
                                                    "port",
                                                    "security",
                                                    "additionalData",
                                                    "userSearchBase",
                                                    "userSearchFilter",
                                                    "usernameAttribute",
                                                    "groupSearchBase",
                                                    "groupSearchFilter",
                                                    "userAttributeFirstName",
                                                    "userAttributeLastName",
                                                    "userAttributeEmail",
                                                    "schema",
                                                    "minutesBetweenQueries"};
    return fields;
}

// Puts `field` under `name` right after the field `after` (at the end without it), keeping the
// fields' order otherwise.
static void place_after(forms::Form& form, const std::string& after, const std::string& name,
                        std::shared_ptr<forms::Field> field) {
    // Works on a copy, because the loop adds to the form while walking the list. With hostname,
    // username, port and `after` set to username, hostname and username stay put, the new field is
    // added, and port is added again so that it lands behind it.
    const auto fields = form.fields();
    bool placed = false;
    for (const auto& [n, f] : fields) {
        // An older field of the same name must not be added again, or it would take the place of
        // the new one, as the model's own password field would on the add form.
        if (n == name) continue;
        // This test comes before the one below, so `after` itself is not moved behind the new
        // field.
        if (placed) form.add(n, f);
        if (n == after) {
            form.add(name, field);
            placed = true;
        }
    }
    if (!placed) form.add(name, std::move(field));
}

forms::Form DomainCreateForm(const Domain* initial) {
    forms::Form form = forms::model_form(Domain::meta(), options(true), initial);
    // The stored form of the password is no initial value: the input starts empty.
    auto password = forms::PasswordField("Binding password", "new-password");
    password->required = true;
    place_after(form, "username", "password", password);
    form.initial.erase("password");
    placeholders(form);
    forms::turn_autocomplete_off(form);
    return form;
}

void DomainUpdateForm(forms::Form& form) {
    auto password = forms::PasswordField("Password", "new-password");
    // Optional, so that the other settings can be saved without typing the password again.
    password->required = false;
    password->attrs["placeholder"] = "Leave blank to keep current password";
    // Where the add form asks for the password.
    place_after(form, "username", "new_password", password);
    placeholders(form);
    forms::turn_autocomplete_off(form);
}

}  // namespace kestrane::domain
