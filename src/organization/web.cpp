#include "organization/web.hpp"

#include <charconv>

#include "framework/http/middleware.hpp"
#include "organization/app.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization {

using db::Value;
using nlohmann::json;

namespace {

constexpr const char* kNoRight = "You do not have permission to change the organization.";

std::optional<std::int64_t> parse_id(const std::string& text) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0)
        return std::nullopt;
    return n;
}

// A name from a form: blanks at the ends dropped; empty, over-long and control characters are
// refused with a message for the field.
std::optional<std::string> clean_text(const std::string& raw, std::size_t max, bool required,
                                      std::string& error) {
    auto b = raw.find_first_not_of(" \t\r\n");
    std::string s =
        b == std::string::npos ? "" : raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
    if (s.empty() && required) {
        error = "This field is required.";
        return std::nullopt;
    }
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) {
            error = "Control characters are not allowed.";
            return std::nullopt;
        }
    if (s.size() > max) {
        error = "Ensure this value has at most " + std::to_string(max) + " characters (it has " +
                std::to_string(s.size()) + ").";
        return std::nullopt;
    }
    return s;
}

EnterpriseUser require_user(const http::Request& r) {
    auto u = current_user(r);
    if (!u) throw http::PermissionDenied("You must log in.");
    return *u;
}

EnterpriseUser require_admin(const http::Request& r) {
    auto u = require_user(r);
    if (!u.is_admin()) throw http::PermissionDenied(kNoRight);
    return u;
}

std::int64_t path_id(const http::Request& r) {
    auto it = r.params.find("pk");
    auto id = it == r.params.end() ? std::nullopt : parse_id(it->second);
    if (!id) throw http::NotFound("");
    return *id;
}

EnterpriseGroup visible_group(const EnterpriseUser& u, std::int64_t id) {
    auto g = get_visible_object_by_id<EnterpriseGroup>(u, id);
    if (!g) throw http::ObjectNotFound("Request failed: group not found.");
    return *g;
}

EnterpriseUser visible_user(const EnterpriseUser& u, std::int64_t id) {
    auto x = get_visible_object_by_id<EnterpriseUser>(u, id);
    if (!x) throw http::ObjectNotFound("Request failed: user not found.");
    return *x;
}

json group_json(const EnterpriseGroup& g) {
    return {{"id", g.id},
            {"name", g.name},
            {"description", g.description},
            {"parent_id", g.parent_id ? json(*g.parent_id) : json()},
            {"level", g.level},
            {"indent", std::string(static_cast<std::size_t>(g.level) * 2, ' ')},
            {"is_root", g.is_root_group()},
            {"maxServerConfigs", g.maxServerConfigs},
            {"maxRecurringConfigs", g.maxRecurringConfigs},
            {"maxAutoConfigs", g.maxAutoConfigs},
            {"eventRetentionInDays", g.eventRetentionInDays}};
}

json user_json(const EnterpriseUser& u) {
    return {{"id", u.id},
            {"username", u.username},
            {"full_name", u.get_full_name()},
            {"first_name", u.first_name},
            {"last_name", u.last_name},
            {"email", u.email},
            {"is_superuser", u.is_superuser},
            {"is_active", u.is_active},
            {"removed", u.removalDate.has_value()},
            {"group_id", u.group_id ? json(*u.group_id) : json()}};
}

json paths_json(const EnterpriseUser& u) {
    json out = json::array();
    for (auto& [id, path] : get_all_ancestor_paths(u)) out.push_back({{"id", id}, {"path", path}});
    return out;
}

// Whether the acting user may change this group: it lies in his tree, and it is not his own
// group unless he is the root administrator (so nobody widens his own reach).
bool may_change_group(const EnterpriseUser& u, const EnterpriseGroup& g) {
    if (!u.is_admin() || !is_object_visible<EnterpriseGroup>(u, g.id)) return false;
    return u.group_id != g.id || u.is_root_admin();
}

int int_field(const http::QueryDict& q, const std::string& name, int current, int min, int max,
              json& errors) {
    auto raw = q.get(name);
    if (!raw) return current;
    auto v = parse_id(*raw);
    if (!v || *v < min || *v > max) {
        errors[name] =
            "Enter a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ".";
        return current;
    }
    return static_cast<int>(*v);
}

// Middleware: counts failed logins by user name and address and refuses locked ones before the
// backends are asked.
http::Middleware lockout_middleware(const LoginLockout& lockout, std::string login_url,
                                    std::shared_ptr<spdlog::logger> logger) {
    return [&lockout, login_url, logger](http::Request& r, const http::Next& next) {
        // Without a system database there is nothing to count against (and no local login).
        if (r.method != "POST" || r.path != login_url || !db::Database::default_database())
            return next(r);
        const std::string username = r.POST.get_or("username", "");
        if (lockout.is_locked(username, r.remote_addr)) {
            if (logger) logger->warn("Locked-out login for '{}' from {}", username, r.remote_addr);
            http::error(r, kLockedOutMessage);
            return http::Response::redirect(login_url);
        }
        bool before = r.user.has_value();
        http::Response resp = next(r);
        if (r.user && !before)
            lockout.reset(r.user->username);
        else if (!r.user)
            lockout.record_failure(username, r.remote_addr);
        return resp;
    };
}

