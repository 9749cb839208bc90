// The service liveness table (`Importer`), the roll-off log (`DataRollOff`) and the asset record
// (`Metadata`) of the `options` application, with the liveness calls every service program makes.
//
// Model metadata is built once and read-only afterwards; the functions are safe to call from
// several threads, each on its own connection.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/query.hpp"

namespace kestrane::options {

namespace db = kestrane::framework::db;

// Service identifiers of the liveness table.
inline constexpr std::int64_t BRAIN_IMPORTER_ID = 1;
inline constexpr std::int64_t SEND_MAIL_IMPORTER_ID = 1000000;
inline constexpr std::int64_t DATAROLLOFF_IMPORTER_ID = 1000001;
inline constexpr std::int64_t SORVEX_IMPORTER_ID = 1000002;
inline constexpr std::int64_t LUMIVET_IMPORTER_ID = 1000003;
// The version of rows that the seeding creates.
inline constexpr const char* DEFAULT_VERSION = "0.0";

// The version of the running build, as the liveness rows record it.
const std::string& running_version();

// One row per service process.
struct Importer {
    std::int64_t id = 0;
    db::DateTime lastActivity{};
    std::string version;
    std::optional<db::DateTime> startTime;

    static const db::ModelMeta& meta();
    std::string str() const { return std::to_string(id); }
};

// One row per completed daily roll-off.
struct DataRollOff {
    std::int64_t id = 0;
    db::DateTime dateRan{};
    static const db::ModelMeta& meta();
};

// The free-text asset description of one server or camera.
struct Metadata {
    std::int64_t id = 0;
    std::optional<std::string> description, address, city, state, postalCode, country, location,
        department, phone, contact, email, assetTag, additionalData;
    static const db::ModelMeta& meta();
};

// The caller's database runner (RunDatabaseQuery): runs the operation, retrying it as the
// caller's policy says, and passes on the error when it gives up.
using RunDbQuery = std::function<void(const std::function<void()>&)>;

// Called once when a service program starts. Gets or creates the row `service_id`: a new row
// gets lastActivity = last_activity (else now), version = the running build's and startTime =
// now; an existing row only gets startTime = now. Raises std::invalid_argument "Could not get or
// create service." when no row results; passes on the runner's error.
void first_heart_beat(const RunDbQuery& run_db_query, std::int64_t service_id,
                      std::optional<db::DateTime> last_activity = std::nullopt,
                      db::Database& d = db::Database::get());
// The running tick: one UPDATE sets lastActivity = now and version = the running build's on the
// row `service_id`. A missing row is not created and nothing is reported.
void heart_beat(const RunDbQuery& run_db_query, std::int64_t service_id,
                db::Database& d = db::Database::get());

// Creates the default service rows (1 and 1000000 to 1000003) that are missing, with
// lastActivity = now, version "0.0" and no startTime; existing rows are left alone.
void setup_default_importers(db::Database& d = db::Database::get());
// Inserts one roll-off log row stamped now when the log is empty.
void setup_initial_data_roll_off(db::Database& d = db::Database::get());
// On PostgreSQL moves the identity sequences of Importer, DataRollOff and the banner type and
// priority tables to their largest ids; nothing on the other engines.
void set_sequences(db::Database& d = db::Database::get());
// The seeding of this application: default service rows, the fixed banner types and
// priorities (each created or changed row logged through `logger`), then the sequences.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::options
