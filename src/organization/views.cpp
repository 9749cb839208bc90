// The organization's pages. Records and their lists are served by the generic model pages
// (framework/views) within the declared scopes; hand-written are only the pages that are not
// one record's view: moving a group, granting and removing a role, and the password changes.
#include "organization/views.hpp"

#include "framework/db/helpers.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"
#include "organization/rules.hpp"
#include "organization/services.hpp"
#include "organization/tables.hpp"
#include "organization/tree.hpp"

namespace kestrane::organization {

namespace views = framework::views;
namespace forms = framework::forms;
using db::Value;
using http::Request;
using http::Response;
using nlohmann::json;

namespace {

EnterpriseUser require_user(const Request& r) {
    auto u = current_user(r);
    if (!u) throw http::PermissionDenied("You must log in.");
    return *u;
}

EnterpriseUser require_admin(const Request& r) {
    auto u = require_user(r);
    if (!u.is_admin()) throw http::PermissionDenied(kNoRight);
    return u;
}

using views::parse_pk;
using views::path_pk;

// The groups a user may pick in a form: the visible part of the tree, by path. Picks outside
// them get the organization's own text.
forms::ChoiceField& group_field(forms::Form& form, const std::string& name, const EnterpriseUser& u,
                                const char* text) {
    auto f = std::dynamic_pointer_cast<forms::ChoiceField>(form.field(name));
    if (!f) form.add(name, f = std::make_shared<forms::ChoiceField>());
    f->choice_list.clear();
    for (auto& [id, path] : get_all_ancestor_paths(u)) f->choice_list.push_back({id, path});
    f->required = true;
    f->error_messages["invalid_choice"] = text;
    f->error_messages["required"] = text;
    return *f;
}

template <class M>
std::string name_in(const M& map, std::int64_t id) {
    auto it = map.find(id);
    return it == map.end() ? "" : it->second.name;
}

// The grants among `grants` whose user and group the viewer sees, with the names of their user,
// group and role: one statement for each kind of name, whatever the number of grants.
json visible_grants(const EnterpriseUser& u, const std::vector<Membership>& grants) {
    std::vector<Value> user_ids;
    std::vector<std::int64_t> role_ids;
    for (const auto& m : grants) {
        user_ids.emplace_back(m.user_id);
        role_ids.push_back(m.userRole_id);
    }
    std::map<std::int64_t, EnterpriseUser> users;
    if (!user_ids.empty())
        for (auto& x : get_visible_objects<EnterpriseUser>(u).filter("id__in", user_ids).all())
            users.emplace(x.id, x);
    auto groups = db::in_bulk<EnterpriseGroup>(get_visible_group_ids(u));
    auto roles = db::in_bulk<UserRole>(role_ids);
    json out = json::array();
    for (const auto& m : grants) {
        auto who = users.find(m.user_id);
        if (who == users.end() || !groups.count(m.group_id)) continue;
        out.push_back({{"id", m.id},
                       {"user", who->second.get_full_name()},
                       {"group", name_in(groups, m.group_id)},
                       {"role", name_in(roles, m.userRole_id)},
                       {"propagate", m.propagate}});
    }
    return out;
}

json group_json(const EnterpriseGroup& g) {
    return {{"id", g.id}, {"name", g.name}, {"level", g.level}, {"is_root", g.is_root_group()}};
}

// ---- groups ----

std::shared_ptr<views::ModelPages> group_pages() {
    auto p =
        std::make_shared<views::PagesOf<EnterpriseGroup>>("organization/groups/", "group", "name");
    p->detail_fields = {
        "name",           "description",         "maxServerConfigs", "maxRecurringConfigs",
        "maxAutoConfigs", "eventRetentionInDays"};
    p->form.fields = {"name",
                      "parent",
                      "maxServerConfigs",
                      "maxRecurringConfigs",
                      "maxAutoConfigs",
                      "eventRetentionInDays",
                      "description"};
    p->form.textareas = {"description"};
    p->detail_template = "organization/group_detail.html";
    p->follow(group_rules());
    p->on_form([](Request& r, forms::Form& form, const EnterpriseGroup* record) {
        if (record) return form.remove("parent");
        for (auto f :
             {"maxServerConfigs", "maxRecurringConfigs", "maxAutoConfigs", "eventRetentionInDays"})
            form.remove(f);
        group_field(form, "parent", require_user(r), kOutsideParent);
        if (auto parent = parse_pk(r.GET.get_or("parent", ""))) form.initial["parent"] = *parent;
    });
    p->on_record([](Request& r, const EnterpriseGroup& g, json& vars) {
        auto u = require_user(r);
        json children = json::array(), users = json::array();
        for (auto& c : g.get_children().all()) children.push_back(group_json(c));
        for (auto& x : get_visible_objects<EnterpriseUser>(u, "nondeleted")
                           .filter("group", Value(g.id))
                           .all())
            users.push_back({{"id", x.id}, {"full_name", x.get_full_name()}});
        std::string path;
        for (auto& a : g.get_ancestors(true).all())
            if (is_object_visible<EnterpriseGroup>(u, a.id))
                path += (path.empty() ? "" : " / ") + a.name;
        vars.update(
            {{"group", group_json(g)},
             {"path", path},
             {"children", children},
             {"users", users},
             {"memberships",
              visible_grants(u, db::objects<Membership>().filter("group", Value(g.id)).all())},
             {"is_admin", u.is_admin()}});
    });
    p->list = group_list();
    return p;
}

Response group_move(Request& r) {
    auto u = require_admin(r);
    auto g = get_visible_object_by_id<EnterpriseGroup>(u, path_pk(r));
    if (!g) throw http::ObjectNotFound("Request failed: group not found.");
    if (!may_change_group(u, *g) || g->is_root_group()) throw http::PermissionDenied(kNoRight);
    forms::Form form;
    auto& parent = group_field(form, "parent", u, kOutsideParent);
    parent.label = "New parent group";
    // Its own subtree is no place for a group: not offered, and refused by name when posted.
    if (r.method != "POST")
        std::erase_if(parent.choice_list, [&](const forms::Choice& c) {
            auto t = get_visible_object_by_id<EnterpriseGroup>(u, c.value.get<std::int64_t>());
            return t && g->contains(*t);
        });
    return views::form_page(
        r, std::move(form),
        {.title = "Move \"" + g->name + "\"",
         .button = "Move",
         .cancel_url = r.app->reverse("group_detail", {std::to_string(g->id)})},
        [&](forms::Form& f) -> std::optional<Response> {
            auto target = get_visible_object_by_id<EnterpriseGroup>(
                u, f.cleaned_data()["parent"].get<std::int64_t>());
            if (g->contains(*target)) {
                f.add_error("parent", "A group cannot be moved into its own subtree.");
                return std::nullopt;
            }
            move_group(g->id, target->id);
            r.app->logger()->info("User {} moved group {} below {}", u.username, g->id, target->id);
            http::success(
                r, "The group \"" + g->name + "\" was moved below \"" + target->name + "\".");
            return Response::redirect(r.app->reverse("group_detail", {std::to_string(g->id)}));
        });
}

// ---- users ----

// The role grant form of a user page: a role the granter manages, a group of his tree.
forms::Form grant_form(const EnterpriseUser& u) {
    forms::Form form;
    auto role = std::make_shared<forms::ChoiceField>();
    for (auto& x : get_visible_managed_user_roles(u, "nondeleted").all())
        role->choice_list.push_back({x.id, x.name});
    form.add("role", role);
    group_field(form, "group", u, kOutsideGroup).label = "in group";
    form.add("propagate", std::make_shared<forms::BooleanField>());
    form.field("propagate")->label = "also in new subgroups";
    return form;
}

std::shared_ptr<views::ModelPages> user_pages(PasswordPolicy policy) {
    auto p =
        std::make_shared<views::PagesOf<EnterpriseUser>>("organization/users/", "user", "username");
    p->detail_fields = {"username", "first_name", "last_name", "email", "is_superuser"};
    p->form.fields = {"username",     "first_name",           "last_name", "email", "group",
                      "is_superuser", "force_password_change"};
    p->detail_template = "organization/user_detail.html";
    p->follow(user_rules());
    p->on_form([](Request& r, forms::Form& form, const EnterpriseUser*) {
        group_field(form, "group", require_user(r), kOutsideGroup);
        if (auto g = parse_pk(r.GET.get_or("group", ""))) form.initial["group"] = *g;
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
    p->on_record([](Request& r, const EnterpriseUser& x, json& vars) {
        auto u = require_user(r);
        vars.update({{"target",
                      {{"id", x.id},
                       {"full_name", x.get_full_name()},
                       {"removed", x.removalDate.has_value()}}},
                     {"memberships", visible_grants(u, x.memberships().all())},
                     {"grant_form", grant_form(u).to_template()},
                     {"is_admin", u.is_admin()},
                     {"is_self", x.id == u.id}});
    });
    p->list = user_list();
    return p;
}

Response user_grant(Request& r) {
    auto u = require_admin(r);
    auto x = get_visible_object_by_id<EnterpriseUser>(u, path_pk(r));
    if (!x) throw http::ObjectNotFound("Request failed: user not found.");
    const std::string back = r.app->reverse("user_detail", {std::to_string(x->id)});
    views::FormPageOptions page{
        .title = "Grant a role to \"" + x->username + "\"", .button = "Grant", .cancel_url = back};
    return views::form_page(r, grant_form(u), page, [&](forms::Form& f) -> std::optional<Response> {
        const auto& in = f.cleaned_data();
        Membership m{.user_id = x->id,
                     .group_id = in["group"].get<std::int64_t>(),
                     .userRole_id = in["role"].get<std::int64_t>(),
                     .propagate = in.value("propagate", false)};
        if (auto refusal = grant_refusal(u, m)) {
            const std::string& on = refusal->field();
            f.add_error(on == "userRole" ? "role" : (on == "group" ? on : ""), refusal->text());
            return std::nullopt;
        }
        db::save(m);
        auto g = db::objects<EnterpriseGroup>().get("id", Value(m.group_id));
        auto role = db::objects<UserRole>().get("id", Value(m.userRole_id));
        http::success(r, "The role \"" + role.name + "\" was granted to \"" + x->username +
                             "\" in \"" + g.name + "\".");
        return Response::redirect(back);
    });
}

Response membership_delete(Request& r) {
    auto u = require_admin(r);
    auto m = get_visible_object_by_id<Membership>(u, path_pk(r));
    if (!m) throw http::ObjectNotFound("Request failed: membership not found.");
    if (r.method == "POST") {
        db::remove(*m);
        http::success(r, "The role grant was removed.");
        return Response::redirect(r.app->reverse("user_detail", {std::to_string(m->user_id)}));
    }
    return views::confirm_page(r, "Remove role grant", "Remove this role grant?", "Remove");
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
    p->detail_template = "organization/role_detail.html";
    p->follow(role_rules());
    p->on_form([](Request& r, forms::Form& form, const UserRole*) {
        group_field(form, "group", require_user(r), kOutsideGroup);
        for (auto& f : privilege_table())
            if (auto field = form.field(f.name)) field->label = capitalize_words(f.label);
    });
    p->on_record([](Request&, const UserRole& role, json& vars) {
        json sections = json::array();
        for (auto [title, names] : {std::pair{"Viewing", &viewing_privileges()},
                                    std::pair{"Searching", &searching_privileges()},
                                    std::pair{"Configuration", &config_privileges()},
                                    std::pair{"General", &top_level_privileges()}}) {
            json on = json::array();
            for (auto& [label, value] : role.get_privilege_fields(*names))
                if (value) on.push_back(label);
            sections.push_back({{"title", title}, {"privileges", on}});
        }
        vars["sections"] = sections;
    });
    p->list = role_list();
    return p;
}

// ---- password change ----

// Stores the form's new password with `change`; a password the rules refuse goes back to the
// form with their texts.
bool store_new_password(forms::Form& f, const std::function<void(const std::string&)>& change) {
    try {
        change(f.cleaned_data().value("new_password1", ""));
        return true;
    } catch (const PasswordValidationError& e) {
        for (const auto& m : e.messages()) f.add_error("new_password1", m);
    } catch (const std::invalid_argument& e) {
        f.add_error("", e.what());
    }
    return false;
}

Response password_change(Request& req, const PasswordPolicy& policy,
                         const std::shared_ptr<const http::Authenticator>& auth,
                         http::SessionStore* sessions) {
    auto u = require_user(req);
    const bool forced = u.force_password_change || is_password_expired(u, policy);
    views::FormPageOptions page{.title = "Change password", .button = "Change password"};
    if (forced) page.intro = "You must change your password before you go on.";
    return views::form_page(req, forms::set_password_form(true), page, [&](forms::Form& f) {
        std::optional<Response> done;
        // The old password is a password guess like any other: counted by the lockout.
        auto old_ok = [&] {
            auto check = [&] {
                return check_password(f.cleaned_data().value("old_password", ""), u.password);
            };
            return auth ? auth->check_password(req, u.username, check)
                        : (check() ? http::PasswordCheck::Accepted : http::PasswordCheck::Refused);
        };
        http::PasswordCheck old_check = http::PasswordCheck::Refused;
        if (u.authType != AUTH_TYPES::Enterprise)
            f.add_error("", "Only local users can change their password here.");
        else if ((old_check = old_ok()) == http::PasswordCheck::LockedOut)
            f.add_error("old_password", kLockedOutMessage);
        else if (old_check != http::PasswordCheck::Accepted)
            f.add_error("old_password",
                        "Your old password was entered incorrectly. Please enter it again.");
        else if (store_new_password(
                     f, [&](const std::string& pw) { change_password(u, pw, policy); })) {
            // Whoever else held a session of this user knew the old password: end those
            // sessions. This one goes on under a new key.
            if (sessions) {
                remove_all_sessions_for_user(u, *sessions);
                if (req.session) req.session->cycle_key();
            }
            http::success(req, "Your password was changed.");
            done = Response::redirect("/");
        }
        return done;
    });
}

Response password_change_token(Request& req, const PasswordPolicy& policy) {
    const std::string token = req.params["token"];
    if (!check_password_change_token(token))
        throw http::HttpError(404, "This password change link is invalid or has expired.");
    return views::form_page(
        req, forms::set_password_form(), {.title = "Change password", .button = "Change password"},
        [&](forms::Form& f) -> std::optional<Response> {
            if (!store_new_password(f, [&](const std::string& pw) {
                    use_password_change_token(token, pw, policy);
                }))
                return std::nullopt;
            http::success(req, "Your password was changed. You can log in now.");
            return Response::redirect("/accounts/login/");
        });
}

}  // namespace

void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url,
               std::shared_ptr<const http::Authenticator> auth,
               std::shared_ptr<http::SessionStore> sessions) {
    auto& r = app.router();
    auto L = [&](http::Handler h) { return http::login_required(std::move(h), login_url); };
    r.add("accounts/password_change/", L([policy, auth, sessions](Request& q) {
              return password_change(q, policy, auth, sessions.get());
          }),
          "password_change");
    r.add(
        "accounts/password_change/<str:token>/",
        [policy](Request& q) { return password_change_token(q, policy); }, "password_change_token");
    r.add("organization/groups/<int:pk>/move/", L(group_move), "group_move");
    r.add("organization/users/<int:pk>/grant/", L(user_grant), "user_grant");
    r.add("organization/memberships/<int:pk>/delete/", L(membership_delete), "membership_delete");
    for (auto pages : {group_pages(), user_pages(policy), role_pages()}) {
        pages->login_url = login_url;
        views::install(app, pages);
    }
}

}  // namespace kestrane::organization
