#include "server/filters.hpp"

#include "event/operations.hpp"
#include "server/models.hpp"

namespace kestrane::server {

const rest::FilterOptions& server_event_filter_options() {
    static const rest::FilterOptions options = event::EventFilter<ServerEvent>({
        std::string("id"),
        std::string("serverEventType"),
        std::string("details"),
    });
    return options;
}

}  // namespace kestrane::server
