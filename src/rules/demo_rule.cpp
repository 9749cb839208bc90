/*
 * Finds the group and its future owner, looks for a live rule already joining the two, and only
 * when there is none writes a linked set of rows inside one transaction. Each row carries the id
 * of a row saved before it, so the order of the saves matters. The installer command wraps this
 * function, makes sure a default database exists first, and turns the result into a message and an
 * exit value.
 */
#include "rules/demo_rule.hpp"

#include "installer/commands.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/demo_recorders.hpp"

namespace kestrane::rules {

namespace {

using db::Value;

}  // namespace

std::optional<std::int64_t> ensure_demo_alert_rule(db::Database& d) {
    auto group = db::objects<organization::EnterpriseGroup>(d)
                     .filter("name", Value(std::string(server::DEMO_RECORDER_GROUP)))
                     .first();
    if (!group) return std::nullopt;
    std::optional<organization::EnterpriseUser> owner;
    for (auto& u : db::objects<organization::EnterpriseUser>(d)
                       .filter("is_superuser", Value(true))
                       .filter("is_active", Value(true))
                       .order_by({"id"})
                       .all())
        if (u.is_root_admin(d)) {
            owner = std::move(u);
            break;
        }
    if (!owner) return std::nullopt;
    // The match looks only at group, owner and a null removalDate. A rule with another condition
    // type or action therefore also counts, and stops a new one from being made.
    auto watching = db::objects<EventConditionGroup>(d)
                        .filter("group", Value(group->id))
                        .filter("eventcondition__rule__owner", Value(owner->id))
                        .filter("eventcondition__rule__removalDate__isnull", Value(true))
                        .first();
    if (watching)
        return db::objects<EventCondition>(d).get("id", Value(watching->eventcondition_id)).rule_id;

    // commit() comes after all five saves, so an exception from any of them leaves this block
    // without committing a half-linked rule.
    db::Atomic atomic(d);
    Rule rule;
    rule.owner_id = owner->id;
    // The save has to come first because the condition and the action both read rule.id.
    db::save(rule, {}, d);
    EventCondition condition;
    condition.rule_id = rule.id;
    condition.condition_type_id = EventConditionType::by_name(STARTS, d).id;
    condition.onOpen = true;
    db::save(condition, {}, d);
    EventConditionGroup link;
    link.eventcondition_id = condition.id;
    link.group_id = group->id;
    db::save(link, {}, d);
    Action action;
    action.rule_id = rule.id;
    action.actionType_id = ALERT_ACTION_TYPE_ID;
    db::save(action, {}, d);
    ActionUserSlug target;
    target.action_id = action.id;
    target.user_slug_id = owner->id;
    db::save(target, {}, d);
    atomic.commit();
    return rule.id;
}

void register_demo_alert_rule_command(
    std::function<std::shared_ptr<db::Database>()> open_database) {
    if (installer::has_command("add_demo_alert_rule")) return;
    installer::register_command(
        "add_demo_alert_rule", [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            std::ostream& out = *u.out;
            // This must precede the call below, whose default argument runs Database::get() at
            // that moment. An existing default is kept.
            if (open_database && !db::Database::default_database())
                db::Database::set_default(open_database());
            const auto id = ensure_demo_alert_rule();
            if (!id) {
                out << "No alert rule for the group '" << server::DEMO_RECORDER_GROUP
                    << "': the group or a root administrator is missing\n";
                return 1;
            }
            out << "Alerts on every event of the group '" << server::DEMO_RECORDER_GROUP
                << "' go to the dashboard (rule " << *id << ")\n";
            return std::nullopt;
        });
}

}  // namespace kestrane::rules
