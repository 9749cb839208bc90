// Nested-set operations on the enterprise group tree. Every operation runs in one transaction and
// keeps lft/rght/level/tree_id consistent for the whole tree; on PostgreSQL the tree's root row
// is locked first so that concurrent writers of one tree take turns.
//
// Safe to call from several threads (each uses its own connection).
#pragma once

#include <stdexcept>

#include "organization/models.hpp"

namespace kestrane::organization {

// A tree operation that would break the tree (a group moved below itself, the root deleted or
// moved, an unknown parent).
class TreeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Stores a new group as the last child of `parent_id` (a new tree's root when empty) and fills
// its id and tree fields. Throws TreeError when the parent does not exist.
void insert_group(EnterpriseGroup& group, std::optional<std::int64_t> parent_id,
                  db::Database& d = db::Database::get());

// Moves the group and its subtree to become the last child of `new_parent_id`. Throws TreeError
// for the root group, for a target inside the group's own subtree, and for an unknown target.
// Returns the moved group as stored afterwards.
EnterpriseGroup move_group(std::int64_t group_id, std::int64_t new_parent_id,
                           db::Database& d = db::Database::get());

// Deletes the group and its whole subtree for good (memberships and roles of those groups go with
// them) and closes the gap. Throws TreeError for the root group and db::ProtectedError when users
// still belong to a group of the subtree (nothing is deleted then). Returns the groups deleted.
long long delete_group(std::int64_t group_id, db::Database& d = db::Database::get());

// Recomputes lft/rght/level of one tree from the parent links (children by name).
void rebuild_tree(std::int32_t tree_id, db::Database& d = db::Database::get());

// The root group (id 1, lft 1, tree 1), created when missing.
EnterpriseGroup ensure_root_group(db::Database& d = db::Database::get());

}  // namespace kestrane::organization
