/*
 * Defines how the administrative-event records map to tables, keeps the record-type registry
 * cached in the process, and derives the labels and one-line summary of an event. The meta()
 * functions share one pattern: a static initialiser builds the metadata on the first call, and
 * later calls return the same object. get_for_model and get_for_id look in the shared cache first,
 * then in the database, and store what they find through remember(). For a summary,
 * composed_summary looks up the two labels that need the database and hands them to
 * composed_summary_of, which works from the event alone. run_initial_data writes the type rows and
 * then adjusts their identifier sequence.
 */
#include "admin_events/models.hpp"

#include "admin_events/tables.hpp"
#include "framework/db/rolloff.hpp"

#include <cctype>
#include <mutex>

#include "admin_events/types.hpp"
#include "framework/db/helpers.hpp"
#include "organization/models.hpp"

namespace kestrane::admin_events {

using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// The same entries under two keys: the row identifier, and "app_label.model". They are copies of
// rows, so a row changed in the database afterwards is still returned in its cached form until
// clear_cache runs.
struct RecordTypeCache {
    std::mutex m;
    std::map<std::int64_t, RecordType> by_id;
    std::map<std::string, RecordType> by_key;
};
RecordTypeCache& record_type_cache() {
    static RecordTypeCache c;
    return c;
}
void remember(const RecordType& t) {
    auto& c = record_type_cache();
    // Both maps change under one lock, so a reader cannot find an entry by key and miss it by
    // identifier. Assignment overwrites, so two threads that loaded the same row at once simply
    // store it twice.
    std::lock_guard<std::mutex> lk(c.m);
    c.by_id[t.id] = t;
    c.by_key[t.app_label + "." + t.model] = t;
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, and a plain char may be
    // negative for non-ASCII bytes, hence the detour through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text of one side of a change. A missing key and a JSON null both give "", strings come back
// without quotes, and other values as compact JSON: 22609 becomes "22609" and true becomes "true".
std::string member_text(const nlohmann::ordered_json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

const db::ModelMeta& RecordType::meta() {
    static auto m = [] {
        db::ModelBuilder<RecordType> b(RECORD_TYPES_APP_LABEL, "RecordType");
        b.table("framework_content_type");
        b.field(&RecordType::id, "id", FieldKind::AutoId);
        b.char_field(&RecordType::app_label, "app_label", 100);
        b.char_field(&RecordType::model, "model", 100);
        // get_for_model looks a type up by exactly this pair of columns.
        b.index("framework_content_type_app_label_model_uniq", {"app_label", "model"}, true);
        return b.build();
    }();
    return *m;
}

RecordType RecordType::get_for_model(const db::ModelMeta& m, db::Database& d) {
    const std::string key = m.app_label + "." + m.model_name;
    {
        // The lock lasts for this block only. Keeping it during the query would make other threads
        // wait on the database, and remember() below would then lock the same non-recursive mutex
        // a second time.
        auto& c = record_type_cache();
        std::lock_guard<std::mutex> lk(c.m);
        if (auto it = c.by_key.find(key); it != c.by_key.end()) return it->second;
    }
    auto found = db::objects<RecordType>(d)
                     .filter("app_label", Value(m.app_label))
                     .filter("model", Value(m.model_name))
                     .first();
    RecordType t;
    if (found) {
        t = *found;
    } else {
        t.app_label = m.app_label;
        t.model = m.model_name;
        // The row must be saved before remember(), which files the entry under t.id; that is still
        // 0 at this point.
        db::save(t, {}, d);
    }
    remember(t);
    return t;
}

std::optional<RecordType> RecordType::get_for_id(std::int64_t id, db::Database& d) {
    {
        auto& c = record_type_cache();
        std::lock_guard<std::mutex> lk(c.m);
        if (auto it = c.by_id.find(id); it != c.by_id.end()) return it->second;
    }
    auto found = db::objects<RecordType>(d).filter("id", Value(id)).first();
    // Only hits are cached. An identifier without a row costs a query at each call, but a row
    // inserted later is found.
    if (found) remember(*found);
    return found;
}

void RecordType::clear_cache() {
    auto& c = record_type_cache();
    std::lock_guard<std::mutex> lk(c.m);
    c.by_id.clear();
    c.by_key.clear();
}

const db::ModelMeta* RecordType::model_meta() const {
    // Uses the same "app_label.model" key as the cache. A null result is an expected case:
    // entity_type_label_of then falls back to the bare model name and source_object returns
    // nothing.
    return db::ModelRegistry::instance().find(app_label + "." + model);
}

std::string model_verbose_name(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // An upper-case letter opens a word when it follows a lower-case letter or precedes one,
        // which keeps runs of capitals together. In "LDAPServer" the D, A and P have capitals on
        // both sides, while S is followed by "e", giving "ldap server"; "ServerID" gives "server
        // id". Position 0 is excluded so that the result has no leading blank.
        const bool starts_word =
            i > 0 && std::isupper(c) &&
            (std::islower(static_cast<unsigned char>(name[i - 1])) ||
             (i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]))));
        if (starts_word) out += ' ';
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// Only a blank starts a new word, and letters after the first keep their case: "user role" becomes
// "User Role", while "UserRole" stays as it is.
std::string capitalise_words(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (auto& c : out) {
        if (c == ' ') {
            start = true;
            continue;
        }
        if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

const db::ModelMeta& AdminEventType::meta() {
    static auto m = [] {
        db::ModelBuilder<AdminEventType> b(APP_LABEL, "AdminEventType");
        b.table("admin_events_event_type");
        b.ordering({"category", "name"});
        b.field(&AdminEventType::id, "id", FieldKind::AutoId);
        // run_initial_data finds its rows by name, so the uniqueness of this column is what ties
        // each entry of the seed table to a single row.
        b.char_field(&AdminEventType::name, "name", 64, {.unique = true, .index = true});
        b.field(&AdminEventType::event_type_id, "event_type_id", FieldKind::Int32,
                {.unique = true, .index = true});
        b.field(&AdminEventType::description, "description", FieldKind::Text);
        b.truncating_char_field(&AdminEventType::category, "category", 64, {.index = true});
        return b.build();
    }();
    return *m;
}

std::string AdminEventType::display_name() const {
    return event::admin_event_type_display_name(name);
}
std::string AdminEventType::full_identifier() const {
    return name + " (ID: " + std::to_string(event_type_id) + ")";
}

// The delete rules differ by what an event can do without. Its type is protected while events use
// it, a removed record type takes its events along, and a removed user only empties the user
// column, after which actor_label answers "system". The source is held as a record type plus a
// plain number, not as a foreign key to the source row.
const db::ModelMeta& AdminEvent::meta() {
    static auto m = [] {
        db::ModelBuilder<AdminEvent> b(APP_LABEL, "AdminEvent");
        b.table("admin_events_event");
        b.ordering({"-timestamp"});
        b.field(&AdminEvent::id, "id", FieldKind::AutoId);
        b.foreign_key(&AdminEvent::event_type_id, "event_type", "admin_events.AdminEventType",
                      OnDelete::Protect, {.related_name = "events"});
        b.foreign_key(&AdminEvent::source_model_id, "source_model", "contenttypes.RecordType",
                      OnDelete::Cascade);
        b.field(&AdminEvent::source_id, "source_id", FieldKind::Int64, {.min_value = 0});
        b.char_field(&AdminEvent::source_label, "source_label", 255,
                     {.blank = true, .default_value = Value(std::string())});
        b.truncating_char_field(&AdminEvent::operation, "operation", 64, {.index = true});
        b.foreign_key(&AdminEvent::user_id, "user", "organization.EnterpriseUser",
                      OnDelete::SetNull, {.blank = true, .related_name = "admin_events"});
        // This builder runs once per process, so a fixed default would give later events the time
        // of the first meta() call. The factory reads the clock when it is called.
        b.field(&AdminEvent::timestamp, "timestamp", FieldKind::DateTime,
                {.index = true, .default_factory = [] { return Value(db::now()); }});
        b.char_field(&AdminEvent::group_context, "group_context", 255,
                     {.null = true, .blank = true});
        b.field(&AdminEvent::key_changes, "key_changes", FieldKind::Json,
                {.null = true, .blank = true});
        b.field(&AdminEvent::processed, "processed", FieldKind::Bool,
                {.index = true, .default_value = Value(false)});
        b.field(&AdminEvent::rules_triggered, "rules_triggered", FieldKind::Json,
                {.null = true, .blank = true});
        b.field(&AdminEvent::rules_triggered_count, "rules_triggered_count", FieldKind::Int32,
                {.default_value = Value(std::int64_t{0})});
        b.truncating_char_field(&AdminEvent::hostname, "hostname", 255,
                                {.null = true, .blank = true});
        b.char_field(&AdminEvent::host_ip, "host_ip", 39, {.null = true, .blank = true});
        // Null means not acknowledged; AdminAlert::get_status derives its answer from this column.
        b.field(&AdminEvent::acktime, "acktime", FieldKind::DateTime,
                {.null = true, .blank = true, .index = true});
        // Three of these indexes pair a filter column with the timestamp, so that, for example,
        // the events of one type can be read in time order without a separate sort.
        b.index("admin_event_type_time_idx", {"event_type_id", "timestamp"});
        b.index("admin_event_source_idx", {"source_model_id", "source_id"});
        b.index("admin_event_user_time_idx", {"user_id", "timestamp"});
        b.index("admin_event_processed_idx", {"processed", "timestamp"});
        auto built = b.build();
        // Registered inside the static initialiser, so it happens once. It has to use *built:
        // calling meta() here would enter the initialisation of m again while it is still running.
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args = [](db::DateTime drop_off,
                                            const db::RollOffHooks::Logger& logger, db::Database&) {
                return AdminEvent::get_roll_off_filter_args(drop_off, logger);
            }});
        return built;
    }();
    return *m;
}

std::string AdminEvent::entity_type_label(db::Database& d) const {
    try {
        // The try block encloses the savepoint, not the other way round. A failed read must leave
        // within_savepoint as an exception, so that the savepoint is undone before the error is
        // swallowed here.
        return entity_type_label_of(
            within_savepoint(d, [&] { return RecordType::get_for_id(source_model_id, d); }));
    } catch (const std::exception&) {
        return "Item";
    }
}

std::string AdminEvent::entity_type_label_of(const std::optional<RecordType>& t) {
    if (!t) return "Item";
    // A known type "UserRole" reads "User Role". Without metadata the stored name is not split,
    // only its first letter raised, so the same type would read "UserRole".
    if (t->model_meta()) return capitalise_words(model_verbose_name(t->model));
    return capitalise_words(t->model);
}

std::string AdminEvent::actor_label(db::Database& d) const {
    if (!user_id) return "system";
    try {
        auto u = within_savepoint(d, [&] {
            return db::objects<organization::EnterpriseUser>(d)
                .filter("id", Value(*user_id))
                .first();
        });
        // A user row that is gone and an empty username count as no user. The word must stay the
        // same as the one composed_summary_of compares with, or the summary would put it in quotes
        // like a username.
        if (!u || u->username.empty()) return "system";
        return u->username;
    } catch (const std::exception&) {
        return "system";
    }
}

std::string AdminEvent::entity_label() const {
    if (!source_label.empty()) return source_label;
    // 0 is the member's initial value and is taken as no record; 42 gives "#42".
    if (source_id != 0) return "#" + std::to_string(source_id);
    return "unknown";
}

// Walks the change map in its stored order and describes the first two fields that qualify.
// Skipped fields do not use up the limit, and fields beyond it are left out without a mark.
std::string AdminEvent::diff_summary() const {
    if (upper(operation) != "UPDATE") return "";
    if (!key_changes || !key_changes->is_object() || key_changes->empty()) return "";
    std::string out;
    int shown = 0;
    for (auto it = key_changes->begin(); it != key_changes->end(); ++it) {
        // rfind with position 0 can match only at the start, so this tests for a leading
        // underscore. Such keys, and members that are not an object with old and new values, are
        // not shown as field changes.
        if (!it.value().is_object() || it.key().rfind('_', 0) == 0) continue;
        const std::string old_v = member_text(it.value(), "old");
        const std::string new_v = member_text(it.value(), "new");
        if (old_v.empty() && new_v.empty()) continue;
        if (shown) out += "; ";
        // An empty side is shown as the empty-set sign: a hostname set for the first time to "a1"
        // reads "hostname: ∅ → a1".
        out += it.key() + ": " + (old_v.empty() ? "\u2205" : old_v) + " \u2192 " +
               (new_v.empty() ? "\u2205" : new_v);
        if (++shown == _SUMMARY_MAX_DIFF_FIELDS) break;
    }
    return out;
}

std::string AdminEvent::composed_summary(db::Database& d) const {
    return composed_summary_of(entity_type_label(d), actor_label(d));
}

// Does no database work, so a caller with many rows can load the labels together. The operation is
// matched without regard to case: "update" gives "modified", an operation outside the verb table
// such as "LOGIN" gives "login", and an empty one gives "changed". A DELETE of a Camera with
// source_id 7, no source_label and no user reads "Camera '#7' deleted by system".
std::string AdminEvent::composed_summary_of(const std::string& entity_type,
                                            const std::string& actor) const {
    const std::string op = upper(operation);
    std::string verb;
    if (op.empty())
        verb = "changed";
    else if (auto it = _OPERATION_VERBS.find(op); it != _OPERATION_VERBS.end())
        verb = it->second;
    else
        verb = lower(op);
    const std::string by = actor == "system" ? "by system" : "by '" + actor + "'";
    std::string out = entity_type + " '" + entity_label() + "' " + verb + " " + by;
    if (auto diff = diff_summary(); !diff.empty()) out += " (" + diff + ")";
    return out;
}

std::optional<SourceObject> AdminEvent::source_object(db::Database& d) const {
    auto t = RecordType::get_for_id(source_model_id, d);
    if (!t) return std::nullopt;
    // The pointer comes from the model registry and not from t, so the returned SourceObject does
    // not refer to this function's local entry.
    const db::ModelMeta* m = t->model_meta();
    if (!m) return std::nullopt;
    // Read without the soft-delete filter: a removed row is still the event's source.
    auto rows = db::load_records(*m, {source_id}, d);
    if (rows.empty()) return std::nullopt;
    return SourceObject{m, rows.front()};
}

bool AdminEvent::is_recent() const {
    // An event exactly 24 hours old still counts, and so does one with a timestamp in the future.
    return timestamp >= db::now() - std::chrono::hours(24);
}

AdminEventType AdminEvent::type(db::Database& d) const {
    return db::objects<AdminEventType>(d).get("id", Value(event_type_id));
}

// Reads the type row at each call and lets a failure through, unlike the label functions above,
// which answer with a fallback text.
std::string AdminEvent::str(db::Database& d) const {
    return type(d).name + " - " + operation + " (" + db::format_datetime(timestamp) + ")";
}

db::Q AdminEvent::get_roll_off_filter_args(db::DateTime drop_off,
                                           const std::shared_ptr<spdlog::logger>&) {
    // Strictly less than: an event stamped exactly at drop_off stays.
    return db::Q("timestamp__lt", Value(drop_off));
}

const db::ModelMeta& AdminEventComment::meta() {
    static auto m = [] {
        db::ModelBuilder<AdminEventComment> b(APP_LABEL, "AdminEventComment");
        comment::add_comment_base_fields(b);
        // Cascade ties comments to their event, as it does for the history and alert rows below:
        // deleting an event, for instance by roll-off, removes them with it.
        b.foreign_key(&AdminEventComment::event_id, "event", "admin_events.AdminEvent",
                      OnDelete::Cascade, {.related_name = "comments"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AdminEventHistory::meta() {
    static auto m = [] {
        db::ModelBuilder<AdminEventHistory> b(APP_LABEL, "AdminEventHistory");
        b.field(&AdminEventHistory::id, "id", FieldKind::AutoId);
        db::add_history_action_fields(b, "organization.EnterpriseUser");
        b.foreign_key(&AdminEventHistory::event_id, "event", "admin_events.AdminEvent",
                      OnDelete::Cascade, {.related_name = "history"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AdminAlert::meta() {
    static auto m = [] {
        db::ModelBuilder<AdminAlert> b(APP_LABEL, "AdminAlert");
        event::add_alert_base_fields(b);
        b.foreign_key(&AdminAlert::event_id, "event", "admin_events.AdminEvent", OnDelete::Cascade,
                      {.related_name = "alerts"});
        return b.build();
    }();
    return *m;
}

std::string AdminAlert::get_status(db::Database& d) const {
    // first() accepts that the event may be gone and the alert then reads as unacknowledged,
    // whereas str() below uses get(), which throws in that case.
    auto e = db::objects<AdminEvent>(d).filter("id", Value(event_id)).first();
    return e && e->acktime ? "Acknowledged" : "Unacknowledged";
}

std::string AdminAlert::str(db::Database& d) const {
    auto e = db::objects<AdminEvent>(d).get("id", Value(event_id));
    return "Alert: " + e.type(d).name;
}

// The results are dropped on purpose: each call is made to run the one-time build, which for
// AdminEvent also registers the roll-off hooks.
void register_models() {
    RecordType::meta();
    AdminEventType::meta();
    AdminEvent::meta();
    AdminEventComment::meta();
    AdminEventHistory::meta();
    AdminAlert::meta();
    AdminEventListPreferences::meta();
    AdminAlertListPreferences::meta();
}

// Can be run repeatedly. Entries are matched by name, so a new number, description or category
// updates the row in place, while a renamed entry creates a second row and leaves the old one,
// since nothing is deleted here.
std::pair<int, int> run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                                     db::Database& d) {
    int created = 0, updated = 0;
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS) {
        auto row =
            db::objects<AdminEventType>(d).filter("name", Value(std::string(t.name))).first();
        // Starting from the stored row keeps its id, so the save changes that row; a fresh record
        // has id 0 and becomes a new one.
        AdminEventType r = row ? *row : AdminEventType{};
        r.name = std::string(t.name);
        r.event_type_id = t.event_type_id;
        r.description = std::string(t.description);
        r.category = std::string(t.category);
        db::save(r, {}, d);
        // "updated" counts rows that already existed, whether or not a value changed.
        ++(row ? updated : created);
    }
    if (logger)
        logger->info("AdminEventType seed complete: {} created, {} updated", created, updated);
    // Has to follow the loop, because the sequence is moved to the highest id present.
    set_sequences(d);
    return {created, updated};
}

void set_sequences(db::Database& d) {
    // PostgreSQL does not advance a sequence when rows are written with explicit identifiers, so a
    // later insert could draw a number already in use.
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(AdminEventType::meta(), d);
}

}  // namespace kestrane::admin_events
