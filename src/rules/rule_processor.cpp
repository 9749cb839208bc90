/*
 * Turns stored rules into one decision tree in two stages. The first reads live rules, conditions,
 * actions and links in bulk and joins them in memory by id, so that this stage needs no query per
 * rule. The second builds a tree per condition, merges these into a tree per rule and then merges
 * the rules' trees in pairs. A rule's index in the input vector travels along as its position,
 * which keeps leaf entries in rule order whatever the shape of the merging.
 */
#include "rules/rule_processor.hpp"

#include <fmt/format.h>

#include <map>

#include "framework/db/query.hpp"
#include "rules/duration_keys.hpp"

namespace kestrane::rules {

using db::Value;

namespace {

// A type id without a row makes get raise db::DoesNotExist, which createTreeForRule turns into a
// left-out condition.
std::string type_name_of(std::int64_t type_id, db::Database& d) {
    return db::QuerySet<EventConditionType>(d).get("id", Value(type_id)).name;
}

// Copies what the condition row itself holds. The group, server and camera lists stay empty for
// the caller to fill: condition_levels does so per condition, assemble_live_rules in bulk through
// add_links.
ConditionLevels levels_without_links(const EventCondition& c, std::string type_name) {
    ConditionLevels l;
    l.id = c.id;
    l.eventType_id_list = c.eventType_id_list();
    l.onOpen = c.onOpen;
    l.onClose = c.onClose;
    l.condition_type = std::move(type_name);
    if (c.duration_in_seconds) l.duration_in_seconds = *c.duration_in_seconds;
    return l;
}

}  // namespace

// ---- expansion ----

ReadOnlyEventCondition::ReadOnlyEventCondition(std::int64_t id, const std::string& target,
                                               db::Database& d)
    : record_(db::QuerySet<EventCondition>(d).get("id", Value(id))) {
    // The stored duration is checked before the target name is looked up, so a missing duration is
    // reported as 'null' even when the target is wrong as well.
    if (!record_.duration_in_seconds || *record_.duration_in_seconds <= 0)
        throw std::invalid_argument(fmt::format(
            "Seconds '{}' must be an integer greater than 0.",
            record_.duration_in_seconds ? std::to_string(*record_.duration_in_seconds) : "null"));
    auto found = db::QuerySet<EventConditionType>(d).filter("name", Value(target)).first();
    if (!found)
        throw std::invalid_argument(
            fmt::format("Event condition type name '{}' could not be resolved.", target));
    if (found->name != LASTS_FOR_AT_LEAST && found->name != LASTED_FOR_AT_LEAST)
        throw std::invalid_argument(
            fmt::format("Target duration condition type '{}' is not supported.", found->name));
    // Changes the record in memory, not the row, and does so before condition_levels runs, because
    // that call takes the type name from condition_type_id.
    record_.condition_type_id = found->id;
    type_name_ = found->name;
    levels_ = condition_levels(record_, d);
    levels_.condition_type = type_name_;
}

void ReadOnlyEventCondition::save() const {
    throw SaveNotAllowedError();
}

std::vector<ConditionLevels> expand_condition(const ConditionLevels& condition, db::Database& d) {
    // Other types come back as given, with the links the bulk read put there and without a query.
    if (condition.condition_type != STARTS_OR_STOPS_WITH_DURATION) return {condition};
    return {ReadOnlyEventCondition(condition.id, LASTS_FOR_AT_LEAST, d).levels(),
            ReadOnlyEventCondition(condition.id, LASTED_FOR_AT_LEAST, d).levels()};
}

ConditionLevels condition_levels(const EventCondition& c, db::Database& d) {
    ConditionLevels l = levels_without_links(c, type_name_of(c.condition_type_id, d));
    l.group_id_list = c.group_id_list(d);
    l.server_id_list = c.server_id_list(d);
    l.camera_id_list = c.camera_id_list(d);
    return l;
}

// ---- reading the live rules ----

namespace {

// Fills one link list of the conditions in by_id from a single query over its link table. Ordering
// by row id makes the ids land in link order, and a link whose condition was not loaded is
// skipped.
template <class Link>
void add_links(db::Database& d, std::int64_t Link::*member,
               std::vector<std::int64_t> ConditionLevels::*list,
               std::map<std::int64_t, ConditionLevels*>& by_id) {
    auto rows = db::QuerySet<Link>(d)
                    .filter("eventcondition__rule__removalDate__isnull", true)
                    .order_by({"id"})
                    .all();
    for (const auto& row : rows) {
        auto it = by_id.find(row.eventcondition_id);
        if (it != by_id.end()) (it->second->*list).push_back(row.*member);
    }
}

// Gives every action its target users in link order, read with one query, so that a walk's
// entries need no query per event.
void add_action_targets(db::Database& d, std::vector<BuildableRule>& rules) {
    // Indexing creates the entry, so an action without links still gets an empty list assigned
    // below.
    std::map<std::int64_t, std::vector<std::int64_t>> targets;
    for (const auto& r : rules)
        for (const auto& a : r.actions) targets[a->id];
    if (targets.empty()) return;
    for (const auto& l : db::QuerySet<ActionUserSlug>(d)
                             .filter("action__rule__removalDate__isnull", true)
                             .order_by({"id"})
                             .all()) {
        auto t = targets.find(l.action_id);
        if (t != targets.end()) t->second.push_back(l.user_slug_id);
    }
    for (auto& r : rules)
        for (auto& a : r.actions) {
            // The targets are set on a copy that then replaces the pointer in the list; the Action
            // it pointed to before stays unchanged.
            auto with_targets = std::make_shared<Action>(*a);
            with_targets->prefetched_user_slug_ids = targets[a->id];
            a = std::move(with_targets);
        }
}

}  // namespace

std::vector<BuildableRule> load_live_rules(std::shared_ptr<const AllowedChildrenCache> cache,
                                           db::Database& d) {
    auto live = db::QuerySet<Rule>(d).live().order_by({"id"}).all();
    if (live.empty()) return {};
    auto conditions = db::QuerySet<EventCondition>(d)
                          .filter("rule__removalDate__isnull", true)
                          .order_by({"id"})
                          .all();
    auto actions =
        db::QuerySet<Action>(d).filter("rule__removalDate__isnull", true).order_by({"id"}).all();
    return assemble_live_rules(live, conditions, actions, std::move(cache), d);
}

std::vector<BuildableRule> assemble_live_rules(const std::vector<Rule>& live,
                                               const std::vector<EventCondition>& conditions,
                                               const std::vector<Action>& actions,
                                               std::shared_ptr<const AllowedChildrenCache> cache,
                                               db::Database& d) {
    std::vector<BuildableRule> rules;
    // Maps a rule id to its place in the vector. A place stays valid while push_back moves the
    // elements, which a pointer would not.
    std::map<std::int64_t, std::size_t> index;
    for (const auto& r : live) {
        index[r.id] = rules.size();
        rules.push_back(BuildableRule{r.id, {}, {}, cache});
    }
    if (rules.empty()) return rules;

    std::map<std::int64_t, std::string> type_names;
    for (const auto& t : db::QuerySet<EventConditionType>(d).all()) type_names[t.id] = t.name;

    for (const auto& c : conditions) {
        auto it = index.find(c.rule_id);
        if (it == index.end()) continue;  // a rule removed between the reads
        // A type id missing from the table gives an empty name here instead of the error that
        // type_name_of would raise.
        auto name = type_names.find(c.condition_type_id);
        rules[it->second].conditions.push_back(
            levels_without_links(c, name == type_names.end() ? std::string() : name->second));
    }
    for (const auto& a : actions) {
        auto it = index.find(a.rule_id);
        if (it != index.end()) rules[it->second].actions.push_back(std::make_shared<Action>(a));
    }

    // Pointers into the condition vectors are taken only now that nothing more is appended to
    // them; an earlier push_back could have moved the elements.
    std::map<std::int64_t, ConditionLevels*> by_id;
    for (auto& r : rules)
        for (auto& c : r.conditions) by_id[c.id] = &c;
    add_links<EventConditionGroup>(d, &EventConditionGroup::group_id,
                                   &ConditionLevels::group_id_list, by_id);
    add_links<EventConditionServer>(d, &EventConditionServer::server_id,
                                    &ConditionLevels::server_id_list, by_id);
    add_links<EventConditionCamera>(d, &EventConditionCamera::camera_id,
                                    &ConditionLevels::camera_id_list, by_id);
    add_action_targets(d, rules);
    return rules;
}

// ---- building ----

ConditionTreeFunction default_condition_tree() {
    return [](const ConditionLevels& c, const ActionList& a, const AllowedChildrenCache* cache) {
        return RuleTreeBuilder::create_tree_from_top_down(c, a, cache);
    };
}

ConditionTreeFunction camera_and_server_only_condition_tree() {
    return [](const ConditionLevels& c, const ActionList& a, const AllowedChildrenCache* cache) {
        return RuleTreeBuilder::create_tree_for_camera_and_server_only(c, a, cache);
    };
}

NodePtr createTreeForRule(const BuildableRule* rule, const ConditionTreeFunction& build,
                          db::Database& d, std::size_t position) {
    NodePtr tree = empty_tree();
    if (!rule || rule->actions.empty()) return tree;
    // The conditional produces a temporary, which the const reference keeps alive until the
    // function returns.
    const ConditionTreeFunction& fn = build ? build : default_condition_tree();
    const AllowedChildrenCache* cache = rule->allowed_children_cache.get();
    for (const auto& condition : rule->conditions) {
        // One condition that cannot be built must not keep every other rule from working: it is
        // left out and the build goes on. Other database failures end the build, so that the
        // caller keeps its previous tree.
        try {
            // The expanded halves are merged into a tree of their own first. If the second half
            // throws, the first has not reached the rule's tree, so a condition counts in full or
            // not at all.
            NodePtr condition_tree = empty_tree();
            for (auto& expanded : expand_condition(condition, d)) {
                expanded.rule_position = position;
                condition_tree = Merge(condition_tree, fn(expanded, rule->actions, cache));
            }
            tree = Merge(tree, condition_tree);
        } catch (const db::DoesNotExist& e) {
            rules_logger()->warn("Condition {} of rule {} is left out of the rule tree: {}",
                                 condition.id, rule->id, e.what());
        } catch (const std::invalid_argument& e) {
            rules_logger()->warn("Condition {} of rule {} is left out of the rule tree: {}",
                                 condition.id, rule->id, e.what());
        }
    }
    return tree;
}

NodePtr BuildRuleProcessorTree(const std::vector<BuildableRule>* rules,
                               const ConditionTreeFunction& build, db::Database& d) {
    if (!rules || rules->empty()) return empty_tree();
    std::vector<NodePtr> trees;
    trees.reserve(rules->size());
    // The index becomes the rule's position, so the order of the input vector decides the order of
    // the leaf entries.
    for (std::size_t i = 0; i < rules->size(); ++i)
        trees.push_back(createTreeForRule(&(*rules)[i], build, d, i));
    return merge_in_pairs(std::move(trees));
}

NodePtr merge_in_pairs(std::vector<NodePtr> trees) {
    // Neighbours are merged pairwise, round after round: every round touches each node of the
    // result at most once, where merging one tree after another into a growing result touches
    // the growing result again and again. The leaves' order by rule place makes both shapes
    // give the same tree.
    if (trees.empty()) return empty_tree();
    // With five trees A to E the rounds give AB, CD, E, then ABCD, E, then ABCDE. Merging
    // neighbours, and carrying an odd last tree over at the end, keeps the rules' order intact.
    while (trees.size() > 1) {
        std::vector<NodePtr> next;
        next.reserve((trees.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < trees.size(); i += 2)
            next.push_back(Merge(trees[i], trees[i + 1]));
        if (trees.size() % 2) next.push_back(trees.back());
        trees = std::move(next);
    }
    return trees.front();
}

}  // namespace kestrane::rules
