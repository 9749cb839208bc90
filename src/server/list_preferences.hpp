// The stored per-user preferences of the server lists (recorders, alerts, events, upcoming
// actions, user roles, unmanaged user roles): one record each, the one generated from the list's
// table declaration (server/tables.hpp), named as the stored records are.
//
// The metadata is built once on first use and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// A stored preference row: its values by field name (the list tables' record, so that a list
// page can store its preferences in a record declared here).
using ListPreferenceRow = framework::tables::PreferenceRecord;

struct ServerListPreferences : ListPreferenceRow {
    static const db::ModelMeta& meta();
};
struct ServerAlertListPreferences : ListPreferenceRow {
    static const db::ModelMeta& meta();
};
struct ServerEventListPreferences : ListPreferenceRow {
    static const db::ModelMeta& meta();
};
struct UpcomingServerActionsListPrefs : ListPreferenceRow {
    static const db::ModelMeta& meta();
};
// Declared as the role list's preference record (the list lives in organization).
struct UserRoleListPref : ListPreferenceRow {
    static const db::ModelMeta& meta();
};
struct UnmanagedUserRoleListPref : ListPreferenceRow {
    static const db::ModelMeta& meta();
};

// The six records.
std::vector<const db::ModelMeta*> list_preference_models();

}  // namespace kestrane::server
