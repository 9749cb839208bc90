#include "utils/metadata.hpp"

namespace kestrane::utils {

nlohmann::json metadata_table_dict(const MetadataTable& table) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, name] : table) out[name] = nullptr;
    return out;
}

const MetadataTable& SERVER_MDATA_TYPE_SYS_BUNCH() {
    static const MetadataTable t{{0, "description"},    {1, "address"},    {2, "city"},
                                 {3, "state"},          {4, "postalCode"}, {5, "country"},
                                 {6, "location"},       {7, "department"}, {8, "phone"},
                                 {9, "contact"},        {10, "email"},     {11, "assetTag"},
                                 {12, "additionalData"}};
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
