#pragma once
// Forms: fields that turn submitted text into typed values and validate them, forms that bind
// submitted data to their fields, bound fields for templates, and model forms built from a
// record's field metadata.
//
// Thread safety: a Field is immutable once configured and may be shared by forms on many threads;
// a Form instance belongs to one request.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::framework::forms {

using Value = nlohmann::json;
using Data =
    std::vector<std::pair<std::string, std::string>>;  // submitted name/value pairs, in order

// A value that does not validate; carries one or more texts to show next to the field.
class ValidationError : public std::runtime_error {
  public:
    explicit ValidationError(std::string message);
    explicit ValidationError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    std::vector<std::string> messages_;
};

struct Choice {
    Value value;  // what is stored (text or number)
    std::string label;
};

enum class Widget {
    Text,
    Password,
    Email,
    Number,
    Hidden,
    Textarea,
    Checkbox,
    Select,
    SelectMultiple,
    DateTime,
    Date
};

class Field {
  public:
    virtual ~Field() = default;

    std::string label;  // empty: made from the field's name
    bool required = true;
    Value initial = nullptr;
    std::string help_text;
    bool disabled = false;
    Widget widget = Widget::Text;
    std::map<std::string, std::string> attrs;           // extra widget attributes
    std::map<std::string, std::string> error_messages;  // replaces the text of an error code
    std::vector<std::function<void(const Value&)>> validators;  // throw ValidationError

    // Turns the submitted values of this field (none, one, or several) into a clean value, or
    // throws ValidationError with the field's error texts.
    Value clean(const std::vector<std::string>& raw) const;

    // The widget's markup for `name` with the element id `id` showing `value` (submitted text or
    // initial value).
    virtual std::string render(const std::string& name, const std::string& id, const Value& value,
                               const std::map<std::string, std::string>& extra_attrs = {}) const;
    // The choices offered, for fields that have them.
    virtual const std::vector<Choice>* choices() const { return nullptr; }
    virtual bool multiple() const { return false; }
    virtual std::string type_name() const = 0;

  protected:
    // Converts the raw text to the field's type (empty values are handled before).
    virtual Value to_value(const std::vector<std::string>& raw) const = 0;
    // Checks the converted value (bounds, lengths).
    virtual void validate(const Value&) const {}
    // True when the raw submission counts as "no value".
    virtual bool is_empty(const std::vector<std::string>& raw) const;
    virtual Value empty_value() const { return nullptr; }
    std::string message(const std::string& code, const std::string& fallback) const;
    // Raises the "max_value" / "min_value" errors for a number outside the given bounds.
    template <class T>
    void check_bounds(T x, const std::optional<T>& min, const std::optional<T>& max) const;
};

class CharField : public Field {
  public:
    std::optional<size_t> max_length;
    std::optional<size_t> min_length;
    bool strip = true;
    // Longer values are cut to max_length instead of refused.
    bool truncate = false;
    std::string type_name() const override { return "CharField"; }
    std::string render(const std::string& name, const std::string& id, const Value& value,
                       const std::map<std::string, std::string>& extra_attrs = {}) const override;

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    void validate(const Value& v) const override;
    Value empty_value() const override { return ""; }
    bool is_empty(const std::vector<std::string>& raw) const override;
};

class EmailField : public CharField {
  public:
    EmailField() { widget = Widget::Email; }
    std::string type_name() const override { return "EmailField"; }

  protected:
    void validate(const Value& v) const override;
};

class IntegerField : public Field {
  public:
    IntegerField() { widget = Widget::Number; }
    std::optional<long long> min_value, max_value;
    std::string type_name() const override { return "IntegerField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    void validate(const Value& v) const override;
};

class FloatField : public Field {
  public:
    FloatField() { widget = Widget::Number; }
    std::optional<double> min_value, max_value;
    std::string type_name() const override { return "FloatField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    void validate(const Value& v) const override;
};

// A check box: unchecked is false (and refused when required, like a "I agree" box).
class BooleanField : public Field {
  public:
    BooleanField() {
        widget = Widget::Checkbox;
        required = false;
    }
    std::string type_name() const override { return "BooleanField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    bool is_empty(const std::vector<std::string>& raw) const override;
    Value empty_value() const override { return false; }
};

// One of a list of choices. The clean value is the choice's own value (a number stays a number).
class ChoiceField : public Field {
  public:
    ChoiceField() { widget = Widget::Select; }
    std::vector<Choice> choice_list;
    const std::vector<Choice>* choices() const override { return &choice_list; }
    std::string type_name() const override { return "ChoiceField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    Value empty_value() const override { return ""; }
};

class MultipleChoiceField : public ChoiceField {
  public:
    MultipleChoiceField() { widget = Widget::SelectMultiple; }
    bool multiple() const override { return true; }
    std::string type_name() const override { return "MultipleChoiceField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
    Value empty_value() const override { return Value::array(); }
};

// A date and time entered as text; the clean value is "YYYY-MM-DDTHH:MM:SS" (no zone).
class DateTimeField : public Field {
  public:
    DateTimeField() { widget = Widget::DateTime; }
    std::vector<std::string> input_formats{"%Y-%m-%d %I:%M %p", "%Y-%m-%d %H:%M:%S",
                                           "%Y-%m-%d %H:%M",    "%Y-%m-%dT%H:%M:%S",
                                           "%Y-%m-%dT%H:%M",    "%Y-%m-%d"};
    std::string type_name() const override { return "DateTimeField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
};

// A date; the clean value is "YYYY-MM-DD".
class DateField : public Field {
  public:
    DateField() { widget = Widget::Date; }
    std::vector<std::string> input_formats{"%Y-%m-%d", "%m/%d/%Y"};
    std::string type_name() const override { return "DateField"; }

