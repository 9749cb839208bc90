/*
 * Keeps configuration and map files on disk in step with the database rows that hold their paths.
 * Saving writes the file first and the row second, taking the file back if the row fails; removing
 * deletes the file first and then the row, whose foreign keys cascade to what refers to it. The
 * roll-off functions select rows that nothing refers to and remove them with their files. The
 * model descriptions are built on first use, and for the two file models that also registers their
 * roll-off hooks. The limit checks at the end count saved configurations against the root group's
 * settings.
 */
#include "server/configs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <set>

#include "framework/db/rolloff.hpp"
#include "organization/models.hpp"
#include "server/media.hpp"

namespace kestrane::server {

using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// These folder names are part of the stored paths and of the prefix searched for later. After a
// change here, unreferenced_files_of_server would no longer match files stored under the earlier
// name.
const char* const CONFIG_FOLDER = "serverconfig";
const char* const MAP_FOLDER = "servermap";

std::shared_ptr<spdlog::logger> log_or_default(const std::shared_ptr<spdlog::logger>& l) {
    return l ? l : spdlog::default_logger();
}

// The local date and time as "YYYY-MM-DD HH:MM:SS[.ffffff]", the fraction left out when zero.
std::string local_stamp() {
    auto t = db::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    // What is left after cutting to whole seconds. It is padded to six digits below, so 42 is
    // written as ".000042" and not as ".42".
    auto micros = (t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm local{};
    // localtime_r fills the caller's struct; std::localtime would share one buffer between
    // threads.
    localtime_r(&tt, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = buf;
    if (micros != 0) out += fmt::format(".{:06d}", micros);
    return out;
}

std::string uuid8() {
    return db::generate_slug().substr(0, 8);
}

// The mapped name cut so that "<folder>/<name>_<stamp>_<8>" fits the column.
std::string fitted_name(const std::string& folder, const std::string& server_name) {
    std::string mapped = media_safe_name(server_name);
    // Counts the folder, "/", "_", the longest stamp (26 with its fraction), "_" and 8 characters.
    // For "serverconfig" that is 12 + 1 + 1 + 26 + 1 + 8 = 49, which leaves 51 of the 100 for the
    // name. The longest stamp is assumed even when the fraction is left out, so a name is cut at
    // the same place each time and media_file_prefix can find it again.
    const std::size_t fixed = folder.size() + 1 + 1 + 26 + 1 + 8;
    const std::size_t room =
        MEDIA_PATH_MAX_LENGTH > static_cast<int>(fixed) ? MEDIA_PATH_MAX_LENGTH - fixed : 0;
    if (mapped.size() > room) mapped.resize(room);
    return mapped;
}

// get() throws db::DoesNotExist for an unknown server; the save functions rely on this to fail
// before they write a file.
std::string server_name_of(std::int64_t server_id, db::Database& d) {
    return db::objects<Server>(d).get("id", Value(server_id)).name;
}

// Stores the bytes under a generated name of the server's; a taken name gets a new UUID part.
std::string store_generated(const char* folder, const std::string& server_name,
                            const std::string& bytes) {
    const std::string generated = generate_media_file_name(folder, server_name);
    const std::string prefix = std::string(folder) + "/";
    // The folder is passed separately, so it is stripped from the generated path. The callback
    // builds a whole new name, so a retry also gets a fresh time stamp.
    return store_media_file(folder, generated.substr(prefix.size()), bytes, [&] {
        return generate_media_file_name(folder, server_name).substr(prefix.size());
    });
}

// Files no configuration row names as media or secure media. The references are read by the
// statement that uses the condition, not beforehand: a configuration stored between an earlier
// read and the roll-off's delete would otherwise lose its file and, through the file, itself.
db::Q unreferenced_media(db::Database& d) {
    // A file is kept if either column names it. Both columns have to be tested: their foreign keys
    // cascade, so deleting a file that is used only as secure media would delete its configuration
    // too.
    auto configs = db::objects<ServerConfig>(d).core();
    return ~db::Q("id__in", db::select_of(configs, "media")) &
           ~db::Q("id__in", db::select_of(configs, "secureMedia"));
}

// Deletes the rows one at a time so that each row's file goes too.
template <class T>
long long remove_one_by_one(db::QuerySet<T> rows, const std::shared_ptr<spdlog::logger>& logger) {
    long long n = 0;
    // Rows go in id order, and each is removed on the database the query set belongs to, which
    // need not be the default one.
    for (auto& row : rows.order_by({"id"}).all()) {
        row.remove(logger, rows.core().database());
        ++n;
    }
    return n;
}

}  // namespace

std::string generate_media_file_name(const std::string& folder, const std::string& server_name) {
    std::string stamp = local_stamp();
    // The blank between date and time is replaced here, so the generated part of the path contains
    // none.
    for (auto& c : stamp)
        if (c == ' ') c = '_';
    return folder + "/" + fitted_name(folder, server_name) + "_" + stamp + "_" + uuid8();
}

// Uses the same fitted_name as the generator, so a server name too long for the column is cut to
// the same text in both and its files are still matched.
std::string media_file_prefix(const std::string& folder, const std::string& server_name) {
    return folder + "/" + fitted_name(folder, server_name) + "_";
}

// ---- ServerConfigMedia ----

const db::ModelMeta& ServerConfigMedia::meta() {
    // A function-local static: the first call builds the description and registers the hooks, and
    // later calls return the same object. Concurrent first calls wait for that one initialisation.
    static const auto m = [] {
        db::ModelBuilder<ServerConfigMedia> b("server", "ServerConfigMedia");
        b.field(&ServerConfigMedia::id, "id", FieldKind::AutoId);
        b.char_field(&ServerConfigMedia::fileData, "fileData", MEDIA_PATH_MAX_LENGTH,
                     {.verbose_name = "server config"});
        auto built = b.build();
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args = [](db::DateTime, const db::RollOffHooks::Logger&,
                                            db::Database& d) { return unreferenced_media(d); },
             .roll_off_data =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                    db::Database& d) {
                     return ServerConfigMedia::roll_off_data(drop_off, logger, d);
                 }});
        return built;
    }();
    return *m;
}

