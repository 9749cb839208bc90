// The directory record's forms: the add form (every setting with the bind password, a masked
// input) and the edit form (the same settings with an optional new password in its place), both
// with the search bases' example placeholders and browser autocompletion off.
#pragma once

#include <string>
#include <vector>

#include "domain/models.hpp"
#include "framework/forms/forms.hpp"
#include "framework/forms/model_forms.hpp"

namespace kestrane::domain {

// The record fields the forms edit, in order (the add form's, less "password" on the edit form).
const std::vector<std::string>& domain_form_fields();

// The add form, initial values from `initial` (the defaults when null). Its values are stored
// with forms::apply_form; the "password" field holds the clear password.
framework::forms::Form DomainCreateForm(const Domain* initial = nullptr);
// Turns a model form of the edit fields into the edit form: adds "new_password" ("Password",
// optional, masked, "Leave blank to keep current password"), the placeholders and autocomplete
// off.
void DomainUpdateForm(framework::forms::Form& form);

}  // namespace kestrane::domain
