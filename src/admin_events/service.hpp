// AdminEventService: stores an administrative event only when a live rule names its type, and
// fans it out to the rules' alert and e-mail actions.
//
// One object per process (instance()), shared by all threads. The type cache is filled once;
// the rule cache is built aside and swapped in under a lock, so no reader sees a half-built
// map. Every row is written in the caller's database transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin_events/models.hpp"
#include "rules/models.hpp"

namespace kestrane::admin_events {

constexpr std::size_t _EMAIL_EVENT_DETAILS_MAX_LEN = 128;
constexpr int _ADMIN_BATCH_INTERVAL_MINUTES = 5;
// Attributes tried, in order, for a source's label.
inline const std::vector<std::string> _SOURCE_LABEL_ATTR_PRIORITY{
    "name", "username", "displayName", "display_name", "title", "slug"};
// The rule cache's period in seconds from _KN_ADMIN_EVENTS_RULES_CACHE_SECONDS, read once per
// process (0, the default, or anything that is not a whole number: no cache).
long long ADMIN_EVENTS_RULES_CACHE_SECONDS();

// Field names that do not count as a change worth a rule, per record kind: a set applies to
// every record type whose lower-case name contains its pattern ("user" to EnterpriseUser,
// "server" to Server and EmailServer, "setting" to Settings).
extern const std::map<std::string, std::set<std::string>> MODEL_SPECIFIC_IRRELEVANT_FIELDS;

class AdminEventServiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ActionEntry {
    std::int64_t id = 0;
    std::int64_t actionType_id = 0;
    std::string actionType_name;
    std::int64_t emailServer_id = 1;
    std::int64_t template_id = 1;
    std::vector<std::int64_t> user_ids;
    bool batch = false;
};
struct RuleEntry {
    std::int64_t rule_id = 0;
    std::string rule_name;
    std::vector<ActionEntry> actions;
    bool operator==(const RuleEntry& o) const {
        if (rule_id != o.rule_id || actions.size() != o.actions.size()) return false;
        for (std::size_t i = 0; i < actions.size(); ++i)
            if (actions[i].id != o.actions[i].id || actions[i].user_ids != o.actions[i].user_ids ||
                actions[i].batch != o.actions[i].batch ||
                actions[i].actionType_id != o.actions[i].actionType_id)
                return false;
        return true;
    }
};

// "…"-cut of a summary to the details column (128 characters in all).
std::string fit_event_details(const std::string& summary);
// The 5-minute bucket that holds `t`: (start, start + 5 minutes).
std::pair<db::DateTime, db::DateTime> admin_batch_bucket(db::DateTime t);

class AdminEventService {
  public:
    // cache_seconds <= 0: no rule cache.
    explicit AdminEventService(long long cache_seconds = ADMIN_EVENTS_RULES_CACHE_SECONDS());
    // The process's service.
    static AdminEventService& instance();

    // Stores and fans out the event; nothing (and nothing written) when no rule listens.
    // Throws AdminEventServiceError for an empty type or operation, a missing source or an
    // unknown type; database failures of the insert propagate.
    std::optional<AdminEvent> create_event(const std::string& event_type, const db::ModelMeta& m,
                                           const void* source, const std::string& operation,
                                           const nlohmann::ordered_json& event_context = nullptr,
                                           db::Database& d = db::Database::get());
    // The bulk form of create_event: one event per source (all of the record kind `m`, one
    // context for all), stored and fanned out exactly as create_event would one by one, in the
    // sources' order, with the statements of a few of them for up to a thousand sources. Nothing
    // (and nothing written) when no rule listens. Throws as create_event does, for any null
    // source; database failures propagate and leave nothing written when the caller runs it in
    // a savepoint.
    std::vector<AdminEvent> create_events(const std::string& event_type, const db::ModelMeta& m,
                                          const std::vector<const void*>& sources,
                                          const std::string& operation,
                                          const nlohmann::ordered_json& event_context = nullptr,
                                          db::Database& d = db::Database::get());
    // Runs the rules' actions for stored events of one type and marks them, as
    // simple_rules_action does for each; an action that fails as a whole is run again event by
    // event, so that each event's rows are what the one-by-one form leaves.
    void simple_rules_actions(const std::vector<AdminEvent>& events,
                              const std::vector<RuleEntry>& rules,
                              db::Database& d = db::Database::get());
    // Runs the rules' actions for a stored event and marks it.
    void simple_rules_action(const AdminEvent& event, const std::vector<RuleEntry>* rules = nullptr,
                             db::Database& d = db::Database::get());
    bool has_rules_for_event(const AdminEvent& event, db::Database& d = db::Database::get());
    void invalidate_event_type_cache();

