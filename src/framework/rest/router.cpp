/*
 * Keeps the API's endpoints as entries in the order they were registered and makes two things of
 * them: routes in an http::Router and an OpenAPI document with its page. Both go through served(),
 * which puts a viewset's actions in front of the viewset itself, so routes and document come from
 * the same expanded list. install() adds the routes once, so registration has to be finished
 * before it, whereas the document is built anew for each request. The installed handlers hold a
 * pointer to the ApiRouter and read its settings when called, so it must outlive the
 * http::Router's use and stay at its address.
 */
#include "framework/rest/router.hpp"

#include "framework/scope/scope.hpp"

#include <functional>

#include "framework/templates/value.hpp"

namespace kestrane::framework::rest {

using http::Request;
using http::Response;

json object_schema(const std::vector<SchemaProperty>& properties) {
    json props = json::object();
    json required = json::array();
    for (const auto& p : properties) {
        props[p.name] = p.schema;
        if (p.required) required.push_back(p.name);
    }
    json out = {{"type", "object"}, {"properties", props}};
    // The key is left out when no property is required, since OpenAPI 3.0 does not allow an empty
    // "required" list.
    if (!required.empty()) out["required"] = required;
    return out;
}

ApiRouter::ApiRouter(std::string prefix) : prefix_(std::move(prefix)) {
    // "api" becomes "api/", and an empty prefix stays empty, which puts the API at the site's
    // root. The prefix is expected without a leading slash, because full addresses are formed as
    // "/" + prefix_.
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

namespace {

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    while (!s.empty() && s.front() == '/') s.erase(0, 1);
    return s;
}

struct PathParam {
    std::string name;
    std::string converter;
};

// "servers/<slug:server_slug>/cameras" -> "servers/{server_slug}/cameras" and its parameters.
std::string openapi_path(const std::string& pattern, std::vector<PathParam>& params) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '<') {
            auto end = pattern.find('>', i);
            std::string inner = pattern.substr(i + 1, end - i - 1);
            auto colon = inner.find(':');
            PathParam p;
            // A parameter written without a converter, as in "<name>", counts as "str". Parameters
            // are appended to `params` in the order they stand in the path.
            p.converter = colon == std::string::npos ? "str" : inner.substr(0, colon);
            p.name = colon == std::string::npos ? inner : inner.substr(colon + 1);
            params.push_back(p);
            out += "{" + p.name + "}";
            i = end + 1;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

json path_parameter(const PathParam& p) {
    // Only "int" and "uuid" show in the schema; other converters are described as plain strings.
    // "required" is true because OpenAPI demands it of path parameters.
    json schema = p.converter == "int" ? json{{"type", "integer"}} : json{{"type", "string"}};
    if (p.converter == "uuid") schema["format"] = "uuid";
    return {{"name", p.name}, {"in", "path"}, {"required", true}, {"schema", schema}};
}

json query_parameter(const std::string& name, const std::string& description, json schema) {
    return {{"name", name},
            {"in", "query"},
            {"required", false},
            {"description", description},
            {"schema", schema}};
}

std::string operation_id(const std::string& base, const std::string& action) {
    std::string out;
    // Characters other than letters and digits become "_", so "site-cameras" and "list" give
    // "site_cameras_list". The cast is needed because std::isalnum is undefined for negative char
    // values.
    for (char c : base + "_" + action) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// The reference resolves only if the document's components hold a schema of that name, so whoever
// refers to one must also see that it is added.
json schema_ref(const std::string& name) {
    return {{"$ref", "#/components/schemas/" + name}};
}

json json_content(const json& schema) {
    return {{"application/json", {{"schema", schema}}}};
}

void add_errors(json& responses, bool with_body, bool with_object) {
    // One object is reused for the answers below: only its description changes, and each
    // assignment stores a copy.
    json err = {{"description", ""}, {"content", json_content(schema_ref("Error"))}};
    // The 400 answer is an open object because its keys are the names of the refused fields or
    // parameters. Lists that have filters ask for it too, although they take no body.
    if (with_body) {
        err["description"] = "Invalid input; the body names each refused field.";
        responses["400"] = {
            {"description", err["description"]},
            {"content", json_content({{"type", "object"}, {"additionalProperties", true}})}};
    }
    err["description"] = "Wrong credentials.";
    responses["401"] = err;
    err["description"] = "Not authenticated or not permitted.";
    responses["403"] = err;
    if (with_object) {
        err["description"] = "No such record in the view's rows.";
        responses["404"] = err;
    }
}

void collect_schemas(const ModelSerializer& s, std::map<std::string, json>& out) {
    // The entry is stored before the nested serializers are visited, so serializers that nest each
    // other do not recurse forever. A name already present, from add_schema for instance, is kept,
    // and its nested serializers are not visited from here.
    if (out.count(s.name())) return;
    out[s.name()] = s.schema(false);
    for (const auto& f : s.field_list())
        if (f.nested) collect_schemas(*f.nested, out);
}

}  // namespace

ApiRouter& ApiRouter::register_viewset(const std::string& prefix,
                                       std::shared_ptr<const ViewSet> viewset,
                                       std::string basename) {
    Entry e;
    e.pattern = trim_slashes(prefix);
    // The default basename is the path with its braces removed and its slashes turned into dashes:
    // "servers/<slug:server_slug>/cameras" gives "servers-server_slug-cameras". The route names
    // and operation ids are built on it.
    if (basename.empty()) {
        std::vector<PathParam> ignored;
        std::string p = openapi_path(e.pattern, ignored);
        for (char c : p)
            if (c != '{' && c != '}') basename += c == '/' ? '-' : c;
    }
    e.basename = basename;
    e.viewset = std::move(viewset);
    entries_.push_back(std::move(e));
    return *this;
}

std::vector<ApiRouter::Entry> ApiRouter::action_entries(
    const std::string& prefix, const std::string& basename,
    const std::vector<ViewSetAction>& actions, const std::string& lookup_field,
    const std::string& lookup_converter, const std::vector<PermissionPtr>& permissions) {
    const std::string base = trim_slashes(prefix);
    std::vector<Entry> out;
    for (const auto& a : actions) {
        auto view = std::make_shared<ApiView>();
        view->name = basename + "." + a.path;
        // An action's own permissions replace those of the viewset; they are not added to them.
        view->permissions = a.permissions.empty() ? permissions : a.permissions;
        view->docs = a.docs;
        view->errors = a.errors;
        view->body = a.body;
        // Handler, flag and lookup name are copied into the closure, so the view does not depend
        // on `actions` after this call. A record action receives the key from the address, a list
        // action an empty string.
        for (const auto& [method, handler] : a.methods)
            view->methods[method] = [handler, detail = a.detail, lookup_field](Request& r) {
                auto key = r.params.find(lookup_field);
                return handler(r, detail && key != r.params.end() ? key->second : std::string());
            };
        const std::string converter =
            a.lookup_converter.empty() ? lookup_converter : a.lookup_converter;
        Entry e;
        // With base "servers", converter "int", lookup field "id" and path "restart", a record
        // action gets "servers/<int:id>/restart" and a list action "servers/restart". Both would
        // be named "servers-restart".
        e.pattern = a.detail ? base + "/<" + converter + ":" + lookup_field + ">/" + a.path
                             : base + "/" + a.path;
        e.view = std::move(view);
        e.route_name = basename + "-" + a.path;
        out.push_back(std::move(e));
    }
    return out;
}

ApiRouter& ApiRouter::register_actions(const std::string& prefix, const std::string& basename,
                                       const std::vector<ViewSetAction>& actions,
                                       const std::string& lookup_field,
                                       const std::string& lookup_converter,
                                       const std::vector<PermissionPtr>& permissions) {
    // The entries are made at once, so later changes to `actions` have no effect, unlike a
    // registered viewset's extra_actions, which served() reads on each call.
    for (auto& e :
         action_entries(prefix, basename, actions, lookup_field, lookup_converter, permissions))
        entries_.push_back(std::move(e));
    return *this;
}

// Returns a new list each time, with newly made views for the viewsets' actions; the viewsets and
// the registered views themselves are shared with entries_.
std::vector<ApiRouter::Entry> ApiRouter::served() const {
    std::vector<Entry> out;
    for (const auto& e : entries_) {
        if (e.viewset) {
            // Read now, not when the viewset was registered: its declaration may go on after
            // that (actions, permissions, lookup). Its list actions come before its record
            // address, so that their path is never taken for a key.
            const ViewSet& vs = *e.viewset;
            for (auto& a : action_entries(e.pattern, e.basename, vs.extra_actions, vs.lookup_field,
                                          vs.lookup_converter, vs.permissions))
                out.push_back(std::move(a));
        }
        // A viewset stays one entry here; install() makes a list route and a record route of it.
        out.push_back(e);
    }
    return out;
}

ApiRouter& register_bulk_viewset(ApiRouter& router, const std::string& prefix,
                                 std::shared_ptr<const ViewSet> viewset, std::string basename) {
    // Checked before `viewset` is moved away, and at registration, so bulk_delete must be set by
    // then, whereas actions and permissions may still follow. A viewset without it stops start-up
    // with an exception.
    if (!viewset->bulk_delete)
        throw std::invalid_argument("bulk viewset " + viewset->name + " has no bulk_delete");
    return router.register_viewset(prefix, std::move(viewset), std::move(basename));
}

void ApiSection::register_bulk(const std::string& prefix, std::shared_ptr<const ViewSet> viewset) {
    register_bulk_viewset(router_, prefix, std::move(viewset));
}

ApiRouter& ApiRouter::register_view(const std::string& pattern, std::shared_ptr<const ApiView> view,
                                    const std::string& route_name) {
    Entry e;
    // Outer slashes are trimmed because install() and openapi() add the closing one themselves.
    e.pattern = trim_slashes(pattern);
    e.view = std::move(view);
    e.route_name = route_name;
    entries_.push_back(std::move(e));
    return *this;
}

ApiRouter& ApiRouter::add_schema(const std::string& name, json schema) {
    // A second schema of the same name replaces the first. The name "Error" is taken: openapi()
    // writes its own schema there.
    schemas_[name] = std::move(schema);
    return *this;
}

void ApiRouter::install(http::Router& router) const {
    // A viewset over a model without a declared row scope is refused before anything is served.
    for (const auto& e : entries_)
        if (e.viewset) scope::require(*e.viewset->meta, e.viewset->name);
    // Serves the routes that keep the default body setting; list routes and single views build
    // their own options to pass on their `body` as well.
    http::RouteOptions exempt{.csrf_exempt = true};
    const std::string root = prefix_;
    router.add(
        root,
        [this](Request& req) {
            return api_call("ApiRoot", req, settings_, [&] {
                authenticate_api_request(req, settings_);
                json out = json::object();
                // Lists only viewsets whose address has no parameter, since a link to
                // "servers/<slug:server_slug>/cameras" cannot be formed without a value. Actions
                // and single views do not appear.
                for (const auto& e : entries_)
                    if (e.viewset && e.pattern.find('<') == std::string::npos)
                        out[e.pattern] = req.absolute_uri("/" + prefix_ + e.pattern + "/");
                return Response::json(out);
            });
        },
        "api-root", exempt);
    router.add(
        root + "schema/",
        [this](Request& req) {
            // Title, version and entries are read when the request comes, not at installation.
            return api_call("ApiSchema", req, settings_,
                            [&] { return Response::json(openapi(title, version)); });
        },
        "api-schema", exempt);
    router.add(
        root + "docs/",
        [this](Request& req) {
            return api_call("ApiDocs", req, settings_,
                            [&] { return Response::html(docs_page(openapi(title, version))); });
        },
        "api-docs", exempt);

    // The list is a temporary that lasts only for this loop, so the handlers must not refer to
    // `e`; they capture what they need from it.
    for (const auto& e : served()) {
        // An empty pattern adds no second slash: with the prefix "api/", "servers" gives
        // "api/servers/" and "" gives "api/".
        const std::string base = root + (e.pattern.empty() ? "" : e.pattern + "/");
        if (e.viewset) {
            // A plain pointer is enough, because entries_ keeps sharing ownership of the viewset
            // for as long as the ApiRouter lives.
            const ViewSet* vs = e.viewset.get();
            router.add(
                base, [this, vs](Request& req) { return vs->handle(req, false, settings_); },
                e.basename + "-list", http::RouteOptions{.csrf_exempt = true, .body = vs->body});
            // The address of one record, such as "api/servers/<int:id>/". The flag given to
            // handle() tells it apart from the list route above.
            router.add(
                base + "<" + vs->lookup_converter + ":" + vs->lookup_field + ">/",
                [this, vs](Request& req) { return vs->handle(req, true, settings_); },
                e.basename + "-detail", exempt);
        } else {
            // The handler keeps the view alive: an action's view is made here.
            std::shared_ptr<const ApiView> v = e.view;
            router.add(
                base,
                [this, v](Request& req) {
                    return api_call(v->name, req, settings_, v->errors, [&]() -> Response {
                        // Authentication comes first, then the method, then the permissions. An
                        // unsupported method is therefore answered 405 before the permissions are
                        // asked.
                        authenticate_api_request(req, settings_);
                        // HEAD runs the GET handler, so a view declares only GET. The 405 text
                        // below still names the method that was sent.
                        std::string m = req.method == "HEAD" ? "GET" : req.method;
                        auto it = v->methods.find(m);
                        if (it == v->methods.end()) {
                            std::string allow;
                            // A view with only GET answers "GET, OPTIONS": each name brings its
                            // own comma, and OPTIONS closes the list.
                            for (const auto& [name, h] : v->methods) allow += name + ", ";
                            Response r = Response::json(
                                {{"detail", "Method \"" + req.method + "\" not allowed."}}, 405);
                            r.set_header("Allow", allow + "OPTIONS");
                            return r;
                        }
                        // An empty list means the API's defaults, not free access; a view open to
                        // everyone has to say so with a permission of its own.
                        const auto& perms =
                            v->permissions.empty() ? settings_.default_permissions : v->permissions;
                        // No record has been loaded at this point and the action passed is List
                        // whatever the method, so a check that depends on one record is left to
                        // the handler.
                        check_permissions(perms, PermissionContext{req, Action::List, nullptr});
                        return it->second(req);
                    });
                },
                e.route_name, http::RouteOptions{.csrf_exempt = true, .body = v->body});
        }
    }
    // Anything else below the prefix answers JSON too, after the usual trailing-slash redirect.
    const http::Router* routes = &router;
    // Added after the other routes because its pattern matches their addresses too.
    router.add(
        root + "<path:rest>",
        [this, routes](Request& req) {
            return api_call("ApiNotFound", req, settings_, [&]() -> Response {
                // Only GET and HEAD are redirected, as clients may repeat a redirected POST as a
                // GET and lose its body.
                if ((req.method == "GET" || req.method == "HEAD") && !req.path.empty() &&
                    req.path.back() != '/') {
                    auto m = routes->resolve(req.path + "/");
                    // The address with a slash added also matches this catch-all route, hence the
                    // test of the name. "/api/servers" resolves to the list route and is
                    // redirected, while an unknown "/api/nosuch" finds only this route and gets
                    // the 404.
                    if (m && m->route->name != "api-not-found") {
                        std::string target = req.path + "/";
                        if (!req.query_string.empty()) target += "?" + req.query_string;
                        return Response::redirect(target, true);
                    }
                }
                throw ApiError::detail(404, "Not found.");
            });
        },
        "api-not-found", exempt);
}

json ApiRouter::openapi(const std::string& doc_title, const std::string& doc_version) const {
    json paths = json::object();
    // Works on a copy, so the schemas added for the document do not change the registered ones,
    // and concurrent requests do not write to shared state.
    std::map<std::string, json> schemas = schemas_;
    // Set in every document because the error answers of add_errors refer to it.
    schemas["Error"] = object_schema({{"detail", {{"type", "string"}}, true}});
    for (const auto& e : served()) {
        std::vector<PathParam> pp;
        // Fills `pp` as it rewrites the path, so the shared parameters can be built only after it.
        // "servers/<int:id>/restart" becomes "/api/servers/{id}/restart", and the slash follows
        // below.
        std::string p = "/" + prefix_ + openapi_path(e.pattern, pp);
        if (!e.pattern.empty()) p += "/";
        json common = json::array();
        for (const auto& x : pp) common.push_back(path_parameter(x));
        if (e.view && !e.view->documented) continue;
        if (e.view) {
            json item = json::object();
            for (const auto& [method, handler] : e.view->methods) {
                // OpenAPI names the operations of a path in lower case, while the view's methods
                // and docs are looked up by the name as declared.
                std::string m = method;
                for (auto& c : m)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                ApiOperation doc;
                // Taken as a copy, since a schema name may be filled in below. A method without
                // docs keeps the defaults and is summarized by the view's name and the method.
                if (auto it = e.view->docs.find(method); it != e.view->docs.end()) doc = it->second;
                // A schema name given in the docs wins over the serializer. Otherwise the
                // serializer's input schema is added under its name plus "Request".
                if (doc.request_schema.empty() && doc.request_serializer) {
                    doc.request_schema = doc.request_serializer->name() + "Request";
                    schemas[doc.request_schema] = doc.request_serializer->schema(true);
                }
                // The id is the one from the docs, else made from the route name, else from the
                // view's name: the route "servers-restart" with POST gives "servers_restart_post".
                json op = {
                    {"operationId",
                     !doc.operation_id.empty()
                         ? doc.operation_id
                         : operation_id(e.route_name.empty() ? e.view->name : e.route_name, m)},
                    {"summary", doc.summary.empty() ? e.view->name + " " + method : doc.summary},
                    {"tags", {e.view->name}}};
                json params = common;
                for (const auto& x : doc.parameters) params.push_back(x);
                if (!params.empty()) op["parameters"] = params;
                if (!doc.request_schema.empty()) {
                    const json body = schema_ref(doc.request_schema);
                    op["requestBody"] = {
                        {"required", true},
                        {"content", doc.request_media_type == "application/json"
                                        ? json_content(body)
                                        : json{{doc.request_media_type, {{"schema", body}}}}}};
                }
                json ok = {{"description", "Success."}};
                if (!doc.response_schema.empty())
                    ok["content"] = json_content(schema_ref(doc.response_schema));
                json responses = {{"200", ok}};
                // The 400 answer appears only when there is a request body. A 404 is not described
                // for single views, even if their path has a key.
                add_errors(responses, !doc.request_schema.empty(), false);
                op["responses"] = responses;
                item[m] = op;
            }
            paths[p] = item;
            continue;
        }
        const ViewSet& vs = *e.viewset;
        const ModelSerializer& s = *vs.serializer;
        // Edits may take and show other fields than the rest of the endpoint.
        const ModelSerializer& es = vs.edit_serializer ? *vs.edit_serializer : s;
        // `s` and `es` may be the same serializer; the second call then returns at once.
        collect_schemas(s, schemas);
        collect_schemas(es, schemas);
        // The request bodies: what the serializers take (their writable fields).
        schemas[s.name() + "Request"] = s.schema(true);
        schemas[es.name() + "Request"] = es.schema(true);
        json patched = es.schema(true);
        // With no field required, a body holding any part of the writable fields fits, which is
        // what a PATCH sends.
        patched.erase("required");
        schemas["Patched" + es.name() + "Request"] = patched;
        auto body_content = [&](const std::string& name) {
            json ref = schema_ref(name);
            // Only request bodies use the viewset's media type, for example for uploads; the
            // answers are described as JSON throughout.
            if (vs.request_media_type == "application/json") return json_content(ref);
            return json{{vs.request_media_type, {{"schema", ref}}}};
        };
        std::string tag = e.basename;

        auto op = [&](const std::string& action, const std::string& summary) {
            return json{{"operationId", operation_id(e.basename, action)},
                        {"summary", summary},
                        {"tags", {tag}}};
        };
        // List, create and bulk delete share one address, so they are collected under "get",
        // "post" and "delete" of a single path item.
        json list_item = json::object();
        if (vs.allows(Action::List)) {
            json params = common;
            params.push_back(query_parameter(
                "fields", "Comma-separated names of the fields to return.", {{"type", "string"}}));
            if (vs.paginated) {
                params.push_back(query_parameter(
                    "limit", "Number of results to return per page (default 100, at most 1000).",
                    {{"type", "integer"}}));
                params.push_back(
                    query_parameter("offset", "The initial index from which to return the results.",
                                    {{"type", "integer"}}));
            }
            if (!vs.search_fields.empty())
                params.push_back(query_parameter("search", "A search term.", {{"type", "string"}}));
            params.push_back(query_parameter(
                "ordering", "Which field to use when ordering the results.", {{"type", "string"}}));
            // The names come from FilterOption::parameter, the same function apply_filters uses to
            // look values up, so the two agree.
            for (auto& x : filter_parameters(vs.filter_options)) params.push_back(x);
            json o = op("list", "List " + vs.meta->model_name + " records");
            o["parameters"] = params;
            json page = {
                {"type", "object"},
                {"required", {"count", "results"}},
                {"properties",
                 {{"count", {{"type", "integer"}}},
                  {"next", {{"type", "string"}, {"format", "uri"}, {"nullable", true}}},
                  {"previous", {{"type", "string"}, {"format", "uri"}, {"nullable", true}}},
                  {"results", {{"type", "array"}, {"items", schema_ref(s.name())}}}}}};
            // Without pagination the answer is the bare array, with no count and no links around
            // it.
            if (!vs.paginated) page = {{"type", "array"}, {"items", schema_ref(s.name())}};
            json responses = {
                {"200",
                 {{"description", vs.paginated ? "One page of records." : "Every record."},
                  {"content", json_content(page)}}}};
            // A list with filters can answer 400 although it has no body, because a filter value
            // may fail to parse.
            add_errors(responses, !vs.filter_options.empty(), false);
            o["responses"] = responses;
            list_item["get"] = o;
        }
        if (vs.allows(Action::Create)) {
            json o = op("create", "Create a " + vs.meta->model_name + " record");
            if (!common.empty()) o["parameters"] = common;
            o["requestBody"] = {{"required", true},
                                {"content", body_content(s.name() + "Request")}};
            json responses = {
                {"201",
                 {{"description", "Created."}, {"content", json_content(schema_ref(s.name()))}}}};
            add_errors(responses, true, false);
            o["responses"] = responses;
            list_item["post"] = o;
        }
        // Depends only on bulk_delete being set, not on the viewset's allowed actions.
        if (vs.bulk_delete) {
            json o = op("bulk_delete", "Delete the filtered " + vs.meta->model_name + " records");
            if (!common.empty()) o["parameters"] = common;
            json responses = {{"200", {{"description", "Deleted."}}}};
            add_errors(responses, false, false);
            o["responses"] = responses;
            list_item["delete"] = o;
        }
        if (!list_item.empty()) paths[p] = list_item;

        json detail_params = common;
        // A record's address has the parameters of the prefix plus the lookup key: under
        // "/api/servers/" with the lookup field "id" it is "/api/servers/{id}/".
        detail_params.push_back(path_parameter({vs.lookup_field, vs.lookup_converter}));
        json detail_item = json::object();
        // Builds one operation on a record. An empty `body` leaves out the request body and with
        // it the 400 answer; 404 is always described, since the key may match no row.
        auto detail_op = [&](const std::string& action, const std::string& summary,
                             const std::string& body, const std::string& status, bool content,
                             const ModelSerializer& shown) {
            json o = op(action, summary);
            json params = detail_params;
            if (action == "retrieve")
                params.push_back(query_parameter("fields",
                                                 "Comma-separated names of the fields to return.",
                                                 {{"type", "string"}}));
            o["parameters"] = params;
            if (!body.empty())
                o["requestBody"] = {{"required", true}, {"content", body_content(body)}};
            json r = {{"description", status == "204" ? "Deleted." : "The record."}};
            // Delete passes false, because a 204 answer has no content.
            if (content) r["content"] = json_content(schema_ref(shown.name()));
            json responses = {{status, r}};
            add_errors(responses, !body.empty(), true);
            o["responses"] = responses;
            return o;
        };
        const std::string& mn = vs.meta->model_name;
        if (vs.allows(Action::Retrieve))
            detail_item["get"] = detail_op("retrieve", "One " + mn + " record", "", "200", true, s);
        // Both edits take and show the fields of `es`, whereas retrieve shows those of `s`; a
        // client may get other fields back from PUT than from GET.
        if (vs.allows(Action::Update))
            detail_item["put"] = detail_op("update", "Replace a " + mn + " record",
                                           es.name() + "Request", "200", true, es);
        if (vs.allows(Action::PartialUpdate))
            detail_item["patch"] =
                detail_op("partial_update", "Change fields of a " + mn + " record",
                          "Patched" + es.name() + "Request", "200", true, es);
        if (vs.allows(Action::Destroy))
            detail_item["delete"] =
                detail_op("destroy", "Delete a " + mn + " record", "", "204", false, s);
        // A viewset that allows no action on single records gets no path for them at all.
        if (!detail_item.empty()) paths[p + "{" + vs.lookup_field + "}/"] = detail_item;
    }
    json comps = json::object();
    for (auto& [k, v] : schemas) comps[k] = v;
    // The two entries under "security" are alternatives: either the session cookie or basic
    // authentication is enough for a request.
    return {{"openapi", "3.0.3"},
            {"info", {{"title", doc_title}, {"version", doc_version}}},
            {"paths", paths},
            {"components",
             {{"schemas", comps},
              {"securitySchemes",
               {{"basicAuth", {{"type", "http"}, {"scheme", "basic"}}},
                {"cookieAuth", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "sessionid"}}}}}}},
            {"security",
             json::array({{{"cookieAuth", json::array()}}, {{"basicAuth", json::array()}}})}};
}

