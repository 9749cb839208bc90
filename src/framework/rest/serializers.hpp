// Serializers: JSON representations of records built from the model metadata, with field
// selection, read-only, nested and computed fields, and validation of incoming JSON into a
// record with per-field error texts.
//
// A ModelSerializer is configured once at start-up and then shared, read-only, by every request
// thread (hold it as std::shared_ptr<const ModelSerializer>). A DynamicFieldsModelSerializer is a
// cheap per-request view of one, with the request's field selection and context.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/db/query.hpp"
#include "framework/http/request.hpp"

namespace kestrane::framework::rest {

// Ordered: answers and the API document keep the members in the order the serializer declares
// them, which callers read them in.
using json = nlohmann::ordered_json;

// Field name -> error texts; "non_field_errors" for errors of the whole body.
using ErrorMap = std::map<std::string, std::vector<std::string>>;

// What a serializer sees of the request it works for. The request may be absent (internal use).
struct SerializerContext {
    const http::Request* request = nullptr;
    // Related records loaded with the records being shown (select_related / prefetch_related);
    // nested and many-to-many fields read them from here and query only what is missing.
    const db::RelatedRows* related = nullptr;
    // The relation path from the outermost record to the one being shown ("" at the top).
    std::string path;
    // The request's user, or nullptr without a request or when anonymous.
    const http::AuthUser* user() const {
        return request && request->user ? &*request->user : nullptr;
    }
    // A JSON value that a middleware left in the request attribute `name` (a module's
    // per-request data, such as what the user may see); null without one.
    json attribute(const std::string& name) const;
};

class ModelSerializer;

// One field of a serializer's representation.
struct SerializerField {
    std::string name;                            // key in the JSON object
    const db::FieldMeta* model_field = nullptr;  // null for computed fields
    bool read_only = false;
    bool write_only = false;
    bool required = false;  // on create and PUT; derived from the model field unless overridden
    // Takes the empty text even where the model field does not (an input form that lets a
    // value be cleared although the record's own description wants one).
    bool allow_blank = false;
    // Taken by writes although validate_into leaves it alone: the endpoint's own write reads
    // it from the body (see ModelSerializer::takes). The request form of the API document
    // lists it.
    bool taken = false;
    // Related record shown as a nested object by this serializer (read-only).
    std::shared_ptr<const ModelSerializer> nested;
    // Many-to-many relation shown and written as a list of target identifiers.
    const db::ManyToManyMeta* m2m = nullptr;
    // A foreign key shown and written by this field of the related row (its slug) rather than
    // by the row's identifier (see ModelSerializer::slug_related).
    std::string slug_field;
    // Computed value (read-only).
    std::function<json(const void* record, const SerializerContext&)> compute;
    json schema;  // documentation schema; derived from the model field when empty
    std::string help_text;
    // What a computed field reads of related records, loaded with the records it is shown for
    // (select_related paths, prefetch_related names); see ModelSerializer::loads.
    std::vector<std::string> select_paths;
    std::vector<std::string> prefetch_paths;
};

// The stored value of `field` for one value of a request body, read and checked the way the
// serializers read and check it (type, length, choices, bounds and the field's validators), so
// that permissions that look at the body see what would be stored and a hand-written serializer
// refuses what the model serializers refuse, with the same texts; an error text instead (and
// `out` unchanged) when the value does not fit.
std::optional<std::string> read_field_value(const db::FieldMeta& field, const json& in,
                                            db::Value& out, db::Database& database);

// A text that comes from outside the system without a person to answer a refusal (what a
// recorder reports, a gateway's answer), fitted to a text field by the serializers' rules for
// the same column: longer text is cut to the field's length (at a character boundary; unbounded
// text to the limit the serializers take), so that a long name never stops the record's write;
// text those rules refuse for what it holds (not UTF-8, a control character, a line break in a
// one-line field, a validator's refusal) is refused with the serializers' text. An empty text
// is taken as it comes. Fields that are not text take the text unchanged.
struct OutsideText {
    std::string value;                   // what to store, when not refused
    std::optional<std::string> refusal;  // why it must not be stored
    bool cut = false;                    // the value was cut to the field's length
};
OutsideText fit_outside_text(const db::FieldMeta& field, std::string text);

// Thrown by validation with the per-field texts; REST views answer it with 400 and the map.
class ValidationError : public std::runtime_error {
  public:
    explicit ValidationError(ErrorMap errors);
    // A single text under "detail" ({"detail": text}).
    static ValidationError detail(const std::string& text);
    const ErrorMap& errors() const { return errors_; }
    const std::string& detail_text() const { return detail_; }
    json to_json() const;

