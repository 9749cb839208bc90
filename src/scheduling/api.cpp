#include "scheduling/api.hpp"

#include <algorithm>

#include "api/api.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"

namespace kestrane::scheduling {

namespace db = framework::db;
namespace http = framework::http;
using schedule::ScheduledAction;
using json = framework::rest::json;  // ordered: answers keep their declared member order

namespace {

// The name of the related type or status row the list loaded with the actions (one query
// otherwise).
json related_name(const db::ModelMeta& target, const std::string& path, std::int64_t id,
                  const rest::SerializerContext& ctx) {
    if (ctx.related && ctx.related->loaded(path)) {
        const void* row = ctx.related->one(path, id);
        return row ? json(db::to_text(target.field_or_throw("name").get(row))) : json("");
    }
    db::QueryCore q(target, db::Database::get());
    q.add(db::Q("id", db::Value(id)));
    auto rows = q.values({"name"});
    return rows.empty() ? json("") : json(db::to_text(rows.front().front().second));
}

bool in(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<std::vector<std::string>> requested_fields(const http::Request& r) {
    const std::string raw = r.GET.get_or("fields", "");
    if (raw.empty()) return std::nullopt;
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw + ",") {
        if (c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else if (c != ' ') {
            cur += c;
        }
    }
    return out;
}

}  // namespace

rest::FilterOptions ScheduledActionFilter() {
    return rest::make_filter_options(ScheduledAction::meta(),
                                     {"slug", "scheduledTime", "additionalData", "updateType"});
}

std::shared_ptr<rest::ModelSerializer> UpdateTypeSerializer() {
    auto s = std::make_shared<rest::ModelSerializer>(schedule::UpdateType::meta(),
                                                     "UpdateTypeSerializer");
    s->fields({"id", "name"});
    return s;
}

std::shared_ptr<rest::ModelSerializer> BaseScheduledActionSerializer() {
    auto s = std::make_shared<rest::ModelSerializer>(ScheduledAction::meta(),
                                                     "BaseScheduledActionSerializer");
    s->fields({"slug", "scheduledTime", "recurrences", "updateType", "additionalData", "status"});
    const json name_schema = {{"type", "string"}, {"maxLength", 150}, {"minLength", 0}};
    s->computed(
        "updateTypeName",
        [](const void* p, const rest::SerializerContext& ctx) {
            return related_name(schedule::UpdateType::meta(), "updateType",
                                static_cast<const ScheduledAction*>(p)->updateType_id, ctx);
        },
        name_schema);
    s->computed(
        "statusName",
        [](const void* p, const rest::SerializerContext& ctx) {
            return related_name(schedule::ActionStatus::meta(), "status",
                                static_cast<const ScheduledAction*>(p)->status_id, ctx);
        },
        name_schema);
    s->order({"slug", "scheduledTime", "recurrences", "updateType", "updateTypeName",
              "additionalData", "status", "statusName"});
    return s;
}

framework::scope::ScopeFn visible_scheduled_actions() {
    return [](const http::Request& request, db::QueryCore rows) {
        auto user = organization::current_user(request, rows.database());
        rows.add(user ? schedule::visible_scheduled_actions_condition(*user, rows.database())
                      : db::Q("id__in", std::vector<db::Value>{}));
        return rows;
    };
}

BaseScheduledActionViewSet::BaseScheduledActionViewSet(std::string name)
    : rest::DynamicFieldsReadOnlyModelViewSet<ScheduledAction>(std::move(name)) {
    serializer = BaseScheduledActionSerializer();
    set_queryset([](http::Request&) {
        return db::objects<ScheduledAction>().live().select_related({"updateType", "status"});
    });
    filter_options = ScheduledActionFilter();
    ordering_fields = {"slug", "scheduledTime", "updateType"};
    search_fields = {"slug", "additionalData"};
    permissions = {rest::IsAuthenticated()};
    lookup_field = "slug";
    lookup_converter = "slug";
    description = "Scheduled actions visible to the user.";
}

ScheduledActionViewSet::ScheduledActionViewSet()
    : BaseScheduledActionViewSet("ScheduledActionViewSet") {
    actions.insert(rest::Action::Destroy);
    permissions = {rest::IsAdminRequiredForWrite()};
    on_destroy([](ScheduledAction& action, http::Request& request) {
        const bool system_work = in(schedule::KTR_UPDATE_TYPE_IDS, action.updateType_id) ||
                                 in(schedule::BACKUP_UPDATE_TYPE_IDS, action.updateType_id);
        if (!system_work) {
            // The action alone: its child row keeps its state.
            action.removalDate = db::now();
            db::save(action, {.update_fields = {"removalDate"}});
            return;
        }
        auto user = organization::current_user(request);
        if (!user || !organization::is_root_admin(*user))
            throw rest::ApiError(403, json{{"details", ROOT_ADMIN_DELETE_TEXT}});
        // For good, with every child row (the child keys cascade).
        db::delete_records(ScheduledAction::meta(), {action.id}, db::Database::get());
    });
}

std::shared_ptr<rest::ApiView> scheduled_action_types_view(const std::string& name) {
    auto view = std::make_shared<rest::ApiView>();
    view->name = name;
    view->permissions = {rest::IsAuthenticated()};
    auto ser = UpdateTypeSerializer();
    view->methods["GET"] = [ser](http::Request& r) {
        rest::ApiPagination pages;
        const long long limit = pages.limit(r.GET), offset = pages.offset(r.GET);
        auto all = db::objects<schedule::UpdateType>().order_by({"id"});
        const long long count = all.count();
        rest::DynamicFieldsModelSerializer out(ser, requested_fields(r),
                                               rest::SerializerContext{.request = &r});
        json rows = out.data(all.slice(offset, offset + limit).all());
        return http::Response::json(pages.page(r, count, limit, offset, rows));
    };
    view->docs["GET"] = {.summary = "The action types of scheduled actions",
                         .response_schema = "ScheduleTypeSwagger",
                         .parameters = {{{"name", "fields"},
                                         {"in", "query"},
                                         {"required", false},
                                         {"schema", {{"type", "string"}}}}}};
    return view;
}

void register_scheduled_action_endpoint(rest::ApiRouter& router, const std::string& prefix,
                                        std::shared_ptr<const rest::ViewSet> viewset,
                                        const std::string& basename) {
    router.add_schema("ScheduleTypeSwagger", api::ScheduleTypeSwagger());
    // Before the viewset: its record address would take "types" for a slug.
    router.register_view(prefix + "/types/", scheduled_action_types_view(viewset->name + ".types"),
                         basename + "-types");
    router.register_viewset(prefix, std::move(viewset), basename);
}

}  // namespace kestrane::scheduling
