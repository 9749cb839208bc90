/*
 * Turns model saves and deletions into audit rows by connecting receivers to the signals of
 * registered models. An update takes two steps: log_update reads the stored row before the save
 * and parks it with a copy of the record in thread-local storage, and log_create takes the pair
 * out after the save, compares it and hands the description to make_log. Creations and deletions
 * are described from the one record at hand, and those of child models are rewritten as an update
 * of their parent. The Auditor only manages connections, under its mutex. The receivers never
 * touch it, but both signals of a save must arrive on one thread.
 */
#include "auditlogger/auditor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "auditlogger/manager.hpp"
#include "auditlogger/models.hpp"
#include "framework/db/save_context.hpp"
#include "utils/logging.hpp"

namespace kestrane::auditlogger {

using db::FieldKind;
using db::Value;

const std::vector<std::string> models_to_register{
    "domain.Domain",
    "organization.EnterpriseUser",
    "organization.EnterpriseGroup",
    "organization.Membership",
    "rules.Action",
    "rules.EventCondition",
    "rules.Rule",
    "zqemail.EmailServer",
    "schedule.ScheduledAction",
    "server.Server",
    "server.UserRole",
    "server.CustomPermission",
    "camera.CameraPermission",
    "audio.AudioInputPermission",
    "serialport.SerialPortPermission",
    "softtrigger.SoftTriggerPermission",
    "failover.FailoverGroup",
    "failover.FailoverGroupSpare",
    "failover.FailoverGroupServer",
    "failover.SpareServerIssue",
    "failover.FailedOverServer",
    "oauth.OAuthProvider",
    "oauth.OAuthGroupAssociation",
};

// The value must name an existing relation field of the child, since write_relation looks it up
// with field_or_throw. A model listed here gets no rows of its own for creation or deletion, but
// its updates are still written under its own name.
const std::map<std::string, std::string> RelatedModels{
    {"EventCondition", "rule"},
    {"Action", "rule"},
    {"Membership", "user"},
    {"FailoverGroupSpare", "failoverGroup"},
    {"FailoverGroupServer", "failoverGroup"},
};

// Matched exactly, case included, against field name and column. A change of such a field leaves
// no trace at all, not even the redacted mark that other hidden fields get.
const std::vector<std::string> global_fields_to_ignore{"serverPassword", "password"};

const std::map<std::string, std::vector<std::string>> ExcludedFields{
    // The provider's cached documents, refreshed by sign-ins, are no settings.
    {"OAuthProvider",
     {"openid_config", "openid_config_last_refreshed", "jwks", "jwks_last_refreshed"}},
};

namespace {

// Entries are in lower case because password_like lowers the name before the lookup. They must
// match the whole name; only "password" and "secret" are also found inside a longer one, so
// "api_key" is caught here and "smtpPassword" by the substring test.
const std::set<std::string> kPasswordFields{
    "token",          "api_key",         "password",         "auth_token",    "secret_key",
    "private_key",    "access_token",    "ldap_password",    "password_hash", "refresh_token",
    "admin_password", "server_password", "database_password"};

std::string lower(const std::string& s) {
    std::string out;
    for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool password_like(const std::string& name) {
    const std::string l = lower(name);
    return kPasswordFields.count(l) > 0 || l.find("password") != std::string::npos ||
           l.find("secret") != std::string::npos;
}

bool globally_ignored(const db::FieldMeta& f) {
    for (const auto& n : global_fields_to_ignore)
        if (f.name == n || f.column == n) return true;
    return false;
}

bool excluded(const db::ModelMeta& m, const db::FieldMeta& f) {
    auto it = ExcludedFields.find(m.model_name);
    return it != ExcludedFields.end() &&
           std::find(it->second.begin(), it->second.end(), f.name) != it->second.end();
}

// Runs `fn` inside a savepoint when this thread has a transaction open, so that a statement
// the engine refuses (whose failure the receiver then swallows) does not spoil the caller's
// transaction; outside one nothing is opened.
template <class F>
auto within_savepoint(db::Database& d, F&& fn) {
    bool open = false;
    {
        db::Database::Lease lease(d);
        open = lease.depth() > 0;
    }
    if (!open) return fn();
    return db::atomic(std::forward<F>(fn), d);
}

// Runs a receiver's body: a failure is logged, never passed on to the save.
template <class F>
void guarded(const char* receiver, const db::ModelMeta& m, F&& body) {
    // The catch has to stand outside within_savepoint: the exception must first pass through
    // db::atomic, which undoes the body's statements, and only then be swallowed. Caught inside, a
    // half-done body would be kept.
    try {
        within_savepoint(db::Database::get(), std::forward<F>(body));
    } catch (...) {
        utils::LogException(fmt::format("Audit log {} of {} failed", receiver, m.model_name),
                            utils::LOGGER_FACTORY().audit_logger());
    }
}

std::string value_text(const db::FieldMeta& f, const Value& v) {
    switch (f.kind) {
        case FieldKind::Bool:
            return db::value_to_bool(v) ? "True" : "False";
        case FieldKind::DateTime:
            return db::format_datetime(db::value_to_datetime(v));
        case FieldKind::Double:
            return fmt::format("{}", db::value_to_double(v));
        case FieldKind::Binary: {
            std::string out;
            for (auto b : db::value_to_blob(v)) out += fmt::format("{:02x}", static_cast<int>(b));
            return out;
        }
        case FieldKind::AutoId:
        case FieldKind::BigAutoId:
        case FieldKind::Int32:
        case FieldKind::Int64:
        case FieldKind::ForeignKey:
        case FieldKind::OneToOne:
            if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
            return std::to_string(db::value_to_int(v));
        default:
            return db::value_to_string(v);
    }
}

// The text a description writes for a comparable value: JSON structures as their text.
nlohmann::ordered_json written(const nlohmann::ordered_json& v) {
    // Strings go back as they are, because dump would put quotes around them, and null stays null
    // to mark an absent value. Anything else becomes its JSON text: the structure {"a": 1} turns
    // into the string {"a":1}.
    if (v.is_null() || v.is_string()) return v;
    return v.dump();
}

bool kept(const db::FieldMeta& f, const std::vector<std::string>& fields_to_check) {
    if (fields_to_check.empty() || f.primary_key || f.name == "slug") return true;
    auto named = [&](const std::string& n) {
        return std::find(fields_to_check.begin(), fields_to_check.end(), n) !=
               fields_to_check.end();
    };
    if (named(f.name) || named(f.column)) return true;
    return f.is_relation() && named(f.name + "_id");
}

std::shared_ptr<void> copy_of(const db::ModelMeta& m, const void* record) {
    auto copy = m.make();
    // The record's type is not known here, so the copy goes field by field through the accessors
    // of the metadata. It owns its storage and keeps the values from before the save even if the
    // record object changes while it is being saved.
    for (const auto& f : m.fields) f.set(copy.get(), f.get(record));
    return copy;
}

// The update a save will write once it succeeded: the stored row as read before the save and
// the record as it was handed to the save, for the record object being saved on this thread.
struct PendingUpdate {
    const db::ModelMeta* meta = nullptr;
    std::int64_t id = 0;
    std::shared_ptr<void> stored;
    std::shared_ptr<void> saving;
    std::vector<std::string> fields;
};
// Keyed by the address of the record object, so saves of different records may nest. It needs no
// lock because each thread has its own map. An entry not taken out by log_create stays until
// log_update next runs for the same address, which is why model and id must be checked before
// using one.
thread_local std::map<const void*, PendingUpdate> t_pending;

bool is_related_child(const db::ModelMeta& m) {
    return RelatedModels.count(m.model_name) > 0;
}

void write_update(const PendingUpdate& p) {
    const db::ModelMeta& m = *p.meta;
    auto changes = get_differences(m, p.stored.get(), p.saving.get(), "update", p.fields);
    if (changes.is_null()) return;
    // The key and the slug are written whether or not they changed, so they are counted off before
    // deciding if there is anything to report. With id, slug and a changed name the size is 3
    // against a framing of 2 and a row is written; with id and slug alone it is 2 against 2 and
    // none is.
    std::size_t framing = 0;
    if (changes.contains(m.pk().name)) ++framing;
    if (changes.contains("slug")) ++framing;
    if (changes.size() <= framing) return;
    make_log(m, p.saving.get(), UPDATED, "updated", changes);
}

void write_delete(const db::ModelMeta& m, const void* record) {
    auto changes = get_differences(m, record, nullptr, "delete");
    if (is_related_child(m))
        log_relation_delete(m, record, std::move(changes));
    else
        make_log(m, record, DELETED, "deleted", changes);
}

void write_relation(const db::ModelMeta& m, const void* child, Description description,
                    bool created) {
    const db::FieldMeta& relation = m.field_or_throw(RelatedModels.at(m.model_name));
    const Value parent_id = relation.get(child);
    if (db::is_null(parent_id)) return;
    const db::ModelMeta& parent_meta = relation.target_meta();
    // The reference is dropped because the row is already about that parent. The description can
    // be null here, when get_differences found no field to write.
    if (description.is_object()) description.erase(relation.name);
    Description entry = {{"old", nullptr}, {"new", nullptr}};
    entry[created ? "new" : "old"] =
        description.is_object() && !description.empty() ? description : Description(nullptr);
    Description changes = Description::object();
    // A Membership created for user 9 gives {"id": 9, "Membership": {"old": null, "new": {...}}};
    // a deletion fills "old" instead. The id is a number here, while get_differences writes keys
    // as text.
    changes["id"] = db::value_to_int(parent_id);
    changes[m.model_name] = entry;
    auto parents =
        db::load_records(parent_meta, {db::value_to_int(parent_id)}, db::Database::get());
    if (!parents.empty()) {
        make_log(parent_meta, parents.front().get(), UPDATED, "updated", changes);
    } else {
        // The parent may already be gone, for example when it was deleted together with its
        // children. The row is then written without an instance, under a text such as "Rule object
        // (12)".
        make_log(
            parent_meta, nullptr, UPDATED, "updated", changes, {},
            fmt::format("{} object ({})", parent_meta.model_name, db::value_to_int(parent_id)));
    }
}

}  // namespace

bool is_hidden_field(const db::FieldMeta& f) {
    return globally_ignored(f) || f.options.secret || password_like(f.name) ||
           password_like(f.column);
}

std::string display_text(const db::ModelMeta& m, const void* record) {
    if (!record) return "";
    auto text = [&](const char* name) -> std::string {
        const db::FieldMeta* f = m.field(name);
        if (!f || f->is_relation()) return "";
        Value v = f->get(record);
        return db::is_null(v) ? "" : value_text(*f, v);
    };
    if (m.key() == "organization.EnterpriseUser") {
        std::string full = text("first_name");
        const std::string last = text("last_name");
        if (!last.empty()) full += (full.empty() ? "" : " ") + last;
        if (full.find_first_not_of(" \t") == std::string::npos) full = text("username");
        if (!text("removalDate").empty()) full += " (Inactive)";
        return full;
    }
    for (const char* name : {"name", "username", "host", "slug"}) {
        std::string t = text(name);
        if (t.find_first_not_of(" \t") != std::string::npos) return t;
    }
    return fmt::format("{} object ({})", m.model_name, db::record_id(m, record));
}

nlohmann::ordered_json get_field_value(const db::ModelMeta&, const db::FieldMeta& f,
                                       const void* record, db::Database& d) {
    const Value v = f.get(record);
    if (db::is_null(v)) return nullptr;
    if (f.kind == FieldKind::Json) {
        const std::string text = db::value_to_string(v);
        auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        return parsed.is_discarded() ? nlohmann::ordered_json(text) : parsed;
    }
    if (f.is_relation()) {
        const db::ModelMeta& target = f.target_meta();
        auto rows = db::load_records(target, {db::value_to_int(v)}, d);
        if (rows.empty()) {
            if (f.options.default_value && !db::is_null(*f.options.default_value))
                return value_text(f, *f.options.default_value);
            return nullptr;
        }
        return display_text(target, rows.front().get());
    }
    return value_text(f, v);
}

Description get_differences(const db::ModelMeta& m, const void* old, const void* fresh,
                            const std::string& action,
                            const std::vector<std::string>& fields_to_check, db::Database& d) {
    Description out = Description::object();
    // With one record the description is flat, such as {"name": "Door"}; with two it holds pairs,
    // such as {"name": {"old": "Door", "new": "Gate"}}. A missing side selects the flat form
    // whatever the action says.
    if (action == "create" || action == "delete" || !fresh || !old) {
        const void* record = old ? old : fresh;
        if (!record) return nullptr;
        for (const auto& f : m.fields) {
            if (!kept(f, fields_to_check) || is_hidden_field(f) || excluded(m, f)) continue;
            out[f.name] = written(get_field_value(m, f, record, d));
        }
        return out.empty() ? Description(nullptr) : out;
    }
    // Collected apart so that the key and the slug lead the result wherever the model declares
    // them.
    Description head = Description::object();
    Description changed = Description::object();
    for (const auto& f : m.fields) {
        if (!kept(f, fields_to_check) || excluded(m, f)) continue;
        if (is_hidden_field(f)) {
            // A changed secret is recorded as changed, never with a value.
            if (!globally_ignored(f) && !db::same_value(f.get(old), f.get(fresh)))
                changed[f.name] = {{"old", "[REDACTED]"}, {"new", "[REDACTED]"}};
            continue;
        }
        if (f.primary_key || f.name == "slug") {
            head[f.name] = written(get_field_value(m, f, fresh, d));
            continue;
        }
        // References compare by key first: the referenced records are read only when the key
        // changed.
        if (f.is_relation() && db::same_value(f.get(old), f.get(fresh))) continue;
        auto before = get_field_value(m, f, old, d);
        auto after = get_field_value(m, f, fresh, d);
        // Compares the values before they are written as text, so JSON that differs only in
        // whitespace counts as unchanged.
        if (before == after) continue;
        changed[f.name] = {{"old", written(before)}, {"new", written(after)}};
    }
    for (auto it = head.begin(); it != head.end(); ++it) out[it.key()] = it.value();
    for (auto it = changed.begin(); it != changed.end(); ++it) out[it.key()] = it.value();
    return out.empty() ? Description(nullptr) : out;
}

std::optional<db::DateTime> get_removal_date(const db::ModelMeta& m, const void* record) {
    for (const auto& f : m.fields) {
        if (f.name.find("removalDate") == std::string::npos) continue;
        Value v = f.get(record);
        // The first matching field decides; when it is null, later fields are not looked at.
        if (db::is_null(v)) return std::nullopt;
        return db::value_to_datetime(v);
    }
    return std::nullopt;
}

void log_update(const db::ModelMeta& m, const void* record) {
    // Done before the early returns below, so that an entry left from an earlier save at this
    // address cannot be taken for this one.
    t_pending.erase(record);
    const std::int64_t id = db::record_id(m, record);
    // An id of 0 is a record without a key yet; it has no stored row to compare with.
    if (id == 0) return;
    guarded("log_update", m, [&] {
        auto& d = db::Database::get();
        // Has to happen before the save, which overwrites the values read here. No row means that
        // the record carries a key but is not stored yet, and log_create then finds no pending
        // entry.
        auto rows = db::load_records(m, {id}, d);
        if (rows.empty()) return;
        t_pending[record] =
            PendingUpdate{&m, id, rows.front(), copy_of(m, record), db::saving_update_fields()};
    });
}

void log_create(const db::ModelMeta& m, const void* record, bool created) {
    std::optional<PendingUpdate> pending;
    // Taken out of the map before guarded runs, so the entry is gone even if writing fails, and a
    // save nested in the body cannot disturb it.
    if (auto it = t_pending.find(record); it != t_pending.end()) {
        pending = std::move(it->second);
        t_pending.erase(it);
    }
    guarded("log_create", m, [&] {
        const std::int64_t id = db::record_id(m, record);
        // An address can be reused by another object, so model and id must match as well. The
        // update is written first, so a save that sets a removal date can give an Updated entry
        // followed by a Deleted one.
        if (pending && !created && pending->meta == &m && pending->id == id) write_update(*pending);
        if (id == 0) return;
        if (get_removal_date(m, record)) {
            write_delete(m, record);
            return;
        }
        if (!created) return;
        auto changes = get_differences(m, record, nullptr, "create");
        if (is_related_child(m))
            write_relation(m, record, std::move(changes), true);
        else
            make_log(m, record, CREATED, "created", changes);
    });
}

void log_delete(const db::ModelMeta& m, const void* record) {
    guarded("log_delete", m, [&] { write_delete(m, record); });
}

void log_relation_create(const db::ModelMeta& m, const void* child, Description description) {
    write_relation(m, child, std::move(description), true);
}

void log_relation_delete(const db::ModelMeta& m, const void* child, Description description) {
    write_relation(m, child, std::move(description), false);
}

// ---- registry ----

Auditor::Auditor(bool create, bool update, bool remove)
    : create_(create), update_(update), remove_(remove) {}

// The process's auditor lives as long as the models it is connected to; a connection outlives
// its auditor rather than reach into metadata that static destruction may have ended.
Auditor::~Auditor() = default;

void Auditor::set_up() {
    // Held for the whole walk; connect_locked is called rather than register_model because one
    // thread cannot lock a std::mutex twice.
    std::lock_guard lk(mu_);
    for (const db::ModelMeta* m : db::ModelRegistry::instance().all()) {
        if (std::find(models_to_register.begin(), models_to_register.end(), m->key()) ==
            models_to_register.end())
            continue;
        if (std::find(auditor_models_.begin(), auditor_models_.end(), m) != auditor_models_.end())
            continue;
        ModelFields options;
        if (auto it = ExcludedFields.find(m->model_name); it != ExcludedFields.end())
            options.exclude_fields = it->second;
        registry_[m] = std::move(options);
        connect_locked(*m);
        auditor_models_.push_back(m);
    }
}

void Auditor::register_model(const db::ModelMeta& m, ModelFields options) {
    std::lock_guard lk(mu_);
    registry_[&m] = std::move(options);
    connect_locked(m);
}

// The caller must hold mu_. An Updated row depends on two receivers, since log_update only
// prepares it and log_create writes it; an auditor built with update but without create writes
// none.
void Auditor::connect_locked(const db::ModelMeta& m) {
    const std::string model = m.key();
    auto once = [&](const char* signal, const char* receiver, auto&& connect_fn) {
        ConnectionKey key{this, signal, receiver, model};
        // Without this test a second call would connect the receiver again and each event would be
        // recorded twice.
        if (connections_.count(key)) return;
        connections_[key] = connect_fn();
    };
    // The receivers capture this pointer by value and nothing of the auditor, so they work without
    // it or its mutex. The metadata has to outlive the connections.
    const db::ModelMeta* meta = &m;
    if (create_)
        once("post_save", "log_create", [&] {
            return m.signals.post_save.connect(
                [meta](const void* p, bool created) { log_create(*meta, p, created); });
        });
    if (remove_)
        once("post_delete", "log_delete", [&] {
            return m.signals.post_delete.connect([meta](const void* p) { log_delete(*meta, p); });
        });
    if (update_)
        once("pre_save", "log_update", [&] {
            return m.signals.pre_save.connect([meta](const void* p) { log_update(*meta, p); });
        });
}

std::optional<ModelFields> Auditor::get_model_fields(const db::ModelMeta& m) const {
    std::lock_guard lk(mu_);
    auto it = registry_.find(&m);
    if (it == registry_.end()) return std::nullopt;
    return it->second;
}

bool Auditor::search_auditor_models(const db::ModelMeta& m) const {
    std::lock_guard lk(mu_);
    return std::find(auditor_models_.begin(), auditor_models_.end(), &m) != auditor_models_.end();
}

void Auditor::set_auditor_models(const db::ModelMeta& m) {
    std::lock_guard lk(mu_);
    if (std::find(auditor_models_.begin(), auditor_models_.end(), &m) == auditor_models_.end())
        auditor_models_.push_back(&m);
}

std::vector<const db::ModelMeta*> Auditor::get_auditor_models() const {
    std::lock_guard lk(mu_);
    return auditor_models_;
}

void Auditor::del_auditor_models(const db::ModelMeta* m) {
    std::lock_guard lk(mu_);
    if (!m)
        auditor_models_.clear();
    else
        std::erase(auditor_models_, m);
}

std::vector<ConnectionKey> Auditor::connection_keys() const {
    std::lock_guard lk(mu_);
    std::vector<ConnectionKey> out;
    for (const auto& [k, id] : connections_) out.push_back(k);
    return out;
}

std::vector<ConnectionKey> Auditor::disconnect() {
    std::lock_guard lk(mu_);
    std::vector<ConnectionKey> out;
    for (const auto& [key, id] : connections_) {
        // Looked up by name because the key holds no pointer to the model. A model no longer found
        // is skipped and left out of the result.
        const db::ModelMeta* m = db::ModelRegistry::instance().find(key.model);
        if (!m) continue;
        if (key.signal == "post_save")
            m->signals.post_save.disconnect(id);
        else if (key.signal == "post_delete")
            m->signals.post_delete.disconnect(id);
        else
            m->signals.pre_save.disconnect(id);
        out.push_back(key);
    }
    // registry_ stays filled, which is what lets connect restore the receivers later.
    connections_.clear();
    return out;
}

void Auditor::connect() {
    std::lock_guard lk(mu_);
    // Goes by the registry, not the list, so a model removed with del_auditor_models is connected
    // again too.
    for (const auto& [m, options] : registry_) connect_locked(*m);
}

bool Auditor::connected() const {
    std::lock_guard lk(mu_);
    return !connections_.empty();
}

Auditor& auditor() {
    static Auditor a;
    return a;
}

}  // namespace kestrane::auditlogger
