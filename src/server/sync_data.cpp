/*
 * Keeps one map in a function-local static, so callers share and modify the same object.
 */
#include "server/sync_data.hpp"

namespace kestrane::server {

std::map<std::int64_t, std::vector<std::int64_t>>& previous_group_id_to_server_id_list() {
    static std::map<std::int64_t, std::vector<std::int64_t>> lists;
    return lists;
}

}  // namespace kestrane::server
