/*
 * Connects the directory models to their REST resources and decides who reaches which rows,
 * through which serializer and with which filters. declare_scopes states the row visibility of the
 * four models, and register_api builds one viewset for each on a shared router section. For the
 * domain resource, root_admin drives both DomainPermission and the choice of serializer, so the
 * right to write and the fields shown follow the same test. Association writes run through
 * check_association and a uniqueness query before they are saved.
 */
#include "domain/api.hpp"

#include "domain/models.hpp"
#include "domain/serializers.hpp"
#include "framework/rest/filters.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "organization/api_bases.hpp"

namespace kestrane::domain {

namespace scope = framework::scope;
namespace rest = framework::rest;
namespace http = framework::http;
using db::Q;
using db::Value;
using rest::json;

namespace {

// A request without a user yields false here instead of a null access. The root flag alone is not
// enough: a deactivated account that still carries it is treated like any other caller.
bool root_admin(const http::Request& r) {
    return r.user && r.user->is_active && r.user->is_root_admin;
}

rest::FilterOptions DomainFilter() {
    // The bind password is no filter.
    return rest::make_filter_options(Domain::meta(), {"hostname",
                                                      "domainName",
                                                      "username",
                                                      "port",
                                                      "security",
                                                      "additionalData",
                                                      "lastRefresh",
                                                      "lastRefreshDuration",
                                                      "manualRefresh",
                                                      "userSearchBase",
                                                      "userSearchFilter",
                                                      "usernameAttribute",
                                                      "groupSearchBase",
                                                      "groupSearchFilter",
                                                      "userAttributeFirstName",
                                                      "userAttributeLastName",
                                                      "userAttributeEmail",
                                                      "schema",
                                                      "minutesBetweenQueries",
                                                      "errorMessage",
                                                      "servicePrincipalName",
                                                      "setServicePrincipalName"});
}

rest::FilterOptions DomainAssociationFilter() {
    return rest::make_filter_options(DomainGroupEnterpriseGroup::meta(),
                                     {"group", "domaingroup", "isAdmin", "is_active"});
}

rest::FilterOptions DomainUserFilter() {
    return rest::make_filter_options(
        DomainUser::meta(), {"domain", "username", "firstName", "lastName", "uuid", "email",
                             "distinguishedName", "lastModified"});
}

rest::FilterOptions DomainGroupFilter() {
    // The field filters take no reverse relation, so "groups" (the associated enterprise
    // groups) is not offered here.
    return rest::make_filter_options(DomainGroup::meta(),
                                     {"distinguishedName", "domain", "name", "deleted", "uuid"});
}

// The association checks of the organization's association base, over a directory association.
void check_association(DomainGroupEnterpriseGroup& row, http::Request& request,
                       const utils::Logger& logger) {
    // The organization's check works on its own model, so the four values it needs are copied into
    // a temporary one. Only isAdmin is copied back, so a change the check made to another field of
    // the copy would be lost.
    organization::GroupAssociationModel a;
    a.group_id = row.group_id;
    a.isAdmin = row.isAdmin;
    a.userRole_id = row.userRole_id;
    a.is_active = row.is_active;
    // An exception from the check leaves row as it was, because the copy back comes after it.
    organization::check_group_association(a, request, logger);
    row.isAdmin = a.isAdmin;
}

}  // namespace

rest::PermissionPtr DomainPermission() {
    // Built on the first call and shared from then on; the lambda captures nothing, so one object
    // can serve every request.
    static auto p = rest::make_permission([](const rest::PermissionContext& c) {
        // The method is compared with the exact text "GET"; a request with another method passes
        // only for an active root administrator.
        return root_admin(c.request) || c.request.method == "GET";
    });
    return p;
}

void declare_scopes() {
    // Anyone may read the public fields of the live record (the desktop client does before it
    // logs in); the serializer decides what a request sees of it.
    scope::declare(Domain::meta(), [](const http::Request&, db::QueryCore rows) {
        // Applies to every caller, root administrators included, since the request is not looked
        // at: a record with a removal date is outside the scope.
        rows.add(Q("removalDate__isnull", Value(true)));
        return rows;
    });
    // No row filter applies to this model or the two below, so the permissions set in register_api
    // are what keeps their rows from other callers. Loosening one of those permissions exposes the
    // whole table.
    scope::declare_unscoped(DomainGroupEnterpriseGroup::meta(),
                            "directory associations are served to root administrators only");
    scope::declare_unscoped(DomainGroup::meta(),
                            "the directory's groups belong to no enterprise group; served to "
                            "administrators only");
    scope::declare_unscoped(DomainUser::meta(),
                            "the directory's users belong to no enterprise group; served to "
                            "administrators only");
}

void register_api(rest::ApiRouter& router, utils::Logger logger) {
    // Has to happen before the association hook below copies the logger into its closure;
    // otherwise the hook would keep the null one.
    if (!logger) logger = utils::LOGGER_FACTORY().get_logger("api");
    rest::ApiSection api(router, "");

    auto domains = api.add<rest::DynamicFieldsModelViewSet<Domain>>("domain", "DomainViewSet");
    const auto pub = DomainSerializer();
    const auto full = AuthenticatedDomainSerializer();
    const auto edit = UpdateDomainSerializer();
    domains->serializer = full;
    domains->edit_serializer = edit;
    // The serializers are captured by value, so the closure keeps them alive after this function
    // returns. A GET without a login gets pub, a root administrator's GET gets full, and the same
    // administrator's PATCH gets edit.
    domains->serializer_for =
        [pub, full, edit](const http::Request& r) -> std::shared_ptr<const rest::ModelSerializer> {
        if (!root_admin(r)) return pub;
        return r.method == "PUT" || r.method == "PATCH" ? edit : full;
    };
    domains->permissions = {DomainPermission()};
    domains->removed_rows = rest::RemovedRows::Live;
    domains->filter_options = DomainFilter();
    domains->ordering = {"id"};
    // The password is read from the request body because it needs set_clearpassword instead of a
    // plain field assignment. A missing, non-string or empty value keeps the stored one:
    // {"password": ""} changes nothing, {"password": "abc"} replaces it. The hook does the saving
    // itself, once, after the password is in place.
    domains->on_update([](Domain& d, http::Request& request) {
        const json body = rest::request_data(request);
        auto pw = body.is_object() ? body.find("password") : body.end();
        if (pw != body.end() && pw->is_string() && !pw->get<std::string>().empty())
            d.set_clearpassword(pw->get<std::string>());
        db::save(d);
    });

    auto associations = api.add<rest::DynamicFieldsModelViewSet<DomainGroupEnterpriseGroup>>(
        "domain/association", "DomainAssociationViewSet");
    associations->serializer = DomainAssociationSerializer();
    associations->permissions = {rest::IsRootAdmin()};
    associations->filter_options = DomainAssociationFilter();
    associations->ordering = {"id"};
    // Serves both create and update. The row's own id is left out of the query, so an update of
    // row 7 that keeps its pair does not collide with itself, while another row holding that pair
    // is refused. The query gives the caller a readable error; the table's unique pair remains the
    // guarantee.
    auto store = [logger](DomainGroupEnterpriseGroup& row, http::Request& request) {
        check_association(row, request, logger);
        // One association per directory group and enterprise group (a unique pair in the
        // table): refused as the field checks refuse, not as a failing write.
        if (db::objects<DomainGroupEnterpriseGroup>()
                .filter("group", Value(row.group_id))
                .filter("domaingroup", Value(row.domaingroup_id))
                .filter(~Q("id", Value(row.id)))
                .exists())
            throw rest::ValidationError(rest::ErrorMap{
                {"non_field_errors", {"The fields group, domaingroup must make a unique set."}}});
        // Comes last, so a row refused by either check is not written, and the isAdmin value
        // settled by check_association is the one stored.
        db::save(row);
    };
    associations->on_create(store);
    associations->on_update(store);

    // Groups and users use the read-only viewset, so unlike the two resources above they register
    // no write hooks.
    auto groups = api.add<rest::DynamicFieldsReadOnlyModelViewSet<DomainGroup>>(
        "domain/group", "DomainGroupViewSet");
    groups->serializer = DomainGroupSerializer();
    groups->permissions = {rest::IsAdminRequiredForReadWrite()};
    groups->filter_options = DomainGroupFilter();
    groups->ordering = {"id"};

    auto users = api.add<rest::DynamicFieldsReadOnlyModelViewSet<DomainUser>>("domain/user",
                                                                              "DomainUserViewSet");
    users->serializer = DomainUserSerializer();
    users->permissions = {rest::IsAdminRequiredForReadWrite()};
    users->filter_options = DomainUserFilter();
    users->ordering = {"id"};
}

}  // namespace kestrane::domain
