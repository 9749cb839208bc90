// What the receivers of a save's signals may learn about the save they are sent for.
#pragma once

#include <string>
#include <vector>

namespace kestrane::framework::db {

// The fields named for writing (SaveOptions::update_fields) by the save whose pre_save or
// post_save signal this thread is sending; empty outside those signals and for a save of every
// field. A save inside a receiver names its own fields for its own signals only.
const std::vector<std::string>& saving_update_fields();

}  // namespace kestrane::framework::db
