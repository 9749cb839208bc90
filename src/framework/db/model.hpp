// Models: plain structs described by one metadata table of their fields. The metadata drives
// SQL here and, later, serializers, forms, list tables, change snapshots and search indexes.
//
// ModelMeta objects are built once (usually in a function-local static) and are read-only
// afterwards, so they are safe to share across threads; signal lists lock internally.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/dialect.hpp"
#include "framework/db/value.hpp"

namespace kestrane::framework::db {

enum class FieldKind {
    AutoId,
    BigAutoId,
    Char,
    Text,
    Int32,
    Int64,
    Bool,
    DateTime,
    Double,
    Json,
    Binary,
    ForeignKey,
    OneToOne,
};

// What happens to referring rows when a referenced row is deleted for good. Done in code.
enum class OnDelete { Cascade, SetNull, Protect, DoNothing };

// A check of one field's value beyond its type: returns the refusal text, or nothing when the
// value is acceptable. Pages and the API show the same text. Never called for empty values.
using FieldValidator = std::function<std::optional<std::string>(const Value&)>;

// Text without control characters (tab, line feed and carriage return included): names and
// other one-line texts. "Control characters are not allowed."
FieldValidator no_control_characters();
// Empty, or text of the form local@domain. "Enter a valid email address."
FieldValidator email_address();
// Empty, or an http or https address of a host (a name of dot-separated labels, an IPv4
// address or a bracketed IPv6 one) with an optional port and path, without blanks.
// "Enter a valid URL."
FieldValidator web_address();
// Empty, or whole numbers (each with an optional leading minus) separated by single commas.
// "Enter only digits separated by commas."
FieldValidator comma_separated_integers();

struct FieldOptions {
    int max_length = 0;
    bool null = false;
    bool blank = false;
    bool unique = false;
    bool index = false;
    bool truncate = false;  // cut longer text to max_length instead of refusing it
    bool editable = true;
    std::string verbose_name;
    std::string column;  // defaults to the field name (foreign keys: name + "_id")
    std::vector<std::pair<Value, std::string>> choices;
    std::optional<Value> default_value;
    std::function<Value()> default_factory;  // applied at insert when the value is empty
    bool auto_now_add = false;               // set to the current time at insert
    bool auto_now = false;                   // set to the current time at every save
    int priority = 0;                        // display priority (list preferences); not stored
    std::string related_name;
    // Whole-number bounds, checked by forms and serializers alike.
    std::optional<std::int64_t> min_value;
    std::optional<std::int64_t> max_value;
    // With a bound: the refusal of a number outside the bounds, by forms and serializers alike
    // (empty: "Ensure this value is greater than or equal to <min>." or "... less than or equal
    // to <max>.").
    std::string bounds_error;
    std::vector<FieldValidator> validators;
    std::string help_text;  // shown under the field in forms and in the API documentation
    // With `unique`: the refusal of a value another row holds, by forms and serializers alike
    // (empty: "<model> with this <field> already exists.").
    std::string unique_error;
    // A secret (a password hash, a stored password): serializers never show or take it.
    bool secret = false;
    // With a foreign key: the refusal of a target that is unknown or outside the request's row
    // scope, by forms (also for an empty pick where the form requires one) and serializers
    // alike (empty: each one's default text).
    std::string scope_error;
};

class ModelMeta;

struct FieldMeta {
    std::string name;
    std::string column;
    FieldKind kind = FieldKind::Int32;
    ColumnKind column_kind = ColumnKind::Int32;
    bool primary_key = false;
    FieldOptions options;
    std::string target;  // "app.Model" of a foreign key / one-to-one
    OnDelete on_delete = OnDelete::DoNothing;
    std::function<Value(const void*)> get;
    std::function<void(void*, const Value&)> set;