  private:
    ErrorMap errors_;
    std::string detail_;
};

// Relation values accepted by validate_into that can only be stored once the record has its
// identifier (many-to-many lists): relation name -> target identifiers.
using PendingRelations = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

class ModelSerializer {
  public:
    // A serializer over every field of the model but its secrets (foreign keys as
    // identifiers; fields the description marks not editable are read-only), named
    // "<Model>Serializer" in the API documentation.
    explicit ModelSerializer(const db::ModelMeta& meta, std::string name = "");

    // Keeps only these model fields, in this order (names of the metadata). Throws
    // db::DatabaseError naming an unknown field (a secret counts as unknown).
    ModelSerializer& fields(const std::vector<std::string>& names);
    ModelSerializer& exclude(const std::vector<std::string>& names);
    ModelSerializer& read_only(const std::vector<std::string>& names);
    ModelSerializer& write_only(const std::vector<std::string>& names);
    // Makes a field required (or optional) on create and PUT regardless of the metadata.
    ModelSerializer& required(const std::string& name, bool on = true);
    // Lets these text fields take the empty text although their model fields are not blank.
    ModelSerializer& allow_blank(const std::vector<std::string>& names);
    // Shows the related record of foreign key `name` as a nested object (read-only). With
    // `as` the nested object is shown under that key and `name` keeps its identifier.
    ModelSerializer& nested(const std::string& name, std::shared_ptr<const ModelSerializer> s,
                            const std::string& as = "");
    // Shows and writes foreign key `name` by the text field `slug_field` of the related row
    // (unique there) instead of its identifier: answers carry that text (null for no row), the
    // related rows loaded with the records shown; a write names the row by it, looked up
    // within the target model's declared scope (one statement), and an unknown or hidden text
    // is refused with "Object with <slug_field>=<text> does not exist.".
    ModelSerializer& slug_related(const std::string& name, const std::string& slug_field = "slug");
    // Adds the many-to-many relation `name` of the model as a list of target identifiers.
    ModelSerializer& many_to_many(const std::string& name, bool read_only = false);
    // Adds a computed, read-only field. A record for which the function returns a discarded
    // value (json(json::value_t::discarded)) has no such member in its representation.
    ModelSerializer& computed(const std::string& name,
                              std::function<json(const void*, const SerializerContext&)> fn,
                              json schema = {{"type", "string"}});
    // Declares what field `name` reads of related records: whenever it is shown, these
    // select_related paths and prefetch_related names are loaded with the records (its compute
    // function finds them in SerializerContext::related). Throws db::DatabaseError naming a
    // field the serializer does not have.
    ModelSerializer& loads(const std::string& name, std::vector<std::string> select,
                           std::vector<std::string> prefetch);
    // Puts the named fields (of any kind, computed ones included) first, in this order; the
    // others follow in their own order. Answers and the API document list the members so.
    // Throws db::DatabaseError naming a field the serializer does not have.
    ModelSerializer& order(const std::vector<std::string>& names);
    // Declares that writes take field `name` while the endpoint's own write reads it from the
    // body (a computed or read-only field the write hook sets, or a value of the body alone,
    // such as a password or a switch, added as a write-only field when the serializer has none
    // of that name): validate_into leaves it alone, and the request form of the schema lists
    // it, required on create and PUT when `required`, with `schema` (empty: the field's own,
    // or a text for a new one). Answers show it as before (a new one never).
    ModelSerializer& takes(const std::string& name, bool required = false, json schema = {});
    // Extra check after the field checks; add texts to `errors` to refuse the record.
    ModelSerializer& validator(
        std::function<void(void* record, ErrorMap& errors, const SerializerContext&)> fn);

    const db::ModelMeta& meta() const { return *meta_; }
    const std::string& name() const { return name_; }
    const std::vector<SerializerField>& field_list() const { return fields_; }
    const SerializerField* find(const std::string& name) const;

