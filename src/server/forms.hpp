// The form that edits a saved recorder configuration: its name and notes, and whether the file
// is kept permanently (a configuration is permanent when it is no recurring save).
//
// Declared on the configuration pages at start-up; the hooks are safe to call from every
// request thread.
#pragma once

#include "framework/tables/tables.hpp"
#include "framework/views/model_views.hpp"
#include "server/configs.hpp"

namespace kestrane::server {

inline constexpr const char* MAKE_PERMANENT_FIELD = "makePermanent";
inline constexpr const char* MAKE_PERMANENT_LABEL = "Save file permanently";

// Declares the form on `pages`: the fields name and additionalData and the check box
// makePermanent, ticked when the stored configuration is permanent. Ticking it for a recurring
// save at the recorder's limit of permanently saved configurations refuses the form with
// CONFIG_LIMIT_REACHED_WARNING and stores nothing; a valid form stores recurringSave as the
// opposite of the box.
void ServerConfigForm(framework::views::PagesOf<ServerConfig>& pages);

// The recorder list's preference form: the list-preference form whose status multi-select
// offers every recorder status (id and name) in the order of the status table.
framework::tables::PreferenceFormSpec ServerListPreferencesForm();

}  // namespace kestrane::server