    bool is_relation() const {
        return kind == FieldKind::ForeignKey || kind == FieldKind::OneToOne;
    }
    bool is_text() const {
        return kind == FieldKind::Char || kind == FieldKind::Text || kind == FieldKind::Json;
    }
    const std::string& verbose_name() const { return options.verbose_name; }
    // The model a relation points at; throws DatabaseError when it is not registered.
    const ModelMeta& target_meta() const;
    // The value as it will be stored: text cut to max_length when the field truncates.
    Value prepare(const Value& v) const;
    // The first refusal of the field's bounds and validators for `v` ("Ensure this value is
    // greater than or equal to N.", "Ensure this value is less than or equal to N.", then each
    // validator's text); nothing for an acceptable or empty value. The type, length and choice
    // checks belong to the callers, which convert the input first.
    std::optional<std::string> check(const Value& v) const;
};

struct ManyToManyMeta {
    std::string name;
    std::string target;         // "app.Model"
    std::string through_table;  // table with (id, from_column, to_column)
    std::string from_column;
    std::string to_column;
    std::string related_name;
};

// A list of handlers called in connection order. connect returns an id for disconnect.
template <class... Args>
class Signal {
  public:
    int connect(std::function<void(Args...)> fn) {
        std::lock_guard<std::mutex> lk(m_);
        handlers_.emplace_back(++next_, std::move(fn));
        return next_;
    }
    void disconnect(int id) {
        std::lock_guard<std::mutex> lk(m_);
        std::erase_if(handlers_, [&](auto& h) { return h.first == id; });
    }
    void send(Args... args) const {
        std::vector<std::function<void(Args...)>> copy;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto& h : handlers_) copy.push_back(h.second);
        }
        for (auto& fn : copy) fn(args...);
    }
    bool empty() const {
        std::lock_guard<std::mutex> lk(m_);
        return handlers_.empty();
    }

  private:
    mutable std::mutex m_;
    std::vector<std::pair<int, std::function<void(Args...)>>> handlers_;
    int next_ = 0;
};

// The signals of one model; the instance pointer is the model struct.
struct ModelSignals {
    Signal<const void*> pre_save;
    Signal<const void*, bool> post_save;  // created
    Signal<const void*> pre_delete;
    Signal<const void*> post_delete;
    // instance, action ("post_add", "post_remove", "post_clear"), relation name, target ids
    Signal<const void*, const std::string&, const std::string&, const std::vector<std::int64_t>&>
        m2m_changed;
};

// Values that together may stand in one row only (checked by forms and serializers before the
// write; not an index of the table).
struct UniqueTogether {
    std::vector<std::string> fields;
    std::string text;        // the refusal, shown beside the first field
    bool live_only = false;  // only rows that are not soft-deleted count
};

class ModelMeta {
  public:
    std::string app_label;
    std::string model_name;
    std::string table;
    std::vector<FieldMeta> fields;
    std::vector<ManyToManyMeta> many_to_many;
    std::vector<std::string> ordering;
    // The date-time field whose value marks a record as removed (soft delete), and the field
    // that bulk updates through the touching manager set to the current time; empty: none.
    // The model's declaration names them (record bases do it for their fields).
    std::string soft_delete_field;
    std::string touch_field;
    std::vector<IndexDef> indexes;  // multi-column indexes, under their stored names
    std::vector<UniqueTogether> unique_together;
    std::function<std::shared_ptr<void>()> make;
    mutable ModelSignals signals;

    // "app.Model".
    std::string key() const { return app_label + "." + model_name; }
    const FieldMeta& pk() const { return fields.at(pk_index_); }
    // By field name, by column name or "pk"; nullptr when there is none.
    const FieldMeta* field(const std::string& name) const;
    // Same, but throws DatabaseError "Could not find field name X on model Y".
    const FieldMeta& field_or_throw(const std::string& name) const;
    const ManyToManyMeta* m2m(const std::string& name) const;
    bool soft_delete() const { return !soft_delete_field.empty(); }
    // The soft-delete field; throws DatabaseError on a model without soft delete.
    const FieldMeta& removal_field() const;
    bool has_field(const std::string& name) const { return field(name) != nullptr; }
    // The table as these fields describe it today (used to check histories, never by them).
    TableDef table_def() const;
    void finish();
    // The column list of select_list for one engine and table alias, worked out once per
    // finished model (its fields no longer change).
    std::string cached_select_list(const Dialect& d, const std::string& alias) const;

  private:
    struct SelectLists {
        std::mutex m;
        std::vector<std::tuple<Engine, std::string, std::string>> lists;
    };
    std::size_t pk_index_ = 0;
    bool finished_ = false;
    mutable SelectLists select_lists_;
};

