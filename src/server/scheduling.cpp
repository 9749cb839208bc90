#include "server/scheduling.hpp"

#include <fstream>
#include <sstream>

#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/media.hpp"
#include "server/passwords.hpp"
#include "utils/logging.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

using db::FieldKind;
using db::OnDelete;
using db::Q;
using db::Value;

namespace {

template <class T>
void add_item_fields(db::ModelBuilder<T>& b) {
    b.field(&BaseScheduledServerItem::id, "id", FieldKind::AutoId);
    db::add_removal_date_field(b);
    b.foreign_key(&BaseScheduledServerItem::server_id, "server", "server.Server",
                  OnDelete::Cascade);
    b.foreign_key(&BaseScheduledServerItem::scheduledAction_id, "scheduledAction",
                  "schedule.ScheduledAction", OnDelete::Cascade, {.null = true, .blank = true});
}

std::string server_name(std::int64_t server_id, db::Database& d) {
    auto s = db::QuerySet<Server>(d).filter("id", Value(server_id)).first();
    return s ? s->name : std::string();
}

}  // namespace

const db::ModelMeta& ServerScheduledUpdate::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerScheduledUpdate> b("server", "ServerScheduledUpdate");
        add_item_fields(b);
        b.foreign_key(&ServerScheduledUpdate::serverVersion_id, "serverVersion",
                      "versioning.ProductVersion", OnDelete::Cascade,
                      {.verbose_name = "product version"});
        return b.build();
    }();
    return *m;
}

std::string ServerScheduledUpdate::str(db::Database& d) const {
    return "Scheduled update for " + server_name(server_id, d);
}

const db::ModelMeta& ScheduledConfigChange::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledConfigChange> b("server", "ScheduledConfigChange");
        add_item_fields(b);
        b.foreign_key(&ScheduledConfigChange::config_id, "config", "server.ServerConfig",
                      OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

std::string ScheduledConfigChange::str(db::Database& d) const {
    std::string name;
    if (auto c = db::QuerySet<ServerConfig>(d).filter("id", Value(config_id)).first())
        name = c->name;
    return "Scheduled configuration change " + name + " for " + server_name(server_id, d);
}

const db::ModelMeta& ScheduledMaintenance::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledMaintenance> b("server", "ScheduledMaintenance");
        add_item_fields(b);
        b.field(&ScheduledMaintenance::maintenance, "maintenance", FieldKind::Bool,
                {.verbose_name = "maintenance on/off", .default_value = Value(true)});
        return b.build();
    }();
    return *m;
}

std::string ScheduledMaintenance::str(db::Database& d) const {
    return server_name(server_id, d) + " scheduled for maintenance";
}

const db::ModelMeta& ScheduledConfigSave::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledConfigSave> b("server", "ScheduledConfigSave");
        add_item_fields(b);
        b.truncating_char_field(&ScheduledConfigSave::name, "name", 128,
                                {.verbose_name = "config name"});
        return b.build();
    }();
    return *m;
}

std::string ScheduledConfigSave::str(db::Database& d) const {
    return "Scheduled configuration save for " + server_name(server_id, d);
}

