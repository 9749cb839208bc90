#include "framework/app/app.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "framework/scope/scope.hpp"

namespace kestrane::framework {

const MenuEntry* active_entry(const std::vector<MenuEntry>& entries, const MenuPlace& place,
                              const std::function<std::string(const MenuEntry&)>& address_of) {
    const MenuEntry* best = nullptr;
    std::size_t longest = 0;
    for (const auto& e : entries)
        for (const auto& prefix : e.covers)
            if (place.path.rfind(prefix, 0) == 0 && (!best || prefix.size() > longest))
                best = &e, longest = prefix.size();
    if (best) return best;
    for (const auto& e : entries) {
        if (place.app.empty() || e.app != place.app) continue;
        const std::string address = address_of(e);
        std::size_t n = 0;
        while (n < address.size() && n < place.path.size() && address[n] == place.path[n]) ++n;
        if (!best || n > longest) best = &e, longest = n;
    }
    return best;
}

nlohmann::json menu_json(const std::vector<MenuEntry>& entries, bool admin, bool root_admin,
                         const MenuEntry* active) {
    nlohmann::json sections = nlohmann::json::array();
    std::map<std::string, std::size_t> index;
    for (const auto& e : entries) {
        if (e.admin_only && !admin) continue;
        if (e.root_admin_only && !root_admin) continue;
        auto [it, fresh] = index.emplace(e.section, sections.size());
        if (fresh) {
            std::string id = "section-";
            for (char c : e.section)
                id += std::isalnum(static_cast<unsigned char>(c))
                          ? static_cast<char>(std::tolower(c))
                          : '-';
            sections.push_back(
                {{"name", e.section}, {"id", id}, {"entries", nlohmann::json::array()}});
        }
        sections[it->second]["entries"].push_back({{"label", e.label},
                                                   {"route", e.route},
                                                   {"menu_item_id", e.menu_item_id},
                                                   {"icon", e.icon},
                                                   {"admin_only", e.admin_only},
                                                   {"active", &e == active}});
    }
    return sections;
}

namespace {

void add_login(const App& a, SiteContext& site) {
    if (a.login_backends) a.login_backends(site);
    if (a.password_lockout) site.auth->set_lockout(a.password_lockout);
}

void add_web_part(const App& a, SiteContext& site) {
    if (a.pages) a.pages(site);
    for (const auto& m : a.middleware) site.app.use(m);
    if (a.api) a.api(site.api);
}

}  // namespace

void install_app(const App& app, SiteContext& site) {
    if (app.scopes) app.scopes();
    add_login(app, site);
    add_web_part(app, site);
}

AppSite::AppSite(App app, std::shared_ptr<spdlog::logger> logger)
    : app_(std::move(app)), logger_(std::move(logger)) {}

void AppSite::install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                      Options options) {
    if (!options.shared_api) {
        auto& settings = api_.settings();
        settings.basic_over_http = options.basic_over_http;
        settings.authenticator = auth;
        settings.logger = logger_;
    }
    rest::ApiRouter& api = options.shared_api ? *options.shared_api : api_;
    SiteContext site{app, std::move(auth), api, logger_, std::move(options.sessions)};
    install_app(app_, site);
    if (!options.shared_api) api_.install(app.router());
}

void AppSite::housekeeping() const {
    if (app_.housekeeping) app_.housekeeping();
}

AppRegistry& AppRegistry::instance() {
    static AppRegistry r;
    return r;
}

void AppRegistry::add(App app) {
    if (app.name.empty()) throw AppError("an app needs a name");
    if (contains(app.name)) return;
    apps_.push_back(std::move(app));
}

bool AppRegistry::contains(const std::string& name) const {
    return find(name) != nullptr;
}

const App* AppRegistry::find(const std::string& name) const {
    for (const auto& a : apps_)
        if (a.name == name) return &a;
    return nullptr;
}

