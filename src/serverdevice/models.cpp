#include "serverdevice/models.hpp"

#include "framework/db/history.hpp"

namespace kestrane::serverdevice {

std::string permission_text(const db::ModelMeta& device_meta, std::int64_t device_id,
                            db::Database& d) {
    db::QueryCore q(device_meta, d);
    q.add(db::Q("id", db::Value(device_id)));
    auto rows = q.values({"name"});
    std::string name = rows.empty() ? std::string() : db::to_text(rows.front().front().second);
    return name + " permission";
}

void add_device_migrations(db::MigrationRegistry& r, const std::string& app,
                           const std::string& model) {
    using db::history::chr;
    using db::history::col;
    using db::history::fk;
    using db::history::id;
    const std::string device = app + "_" + model;
    db::ColumnDef type = fk("permissionType_id", "server_permissiontype");
    type.default_value = db::Value(DEFAULT_PERMISSION_TYPE_ID);
    r.add({.app = app,
           .name = "0001_initial",
           .later_dependencies = {{"server", "0025_data_migrate_privileges_to_userroles"}},
           .operations = {
               db::CreateModel({.name = device,
                                .columns = {id(), chr("slug", 150, false, true),
                                            chr("name", DEVICE_NAME_MAX_LENGTH),
                                            col("serverDeviceGuid", db::ColumnKind::Int32),
                                            fk("server_id", "server_server")}}),
               db::CreateModel(
                   {.name = device + "permission",
                    .columns = {id(), chr("slug", 150, false, true), fk("device_id", device),
                                fk("permission_id", "server_custompermission"), type}}),
           }});
}

}  // namespace kestrane::serverdevice
