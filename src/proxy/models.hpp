// The proxy module's view of the site table: the rows that hold the outside broker's URL. The
// table itself belongs to the platform (every listener records its address there); this model
// maps only what the broker-address endpoint shows of it, under a name of its own, so that the
// narrow row scope of the endpoint never applies to the table's other users.
#pragma once

#include <cstdint>
#include <string>

#include "framework/db/model.hpp"

namespace kestrane::proxy {

inline constexpr const char* APP_LABEL = "proxy";

// One site row: {id, domain (at most 100 characters), name (at most 50)}. A plain value.
struct ZqProxySite {
    std::int64_t id = 0;
    std::string domain;
    std::string name;
    static const framework::db::ModelMeta& meta();
    const std::string& str() const { return domain; }
};

void register_models();

}  // namespace kestrane::proxy