    // The representation of `record` (an instance of the model). `only`, when given, keeps only
    // the named fields (unknown names are ignored).
    json to_json(const void* record, const SerializerContext& ctx,
                 const std::optional<std::set<std::string>>& only = std::nullopt) const;

    // Checks `data` and writes the accepted values into `record`. `partial` (PATCH) leaves
    // absent fields as they are and requires none. Keys that are unknown or read-only are
    // ignored. Throws ValidationError with a text per refused field; `record` may then be partly
    // written. Each written foreign key (and many-to-many list) must name rows that exist and,
    // when `ctx` has a request, lie in their model's declared row scope (one statement per key
    // or list); a hidden target is refused like an unknown one, with the field's scope_error
    // where it declares one. A null key follows the field's own null rule.
    // Accepted many-to-many lists go to `pending` (ignored when null); store them with
    // save_related once the record is saved.
    void validate_into(const json& data, void* record, bool partial, const SerializerContext& ctx,
                       db::Database& db, PendingRelations* pending = nullptr) const;
    // Replaces the saved record's many-to-many links with the pending lists.
    void save_related(const void* record, const PendingRelations& pending, db::Database& db) const;
    // Runs `write` (the store of `record`, after validate_into accepted it). When the database
    // refuses it and `record` now holds a value another row has taken where the field
    // description wants it unique (a write that raced the check of validate_into), throws
    // ValidationError with the same texts that check gives; any other failure passes unchanged.
    void write_refusing_taken(const void* record, db::Database& db,
                              const std::function<void()>& write) const;

    // What to load with the records so that showing them sends no statement per record:
    // forward-key paths of the nested fields (nested ones as "a__b") for select_related and the
    // many-to-many names for prefetch_related. `only` narrows the top level as in to_json.
    void related_paths(std::vector<std::string>& select, std::vector<std::string>& prefetch,
                       const std::optional<std::set<std::string>>& only = std::nullopt,
                       const std::string& prefix = "") const;

    // The OpenAPI schema of the representation (`for_write`: the request body form, where
    // write-only fields are marked "writeOnly"; the answer form leaves them out).
    json schema(bool for_write) const;

  private:
    const db::ModelMeta* meta_;
    std::string name_;
    std::vector<SerializerField> fields_;
    std::vector<std::function<void(void*, ErrorMap&, const SerializerContext&)>> validators_;
    SerializerField& field_ref(const std::string& name);
};

// The record of model T that the relation `path` of the records being shown leads to under
// `id`: from the rows loaded with them when the query loaded that path, else read by itself.
template <class T>
std::optional<T> related_one(const SerializerContext& ctx, const std::string& path,
                             std::int64_t id) {
    if (ctx.related && ctx.related->loaded(path)) {
        const void* p = ctx.related->one(path, id);
        if (!p) return std::nullopt;
        return *static_cast<const T*>(p);
    }
    return db::objects<T>().filter(T::meta().pk().name, db::Value(id)).first();
}

// A serializer typed on its record T: the computed fields and validators a declaration adds
// read and write a T, never an untyped pointer. Everything else is the ModelSerializer's
// (hold it as std::shared_ptr<const ModelSerializer> like any other).
template <class T>
class SerializerOf : public ModelSerializer {
  public:
    explicit SerializerOf(std::string name = "") : ModelSerializer(T::meta(), std::move(name)) {}

