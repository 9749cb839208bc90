/*
 * Describes groups, users, roles, privileges and recorder mismatches as database models, and
 * answers questions about the group tree and about who may change a role. Each meta() builds its
 * model once, on first use; register_models() calls them at start-up, which also puts the roll-off
 * hooks of users and roles in place. Groups form a nested-set tree, and the ancestor and
 * descendant queries compare lft and rght ranges. One table of privileges yields both the
 * privilege columns and the lookups by name. Expired roles are deleted here, while expired users
 * are handed to a listener kept under a mutex.
 */
#include "organization/models.hpp"

#include "framework/db/rolloff.hpp"
#include "organization/tables.hpp"
#include "organization/user_records.hpp"
#include "organization/user_rolloff.hpp"

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace kestrane::organization {

using db::FieldKind;
using db::OnDelete;
using db::Q;
using db::Value;

// The choices of EnterpriseUser::authType are made from this list, so an entry added here is
// offered there as well. The static vector lives until the program ends, which is why a reference
// can be returned.
const std::vector<std::pair<std::int32_t, std::string>>& auth_type_choices() {
    static const std::vector<std::pair<std::int32_t, std::string>> c = {
        {AUTH_TYPES::Enterprise, "Enterprise"},
        {AUTH_TYPES::Domain, "Domain"},
        {AUTH_TYPES::DomainGroup, "Domain Group"},
        {AUTH_TYPES::OAuth, "OAuth"}};
    return c;
}

// Kept in ascending order. The first entry, 15, is also the default of
// EnterpriseUser::batchEmailFrequencyInMinutes.
const std::vector<std::int32_t>& FREQUENCY_DICT() {
    static const std::vector<std::int32_t> f = {15, 30, 60, 120, 240, 480, 720, 1440, 10080};
    return f;
}

// ---- EnterpriseGroup ----

const db::ModelMeta& EnterpriseGroup::meta() {
    // The lambda runs once, when meta() is first called, and C++ makes that initialisation
    // thread-safe; later calls return the same object. Other models are named by strings such as
    // "organization.EnterpriseGroup" and not through their meta(), so models that refer to each
    // other, or to themselves as here, never re-enter an initialisation that is still running.
    static auto m = [] {
        db::ModelBuilder<EnterpriseGroup> b("organization", "EnterpriseGroup");
        b.field(&EnterpriseGroup::id, "id", FieldKind::AutoId);
        b.char_field(&EnterpriseGroup::name, "name", 128,
                     {.verbose_name = "name", .validators = {db::no_control_characters()}});
        // Empty only for the root: forms ask for a parent from the user's part of the tree.
        b.foreign_key(&EnterpriseGroup::parent_id, "parent", "organization.EnterpriseGroup",
                      OnDelete::Cascade,
                      {.null = true,
                       .verbose_name = "parent",
                       .related_name = "children",
                       .scope_error = kOutsideParent});
        // The four tree columns follow the nested-set scheme: within one tree_id, a group's range
        // from lft to rght encloses the ranges of all groups below it. A root with two leaf
        // children has 1-6, and the children have 2-3 and 4-5. The queries below are correct only
        // while this holds, so adding, moving or deleting a group has to renumber its neighbours
        // too.
        b.field(&EnterpriseGroup::lft, "lft", FieldKind::Int32, {.index = true, .editable = false});
        b.field(&EnterpriseGroup::rght, "rght", FieldKind::Int32,
                {.index = true, .editable = false});
        b.field(&EnterpriseGroup::tree_id, "tree_id", FieldKind::Int32,
                {.index = true, .editable = false});
        b.field(&EnterpriseGroup::level, "level", FieldKind::Int32,
                {.index = true, .editable = false});
        b.field(&EnterpriseGroup::description, "description", FieldKind::Text,
                {.blank = true, .verbose_name = "description", .default_value = Value("")});
        // The group limits: pages and the API refuse the same values with the same text.
        for (auto [member, name, label, dflt, most] :
             {std::tuple{&EnterpriseGroup::maxServerConfigs, "maxServerConfigs",
                         "max saved configurations", 5, 1000},
              std::tuple{&EnterpriseGroup::maxRecurringConfigs, "maxRecurringConfigs",
                         "max recurring configurations", 5, 1000},
              std::tuple{&EnterpriseGroup::maxAutoConfigs, "maxAutoConfigs",
                         "max automatic configurations", 5, 1000},
              std::tuple{&EnterpriseGroup::eventRetentionInDays, "eventRetentionInDays",
                         "event retention in days", 7, 36500}})
            b.field(member, name, FieldKind::Int32,
                    {.verbose_name = label,
                     .default_value = Value(std::int64_t{dflt}),
                     .min_value = 1,
                     .max_value = most});
        // The group's synchronisation of users and roles with its recorders; empty takes the
        // nearest ancestor's setting (sync_settings), so the form offers the empty choice.
        const std::vector<std::pair<Value, std::string>> yes_no = {{Value(true), "Yes"},
                                                                   {Value(false), "No"}};
        b.field(&EnterpriseGroup::autoSyncManaged, "autoSyncManaged", FieldKind::Bool,
                {.null = true,
                 .blank = true,
                 .verbose_name = "automatically synchronise managed users",
                 .choices = yes_no,
                 .help_text = "Yes: the managed users and user roles are written to the group's "
                              "recorders wherever they differ. No: differences are listed for "
                              "an administrator to resolve. Empty: as the parent group."});
        b.field(&EnterpriseGroup::managedOnly, "managedOnly", FieldKind::Bool,
                {.null = true,
                 .blank = true,
                 .verbose_name = "managed users only",
                 .choices = yes_no,
                 .help_text = "Yes, with automatic synchronisation: recorder users and user "
                              "roles that are not managed here are removed from the group's "
                              "recorders. Empty: as the parent group."});
        b.field(&EnterpriseGroup::lastSaveOrUpdate, "lastSaveOrUpdate", FieldKind::DateTime,
                {.null = true, .editable = false, .auto_now = true});
        b.touch_on_update("lastSaveOrUpdate");
        // Sorting by lft within a tree lists each group before its own subgroups, so a list in
        // this order can be shown as an indented tree without further sorting.
        b.ordering({"tree_id", "lft"});
        return b.build();
    }();
    return *m;
}

// Finds the whole subtree with one range query and no recursion. For a root with range 1-6 and
// children 2-3 and 4-5, the root without itself asks for lft > 1 and rght < 6 and gets both
// children; the leaf 2-3 asks for lft > 2 and rght < 3 and gets nothing. The numbers come from
// this object in memory, so load it again after the tree has changed.
db::QuerySet<EnterpriseGroup> EnterpriseGroup::get_descendants(bool include_self,
                                                               db::Database& d) const {
    // Every tree numbers its groups independently, so equal lft values occur in different trees.
    // Without the tree_id filter, groups of other trees would match the range.
    auto qs = db::objects<EnterpriseGroup>(d)
                  .filter("tree_id", Value(std::int64_t{tree_id}))
                  .filter(include_self ? "lft__gte" : "lft__gt", Value(std::int64_t{lft}))
                  .filter(include_self ? "rght__lte" : "rght__lt", Value(std::int64_t{rght}));
    return qs.order_by({"lft"});
}

// Takes the ids in the order of get_descendants, parents before their children; handy for an "in"
// filter over a subtree.
std::vector<std::int64_t> EnterpriseGroup::get_descendant_ids(bool include_self,
                                                              db::Database& d) const {
    return get_descendants(include_self, d).ids();
}

// The mirror image of get_descendants: an ancestor's range encloses this one, so its lft is
// smaller and its rght larger. For the leaf 2-3 under the root 1-6, the root matches since 1 < 2
// and 6 > 3. Sorted by lft, the root comes first and the direct parent last.
db::QuerySet<EnterpriseGroup> EnterpriseGroup::get_ancestors(bool include_self,
                                                             db::Database& d) const {
    return db::objects<EnterpriseGroup>(d)
        .filter("tree_id", Value(std::int64_t{tree_id}))
        .filter(include_self ? "lft__lte" : "lft__lt", Value(std::int64_t{lft}))
        .filter(include_self ? "rght__gte" : "rght__gt", Value(std::int64_t{rght}))
        .order_by({"lft"});
}

// Uses the parent link and not the range, so grandchildren are left out. Siblings come in their
// tree order.
db::QuerySet<EnterpriseGroup> EnterpriseGroup::get_children(db::Database& d) const {
    return db::objects<EnterpriseGroup>(d).filter("parent", Value(id)).order_by({"lft"});
}

// Returns automatic synchronisation first and managed-only second. An empty setting takes the
// value of the nearest ancestor that has one, and false when no ancestor does. The two are
// resolved separately and may come from different groups: with autoSyncManaged empty here, empty
// in the parent and true in the grandparent, and managedOnly false here, the result is {true,
// false}.
std::pair<bool, bool> EnterpriseGroup::sync_settings(db::Database& d) const {
    std::optional<bool> auto_sync = autoSyncManaged, managed_only = managedOnly;
    // A group that sets both values itself is answered without a query.
    if (!auto_sync || !managed_only) {
        // Ancestors further down the tree have a larger lft, so the descending order puts the
        // direct parent first and the root last. With the ascending order of get_ancestors, the
        // root's setting would win over a nearer one.
        auto chain = get_ancestors(false, d).order_by({"-lft"}).all();
        for (auto& g : chain) {
            // Tests whether a value is present, not whether it is true. An explicit "No" in a near
            // group therefore stops the search and is not overridden by a "Yes" higher up.
            if (!auto_sync) auto_sync = g.autoSyncManaged;
            if (!managed_only) managed_only = g.managedOnly;
            if (auto_sync && managed_only) break;
        }
    }
    return {auto_sync.value_or(false), managed_only.value_or(false)};
}

// ---- EnterpriseUser ----

const db::ModelMeta& EnterpriseUser::meta() {
    static auto m = [] {
        db::ModelBuilder<EnterpriseUser> b("organization", "EnterpriseUser");
        b.field(&EnterpriseUser::id, "id", FieldKind::AutoId);
        // The value comes from a factory because the column is unique: a fixed default would give
        // every new user the same text, and the second insert would fail.
        b.char_field(&EnterpriseUser::uuid, "uuid", 36,
                     {.unique = true, .editable = false, .default_factory = [] {
                          return Value(db::generate_slug());
                      }});
        b.char_field(&EnterpriseUser::password, "password", 255,
                     {.blank = true,
                      .editable = false,
                      .verbose_name = "password",
                      .default_value = Value(""),
                      .secret = true});
        b.field(&EnterpriseUser::last_login, "last_login", FieldKind::DateTime,
                {.null = true, .blank = true, .editable = false, .verbose_name = "last login"});
        b.field(&EnterpriseUser::is_superuser, "is_superuser", FieldKind::Bool,
                {.verbose_name = "administrator", .default_value = Value(false)});
        b.char_field(&EnterpriseUser::username, "username", 255,
                     {.unique = true,
                      .verbose_name = "username",
                      .validators = {db::no_control_characters()},
                      .unique_error = "A user with that username already exists."});
        b.char_field(&EnterpriseUser::first_name, "first_name", 150,
                     {.blank = true,
                      .verbose_name = "first name",
                      .default_value = Value(""),
                      .validators = {db::no_control_characters()}});
        b.char_field(&EnterpriseUser::last_name, "last_name", 150,
                     {.blank = true,
                      .verbose_name = "last name",
                      .default_value = Value(""),
                      .validators = {db::no_control_characters()}});
        b.char_field(&EnterpriseUser::email, "email", 254,
                     {.blank = true,
                      .verbose_name = "email address",
                      .default_value = Value(""),
                      .validators = {db::email_address()}});
        b.field(&EnterpriseUser::is_staff, "is_staff", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&EnterpriseUser::is_active, "is_active", FieldKind::Bool,
                {.verbose_name = "active", .default_value = Value(true)});
        b.field(&EnterpriseUser::date_joined, "date_joined", FieldKind::DateTime,
                {.editable = false, .auto_now_add = true});
        // The choices are widened from 32 to 64 bits because the integers held in a Value here are
        // std::int64_t, as in the defaults.
        std::vector<std::pair<Value, std::string>> auth_choices;
        for (auto& [v, n] : auth_type_choices())
            auth_choices.push_back({Value(std::int64_t{v}), n});
        b.field(&EnterpriseUser::authType, "authType", FieldKind::Int32,
                {.verbose_name = "login type",
                 .choices = auth_choices,
                 .default_value = Value(std::int64_t{AUTH_TYPES::Enterprise})});
        // A group with users cannot be deleted: users are moved or removed first. Users without
        // a group are the root administrator's to place; forms ask for one.
        b.foreign_key(&EnterpriseUser::group_id, "group", "organization.EnterpriseGroup",
                      OnDelete::Protect,
                      {.null = true,
                       .verbose_name = "group",
                       .related_name = "users",
                       .scope_error = kOutsideGroup});
        b.field(&EnterpriseUser::force_password_change, "force_password_change", FieldKind::Bool,
                {.verbose_name = "force password change", .default_value = Value(false)});
        b.field(&EnterpriseUser::password_changed, "password_changed", FieldKind::DateTime,
                {.null = true, .editable = false});
        b.field(&EnterpriseUser::serverPassword, "serverPassword", FieldKind::Text,
                {.blank = true, .editable = false, .default_value = Value(""), .secret = true});
        b.field(&EnterpriseUser::showClientLaunchDialog, "showClientLaunchDialog", FieldKind::Bool,
                {.default_value = Value(true)});
        b.field(&EnterpriseUser::emailThrottleMailCount, "emailThrottleMailCount", FieldKind::Int32,
                {.default_value = Value(std::int64_t{100})});
        b.field(&EnterpriseUser::emailThrottleMinuteCount, "emailThrottleMinuteCount",
                FieldKind::Int32, {.default_value = Value(std::int64_t{15})});
        // Serves as a switch with the values 0 and 1, set by throttleEmails and cleared by
        // unthrottleEmails; it is not a count.
        b.field(&EnterpriseUser::emailThrottleReached, "emailThrottleReached", FieldKind::Int32,
                {.default_value = Value(std::int64_t{0})});
        b.field(&EnterpriseUser::batchEmailFrequencyInMinutes, "batchEmailFrequencyInMinutes",
                FieldKind::Int32, {.default_value = Value(std::int64_t{15})});
        b.field(&EnterpriseUser::batchEmailSendNoActivity, "batchEmailSendNoActivity",
                FieldKind::Int32, {.default_value = Value(std::int64_t{0})});
        b.field(&EnterpriseUser::lastSaveOrUpdate, "lastSaveOrUpdate", FieldKind::DateTime,
                {.null = true, .editable = false, .auto_now = true});
        b.touch_on_update("lastSaveOrUpdate");
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        // The older release's e-mail notification lists (event types by their table rows),
        // kept until the e-mail clean-up has turned them into rules.
        b.many_to_many("cameraEventNotification", "camera.CameraEventType");
        b.many_to_many("serverEventNotification", "server.ServerEventType");
        b.many_to_many("cameraEventBatchNotification", "camera.CameraEventType");
        b.many_to_many("serverEventBatchNotification", "server.ServerEventType");
        b.ordering({"username"});
        // The hooks need the finished model, so build() comes first. Registering them inside the
        // static initialiser ties them to the single build, so they are registered once and exist
        // from the first call of meta().
        auto built = b.build();
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger, db::Database&) {
                     return db::get_roll_off_filter_args(drop_off, logger);
                 },
             .roll_off_data = user_roll_off_data});
        return built;
    }();
    return *m;
}

