/*
 * Builds the table metadata of the liveness, roll-off and asset models and carries out the
 * liveness writes and the seeding. A service program calls first_heart_beat once at its start and
 * heart_beat from then on; the second only updates, so it relies on the row the first one made
 * sure of. The seeding inserts rows with explicit ids and therefore moves the identity sequences
 * last. The database functions work on the connection they are given, and the state they share is
 * the metadata and the version text, each built on first use.
 */
#include "options/models.hpp"

#include <array>
#include <stdexcept>

#include "framework/db/helpers.hpp"
#include "options/banners.hpp"
#include "options/scheduling.hpp"
#include "utils/metadata.hpp"

namespace kestrane::options {

using db::FieldKind;
using db::Value;

const std::string& running_version() {
    static const std::string v = KN_BUILD_VERSION;
    return v;
}

// The lambda runs once, on the first call, and later calls return the same object; C++ guards the
// initialisation of a local static against concurrent first calls.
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
        // The members in the order of the shared field list, which names them.
        using Member = std::optional<std::string> Metadata::*;
        // Each member takes the column name at its own index: members[0], description, gets
        // METADATA_FIELDS[0].name. Only the order links the two, so a change in one list must be
        // made at the same position in the other.
        const std::array<Member, utils::METADATA_FIELDS.size()> members{
            &Metadata::description,   &Metadata::address,    &Metadata::city,
            &Metadata::state,         &Metadata::postalCode, &Metadata::country,
            &Metadata::location,      &Metadata::department, &Metadata::phone,
            &Metadata::contact,       &Metadata::email,      &Metadata::assetTag,
            &Metadata::additionalData};
        for (std::size_t i = 0; i < members.size(); ++i)
            b.field(members[i], std::string(utils::METADATA_FIELDS[i].name), FieldKind::Text,
                    {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

void first_heart_beat(const RunDbQuery& run_db_query, std::int64_t service_id,
                      std::optional<db::DateTime> last_activity, db::Database& d) {
    // Kept outside the lambda so that a runner which returns without running the operation is
    // noticed below.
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
            // Only startTime is written; lastActivity and version keep their stored values until
            // the next heart_beat.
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
    // In PostgreSQL a row inserted with an explicit id does not advance the sequence, so the next
    // generated id could be one already taken.
    if (d.engine() != db::Engine::PostgreSQL) return;
    db::SetSequence(Importer::meta(), d);
    db::SetSequence(DataRollOff::meta(), d);
    db::SetSequence(BannerNotificationType::meta(), d);
    db::SetSequence(BannerNotificationPriority::meta(), d);
}

void setup_initial_data_roll_off(db::Database& d) {
    if (db::objects<DataRollOff>(d).exists()) return;
    // No date is set here: the auto_now_add option of dateRan stamps the row when it is inserted.
    DataRollOff row;
    db::save(row, {}, d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    setup_default_importers(d);
    fill_banner_tables(logger, d);
    set_sequences(d);
}

void register_models() {
    Importer::meta();
    DataRollOff::meta();
    Metadata::meta();
    register_scheduling_models();
    register_banner_models();
}

}  // namespace kestrane::options
