#include "framework/forms/forms.hpp"

#include "framework/templates/text.hpp"

#include "framework/templates/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace kestrane::framework::forms {

using templates::escape_html;

ValidationError::ValidationError(std::string message)
    : std::runtime_error(message), messages_{std::move(message)} {}
ValidationError::ValidationError(std::vector<std::string> messages)
    : std::runtime_error(messages.empty() ? std::string() : messages.front()),
      messages_(std::move(messages)) {}

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

size_t utf8_length(const std::string& s) {
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string utf8_prefix(const std::string& s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string attrs_html(const std::map<std::string, std::string>& attrs) {
    std::string out;
    for (const auto& [k, v] : attrs) {
        if (v.empty() && (k == "required" || k == "disabled" || k == "checked" || k == "multiple" ||
                          k == "selected")) {
            out += " " + k;
        } else {
            out += " " + k + "=\"" + escape_html(v) + "\"";
        }
    }
    return out;
}

std::string value_text(const Value& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return templates::to_text(v);
}

// The texts of a value (one, or each of a list) looked up once per choice: a picker of
// thousands of options with as many chosen stays linear.
std::unordered_set<std::string> selected_texts(const Value& value) {
    std::unordered_set<std::string> out;
    if (value.is_array()) {
        for (const auto& v : value) out.insert(value_text(v));
    } else {
        out.insert(value_text(value));
    }
    return out;
}

bool same_choice(const Value& choice, const std::string& raw) {
    return value_text(choice) == raw;
}

std::optional<std::tm> parse_time(const std::string& s, const std::vector<std::string>& formats) {
    for (const auto& f : formats) {
        std::tm tm{};
        std::istringstream in(s);
        in.imbue(std::locale::classic());
        in >> std::get_time(&tm, f.c_str());
        if (in.fail()) continue;
        in >> std::ws;
        if (!in.eof()) continue;
        // std::get_time accepts 31 February; normalise and compare.
        std::tm check = tm;
        check.tm_isdst = 0;
        time_t t = timegm(&check);
        std::tm back{};
        gmtime_r(&t, &back);
        if (back.tm_mday != tm.tm_mday || back.tm_mon != tm.tm_mon) continue;
        return tm;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field

std::string Field::message(const std::string& code, const std::string& fallback) const {
    auto it = error_messages.find(code);
    return it == error_messages.end() ? fallback : it->second;
}

bool Field::is_empty(const std::vector<std::string>& raw) const {
    return raw.empty() || std::all_of(raw.begin(), raw.end(),
                                      [](const std::string& s) { return trim(s).empty(); });
}

Value Field::clean(const std::vector<std::string>& raw) const {
    if (is_empty(raw)) {
        if (required) throw ValidationError(message("required", "This field is required."));
        return empty_value();
    }
    Value v = to_value(raw);
    validate(v);
    std::vector<std::string> errs;
    for (const auto& check : validators) {
        try {
            check(v);
        } catch (const ValidationError& e) {
            errs.insert(errs.end(), e.messages().begin(), e.messages().end());
        }
    }
    if (!errs.empty()) throw ValidationError(errs);
    return v;
}

std::string Field::render(const std::string& name, const std::string& id, const Value& value,
                          const std::map<std::string, std::string>& extra_attrs) const {
    std::map<std::string, std::string> a = attrs;
    for (const auto& [k, v] : extra_attrs) a[k] = v;
    a["name"] = name;
    if (!id.empty()) a["id"] = id;
    if (required && widget != Widget::Checkbox && widget != Widget::Hidden) a["required"] = "";
    if (disabled) a["disabled"] = "";
    switch (widget) {
        case Widget::Textarea:
            return "<textarea" + attrs_html(a) + ">\n" + escape_html(value_text(value)) +
                   "</textarea>";
        case Widget::Checkbox: {
            bool on = value.is_boolean()
                          ? value.get<bool>()
                          : (value.is_string() && !value.get<std::string>().empty() &&
                             value != "false" && value != "0");
            a["type"] = "checkbox";
            if (on) a["checked"] = "";
            return "<input" + attrs_html(a) + ">";
        }
        case Widget::Select:
        case Widget::SelectMultiple: {
            if (widget == Widget::SelectMultiple) a["multiple"] = "";
            std::string out = "<select" + attrs_html(a) + ">";
            const std::unordered_set<std::string> selected = selected_texts(value);
            if (const auto* cs = choices()) {
                for (const auto& c : *cs) {
                    bool sel = selected.count(value_text(c.value)) > 0;
                    out += "<option value=\"" + escape_html(value_text(c.value)) + "\"" +
                           (sel ? " selected" : "") + ">" + escape_html(c.label) + "</option>";
                }
            }
            return out + "</select>";
        }
        default:
            break;
    }
    static const std::map<Widget, const char*> types = {
        {Widget::Text, "text"},     {Widget::Password, "password"}, {Widget::Email, "email"},
        {Widget::Number, "number"}, {Widget::Hidden, "hidden"},     {Widget::DateTime, "text"},
        {Widget::Date, "text"}};
    a["type"] = types.at(widget);
    // Passwords are never sent back to the browser.
    if (widget != Widget::Password && !value.is_null() && !value_text(value).empty())
        a["value"] = value_text(value);
    return "<input" + attrs_html(a) + ">";
}

// ---------------------------------------------------------------------------------------------
// Kinds of fields

bool CharField::is_empty(const std::vector<std::string>& raw) const {
    if (raw.empty()) return true;
    return (strip ? trim(raw.back()) : raw.back()).empty();
}

Value CharField::to_value(const std::vector<std::string>& raw) const {
    std::string s = strip ? trim(raw.back()) : raw.back();
    if (truncate && max_length && utf8_length(s) > *max_length) s = utf8_prefix(s, *max_length);
    return s;
}

void CharField::validate(const Value& v) const {
    const std::string& text = v.get_ref<const std::string&>();
    if (!framework::text::valid_utf8(text))
        throw ValidationError(message("invalid_utf8", framework::text::kInvalidUtf8Message));
    // Only a multi-line box takes line breaks; nothing takes other control characters.
    if (framework::text::has_control_characters(text, widget == Widget::Textarea))
        throw ValidationError(
            message("control_characters", framework::text::kControlCharacterMessage));
    size_t n = utf8_length(text);
    if (max_length && n > *max_length)
        throw ValidationError(message(
            "max_length", fmt::format("Ensure this value has at most {} character{} (it has {}).",
                                      *max_length, *max_length == 1 ? "" : "s", n)));
    if (min_length && n < *min_length)
        throw ValidationError(message(
            "min_length", fmt::format("Ensure this value has at least {} character{} (it has {}).",
                                      *min_length, *min_length == 1 ? "" : "s", n)));
}

std::string CharField::render(const std::string& name, const std::string& id, const Value& value,
                              const std::map<std::string, std::string>& extra_attrs) const {
    std::map<std::string, std::string> a = extra_attrs;
    if (max_length && !truncate && widget != Widget::Hidden && !a.count("maxlength"))
        a["maxlength"] = std::to_string(*max_length);
    return Field::render(name, id, value, a);
}

void EmailField::validate(const Value& v) const {
    CharField::validate(v);
    static const std::regex re(
        R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
    const auto& s = v.get_ref<const std::string&>();
    if (!std::regex_match(s, re) || s.find("..") != std::string::npos)
        throw ValidationError(message("invalid", "Enter a valid email address."));
}

Value IntegerField::to_value(const std::vector<std::string>& raw) const {
    std::string s = trim(raw.back());
    static const std::regex re(R"(^[+-]?\d+(\.0*)?$)");
    if (!std::regex_match(s, re))
        throw ValidationError(message("invalid", "Enter a whole number."));
    try {
        return std::stoll(s);
    } catch (const std::exception&) {
        throw ValidationError(message("invalid", "Enter a whole number."));
    }
}

template <class T>
void Field::check_bounds(T x, const std::optional<T>& min, const std::optional<T>& max) const {
    if (max && x > *max)
        throw ValidationError(message(
            "max_value", fmt::format("Ensure this value is less than or equal to {}.", *max)));
    if (min && x < *min)
        throw ValidationError(message(
            "min_value", fmt::format("Ensure this value is greater than or equal to {}.", *min)));
}

void IntegerField::validate(const Value& v) const {
    check_bounds(v.get<long long>(), min_value, max_value);
}

Value FloatField::to_value(const std::vector<std::string>& raw) const {
    std::string s = trim(raw.back());
    static const std::regex re(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
    if (!std::regex_match(s, re)) throw ValidationError(message("invalid", "Enter a number."));
    double d = std::stod(s);
    if (!std::isfinite(d)) throw ValidationError(message("invalid", "Enter a number."));
    return d;
}

void FloatField::validate(const Value& v) const {
    check_bounds(v.get<double>(), min_value, max_value);
}

bool BooleanField::is_empty(const std::vector<std::string>& raw) const {
    if (raw.empty()) return true;
    std::string s = trim(raw.back());
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.empty() || s == "false" || s == "0" || s == "off";
}

Value BooleanField::to_value(const std::vector<std::string>&) const {
    return true;
}

Value ChoiceField::to_value(const std::vector<std::string>& raw) const {
    std::string s = raw.back();
    for (const auto& c : choice_list)
        if (same_choice(c.value, s)) return c.value;
    throw ValidationError(
        message("invalid_choice",
                fmt::format("Select a valid choice. {} is not one of the available choices.", s)));
}

Value MultipleChoiceField::to_value(const std::vector<std::string>& raw) const {
    Value out = Value::array();
    // The choices by their text, read once: thousands of values against thousands of choices
    // stay linear. The first choice of a text is the one taken.
    std::unordered_map<std::string, const Choice*> by_text;
    by_text.reserve(choice_list.size());
    for (const auto& c : choice_list) by_text.emplace(value_text(c.value), &c);
    for (const auto& s : raw) {
        if (s.empty()) continue;
        auto it = by_text.find(s);
        if (it == by_text.end())
            throw ValidationError(message(
                "invalid_choice",
                fmt::format("Select a valid choice. {} is not one of the available choices.", s)));
        out.push_back(it->second->value);
    }
    return out;
}

Value DateTimeField::to_value(const std::vector<std::string>& raw) const {
    auto tm = parse_time(trim(raw.back()), input_formats);
    if (!tm) throw ValidationError(message("invalid", "Enter a valid date/time."));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1,
                       tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

Value DateField::to_value(const std::vector<std::string>& raw) const {
    auto tm = parse_time(trim(raw.back()), input_formats);
    if (!tm) throw ValidationError(message("invalid", "Enter a valid date."));
    return fmt::format("{:04}-{:02}-{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

// ---------------------------------------------------------------------------------------------
// Form

std::string pretty_name(const std::string& name) {
    std::string s = name;
    std::replace(s.begin(), s.end(), '_', ' ');
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

Form& Form::add(const std::string& name, std::shared_ptr<Field> field) {
    remove(name);
    fields_.emplace_back(name, std::move(field));
    cleaned_once_ = false;
    return *this;
}

std::shared_ptr<Field> Form::field(const std::string& name) const {
    for (const auto& [n, f] : fields_)
        if (n == name) return f;
    return nullptr;
}

void Form::remove(const std::string& name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& p) { return p.first == name; }),
                  fields_.end());
}

void Form::bind(Data data, std::vector<std::string>) {
    data_ = std::move(data);
    bound_ = true;
    cleaned_once_ = false;
}

std::vector<std::string> Form::raw(const std::string& name) const {
    std::vector<std::string> out;
    const std::string key = html_name(name);
    for (const auto& [k, v] : data_)
        if (k == key) out.push_back(v);
    return out;
}

void Form::full_clean() {
    if (cleaned_once_) return;
    cleaned_once_ = true;
    errors_.clear();
    cleaned_ = Value::object();
    if (!bound_) return;
    for (const auto& [name, f] : fields_) {
        try {
            Value v;
            if (f->disabled) {
                v = initial.contains(name) ? initial[name] : f->initial;
            } else {
                v = f->clean(raw(name));
            }
            auto it = field_cleaners_.find(name);
            if (it != field_cleaners_.end()) v = it->second(*this, v);
            cleaned_[name] = std::move(v);
        } catch (const ValidationError& e) {
            auto& list = errors_[name];
            list.insert(list.end(), e.messages().begin(), e.messages().end());
        }
    }
    for (const auto& c : form_cleaners_) {
        try {
            c(*this);
        } catch (const ValidationError& e) {
            auto& list = errors_["__all__"];
            list.insert(list.end(), e.messages().begin(), e.messages().end());
        }
    }
}

bool Form::is_valid() {
    full_clean();
    return bound_ && errors_.empty();
}

const std::map<std::string, std::vector<std::string>>& Form::errors() {
    full_clean();
    return errors_;
}

std::vector<std::string> Form::non_field_errors() {
    full_clean();
    auto it = errors_.find("__all__");
    return it == errors_.end() ? std::vector<std::string>{} : it->second;
}

void Form::add_error(const std::string& field, const std::string& message) {
    std::string key = field.empty() ? "__all__" : field;
    errors_[key].push_back(message);
    if (!field.empty()) cleaned_.erase(field);
}

BoundField Form::operator[](const std::string& name) const {
    auto f = field(name);
    if (!f) throw std::out_of_range("form has no field '" + name + "'");
    return BoundField{this, name, f.get()};
}

Value Form::to_template() {
    full_clean();
    Value out = Value::object();
    Value list = Value::array(), hidden = Value::array(), visible = Value::array();
    std::string html;
    for (const auto& [name, f] : fields_) {
        Value b = (*this)[name].to_template();
        if (f->widget == Widget::Hidden) {
            html += b["__html__"].get<std::string>();
        } else {
            html += "<div class=\"field\">" + b["label_tag"]["__html__"].get<std::string>() +
                    b["__html__"].get<std::string>();
            for (const auto& e : b["errors"])
                html += "<small class=\"error\">" + escape_html(e.get<std::string>()) + "</small>";
            html += "</div>";
        }
        out[name] = b;
        list.push_back(b);
        (f->widget == Widget::Hidden ? hidden : visible).push_back(std::move(b));
    }
    Value errs = Value::object();
    for (const auto& [k, v] : errors_) errs[k] = v;
    out["fields"] = list;
    out["hidden_fields"] = hidden;
    out["visible_fields"] = visible;
    out["non_field_errors"] = non_field_errors();
    out["errors"] = errs;
    out["is_bound"] = bound_;
    out["__html__"] = html;
    return out;
}

// ---------------------------------------------------------------------------------------------
// BoundField

std::string BoundField::html_name() const {
    return form->html_name(name);
}

std::string BoundField::auto_id() const {
    const std::string& f = form->auto_id_format;
    auto p = f.find("%s");
    return p == std::string::npos ? f : f.substr(0, p) + html_name() + f.substr(p + 2);
}

std::string BoundField::label() const {
    return field->label.empty() ? pretty_name(name) : field->label;
}

Value BoundField::value() const {
    if (form->is_bound() && !field->disabled) {
        auto raw = form->raw(name);
        if (field->multiple()) return Value(raw);
        if (field->widget == Widget::Checkbox)
            return !raw.empty() && raw.back() != "" && raw.back() != "false" && raw.back() != "0";
        return raw.empty() ? Value(nullptr) : Value(raw.back());
    }
    if (form->initial.is_object() && form->initial.contains(name)) return form->initial[name];
    return field->initial;
}

std::vector<std::string> BoundField::errors() const {
    auto& errs = const_cast<Form*>(form)->errors();
    auto it = errs.find(name);
    return it == errs.end() ? std::vector<std::string>{} : it->second;
}

std::string BoundField::widget_html(const std::map<std::string, std::string>& extra_attrs) const {
    std::map<std::string, std::string> a = extra_attrs;
    if (!errors().empty() && !a.count("aria-invalid")) a["aria-invalid"] = "true";
    return field->render(html_name(), auto_id(), value(), a);
}

std::string BoundField::label_tag() const {
    return "<label for=\"" + escape_html(auto_id()) + "\">" + escape_html(label()) + ":</label>";
}

Value BoundField::to_template() const {
    Value choices = Value::array();
    if (const auto* cs = field->choices()) {
        const std::unordered_set<std::string> selected = selected_texts(value());
        for (const auto& c : *cs) {
            bool sel = selected.count(value_text(c.value)) > 0;
            choices.push_back({{"value", c.value}, {"label", c.label}, {"selected", sel}});
        }
    }
    return {{"name", name},
            {"html_name", html_name()},
            {"auto_id", auto_id()},
            {"id_for_label", auto_id()},
            {"label", label()},
            {"label_tag", templates::safe(label_tag())},
            {"value", value()},
            {"errors", errors()},
            {"help_text", field->help_text},
            {"is_hidden", field->widget == Widget::Hidden},
            {"required", field->required},
            {"field_type", field->type_name()},
            {"choices", choices},
            {"__html__", widget_html()}};
}

// ---------------------------------------------------------------------------------------------
// Model forms

std::shared_ptr<Field> formfield_for(const ModelFieldInfo& info) {
    using T = ModelFieldInfo::Type;
    if (!info.editable || info.type == T::AutoId) return nullptr;
    std::shared_ptr<Field> f;
    if (!info.choices.empty() || info.type == T::ForeignKey) {
        auto c = std::make_shared<ChoiceField>();
        if (info.blank || info.null) c->choice_list.push_back({"", "---------"});
        c->choice_list.insert(c->choice_list.end(), info.choices.begin(), info.choices.end());
        f = c;
    } else {
        switch (info.type) {
            case T::Char:
            case T::Slug:
            case T::Text:
            case T::Email: {
                auto c = info.type == T::Email ? std::make_shared<EmailField>()
                                               : std::make_shared<CharField>();
                c->max_length = info.max_length;
                c->truncate = info.truncate;
                if (info.type == T::Text) c->widget = Widget::Textarea;
                f = c;
                break;
            }
            case T::Integer:
            case T::BigInteger: {
                auto c = std::make_shared<IntegerField>();
                if (info.type == T::Integer)
                    c->min_value = -2147483648LL, c->max_value = 2147483647LL;
                if (info.min_value) c->min_value = info.min_value;
                if (info.max_value) c->max_value = info.max_value;
                if (!info.bounds_error.empty())
                    c->error_messages["min_value"] = c->error_messages["max_value"] =
                        info.bounds_error;
                if (c->min_value) c->attrs["min"] = std::to_string(*c->min_value);
                if (c->max_value) c->attrs["max"] = std::to_string(*c->max_value);
                f = c;
                break;
            }
            case T::Float:
                f = std::make_shared<FloatField>();
                break;
            case T::Boolean:
                f = std::make_shared<BooleanField>();
                break;
            case T::Date:
                f = std::make_shared<DateField>();
                break;
            case T::DateTime:
                f = std::make_shared<DateTimeField>();
                break;
            default:
                f = std::make_shared<CharField>();
        }
    }
    if (info.type != T::Boolean) f->required = !info.blank;
    std::string label = info.verbose_name.empty() ? info.name : info.verbose_name;
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    f->label = label;
    f->help_text = info.help_text;
    f->initial = info.default_value;
    for (const auto& v : info.validators) f->validators.push_back(v);
    return f;
}

Form model_form(const std::vector<ModelFieldInfo>& meta, const std::vector<std::string>& fields,
                const std::vector<std::string>& exclude, const Value& instance) {
    Form form;
    auto add = [&](const ModelFieldInfo& m) {
        if (std::find(exclude.begin(), exclude.end(), m.name) != exclude.end()) return;
        auto f = formfield_for(m);
        if (!f) return;
        form.add(m.name, f);
        if (instance.is_object() && instance.contains(m.name))
            form.initial[m.name] = instance[m.name];
    };
    if (fields.empty()) {
        for (const auto& m : meta) add(m);
    } else {
        for (const auto& name : fields) {
            auto it = std::find_if(meta.begin(), meta.end(),
                                   [&](const ModelFieldInfo& m) { return m.name == name; });
            if (it == meta.end())
                throw std::invalid_argument("Unknown field (" + name +
                                            ") specified for the model form");
            add(*it);
        }
    }
    return form;
}

void turn_autocomplete_off(Form& form) {
    for (auto& [name, field] : form.fields())
        if (field->widget == Widget::Text || field->widget == Widget::Password ||
            field->widget == Widget::Email)
            field->attrs["autocomplete"] = "off";
}

std::shared_ptr<CharField> PasswordField(std::string label, std::string autocomplete) {
    auto f = std::make_shared<CharField>();
    f->widget = Widget::Password;
    f->strip = false;
    f->label = std::move(label);
    f->attrs["autocomplete"] = std::move(autocomplete);
    return f;
}

Form set_password_form(bool with_old) {
    Form form;
    if (with_old) form.add("old_password", PasswordField("Old password", "current-password"));
    form.add("new_password1", PasswordField("New password", "new-password"));
    form.add("new_password2", PasswordField("New password again", "new-password"));
    form.clean([](Form& f) {
        const auto& in = f.cleaned_data();
        if (in.contains("new_password1") && in.contains("new_password2") &&
            in["new_password1"] != in["new_password2"])
            f.add_error("new_password2", "The two password fields didn't match.");
    });
    return form;
}

}  // namespace kestrane::framework::forms
