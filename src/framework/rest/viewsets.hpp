// REST views: permissions, limit/offset pagination, JSON errors and the model viewsets (list,
// retrieve, create, update, partial update, destroy) over a model's query.
//
// A ViewSet is declared once at start-up, registered with an ApiRouter and from then on shared
// read-only by every request thread; its hooks must be safe to call concurrently.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/router.hpp"
#include "framework/policy/record_rules.hpp"
#include "framework/rest/filters.hpp"
#include "framework/rest/serializers.hpp"

namespace kestrane::framework::rest {

// An answer the REST layer gives as JSON: status and body ({"detail": ...} or a field map).
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, json body);
    static ApiError detail(int status, const std::string& text);
    int status() const { return status_; }
    const json& body() const { return body_; }

  private:
    int status_;
    json body_;
};

// The request's body as the REST views read it: a JSON document, or the fields of a form post.
// Throws ApiError (400 for JSON that does not parse, 415 for another media type).
json request_data(const http::Request& request);

// The names of the request's `fields` query parameter, split at "," with blanks and empty names
// dropped ("a, b" names a and b); nothing when the parameter is missing or empty (every field).
std::optional<std::vector<std::string>> requested_fields(const http::Request& request);
// `serializer` narrowed to the request's `fields`, with the request in its context: how a REST
// action of a module serializes its answer the way the viewsets do.
DynamicFieldsModelSerializer fields_of(const http::Request& request,
                                       std::shared_ptr<const ModelSerializer> serializer);

enum class Action { List, Retrieve, Create, Update, PartialUpdate, Destroy, BulkDelete };

// How an endpoint answers a failure it did not answer itself. Json: the REST layer's JSON
// answers (500 {"detail": ...} for anything unexpected). Page: an endpoint a browser opens as a
// page (a download, a page-like report) leaves unexpected failures, missing records and HTTP
// errors to the site's error pages (the page exception middleware renders and logs them); its
// deliberate refusals (ApiError, ValidationError, a record rule's refusal) stay JSON.
enum class ErrorAnswer { Json, Page };
const char* action_name(Action a);

class ViewSet;

// What a permission sees: the request, the action and (for object checks) the record.
struct PermissionContext {
    http::Request& request;
    Action action;
    const ViewSet* view;  // null for plain API views
};

// A REST permission. Implementations are stateless or immutable: shared by every thread.
class Permission {
  public:
    virtual ~Permission() = default;
    // Whether the request may run the action at all.
    virtual bool has_permission(const PermissionContext& ctx) const = 0;
    // Whether the request may act on this record (retrieve, update, destroy).
    virtual bool has_object_permission(const PermissionContext&, const void* /*record*/) const {
        return true;
    }
    // The refusal text for an authenticated user.
    virtual std::string message() const {
        return "You do not have permission to perform this action.";
    }
};
using PermissionPtr = std::shared_ptr<const Permission>;

// The refusal of a request that needs a user and has none: 403 "Authentication credentials
// were not provided." (the permissions' text for an anonymous request).
ApiError not_authenticated();
// The request's user; throws not_authenticated() without one.
const http::AuthUser& acting_user(const http::Request& request);

// Whether a user counts as an administrator: `is_admin` in its extra data when the backend
// gives one, else superuser.
bool is_admin(const http::AuthUser& user);

// Anyone (the API default).
PermissionPtr AllowAny();
// Every method needs an authenticated user.
PermissionPtr IsAuthenticated();
// GET, HEAD, OPTIONS: authenticated user; other methods: authenticated administrator.
PermissionPtr IsAdminRequiredForWrite();
// HEAD and OPTIONS: authenticated user; every other method, GET included: administrator.
PermissionPtr IsAdminRequiredForReadWrite();
// Every method: authenticated root administrator.
PermissionPtr IsRootAdmin();
// GET, HEAD, OPTIONS: authenticated user; other methods: root administrator.
PermissionPtr RootAdminRequiredForWrite();
// Runs each permission's request check (or object check when `record` is given); throws
// ApiError 403 "Authentication credentials were not provided." for an anonymous request and the
// permission's message otherwise.
void check_permissions(const std::vector<PermissionPtr>& list, const PermissionContext& ctx,
                       const void* record = nullptr);
