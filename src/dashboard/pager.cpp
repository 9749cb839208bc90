#include "dashboard/pager.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kestrane::dashboard {

namespace {

// The parameter as a whole number (an optional minus sign and digits), else nothing.
std::optional<long long> whole_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    long long out = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return out;
}

}  // namespace

framework::tables::PageSpan paginate_span(const http::Request& request, long long count,
                                          long long per_page) {
    framework::tables::PageSpan span;
    span.count = std::max<long long>(0, count);
    span.per_page = std::max<long long>(1, per_page);
    span.pages = std::max<long long>(1, (span.count + span.per_page - 1) / span.per_page);
    const auto asked = whole_number(request.GET.get_or("page", ""));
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
    const db::QueryCore counted = rows;
    return paginate_keys_first(request, counted, std::move(rows), order, fields, per_page);
}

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
    shown.add(db::Q(rows.meta().pk().name + "__in", db::select_of(rows)));
    shown.set_order(order);
    for (auto& row : views::rows_json(std::move(shown), fields)) out.rows.push_back(row);
    return out;
}

void put_page(nlohmann::json& context, const views::RowsPage<nlohmann::json>& page,
              const std::string& items_key, const std::string& total_key,
              const std::string& prefix) {
    context[items_key] = nlohmann::json(page.rows);
    context["total" + total_key] = page.span.count;
    context[prefix + "start"] = page.span.first();
    context[prefix + "end"] = page.span.last();
}

}  // namespace kestrane::dashboard
