// The directory part of the installer's diagnostic: the stored records and the settings built
// from them, the directory's groups as a full search returns them, and the membership check of
// the users admitted through directory groups.
#pragma once

#include "utils/logging.hpp"

namespace kestrane::domain {

// Logs a banner and the number of directory records (removed ones included); per record its
// stored fields and its connection settings (never the bind password, in any form); the groups
// of a full paged group search with the time it took; then runs verify_user_group_membership
// with this logger (which deactivates users no longer in their associated group and ends their
// sessions). A failing step is logged through LogException ("failed to get groups", "failed to
// verify users") and ends the dump. The database's errors pass.
void diagnose_domain_server(const utils::Logger& logger);

}  // namespace kestrane::domain
