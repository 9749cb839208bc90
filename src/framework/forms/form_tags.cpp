#include "framework/forms/form_tags.hpp"

#include <cctype>
#include <ctime>

#include "framework/db/value.hpp"
#include "framework/templates/value.hpp"

namespace kestrane::framework::forms {

namespace tpl = framework::templates;

namespace {

std::string text(const tpl::Value& v, const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// The widget's markup with the shell's classes: our own widgets write no class of their own.
std::string styled_widget(const tpl::Value& field, bool invalid) {
    std::string html = text(field, "__html__");
    std::string cls = "form-control";
    if (html.rfind("<select", 0) == 0) cls = "form-select";
    if (html.find("type=\"checkbox\"") != std::string::npos) cls = "form-check-input";
    if (invalid) cls += " is-invalid";
    auto space = html.find(' ');
    auto close = html.find('>');
    if (space == std::string::npos || (close != std::string::npos && close < space)) space = close;
    if (html.empty() || html[0] != '<' || space == std::string::npos) return html;
    return html.substr(0, space) + " class=\"" + cls + "\"" + html.substr(space);
}

std::string as_text(const tpl::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return tpl::to_text(v);
}

// The field's errors, and whether it has any.
tpl::Value errors_of(const tpl::Value& field) {
    if (!field.is_object()) return tpl::Value::array();
    return field.value("errors", tpl::Value::array());
}

tpl::Value member(const tpl::Value& v, const char* key, tpl::Value fallback = "") {
    return v.is_object() && v.contains(key) ? v[key] : fallback;
}

// A value read as a whole number when it is one (digits, an optional sign), else itself.
tpl::Value as_number_if_whole(const tpl::Value& v) {
    if (!v.is_string()) return v;
    const std::string s = v.get<std::string>();
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size()) return v;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return v;
    try {
        return std::stoll(s);
    } catch (const std::exception&) {
        return v;
    }
}

bool date_only(const tpl::Value& field) {
    return text(field, "field_type") == "DateField";
}

// get_formatted_datetime_from_field: the field's value in the forms' first input format,
// "%Y-%m-%d %I:%M %p" ("%Y-%m-%d" for date fields); empty stays empty, and a text that does
// not read as a date-time is shown as it stands.
std::string formatted_datetime(const tpl::Value& field) {
    const std::string value = as_text(member(field, "value", ""));
    if (value.empty()) return "";
    try {
        const auto t = db::parse_datetime(value);
        const std::time_t secs = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char out[64];
        std::strftime(out, sizeof out, date_only(field) ? "%Y-%m-%d" : "%Y-%m-%d %I:%M %p", &tm);
        return out;
    } catch (const std::exception&) {
        return value;
    }
}

tpl::Value plain_field(const tpl::Value& field, bool with_label = true) {
    if (!field.is_object()) return tpl::Value::object();
    return {{"errors", errors_of(field)},
            {"label", with_label ? member(field, "label") : tpl::Value("")},
            {"field", field}};
}

tpl::Value checkbox_field(const tpl::Value& field, bool hide) {
    if (!field.is_object()) return tpl::Value::object();
    const auto errors = errors_of(field);
    const bool invalid = errors.is_array() && !errors.empty();
    return {{"css", hide      ? "hide"
                    : invalid ? "error"
                              : ""},
            {"errors", errors},
            {"label", member(field, "label")},
            {"html_name", member(field, "html_name")},
            {"checkbox", field}};
}

tpl::Value prefix_field(const tpl::Value& field, const tpl::Value& prefix) {
    if (!field.is_object()) return tpl::Value::object();
    return {{"errors", errors_of(field)},
            {"label", member(field, "label")},
            {"html_name", member(field, "html_name")},
            {"prefix", prefix},
            {"field", field}};
}

}  // namespace

std::string render_bound_field(const tpl::Value& field) {
    if (!field.is_object()) return "";
    if (field.value("is_hidden", false)) return text(field, "__html__");
    const tpl::Value errors = field.value("errors", tpl::Value::array());
    const bool invalid = errors.is_array() && !errors.empty();
    const std::string id = text(field, "auto_id");
    const bool check = text(field, "__html__").find("type=\"checkbox\"") != std::string::npos;
    std::string out = std::string("<div class=\"mb-3 kn-field") + (check ? " form-check" : "") +
                      "\" id=\"field_" + tpl::escape_html(text(field, "name")) + "\">";
    std::string label = "<label class=\"" + std::string(check ? "form-check-label" : "form-label") +
                        (field.value("required", false) ? " required" : "") + "\" for=\"" +
                        tpl::escape_html(id) + "\">" + tpl::escape_html(text(field, "label")) +
                        "</label>";
    if (check)
        out += styled_widget(field, invalid) + label;
    else
        out += label + styled_widget(field, invalid);
    if (invalid)
        for (const auto& e : errors)
            out += "<div class=\"invalid-feedback d-block\" id=\"" + tpl::escape_html(id) +
                   "_error\">" + tpl::escape_html(e.is_string() ? e.get<std::string>() : e.dump()) +
                   "</div>";
    const std::string help = text(field, "help_text");
    if (!help.empty()) out += "<small class=\"form-hint\">" + tpl::escape_html(help) + "</small>";
    return out + "</div>";
}

std::string render_form_markup(const tpl::Value& form) {
    std::string out;
    if (!form.is_object()) return out;
    for (const auto& e : form.value("non_field_errors", tpl::Value::array()))
        out += "<div class=\"alert alert-danger\" role=\"alert\">" +
               tpl::escape_html(e.is_string() ? e.get<std::string>() : e.dump()) + "</div>";
    for (const auto& f : form.value("fields", tpl::Value::array())) out += render_bound_field(f);
    return out;
}

tpl::Library form_library() {
    tpl::Library lib;
    lib.simple_tag("render_field", [](tpl::Context&, const tpl::TagArgs& a) {
        return tpl::safe(render_bound_field(a.get(0, "field")));
    });
    lib.simple_tag("render_form", [](tpl::Context&, const tpl::TagArgs& a) {
        // The form is read where the tag's arguments hold it: a bound form is a large value.
        static const tpl::Value none;
        const tpl::Value* named = a.kwargs.find("form");
        const tpl::Value& form = !a.args.empty() ? a.args[0] : (named ? *named : none);
        if (!form.is_object()) return tpl::safe("");
        if (auto kept = form.find("__form_markup__"); kept != form.end() && kept->is_string())
            return tpl::safe(kept->get<std::string>());
        return tpl::safe(render_form_markup(form));
    });
    lib.filter("display_selected",
               [](const tpl::Value& field, const std::optional<tpl::Value>&, const tpl::Context&) {
                   const tpl::Value raw = member(field, "value", nullptr);
                   const tpl::Value value = as_number_if_whole(raw);
                   for (const auto& c : member(field, "choices", tpl::Value::array())) {
                       const tpl::Value key = member(c, "value", nullptr);
                       if (key == value || as_number_if_whole(key) == value)
                           return member(c, "label");
                   }
                   return tpl::Value("");
               });
    lib.filter("add_class_to_field", [](const tpl::Value& field,
                                        const std::optional<tpl::Value>& css, const tpl::Context&) {
        std::string html = text(field, "__html__");
        const std::string cls = css ? as_text(*css) : "";
        auto space = html.find(' ');
        auto close = html.find('>');
        if (space == std::string::npos || (close != std::string::npos && close < space))
            space = close;
        if (html.empty() || html[0] != '<' || space == std::string::npos) return tpl::safe(html);
        return tpl::safe(html.substr(0, space) + " class=\"" + tpl::escape_html(cls) + "\"" +
                         html.substr(space));
    });
    lib.inclusion_tag(
        "render_list_pref_field", "form/field.html",
        [](tpl::Context&, const tpl::TagArgs& a) { return plain_field(a.get(0, "field"), false); });
    lib.inclusion_tag("render_field_with_id", "form/field.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          tpl::Value v = plain_field(a.get(0, "field"));
                          v["id"] = a.get(1, "id", "");
                          return v;
                      });
    lib.inclusion_tag("render_title", "titlepanel.html", [](tpl::Context&, const tpl::TagArgs& a) {
        const tpl::Value object = a.get(1, "object", nullptr);
        const bool edit = tpl::truthy(object);
        return tpl::Value{{"name", edit ? "Edit " + as_text(object)
                                        : "Add " + as_text(a.get(0, "object_type", ""))},
                          {"edit_url", ""},
                          {"remove_url", ""}};
    });
    lib.inclusion_tag("render_string_title", "titlepanel.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          return tpl::Value{{"name", a.get(0, "title", "")}};
                      });
    auto password = [](const tpl::Value& field) {
        if (!field.is_object()) return tpl::Value::object();
        return tpl::Value{
            {"errors", errors_of(field)}, {"label", member(field, "label")}, {"password", field}};
    };
    lib.inclusion_tag(
        "render_password_field", "form/passwordfield.html",
        [password](tpl::Context&, const tpl::TagArgs& a) { return password(a.get(0, "field")); });
    lib.inclusion_tag("render_password_field_with_id", "form/passwordfield.html",
                      [password](tpl::Context&, const tpl::TagArgs& a) {
                          tpl::Value v = password(a.get(0, "field"));
                          v["id"] = a.get(1, "id", "");
                          return v;
                      });
    lib.inclusion_tag("render_checkbox_field", "form/checkboxfield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          return checkbox_field(a.get(0, "field"), false);
                      });
    lib.inclusion_tag("render_checkbox_field_with_id", "form/checkboxfield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          tpl::Value v = checkbox_field(a.get(0, "field"),
                                                        tpl::truthy(a.get(2, "hide", false)));
                          v["id"] = a.get(1, "id", "");
                          return v;
                      });
    lib.inclusion_tag("render_prefix_field", "form/prefixfield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          return prefix_field(a.get(0, "field"), a.get(1, "prefix", ""));
                      });
    lib.inclusion_tag("render_prefix_field_with_id", "form/prefixfield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          tpl::Value v = prefix_field(a.get(0, "field"), a.get(1, "prefix", ""));
                          v["id"] = a.get(2, "id", "");
                          return v;
                      });
    lib.inclusion_tag("render_datetime_field", "form/datetimefield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          const tpl::Value field = a.get(0, "field");
                          tpl::Value v = plain_field(field);
                          v["value"] = formatted_datetime(field);
                          return v;
                      });
    lib.inclusion_tag("render_datetime_field_for_list", "form/datetimefield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          const tpl::Value field = a.get(0, "field");
                          const bool show_label = tpl::truthy(a.get(1, "show_label", false));
                          std::string id = text(field, "auto_id");
                          if (auto at = id.rfind("id_"); at != std::string::npos)
                              id = id.substr(at + 3);
                          return tpl::Value{
                              {"id", id},
                              {"errors", errors_of(field)},
                              {"label", show_label ? member(field, "label") : tpl::Value("")},
                              {"field", field},
                              {"placeholder", ""},
                              {"value", formatted_datetime(field)},
                              {"date_only_field", date_only(field)}};
                      });
    lib.inclusion_tag("render_datetime_field_with_id", "form/datetimefield.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          const tpl::Value field = a.get(0, "field");
                          tpl::Value v = plain_field(field);
                          v["id"] = a.get(1, "id", "");
                          v["value"] = formatted_datetime(field);
                          return v;
                      });
    lib.inclusion_tag("render_form_non_field_errors", "form/formerror.html",
                      [](tpl::Context&, const tpl::TagArgs& a) {
                          return tpl::Value{{"errors", a.get(0, "errors", tpl::Value::array())}};
                      });
    return lib;
}

}  // namespace kestrane::framework::forms
