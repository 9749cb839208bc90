// The schema history of the organization application. Each step spells out the tables as they
// were at that point; none reads today's record metadata.
#include <spdlog/spdlog.h>

#include "framework/db/history.hpp"
#include "organization/models.hpp"
#include "organization/user_records.hpp"

namespace kestrane::organization {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;

using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;
using db::history::join;
using db::history::nbool;

// A link table of a user and the camera or server event types of one notification list.
db::OperationPtr legacy_notification_list(const std::string& list, const std::string& source) {
    // With ("cameraEventNotification", "camera") the table is
    // organization_enterpriseuser_cameraEventNotification, and its cameraeventtype_id refers to
    // camera_cameraeventtype; "server" gives servereventtype_id and server_servereventtype in the
    // same way. The list name goes in as written, capitals included, so whatever reads these
    // tables has to spell it alike.
    const std::string table = "organization_enterpriseuser_" + list;
    const std::string type_column = source + "eventtype_id";
    // The unique index over user and event type lets a list hold an event type once per user. Its
    // name is built from the table's, because index names are shared by a whole schema in
    // PostgreSQL and a whole database in SQLite, and the lists would otherwise collide.
    return db::CreateModel(
        {.name = table,
         .columns = {id(), fk("enterpriseuser_id", "organization_enterpriseuser"),
                     fk(type_column, source + "_" + source + "eventtype")},
         .indexes = {{.name = table + "_uniq",
                      .columns = {"enterpriseuser_id", type_column},
                      .unique = true}}});
}

// One boolean column, false by default, per entry of privilege_table(), in that table's order.
// 0017 uses it for server_userrole and server_corruptuserrole, so both carry the same privilege
// columns. They follow privilege_table() as it is when the migrations are registered: an entry
// added or renamed there changes what 0017 creates on a new database, but not the tables of a
// database where 0017 has already run, which needs a further step.
std::vector<ColumnDef> privilege_columns() {
    std::vector<ColumnDef> out;
    for (auto& p : privilege_table()) out.push_back(boolean(p.name, false));
    return out;
}

}  // namespace

