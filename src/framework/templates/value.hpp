#pragma once
// Values seen by templates: plain JSON, plus one convention for markup that must not be escaped
// again. An object whose only meaningful member is "__html__" is trusted markup; objects that
// carry "__html__" next to other members (bound form fields, for example) print as that markup
// and still expose their other members to lookups.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestrane::framework::templates {

using Value = nlohmann::json;

// Returns a value that prints as `html` without escaping.
Value safe(std::string html);

// True when the value is trusted markup (carries "__html__").
bool is_safe(const Value& v);

// Returns the text with &, <, >, " and ' replaced by their HTML entities.
std::string escape_html(std::string_view text);

// Appends the escaped text to `out`.
void append_escaped(std::string& out, std::string_view text);

// Returns the display text of a value: strings as they are, integers without decimals, booleans
// as "True"/"False", null as "None", trusted markup as its markup, lists and objects as JSON.
std::string to_text(const Value& v);

// Returns the value as printed into a page: trusted markup as it is, anything else escaped when
// `autoescape` is true.
std::string render_value(const Value& v, bool autoescape);

// Truth as templates see it: null, false, 0, "", [] and {} are false; trusted markup is true when
// its markup is not empty.
bool truthy(const Value& v);

}  // namespace kestrane::framework::templates