// Middleware: a user who must change the password (forced or expired) reaches only the
// password-change page, the logout page and static files.
http::Middleware password_change_middleware(PasswordPolicy policy) {
    return [policy](http::Request& r, const http::Next& next) {
        if (!r.user || r.path.rfind("/static/", 0) == 0 || r.path == "/accounts/logout/" ||
            r.path.rfind("/accounts/password_change/", 0) == 0 || r.path.rfind("/api/", 0) == 0)
            return next(r);
        auto u = current_user(r);
        if (u && (u->force_password_change || is_password_expired(*u, policy)))
            return http::Response::redirect("/accounts/password_change/");
        return next(r);
    };
}

// Middleware: the visible part of the tree of the logged-in user, once per request.
http::Middleware visible_data_middleware() {
    return [](http::Request& r, const http::Next& next) {
        if (auto u = current_user(r)) {
            auto vd = std::make_shared<const VisibleData>(std::move(*u));
            r.attributes["org_visible_data"] = vd;
            r.attributes["visible_data"] = json{{"user_id", vd->user().id},
                                                {"groups", vd->group_ids()},
                                                {"servers", vd->servers()}};
        }
        return next(r);
    };
}

}  // namespace

std::shared_ptr<const VisibleData> request_visible_data(const http::Request& request) {
    auto it = request.attributes.find("org_visible_data");
    if (it == request.attributes.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<const VisibleData>>(&it->second)) return *p;
    return nullptr;
}

std::optional<EnterpriseUser> current_user(const http::Request& request) {
    if (!request.user) return std::nullopt;
    return current_user(request, db::Database::get());
}

std::optional<EnterpriseUser> current_user(const http::Request& request, db::Database& d) {
    if (!request.user) return std::nullopt;
    auto id = parse_id(request.user->id);
    if (!id) return std::nullopt;
    return db::nondeleted<EnterpriseUser>(d).filter("id", Value(*id)).first();
}

OrganizationWeb::OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)), logger_(std::move(logger)), lockout_(options_.lockout) {}

void OrganizationWeb::install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                              rest::ApiRouter* shared_api) {
    install_pages(app, auth);
    if (shared_api) {
        register_api(*shared_api);
        return;
    }
    auto& settings = api_.settings();
    settings.authenticator = std::move(auth);
    settings.logger = logger_;
    register_api(api_);
    api_.install(app.router());
}

void OrganizationWeb::install_pages(http::Application& app,
                                    std::shared_ptr<http::Authenticator> auth) {
    declare_scopes();
    auth->add_backend(std::make_shared<LocalAuthBackend>());
    app.use(lockout_middleware(lockout_, options_.login_url, logger_));
    app.use(password_change_middleware(options_.password));
    app.use(visible_data_middleware());
    app.add_context_processor([](http::Request& r) -> json {
        if (!r.user) return json::object();
        return {{"org_menu", true}, {"is_org_admin", r.user->is_superuser}};
    });
    add_pages(app);
}

