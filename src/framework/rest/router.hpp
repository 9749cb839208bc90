// The REST router: viewsets and plain API views registered under path prefixes below the API
// prefix ("api/"), installed into the web application's routes, plus the OpenAPI 3 document
// generated from the same declarations and a browsable documentation page.
//
// Registration happens at start-up on one thread; install() copies routes into the
// application's router whose handlers refer back to this object, so the ApiRouter must outlive
// the application's serving. After install() it is read-only and safe across threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/http/router.hpp"
#include "framework/rest/viewsets.hpp"

namespace kestrane::framework::rest {

// A plain API view: handlers per method, wrapped with the same authentication, logging and
// error answers as the viewsets (APIBaseAsViewDecoratorMixin).
struct ApiView {
    std::string name;
    std::vector<PermissionPtr> permissions;        // empty: the router's default
    std::map<std::string, http::Handler> methods;  // "GET", "POST", ...
    std::map<std::string, ApiOperation> docs;      // by method
    ErrorAnswer errors = ErrorAnswer::Json;
    // False: served like any other view but left out of the generated API document (an
    // internal endpoint of the site's own pages).
    bool documented = true;
    // What its requests' bodies carry (uploads get a larger bound than data).
    http::BodyKind body = http::BodyKind::Data;
};

// A property of a documentation schema.
struct SchemaProperty {
    std::string name;
    json schema;  // {"type": "integer"}, ...
    bool required = false;
};
// Builds an object schema for the API documentation (RetentionListSwagger and friends).
json object_schema(const std::vector<SchemaProperty>& properties);

class ApiRouter {
  public:
    // `prefix` is where the API lives, with its trailing slash ("api/").
    explicit ApiRouter(std::string prefix = "api/");
    ApiRouter(const ApiRouter&) = delete;
    ApiRouter& operator=(const ApiRouter&) = delete;

    // Registers a viewset: list address "<prefix>/" (route "<basename>-list") and record
    // address "<prefix>/<lookup>/" (route "<basename>-detail"). `prefix` may carry route
    // parameters ("servers/<slug:server_slug>/cameras"). Registration order is match order.
    // `basename` defaults to the prefix with "/" turned into "-". The viewset's declaration may
    // go on until install(): its actions, permissions and lookup are read there, so an action
    // added after the registration is routed like one added before.
    ApiRouter& register_viewset(const std::string& prefix, std::shared_ptr<const ViewSet> viewset,
                                std::string basename = "");
    // Registers viewset actions below `prefix` as register_viewset does for a viewset's own
    // (`lookup_field` and `lookup_converter` name the key of detail actions, `permissions` apply
    // to actions that state none), for actions served without a viewset of their model.
    ApiRouter& register_actions(const std::string& prefix, const std::string& basename,
                                const std::vector<ViewSetAction>& actions,
                                const std::string& lookup_field = "pk",
                                const std::string& lookup_converter = "int",
                                const std::vector<PermissionPtr>& permissions = {});
    // Registers a plain API view at `pattern` (below the API prefix) under route name `name`.
    ApiRouter& register_view(const std::string& pattern, std::shared_ptr<const ApiView> view,
                             const std::string& route_name = "");
    // Adds a documentation schema under #/components/schemas/<name>.
    ApiRouter& add_schema(const std::string& name, json schema);

    ApiSettings& settings() { return settings_; }
    const ApiSettings& settings() const { return settings_; }
    const std::string& prefix() const { return prefix_; }

    // Adds the API routes to `router`: the API root (an index of resources), "schema/" (the
    // OpenAPI document as JSON), "docs/" (the documentation page), then every registration.
    // API routes are exempt from the page CSRF check; the REST layer checks the token itself for
    // session-authenticated writes.
    void install(http::Router& router) const;

    // The OpenAPI 3.0 document of every registration.
    json openapi(const std::string& title = "API", const std::string& version = "1") const;
    // The documentation page (HTML) of the document.
    std::string docs_page(const json& document) const;

    struct Entry {
        std::string pattern;  // below the API prefix, without trailing "/"
        std::string basename;
        std::shared_ptr<const ViewSet> viewset;
        std::shared_ptr<const ApiView> view;
        std::string route_name;
    };
    const std::vector<Entry>& entries() const { return entries_; }

    std::string title = "API";
    std::string version = "1";

  private:
    // The plain views of viewset actions below `prefix`.
    static std::vector<Entry> action_entries(const std::string& prefix, const std::string& basename,
                                             const std::vector<ViewSetAction>& actions,
                                             const std::string& lookup_field,
                                             const std::string& lookup_converter,
                                             const std::vector<PermissionPtr>& permissions);
    // Every registration as served, in match order: each viewset preceded by its actions as
    // declared now.
    std::vector<Entry> served() const;

    std::string prefix_;
    std::vector<Entry> entries_;
    std::map<std::string, json> schemas_;
    ApiSettings settings_;
};

// The registrations of one module: its viewsets below its address prefix, with the
// permissions the module states once for all of them (a viewset may state its own instead).
class ApiSection {
  public:
    // `prefix` ends with "/" ("organization/").
    ApiSection(ApiRouter& router, std::string prefix, std::vector<PermissionPtr> permissions = {})
        : router_(router), prefix_(std::move(prefix)), permissions_(std::move(permissions)) {}

    // Registers a new viewset V (constructed from `name`) at "<prefix><path>" with the
    // router's default basename ("organization-groups") and returns it for the rest of its
    // declaration (actions included), which must be done before the router is installed.
    template <class V>
    std::shared_ptr<V> add(const std::string& path, std::string name) {
        auto v = std::make_shared<V>(std::move(name));
        v->permissions = permissions_;
        router_.register_viewset(prefix_ + path, v);
        return v;
    }

    // add() for a viewset whose DELETE on the list address is `bulk_delete` (BulkRouter).
    template <class V>
    std::shared_ptr<V> add_bulk(const std::string& path, std::string name,
                                decltype(ViewSet::bulk_delete) bulk_delete) {
        auto v = std::make_shared<V>(std::move(name));
        v->permissions = permissions_;
        v->bulk_delete = std::move(bulk_delete);
        register_bulk(prefix_ + path, v);
        return v;
    }

    // Registers a plain API view at "<prefix><pattern>" under route `route_name`; a view that
    // states no permissions of its own gets the section's.
    ApiSection& view(const std::string& pattern, std::shared_ptr<ApiView> v,
                     const std::string& route_name = "") {
        if (v->permissions.empty()) v->permissions = permissions_;
        router_.register_view(prefix_ + pattern, std::move(v), route_name);
        return *this;
    }

  private:
    void register_bulk(const std::string& prefix, std::shared_ptr<const ViewSet> viewset);
    ApiRouter& router_;
    std::string prefix_;
    std::vector<PermissionPtr> permissions_;
};

// BulkRouter registration: like register_viewset, with DELETE on the list address handled by
// the viewset's `bulk_delete`, which must be set.
ApiRouter& register_bulk_viewset(ApiRouter& router, const std::string& prefix,
                                 std::shared_ptr<const ViewSet> viewset, std::string basename = "");

}  // namespace kestrane::framework::rest
