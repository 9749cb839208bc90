// The shared vocabulary of recorder and camera metadata: the names and order of the metadata
// fields, of a recorder's metadata item and of the importer's metadata cache entry. Each table is
// a fixed list of (identifier, name) entries, and also a map from every name to an empty value
// (null), the starting point that the importer copies and fills.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::utils {

// One field of the asset metadata record that servers and cameras carry: its name (the record's
// field, the recorder's property with its first letter in lower case, the stem of the list
// columns "metadata_<name>") and the heading the lists show over it.
struct MetadataField {
    std::string_view name;
    std::string_view heading;
};

// The thirteen metadata fields in the record's fixed order. Every list of them (the record, the
// list columns and preferences, the importer's cache, the recorder's properties) reads this one.
inline constexpr std::array<MetadataField, 13> METADATA_FIELDS{
    {{"description", "description"},
     {"address", "address"},
     {"city", "city"},
     {"state", "state"},
     {"postalCode", "postal code"},
     {"country", "country"},
     {"location", "location"},
     {"department", "department"},
     {"phone", "phone"},
     {"contact", "contact"},
     {"email", "email"},
     {"assetTag", "asset tag"},
     {"additionalData", "additional data"}}};

using MetadataTable = std::vector<std::pair<int, std::string>>;

// 0 "description" ... 12 "additionalData": the fields of the metadata record.
const MetadataTable& SERVER_MDATA_TYPE_SYS_BUNCH();
const nlohmann::json& SERVER_MDATA_TYPE_SYS_DICT();
// 0 "guid", 1 "type", 2 "itemDataU32", 3 "itemDataString", 4 "numProperties".
const MetadataTable& SERVER_MDATA_ITEM_TYPE_SYS_BUNCH();
const nlohmann::json& SERVER_MDATA_ITEM_TYPE_SYS_DICT();
// 0 "metadata_id", 1 "type", 2 "metadata".
const MetadataTable& SERVER_MDATA_CACHE_BUNCH();
const nlohmann::json& SERVER_MDATA_CACHE_DICT();

// The map of a table: every name to null.
nlohmann::json metadata_table_dict(const MetadataTable& table);

}  // namespace kestrane::utils