// Every model known to the process, by key; relations and delete rules look targets up here.
class ModelRegistry {
  public:
    static ModelRegistry& instance();
    void add(const ModelMeta* m);
    const ModelMeta* find(const std::string& key) const;
    std::vector<const ModelMeta*> all() const;
    // The relation of another registered model that points at `m` under `name`: its related
    // name, or the other model's lower-case name when it has none; {nullptr, nullptr} when no
    // model has one. Answers are kept until the next model is added.
    std::pair<const ModelMeta*, const FieldMeta*> reverse_relation(const ModelMeta& m,
                                                                   const std::string& name) const;

  private:
    mutable std::shared_mutex m_;
    std::map<std::string, const ModelMeta*> models_;
    mutable std::unordered_map<std::string, std::pair<const ModelMeta*, const FieldMeta*>> reverse_;
    mutable std::size_t reverse_misses_ = 0;
};

// Builds the metadata of model T. Member pointers may belong to a base of T (record bases).
template <class T>
class ModelBuilder {
  public:
    ModelBuilder(std::string app_label, std::string model_name) {
        meta_->app_label = std::move(app_label);
        meta_->model_name = std::move(model_name);
        std::string lower;
        for (char c : meta_->model_name) lower += static_cast<char>(std::tolower(c));
        meta_->table = meta_->app_label + "_" + lower;
        meta_->make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
    }

    ModelBuilder& table(std::string name) {
        meta_->table = std::move(name);
        return *this;
    }
    ModelBuilder& ordering(std::vector<std::string> o) {
        meta_->ordering = std::move(o);
        return *this;
    }
    // Removal marks records in this date-time field instead of deleting them.
    ModelBuilder& soft_delete_on(std::string field) {
        meta_->soft_delete_field = std::move(field);
        return *this;
    }
    // Bulk updates through the touching manager also set this field to the current time.
    ModelBuilder& touch_on_update(std::string field) {
        meta_->touch_field = std::move(field);
        return *this;
    }
    // A multi-column index (columns by column name) under a fixed name.
    ModelBuilder& index(std::string name, std::vector<std::string> columns, bool unique = false) {
        meta_->indexes.push_back({std::move(name), std::move(columns), unique});
        return *this;
    }
    // A multi-column index of the rows whose `null_column` is null only (see IndexDef).
    ModelBuilder& partial_index(std::string name, std::vector<std::string> columns,
                                std::string null_column) {
        meta_->indexes.push_back(
            {std::move(name), std::move(columns), false, std::move(null_column)});
        return *this;
    }
    // These fields' values together may stand in one row only (among the live rows with
    // `live_only`); `text` refuses a clash, beside the first field.
    ModelBuilder& unique_together(std::vector<std::string> fields, std::string text,
                                  bool live_only = false) {
        meta_->unique_together.push_back({std::move(fields), std::move(text), live_only});
        return *this;
    }
    // Makes the field declared last the primary key (a one-to-one key that is also the row's
    // identifier).
    ModelBuilder& as_primary_key() {
        for (auto& f : meta_->fields) f.primary_key = false;
        meta_->fields.back().primary_key = true;
        return *this;
    }

    template <class M, class C>
    ModelBuilder& field(M C::*member, std::string name, FieldKind kind, FieldOptions opts = {}) {
        static_assert(std::is_base_of_v<C, T>, "member of another model");
        FieldMeta f;
        f.name = std::move(name);
        f.kind = kind;
        f.options = std::move(opts);
        f.column = f.options.column.empty() ? f.name : f.options.column;
        f.primary_key = kind == FieldKind::AutoId || kind == FieldKind::BigAutoId;
        f.get = [member](const void* p) {
            return ValueTraits<M>::to(static_cast<const T*>(p)->*member);
        };
        f.set = [member](void* p, const Value& v) {
            static_cast<T*>(p)->*member = ValueTraits<M>::from(v);
        };
        meta_->fields.push_back(std::move(f));
        return *this;
    }

