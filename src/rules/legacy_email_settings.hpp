// The conversion of the users' old e-mail notification lists into rules. An older release kept
// four lists of event types on each user (camera and server types, e-mailed at once or in
// batches); each user's lists become at most two e-mail rules and the lists are emptied.
//
// One conversion at a time per database: it reads and writes on the calling thread's
// connection. A database error ends the run and propagates to the caller; the user being
// converted then stays as it was (each user is converted in one transaction), users converted
// before stay converted, and a later run picks up the rest.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rules/models.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::rules {

class LegacyEmailSettingsToRules {
  public:
    // Which pair of lists a rule comes from.
    enum Kind { INSTANT, BATCH };

    explicit LegacyEmailSettingsToRules(std::shared_ptr<spdlog::logger> logger = {},
                                        db::Database& d = db::Database::get());
    LegacyEmailSettingsToRules(const LegacyEmailSettingsToRules&) = delete;
    LegacyEmailSettingsToRules& operator=(const LegacyEmailSettingsToRules&) = delete;

    // Seeds the action types, then converts every user, removed users included: an instant rule
    // when either instant list has entries, a batch rule when either batch list has, then the
    // four lists are emptied. Returns the number of rules created.
    int migrate_emails();
    // Creates one e-mail rule for the user's lists of that kind: the rule, its e-mail action
    // (batch for BATCH) with the user as only target, and one condition on the listed types for
    // openings only. Each row is saved through the data layer (its model signals fire).
    Rule create_rule(const organization::EnterpriseUser& user, Kind kind);
    // The ids of the user's camera list of that kind followed by those of its server list.
    std::vector<std::int64_t> get_legacy_event_type_ids(const organization::EnterpriseUser& user,
                                                        Kind kind);
    // Empties all four lists of the user.
    void delete_legacy_email_settings(const organization::EnterpriseUser& user);

  private:
    std::shared_ptr<spdlog::logger> logger_;
    db::Database& db_;
};

// The e-mail clean-up of the maintenance tool's "clean" command: migrate_emails of a new
// converter.
void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d = db::Database::get());

}  // namespace kestrane::rules