std::vector<const App*> AppRegistry::ordered() const {
    std::vector<const App*> out;
    std::set<std::string> done, visiting;
    std::function<void(const App&)> visit = [&](const App& a) {
        if (done.count(a.name)) return;
        if (!visiting.insert(a.name).second)
            throw AppError("the apps' dependencies form a cycle through \"" + a.name + "\"");
        for (const auto& dep : a.depends_on) {
            const App* d = find(dep);
            if (!d)
                throw AppError("app \"" + a.name + "\" depends on \"" + dep +
                               "\", which is not registered");
            visit(*d);
        }
        visiting.erase(a.name);
        done.insert(a.name);
        out.push_back(&a);
    };
    for (const auto& a : apps_) visit(a);
    return out;
}

std::vector<std::string> AppRegistry::names() const {
    std::vector<std::string> out;
    for (const App* a : ordered()) out.push_back(a->name);
    return out;
}

void AppRegistry::register_data(db::MigrationRegistry& migrations,
                                db::InitialDataRegistry& seeds) const {
    const auto order = ordered();
    std::vector<std::string> names;
    for (const App* a : order) {
        names.push_back(a->name);
        if (a->models) a->models();
        if (a->schema_history && migrations.leaf(a->name).empty()) a->schema_history(migrations);
        const bool seedable = !a->seed_needs_history || !migrations.leaf(a->name).empty();
        if (a->seed && seedable && !seeds.has(a->name))
            seeds.add(a->name, a->seed, a->seeded_models);
    }
    seeds.set_order(std::move(names));
    for (const App* a : order)
        if (a->ready) a->ready();
}

void AppRegistry::install_site(SiteContext& site) const {
    const auto order = ordered();
    for (const App* a : order)
        if (a->scopes) a->scopes();
    for (auto it = order.rbegin(); it != order.rend(); ++it) add_login(**it, site);
    // Which app installed each named route, for the menu entry of the page it serves.
    auto owners = std::make_shared<std::map<std::string, std::string>>();
    for (const App* a : order) {
        const std::size_t before = site.app.router().routes().size();
        add_web_part(*a, site);
        const auto& routes = site.app.router().routes();
        for (std::size_t i = before; i < routes.size(); ++i)
            if (!routes[i].name.empty()) owners->emplace(routes[i].name, a->name);
    }
    site.app.add_context_processor([entries = menu(), owners](http::Request& r) -> nlohmann::json {
        if (!r.user) return nlohmann::json::object();
        auto owner = owners->find(r.route_name);
        const MenuEntry* active = nullptr;
        if (owner != owners->end() && r.app)
            active = active_entry(entries, {owner->second, r.path}, [&r](const MenuEntry& e) {
                try {
                    return r.app->reverse(e.route);
                } catch (const std::exception&) {
                    return std::string();
                }
            });
        return {{"main_menu", menu_json(entries, r.user->is_superuser,
                                        r.user->is_superuser && r.user->is_root_admin, active)}};
    });
}

void AppRegistry::housekeeping() const {
    for (const App* a : ordered())
        if (a->housekeeping) a->housekeeping();
}

void AppRegistry::register_installer_commands(const CommandEnvironment& env) const {
    for (const App* a : ordered())
        if (a->installer_commands) a->installer_commands(env);
}

std::vector<MenuEntry> AppRegistry::menu() const {
    std::vector<MenuEntry> out;
    for (const App* a : ordered())
        for (auto e : a->menu) {
            if (e.section.empty()) e.section = a->verbose_name.empty() ? a->name : a->verbose_name;
            e.app = a->name;
            out.push_back(std::move(e));
        }
    std::stable_sort(out.begin(), out.end(),
                     [](const MenuEntry& x, const MenuEntry& y) { return x.order < y.order; });
    return out;
}

void AppRegistry::reset_for_tests() {
    apps_.clear();
}

}  // namespace kestrane::framework