void OrganizationWeb::add_pages(http::Application& app) {
    auto& r = app.router();
    const PasswordPolicy policy = options_.password;
    auto logger = logger_;
    auto L = [&](http::Handler h) {
        return http::login_required(std::move(h), options_.login_url);
    };

    // ---- password change ----
    r.add("accounts/password_change/", L([&app, policy](http::Request& req) {
              auto u = require_user(req);
              json errors = json::object();
              if (req.method == "POST") {
                  std::string old_pw = req.POST.get_or("old_password", "");
                  std::string new1 = req.POST.get_or("new_password1", "");
                  std::string new2 = req.POST.get_or("new_password2", "");
                  if (u.authType != AUTH_TYPES::Enterprise)
                      errors["general"] = "Only local users can change their password here.";
                  else if (!check_password(old_pw, u.password))
                      errors["old_password"] =
                          "Your old password was entered incorrectly. Please enter it again.";
                  else if (new1 != new2)
                      errors["new_password2"] = "The two password fields didn't match.";
                  else {
                      try {
                          change_password(u, new1, policy);
                          http::success(req, "Your password was changed.");
                          return http::Response::redirect("/");
                      } catch (const PasswordValidationError& e) {
                          errors["new_password1"] = e.what();
                      }
                  }
              }
              return app.render(
                  req, "organization/password_change.html",
                  {{"errors", errors},
                   {"forced", u.force_password_change || is_password_expired(u, policy)}});
          }),
          "password_change");
    r.add(
        "accounts/password_change/<str:token>/",
        [&app, policy](http::Request& req) {
            const std::string token = req.params["token"];
            json errors = json::object();
            if (!check_password_change_token(token))
                return app.render(req, "organization/password_change.html",
                                  {{"invalid_token", true}, {"errors", errors}}, 404);
            if (req.method == "POST") {
                std::string new1 = req.POST.get_or("new_password1", "");
                if (new1 != req.POST.get_or("new_password2", "")) {
                    errors["new_password2"] = "The two password fields didn't match.";
                } else {
                    try {
                        use_password_change_token(token, new1, policy);
                        http::success(req, "Your password was changed. You can log in now.");
                        return http::Response::redirect("/accounts/login/");
                    } catch (const PasswordValidationError& e) {
                        errors["new_password1"] = e.what();
                    } catch (const std::invalid_argument& e) {
                        errors["general"] = e.what();
                    }
                }
            }
            return app.render(req, "organization/password_change.html",
                              {{"errors", errors}, {"token", true}});
        },
        "password_change_token");

    // ---- groups ----
    r.add("organization/groups/", L([&app](http::Request& req) {
              auto u = require_user(req);
              json groups = json::array();
              for (auto& g : get_visible_groups(u).all()) {
                  json j = group_json(g);
                  j["can_change"] = may_change_group(u, g);
                  groups.push_back(j);
              }
              return app.render(req, "organization/group_list.html",
                                {{"groups", groups}, {"is_admin", u.is_admin()}});
          }),
          "group_list");
    r.add("organization/groups/add/", L([&app, logger](http::Request& req) {
              auto u = require_admin(req);
              json errors = json::object();
              json values = {{"name", ""},
                             {"description", ""},
                             {"parent", parse_id(req.GET.get_or("parent", "")).value_or(0)}};
              if (req.method == "POST") {
                  std::string err;
                  auto name = clean_text(req.POST.get_or("name", ""), 128, true, err);
                  if (!name) errors["name"] = err;
                  auto desc = clean_text(req.POST.get_or("description", ""), 2000, false, err);
                  if (!desc) errors["description"] = err;
                  auto parent_id = parse_id(req.POST.get_or("parent", ""));
                  std::optional<EnterpriseGroup> parent;
                  if (parent_id) parent = get_visible_object_by_id<EnterpriseGroup>(u, *parent_id);
                  if (!parent)
                      errors["parent"] = "Select a parent group from your part of the tree.";
                  values = {{"name", req.POST.get_or("name", "")},
                            {"description", req.POST.get_or("description", "")},
                            {"parent", parse_id(req.POST.get_or("parent", "")).value_or(0)}};
                  if (errors.empty()) {
                      EnterpriseGroup g;
                      g.name = *name;
                      g.description = *desc;
                      insert_group(g, parent->id);
                      if (logger)
                          logger->info("User {} created group {} ({})", u.username, g.name, g.id);
                      http::success(req, "The group \"" + g.name + "\" was added.");
                      return http::Response::redirect(
                          app.reverse("group_detail", {std::to_string(g.id)}));
                  }
              }
              return app.render(req, "organization/group_form.html",
                                {{"errors", errors},
                                 {"values", values},
                                 {"parents", paths_json(u)},
                                 {"adding", true}});
          }),
          "group_add");
    r.add("organization/groups/<int:pk>/", L([&app](http::Request& req) {
              auto u = require_user(req);
              auto g = visible_group(u, path_id(req));
              json children = json::array(), users = json::array(), members = json::array(),
                   roles = json::array();
              for (auto& c : g.get_children().all()) children.push_back(group_json(c));
              for (auto& x : get_visible_objects<EnterpriseUser>(u, "nondeleted")
                                 .filter("group", Value(g.id))
                                 .all())
                  users.push_back(user_json(x));
              for (auto& m : db::objects<Membership>().filter("group", Value(g.id)).all()) {
                  auto mu = db::objects<EnterpriseUser>().filter("id", Value(m.user_id)).first();
                  auto mr = db::objects<UserRole>().filter("id", Value(m.userRole_id)).first();
                  members.push_back({{"id", m.id},
                                     {"user", mu ? mu->get_full_name() : ""},
                                     {"user_id", m.user_id},
                                     {"role", mr ? mr->name : ""},
                                     {"propagate", m.propagate}});
              }
              for (auto& role : get_assignable_user_roles(g).all())
                  roles.push_back({{"id", role.id}, {"name", role.name}});
              std::string path;
              for (auto& a : g.get_ancestors(true).all())
                  if (is_object_visible<EnterpriseGroup>(u, a.id))
                      path += (path.empty() ? "" : " / ") + a.name;
              return app.render(req, "organization/group_detail.html",
                                {{"group", group_json(g)},
                                 {"path", path},
                                 {"children", children},
                                 {"users", users},
                                 {"memberships", members},
                                 {"roles", roles},
                                 {"can_change", may_change_group(u, g)},
                                 {"is_admin", u.is_admin()}});
          }),
          "group_detail");
    r.add("organization/groups/<int:pk>/edit/", L([&app](http::Request& req) {
              auto u = require_admin(req);
              auto g = visible_group(u, path_id(req));
              if (!may_change_group(u, g)) throw http::PermissionDenied(kNoRight);
              json errors = json::object();
              if (req.method == "POST") {
                  std::string err;
                  auto name = clean_text(req.POST.get_or("name", ""), 128, true, err);
                  if (!name) errors["name"] = err;
                  auto desc = clean_text(req.POST.get_or("description", ""), 2000, false, err);
                  if (!desc) errors["description"] = err;
                  g.maxServerConfigs =
                      int_field(req.POST, "maxServerConfigs", g.maxServerConfigs, 1, 1000, errors);
                  g.maxRecurringConfigs = int_field(req.POST, "maxRecurringConfigs",
                                                    g.maxRecurringConfigs, 1, 1000, errors);
                  g.maxAutoConfigs =
                      int_field(req.POST, "maxAutoConfigs", g.maxAutoConfigs, 1, 1000, errors);
                  g.eventRetentionInDays = int_field(req.POST, "eventRetentionInDays",
                                                     g.eventRetentionInDays, 1, 36500, errors);
                  if (errors.empty()) {
                      g.name = *name;
                      g.description = *desc;
                      db::save(g, {.update_fields = {"name", "description", "maxServerConfigs",
                                                     "maxRecurringConfigs", "maxAutoConfigs",
                                                     "eventRetentionInDays", "lastSaveOrUpdate"}});
                      http::success(req, "The group \"" + g.name + "\" was changed.");
                      return http::Response::redirect(
                          app.reverse("group_detail", {std::to_string(g.id)}));
                  }
              }
              json values = group_json(g);
              return app.render(req, "organization/group_form.html",
                                {{"errors", errors}, {"values", values}, {"group", values}});
          }),
          "group_edit");
    r.add("organization/groups/<int:pk>/move/", L([&app, logger](http::Request& req) {
              auto u = require_admin(req);
              auto g = visible_group(u, path_id(req));
              if (!may_change_group(u, g) || g.is_root_group())
                  throw http::PermissionDenied(kNoRight);
              json errors = json::object();
              if (req.method == "POST") {
                  auto target_id = parse_id(req.POST.get_or("parent", ""));
                  std::optional<EnterpriseGroup> target;
                  if (target_id) target = get_visible_object_by_id<EnterpriseGroup>(u, *target_id);
                  if (!target)
                      errors["parent"] = "Select a parent group from your part of the tree.";
                  else if (g.contains(*target))
                      errors["parent"] = "A group cannot be moved into its own subtree.";
                  if (errors.empty()) {
                      move_group(g.id, target->id);
                      if (logger)
                          logger->info("User {} moved group {} below {}", u.username, g.id,
                                       target->id);
                      http::success(req, "The group \"" + g.name + "\" was moved below \"" +
                                             target->name + "\".");
                      return http::Response::redirect(
                          app.reverse("group_detail", {std::to_string(g.id)}));
                  }
              }
              json targets = json::array();
              for (auto& p : paths_json(u)) {
                  auto tg = visible_group(u, p["id"].get<std::int64_t>());
                  if (!g.contains(tg)) targets.push_back(p);
              }
              return app.render(
                  req, "organization/group_move.html",
                  {{"group", group_json(g)}, {"targets", targets}, {"errors", errors}});
          }),
          "group_move");
    r.add("organization/groups/<int:pk>/delete/", L([&app, logger](http::Request& req) {
              auto u = require_admin(req);
              auto g = visible_group(u, path_id(req));
              if (!may_change_group(u, g) || g.is_root_group())
                  throw http::PermissionDenied(kNoRight);
              if (req.method == "POST") {
                  try {
                      long long n = delete_group(g.id);
                      if (logger)
                          logger->info("User {} deleted group {} ({} groups)", u.username, g.id, n);
                      http::success(req,
                                    "The group \"" + g.name + "\" and its subgroups were deleted.");
                      return http::Response::redirect(app.reverse("group_list"));
                  } catch (const db::ProtectedError&) {
                      http::error(
                          req,
                          "The group \"" + g.name +
                              "\" still has users in it or below it. Move or remove them first.");
                      return http::Response::redirect(
                          app.reverse("group_detail", {std::to_string(g.id)}));
                  }
              }
              return app.render(
                  req, "organization/confirm.html",
                  {{"title", "Delete group"},
                   {"question", "Delete the group \"" + g.name + "\" and every group below it?"},
                   {"button", "Delete"}});
          }),
          "group_delete");

    // ---- users ----
    r.add("organization/users/", L([&app](http::Request& req) {
              auto u = require_user(req);
              bool removed = req.GET.get_or("removed", "") == "1" && u.is_admin();
              json users = json::array();
              for (auto& x :
                   get_visible_objects<EnterpriseUser>(u, removed ? "deleted" : "nondeleted")
                       .order_by({"username"})
                       .all())
                  users.push_back(user_json(x));
              return app.render(
                  req, "organization/user_list.html",
                  {{"users", users}, {"is_admin", u.is_admin()}, {"removed", removed}});
          }),
          "user_list");
    auto user_form = [&app, policy, logger](http::Request& req, std::optional<std::int64_t> id) {
        auto u = require_admin(req);
        std::optional<EnterpriseUser> target;
        if (id) {
            target = visible_user(u, *id);
            if (target->removalDate) throw http::ObjectNotFound("Request failed: user not found.");
        }
        json errors = json::object();
        json values = target
                          ? user_json(*target)
                          : json{{"group_id", parse_id(req.GET.get_or("group", "")).value_or(0)}};
        if (req.method == "POST") {
            std::string err;
            EnterpriseUser x = target ? *target : EnterpriseUser{};
            auto uname = clean_text(req.POST.get_or("username", ""), 150, true, err);
            if (!uname) errors["username"] = err;
            for (auto [field, member, max] :
                 {std::tuple{"first_name", &EnterpriseUser::first_name, 150},
                  std::tuple{"last_name", &EnterpriseUser::last_name, 150},
                  std::tuple{"email", &EnterpriseUser::email, 254}}) {
                auto v = clean_text(req.POST.get_or(field, ""), max, false, err);
                if (!v)
                    errors[field] = err;
                else
                    x.*member = *v;
            }
            if (!x.email.empty() && x.email.find('@') == std::string::npos)
                errors["email"] = "Enter a valid email address.";
            auto gid = parse_id(req.POST.get_or("group", ""));
            if (!gid || !is_object_visible<EnterpriseGroup>(u, *gid))
                errors["group"] = "Select a group from your part of the tree.";
            if (uname) {
                auto clash = db::objects<EnterpriseUser>().filter("username", Value(*uname));
                if (target) clash = clash.exclude("id", Value(target->id));
                if (clash.exists())
                    errors["username"] = "A user with that username already exists.";
            }
            bool admin = req.POST.get_or("is_superuser", "") == "on";
            // Administrators cannot take away their own rights or move themselves.
            if (target && target->id == u.id && (!admin || gid != u.group_id))
                errors["general"] =
                    "You cannot remove your own administrator rights or move yourself.";
            std::string pw = req.POST.get_or("password", "");
            if (uname && errors.empty() && (!target || !pw.empty())) {
                x.username = *uname;
                try {
                    validate_password(pw, x, policy);
                } catch (const PasswordValidationError& e) {
                    errors["password"] = e.what();
                }
            }
            values = {{"username", req.POST.get_or("username", "")},
                      {"first_name", x.first_name},
                      {"last_name", x.last_name},
                      {"email", x.email},
                      {"group_id", gid.value_or(0)},
                      {"is_superuser", admin}};
            if (errors.empty()) {
                x.username = *uname;
                x.group_id = gid;
                x.is_superuser = admin;
                x.force_password_change = req.POST.get_or("force_password_change", "") == "on";
                if (!pw.empty()) set_password(x, pw);
                db::save(x);
                if (logger)
                    logger->info("User {} saved user {} ({})", u.username, x.username, x.id);
                http::success(
                    req, "The user \"" + x.username + "\" was " + (target ? "changed." : "added."));
                return http::Response::redirect(app.reverse("user_detail", {std::to_string(x.id)}));
            }
        }
        return app.render(req, "organization/user_form.html",
                          {{"errors", errors},
                           {"values", values},
                           {"groups", paths_json(u)},
                           {"adding", !target}});
    };
    r.add("organization/users/add/",
          L([user_form](http::Request& req) { return user_form(req, std::nullopt); }), "user_add");
    r.add("organization/users/<int:pk>/edit/",
          L([user_form](http::Request& req) { return user_form(req, path_id(req)); }), "user_edit");
    r.add("organization/users/<int:pk>/", L([&app](http::Request& req) {
              auto u = require_user(req);
              auto x = visible_user(u, path_id(req));
              json members = json::array();
              for (auto& m : x.memberships().all()) {
                  if (!is_object_visible<EnterpriseGroup>(u, m.group_id)) continue;
                  auto g = db::objects<EnterpriseGroup>().filter("id", Value(m.group_id)).first();
                  auto role = db::objects<UserRole>().filter("id", Value(m.userRole_id)).first();
                  members.push_back({{"id", m.id},
                                     {"group", g ? g->name : ""},
                                     {"group_id", m.group_id},
                                     {"role", role ? role->name : ""},
                                     {"propagate", m.propagate}});
              }
              json roles = json::array();
              for (auto& role : get_visible_managed_user_roles(u, "nondeleted").all())
                  roles.push_back({{"id", role.id}, {"name", role.name}});
              return app.render(req, "organization/user_detail.html",
                                {{"target", user_json(x)},
                                 {"memberships", members},
                                 {"is_admin", u.is_admin()},
                                 {"groups", paths_json(u)},
                                 {"roles", roles},
                                 {"is_self", x.id == u.id}});
          }),
          "user_detail");
    r.add("organization/users/<int:pk>/delete/", L([&app, logger](http::Request& req) {
              auto u = require_admin(req);
              auto x = visible_user(u, path_id(req));
              if (x.id == u.id) throw http::PermissionDenied("You cannot remove yourself.");
              if (req.method == "POST") {
                  db::remove(x);
                  if (logger) logger->info("User {} removed user {}", u.username, x.username);
                  http::success(
                      req, "The user \"" + x.username +
                               "\" was removed. You can undo this from the list of removed users.");
                  return http::Response::redirect(app.reverse("user_list"));
              }
              return app.render(req, "organization/confirm.html",
                                {{"title", "Remove user"},
                                 {"question", "Remove the user \"" + x.username + "\"?"},
                                 {"button", "Remove"}});
          }),
          "user_delete");
    r.add(
        "organization/users/<int:pk>/undo/", L([&app](http::Request& req) {
            auto u = require_admin(req);
            auto x = visible_user(u, path_id(req));
            if (req.method == "POST") {
                if (x.removalDate) db::undelete(x);
                http::success(req, "The user \"" + x.username + "\" was restored.");
                return http::Response::redirect(app.reverse("user_detail", {std::to_string(x.id)}));
            }
            return app.render(req, "organization/confirm.html",
                              {{"title", "Restore user"},
                               {"question", "Restore the user \"" + x.username + "\"?"},
                               {"button", "Restore"}});
        }),
        "user_undo");
    r.add("organization/users/<int:pk>/grant/", L([&app](http::Request& req) {
              auto u = require_admin(req);
              auto x = visible_user(u, path_id(req));
              if (req.method != "POST") throw http::HttpError(405, "Method not allowed.");
              auto gid = parse_id(req.POST.get_or("group", ""));
              auto rid = parse_id(req.POST.get_or("role", ""));
              std::optional<EnterpriseGroup> g;
              if (gid) g = get_visible_object_by_id<EnterpriseGroup>(u, *gid);
              std::optional<UserRole> role;
              if (g && rid) role = get_assignable_user_roles(*g).filter("id", Value(*rid)).first();
              if (!g || !role || x.removalDate) {
                  http::error(req,
                              "Select a group from your part of the tree and a role that can be "
                              "granted in it.");
              } else {
                  Membership m{.user_id = x.id,
                               .group_id = g->id,
                               .userRole_id = role->id,
                               .propagate = req.POST.get_or("propagate", "") == "on"};
                  db::save(m);
                  http::success(req, "The role \"" + role->name + "\" was granted to \"" +
                                         x.username + "\" in \"" + g->name + "\".");
              }
              return http::Response::redirect(app.reverse("user_detail", {std::to_string(x.id)}));
          }),
          "user_grant");
    r.add("organization/memberships/<int:pk>/delete/", L([&app](http::Request& req) {
              auto u = require_admin(req);
              auto m = get_visible_object_by_id<Membership>(u, path_id(req));
              if (!m) throw http::ObjectNotFound("Request failed: membership not found.");
              if (req.method == "POST") {
                  db::remove(*m);
                  http::success(req, "The role grant was removed.");
                  return http::Response::redirect(
                      app.reverse("user_detail", {std::to_string(m->user_id)}));
              }
              return app.render(req, "organization/confirm.html",
                                {{"title", "Remove role grant"},
                                 {"question", "Remove this role grant?"},
                                 {"button", "Remove"}});
          }),
          "membership_delete");

    // ---- roles ----
    r.add(
        "organization/roles/", L([&app](http::Request& req) {
            auto u = require_user(req);
            json roles = json::array();
            bool removed = req.GET.get_or("removed", "") == "1" && u.is_admin();
            for (auto& role :
                 get_visible_objects<UserRole>(u, removed ? "deleted" : "nondeleted").all()) {
                auto g =
                    role.group_id
                        ? db::objects<EnterpriseGroup>().filter("id", Value(*role.group_id)).first()
                        : std::nullopt;
                roles.push_back({{"id", role.id},
                                 {"name", role.name},
                                 {"group", g ? g->name : "(unmanaged)"},
                                 {"editable", role.is_editable_by_user(u)},
                                 {"deletable", !removed && role.is_deletable_by_user(u)}});
            }
            return app.render(req, "organization/role_list.html",
                              {{"roles", roles}, {"removed", removed}, {"is_admin", u.is_admin()}});
        }),
        "role_list");
    r.add("organization/roles/<int:pk>/", L([&app](http::Request& req) {
              auto u = require_user(req);
              auto role = get_visible_object_by_id<UserRole>(u, path_id(req), "nondeleted");
              if (!role) throw http::ObjectNotFound("Request failed: role not found.");
              json sections = json::array();
              for (auto [title, names] : {std::pair{"Viewing", &viewing_privileges()},
                                          std::pair{"Searching", &searching_privileges()},
                                          std::pair{"Configuration", &config_privileges()},
                                          std::pair{"General", &top_level_privileges()}}) {
                  json on = json::array();
                  for (auto& [label, value] : role->get_privilege_fields(*names))
                      if (value) on.push_back(label);
                  sections.push_back({{"title", title}, {"privileges", on}});
              }
              return app.render(req, "organization/role_detail.html",
                                {{"role",
                                  {{"id", role->id},
                                   {"name", role->name},
                                   {"allowAll", role->allowAll.value_or(false)},
                                   {"editable", role->is_editable_by_user(u)},
                                   {"deletable", role->is_deletable_by_user(u)}}},
                                 {"sections", sections}});
          }),
          "role_detail");
    auto role_form = [&app](http::Request& req, std::optional<std::int64_t> id) {
        auto u = require_admin(req);
        std::optional<UserRole> role;
        if (id) {
            role = get_visible_object_by_id<UserRole>(u, *id, "nondeleted");
            if (!role) throw http::ObjectNotFound("Request failed: role not found.");
            if (!role->is_editable_by_user(u)) throw http::PermissionDenied(kNoRight);
        }
        UserRole r = role ? *role : UserRole{};
        json errors = json::object();
        if (req.method == "POST") {
            std::string err;
            auto name = clean_text(req.POST.get_or("name", ""), 128, true, err);
            if (!name) errors["name"] = err;
            auto gid = parse_id(req.POST.get_or("group", ""));
            if (!gid || !is_object_visible<EnterpriseGroup>(u, *gid))
                errors["group"] = "Select a group from your part of the tree.";
            if (name && gid) {
                auto clash = db::nondeleted<UserRole>()
                                 .filter("name", Value(*name))
                                 .filter("group", Value(*gid));
                if (role) clash = clash.exclude("id", Value(role->id));
                if (clash.exists())
                    errors["name"] = "A role with this name exists in this group already.";
            }
            r.allowAll = req.POST.get_or("allowAll", "") == "on";
            for (auto& p : privilege_table()) r.*p.member = req.POST.get_or(p.name, "") == "on";
            r.ptzPriority = int_field(req.POST, "ptzPriority", r.ptzPriority, 1, 1000, errors);
            r.twoWayAudioPriority =
                int_field(req.POST, "twoWayAudioPriority", r.twoWayAudioPriority, 1, 1000, errors);
            r.remoteClientPriority = int_field(req.POST, "remoteClientPriority",
                                               r.remoteClientPriority, 1, 1000, errors);
            if (errors.empty()) {
                r.name = *name;
                r.group_id = gid;
                db::save(r);
                http::success(req,
                              "The role \"" + r.name + "\" was " + (role ? "changed." : "added."));
                return http::Response::redirect(app.reverse("role_detail", {std::to_string(r.id)}));
            }
        }
        json flags = json::array();
        for (auto& p : privilege_table())
            flags.push_back(
                {{"name", p.name}, {"label", capitalize_words(p.label)}, {"on", r.*p.member}});
        json values = {{"name", r.name},
                       {"group_id", r.group_id.value_or(0)},
                       {"allowAll", r.allowAll.value_or(false)},
                       {"ptzPriority", r.ptzPriority},
                       {"twoWayAudioPriority", r.twoWayAudioPriority},
                       {"remoteClientPriority", r.remoteClientPriority}};
        return app.render(req, "organization/role_form.html",
                          {{"errors", errors},
                           {"adding", !role},
                           {"groups", paths_json(u)},
                           {"flags", flags},
                           {"values", values}});
    };
    r.add("organization/roles/add/",
          L([role_form](http::Request& req) { return role_form(req, std::nullopt); }), "role_add");
    r.add("organization/roles/<int:pk>/edit/",
          L([role_form](http::Request& req) { return role_form(req, path_id(req)); }), "role_edit");
    r.add("organization/roles/<int:pk>/delete/", L([&app](http::Request& req) {
              auto u = require_admin(req);
              auto role = get_visible_object_by_id<UserRole>(u, path_id(req), "nondeleted");
              if (!role) throw http::ObjectNotFound("Request failed: role not found.");
              if (!role->is_deletable_by_user(u))
                  throw http::PermissionDenied(
                      "This role cannot be removed: it is predefined, outside your groups, or "
                      "still in use.");
              if (req.method == "POST") {
                  db::remove(*role);
                  http::success(req, "The role \"" + role->name +
                                         "\" was removed. You can undo this from the list of "
                                         "removed roles.");
                  return http::Response::redirect(app.reverse("role_list"));
              }
              return app.render(req, "organization/confirm.html",
                                {{"title", "Remove role"},
                                 {"question", "Remove the role \"" + role->name + "\"?"},
                                 {"button", "Remove"}});
          }),
          "role_delete");
    r.add("organization/roles/<int:pk>/undo/", L([&app](http::Request& req) {
              auto u = require_admin(req);
              auto role = get_visible_object_by_id<UserRole>(u, path_id(req), "deleted");
              if (!role) throw http::ObjectNotFound("Request failed: role not found.");
              if (!role->is_editable_by_user(u)) throw http::PermissionDenied(kNoRight);
              if (req.method == "POST") {
                  db::undelete(*role);
                  http::success(req, "The role \"" + role->name + "\" was restored.");
                  return http::Response::redirect(
                      app.reverse("role_detail", {std::to_string(role->id)}));
              }
              return app.render(req, "organization/confirm.html",
                                {{"title", "Restore role"},
                                 {"question", "Restore the role \"" + role->name + "\"?"},
                                 {"button", "Restore"}});
          }),
          "role_undo");
}