  protected:
    Value to_value(const std::vector<std::string>& raw) const override;
};

class Form;

// A field together with its form's data, as templates see it.
struct BoundField {
    const Form* form;
    std::string name;
    const Field* field;

    std::string html_name() const;
    std::string auto_id() const;
    std::string label() const;
    // The submitted text when bound, else the initial value.
    Value value() const;
    std::vector<std::string> errors() const;
    std::string widget_html(const std::map<std::string, std::string>& extra_attrs = {}) const;
    std::string label_tag() const;
    // {"name", "html_name", "auto_id", "id_for_label", "label", "label_tag", "value", "errors",
    //  "help_text", "is_hidden", "required", "field_type", "choices", "__html__" (the widget)}.
    Value to_template() const;
};

class Form {
  public:
    Form() = default;
    virtual ~Form() = default;

    // Adds a field; fields keep the order they were added in.
    Form& add(const std::string& name, std::shared_ptr<Field> field);
    std::shared_ptr<Field> field(const std::string& name) const;
    const std::vector<std::pair<std::string, std::shared_ptr<Field>>>& fields() const {
        return fields_;
    }
    // Removes a field (model forms drop what a page does not edit).
    void remove(const std::string& name);

    // A check of one field's clean value: returns the value to keep or throws ValidationError.
    void clean_field(const std::string& name, std::function<Value(Form&, const Value&)> fn) {
        field_cleaners_[name] = std::move(fn);
    }
    // A check across fields, run after the fields: reads cleaned_data, calls add_error.
    void clean(std::function<void(Form&)> fn) { form_cleaners_.push_back(std::move(fn)); }

    std::string prefix;
    std::string auto_id_format = "id_%s";
    Value initial = Value::object();

    // Binds submitted data; the form is then validated on the first call of is_valid or errors.
    void bind(Data data, std::vector<std::string> file_fields = {});
    bool is_bound() const { return bound_; }
    bool is_valid();
    // Errors by field name; "__all__" holds the errors not tied to a field.
    const std::map<std::string, std::vector<std::string>>& errors();
    std::vector<std::string> non_field_errors();
    const Value& cleaned_data() const { return cleaned_; }
    Value& cleaned_data() { return cleaned_; }
    // Records an error for a field ("" for the whole form) and drops the field's clean value.
    void add_error(const std::string& field, const std::string& message);

    BoundField operator[](const std::string& name) const;
    std::string html_name(const std::string& name) const {
        return prefix.empty() ? name : prefix + "-" + name;
    }
    // The raw values submitted for a field.
    std::vector<std::string> raw(const std::string& name) const;

    // The form for templates: every field by name (see BoundField::to_template), "fields" (the same
    // in order), "hidden_fields", "visible_fields", "non_field_errors", "errors", "is_bound" and
    // "__html__" (every field with its label and errors).
    Value to_template();

  private:
    void full_clean();

    std::vector<std::pair<std::string, std::shared_ptr<Field>>> fields_;
    std::map<std::string, std::function<Value(Form&, const Value&)>> field_cleaners_;
    std::vector<std::function<void(Form&)>> form_cleaners_;
    Data data_;
    bool bound_ = false;
    bool cleaned_once_ = false;
    std::map<std::string, std::vector<std::string>> errors_;
    Value cleaned_ = Value::object();
};

// Field metadata of a record, as the data layer describes its columns.
struct ModelFieldInfo {
    enum class Type {
        Char,
        Text,
        Integer,
        BigInteger,
        Boolean,
        Float,
        Date,
        DateTime,
        ForeignKey,
        Email,
        Slug,
        AutoId
    } type = Type::Char;
    std::string name{};
    std::string verbose_name{};
    bool null = false;
    bool blank = false;
    bool editable = true;
    std::optional<size_t> max_length{};
    bool truncate = false;          // longer text is cut instead of refused
    std::vector<Choice> choices{};  // fixed choices, or the rows a foreign key may point to
    Value default_value = nullptr;
    std::string help_text{};
    std::optional<long long> min_value{};  // whole-number bounds
    std::optional<long long> max_value{};
    std::string bounds_error{};  // the refusal of a number outside them (empty: the default)
    std::vector<std::function<void(const Value&)>> validators{};  // throw ValidationError
};

// The form field for one record field (nullptr for fields a form never edits: automatic ids and
// non-editable fields).
std::shared_ptr<Field> formfield_for(const ModelFieldInfo& info);
// A form over a record's fields: `fields` picks and orders them (empty: all editable ones),
// `exclude` drops some. Initial values come from `instance` when given, else the defaults.
Form model_form(const std::vector<ModelFieldInfo>& meta,
                const std::vector<std::string>& fields = {},
                const std::vector<std::string>& exclude = {}, const Value& instance = nullptr);

// "first name" -> "First name"; "removalDate" stays "RemovalDate"; underscores become blanks.
std::string pretty_name(const std::string& name);

// Sets the widget attribute autocomplete="off" on every field whose input is text, password or
// e-mail, so that browsers neither offer nor keep what is typed there.
void turn_autocomplete_off(Form& form);

// A password entry: shown as a password input, not stripped, with the browser's `autocomplete`
// hint ("current-password", "new-password").
std::shared_ptr<CharField> PasswordField(std::string label, std::string autocomplete);
// The form that sets a password: "new_password1" and "new_password2", refused with "The two
// password fields didn't match." when they differ; first "old_password" when `with_old`.
Form set_password_form(bool with_old = false);

}  // namespace kestrane::framework::forms
