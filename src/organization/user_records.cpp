#include "organization/user_records.hpp"

namespace kestrane::organization {

using db::ColumnDef;
using db::ColumnKind;
using db::FieldKind;
using db::OnDelete;
using db::Value;

const db::ModelMeta& UserImage::meta() {
    static auto m = [] {
        db::ModelBuilder<UserImage> b("organization", "UserImage");
        b.field(&UserImage::id, "id", FieldKind::AutoId);
        b.field(&UserImage::imageData, "imageData", FieldKind::Binary);
        b.one_to_one(&UserImage::user_id, "user", "organization.EnterpriseUser", OnDelete::Cascade,
                     {.related_name = "image"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CorruptManagedServerDomainUser::meta() {
    static auto m = [] {
        using C = CorruptManagedServerDomainUser;
        db::ModelBuilder<C> b("organization", "CorruptManagedServerDomainUser");
        b.field(&C::id, "id", FieldKind::AutoId);
        b.foreign_key(&C::managed_by_id, "managed_by", kDirectoryAssociationModel,
                      OnDelete::Cascade, {.related_name = "corruptions"});
        b.foreign_key(&C::server_id, "server", "server.Server", OnDelete::Cascade);
        b.char_field(&C::userRoleName, "userRoleName", 128, {.null = true, .blank = true});
        b.field(&C::missing, "missing", FieldKind::Bool, {.default_value = Value(false)});
        b.field(&C::badOwnership, "badOwnership", FieldKind::Bool, {.default_value = Value(false)});
        b.field(&C::syncWithServer, "syncWithServer", FieldKind::DateTime,
                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

void register_user_records() {
    UserImage::meta();
    CorruptManagedServerDomainUser::meta();
}

namespace {
ColumnDef key() {
    return {.name = "id", .kind = ColumnKind::AutoId, .primary_key = true};
}
ColumnDef ref(std::string name, std::string table, bool unique = false) {
    return {.name = std::move(name),
            .kind = ColumnKind::Int32,
            .unique = unique,
            .index = !unique,
            .references = std::move(table)};
}
ColumnDef flag(std::string name) {
    return {.name = std::move(name), .kind = ColumnKind::Bool, .default_value = Value(false)};
}
}  // namespace

void add_user_records_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "organization",
         .name = "0021_userimage_corruptmanagedserverdomainuser",
         .operations = {
             db::CreateModel({.name = "organization_userimage",
                              .columns = {key(),
                                          {.name = "imageData", .kind = ColumnKind::Binary},
                                          ref("user_id", "organization_enterpriseuser", true)}}),
             db::CreateModel({.name = "organization_corruptmanagedserverdomainuser",
                              .columns = {key(),
                                          ref("managed_by_id", "domain_domaingroupenterprisegroup"),
                                          ref("server_id", "server_server"),
                                          {.name = "userRoleName",
                                           .kind = ColumnKind::Char,
                                           .max_length = 128,
                                           .null = true},
                                          flag("missing"),
                                          flag("badOwnership"),
                                          {.name = "syncWithServer",
                                           .kind = ColumnKind::DateTime,
                                           .null = true}}}),
         }});
}

}  // namespace kestrane::organization