const db::ModelMeta& ScheduledEnhancedAuth::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledEnhancedAuth> b("server", "ScheduledEnhancedAuth");
        add_item_fields(b);
        b.truncating_char_field(&ScheduledEnhancedAuth::firstReviewer, "firstReviewer", 150,
                                {.null = true, .blank = true});
        b.truncating_char_field(&ScheduledEnhancedAuth::secondReviewer, "secondReviewer", 150,
                                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::string ScheduledEnhancedAuth::str(db::Database& d) const {
    return "Scheduled password strengthening for " + server_name(server_id, d);
}

namespace {

std::optional<std::string> clear_reviewer(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return std::string();
    auto vault = default_vault();
    // Only the first part, the enciphered password, is read back.
    const auto dollar = stored->find('$');
    return vault.try_clear_from_b64enc(
        std::string_view(*stored).substr(0, dollar == std::string::npos ? stored->size() : dollar));
}

std::string reviewer_vault_text(const std::string& password) {
    if (password.empty()) return "";
    // A longer password's enciphered form does not fit the column: refuse it rather than store
    // a cut cipher text that no longer deciphers.
    if (password.size() > MAX_REVIEWER_PASSWORD_BYTES)
        throw ReviewerPasswordError(REVIEWER_PASSWORD_TOO_LONG_TEXT);
    auto vault = default_vault();
    std::string text = vault.generate_vault_items(password);
    if (text.empty()) throw ReviewerPasswordError("The reviewer password could not be enciphered.");
    return text;
}

}  // namespace

std::optional<std::string> ScheduledEnhancedAuth::clear_firstReviewer() const {
    return clear_reviewer(firstReviewer);
}
std::optional<std::string> ScheduledEnhancedAuth::clear_secondReviewer() const {
    return clear_reviewer(secondReviewer);
}
void ScheduledEnhancedAuth::set_clear_firstReviewer(const std::string& password) {
    firstReviewer = reviewer_vault_text(password);
}
void ScheduledEnhancedAuth::set_clear_secondReviewer(const std::string& password) {
    secondReviewer = reviewer_vault_text(password);
}

// ---- object selectors ----

SelectorObject get_zqapi_object(const SelectorObject& connection) {
    auto* const* wrapper = std::get_if<ZqapiServerConnection*>(&connection);
    if (!wrapper || !*wrapper) return std::monostate{};
    if (!(*wrapper)->has_library_handle()) return std::monostate{};
    Quorlen* session = (*wrapper)->session();
    if (!session) return std::monostate{};
    return session;
}

SelectorObject identity(const SelectorObject& o) {
    return o;
}

// ---- argument builders ----

namespace {

void run(const RunDbQuery& runner, const std::function<void()>& fn) {
    if (runner)
        runner(fn);
    else
        fn();
}

template <class T>
const T& item_as(const ScheduledServerItem& item, const char* builder) {
    if (auto* p = std::get_if<T>(&item)) return *p;
    throw std::invalid_argument(std::string(builder) + " was given an item of another kind");
}

}  // namespace

ApplyArguments parse_version_data(const ScheduledServerItem& item, const RunDbQuery& run_db_query,
                                  const std::shared_ptr<spdlog::logger>&) {
    const auto& update = item_as<ServerScheduledUpdate>(item, "parse_version_data");
    std::optional<versioning::ProductVersion> version;
    run(run_db_query, [&] {
        version = db::QuerySet<versioning::ProductVersion>()
                      .filter("id", Value(update.serverVersion_id))
                      .get();
    });
    return {{"download_link", version->downloadLink},
            {"version_hash", version->md5Hash},
            {"version_name", version->name}};
}

ConfigParser::ConfigParser(const ScheduledConfigChange& item, RunDbQuery run_db_query,
                           std::shared_ptr<spdlog::logger> logger, db::Database& d)
    : item_(item), run_(std::move(run_db_query)), logger_(std::move(logger)), db_(&d) {
    run(run_, [&] {
        auto s = db::QuerySet<Server>(*db_).filter("id", Value(item_.server_id)).get();
        enhanced_auth_ = s.enhancedAuth.value_or(false);
    });
}

std::optional<std::string> ConfigParser::read(const std::string& stored,
                                              const std::string& context) {
    try {
        auto path = media_path(stored, logger_);
        if (!path) throw std::runtime_error("the stored path lies outside the media folder");
        std::ifstream in(*path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path->string());
        std::ostringstream out;
        out << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read " + path->string());
        return out.str();
    } catch (const std::exception&) {
        utils::LogException(context + stored, logger_);
        failed_ = true;
        return std::nullopt;
    }
}

ApplyArguments ConfigParser::parse() {
    std::optional<ServerConfig> config;
    std::optional<ServerConfigMedia> media, secure_media;
    std::vector<std::pair<std::string, std::string>> maps;  // uuid, stored path
    run(run_, [&] {
        config = db::QuerySet<ServerConfig>(*db_).filter("id", Value(item_.config_id)).get();
        media = db::QuerySet<ServerConfigMedia>(*db_).filter("id", Value(config->media_id)).get();
        if (config->secureMedia_id)
            secure_media = db::QuerySet<ServerConfigMedia>(*db_)
                               .filter("id", Value(*config->secureMedia_id))
                               .first();
        auto links = db::QuerySet<ServerConfigServerMapJoin>(*db_)
                         .filter("serverConfigMedia", Value(media->id))
                         .order_by({"id"})
                         .select_related({"serverMap"})
                         .fetch();
        for (const auto& link : links.rows)
            if (auto* map = links.one<ServerMap>("serverMap", link.serverMap_id))
                maps.emplace_back(map->uuid, map->fileData);
    });
    ServerConfigContents contents;
    if (auto normal = read(media->fileData, "parse_config_data normal config: "))
        contents.normal = std::move(*normal);
    if (!failed_ && enhanced_auth_ && secure_media)
        contents.secure = read(secure_media->fileData, "parse_config_data secure config: ");
    std::map<std::string, std::string> guid_to_map;
    if (!failed_)
        for (const auto& [uuid, stored] : maps) {
            auto bytes = read(stored, "parse_config_data map: ");
            if (!bytes) break;
            guid_to_map[uuid] = std::move(*bytes);
        }
    if (failed_) return {};
    return {{"server_config", std::move(contents)},
            {"guid_to_map_dict", std::move(guid_to_map)},
            {"enhanced_auth", enhanced_auth_},
            {"is_failover", false}};
}

ApplyArguments parse_config_data(const ScheduledServerItem& item, const RunDbQuery& run_db_query,
                                 const std::shared_ptr<spdlog::logger>& logger) {
    ConfigParser parser(item_as<ScheduledConfigChange>(item, "parse_config_data"), run_db_query,
                        logger);
    return parser.parse();
}

ApplyArguments parse_scheduled_config_save_data(const ScheduledServerItem& item,
                                                const RunDbQuery& run_db_query,
                                                const std::shared_ptr<spdlog::logger>& logger) {
    const auto& save = item_as<ScheduledConfigSave>(item, "parse_scheduled_config_save_data");
    return {{"data", ConfigSaveData{save, logger, run_db_query}}};
}

ApplyArguments parse_maintenance_data(const ScheduledServerItem& item, const RunDbQuery&,
                                      const std::shared_ptr<spdlog::logger>&) {
    return {
        {"maintenance", item_as<ScheduledMaintenance>(item, "parse_maintenance_data").maintenance}};
}

ApplyArguments parse_enhanced_auth_data(const ScheduledServerItem& item,
                                        const RunDbQuery& run_db_query,
                                        const std::shared_ptr<spdlog::logger>&) {
    const auto& auth = item_as<ScheduledEnhancedAuth>(item, "parse_enhanced_auth_data");
    std::int64_t group_id = 0;
    run(run_db_query, [&] {
        group_id = db::QuerySet<Server>().filter("id", Value(auth.server_id)).get().group_id;
    });
    auto first = auth.clear_firstReviewer();
    auto second = auth.clear_secondReviewer();
    // Running without a stored reviewer password would skip the reviewer's authentication.
    if (!first || !second)
        throw ReviewerPasswordError(
            "A stored reviewer password could not be deciphered; the enhanced authentication "
            "is not carried out.");
    return {{"group_id", group_id}, {"first_reviewer", *first}, {"second_reviewer", *second}};
}

// ---- the type table ----

const std::vector<std::pair<std::int64_t, ServerUpdateTypes>>& SERVER_ACTION_TYPES_ID_MAP() {
    static const std::vector<std::pair<std::int64_t, ServerUpdateTypes>> table = [] {
        auto type = [](std::int64_t id) {
            for (const auto& t : schedule::UPDATE_TYPES().values())
                if (t.id == id) return t;
            throw std::out_of_range("no update type " + std::to_string(id));
        };
        std::vector<std::pair<std::int64_t, ServerUpdateTypes>> t;
        t.push_back({1,
                     {type(1), &ServerScheduledUpdate::meta(),
                      get_select_related_fields({"serverVersion"}), true, parse_version_data,
                      "apply_software_update", true, get_zqapi_object, "serverscheduledupdate"}});
        t.push_back(
            {2,
             {type(2), &ScheduledConfigChange::meta(),
              get_select_related_fields({"config", "config__media", "config__secureMedia"}), true,
              parse_config_data, "apply_config", true, get_zqapi_object, "scheduledconfigchange"}});
        t.push_back({8,
                     {type(8), &ScheduledConfigSave::meta(), std::nullopt, false,
                      parse_scheduled_config_save_data, "save_scheduled_config_save", false,
                      identity, "scheduledconfigsave"}});
        t.push_back(
            {6,
             {type(6), &ScheduledMaintenance::meta(), std::nullopt, false, parse_maintenance_data,
              "save_server_maintenance_status", false, identity, "scheduledmaintenance"}});
        t.push_back({7,
                     {type(7), &ScheduledEnhancedAuth::meta(), get_select_related_fields(), true,
                      parse_enhanced_auth_data, "migrate_system_to_secure_passwords", true,
                      get_zqapi_object, "scheduledenhancedauth"}});
        return t;
    }();
    return table;
}

std::optional<ServerUpdateTypes> get_server_action_type(std::int64_t update_type_id) {
    for (const auto& [id, row] : SERVER_ACTION_TYPES_ID_MAP())
        if (id == update_type_id) return row;
    return std::nullopt;
}

std::vector<const db::ModelMeta*> get_all_scheduling_models() {
    std::vector<const db::ModelMeta*> out;
    for (const auto& [id, row] : SERVER_ACTION_TYPES_ID_MAP()) out.push_back(row.model);
    return out;
}

std::vector<std::string> get_select_related_fields(const std::vector<std::string>& names) {
    std::vector<std::string> out = {"server", "scheduledAction", "scheduledAction__updateType"};
    out.insert(out.end(), names.begin(), names.end());
    return out;
}

// ---- permissions ----

bool user_is_full_server_admin(const organization::EnterpriseUser& user, const Server& server,
                               db::Database& d) {
    if (!user.is_superuser) return false;
    auto first = db::QuerySet<organization::Membership>(d)
                     .filter("user", Value(user.id))
                     .filter("group", Value(server.group_id))
                     .order_by({"id"})
                     .first();
    return first && first->userRole_id == organization::UserRoles::FullAdmin;
}

bool user_has_server_permissions_for_schedule(const organization::EnterpriseUser& user,
                                              const Server& server, const db::ModelMeta& kind,
                                              db::Database& d) {
    if (&kind == &ScheduledEnhancedAuth::meta()) return user_is_full_server_admin(user, server, d);
    return true;
}

bool is_auth_update_allowed(const organization::EnterpriseUser& user, const Server& server,
                            db::Database& d) {
    return user_is_full_server_admin(user, server, d) && !server.enhancedAuth.value_or(false);
}

void register_scheduling_models() {
    schedule::register_models();
    versioning::register_models();
    config_models();
    for (const auto& [id, row] : SERVER_ACTION_TYPES_ID_MAP()) {
        const db::ModelMeta* kind = row.model;
        schedule::register_child_kind(
            {.meta = kind,
             .update_type_ids = {id},
             .related_name = row.related_name,
             .per_recorder = true,
             .server_permission =
                 [kind](const organization::EnterpriseUser& user,
                        std::optional<std::int64_t> server_id, db::Database& d) {
                     if (kind != &ScheduledEnhancedAuth::meta()) return true;
                     // Without its recorder an enhanced-authentication item cannot be checked.
                     if (!server_id) return false;
                     auto s = db::QuerySet<Server>(d).filter("id", Value(*server_id)).first();
                     return s && user_has_server_permissions_for_schedule(user, *s, *kind, d);
                 },
             .visible =
                 [](const organization::EnterpriseUser& user, db::Database& d) {
                     return organization::visible_servers_condition(user, "server", d);
                 }});
    }
}

}  // namespace kestrane::server