// A permission from a predicate (for a module's own rules); `message` is the refusal text.
PermissionPtr make_permission(std::function<bool(const PermissionContext&)> fn,
                              std::string message = "");

// Limit/offset pages: "limit" (missing, unreadable or below 1: the default; above the largest:
// the largest) and "offset" (missing, unreadable or negative: 0).
struct ApiPagination {
    long long default_limit = 100;
    long long max_limit = 1000;
    long long limit(const http::QueryDict& q) const;
    long long offset(const http::QueryDict& q) const;
    // {"count", "next", "previous", "results"} with absolute page addresses.
    json page(const http::Request& request, long long count, long long limit, long long offset,
              json results) const;
};

// Settings shared by every view of a router (filled by the router).
struct ApiSettings {
    std::shared_ptr<const http::Authenticator> authenticator;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<PermissionPtr> default_permissions;  // empty: anyone
    ApiPagination pagination;
    http::CsrfOptions csrf;
    // Called inside the catch block of an unexpected exception (before the 500 answer).
    std::function<void(const std::string& context)> on_exception;
    std::string basic_realm = "api";
    // Where the site serves its static files (the documentation page loads its viewer there).
    std::string static_url = "/static/";
    // Accept HTTP Basic credentials on plain HTTP requests too (else only over HTTPS).
    bool basic_over_http = false;
    // Runs once the request's user is known (by session or Basic credentials); may refuse the
    // request by throwing ApiError.
    std::function<void(http::Request&)> after_authentication;
};

// Documentation of one method of a plain API view or viewset action.
struct ApiOperation {
    std::string summary;
    std::string request_schema;  // component name of the body, or empty
    // The serializer whose writable fields make the body's schema (documented as
    // "<name>Request"), where `request_schema` names none.
    std::shared_ptr<const ModelSerializer> request_serializer;
    // The media type of the body ("multipart/form-data" for an upload).
    std::string request_media_type = "application/json";
    std::string response_schema;   // component name of the 200 answer, or empty
    std::vector<json> parameters;  // extra OpenAPI parameter objects (query parameters)
    // The operation's id in the documentation; empty: "<route name>_<method>" (a viewset
    // action's route name is "<basename>-<path>", so "servers_alerts_get").
    std::string operation_id;
};

// An action of a viewset beside its standard ones (an endpoint's "types", an event's comments),
// declared once and added to the viewset: at "<prefix>/<path>/" (a list action) or
// "<prefix>/<key>/<path>/" (a detail action), route "<basename>-<path>", served with the REST
// layer's authentication, logging and JSON error answers and the permissions of the action (the
// viewset's when it states none). A detail action gets the key of its address as written and
// finds its record itself, through the record's declared scope.
struct ViewSetAction {
    using Handler = std::function<http::Response(http::Request&, const std::string& key)>;
    std::string path;  // "comments"
    bool detail = true;
    // Route converter of the key (empty: the viewset's lookup converter); "str" lets any key
    // reach the handler, for actions that answer an unreadable key themselves.
    std::string lookup_converter;
    std::vector<PermissionPtr> permissions;
    std::map<std::string, Handler> methods;  // "GET", "POST", ...
    std::map<std::string, ApiOperation> docs;
    ErrorAnswer errors = ErrorAnswer::Json;
    // What its requests' bodies carry: uploads get a larger bound than data.
    http::BodyKind body = http::BodyKind::Data;
};

