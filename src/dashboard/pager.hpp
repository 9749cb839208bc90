// The dashboard's pager: one page of a table, the total count, and the 1-based positions of the
// page's first and last rows, counted and read in the database.
//
// Stateless; safe from any request thread.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/tables/tables.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::dashboard {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace views = kestrane::framework::views;

inline constexpr long long DEFAULT_ITEMS_PER_PAGE = 5;

// A count or sum as the engine answers it: decimal text or floating point on some engines, 0 for
// null.
long long whole_value(const db::Value& v);

// The page the request's "page" parameter asks for among `count` rows: the first page when the
// parameter is absent or not a whole number; the last page for a number below 1 or past the
// end. An empty list has one empty page (first and last position 0).
framework::tables::PageSpan paginate_span(const http::Request& request, long long count,
                                          long long per_page = DEFAULT_ITEMS_PER_PAGE);

// paginate: the request's page of `rows` (narrowed and ordered by the caller) as template
// objects of `fields`, with where it lies among all rows. Two statements, the count and the
// page, whatever the number of rows.
views::RowsPage<nlohmann::json> paginate(const http::Request& request, db::QueryCore rows,
                                         const std::vector<views::RowField>& fields,
                                         long long per_page = DEFAULT_ITEMS_PER_PAGE);

// The same for a table whose shown fields reach into related records that its conditions and
// `order` do not need (names of the recorder, camera and type of each alert): the page's keys
// are read in `order` without those joins, and only that page's rows are joined to them, in
// the same statement.
views::RowsPage<nlohmann::json> paginate_keys_first(const http::Request& request,
                                                    db::QueryCore rows,
                                                    const std::vector<std::string>& order,
                                                    const std::vector<views::RowField>& fields,
                                                    long long per_page = DEFAULT_ITEMS_PER_PAGE);
// The same with the count taken over `counted` and the page read from `rows`: two queries of
// the same rows, each in the form the engine counts or pages fastest.
views::RowsPage<nlohmann::json> paginate_keys_first(const http::Request& request,
                                                    const db::QueryCore& counted,
                                                    db::QueryCore rows,
                                                    const std::vector<std::string>& order,
                                                    const std::vector<views::RowField>& fields,
                                                    long long per_page = DEFAULT_ITEMS_PER_PAGE);

// A page of a table ordered by its rows' status, as the recorder and camera tables are: errors
// first, then warnings, attached before detached, then by status name, and within one status by
// `within` (fields of the rows' own table, the last a unique one), together with the status sums
// of all the rows.
struct StatusPage {
    views::RowsPage<nlohmann::json> page;
    // The sums of the error, warning and detached flags of the rows' statuses, and their count.
    std::array<long long, 4> sums{0, 0, 0, 0};
};

// The sums of the error, warning and detached flags of the statuses of `rows` and their count,
// in one statement (the count per status that paginate_by_status starts with); `status_field`
// and `status_meta` as there.
std::array<long long, 4> status_sums(const db::QueryCore& rows, const std::string& status_field,
                                     const db::ModelMeta& status_meta);

// paginate_by_status: `rows` (narrowed by the caller) counted per status in one statement, which
// gives the total, the sums and where the page lies among the statuses; then the page is read in
// a second one, each of its statuses' share of it walked in `within` order (an index of the
// status and those fields lets the engine stop after the page instead of sorting every row).
// `status_field` is the rows' forward key into `status_meta`, whose rows have "isError",
// "isWarning", "isDetached" and "name". Statuses that agree in all four are one group, so that
// the rows come exactly in the table's order. An empty list sends the count only.
StatusPage paginate_by_status(const http::Request& request, db::QueryCore rows,
                              const std::string& status_field, const db::ModelMeta& status_meta,
                              const std::vector<std::string>& within,
                              const std::vector<views::RowField>& fields,
                              long long per_page = DEFAULT_ITEMS_PER_PAGE);

// Writes the page of `page` into `context` under the dashboard's key names: `items_key` (the
// rows), "total" + `total_key`, `prefix` + "start" and `prefix` + "end".
void put_page(nlohmann::json& context, const views::RowsPage<nlohmann::json>& page,
              const std::string& items_key, const std::string& total_key,
              const std::string& prefix);

}  // namespace kestrane::dashboard
