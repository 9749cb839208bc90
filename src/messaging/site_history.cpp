#include "messaging/site_history.hpp"

#include "framework/db/history.hpp"
#include "framework/db/migrations.hpp"
#include "messaging/site_registry.hpp"

#include <spdlog/spdlog.h>

namespace kestrane::messaging {
namespace {

namespace db = framework::db;

// The name and domain the system's own row is written with; later writes of this system's
// address (update_system_url) fill the domain.
constexpr const char* kSeededName = "Kestrane";
constexpr long long kSystemRowId = 1;

std::string text_or_empty(const db::Value& v) {
    return db::is_null(v) ? std::string() : db::value_to_string(v);
}

// Every (table, column) of the layout that refers to a site row.
std::vector<std::pair<std::string, std::string>> site_references(const db::ProjectState& state) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, table] : state.tables)
        for (const auto& c : table.columns)
            if (c.references == kSiteTable &&
                (c.references_column.empty() || c.references_column == "id"))
                out.emplace_back(name, c.name);
    return out;
}

// Reserves the system's own row. A row that already holds the id and is the system's stays as it
// is. A row of a listener (its address is "tcp://...") or a row that recorders link to as their
// host name was handed the id because nothing reserved it: it moves to a new id, with every link
// to it, and the id gets the system's row.
void reserve_system_site_row(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    const std::string table = q.quote(kSiteTable);
    const std::string id = q.quote("id");
    const auto refs = site_references(ctx.state());
    auto linked = [&](long long site) {
        for (const auto& [t, c] : refs)
            if (!ctx.query("SELECT 1 FROM " + q.quote(t) + " WHERE " + q.quote(c) + " = :p1",
                           {db::Value(static_cast<std::int64_t>(site))})
                     .empty())
                return true;
        return false;
    };
    auto bump_sequence = [&] {
        for (const auto& sql : q.set_sequence(kSiteTable, "id")) ctx.query(sql);
    };
    const auto held = ctx.query("SELECT " + q.quote("domain") + ", " + q.quote("name") + " FROM " +
                                    table + " WHERE " + id + " = :p1",
                                {db::Value(static_cast<std::int64_t>(kSystemRowId))});
    if (!held.empty()) {
        const SiteRow row{kSystemRowId, text_or_empty(held[0][0]), text_or_empty(held[0][1])};
        const bool listener = row.domain.starts_with("tcp://");
        if (!listener && !linked(kSystemRowId)) return;
        bump_sequence();
        ctx.execute("INSERT INTO " + table + " (" + q.quote("domain") + ", " + q.quote("name") +
                        ") VALUES (:p1, :p2)",
                    {db::Value(row.domain), db::Value(row.name)});
        const auto moved = ctx.query("SELECT MAX(" + id + ") FROM " + table);
        const auto to = db::value_to_int(moved.at(0).at(0));
        for (const auto& [t, c] : refs)
            ctx.execute("UPDATE " + q.quote(t) + " SET " + q.quote(c) + " = :p1 WHERE " +
                            q.quote(c) + " = :p2",
                        {db::Value(to), db::Value(static_cast<std::int64_t>(kSystemRowId))});
        ctx.execute("DELETE FROM " + table + " WHERE " + id + " = :p1",
                    {db::Value(static_cast<std::int64_t>(kSystemRowId))});
        auto logger = ctx.logger() ? ctx.logger() : spdlog::default_logger();
        logger->info("Site row {} ({}, {}) moved to id {}: the id is this system's own row",
                     kSystemRowId, row.name, row.domain, to);
    }
    const std::string insert = "INSERT INTO " + table + " (" + id + ", " + q.quote("domain") +
                               ", " + q.quote("name") + ") VALUES (:p1, :p2, :p3)";
    const std::vector<db::Value> values = {db::Value(static_cast<std::int64_t>(kSystemRowId)),
                                           db::Value(std::string()),
                                           db::Value(std::string(kSeededName))};
    if (ctx.engine() == db::Engine::SQLServer) {
        ctx.execute("SET IDENTITY_INSERT " + table + " ON");
        ctx.execute(insert, values);
        ctx.execute("SET IDENTITY_INSERT " + table + " OFF");
    } else {
        ctx.execute(insert, values);
    }
    // A row written with its own id leaves PostgreSQL's sequence where it was.
    bump_sequence();
}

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
    // After the recorders' host-name link exists, so that the rows linked to are known.
    registry.add({.app = SITES_APP_LABEL,
                  .name = "0002_system_site_row",
                  .dependencies = {{"server", "0008_auto_20161213_0942"}},
                  .operations = {db::RunCode(reserve_system_site_row, db::noop)}});
}

}  // namespace kestrane::messaging
