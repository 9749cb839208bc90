// The platform name table: the package key a recorder or the version manifest reports (lower
// case) to the display name that `Platform` rows store. Read-only, safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrane::versioning {

// The 24 entries in their fixed order.
const std::vector<std::pair<std::string, std::string>>& platformToPrintNameMap();
// The display name of a package key, or nullptr when it is no key of the table.
const std::string* platform_print_name(const std::string& key);

}  // namespace kestrane::versioning
