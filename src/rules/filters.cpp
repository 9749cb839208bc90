/*
 * Lets the rule list's "owner" filter match the slug reached through the owner relation.
 */
#include "rules/filters.hpp"

#include "rules/models.hpp"

namespace kestrane::rules {

framework::rest::FilterOptions RuleFilter() {
    return framework::rest::make_filter_options(
        Rule::meta(), {std::pair<std::string, std::string>{"owner", "owner__slug"}});
}

}  // namespace kestrane::rules
