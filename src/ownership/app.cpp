#include "ownership/app.hpp"

#include "failover/models.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "ownership/models.hpp"
#include "ownership/views.hpp"

namespace kestrane::ownership {

namespace scope = kestrane::framework::scope;

void declare_scopes() {
    register_models();
    scope::declare(FeatureOwnership::meta(), organization::visible_rows());
    scope::declare(CorruptFeatureOwnership::meta(), organization::visible_rows());
    scope::declare_unscoped(FeatureType::meta(), "fixed table of feature names");
}

void install_hooks() {
    register_models();
    failover::set_corrupt_failover_ownership_lookup(
        [](std::int64_t server_id, db::Database& d) -> std::optional<failover::CorruptOwnership> {
            auto row = db::objects<CorruptFeatureOwnership>(d)
                           .filter("server", db::Value(server_id))
                           .filter("featureType", db::Value(FAILOVER_FEATURE_ID))
                           .filter("syncWithServer__isnull", db::Value(true))
                           .first();
            if (!row) return std::nullopt;
            return failover::CorruptOwnership{row->id, row->server_id};
        });
}

framework::App app() {
    framework::App a;
    a.name = "ownership";
    a.depends_on = {"server"};
    a.verbose_name = "Feature ownership";
    a.models = install_hooks;
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    // The feature types seed once the history that creates their table is part of the build.
    a.seed_needs_history = true;
    a.scopes = declare_scopes;
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    return a;
}

}  // namespace kestrane::ownership