void ServerConfigMedia::save_file(const std::string& bytes, db::Database& d) {
    // Tested before anything is written, so a missing server leaves neither a file nor a row.
    if (!server_id) throw db::DoesNotExist("Server matching query does not exist.");
    const std::string name = server_name_of(*server_id, d);
    fileData = store_generated(CONFIG_FOLDER, name, bytes);
    // The file already exists at this point. If the row cannot be saved, nothing would point at
    // the file, so it is deleted before the error goes on to the caller.
    try {
        db::save(*this, {}, d);
    } catch (...) {
        delete_media_file(fileData, nullptr);
        throw;
    }
}

void ServerConfigMedia::remove(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    delete_media_file(fileData, log_or_default(logger));
    // The cascade reaches configurations that name this row as media or secure media, and the
    // links to maps. Call it on a file still in use only when those should go as well.
    db::delete_records(meta(), {id}, d);
}

long long ServerConfigMedia::remove_rows(const db::QuerySet<ServerConfigMedia>& rows,
                                         const std::shared_ptr<spdlog::logger>& logger) {
    // The rows are read once and both steps work from that list, so the files deleted and the ids
    // deleted belong to the same rows. An empty list returns before any delete is issued.
    auto list = rows.all();
    if (list.empty()) return 0;
    for (auto& row : list) delete_media_file(row.fileData, log_or_default(logger));
    std::vector<std::int64_t> ids;
    for (auto& row : list) ids.push_back(row.id);
    return db::delete_records(meta(), ids, rows.core().database());
}

db::Q ServerConfigMedia::get_roll_off_filter_args(db::DateTime,
                                                  const std::shared_ptr<spdlog::logger>&) {
    return unreferenced_media(db::Database::get());
}

long long ServerConfigMedia::roll_off_data(db::DateTime,
                                           const std::shared_ptr<spdlog::logger>& logger,
                                           db::Database& d) {
    return remove_one_by_one(db::objects<ServerConfigMedia>(d).filter(unreferenced_media(d)),
                             logger);
}

db::QuerySet<ServerConfigMedia> ServerConfigMedia::unreferenced_files_of_server(
    const std::string& server_name, db::Database& d) {
    // The two filters combine: the path must begin with this server's prefix, and no configuration
    // may refer to the row. A file still used by an older configuration is therefore left out.
    return db::objects<ServerConfigMedia>(d)
        .filter("fileData__startswith", Value(media_file_prefix(CONFIG_FOLDER, server_name)))
        .filter(unreferenced_media(d));
}

// ---- ServerConfig ----

