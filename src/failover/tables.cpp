#include "failover/tables.hpp"

#include "failover/models.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::failover {

namespace tables = framework::tables;
namespace views = framework::views;

std::string count_query_engine_key(db::Engine engine) {
    switch (engine) {
        case db::Engine::SQLite:
            return "sqlite";
        case db::Engine::PostgreSQL:
            return "pgsql";
        case db::Engine::MySQL:
            return "mysql";
        case db::Engine::SQLServer:
            return "mssql";
    }
    throw std::runtime_error("Database settings use unrecognized database type");
}

namespace {

// The counts of the groups `keys` by one of the per-engine subqueries, in one statement.
std::map<std::int64_t, db::Value> counts(const std::map<std::string, std::string>& queries,
                                         const std::vector<std::int64_t>& keys) {
    db::Database& d = db::Database::get();
    auto it = queries.find(count_query_engine_key(d.engine()));
    if (it == queries.end())
        throw std::runtime_error("Database settings use unrecognized database type");
    std::string marks;
    std::vector<db::Value> params;
    for (auto k : keys) {
        params.emplace_back(k);
        marks += (marks.empty() ? ":p" : ", :p") + std::to_string(params.size());
    }
    std::map<std::int64_t, db::Value> out;
    for (const auto& row : d.query("SELECT failover_failovergroup.id, (" + it->second +
                                       ") FROM failover_failovergroup WHERE "
                                       "failover_failovergroup.id IN (" +
                                       marks + ")",
                                   params))
        out[db::value_to_int(row.at(0))] = db::Value(db::value_to_int(row.at(1)));
    return out;
}

// The column of a count of the members of `members` (spares or protected servers) whose
// server is live: read for the page's rows, sorted by the same count inside the page's query.
tables::Column count_column(std::string name, std::string header,
                            const std::map<std::string, std::string>& (*queries)(),
                            const db::ModelMeta& members) {
    tables::Column c = tables::PreferenceColumn("id", std::move(header));
    c.name = std::move(name);
    c.page_values = [queries](const std::vector<std::int64_t>& keys) {
        return counts(queries(), keys);
    };
    c.order_value = [&members] {
        db::QueryCore live(members, db::Database::get());
        live.add(db::Q("server__removalDate__isnull", db::Value(true)));
        return db::correlated_count(live, "failoverGroup");
    };
    return c;
}

}  // namespace

std::shared_ptr<tables::ReportListView> failover_group_list() {
    auto list = views::table_list(
        {.meta = &FailoverGroup::meta(),
         .name = "failovergroup",
         .columns = {tables::HeadedTextColumn("name", "name", "Name"),
                     count_column("spareCount", "spare servers", &SPARE_SERVER_COUNT,
                                  FailoverGroupSpare::meta()),
                     count_column("serverCount", "protected servers", &PROTECTED_SERVER_COUNT,
                                  FailoverGroupServer::meta())},
         .ordering = {"name"},
         .preferences = {.module_name = "FailoverGroupListPreferences",
                         .user_model = "organization.EnterpriseUser"},
         .empty_text = "No failover groups match search criteria",
         .report_parameter = "failovergroups"});
    list->link_route = "failovergroup";
    list->link_field = "slug";
    list->context_object_name = "failover_groups";
    return list;
}

}  // namespace kestrane::failover
