// Module descriptors: what each of the system's modules brings, declared once, and the registry
// that start-up, the installer and the web service loop over.
//
// A module fills one App (its name, the modules it builds on, its models, schema history,
// seeding, row scopes, pages, REST registrations, installer commands and menu entries) and adds
// it with AppRegistry::add at start-up. Nothing else lists modules: the seeding order, the
// schema histories, the site's routes and the main menu all follow from the registered apps,
// ordered so that every app comes after the apps it depends on.
//
// Register before serving, from one thread; afterwards the registry is read-only and shared.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/commands.hpp"
#include "framework/db/migrations.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/session.hpp"
#include "framework/rest/router.hpp"

namespace kestrane::framework {

// One entry of the main menu. Entries of one section are shown together under its heading;
// sections and entries are ordered by `order`, then by registration.
struct MenuEntry {
    std::string section;       // heading of the group of entries ("Organization")
    std::string label;         // the entry's text ("Groups")
    std::string route;         // route name of the page it opens
    std::string menu_item_id;  // element id of the entry (for tests and the tour)
    std::string icon;          // bootstrap-icons name ("diagram-3")
    int order = 100;
    bool admin_only = false;  // shown to administrators only
    // Shown to root administrators (administrators of the root group) only: for pages that
    // admit no one else, so that no other administrator is offered an entry that refuses him.
    bool root_admin_only = false;
    // Addresses below which every page marks this entry, whichever app serves them (pages of
    // the entry's table that another module shows): "/organization/roles/".
    std::vector<std::string> covers;
    // The app that declares the entry (AppRegistry::menu fills it).
    std::string app;
};

// Where a page is, for marking its menu entry: the app that installed the page's route and the
// page's address.
struct MenuPlace {
    std::string app;
    std::string path;
};

// The entry of `entries` that a page at `place` belongs to: the entry that `covers` the page's
// address (the longest such prefix); else, of the entries the page's app declares, the one
// whose address (`address_of` an entry; empty when it has none) shares the longest leading
// part with the page's address, the first of them on a tie; null when the app declares none.
// So a module's list, its records' pages and its other pages mark the module's entry without
// any page naming it.
const MenuEntry* active_entry(const std::vector<MenuEntry>& entries, const MenuPlace& place,
                              const std::function<std::string(const MenuEntry&)>& address_of);

// What an app's web part is installed into.
struct SiteContext {
    http::Application& app;
    std::shared_ptr<http::Authenticator> auth;
    rest::ApiRouter& api;
    std::shared_ptr<spdlog::logger> logger;
    // The site's web sessions, for pages that must end a user's other sessions; may be null.
    std::shared_ptr<http::SessionStore> sessions;
};

// What installer commands get from the program that registers them.
struct CommandEnvironment {
    // Opens the configured default database (the commands open it when they run).
    std::function<std::shared_ptr<db::Database>()> open_database;
};

struct App {
    std::string name;                     // the schema history's and seeding's app label
    std::vector<std::string> depends_on;  // apps whose data and pages this one builds on
    std::string verbose_name;             // heading of its menu section and start-page card
    std::string description;              // one line on the start page

