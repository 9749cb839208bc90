// Data steps of the server schema history that carry stored rows across releases: privilege
// sets become user roles (and back), and stored recorder passwords move between the older RC4
// form and the credential vault's AES form (and back), or are reset where they no longer fit
// the older column.
//
// Each step works on the tables of its point in the history, sees every row (removed ones
// included) and runs inside its migration. A step that finds rows it cannot carry over stops
// with db::DatabaseError before it changes anything. No password, clear or enciphered, and no
// key ever reaches a log line or an error text.
#pragma once

#include <cstddef>

#include "framework/db/migrations.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// The length limit of a stored recorder password before the column became unbounded text.
inline constexpr std::size_t MAX_SERVER_PASSWORD_LENGTH = 150;

// Every privilege set becomes a user role with the same id; memberships and directory
// associations then point at the role of their former privilege set. Stops, naming the ids,
// when a role already holds one of those ids.
void migrate_priv_to_userrole(db::MigrationContext& ctx);
// Every user role that has a group becomes a privilege set again (an id already taken keeps
// the stored set); memberships and directory associations point back at it. A link to a role
// that is not carried back is emptied where its column allows, else the step stops naming it.
void migrate_userrole_to_priv(db::MigrationContext& ctx);

// RC4 to the vault's AES form, and back, under the server password key and the vault's fixed
// IV. Every row is converted before any is written: invalid Base64 or padding, a new text too
// long for the column at this point, or a missing key while passwords are stored stops the
// step with nothing changed.
void update_server_aes_passwords(db::MigrationContext& ctx);
void update_server_arc4_passwords(db::MigrationContext& ctx);

// Passwords longer than MAX_SERVER_PASSWORD_LENGTH become the stored form of the empty
// password, each logged on the "installer" logger.
void reset_server_passwords_over_limit(db::MigrationContext& ctx);

}  // namespace kestrane::server