    // Whether a change of `record` may interest a rule: true for a record without an identifier,
    // for a context without "changed_fields" or with an empty one, and when a changed field is
    // left after removing COMMON_IRRELEVANT_FIELDS and the record kind's
    // MODEL_SPECIFIC_IRRELEVANT_FIELDS; false otherwise. Reads nothing; never fails.
    bool _has_rule_relevant_changes(const db::ModelMeta& m, const void* record,
                                    const nlohmann::ordered_json& event_context) const;

    // The record-based forms of the actions, for callers holding the rule and action records
    // rather than rule entries; they behave as the fan-out does (same rows, same safe choice of
    // receivers) and log under "rule" rather than "cached rule". A failure to read the action's
    // users propagates; any later failure is logged (that of one receiver, and the next one is
    // served). _execute_rule_action runs one action of any type: e-mails, batched or not, or
    // alerts.
    void _execute_rule_action(const AdminEvent& event, const rules::Rule& rule,
                              const rules::Action& action, db::Database& d = db::Database::get());
    void _send_admin_event_email(const AdminEvent& event, const rules::Rule& rule,
                                 const rules::Action& action,
                                 db::Database& d = db::Database::get());
    void _send_admin_event_batch_email(const AdminEvent& event, const rules::Rule& rule,
                                       const rules::Action& action,
                                       db::Database& d = db::Database::get());
    // The action's target users in link order, as listed on the action.
    std::vector<std::int64_t> _get_rule_target_users(const rules::Action& action,
                                                     db::Database& d = db::Database::get());

    // The rule entries for a type identifier (cached or not, as configured); empty on failure.
    std::vector<RuleEntry> rules_for(std::int64_t event_type_id,
                                     db::Database& d = db::Database::get());
    // The uncached lookup: one query matching the identifier as a whole list element.
    std::vector<RuleEntry> query_rules(std::int64_t event_type_id, db::Database& d);
    // The map a cache refresh builds (each rule once per type identifier).
    std::map<std::int64_t, std::vector<RuleEntry>> build_rule_map(db::Database& d);
    // Makes the next cached lookup refresh.
    void expire_rule_cache();

  private:
    std::optional<AdminEventType> event_type(const std::string& name, db::Database& d);
    void run_action(const AdminEvent& event, std::int64_t rule_id, const ActionEntry& action,
                    db::Database& d, const char* origin);
    void create_alerts(const AdminEvent& event, std::int64_t rule_id, const ActionEntry& action,
                       db::Database& d);
    void queue_emails(const AdminEvent& event, std::int64_t rule_id, const ActionEntry& action,
                      db::Database& d, const char* origin);
    void queue_batch_emails(const AdminEvent& event, std::int64_t rule_id,
                            const ActionEntry& action, db::Database& d, const char* origin);
    ActionEntry entry_of(const rules::Action& action, db::Database& d);
    void run_action_for_all(const std::vector<AdminEvent>& events, std::int64_t rule_id,
                            const ActionEntry& action, db::Database& d);
    std::vector<std::int64_t> target_users(const AdminEvent& event, const ActionEntry& action,
                                           db::Database& d);

    const long long cache_seconds_;
    std::mutex types_m_;
    bool types_loaded_ = false;
    std::map<std::string, AdminEventType> types_;
    std::mutex rules_m_;
    std::shared_ptr<const std::map<std::int64_t, std::vector<RuleEntry>>> rules_;
    double rules_refreshed_ = 0;  // wall-clock seconds; 0: never
};

}  // namespace kestrane::admin_events
