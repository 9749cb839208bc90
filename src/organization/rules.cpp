#include "organization/rules.hpp"

#include "organization/middleware.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"
#include "organization/visibility_memo.hpp"

namespace kestrane::organization {

using http::Request;
using policy::Refusal;
using policy::Verdict;

namespace {

// The refusal of a user name another user holds (the text of the unique key).
const char* const kUsernameTaken = "A user with that username already exists.";

// The fields a group change stores (its tree position moves only through move_group).
const std::vector<std::string> kGroupFields = {"name",
                                               "description",
                                               "maxServerConfigs",
                                               "maxRecurringConfigs",
                                               "maxAutoConfigs",
                                               "eventRetentionInDays",
                                               "autoSyncManaged",
                                               "managedOnly",
                                               "lastSaveOrUpdate"};

// The acting user; a request without one may change nothing.
EnterpriseUser actor(const Request& r) {
    auto u = current_user(r);
    if (!u) throw Refusal::forbidden(kNoRight);
    return *u;
}

// A rule asked with the acting user that refuses with `text` (anonymous requests may nothing).
template <class T>
std::function<Verdict(const Request&, const T&)> allowed_if(
    std::function<bool(const EnterpriseUser&, const T&)> rule, std::string text = kNoRight) {
    return [rule, text](const Request& r, const T& x) -> Verdict {
        auto u = current_user(r);
        if (u && rule(*u, x)) return std::nullopt;
        return Refusal::forbidden(text);
    };
}

Verdict admin_only(const Request& r) {
    auto u = current_user(r);
    if (u && u->is_admin()) return std::nullopt;
    return Refusal::forbidden(kNoRight);
}

void log_change(const Request& r, const std::string& what) {
    if (r.app && r.user) r.app->logger()->info("User {} {}", r.user->username, what);
}

// Why `actor` may not store user `x` as it stands (no group, or the actor taking away his own
// administrator rights or moving himself). Where a written group lies is its field's check.
Verdict user_change_refusal(const EnterpriseUser& actor, const EnterpriseUser& x) {
    if (!x.group_id) return Refusal::invalid(kOutsideGroup, "group");
    if (x.id == actor.id && (!x.is_superuser || x.group_id != actor.group_id))
        return Refusal::invalid(
            "You cannot remove your own administrator rights or move yourself.");
    return std::nullopt;
}

// Why user `x` may not take its user name: another user (removed ones too) holds it in another
// case ("Admin" beside "admin"); the unique key itself refuses the same spelling. A name kept
// unchanged is not checked again, so that an older pair of such names stays editable.
Verdict username_refusal(const EnterpriseUser& x, bool created) {
    if (!created) {
        auto stored = db::objects<EnterpriseUser>().filter("id", db::Value(x.id)).first();
        if (stored && stored->username == x.username) return std::nullopt;
    }
    auto others = db::objects<EnterpriseUser>().filter("username__iexact", db::Value(x.username));
    if (!created) others = others.exclude("id", db::Value(x.id));
    if (others.exists()) return Refusal::invalid(kUsernameTaken, "username");
    return std::nullopt;
}

policy::RecordRules<EnterpriseGroup> make_group_rules() {
    policy::RecordRules<EnterpriseGroup> rules;
    rules.may_add = admin_only;
    rules.may_change = allowed_if<EnterpriseGroup>(may_change_group);
    rules.may_remove =
        allowed_if<EnterpriseGroup>([](const EnterpriseUser& u, const EnterpriseGroup& g) {
            return may_change_group(u, g) && !g.is_root_group();
        });
    // A new group needs a parent (where a written parent lies is its field's check).
    rules.validate = [](const Request&, const EnterpriseGroup& g, bool created) -> Verdict {
        if (created && !g.parent_id) return Refusal::invalid(kOutsideParent, "parent");
        return std::nullopt;
    };
    rules.save = [](Request& r, EnterpriseGroup& g, bool created) {
        if (created) {
            insert_group(g, *g.parent_id);
            return log_change(r, "created group " + g.name + " (" + std::to_string(g.id) + ")");
        }
        auto stored = db::objects<EnterpriseGroup>().get("id", db::Value(g.id));
        if (g.parent_id != stored.parent_id) {
            if (!g.parent_id) throw Refusal::invalid(kOutsideParent, "parent");
            try {
                move_group(g.id, *g.parent_id);
            } catch (const TreeError& e) {
                throw Refusal::invalid(e.what(), "parent");
            }
        }
        db::save(g, {.update_fields = kGroupFields});
    };
    rules.remove = [](Request& r, EnterpriseGroup& g) {
        try {
            long long n = delete_group(g.id);
            log_change(
                r, "deleted group " + std::to_string(g.id) + " (" + std::to_string(n) + " groups)");
        } catch (const db::ProtectedError&) {
            throw Refusal::conflict("The group \"" + g.name +
                                    "\" still has users in it or below it. Move or remove them "
                                    "first.");
        }
    };
    return rules;
}

policy::RecordRules<EnterpriseUser> make_user_rules() {
    policy::RecordRules<EnterpriseUser> rules;
    rules.may_add = admin_only;
    rules.may_change = allowed_if<EnterpriseUser>(
        [](const EnterpriseUser& u, const EnterpriseUser&) { return u.is_admin(); });
    rules.may_remove = [](const Request& r, const EnterpriseUser& x) -> Verdict {
        if (auto no = admin_only(r)) return no;
        if (x.id == actor(r).id) return Refusal::forbidden("You cannot remove yourself.");
        return std::nullopt;
    };
    rules.validate = [](const Request& r, const EnterpriseUser& x, bool created) -> Verdict {
        if (auto no = user_change_refusal(actor(r), x)) return no;
        return username_refusal(x, created);
    };
    rules.remove = [](Request&, EnterpriseUser& x) { db::remove(x); };
    return rules;
}

policy::RecordRules<UserRole> make_role_rules() {
    policy::RecordRules<UserRole> rules;
    rules.may_add = admin_only;
    rules.may_change = allowed_if<UserRole>(
        [](const EnterpriseUser& u, const UserRole& role) {
            return u.is_admin() && role.is_editable_by_user(u);
        },
        "You may not change this role.");
    rules.may_remove = allowed_if<UserRole>(
        [](const EnterpriseUser& u, const UserRole& role) {
            return u.is_admin() && role.is_deletable_by_user(u);
        },
        "This role cannot be removed: it is predefined, outside your groups, or still in use.");
    return rules;
}

// Why the role grant `m` may not be stored: its user is removed, or its role is not one granted
// in its group or above. Where the user, group and role lie is their fields' check.
Verdict grant_refusal(const Membership& m) {
    if (!db::nondeleted<EnterpriseUser>().filter("id", db::Value(m.user_id)).exists())
        return Refusal::invalid(kOutsideUser, "user");
    auto g = db::objects<EnterpriseGroup>().filter("id", db::Value(m.group_id)).first();
    if (!g || !get_assignable_user_roles(*g).filter("id", db::Value(m.userRole_id)).exists())
        return Refusal::invalid(kRoleNotGrantable, "userRole");
    return std::nullopt;
}

policy::RecordRules<Membership> make_membership_rules() {
    policy::RecordRules<Membership> rules;
    rules.may_add = admin_only;
    rules.may_remove = [](const Request& r, const Membership&) { return admin_only(r); };
    rules.validate = [](const Request&, const Membership& m, bool) { return grant_refusal(m); };
    rules.remove = [](Request&, Membership& m) { db::remove(m); };
    return rules;
}

}  // namespace

bool may_change_group(const EnterpriseUser& u, const EnterpriseGroup& g) {
    if (!u.is_admin() || !is_group_visible(u, g.id)) return false;
    return u.group_id != g.id || is_root_admin(u);
}

const policy::RecordRules<EnterpriseGroup>& group_rules() {
    static const auto rules = make_group_rules();
    return rules;
}
const policy::RecordRules<EnterpriseUser>& user_rules() {
    static const auto rules = make_user_rules();
    return rules;
}
const policy::RecordRules<UserRole>& role_rules() {
    static const auto rules = make_role_rules();
    return rules;
}
const policy::RecordRules<Membership>& membership_rules() {
    static const auto rules = make_membership_rules();
    return rules;
}

}  // namespace kestrane::organization
