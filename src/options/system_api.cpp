/*
 * Builds the serializers, row scopes and viewsets of the banner tables and of this system's
 * scheduled updates, and hands them to the router. The scopes narrow a query per request, so a
 * reader without rights gets an empty result from them, while forbidden writes end in an error
 * answer. The functions registered here run later, on request threads, so whatever they capture
 * has to live as long as the viewsets. The scheduled-update viewset carries its own scope and
 * queryset, and its serializer prefers rows loaded with the list to a query per action.
 */
#include "options/system_api.hpp"

#include <algorithm>

#include "framework/scope/scope.hpp"
#include "options/banners.hpp"
#include "options/scheduling.hpp"
#include "organization/middleware.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "scheduling/api.hpp"
#include "versioning/models.hpp"

namespace kestrane::options {

namespace rest = framework::rest;
namespace http = framework::http;
namespace scope = framework::scope;
using rest::json;
using schedule::ScheduledAction;

namespace {

// A membership filter over an empty list matches no row, so adding it empties a query that can
// still be counted, ordered and paged. The key's name comes from the query's own table, which lets
// one helper serve every model.
db::Q no_rows(const db::QueryCore& rows) {
    return db::Q(rows.meta().pk().name + "__in", std::vector<db::Value>{});
}

// Every signed-in user reads every banner row; an anonymous request none.
scope::ScopeFn signed_in_users() {
    return [](const http::Request& request, db::QueryCore rows) {
        if (!request.user) rows.add(no_rows(rows));
        return rows;
    };
}

// Being signed in is not enough: the group is read from the user's row in `d`. A request whose
// user has no such row counts as outside the root group.
bool in_root_group(const http::Request& request, db::Database& d) {
    if (!request.user) return false;
    auto user = organization::current_user(request, d);
    return user && user->group_id == organization::ROOT_GROUP_ID;
}

// Self-update rows, and the system's own scheduled updates, belong to the root group.
scope::ScopeFn root_group_users() {
    // The user is looked up in the database the narrowed query runs on, not in the default one.
    return [](const http::Request& request, db::QueryCore rows) {
        if (!in_root_group(request, rows.database())) rows.add(no_rows(rows));
        return rows;
    };
}

bool fixed(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

rest::ApiError method_not_allowed(const http::Request& request) {
    return rest::ApiError::detail(405, "Method \"" + request.method + "\" not allowed.");
}

// The write protection of the banner tables: a change or a deletion of a fixed row answers 405
// before anything is read of the body's values.
template <class T>
void protect_fixed_rows(rest::TypedViewSet<T>& view, const std::vector<std::int64_t>& ids) {
    // The hook keeps a reference to `ids`, not a copy, so the list passed in must outlive the
    // view.
    view.before_update = [&ids](http::Request& request) {
        auto key = request.params.find("slug");
        if (key == request.params.end()) return;
        // A slug that matches no row passes this hook, as does a request without a slug; only a
        // row found among the fixed ids is refused.
        auto row = db::objects<T>().filter("slug", db::Value(key->second)).first();
        if (row && fixed(ids, row->id)) throw method_not_allowed(request);
    };
}

// Sets the field and the route converter together, since the address pattern and the column
// searched must agree on what a slug is.
template <class T>
void slug_lookup(rest::TypedViewSet<T>& view) {
    view.lookup_field = "slug";
    view.lookup_converter = "slug";
}

}  // namespace

std::shared_ptr<rest::ModelSerializer> BannerSerializer() {
    auto s = std::make_shared<rest::SerializerOf<BannerNotification>>("BannerSerializer");
    s->fields({"slug", "priority", "data", "type", "url", "urlName", "created"});
    s->read_only({"slug"});
    // Both are links to other rows, exchanged as slugs, so a client never handles their numeric
    // ids.
    s->slug_related("priority").slug_related("type");
    return s;
}

std::shared_ptr<rest::ModelSerializer> BannerPrioritySerializer() {
    auto s = std::make_shared<rest::SerializerOf<BannerNotificationPriority>>(
        "BannerPrioritySerializer");
    s->fields({"slug", "name", "priority", "created"});
    s->read_only({"slug"});
    return s;
}

// No field is marked read-only, because the viewset using this serializer takes no writes.
std::shared_ptr<rest::ModelSerializer> BannerTypeSerializer() {
    auto s = std::make_shared<rest::SerializerOf<BannerNotificationType>>("BannerTypeSerializer");
    s->fields({"slug", "name", "created"});
    return s;
}

std::shared_ptr<rest::ModelSerializer> SystemScheduledActionSerializer() {
    auto s =
        std::make_shared<rest::SerializerOf<ScheduledAction>>("SystemScheduledActionSerializer");
    s->fields({"slug", "scheduledTime", "updateType", "additionalData", "status"});
    const json name_schema = {{"type", "string"}, {"maxLength", 150}, {"minLength", 0}};
    // The names of the type and status rows the list loaded with the actions.
    s->related<schedule::UpdateType>(
        "updateTypeName", "updateType",
        [](const ScheduledAction& a) { return std::optional<std::int64_t>(a.updateType_id); },
        [](const schedule::UpdateType& t) { return json(t.name); }, name_schema);
    s->related<schedule::ActionStatus>(
        "statusName", "status",
        [](const ScheduledAction& a) { return std::optional<std::int64_t>(a.status_id); },
        [](const schedule::ActionStatus& t) { return json(t.name); }, name_schema);
    // The version is two steps away: action to self-update, then self-update to version row. With
    // self-updates 3 and 5 on one action, the query below picks 3, the lowest id.
    s->computed(
        "version",
        [](const ScheduledAction& a, const rest::SerializerContext& ctx) -> json {
            // Null when no rows were loaded ahead, which is different from an empty list: null
            // leads to a query, empty means the action has no self-update.
            const std::vector<std::shared_ptr<void>>* updates =
                ctx.related ? ctx.related->many("scheduledselfupdate", a.id) : nullptr;
            std::optional<std::int64_t> version;
            if (updates) {
                if (updates->empty()) return nullptr;
                // The loaded rows are untyped pointers. The cast holds only while the
                // "scheduledselfupdate" relation named below delivers ScheduledSelfUpdate rows.
                version =
                    static_cast<const ScheduledSelfUpdate*>(updates->front().get())->version_id;
            } else {
                auto first = db::objects<ScheduledSelfUpdate>()
                                 .filter("scheduledAction", db::Value(a.id))
                                 .order_by({"id"})
                                 .first();
                if (!first) return nullptr;
                version = first->version_id;
            }
            auto row = rest::related_one<versioning::ProductVersion>(
                ctx, "scheduledselfupdate__version", *version);
            // A version row that is not found gives null as well, rather than failing the whole
            // list.
            return row ? json(row->name) : json(nullptr);
        },
        {}, {"scheduledselfupdate", "scheduledselfupdate__version"},
        {{"type", "string"}, {"nullable", true}});
    // Places each name directly behind its key, which the order of the declarations above would
    // not do.
    s->order({"slug", "scheduledTime", "updateType", "updateTypeName", "additionalData", "status",
              "statusName", "version"});
    return s;
}

void declare_scopes() {
    register_models();
    for (const db::ModelMeta* m : {&BannerNotification::meta(), &BannerNotificationPriority::meta(),
                                   &BannerNotificationType::meta()})
        scope::declare(*m, signed_in_users());
    // This covers the self-update rows only; the actions behind them get the same rule on their
    // viewset in register_api.
    scope::declare(ScheduledSelfUpdate::meta(), root_group_users());
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection banners(router, "bannernotifications/", {rest::RootAdminRequiredForWrite()});

    // Before the banners' record address, which would take these names for a slug.
    auto priorities = banners.add<rest::DynamicFieldsModelViewSet<BannerNotificationPriority>>(
        "priorities", "NotificationPriorityViewSet");
    priorities->serializer = BannerPrioritySerializer();
    slug_lookup(*priorities);
    priorities->filter_options = rest::make_filter_options(BannerNotificationPriority::meta(),
                                                           {"slug", "created", "name", "priority"});
    protect_fixed_rows(*priorities, STATIC_BANNER_PRIORITY_IDS());
    // This handler removes the row itself, as its last step, so a throw from either check leaves
    // the priority in place. A fixed row answers 405 even if banners use it, because that check
    // comes first.
    priorities->on_destroy([](BannerNotificationPriority& p, http::Request& request) {
        if (fixed(STATIC_BANNER_PRIORITY_IDS(), p.id)) throw method_not_allowed(request);
        if (db::objects<BannerNotification>().filter("priority", db::Value(p.id)).exists())
            throw rest::ApiError(400, json{{"Validation Error", PRIORITY_IN_USE_TEXT}});
        db::QueryCore one(BannerNotificationPriority::meta(), db::Database::get());
        one.add(db::Q("id", db::Value(p.id)));
        one.remove(false);
    });

    auto types = banners.add<rest::DynamicFieldsReadOnlyModelViewSet<BannerNotificationType>>(
        "types", "NotificationTypeViewSet");
    types->serializer = BannerTypeSerializer();
    // Replaces the section's write rule: with no writes to guard, being signed in is the whole
    // condition.
    types->permissions = {rest::IsAuthenticated()};
    slug_lookup(*types);
    types->filter_options =
        rest::make_filter_options(BannerNotificationType::meta(), {"slug", "created", "name"});

    rest::ApiSection top(router, "", {rest::RootAdminRequiredForWrite()});
    auto notes = top.add<rest::DynamicFieldsModelViewSet<BannerNotification>>(
        "bannernotifications", "NotificationViewSet");
    notes->serializer = BannerSerializer();
    slug_lookup(*notes);
    notes->filter_options = rest::make_filter_options(
        BannerNotification::meta(), {"priority", "data", "type", "created", "slug"});

    // This system's own scheduled updates: the self-update actions, live ones or all of them.
    auto schedules =
        std::make_shared<scheduling::BaseScheduledActionViewSet>("APISystemScheduledActionViewSet");
    schedules->serializer = SystemScheduledActionSerializer();
    schedules->set_queryset([](http::Request& request) {
        // Lower-cased before the comparison, so "True" and "TRUE" work too. A missing or different
        // value leaves the live actions only.
        std::string completed = request.GET.get_or("completed", "");
        std::transform(completed.begin(), completed.end(), completed.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The type filter applies in both cases, so "completed" can never bring in actions of
        // other kinds.
        auto rows = db::objects<ScheduledAction>().filter(
            "updateType__in", std::vector<db::Value>(schedule::KTR_UPDATE_TYPE_IDS.begin(),
                                                     schedule::KTR_UPDATE_TYPE_IDS.end()));
        if (completed != "true") rows = rows.live();
        return rows.select_related({"updateType", "status"});
    });
    // Removed actions are listed too, which the scheduled actions' own scope leaves out; the
    // rule here is the self-updates': users of the root group see them all, others none.
    schedules->scope = root_group_users();
    schedules->search_fields = {"slug", "updateType__name", "additionalData"};
    schedules->description = "This system's scheduled updates.";
    // Must run before add_actions below, or it would drop the "types" action again.
    schedules->extra_actions.clear();
    rest::ViewSetAction types_action = scheduling::scheduled_action_types();
    auto type_serializer = scheduling::UpdateTypeSerializer();
    // Only the GET handler is replaced. It holds the serializer by shared pointer, which keeps it
    // alive after this function returns.
    types_action.methods["GET"] = [type_serializer](http::Request& r, const std::string&) {
        rest::ApiPagination pages;
        const long long limit = pages.limit(r.GET), offset = pages.offset(r.GET);
        auto all =
            db::objects<schedule::UpdateType>()
                .filter("id__in", std::vector<db::Value>(schedule::KTR_UPDATE_TYPE_IDS.begin(),
                                                         schedule::KTR_UPDATE_TYPE_IDS.end()))
                .order_by({"id"});
        // Counted before slicing, so the page reports the full total. With limit 25 and offset 50
        // the slice below runs from 50 up to 75.
        const long long count = all.count();
        json rows =
            rest::fields_of(r, type_serializer).data(all.slice(offset, offset + limit).all());
        return http::Response::json(pages.page(r, count, limit, offset, rows));
    };
    types_action.docs["GET"].summary = "The action types of this system's scheduled updates";
    schedules->add_actions({std::move(types_action)});
    scheduling::register_scheduled_action_endpoint(router, "system/schedules", schedules,
                                                   "system-schedules");
}

}  // namespace kestrane::options