// Which rows of a soft-delete model a viewset serves (other models ignore it).
enum class RemovedRows {
    All,  // live and removed rows alike
    Live,
    // The live rows; with the parameter "removed=1" the removed ones instead, for requests the
    // record rules let add (without a may_add rule: administrators), as the list pages offer
    // them. Other requests get the live rows whatever they ask.
    OnRequest
};

// A model viewset. The bases below fix the actions; fill the rest of the declaration.
class ViewSet {
  public:
    ViewSet(std::string name, const db::ModelMeta& meta, std::set<Action> actions);
    virtual ~ViewSet() = default;
    ViewSet(const ViewSet&) = delete;
    ViewSet& operator=(const ViewSet&) = delete;

    std::string name;  // for logs and documentation ("BookViewSet")
    const db::ModelMeta* meta;
    std::set<Action> actions;
    std::shared_ptr<const ModelSerializer> serializer;
    // The serializer of edits (PUT, PATCH) where they take and show other fields than the
    // other actions: it reads their bodies, answers them and documents them; empty:
    // `serializer`.
    std::shared_ptr<const ModelSerializer> edit_serializer;
    // The serializer of the answers to a request when what a record shows depends on who asks
    // (a public and a full view of one record); empty: `serializer` (`edit_serializer` for
    // edits) for every request. Bodies of writes are always read with `serializer` (edits with
    // `edit_serializer` when set).
    std::function<std::shared_ptr<const ModelSerializer>(const http::Request&)> serializer_for;
    // The media type of the write bodies the documentation states ("multipart/form-data" for
    // an upload).
    std::string request_media_type = "application/json";
    // The rows the view works on (defaults to every row); records outside it answer 404.
    std::function<db::QueryCore(http::Request&)> queryset;
    // The row scope of this view in place of its model's declared one, for a view that serves
    // a model's rows under a rule of its own (removed rows a list offers on request to the
    // users who may see them): SQL conditions added to `rows`, like a declared scope. Empty:
    // the model's declared scope.
    std::function<db::QueryCore(const http::Request&, db::QueryCore rows)> scope;
    RemovedRows removed_rows = RemovedRows::All;  // narrows `queryset` on soft-delete models
    FilterOptions filter_options;
    std::vector<std::string> search_fields;
    std::vector<std::string> ordering_fields;  // empty: the serializer's model fields
    std::vector<std::string> ordering;         // default order (else the model's, else pk)
    std::vector<PermissionPtr> permissions;    // empty: the router's default
    std::string lookup_field = "pk";
    std::string lookup_converter = "int";  // route converter of the lookup ("int", "slug")
    // Whether a list answers one page ({"count", "next", "previous", "results"}) or, for small
    // fixed tables, every row as a plain array.
    bool paginated = true;
    // What the bodies of its list address's requests (creation) carry: uploads get a larger
    // bound than data.
    http::BodyKind body = http::BodyKind::Data;
    std::string description;
    // How its standard actions answer unexpected failures (see ErrorAnswer).
    ErrorAnswer errors = ErrorAnswer::Json;

    // Called before the standard 404 answer ({"detail": "Not found."}) when a record address
    // names no row of the view's rows, with the action and the key as written; a view whose
    // answer differs throws its own ApiError here. Returning keeps the standard answer.
    std::function<void(const http::Request&, Action, const std::string& key)> on_not_found;
    // Runs for an update or a partial update once the request may run it and its body reads,
    // before the record is looked up and before the edit's transaction opens (work of its own
    // that has to come first and must not roll back with the edit). An exception refuses the
    // edit and is answered like any other.
    std::function<void(http::Request&)> before_update;
    // Hooks around the writes (the record is filled from the validated body).
    std::function<void(void* record, http::Request&)> perform_create;
    std::function<void(void* record, http::Request&)> perform_update;
    std::function<void(void* record, http::Request&)> perform_destroy;
    // Answers a create itself, after the permissions, in place of reading the body with the
    // serializer and storing a record (an upload that starts work rather than making one row).
    std::function<http::Response(http::Request&)> create_answer;
    // The model's record rules (shared with its pages): asked after the permissions, before a
    // create, an update (with the stored record) and a destroy; their refusals answer 400, 403
    // or 409. Where they state save or remove, that takes the place of the write hooks above.
    std::shared_ptr<const policy::RecordPolicy> rules;
    // DELETE on the list address (BulkRouter): gets the filtered rows, returns the answer (null:
    // 204 without a body).
    std::function<json(db::QueryCore& rows, http::Request&)> bulk_delete;
    // Its actions beside the standard ones, registered with it (list actions before its record
    // address, so that their path is never taken for a key).
    std::vector<ViewSetAction> extra_actions;
    ViewSet& add_actions(std::vector<ViewSetAction> more) {
        for (auto& a : more) extra_actions.push_back(std::move(a));
        return *this;
    }

