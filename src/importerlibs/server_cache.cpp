/*
 * Keeps an importer's recorders, their cameras and their metadata in memory in front of the
 * database, and writes changes through to it. Readers first let a sliding reload replace the
 * server or camera map when it is due, then look up under that map's lock; the rows they get are
 * shared with the cache. Audio inputs, serial ports and soft triggers have no map here and go to
 * the database on each call. The maps have separate recursive locks, and database writes mostly
 * run after the map lock is released, so that readers need not wait for them.
 */
#include "importerlibs/server_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "camera/static_data.hpp"
#include "failover/listener.hpp"
#include "framework/db/helpers.hpp"
#include "importerlibs/notice_sender.hpp"
#include "importerlibs/sizes.hpp"
#include "server/static_data.hpp"
#include "utils/metadata.hpp"
#include "versioning/models.hpp"

namespace kestrane::importerlibs {

namespace {

using V = db::Value;
using Lock = std::lock_guard<std::recursive_mutex>;

// Recorders in this status are left out of the served map by the reload and by serve_row, though
// their group stays known.
constexpr std::int64_t MAINTENANCE_STATUS_ID = 1005;
// The status that a camera row starts with when it is created here for a guid the database does
// not know.
constexpr std::int64_t CAMERA_LOCATING_STATUS_ID = 4;
// The failback state of a recorder that cannot fail back.
constexpr std::int64_t FAILBACK_NOT_SUPPORTED = -1;

// "2026-12-29T10:00:00+00:00", with microseconds when there are any.
std::string iso_8601(db::DateTime t) {
    std::string text = db::format_datetime(t);
    std::replace(text.begin(), text.end(), ' ', 'T');
    return text + "+00:00";
}

// The field of the record's metadata by field or column name; throws for an unknown one.
const db::FieldMeta& field_of(const db::ModelMeta& meta, const std::string& name) {
    return meta.field_or_throw(name);
}

// Sets each value on the record; the names of the fields set (their field names).
template <class T>
std::vector<std::string> set_fields(T& row, const FieldValues& values) {
    // The names returned are the metadata's field names, not the keys passed in, so a field given
    // once by field name and once by column name is listed once. An unknown name throws, with the
    // values before it already set on the row.
    std::vector<std::string> names;
    for (const auto& [name, value] : values) {
        const db::FieldMeta& f = field_of(T::meta(), name);
        f.set(&row, value);
        if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
    return names;
}

// Null and empty text both come out as nothing, so a comparison of two value sets does not see a
// difference between them.
MetadataValues metadata_of(const options::Metadata& row) {
    MetadataValues out;
    for (const auto& name : metadata_field_names()) {
        const db::Value v = options::Metadata::meta().field_or_throw(name).get(&row);
        std::optional<std::string> text;
        if (!db::is_null(v)) {
            std::string s = db::value_to_string(v);
            if (!s.empty()) text = std::move(s);
        }
        out[name] = std::move(text);
    }
    return out;
}

// A field without a value is written as null rather than skipped, so an update also clears what
// the database held.
std::vector<std::pair<std::string, V>> metadata_assignments(const MetadataValues& values) {
    std::vector<std::pair<std::string, V>> out;
    for (const auto& [name, value] : values)
        out.emplace_back(name, value ? V(*value) : V(std::monostate{}));
    return out;
}

// The row comes back without an id: saving it inserts a new row, and a caller that means an
// existing row has to set the id itself.
options::Metadata metadata_row(const MetadataValues& values) {
    options::Metadata row;
    for (const auto& [name, value] : values)
        options::Metadata::meta().field_or_throw(name).set(&row,
                                                           value ? V(*value) : V(std::monostate{}));
    return row;
}

// "1920" -> 1920.0; nothing for text that is not a whole real number.
std::optional<double> read_real(std::string text) {
    // std::isspace is undefined for negative values, hence the unsigned char parameter.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        // std::stod stops at the first character it cannot use. For "19a" it reads 19 and reports
        // 2 characters used out of 3, so the text is refused.
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

const std::vector<std::string>& metadata_field_names() {
    // Built once, on the first call, and shared from then on; the order is that of
    // METADATA_FIELDS.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : utils::METADATA_FIELDS) out.emplace_back(f.name);
        return out;
    }();
    return names;
}

std::optional<std::vector<server::Server>> get_all_db_servers_for_importer(
    const RunDbQuery& run_db_query, std::int64_t importer_id) {
    // Nothing means that the query gave no answer, an empty list that the importer has no
    // recorders. The reload depends on the difference: it keeps its maps in the first case and
    // empties them in the second.
    return run_query(run_db_query, [&] {
        return db::objects<server::Server>().filter("importer", V(importer_id)).all();
    });
}

// ---- servers ----

void ServerCache::tick_work(std::int64_t importerId) {
    // The first importer id given is kept; later ticks with another id do not change it.
    if (!importer_id_) importer_id_ = importerId;
}

std::optional<std::int64_t> ServerCache::importer_id() const {
    return importer_id_;
}

void ServerCache::reload_servers_when_due() {
    // The rows are read before server_lock_ is taken, and both maps are then refilled under one
    // hold of it. A reader therefore sees the old set or the new one, not a half-filled map.
    const auto reload = sliding_due("server_cache", [this] { reload_servers_when_due(); });
    if (!reload) return;
    std::optional<std::vector<server::Server>> rows;
    if (importer_id_)
        rows = get_all_db_servers_for_importer(runDbQuery_, *importer_id_);
    else
        rows.emplace();  // no importer yet: no servers
    // The maps stay as they were, so a failed query does not make the importer drop its recorders.
    if (!rows) {
        utils::warning(logger_, "{class_name}: unable to query for servers for importer",
                       fmt::arg("class_name", class_name()));
        return;
    }
    Lock lk(server_lock_);
    serverCache_.clear();
    server_to_group_.clear();
    for (auto& row : *rows) {
        // The group is recorded for removed recorders and those under maintenance too, before the
        // filter below decides whether the row is served. It has to be read before the row is
        // moved from.
        server_to_group_[row.id] = row.group_id;
        if (!row.removalDate && row.serverStatus_id != MAINTENANCE_STATUS_ID)
            serverCache_[row.id] = std::make_shared<server::Server>(std::move(row));
    }
}

// Takes the recorder out of memory only. Its group id can still be looked up, and the next reload
// serves it again if its database row still qualifies.
void ServerCache::stop_serving(std::int64_t server_id) {
    Lock lk(server_lock_);
    serverCache_.erase(server_id);
}

// Adds one recorder, and its cameras when needed, without waiting for the next full reload. A row
// that is already served is left in place, so holders of its pointer keep seeing later updates.
void ServerCache::serve_row(const server::Server& row) {
    {
        Lock lk(server_lock_);
        server_to_group_[row.id] = row.group_id;
        if (!serverCache_.count(row.id) && !row.removalDate &&
            row.serverStatus_id != MAINTENANCE_STATUS_ID)
            serverCache_[row.id] = std::make_shared<server::Server>(row);
    }
    // Before the camera map's first load the first reader loads it whole, this recorder's
    // cameras with it.
    if (!context_.expiry->sliding_loaded("camera_cache")) return;
    {
        Lock lk(camera_map_lock_);
        auto it = camera_cache_.find(row.id);
        // An empty inner map does not count as loaded, because GetCamera and GetCameras create one
        // merely by asking for a recorder that is not in the map yet.
        if (it != camera_cache_.end() && !it->second.empty()) return;
    }
    // The query runs with no map lock held, so other recorders' callbacks can go on reading
    // meanwhile.
    auto rows = run_query(runDbQuery_, [&] {
        return camera::EditableCameraManager(database()).filter("server", V(row.id)).all();
    });
    // No entry is made after a failed query, so a later call for this recorder tries again.
    if (!rows) return;
    std::map<std::int32_t, CameraPtr> cameras;
    for (auto& camera : *rows) {
        const auto guid = camera.serverDeviceGuid;
        cameras[guid] = std::make_shared<camera::Camera>(std::move(camera));
    }
    Lock lk(camera_map_lock_);
    auto& held = camera_cache_[row.id];
    // A reload or a created camera that came in meanwhile is at least as fresh.
    for (auto& [guid, camera] : cameras) held.emplace(guid, std::move(camera));
}

// The pointer is to the cached row itself, not to a copy: what UpdateServer sets later shows
// through it. After a reload the map holds new row objects, and an older pointer keeps its old row
// alive but no longer follows the cache.
ServerPtr ServerCache::GetServer(std::int64_t id) {
    reload_servers_when_due();
    Lock lk(server_lock_);
    auto it = serverCache_.find(id);
    return it == serverCache_.end() ? nullptr : it->second;
}

std::vector<ServerPtr> ServerCache::GetServers() {
    reload_servers_when_due();
    Lock lk(server_lock_);
    std::vector<ServerPtr> out;
    for (const auto& [id, row] : serverCache_) out.push_back(row);
    return out;
}

std::vector<std::int64_t> ServerCache::GetServerIds() {
    reload_servers_when_due();
    Lock lk(server_lock_);
    // The callee takes server_lock_ a second time, which works because the mutex is recursive.
    return _get_server_ids_no_update_check();
}

// For callers that must not set off a reload; the ids come from the map as it stands.
std::vector<std::int64_t> ServerCache::_get_server_ids_no_update_check() const {
    Lock lk(server_lock_);
    std::vector<std::int64_t> out;
    for (const auto& [id, row] : serverCache_) out.push_back(id);
    return out;
}

// Answers from the last load without checking whether a reload is due. It also knows recorders
// that are not served, for which GetServer gives null.
std::optional<std::int64_t> ServerCache::get_server_group_id(std::int64_t server_id) const {
    Lock lk(server_lock_);
    auto it = server_to_group_.find(server_id);
    if (it == server_to_group_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> ServerCache::get_server_current_status(std::int64_t id) {
    auto row = GetServer(id);
    if (!row) return std::nullopt;
    return row->serverStatus_id;
}

// Compares the values with the cached row, sets those that differ in memory, writes just these to
// the database, and puts the old values back if the write throws. If the row holds name "A" and
// status 3 and the call brings name "A" and status 4, only the status is written. A recorder that
// is not served is left alone, in the database as well.
void ServerCache::UpdateServer(std::int64_t server_id, const FieldValues& values) {
    if (values.empty()) return;
    // Held to the end, so that no second update can compare with values that are still to be
    // written or rolled back. It is taken before server_lock_; keep that order, since the reverse
    // elsewhere could deadlock.
    Lock write(server_write_lock_);
    // Fetched before server_lock_ is taken, because it may reload and so run a query.
    ServerPtr row = GetServer(server_id);
    std::unique_lock lk(server_lock_);
    if (!row) return;
    const db::ModelMeta& meta = server::Server::meta();
    std::vector<std::pair<std::string, V>> changed;  // field name -> new value
    std::vector<std::pair<const db::FieldMeta*, V>> previous;
    for (const auto& [name, value] : values) {
        const db::FieldMeta* f = meta.field(name);
        if (!f) {
            // An unknown name is logged and skipped, and the other values are still applied.
            utils::error(logger_, "Failed to update server, server_id: {server_id}, error: {error}",
                         fmt::arg("server_id", server_id), fmt::arg("error", "no field " + name));
            continue;
        }
        const V current = f->get(row.get());
        // The null test stands beside same_value so that a change between null and a value counts
        // as a change whatever same_value answers for the pair.
        if (db::same_value(current, value) && db::is_null(current) == db::is_null(value)) continue;
        previous.emplace_back(f, current);
        f->set(row.get(), value);
        changed.emplace_back(f->name, value);
    }
    if (changed.empty()) return;
    // Readers may go on during the database write; they already see the new values. Other writers
    // stay shut out by server_write_lock_.
    lk.unlock();
    try {
        runDbQuery_([&] {
            db::objects<server::Server>(database()).filter("id", V(server_id)).update(changed);
        });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to update server, server_id: {server_id}, error: {error}",
                     fmt::arg("server_id", server_id), fmt::arg("error", e.what()));
        // The row must keep telling what the database holds, or the same change would look
        // written already and never be tried again.
        lk.lock();
        // Undone last to first, because one field may be changed twice in a call under its two
        // names. With 3 -> 4 -> 5 the saved values are 3 and 4, and going backwards sets 4 and
        // then 3, the value from before the call.
        for (auto it = previous.rbegin(); it != previous.rend(); ++it)
            it->first->set(row.get(), it->second);
    }
}

// Stores a new connection status and posts a notice of it to the failover side. An unchanged
// status on a served recorder ends the call with neither a write nor a notice.
void ServerCache::UpdateServerStatus(std::int64_t server_id, std::int64_t new_status_id,
                                     std::optional<db::DateTime> eventReceivedTime) {
    ServerPtr row = GetServer(server_id);
    std::optional<std::int64_t> current;
    if (row) current = row->serverStatus_id;
    // A recorder that is not served goes on past this test: UpdateServer writes nothing for it,
    // but the notice is still posted.
    if (row && current == new_status_id) return;
    const bool disconnected = server::DISCONNECTED_SERVER_STATUS_IDS().count(new_status_id) > 0;
    // Done first, so that the notice clearing the failover state is posted ahead of the one that
    // reports the lost connection.
    if (disconnected) set_failover_state(server_id, std::nullopt);
    utils::debug(logger_, "Updating server status: {server} {current_status_id} => {new_status_id}",
                 fmt::arg("server", row ? row->name : std::string("None")),
                 fmt::arg("current_status_id", current ? std::to_string(*current) : "None"),
                 fmt::arg("new_status_id", new_status_id));
    UpdateServer(server_id, {{"serverStatus_id", V(new_status_id)}});
    std::optional<std::string> when;
    if (eventReceivedTime) when = iso_8601(*eventReceivedTime);
    // The work may run after this call has returned, so it holds copies of its values and of the
    // logger. The database is held by reference and has to outlive the posted work. A status
    // outside the disconnected set is reported as connected.
    notices().post("UpdateConnectionState " + std::to_string(server_id),
                   [server_id, connected = !disconnected, when, logger = logger_, &d = database()] {
                       failover::update_server_connection(server_id, connected, when, logger, d);
                   });
}

// No state is stored as null. The notice is posted even when the stored value was already the
// same, unlike in UpdateServerStatus.
void ServerCache::set_failover_state(std::int64_t server_id, std::optional<std::int64_t> state_id) {
    UpdateServer(server_id, {{"failoverStatus_id", state_id ? V(*state_id) : V(std::monostate{})}});
    notices().post("UpdateFailoverState " + std::to_string(server_id),
                   [server_id, state_id, logger = logger_, &d = database()] {
                       failover::update_failover_state(server_id, state_id, logger, d);
                   });
}

void ServerCache::set_failback_state(std::int64_t server_id, std::int64_t failback_state) {
    // The row keeps just a yes or no, while the notice carries the full state: -1 stores false,
    // and 0 or 2 stores true.
    UpdateServer(server_id, {{"failbackSupported", V(failback_state != FAILBACK_NOT_SUPPORTED)}});
    notices().post("UpdateFailbackState " + std::to_string(server_id),
                   [server_id, failback_state, logger = logger_, &d = database()] {
                       failover::update_failback_state(server_id, failback_state, logger, d);
                   });
}

// Makes the recorder's product link name the reported version. The platform is the override if
// there is one, else the one on the recorder's row, else the unknown platform; product and version
// rows come from the static cache.
void ServerCache::SetServerProductVersion(std::int64_t serverId, const std::string& product,
                                          const std::string& versionnumber,
                                          const std::optional<std::string>& platformOverride) {
    ServerPtr row = GetServer(serverId);
    if (!row) return;
    StaticCache& statics = statics_;
    const versioning::Product productRow = statics.GetProduct(product);
    std::optional<versioning::Platform> platform;
    if (platformOverride) {
        platform = statics.GetPlatform(*platformOverride);
    } else if (row->serverPlatform_id) {
        // The result leaves through the captured variable. If no row is found, platform stays
        // empty and the fallback below applies.
        run_query(runDbQuery_, [&] {
            platform = db::objects<versioning::Platform>(database())
                           .filter("id", V(*row->serverPlatform_id))
                           .first();
            return true;
        });
    }
    // A recorder that never reported its platform files its versions under "unknown".
    if (!platform) platform = statics.GetPlatform(db::UNKNOWN_STRING);
    const versioning::ProductVersion version =
        statics.GetProductVersion(versionnumber, *platform, productRow);
    // Links to other version names of this product go before the new link is made: with "5.1"
    // linked and "5.2" reported, the "5.1" link is removed and one for "5.2" created. Links for
    // other products are untouched, and a link that already fits is kept by the get-or-create.
    runDbQuery_([&] {
        db::objects<server::ServerProduct>(database())
            .filter("server", V(serverId))
            .filter("productVersion__product", V(productRow.id))
            .exclude("productVersion__name", V(versionnumber))
            .remove(true);
        db::safe_get_or_create<server::ServerProduct>(
            {{"server", V(serverId)}, {"productVersion", V(version.id)}}, database());
    });
}

// ---- server metadata ----

std::optional<MetadataValues> ServerCache::stored_metadata(std::int64_t metadata_id) {
    auto row = run_query(runDbQuery_, [&] {
        return db::objects<options::Metadata>(database()).filter("id", V(metadata_id)).first();
    });
    // The outer optional is empty when the query gave no answer, the inner one when there is no
    // such row; callers get nothing in both cases.
    if (!row || !*row) return std::nullopt;
    return metadata_of(**row);
}

// Brings a recorder's metadata row in line with the values given. The metadata id is read from the
// database on each call, not from the cached server row. With an id, the values are compared and
// the row is updated if they differ; without one, a new row is created and linked. Database errors
// are logged here and do not reach the caller.
void ServerCache::update_server_mdata(std::int64_t server_id, const MetadataValues& new_mdata,
                                      const std::string& mdata_type) {
    // Called before the metadata lock is taken, because it asks for the server ids first, and that
    // may reload the servers.
    update_server_mdata_cache();
    Lock lk(server_metadata_lock_);
    std::optional<std::int64_t> server_metadata_id;
    try {
        auto row = run_query(runDbQuery_, [&] {
            return db::objects<server::Server>(database()).filter("id", V(server_id)).first();
        });
        // Thrown so that a missing answer or row ends in the same log line and return as a query
        // that throws.
        if (!row || !*row) throw db::DoesNotExist("Server matching query does not exist.");
        server_metadata_id = (*row)->metadata_id;
    } catch (const std::exception& e) {
        utils::error(logger_,
                     "Failed to retrieve server and server metadata id, server_id: {server_id}, "
                     "error: {error}",
                     fmt::arg("server_id", server_id), fmt::arg("error", e.what()));
        return;
    }

    // This helper and write_row dereference server_metadata_id, so call them only where it is
    // known to be set.
    auto read_stored = [&]() -> std::optional<MetadataValues> {
        try {
            auto stored = stored_metadata(*server_metadata_id);
            if (!stored) throw db::DoesNotExist("Metadata matching query does not exist.");
            return stored;
        } catch (const std::exception& e) {
            utils::error(logger_,
                         "Failed to retrieve server metadata, metadata_id: {server_metadata_id}, "
                         "error: {error}",
                         fmt::arg("server_metadata_id", *server_metadata_id),
                         fmt::arg("error", e.what()));
            return std::nullopt;
        }
    };
    auto write_row = [&] {
        try {
            runDbQuery_([&] {
                db::objects<options::Metadata>(database())
                    .filter("id", V(*server_metadata_id))
                    .update(metadata_assignments(new_mdata));
            });
        } catch (const std::exception& e) {
            utils::error(logger_,
                         "Failed to update server metadata, server_id: {server_id}, metadata_id: "
                         "{server_metadata_id}); error: {error}",
                         fmt::arg("server_id", server_id),
                         fmt::arg("server_metadata_id", *server_metadata_id),
                         fmt::arg("error", e.what()));
        }
    };
    // The metadata row is saved first, since the save gives it the id that the server row has to
    // point at. If that save fails, neither the cache nor the server row is changed.
    auto create_and_link = [&] {
        options::Metadata created = metadata_row(new_mdata);
        try {
            runDbQuery_([&] { db::save(created, {}, database()); });
        } catch (const std::exception& e) {
            utils::error(logger_,
                         "Failed to create new Metadata object, server_id: {server_id}, error: "
                         "{error}",
                         fmt::arg("server_id", server_id), fmt::arg("error", e.what()));
            return;
        }
        serverMdataCache_[server_id] = {created.id, mdata_type, new_mdata};
        try {
            runDbQuery_([&] {
                // The server row is read fresh and saved with just its metadata link, so that
                // other columns written meanwhile are not overwritten with older values.
                auto row = db::objects<server::Server>(database()).get("id", V(server_id));
                row.metadata_id = created.id;
                db::save(row, {.update_fields = {"metadata"}}, database());
            });
        } catch (const std::exception& e) {
            utils::error(logger_,
                         "Failed to set server metadata_id, server_id: {server_id}, metadata_id: "
                         "{server_metadata_id}, error: {error}",
                         fmt::arg("server_id", server_id),
                         fmt::arg("server_metadata_id", created.id), fmt::arg("error", e.what()));
        }
    };

    if (serverMdataCache_.empty()) {
        if (server_metadata_id) {
            auto stored = read_stored();
            if (!stored) return;
            serverMdataCache_[server_id] = {server_metadata_id, mdata_type, *stored};
            if (new_mdata != *stored) write_row();
        } else {
            create_and_link();
        }
        return;
    }
    if (server_metadata_id) {
        auto entry = serverMdataCache_.find(server_id);
        // The cached values are preferred, which spares a query on repeated calls. The database is
        // asked only for a recorder without an entry, and if that read fails nothing is written.
        std::optional<MetadataValues> compared;
        if (entry != serverMdataCache_.end())
            compared = entry->second.metadata;
        else
            compared = read_stored();
        if (!compared) return;
        if (new_mdata != *compared) {
            serverMdataCache_[server_id] = {server_metadata_id, mdata_type, new_mdata};
            write_row();
        } else if (entry == serverMdataCache_.end()) {
            // The database already holds these values. They are just remembered, so that the next
            // call can compare without a query.
            serverMdataCache_[server_id] = {server_metadata_id, mdata_type, new_mdata};
        }
        return;
    }
    create_and_link();
}

// Drops the cached metadata of recorders that are no longer served. When that removed something,
// it goes on to delete the metadata rows that no server and no camera points at. With served ids
// {1, 2} and entries for {1, 3}, entry 3 goes and the deletion follows; with entries {1, 2} the
// call ends without a query for metadata.
void ServerCache::update_server_mdata_cache() {
    const std::vector<std::int64_t> server_ids = GetServerIds();
    Lock lk(server_metadata_lock_);
    const std::string importer = importer_id_ ? std::to_string(*importer_id_) : "None";
    if (!server_ids.empty() && serverMdataCache_.empty()) {
        utils::debug(logger_,
                     "Importer {importer_id} 'serverMdataCache' is uninitialized, update aborted.",
                     fmt::arg("importer_id", importer));
        return;
    }
    // An empty server list ends the call here, so that a moment without loaded recorders does not
    // clear the whole cache.
    if (server_ids.empty() || serverMdataCache_.empty()) return;
    const std::set<std::int64_t> served(server_ids.begin(), server_ids.end());
    // The ids are collected first, because erasing inside the range loop would invalidate its
    // iterator.
    std::vector<std::int64_t> gone;
    for (const auto& [id, entry] : serverMdataCache_)
        if (!served.count(id)) gone.push_back(id);
    for (auto id : gone) {
        if (serverMdataCache_.erase(id) == 0)
            utils::error(logger_,
                         "Failed to remove Server id: {server_id} from importer {importer_id} "
                         "'serverMdataCache'; id not found.",
                         fmt::arg("server_id", id), fmt::arg("importer_id", importer));
    }
    if (gone.empty()) return;

    std::vector<V> valid;
    auto collect = [&](auto query, const char* failure) {
        try {
            runDbQuery_([&] {
                // Nulls are left out: in SQL, a NOT IN list that holds a null matches no row.
                for (const auto& row : query.values({"metadata"}))
                    if (!db::is_null(row[0].second)) valid.push_back(row[0].second);
            });
        } catch (const std::exception& e) {
            utils::error(logger_, failure, fmt::arg("error", e.what()));
        }
    };
    // Not limited to this importer: metadata used by recorders of other importers has to count as
    // used too. The same goes for the cameras below.
    collect(db::objects<server::Server>(database()),
            "Failed to get metadata ids for servers; error: {error}");
    collect(camera::all_objects(database()),
            "Failed to get metadata ids for cameras; error: {error}");
    std::vector<std::int64_t> invalid;
    try {
        runDbQuery_([&] {
            invalid = db::objects<options::Metadata>(database()).exclude("id__in", valid).ids();
        });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to get all metadata ids, error: {error}",
                     fmt::arg("error", e.what()));
        return;
    }
    if (invalid.empty()) return;
    try {
        runDbQuery_([&] {
            std::vector<V> ids(invalid.begin(), invalid.end());
            db::objects<options::Metadata>(database()).filter("id__in", ids).remove(true);
        });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to delete invalid metadata objects, error: {error}",
                     fmt::arg("error", e.what()));
        return;
    }
    // get_camera_metadata answers from this map first, so entries for deleted rows have to go as
    // well. The camera metadata lock is taken inside the server metadata lock; keep that order.
    Lock clk(camera_metadata_lock_);
    for (auto id : invalid) camera_metadata_.erase(id);
}

// ---- cameras ----

void ServerCache::set_camera_lock(std::shared_ptr<std::recursive_mutex> camera_lock) {
    // Lets the host share its own mutex for camera writes. It belongs before the first camera
    // write: camera_lock() makes a private mutex when none is set, and swapping it during a write
    // would put two writers under different locks.
    camera_lock_ = std::move(camera_lock);
}

std::recursive_mutex& ServerCache::camera_lock() {
    // Without a lock from the host the camera writes still exclude one another.
    if (!camera_lock_) camera_lock_ = std::make_shared<std::recursive_mutex>();
    return *camera_lock_;
}

void ServerCache::reload_cameras_when_due() {
    const auto reload = sliding_due("camera_cache", [this] { reload_cameras_when_due(); });
    if (!reload) return;
    // The new map is built aside and moved in whole under the lock. If the query throws, the old
    // map is still in place; with no importer id yet, the map becomes empty.
    std::map<std::int64_t, std::map<std::int32_t, CameraPtr>> fresh;
    if (importer_id_)
        for (auto& row : get_devices_for_live_servers(*importer_id_,
                                                      camera::EditableCameraManager(database()))) {
            const auto server_id = row.server_id;
            const auto guid = row.serverDeviceGuid;
            fresh[server_id][guid] = std::make_shared<camera::Camera>(std::move(row));
        }
    Lock lk(camera_map_lock_);
    camera_cache_ = std::move(fresh);
}

// The two levels of maps are copied, the camera rows are not: the copy's pointers lead to the same
// objects as the cache. For one recorder's cameras GetAllCamerasForServer costs less.
std::map<std::int64_t, std::map<std::int32_t, CameraPtr>> ServerCache::get_cameras_cache() {
    reload_cameras_when_due();
    Lock lk(camera_map_lock_);
    return camera_cache_;
}

// Finds the camera in the map, else in the database, else creates a row for it in the locating
// status. Use FindCamera where a guid that is not known must not create anything. Null means that
// the database gave no answer.
CameraPtr ServerCache::GetCamera(std::int64_t serverId, std::int32_t serverDeviceGuid) {
    reload_cameras_when_due();
    // Held through the query and the insert, so that two threads asking for the same new guid do
    // not both create a row.
    Lock lk(camera_map_lock_);
    auto& cameras = camera_cache_[serverId];
    if (auto it = cameras.find(serverDeviceGuid); it != cameras.end()) return it->second;
    auto row = run_query(runDbQuery_, [&] {
        // Ordering by id makes the choice stable when several rows share the guid: the lowest id
        // is taken here and in GetCameras.
        auto found = camera::all_objects(database())
                         .filter("server", V(serverId))
                         .filter("serverDeviceGuid", V(std::int64_t{serverDeviceGuid}))
                         .order_by({"id"})
                         .first();
        if (found) return *found;
        camera::Camera created;
        created.server_id = serverId;
        created.serverDeviceGuid = serverDeviceGuid;
        created.status_id = CAMERA_LOCATING_STATUS_ID;
        created.save(database());
        return created;
    });
    if (!row) return nullptr;
    auto ptr = std::make_shared<camera::Camera>(std::move(*row));
    cameras[serverDeviceGuid] = ptr;
    return ptr;
}

// Does what GetCamera does for a list of guids, with one query for the missing ones and one bulk
// insert for the new ones. The result has one entry per guid asked for, in the same order. With
// {5, 7, 5} and 5 already cached, just 7 is looked up, and the first and third entries are the
// same pointer. A guid that could not be loaded gives null.
std::vector<CameraPtr> ServerCache::GetCameras(std::int64_t serverId,
                                               const std::vector<std::int32_t>& serverDeviceGuids) {
    reload_cameras_when_due();
    Lock lk(camera_map_lock_);
    auto& cameras = camera_cache_[serverId];
    std::vector<std::int32_t> missing;
    for (const auto guid : serverDeviceGuids)
        if (!cameras.count(guid) &&
            std::find(missing.begin(), missing.end(), guid) == missing.end())
            missing.push_back(guid);
    if (!missing.empty()) {
        auto rows = run_query(runDbQuery_, [&] {
            std::vector<V> guids;
            for (const auto guid : missing) guids.emplace_back(std::int64_t{guid});
            // Kept inside the callback, so that a repeated attempt starts with an empty result.
            // The same holds for the list of rows to create.
            std::map<std::int32_t, camera::Camera> found;
            // The first row of each guid, as GetCamera takes it.
            for (auto& row : camera::all_objects(database())
                                 .filter("server", V(serverId))
                                 .filter("serverDeviceGuid__in", guids)
                                 .order_by({"id"})
                                 .all())
                found.try_emplace(row.serverDeviceGuid, std::move(row));
            std::vector<camera::Camera> created;
            for (const auto guid : missing) {
                if (found.count(guid)) continue;
                camera::Camera row;
                row.server_id = serverId;
                row.serverDeviceGuid = guid;
                row.status_id = CAMERA_LOCATING_STATUS_ID;
                created.push_back(std::move(row));
            }
            if (!created.empty()) {
                const db::ModelMeta& meta = camera::Camera::meta();
                const auto now = db::now();
                // These rows go in through a bulk insert rather than save(), so the time stamp and
                // the pre_save signal are supplied here, before the insert.
                for (auto& row : created) {
                    row.lastSaveOrUpdate = now;
                    meta.signals.pre_save.send(&row);
                }
                db::bulk_create_with_signals(created, 500, database());
                for (auto& row : created) found.emplace(row.serverDeviceGuid, std::move(row));
            }
            return found;
        });
        if (rows)
            for (auto& [guid, row] : *rows)
                cameras[guid] = std::make_shared<camera::Camera>(std::move(row));
    }
    std::vector<CameraPtr> out;
    out.reserve(serverDeviceGuids.size());
    // Built from the guids asked for rather than from the rows found, which keeps positions
    // aligned and repeats duplicates.
    for (const auto guid : serverDeviceGuids) {
        auto it = cameras.find(guid);
        out.push_back(it == cameras.end() ? nullptr : it->second);
    }
    return out;
}

// A pure lookup: it creates no row, and it uses find at both levels so that asking leaves no empty
// map behind.
CameraPtr ServerCache::FindCamera(std::int64_t serverId, std::int32_t serverDeviceGuid) {
    reload_cameras_when_due();
    Lock lk(camera_map_lock_);
    auto s = camera_cache_.find(serverId);
    if (s == camera_cache_.end()) return nullptr;
    auto c = s->second.find(serverDeviceGuid);
    return c == s->second.end() ? nullptr : c->second;
}

// These run for each callback of a recorder: they read its own cameras under the lock rather
// than copy the whole fleet's map.
std::vector<CameraPtr> ServerCache::GetAllCamerasForServer(std::int64_t serverId) {
    reload_cameras_when_due();
    Lock lk(camera_map_lock_);
    std::vector<CameraPtr> out;
    if (auto s = camera_cache_.find(serverId); s != camera_cache_.end())
        for (const auto& [guid, row] : s->second) out.push_back(row);
    return out;
}

// The guids come out in ascending order, because the inner map is keyed by them.
std::vector<std::int32_t> ServerCache::GetCameraIdsForServer(std::int64_t serverId) {
    reload_cameras_when_due();
    Lock lk(camera_map_lock_);
    std::vector<std::int32_t> out;
    if (auto s = camera_cache_.find(serverId); s != camera_cache_.end())
        for (const auto& [guid, row] : s->second) out.push_back(guid);
    return out;
}

// Sets the values on the cached row and saves just those fields. As it goes through GetCamera, a
// guid that is not known yet gets a row first, even when there are no values to set.
void ServerCache::UpdateCamera(std::int64_t serverId, std::int32_t serverDeviceGuid,
                               const FieldValues& values) {
    CameraPtr row = GetCamera(serverId, serverDeviceGuid);
    if (!row || values.empty()) return;
    std::vector<std::string> names;
    {
        Lock lk(camera_map_lock_);
        names = set_fields(*row, values);
    }
    // The cached ratio is worked out from this field. set_fields returns field names, so the test
    // holds whichever name the caller used.
    if (std::find(names.begin(), names.end(), "resolution") != names.end())
        invalidate_camera_aspect_ratio(serverDeviceGuid);
    // Camera writes exclude one another through this lock, which the host may share. The map lock
    // has been released by now, so lookups continue during the save.
    Lock lk(camera_lock());
    camera::Camera copy = *row;
    runDbQuery_([&] { db::save(copy, {.update_fields = names}, database()); });
}

// Writes changes to many cameras at once. The values are set on copies, the copies are written,
// and the cached rows follow only when the transaction commits, so a rollback leaves them
// unchanged. Until then readers of the cache see the old values.
void ServerCache::BulkUpdateCameras(std::int64_t serverId,
                                    const std::map<std::int32_t, FieldValues>& cameras_to_update) {
    std::vector<CameraPtr> cached;
    std::vector<camera::Camera> rows;
    std::vector<std::string> fields;
    for (const auto& [guid, values] : cameras_to_update) {
        CameraPtr row = GetCamera(serverId, guid);
        if (!row) continue;
        camera::Camera copy;
        {
            Lock lk(camera_map_lock_);
            copy = *row;
        }
        // The rows are written with the union of the fields. If camera 1 changes its name and
        // camera 2 its status, both columns are written for both, and camera 2's name is the value
        // copied from its cached row. That is why the copy starts from the full row.
        for (const auto& name : set_fields(copy, values))
            if (std::find(fields.begin(), fields.end(), name) == fields.end())
                fields.push_back(name);
        // Both lists grow together, so cached[i] and rows[i] are the same camera; the commit step
        // relies on it.
        cached.push_back(std::move(row));
        rows.push_back(std::move(copy));
    }
    if (rows.empty() || fields.empty()) return;
    {
        Lock lk(camera_lock());
        runDbQuery_([&] { camera::bulk_update(rows, fields, database()); });
    }
    // Added after the write, so that the commit step brings the time stamp to the cached rows too
    // without a caller having to list it.
    fields.push_back("lastSaveOrUpdate");
    // The rows must keep telling what the database holds: a value the database never took would
    // look written already to whoever compares with it.
    db::on_commit(
        [this, cached = std::move(cached), rows = std::move(rows), fields = std::move(fields)] {
            // Runs at commit, possibly after this method has returned, so the cache has to outlive
            // the transaction. The shared pointers keep the rows alive even if a reload has
            // replaced them in the map.
            const db::ModelMeta& meta = camera::Camera::meta();
            {
                Lock lk(camera_map_lock_);
                for (std::size_t i = 0; i < rows.size(); ++i)
                    for (const auto& name : fields) {
                        const db::FieldMeta& f = meta.field_or_throw(name);
                        f.set(cached[i].get(), f.get(&rows[i]));
                    }
            }
            // Dropped for each written camera, whether or not its resolution changed; the cost is
            // one new calculation at the next request.
            for (const auto& row : rows) invalidate_camera_aspect_ratio(row.serverDeviceGuid);
        },
        database());
}

// Affects memory only. If the database row still exists, a later GetCamera for the guid loads it
// again; otherwise that call creates a new one.
void ServerCache::RemoveCameraFromCache(std::int64_t server_id, std::int32_t serverDeviceGuid) {
    Lock lk(camera_map_lock_);
    if (auto it = camera_cache_.find(server_id); it != camera_cache_.end())
        it->second.erase(serverDeviceGuid);
}

// Sets the recorder's cameras to the locating status in the cache and in one bulk write. The rows
// are copied under the map lock and written after its release, and cameras already in that status
// are written as well.
void ServerCache::update_all_cameras_to_locating_status(std::int64_t server_id) {
    std::vector<camera::Camera> rows;
    reload_cameras_when_due();
    {
        Lock lk(camera_map_lock_);
        for (auto& [guid, row] : camera_cache_[server_id]) {
            if (row->status_id != CAMERA_LOCATING_STATUS_ID)
                row->status_id = CAMERA_LOCATING_STATUS_ID;
            rows.push_back(*row);
        }
    }
    if (rows.empty()) return;
    Lock lk(camera_lock());
    runDbQuery_([&] { camera::bulk_update(rows, {"status"}, database()); });
}

// Files a camera's model under a platform named by the model's full name, then links the camera to
// the firmware version on that platform. An unknown model ends the call before anything is saved.
// SetCameraProductVersions does the same for a list with fewer queries.
void ServerCache::SetCameraProductVersion(std::int64_t serverId, std::int32_t serverDeviceGuid,
                                          const std::string& product,
                                          const camera::CameraModel& cameraModel,
                                          const std::string& firmware) {
    CameraPtr row = GetCamera(serverId, serverDeviceGuid);
    if (!row || !cameraModel.isKnownModel()) return;
    StaticCache& statics = statics_;
    // The parameter is const, and the platform id has to be set before the save.
    camera::CameraModel model = cameraModel;
    std::string full_name;
    runDbQuery_([&] { full_name = model.fullName(database()); });
    const versioning::Platform platform = statics.GetPlatform(full_name);
    model.platform_id = platform.id;
    runDbQuery_([&] { db::save(model, {}, database()); });
    // Without firmware the model still gets its platform, and an existing firmware link stays as
    // it was.
    if (firmware.empty()) return;
    const versioning::Product productRow = statics.GetProduct(product);
    const versioning::ProductVersion version =
        statics.GetProductVersion(firmware, platform, productRow);
    const std::int64_t camera_id = row->id;
    runDbQuery_([&] {
        // Links to other firmware names of this product are removed before the new one is made, so
        // an upgrade does not leave the old version beside it.
        db::objects<camera::CameraProduct>(database())
            .filter("camera", V(camera_id))
            .filter("productVersion__product", V(productRow.id))
            .exclude("productVersion__name", V(firmware))
            .remove(true);
        db::safe_get_or_create<camera::CameraProduct>(
            {{"camera", V(camera_id)}, {"productVersion", V(version.id)}}, database());
    });
}

// Works in two passes. The first goes through the cameras, settles model and platform, and notes
// the version each camera should link to; the second compares these wishes with the stored links
// in one query, then deletes and inserts in bulk. Entries with an unknown model, or without a
// camera row, are skipped.
void ServerCache::SetCameraProductVersions(std::int64_t serverId, const std::string& product,
                                           const std::vector<CameraFirmware>& cameras) {
    StaticCache& statics = statics_;
    // camera id -> the version its firmware link should name
    std::map<std::int64_t, std::int64_t> wanted;
    std::set<std::int64_t> known_cameras;
    std::optional<versioning::Product> productRow;
    for (const auto& entry : cameras) {
        const camera::CameraModel& model = entry.cameraModel;
        if (!model.isKnownModel()) continue;
        CameraPtr row = GetCamera(serverId, entry.serverDeviceGuid);
        if (!row) continue;
        // A model's name and maker never change, so its full name and platform are read and
        // saved once per process rather than once per camera and configuration.
        std::optional<std::string> full_name;
        {
            // Held for the lookup alone, not during the database work that follows. Two threads
            // may then save the same model, which ends in the same row and the same entry.
            std::lock_guard<std::mutex> lk(model_platform_lock_);
            if (auto it = model_platforms_.find(model.id); it != model_platforms_.end())
                full_name = it->second.first;
        }
        if (!full_name) {
            runDbQuery_([&] { full_name = model.fullName(database()); });
        }
        const versioning::Platform platform = statics.GetPlatform(*full_name);
        bool save_model = false;
        {
            std::lock_guard<std::mutex> lk(model_platform_lock_);
            auto it = model_platforms_.find(model.id);
            // Saved when this process has not done so yet, or when the platform found now has
            // another id than the one remembered.
            save_model = it == model_platforms_.end() || it->second.second != platform.id;
        }
        if (save_model) {
            camera::CameraModel saved = model;
            saved.platform_id = platform.id;
            runDbQuery_([&] { db::save(saved, {}, database()); });
            // Remembered after the save, so a save that throws is tried again on the next call.
            std::lock_guard<std::mutex> lk(model_platform_lock_);
            model_platforms_[model.id] = {*full_name, platform.id};
        }
        known_cameras.insert(row->id);
        if (entry.firmware.empty()) continue;
        // Looked up at the first entry that has firmware. Every entry in wanted is added after
        // this line, so productRow is set whenever wanted is not empty, and the query below
        // depends on that.
        if (!productRow) productRow = statics.GetProduct(product);
        wanted[row->id] = statics.GetProductVersion(entry.firmware, platform, *productRow).id;
    }
    if (wanted.empty()) return;
    std::vector<V> camera_ids;
    for (const auto& [id, version] : wanted) camera_ids.emplace_back(id);
    runDbQuery_([&] {
        // Declared inside the callback so that a repeated attempt judges the links afresh.
        std::vector<std::int64_t> stale;
        std::set<std::int64_t> linked;
        for (const auto& link : db::objects<camera::CameraProduct>(database())
                                    .filter("camera__in", camera_ids)
                                    .filter("productVersion__product", V(productRow->id))
                                    .all()) {
            // One fitting link per camera is kept and the rest are stale, duplicates included. If
            // camera 10 should have version 7 and has links 1 (version 7), 2 (version 7) and 3
            // (version 6), link 1 stays, 2 and 3 are deleted, and nothing is created. at() finds
            // its key because the query is limited to the cameras in wanted.
            if (wanted.at(link.camera_id) == link.productVersion_id &&
                !linked.count(link.camera_id))
                linked.insert(link.camera_id);
            else
                stale.push_back(link.id);
        }
        if (!stale.empty()) {
            std::vector<V> ids(stale.begin(), stale.end());
            db::objects<camera::CameraProduct>(database()).filter("id__in", ids).remove(true);
        }
        std::vector<camera::CameraProduct> created;
        for (const auto& [camera_id, version] : wanted) {
            if (linked.count(camera_id)) continue;
            camera::CameraProduct link;
            link.camera_id = camera_id;
            link.productVersion_id = version;
            created.push_back(link);
        }
        db::bulk_create(created, 500, database());
    });
}

// Replaces the recorder's whole map, so children that are not in the new one are forgotten.
void ServerCache::set_camera_children_for_server(
    std::int64_t server_id, std::map<std::int32_t, std::vector<std::int32_t>> children) {
    Lock lk(children_lock_);
    camera_children_[server_id] = std::move(children);
}

std::vector<std::int32_t> ServerCache::get_children_for_camera(
    std::int64_t server_id, std::int32_t server_camera_id) const {
    Lock lk(children_lock_);
    auto s = camera_children_.find(server_id);
    if (s == camera_children_.end()) return {};
    auto c = s->second.find(server_camera_id);
    // A camera without children and one that is not known both give an empty list.
    return c == s->second.end() ? std::vector<std::int32_t>{} : c->second;
}

// Gives width divided by height from the camera's resolution text: "1920x1080" gives about 1.78.
// The cache and the search go by the guid alone; recorders are tried in ascending id, and the
// first usable resolution counts. Nothing is returned when none is found.
std::optional<double> ServerCache::get_camera_aspect_ratio(std::int32_t server_device_guid) {
    {
        // Released before the search, which takes the camera map lock; the two locks are not
        // nested.
        Lock lk(aspect_lock_);
        if (auto it = aspect_ratios_.find(server_device_guid); it != aspect_ratios_.end())
            return it->second;
    }
    std::optional<double> ratio;
    try {
        for (const auto& [server_id, cameras] : get_cameras_cache()) {
            auto it = cameras.find(server_device_guid);
            if (it == cameras.end()) continue;
            const auto& resolution = it->second->resolution;
            // Caught below: it is logged, and the search ends without trying further recorders.
            if (!resolution) throw std::invalid_argument("camera has no resolution");
            const auto x = resolution->find('x');
            // Exactly one 'x' is expected. Text such as "auto" or "1x2x3" is passed over and the
            // next recorder is tried.
            if (x == std::string::npos || resolution->find('x', x + 1) != std::string::npos)
                continue;
            auto width = read_real(resolution->substr(0, x));
            auto height = read_real(resolution->substr(x + 1));
            if (!width || !height) break;  // not a number: no ratio at all
            // Guards the division. With a height of 0 the search moves on to the next recorder.
            if (*height > 0) {
                ratio = *width / *height;
                break;
            }
        }
    } catch (const std::exception&) {
        utils::LogException("_calculate_camera_aspect_ratio", logger_);
        return std::nullopt;
    }
    // Only a ratio that was found is remembered. A camera without one is searched for again on
    // each call, so it is picked up once its resolution arrives.
    if (ratio) {
        Lock lk(aspect_lock_);
        aspect_ratios_[server_device_guid] = *ratio;
    }
    return ratio;
}

void ServerCache::invalidate_camera_aspect_ratio(std::int32_t server_device_guid) {
    Lock lk(aspect_lock_);
    aspect_ratios_.erase(server_device_guid);
}

// Answers from the cache and reads the database on a miss. A row that does not exist is not
// remembered, so the next call asks again; an error is logged and gives nothing.
std::optional<MetadataValues> ServerCache::get_camera_metadata(
    std::optional<std::int64_t> metadata_id) {
    if (!metadata_id) return std::nullopt;
    Lock lk(camera_metadata_lock_);
    if (auto it = camera_metadata_.find(*metadata_id); it != camera_metadata_.end())
        return it->second;
    try {
        auto values = stored_metadata(*metadata_id);
        if (values) camera_metadata_[*metadata_id] = *values;
        return values;
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to get metadata, id: {metadata_id}, error: {error}",
                     fmt::arg("metadata_id", *metadata_id), fmt::arg("error", e.what()));
        return std::nullopt;
    }
}

// Writes the database first and the cache after it, so a failed write leaves the cached values as
// they were. Pass a full set of fields: the update touches just the columns given, but the cached
// entry is replaced whole.
std::optional<std::int64_t> ServerCache::update_camera_metadata(std::int64_t metadata_id,
                                                                const MetadataValues& values) {
    Lock lk(camera_metadata_lock_);
    try {
        runDbQuery_([&] {
            db::objects<options::Metadata>(database())
                .filter("id", V(metadata_id))
                .update(metadata_assignments(values));
        });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to update metadata, id: {metadata_id}, error: {error}",
                     fmt::arg("metadata_id", metadata_id), fmt::arg("error", e.what()));
        return std::nullopt;
    }
    camera_metadata_[metadata_id] = values;
    return metadata_id;
}

