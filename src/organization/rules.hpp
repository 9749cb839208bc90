// The organization's change rules, stated once for its pages and its API: who may add, change
// and remove groups, users, roles and role grants, the checks across their fields, how the tree
// stores and removes a group, and the texts both show.
#pragma once

#include "framework/policy/record_rules.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace policy = framework::policy;

inline constexpr const char* kNoRight = "You do not have permission to change the organization.";

// Whether the acting user may change this group: it lies in his tree, and it is not his own
// group unless he is the root administrator (so nobody widens his own reach).
bool may_change_group(const EnterpriseUser& actor, const EnterpriseGroup& group);

// The rules of each record, followed by its pages and its viewset alike. Groups enter the tree
// below their parent and move only within the acting user's part; removing one that still has
// users is refused as a conflict.
const policy::RecordRules<EnterpriseGroup>& group_rules();
const policy::RecordRules<EnterpriseUser>& user_rules();
const policy::RecordRules<UserRole>& role_rules();
const policy::RecordRules<Membership>& membership_rules();

}  // namespace kestrane::organization
