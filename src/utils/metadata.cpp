#include "utils/metadata.hpp"

namespace kestrane::utils {

nlohmann::json metadata_table_dict(const MetadataTable& table) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, name] : table) out[name] = nullptr;
    return out;
}

const MetadataTable& SERVER_MDATA_TYPE_SYS_BUNCH() {
    static const MetadataTable t = [] {
        MetadataTable out;
        for (const auto& f : METADATA_FIELDS)
            out.emplace_back(static_cast<int>(out.size()), std::string(f.name));
        return out;
    }();
    return t;
}
const nlohmann::json& SERVER_MDATA_TYPE_SYS_DICT() {
    static const nlohmann::json d = metadata_table_dict(SERVER_MDATA_TYPE_SYS_BUNCH());
    return d;
}

const MetadataTable& SERVER_MDATA_ITEM_TYPE_SYS_BUNCH() {
    static const MetadataTable t{
        {0, "guid"}, {1, "type"}, {2, "itemDataU32"}, {3, "itemDataString"}, {4, "numProperties"}};
    return t;
}
const nlohmann::json& SERVER_MDATA_ITEM_TYPE_SYS_DICT() {
    static const nlohmann::json d = metadata_table_dict(SERVER_MDATA_ITEM_TYPE_SYS_BUNCH());
    return d;
}

const MetadataTable& SERVER_MDATA_CACHE_BUNCH() {
    static const MetadataTable t{{0, "metadata_id"}, {1, "type"}, {2, "metadata"}};
    return t;
}
const nlohmann::json& SERVER_MDATA_CACHE_DICT() {
    static const nlohmann::json d = metadata_table_dict(SERVER_MDATA_CACHE_BUNCH());
    return d;
}

}  // namespace kestrane::utils
