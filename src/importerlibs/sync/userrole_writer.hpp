// The database side of a recorder's user role: the writer that turns what a recorder reported
// for a role into the role row, its link row and its device permissions, and the removal of a
// role's rows for one recorder.
//
// Each is a database operation made on the thread of the pass and run later, on the thread
// that runs the driver's writes, in one transaction of its own: a failure rolls back that role
// only, and the next pass finds the same difference again.
#pragma once

#include <cstdint>
#include <string>

#include "importerlibs/sync/actions.hpp"

namespace kestrane::importerlibs::sync {

// Writes the recorder-side container into the database as the role of the database-side one.
//
// The role row is, in this order: the first row by id (removed ones included) of that name
// that is managed by any group or unmanaged and linked to the recorder; else the database-side
// role itself. An unmanaged row (found or new) takes the recorder's differing privileges and
// PTZ priority and is brought back when removed; a new row is not editable and covers all
// devices when it holds Users, Views or Cases. A live managed row is used unchanged.
//
// Device permissions are taken from the recorder only when the database-side container has no
// custom permission row for the recorder yet, or for an unmanaged role whose permissions
// differ there; a managed role split between live and search on the recorder gets Live and
// Search grants for every device of a kind it allows wholesale. `reference_owner` is the owner
// name the conflicts are computed against.
class UserRoleCreateAndUpdateManager {
  public:
    UserRoleCreateAndUpdateManager(CustomServerGroup db_side, CustomServerGroup recorder_side,
                                   std::int64_t server_id, std::string reference_owner);

    // Runs the whole write in one transaction; throws (after the rollback) on a database error.
    void operator()();

  private:
    void write_device_permissions(const organization::UserRole& role);

    CustomServerGroup db_side_;
    CustomServerGroup recorder_side_;
    std::int64_t server_id_;
    std::string reference_owner_;
    nlohmann::json conflicts_;
};

// The writer above as a database operation.
DbOperation write_userrole(const CustomServerGroup& db_side, const CustomServerGroup& recorder_side,
                           std::int64_t server_id, std::string reference_owner);

// Removes a role's rows for one recorder in one transaction: an unmanaged role row (soft, or
// for good when already removed), the link rows carrying the recorder's guid of the role (none
// when the guid is unknown) and the custom permission row of the container's basic group.
DbOperation remove_userrole(const CustomServerGroup& container, std::int64_t server_id);

}  // namespace kestrane::importerlibs::sync
