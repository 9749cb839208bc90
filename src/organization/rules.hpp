// The organization's change rules, stated once for its pages and its API: who may change which
// group, user or grant, with the texts both show.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "organization/models.hpp"

namespace kestrane::organization {

inline constexpr const char* kNoRight = "You do not have permission to change the organization.";
inline constexpr const char* kOutsideParent = "Select a parent group from your part of the tree.";
inline constexpr const char* kOutsideGroup = "Select a group from your part of the tree.";

// The fields a group change stores (its tree position moves only through move_group).
extern const std::vector<std::string> kGroupFields;

// Whether the acting user may change this group: it lies in his tree, and it is not his own
// group unless he is the root administrator (so nobody widens his own reach).
bool may_change_group(const EnterpriseUser& actor, const EnterpriseGroup& group);

// A refusal as (field, text).
using Refusal = std::optional<std::pair<std::string, std::string>>;

// Why `actor` may not store user `target` as it stands (its group outside the actor's tree, or
// the actor taking away his own administrator rights or moving himself); nothing when he may.
Refusal user_change_refusal(const EnterpriseUser& actor, const EnterpriseUser& target);

// Why `actor` may not store the role grant `m` (group outside his tree, user outside it or
// removed, role not assignable in the group); nothing when he may.
Refusal grant_refusal(const EnterpriseUser& actor, const Membership& m);

}  // namespace kestrane::organization
