// Background work of the organization model.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <string>

#include "organization/models.hpp"

namespace kestrane::organization {

// Copies memberships into a new group: for every user holding propagating memberships in the
// group's ancestors, the membership of the nearest such ancestor (user and role) is copied into
// the group. A membership that cannot be saved is logged and the next user is done.
class PropagateMemberships {
  public:
    // `database` wraps each database step (the caller's retry wrapper); a plain call when empty.
    using DatabaseCall = std::function<void(const std::function<void()>&)>;
    PropagateMemberships(DatabaseCall database, std::shared_ptr<spdlog::logger> logger,
                         std::int64_t group_id, db::Database& d = db::Database::get());
    // Runs the copy; returns the number of memberships created.
    int start();
    std::string str() const;

  private:
    DatabaseCall call_;
    std::shared_ptr<spdlog::logger> logger_;
    std::int64_t group_id_;
    db::Database* db_;
};

// Queues a PropagateMemberships run for every group created from now on (hook of the group
// post-save signal). `spawn` runs the task in the background (a worker's queue); returns the
// signal connection id.
int connect_membership_propagation(std::function<void(std::function<void()>)> spawn,
                                   std::shared_ptr<spdlog::logger> logger);

}  // namespace kestrane::organization