std::optional<std::int64_t> ServerCache::create_camera_metadata(const MetadataValues& values) {
    Lock lk(camera_metadata_lock_);
    options::Metadata row = metadata_row(values);
    try {
        runDbQuery_([&] { db::save(row, {}, database()); });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to create metadata, error: {error}",
                     fmt::arg("error", e.what()));
        return std::nullopt;
    }
    // The save has filled in the id, so the entry can be made only now.
    camera_metadata_[row.id] = values;
    return row.id;
}

// Writes all metadata fields of each row, whichever ones its map names. A field missing from the
// map is written with the default of a fresh row, so pass complete sets. On an error no cached
// entry changes, and the log names just the first id.
void ServerCache::bulk_update_camera_metadata(
    const std::map<std::int64_t, MetadataValues>& values) {
    if (values.empty()) return;
    Lock lk(camera_metadata_lock_);
    std::vector<options::Metadata> rows;
    for (const auto& [id, v] : values) {
        rows.push_back(metadata_row(v));
        // metadata_row leaves the id unset, and the bulk update needs it to find the row.
        rows.back().id = id;
    }
    try {
        runDbQuery_([&] { db::bulk_update(rows, metadata_field_names(), 500, database()); });
    } catch (const std::exception& e) {
        utils::error(logger_, "Failed to update metadata, id: {metadata_id}, error: {error}",
                     fmt::arg("metadata_id", values.begin()->first), fmt::arg("error", e.what()));
        return;
    }
    for (const auto& [id, v] : values) camera_metadata_[id] = v;
}