// Joins the two names with a space when both are there: "Ann" and "Lee" give "Ann Lee", and "Lee"
// alone gives "Lee" without a leading space. With no usable name the username stands in. A user
// with a removal date gets a suffix, as in "Ann Lee (Inactive)", so the result is for display and
// not for looking a user up.
std::string EnterpriseUser::get_full_name() const {
    std::string full = first_name;
    if (!last_name.empty()) full += (full.empty() ? "" : " ") + last_name;
    // Names made only of blanks count as empty.
    bool blank = full.find_first_not_of(" \t") == std::string::npos;
    // Blanks are only tested for, not trimmed: a first name with spaces around it keeps them in
    // the result.
    std::string out = blank ? username : full;
    if (removalDate) out += " (Inactive)";
    return out;
}

// Queries the database on each call and stores nothing in the user, so keep the result when it is
// needed more than once. It is empty both for a user without a group and when no row has that id.
std::optional<EnterpriseGroup> EnterpriseUser::group(db::Database& d) const {
    if (!group_id) return std::nullopt;
    return db::objects<EnterpriseGroup>(d).filter("id", Value(*group_id)).first();
}

// True for an administrator whose own group is the top of a tree, which takes both an lft of 1 and
// no parent. Administrators of lower groups and users without a group get false.
bool EnterpriseUser::is_root_admin(db::Database& d) const {
    // The tests on the record itself come first, so that ordinary users are turned away without a
    // query.
    if (!is_superuser || !group_id) return false;
    auto g = group(d);
    return g && g->lft == 1 && !g->parent_id;
}

