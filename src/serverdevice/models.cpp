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
    // A user's list and count of devices probe this table once for each recorder the user sees.
    // Concurrent descents of a B-tree all pin its root page, so requests of several users wait
    // on one another there; a hash index answers each probe from a bucket page of its own, and
    // PostgreSQL takes it for equality over the B-tree. The B-tree stays for the lists in the
    // recorders' order. PostgreSQL only: the other engines have no such index.
    const std::string index = "\"" + device + "_server_id_hash_idx\"";
    r.add({.app = app,
           .name = "0002_" + model + "_server_hash_index",
           .operations = {db::RunSQL(
               {{db::Engine::PostgreSQL,
                 {"CREATE INDEX " + index + " ON \"" + device + "\" USING hash (\"server_id\")"}}},
               {{db::Engine::PostgreSQL, {"DROP INDEX " + index}}})}});
}

}  // namespace kestrane::serverdevice
