/*
 * Turns the e-mail notification lists stored on users into rules and then empties those lists.
 * migrate_emails drives the run: for each user it tests both kinds, has create_rule store a rule
 * for a kind with entries, and clears the four lists, all in one transaction. create_rule reads
 * the lists but leaves them filled, so the clearing has to come after it.
 */
#include "rules/legacy_email_settings.hpp"

#include <string>

#include "organization/models.hpp"

namespace kestrane::rules {

using db::Value;
using organization::EnterpriseUser;

namespace {

// Reading and clearing both take the relation name from here, so they act on the same list.
const char* camera_list(LegacyEmailSettingsToRules::Kind kind) {
    return kind == LegacyEmailSettingsToRules::INSTANT ? "cameraEventNotification"
                                                       : "cameraEventBatchNotification";
}
const char* server_list(LegacyEmailSettingsToRules::Kind kind) {
    return kind == LegacyEmailSettingsToRules::INSTANT ? "serverEventNotification"
                                                       : "serverEventBatchNotification";
}

}  // namespace

LegacyEmailSettingsToRules::LegacyEmailSettingsToRules(std::shared_ptr<spdlog::logger> logger,
                                                       db::Database& d)
    : logger_(std::move(logger)), db_(d) {}

std::vector<std::int64_t> LegacyEmailSettingsToRules::get_legacy_event_type_ids(
    const EnterpriseUser& user, Kind kind) {
    auto ids = db::related_ids(user, camera_list(kind), db_);
    for (auto id : db::related_ids(user, server_list(kind), db_)) ids.push_back(id);
    return ids;
}

void LegacyEmailSettingsToRules::delete_legacy_email_settings(const EnterpriseUser& user) {
    for (Kind kind : {INSTANT, BATCH}) {
        db::clear_related(user, camera_list(kind), db_);
        db::clear_related(user, server_list(kind), db_);
    }
}

Rule LegacyEmailSettingsToRules::create_rule(const EnterpriseUser& user, Kind kind) {
    const auto type_ids = get_legacy_event_type_ids(user, kind);
    Rule rule;
    rule.owner_id = user.id;
    // Saved first because the action and the condition below need rule.id; likewise the action is
    // saved before the target that needs action.id.
    db::save(rule, {}, db_);

    Action action;
    action.rule_id = rule.id;
    action.actionType_id = SEND_EMAIL_ACTION_TYPE_ID;
    action.batch = kind == BATCH;
    db::save(action, {}, db_);

    ActionUserSlug target;
    target.action_id = action.id;
    target.user_slug_id = user.id;
    db::save(target, {}, db_);

    std::string ids;
    // One text holds all the types: camera types 3 and 7 with server type 12 give "3,7,12". The
    // comma is added only once the text is non-empty, so none leads.
    for (auto id : type_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    EventCondition condition;
    condition.rule_id = rule.id;
    condition.eventType_id = ids;
    condition.onOpen = true;
    condition.onClose = false;
    db::save(condition, {}, db_);
    return rule;
}

int LegacyEmailSettingsToRules::migrate_emails() {
    // A database older than the action types has no row for the e-mail action yet.
    db::fill_static_data<ActionType>(RuleActionTypes(), logger_, db_);
    int created = 0;
    for (const auto& user : db::objects<EnterpriseUser>(db_).order_by({"id"}).all()) {
        // One transaction per user: a failure leaves the user with its lists and no new rule,
        // so a later run converts it exactly once.
        created += db::atomic(
            [&] {
                // Keeps create_rule from storing a rule whose condition names no event type; an
                // entry in either the camera or the server list of the kind is enough.
                auto has_entries = [&](Kind kind) {
                    return !db::related_ids(user, camera_list(kind), db_).empty() ||
                           !db::related_ids(user, server_list(kind), db_).empty();
                };
                int made = 0;
                for (Kind kind : {INSTANT, BATCH})
                    if (has_entries(kind)) {
                        create_rule(user, kind);
                        ++made;
                    }
                // Must follow the loop, which still reads the lists. Once they are empty, a second
                // run finds no entries for this user and creates no further rule.
                delete_legacy_email_settings(user);
                if (made && logger_)
                    logger_->info("converted the e-mail notification lists of user {} into {} "
                                  "rule(s)",
                                  user.username, made);
                return made;
            },
            db_);
    }
    return created;
}

void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    LegacyEmailSettingsToRules(logger, d).migrate_emails();
}

}  // namespace kestrane::rules
