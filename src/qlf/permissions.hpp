// Who may start the desktop client on a recorder's details: the roles that administer a
// recorder (Full Admin, Power User, Power User (No Video)), held in the recorder's own group, or
// for a user with directory associations in any association.
//
// A PermissionService holds one user; its questions read the database (one statement each) and
// may run on any thread that has a database connection.
#pragma once

#include <array>
#include <cstdint>

#include "camera/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::qlf {

namespace db = kestrane::framework::db;

// The roles that may launch the desktop client on a recorder.
inline constexpr std::array<std::int64_t, 3> CLIENT_LAUNCH_ROLES = {1, 2, 6};

class PermissionService {
  public:
    explicit PermissionService(organization::EnterpriseUser user,
                               db::Database& d = db::Database::get())
        : user_(std::move(user)), db_(&d) {}

    // Whether the user may launch the client on the recorder (of the camera or event).
    bool can_launch_client_for_details(const server::Server& server) const;
    bool can_launch_client_for_details(const camera::Camera& camera) const;
    bool can_launch_client_for_details(const server::ServerEvent& event) const;
    bool can_launch_client_for_details(const camera::CameraEvent& event) const;
    // Anything else.
    template <class T>
    bool can_launch_client_for_details(const T&) const {
        return false;
    }

    // The same for the recorder of that id.
    bool can_launch_client_for_server(std::int64_t server_id) const;

  private:
    organization::EnterpriseUser user_;
    db::Database* db_;
};

}  // namespace kestrane::qlf