std::string ApiRouter::docs_page(const json& doc) const {
    using templates::escape_html;
    // The title must be present as a string, or the conversion throws. Text taken from the
    // document is escaped as it goes into the HTML, because titles and summaries may contain "&"
    // or "<".
    const std::string title = escape_html(doc["info"]["title"].get<std::string>());
    // The setting is joined without a separator, so it has to end with a slash.
    const std::string assets = escape_html(settings_.static_url) + "vendor/swagger-ui/";
    // The interactive viewer reads the OpenAPI document itself; its start-up script is a file of
    // its own so that a content policy without inline scripts still lets it run. Without
    // scripts the page still lists every operation.
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
        // No icon of its own, as on the site's pages: the browser asks for none.
        title + " documentation</title><link rel=\"icon\" href=\"data:,\">" +
        "<link rel=\"stylesheet\" href=\"" + assets + "swagger-ui.css\"></head><body>\n" +
        // The document opens in the site's own window: a way back to its pages.
        "<nav id=\"back-to-site\" style=\"padding:.75rem 1.25rem;font-family:"
        "sans-serif\"><a href=\"/\">&larr; Back to the site</a></nav>\n" +
        "<div id=\"swagger-ui\" data-schema-url=\"/" + escape_html(prefix_) +
        "schema/\"></div>\n<noscript><h1>" + title + "</h1>\n<p>OpenAPI document: <a href=\"/" +
        escape_html(prefix_) + "schema/\">/" + escape_html(prefix_) + "schema/</a></p>\n<ul>\n";
    // Goes through the same paths the viewer shows, one list item for each method; an operation
    // without a summary gets an empty text.
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, op] : item.items())
            h += "<li><b>" + escape_html(method) + "</b> " + escape_html(path) + " &mdash; " +
                 escape_html(op.value("summary", "")) + "</li>\n";
    // The scripts stand at the end of the body, after the element they fill, and the bundle comes
    // before the start-up script, which needs it loaded.
    h += "</ul></noscript>\n<script src=\"" + assets + "swagger-ui-bundle.js\"></script>\n" +
         "<script src=\"" + escape_html(settings_.static_url) + "js/api-docs.js\"></script>\n" +
         "</body></html>\n";
    return h;
}

}  // namespace kestrane::framework::rest