// Does nothing when the switch is already on, so repeated calls cost no write. With commit false
// only this object changes, and the caller has to save it.
void EnterpriseUser::throttleEmails(bool commit, db::Database& d) {
    if (emailThrottleReached == 1) return;
    emailThrottleReached = 1;
    // Names the one changed column, so that other fields of this object, which may be out of date
    // by now, do not overwrite newer values in the database.
    if (commit) db::save(*this, {.update_fields = {"emailThrottleReached"}}, d);
}

// The counterpart of throttleEmails, with the same rules: no write when the switch is already off,
// and a save of this one column only on commit.
void EnterpriseUser::unthrottleEmails(bool commit, db::Database& d) {
    if (emailThrottleReached == 0) return;
    emailThrottleReached = 0;
    if (commit) db::save(*this, {.update_fields = {"emailThrottleReached"}}, d);
}

// Returns a query that callers narrow further, as is_fulladmin and is_live_user do, so that the
// check is left to the database and the rows need not be loaded.
db::QuerySet<Membership> EnterpriseUser::memberships(db::Database& d) const {
    return db::objects<Membership>(d).filter("user", Value(id));
}

// Full administration is tied to the role with id 1, whatever its name or flags, and holding it in
// any group is enough. That row must keep its id, since a role recreated under another id would
// not be recognised here.
bool EnterpriseUser::is_fulladmin(db::Database& d) const {
    return memberships(d).filter("userRole", Value(std::int64_t{1})).exists();
}

