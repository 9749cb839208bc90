// Feature ownership of recorders: the feature types, who currently owns each feature of a
// recorder, the conflicts an administrator may ask the system to resolve, and this
// installation's owner name.
//
// Model metadata is built once and read-only afterwards. get_ktr_ownership_guid may be called
// from any thread.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "framework/db/static_data.hpp"

namespace kestrane::ownership {

namespace db = kestrane::framework::db;

// The recorder's feature-ownership bits that have a stored feature type.
struct FeatureType {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
    const std::string& str() const { return name; }
};

// The fixed rows of FeatureType: UserManagement 1 "User Management", Failover 2 "Failover".
const db::BunchMixin<db::StaticType>& OwnershipFeatureTypes();
inline constexpr std::int64_t USER_MANAGEMENT_FEATURE_ID = 1;
inline constexpr std::int64_t FAILOVER_FEATURE_ID = 2;

// The recorder API's feature-ownership values (bit flags).
enum class ZQAPI_FeatureOwnership : std::uint32_t {
    Nothing = 0,
    UserManagement = 1,
    Failover = 2,
    Indicators = 4,
};
// Feature type id -> recorder API value, and back (Nothing and Indicators have no type).
const std::map<std::int64_t, ZQAPI_FeatureOwnership>& FEATURE_TYPE_ID_TO_ZQAPI_ENUM();
const std::map<ZQAPI_FeatureOwnership, std::int64_t>&
ZQAPI_FEATURE_OWNERSHIP_ENUM_TO_FEATURE_TYPE_ID();

// The action of an ownership request: take or relinquish the feature.
enum class OwnershipAction : int { Take = 0, Relinquish = 1 };

// The owner a recorder reports for one of its features; one row per recorder and feature.
struct FeatureOwnership {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::string owner;
    std::int64_t featureType_id = 0;
    static const db::ModelMeta& meta();
};

// A feature another system holds where this installation is to own it or leave it free; one row
// per recorder and feature. syncWithServer set: an administrator asked for a resolution.
struct CorruptFeatureOwnership {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::int64_t featureType_id = 0;
    std::optional<db::DateTime> syncWithServer;
    static const db::ModelMeta& meta();
    // "<recorder>-<feature>-<syncWithServer>" (the recorder's and feature's display texts).
    std::string str(db::Database& d = db::Database::get()) const;
};

// Upserts the feature type rows.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// The schema history: 0001_initial and 0002_auto_20160906_1235 (after the server's first step).
void add_migrations(db::MigrationRegistry& r);

// The settings-store row that keeps this installation's identifier.
inline constexpr const char* INSTALLATION_IDENTIFIER_SETTING = "installation_identifier";

// Thrown when the installation identifier is empty.
class OwnershipGuidError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// This installation's identifier, kept in the settings store: the stored value, or, when the
// store has no such row yet, a new random identifier stored once (when two processes make one at
// the same moment, both go on with the first stored row). Database errors propagate.
std::string get_installation_identifier(db::Database& d = db::Database::get());

// "KTR-" + the installation identifier in upper case, followed by "-" + modifier when the
// modifier is not empty. The first successful call keeps the owner name (KTR_OWNERSHIP_GUID) for
// the life of the process. Throws OwnershipGuidError (and keeps nothing) when the identifier is
// empty; the next call tries again.
std::string get_ktr_ownership_guid(const std::string& modifier = "",
                                   db::Database& d = db::Database::get());
// The kept owner name; empty before the first successful call.
std::string KTR_OWNERSHIP_GUID();
// Forgets the kept owner name (tests only).
void reset_ktr_ownership_guid_for_tests();

void register_models();
// FeatureType, FeatureOwnership, CorruptFeatureOwnership: referenced tables first.
std::vector<const db::ModelMeta*> ownership_models();

}  // namespace kestrane::ownership
