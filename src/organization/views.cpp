// The organization's pages. Records and their lists are served by the generic model pages
// (framework/views) within the declared scopes, the password changes by its password pages over
// the signed-in user's account; moving a group is a record action of the group pages.
#include "organization/views.hpp"

#include "framework/db/helpers.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"
#include "organization/rules.hpp"
#include "organization/services.hpp"
#include "organization/tables.hpp"

namespace kestrane::organization {

namespace views = framework::views;
namespace forms = framework::forms;
namespace scope = framework::scope;
using db::Value;
using http::Request;

namespace {

EnterpriseUser require_user(const Request& r) {
    auto u = current_user(r);
    if (!u) throw http::PermissionDenied("You must log in.");
    return *u;
}

bool is_admin(const Request& r) {
    auto u = current_user(r);
    return u && u->is_admin();
}

// A role grant's role (and group) with the records of its joined keys "userRole" ("group").
std::string grant_text(const Membership& m, const db::RelatedRows& joined, bool with_group) {
    auto role = views::joined_record<UserRole>(joined, "userRole", m.userRole_id);
    auto group = views::joined_record<EnterpriseGroup>(joined, "group", m.group_id);
    return (role ? role->name : "") + (with_group ? " in " + (group ? group->name : "") : "") +
           (m.propagate ? " (also in new subgroups)" : "");
}

// ---- groups ----

std::shared_ptr<views::ModelPages> group_pages() {
    auto p =
        std::make_shared<views::PagesOf<EnterpriseGroup>>("organization/groups/", "group", "name");
    p->detail_fields = {
        "name",           "description",          "maxServerConfigs", "maxRecurringConfigs",
        "maxAutoConfigs", "eventRetentionInDays", "autoSyncManaged",  "managedOnly"};
    p->form.fields = {"name",
                      "parent",
                      "maxServerConfigs",
                      "maxRecurringConfigs",
                      "maxAutoConfigs",
                      "eventRetentionInDays",
                      "autoSyncManaged",
                      "managedOnly",
                      "description"};
    p->form.textareas = {"description"};
    p->follow(group_rules());
    p->on_form([](Request&, forms::Form& form, const EnterpriseGroup* record) {
        // Empty is a setting of its own (as the parent group), never a missing answer.
        for (auto f : {"autoSyncManaged", "managedOnly"})
            if (auto field = form.field(f)) field->required = false;
        if (record) return form.remove("parent");
        for (auto f :
             {"maxServerConfigs", "maxRecurringConfigs", "maxAutoConfigs", "eventRetentionInDays"})
            form.remove(f);
    });
    p->subtitle_of([](Request& r, const EnterpriseGroup& g) {
        for (auto& [id, path] : ancestor_paths(scope::apply(r, g.get_ancestors(true).core())))
            if (id == g.id) return path;
        return std::string();
    });
    p->related = {
        {.id = "subgroups",
         .title = "Subgroups",
         .meta = &EnterpriseGroup::meta(),
         .foreign_key = "parent",
         .order = {"lft"},
         .text_field = "name",
         .link_route = "group_detail",
         .add_route = "group_add",
         .add_text = "Add subgroup",
         .add_id = "add-subgroup",
         .may_add = is_admin},
        {.id = "group-users",
         .title = "Users",
         .meta = &EnterpriseUser::meta(),
         .foreign_key = "group",
         .text = views::text_of<EnterpriseUser>(&EnterpriseUser::get_full_name),
         .link_route = "user_detail",
         .more_route = "user_list",
         .add_route = "user_add",
         .add_text = "Add user",
         .add_id = "add-user",
         .may_add = is_admin},
        {.id = "group-grants",
         .title = "Role grants in this group",
         .meta = &Membership::meta(),
         .foreign_key = "group",
         .through = {"user"},
         .joined = {"user", "userRole"},
         .text = views::text_of<Membership>([](const Membership& m, const db::RelatedRows& joined) {
             auto user = views::joined_record<EnterpriseUser>(joined, "user", m.user_id);
             return (user ? user->get_full_name() : "") + ": " + grant_text(m, joined, false);
         })},
    };
    p->add_action({
        .suffix = "move/",
        .name = "group_move",
        .title = "Move",
        .fields = {"parent"},
        .labels = {{"parent", "New parent group"}},
        // Its own subtree is no place for a group: not offered, and refused by name when posted.
        .narrow =
            [](const Request&, const EnterpriseGroup& g, forms::ModelFormOptions& options) {
                auto own = g.get_descendant_ids(true);
                std::erase_if(options.choices["parent"], [&](const forms::Choice& c) {
                    return std::find(own.begin(), own.end(), c.value.get<std::int64_t>()) !=
                           own.end();
                });
            },
        .may = [](const Request&, const EnterpriseGroup& g) -> policy::Verdict {
            if (g.is_root_group()) return policy::Refusal::forbidden(kNoRight);
            return std::nullopt;
        },
        .done_text =
            [](Request&, const EnterpriseGroup& g) {
                auto parent = db::objects<EnterpriseGroup>().get("id", Value(*g.parent_id));
                return "The group \"" + g.name + "\" was moved below \"" + parent.name + "\".";
            },
        .log_text =
            [](Request&, const EnterpriseGroup& g) {
                return "moved group " + std::to_string(g.id) + " below " +
                       std::to_string(*g.parent_id);
            },
    });
    p->list = group_list();
    return p;
}

// ---- users ----

// A role grant: a role the granter manages, for a user (fixed by the user page) in a group of
// his tree; added from the user page and removed from there.
std::shared_ptr<views::ModelPages> grant_pages() {
    auto p =
        std::make_shared<views::PagesOf<Membership>>("organization/memberships/", "membership");
    p->verbose_name = "role grant";
    p->can_view = p->can_edit = false;
    p->fixed = {"user"};
    p->form.fields = {"userRole", "group", "propagate"};
    p->follow(membership_rules());
    p->form_choices = [](Request& r, forms::ModelFormOptions& options) {
        auto& roles = options.choices["userRole"];
        for (auto& x : get_visible_managed_user_roles(require_user(r), "nondeleted").all())
            roles.push_back({x.id, x.name});
    };
    p->labels = {{"group", "in group"}, {"propagate", "also in new subgroups"}};
    p->saved_text_of([](Request&, const Membership& m, bool) {
        auto x = db::objects<EnterpriseUser>().get("id", Value(m.user_id));
        auto g = db::objects<EnterpriseGroup>().get("id", Value(m.group_id));
        auto role = db::objects<UserRole>().get("id", Value(m.userRole_id));
        return "The role \"" + role.name + "\" was granted to \"" + x.username + "\" in \"" +
               g.name + "\".";
    });
    p->done_at([](const Request& r, const Membership& m) {
        return r.app->reverse("user_detail", {std::to_string(m.user_id)});
    });
    return p;
}

std::shared_ptr<views::ModelPages> user_pages(PasswordPolicy policy,
                                              std::shared_ptr<const views::ModelPages> grants,
                                              std::shared_ptr<http::SessionStore> sessions) {
    auto p =
        std::make_shared<views::PagesOf<EnterpriseUser>>("organization/users/", "user", "username");
    p->detail_fields = {"username", "first_name", "last_name", "email", "is_superuser"};
    p->form.fields = {"username",     "first_name",           "last_name", "email", "group",
                      "is_superuser", "force_password_change"};
    p->follow(user_rules());
    p->on_form([](Request&, forms::Form& form, const EnterpriseUser*) {
        auto pw = forms::PasswordField("Password", "new-password");
        pw->required = false;
        form.add("password", pw);
    });
    // The password is the page's own field: checked and set once the user's rules passed.
    p->on_clean([policy](Request&, forms::Form& form, EnterpriseUser& x) {
        std::string pw = form.cleaned_data().value("password", "");
        if (form.is_valid() && (!x.id || !pw.empty())) {
            try {
                validate_password(pw, x, policy);
            } catch (const PasswordValidationError& e) {
                form.add_error("password", e.what());
            }
        }
        if (form.is_valid() && !pw.empty()) set_password(x, pw);
    });
    // Whoever held a session of the user knew the old password: a new one set by an
    // administrator ends them all, as the user's own change does. A password set on the page,
    // also a new user's first one, has its audit row.
    p->on_save([sessions](Request& r, EnterpriseUser& x, bool created) {
        bool new_password = created && !x.password.empty();
        if (!created) {
            auto stored =
                db::objects<EnterpriseUser>().filter("id", Value(x.id)).values({"password"});
            new_password =
                !stored.empty() && db::value_to_string(stored[0][0].second) != x.password;
        }
        db::save(x);
        if (!new_password) return;
        const bool self = r.user && r.user->id == std::to_string(x.id);
        log_password_change(x, self ? "Password changed" : "Password set by an administrator",
                            r.user ? std::optional<std::string>(r.user->username) : std::nullopt);
        if (!sessions || created) return;
        db::on_commit([sessions, x, self, &r] {
            remove_all_sessions_for_user(x, *sessions);
            if (self && r.session) r.session->cycle_key();
        });
    });
    p->related = {
        {.id = "memberships",
         .title = "Roles",
         .meta = &Membership::meta(),
         .foreign_key = "user",
         .joined = {"group", "userRole"},
         .text = views::text_of<Membership>([](const Membership& m, const db::RelatedRows& joined) {
             return grant_text(m, joined, true);
         }),
         .remove_route = "membership_delete",
         .may_remove = is_admin,
         .form_of = std::move(grants),
         .form_button = "Grant"}};
    p->list = user_list();
    return p;
}

// ---- roles ----

std::shared_ptr<views::ModelPages> role_pages() {
    auto p = std::make_shared<views::PagesOf<UserRole>>("organization/roles/", "role", "name");
    p->detail_fields = {
        "name", "group", "allowAll", "ptzPriority", "twoWayAudioPriority", "remoteClientPriority"};
    p->form.fields = {"name", "group", "allowAll"};
    for (auto& f : privilege_table()) p->form.fields.push_back(f.name);
    for (auto f : {"ptzPriority", "twoWayAudioPriority", "remoteClientPriority"})
        p->form.fields.push_back(f);
    p->follow(role_rules());
    for (auto& f : privilege_table()) p->labels[f.name] = capitalize_words(f.label);
    p->sections = {{"Viewing", viewing_privileges()},
                   {"Searching", searching_privileges()},
                   {"Configuration", config_privileges()},
                   {"General", top_level_privileges()}};
    p->list = role_list();
    return p;
}

// ---- password change ----

// A password store that returns the password rules' refusals.
views::StorePassword refusing(std::function<void(const std::string&)> store) {
    return [store](const std::string& pw) -> std::vector<std::string> {
        try {
            store(pw);
            return {};
        } catch (const PasswordValidationError& e) {
            return e.messages();
        }
    };
}

}  // namespace

views::PasswordPages password_pages(const PasswordPolicy& policy, const std::string& login_url,
                                    std::shared_ptr<http::SessionStore> sessions) {
    return {.account = [policy](Request& r) -> std::optional<views::PasswordAccount> {
                auto found = current_user(r);
                if (!found) return std::nullopt;
                auto u = std::make_shared<EnterpriseUser>(std::move(*found));
                return views::PasswordAccount{
                    .username = u->username,
                    .local = u->authType == AUTH_TYPES::Enterprise,
                    .check = [u](const std::string& pw) { return check_password(pw, u->password); },
                    .store = refusing([u, policy](const std::string& pw) {
                        change_password(*u, pw, policy);
                        log_password_change(*u, "Password changed", u->username);
                    }),
                    .end_sessions =
                        [u](http::SessionStore& s) { remove_all_sessions_for_user(*u, s); }};
            },
            .must_change = must_change_password(policy),
            .token_valid = [](const std::string& t) { return !!check_password_change_token(t); },
            .use_token =
                [policy, sessions](const std::string& token, const std::string& pw) {
                    return refusing([&](const std::string& p) {
                        auto user = use_password_change_token(token, p, policy);
                        log_password_change(user, "Password changed with a password change link",
                                            user.username);
                        if (sessions) remove_all_sessions_for_user(user, *sessions);
                    })(pw);
                },
            .login_url = login_url};
}

void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url,
               std::shared_ptr<http::SessionStore> sessions) {
    auto install = [&](std::shared_ptr<views::ModelPages> pages) {
        pages->login_url = login_url;
        return views::install(app, pages);
    };
    auto grants = install(grant_pages());
    for (auto pages : {group_pages(), user_pages(policy, grants, sessions), role_pages()})
        install(pages);
}

}  // namespace kestrane::organization