    bool allows(Action a) const { return actions.count(a) > 0; }

    // Sets the view's serializer to a new one over every field of its model, named `name` in
    // the API documentation (default "<Model>Serializer"), and returns it for the declaration
    // to shape (fields left out, computed fields) before the router is installed.
    ModelSerializer& serialize(std::string name = "");

    // Answers one request for the list address (detail == false) or a record's address.
    http::Response handle(http::Request& request, bool detail, const ApiSettings& settings) const;

    // The query after the filter backends (field filters unless skipped, search, ordering).
    db::QueryCore filtered(http::Request& request, bool field_filters) const;
    std::vector<std::string> allowed_ordering() const;

  protected:
    // The serializer `serialize` made last, while it is the view's (null otherwise).
    ModelSerializer* shaped_serializer() const;

  private:
    std::shared_ptr<ModelSerializer> shaped_;
    http::Response dispatch(http::Request& request, Action action,
                            const ApiSettings& settings) const;
    // The record of the address; with `ser` also the related rows that serializer shows
    // (into `related`), in the same statements.
    std::shared_ptr<void> get_object(http::Request& request, Action action,
                                     const ApiSettings& settings,
                                     const DynamicFieldsModelSerializer* ser = nullptr,
                                     db::RelatedRows* related = nullptr) const;
    void check_permissions(http::Request& request, Action action, const ApiSettings& settings,
                           const void* record) const;
    DynamicFieldsModelSerializer make_serializer(http::Request& request, bool narrow) const;
};

// Typed bases. The query function receives the request ("every row" when not set).
template <class T>
class TypedViewSet : public ViewSet {
  public:
    TypedViewSet(std::string name, std::set<Action> actions)
        : ViewSet(std::move(name), T::meta(), std::move(actions)) {}
    TypedViewSet& set_queryset(std::function<db::QuerySet<T>(http::Request&)> fn) {
        queryset = [fn](http::Request& r) { return fn(r).core(); };
        return *this;
    }
    // Typed write hooks: the record filled from the validated body (create, update) or the
    // stored record (destroy). The hook stores the change itself; an exception refuses it and
    // rolls the transaction back.
    using Hook = std::function<void(T&, http::Request&)>;
    TypedViewSet& on_create(Hook fn) {
        perform_create = [fn](void* p, http::Request& r) { fn(*static_cast<T*>(p), r); };
        return *this;
    }
    TypedViewSet& on_update(Hook fn) {
        perform_update = [fn](void* p, http::Request& r) { fn(*static_cast<T*>(p), r); };
        return *this;
    }
    TypedViewSet& on_destroy(Hook fn) {
        perform_destroy = [fn](void* p, http::Request& r) { fn(*static_cast<T*>(p), r); };
        return *this;
    }
    // Follows the model's record rules (the ones its pages follow too).
    TypedViewSet& follow(const policy::RecordRules<T>& r) {
        rules = r.erased();
        return *this;
    }
    // Adds a computed, read-only field over the typed record to the view's serializer (the one
    // `serialize` made, else a new one of the default name).
    TypedViewSet& computed(const std::string& field, std::function<json(const T&)> fn,
                           json schema = {{"type", "string"}}) {
        ModelSerializer* s = this->shaped_serializer();
        if (!s) s = &this->serialize();
        s->computed(
            field,
            [fn](const void* p, const SerializerContext&) { return fn(*static_cast<const T*>(p)); },
            std::move(schema));
        return *this;
    }
};

