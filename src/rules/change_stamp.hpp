// The rules' change stamp: how every process that holds a rule tree learns, with one cheap read,
// that the rules changed since it built its tree.
//
// Every write to the tables a tree is built from (rules, conditions and their group, server and
// camera links, actions and their target users) raises the stamp row in the transaction of that
// write, whichever road made it: the rule pages, the REST API, a delete that cascades from a
// user, group, server or camera, a link change. The writes reach the stamp through the records'
// model signals, which connect_rule_change_stamp attaches once per process (the rules app's
// ready step); a process that writes through them needs nothing else. The removal for good of
// a user, group, server or camera raises it too: it may take link rows with it by a plain
// delete of their table.
//
// Errors: the bump and the read raise what the database raises; a database without the stamp
// row reads as nothing, and the next bump makes the row again.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/db/connection.hpp"

namespace kestrane::rules {

namespace db = kestrane::framework::db;

// The id of the one stamp row.
inline constexpr std::int64_t RULE_CHANGE_STAMP_ID = 1;

// Raises the stamp by one (making its row when it is missing).
void bump_rule_change_stamp(db::Database& d);
// The stamp now; nothing when the row is missing.
std::optional<std::int64_t> read_rule_change_stamp(db::Database& d);
// Attaches the bump to the save, delete and link signals of the rule records (once per process;
// later calls do nothing). The bump goes to the process's default database.
void connect_rule_change_stamp();

}  // namespace kestrane::rules
