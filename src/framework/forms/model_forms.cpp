#include "framework/forms/model_forms.hpp"

#include <algorithm>

#include "framework/db/query.hpp"
#include "framework/templates/text.hpp"

namespace kestrane::framework::forms {

namespace {

using K = db::FieldKind;

Value to_form_value(const db::FieldMeta& f, const db::Value& v) {
    if (db::is_null(v)) return nullptr;
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto i = std::get_if<std::int64_t>(&v)) {
        if (f.kind == K::Bool) return *i != 0;
        return *i;
    }
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto t = std::get_if<db::DateTime>(&v)) {
        std::string text = db::format_datetime(*t);
        return text.substr(0, 19);
    }
    return nullptr;
}

db::Value to_db_value(const db::FieldMeta& f, const Value& v) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty() && !f.is_text()))
        return std::monostate{};
    switch (f.kind) {
        case K::Bool:
            return v.is_boolean() ? v.get<bool>() : v == 1;
        case K::Int32:
        case K::Int64:
        case K::ForeignKey:
        case K::OneToOne:
        case K::AutoId:
        case K::BigAutoId:
            if (v.is_number_integer()) return v.get<std::int64_t>();
            if (v.is_string()) return static_cast<std::int64_t>(std::stoll(v.get<std::string>()));
            return std::monostate{};
        case K::Double:
            return v.is_number() ? v.get<double>() : std::stod(v.get<std::string>());
        case K::DateTime:
            return db::parse_datetime(v.get<std::string>());
        default:
            return v.is_string() ? v.get<std::string>() : v.dump();
    }
}

}  // namespace

ModelFieldInfo model_field_info(const db::FieldMeta& f) {
    using T = ModelFieldInfo::Type;
    ModelFieldInfo info;
    info.name = f.name;
    info.verbose_name = f.options.verbose_name;
    info.null = f.options.null;
    // As in the API: a number or choice with a default may be left out (it keeps the record's
    // value, or the default when adding).
    info.blank =
        f.options.blank || (!f.is_text() && (f.options.default_value || f.options.default_factory));
    info.editable = f.options.editable && !f.primary_key;
    if (f.options.max_length > 0)
        info.max_length = static_cast<std::size_t>(f.options.max_length);
    else if (f.kind == K::Text)
        info.max_length = framework::text::kUnboundedTextLimit;
    // A field the data layer cuts to length (text the recorders report) still refuses longer
    // input on a form: what a user typed is never stored cut short without a word.
    info.help_text = f.options.help_text;
    info.min_value = f.options.min_value;
    info.max_value = f.options.max_value;
    info.bounds_error = f.options.bounds_error;
    switch (f.kind) {
        case K::AutoId:
        case K::BigAutoId:
            info.type = T::AutoId;
            break;
        case K::Char:
            info.type = T::Char;
            break;
        case K::Text:
        case K::Json:
            info.type = T::Text;
            break;
        case K::Int32:
            info.type = T::Integer;
            break;
        case K::Int64:
            info.type = T::BigInteger;
            break;
        case K::Bool:
            info.type = T::Boolean;
            break;
        case K::Double:
            info.type = T::Float;
            break;
        case K::DateTime:
            info.type = T::DateTime;
            break;
        case K::ForeignKey:
        case K::OneToOne:
            info.type = T::ForeignKey;
            break;
        case K::Binary:
            info.editable = false;
            break;
    }
    for (const auto& c : f.options.choices)
        info.choices.push_back({to_form_value(f, c.first), c.second});
    if (f.options.default_value) info.default_value = to_form_value(f, *f.options.default_value);
    // The description's validators run on the stored form of the value, with their own texts.
    const db::FieldMeta* field = &f;
    for (const auto& check : f.options.validators)
        info.validators.push_back([field, check](const Value& v) {
            if (auto err = check(to_db_value(*field, v))) throw ValidationError(*err);
        });
    return info;
}

Form model_form(const db::ModelMeta& meta, const ModelFormOptions& options, const void* instance) {
    std::vector<ModelFieldInfo> infos;
    for (const auto& f : meta.fields) {
        ModelFieldInfo info = model_field_info(f);
        if (auto it = options.choices.find(f.name); it != options.choices.end())
            info.choices = it->second;
        infos.push_back(std::move(info));
    }
    Form form = forms::model_form(infos, options.fields, options.exclude,
                                  instance ? record_values(meta, instance) : Value(nullptr));
    for (const auto& name : options.textareas)
        if (auto f = form.field(name)) f->widget = Widget::Textarea;
    // A foreign key's pick outside the offered rows (those the request may see) or, where the
    // field is required, no pick at all gets the field description's scope text.
    for (const auto& mf : meta.fields) {
        auto f =
            mf.is_relation() && !mf.options.scope_error.empty() ? form.field(mf.name) : nullptr;
        if (!f) continue;
        f->error_messages["invalid_choice"] = mf.options.scope_error;
        f->error_messages["required"] = mf.options.scope_error;
    }
    for (const auto& [name, text] : options.choice_refusals) {
        auto f = form.field(name);
        if (!f) continue;
        f->required = true;
        f->error_messages["invalid_choice"] = text;
        f->error_messages["required"] = text;
    }
    return form;
}

void apply_form(const db::ModelMeta& meta, const Form& form, void* record) {
    const Value& clean = form.cleaned_data();
    for (const auto& [name, field] : form.fields()) {
        const db::FieldMeta* f = meta.field(name);
        if (!f || !clean.contains(name)) continue;  // a form's own field, for its hooks
        // A form's own field that shares a name with a field no form may write (a password
        // field beside the stored hash) is for its hooks too: it never overwrites the record.
        if (!f->options.editable) continue;
        if (clean[name].is_null() && !f->options.null) continue;  // left out: keep the value
        f->set(record, f->prepare(to_db_value(*f, clean[name])));
    }
}

bool check_unique(const db::ModelMeta& meta, Form& form, const void* record) {
    auto clashes =
        db::unique_clashes(meta, record, db::Database::get(),
                           [&](const db::FieldMeta& f) { return form.field(f.name) != nullptr; });
    for (const auto& clash : clashes)
        form.add_error(form.field(clash.field) ? clash.field : "", clash.text);
    return !clashes.empty();
}

Value record_values(const db::ModelMeta& meta, const void* record) {
    Value out = Value::object();
    for (const auto& f : meta.fields) out[f.name] = to_form_value(f, f.get(record));
    return out;
}

}  // namespace kestrane::framework::forms