// list, retrieve, create, update, partial update, destroy.
template <class T>
struct DynamicFieldsModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldsModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name),
                          {Action::List, Action::Retrieve, Action::Create, Action::Update,
                           Action::PartialUpdate, Action::Destroy}) {}
};
// list, retrieve.
template <class T>
struct DynamicFieldsReadOnlyModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldsReadOnlyModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::List, Action::Retrieve}) {}
};
// list, retrieve, create, update, partial update.
template <class T>
struct DynamicFieldsListCreateUpdateModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldsListCreateUpdateModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::List, Action::Retrieve, Action::Create,
                                            Action::Update, Action::PartialUpdate}) {}
};
// create, retrieve, list.
template <class T>
struct DynamicFieldsCreateDetailListModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldsCreateDetailListModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::List, Action::Retrieve, Action::Create}) {}
};
// destroy.
template <class T>
struct DynamicFieldsDestroyModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldsDestroyModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::Destroy}) {}
};
// list, retrieve, destroy.
template <class T>
struct DynamicFieldListDeleteRetrieveModelViewSet : TypedViewSet<T> {
    explicit DynamicFieldListDeleteRetrieveModelViewSet(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::List, Action::Retrieve, Action::Destroy}) {}
};
// list, update.
template <class T>
struct DynamicFieldListUpdateViewset : TypedViewSet<T> {
    explicit DynamicFieldListUpdateViewset(std::string name)
        : TypedViewSet<T>(std::move(name), {Action::List, Action::Update}) {}
};

// The error text of an unexpected exception reduced to letters, digits, underscores and blanks
// (runs of anything else become one blank), as the 500 answer shows it.
std::string slug_error_text(const std::string& text);
// The JSON answer of an unexpected failure: 500 {"detail": "Internal Server Error: <text> ."}.
http::Response internal_error_response(const std::string& what);

// The wrapping of every viewset (APIBaseAsViewSetDecoratorMixin) and plain API view
// (APIBaseAsViewDecoratorMixin): runs `fn` with the REST layer's request logging and error
// answers: "<name>.<method> Request received" / "... Success" at debug level; ApiError,
// ValidationError, missing rows and HTTP errors answered as JSON; anything else logged through
// settings.on_exception and answered 500.
// With ErrorAnswer::Page, the failures that answer is for are thrown on to the page error
// replies instead (missing rows as http::NotFound).
http::Response api_logging(const std::string& name, http::Request& request,
                           const ApiSettings& settings, ErrorAnswer errors,
                           const std::function<http::Response()>& fn);
inline http::Response api_logging(const std::string& name, http::Request& request,
                                  const ApiSettings& settings,
                                  const std::function<http::Response()>& fn) {
    return api_logging(name, request, settings, ErrorAnswer::Json, fn);
}
inline http::Response api_call(const std::string& name, http::Request& request,
                               const ApiSettings& settings,
                               const std::function<http::Response()>& fn) {
    return api_logging(name, request, settings, fn);
}
inline http::Response api_call(const std::string& name, http::Request& request,
                               const ApiSettings& settings, ErrorAnswer errors,
                               const std::function<http::Response()>& fn) {
    return api_logging(name, request, settings, errors, fn);
}

// Authenticates a REST request: the session's user, else HTTP Basic credentials (401 when they
// are wrong). A session-authenticated unsafe request must carry the CSRF token (403 otherwise).
void authenticate_api_request(http::Request& request, const ApiSettings& settings);

}  // namespace kestrane::framework::rest
