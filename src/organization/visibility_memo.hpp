// What the visibility memo of this thread answers beside the scopes: whether a group is visible
// to a user, read once per memo (see VisibilityMemo in visibility.hpp).
#pragma once

#include <cstdint>

#include "organization/models.hpp"

namespace kestrane::organization {

// is_object_visible<EnterpriseGroup>, kept in the memo of this thread for the user while it
// lives (and forgotten with the rest of it); without a memo it reads every time.
bool is_group_visible(const EnterpriseUser& user, std::int64_t group_id,
                      db::Database& d = db::Database::get());

// Tells the memo of this thread for the user, if there is one, that the group is visible to the
// user (a look-up within the user's visible groups has just found it).
void note_group_visible(const EnterpriseUser& user, std::int64_t group_id,
                        db::Database& d = db::Database::get());

}  // namespace kestrane::organization
