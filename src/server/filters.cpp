/*
 * Builds the filter options of the recorder and event lists, each once on first use and shared
 * afterwards. The recorder options start from generated ones, have some lookups replaced, and end
 * with a hand-made lastSavedConfig option. That option hands its lookup and values to
 * newest_saved_config_date, which turns them into a query condition.
 */
#include "server/filters.hpp"

#include "event/operations.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"

namespace kestrane::server {

using db::Q;
using db::Value;

// Only the newest row counts. With saved configurations dated day 1 and day 3, "lt" day 2 does not
// match the recorder, although the older row alone would satisfy it.
db::Q newest_saved_config_date(const std::string& lookup, std::vector<db::Value> values,
                               db::Database& d) {
    // Only dated rows can give a date; leaving the undated out also keeps the engines'
    // different placing of empty values in a descending order out of the choice.
    auto dated = db::nondeleted<ServerConfig>(d)
                     .filter("isCurrent", Value(false))
                     .filter("date__isnull", Value(false));
    // Handled apart because a recorder without a dated row has no newest row to compare. An empty
    // value list counts as false and keeps the recorders that have a date.
    if (lookup == "isnull") {
        Q has_date("id__in", db::select_of(dated.core(), "server"));
        const bool none = !values.empty() && db::value_to_bool(values.front());
        return none ? ~std::move(has_date) : has_date;
    }
    // The id settles equal dates: of ids 7 and 9 with the same date, 9 is chosen, so exactly one
    // row per recorder is compared.
    auto newest = dated.order_by({"-date", "-id"}).slice(0, 1);
    Q is_newest("serverconfig__id", db::correlated_select(newest.core(), "server"));
    const std::string compared =
        lookup == "exact" ? "serverconfig__date" : "serverconfig__date__" + lookup;
    // "in" passes on the whole list; the other lookups use the first value, or a null one if none
    // came.
    Q on_date = lookup == "in" ? Q(compared, std::move(values))
                               : Q(compared, values.empty() ? Value() : values.front());
    return std::move(is_newest) & std::move(on_date);
}

const rest::FilterOptions& server_filter_options() {
    static const rest::FilterOptions options = [] {
        using P = std::pair<std::string, std::string>;
        std::vector<rest::FilterName> names;
        for (const char* f : {"slug", "address", "serial", "name", "mac", "username", "port",
                              "hostname", "oldestContent", "lastStatusUpdate", "runningSince",
                              "failoverStatus", "serverModel", "serverPlatform", "webservice"})
            names.emplace_back(std::string(f));
        names.emplace_back(P{"group_id", "group"});
        // In each pair the query name comes first and the model path second. Two options share the
        // name serverStatus, so the loop below tells them apart by path; their lookups must not
        // overlap. The bare name compares the status name, while "__in" and "__isnull" work on the
        // identifier.
        names.emplace_back(P{"serverStatus", "serverStatus__name"});
        names.emplace_back(P{"serverStatus", "serverStatus"});
        names.emplace_back(P{"ddnsStatus", "ddnsStatus__name"});
        names.emplace_back(P{"ddnsStatus", "ddnsStatus"});
        auto o = rest::make_filter_options(Server::meta(), names);
        for (auto& f : o) {
            if (f.name == "group_id")
                f.lookups = {"in", "isnull"};
            else if (f.path == "serverStatus__name" || f.path == "ddnsStatus__name")
                f.lookups = {"exact"};
            else if (f.path == "serverStatus" || f.path == "ddnsStatus")
                f.lookups = {"in", "isnull"};
        }
        rest::FilterOption saved;
        saved.name = "lastSavedConfig";
        saved.path = "serverconfig__date";
        saved.field = ServerConfig::meta().field("date");
        // Each lookup listed here must be one that newest_saved_config_date can handle.
        saved.lookups = {"exact", "gt", "lt", "isnull", "in"};
        saved.condition = newest_saved_config_date;
        o.push_back(std::move(saved));
        return o;
    }();
    return options;
}

const rest::FilterOptions& server_event_filter_options() {
    static const rest::FilterOptions options = event::EventFilter<ServerEvent>({
        std::string("id"),
        std::string("serverEventType"),
        std::string("details"),
    });
    return options;
}

}  // namespace kestrane::server
