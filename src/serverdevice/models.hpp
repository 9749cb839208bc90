// The two record bases every device kind of a recorder shares: the device row (name, the
// recorder's own device identifier, owning recorder, slug) and the grant of one device to one
// custom permission of a user role.
//
// The field helpers only describe fields; record structs are plain values used by one thread at
// a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "framework/db/query.hpp"

namespace kestrane::serverdevice {

namespace db = kestrane::framework::db;

// The permission type a grant gets when none is given: "Live and Search".
inline constexpr std::int64_t DEFAULT_PERMISSION_TYPE_ID = 3;
inline constexpr int DEVICE_NAME_MAX_LENGTH = 150;

// DeviceBaseModel: one device of a recorder. The recorder knows it by serverDeviceGuid, unique
// within that recorder.
struct DeviceBaseModel : db::SlugifyModel {
    std::int64_t id = 0;
    std::string name;
    std::int32_t serverDeviceGuid = 0;
    std::int64_t server_id = 0;
    const std::string& str() const { return name; }
};

// Adds id, slug, name (cut to 150), serverDeviceGuid and server (cascade) to a device kind.
template <class T>
void add_device_base_fields(db::ModelBuilder<T>& b) {
    b.field(&DeviceBaseModel::id, "id", db::FieldKind::AutoId);
    db::add_slug_field(b);
    b.truncating_char_field(&DeviceBaseModel::name, "name", DEVICE_NAME_MAX_LENGTH,
                            {.verbose_name = "name"});
    b.field(&DeviceBaseModel::serverDeviceGuid, "serverDeviceGuid", db::FieldKind::Int32,
            {.verbose_name = "server device guid"});
    b.foreign_key(&DeviceBaseModel::server_id, "server", "server.Server", db::OnDelete::Cascade,
                  {.verbose_name = "server"});
}

// DevicePermissionBase: the grant of `device` to one custom permission, with a permission type
// (1 Live, 2 Search, 3 Live and Search).
struct DevicePermissionBase : db::SlugifyModel {
    std::int64_t id = 0;
    std::int64_t permission_id = 0;
    std::int64_t permissionType_id = DEFAULT_PERMISSION_TYPE_ID;
    std::int64_t device_id = 0;
};

// Adds id, slug, permission, permissionType (default 3) and device (to `device_model`, cascade).
template <class T>
void add_device_permission_fields(db::ModelBuilder<T>& b, const std::string& device_model) {
    b.field(&DevicePermissionBase::id, "id", db::FieldKind::AutoId);
    db::add_slug_field(b);
    b.foreign_key(&DevicePermissionBase::device_id, "device", device_model, db::OnDelete::Cascade,
                  {.verbose_name = "device"});
    b.foreign_key(&DevicePermissionBase::permission_id, "permission", "server.CustomPermission",
                  db::OnDelete::Cascade, {.verbose_name = "permission"});
    b.foreign_key(&DevicePermissionBase::permissionType_id, "permissionType",
                  "server.PermissionType", db::OnDelete::Cascade,
                  {.verbose_name = "permission type",
                   .default_value = db::Value(DEFAULT_PERMISSION_TYPE_ID)});
}

// The text form of a grant: the device's name followed by " permission". A device that is gone
// shows as an empty name.
std::string permission_text(const db::ModelMeta& device_meta, std::int64_t device_id,
                            db::Database& d = db::Database::get());

// BulkQueryWithSignalsManager of the permission kinds: stores the rows, then announces each as
// newly saved exactly as a single save does. Returns the rows with their identifiers.
template <class P>
std::vector<P>& bulk_create_permissions(std::vector<P>& rows, int batch_size = 500,
                                        db::Database& d = db::Database::get()) {
    return db::bulk_create_with_signals(rows, batch_size, d);
}

// The schema steps of a simple device application `app` with the model `model` (lower case):
// `0001_initial`, after the server step that moved privileges to user roles, creating the device
// table and its permission table; `0002_<model>_server_hash_index`, which adds a hash index of
// the device table's recorder column on PostgreSQL (nothing elsewhere).
void add_device_migrations(db::MigrationRegistry& r, const std::string& app,
                           const std::string& model);

}  // namespace kestrane::serverdevice
