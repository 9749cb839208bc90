/*
 * Turns a row query and the request's page parameter into one page of JSON rows plus the span
 * describing it. The paginators first get a count, clamp the requested page against it, then limit
 * the query to that window. The keys-first variant picks the page's primary keys in a subquery and
 * loads the displayed fields for those rows only. The status variant counts rows per status, works
 * out which statuses the page overlaps, and reads just those slices. No state is kept between
 * calls, so the count and the rows come from separate statements.
 */
#include "dashboard/pager.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kestrane::dashboard {

namespace {

// The parameter as a whole number (an optional minus sign and digits), else nothing.
std::optional<long long> whole_number(const std::string& text) {
    // Trailing characters ("12abc"), a leading plus or space, and numbers too large for long long
    // all give nothing, which paginate_span treats as page 1.
    if (text.empty()) return std::nullopt;
    long long out = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return out;
}

// Two nulls count as equal here, unlike in SQL, so that rows whose status columns are all null
// fall into one group.
bool same_key(const db::Value& a, const db::Value& b) {
    if (db::is_null(a) || db::is_null(b)) return db::is_null(a) && db::is_null(b);
    return db::value_to_string(a) == db::value_to_string(b);
}

// The rows of one place in the status order: the statuses that sort alike (one, but for a
// status table with two rows of the same flags and name) and the rows without a status.
struct StatusGroup {
    std::vector<db::Value> ids;
    bool without_status = false;
    // Compared as a whole by same_key to decide whether the next status joins this group.
    std::array<db::Value, 4> key;  // error, warning, detached, name
    long long count = 0;
};

}  // namespace

// Reads a numeric column whichever form the driver returns: null becomes 0, and text or floating
// values lose their fraction, so "12.00" gives 12. Text that does not start with a number makes
// std::stod throw.
long long whole_value(const db::Value& v) {
    if (db::is_null(v)) return 0;
    if (auto p = std::get_if<std::string>(&v)) return static_cast<long long>(std::stod(*p));
    if (auto p = std::get_if<double>(&v)) return static_cast<long long>(*p);
    return db::value_to_int(v);
}

framework::tables::PageSpan paginate_span(const http::Request& request, long long count,
                                          long long per_page) {
    framework::tables::PageSpan span;
    span.count = std::max<long long>(0, count);
    span.per_page = std::max<long long>(1, per_page);
    // Rounds up, and an empty result still has one page: 41 rows at 20 a page give (41 + 19) / 20
    // = 3 pages, 0 rows give 1.
    span.pages = std::max<long long>(1, (span.count + span.per_page - 1) / span.per_page);
    const auto asked = whole_number(request.GET.get_or("page", ""));
    // A missing or unreadable page means the first one, while a number out of range means the
    // last: with 3 pages, "abc" gives 1, but "9", "0" and "-1" give 3.
    if (!asked)
        span.number = 1;
    else if (*asked < 1 || *asked > span.pages)
        span.number = span.pages;
    else
        span.number = *asked;
    return span;
}

views::RowsPage<nlohmann::json> paginate(const http::Request& request, db::QueryCore rows,
                                         const std::vector<views::RowField>& fields,
                                         long long per_page) {
    views::RowsPage<nlohmann::json> out;
    // The count must come before the limit, because the offset depends on the clamped page number.
    out.span = paginate_span(request, rows.count(), per_page);
    rows.set_limit(out.span.per_page, out.span.offset());
    for (auto& row : views::rows_json(std::move(rows), fields)) out.rows.push_back(row);
    return out;
}

views::RowsPage<nlohmann::json> paginate_keys_first(const http::Request& request,
                                                    db::QueryCore rows,
                                                    const std::vector<std::string>& order,
                                                    const std::vector<views::RowField>& fields,
                                                    long long per_page) {
    // Copied before `rows` is moved from in the call below.
    const db::QueryCore counted = rows;
    return paginate_keys_first(request, counted, std::move(rows), order, fields, per_page);
}

// `counted` may be a simpler query than `rows`, but it must match the same number of rows, or the
// span would offer pages that do not exist or hide some that do.
views::RowsPage<nlohmann::json> paginate_keys_first(const http::Request& request,
                                                    const db::QueryCore& counted,
                                                    db::QueryCore rows,
                                                    const std::vector<std::string>& order,
                                                    const std::vector<views::RowField>& fields,
                                                    long long per_page) {
    views::RowsPage<nlohmann::json> out;
    out.span = paginate_span(request, counted.count(), per_page);
    rows.set_order(order);
    rows.set_limit(out.span.per_page, out.span.offset());
    db::QueryCore shown(rows.meta(), rows.database());
    // The new query takes over none of the conditions of `rows`; the key subquery applies them,
    // together with the limit.
    shown.add(db::Q(rows.meta().pk().name + "__in", db::select_of(rows)));
    // An IN condition does not preserve the subquery's order, so the page is sorted again.
    shown.set_order(order);
    for (auto& row : views::rows_json(std::move(shown), fields)) out.rows.push_back(row);
    return out;
}