    template <class M, class C>
    ModelBuilder& auto_id(M C::*member, std::string name = "id") {
        return field(member, std::move(name),
                     sizeof(M) == 8 ? FieldKind::BigAutoId : FieldKind::AutoId);
    }
    template <class M, class C>
    ModelBuilder& char_field(M C::*m, std::string name, int max_length, FieldOptions o = {}) {
        o.max_length = max_length;
        return field(m, std::move(name), FieldKind::Char, std::move(o));
    }
    // TruncatingCharField: text of at most max_length, cut instead of refused.
    template <class M, class C>
    ModelBuilder& truncating_char_field(M C::*m, std::string name, int max_length,
                                        FieldOptions o = {}) {
        o.truncate = true;
        return char_field(m, std::move(name), max_length, std::move(o));
    }
    // PriorityBooleanField: a boolean with a display priority.
    template <class M, class C>
    ModelBuilder& priority_boolean_field(M C::*m, std::string name, int priority,
                                         FieldOptions o = {}) {
        o.priority = priority;
        return field(m, std::move(name), FieldKind::Bool, std::move(o));
    }
    template <class M, class C>
    ModelBuilder& foreign_key(M C::*m, std::string name, std::string target, OnDelete rule,
                              FieldOptions o = {}) {
        return relation(m, std::move(name), std::move(target), rule, std::move(o),
                        FieldKind::ForeignKey);
    }
    template <class M, class C>
    ModelBuilder& one_to_one(M C::*m, std::string name, std::string target, OnDelete rule,
                             FieldOptions o = {}) {
        o.unique = true;
        return relation(m, std::move(name), std::move(target), rule, std::move(o),
                        FieldKind::OneToOne);
    }
    // A many-to-many relation through a table (through_table empty: app_model_name).
    ModelBuilder& many_to_many(std::string name, std::string target, std::string through_table = "",
                               std::string related_name = "") {
        ManyToManyMeta m;
        m.name = std::move(name);
        m.target = std::move(target);
        std::string self, other;
        for (char c : meta_->model_name) self += static_cast<char>(std::tolower(c));
        auto dot = m.target.find('.');
        for (char c : m.target.substr(dot + 1)) other += static_cast<char>(std::tolower(c));
        m.through_table = through_table.empty() ? meta_->table + "_" + m.name : through_table;
        m.from_column = self + "_id";
        m.to_column = (other == self ? "to_" + other : other) + "_id";
        m.related_name = std::move(related_name);
        meta_->many_to_many.push_back(std::move(m));
        return *this;
    }

    // Registers and returns the finished metadata.
    std::unique_ptr<ModelMeta> build() {
        meta_->finish();
        ModelRegistry::instance().add(meta_.get());
        return std::move(meta_);
    }

  private:
    template <class M, class C>
    ModelBuilder& relation(M C::*m, std::string name, std::string target, OnDelete rule,
                           FieldOptions o, FieldKind kind) {
        if (o.column.empty()) o.column = name + "_id";
        if (rule == OnDelete::SetNull) o.null = true;
        o.index = true;
        field(m, std::move(name), kind, std::move(o));
        meta_->fields.back().target = std::move(target);
        meta_->fields.back().on_delete = rule;
        return *this;
    }
    std::unique_ptr<ModelMeta> meta_ = std::make_unique<ModelMeta>();
};

// Thrown by get() when no row matches.
class DoesNotExist : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
// Thrown by get() when more than one row matches.
class MultipleObjectsReturned : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};
// Thrown when a delete would remove rows that protected references still point to.
class ProtectedError : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// ---- untyped row operations (the typed API below calls these) ----

struct SaveOptions {
    std::vector<std::string> update_fields;  // empty: every field
    bool force_insert = false;
};

// Inserts or updates one record (insert when its identifier is empty or 0). Sends pre_save and
// post_save. Returns true when a row was inserted.
bool save_record(const ModelMeta& meta, void* obj, const SaveOptions& opts, Database& db);
// Generator tables: tables whose only column is an identity, drawn from to give records of other
// tables identifiers unique across them. insert_generator_row inserts one row and returns the
// identity the database gave it; nothing is read from other rows, so concurrent draws on
// separate connections never collide.
std::int64_t insert_generator_row(const ModelMeta& generator, Database& db);
// `n` rows at once, their identities in drawing order (as n draws one after the other would
// give them): one statement where the engine returns the new identities of a multi-row insert
// or numbers it consecutively, else one draw each.
std::vector<std::int64_t> insert_generator_rows(const ModelMeta& generator, std::size_t n,
                                                Database& db);
// Inserts a new record under an identifier drawn from the generator (pre_save, post_save
// created). On PostgreSQL both inserts are one statement; elsewhere two. Sets the identifier.
void insert_with_generated_id(const ModelMeta& meta, void* obj, const ModelMeta& generator,
                              Database& db);
