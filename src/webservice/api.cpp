#include "webservice/api.hpp"

#include "framework/policy/record_rules.hpp"
#include "webservice/models.hpp"
#include "webservice/serializers.hpp"

namespace kestrane::webservice {

namespace rest = framework::rest;
namespace http = framework::http;
using framework::policy::Refusal;
using framework::policy::Verdict;

namespace {

// The member `name` of a change's body when it holds a non-empty text.
std::optional<std::string> given_text(const rest::json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Whether the body gives `name` a value other than nothing or the empty text.
bool gives_value(const rest::json& body, const char* name) {
    if (!body.is_object()) return false;
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return false;
    return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

bool has_text(const std::optional<std::string>& v) {
    return v && !v->empty();
}

framework::policy::RecordRules<Webservice> change_rules() {
    framework::policy::RecordRules<Webservice> r;
    // Remote administration needs both values: one alone would leave a gateway that the
    // health pass can neither administer nor tell apart from a refused login.
    r.may_change = [](const http::Request& request, const Webservice& stored) -> Verdict {
        if (has_text(stored.adminPassword) && has_text(stored.adminUsername)) return std::nullopt;
        const rest::json body = rest::request_data(request);
        if (gives_value(body, "adminUsername") != gives_value(body, "adminPassword"))
            return Refusal::invalid(BOTH_ADMIN_CREDENTIALS_TEXT);
        return std::nullopt;
    };
    // `row` holds the accepted values of the body, with the passwords as given: the stored
    // row decides what a missing or empty password and a changed address mean.
    r.save = [](http::Request& request, Webservice& row, bool) {
        const rest::json body = rest::request_data(request);
        const Webservice stored = db::QuerySet<Webservice>().get("id", db::Value(row.id));
        const auto password = given_text(body, "password");
        const auto admin_password = given_text(body, "adminPassword");
        Webservice next = row;
        next.password = stored.password;
        next.adminPassword = stored.adminPassword;
        next.address = stored.address;
        next.webserviceStatus_id = stored.webserviceStatus_id;
        apply_address_change(next, row.address, admin_password.has_value());
        if (password) next.set_clearpassword(*password);
        if (admin_password) next.set_clearadminpassword(*admin_password);
        db::save(next);
        row = std::move(next);
    };
    return r;
}

// The list's filter set: each field with the lookups of its type.
rest::FilterOptions WebserviceFilter() {
    return rest::make_filter_options(Webservice::meta(), {"address", "productVersions", "username",
                                                          "adminUsername", "webserviceStatus"});
}

}  // namespace

void register_api(rest::ApiRouter& router) {
    // Reading needs a login, changing an administrator.
    rest::ApiSection api(router, "webservices/", {rest::IsAdminRequiredForWrite()});

    // Before the gateways' record address, which would take "statuses" for a slug.
    auto statuses = api.add<rest::DynamicFieldsReadOnlyModelViewSet<WebserviceStatus>>(
        "statuses", "WebserviceStatusViewSet");
    statuses->actions = {rest::Action::List};
    statuses->serializer = WebserviceStatusSerializer();
    statuses->ordering = {"id"};

    // Gateways are made by the recorder pages: no create here, and no delete.
    auto gateways = api.add<rest::DynamicFieldsListCreateUpdateModelViewSet<Webservice>>(
        "", "WebserviceViewSet");
    gateways->actions.erase(rest::Action::Create);
    gateways->lookup_field = "slug";
    gateways->lookup_converter = "str";
    // Bodies are read with the change form; every answer shows the output form.
    gateways->serializer = WebserviceUpdateSerializer();
    gateways->serializer_for = [](const http::Request&) { return WebserviceSerializer(); };
    gateways->filter_options = WebserviceFilter();
    // Not by "productVersions": a gateway with several versions would be listed once per version.
    gateways->ordering_fields = {"slug", "username", "address", "webserviceStatus",
                                 "additionalData"};
    gateways->ordering = {"id"};
    gateways->follow(change_rules());
    gateways->on_not_found = [](const http::Request&, rest::Action action,
                                const std::string& slug) {
        if (action == rest::Action::Update || action == rest::Action::PartialUpdate)
            throw rest::ApiError(
                404, rest::json::array(
                         {"detail: web service matching this slug (" + slug + ") does not exist"}));
    };
}

}  // namespace kestrane::webservice
