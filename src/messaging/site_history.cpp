#include "messaging/site_history.hpp"

#include "framework/db/history.hpp"
#include "framework/db/migrations.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::messaging {
namespace {

namespace db = framework::db;

db::TableDef site_table() {
    using db::history::chr;
    using db::history::id;
    return {.name = kSiteTable, .columns = {id(), chr("domain", 100), chr("name", 50)}};
}

// Creates the site table unless it is there: databases of earlier releases got it from the
// first registration of a listener, before any step was recorded for it.
class CreateSiteTable : public db::Operation {
  public:
    std::string describe() const override { return std::string("Create table ") + kSiteTable; }
    void state_forwards(db::ProjectState& state) const override {
        state.tables[kSiteTable] = site_table();
    }
    void database_forwards(db::MigrationContext& ctx, const db::ProjectState&,
                           const db::ProjectState&) const override {
        if (!ctx.db().table_exists(kSiteTable)) ctx.create_table(site_table());
    }
    void database_backwards(db::MigrationContext& ctx, const db::ProjectState&,
                            const db::ProjectState&) const override {
        ctx.drop_table(kSiteTable);
    }
};

}  // namespace

void add_site_migrations(db::MigrationRegistry& registry) {
    registry.add({.app = SITES_APP_LABEL,
                  .name = "0001_initial",
                  .operations = {std::make_shared<CreateSiteTable>()}});
}

}  // namespace kestrane::messaging