namespace {

// The rows of `rows` per status, in the table's order of the statuses, in one statement.
std::vector<StatusGroup> count_by_status(db::QueryCore rows, const std::string& status_field,
                                         const db::ModelMeta& status_meta,
                                         std::array<long long, 4>& sums) {
    db::Database& d = rows.database();
    const auto& q = d.dialect();
    // Order and limit are dropped so that the whole set is counted, not a page of it.
    rows.set_order({});
    rows.set_limit(std::nullopt, 0);
    std::vector<db::Value> params;
    const std::string inner = rows.select_sql(
        params, "t0." + q.quote(rows.meta().field_or_throw(status_field).column) + " AS s");
    auto col = [&](const std::string& f) {
        return "st." + q.quote(status_meta.field_or_throw(f).column);
    };
    const std::string keys =
        col("isError") + ", " + col("isWarning") + ", " + col("isDetached") + ", " + col("name");
    // Counted by the status key alone first, so that only a row per status meets the status
    // table.
    const std::string sql =
        "SELECT g.s, " + keys + ", g.n FROM (SELECT sub.s, COUNT(*) AS n FROM (" + inner +
        ") sub GROUP BY sub.s) g LEFT JOIN " + q.quote(status_meta.table) + " st ON st." +
        q.quote(status_meta.pk().column) + " = g.s ORDER BY " + col("isError") + " DESC, " +
        col("isWarning") + " DESC, " + col("isDetached") + " ASC, " + col("name") + " ASC, g.s ASC";
    std::vector<StatusGroup> groups;
    for (const auto& row : d.query(sql, params)) {
        const long long count = whole_value(row.at(5));
        // Each flag is weighted by the rows holding the status: 3 rows of an error status add 3 to
        // the first sum. The totals are added to `sums`, so the caller must pass it in zeroed.
        for (std::size_t i = 0; i < 3; ++i) sums[i] += whole_value(row.at(i + 1)) * count;
        sums[3] += count;
        const std::array<db::Value, 4> key{row.at(1), row.at(2), row.at(3), row.at(4)};
        // Comparing with the last group alone is enough because the statement orders by the key,
        // which puts equal keys next to each other.
        if (groups.empty() ||
            !std::equal(key.begin(), key.end(), groups.back().key.begin(), same_key))
            groups.push_back({{}, false, key, 0});
        auto& group = groups.back();
        if (db::is_null(row.at(0)))
            group.without_status = true;
        else
            group.ids.push_back(row.at(0));
        group.count += count;
    }
    return groups;
}

}  // namespace

// Returns the error, warning, detached and total row counts, in that order; the groups themselves
// are dropped.
std::array<long long, 4> status_sums(const db::QueryCore& rows, const std::string& status_field,
                                     const db::ModelMeta& status_meta) {
    std::array<long long, 4> sums{0, 0, 0, 0};
    count_by_status(rows, status_field, status_meta, sums);
    return sums;
}

// The groups are treated as laid end to end in status order, so the page is a window over their
// running counts. `within` orders the rows inside a group and should tell rows apart, since ties
// may fall on different pages from one request to the next.
StatusPage paginate_by_status(const http::Request& request, db::QueryCore rows,
                              const std::string& status_field, const db::ModelMeta& status_meta,
                              const std::vector<std::string>& within,
                              const std::vector<views::RowField>& fields, long long per_page) {
    StatusPage out;
    const auto groups = count_by_status(rows, status_field, status_meta, out.sums);
    rows.set_order({});
    rows.set_limit(std::nullopt, 0);

    out.page.span = paginate_span(request, out.sums[3], per_page);
    const long long first = out.page.span.offset();
    const long long past = first + out.page.span.per_page;
    // The page's share of each group it meets, each read in the group's own order.
    std::optional<db::Q> shown_keys;
    long long before = 0;
    for (const auto& group : groups) {
        // With groups of 3 and 10 rows and 5 a page, page 1 takes 3 rows of the first group and 2
        // of the second; page 2 (rows 5 to 10) skips the first and takes 5 of the second from
        // offset 5 - 3 = 2.
        const long long from = std::max(first, before), to = std::min(past, before + group.count);
        if (from < to) {
            std::optional<db::Q> of_group;
            auto either = [](std::optional<db::Q>& acc, db::Q part) {
                acc = acc ? (*acc | std::move(part)) : std::move(part);
            };
            if (group.ids.size() == 1)
                either(of_group, db::Q(status_field, group.ids.front()));
            else if (!group.ids.empty())
                either(of_group, db::Q(status_field + "__in", group.ids));
            if (group.without_status)
                either(of_group, db::Q(status_field + "__isnull", db::Value(true)));
            db::QueryCore part = rows;
            // `of_group` is set by now: each group was created for a row that gave it either an id
            // or the without_status mark.
            part.add(std::move(*of_group));
            part.set_order(within);
            part.set_limit(to - from, from - before);
            either(shown_keys, db::Q(rows.meta().pk().name + "__in", db::select_of(part)));
        }
        before += group.count;
    }
    // With no matching rows the page stays empty, but the span and sums are still returned.
    if (!shown_keys) return out;

    // Must match the ORDER BY in count_by_status, or the rows would appear in another order than
    // the one the page was cut by.
    std::vector<std::string> order = {"-" + status_field + "__isError",
                                      "-" + status_field + "__isWarning",
                                      status_field + "__isDetached", status_field + "__name"};
    order.insert(order.end(), within.begin(), within.end());
    db::QueryCore shown(rows.meta(), rows.database());
    shown.add(std::move(*shown_keys));
    shown.set_order(order);
    for (auto& row : views::rows_json(std::move(shown), fields)) out.page.rows.push_back(row);
    return out;
}

// The total key is passed separately because it can differ from the items key, as with
// "user_roles" and "totaluserroles". Other entries of `context` are kept.
void put_page(nlohmann::json& context, const views::RowsPage<nlohmann::json>& page,
              const std::string& items_key, const std::string& total_key,
              const std::string& prefix) {
    context[items_key] = nlohmann::json(page.rows);
    context["total" + total_key] = page.span.count;
    context[prefix + "start"] = page.span.first();
    context[prefix + "end"] = page.span.last();
}

}  // namespace kestrane::dashboard
