// The installer's schema commands: new_migrations, update_migrations, downgrade_migrations,
// compare_manifests and transition_south_check, the migration manifest they compare, and the
// seeding of static tables that follows a fresh install or an update.
//
// The command functions use the context set with set_migration_command_context and are meant
// to run one at a time (one installer run).
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"

namespace kestrane::framework::db {

constexpr int ABORT_MIGRATION_CODE = 111;

// SouthTransitionType.
enum class SouthTransitionType { None = 0, ToCurrent = 1, ToLegacy = -1 };
std::string to_string(SouthTransitionType t);

struct MigrationTargetForApp {
    std::string app;
    std::string target;
    std::string from_south_target;
};

// The migration manifest of one version. Stored as JSON with the field names below.
struct Manifest {
    std::string REVISION;
    std::optional<std::string> INITIAL_CURRENT_MIGRATION_FILENAME;
    std::string INITIAL_MIGRATION_FILENAME;
    std::string PRE_INITIAL_MIGRATION_FILENAME;
    std::vector<MigrationTargetForApp> THIRD_PARTY_APPS;
    std::vector<MigrationTargetForApp> LOCAL_APPS;

    // APP_LABEL_TO_TARGET_MAP.
    std::optional<MigrationTargetForApp> target_for(const std::string& app) const;
    nlohmann::json to_json() const;
    static Manifest from_json(const nlohmann::json& j);
};

// The file name of another version's manifest inside the folder an installation hands over.
constexpr const char* kNewManifestFile = "new_south_manifest";
// Reads folder/new_south_manifest; throws std::runtime_error when it is missing or malformed.
Manifest read_manifest(const std::filesystem::path& folder);
void write_manifest(const std::filesystem::path& folder, const Manifest& m);

// Seeding of static tables: each application's run_initial_data, in a fixed order, then on
// PostgreSQL the identity sequences of the seeded tables.
class InitialDataRegistry {
  public:
    using Fill = std::function<void(Database&, const std::shared_ptr<spdlog::logger>&)>;
    static InitialDataRegistry& instance();
    // The order in which applications seed: the apps named here first, in this order, then
    // the others in the order they registered. The app registry sets it from the declared
    // dependencies.
    void set_order(std::vector<std::string> apps) { order_ = std::move(apps); }
    const std::vector<std::string>& order() const { return order_; }
    void add(std::string app, Fill fill, std::vector<const ModelMeta*> static_models = {});
    bool has(const std::string& app) const;
    // The applications in the order run_all seeds them.
    std::vector<std::string> seeding_order() const;
    // Runs every fill in order, then SetSequence for every static model (PostgreSQL only).
    void run_all(Database& db, const std::shared_ptr<spdlog::logger>& logger) const;

  private:
    struct Entry {
        std::string app;
        Fill fill;
        std::vector<const ModelMeta*> models;
    };
    std::vector<Entry> entries_;
    std::vector<std::string> order_;
    std::vector<const Entry*> ordered() const;
};

struct MigrationOptions {
    int verbosity = 1;
    bool interactive = false;
};
// Reads "-v N"/"--verbosity N" (0..3) and "--noinput" from anywhere in the parameters, ignoring
// everything else. Throws std::invalid_argument (the installer prints usage and exits 2) for a
// verbosity that is not 0 to 3.
MigrationOptions parse_migration_options(const std::vector<std::string>& params);
// The parameters that are not migration options (positional inputs such as a folder).
std::vector<std::string> positional_params(const std::vector<std::string>& params);

struct MigrationCommandContext {
    std::shared_ptr<Database> db;
    std::shared_ptr<spdlog::logger> logger;
    const MigrationRegistry* registry = &MigrationRegistry::instance();
    const InitialDataRegistry* seeds = &InitialDataRegistry::instance();
    Manifest manifest;                // this build's manifest
    std::filesystem::path site_root;  // where a manifest is looked for without a folder
    // Runs the legacy migration tool with its arguments and returns its exit status. Unset:
    // switching migration systems fails.
    std::function<int(const std::vector<std::string>&)> run_legacy_tool;
    // The content-type component: its application label and table.
    std::string content_types_app = "contenttypes";
    std::string content_types_table = "framework_content_type";
    std::string email_queue_app = "mailer";
};

void set_migration_command_context(MigrationCommandContext ctx);
MigrationCommandContext& migration_command_context();

// The routines (they raise on failure; the commands below turn that into 111).
void run_for_fresh_install(MigrationCommandContext& ctx, const MigrationOptions& o);
int run_for_update(MigrationCommandContext& ctx, const MigrationOptions& o);
int run_backward_migrations(MigrationCommandContext& ctx,
                            const std::optional<std::filesystem::path>& folder,
                            const MigrationOptions& o);
bool compare_manifests(MigrationCommandContext& ctx,
                       const std::optional<std::filesystem::path>& folder);
SouthTransitionType should_transition_south(MigrationCommandContext& ctx,
                                            const std::optional<std::filesystem::path>& folder);
int transition_from_south(MigrationCommandContext& ctx);

// Installer commands: parameters after the command name. Results as the command table gives
// them: 0 success, 111 on any error; compare_manifests 1 upgrade / 0 otherwise;
// transition_south_check 0, 1 or -1. Options that are out of range throw std::invalid_argument.
int new_migrations_command(const std::vector<std::string>& params);
int update_migrations_command(const std::vector<std::string>& params);
int downgrade_migrations_command(const std::vector<std::string>& params);
int compare_manifests_command(const std::vector<std::string>& params);
int transition_south_check_command(const std::vector<std::string>& params);

}  // namespace kestrane::framework::db
