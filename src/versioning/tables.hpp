// The available-updates list: the catalogue's versions of recorder servers, web services and
// desktop clients with their use counts, through the list framework with per-user preferences
// (`AvailableUpdatesPreferences`, generated from the list's columns) and a display type.
//
// Declared once at start-up; afterwards shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/tables/tables.hpp"

namespace kestrane::versioning {

// The list page's route name and the route of a version's page.
inline constexpr const char* AVAILABLE_UPDATES_LIST_ROUTE = "availableupdateslist";
inline constexpr const char* AVAILABLE_UPDATE_ROUTE = "availableupdate";

// The list of live versions except camera firmware and this system's own: columns `name`
// ("version", " (Recommended)" after the recommended one), `product_name`, `platform_name`,
// `buildDate` and `rbkDate` (hidden by default), `productCount` (the use count, a number filter,
// sorted by the list's query) and `action_link` (the download link for an http or https
// address, and the removal link of a version neither recommended nor in use). The user's
// display type then keeps the versions in use (3, the default), the recommended ones (2), all
// (1), or none for any other value. Each page reads its use counts in one statement.
std::shared_ptr<framework::tables::ReportListView> available_updates_list();

// The generated preference record.
const framework::db::ModelMeta& AvailableUpdatesPreferences();

}  // namespace kestrane::versioning
