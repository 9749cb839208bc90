// Fixed rows of the organization model: the root group, the device permission kinds and the six
// predefined user roles.
#pragma once

#include <spdlog/logger.h>

#include "framework/db/static_data.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

// PermissionTypes: LIVE 1 "Live", SEARCH 2 "Search", LIVE_AND_SEARCH 3 "Live and Search".
const db::BunchMixin<db::StaticType>& PermissionTypes();

// Identifiers of the predefined roles.
namespace UserRoles {
inline constexpr std::int64_t FullAdmin = 1;
inline constexpr std::int64_t PowerUser = 2;
inline constexpr std::int64_t LiveOnly = 3;
inline constexpr std::int64_t SearchOnly = 4;
inline constexpr std::int64_t LivePlusSearch = 5;
inline constexpr std::int64_t PowerUserNoVideo = 6;
}  // namespace UserRoles

// The predefined role of that identifier as seeding writes it (1..6); throws std::out_of_range.
UserRole predefined_role(std::int64_t id, std::int64_t root_group_id);

// Creates the role with that identifier, or sets every seeded field of the existing one (name,
// group, flags, allowAll, is_editable); priorities and removalDate stay as they are.
UserRole create_or_update_user_role(const UserRole& values, db::Database& d = db::Database::get());

// Seeds the role data: permission kinds, the predefined roles, and (PostgreSQL) the role id
// sequence. Throws std::runtime_error when no group has lft 1; then no role is written.
void run_role_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                           db::Database& d = db::Database::get());

// Seeds the organization: ensures the root group, moves the id sequences, then the role data.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

}  // namespace kestrane::organization

namespace kestrane::organization {

// The organization clean-up: batch e-mail intervals that are not offered become the next larger
// offered one (the largest when none is larger); groups of trees other than tree 1 are deleted
// (their users lose the group, so that the root administrator can place them) and tree 1 is
// rebuilt from its parent links; the memberships of user 1 and the unmanaged recorder users
// named "Admin" or "admin" are deleted.
void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d = db::Database::get());

// The desktop client's settings text: the updater link and the fixed switches, then `text`.
std::string set_desktop_client_settings(const std::string& link, const std::string& text);

}  // namespace kestrane::organization