void OrganizationWeb::register_api(rest::ApiRouter& router) {
    // Reading needs a login, changing an administrator, whatever the router's default.
    const std::vector<rest::PermissionPtr> permissions = {rest::IsAdminRequiredForWrite()};
    auto user_of = [](http::Request& r) {
        auto u = current_user(r);
        if (!u) throw rest::ApiError::detail(403, "Authentication credentials were not provided.");
        return *u;
    };
    auto refuse = [](const std::string& field, const std::string& text) {
        return rest::ValidationError(rest::ErrorMap{{field, {text}}});
    };

    // Groups: the tree position is set by the parent on create and by the move endpoint.
    auto groups = std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseGroup>>(
        "EnterpriseGroupViewSet");
    {
        auto ser = std::make_shared<rest::ModelSerializer>(EnterpriseGroup::meta(),
                                                           "EnterpriseGroupSerializer");
        ser->exclude({"lastSaveOrUpdate", "autoSyncManaged", "managedOnly"});
        ser->read_only({"lft", "rght", "tree_id", "level"});
        groups->serializer = ser;
        groups->set_queryset(
            [user_of](http::Request& r) { return get_visible_groups(user_of(r)); });
        groups->search_fields = {"name"};
        groups->perform_create = [user_of, refuse](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& g = *static_cast<EnterpriseGroup*>(rec);
            if (!g.parent_id || !is_object_visible<EnterpriseGroup>(u, *g.parent_id))
                throw refuse("parent", "Select a parent group from your part of the tree.");
            insert_group(g, *g.parent_id);
        };
        groups->perform_update = [user_of, refuse](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& g = *static_cast<EnterpriseGroup*>(rec);
            auto stored = db::objects<EnterpriseGroup>().get("id", Value(g.id));
            if (!may_change_group(u, stored)) throw rest::ApiError::detail(403, kNoRight);
            if (g.parent_id != stored.parent_id) {
                if (!g.parent_id || !is_object_visible<EnterpriseGroup>(u, *g.parent_id))
                    throw refuse("parent", "Select a parent group from your part of the tree.");
                try {
                    move_group(g.id, *g.parent_id);
                } catch (const TreeError& e) {
                    throw refuse("parent", e.what());
                }
            }
            db::save(g, {.update_fields = {"name", "description", "maxServerConfigs",
                                           "maxRecurringConfigs", "maxAutoConfigs",
                                           "eventRetentionInDays"}});
        };
        groups->perform_destroy = [user_of](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& g = *static_cast<EnterpriseGroup*>(rec);
            if (!may_change_group(u, g) || g.is_root_group())
                throw rest::ApiError::detail(403, kNoRight);
            try {
                delete_group(g.id);
            } catch (const db::ProtectedError&) {
                throw rest::ApiError::detail(409, "The group still has users in it or below it.");
            }
        };
    }
    groups->permissions = permissions;
    router.register_viewset("organization/groups", groups, "organization-groups");

    auto users =
        std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseUser>>("EnterpriseUserViewSet");
    {
        auto ser = std::make_shared<rest::ModelSerializer>(EnterpriseUser::meta(),
                                                           "EnterpriseUserSerializer");
        ser->exclude(
            {"password", "serverPassword", "slug", "lastSaveOrUpdate", "password_changed"});
        ser->read_only({"uuid", "last_login", "date_joined", "removalDate"});
        ser->computed("full_name", [](const void* p, const rest::SerializerContext&) {
            return rest::json(static_cast<const EnterpriseUser*>(p)->get_full_name());
        });
        users->serializer = ser;
        users->set_queryset([user_of](http::Request& r) {
            return get_visible_objects<EnterpriseUser>(
                user_of(r), r.GET.get_or("removed", "") == "1" ? "deleted" : "nondeleted");
        });
        users->search_fields = {"username", "first_name", "last_name", "email"};
        auto check = [user_of, refuse](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& x = *static_cast<EnterpriseUser*>(rec);
            if (!x.group_id || !is_object_visible<EnterpriseGroup>(u, *x.group_id))
                throw refuse("group", "Select a group from your part of the tree.");
            if (x.id == u.id && (!x.is_superuser || x.group_id != u.group_id))
                throw refuse("non_field_errors",
                             "You cannot remove your own administrator rights or move yourself.");
            db::save(x);
        };
        users->perform_create = check;
        users->perform_update = check;
        users->perform_destroy = [user_of](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& x = *static_cast<EnterpriseUser*>(rec);
            if (x.id == u.id) throw rest::ApiError::detail(403, "You cannot remove yourself.");
            db::remove(x);
        };
    }
    users->permissions = permissions;
    router.register_viewset("organization/users", users, "organization-users");

    auto roles =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<UserRole>>("UserRoleViewSet");
    {
        auto ser = std::make_shared<rest::ModelSerializer>(UserRole::meta(), "UserRoleSerializer");
        roles->serializer = ser;
        roles->set_queryset([user_of](http::Request& r) {
            return get_visible_objects<UserRole>(user_of(r), "nondeleted");
        });
        roles->search_fields = {"name"};
    }
    roles->permissions = permissions;
    router.register_viewset("organization/roles", roles, "organization-roles");

    auto memberships =
        std::make_shared<rest::DynamicFieldListDeleteRetrieveModelViewSet<Membership>>(
            "MembershipViewSet");
    memberships->actions.insert(rest::Action::Create);
    {
        memberships->serializer =
            std::make_shared<rest::ModelSerializer>(Membership::meta(), "MembershipSerializer");
        memberships->set_queryset(
            [user_of](http::Request& r) { return get_visible_objects<Membership>(user_of(r)); });
        memberships->perform_create = [user_of, refuse](void* rec, http::Request& r) {
            auto u = user_of(r);
            auto& m = *static_cast<Membership*>(rec);
            auto g = get_visible_object_by_id<EnterpriseGroup>(u, m.group_id);
            if (!g) throw refuse("group", "Select a group from your part of the tree.");
            if (!get_visible_object_by_id<EnterpriseUser>(u, m.user_id, "nondeleted"))
                throw refuse("user", "Select a user from your part of the tree.");
            if (!get_assignable_user_roles(*g).filter("id", Value(m.userRole_id)).exists())
                throw refuse("userRole", "Select a role that can be granted in this group.");
            db::save(m);
        };
        memberships->perform_destroy = [](void* rec, http::Request&) {
            db::remove(*static_cast<Membership*>(rec));
        };
    }
    memberships->permissions = permissions;
    router.register_viewset("organization/memberships", memberships, "organization-memberships");
}

}  // namespace kestrane::organization
