/*
 * Stores administrative events and carries out the actions of matching rules: alerts, e-mails and
 * batch e-mails. create_event finds the type and its rules, writes nothing when there are none,
 * and otherwise saves the event and passes it with those rules to simple_rules_action, which runs
 * the actions and marks it processed. create_events does this for many sources with fewer
 * statements and falls back to single events when a bulk action fails. Event types and rules are
 * cached, each cache under its own mutex. Bad arguments throw, while failures in rule lookups and
 * actions are logged.
 */
#include "admin_events/service.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "admin_events/capture.hpp"
#include "admin_events/types.hpp"
#include "event/models.hpp"
#include "framework/mailer/templates.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"
#include "zqemail/models.hpp"

namespace kestrane::admin_events {

using db::Value;

// The keys are lower-case fragments, not exact names: _has_rule_relevant_changes searches for them
// inside the lower-cased model name. "camera" therefore also covers a model called CameraGroup,
// and a name that holds two fragments has the fields of both ignored. A key with an upper-case
// letter would never match.
const std::map<std::string, std::set<std::string>> MODEL_SPECIFIC_IRRELEVANT_FIELDS{
    {"user",
     {"password", "login_count", "last_login_ip", "password_hash", "ldap_last_sync",
      "failed_login_attempts"}},
    {"server",
     {"uptime_stats", "network_stats", "performance_data", "statistics_updated",
      "performance_metrics"}},
    {"camera",
     {"motion_stats", "storage_stats", "analytics_stats", "bandwidth_stats", "recording_stats",
      "frame_rate_current"}},
    {"rule",
     {"last_triggered", "execution_stats", "evaluation_count", "last_execution_time",
      "performance_metrics", "average_execution_time"}},
    {"setting",
     {"ui_theme", "tooltip_enabled", "dashboard_layout", "display_timezone", "results_per_page",
      "sort_preferences", "column_visibility", "log_rotation_size", "display_preferences",
      "language_preference", "ui_refresh_interval", "temporary_cache_size",
      "date_format_preference", "notification_sound_enabled"}},
};

namespace {

double wall_seconds() {
    using namespace std::chrono;
    // Seconds since the system clock's epoch. expire_rule_cache relies on this scale: a refresh
    // time of 0 lies decades in the past.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads a context member leniently: one that is missing, null or of another type counts as not
// given. A user passed as the text "12" is thus ignored and not converted.
std::optional<std::int64_t> int_member(const nlohmann::ordered_json& ctx, const char* key) {
    auto it = ctx.find(key);
    if (it == ctx.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}
std::optional<std::string> text_member(const nlohmann::ordered_json& ctx, const char* key) {
    auto it = ctx.find(key);
    if (it == ctx.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Value of a field (by name or column) of the source, when it has one.
std::optional<Value> field_value(const db::ModelMeta& m, const void* obj, const std::string& n) {
    const auto* f = m.field(n);
    // An empty result means the record type has no such field, while a null Value means the field
    // exists and is unset. The callers test for both.
    if (!f) return std::nullopt;
    return f->get(obj);
}

// Finds the group an event belongs to by trying, in this order, the source's own group, its
// owner's group and its server's group. An owner without a group does not end the search.
// group_contexts_of must keep the same order, or single and bulk events of one source would get
// different receivers.
std::optional<std::int64_t> group_context_of(const db::ModelMeta& m, const void* obj,
                                             db::Database& d) {
    if (auto v = field_value(m, obj, "group_id"); v && !db::is_null(*v))
        return db::value_to_int(*v);
    if (auto v = field_value(m, obj, "owner_id"); v && !db::is_null(*v)) {
        auto owner = db::objects<organization::EnterpriseUser>(d).filter("id", *v).first();
        if (owner && owner->group_id) return owner->group_id;
    }
    if (auto v = field_value(m, obj, "server_id"); v && !db::is_null(*v)) {
        auto s = db::objects<server::Server>(d).filter("id", *v).first();
        // The server's group is a plain number here, so 0 means "no group", whereas a user's group
        // is an optional.
        if (s && s->group_id) return s->group_id;
    }
    spdlog::debug("Could not determine group context for {} (ID: {})", m.model_name,
                  db::record_id(m, obj));
    return std::nullopt;
}

// group_context_of for many sources of one kind: the owners and the recorders they name are
// read with one statement each, not one per source.
std::vector<std::optional<std::int64_t>> group_contexts_of(const db::ModelMeta& m,
                                                           const std::vector<const void*>& sources,
                                                           db::Database& d) {
    // out[i] belongs to sources[i] throughout, and an entry left empty means that no group was
    // found. The passes below only narrow down the indexes still to be resolved. For example, a
    // source with group 4 is settled at once, one whose owner is in group 2 gets 2, and one whose
    // owner has no group moves on to its server.
    std::vector<std::optional<std::int64_t>> out(sources.size());
    auto linked = [&](const char* name, std::size_t i) -> std::optional<std::int64_t> {
        auto v = field_value(m, sources[i], name);
        if (!v || db::is_null(*v)) return std::nullopt;
        return db::value_to_int(*v);
    };
    std::vector<std::size_t> pending;
    std::set<std::int64_t> owner_ids;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // A group of its own settles a source without any query, so its owner and server are not
        // collected.
        if (auto g = linked("group_id", i)) {
            out[i] = g;
            continue;
        }
        pending.push_back(i);
        if (auto o = linked("owner_id", i)) owner_ids.insert(*o);
    }
    std::map<std::int64_t, std::int64_t> owner_groups;
    // Skipped when there are no owners, which saves a statement with an empty id list.
    if (!owner_ids.empty()) {
        std::vector<Value> ids(owner_ids.begin(), owner_ids.end());
        for (auto& u : db::objects<organization::EnterpriseUser>(d).filter("id__in", ids).all())
            if (u.group_id) owner_groups.emplace(u.id, *u.group_id);
    }
    std::vector<std::size_t> left;
    std::set<std::int64_t> server_ids;
    for (auto i : pending) {
        // A missing owner and an owner without a group look the same here, since neither is in
        // owner_groups. Both cases go on to the server, as in group_context_of.
        if (auto o = linked("owner_id", i))
            if (auto it = owner_groups.find(*o); it != owner_groups.end()) {
                out[i] = it->second;
                continue;
            }
        left.push_back(i);
        if (auto s = linked("server_id", i)) server_ids.insert(*s);
    }
    std::map<std::int64_t, std::int64_t> server_groups;
    // Only the servers of sources still unresolved were collected, so this statement is left out
    // when the groups and owners settled everything.
    if (!server_ids.empty()) {
        std::vector<Value> ids(server_ids.begin(), server_ids.end());
        for (auto& s : db::objects<server::Server>(d).filter("id__in", ids).all())
            if (s.group_id) server_groups.emplace(s.id, s.group_id);
    }
    for (auto i : left) {
        if (auto s = linked("server_id", i))
            if (auto it = server_groups.find(*s); it != server_groups.end()) {
                out[i] = it->second;
                continue;
            }
        spdlog::debug("Could not determine group context for {} (ID: {})", m.model_name,
                      db::record_id(m, sources[i]));
    }
    return out;
}

// Picks the first attribute in priority order that has visible text and returns it trimmed.
// Relations are passed over, since their value is a key and not a readable name. The result is
// empty when no attribute qualifies.
std::string source_label_of(const db::ModelMeta& m, const void* obj) {
    for (const auto& name : _SOURCE_LABEL_ATTR_PRIORITY) {
        const auto* f = m.field(name);
        if (!f || f->is_relation()) continue;
        try {
            // An attribute that cannot be turned into text is treated like a blank one: the
            // exception is swallowed and the next candidate tried.
            std::string text = value_text(*f, f->get(obj));
            auto b = text.find_first_not_of(" \t\r\n");
            if (b == std::string::npos) continue;
            text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
            return text;
        } catch (const std::exception&) {
        }
    }
    return "";
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n, bool* cut = nullptr) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls before a lead byte and never
    // splits a character. With n = 2, the four bytes of "aéb" give "aé", which is three bytes, and
    // *cut becomes true. Text of n characters or fewer comes back whole.
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count == n) break;
        ++count;
    }
    if (cut) *cut = i < s.size();
    return s.substr(0, i);
}
// Counts the bytes that start a character, the same rule first_chars uses. The two must agree,
// since fit_event_details tests the length with one and cuts with the other.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

const char* action_type_name(std::int64_t id) {
    return id == 1 ? "SendEmail" : id == 2 ? "Alert" : "Unknown";
}

}  // namespace

long long ADMIN_EVENTS_RULES_CACHE_SECONDS() {
    // The environment is read once, at the first call; changing the variable later has no effect
    // on the running process. Unset or empty gives 0, and a service built with 0 or less queries
    // the rules at each lookup.
    static const long long v = [] {
        const char* e = std::getenv("_KN_ADMIN_EVENTS_RULES_CACHE_SECONDS");
        if (!e || !*e) return 0LL;
        char* end = nullptr;
        long long n = std::strtoll(e, &end, 10);
        // The whole text must be a number: "60" gives 60, while "60s" stops at the "s", is logged
        // and counts as 0.
        if (*end != '\0') {
            spdlog::warn("_KN_ADMIN_EVENTS_RULES_CACHE_SECONDS is not a whole number: {}", e);
            return 0LL;
        }
        return n;
    }();
    return v;
}

std::string fit_event_details(const std::string& summary) {
    // The limit counts characters, not bytes. Longer text keeps one character less than the limit
    // and gets an ellipsis, so the result has exactly the maximum length.
    if (char_count(summary) <= _EMAIL_EVENT_DETAILS_MAX_LEN) return summary;
    return first_chars(summary, _EMAIL_EVENT_DETAILS_MAX_LEN - 1) + "\u2026";
}

std::pair<db::DateTime, db::DateTime> admin_batch_bucket(db::DateTime t) {
    using namespace std::chrono;
    const auto interval = minutes(_ADMIN_BATCH_INTERVAL_MINUTES);
    const auto start = floor<minutes>(t);
    // Buckets are aligned to the epoch and not to the first event, so events at different moments
    // of one interval get identical bounds. With a 15-minute interval, for example, 10:37:42 is
    // floored to 10:37, loses the remainder of 7 minutes and gives 10:30 to 10:45. A time of
    // exactly 10:45 starts the next bucket.
    const auto since_epoch = start.time_since_epoch();
    const auto aligned =
        db::DateTime(duration_cast<microseconds>(since_epoch - since_epoch % interval));
    return {aligned, aligned + duration_cast<microseconds>(interval)};
}

AdminEventService::AdminEventService(long long cache_seconds) : cache_seconds_(cache_seconds) {}

AdminEventService& AdminEventService::instance() {
    static AdminEventService s;
    return s;
}

void AdminEventService::invalidate_event_type_cache() {
    std::lock_guard<std::mutex> lk(types_m_);
    // Both the map and the flag are reset under the lock, so the next event_type call loads the
    // whole table again.
    types_.clear();
    types_loaded_ = false;
}

std::optional<AdminEventType> AdminEventService::event_type(const std::string& name,
                                                            db::Database& d) {
    // The lock is held during the load, so threads arriving together cause one query and the
    // others wait for its result.
    std::lock_guard<std::mutex> lk(types_m_);
    if (!types_loaded_) {
        // Loaded into a local map first: when the query throws, types_ and types_loaded_ stay as
        // they were and the next call tries again.
        std::map<std::string, AdminEventType> loaded;
        for (auto& t : db::objects<AdminEventType>(d).all()) loaded.emplace(t.name, t);
        types_ = std::move(loaded);
        types_loaded_ = true;
        spdlog::debug("AdminEventType cache seeded with {} entries", types_.size());
    }
    auto it = types_.find(name);
    // A miss is not looked up in the database. A type added after the load stays unknown until
    // invalidate_event_type_cache is called.
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

void AdminEventService::expire_rule_cache() {
    std::lock_guard<std::mutex> lk(rules_m_);
    // Only the age is reset and the map is kept, so rules_for can still fall back on it when the
    // rebuild fails.
    rules_refreshed_ = 0;
}

// Builds the whole map from event type to rules with one statement each for rules, conditions,
// actions and receivers, joined in memory. Each entry carries a complete copy of the rule's
// actions, so a lookup needs no further query.
std::map<std::int64_t, std::vector<RuleEntry>> AdminEventService::build_rule_map(db::Database& d) {
    std::map<std::int64_t, std::vector<RuleEntry>> out;
    // Rules with a removal date are left out, as in query_rules. The two forms of lookup must
    // apply the same conditions, or switching the cache on would change which rules fire.
    auto rules = db::objects<rules::Rule>(d).filter("removalDate__isnull", Value(true)).all();
    if (rules.empty()) return out;
    std::vector<Value> rule_ids;
    for (auto& r : rules) rule_ids.emplace_back(r.id);
    auto conditions =
        db::objects<rules::EventCondition>(d).filter("rule__in", rule_ids).order_by({"id"}).all();
    auto actions =
        db::objects<rules::Action>(d).filter("rule__in", rule_ids).order_by({"id"}).all();
    std::vector<Value> action_ids;
    for (auto& a : actions) action_ids.emplace_back(a.id);
    std::map<std::int64_t, std::vector<std::int64_t>> users;
    if (!action_ids.empty())
        for (auto& l : db::objects<rules::ActionUserSlug>(d)
                           .filter("action__in", action_ids)
                           .order_by({"id"})
                           .all())
            users[l.action_id].push_back(l.user_slug_id);
    std::map<std::int64_t, std::vector<ActionEntry>> by_rule;
    for (auto& a : actions) {
        ActionEntry e;
        e.id = a.id;
        e.actionType_id = a.actionType_id;
        e.actionType_name = action_type_name(a.actionType_id);
        e.batch = a.batch;
        // An action without receivers gets an empty list here and stays in the map, which matches
        // the LEFT JOIN of query_rules.
        e.user_ids = users[a.id];
        by_rule[a.rule_id].push_back(std::move(e));
    }
    // A rule stands once per type identifier, however often its conditions name it: the
    // uncached lookup finds it once too.
    std::map<std::int64_t, std::set<std::int64_t>> named;
    for (auto& r : rules) {
        for (auto& c : conditions) {
            if (c.rule_id != r.id) continue;
            for (auto id : c.eventType_id_list()) {
                if (!is_admin_event_type_id(id)) continue;
                // insert reports whether the pair is new. If rule 5 has the conditions "101,102"
                // and "102", the second 102 is dropped here; otherwise the actions of rule 5 would
                // run twice for that type.
                if (!named[id].insert(r.id).second) continue;
                auto it = by_rule.find(r.id);
                // A rule without actions has nothing to run and is left out. A type named only by
                // such rules then counts as having no rules, and create_event stores no event for
                // it.
                if (it == by_rule.end() || it->second.empty()) continue;
                out[id].push_back({r.id, std::to_string(r.id), it->second});
            }
        }
    }
    for (auto& [id, list] : out)
        std::sort(list.begin(), list.end(),
                  [](const RuleEntry& a, const RuleEntry& b) { return a.rule_id < b.rule_id; });
    spdlog::debug("Refreshed admin events rule actions cache for {} event types", out.size());
    return out;
}

// Finds the rules of one type with a single statement and folds its flat rows, one per action and
// receiver, back into rules, actions and user lists.
std::vector<RuleEntry> AdminEventService::query_rules(std::int64_t event_type_id, db::Database& d) {
    const auto& q = d.dialect();
    // eventType_id holds a comma-separated list of ids, so plain equality would miss lists of
    // several. The id has to match a whole element: 12 is found in "3,12" but not in "112" or
    // "120".
    const std::string col = "c." + q.quote("eventType_id");
    std::string match;
    Value pattern;
    const std::string id = std::to_string(event_type_id);
    switch (d.engine()) {
        case db::Engine::PostgreSQL:
            match = col + " ~ :p1";
            pattern = Value("(^|,)" + id + "(,|$)");
            break;
        case db::Engine::MySQL:
            match = col + " REGEXP :p1";
            pattern = Value("(^|,)" + id + "(,|$)");
            break;
        default:
            // No regular expressions in the engine: the list wrapped in commas holds
            // ",<id>," exactly when one element is the identifier.
            match = "(',' || " + col + " || ',') LIKE :p1";
            pattern = Value("%," + id + ",%");
    }
    // EXISTS keeps a rule with two matching conditions from doubling its rows. The LEFT JOIN keeps
    // an action without receivers, as one row with a null user. Ordering by action id puts the
    // rows of one action side by side, which the loop below depends on.
    const std::string sql =
        "SELECT a." + q.quote("id") + ", a." + q.quote("rule_id") + ", a." +
        q.quote("actionType_id") + ", a." + q.quote("batch") + ", u." + q.quote("user_slug_id") +
        " FROM " + q.quote(rules::Action::meta().table) + " a JOIN " +
        q.quote(rules::Rule::meta().table) + " r ON r." + q.quote("id") + " = a." +
        q.quote("rule_id") + " LEFT JOIN " + q.quote(rules::ActionUserSlug::meta().table) +
        " u ON u." + q.quote("action_id") + " = a." + q.quote("id") + " WHERE r." +
        q.quote("removalDate") + " IS NULL AND EXISTS (SELECT 1 FROM " +
        q.quote(rules::EventCondition::meta().table) + " c WHERE c." + q.quote("rule_id") +
        " = r." + q.quote("id") + " AND " + match + ") ORDER BY a." + q.quote("id") + ", u." +
        q.quote("id");
    std::vector<RuleEntry> out;
    for (auto& row : d.query(sql, {pattern})) {
        const auto action_id = db::value_to_int(row[0]);
        const auto rule_id = db::value_to_int(row[1]);
        // Searched anew for each row, because push_back may move the vector's elements and an
        // address kept from an earlier row could then be stale.
        RuleEntry* entry = nullptr;
        for (auto& e : out)
            if (e.rule_id == rule_id) entry = &e;
        if (!entry) {
            out.push_back({rule_id, std::to_string(rule_id), {}});
            entry = &out.back();
        }
        // Comparing with the last action is enough because of the ORDER BY: a new id starts a new
        // action, and the same id only adds another receiver.
        if (entry->actions.empty() || entry->actions.back().id != action_id) {
            ActionEntry a;
            a.id = action_id;
            a.actionType_id = db::value_to_int(row[2]);
            a.actionType_name = action_type_name(a.actionType_id);
            a.batch = db::value_to_bool(row[3]);
            entry->actions.push_back(std::move(a));
        }
        // Null here comes from the LEFT JOIN and means that the action has no receivers.
        if (!db::is_null(row[4]))
            entry->actions.back().user_ids.push_back(db::value_to_int(row[4]));
    }
    return out;
}

// Does not pass failures on: a lookup that fails is logged and answered with an empty list or with
// the previous map. For create_event an empty list means that no event is stored.
std::vector<RuleEntry> AdminEventService::rules_for(std::int64_t event_type_id, db::Database& d) {
    try {
        // Without a cache the query runs at each lookup. Its savepoint keeps a failed statement
        // from blocking the caller's transaction, which PostgreSQL would otherwise refuse to
        // continue.
        if (cache_seconds_ <= 0) {
            try {
                return within_savepoint(d, [&] { return query_rules(event_type_id, d); });
            } catch (const std::exception& e) {
                spdlog::error("Error querying rule actions directly for event_type_id {}: {}",
                              event_type_id, e.what());
                return {};
            }
        }
        const double now = wall_seconds();
        std::shared_ptr<const std::map<std::int64_t, std::vector<RuleEntry>>> current;
        {
            std::lock_guard<std::mutex> lk(rules_m_);
            // The shared_ptr is copied under the lock and read after it is released. The map is
            // const, so a reader can go on with it while another thread puts a new one in place.
            if (rules_ && now - rules_refreshed_ < static_cast<double>(cache_seconds_))
                current = rules_;
        }
        if (!current) {
            spdlog::debug("Refreshing admin events rule actions cache");
            try {
                // Built without holding the lock, so a slow database does not hold up lookups that
                // can use the current map. The price is that two threads may build at the same
                // time, in which case the later assignment stays.
                auto built = std::make_shared<const std::map<std::int64_t, std::vector<RuleEntry>>>(
                    within_savepoint(d, [&] { return build_rule_map(d); }));
                std::lock_guard<std::mutex> lk(rules_m_);
                rules_ = built;
                // The age counts from the time taken before the build, so the time spent building
                // is part of the cache period.
                rules_refreshed_ = now;
                current = built;
            } catch (const std::exception& e) {
                // The previous map stays in use, and the next lookup tries again.
                spdlog::error("Error refreshing admin events rule actions cache: {}", e.what());
                std::lock_guard<std::mutex> lk(rules_m_);
                current = rules_;
            }
            // Reached without a map only when the very first build failed.
            if (!current) return {};
        } else {
            spdlog::debug("Using cached rule actions for event_type_id {}", event_type_id);
        }
        auto it = current->find(event_type_id);
        return it == current->end() ? std::vector<RuleEntry>{} : it->second;
    } catch (const std::exception& e) {
        spdlog::error("Error getting cached rule actions for event_type_id {}: {}", event_type_id,
                      e.what());
        return {};
    }
}

// Tells whether an event would trigger something, using the same lookup as create_event. An error
// while reading the type is logged and answered with false.
bool AdminEventService::has_rules_for_event(const AdminEvent& event, db::Database& d) {
    try {
        auto type = event.type(d);
        return !rules_for(type.event_type_id, d).empty();
    } catch (const std::exception& e) {
        spdlog::error("Error checking rules for AdminEvent {}: {}", event.id, e.what());
        return false;
    }
}

std::optional<AdminEvent> AdminEventService::create_event(
    const std::string& event_type, const db::ModelMeta& m, const void* source,
    const std::string& operation, const nlohmann::ordered_json& context, db::Database& d) {
    // Unusable arguments throw before anything is read or written, whereas the absence of rules is
    // a normal outcome, reported as an empty optional.
    if (event_type.empty()) throw AdminEventServiceError("event_type must be a non-empty string");
    if (!source) throw AdminEventServiceError("source_instance must be a record instance");
    if (operation.empty()) throw AdminEventServiceError("operation must be a non-empty string");
    // Anything but an object is replaced by an empty one, so the member lookups below need no
    // further check.
    const nlohmann::ordered_json ctx =
        context.is_object() ? context : nlohmann::ordered_json::object();
    auto type = this->event_type(event_type, d);
    if (!type) throw AdminEventServiceError("Unknown event type: " + event_type);
    // Looked up before the insert, so that an event nobody has a rule for costs no row. The same
    // list is passed on at the end, so the event is processed with exactly the rules that
    // justified storing it.
    auto rules = rules_for(type->event_type_id, d);
    if (rules.empty()) {
        spdlog::debug("Skipping AdminEvent creation for {} {} \u2014 no rules configured",
                      event_type, operation);
        return std::nullopt;
    }
    AdminEvent e;
    e.event_type_id = type->id;
    // Kind and id together identify the source, and source_links uses the event to load that
    // record again later.
    e.source_model_id = RecordType::get_for_model(m, d).id;
    e.source_id = db::record_id(m, source);
    if (auto g = group_context_of(m, source, d)) e.group_context = std::to_string(*g);
    e.operation = upper(operation);
    e.user_id = int_member(ctx, "user");
    e.hostname = text_member(ctx, "hostname");
    e.host_ip = text_member(ctx, "host_ip");
    if (auto it = ctx.find("key_changes"); it != ctx.end() && !it->is_null()) e.key_changes = *it;
    // A user changing their own password outside a logged-in request is the actor; never on a
    // deletion, whose event must not refer to the row being removed.
    if (!e.user_id && e.operation != "DELETE" &&
        m.key() == organization::EnterpriseUser::meta().key() && e.key_changes &&
        e.key_changes->is_object() && e.key_changes->contains("password"))
        e.user_id = e.source_id;
    // A label given in the context takes precedence, and only an empty one is replaced by the
    // source's own. The cut to 255 counts characters, so the stored bytes can be more.
    std::string label = text_member(ctx, "source_label").value_or("");
    if (label.empty()) label = source_label_of(m, source);
    e.source_label = first_chars(label, 255);
    e.timestamp = db::now();
    // The event must be saved before its rules run, because the alerts refer to its id.
    db::save(e, {}, d);
    std::string by = "system";
    if (e.user_id)
        if (auto u = db::objects<organization::EnterpriseUser>(d)
                         .filter("id", Value(*e.user_id))
                         .first())
            by = u->username;
    spdlog::info("Created administrative event: {} {} for {} (ID: {}) by user {}", event_type,
                 operation, m.model_name, e.source_id, by);
    // The outcome of the rules is written to the row by an update query and not to e, so the
    // returned object still shows the state from before processing.
    simple_rules_action(e, &rules, d);
    return e;
}

std::vector<std::int64_t> AdminEventService::target_users(const AdminEvent& event,
                                                          const ActionEntry& action,
                                                          db::Database& d) {
    // Returning early avoids a query with an empty id list.
    if (action.user_ids.empty()) return {};
    std::vector<Value> ids(action.user_ids.begin(), action.user_ids.end());
    // Only live, active users, and with a group context only those whose group holds it.
    auto users = db::objects<organization::EnterpriseUser>(d)
                     .filter("id__in", ids)
                     .filter("removalDate__isnull", Value(true))
                     .filter("is_active", Value(true))
                     .all();
    // With a group context whose group no longer exists, context_group stays empty and nobody
    // receives anything. An event without a context goes to all the live, active users of the
    // action.
    std::optional<organization::EnterpriseGroup> context_group;
    if (event.group_context) {
        // group_context is the decimal text written by create_event. Text that does not start with
        // a number makes std::stoll throw, which leaves this method.
        context_group = db::objects<organization::EnterpriseGroup>(d)
                            .filter("id", Value(std::stoll(*event.group_context)))
                            .first();
    }
    std::map<std::int64_t, organization::EnterpriseGroup> groups;
    if (context_group) {
        std::vector<Value> group_ids;
        for (auto& u : users)
            if (u.group_id) group_ids.emplace_back(*u.group_id);
        if (!group_ids.empty())
            for (auto& g :
                 db::objects<organization::EnterpriseGroup>(d).filter("id__in", group_ids).all())
                groups.emplace(g.id, g);
    }
    std::vector<std::int64_t> out;
    // Walks the action's list and not the query result, so the receivers keep the configured
    // order, and an id listed twice is returned twice.
    for (auto id : action.user_ids) {
        for (auto& u : users) {
            if (u.id != id) continue;
            if (event.group_context) {
                // The break leaves only the search among users: this id is passed over and the
                // next one is tried. A user without a group cannot match a group context.
                if (!context_group || !u.group_id) break;
                auto g = groups.find(*u.group_id);
                if (g == groups.end() || !g->second.contains(*context_group)) break;
            }
            out.push_back(id);
            break;
        }
    }
    return out;
}

namespace {

// Server and camera of the event's source as stored now; both null when the source is gone.
struct SourceLinks {
    std::optional<std::int64_t> server, camera;
};
// The fields an e-mail row of either kind (EventEmail, EventBatchEmail) takes from its rule's
// action, its receiver and the event.
template <class Row>
Row email_row(std::int64_t rule_id, const ActionEntry& action, std::int64_t user,
              const SourceLinks& links, std::int64_t event_type_id, const AdminEvent& event) {
    Row r;
    r.rule_id = rule_id;
    r.emailServer_id = action.emailServer_id;
    r.toUser_id = user;
    r.template_id = action.template_id;
    r.server_id = links.server;
    r.camera_id = links.camera;
    r.eventType_id = static_cast<std::int32_t>(event_type_id);
    r.loggedForOpen = true;
    r.count = 1;
    // key_changes keeps its members in insertion order, while the row uses plain nlohmann::json,
    // which sorts its keys. Going through text converts one type into the other, so the members
    // end up in alphabetical order.
    if (event.key_changes) r.key_changes = nlohmann::json::parse(event.key_changes->dump());
    return r;
}
SourceLinks source_links(const AdminEvent& event, db::Database& d) {
    SourceLinks out;
    // Loads the source again instead of using the caller's object, because the e-mail paths get
    // only the event. A source type without a server_id or camera_id field leaves that link empty.
    auto src = event.source_object(d);
    if (!src) return out;
    if (auto v = field_value(*src->meta, src->record.get(), "server_id"); v && !db::is_null(*v))
        out.server = db::value_to_int(*v);
    if (auto v = field_value(*src->meta, src->record.get(), "camera_id"); v && !db::is_null(*v))
        out.camera = db::value_to_int(*v);
    return out;
}

}  // namespace

void AdminEventService::create_alerts(const AdminEvent& event, std::int64_t rule_id,
                                      const ActionEntry& action, db::Database& d) {
    if (action.user_ids.empty()) {
        spdlog::debug("No target users for Alert action in rule {} for AdminEvent {}", rule_id,
                      event.id);
        return;
    }
    for (auto user : target_users(event, action, d)) {
        try {
            AdminAlert a;
            a.user_id = user;
            a.event_id = event.id;
            // One savepoint per receiver: a failed alert is rolled back alone, and the remaining
            // users still get theirs.
            within_savepoint(d, [&] { event::save_alert(a, d); });
            spdlog::info("Created AdminAlert for AdminEvent {}, user {}", event.id, user);
        } catch (const std::exception& e) {
            spdlog::error("Failed to create AdminAlert for AdminEvent {}, user {}: {}", event.id,
                          user, e.what());
        }
    }
}

void AdminEventService::queue_batch_emails(const AdminEvent& event, std::int64_t rule_id,
                                           const ActionEntry& action, db::Database& d,
                                           const char* origin) {
    try {
        const auto links = source_links(event, d);
        const auto type = event.type(d);
        // Taken once before the loop, so that the rows of one event share a window even if the
        // clock crosses a boundary meanwhile. The window follows the current time and not the
        // event's timestamp.
        const auto [start, end] = admin_batch_bucket(db::now());
        for (auto user : target_users(event, action, d)) {
            try {
                auto b = email_row<zqemail::EventBatchEmail>(rule_id, action, user, links,
                                                             type.event_type_id, event);
                b.batchStartTime = start;
                b.batchEndTime = end;
                b.importer_id = 0;
                within_savepoint(d, [&] { db::save(b, {}, d); });
                spdlog::info("Created EventBatchEmail for AdminEvent {} to user {} ({} {})",
                             event.id, user, origin, rule_id);
            } catch (const std::exception& e) {
                spdlog::error(
                    "Failed to create EventBatchEmail for AdminEvent {}, user {} ({} {}): {}",
                    event.id, user, origin, rule_id, e.what());
            }
        }
    } catch (const std::exception& e) {
        // origin affects only the wording of the log. It is turned into a std::string so that the
        // text is compared and not the pointer.
        spdlog::error("Error sending {}AdminEvent batch email for event {}: {}",
                      std::string(origin) == "cached rule" ? "cached " : "", event.id, e.what());
    }
}

void AdminEventService::queue_emails(const AdminEvent& event, std::int64_t rule_id,
                                     const ActionEntry& action, db::Database& d,
                                     const char* origin) {
    try {
        // Checked once before the loop, so a missing template gives one error per event and not
        // one failed insert per receiver.
        if (!db::objects<framework::mailer::EmailTemplate>(d)
                 .filter("id", Value(action.template_id))
                 .exists()) {
            spdlog::error("EmailTemplate {} not found for AdminEvent {}", action.template_id,
                          event.id);
            return;
        }
        const auto links = source_links(event, d);
        const auto type = event.type(d);
        // The summary does not depend on the receiver, so it is composed and shortened once for
        // all of them.
        const std::string details = fit_event_details(event.composed_summary(d));
        for (auto user : target_users(event, action, d)) {
            try {
                auto m = email_row<zqemail::EventEmail>(rule_id, action, user, links,
                                                        type.event_type_id, event);
                m.eventReceivedTime = event.timestamp;
                m.eventDetails = details;
                within_savepoint(d, [&] { db::save(m, {}, d); });
                spdlog::info("Created EventEmail {} for AdminEvent {} to user {} ({} {})", m.id,
                             event.id, user, origin, rule_id);
            } catch (const std::exception& e) {
                spdlog::error("Failed to create EventEmail for AdminEvent {}, user {} ({} {}): {}",
                              event.id, user, origin, rule_id, e.what());
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("Error sending {}AdminEvent email for event {}: {}",
                      std::string(origin) == "cached rule" ? "cached " : "", event.id, e.what());
    }
}

void AdminEventService::run_action(const AdminEvent& event, std::int64_t rule_id,
                                   const ActionEntry& action, db::Database& d, const char* origin) {
    // The batch flag matters only for e-mail: an alert action with batch set still creates alerts
    // at once. Unknown types are logged and skipped, so they do not stop the other actions of the
    // rule.
    if (action.actionType_id == rules::ALERT_ACTION_TYPE_ID) {
        create_alerts(event, rule_id, action, d);
    } else if (action.actionType_id != rules::SEND_EMAIL_ACTION_TYPE_ID) {
        spdlog::debug("Unsupported action type {} for AdminEvent {}", action.actionType_id,
                      event.id);
    } else if (action.batch) {
        queue_batch_emails(event, rule_id, action, d, origin);
    } else {
        queue_emails(event, rule_id, action, d, origin);
    }
}

std::vector<std::int64_t> AdminEventService::_get_rule_target_users(const rules::Action& action,
                                                                    db::Database& d) {
    std::vector<std::int64_t> out;
    for (auto& l : db::objects<rules::ActionUserSlug>(d)
                       .filter("action", Value(action.id))
                       .order_by({"id"})
                       .all())
        out.push_back(l.user_slug_id);
    return out;
}

// Turns a stored action into the entry form the cached lookups use, so that the entry points
// taking rule records share run_action and the queue methods with the cached path.
ActionEntry AdminEventService::entry_of(const rules::Action& action, db::Database& d) {
    ActionEntry e;
    e.id = action.id;
    e.actionType_id = action.actionType_id;
    e.actionType_name = action_type_name(action.actionType_id);
    e.batch = action.batch;
    e.user_ids = _get_rule_target_users(action, d);
    return e;
}

void AdminEventService::_execute_rule_action(const AdminEvent& event, const rules::Rule& rule,
                                             const rules::Action& action, db::Database& d) {
    // Dispatches on the action's type and batch flag through run_action, unlike the two methods
    // below, which go straight to one kind of e-mail and check neither.
    run_action(event, rule.id, entry_of(action, d), d, "rule");
}

void AdminEventService::_send_admin_event_email(const AdminEvent& event, const rules::Rule& rule,
                                                const rules::Action& action, db::Database& d) {
    queue_emails(event, rule.id, entry_of(action, d), d, "rule");
}

void AdminEventService::_send_admin_event_batch_email(const AdminEvent& event,
                                                      const rules::Rule& rule,
                                                      const rules::Action& action,
                                                      db::Database& d) {
    queue_batch_emails(event, rule.id, entry_of(action, d), d, "rule");
}

bool AdminEventService::_has_rule_relevant_changes(const db::ModelMeta& m, const void* record,
                                                   const nlohmann::ordered_json& context) const {
    // When in doubt the answer is true: a new record, a missing field list and an empty one all
    // count as relevant. A wrong true costs a needless lookup, a wrong false would lose an event.
    if (!record || db::record_id(m, record) == 0) return true;
    if (!context.is_object() || !context.contains("changed_fields")) {
        spdlog::debug("No changed fields given for {}: treated as relevant", m.model_name);
        return true;
    }
    const auto& changed = context["changed_fields"];
    if (!changed.is_array() || changed.empty()) return true;
    std::string lower;
    for (char c : m.model_name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::set<std::string> left;
    for (const auto& f : changed) {
        if (!f.is_string()) continue;
        const auto name = f.get<std::string>();
        if (COMMON_IRRELEVANT_FIELDS.count(name)) continue;
        bool ignored = false;
        // All the patterns are tried, so the ignored fields of several fragments add up. If a
        // Camera changes only motion_stats, nothing is left and the result is false; one further
        // field outside the lists makes it true.
        for (const auto& [pattern, fields] : MODEL_SPECIFIC_IRRELEVANT_FIELDS)
            if (lower.find(pattern) != std::string::npos && fields.count(name)) ignored = true;
        if (!ignored) left.insert(name);
    }
    if (left.empty()) {
        spdlog::debug("No rule-relevant changes for {} (ID: {})", m.model_name,
                      db::record_id(m, record));
        return false;
    }
    spdlog::debug("Rule-relevant changes for {} (ID: {}): {}", m.model_name,
                  db::record_id(m, record), fmt::join(left, ", "));
    return true;
}

void AdminEventService::simple_rules_action(const AdminEvent& event,
                                            const std::vector<RuleEntry>* given, db::Database& d) {
    try {
        const auto type = event.type(d);
        std::vector<RuleEntry> looked_up;
        // A null pointer asks for a lookup, while an empty list means the caller has already
        // looked and found nothing. looked_up is declared outside this block because given points
        // to it until the end.
        if (!given) {
            looked_up = rules_for(type.event_type_id, d);
            given = &looked_up;
        }
        // Returns before the update below, so an event without rules is not marked as processed.
        if (given->empty()) {
            spdlog::debug("No cached rules found for AdminEvent {} (type: {})", event.id,
                          type.name);
            return;
        }
        nlohmann::ordered_json triggered = nlohmann::ordered_json::array();
        for (const auto& rule : *given) {
            spdlog::info("Processing rule {} for AdminEvent {} ({})", rule.rule_id, event.id,
                         type.name);
            for (const auto& action : rule.actions) {
                try {
                    // Each action has its own savepoint. When one fails, its rows are rolled back
                    // and the next action of the rule still runs.
                    within_savepoint(
                        d, [&] { run_action(event, rule.rule_id, action, d, "cached rule"); });
                } catch (const std::exception& e) {
                    spdlog::error("Error executing cached action {} for AdminEvent {}: {}",
                                  action.id, event.id, e.what());
                }
            }
            // The rule is listed once its actions have been attempted, even if some failed. Rules
            // 3 and 8 give the text "[3,8]" and a count of 2.
            triggered.push_back(rule.rule_id);
        }
        within_savepoint(d, [&] {
            return db::objects<AdminEvent>(d)
                .filter("id", Value(event.id))
                .update(
                    {{"rules_triggered", Value(triggered.dump())},
                     {"rules_triggered_count", Value(static_cast<std::int64_t>(triggered.size()))},
                     {"processed", Value(true)}});
        });
    } catch (const std::exception& e) {
        spdlog::error("Error processing rules for AdminEvent {}: {}", event.id, e.what());
    }
}

// ---- many events at once ----

namespace {

// Inserts new rows of a kind with one statement per bound-value batch, sending the save
// notifications a save of each would send.
template <class T>
void insert_all(std::vector<T>& rows, db::Database& d) {
    if (rows.empty()) return;
    std::vector<void*> p;
    p.reserve(rows.size());
    for (auto& r : rows) {
        // Sent here by hand, before the insert, so that handlers can still change a row or look at
        // the stored state. p keeps the addresses of the vector's elements, so rows must not grow
        // before the insert is done.
        T::meta().signals.pre_save.send(&r);
        p.push_back(&r);
    }
    db::bulk_insert_records(T::meta(), p, 0, true, d);
}

// Reads the link column named by n, so despite its name it serves camera_id as well as server_id.
// No source, no such field and a null value all give an empty result.
std::optional<std::int64_t> record_server(const std::optional<SourceObject>& src, const char* n) {
    if (!src) return std::nullopt;
    auto v = field_value(*src->meta, src->record.get(), n);
    if (!v || db::is_null(*v)) return std::nullopt;
    return db::value_to_int(*v);
}

}  // namespace

std::vector<AdminEvent> AdminEventService::create_events(
    const std::string& event_type, const db::ModelMeta& m, const std::vector<const void*>& sources,
    const std::string& operation, const nlohmann::ordered_json& context, db::Database& d) {
    if (event_type.empty()) throw AdminEventServiceError("event_type must be a non-empty string");
    // One null source rejects the whole call before anything is written, so the caller never gets
    // events for only some of its sources.
    for (const void* source : sources)
        if (!source) throw AdminEventServiceError("source_instance must be a record instance");
    if (operation.empty()) throw AdminEventServiceError("operation must be a non-empty string");
    // Comes after the argument checks: an empty event type or operation throws even when there are
    // no sources.
    if (sources.empty()) return {};
    const nlohmann::ordered_json ctx =
        context.is_object() ? context : nlohmann::ordered_json::object();
    auto type = this->event_type(event_type, d);
    if (!type) throw AdminEventServiceError("Unknown event type: " + event_type);
    auto rules = rules_for(type->event_type_id, d);
    if (rules.empty()) {
        spdlog::debug("Skipping {} AdminEvent creations for {} {} \u2014 no rules configured",
                      sources.size(), event_type, operation);
        return {};
    }
    const auto source_model = RecordType::get_for_model(m, d).id;
    // groups[i], events[i] and sources[i] belong together, so none of the three may be filtered or
    // reordered on its own.
    const auto groups = group_contexts_of(m, sources, d);
    const auto user = int_member(ctx, "user");
    const auto hostname = text_member(ctx, "hostname");
    const auto host_ip = text_member(ctx, "host_ip");
    std::optional<nlohmann::ordered_json> key_changes;
    if (auto it = ctx.find("key_changes"); it != ctx.end() && !it->is_null()) key_changes = *it;
    const std::string given_label = text_member(ctx, "source_label").value_or("");
    // Depends only on the record kind and the shared changes, so it is worked out once, but each
    // event then takes its own source as the actor.
    const bool own_password = m.key() == organization::EnterpriseUser::meta().key() &&
                              key_changes && key_changes->is_object() &&
                              key_changes->contains("password");
    std::vector<AdminEvent> events(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        AdminEvent& e = events[i];
        e.event_type_id = type->id;
        e.source_model_id = source_model;
        e.source_id = db::record_id(m, sources[i]);
        if (groups[i]) e.group_context = std::to_string(*groups[i]);
        e.operation = upper(operation);
        e.user_id = user;
        e.hostname = hostname;
        e.host_ip = host_ip;
        e.key_changes = key_changes;
        // As create_event: a user changing their own password outside a logged-in request.
        if (!e.user_id && e.operation != "DELETE" && own_password) e.user_id = e.source_id;
        std::string label = given_label.empty() ? source_label_of(m, sources[i]) : given_label;
        e.source_label = first_chars(label, 255);
        e.timestamp = db::now();
    }
    // The inserted ids are needed at once: the rule actions and the final update refer to events
    // by id.
    insert_all(events, d);
    std::map<std::int64_t, std::string> actors;
    for (const auto& e : events) {
        std::string by = "system";
        if (e.user_id) {
            // The events share the context's user, or each has its own after a password change.
            // The map limits this to one query per distinct user, and a user who is not found is
            // logged as "system".
            auto it = actors.find(*e.user_id);
            if (it == actors.end()) {
                auto u = db::objects<organization::EnterpriseUser>(d)
                             .filter("id", Value(*e.user_id))
                             .first();
                it = actors.emplace(*e.user_id, u ? u->username : std::string("system")).first;
            }
            by = it->second;
        }
        spdlog::info("Created administrative event: {} {} for {} (ID: {}) by user {}", event_type,
                     operation, m.model_name, e.source_id, by);
    }
    simple_rules_actions(events, rules, d);
    return events;
}

void AdminEventService::simple_rules_actions(const std::vector<AdminEvent>& events,
                                             const std::vector<RuleEntry>& rules, db::Database& d) {
    // Also lets the rest of the method, including the catch at its end, use events.front().
    if (events.empty()) return;
    try {
        // The type is read from the first event and used for all, so the events must share one
        // type, as those of create_events do.
        const auto type = events.front().type(d);
        if (rules.empty()) {
            for (const auto& e : events)
                spdlog::debug("No cached rules found for AdminEvent {} (type: {})", e.id,
                              type.name);
            return;
        }
        nlohmann::ordered_json triggered = nlohmann::ordered_json::array();
        for (const auto& rule : rules) {
            for (const auto& e : events)
                spdlog::info("Processing rule {} for AdminEvent {} ({})", rule.rule_id, e.id,
                             type.name);
            for (const auto& action : rule.actions) {
                try {
                    // The bulk form is all or nothing: the savepoint removes whatever it wrote, so
                    // that the run per event below does not create rows twice.
                    within_savepoint(d,
                                     [&] { run_action_for_all(events, rule.rule_id, action, d); });
                } catch (const std::exception& e) {
                    // Nothing of the action stays: run it event by event, as the one-by-one form
                    // does, so that one event's failure costs only that event's rows.
                    spdlog::warn(
                        "Cached action {} failed for {} events at once ({}); run per event",
                        action.id, events.size(), e.what());
                    // If the rows of the second of three events cannot be stored, the first and
                    // third still get theirs here, and only the second is logged as failed.
                    for (const auto& event : events) {
                        try {
                            within_savepoint(d, [&] {
                                run_action(event, rule.rule_id, action, d, "cached rule");
                            });
                        } catch (const std::exception& err) {
                            spdlog::error("Error executing cached action {} for AdminEvent {}: {}",
                                          action.id, event.id, err.what());
                        }
                    }
                }
            }
            triggered.push_back(rule.rule_id);
        }
        std::vector<Value> ids;
        ids.reserve(events.size());
        for (const auto& e : events) ids.emplace_back(e.id);
        within_savepoint(d, [&] {
            // One update suits all the events because they were processed with the same list of
            // rules.
            return db::objects<AdminEvent>(d)
                .filter("id__in", ids)
                .update(
                    {{"rules_triggered", Value(triggered.dump())},
                     {"rules_triggered_count", Value(static_cast<std::int64_t>(triggered.size()))},
                     {"processed", Value(true)}});
        });
    } catch (const std::exception& e) {
        spdlog::error("Error processing rules for {} AdminEvents from {}: {}", events.size(),
                      events.front().id, e.what());
    }
}

// run_action for every event: the same rows in the same order (event by event, each event's
// receivers in the action's order), written with one statement per kind of row. Any failure
// propagates (the caller runs the events one by one then).
void AdminEventService::run_action_for_all(const std::vector<AdminEvent>& events,
                                           std::int64_t rule_id, const ActionEntry& action,
                                           db::Database& d) {
    const bool alerts = action.actionType_id == rules::ALERT_ACTION_TYPE_ID;
    if (!alerts && action.actionType_id != rules::SEND_EMAIL_ACTION_TYPE_ID) {
        for (const auto& e : events)
            spdlog::debug("Unsupported action type {} for AdminEvent {}", action.actionType_id,
                          e.id);
        return;
    }
    if (alerts && action.user_ids.empty()) {
        for (const auto& e : events)
            spdlog::debug("No target users for Alert action in rule {} for AdminEvent {}", rule_id,
                          e.id);
        return;
    }
    // The receivers depend on an event only through its group context.
    std::map<std::optional<std::string>, std::vector<std::int64_t>> receivers;
    // Filled on demand, with events that have no group context sharing one entry. For 500 events
    // in two groups, target_users runs twice. Returning a reference is sound because a std::map
    // does not move its values when others are added.
    auto receivers_of = [&](const AdminEvent& e) -> const std::vector<std::int64_t>& {
        auto it = receivers.find(e.group_context);
        if (it == receivers.end())
            it = receivers.emplace(e.group_context, target_users(e, action, d)).first;
        return it->second;
    };
    if (alerts) {
        std::vector<AdminAlert> rows;
        for (const auto& e : events)
            for (auto user : receivers_of(e)) {
                AdminAlert a;
                a.user_id = user;
                a.event_id = e.id;
                rows.push_back(std::move(a));
            }
        // Alert ids come from the AlertID generator and not from the insert itself, so they are
        // drawn together and assigned by position before the rows are written.
        const auto ids = db::insert_generator_rows(event::AlertID::meta(), rows.size(), d);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
        insert_all(rows, d);
        for (const auto& a : rows)
            spdlog::info("Created AdminAlert for AdminEvent {}, user {}", a.event_id, a.user_id);
        return;
    }
    // Only direct e-mails need the template at this point; batch rows are queued without the
    // check, as in queue_batch_emails.
    if (!action.batch && !db::objects<framework::mailer::EmailTemplate>(d)
                              .filter("id", Value(action.template_id))
                              .exists()) {
        for (const auto& e : events)
            spdlog::error("EmailTemplate {} not found for AdminEvent {}", action.template_id, e.id);
        return;
    }
    // The sources as stored now, one statement per record kind.
    std::map<std::int64_t, std::vector<std::int64_t>> by_kind;
    for (const auto& e : events) by_kind[e.source_model_id].push_back(e.source_id);
    std::map<std::pair<std::int64_t, std::int64_t>, SourceObject> stored;
    for (auto& [kind, ids] : by_kind) {
        auto t = RecordType::get_for_id(kind, d);
        const db::ModelMeta* m = t ? t->model_meta() : nullptr;
        // A kind that no longer resolves to a record type is skipped. Its events find nothing in
        // stored and get empty links, as for a deleted source.
        if (!m) continue;
        for (auto& row : db::load_records(*m, ids, d))
            stored.emplace(std::pair{kind, db::record_id(*m, row.get())}, SourceObject{m, row});
    }
    auto links_of = [&](const AdminEvent& e) {
        std::optional<SourceObject> src;
        // The key needs both parts, because ids are unique only within one record kind.
        if (auto it = stored.find({e.source_model_id, e.source_id}); it != stored.end())
            src = it->second;
        return std::pair{record_server(src, "server_id"), record_server(src, "camera_id")};
    };
    const auto type = events.front().type(d);
    if (action.batch) {
        const auto [start, end] = admin_batch_bucket(db::now());
        std::vector<zqemail::EventBatchEmail> rows;
        // of_event[i] names the event of rows[i] for the log lines after the insert, so both
        // vectors must be filled together.
        std::vector<std::int64_t> of_event;
        for (const auto& e : events) {
            const auto [srv, cam] = links_of(e);
            for (auto user : receivers_of(e)) {
                auto b = email_row<zqemail::EventBatchEmail>(rule_id, action, user, {srv, cam},
                                                             type.event_type_id, e);
                b.batchStartTime = start;
                b.batchEndTime = end;
                b.importer_id = 0;
                rows.push_back(std::move(b));
                of_event.push_back(e.id);
            }
        }
        insert_all(rows, d);
        for (std::size_t i = 0; i < rows.size(); ++i)
            spdlog::info("Created EventBatchEmail for AdminEvent {} to user {} (cached rule {})",
                         of_event[i], rows[i].toUser_id.value_or(0), rule_id);
        return;
    }
    // The summary depends on an event's record kind and acting user only beyond its own fields.
    std::map<std::int64_t, std::string> kinds;
    std::map<std::optional<std::int64_t>, std::string> actors;
    std::vector<zqemail::EventEmail> rows;
    std::vector<std::int64_t> of_event;
    for (const auto& e : events) {
        auto k = kinds.find(e.source_model_id);
        if (k == kinds.end()) k = kinds.emplace(e.source_model_id, e.entity_type_label(d)).first;
        auto a = actors.find(e.user_id);
        if (a == actors.end()) a = actors.emplace(e.user_id, e.actor_label(d)).first;
        // Shortened by the same function as in queue_emails, so an event's text does not depend on
        // whether it was handled alone or in bulk.
        const std::string details = fit_event_details(e.composed_summary_of(k->second, a->second));
        const auto [srv, cam] = links_of(e);
        for (auto user : receivers_of(e)) {
            auto m = email_row<zqemail::EventEmail>(rule_id, action, user, {srv, cam},
                                                    type.event_type_id, e);
            m.eventReceivedTime = e.timestamp;
            m.eventDetails = details;
            rows.push_back(std::move(m));
            of_event.push_back(e.id);
        }
    }
    // Logged only after the insert, because the row ids in the messages are not known earlier, and
    // a failed insert must not be reported as created.
    insert_all(rows, d);
    for (std::size_t i = 0; i < rows.size(); ++i)
        spdlog::info("Created EventEmail {} for AdminEvent {} to user {} (cached rule {})",
                     rows[i].id, of_event[i], rows[i].toUser_id.value_or(0), rule_id);
}

}  // namespace kestrane::admin_events