// Fetches the ids that are not cached yet in one query, so that later get_camera_metadata calls
// need none of their own. An id without a row stays out of the cache, and a database error goes to
// the caller instead of being logged here.
void ServerCache::load_camera_metadata(const std::vector<std::int64_t>& metadata_ids) {
    Lock lk(camera_metadata_lock_);
    std::vector<V> missing;
    for (auto id : metadata_ids)
        if (!camera_metadata_.count(id)) missing.emplace_back(id);
    if (missing.empty()) return;
    runDbQuery_([&] {
        for (const auto& row :
             db::objects<options::Metadata>(database()).filter("id__in", missing).all())
            camera_metadata_[row.id] = metadata_of(row);
    });
}

// Creates one row per value set and returns the ids in the order of the input, so ids[i] belongs
// to values[i]. Database errors go to the caller.
std::vector<std::int64_t> ServerCache::bulk_create_camera_metadata(
    const std::vector<MetadataValues>& values) {
    std::vector<options::Metadata> rows;
    for (const auto& v : values) rows.push_back(metadata_row(v));
    if (rows.empty()) return {};
    runDbQuery_([&] {
        for (auto& row : rows) row.id = 0;  // a retried attempt inserts anew
        db::bulk_create(rows, 500, database());
    });
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    // The entries wait for the commit, so that a rollback leaves no cached metadata for rows that
    // do not exist. Until then a lookup of these ids goes to the database.
    db::on_commit(
        [this, ids, values] {
            Lock lk(camera_metadata_lock_);
            for (std::size_t i = 0; i < ids.size(); ++i) camera_metadata_[ids[i]] = values[i];
        },
        database());
    return ids;
}

