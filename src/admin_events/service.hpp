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
#include <stdexcept>
#include <string>
#include <vector>

#include "admin_events/models.hpp"

namespace kestrane::admin_events {

constexpr std::size_t _EMAIL_EVENT_DETAILS_MAX_LEN = 128;
constexpr int _ADMIN_BATCH_INTERVAL_MINUTES = 5;
// Attributes tried, in order, for a source's label.
inline const std::vector<std::string> _SOURCE_LABEL_ATTR_PRIORITY{
    "name", "username", "displayName", "display_name", "title", "slug"};
// The rule cache's period in seconds from _KN_ADMIN_EVENTS_RULES_CACHE_SECONDS, read once per
// process (0, the default, or anything that is not a whole number: no cache).
long long ADMIN_EVENTS_RULES_CACHE_SECONDS();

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
    // Runs the rules' actions for a stored event and marks it.
    void simple_rules_action(const AdminEvent& event, const std::vector<RuleEntry>* rules = nullptr,
                             db::Database& d = db::Database::get());
    bool has_rules_for_event(const AdminEvent& event, db::Database& d = db::Database::get());
    void invalidate_event_type_cache();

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
    void run_action(const AdminEvent& event, const RuleEntry& rule, const ActionEntry& action,
                    db::Database& d);
    std::vector<std::int64_t> target_users(const AdminEvent& event, const ActionEntry& action,
                                           db::Database& d);

    const long long cache_seconds_;
    std::mutex types_m_;
    bool types_loaded_ = false;
    std::map<std::string, AdminEventType> types_;
    std::mutex rules_m_;
    std::shared_ptr<const std::map<std::int64_t, std::vector<RuleEntry>>> rules_;
    double rules_refreshed_ = 0;  // wall-clock seconds; 0: never
    // Server and camera of the source, kept from create_event for the e-mail rows.
    struct SourceLinks {
        std::optional<std::int64_t> server, camera;
    };
    static thread_local SourceLinks links_;
};

}  // namespace kestrane::admin_events