    // Registers the app's models with the model registry.
    std::function<void()> models;
    // Runs once every registered app's models are registered (the application's ready step):
    // for apps that look at other apps' models (a registry matched against installed models).
    std::function<void()> ready;
    // Adds the app's migrations to the history.
    std::function<void(db::MigrationRegistry&)> schema_history;
    // Fills the app's fixed rows; `seeded_models` get their sequences moved past them.
    db::InitialDataRegistry::Fill seed;
    std::vector<const db::ModelMeta*> seeded_models;
    // The seed fills tables that the app's own schema history creates: it is registered only
    // once a history of the app is, since seeding a table that no step creates would fail on a
    // fresh installation.
    bool seed_needs_history = false;
    // Declares the row scope of every model the app serves (see framework/scope).
    std::function<void()> scopes;
    // Adds the app's login backends to the site's authentication chain. Runs for every app
    // before any app's pages, apps that depend on others first: a module that builds on another
    // module's users (a directory over the local accounts) decides before it.
    std::function<void(SiteContext&)> login_backends;
    // Counts every password check of the site (login page, Basic authentication, password
    // pages); set by the app that keeps the site's accounts.
    std::shared_ptr<http::PasswordLockout> password_lockout;
    // Adds the app's pages to the site (and whatever else it installs itself).
    std::function<void(SiteContext&)> pages;
    // Middleware the app adds to every request, after the middleware its `pages` added.
    std::vector<http::Middleware> middleware;
    // Registers the app's viewsets and API views.
    std::function<void(rest::ApiRouter&)> api;
    // Periodic upkeep of the web service (expired lockouts and the like); called from its
    // housekeeping thread.
    std::function<void()> housekeeping;
    // Adds the app's installer commands (called by the installer program only).
    std::function<void(const CommandEnvironment&)> installer_commands;
    std::vector<MenuEntry> menu;
};

// Thrown for an app that depends on an unknown app, a cycle of dependencies or a name given
// twice.
class AppError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// The menu for one user: sections in order of their first entry, each {"name", "id",
// "entries": [{"label", "route", "menu_item_id", "icon", "admin_only", "active"}]}; entries for
// administrators only are left out unless `admin`, those for root administrators only unless
// `root_admin` (which implies neither of the two by itself). "active" is true for `active` (an
// element of `entries`) alone.
nlohmann::json menu_json(const std::vector<MenuEntry>& entries, bool admin, bool root_admin = false,
                         const MenuEntry* active = nullptr);

// One app's part of `site` as install_site installs it (scopes, login backends, lockout, pages,
// middleware, API), without the main menu: for a site that serves one module
// without the registry.
void install_app(const App& app, SiteContext& site);

// A site of one app, for test sites, benches and small programs: install_app with the API on a
// router of this object's own below "api/", installed at once, unless a shared one is given.
// Keep the object as long as the site serves (its router's routes refer to it).
class AppSite {
  public:
    struct Options {
        // The site's web sessions (SiteContext::sessions).
        std::shared_ptr<http::SessionStore> sessions;
        // The API goes here instead; its owner installs it afterwards.
        rest::ApiRouter* shared_api = nullptr;
        // The own router accepts HTTP Basic credentials on plain HTTP too.
        bool basic_over_http = false;
    };
    AppSite(App app, std::shared_ptr<spdlog::logger> logger);
    AppSite(const AppSite&) = delete;
    AppSite& operator=(const AppSite&) = delete;

    void install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                 Options options);
    void install(http::Application& app, std::shared_ptr<http::Authenticator> auth) {
        install(app, std::move(auth), Options{});
    }
    // The app's housekeeping (the web service runs it periodically).
    void housekeeping() const;

  private:
    App app_;
    std::shared_ptr<spdlog::logger> logger_;
    rest::ApiRouter api_{"api/"};
};

class AppRegistry {
  public:
    static AppRegistry& instance();

    // Adds an app. Adding an app of a name already present does nothing (start-up paths may
    // meet), so the first declaration wins.
    void add(App app);
    bool contains(const std::string& name) const;
    const App* find(const std::string& name) const;
    // Every app, each after the apps it depends on; apps that do not depend on each other keep
    // the order they were added in. Throws AppError for an unknown dependency or a cycle.
    std::vector<const App*> ordered() const;
    std::vector<std::string> names() const;

    // Registers every app's models and schema history with `migrations` and its seeding with
    // `seeds`, in dependency order, and makes that the seeding order; then runs every app's
    // `ready` step, in the same order. Runs once per registry pair; later calls do nothing for
    // apps already registered there (the ready steps run again and must allow it).
    void register_data(db::MigrationRegistry& migrations = db::MigrationRegistry::instance(),
                       db::InitialDataRegistry& seeds = db::InitialDataRegistry::instance()) const;
    // Declares every app's scopes, adds its login backends and lockout, installs its pages and
    // middleware and registers its API, in dependency order, then adds the
    // page variable "main_menu" (menu_json of menu() for the request's user, with the
    // active_entry of the app that installed the request's route) to every logged-in page.
    void install_site(SiteContext& site) const;
    // Runs every app's housekeeping.
    void housekeeping() const;
    // Registers every app's installer commands.
    void register_installer_commands(const CommandEnvironment& env = {}) const;
    // Every app's menu entries ordered by `order` (stable), sections defaulting to the app's
    // verbose name.
    std::vector<MenuEntry> menu() const;

    // Forgets every app (tests only).
    void reset_for_tests();

  private:
    std::vector<App> apps_;
};

}  // namespace kestrane::framework