// ---- devices ----

template <class T>
void ServerCache::update_device(std::recursive_mutex& lock, std::int64_t serverId,
                                std::int32_t guid, const FieldValues& values) {
    // Held over the lookup and the save, so that two updates of a new device through this cache do
    // not both insert it.
    Lock lk(lock);
    runDbQuery_([&] {
        auto found = db::objects<T>(database())
                         .filter("server", V(serverId))
                         .filter("serverDeviceGuid", V(std::int64_t{guid}))
                         .first();
        // Updates the device if it is there and inserts it otherwise. Lookup and save share one
        // callback, so a repeated attempt starts from the row as it is then.
        T row = found ? *found : T{};
        row.server_id = serverId;
        row.serverDeviceGuid = guid;
        set_fields(row, values);
        db::save(row, {}, database());
    });
}

// Starts from the devices of the importer's live servers and picks out one recorder's. Before the
// importer id is known, or for a recorder not among those servers, the list is empty;
// server_device_ids has no such condition.
template <class T>
std::vector<std::int32_t> ServerCache::device_ids(std::recursive_mutex& lock,
                                                  std::int64_t server_id) {
    Lock lk(lock);
    std::vector<std::int32_t> out;
    if (!importer_id_) return out;
    for (const auto& row : get_devices_for_live_servers(*importer_id_, db::objects<T>(database())))
        if (row.server_id == server_id) out.push_back(row.serverDeviceGuid);
    return out;
}

