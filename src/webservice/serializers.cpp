/*
 * Builds the three REST serializers, each on the first call of its function; the static inside
 * makes that first build happen once even when several threads arrive together. The two gateway
 * serializers start from one builder, so a field or rule changed there reaches both, and the
 * update one is then loosened for partial changes. Callers get a pointer to const, so settings
 * have to be made before the static is filled.
 */
#include "webservice/serializers.hpp"

#include "framework/rest/viewsets.hpp"
#include "webservice/models.hpp"

namespace kestrane::webservice {

namespace {

// The result is still mutable, so that WebserviceUpdateSerializer can relax it before sharing it.
// The validator captures nothing and takes all it needs from its arguments, which lets one
// serializer serve many requests.
std::shared_ptr<rest::ModelSerializer> gateway_form(const std::string& name) {
    auto s = std::make_shared<rest::ModelSerializer>(Webservice::meta(), name);
    s->fields({"slug", "username", "adminUsername", "address", "webserviceStatus", "additionalData",
               "password", "adminPassword"})
        .many_to_many("productVersions", true)
        .order({"slug", "username", "adminUsername", "address", "webserviceStatus",
                "productVersions", "additionalData", "password", "adminPassword"})
        .read_only({"slug", "webserviceStatus"})
        .write_only({"password", "adminPassword"})
        .required("password", false)
        .required("adminPassword", false)
        .validator([](void* record, rest::ErrorMap& errors, const rest::SerializerContext& ctx) {
            // Only an address the request gives is checked: a stored one is left to its page.
            if (ctx.request) {
                // The body decides whether the address is checked: {"username": "x"} returns here,
                // so a change of the user name is not refused over the address.
                const rest::json body = rest::request_data(*ctx.request);
                if (!body.is_object() || !body.contains("address")) return;
            }
            const auto& address = static_cast<const Webservice*>(record)->address;
            if (address.empty()) return;
            // The deployment may bound the hosts a branch administrator names.
            const bool branch_administrator =
                ctx.request && ctx.request->user && !ctx.request->user->is_root_admin;
            // The flag is false without a request or a user. An error is filed under "address",
            // next to that field's other errors.
            if (auto error = gateway_address_error(address, branch_administrator))
                errors["address"].push_back(*error);
        });
    return s;
}

}  // namespace

std::shared_ptr<const rest::ModelSerializer> WebserviceSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s =
        gateway_form("WebserviceSerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> WebserviceUpdateSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto m = gateway_form("WebserviceUpdateSerializer");
        m->required("username", false)
            .required("adminUsername", false)
            .required("address", false)
            .allow_blank({"address"});
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> WebserviceStatusSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto m = std::make_shared<rest::ModelSerializer>(WebserviceStatus::meta(),
                                                         "WebserviceStatusSerializer");
        m->fields({"id", "name", "isWarning", "isError"});
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

}  // namespace kestrane::webservice
