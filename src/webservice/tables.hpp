// The column declarations of the gateway lists (the gateways, the upcoming gateway updates) and
// the per-user list-preference records generated from them. The columns' names are the stems of
// the stored preference fields; a text filter is as wide as the model field it filters unless a
// width is given.
//
// Declared once on first use and read-only afterwards (safe across threads).
#pragma once

#include <memory>

#include "framework/tables/tables.hpp"

namespace kestrane::webservice {

namespace tables = kestrane::framework::tables;

inline constexpr const char* WEBSERVICE_TABLE = "webservice.tables.WebserviceTable";
inline constexpr const char* UPCOMING_WEBSERVICE_ACTIONS_TABLE =
    "webservice.tables.UpcomingWebserviceActionsTable";

// `WebserviceListPreferences` over WebserviceTable and `UpcomingWebserviceActionsListPrefs` over
// UpcomingWebserviceActionsTable, with their tables registered (the models they read are
// registered first).
std::shared_ptr<const tables::ListPreferences> webservice_list_preferences();
std::shared_ptr<const tables::ListPreferences> upcoming_webservice_actions_list_preferences();

}  // namespace kestrane::webservice