// Asks by recorder alone, so it also answers for a recorder that is not live and before an
// importer id is set.
template <class T>
std::vector<std::int32_t> ServerCache::server_device_ids(std::recursive_mutex& lock,
                                                         std::int64_t server_id) {
    Lock lk(lock);
    std::vector<std::int32_t> out;
    runDbQuery_([&] {
        // A repeated attempt would otherwise append the guids a second time.
        out.clear();
        for (const auto& row : db::objects<T>(database()).filter("server", V(server_id)).all())
            out.push_back(row.serverDeviceGuid);
    });
    return out;
}

// Deletes the listed devices of one recorder. The recorder is part of the filter, so the same guid
// on another recorder is not touched.
template <class T>
void ServerCache::remove_devices(std::recursive_mutex& lock, std::int64_t server_id,
                                 const std::vector<std::int32_t>& guids) {
    if (guids.empty()) return;
    Lock lk(lock);
    std::vector<V> list;
    for (auto g : guids) list.emplace_back(std::int64_t{g});
    runDbQuery_([&] {
        db::objects<T>(database())
            .filter("server", V(server_id))
            .filter("serverDeviceGuid__in", list)
            .remove(true);
    });
}

// Each kind of device is paired with its own lock, so work on audio inputs does not hold up serial
// ports or soft triggers. The methods below have to keep that pairing, or an update and a removal
// of the same kind would no longer exclude each other.
void ServerCache::UpdateAudio(std::int64_t serverId, std::int32_t guid, const FieldValues& v) {
    update_device<audio::AudioInput>(audio_lock_, serverId, guid, v);
}
void ServerCache::UpdateSerial(std::int64_t serverId, std::int32_t guid, const FieldValues& v) {
    update_device<serialport::SerialPort>(serial_lock_, serverId, guid, v);
}
void ServerCache::UpdateSoftTrigger(std::int64_t serverId, std::int32_t guid,
                                    const FieldValues& v) {
    update_device<softtrigger::SoftTrigger>(soft_trigger_lock_, serverId, guid, v);
}
std::vector<std::int32_t> ServerCache::GetAudioIdsForServer(std::int64_t server_id) {
    return device_ids<audio::AudioInput>(audio_lock_, server_id);
}
std::vector<std::int32_t> ServerCache::GetSerialIdsForServer(std::int64_t server_id) {
    return device_ids<serialport::SerialPort>(serial_lock_, server_id);
}
std::vector<std::int32_t> ServerCache::GetSoftTriggerIdsForServer(std::int64_t server_id) {
    return device_ids<softtrigger::SoftTrigger>(soft_trigger_lock_, server_id);
}
std::vector<std::int32_t> ServerCache::audio_ids_of_server(std::int64_t server_id) {
    return server_device_ids<audio::AudioInput>(audio_lock_, server_id);
}
std::vector<std::int32_t> ServerCache::serial_ids_of_server(std::int64_t server_id) {
    return server_device_ids<serialport::SerialPort>(serial_lock_, server_id);
}
std::vector<std::int32_t> ServerCache::soft_trigger_ids_of_server(std::int64_t server_id) {
    return server_device_ids<softtrigger::SoftTrigger>(soft_trigger_lock_, server_id);
}
void ServerCache::remove_audios(std::int64_t server_id, const std::vector<std::int32_t>& guids) {
    remove_devices<audio::AudioInput>(audio_lock_, server_id, guids);
}
void ServerCache::remove_serials(std::int64_t server_id, const std::vector<std::int32_t>& guids) {
    remove_devices<serialport::SerialPort>(serial_lock_, server_id, guids);
}
void ServerCache::remove_soft_triggers(std::int64_t server_id,
                                       const std::vector<std::int32_t>& guids) {
    remove_devices<softtrigger::SoftTrigger>(soft_trigger_lock_, server_id, guids);
}

