// The records of recorders whose copy of a managed role differs from the role (missing, other
// privileges, a bad permission) as the role pages show them: the open records of a group's
// subtree and the notices built from them, and how the pages name a role in their messages.
//
// The functions read on the calling thread's session of `d`; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "organization/models.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// The condition "the row's group, reached through `path`, lies in `group`'s subtree" (the
// tree's bounds; no statement).
db::Q in_group_subtree(const organization::EnterpriseGroup& group, const std::string& path);

// The role name with every character removed that is not an ASCII letter, a digit or one of
// "@.+-_" (blanks too): how the remove messages name a role.
std::string safe_role_name(const std::string& name);

// The open corrupt-role records (no resync time) of recorders in `group`'s subtree; with
// `role_id` only those of that managed role, with `bad_only` only those that are not "missing".
db::QuerySet<organization::CorruptUserRole> get_corrupt_user_roles_for_group(
    const organization::EnterpriseGroup& group, std::optional<std::int64_t> role_id = std::nullopt,
    bool bad_only = false, db::Database& d = db::Database::get());

// The notices of those records, each {"user_role_name", "user_role_slug", "server_name",
// "server_slug"} plus "incorrect_privs" (bad privileges) or "users_exist" (missing ones, when a
// role is named and not `bad_only`: whether a user visible to `viewer` holds the role). Returns
// {missing, bad privileges, bad permissions}, or {bad privileges, bad permissions} when
// `bad_only`. Reads a fixed number of statements, whatever the number of records.
std::vector<nlohmann::json> get_corrupt_user_role_messages(
    const organization::EnterpriseGroup& group, const organization::EnterpriseUser& viewer,
    std::optional<std::int64_t> role_id = std::nullopt, bool bad_only = false,
    db::Database& d = db::Database::get());

}  // namespace kestrane::server