const db::ModelMeta& ServerConfig::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerConfig> b("server", "ServerConfig");
        b.field(&ServerConfig::id, "id", FieldKind::AutoId);
        // The next two calls add the columns of the two base structs; the removal date is what
        // lets a configuration be marked as removed while its row stays.
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        b.field(&ServerConfig::additionalData, "additionalData", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "notes", .default_value = Value("")});
        b.field(&ServerConfig::date, "date", FieldKind::DateTime, {.null = true, .blank = true});
        b.field(&ServerConfig::isCurrent, "isCurrent", FieldKind::Bool,
                {.default_value = Value(false)});
        // Deleting the file's row deletes the configuration with it, which is why the clean-up
        // must leave out files that are referred to.
        b.foreign_key(&ServerConfig::media_id, "media", "server.ServerConfigMedia",
                      OnDelete::Cascade);
        b.truncating_char_field(&ServerConfig::name, "name", 128, {.null = true, .blank = true});
        // A second key to the same table as "media", so its reverse side needs a name of its own.
        b.foreign_key(&ServerConfig::secureMedia_id, "secureMedia", "server.ServerConfigMedia",
                      OnDelete::Cascade,
                      {.null = true, .blank = true, .related_name = "secureMedia"});
        b.foreign_key(&ServerConfig::server_id, "server", "server.Server", OnDelete::Cascade);
        b.field(&ServerConfig::autoSaved, "autoSaved", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&ServerConfig::recurringSave, "recurringSave", FieldKind::Bool,
                {.default_value = Value(false)});
        return b.build();
    }();
    return *m;
}

// A media_id of 0 means that no file is set. A set id whose row is gone gives the same empty
// answer.
std::optional<std::string> ServerConfig::fileData(db::Database& d) const {
    if (!media_id) return std::nullopt;
    auto m = db::objects<ServerConfigMedia>(d).filter("id", Value(media_id)).first();
    if (!m) return std::nullopt;
    return m->fileData;
}

// Changes the path in the media row directly and does nothing to the files on disk. This object
// holds only the id, so it stays the same and the method can be const. Other rows that refer to
// the same media see the new path too.
void ServerConfig::set_fileData(const std::string& path, db::Database& d) const {
    if (!media_id) return;
    db::objects<ServerConfigMedia>(d).filter("id", Value(media_id)).update({{"fileData", path}});
}

std::optional<std::string> ServerConfig::secureFileData(db::Database& d) const {
    if (!secureMedia_id) return std::nullopt;
    auto m = db::objects<ServerConfigMedia>(d).filter("id", Value(*secureMedia_id)).first();
    if (!m) return std::nullopt;
    return m->fileData;
}

void ServerConfig::set_secureFileData(const std::string& path, db::Database& d) const {
    if (!secureMedia_id) return;
    db::objects<ServerConfigMedia>(d)
        .filter("id", Value(*secureMedia_id))
        .update({{"fileData", path}});
}

// Throws when the server row does not exist, since get() needs a match.
std::string ServerConfig::str(db::Database& d) const {
    return "Server configuration for " + db::objects<Server>(d).get("id", Value(server_id)).str(d);
}

std::string ServerConfig::display_string(db::Database& d) const {
    // The server is looked up only for an unnamed configuration; a named one needs no query.
    return name.empty() ? str(d) : name;
}

// ---- ServerMap ----

const db::ModelMeta& ServerMap::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerMap> b("server", "ServerMap");
        b.field(&ServerMap::id, "id", FieldKind::AutoId);
        b.foreign_key(&ServerMap::server_id, "server", "server.Server", OnDelete::Cascade);
        // A factory instead of a fixed default, because a value computed here would be shared by
        // all rows.
        b.truncating_char_field(
            &ServerMap::uuid, "uuid", 36,
            {.editable = false, .default_factory = [] { return Value(db::generate_slug()); }});
        b.char_field(&ServerMap::fileData, "fileData", MEDIA_PATH_MAX_LENGTH,
                     {.verbose_name = "server map"});
        auto built = b.build();
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger, db::Database&) {
                     return ServerMap::get_roll_off_filter_args(drop_off, logger);
                 },
             .roll_off_data =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                    db::Database& d) { return ServerMap::roll_off_data(drop_off, logger, d); }});
        return built;
    }();
    return *m;
}

// server_id is a plain number here, so an unset one is caught by the name lookup, which throws
// before a file is written.
void ServerMap::save_file(const std::string& bytes, db::Database& d) {
    const std::string name = server_name_of(server_id, d);
    fileData = store_generated(MAP_FOLDER, name, bytes);
    // As with configuration files, a failed row save takes the new file back before rethrowing.
    try {
        db::save(*this, {}, d);
    } catch (...) {
        delete_media_file(fileData, nullptr);
        throw;
    }
}

void ServerMap::remove(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    delete_media_file(fileData, log_or_default(logger));
    // Cascades to the links between this map and configuration files; the configuration files
    // themselves stay.
    db::delete_records(meta(), {id}, d);
}

