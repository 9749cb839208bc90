// The filter of the rule list.
#pragma once

#include "framework/rest/filters.hpp"

namespace kestrane::rules {

// "owner": the slug of the owning user.
framework::rest::FilterOptions RuleFilter();

}  // namespace kestrane::rules
