// The role editor's resources. The role's own columns go through the serializer and the
// framework's write path (one transaction per write); the record rules below add what that
// path does not know: the API's priority texts, the refusal of a role marked not editable, the
// duplicate-name and move checks, and the custom permissions written with the role.
#include "userroles/api.hpp"

#include "framework/policy/record_rules.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/models.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"
#include "userroles/permissions.hpp"

namespace kestrane::userroles {

namespace scope = framework::scope;
using db::Q;
using db::Value;
using framework::policy::RecordRules;
using framework::policy::Refusal;
using framework::policy::Verdict;
using organization::CustomPermission;
using organization::UserRole;
using rest::json;

namespace {

constexpr const char* kNotEditable = "This user role is not editable";

// The privilege switches in the order the role editor shows them; Rvw is shown apart, as
// "RestrictedViews".
const std::vector<std::string>& privilege_order() {
    static const std::vector<std::string> names = {
        "Live",           "LiveCameras", "LiveGroups",   "LiveMaps",      "LiveViews",
        "Tessmere",       "Ptz",         "TwoWayAudio",  "EventMonitor",  "LiveSaveImage",
        "LivePrintImage", "WebPanels",   "Search",       "SearchCameras", "SearchGroups",
        "SearchMaps",     "SearchViews", "SearchEvents", "SearchCases",   "SaveImage",
        "PrintImage",     "BurnDisc",    "Export",       "SmartSearch",   "SearchEventMetadata",
        "Users",          "Views",       "Cases",        "UserViews",     "VideoPush",
        "PtzPreset"};
    return names;
}

// Each given priority must lie in 1..10; the texts are the API's own (pages take a wider range).
void check_priorities(const json& body) {
    static const std::pair<const char*, const char*> priorities[] = {
        {"ptzPriority", "PTZ Priority must be between 1 and 10"},
        {"remoteClientPriority", "Remote Client Priority must be between 1 and 10"},
        {"twoWayAudioPriority", "Two-way Audio Priority must be between 1 and 10"}};
    if (!body.is_object()) return;
    rest::ErrorMap errors;
    for (const auto& [name, text] : priorities) {
        auto it = body.find(name);
        if (it == body.end() || it->is_null()) continue;
        std::optional<long long> v;
        if (it->is_number_integer()) {
            v = it->get<long long>();
        } else if (it->is_string()) {
            try {
                std::size_t used = 0;
                const std::string& s = it->get_ref<const std::string&>();
                long long n = std::stoll(s, &used);
                if (used == s.size()) v = n;
            } catch (const std::exception&) {
            }
        }
        if (v && (*v < 1 || *v > 10)) errors[name].push_back(text);
    }
    if (!errors.empty()) throw rest::ValidationError(std::move(errors));
}

using organization::acting_user;

// Whether the group lies in the part of the tree the acting user sees (the groups' declared
// scope); the write permissions admit no anonymous request (403).
bool group_visible(const http::Request& request, std::int64_t group) {
    acting_user(request);
    return scope::scoped(request, db::objects<organization::EnterpriseGroup>())
        .filter("id", Value(group))
        .exists();
}

// Whether every live member of the role lies in the subtree of `group` (the users that group
// sees): one statement.
bool members_seen_by(const UserRole& role, const organization::EnterpriseGroup& group) {
    auto subtree = db::objects<organization::EnterpriseGroup>()
                       .filter("tree_id", Value(std::int64_t{group.tree_id}))
                       .filter("lft__gte", Value(std::int64_t{group.lft}))
                       .filter("rght__lte", Value(std::int64_t{group.rght}))
                       .core();
    return !db::objects<organization::Membership>()
                .filter("userRole", Value(role.id))
                .filter("user__removalDate__isnull", Value(true))
                .filter(~Q("user__group__in", db::select_of(subtree)) |
                        Q("user__group__isnull", Value(true)))
                .exists();
}

// A switch of the body that the serializer cannot take by its own name (RestrictedViews is
// stored as Rvw) or by the field description (is_editable is not editable on the pages).
void read_switch(const json& body, const char* name, bool& target, bool required,
                 rest::ErrorMap& errors) {
    auto it = body.find(name);
    if (it == body.end()) {
        if (required) errors[name].push_back("This field is required.");
        return;
    }
    if (!it->is_boolean()) {
        errors[name].push_back("Must be a valid boolean.");
        return;
    }
    target = it->get<bool>();
}

std::shared_ptr<rest::ModelSerializer> ServerUserRoleSerializer() {
    auto s = std::make_shared<rest::SerializerOf<UserRole>>("ServerUserRoleSerializer");
    std::vector<std::string> names = {"id", "slug", "name", "group", "allowAll", "is_editable"};
    for (const auto& p : privilege_order()) names.push_back(p);
    const std::vector<std::string> priorities = {"ptzPriority", "remoteClientPriority",
                                                 "twoWayAudioPriority"};
    s->fields([&] {
        auto all = names;
        all.insert(all.end(), priorities.begin(), priorities.end());
        return all;
    }());
    s->read_only({"id", "slug"});
    s->computed(
        "RestrictedViews",
        [](const UserRole& role, const rest::SerializerContext&) -> json { return role.Rvw; },
        {{"type", "boolean"}});
    s->computed("permissions",
                [](const UserRole& role, const rest::SerializerContext& ctx) {
                    return custom_permissions_json(ctx, role);
                },
                {}, role_permission_relations(),
                {{"type", "array"}, {"items", {{"type", "object"}}}});
    // Read from the body by the validator below (stored as Rvw); a new or replaced role
    // states it.
    s->takes("RestrictedViews", true);
    // A role the API makes or replaces is a managed one: it names its group (a missing one is
    // refused like any other required field, rather than as a group outside the tree).
    s->required("group");
    // The role's save reads them from the body (see role_rules); an edit without them keeps
    // the stored ones.
    s->takes("permissions");
    auto order = names;
    order.push_back("RestrictedViews");
    order.insert(order.end(), priorities.begin(), priorities.end());
    order.push_back("permissions");
    s->order(order);
    s->validator([](UserRole& role, rest::ErrorMap& errors, const rest::SerializerContext& ctx) {
        if (!ctx.request) return;
        const json body = rest::request_data(*ctx.request);
        const std::string& m = ctx.request->method;
        read_switch(body, "RestrictedViews", role.Rvw, m == "POST" || m == "PUT", errors);
        read_switch(body, "is_editable", role.is_editable, false, errors);
    });
    return s;
}

RecordRules<UserRole> role_rules(utils::Logger logger) {
    RecordRules<UserRole> r;
    r.may_add = [logger](const http::Request& request) -> Verdict {
        const json body = rest::request_data(request);
        check_priorities(body);
        auto name = body.is_object() ? body.find("name") : body.end();
        if (body.is_object() && name != body.end() && name->is_string() &&
            db::nondeleted<UserRole>()
                .filter("group__isnull", Value(false))
                .filter("name", Value(name->get<std::string>()))
                .exists()) {
            const std::string text =
                "Duplicate user role called " + name->get<std::string>() + " exists";
            if (logger) logger->info("API - user role create: {}", text);
            throw rest::ApiError(400, json{{"name", text}});
        }
        return std::nullopt;
    };
    r.may_change = [logger](const http::Request& request, const UserRole& stored) -> Verdict {
        if (!stored.is_editable) {
            if (logger) logger->info("API - {} update: {}", stored.name, kNotEditable);
            throw rest::ApiError::detail(400, kNotEditable);
        }
        check_priorities(rest::request_data(request));
        return std::nullopt;
    };
    r.validate = [logger](const http::Request& request, const UserRole& role,
                          bool created) -> Verdict {
        if (!role.group_id || !group_visible(request, *role.group_id))
            return Refusal::invalid(organization::kOutsideGroup, "group");
        const json body = rest::request_data(request);
        if (created || !body.contains("group")) return std::nullopt;
        auto group = db::objects<organization::EnterpriseGroup>().get("id", Value(*role.group_id));
        if (!members_seen_by(role, group)) {
            const std::string text = "Cannot move user role to " + group.name +
                                     " due to attached users that are not visible in the new group";
            if (logger) logger->info("API - {} update: {}", role.name, text);
            throw rest::ApiError(400, json{{"group", text}});
        }
        return std::nullopt;
    };
    r.save = [logger](http::Request& request, UserRole& role, bool created) {
        const json body = rest::request_data(request);
        // Without "permissions" an edit leaves the stored ones alone: a change of the name
        // alone must not strip the role of its recorders.
        const bool given = body.contains("permissions");
        std::vector<PermissionElement> elements;
        if (given) elements = parse_permissions(body.at("permissions"));
        if (!created && given) drop_unknown_cameras(elements, logger);
        db::save(role);
        if (!created && given) delete_custom_permissions(role);
        create_custom_permissions(request, role, elements, created);
    };
    // A role of a group above the remover's is seen (it can be granted below) but not his to
    // remove.
    r.may_remove = [](const http::Request& request, const UserRole& role) -> Verdict {
        if (!role.group_id || !group_visible(request, *role.group_id))
            return Refusal::forbidden("You do not have permission to perform this action.");
        return std::nullopt;
    };
    r.remove = [](http::Request&, UserRole& role) { db::remove(role); };
    return r;
}

rest::FilterOptions UserRoleFilter() {
    auto options = rest::make_filter_options(
        UserRole::meta(), {"name", "allowAll", "group", "is_editable", "ptzPriority",
                           "twoWayAudioPriority", "remoteClientPriority"});
    for (auto& o : options)
        if (o.name == "name") o.lookups.push_back("contains");
    auto group_name = rest::make_filter_options(
        UserRole::meta(), {std::pair<std::string, std::string>{"group__name", "group__name"}});
    for (auto& o : group_name) {
        o.lookups = {"exact", "contains"};
        options.push_back(o);
    }
    return options;
}

// The managed roles (with a group) that the request sees. The request then carries what its
// user sees (as the visible-data middleware leaves it for a session): a user who logged in by
// Basic credentials is known only now, and the permissions of every role shown are narrowed by
// it.
db::QuerySet<UserRole> managed_roles(http::Request& request) {
    if (!organization::request_visible_data(request))
        if (auto u = organization::current_user(request))
            request.attributes["org_visible_data"] =
                std::make_shared<const organization::VisibleData>(std::move(*u));
    return db::QuerySet<UserRole>().filter("group__isnull", Value(false));
}

// A custom permission's recorder or role, named by slug in a write, among the live rows of its
// model the request sees.
std::int64_t row_by_slug(const http::Request& request, const db::ModelMeta& meta, const json& body,
                         const char* field, bool managed) {
    auto it = body.find(field);
    if (it == body.end() || !it->is_string())
        throw rest::ValidationError(rest::ErrorMap{{field, {"This field is required."}}});
    db::QueryCore q = scope::apply(request, db::QueryCore(meta, db::Database::get()));
    q.add(Q("removalDate__isnull", Value(true)));
    if (managed) q.add(Q("group__isnull", Value(false)));
    q.add(Q("slug", Value(it->get<std::string>())));
    auto ids = q.ids();
    if (ids.empty())
        throw rest::ValidationError(rest::ErrorMap{
            {field, {"Object with slug=" + it->get<std::string>() + " does not exist."}}});
    return ids.front();
}

std::shared_ptr<rest::ModelSerializer> CustomPermissionSerializer() {
    auto s = std::make_shared<rest::SerializerOf<CustomPermission>>("CustomPermissionSerializer");
    s->fields({"slug", "audioInput", "camera", "serialPort", "softTrigger"});
    s->read_only({"slug"});
    // The recorder's and the role's slugs, read with the rows shown.
    s->related<server::Server>("server", "server", &CustomPermission::server_id,
                               &server::Server::slug);
    s->related<UserRole>("userRole", "userRole", &CustomPermission::userRole_id, &UserRole::slug);
    for (std::size_t k = 0; k < kDeviceKinds; ++k)
        s->computed(grants_name(k),
                    [k](const CustomPermission& p, const rest::SerializerContext& ctx) {
                        return grants_json(ctx, p, k);
                    },
                    {}, grant_relations(k), {{"type", "array"}, {"items", {{"type", "object"}}}});
    s->order({"slug", "server", "userRole", "audioInput", "camera", "serialPort", "softTrigger",
              "audioInputPermission", "cameraPermission", "serialPortPermission",
              "softTriggerPermission"});
    return s;
}

// Whether the role lies in a group of the writer's own part of the tree: the roles of the
// groups above it are seen, not written.
bool role_writable(const http::Request& request, std::int64_t role_id) {
    auto group = db::objects<UserRole>().filter("id", Value(role_id)).values({"group"});
    return !group.empty() && !db::is_null(group[0][0].second) &&
           group_visible(request, db::value_to_int(group[0][0].second));
}

RecordRules<CustomPermission> permission_rules() {
    RecordRules<CustomPermission> r;
    auto stored_role = [](const http::Request& request, const CustomPermission& p) -> Verdict {
        if (!role_writable(request, p.userRole_id))
            return Refusal::forbidden("You do not have permission to perform this action.");
        return std::nullopt;
    };
    r.may_change = stored_role;
    r.may_remove = stored_role;
    r.save = [](http::Request& request, CustomPermission& p, bool created) {
        const json body = rest::request_data(request);
        if (created || body.contains("server"))
            p.server_id = row_by_slug(request, server::Server::meta(), body, "server", false);
        if (created || body.contains("userRole")) {
            p.userRole_id = row_by_slug(request, UserRole::meta(), body, "userRole", true);
            if (!role_writable(request, p.userRole_id))
                throw rest::ValidationError(
                    rest::ErrorMap{{"userRole", {organization::kOutsideGroup}}});
        }
        if (created && p.slug.empty()) p.slug = db::get_slug();
        db::save(p);
    };
    r.remove = [](http::Request&, CustomPermission& p) {
        db::objects<CustomPermission>().filter("id", Value(p.id)).remove(true);
    };
    return r;
}

}  // namespace

void declare_scopes() {
    scope::declare(CustomPermission::meta(), [](const http::Request& request, db::QueryCore rows) {
        db::QueryCore roles =
            scope::apply(request, db::QueryCore(UserRole::meta(), rows.database()));
        rows.add(Q("userRole__in", db::select_of(roles)));
        return organization::visible_rows()(request, std::move(rows));
    });
}

void register_api(rest::ApiRouter& router, utils::Logger logger) {
    if (!logger) logger = utils::LOGGER_FACTORY().get_logger("api");
    // Reading needs a login, changing an administrator.
    rest::ApiSection api(router, "", {rest::IsAdminRequiredForWrite()});

    auto roles =
        api.add<rest::DynamicFieldsModelViewSet<UserRole>>("userroles", "ServerUserRoleViewSet");
    roles->serializer = ServerUserRoleSerializer();
    roles->set_queryset(managed_roles);
    roles->removed_rows = rest::RemovedRows::Live;
    roles->lookup_field = "slug";
    roles->lookup_converter = "str";
    roles->filter_options = UserRoleFilter();
    roles->ordering_fields = {"name",
                              "group",
                              "is_editable",
                              "ptzPriority",
                              "remoteClientPriority",
                              "twoWayAudioPriority"};
    roles->search_fields = {"name",        "group__name",          "is_editable",
                            "ptzPriority", "remoteClientPriority", "twoWayAudioPriority"};
    roles->follow(role_rules(logger));

    auto privileges = api.add<rest::DynamicFieldsListCreateUpdateModelViewSet<UserRole>>(
        "privileges", "ServerPrivilegeViewSet");
    auto& ps = privileges->serialize("ServerPrivilegeSerializer");
    ps.read_only({"id", "slug", "removalDate"});
    privileges->set_queryset(managed_roles);
    privileges->lookup_field = "id";
    privileges->ordering_fields = {"name", "group"};
    privileges->search_fields = {"name"};
    {
        RecordRules<UserRole> r;
        r.may_add = [](const http::Request& request) -> Verdict {
            check_priorities(rest::request_data(request));
            return std::nullopt;
        };
        r.may_change = [](const http::Request& request, const UserRole&) -> Verdict {
            check_priorities(rest::request_data(request));
            return std::nullopt;
        };
        r.validate = [](const http::Request& request, const UserRole& role, bool) -> Verdict {
            if (!role.group_id || !group_visible(request, *role.group_id))
                return Refusal::invalid(organization::kOutsideGroup, "group");
            return std::nullopt;
        };
        privileges->follow(r);
    }

    auto permissions = api.add<rest::DynamicFieldsModelViewSet<CustomPermission>>(
        "permissions", "CustomPermissionsViewSet");
    permissions->serializer = CustomPermissionSerializer();
    permissions->set_queryset([](http::Request&) {
        return db::QuerySet<CustomPermission>()
            .filter("userRole__removalDate__isnull", Value(true))
            .filter("server__removalDate__isnull", Value(true));
    });
    permissions->lookup_field = "slug";
    permissions->lookup_converter = "str";
    permissions->ordering = {"id"};
    permissions->follow(permission_rules());
}

}  // namespace kestrane::userroles