// Deletes rows for good, applying the delete rules of every model that refers to them and
// sending pre/post delete for each removed record. Returns the number of rows of `meta` removed.
long long delete_records(const ModelMeta& meta, const std::vector<std::int64_t>& ids, Database& db);
// Loads records of a model by identifier (instances made by meta.make).
std::vector<std::shared_ptr<void>> load_records(const ModelMeta& meta,
                                                const std::vector<std::int64_t>& ids, Database& db);
// The column list and select expressions of a model, for SELECTs.
std::string select_list(const ModelMeta& meta, const Dialect& d, const std::string& alias);
// Fills obj from one row read with select_list.
void fill_record(const ModelMeta& meta, void* obj, const std::vector<Value>& row);
// Sets the field `f` of obj from its column's value as select_list reads it (fill_record does so
// for every field).
void fill_field(const FieldMeta& f, void* obj, const Value& v);
// Bulk insert in batches; sets identifiers; with_signals sends post_save(created) per row.
void bulk_insert_records(const ModelMeta& meta, const std::vector<void*>& objs, int batch_size,
                         bool with_signals, Database& db);
// Updates the named fields of many records with one statement per batch.
long long bulk_update_records(const ModelMeta& meta, const std::vector<const void*>& objs,
                              const std::vector<std::string>& fields, int batch_size, Database& db);

std::int64_t record_id(const ModelMeta& meta, const void* obj);

// ---- typed record API ----

template <class T>
bool save(T& obj, const SaveOptions& opts = {}, Database& db = Database::get()) {
    return save_record(T::meta(), &obj, opts, db);
}

// The model's `delete`: on a soft-delete model a live record gets its removal time (now) and is
// saved (post_save, no post_delete); a removed record, or any record with permanentDelete, is
// deleted for good with everything that cascades from it.
template <class T>
void remove(T& obj, bool permanentDelete = false, Database& db = Database::get()) {
    const ModelMeta& m = T::meta();
    if (m.soft_delete() && !permanentDelete) {
        const FieldMeta* rd = &m.removal_field();
        if (is_null(rd->get(&obj))) {
            rd->set(&obj, now());
            save_record(m, &obj, {}, db);
            return;
        }
    }
    delete_records(m, {record_id(m, &obj)}, db);
}

// Clears the removal time; saves when commit is true.
template <class T>
void undelete(T& obj, bool commit = true, Database& db = Database::get()) {
    const ModelMeta& m = T::meta();
    m.removal_field().set(&obj, std::monostate{});
    if (commit) save_record(m, &obj, {}, db);
}

template <class T>
void bulk_create(std::vector<T>& objs, int batch_size = 500, Database& db = Database::get()) {
    std::vector<void*> p;
    for (auto& o : objs) p.push_back(&o);
    bulk_insert_records(T::meta(), p, batch_size, false, db);
}

// BulkQueryWithSignalsManager's bulk insert: stores the rows, then sends post_save(created)
// for each; returns the inserted rows (with identifiers).
template <class T>
std::vector<T>& bulk_create_with_signals(std::vector<T>& objs, int batch_size = 500,
                                         Database& db = Database::get()) {
    std::vector<void*> p;
    for (auto& o : objs) p.push_back(&o);
    bulk_insert_records(T::meta(), p, batch_size, true, db);
    return objs;
}

template <class T>
long long bulk_update(const std::vector<T>& objs, const std::vector<std::string>& fields,
                      int batch_size = 500, Database& db = Database::get()) {
    std::vector<const void*> p;
    for (auto& o : objs) p.push_back(&o);
    return bulk_update_records(T::meta(), p, fields, batch_size, db);
}

// Typed signal connections.
template <class T>
int connect_post_save(std::function<void(const T&, bool)> fn) {
    return T::meta().signals.post_save.connect(
        [fn](const void* p, bool created) { fn(*static_cast<const T*>(p), created); });
}
template <class T>
int connect_pre_save(std::function<void(const T&)> fn) {
    return T::meta().signals.pre_save.connect(
        [fn](const void* p) { fn(*static_cast<const T*>(p)); });
}
template <class T>
int connect_pre_delete(std::function<void(const T&)> fn) {
    return T::meta().signals.pre_delete.connect(
        [fn](const void* p) { fn(*static_cast<const T*>(p)); });
}
template <class T>
int connect_post_delete(std::function<void(const T&)> fn) {
    return T::meta().signals.post_delete.connect(
        [fn](const void* p) { fn(*static_cast<const T*>(p)); });
}

