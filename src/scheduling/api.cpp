/*
 * Builds the REST endpoint of scheduled actions. The base viewset's constructor joins the
 * serializer, the query of live rows, the filter and the "types" action; the derived viewset adds
 * deletion with two different outcomes. Which rows a user may see is not decided in the viewsets
 * but in the scope function, which the application declares for the model. The register function
 * then puts a finished viewset and the schema its documentation refers to into the router.
 */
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
// otherwise); empty without one.
template <class T>
json related_name(const rest::SerializerContext& ctx, const std::string& path, std::int64_t id) {
    // The path has to be a relation name of the list query, as it is how the already loaded row is
    // found; T needs a member called name.
    auto row = rest::related_one<T>(ctx, path, id);
    return row ? json(row->name) : json("");
}

bool in(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

rest::FilterOptions ScheduledActionFilter() {
    return rest::make_filter_options(ScheduledAction::meta(),
                                     {"slug", "scheduledTime", "additionalData", "updateType"});
}

std::shared_ptr<rest::ModelSerializer> UpdateTypeSerializer() {
    auto s = std::make_shared<rest::SerializerOf<schedule::UpdateType>>("UpdateTypeSerializer");
    s->fields({"id", "name"});
    return s;
}

std::shared_ptr<rest::ModelSerializer> BaseScheduledActionSerializer() {
    auto s = std::make_shared<rest::SerializerOf<ScheduledAction>>("BaseScheduledActionSerializer");
    s->fields({"slug", "scheduledTime", "recurrences", "updateType", "additionalData", "status"});
    // One schema documents both computed names, which the model's own fields cannot describe.
    const json name_schema = {{"type", "string"}, {"maxLength", 150}, {"minLength", 0}};
    s->computed(
        "updateTypeName",
        [](const ScheduledAction& a, const rest::SerializerContext& ctx) {
            return related_name<schedule::UpdateType>(ctx, "updateType", a.updateType_id);
        },
        name_schema);
    s->computed(
        "statusName",
        [](const ScheduledAction& a, const rest::SerializerContext& ctx) {
            return related_name<schedule::ActionStatus>(ctx, "status", a.status_id);
        },
        name_schema);
    // Puts each computed name directly after the id it belongs to.
    s->order({"slug", "scheduledTime", "recurrences", "updateType", "updateTypeName",
              "additionalData", "status", "statusName"});
    return s;
}

framework::scope::ScopeFn visible_scheduled_actions() {
    return [](const http::Request& request, db::QueryCore rows) {
        auto user = organization::current_user(request, rows.database());
        // Without a user the condition is an id in an empty list, which matches no row. Leaving
        // the condition out instead would show an anonymous request everything.
        rows.add(user ? schedule::visible_scheduled_actions_condition(*user, rows.database())
                      : db::Q("id__in", std::vector<db::Value>{}));
        return rows;
    };
}

BaseScheduledActionViewSet::BaseScheduledActionViewSet(std::string name)
    : rest::DynamicFieldsReadOnlyModelViewSet<ScheduledAction>(std::move(name)) {
    serializer = BaseScheduledActionSerializer();
    set_queryset([](http::Request&) {
        // These are the two paths the serializer's computed names look up. A path missing here
        // would cost a further query for each listed action. The user's visibility is not part of
        // this query; it comes from the declared row scope.
        return db::objects<ScheduledAction>().live().select_related({"updateType", "status"});
    });
    filter_options = ScheduledActionFilter();
    ordering_fields = {"slug", "scheduledTime", "updateType"};
    search_fields = {"slug", "additionalData"};
    permissions = {rest::IsAuthenticated()};
    lookup_field = "slug";
    lookup_converter = "slug";
    description = "Scheduled actions visible to the user.";
    // Added in the base, so derived viewsets offer "types" as well.
    add_actions({scheduled_action_types()});
}

ScheduledActionViewSet::ScheduledActionViewSet()
    : BaseScheduledActionViewSet("ScheduledActionViewSet") {
    actions.insert(rest::Action::Destroy);
    // The assignment replaces the base's permission list and does not extend it. The "types"
    // action keeps the permission it carries itself.
    permissions = {rest::IsAdminRequiredForWrite()};
    on_destroy([](ScheduledAction& action, http::Request& request) {
        // The type alone picks the branch: a type in either list is removed for good and needs the
        // root administrator, any other is marked as removed.
        const bool system_work = in(schedule::KTR_UPDATE_TYPE_IDS, action.updateType_id) ||
                                 in(schedule::BACKUP_UPDATE_TYPE_IDS, action.updateType_id);
        if (!system_work) {
            // The action alone: its child row keeps its state.
            action.removalDate = db::now();
            // Only removalDate is written, so a change made to another column in the meantime is
            // not overwritten with the values loaded earlier.
            db::save(action, {.update_fields = {"removalDate"}});
            return;
        }
        // This check comes on top of the viewset's permission and before the deletion, so a
        // refused request leaves the action and its child rows untouched.
        auto user = organization::current_user(request);
        if (!user || !organization::is_root_admin(*user))
            throw rest::ApiError(403, json{{"details", ROOT_ADMIN_DELETE_TEXT}});
        // For good, with every child row (the child keys cascade).
        db::delete_records(ScheduledAction::meta(), {action.id}, db::Database::get());
    });
}

rest::ViewSetAction scheduled_action_types() {
    rest::ViewSetAction types;
    types.path = "types";
    // The action works on the collection and needs no slug.
    types.detail = false;
    types.permissions = {rest::IsAuthenticated()};
    auto ser = UpdateTypeSerializer();
    // The handler captures the shared pointer by value, which keeps the serializer alive after
    // this function has returned.
    types.methods["GET"] = [ser](http::Request& r, const std::string&) {
        rest::ApiPagination pages;
        const long long limit = pages.limit(r.GET), offset = pages.offset(r.GET);
        // A fixed order by id keeps pages consistent: without one, a row could show up on two
        // pages or on none.
        auto all = db::objects<schedule::UpdateType>().order_by({"id"});
        const long long count = all.count();
        // The count above is the full total, while the slice is the page alone: limit 20 with
        // offset 40 reads positions 40 up to, but not including, 60.
        json rows = rest::fields_of(r, ser).data(all.slice(offset, offset + limit).all());
        return http::Response::json(pages.page(r, count, limit, offset, rows));
    };
    types.docs["GET"] = {.summary = "The action types of scheduled actions",
                         .response_schema = "ScheduleTypeSwagger",
                         .parameters = {{{"name", "fields"},
                                         {"in", "query"},
                                         {"required", false},
                                         {"schema", {{"type", "string"}}}}}};
    return types;
}

void register_scheduled_action_endpoint(rest::ApiRouter& router, const std::string& prefix,
                                        std::shared_ptr<const rest::ViewSet> viewset,
                                        const std::string& basename) {
    // The name has to equal the response_schema given in the documentation of the "types" action,
    // which refers to it by this text.
    router.add_schema("ScheduleTypeSwagger", api::ScheduleTypeSwagger());
    router.register_viewset(prefix, std::move(viewset), basename);
}

}  // namespace kestrane::scheduling
