// The e-mail part of the maintenance tool's diagnostic: the settings rows and whether the
// server of row 1 lets a connection be opened.
#pragma once

#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::zqemail {

namespace db = kestrane::framework::db;

// Logs a banner and the number of settings rows; then, per row, its stored fields (id, host,
// userName, fromAddress, requiresTLS, urlBackToServer; never the password in any form) and the
// time it took to open a connection with the settings of row 1. A failed opening is logged
// through LogException ("failed to open connection") and ends the diagnostic at once. Never
// throws for an SMTP failure; the database's errors pass. `d` null: the default database.
void diagnose_email_server(const utils::Logger& logger, db::Database* d = nullptr);

}  // namespace kestrane::zqemail
