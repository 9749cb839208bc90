// The REST endpoints of database backups under "system/backups/": made backups (list, detail,
// delete, bulk delete, restore scheduling, download, upload), the backup settings and the
// backup schedules. Root administrators only, for reading as well as writing.
#pragma once

#include <nlohmann/json.hpp>

#include "framework/rest/router.hpp"

namespace kestrane::options {

// The row scopes of the backup records: every row for a root administrator, none otherwise.
void declare_backup_scopes();
// Registers the viewsets on `router` (the bulk deletes as on the public bulk router).
void register_backup_api(framework::rest::ApiRouter& router);

// Documentation schemas of the bulk bodies and the retention values.
nlohmann::ordered_json BackupSlugsBulkSwagger();
nlohmann::ordered_json ScheduledBackupSlugsBulkSwagger();
nlohmann::ordered_json RetentionListSwagger();

}  // namespace kestrane::options
