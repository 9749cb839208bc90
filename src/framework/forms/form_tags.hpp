// The template library "form_extras": renders bound forms and fields (label, widget, errors,
// help) in the page shell's markup, so page templates never type inputs by hand.
//
//   {% load form_extras %}
//   {% render_form form %}     every field of a form (Form::to_template) and its form errors
//   {% render_field form.name %}   one bound field
//
// Errors carry the class "invalid-feedback" and the widget "is-invalid"; help texts "form-hint".
#pragma once

#include "framework/templates/engine.hpp"

namespace kestrane::framework::forms {

// The library, for Engine::add_library("form_extras", ...).
templates::Library form_library();
// The markup of one bound field as the tags write it.
std::string render_bound_field(const templates::Value& field);
// The markup of a whole form (Form::to_template) as {% render_form %} writes it. A form value
// that is kept and shown again and again may carry it as "__form_markup__", which the tag
// then writes as it stands.
std::string render_form_markup(const templates::Value& form);

}  // namespace kestrane::framework::forms