// Works in two queries: first the ids of the roles that have the Live flag, then whether the user
// holds one of them in any group.
bool EnterpriseUser::is_live_user(db::Database& d) const {
    auto role_ids = db::objects<UserRole>(d).filter("Live", Value(true)).ids();
    // With no such role the answer is already known, and the second query would get an empty list
    // of ids.
    if (role_ids.empty()) return false;
    std::vector<Value> ids(role_ids.begin(), role_ids.end());
    return memberships(d).filter(Q("userRole__in", ids)).exists();
}

// ---- UserProfile ----

const db::ModelMeta& UserProfile::meta() {
    static auto m = [] {
        db::ModelBuilder<UserProfile> b("organization", "UserProfile");
        b.field(&UserProfile::id, "id", FieldKind::AutoId);
        // One-to-one, so a user has at most one profile; for_user relies on this when it looks a
        // profile up by user alone. The profile is deleted with its user.
        b.one_to_one(&UserProfile::user_id, "user", "organization.EnterpriseUser",
                     OnDelete::Cascade, {.related_name = "profile"});
        b.field(&UserProfile::autoLaunchJoyride, "autoLaunchJoyride", FieldKind::Int32,
                {.default_value = Value(std::int64_t{1})});
        b.field(&UserProfile::autoLaunchAlertsJoyride, "autoLaunchAlertsJoyride", FieldKind::Int32,
                {.default_value = Value(std::int64_t{1})});
        b.char_field(&UserProfile::dashboardServerAlertDisplayPref,
                     "dashboardServerAlertDisplayPref", 64, {.default_value = Value("open")});
        b.char_field(&UserProfile::dashboardCameraAlertDisplayPref,
                     "dashboardCameraAlertDisplayPref", 64, {.default_value = Value("open")});
        b.field(&UserProfile::showServerAlertChart, "showServerAlertChart", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&UserProfile::showCameraAlertChart, "showCameraAlertChart", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&UserProfile::showBannerNotifications, "showBannerNotifications", FieldKind::Bool,
                {.default_value = Value(true)});
        b.field(&UserProfile::lastViewedBannerNotifications, "lastViewedBannerNotifications",
                FieldKind::DateTime, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

// Callers need not check whether a profile exists: the first call for a user creates one with the
// defaults declared in meta(), and later calls find it again. The user must already be saved, as
// the lookup goes by its id.
UserProfile UserProfile::for_user(const EnterpriseUser& u, db::Database& d) {
    return db::get_or_create<UserProfile>({{"user", Value(u.id)}}, {}, d).first;
}

// ---- Membership ----

// The refusal of a grant that the user already holds in that group.
constexpr const char* kMembershipExists = "This user already has this role in this group.";

const db::ModelMeta& Membership::meta() {
    // A membership ties a user, a group and a role together and means nothing without any one of
    // them, so all three references use Cascade. A group that still has users is nevertheless
    // kept, because EnterpriseUser refers to it with Protect.
    static auto m = [] {
        db::ModelBuilder<Membership> b("organization", "Membership");
        b.field(&Membership::id, "id", FieldKind::AutoId);
        b.foreign_key(
            &Membership::user_id, "user", "organization.EnterpriseUser", OnDelete::Cascade,
            {.verbose_name = "user", .related_name = "memberships", .scope_error = kOutsideUser});
        b.foreign_key(
            &Membership::group_id, "group", "organization.EnterpriseGroup", OnDelete::Cascade,
            {.verbose_name = "group", .related_name = "memberships", .scope_error = kOutsideGroup});
        b.foreign_key(&Membership::userRole_id, "userRole", "server.UserRole", OnDelete::Cascade,
                      {.verbose_name = "role",
                       .related_name = "memberships",
                       .scope_error = kRoleNotGrantable});
        b.field(&Membership::propagate, "propagate", FieldKind::Bool,
                {.verbose_name = "propagate", .default_value = Value(false)});
        // A repeated grant is refused where users make grants (pages and API); the table keeps
        // no unique index, since rows made elsewhere may repeat one.
        b.unique_together({"userRole", "group", "user"}, kMembershipExists);
        return b.build();
    }();
    return *m;
}

// ---- privileges ----

const std::vector<PrivilegeInfo>& privilege_table() {
    using P = ServerPrivilegeBase;
    // Each row ties a field name to its label and to the member that holds the flag.
    // add_privilege_fields turns every row into a column of UserRole and of CorruptUserRole, so a
    // new row changes both tables. Look rows up by name and never by label, since labels repeat:
    // "print image" belongs to both LivePrintImage and PrintImage.
    static const std::vector<PrivilegeInfo> t = {
        {"Live", "allow live viewing", &P::Live},
        {"LiveCameras", "available in live cameras", &P::LiveCameras},
        {"LiveGroups", "available in live groups", &P::LiveGroups},
        {"LiveMaps", "available in live maps", &P::LiveMaps},
        {"LiveViews", "available in live views", &P::LiveViews},
        {"Tessmere", "tessmere", &P::Tessmere},
        {"Ptz", "allow PTZ", &P::Ptz},
        {"TwoWayAudio", "2-way audio", &P::TwoWayAudio},
        {"EventMonitor", "include in event monitor", &P::EventMonitor},
        {"LiveSaveImage", "save image & copy to clipboard", &P::LiveSaveImage},
        {"LivePrintImage", "print image", &P::LivePrintImage},
        {"WebPanels", "web panels", &P::WebPanels},
        {"Search", "allow searching", &P::Search},
        {"SearchCameras", "available in search cameras", &P::SearchCameras},
        {"SearchGroups", "available in search groups", &P::SearchGroups},
        {"SearchMaps", "available in search maps", &P::SearchMaps},
        {"SearchViews", "available in search views", &P::SearchViews},
        {"SearchEvents", "available in search events", &P::SearchEvents},
        {"SearchCases", "available in search cases", &P::SearchCases},
        {"SaveImage", "save image & copy to clipboard", &P::SaveImage},
        {"PrintImage", "print image", &P::PrintImage},
        {"BurnDisc", "burn disk", &P::BurnDisc},
        {"Export", "export", &P::Export},
        {"SmartSearch", "smart search", &P::SmartSearch},
        {"SearchEventMetadata", "metadata keywords", &P::SearchEventMetadata},
        {"Users", "user admin", &P::Users},
        {"Views", "view admin", &P::Views},
        {"Cases", "case admin", &P::Cases},
        {"UserViews", "user view admin", &P::UserViews},
        {"PtzPreset", "ptz preset admin", &P::PtzPreset},
        {"Rvw", "restricted view admin", &P::Rvw},
        {"VideoPush", "allow sending display", &P::VideoPush},
    };
    return t;
}

// This list and the three after it divide the privilege table into sections without overlap: 11
// for viewing, 12 for searching, 7 for configuration and 2 at the top level make its 32 rows. A
// new privilege needs a place in one of them, or all_privileges() leaves it out. Each name must be
// spelt as in the table, because lookups throw on an unknown one.
const std::vector<std::string>& viewing_privileges() {
    static const std::vector<std::string> v = {
        "LiveCameras", "LiveGroups",   "LiveMaps",      "LiveViews",      "Tessmere", "Ptz",
        "TwoWayAudio", "EventMonitor", "LiveSaveImage", "LivePrintImage", "WebPanels"};
    return v;
}
const std::vector<std::string>& searching_privileges() {
    static const std::vector<std::string> v = {
        "SearchCameras", "SearchGroups",        "SearchMaps", "SearchViews", "SearchEvents",
        "SearchCases",   "SearchEventMetadata", "SaveImage",  "PrintImage",  "BurnDisc",
        "Export",        "SmartSearch"};
    return v;
}
const std::vector<std::string>& config_privileges() {
    static const std::vector<std::string> v = {"Users",     "Views",     "UserViews", "Cases",
                                               "VideoPush", "PtzPreset", "Rvw"};
    return v;
}
// These two stand apart from the privileges in the viewing and searching lists, whose names do not
// include them; code that wants a whole section has to add the matching one itself.
const std::vector<std::string>& top_level_privileges() {
    static const std::vector<std::string> v = {"Live", "Search"};
    return v;
}
// Joined once from the four lists, so "Live" and "Search" come last here although they head their
// sections in the privilege table. Code that goes through this list reports in this order.
const std::vector<std::string>& all_privileges() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (auto* l : {&viewing_privileges(), &searching_privileges(), &config_privileges(),
                        &top_level_privileges()})
            out.insert(out.end(), l->begin(), l->end());
        return out;
    }();
    return v;
}

// Starts a new word after every character that is not a letter, not just after a space, and lowers
// the remaining letters. "2-way audio" becomes "2-Way Audio", while "allow PTZ" becomes "Allow
// Ptz".
std::string capitalize_words(const std::string& label) {
    std::string out;
    bool start = true;
    // The characters are read as unsigned because std::isalpha, std::toupper and std::tolower have
    // undefined behaviour for negative values, which a plain char can hold for bytes above 127.
    for (unsigned char c : label) {
        if (std::isalpha(c)) {
            out += static_cast<char>(start ? std::toupper(c) : std::tolower(c));
            start = false;
        } else {
            out += static_cast<char>(c);
            start = true;
        }
    }
    return out;
}

namespace {
// A linear search is enough for a table of this size. The reference points into the static table
// and stays valid. A misspelt name throws, so that it cannot pass for a privilege that is merely
// switched off.
const PrivilegeInfo& privilege_info(const std::string& name) {
    for (auto& p : privilege_table())
        if (name == p.name) return p;
    throw std::out_of_range("no privilege named " + name);
}
}  // namespace

// Hands out the member itself, so that flag("Ptz") = true changes the record in memory; it still
// has to be saved. The const overload below returns a copy of the value.
bool& ServerPrivilegeBase::flag(const std::string& name) {
    return this->*privilege_info(name).member;
}
bool ServerPrivilegeBase::flag(const std::string& name) const {
    return this->*privilege_info(name).member;
}

// Gives label and value in the order of the names passed in, so a caller can show one section by
// passing, for example, viewing_privileges(). One unknown name makes the whole call throw.
std::vector<std::pair<std::string, bool>> ServerPrivilegeBase::get_privilege_fields(
    const std::vector<std::string>& names) const {
    std::vector<std::pair<std::string, bool>> out;
    for (auto& n : names) {
        auto& p = privilege_info(n);
        out.emplace_back(capitalize_words(p.label), this->*p.member);
    }
    return out;
}

namespace {
// Shared by UserRole and CorruptUserRole so that both have the same privilege columns. All start
// as false, so a new role grants no privilege of the table until it is set.
template <class T>
void add_privilege_fields(db::ModelBuilder<T>& b) {
    for (auto& p : privilege_table())
        b.field(p.member, p.name, FieldKind::Bool,
                {.verbose_name = p.label, .default_value = Value(false)});
}
}  // namespace

// ---- UserRole and its links ----

const db::ModelMeta& UserRole::meta() {
    static auto m = [] {
        db::ModelBuilder<UserRole> b("server", "UserRole");
        b.field(&UserRole::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        db::add_slug_field(b);
        add_privilege_fields(b);
        // Unlike the privilege flags above, this one starts as true and may also be empty, so code
        // that reads it has three cases to handle.
        b.field(&UserRole::allowAll, "allowAll", FieldKind::Bool,
                {.null = true, .verbose_name = "allow all", .default_value = Value(true)});
        // Roles of recorders' own users have no group; forms ask for one.
        b.foreign_key(&UserRole::group_id, "group", "organization.EnterpriseGroup",
                      OnDelete::Cascade,
                      {.null = true,
                       .verbose_name = "group",
                       .related_name = "userroles",
                       .scope_error = kOutsideGroup});
        b.field(&UserRole::is_editable, "is_editable", FieldKind::Bool,
                {.editable = false, .default_value = Value(true)});
        b.truncating_char_field(
            &UserRole::name, "name", 128,
            {.verbose_name = "name", .validators = {db::no_control_characters()}});
        // The members in the braces must all have the same type, or the list does not compile. The
        // three priorities share the default 1 and the range 1 to 1000.
        for (auto [member, name, label] :
             {std::tuple{&UserRole::ptzPriority, "ptzPriority", "PTZ priority"},
              std::tuple{&UserRole::twoWayAudioPriority, "twoWayAudioPriority",
                         "two-way audio priority"},
              std::tuple{&UserRole::remoteClientPriority, "remoteClientPriority",
                         "remote client priority"}})
            b.field(member, name, FieldKind::Int32,
                    {.verbose_name = label,
                     .default_value = Value(std::int64_t{1}),
                     .min_value = 1,
                     .max_value = 1000});
        b.ordering({"name"});
        // Removed roles keep their names: a new role may take one.
        b.unique_together({"name", "group"}, "A role with this name exists in this group already.",
                          true);
        auto built = b.build();
        // The hook calls the static roll_off_data through a lambda, which runs only at roll-off
        // time. It must not run during this initialisation, because roll_off_data calls meta()
        // itself.
        db::register_roll_off_hooks(
            *built,
            {.get_roll_off_filter_args =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger, db::Database&) {
                     return db::get_roll_off_filter_args(drop_off, logger);
                 },
             .roll_off_data =
                 [](db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                    db::Database& d) { return UserRole::roll_off_data(drop_off, logger, d); }});
        return built;
    }();
    return *m;
}

// Counts two kinds of users: managed ones through their memberships, and recorders' own users that
// point at the role. Memberships of removed users do not count, so a role held only by removed
// users is reported as unused.
bool UserRole::has_users(db::Database& d) const {
    auto live_users = db::nondeleted<EnterpriseUser>(d).ids();
    auto members = db::objects<Membership>(d).filter("userRole", Value(id));
    // Without live users no membership can count, and the query with an empty list of ids is left
    // out. The recorders' own users are still checked below.
    if (!live_users.empty()) {
        std::vector<Value> ids(live_users.begin(), live_users.end());
        if (members.filter(Q("user__in", ids)).exists()) return true;
    }
    if (db::objects<UnmanagedServerUser>(d).filter("userRole", Value(id)).exists()) return true;
    return false;
}

// Gives the custom permissions of this role over all servers; filter by server for a single
// recorder.
db::QuerySet<CustomPermission> UserRole::permissions(db::Database& d) const {
    return db::objects<CustomPermission>(d).filter("userRole", Value(id));
}

// Demands a managed role that is marked editable, an administrator, and a user's group that
// contains the role's group. A user without a group can edit no role, whatever other rights they
// have.
bool UserRole::is_editable_by_user(const EnterpriseUser& user, db::Database& d) const {
    // These tests must stay ahead of the query for the role's group, which dereferences group_id:
    // reading an empty optional is undefined behaviour. They also spare the two group queries for
    // most refusals.
    if (unmanaged_role() || !user.is_superuser || !is_editable) return false;
    auto ug = user.group(d);
    auto rg = db::objects<EnterpriseGroup>(d).filter("id", Value(*group_id)).first();
    return ug && rg && ug->contains(*rg);
}

// Adds to the editing rule that nobody uses the role any more. The rule is checked first, so the
// queries of has_users run only for someone who may edit the role.
bool UserRole::is_deletable_by_user(const EnterpriseUser& user, db::Database& d) const {
    return is_editable_by_user(user, d) && !has_users(d);
}

// Applies to a role that recorders' own users still point at but that no membership grants. Here
// every membership row counts, even that of a removed user, whereas has_users passes over those;
// the two answers can therefore differ for the same role.
bool UserRole::is_unmanageable_by_user(const EnterpriseUser& user, db::Database& d) const {
    return is_editable_by_user(user, d) &&
           !db::objects<Membership>(d).filter("userRole", Value(id)).exists() &&
           db::objects<UnmanagedServerUser>(d).filter("userRole", Value(id)).exists();
}

// Deletes roles in two passes and returns the sum of both: first those whose removal date has
// expired, then leftover roles without a group that share their name with a managed role and are
// linked to no recorder. Memberships, recorder links and custom permissions go with a role by
// their Cascade rule, while unmanaged users lose just the reference.
long long UserRole::roll_off_data(db::DateTime drop_off,
                                  const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    auto expired = db::objects<UserRole>(d).filter(db::get_roll_off_filter_args(drop_off, logger));
    long long removed = 0;
    auto expired_ids = expired.ids();
    if (!expired_ids.empty()) removed += db::delete_records(meta(), expired_ids, d);

    // Collected after the first pass, so that a role deleted a moment ago no longer counts as
    // managed and cannot cause a role of the same name to be taken for a duplicate.
    std::vector<Value> managed_names;
    for (auto& row :
         db::objects<UserRole>(d).filter("group__isnull", Value(false)).values({"name"}))
        managed_names.push_back(row[0].second);
    if (managed_names.empty()) return removed;
    std::vector<std::int64_t> duplicates;
    // Example: with a managed "Operator", a role "Operator" without a group is deleted if no
    // ServerUserRole refers to it, and kept if a recorder still has it. A role without a group
    // whose name no managed role has is left alone.
    for (auto& r : db::objects<UserRole>(d)
                       .filter("group__isnull", Value(true))
                       .filter(Q("name__in", managed_names))
                       .all())
        if (!db::objects<ServerUserRole>(d).filter("userRole", Value(r.id)).exists())
            duplicates.push_back(r.id);
    // The ids are gathered first and deleted together, so the rows are not changed while the loop
    // above is still checking them.
    if (!duplicates.empty()) removed += db::delete_records(meta(), duplicates, d);
    return removed;
}

const db::ModelMeta& ServerUserRole::meta() {
    // Links a role to one server, together with the guid of the role there. One role can have
    // links to several servers, each with its own guid. A link without a guid is allowed, and
    // roll_off_data counts it as a link all the same.
    static auto m = [] {
        db::ModelBuilder<ServerUserRole> b("server", "ServerUserRole");
        b.field(&ServerUserRole::id, "id", FieldKind::AutoId);
        b.foreign_key(&ServerUserRole::userRole_id, "userRole", "server.UserRole",
                      OnDelete::Cascade, {.related_name = "serveruserroles"});
        b.foreign_key(&ServerUserRole::server_id, "server", "server.Server", OnDelete::Cascade);
        b.char_field(
            &ServerUserRole::guid, "guid", 50,
            {.null = true, .blank = true, .index = true, .verbose_name = "user role guid"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CustomPermission::meta() {
    static auto m = [] {
        db::ModelBuilder<CustomPermission> b("server", "CustomPermission");
        b.field(&CustomPermission::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        // The four flags may be empty as well as true or false, so readers must not treat an empty
        // one as false without deciding to. Each row holds for one role on one server.
        for (auto [member, name] : {std::pair{&CustomPermission::audioInput, "audioInput"},
                                    std::pair{&CustomPermission::serialPort, "serialPort"},
                                    std::pair{&CustomPermission::softTrigger, "softTrigger"},
                                    std::pair{&CustomPermission::camera, "camera"}})
            b.field(member, name, FieldKind::Bool, {.null = true, .blank = true});
        b.foreign_key(&CustomPermission::userRole_id, "userRole", "server.UserRole",
                      OnDelete::Cascade, {.related_name = "custompermissions"});
        b.foreign_key(&CustomPermission::server_id, "server", "server.Server", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CorruptUserRole::meta() {
    static auto m = [] {
        db::ModelBuilder<CorruptUserRole> b("server", "CorruptUserRole");
        b.field(&CorruptUserRole::id, "id", FieldKind::AutoId);
        // The same columns as in UserRole, but with another meaning: a true flag marks a privilege
        // that is wrong on the recorder, not one that is granted. get_bad_properties_list reads
        // them this way.
        add_privilege_fields(b);
        b.foreign_key(&CorruptUserRole::server_id, "server", "server.Server", OnDelete::Cascade);
        b.foreign_key(&CorruptUserRole::managed_by_id, "managed_by", "server.UserRole",
                      OnDelete::Cascade, {.related_name = "corruptions"});
        b.field(&CorruptUserRole::missing, "missing", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&CorruptUserRole::syncWithServer, "syncWithServer", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&CorruptUserRole::badOwnership, "badOwnership", FieldKind::Bool,
                {.default_value = Value(false)});
        b.field(&CorruptUserRole::badPermission, "badPermission", FieldKind::Bool,
                {.default_value = Value(false)});
        return b.build();
    }();
    return *m;
}

// Lists the labels of the flagged privileges in the order of all_privileges(). The labels come as
// written in the table, not capitalised as in get_privilege_fields. Because labels repeat, flags
// on both LivePrintImage and PrintImage give "print image" twice.
std::vector<std::string> CorruptUserRole::get_bad_properties_list() const {
    std::vector<std::string> out;
    for (auto& n : all_privileges())
        if (flag(n)) out.push_back(privilege_info(n).label);
    return out;
}

const db::ModelMeta& PermissionType::meta() {
    static auto m = [] {
        db::ModelBuilder<PermissionType> b("server", "PermissionType");
        b.field(&PermissionType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&PermissionType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& UnmanagedServerUser::meta() {
    static auto m = [] {
        db::ModelBuilder<UnmanagedServerUser> b("organization", "UnmanagedServerUser");
        b.field(&UnmanagedServerUser::id, "id", FieldKind::AutoId);
        b.foreign_key(&UnmanagedServerUser::server_id, "server", "server.Server",
                      OnDelete::Cascade);
        b.char_field(&UnmanagedServerUser::name, "name", 255);
        b.char_field(&UnmanagedServerUser::domainUsername, "domainUsername", 255,
                     {.blank = true, .default_value = Value("")});
        // The role is held both as text and as a reference. With SetNull, deleting the role clears
        // the reference but leaves the user and this name in place.
        b.char_field(&UnmanagedServerUser::userRoleName, "userRoleName", 128,
                     {.default_value = Value("unknown")});
        b.field(&UnmanagedServerUser::password, "password", FieldKind::Text,
                {.blank = true, .default_value = Value("")});
        b.foreign_key(&UnmanagedServerUser::userRole_id, "userRole", "server.UserRole",
                      OnDelete::SetNull, {.blank = true, .related_name = "unmanagedserverusers"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& CorruptManagedServerUser::meta() {
    static auto m = [] {
        db::ModelBuilder<CorruptManagedServerUser> b("organization", "CorruptManagedServerUser");
        b.field(&CorruptManagedServerUser::id, "id", FieldKind::AutoId);
        b.foreign_key(&CorruptManagedServerUser::server_id, "server", "server.Server",
                      OnDelete::Cascade);
        // Points at the managed user, whereas the field of the same name in CorruptUserRole points
        // at a role. Both can use the related name "corruptions" because they hang on different
        // models. The entry goes when the user or the server is deleted.
        b.foreign_key(&CorruptManagedServerUser::managed_by_id, "managed_by",
                      "organization.EnterpriseUser", OnDelete::Cascade,
                      {.related_name = "corruptions"});
        b.field(&CorruptManagedServerUser::missing, "missing", FieldKind::Bool,
                {.default_value = Value(false)});
        b.char_field(&CorruptManagedServerUser::userRoleName, "userRoleName", 128,
                     {.null = true, .blank = true});
        for (auto [member, name] :
             {std::pair{&CorruptManagedServerUser::badOwnership, "badOwnership"},
              std::pair{&CorruptManagedServerUser::badPassword, "badPassword"},
              std::pair{&CorruptManagedServerUser::badSettings, "badSettings"}})
            b.field(member, name, FieldKind::Bool, {.default_value = Value(false)});
        b.field(&CorruptManagedServerUser::syncWithServer, "syncWithServer", FieldKind::DateTime,
                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& PasswordHistory::meta() {
    static auto m = [] {
        db::ModelBuilder<PasswordHistory> b("organization", "PasswordHistory");
        b.field(&PasswordHistory::id, "id", FieldKind::AutoId);
        b.foreign_key(&PasswordHistory::user_id, "user", "organization.EnterpriseUser",
                      OnDelete::Cascade, {.related_name = "password_history"});
        // Has the same length as EnterpriseUser::password, so a stored password always fits.
        // Change both together.
        b.char_field(&PasswordHistory::password, "password", 255);
        b.field(&PasswordHistory::created, "created", FieldKind::DateTime,
                {.editable = false, .auto_now_add = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& PasswordChangeToken::meta() {
    static auto m = [] {
        db::ModelBuilder<PasswordChangeToken> b("organization", "PasswordChangeToken");
        b.field(&PasswordChangeToken::id, "id", FieldKind::AutoId);
        b.foreign_key(&PasswordChangeToken::user_id, "user", "organization.EnterpriseUser",
                      OnDelete::Cascade, {.related_name = "password_tokens"});
        // Unique, so that a lookup by hash finds at most one token. The column holds 64
        // characters, and a longer form of hash would need a wider one.
        b.char_field(&PasswordChangeToken::token_hash, "token_hash", 64, {.unique = true});
        b.field(&PasswordChangeToken::created, "created", FieldKind::DateTime,
                {.editable = false, .auto_now_add = true});
        // Has neither a default nor an automatic value, unlike created, so whoever makes a token
        // must set it. The field used may stay empty.
        b.field(&PasswordChangeToken::expires, "expires", FieldKind::DateTime);
        b.field(&PasswordChangeToken::used, "used", FieldKind::DateTime, {.null = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AccessAttempt::meta() {
    static auto m = [] {
        db::ModelBuilder<AccessAttempt> b("organization", "AccessAttempt");
        b.field(&AccessAttempt::id, "id", FieldKind::AutoId);
        // Plain text and not a reference to a user, so attempts with names that belong to nobody
        // can be recorded too, and deleting a user leaves the entries in place. Both this and the
        // address are indexed for searches by either one.
        b.char_field(&AccessAttempt::username, "username", 255, {.index = true});
        b.char_field(&AccessAttempt::ip_address, "ip_address", 45, {.index = true});
        // Stamped by the lockout's own clock, so that tests can move it.
        b.field(&AccessAttempt::attempt_time, "attempt_time", FieldKind::DateTime, {.index = true});
        return b.build();
    }();
    return *m;
}

// Call this at start-up, before anything that needs the complete set of models: a model, and the
// roll-off hooks of EnterpriseUser and UserRole, do not exist until the meta() in question has
// run. A new model needs its line here. Repeated calls of meta() build nothing again.
void register_models() {
    EnterpriseGroup::meta();
    EnterpriseUser::meta();
    UserProfile::meta();
    UserRole::meta();
    Membership::meta();
    ServerUserRole::meta();
    CustomPermission::meta();
    CorruptUserRole::meta();
    PermissionType::meta();
    UnmanagedServerUser::meta();
    CorruptManagedServerUser::meta();
    PasswordHistory::meta();
    PasswordChangeToken::meta();
    AccessAttempt::meta();
    register_user_records();
    // The stored preferences of the lists are records of their own, generated from the tables;
    // those of every list of the site belong to its users.
    framework::tables::set_preference_user_model(EnterpriseUser::meta().key());
    // Called for their effect alone, and the results are dropped. They come after the user model
    // of the preferences has been set; keep that order.
    group_list();
    user_list();
    role_list();
}

// ---- the users' roll-off ----

namespace {
// Holds the listener together with the mutex that guards it. Any access to the listener must hold
// the mutex, as roll-off may run on another thread than the one that sets it.
struct UserRollOff {
    std::mutex m;
    UserRollOffListener listener;
};
UserRollOff& user_roll_off() {
    // Created on first use, so a listener can be set even from the initialiser of another static
    // object, whatever order the source files are initialised in.
    static UserRollOff u;
    return u;
}
}  // namespace

// There is room for one listener: a second call replaces the first, and an empty function switches
// the handling of expired users off.
void set_user_roll_off_listener(UserRollOffListener listener) {
    std::lock_guard lk(user_roll_off().m);
    user_roll_off().listener = std::move(listener);
}

// The roll-off hook that EnterpriseUser::meta() registers. It finds the users whose removal date
// has expired and passes them to the listener in one call. Nothing is deleted here; what becomes
// of the users is up to the listener.
long long user_roll_off_data(db::DateTime drop_off, const db::RollOffHooks::Logger& logger,
                             db::Database& d) {
    UserRollOffListener listener;
    {
        // Takes a copy under the lock and calls it after the lock is released. The listener may
        // thus run for long or even set a new listener; with the lock held, that would deadlock,
        // since std::mutex cannot be locked twice by one thread. A listener replaced meanwhile
        // still finishes the current run.
        std::lock_guard lk(user_roll_off().m);
        listener = user_roll_off().listener;
    }
    // Without a listener nobody could deal with the users, so the query is skipped and they stay
    // as they are until a later run.
    if (!listener) return 0;
    auto users =
        db::objects<EnterpriseUser>(d).filter(db::get_roll_off_filter_args(drop_off, logger)).all();
    // The listener is never called with an empty list, so it may rely on having at least one user.
    if (!users.empty()) listener(users, d);
    // The result is 0 on every path, whatever the listener did, so totals built from it do not
    // include users. UserRole::roll_off_data, in contrast, returns what it removed.
    return 0;
}

}  // namespace kestrane::organization