    using ModelSerializer::computed;
    using ModelSerializer::to_json;
    using ModelSerializer::validator;
    // A computed, read-only field over the record and the serializer's context.
    SerializerOf& computed(const std::string& name,
                           std::function<json(const T&, const SerializerContext&)> fn,
                           json schema = {{"type", "string"}}) {
        ModelSerializer::computed(
            name,
            [fn = std::move(fn)](const void* p, const SerializerContext& ctx) {
                return fn(*static_cast<const T*>(p), ctx);
            },
            std::move(schema));
        return *this;
    }
    // The same reading related records: whenever the field is shown, these select_related
    // paths and prefetch_related names are loaded with the records (see loads).
    SerializerOf& computed(const std::string& name,
                           std::function<json(const T&, const SerializerContext&)> fn,
                           std::vector<std::string> select, std::vector<std::string> prefetch,
                           json schema = {{"type", "string"}}) {
        computed(name, std::move(fn), std::move(schema));
        loads(name, std::move(select), std::move(prefetch));
        return *this;
    }
    // An extra check after the field checks over the record being written.
    SerializerOf& validator(std::function<void(T&, ErrorMap&, const SerializerContext&)> fn) {
        ModelSerializer::validator(
            [fn = std::move(fn)](void* p, ErrorMap& errors, const SerializerContext& ctx) {
                fn(*static_cast<T*>(p), errors, ctx);
            });
        return *this;
    }
    // A computed field showing what `show` takes of the record of model R that the relation
    // `path` leads to under the key `key` reads of the record (a forward key's identifier), or
    // null for no key or no such record; the records R come loaded with the records shown
    // (see related_one). `show` may be a member pointer of R (&R::slug).
    template <class R>
    SerializerOf& related(const std::string& name, const std::string& path,
                          std::function<std::optional<std::int64_t>(const T&)> key,
                          std::function<json(const R&)> show, json schema = {{"type", "string"}}) {
        return computed(
            name,
            [path, key = std::move(key), show = std::move(show)](
                const T& record, const SerializerContext& ctx) -> json {
                const std::optional<std::int64_t> id = key(record);
                if (!id) return nullptr;
                const std::optional<R> row = related_one<R>(ctx, path, *id);
                return row ? show(*row) : json(nullptr);
            },
            {path}, {}, std::move(schema));
    }
    json to_json(const T& record, const SerializerContext& ctx,
                 const std::optional<std::set<std::string>>& only = std::nullopt) const {
        return ModelSerializer::to_json(&record, ctx, only);
    }
};

// The value of `field` of the record of model `meta` (one known only by its metadata) that the
// relation `path` of the records being shown leads to under `id`: from the rows loaded with them
// when the query loaded that path, else that one column read by itself. Nothing when there is
// no such record.
std::optional<db::Value> related_value(const SerializerContext& ctx, const std::string& path,
                                       const db::ModelMeta& meta, std::int64_t id,
                                       const std::string& field);

// The record serializer base of the REST views: a shared ModelSerializer together with the
// field selection `fields` (nothing: every declared field) and the request context.
class DynamicFieldsModelSerializer {
  public:
    DynamicFieldsModelSerializer(std::shared_ptr<const ModelSerializer> serializer,
                                 std::optional<std::vector<std::string>> fields = std::nullopt,
                                 SerializerContext context = {});

    const http::AuthUser* user() const { return context_.user(); }
    // Related records loaded with the records to be shown (kept by the caller while in use).
    void set_related(const db::RelatedRows* related) { context_.related = related; }
    // The select_related / prefetch_related lists this serializer's selection needs.
    void related_paths(std::vector<std::string>& select, std::vector<std::string>& prefetch) const {
        serializer_->related_paths(select, prefetch, only_);
    }
    // Has `rows` load those related rows with its records (select_related, prefetch_related).
    void add_related_paths(db::QueryCore& rows) const;
    // Loads `rows` with the related rows this selection shows and returns the records'
    // representations in the rows' order, as a JSON array: the statements do not grow with
    // the rows. `count_all`, when given, receives the count of `rows` without their slice,
    // read with the records (QueryCore::load_counted). Database errors pass through.
    json represent(db::QueryCore rows, long long* count_all = nullptr) const;
    json attribute(const std::string& name) const { return context_.attribute(name); }

    json to_representation(const void* record) const;
    template <class T>
    json data(const T& record) const {
        return to_representation(&record);
    }
    template <class T>
    json data(const std::vector<T>& records) const {
        json out = json::array();
        for (const auto& r : records) out.push_back(to_representation(&r));
        return out;
    }
    const ModelSerializer& serializer() const { return *serializer_; }

  private:
    std::shared_ptr<const ModelSerializer> serializer_;
    std::optional<std::set<std::string>> only_;
    SerializerContext context_;
};

// BaseTypesSerializer: the fields "id" and "name" of a type table.
std::shared_ptr<ModelSerializer> BaseTypesSerializer(const db::ModelMeta& meta,
                                                     std::string name = "");

// JSON form of one stored value of a field (date-times as "YYYY-MM-DDTHH:MM:SS[.ffffff]Z").
json value_to_json(const db::FieldMeta& f, const db::Value& v);
// The OpenAPI schema of a model field.
json field_schema(const db::FieldMeta& f);

}  // namespace kestrane::framework::rest
