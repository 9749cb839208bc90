#include "server/api.hpp"

#include <algorithm>
#include <cctype>

#include "api/api.hpp"
#include "event/operations.hpp"
#include "framework/rest/page.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "server/configs.hpp"
#include "server/ddns_hooks.hpp"
#include "server/failover_log_api.hpp"
#include "server/filters.hpp"
#include "server/metadata.hpp"
#include "server/models.hpp"
#include "server/schedule_api.hpp"
#include "server/serializers.hpp"
#include "server/server_lookups.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using json = rest::json;
using db::Value;

namespace {

std::string server_slug(const http::Request& request) {
    auto it = request.params.find("server_slug");
    return it == request.params.end() ? std::string() : it->second;
}

// The live recorder of the address among those the user may see.
std::optional<Server> visible_server(http::Request& request) {
    return scope::scoped_one(request, db::nondeleted<Server>(), "slug",
                             Value(server_slug(request)));
}

// The events of live recorders: the rows every event endpoint works on, before the scope (the
// event viewsets' base narrows them by it).
db::QuerySet<ServerEvent> served_events() {
    return event::live_events<ServerEvent>();
}

// The same narrowed to what the user sees, for the actions.
db::QuerySet<ServerEvent> shown_events(http::Request& request) {
    return scope::scoped(request, served_events());
}

rest::ViewSetAction action(const char* path, bool detail) {
    rest::ViewSetAction a;
    a.path = path;
    a.detail = detail;
    a.lookup_converter = detail ? "str" : "";
    a.permissions = {rest::IsAuthenticated()};
    return a;
}

// Every visible event of a live recorder, declared whole (actions included) on construction.
class AllServerEventViewSet : public rest::DynamicFieldsReadOnlyModelViewSet<ServerEvent> {
  public:
    explicit AllServerEventViewSet(std::string name)
        : rest::DynamicFieldsReadOnlyModelViewSet<ServerEvent>(std::move(name)) {
        declare(*this);
    }

  private:
    static void declare(AllServerEventViewSet& v);
};

void AllServerEventViewSet::declare(AllServerEventViewSet& v) {
    auto* vs = &v;
    vs->serializer = ServerEventSerializer();
    vs->set_queryset([](http::Request& r) {
        organization::acting_user(r);
        return served_events();
    });
    vs->filter_options = server_event_filter_options();
    vs->search_fields = {"details"};
    vs->ordering_fields = {"id",      "startTime", "endTime",        "server",
                           "details", "ackUser",   "serverEventType"};
    vs->ordering = {"-startTime", "-id"};

    auto types = action("types", false);
    types.methods["GET"] = [](http::Request& r, const std::string&) {
        organization::acting_user(r);
        return http::Response::json(
            rest::page_of(r, db::objects<ServerEventType>().order_by({"name", "id"}).core(),
                          ServerEventTypeSerializer()));
    };
    vs->add_actions({std::move(types)});

    auto actions = event::event_actions<ServerEvent, ServerEventComment, ServerEventHistory>(
        {ServerEventSerializer(), ServerEventCommentSerializer(), ServerEventHistorySerializer()});
    for (auto& a : actions) {
        // The shared operations see every visible event; these act only on the events shown
        // here, so an event of a removed recorder is answered as a missing one.
        for (auto& [method, inner] : a.methods) {
            inner = [inner](http::Request& r, const std::string& key) {
                organization::acting_user(r);
                const auto id = db::parse_key(key);
                if (!id || !shown_events(r).filter("id", Value(*id)).exists())
                    throw event::no_event(key);
                return inner(r, key);
            };
        }
        // The comments come as a page; the history stays a plain list.
        if (a.path == "comments")
            a.methods["GET"] = [](http::Request& r, const std::string& key) {
                organization::acting_user(r);
                return event::rows_of_event<ServerEventComment>(r, shown_events(r), key,
                                                                ServerEventCommentSerializer());
            };
    }
    vs->add_actions(std::move(actions));
}

std::shared_ptr<rest::ViewSet> events_of_server() {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<ServerEvent>>(
        "ServerEventViewSet");
    vs->serializer = ServerEventSerializer();
    vs->lookup_converter = "str";
    vs->permissions = {rest::IsAuthenticated()};
    vs->ordering = {"-startTime", "-id"};
    vs->set_queryset([](http::Request& r) {
        organization::acting_user(r);
        auto server = visible_server(r);
        const bool retrieve = r.params.count("pk") > 0;
        if (!server && !retrieve)
            throw rest::ApiError::detail(404, "server (" + server_slug(r) + ") does not exist");
        auto rows = served_events().filter("server", Value(server ? server->id : std::int64_t{0}));
        if (retrieve) {
            // A key that is no identifier names no event.
            const auto id = db::parse_key(r.params.at("pk"));
            rows = rows.filter("id", Value(id ? *id : std::int64_t{0}));
        }
        return rows.order_by({"-startTime", "-id"});
    });
    auto comments = action("comments", true);
    comments.methods["GET"] = [](http::Request& r, const std::string& key) {
        organization::acting_user(r);
        return event::rows_of_event<ServerEventComment>(
            r, shown_events(r).filter("server__slug", Value(server_slug(r))), key,
            ServerEventCommentSerializer());
    };
    auto history = action("history", true);
    history.methods["GET"] = [](http::Request& r, const std::string& key) {
        organization::acting_user(r);
        return event::rows_of_event<ServerEventHistory>(
            r, shown_events(r).filter("server__slug", Value(server_slug(r))), key,
            ServerEventHistorySerializer());
    };
    vs->add_actions({std::move(comments), std::move(history)});
    return vs;
}

std::shared_ptr<rest::ViewSet> configs_of_server() {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<ServerConfig>>(
        "ServerConfigViewSet");
    vs->serializer = ServerConfigSerializer();
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->permissions = {rest::IsAuthenticated()};
    // Removed configurations stay listed: they are the recorder's saved history.
    vs->removed_rows = rest::RemovedRows::All;
    vs->ordering = {"-date", "-id"};
    vs->set_queryset([](http::Request& r) {
        organization::acting_user(r);
        // The base narrows the rows by the configurations' declared scope.
        return db::QuerySet<ServerConfig>()
            .filter("server__slug", Value(server_slug(r)))
            .filter("server__removalDate__isnull", Value(true));
    });
    return vs;
}

}  // namespace

