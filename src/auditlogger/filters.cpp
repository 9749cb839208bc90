/*
 * Builds the filters of the audit row list from a constant table of query parameters, joining rows
 * that share a path into one filter with several lookups.
 */
#include "auditlogger/filters.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "auditlogger/models.hpp"

namespace kestrane::auditlogger {

namespace {

// One query parameter: its name, the filter it belongs to (a field path) and its lookup.
struct Parameter {
    const char* parameter;
    const char* path;
    const char* lookup;
};

// Thirteen rows make eight filters, in the order in which each path first appears.
constexpr Parameter kParameters[] = {
    {"datetime__lt", "datetime", "lt"},
    {"datetime__gt", "datetime", "gt"},
    {"model", "model", "exact"},
    {"model__contains", "model", "contains"},
    {"user__username", "user__username", "exact"},
    {"user__username__contains", "user__username", "contains"},
    {"user__isnull", "user", "isnull"},
    {"operationType", "operationType", "exact"},
    {"operationType__name", "operationType__name", "exact"},
    {"hostname", "hostname", "exact"},
    {"hostname__contains", "hostname", "contains"},
    {"host_ip", "host_ip", "exact"},
    {"host_ip__contains", "host_ip", "contains"},
};

}  // namespace

framework::rest::FilterOptions AuditLogFilter() {
    framework::rest::FilterOptions out;
    for (const auto& p : kParameters) {
        // The row for datetime__lt finds no filter and makes one; the row for datetime__gt finds
        // that one and adds gt to it.
        auto it =
            std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.path == p.path; });
        if (it == out.end()) {
            auto made = framework::rest::make_filter_options(
                AuditLog::meta(), {std::pair<std::string, std::string>{p.path, p.path}});
            // Leaves only the lookups the table lists; whatever make_filter_options preset would
            // otherwise be offered too.
            made.front().lookups.clear();
            out.push_back(std::move(made.front()));
            // push_back can move the elements, so the iterator is taken anew.
            it = std::prev(out.end());
        }
        it->lookups.push_back(p.lookup);
        // The framework names a lookup's parameter after its filter; the table says it too.
        if (it->parameter(p.lookup) != p.parameter)
            throw std::logic_error(std::string("filter parameter ") + p.parameter +
                                   " does not follow its filter's name");
    }
    return out;
}

}  // namespace kestrane::auditlogger
