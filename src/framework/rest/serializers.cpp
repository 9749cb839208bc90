#include "framework/rest/serializers.hpp"

#include <soci/soci.h>

#include "framework/templates/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/db/query.hpp"
#include "framework/scope/scope.hpp"

namespace kestrane::framework::rest {

namespace db = framework::db;

json SerializerContext::attribute(const std::string& name) const {
    if (!request) return nullptr;
    auto it = request->attributes.find(name);
    if (it == request->attributes.end()) return nullptr;
    if (auto* j = std::any_cast<json>(&it->second)) return *j;
    return nullptr;
}

std::optional<db::Value> related_value(const SerializerContext& ctx, const std::string& path,
                                       const db::ModelMeta& meta, std::int64_t id,
                                       const std::string& field) {
    const db::FieldMeta& f = meta.field_or_throw(field);
    if (ctx.related && ctx.related->loaded(path)) {
        const void* row = ctx.related->one(path, id);
        if (!row) return std::nullopt;
        return f.get(row);
    }
    db::QueryCore q(meta, db::Database::get());
    q.add(db::Q(meta.pk().name, db::Value(id)));
    auto rows = q.values({field});
    if (rows.empty()) return std::nullopt;
    return rows.front().front().second;
}

ValidationError::ValidationError(ErrorMap errors)
    : std::runtime_error("Invalid input."), errors_(std::move(errors)) {}

ValidationError ValidationError::detail(const std::string& text) {
    ValidationError e(ErrorMap{});
    e.detail_ = text;
    return e;
}

json ValidationError::to_json() const {
    if (!detail_.empty()) return {{"detail", detail_}};
    json out = json::object();
    for (const auto& [k, v] : errors_) out[k] = v;
    return out;
}

namespace {

bool is_int_kind(db::FieldKind k) {
    using K = db::FieldKind;
    return k == K::AutoId || k == K::BigAutoId || k == K::Int32 || k == K::Int64 ||
           k == K::ForeignKey || k == K::OneToOne;
}

std::string iso(db::DateTime t) {
    std::string s = db::format_datetime(t);
    s[10] = 'T';
    return s + "Z";
}

// The model field is needed on create unless something else supplies or allows its absence.
bool derived_required(const db::FieldMeta& f) {
    const auto& o = f.options;
    return !(f.primary_key || o.null || o.blank || o.default_value || o.default_factory ||
             o.auto_now || o.auto_now_add || f.kind == db::FieldKind::Bool ||
             f.kind == db::FieldKind::Json);
}

const char* kDateTimeError =
    "Datetime has wrong format. Use one of these formats instead: "
    "YYYY-MM-DDThh:mm[:ss[.uuuuuu]][+HH:MM|-HH:MM|Z].";

// `rows` (over a relation's target model) narrowed to what `request` may see when the model
// declares a row scope; unchanged without a request (internal use) or a declaration.
db::QueryCore in_scope(const http::Request* request, db::QueryCore rows) {
    if (!request || !scope::declared(rows.meta())) return rows;
    return scope::apply(*request, std::move(rows));
}

// The refusal of key `id` when it names no row the request may see: the field's own text where
// it declares one, else the text of a key that names no row at all.
std::string unknown_target(const db::FieldMeta* f, std::int64_t id) {
    if (f && !f->options.scope_error.empty()) return f->options.scope_error;
    return "Invalid pk \"" + std::to_string(id) + "\" - object does not exist.";
}

// Turns one JSON value into the stored value of `f`; returns an error text instead when the
// value does not fit. A relation's target must exist and, with a request, lie in the target
// model's declared scope: one statement, and a hidden target gets the same answer as an
// unknown one.
std::optional<std::string> to_value(const db::FieldMeta& f, const json& in, db::Value& out,
                                    db::Database& database,
                                    const http::Request* request = nullptr) {
    using K = db::FieldKind;
    if (in.is_null()) {
        if (!f.options.null) return "This field may not be null.";
        out = std::monostate{};
        return std::nullopt;
    }
    if (is_int_kind(f.kind)) {
        std::int64_t v = 0;
        bool ok = false;
        if (in.is_number_integer()) {
            if (in.is_number_unsigned() &&
                in.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return "A valid integer is required.";
            v = in.get<std::int64_t>();
            ok = true;
        } else if (in.is_number_float()) {
            double d = in.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
                v = static_cast<std::int64_t>(d);
                ok = true;
            }
        } else if (in.is_string()) {
            const auto& s = in.get_ref<const std::string&>();
            std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
            ok = s.size() > i && s.size() < 19 &&
                 s.find_first_not_of("0123456789", i) == std::string::npos;
            if (ok) v = std::stoll(s);
        }
        if (f.is_relation()) {
            if (!ok) {
                std::string got = in.is_string()    ? "str"
                                  : in.is_boolean() ? "bool"
                                                    : in.type_name();
                return "Incorrect type. Expected pk value, received " + got + ".";
            }
            db::QueryCore q(f.target_meta(), database);
            q.add(db::Q("pk", db::Value(v)));
            if (!in_scope(request, std::move(q)).exists()) return unknown_target(&f, v);
        } else if (!ok) {
            return "A valid integer is required.";
        }
        if (f.kind == K::Int32 || f.kind == K::AutoId) {
            if (v > std::numeric_limits<std::int32_t>::max())
                return "Ensure this value is less than or equal to 2147483647.";
            if (v < std::numeric_limits<std::int32_t>::min())
                return "Ensure this value is greater than or equal to -2147483648.";
        }
        out = v;
        return std::nullopt;
    }
    switch (f.kind) {
        case K::Bool: {
            if (in.is_boolean()) {
                out = in.get<bool>();
                return std::nullopt;
            }
            if (in.is_number_integer() &&
                (in.get<std::int64_t>() == 0 || in.get<std::int64_t>() == 1)) {
                out = in.get<std::int64_t>() == 1;
                return std::nullopt;
            }
            if (in.is_string()) {
                const auto& s = in.get_ref<const std::string&>();
                if (s == "true" || s == "True" || s == "1" || s == "on" || s == "yes") {
                    out = true;
                    return std::nullopt;
                }
                if (s == "false" || s == "False" || s == "0" || s == "off" || s == "no") {
                    out = false;
                    return std::nullopt;
                }
            }
            return "Must be a valid boolean.";
        }
        case K::Double: {
            if (in.is_number()) {
                out = in.get<double>();
                return std::nullopt;
            }
            if (in.is_string()) {
                try {
                    std::size_t used = 0;
                    double d = std::stod(in.get<std::string>(), &used);
                    if (used == in.get_ref<const std::string&>().size() && std::isfinite(d)) {
                        out = d;
                        return std::nullopt;
                    }
                } catch (const std::exception&) {
                }
            }
            return "A valid number is required.";
        }
        case K::DateTime: {
            if (!in.is_string()) return kDateTimeError;
            try {
                out = db::parse_datetime(in.get<std::string>());
            } catch (const std::exception&) {
                return kDateTimeError;
            }
            return std::nullopt;
        }
        case K::Json:
            out = in.dump();
            return std::nullopt;
        case K::Char:
        case K::Text: {
            std::string s;
            if (in.is_string())
                s = in.get<std::string>();
            else if (in.is_number())
                s = in.dump();
            else
                return "Not a valid string.";
            if (!framework::text::valid_utf8(s)) return framework::text::kInvalidUtf8Message;
            // Unbounded text may hold line breaks; nothing holds other control characters (a
            // NUL would cut the stored value short on some engines).
            if (framework::text::has_control_characters(s, f.kind == K::Text))
                return framework::text::kControlCharacterMessage;
            if (s.empty() && !f.options.blank) return "This field may not be blank.";
            // Also where the data layer would cut it: a client's text is refused, never cut.
            if (f.options.max_length > 0 && framework::text::utf8_characters(s) >
                                                static_cast<std::size_t>(f.options.max_length))
                return "Ensure this field has no more than " +
                       std::to_string(f.options.max_length) + " characters.";
            if (f.kind == K::Text && f.options.max_length <= 0 &&
                framework::text::utf8_characters(s) > framework::text::kUnboundedTextLimit)
                return "Ensure this field has no more than " +
                       std::to_string(framework::text::kUnboundedTextLimit) + " characters.";
            out = s;
            return std::nullopt;
        }
        case K::Binary:
            if (!in.is_string()) return "Not a valid string.";
            out = db::Blob(in.get_ref<const std::string&>().begin(),
                           in.get_ref<const std::string&>().end());
            return std::nullopt;
        default:
            return "Unsupported field.";
    }
}

// Whether the stored value `v` (read from `in`) is one the field takes: one of its choices,
// within its bounds, accepted by its validators; the refusal text otherwise.
std::optional<std::string> field_refusal(const db::FieldMeta& f, const json& in,
                                         const db::Value& v) {
    if (!f.options.choices.empty() && !db::is_null(v)) {
        bool found = false;
        for (const auto& c : f.options.choices)
            found = found || db::same_value(c.first, v) || db::to_text(c.first) == db::to_text(v);
        if (!found) {
            std::string shown = in.is_string() ? in.get<std::string>() : in.dump();
            return "\"" + shown + "\" is not a valid choice.";
        }
    }
    // The bounds and validators of the field description, with the texts pages show too.
    return f.check(v);
}

// Reads the key of a slug-related field: the identifier of the target row whose
// `slug_field` is the text `in`, within the target's declared scope for a request.
std::optional<std::string> slug_to_value(const db::FieldMeta& f, const std::string& slug_field,
                                         const json& in, db::Value& out, db::Database& database,
                                         const http::Request* request) {
    if (in.is_null()) {
        if (!f.options.null) return "This field may not be null.";
        out = std::monostate{};
        return std::nullopt;
    }
    if (!in.is_string()) return "Invalid value.";
    const std::string& text = in.get_ref<const std::string&>();
    db::QueryCore q(f.target_meta(), database);
    q.add(db::Q(slug_field, db::Value(text)));
    const auto ids = in_scope(request, std::move(q)).ids();
    if (ids.empty()) return "Object with " + slug_field + "=" + text + " does not exist.";
    out = ids.front();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_field_value(const db::FieldMeta& field, const json& in,
                                            db::Value& out, db::Database& database) {
    db::Value v;
    if (auto err = to_value(field, in, v, database)) return err;
    if (auto err = field_refusal(field, in, v)) return err;
    out = std::move(v);
    return std::nullopt;
}

OutsideText fit_outside_text(const db::FieldMeta& field, std::string text) {
    OutsideText out;
    if (field.kind != db::FieldKind::Char && field.kind != db::FieldKind::Text) {
        out.value = std::move(text);
        return out;
    }
    if (!framework::text::valid_utf8(text)) {
        out.refusal = framework::text::kInvalidUtf8Message;
        return out;
    }
    if (framework::text::has_control_characters(text, field.kind == db::FieldKind::Text)) {
        out.refusal = framework::text::kControlCharacterMessage;
        return out;
    }
    const std::size_t limit =
        field.options.max_length > 0
            ? static_cast<std::size_t>(field.options.max_length)
            : (field.kind == db::FieldKind::Text ? framework::text::kUnboundedTextLimit
                                                 : std::size_t{0});
    if (limit > 0 && framework::text::utf8_characters(text) > limit) {
        std::size_t chars = 0, i = 0;
        while (i < text.size() && chars < limit) {
            ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
            ++chars;
        }
        text.resize(i);
        out.cut = true;
    }
    if (!text.empty())
        if (auto refusal = field.check(db::Value(text))) {
            out.refusal = std::move(refusal);
            return out;
        }
    out.value = std::move(text);
    return out;
}

json value_to_json(const db::FieldMeta& f, const db::Value& v) {
    using K = db::FieldKind;
    if (db::is_null(v)) return nullptr;
    if (is_int_kind(f.kind)) return db::value_to_int(v);
    switch (f.kind) {
        case K::Bool:
            return db::value_to_bool(v);
        case K::Double:
            return db::value_to_double(v);
        case K::DateTime:
            return iso(db::value_to_datetime(v));
        case K::Json: {
            std::string s = db::value_to_string(v);
            auto j = json::parse(s, nullptr, false);
            return j.is_discarded() ? json(s) : j;
        }
        case K::Binary:
            return db::to_text(v);
        default:
            return db::value_to_string(v);
    }
}

json field_schema(const db::FieldMeta& f) {
    using K = db::FieldKind;
    json s;
    if (is_int_kind(f.kind)) {
        s = {{"type", "integer"}};
        if (f.kind == K::Int32 || f.kind == K::AutoId)
            s["format"] = "int32";
        else
            s["format"] = "int64";
    } else if (f.kind == K::Bool) {
        s = {{"type", "boolean"}};
    } else if (f.kind == K::Double) {
        s = {{"type", "number"}, {"format", "double"}};
    } else if (f.kind == K::DateTime) {
        s = {{"type", "string"}, {"format", "date-time"}};
    } else if (f.kind == K::Json) {
        s = json::object();
    } else {
        s = {{"type", "string"}};
        if (f.options.max_length > 0)
            s["maxLength"] = f.options.max_length;
        else if (f.kind == db::FieldKind::Text && f.options.max_length <= 0)
            s["maxLength"] = framework::text::kUnboundedTextLimit;
    }
    if (f.options.null) s["nullable"] = true;
    if (f.options.min_value) s["minimum"] = *f.options.min_value;
    if (f.options.max_value) s["maximum"] = *f.options.max_value;
    if (!f.options.verbose_name.empty()) s["title"] = f.options.verbose_name;
    if (!f.options.help_text.empty()) s["description"] = f.options.help_text;
    if (!f.options.choices.empty()) {
        json e = json::array();
        for (const auto& c : f.options.choices) e.push_back(value_to_json(f, c.first));
        s["enum"] = e;
    }
    return s;
}

ModelSerializer::ModelSerializer(const db::ModelMeta& meta, std::string name)
    : meta_(&meta), name_(name.empty() ? meta.model_name + "Serializer" : std::move(name)) {
    for (const auto& f : meta.fields) {
        if (f.options.secret) continue;
        SerializerField sf;
        sf.name = f.name;
        sf.model_field = &f;
        sf.read_only =
            f.primary_key || !f.options.editable || f.options.auto_now || f.options.auto_now_add;
        sf.required = derived_required(f);
        fields_.push_back(std::move(sf));
    }
}

SerializerField& ModelSerializer::field_ref(const std::string& name) {
    for (auto& f : fields_)
        if (f.name == name) return f;
    throw db::DatabaseError("Could not find field name " + name + " on model " + meta_->model_name);
}

const SerializerField* ModelSerializer::find(const std::string& name) const {
    for (const auto& f : fields_)
        if (f.name == name) return &f;
    return nullptr;
}

ModelSerializer& ModelSerializer::fields(const std::vector<std::string>& names) {
    std::vector<SerializerField> kept;
    for (const auto& n : names) kept.push_back(field_ref(n));
    fields_ = std::move(kept);
    return *this;
}

ModelSerializer& ModelSerializer::exclude(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        // A secret is left out already; naming it again is no mistake.
        if (const db::FieldMeta* mf = meta_->field(n); mf && mf->options.secret) continue;
        field_ref(n);
        std::erase_if(fields_, [&](const SerializerField& f) { return f.name == n; });
    }
    return *this;
}

ModelSerializer& ModelSerializer::read_only(const std::vector<std::string>& names) {
    for (const auto& n : names) field_ref(n).read_only = true;
    return *this;
}

ModelSerializer& ModelSerializer::write_only(const std::vector<std::string>& names) {
    for (const auto& n : names) field_ref(n).write_only = true;
    return *this;
}

ModelSerializer& ModelSerializer::required(const std::string& name, bool on) {
    field_ref(name).required = on;
    return *this;
}

ModelSerializer& ModelSerializer::takes(const std::string& name, bool required, json schema) {
    for (auto& f : fields_)
        if (f.name == name) {
            f.taken = true;
            f.required = required;
            if (!schema.is_null()) f.schema = std::move(schema);
            return *this;
        }
    SerializerField f;
    f.name = name;
    f.write_only = true;
    f.taken = true;
    f.required = required;
    f.schema = schema.is_null() ? json{{"type", "string"}} : std::move(schema);
    fields_.push_back(std::move(f));
    return *this;
}

ModelSerializer& ModelSerializer::allow_blank(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        SerializerField& f = field_ref(n);
        if (!f.model_field || !f.model_field->is_text())
            throw db::DatabaseError("Field " + n + " of " + name_ + " is no text field");
        f.allow_blank = true;
    }
    return *this;
}

ModelSerializer& ModelSerializer::nested(const std::string& name,
                                         std::shared_ptr<const ModelSerializer> s,
                                         const std::string& as) {
    const db::FieldMeta& mf = meta_->field_or_throw(name);
    if (!mf.is_relation())
        throw db::DatabaseError("Field " + name + " of " + meta_->model_name + " is no relation");
    if (as.empty()) {
        SerializerField& f = field_ref(name);
        f.nested = std::move(s);
        f.read_only = true;
        f.required = false;
    } else {
        SerializerField f;
        f.name = as;
        f.model_field = &mf;
        f.nested = std::move(s);
        f.read_only = true;
        fields_.push_back(std::move(f));
    }
    return *this;
}

ModelSerializer& ModelSerializer::slug_related(const std::string& name,
                                               const std::string& slug_field) {
    SerializerField& f = field_ref(name);
    if (!f.model_field || !f.model_field->is_relation())
        throw db::DatabaseError("Field " + name + " of " + meta_->model_name + " is no relation");
    const db::FieldMeta& target = f.model_field->target_meta().field_or_throw(slug_field);
    f.slug_field = slug_field;
    f.nested = nullptr;
    f.select_paths = {f.model_field->name};
    f.schema = field_schema(target);
    f.schema.erase("title");
    f.schema.erase("description");
    if (f.model_field->options.null)
        f.schema["nullable"] = true;
    else
        f.schema.erase("nullable");
    return *this;
}

ModelSerializer& ModelSerializer::many_to_many(const std::string& name, bool read_only) {
    const db::ManyToManyMeta* m = meta_->m2m(name);
    if (!m)
        throw db::DatabaseError("Could not find field name " + name + " on model " +
                                meta_->model_name);
    SerializerField f;
    f.name = name;
    f.m2m = m;
    f.read_only = read_only;
    f.schema = {{"type", "array"}, {"items", {{"type", "integer"}}}};
    fields_.push_back(std::move(f));
    return *this;
}

void ModelSerializer::save_related(const void* record, const PendingRelations& pending,
                                   db::Database& database) const {
    for (const auto& [name, ids] : pending) {
        db::m2m_clear(*meta_, record, name, database);
        if (!ids.empty()) db::m2m_add(*meta_, record, name, ids, database);
    }
}

ModelSerializer& ModelSerializer::computed(
    const std::string& name, std::function<json(const void*, const SerializerContext&)> fn,
    json schema) {
    SerializerField f;
    f.name = name;
    f.compute = std::move(fn);
    f.read_only = true;
    f.schema = std::move(schema);
    fields_.push_back(std::move(f));
    return *this;
}

ModelSerializer& ModelSerializer::order(const std::vector<std::string>& names) {
    std::vector<SerializerField> ordered;
    for (const auto& name : names) {
        auto it = std::find_if(fields_.begin(), fields_.end(),
                               [&](const SerializerField& f) { return f.name == name; });
        if (it == fields_.end())
            throw db::DatabaseError("Field " + name + " is not a field of " + name_);
        ordered.push_back(std::move(*it));
        fields_.erase(it);
    }
    for (auto& f : fields_) ordered.push_back(std::move(f));
    fields_ = std::move(ordered);
    return *this;
}

ModelSerializer& ModelSerializer::validator(
    std::function<void(void*, ErrorMap&, const SerializerContext&)> fn) {
    validators_.push_back(std::move(fn));
    return *this;
}

json ModelSerializer::to_json(const void* record, const SerializerContext& ctx,
                              const std::optional<std::set<std::string>>& only) const {
    json out = json::object();
    // One allocation for the whole representation rather than one each time it grows.
    out.get_ref<json::object_t&>().reserve(fields_.size());
    for (const auto& f : fields_) {
        if (f.write_only) continue;
        if (only && !only->count(f.name)) continue;
        if (f.compute) {
            json value = f.compute(record, ctx);
            if (!value.is_discarded()) out[f.name] = std::move(value);
            continue;
        }
        if (f.m2m) {
            const std::string path = ctx.path.empty() ? f.name : ctx.path + "__" + f.name;
            // Loaded for the whole page when the query prefetched it (nested ones by their
            // path, see related_paths); read per record only when it did not.
            const std::vector<std::shared_ptr<void>>* many =
                ctx.related ? ctx.related->many(path, db::record_id(*meta_, record)) : nullptr;
            if (many) {
                const db::ModelMeta* tm = db::ModelRegistry::instance().find(f.m2m->target);
                json ids = json::array();
                if (tm)
                    for (auto& r : *many) ids.push_back(db::record_id(*tm, r.get()));
                out[f.name] = std::move(ids);
            } else {
                out[f.name] = db::m2m_ids(*meta_, record, f.name, db::Database::get());
            }
            continue;
        }
        db::Value v = f.model_field->get(record);
        if (!f.slug_field.empty()) {
            if (db::is_null(v) || db::value_to_int(v) == 0) {
                out[f.name] = nullptr;
                continue;
            }
            const db::ModelMeta& tm = f.model_field->target_meta();
            const std::string path =
                ctx.path.empty() ? f.model_field->name : ctx.path + "__" + f.model_field->name;
            const auto slug = related_value(ctx, path, tm, db::value_to_int(v), f.slug_field);
            out[f.name] =
                slug ? value_to_json(tm.field_or_throw(f.slug_field), *slug) : json(nullptr);
            continue;
        }
        if (f.nested) {
            if (db::is_null(v) || db::value_to_int(v) == 0) {
                out[f.name] = nullptr;
                continue;
            }
            const db::ModelMeta& tm = f.model_field->target_meta();
            const std::string fname = f.model_field->name;
            SerializerContext inner = ctx;
            inner.path = ctx.path.empty() ? fname : ctx.path + "__" + fname;
            const std::int64_t id = db::value_to_int(v);
            if (ctx.related && ctx.related->loaded(inner.path)) {
                const void* rel = ctx.related->one(inner.path, id);
                out[f.name] = rel ? f.nested->to_json(rel, inner) : json(nullptr);
                continue;
            }
            auto rows = db::load_records(tm, {id}, db::Database::get());
            out[f.name] =
                rows.empty() ? json(nullptr) : f.nested->to_json(rows.front().get(), inner);
            continue;
        }
        out[f.name] = value_to_json(*f.model_field, v);
    }
    return out;
}

void ModelSerializer::validate_into(const json& data, void* record, bool partial,
                                    const SerializerContext& ctx, db::Database& database,
                                    PendingRelations* pending) const {
    if (!data.is_object()) {
        std::string got = data.is_array() ? "list" : data.is_string() ? "str" : data.type_name();
        throw ValidationError(
            {{"non_field_errors", {"Invalid data. Expected a dictionary, but got " + got + "."}}});
    }
    ErrorMap errors;
    std::vector<const decltype(fields_)::value_type*> written;
    for (const auto& f : fields_) {
        if (f.m2m && !f.read_only) {
            auto it = data.find(f.name);
            if (it == data.end()) continue;
            if (!it->is_array()) {
                std::string got = it->is_string() ? "str" : it->type_name();
                errors[f.name].push_back("Expected a list of items but got type \"" + got + "\".");
                continue;
            }
            std::vector<std::int64_t> ids;
            std::string bad;
            for (const auto& x : *it) {
                if (!x.is_number_integer()) {
                    bad = "Incorrect type. Expected pk value, received " +
                          std::string(x.is_string() ? "str" : x.type_name()) + ".";
                    break;
                }
                ids.push_back(x.get<std::int64_t>());
            }
            if (bad.empty() && !ids.empty()) {
                const db::ModelMeta* tm = db::ModelRegistry::instance().find(f.m2m->target);
                if (!tm) throw db::DatabaseError("model " + f.m2m->target + " is not registered");
                db::QueryCore q(*tm, database);
                q.add(db::Q("pk__in", std::vector<db::Value>(ids.begin(), ids.end())));
                // The whole list in one statement, within the target's scope like a key.
                auto found = in_scope(ctx.request, std::move(q)).ids();
                for (auto id : ids)
                    if (std::find(found.begin(), found.end(), id) == found.end()) {
                        bad = unknown_target(nullptr, id);
                        break;
                    }
            }
            if (!bad.empty()) {
                errors[f.name].push_back(bad);
                continue;
            }
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            if (pending) pending->emplace_back(f.name, std::move(ids));
            continue;
        }
        if (f.read_only || f.compute || !f.model_field || f.taken) continue;
        auto it = data.find(f.name);
        if (it == data.end()) {
            if (!partial && f.required) errors[f.name].push_back("This field is required.");
            continue;
        }
        db::Value v;
        if (f.allow_blank && it->is_string() && it->get_ref<const std::string&>().empty()) {
            v = std::string();
        } else if (!f.slug_field.empty()) {
            if (auto err =
                    slug_to_value(*f.model_field, f.slug_field, *it, v, database, ctx.request)) {
                errors[f.name].push_back(*err);
                continue;
            }
        } else if (auto err = to_value(*f.model_field, *it, v, database, ctx.request)) {
            errors[f.name].push_back(*err);
            continue;
        }
        if (auto err = field_refusal(*f.model_field, *it, v)) {
            errors[f.name].push_back(*err);
            continue;
        }
        f.model_field->set(record, f.model_field->prepare(v));
        written.push_back(&f);
    }
    // A value taken by another row is the caller's mistake: 400 naming the field, before the
    // write (the unique index still guards against a write that races this check).
    for (auto& clash : db::unique_clashes(*meta_, record, database, [&](const db::FieldMeta& mf) {
             return std::any_of(written.begin(), written.end(),
                                [&](const auto* f) { return f->model_field == &mf; });
         }))
        if (!errors.count(clash.field)) errors[clash.field].push_back(std::move(clash.text));
    if (errors.empty())
        for (const auto& fn : validators_) fn(record, errors, ctx);
    if (!errors.empty()) throw ValidationError(std::move(errors));
}

void ModelSerializer::write_refusing_taken(const void* record, db::Database& database,
                                           const std::function<void()>& write) const {
    try {
        write();
    } catch (const soci::soci_error&) {
        // The write's transaction is over, so the row that won the race is visible now.
        const std::exception_ptr refused = std::current_exception();
        ErrorMap errors;
        try {
            for (auto& clash : db::unique_clashes(*meta_, record, database,
                                                  [](const db::FieldMeta&) { return true; }))
                if (!errors.count(clash.field))
                    errors[clash.field].push_back(std::move(clash.text));
        } catch (const std::exception&) {
            std::rethrow_exception(refused);
        }
        if (errors.empty()) std::rethrow_exception(refused);
        throw ValidationError(std::move(errors));
    }
}

json ModelSerializer::schema(bool for_write) const {
    json props = json::object();
    json required = json::array();
    for (const auto& f : fields_) {
        if (for_write && (f.read_only || f.compute) && !f.taken) continue;
        if (!for_write && f.write_only) continue;
        json s;
        if (f.nested)
            s = {{"$ref", "#/components/schemas/" + f.nested->name()}};
        else if (f.compute || !f.schema.is_null() || !f.model_field)
            s = f.schema;
        else
            s = field_schema(*f.model_field);
        if (!for_write && f.read_only && !f.taken && !s.contains("$ref")) s["readOnly"] = true;
        // Taken by writes and never shown in answers (passwords, secrets).
        if (for_write && f.write_only && !s.contains("$ref")) s["writeOnly"] = true;
        if (!f.help_text.empty() && !s.contains("$ref")) s["description"] = f.help_text;
        props[f.name] = s;
        if (for_write && f.required) required.push_back(f.name);
    }
    json out = {{"type", "object"}, {"properties", props}};
    if (!required.empty()) out["required"] = required;
    return out;
}

ModelSerializer& ModelSerializer::loads(const std::string& name, std::vector<std::string> select,
                                        std::vector<std::string> prefetch) {
    SerializerField& f = field_ref(name);
    f.select_paths = std::move(select);
    f.prefetch_paths = std::move(prefetch);
    return *this;
}

void ModelSerializer::related_paths(std::vector<std::string>& select,
                                    std::vector<std::string>& prefetch,
                                    const std::optional<std::set<std::string>>& only,
                                    const std::string& prefix) const {
    for (const auto& f : fields_) {
        if (f.write_only) continue;
        if (only && !only->count(f.name)) continue;
        auto add = [&](std::vector<std::string>& list, const std::string& name) {
            const std::string path = prefix.empty() ? name : prefix + "__" + name;
            if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
        };
        for (const auto& p : f.select_paths) add(select, p);
        for (const auto& p : f.prefetch_paths) add(prefetch, p);
        if (f.m2m) {
            // A nested record's many-to-many goes by its path, loaded for the page's records.
            const std::string path = prefix.empty() ? f.name : prefix + "__" + f.name;
            if (std::find(prefetch.begin(), prefetch.end(), path) == prefetch.end())
                prefetch.push_back(path);
            continue;
        }
        if (f.nested && f.model_field) {
            std::string path =
                prefix.empty() ? f.model_field->name : prefix + "__" + f.model_field->name;
            if (std::find(select.begin(), select.end(), path) == select.end())
                select.push_back(path);
            f.nested->related_paths(select, prefetch, std::nullopt, path);
        }
    }
}

DynamicFieldsModelSerializer::DynamicFieldsModelSerializer(
    std::shared_ptr<const ModelSerializer> serializer,
    std::optional<std::vector<std::string>> fields, SerializerContext context)
    : serializer_(std::move(serializer)), context_(context) {
    if (fields) only_ = std::set<std::string>(fields->begin(), fields->end());
}

json DynamicFieldsModelSerializer::to_representation(const void* record) const {
    return serializer_->to_json(record, context_, only_);
}

void DynamicFieldsModelSerializer::add_related_paths(db::QueryCore& rows) const {
    std::vector<std::string> select, prefetch;
    related_paths(select, prefetch);
    rows.add_select_related(select);
    rows.add_prefetch_related(prefetch);
}

json DynamicFieldsModelSerializer::represent(db::QueryCore rows, long long* count_all) const {
    add_related_paths(rows);
    db::LoadedRecords loaded = count_all ? rows.load_counted(*count_all) : rows.load();
    SerializerContext context = context_;
    context.related = &loaded.related;
    json out = json::array();
    for (const auto& rec : loaded.records)
        out.push_back(serializer_->to_json(rec.get(), context, only_));
    return out;
}

std::shared_ptr<ModelSerializer> BaseTypesSerializer(const db::ModelMeta& meta, std::string name) {
    auto s = std::make_shared<ModelSerializer>(meta, std::move(name));
    s->fields({"id", "name"});
    return s;
}

}  // namespace kestrane::framework::rest
