#include "ownership/models.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::ownership {

using db::FieldKind;
using db::OnDelete;
using db::Value;

const db::BunchMixin<db::StaticType>& OwnershipFeatureTypes() {
    static const db::BunchMixin<db::StaticType> t{
        {"UserManagement", {USER_MANAGEMENT_FEATURE_ID, "User Management"}},
        {"Failover", {FAILOVER_FEATURE_ID, "Failover"}},
    };
    return t;
}

const std::map<std::int64_t, ZQAPI_FeatureOwnership>& FEATURE_TYPE_ID_TO_ZQAPI_ENUM() {
    static const std::map<std::int64_t, ZQAPI_FeatureOwnership> m{
        {USER_MANAGEMENT_FEATURE_ID, ZQAPI_FeatureOwnership::UserManagement},
        {FAILOVER_FEATURE_ID, ZQAPI_FeatureOwnership::Failover},
    };
    return m;
}

const std::map<ZQAPI_FeatureOwnership, std::int64_t>&
ZQAPI_FEATURE_OWNERSHIP_ENUM_TO_FEATURE_TYPE_ID() {
    static const std::map<ZQAPI_FeatureOwnership, std::int64_t> m = [] {
        std::map<ZQAPI_FeatureOwnership, std::int64_t> out;
        for (auto& [id, value] : FEATURE_TYPE_ID_TO_ZQAPI_ENUM()) out[value] = id;
        return out;
    }();
    return m;
}

