// Who may launch the desktop client on a recorder, a camera or an event.
#include "qlf/permissions.hpp"

#include "domain/models.hpp"
#include "organization/visibility.hpp"
#include "qlf_fixture.hpp"

namespace kestrane::qlf::testing {
namespace {

// Adds one helper to the login fixture: the rows that tie a user to a group through a directory
// instead of through a Membership.
class PermissionServiceTest : public QlfLoginTest {
  protected:
    // A directory association of `u` in group `group_id` with `role` (or none).
    static void association(const EnterpriseUser& u, std::int64_t group_id,
                            std::optional<std::int64_t> role) {
        // Three linked rows, saved in this order because each later one stores the id of an
        // earlier one: the directory group, its link to `group_id` with the role, then the user's
        // place in that link. Group 7 gives the name "cn=g7,dc=test".
        domain::DomainGroup dg;
        dg.distinguishedName = "cn=g" + std::to_string(group_id) + ",dc=test";
        fdb::save(dg);
        domain::DomainGroupEnterpriseGroup a;
        a.group_id = group_id;
        a.domaingroup_id = dg.id;
        a.userRole_id = role;
        fdb::save(a);
        domain::DomainGroupMembership m;
        m.user_id = u.id;
        m.association_id = a.id;
        fdb::save(m);
    }
};

// A membership role counts only in the recorder's own group: `power` holds one in east and is
// refused in region, and alice, allowed in region, is refused in east below it. A role from an
// association counts everywhere: `directory` has its role in empty_group yet may launch in region
// and east.
TEST_P(PermissionServiceTest, RolesInTheRecordersOwnGroupOrAnyAssociation) {
    auto in_region = recorder("R", "10.0.0.1", 22609, region.id);
    auto in_east = recorder("E", "10.0.0.2", 22609, east.id);
    auto in_other = recorder("O", "10.0.0.3", 22609, other.id);
    auto live_only = account("liveonly", region.id);
    organization::Membership m;
    m.user_id = live_only.id;
    m.group_id = region.id;
    m.userRole_id = organization::UserRoles::LiveOnly;
    fdb::save(m);
    // PowerUserNoVideo is enough to launch, while LiveOnly above is not.
    auto power = account("power", region.id);
    organization::Membership pm;
    pm.user_id = power.id;
    pm.group_id = east.id;
    pm.userRole_id = organization::UserRoles::PowerUserNoVideo;
    fdb::save(pm);
    auto directory = account("directory", region.id);
    association(directory, empty_group.id, organization::UserRoles::PowerUser);
    auto roleless = account("roleless", region.id);
    association(roleless, region.id, std::nullopt);
    // A membership does not count for a user with associations.
    membership(roleless, region.id);

    // Holds pointers, so the accounts and recorders must outlive the table.
    struct Case {
        const EnterpriseUser* user;
        const server::Server* server;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {&alice, &in_region, true},     {&alice, &in_other, true},
        {&alice, &in_east, false},      {&live_only, &in_region, false},
        {&power, &in_east, true},       {&power, &in_region, false},
        {&directory, &in_region, true}, {&directory, &in_east, true},
        {&roleless, &in_region, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user->username + " on " + c.server->name);
        PermissionService permissions(*c.user);
        EXPECT_EQ(permissions.can_launch_client_for_details(*c.server), c.allowed);
        // The camera and the events are never saved and carry only a server_id, so the answer has
        // to come from the recorder they point to.
        camera::Camera cam;
        cam.server_id = c.server->id;
        EXPECT_EQ(permissions.can_launch_client_for_details(cam), c.allowed);
        server::ServerEvent se;
        se.server_id = c.server->id;
        EXPECT_EQ(permissions.can_launch_client_for_details(se), c.allowed);
        camera::CameraEvent ce;
        ce.server_id = c.server->id;
        EXPECT_EQ(permissions.can_launch_client_for_details(ce), c.allowed);
    }
    // A group is no launch target, even one where alice may launch on the recorders.
    EXPECT_FALSE(PermissionService(alice).can_launch_client_for_details(region));
}

// The server list's recorders for a directory-group user come from the associations the login
// found: every association's subtree, credentials only below those with a role.
TEST_P(PermissionServiceTest, DirectoryGroupUsersListTheSubtreesOfTheirAssociations) {
    auto in_region = recorder("R", "10.0.0.1", 22609, region.id);
    auto in_east = recorder("E", "10.0.0.2", 22609, east.id);
    auto in_empty = recorder("M", "10.0.0.3", 22609, empty_group.id);
    recorder("O", "10.0.0.4", 22609, other.id);
    // The home is the root group, yet O in `other` is expected in neither list: for this kind of
    // user the home subtree adds nothing.
    auto user = account("grouped", organization::ROOT_GROUP_ID);
    user.authType = organization::AUTH_TYPES::DomainGroup;
    fdb::save(user);
    organization::VisibleData visible(user);
    // Until the associations are set, both queries throw instead of returning an empty list.
    EXPECT_THROW(visible.qlf_groups(), std::invalid_argument);
    EXPECT_THROW(visible.qlf_managed_on_servers<server::Server>(), std::invalid_argument);
    visible.set_directory_associations(
        {.groups = {region.id, empty_group.id}, .role_groups = {empty_group.id}});
    // Sorted by id, so the expected vectors name the recorders in the order they were created.
    auto ids = [](const fdb::QuerySet<server::Server>& q) {
        auto v = q.order_by({"id"}).ids();
        return std::vector<std::int64_t>(v.begin(), v.end());
    };
    // E is listed through region, since east lies below it.
    EXPECT_EQ(ids(visible.qlf_servers<server::Server>()),
              (std::vector<std::int64_t>{in_region.id, in_east.id, in_empty.id}));
    // region is not among the role groups, so R and E are listed without credentials and only M
    // remains.
    EXPECT_EQ(ids(visible.qlf_managed_on_servers<server::Server>()),
              (std::vector<std::int64_t>{in_empty.id}));
    // Any other user: the own subtree and the membership groups; credentials in the latter.
    auto mixed = account("mixed", east.id);
    membership(mixed, empty_group.id);
    // No associations are set here and nothing throws: E comes from the home group, M from the
    // membership.
    organization::VisibleData theirs(mixed);
    EXPECT_EQ(ids(theirs.qlf_servers<server::Server>()),
              (std::vector<std::int64_t>{in_east.id, in_empty.id}));
    EXPECT_EQ(ids(theirs.qlf_managed_on_servers<server::Server>()),
              (std::vector<std::int64_t>{in_empty.id}));
}

// The instantiation of QlfLoginTest does not extend to a derived fixture, so this suite needs its
// own to run on each engine.
INSTANTIATE_TEST_SUITE_P(Engines, PermissionServiceTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::qlf::testing
