#include "options/models.hpp"

#include <stdexcept>

#include "framework/db/helpers.hpp"
#include "options/scheduling.hpp"

namespace kestrane::options {

using db::FieldKind;
using db::Value;

const std::string& running_version() {
    static const std::string v = KN_BUILD_VERSION;
    return v;
}

const db::ModelMeta& Importer::meta() {
    static const auto m = [] {
        db::ModelBuilder<Importer> b("options", "Importer");
        b.field(&Importer::id, "id", FieldKind::AutoId);
        b.field(&Importer::lastActivity, "lastActivity", FieldKind::DateTime);
        b.truncating_char_field(&Importer::version, "version", 50);
        b.field(&Importer::startTime, "startTime", FieldKind::DateTime,
                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& DataRollOff::meta() {
    static const auto m = [] {
        db::ModelBuilder<DataRollOff> b("options", "DataRollOff");
        b.field(&DataRollOff::id, "id", FieldKind::AutoId);
        b.field(&DataRollOff::dateRan, "dateRan", FieldKind::DateTime, {.auto_now_add = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Metadata::meta() {
    static const auto m = [] {
        db::ModelBuilder<Metadata> b("options", "Metadata");
        b.field(&Metadata::id, "id", FieldKind::AutoId);
        const std::pair<std::optional<std::string> Metadata::*, const char*> texts[] = {
            {&Metadata::description, "description"},
            {&Metadata::address, "address"},
            {&Metadata::city, "city"},
            {&Metadata::state, "state"},
            {&Metadata::postalCode, "postalCode"},
            {&Metadata::country, "country"},
            {&Metadata::location, "location"},
            {&Metadata::department, "department"},
            {&Metadata::phone, "phone"},
            {&Metadata::contact, "contact"},
            {&Metadata::email, "email"},
            {&Metadata::assetTag, "assetTag"},
            {&Metadata::additionalData, "additionalData"}};
        for (auto& [member, name] : texts)
            b.field(member, name, FieldKind::Text, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

void first_heart_beat(const RunDbQuery& run_db_query, std::int64_t service_id,
                      std::optional<db::DateTime> last_activity, db::Database& d) {
    std::optional<Importer> row;
    run_db_query([&] {
        auto [service, created] = db::get_or_create<Importer>(
            {{"id", Value(service_id)}},
            [&](Importer& i) {
                i.lastActivity = last_activity ? *last_activity : db::now();
                i.version = running_version();
                i.startTime = db::now();
            },
            d);
        if (!created) {
            service.startTime = db::now();
            db::save(service, {.update_fields = {"startTime"}}, d);
        }
        row = std::move(service);
    });
    if (!row) throw std::invalid_argument("Could not get or create service.");
}

void heart_beat(const RunDbQuery& run_db_query, std::int64_t service_id, db::Database& d) {
    run_db_query([&] {
        db::objects<Importer>(d)
            .filter("id", Value(service_id))
            .update({{"lastActivity", Value(db::now())}, {"version", Value(running_version())}});
    });
}

void setup_default_importers(db::Database& d) {
    for (std::int64_t id : {BRAIN_IMPORTER_ID, SEND_MAIL_IMPORTER_ID, DATAROLLOFF_IMPORTER_ID,
                            SORVEX_IMPORTER_ID, LUMIVET_IMPORTER_ID})
        db::get_or_create<Importer>(
            {{"id", Value(id)}},
            [](Importer& i) {
                i.lastActivity = db::now();
                i.version = DEFAULT_VERSION;
            },
            d);
}

void set_sequences(db::Database& d) {
    if (d.engine() != db::Engine::PostgreSQL) return;
    db::SetSequence(Importer::meta(), d);
    db::SetSequence(DataRollOff::meta(), d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>&, db::Database& d) {
    setup_default_importers(d);
    set_sequences(d);
}

void register_models() {
    Importer::meta();
    DataRollOff::meta();
    Metadata::meta();
    register_scheduling_models();
}

}  // namespace kestrane::options