// ---- many-to-many ----

void m2m_add(const ModelMeta& meta, const void* obj, const std::string& relation,
             const std::vector<std::int64_t>& ids, Database& db);
void m2m_remove(const ModelMeta& meta, const void* obj, const std::string& relation,
                const std::vector<std::int64_t>& ids, Database& db);
void m2m_clear(const ModelMeta& meta, const void* obj, const std::string& relation, Database& db);
std::vector<std::int64_t> m2m_ids(const ModelMeta& meta, const void* obj,
                                  const std::string& relation, Database& db);

template <class T>
void add_related(const T& obj, const std::string& rel, const std::vector<std::int64_t>& ids,
                 Database& db = Database::get()) {
    m2m_add(T::meta(), &obj, rel, ids, db);
}
template <class T>
void remove_related(const T& obj, const std::string& rel, const std::vector<std::int64_t>& ids,
                    Database& db = Database::get()) {
    m2m_remove(T::meta(), &obj, rel, ids, db);
}
template <class T>
void clear_related(const T& obj, const std::string& rel, Database& db = Database::get()) {
    m2m_clear(T::meta(), &obj, rel, db);
}
template <class T>
std::vector<std::int64_t> related_ids(const T& obj, const std::string& rel,
                                      Database& db = Database::get()) {
    return m2m_ids(T::meta(), &obj, rel, db);
}

// ---- record bases ----

// generate_slug / get_slug: a new random version-4 UUID in its 36-character text form.
std::string generate_slug();
inline std::string get_slug() {
    return generate_slug();
}

// SlugifyModel: adds `slug` (text of at most 150, indexed, generate_slug at creation).
struct SlugifyModel {
    std::string slug;
};
template <class T>
void add_slug_field(ModelBuilder<T>& b) {
    b.char_field(&SlugifyModel::slug, "slug", 150,
                 {.index = true, .verbose_name = "slug", .default_factory = [] {
                      return Value(generate_slug());
                  }});
}

// TimeStampedModel: adds `created`, set when the row is first stored.
struct TimeStampedModel {
    DateTime created{};
};
template <class T>
void add_created_field(ModelBuilder<T>& b) {
    b.field(&TimeStampedModel::created, "created", FieldKind::DateTime,
            {.editable = false, .verbose_name = "created", .auto_now_add = true});
}

// UndoDeleteEnabledModel: adds the soft-delete mark `removalDate`.
struct UndoDeleteEnabledModel {
    std::optional<DateTime> removalDate;
};
template <class T>
void add_removal_date_field(ModelBuilder<T>& b) {
    b.soft_delete_on("removalDate");
    b.field(&UndoDeleteEnabledModel::removalDate, "removalDate", FieldKind::DateTime,
            {.null = true, .blank = true, .editable = false, .verbose_name = "removal date"});
}

// StatusBaseModel: name (label "status") and the error/warning/detached flags as integers.
struct StatusBaseModel {
    std::int64_t id = 0;
    std::string name;
    std::int32_t isError = 0;
    std::int32_t isWarning = 0;
    std::int32_t isDetached = 0;
    const std::string& str() const { return name; }
};
template <class T>
void add_status_fields(ModelBuilder<T>& b) {
    b.char_field(&StatusBaseModel::name, "name", 150, {.verbose_name = "status"});
    b.field(&StatusBaseModel::isError, "isError", FieldKind::Int32, {.default_value = Value(0)});
    b.field(&StatusBaseModel::isWarning, "isWarning", FieldKind::Int32,
            {.default_value = Value(0)});
    b.field(&StatusBaseModel::isDetached, "isDetached", FieldKind::Int32,
            {.default_value = Value(0)});
}

// HistoryActionBaseModel: created, user (cascade) and action_type (50, cut to length).
struct HistoryActionBaseModel {
    DateTime created{};
    std::int64_t user_id = 0;
    std::string action_type;
};
template <class T>
void add_history_action_fields(ModelBuilder<T>& b, const std::string& user_model) {
    b.field(&HistoryActionBaseModel::created, "created", FieldKind::DateTime,
            {.editable = false, .auto_now_add = true});
    b.foreign_key(&HistoryActionBaseModel::user_id, "user", user_model, OnDelete::Cascade);
    b.truncating_char_field(&HistoryActionBaseModel::action_type, "action_type", 50);
}

}  // namespace kestrane::framework::db
