#include "framework/forms/form_tags.hpp"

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

tpl::Library form_library() {
    tpl::Library lib;
    lib.simple_tag("render_field", [](tpl::Context&, const tpl::TagArgs& a) {
        return tpl::safe(render_bound_field(a.get(0, "field")));
    });
    lib.simple_tag("render_form", [](tpl::Context&, const tpl::TagArgs& a) {
        // The form is read where the tag's arguments hold it: a bound form is a large value.
        static const tpl::Value none;
        auto named = a.kwargs.find("form");
        const tpl::Value& form =
            !a.args.empty() ? a.args[0] : (named != a.kwargs.end() ? named->second : none);
        std::string out;
        if (!form.is_object()) return tpl::safe(out);
        for (const auto& e : form.value("non_field_errors", tpl::Value::array()))
            out += "<div class=\"alert alert-danger\" role=\"alert\">" +
                   tpl::escape_html(e.is_string() ? e.get<std::string>() : e.dump()) + "</div>";
        for (const auto& f : form.value("fields", tpl::Value::array()))
            out += render_bound_field(f);
        return tpl::safe(out);
    });
    return lib;
}

}  // namespace kestrane::framework::forms