namespace {
// Maps no configuration file links to, read by the statement that uses the condition.
db::Q unlinked_maps(db::Database& d) {
    // A link counts even if no configuration uses the file at its other end. Such a map becomes
    // free only after that file's row is deleted and the cascade takes the link along, so rolling
    // off files can make further maps eligible.
    return ~db::Q("id__in",
                  db::select_of(db::objects<ServerConfigServerMapJoin>(d).core(), "serverMap"));
}
}  // namespace

db::Q ServerMap::get_roll_off_filter_args(db::DateTime, const std::shared_ptr<spdlog::logger>&) {
    return unlinked_maps(db::Database::get());
}

long long ServerMap::roll_off_data(db::DateTime, const std::shared_ptr<spdlog::logger>& logger,
                                   db::Database& d) {
    return remove_one_by_one(db::objects<ServerMap>(d).filter(unlinked_maps(d)), logger);
}

const db::ModelMeta& ServerConfigServerMapJoin::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerConfigServerMapJoin> b("server", "ServerConfigServerMapJoin");
        b.field(&ServerConfigServerMapJoin::id, "id", FieldKind::AutoId);
        // Both keys cascade, so a link disappears with whichever side is deleted first.
        b.foreign_key(&ServerConfigServerMapJoin::serverMap_id, "serverMap", "server.ServerMap",
                      OnDelete::Cascade);
        b.foreign_key(&ServerConfigServerMapJoin::serverConfigMedia_id, "serverConfigMedia",
                      "server.ServerConfigMedia", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

// ---- limits ----

namespace {
// Leaves recurringSave open, because the callers divide the rows by it into manual and recurring
// saves.
db::QuerySet<ServerConfig> saved_configs(std::int64_t server_id, db::Database& d) {
    return db::nondeleted<ServerConfig>(d)
        .filter("server", Value(server_id))
        .filter("isCurrent", Value(false))
        .filter("autoSaved", Value(false));
}

// The root group must exist; without it get() throws, and so do the limit checks.
organization::EnterpriseGroup root_group(db::Database& d) {
    return db::objects<organization::EnterpriseGroup>(d).get("id",
                                                             Value(organization::ROOT_GROUP_ID));
}
}  // namespace

long long num_of_saved_configs(std::int64_t server_id, bool recurring, db::Database& d) {
    return saved_configs(server_id, d).filter("recurringSave", Value(recurring)).count();
}

long long num_of_saved_server_configs(std::int64_t server_id, db::Database& d) {
    return num_of_saved_configs(server_id, false, d);
}

long long num_of_recurring_save_configs(std::int64_t server_id, db::Database& d) {
    return num_of_saved_configs(server_id, true, d);
}

bool max_saved_configs_reached(std::int64_t server_id, db::Database& d) {
    // Reached means that no further save fits: with a limit of 5 this is false at 4 and true at 5.
    // A limit of 0 counts as reached with no saves at all.
    return num_of_saved_server_configs(server_id, d) >= root_group(d).maxServerConfigs;
}

bool max_recurring_saved_configs_reached(std::int64_t server_id, db::Database& d) {
    return num_of_recurring_save_configs(server_id, d) >= root_group(d).maxRecurringConfigs;
}

std::pair<bool, bool> get_server_config_save_count_status(std::int64_t server_id, db::Database& d) {
    long long manual = 0, recurring = 0;
    // Reads only the flag of each saved row and counts here, where the two separate checks would
    // need two counts. With flags true, false, false and limits of 2 manual and 3 recurring, the
    // counts are 2 and 1 and the result is {true, false}.
    for (auto& row : saved_configs(server_id, d).values({"recurringSave"})) {
        const Value& v = row[0].second;
        // The flag may arrive as a bool or as a number, so both are handled; a null counts as
        // manual.
        bool rec = !db::is_null(v) &&
                   (std::holds_alternative<bool>(v) ? std::get<bool>(v) : db::value_to_int(v) != 0);
        ++(rec ? recurring : manual);
    }
    auto root = root_group(d);
    return {manual >= root.maxServerConfigs, recurring >= root.maxRecurringConfigs};
}

std::optional<std::string> config_save_refusal(std::int64_t server_id, bool keep_permanently,
                                               db::Database& d) {
    // The limit is queried only for a permanent save; other saves are never refused here.
    if (keep_permanently && max_saved_configs_reached(server_id, d))
        return CONFIG_LIMIT_REACHED_WARNING;
    return std::nullopt;
}

std::vector<const db::ModelMeta*> config_models() {
    // A referenced table has to precede those that refer to it: configurations need the media
    // table, and links need both media and maps. Calling meta() here also registers the roll-off
    // hooks of the two file models.
    return {&ServerConfigMedia::meta(), &ServerConfig::meta(), &ServerMap::meta(),
            &ServerConfigServerMapJoin::meta()};
}

}  // namespace kestrane::server