// The server history has to be in `r` before this call: the lookup below is made once, and a
// server step added later would leave the role tables declared here as well. Memberships move from
// privileges to roles over several steps: server_userrole comes first, 0019 adds an optional role,
// and 0020 makes it required and drops the privilege. A step that has run on some database is
// recorded by its name, so later schema changes belong in a new step.
void add_migrations(db::MigrationRegistry& r) {
    // With the server history registered, the role tables are that history's.
    const bool roles_elsewhere = r.find("server", "0024_userrole") != nullptr;
    // Takes the operations by value and, when roles_elsewhere holds, drops those that create a
    // server_ table; otherwise the list passes through unchanged. In 0017 every operation goes,
    // yet the step is still registered under its name with nothing to do, so the history has the
    // same step names on both kinds of site.
    auto own = [roles_elsewhere](std::vector<db::OperationPtr> ops) {
        if (roles_elsewhere)
            std::erase_if(ops, [](const db::OperationPtr& op) {
                // rfind with position 0 is a starts-with test on the text describe() returns. The
                // filter depends on that wording: if the description of a table creation changes,
                // this prefix has to change with it, or the server_ tables stay in these steps
                // beside those of the server history.
                return op->describe().rfind("Create table server_", 0) == 0;
            });
        return ops;
    };
    // Tables stand after the organization tables they refer to: groups first, whose parent_id
    // points to their own table, then users, then what hangs on users, with organization_privilege
    // ahead of the memberships. In organization_accessattempt, the username column holds the
    // lockout's counter, such as "id:42" or "name:guest", not a plain login name. Its widths of
    // 255 and 45 are the lengths to which stored_name and stored_address in auth.cpp cut their
    // text, so each pair has to change together.
    r.add({.app = "organization",
           .name = "0001_initial",
           .operations = {
               db::CreateModel(
                   {.name = "organization_enterprisegroup",
                    .columns = {id(), chr("name", 128),
                                fk("parent_id", "organization_enterprisegroup", true),
                                col("lft", ColumnKind::Int32, false, true),
                                col("rght", ColumnKind::Int32, false, true),
                                col("tree_id", ColumnKind::Int32, false, true),
                                col("level", ColumnKind::Int32, false, true),
                                col("description", ColumnKind::Text),
                                integer("maxServerConfigs", 5), integer("maxRecurringConfigs", 5),
                                integer("maxAutoConfigs", 5), integer("eventRetentionInDays", 7),
                                nbool("autoSyncManaged"), nbool("managedOnly"),
                                col("lastSaveOrUpdate", ColumnKind::DateTime, true)}}),
               db::CreateModel({.name = "organization_enterpriseuser",
                                .columns = {id(),
                                            chr("uuid", 36, false, false, true),
                                            chr("password", 255),
                                            col("last_login", ColumnKind::DateTime, true),
                                            boolean("is_superuser", false),
                                            chr("username", 255, false, false, true),
                                            chr("first_name", 150),
                                            chr("last_name", 150),
                                            chr("email", 254),
                                            boolean("is_staff", false),
                                            boolean("is_active", true),
                                            col("date_joined", ColumnKind::DateTime),
                                            integer("authType", 1),
                                            fk("group_id", "organization_enterprisegroup", true),
                                            boolean("force_password_change", false),
                                            col("password_changed", ColumnKind::DateTime, true),
                                            col("serverPassword", ColumnKind::Text),
                                            boolean("showClientLaunchDialog", true),
                                            integer("emailThrottleMailCount", 100),
                                            integer("emailThrottleMinuteCount", 15),
                                            integer("emailThrottleReached", 0),
                                            integer("batchEmailFrequencyInMinutes", 15),
                                            integer("batchEmailSendNoActivity", 0),
                                            col("lastSaveOrUpdate", ColumnKind::DateTime, true),
                                            chr("slug", 150, false, true),
                                            col("removalDate", ColumnKind::DateTime, true)}}),
               db::CreateModel(
                   {.name = "organization_userprofile",
                    .columns = {id(), fk("user_id", "organization_enterpriseuser", false, true),
                                integer("autoLaunchJoyride", 1),
                                integer("autoLaunchAlertsJoyride", 1),
                                chr("dashboardServerAlertDisplayPref", 64),
                                chr("dashboardCameraAlertDisplayPref", 64),
                                boolean("showServerAlertChart", false),
                                boolean("showCameraAlertChart", false)}}),
               // The privilege table that memberships pointed to before user roles.
               db::CreateModel(
                   {.name = "organization_privilege", .columns = {id(), chr("name", 128)}}),
               db::CreateModel({.name = "organization_membership",
                                .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                            fk("group_id", "organization_enterprisegroup"),
                                            fk("privilege_id", "organization_privilege"),
                                            boolean("propagate", false)}}),
               db::CreateModel(
                   {.name = "organization_unmanagedserveruser",
                    .columns = {id(), fk("server_id", "server_server"), chr("name", 255),
                                chr("domainUsername", 255), chr("userRoleName", 128),
                                col("password", ColumnKind::Text)}}),
               db::CreateModel(
                   {.name = "organization_corruptmanagedserveruser",
                    .columns = {id(), fk("server_id", "server_server"),
                                fk("managed_by_id", "organization_enterpriseuser"),
                                boolean("missing", false), chr("userRoleName", 128, true),
                                boolean("badOwnership", false), boolean("badPassword", false),
                                boolean("badSettings", false),
                                col("syncWithServer", ColumnKind::DateTime, true)}}),
               db::CreateModel(
                   {.name = "organization_passwordhistory",
                    .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                chr("password", 255), col("created", ColumnKind::DateTime)}}),
               db::CreateModel({.name = "organization_passwordchangetoken",
                                .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                            chr("token_hash", 64, false, false, true),
                                            col("created", ColumnKind::DateTime),
                                            col("expires", ColumnKind::DateTime),
                                            col("used", ColumnKind::DateTime, true)}}),
               // The older release's notification lists: event types a user wanted e-mails
               // of, at once or in batches. The e-mail clean-up turns them into rules.
               legacy_notification_list("cameraEventNotification", "camera"),
               legacy_notification_list("serverEventNotification", "server"),
               legacy_notification_list("cameraEventBatchNotification", "camera"),
               legacy_notification_list("serverEventBatchNotification", "server"),
               db::CreateModel(
                   {.name = "organization_accessattempt",
                    .columns = {id(), chr("username", 255, false, true),
                                chr("ip_address", 45, false, true),
                                col("attempt_time", ColumnKind::DateTime, false, true)}}),
           }});

    // The last state that databases of the older migration system reached; a database that
    // switches systems is recorded as migrated up to here and takes the later steps as usual.
    r.add({.app = "organization",
           .name = "0002_auto_20160929_1519",
           .later_dependencies = {{"server", "0001_initial"}},
           .operations = {}});

    // The role tables, for the organization site that runs without the server history.
    r.add(
        {.app = "organization",
         .name = "0017_userroles",
         .operations = own({
             db::CreateModel(
                 {.name = "server_permissiontype", .columns = {id(), chr("name", 128)}}),
             db::CreateModel(
                 {.name = "server_userrole",
                  .columns = join(
                      {id(), col("removalDate", ColumnKind::DateTime, true),
                       chr("slug", 150, false, true)},
                      join(privilege_columns(),
                           {nbool("allowAll"), fk("group_id", "organization_enterprisegroup", true),
                            boolean("is_editable", true), chr("name", 128),
                            integer("ptzPriority", 1), integer("twoWayAudioPriority", 1),
                            integer("remoteClientPriority", 1)}))}),
             db::CreateModel(
                 {.name = "server_serveruserrole",
                  .columns = {id(), fk("userRole_id", "server_userrole"),
                              fk("server_id", "server_server"), chr("guid", 50, true, true)}}),
             db::CreateModel({.name = "server_custompermission",
                              .columns = {id(), chr("slug", 150, false, true), nbool("audioInput"),
                                          nbool("serialPort"), nbool("softTrigger"),
                                          nbool("camera"), fk("userRole_id", "server_userrole"),
                                          fk("server_id", "server_server")}}),
             db::CreateModel(
                 {.name = "server_corruptuserrole",
                  .columns = join(
                      {id()},
                      join(privilege_columns(),
                           {fk("server_id", "server_server"),
                            fk("managed_by_id", "server_userrole"), boolean("missing", false),
                            col("syncWithServer", ColumnKind::DateTime, true),
                            boolean("badOwnership", false), boolean("badPermission", false)}))}),
         })});

    // Both columns can join a table that already has rows: showBannerNotifications brings the
    // default true, and lastViewedBannerNotifications may be null, which is what a profile holds
    // until a time is stored.
    r.add({.app = "organization",
           .name = "0018_userprofile_autoshowbannernotifications",
           .operations = {
               db::AddField("organization_userprofile", boolean("showBannerNotifications", true)),
               db::AddField("organization_userprofile",
                            col("lastViewedBannerNotifications", ColumnKind::DateTime, true)),
           }});

    // The role is nullable at first, because rows already in these tables have none when the
    // column arrives. 0020 makes it required for memberships only; it leaves
    // organization_unmanagedserveruser as it is here. The table referred to comes from the server
    // step 0024_userrole, or from 0017 when that step is not registered.
    r.add({.app = "organization",
           .name = "0019_membership_userrole",
           .later_dependencies = {{"server", "0024_userrole"}},
           .operations = {
               db::AddField("organization_membership", fk("userRole_id", "server_userrole", true)),
               db::AddField("organization_unmanagedserveruser",
                            fk("userRole_id", "server_userrole", true)),
           }});

    // A membership without a role grants nothing once roles replace privileges; such rows are
    // dropped (and logged) before the role becomes required.
    r.add({.app = "organization",
           .name = "0020_remove_membership_privilege",
           .later_dependencies = {{"server", "0025_data_migrate_privileges_to_userroles"}},
           .operations = {
               db::RunCode(
                   [](db::MigrationContext& ctx) {
                       // This code runs forward only: its way back is db::noop, so memberships
                       // deleted here do not return when the step is undone. Names go through the
                       // dialect's quote because PostgreSQL folds an unquoted userRole_id to
                       // userrole_id, which is not the column's name.
                       auto& d = ctx.dialect();
                       // The result is the number of rows deleted. With ten memberships of which
                       // three have no role, n is 3 and seven rows remain.
                       long long n =
                           ctx.db().execute("DELETE FROM " + d.quote("organization_membership") +
                                            " WHERE " + d.quote("userRole_id") + " IS NULL");
                       // Nothing is logged when no row was removed, as on a new database. Without
                       // a logger the rows are deleted all the same, just without a warning.
                       if (n > 0 && ctx.logger())
                           ctx.logger()->warn("removed {} memberships without a user role", n);
                   },
                   db::noop),
               // Going back, the privilege column returns before the server history carries the
               // roles back: each membership takes its role's id at once, since the column's
               // constraint is checked when the step ends.
               db::RunCode(db::noop,
                           [](db::MigrationContext& ctx) {
                               // Undoing a step takes its operations from last to first:
                               // userRole_id becomes optional again, privilege_id returns, and
                               // then this code fills it. That is why it is listed ahead of the
                               // RemoveField; listed after it, it would run on the way back before
                               // the column exists.
                               auto& d = ctx.dialect();
                               // There is no WHERE, so the update covers every membership, and
                               // none receives a null, because userRole_id was required until this
                               // step was undone. A membership with role 7 gets privilege_id 7:
                               // the number is copied, with no lookup by name.
                               ctx.execute("UPDATE " + d.quote("organization_membership") +
                                           " SET " + d.quote("privilege_id") + " = " +
                                           d.quote("userRole_id"));
                           }),
               db::RemoveField("organization_membership", "privilege_id"),
               db::AlterField("organization_membership", fk("userRole_id", "server_userrole")),
           }});

    // The call stands between 0020 and 0022, so what it registers enters the registry after the
    // one and before the other.
    add_user_records_migrations(r);

    // The stored per-user preferences of the group, user and user-role lists (the role list's
    // record belongs to the server application's data, as the role table does).
    auto head = [](std::vector<ColumnDef> columns) {
        // The columns that the preference tables of 0022 have in common: the owning user, the
        // record's name, the sort field and the page size, which starts at 10. A change here
        // alters all of those tables at once.
        std::vector<ColumnDef> out = {id(), fk("user_id", "organization_enterpriseuser"),
                                      chr("name", 255), chr("sort_field", 100),
                                      integer("results_per_page", 10)};
        // The list's own columns follow the shared ones. For groups, five and five make a table of
        // ten columns; for users, five and eleven make sixteen.
        out.insert(out.end(), columns.begin(), columns.end());
        return out;
    };
    // A text column under a name that tells its purpose. The widths mostly repeat that of the
    // column being filtered: 255 for username, 254 for email, 128 for a group's name. The group
    // description is a Text column with no width to repeat, and its filter gets 512, as does the
    // role list's group name filter.
    auto filter = [](const char* name, int width) { return chr(name, width); };
    // Of the three tables only server_userrolelistpref is subject to own: with the server history
    // registered this step creates two tables, without it three.
    r.add({.app = "organization",
           .name = "0022_list_preferences",
           .operations = own({
               db::CreateModel(
                   {.name = "organization_enterprisegrouplistpreferences",
                    .columns =
                        head({boolean("show_name", true), filter("name_filter", 128),
                              boolean("show_description", true), filter("description_filter", 512),
                              boolean("show_level", true)})}),
               db::CreateModel(
                   {.name = "organization_enterpriseuserlistpreferences",
                    .columns =
                        head({boolean("show_username", true), filter("username_filter", 255),
                              boolean("show_first_name", true), filter("first_name_filter", 150),
                              boolean("show_last_name", true), filter("last_name_filter", 150),
                              boolean("show_email", true), filter("email_filter", 254),
                              boolean("show_group_name", true), filter("group_name_filter", 128),
                              boolean("show_is_superuser", true)})}),
               db::CreateModel(
                   {.name = "server_userrolelistpref",
                    .columns =
                        head({boolean("show_name", true), filter("name_filter", 128),
                              boolean("show_group_name", true), filter("group_name_filter", 512),
                              boolean("show_action_link", true)})}),
           })});
}

}  // namespace kestrane::organization