void declare_api_scopes() {
    // A configuration is seen with its recorder: the visibility of a record with a "server".
    scope::declare(ServerConfig::meta(), organization::visible_rows());
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "servers/", {rest::IsAuthenticated()});
    // Ahead of everything below one recorder: "events" is never read as a recorder slug.
    section.add<AllServerEventViewSet>("events", "AllServerEventViewSet");
    section.add<ServerFailoverActionViewSet>("failovers", "ServerFailoverActionViewSet");
    router.add_schema("ScheduleTypeSwagger", api::ScheduleTypeSwagger());
    section.add<ServerUpcomingActionsViewSet>("schedules", "ServerUpcomingActionsViewSet");
    router.register_viewset("servers/<slug:server_slug>/events", events_of_server(),
                            "servers-events-slug");
    router.register_viewset("servers/<slug:server_slug>/configs", configs_of_server(),
                            "servers-configs");
}

namespace {

// A "group_id" of the query must be a group identifier; the list also narrows to it.
std::optional<std::int64_t> group_of_query(const http::Request& r) {
    auto g = r.GET.get("group_id");
    if (!g) return std::nullopt;
    const auto id = db::parse_key(*g);
    if (!id)
        throw rest::ApiError::detail(
            400, *g + " is not a valid value for group_id. Please enter a valid value.");
    return *id;
}

// This system's own address as the administrator reaches it: what the recorders' host names at
// the hosted service point to and where their customer id comes from. Written outside any
// transaction of the request.
void record_system_url(const http::Request& r) {
    if (const auto& hooks = ddns_hooks(); hooks.record_system_url)
        hooks.record_system_url(r, db::Database::get());
}

}  // namespace

void register_server_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "", {rest::IsAdminRequiredForWrite()});
    router.add_schema("ServerMetadata", server_metadata_swagger_schema());
    auto vs = section.add<ServerViewSet>("servers", "ServerViewSet");
    vs->serializer = ServerSerializer();
    vs->edit_serializer = ServerUpdateSerializer();
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->removed_rows = rest::RemovedRows::Live;
    // The base narrows these rows by the recorders' declared scope (the user's visible part of
    // the tree); narrowing them here as well would only send the same sub-select twice.
    vs->set_queryset([](http::Request& r) {
        const auto group = group_of_query(r);
        db::QuerySet<Server> rows = db::nondeleted<Server>();
        if (group && r.params.count("slug") == 0 && r.method == "GET")
            rows = rows.filter("group", Value(*group));
        return rows;
    });
    // An edit records the address before its own steps (the host names it registers derive
    // from it), and so ahead of the edit's transaction.
    vs->before_update = [](http::Request& r) { record_system_url(r); };
    vs->filter_options = server_filter_options();
    vs->search_fields = {"address", "serial", "name", "username", "slug", "hostname__domain"};
    vs->ordering_fields = {"slug", "name", "serverStatus", "hostname", "address"};
    vs->on_create([](Server& s, http::Request& r) {
        s = create_server(rest::request_data(r), rest::SerializerContext{&r});
        // Once the new row is committed: the address is written in a transaction of its own.
        db::on_commit([&r] { record_system_url(r); });
    });
    vs->on_update([](Server& s, http::Request& r) {
        s = update_server(s, rest::request_data(r), r.method == "PATCH",
                          rest::SerializerContext{&r});
    });
    vs->on_destroy([](Server& s, http::Request&) { s.remove(); });
}

}  // namespace kestrane::server
