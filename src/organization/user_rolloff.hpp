// The users' part of the daily roll-off: the users it is about to purge are handed to a
// listener first (the administrative events record each one), then the roll-off deletes them.
// The listener is set at start-up, before any roll-off runs.
#pragma once

#include <functional>
#include <vector>

#include "framework/db/rolloff.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

// Called with the users a roll-off batch is about to delete, inside its transaction.
using UserRollOffListener =
    std::function<void(const std::vector<EnterpriseUser>& users, db::Database& d)>;
// Sets the listener (empty: none).
void set_user_roll_off_listener(UserRollOffListener listener);

// EnterpriseUser's roll_off_data: hands the users removed before `drop_off` to the listener
// and returns 0, since the deletes are the roll-off's own. A listener failure raises.
long long user_roll_off_data(db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                             db::Database& d);

}  // namespace kestrane::organization
