#include "auditlogger/filters.hpp"

#include "auditlogger/models.hpp"

namespace kestrane::auditlogger {

framework::rest::FilterOptions AuditLogFilter() {
    using Name = std::pair<std::string, std::string>;
    const std::vector<std::pair<Name, std::vector<std::string>>> declared{
        {{"datetime", "datetime"}, {"lt", "gt"}},
        {{"model", "model"}, {"exact", "contains"}},
        {{"user__username", "user__username"}, {"exact", "contains"}},
        {{"user", "user"}, {"isnull"}},
        {{"operationType", "operationType"}, {"exact"}},
        {{"operationType__name", "operationType__name"}, {"exact"}},
        {{"hostname", "hostname"}, {"exact", "contains"}},
        {{"host_ip", "host_ip"}, {"exact", "contains"}},
    };
    framework::rest::FilterOptions out;
    for (const auto& [name, lookups] : declared) {
        auto options = framework::rest::make_filter_options(AuditLog::meta(), {name});
        for (auto& o : options) {
            o.lookups = lookups;
            out.push_back(std::move(o));
        }
    }
    return out;
}

}  // namespace kestrane::auditlogger
