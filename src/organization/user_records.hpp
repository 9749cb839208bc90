// Records that hang off the enterprise user beyond the core ones: the user's picture, the
// association base of directory and identity-provider groups (a group admitted into an
// enterprise group with a role), and the per-recorder conflict records of directory-group
// associations (the users' links to those associations are the directory module's
// DomainGroupMembership).
//
// The association records themselves (directory groups, identity-provider groups) belong to the
// modules that own those directories; here they are referred to by name only
// ("domain.DomainGroupEnterpriseGroup").
//
// Metadata is built once and read-only afterwards (safe across threads); record structs are plain
// values used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"

namespace kestrane::organization {

namespace db = kestrane::framework::db;

// A user's picture, one per user.
struct UserImage {
    std::int64_t id = 0;
    db::Blob imageData;
    std::int64_t user_id = 0;

    static const db::ModelMeta& meta();
};

// Base of an association that admits the members of an outside group into an enterprise group
// with a role. `isAdmin` makes the members superusers; an inactive association grants nothing.
struct GroupAssociationModel {
    std::int64_t group_id = 0;  // deleted with the enterprise group
    bool isAdmin = false;
    std::optional<std::int64_t> userRole_id;  // set empty when the role goes
    bool is_active = true;
};

// Adds the association fields (group, isAdmin, userRole, is_active) to a record that derives
// from GroupAssociationModel; `related` names the reverse relations ("<related>_associations").
template <class T>
void add_group_association_fields(db::ModelBuilder<T>& b, const std::string& related) {
    b.foreign_key(&GroupAssociationModel::group_id, "group", "organization.EnterpriseGroup",
                  db::OnDelete::Cascade, {.related_name = related + "_associations"});
    b.field(&GroupAssociationModel::isAdmin, "isAdmin", db::FieldKind::Bool,
            {.default_value = db::Value(false)});
    b.foreign_key(&GroupAssociationModel::userRole_id, "userRole", "server.UserRole",
                  db::OnDelete::SetNull,
                  {.blank = true, .related_name = related + "_associations"});
    b.field(&GroupAssociationModel::is_active, "is_active", db::FieldKind::Bool,
            {.default_value = db::Value(true)});
}

// The target of directory-group association references.
inline constexpr const char* kDirectoryAssociationModel = "domain.DomainGroupEnterpriseGroup";

// A recorded mismatch between a directory-group association and a recorder. `syncWithServer`
// set asks the synchronisation to try again from that time on.
struct CorruptManagedServerDomainUser {
    std::int64_t id = 0;
    std::int64_t managed_by_id = 0;  // the association; deleted with it
    std::int64_t server_id = 0;
    std::optional<std::string> userRoleName;
    bool missing = false;
    bool badOwnership = false;
    std::optional<db::DateTime> syncWithServer;

    static const db::ModelMeta& meta();
};

// Registers the metadata of the records above.
void register_user_records();

// The schema step that creates their tables.
void add_user_records_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::organization