const db::ModelMeta& FeatureType::meta() {
    static const auto m = [] {
        db::ModelBuilder<FeatureType> b("ownership", "FeatureType");
        b.field(&FeatureType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&FeatureType::name, "name", 64);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FeatureOwnership::meta() {
    static const auto m = [] {
        db::ModelBuilder<FeatureOwnership> b("ownership", "FeatureOwnership");
        b.field(&FeatureOwnership::id, "id", FieldKind::AutoId);
        b.foreign_key(&FeatureOwnership::server_id, "server", "server.Server", OnDelete::Cascade);
        b.truncating_char_field(&FeatureOwnership::owner, "owner", 150,
                                {.default_value = Value("")});
        b.foreign_key(&FeatureOwnership::featureType_id, "featureType", "ownership.FeatureType",
                      OnDelete::Cascade);
        b.index("ownership_featureownership_server_id_featureType_id_uniq",
                {"server_id", "featureType_id"}, true);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CorruptFeatureOwnership::meta() {
    static const auto m = [] {
        db::ModelBuilder<CorruptFeatureOwnership> b("ownership", "CorruptFeatureOwnership");
        b.field(&CorruptFeatureOwnership::id, "id", FieldKind::AutoId);
        b.foreign_key(&CorruptFeatureOwnership::server_id, "server", "server.Server",
                      OnDelete::Cascade);
        b.foreign_key(&CorruptFeatureOwnership::featureType_id, "featureType",
                      "ownership.FeatureType", OnDelete::Cascade);
        b.field(&CorruptFeatureOwnership::syncWithServer, "syncWithServer", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.index("ownership_corruptfeatureownership_server_id_featureType_id_uniq",
                {"server_id", "featureType_id"}, true);
        return b.build();
    }();
    return *m;
}

std::string CorruptFeatureOwnership::str(db::Database& d) const {
    // The recorder record lives in a module above this one: read its name through the registry.
    std::string server;
    if (const db::ModelMeta* sm = db::ModelRegistry::instance().find("server.Server")) {
        auto rows = db::load_records(*sm, {server_id}, d);
        if (!rows.empty()) server = db::to_text(sm->field_or_throw("name").get(rows[0].get()));
    }
    auto type = db::objects<FeatureType>(d).filter("id", Value(featureType_id)).first();
    return server + "-" + (type ? type->name : std::string()) + "-" +
           (syncWithServer ? db::format_datetime(*syncWithServer) : std::string("None"));
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<FeatureType>(OwnershipFeatureTypes(), logger, d);
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(FeatureType::meta(), d);
}

void add_migrations(db::MigrationRegistry& r) {
    using db::history::chr;
    using db::history::col;
    using db::history::fk;
    using db::history::id;
    constexpr const char* kCorrupt = "ownership_corruptfeatureownership";
    constexpr const char* kOwner = "ownership_featureownership";
    constexpr const char* kType = "ownership_featuretype";
    db::ColumnDef owner = chr("owner", 150);
    owner.default_value = Value(std::string());
    r.add({.app = "ownership",
           .name = "0001_initial",
           .operations = {
               db::CreateModel(
                   {.name = kCorrupt,
                    .columns = {id(), col("syncWithServer", db::ColumnKind::DateTime, true)}}),
               db::CreateModel({.name = kOwner, .columns = {id(), owner}}),
               db::CreateModel({.name = kType, .columns = {id(), chr("name", 64)}}),
               db::AddField(kOwner, fk("featureType_id", kType)),
           }});
    r.add({.app = "ownership",
           .name = "0002_auto_20160906_1235",
           .later_dependencies = {{"server", "0001_initial"}},
           .operations = {
               db::AddField(kOwner, fk("server_id", "server_server")),
               db::AddField(kCorrupt, fk("featureType_id", kType)),
               db::AddField(kCorrupt, fk("server_id", "server_server")),
               db::AddIndex(kOwner, {.name = std::string(kOwner) + "_server_id_featureType_id_uniq",
                                     .columns = {"server_id", "featureType_id"},
                                     .unique = true}),
               db::AddIndex(kCorrupt,
                            {.name = std::string(kCorrupt) + "_server_id_featureType_id_uniq",
                             .columns = {"server_id", "featureType_id"},
                             .unique = true}),
           }});
}

std::string get_installation_identifier(db::Database& d) {
    using zqKestrane::Settings;
    auto stored = [&] {
        return db::objects<Settings>(d)
            .filter("name", Value(INSTALLATION_IDENTIFIER_SETTING))
            .order_by({"id"})
            .first();
    };
    if (auto row = stored()) return row->value.value_or("");
    Settings row;
    row.name = INSTALLATION_IDENTIFIER_SETTING;
    row.value = db::generate_slug();
    row.description = "Identifies this installation; its recorder owner name is made from it.";
    row.category = static_cast<std::int32_t>(zqKestrane::SettingsCategory::OptionalFeatures);
    db::save(row, {}, d);
    // Another process may have stored one at the same moment: the first row wins everywhere.
    auto first = stored();
    return first ? first->value.value_or("") : *row.value;
}

namespace {
std::mutex g_guid_mutex;
std::mutex g_guid_first_read_mutex;
std::string g_guid;
}  // namespace

std::string get_ktr_ownership_guid(const std::string& modifier, db::Database& d) {
    std::string base;
    {
        std::lock_guard lk(g_guid_mutex);
        base = g_guid;
    }
    // The first reads make the identifier when there is none: one thread at a time, so that
    // threads reading it at once do not make it twice.
    std::unique_lock first_read(g_guid_first_read_mutex, std::defer_lock);
    if (base.empty()) {
        first_read.lock();
        std::lock_guard lk(g_guid_mutex);
        base = g_guid;
    }
    if (base.empty()) {
        std::string id = get_installation_identifier(d);
        if (id.empty()) throw OwnershipGuidError("The installation identifier is empty.");
        std::transform(id.begin(), id.end(), id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        base = "KTR-" + id;
        std::lock_guard lk(g_guid_mutex);
        if (g_guid.empty()) g_guid = base;
        base = g_guid;
    }
    return modifier.empty() ? base : base + "-" + modifier;
}

std::string KTR_OWNERSHIP_GUID() {
    std::lock_guard lk(g_guid_mutex);
    return g_guid;
}

void reset_ktr_ownership_guid_for_tests() {
    std::lock_guard lk(g_guid_mutex);
    g_guid.clear();
}

std::vector<const db::ModelMeta*> ownership_models() {
    return {&FeatureType::meta(), &FeatureOwnership::meta(), &CorruptFeatureOwnership::meta()};
}

void register_models() {
    ownership_models();
}

}  // namespace kestrane::ownership