// ---- join ----

void ServerCache::join_work(const server::Server& server) {
    Lock lk(server_lock_);
    // A copy, so that setting the importer below does not change the caller's row. It replaces a
    // row already cached under the id.
    auto row = std::make_shared<server::Server>(server);
    // The id recorded elsewhere is used when no tick has set one yet.
    const std::optional<std::int64_t> importer =
        importer_id_ ? importer_id_ : recorded_importer_id();
    if (importer) row->importer_id = *importer;
    serverCache_[row->id] = row;
    server_to_group_[row->id] = row->group_id;
    // With no importer known the recorder is served from memory alone, and its database row stays
    // as it is.
    if (!importer) return;
    runDbQuery_([&] {
        // Just the importer column is written, so the rest of the stored row is not overwritten
        // from this copy.
        db::objects<server::Server>(database())
            .filter("id", V(row->id))
            .update({{"importer", V(*importer)}});
    });
}

// Adds a name and a measuring function for each member. The functions run when they are called,
// not here, and take the lock of their own map then; they refer to this object, so it has to
// outlive the list.
void ServerCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("server_importer_id", [this] { return utils::get_size(importer_id_); });
    out.emplace_back("serverCache", [this] {
        Lock lk(server_lock_);
        return utils::get_size(serverCache_);
    });
    out.emplace_back("server_to_group", [this] {
        Lock lk(server_lock_);
        return utils::get_size(server_to_group_);
    });
    out.emplace_back("camera_cache", [this] {
        Lock lk(camera_map_lock_);
        return utils::get_size(camera_cache_);
    });
    out.emplace_back("camera_aspect_ratio_cache", [this] {
        Lock lk(aspect_lock_);
        return utils::get_size(aspect_ratios_);
    });
    out.emplace_back("camera_children", [this] {
        Lock lk(children_lock_);
        return utils::get_size(camera_children_);
    });
    out.emplace_back("camera_metadata_cache", [this] {
        Lock lk(camera_metadata_lock_);
        return utils::get_size(camera_metadata_);
    });
    out.emplace_back("serverMdataCache", [this] {
        Lock lk(server_metadata_lock_);
        // The parts of an entry are added up by hand: the element count first, then the key,
        // metadata id, type and values of each entry.
        std::size_t n = utils::get_size(serverMdataCache_.size());
        for (const auto& [id, e] : serverMdataCache_)
            n += utils::get_size(id) + utils::get_size(e.metadata_id) + utils::get_size(e.type) +
                 utils::get_size(e.metadata);
        return n;
    });
}

}  // namespace kestrane::importerlibs
