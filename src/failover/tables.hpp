// The failover group list: its table and the per-user preferences generated from it.
//
// Declared once (the first call) and shared read-only by every request thread afterwards.
#pragma once

#include <memory>

#include "framework/tables/tables.hpp"

namespace kestrane::failover {

// The list of failover groups: the name (text filter) and the counts of the group's live spares
// ("spare servers") and live protected servers ("protected servers"), each count read for the
// rows of a page in one statement by the engine's count subquery. Rows link to the group's
// page by slug. Its preference record is FailoverGroupListPreferences.
std::shared_ptr<framework::tables::ReportListView> failover_group_list();

// The engine key of the count subqueries ("sqlite", "pgsql", "mysql", "mssql") of `engine`.
std::string count_query_engine_key(framework::db::Engine engine);

}  // namespace kestrane::failover
