#include "server/setup.hpp"

#include <mutex>

#include "event/bases.hpp"
#include "failover/services.hpp"
#include "organization/services.hpp"
#include "organization/visibility.hpp"
#include "ownership/models.hpp"
#include "scheduling/app.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/demo_recorders.hpp"
#include "server/events_web.hpp"
#include "server/failover_log_api.hpp"
#include "server/migrations.hpp"
#include "server/models.hpp"
#include "server/scheduling_bases.hpp"
#include "server/scheduling_maintenance.hpp"
#include "server/scheduling_views.hpp"
#include "server/search_indexes.hpp"
#include "server/server_add_edit.hpp"
#include "server/static_data.hpp"
#include "server/upcoming.hpp"
#include "server/userrole_views.hpp"
#include "server/views.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::server {

namespace {

// The stored path of a configuration file row; nothing when the row is gone.
std::optional<std::string> media_path(std::int64_t media_id, db::Database& d) {
    auto row = db::objects<ServerConfigMedia>(d).filter("id", db::Value(media_id)).first();
    if (!row) return std::nullopt;
    return row->fileData;
}

// The files of a configuration whose file rows all exist.
std::optional<failover::ServerConfigFiles> complete_files(std::optional<std::int64_t> media_id,
                                                          std::optional<std::int64_t> secure_id,
                                                          db::Database& d) {
    if (!media_id) return std::nullopt;
    auto normal = media_path(*media_id, d);
    if (!normal) return std::nullopt;
    failover::ServerConfigFiles out{*normal, std::nullopt};
    if (secure_id) {
        out.secure = media_path(*secure_id, d);
        if (!out.secure) return std::nullopt;
    }
    return out;
}

std::optional<std::int64_t> int_member(const failover::Record& r, const char* name) {
    auto it = r.find(name);
    if (it == r.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The failover process reads the configuration it hands between recorders: the cached row's
// files, or those of the first complete current configuration when a file row has vanished
// since the cache was filled (a pruned configuration).
std::optional<failover::ServerConfigFiles> failover_config_files(const failover::Record& cached,
                                                                 std::int64_t server_id,
                                                                 db::Database& d) {
    if (auto files =
            complete_files(int_member(cached, "media_id"), int_member(cached, "secureMedia_id"), d))
        return files;
    for (const auto& c : db::nondeleted<ServerConfig>(d)
                             .filter("server", db::Value(server_id))
                             .filter("isCurrent", true)
                             .order_by({"id"})
                             .all())
        if (auto files = complete_files(c.media_id, c.secureMedia_id, d)) return files;
    return std::nullopt;
}

// The organization model's view of the recorders: the live recorders of its groups, and the
// owner name under which a group's users are managed on them. Without it a deleted user's
// removal requests would name no recorder at all.
class ServerDirectory : public organization::RecorderDirectory {
  public:
    std::vector<organization::RecorderRef> servers_in_groups(
        const std::vector<std::int64_t>& group_ids, db::Database& d) const override {
        std::vector<organization::RecorderRef> out;
        if (group_ids.empty()) return out;
        for (const auto& row :
             db::nondeleted<Server>(d)
                 .filter("group__in", std::vector<db::Value>(group_ids.begin(), group_ids.end()))
                 .order_by({"id"})
                 .values({"id", "group", "importer"}))
            out.push_back({db::value_to_int(row[0].second), db::value_to_int(row[1].second),
                           db::value_to_int(row[2].second)});
        return out;
    }
    std::string owner_name(std::int64_t group_id) const override {
        return ownership::get_ktr_ownership_guid(std::to_string(group_id));
    }
};

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_models();
        failover::set_server_config_files_lookup(failover_config_files);
        event::set_server_event_type_names(SERVER_EVENT_TYPE_ID_TO_NAME_MAP());
        // A recorder is visible when it is live and its group lies in the user's visible part
        // of the tree (directory associations included); recorder-bound rows follow it.
        auto visible_servers = [](const organization::EnterpriseUser& user, db::Database& d) {
            return db::nondeleted<Server>(d)
                .filter("group__in",
                        db::select_of(organization::get_visible_groups(user, d).core()))
                .core();
        };
        organization::set_visible_servers_query_hook(visible_servers);
        organization::set_recorder_directory(std::make_shared<ServerDirectory>());
        // A gateway is visible through the recorders that refer to it.
        webservice::set_visible_recorders_hook(visible_servers);
        // Recorder lookups of the server's own helpers (metadata) narrow by the declared scope,
        // in every process that registers the recorder records.
        declare_event_scopes();
    });
}

}  // namespace

framework::App app() {
    framework::App a;
    a.name = "server";
    a.depends_on = {"organization"};
    a.verbose_name = "Recorders";
    a.models = [] {
        install_hooks();
        register_search_indexes();
    };
    a.schema_history = add_migrations;
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    a.scopes = [] {
        declare_event_scopes();
        declare_userrole_scopes();
        declare_api_scopes();
        declare_scheduled_item_scopes();
        // The recorders' REST section also serves their failover log and scheduled actions.
        declare_failover_log_scope();
        scheduling::declare_scopes();
    };
    a.pages = [](framework::SiteContext& site) {
        install_userrole_pages(site.app, "/accounts/login/");
        install_server_pages(site.app, "/accounts/login/");
        install_server_event_pages(site.app, "/accounts/login/");
        install_scheduled_action_pages(site.app);
        install_upcoming_actions_pages(site.app);
        install_maintenance_and_enhanced_auth_pages(site.app, site.auth);
    };
    a.menu = {{.label = "Servers",
               .route = SERVER_LIST_ROUTE,
               .menu_item_id = "menu-servers",
               .icon = "hdd-rack",
               .order = 10}};
    a.menu.push_back({.label = "Add server",
                      .route = ADD_SERVER_ROUTE,
                      .menu_item_id = "menu-add-server",
                      .icon = "plus-square",
                      .order = 11,
                      .admin_only = true});
    a.menu.push_back({.label = "Add servers in bulk",
                      .route = "addbulkserver",
                      .menu_item_id = "menu-add-bulk-servers",
                      .icon = "collection",
                      .order = 11,
                      .admin_only = true});
    a.menu.push_back({.label = "Upcoming actions",
                      .route = UPCOMING_SERVER_ACTIONS_ROUTE,
                      .menu_item_id = "menu-upcoming-server-actions",
                      .icon = "calendar-event",
                      .order = 12});
    for (auto& entry : userrole_menu()) a.menu.push_back(std::move(entry));
    for (auto& entry : server_event_menu()) a.menu.push_back(std::move(entry));
    a.api = [](framework::rest::ApiRouter& router) {
        register_api(router);
        register_server_api(router);
    };
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_demo_recorder_command(env.open_database);
    };
    return a;
}

void run_clean(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    if (!db::MigrationRegistry::instance().find("server", "0001_initial")) {
        if (logger) logger->info("server tables have no schema history yet: nothing to clean");
        return;
    }
    clean(d);
}

}  // namespace kestrane::server
