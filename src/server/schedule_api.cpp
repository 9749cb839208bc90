#include "server/schedule_api.hpp"

#include "framework/rest/page.hpp"
#include "organization/middleware.hpp"
#include "schedule/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "server/upcoming.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace rest = framework::rest;
using json = rest::json;
using db::Value;
using schedule::ScheduledAction;
namespace types = schedule::UpdateTypes;

namespace {

std::vector<Value> type_values() {
    const auto& ids = UPCOMING_SERVER_ACTION_TYPE_IDS();
    return std::vector<Value>(ids.begin(), ids.end());
}

// The action's first item of T (the lowest identifier, live ones before removed ones) from the
// items loaded with the page, or nullptr; read by itself when the page did not load them.
template <class T>
std::optional<T> first_item(const ScheduledAction& a, const rest::SerializerContext& ctx,
                            const std::string& relation) {
    const auto* items = ctx.related ? ctx.related->many(relation, a.id) : nullptr;
    if (!items)
        return db::objects<T>()
            .filter("scheduledAction", Value(a.id))
            .order_by({"removalDate", "id"})
            .first();
    const T* best = nullptr;
    for (const auto& p : *items) {
        const auto* item = static_cast<const T*>(p.get());
        const auto rank = [](const T* i) { return std::pair(i->removalDate.has_value(), i->id); };
        if (!best || rank(item) < rank(best)) best = item;
    }
    return best ? std::optional<T>(*best) : std::nullopt;
}

// The slug of the item's recorder (nullptr when it has none).
template <class T>
std::optional<json> server_of(const ScheduledAction& a, const rest::SerializerContext& ctx,
                              const std::string& relation) {
    auto item = first_item<T>(a, ctx, relation);
    if (!item) return std::nullopt;
    auto s = rest::related_one<Server>(ctx, relation + "__server", item->server_id);
    return s ? json(s->slug) : json(nullptr);
}

const json NULLABLE_TEXT = {{"type", "string"}, {"nullable", true}};

}  // namespace

const std::vector<std::int64_t>& UPCOMING_SERVER_ACTION_TYPE_IDS() {
    static const std::vector<std::int64_t> ids = {
        types::ServerVersionUpdate, types::ServerConfigChange, types::ServerMaintenance,
        types::ServerEnhancedAuth, types::ServerConfigSave};
    return ids;
}

const std::vector<std::string>& UPCOMING_SERVER_ACTIONS_ORDER() {
    static const std::vector<std::string> order = {"status",
                                                   "scheduledTime",
                                                   "update_server_name",
                                                   "change_server_name",
                                                   "maintenance_server_name",
                                                   "auth_server_name",
                                                   "id"};
    return order;
}

std::shared_ptr<rest::ModelSerializer> ServerScheduledActionSerializer() {
    auto s =
        std::make_shared<rest::SerializerOf<ScheduledAction>>("ServerScheduledActionSerializer");
    s->fields({"slug", "scheduledTime", "updateType", "additionalData", "status"});
    const json name_schema = {{"type", "string"}, {"maxLength", 150}, {"minLength", 0}};
    s->related<schedule::UpdateType>(
        "updateTypeName", "updateType",
        [](const ScheduledAction& a) { return std::optional<std::int64_t>(a.updateType_id); },
        [](const schedule::UpdateType& t) { return json(t.name); }, name_schema);
    s->related<schedule::ActionStatus>(
        "statusName", "status",
        [](const ScheduledAction& a) { return std::optional<std::int64_t>(a.status_id); },
        [](const schedule::ActionStatus& t) { return json(t.name); }, name_schema);
    const json discarded(json::value_t::discarded);
    s->computed(
        "version",
        [discarded](const ScheduledAction& a, const rest::SerializerContext& ctx) -> json {
            if (a.updateType_id != types::ServerVersionUpdate) return discarded;
            auto item = first_item<ServerScheduledUpdate>(a, ctx, "serverscheduledupdate");
            if (!item) return nullptr;
            auto v = rest::related_one<versioning::ProductVersion>(
                ctx, "serverscheduledupdate__serverVersion", item->serverVersion_id);
            return v ? json(v->name) : json(nullptr);
        },
        {}, {"serverscheduledupdate", "serverscheduledupdate__serverVersion"}, NULLABLE_TEXT);
    s->computed(
        "configuration",
        [discarded](const ScheduledAction& a, const rest::SerializerContext& ctx) -> json {
            if (a.updateType_id != types::ServerConfigChange) return discarded;
            auto item = first_item<ScheduledConfigChange>(a, ctx, "scheduledconfigchange");
            if (!item) return nullptr;
            auto c = rest::related_one<ServerConfig>(ctx, "scheduledconfigchange__config",
                                                     item->config_id);
            return c ? json(c->name) : json(nullptr);
        },
        {}, {"scheduledconfigchange", "scheduledconfigchange__config"}, NULLABLE_TEXT);
    s->computed(
        "server",
        [](const ScheduledAction& a, const rest::SerializerContext& ctx) -> json {
            if (auto j = server_of<ServerScheduledUpdate>(a, ctx, "serverscheduledupdate"))
                return *j;
            if (auto j = server_of<ScheduledConfigChange>(a, ctx, "scheduledconfigchange"))
                return *j;
            if (auto j = server_of<ScheduledMaintenance>(a, ctx, "scheduledmaintenance")) return *j;
            if (auto j = server_of<ScheduledConfigSave>(a, ctx, "scheduledconfigsave")) return *j;
            if (auto j = server_of<ScheduledEnhancedAuth>(a, ctx, "scheduledenhancedauth"))
                return *j;
            return nullptr;
        },
        {},
        {"serverscheduledupdate", "serverscheduledupdate__server", "scheduledconfigchange",
         "scheduledconfigchange__server", "scheduledmaintenance", "scheduledmaintenance__server",
         "scheduledconfigsave", "scheduledconfigsave__server", "scheduledenhancedauth",
         "scheduledenhancedauth__server"},
        NULLABLE_TEXT);
    s->order({"slug", "scheduledTime", "updateType", "updateTypeName", "additionalData", "status",
              "statusName", "version", "configuration", "server"});
    return s;
}

ServerUpcomingActionsViewSet::ServerUpcomingActionsViewSet(std::string name)
    : scheduling::BaseScheduledActionViewSet(std::move(name)) {
    serializer = ServerScheduledActionSerializer();
    // The list's rows come narrowed to the user's visible scheduled actions already (their
    // declared scope); narrowing them again would only send the same sub-select twice.
    queryset = [](http::Request& r) {
        organization::acting_user(r);
        auto rows = upcoming_server_actions(r);
        rows.add_select_related({"updateType", "status"});
        return rows;
    };
    scope = [](const http::Request&, db::QueryCore rows) { return rows; };
    ordering = UPCOMING_SERVER_ACTIONS_ORDER();
    description = "Upcoming scheduled actions on the recorders the user sees.";
    extra_actions.clear();
    rest::ViewSetAction types_action = scheduling::scheduled_action_types();
    auto type_serializer = scheduling::UpdateTypeSerializer();
    types_action.methods["GET"] = [type_serializer](http::Request& r, const std::string&) {
        organization::acting_user(r);
        auto rows =
            db::objects<schedule::UpdateType>().filter("id__in", type_values()).order_by({"id"});
        return http::Response::json(rest::page_of(r, rows.core(), type_serializer));
    };
    types_action.docs["GET"].summary = "The action types of scheduled server actions";
    add_actions({std::move(types_action)});
}

}  // namespace kestrane::server
