// Building the decision tree from the stored rules: reading the live rules with their
// conditions and actions, expanding "starts or stops with duration" conditions into their two
// duration conditions, and merging one tree per condition into one tree.
//
// Nothing here keeps state between calls. Reads run on the calling thread's connection of the
// given database; database errors propagate.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "rules/models.hpp"
#include "rules/tree_builder.hpp"

namespace kestrane::rules {

// A rule as the builder takes it: its conditions (stored order), its actions (stored order)
// and the allowed children of the servers its tree is built for.
struct BuildableRule {
    std::int64_t id = 0;
    std::vector<ConditionLevels> conditions;
    ActionList actions;
    std::shared_ptr<const AllowedChildrenCache> allowed_children_cache;
};

// Raised by saving a condition that the expansion made.
class SaveNotAllowedError : public std::runtime_error {
  public:
    SaveNotAllowedError() : std::runtime_error("Save is not allowed.") {}
};

// A condition read afresh from the store and turned into one of the two duration conditions.
// It cannot be saved: it exists only to be built into a tree.
class ReadOnlyEventCondition {
  public:
    // Reads the condition `id` and converts it to the duration type named `target`. Raises
    // std::invalid_argument with "Seconds '<value>' must be an integer greater than 0." when the
    // stored duration is missing or not above 0, "Event condition type name '<name>' could not
    // be resolved." when no type row has that name, and "Target duration condition type
    // '<name>' is not supported." for a target other than the two duration types;
    // db::DoesNotExist when the condition row is gone.
    ReadOnlyEventCondition(std::int64_t id, const std::string& target,
                           db::Database& d = db::Database::get());

    const EventCondition& record() const { return record_; }
    const std::string& condition_type_name() const { return type_name_; }
    // What the builder reads of it (its links read from the store too).
    const ConditionLevels& levels() const { return levels_; }

    // Always raises SaveNotAllowedError; the stored row is left as it is.
    [[noreturn]] void save() const;

  private:
    EventCondition record_;
    std::string type_name_;
    ConditionLevels levels_;
};

// The conditions a stored condition stands for: for "starts or stops with duration" the two
// read-only duration conditions ("lasts for at least", then "lasted for at least"), for every
// other type the condition itself. Raises the errors of ReadOnlyEventCondition.
std::vector<ConditionLevels> expand_condition(const ConditionLevels& condition,
                                              db::Database& d = db::Database::get());

// What the builder reads of a stored condition, its links read with one query each.
ConditionLevels condition_levels(const EventCondition& condition,
                                 db::Database& d = db::Database::get());

// The live rules in ascending id order, each with its conditions and actions (one query for
// the conditions of all live rules, one for their actions, one per link table) and the given
// allowed-children cache.
std::vector<BuildableRule> load_live_rules(std::shared_ptr<const AllowedChildrenCache> cache,
                                           db::Database& d = db::Database::get());
// The same from rows read already: the live rules (ascending id), the conditions and the actions
// of live rules (ascending id); reads the condition type names and one query per link table.
std::vector<BuildableRule> assemble_live_rules(const std::vector<Rule>& live,
                                               const std::vector<EventCondition>& conditions,
                                               const std::vector<Action>& actions,
                                               std::shared_ptr<const AllowedChildrenCache> cache,
                                               db::Database& d = db::Database::get());

// The tree of one rule: the trees of its conditions (after expansion) merged in stored order.
// No rule, or a rule without actions, gives the empty tree. A condition that cannot be built
// (a duration too large to encode, an expansion error) is left out with a warning on the
// "Rules" logger naming the rule and the condition; the other conditions still count.
// `position` is the rule's place in the build, which orders the entries of every leaf.
NodePtr createTreeForRule(const BuildableRule* rule,
                          const ConditionTreeFunction& build = ConditionTreeFunction{},
                          db::Database& d = db::Database::get(), std::size_t position = 0);

// The trees of the rules merged; no rules give the empty tree. Every leaf lists its entries in
// the order of the rules in `rules` (a rule's own entries in the order its conditions met).
// `build` is
// the function making one condition's tree: empty means create_tree_from_top_down, pass
// create_tree_for_camera_and_server_only for the camera/server-only tree.
NodePtr BuildRuleProcessorTree(const std::vector<BuildableRule>* rules,
                               const ConditionTreeFunction& build = ConditionTreeFunction{},
                               db::Database& d = db::Database::get());
inline NodePtr BuildRuleProcessorTree(const std::vector<BuildableRule>& rules,
                                      const ConditionTreeFunction& build = ConditionTreeFunction{},
                                      db::Database& d = db::Database::get()) {
    return BuildRuleProcessorTree(&rules, build, d);
}

// The trees merged neighbour with neighbour, round after round (the same tree as merging them
// one after another when their entries' rule places ascend with their order).
NodePtr merge_in_pairs(std::vector<NodePtr> trees);

// The two condition tree functions as values for BuildRuleProcessorTree.
ConditionTreeFunction default_condition_tree();
ConditionTreeFunction camera_and_server_only_condition_tree();

}  // namespace kestrane::rules
