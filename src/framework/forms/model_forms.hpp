// Model forms straight from a model's field description: the same bounds, validators, choices
// and lengths the data layer and the serializers use, so a page refuses what the API refuses,
// with the same text. Forms built here belong to one request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/forms/forms.hpp"

namespace kestrane::framework::forms {

struct ModelFormOptions {
    std::vector<std::string> fields;   // pick and order (empty: every editable field)
    std::vector<std::string> exclude;  // drop these
    // Choices of foreign keys (or of fields whose choices depend on the request), by field
    // name. A foreign key without an entry offers no row.
    std::map<std::string, std::vector<Choice>> choices;
    // Text fields whose form field shows a multi-line box.
    std::vector<std::string> textareas;
    // Choice fields that must be picked, with the text refusing an empty pick or one outside
    // their choices, by field name. (A foreign key's refusal of a target outside the request's
    // scope is its field description's scope_error; this is for other choices.)
    std::map<std::string, std::string> choice_refusals;
};

// The field description of `f` as model forms read it.
ModelFieldInfo model_field_info(const db::FieldMeta& f);
// A form over `meta`'s fields. With `instance` (a record of the model) the initial values are
// its values, else the fields' defaults.
Form model_form(const db::ModelMeta& meta, const ModelFormOptions& options = {},
                const void* instance = nullptr);
// Writes a valid form's clean values into `record` (the form's fields that are model fields).
void apply_form(const db::ModelMeta& meta, const Form& form, void* record);
// Refuses, beside their fields, the form's values that another row holds already where the
// field description wants them unique (db::unique_clashes over the form's fields; `record`
// holds the applied values and the key of the record being changed, 0 when adding). Returns
// whether it refused any; throws what the data layer throws.
bool check_unique(const db::ModelMeta& meta, Form& form, const void* record);
// A record's values as form values (JSON), for initial data.
Value record_values(const db::ModelMeta& meta, const void* record);

}  // namespace kestrane::framework::forms
