/*
 * Serves a model over HTTP as JSON: it authenticates the caller, checks permissions, reads or
 * writes rows and renders the answer. ViewSet::handle() is the entry; it runs inside
 * api_logging(), maps the method to an action and calls dispatch(). The steps below it refuse by
 * throwing, and api_logging() turns what they throw into answers. Lists and single lookups both
 * start from filtered(), so scope and removed rows are treated alike. Creates and updates save in
 * a transaction that ends with a scope check. A viewset is const while it serves, so what belongs
 * to one request lives in the request or in locals.
 */
#include "framework/rest/viewsets.hpp"

#include "framework/db/keys.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/text.hpp"

#include <Poco/Base64Decoder.h>

#include <cctype>
#include <sstream>

namespace kestrane::framework::rest {

using http::Request;
using http::Response;

// The exception's text is the "detail" string when there is one, otherwise the whole body as JSON.
// The base class is initialized first, so it reads the body before body_ moves it away.
ApiError::ApiError(int status, json body)
    : std::runtime_error(body.contains("detail") && body["detail"].is_string()
                             ? body["detail"].get<std::string>()
                             : body.dump()),
      status_(status),
      body_(std::move(body)) {}

ApiError ApiError::detail(int status, const std::string& text) {
    return ApiError(status, {{"detail", text}});
}

const char* action_name(Action a) {
    switch (a) {
        case Action::List:
            return "list";
        case Action::Retrieve:
            return "retrieve";
        case Action::Create:
            return "create";
        case Action::Update:
            return "update";
        case Action::PartialUpdate:
            return "partial_update";
        case Action::Destroy:
            return "destroy";
        case Action::BulkDelete:
            return "bulk_delete";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new action lacks its name.
    return "";
}

// ---- permissions ----

ApiError not_authenticated() {
    // Uses 403, not 401. api_logging() adds the Basic challenge to 401 answers only, so this one
    // does not make a browser open its login dialog.
    return ApiError::detail(403, "Authentication credentials were not provided.");
}

// For code that needs a user: it throws the standard refusal instead of returning null. The
// reference points into the request and is good only while request.user stays as it is.
const http::AuthUser& acting_user(const http::Request& request) {
    if (!request.user) throw not_authenticated();
    return *request.user;
}

bool is_admin(const http::AuthUser& user) {
    // A boolean "is_admin" in the user's extra data decides in both directions: a superuser with
    // false there is no administrator. Any other type, such as the string "true", is ignored and
    // is_superuser decides.
    if (user.extra.is_object() && user.extra.contains("is_admin") &&
        user.extra["is_admin"].is_boolean())
        return user.extra["is_admin"].get<bool>();
    return user.is_superuser;
}

namespace {

bool reading(const Request& r) {
    return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
}
// A deactivated account counts like no account at all in the permissions built on this.
bool active_user(const Request& r) {
    return r.user && r.user->is_active;
}

class FnPermission : public Permission {
  public:
    FnPermission(std::function<bool(const PermissionContext&)> fn, std::string message)
        : fn_(std::move(fn)), message_(std::move(message)) {}
    bool has_permission(const PermissionContext& ctx) const override { return fn_(ctx); }
    std::string message() const override {
        // An empty message falls back to the base class's wording, so make_permission() callers
        // need to give one only when they want their own.
        return message_.empty() ? Permission::message() : message_;
    }

  private:
    std::function<bool(const PermissionContext&)> fn_;
    std::string message_;
};

}  // namespace

PermissionPtr make_permission(std::function<bool(const PermissionContext&)> fn,
                              std::string message) {
    return std::make_shared<FnPermission>(std::move(fn), std::move(message));
}

PermissionPtr AllowAny() {
    // The permission holds no state that changes, so one shared instance serves all viewsets.
    static auto p = make_permission([](const PermissionContext&) { return true; });
    return p;
}
PermissionPtr IsAuthenticated() {
    static auto p =
        make_permission([](const PermissionContext& c) { return active_user(c.request); });
    return p;
}
PermissionPtr IsAdminRequiredForWrite() {
    // Reads are not open to everyone: they still need an active user. Only writes ask for an
    // administrator on top.
    static auto p = make_permission([](const PermissionContext& c) {
        if (!active_user(c.request)) return false;
        return reading(c.request) || is_admin(*c.request.user);
    });
    return p;
}
PermissionPtr IsAdminRequiredForReadWrite() {
    static auto p = make_permission([](const PermissionContext& c) {
        if (!active_user(c.request)) return false;
        const auto& m = c.request.method;
        // Here a GET needs an administrator too. HEAD and OPTIONS are enough with any active user.
        return m == "HEAD" || m == "OPTIONS" || is_admin(*c.request.user);
    });
    return p;
}
PermissionPtr IsRootAdmin() {
    static auto p = make_permission([](const PermissionContext& c) {
        return active_user(c.request) && c.request.user->is_root_admin;
    });
    return p;
}
PermissionPtr RootAdminRequiredForWrite() {
    // Same shape as IsAdminRequiredForWrite(), but it looks at is_root_admin, so an ordinary
    // administrator can read and not write.
    static auto p = make_permission([](const PermissionContext& c) {
        if (!active_user(c.request)) return false;
        return reading(c.request) || c.request.user->is_root_admin;
    });
    return p;
}

// ---- pagination ----

namespace {
std::optional<long long> positive_int(const std::optional<std::string>& raw) {
    // Fifteen digits always fit a long long, so std::stoll below cannot overflow. Despite the name
    // "0" is accepted; "-5", "+5" and " 5" give nothing because of their first character.
    if (!raw || raw->empty() || raw->size() > 15) return std::nullopt;
    if (raw->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(*raw);
}

// Rebuilds the current address with some parameters replaced and others left out, keeping the
// client's filters. "?search=x&offset=20" with limit 20 and offset 40 set becomes
// "?search=x&limit=20&offset=40". Old values of a replaced key are skipped, so it never appears
// twice.
std::string with_params(const Request& r, const std::map<std::string, std::string>& set,
                        const std::vector<std::string>& drop) {
    http::QueryDict q;
    for (const auto& [k, v] : r.GET.items()) {
        if (set.count(k) || std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
        q.add(k, v);
    }
    for (const auto& [k, v] : set) q.add(k, v);
    std::string qs = q.urlencode();
    return r.absolute_uri(r.path) + (qs.empty() ? "" : "?" + qs);
}
}  // namespace

long long ApiPagination::limit(const http::QueryDict& q) const {
    auto v = positive_int(q.get("limit"));
    // A missing, malformed or zero limit means the default. A larger one is cut down without an
    // error: with a maximum of 100, 500 becomes 100. The cap is not applied to the default itself.
    if (!v || *v == 0) return default_limit;
    return std::min(*v, max_limit);
}

long long ApiPagination::offset(const http::QueryDict& q) const {
    auto v = positive_int(q.get("offset"));
    return v ? *v : 0;
}

json ApiPagination::page(const Request& request, long long count, long long limit, long long offset,
                         json results) const {
    json next = nullptr, previous = nullptr;
    // With 45 rows and a limit of 20, offset 20 links on to 40, and offset 40 has no next page
    // since 60 is not below 45.
    if (offset + limit < count)
        next = with_params(
            request, {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset + limit)}},
            {});
    if (offset > 0) {
        // A step back that reaches or passes the start drops the offset altogether. From offset 10
        // with limit 20 the link leads to the first page, never to -10.
        if (offset - limit <= 0)
            previous = with_params(request, {{"limit", std::to_string(limit)}}, {"offset"});
        else
            previous = with_params(
                request,
                {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset - limit)}}, {});
    }
    return {
        {"count", count}, {"next", next}, {"previous", previous}, {"results", std::move(results)}};
}

// ---- errors and request wrapping ----

std::string slug_error_text(const std::string& text) {
    std::string out;
    bool blank = false;
    // Each run of other characters shrinks to one blank, with none at either end: "disk on fire:
    // sector <7>" becomes "disk on fire sector 7". The unsigned char matters, as std::isalnum is
    // undefined for negative values.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_') {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += static_cast<char>(c);
        } else {
            blank = true;
        }
    }
    return out;
}

Response internal_error_response(const std::string& what) {
    return Response::json({{"detail", "Internal Server Error: " + slug_error_text(what) + " ."}},
                          500);
}

// Runs fn and turns what it throws into an answer. The specific handlers must stay above the one
// for std::exception, which would otherwise take their errors and answer 500. In page mode missing
// rows, HTTP errors and unexpected errors are thrown on to the caller; API errors, validation
// errors and rule refusals remain JSON.
Response api_logging(const std::string& name, Request& request, const ApiSettings& settings,
                     ErrorAnswer errors, const std::function<Response()>& fn) {
    const bool page = errors == ErrorAnswer::Page;
    const auto& log = settings.logger;
    // The label is only made when the debug lines are written at all.
    const bool debug = log && log->should_log(spdlog::level::debug);
    if (debug) log->debug("{}.{} Request received", name, request.method);
    try {
        Response r = fn();
        if (debug) log->debug("{}.{} Success", name, request.method);
        return r;
    } catch (const ApiError& e) {
        Response r = Response::json(e.body(), e.status());
        // HTTP asks a 401 to name how to log in, so the challenge is added here for each of them.
        if (e.status() == 401)
            r.set_header("WWW-Authenticate", "Basic realm=\"" + settings.basic_realm + "\"");
        return r;
    } catch (const ValidationError& e) {
        return Response::json(e.to_json(), 400);
    } catch (const policy::Refusal& e) {
        // An invalid value is answered in the shape of a validation error: field "title" with text
        // "Too long" gives {"title": ["Too long"]}. Without a field the text goes under
        // "non_field_errors". Other kinds of refusal use "detail" and their own status.
        if (e.kind() == policy::RefusalKind::Invalid)
            return Response::json(
                {{e.field().empty() ? "non_field_errors" : e.field(), json::array({e.text()})}},
                400);
        return Response::json({{"detail", e.text()}}, e.status());
    } catch (const db::DoesNotExist&) {
        // Translated into the HTTP error so that the site's handling sees a 404 and not an
        // unexpected database exception.
        if (page) throw http::NotFound();
        return Response::json({{"detail", "Not found."}}, 404);
    } catch (const http::HttpError& e) {
        if (page) throw;
        std::string text = e.what();
        if (text.empty()) text = e.status() == 404 ? "Not found." : "Request refused.";
        return Response::json({{"detail", text}}, e.status());
    } catch (const std::exception& e) {
        // The page error replies log it with its reference and render the error page.
        if (page) throw;
        // The answer carries only a reference; the log line carries it too, with the error's
        // quoted values masked (a failed statement lists its bound values, hashes among them).
        const std::string ref = http::new_error_reference();
        const std::string context = "json exception handler (reference " + ref + ")";
        const std::string masked = http::redact_error(e.what());
        if (settings.on_exception) {
            try {
                // Thrown and caught at once so that the masked error is the current exception
                // while on_exception runs. A handler that looks at std::current_exception() then
                // finds the masked text and not the original.
                throw std::runtime_error(masked);
            } catch (const std::exception&) {
                settings.on_exception(context);
            }
        } else if (log) {
            log->error("{}: {}", context, masked);
        }
        Response r = internal_error_response("reference " + ref);
        return r;
    }
}

namespace {
void authenticate_credentials(Request& request, const ApiSettings& settings);
}

void authenticate_api_request(Request& request, const ApiSettings& settings) {
    authenticate_credentials(request, settings);
    // Runs for session and Basic logins alike, and not for anonymous requests.
    if (request.user && settings.after_authentication) settings.after_authentication(request);
}

namespace {
void authenticate_credentials(Request& request, const ApiSettings& settings) {
    // A user is already on the request, so the Authorization header is not looked at; a write only
    // has to pass the CSRF check.
    if (request.user) {
        // The browser sends the session cookie by itself, so a write through it must prove it
        // comes from one of our pages.
        if (!request.is_safe_method()) {
            // The mark would make the check below pass without looking, so it is taken off for the
            // moment. Both ways out put it back for whoever reads it later.
            bool exempt = request.attributes.erase("csrf_exempt") > 0;
            try {
                // The middleware is called for its check alone: the handler it wraps returns an
                // empty response that is thrown away, and only an exception counts.
                http::csrf_middleware(settings.csrf)(request, [](Request&) { return Response{}; });
            } catch (const http::PermissionDenied& e) {
                if (exempt) request.attributes["csrf_exempt"] = true;
                std::string reason = e.what();
                // Keeps just the reason in parentheses: "Refused (no cookie)" becomes "no cookie".
                // Length minus position minus two leaves out both the opening and the closing one.
                // Text of another form is passed on whole.
                auto p = reason.find('(');
                if (p != std::string::npos && reason.back() == ')')
                    reason = reason.substr(p + 1, reason.size() - p - 2);
                throw ApiError::detail(403, "CSRF Failed: " + reason);
            }
            if (exempt) request.attributes["csrf_exempt"] = true;
        }
        return;
    }
    std::string auth = request.header("authorization");
    // A missing header or another scheme is no error. The request goes on without a user and the
    // permissions decide. Six characters cover "Basic" and its blank, compared without regard to
    // case.
    if (auth.size() < 6) return;
    std::string scheme = auth.substr(0, 6);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "basic ") return;
    // Over plain HTTP the password crosses the network readable by anyone on the way.
    if (!request.secure && !settings.basic_over_http)
        throw ApiError::detail(403, "Basic authentication needs HTTPS.");
    std::string decoded;
    try {
        std::istringstream in(auth.substr(6));
        Poco::Base64Decoder dec(in);
        std::ostringstream out;
        out << dec.rdbuf();
        decoded = out.str();
    } catch (const std::exception&) {
        throw ApiError::detail(401,
                               "Invalid basic header. Credentials not correctly base64 encoded.");
    }
    // Splits at the first colon, so a password may contain more of them: "ann:a:b" is the user
    // "ann" with the password "a:b". An empty name or password is left to the authenticator.
    auto colon = decoded.find(':');
    if (colon == std::string::npos)
        throw ApiError::detail(401,
                               "Invalid basic header. Credentials not correctly base64 encoded.");
    // Like every other text the API reads: no login name or password reaches a query unless it
    // is well-formed UTF-8 (PostgreSQL refuses the statement otherwise).
    if (!framework::text::valid_utf8(decoded))
        throw ApiError::detail(400, "Invalid basic header. Credentials are not valid UTF-8 text.");
    if (!settings.authenticator) throw ApiError::detail(401, "Invalid username/password.");
    auto attempt = settings.authenticator->try_login(request, decoded.substr(0, colon),
                                                     decoded.substr(colon + 1));
    if (attempt.outcome == http::PasswordCheck::LockedOut)
        throw ApiError::detail(403, http::kLockedOutMessage);
    // An unknown name, a wrong password and a deactivated account share one answer. A lockout has
    // been told apart just above.
    if (!attempt.user || !attempt.user->first.is_active)
        throw ApiError::detail(401, "Invalid username/password.");
    request.user = attempt.user->first;
}
}  // namespace

// ---- viewsets ----

namespace {

// A write that would leave the record outside the writer's scope (a record made in, or moved
// to, a part the user does not see) is refused; the caller's transaction then rolls back.
void require_in_scope(const Request& request, const ViewSet& view, const void* record,
                      db::Database& database) {
    const db::ModelMeta& meta = *view.meta;
    db::QueryCore one(meta, database);
    // Looks the record up again by its key, inside the writer's transaction, so the query sees the
    // values just written.
    one.add(db::Q(meta.pk().name, db::Value(db::record_id(meta, record))));
    // Has to choose the scope as ViewSet::filtered() does: the view's own when it is set,
    // otherwise the one declared for the model. If the two differed, a user could save a record
    // and then not find it.
    one = view.scope ? view.scope(request, std::move(one)) : scope::apply(request, std::move(one));
    if (!one.exists())
        throw ApiError::detail(403, "You do not have permission to perform this action.");
}

// Throws the rule's refusal, when there is one (api_logging answers it).
void check(const policy::Verdict& verdict) {
    if (verdict) throw *verdict;
}

}  // namespace

// A new viewset works at once, with a serializer for the model and a query over all its rows. The
// query captures the metadata pointer and not this, so it does not depend on where the viewset
// lives, and it fetches the database per request. The metadata has to outlive the viewset.
ViewSet::ViewSet(std::string n, const db::ModelMeta& m, std::set<Action> a)
    : name(std::move(n)), meta(&m), actions(std::move(a)) {
    serializer = std::make_shared<ModelSerializer>(m);
    const db::ModelMeta* mp = &m;
    queryset = [mp](Request&) { return db::QueryCore(*mp, db::Database::get()); };
}

std::vector<std::string> ViewSet::allowed_ordering() const {
    if (!ordering_fields.empty()) return ordering_fields;
    std::vector<std::string> out;
    for (const auto& f : serializer->field_list())
        if (f.model_field && !f.nested) out.push_back(f.model_field->name);
    return out;
}

ModelSerializer& ViewSet::serialize(std::string name) {
    // Starts a fresh serializer and puts it in use. A second call replaces the first one along
    // with everything declared on it, and shaped_ keeps the returned reference valid.
    shaped_ = std::make_shared<ModelSerializer>(*meta, std::move(name));
    serializer = shaped_;
    return *shaped_;
}

ModelSerializer* ViewSet::shaped_serializer() const {
    // Null once another serializer has been assigned since serialize(), so that later changes do
    // not go to one no longer in use.
    return shaped_ && serializer == shaped_ ? shaped_.get() : nullptr;
}

db::QueryCore ViewSet::filtered(Request& request, bool field_filters) const {
    // The declared row scope always applies; a view's own query can only narrow it further.
    db::QueryCore q =
        scope ? scope(request, queryset(request)) : scope::apply(request, queryset(request));
    if (removed_rows != RemovedRows::All && meta->soft_delete()) {
        bool removed =
            removed_rows == RemovedRows::OnRequest && request.GET.get_or("removed", "") == "1";
        // The right to see removed rows is the right to add when the rules state one, otherwise
        // being an administrator. An empty verdict means allowed, hence the negation. A caller
        // without the right gets the live rows and no error.
        if (removed)
            removed = rules && rules->may_add ? !rules->may_add(request)
                                              : request.user && is_admin(*request.user);
        // One condition serves both cases: a null removal field means live, a set one means
        // removed. The two are never mixed in one answer.
        q.add(db::Q(meta->soft_delete_field + "__isnull", db::Value(!removed)));
    }
    if (field_filters) apply_filters(filter_options, request.GET, q);
    apply_search(search_fields, request.GET.get_or("search", ""), q);
    std::vector<std::string> fallback = ordering;
    // The view's order comes first, then the model's, then the primary key, so that pages are cut
    // from a defined order even when nobody chose one.
    if (fallback.empty()) fallback = meta->ordering;
    if (fallback.empty()) fallback = {meta->pk().name};
    const std::string asked = request.GET.get_or("ordering", "");
    // The names a client may order by are only spelled out when it asks for an order.
    apply_ordering(asked.empty() ? std::vector<std::string>{} : allowed_ordering(), asked, fallback,
                   q);
    return q;
}

std::optional<std::vector<std::string>> requested_fields(const Request& request) {
    auto raw = request.GET.get("fields");
    if (!raw || raw->empty()) return std::nullopt;
    std::vector<std::string> fields;
    std::string cur;
    // The comma added at the end flushes the last name. "id, title" gives id and title; blanks and
    // empty parts are dropped. No value means no narrowing, while "," gives an empty list, which
    // is a different result.
    for (char c : *raw + ",") {
        if (c == ',') {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
        } else if (c != ' ') {
            cur += c;
        }
    }
    return fields;
}

DynamicFieldsModelSerializer fields_of(const Request& request,
                                       std::shared_ptr<const ModelSerializer> serializer) {
    // The context keeps a pointer to the request, so the serializer must not outlive it.
    return DynamicFieldsModelSerializer(std::move(serializer), requested_fields(request),
                                        SerializerContext{&request});
}

DynamicFieldsModelSerializer ViewSet::make_serializer(Request& request, bool narrow) const {
    const bool edit = request.method == "PUT" || request.method == "PATCH";
    // A per-request choice wins, then the edit serializer for PUT and PATCH, then the ordinary
    // one.
    return DynamicFieldsModelSerializer(serializer_for            ? serializer_for(request)
                                        : edit && edit_serializer ? edit_serializer
                                                                  : serializer,
                                        narrow ? requested_fields(request) : std::nullopt,
                                        SerializerContext{&request});
}

void ViewSet::check_permissions(Request& request, Action action, const ApiSettings& settings,
                                const void* record) const {
    // An empty list means the settings' defaults, not open access. A viewset meant for everybody
    // has to say AllowAny().
    const auto& list = permissions.empty() ? settings.default_permissions : permissions;
    rest::check_permissions(list, PermissionContext{request, action, this}, record);
}

void check_permissions(const std::vector<PermissionPtr>& list, const PermissionContext& ctx,
                       const void* record) {
    // All permissions must agree and the first refusal ends the loop. An anonymous caller is told
    // to log in whichever permission refused; a known user gets that permission's message. An
    // empty list lets the request through.
    for (const auto& p : list) {
        bool ok = record ? p->has_object_permission(ctx, record) : p->has_permission(ctx);
        if (ok) continue;
        if (!ctx.request.user) throw not_authenticated();
        throw ApiError::detail(403, p->message());
    }
}

std::shared_ptr<void> ViewSet::get_object(Request& request, Action action,
                                          const ApiSettings& settings,
                                          const DynamicFieldsModelSerializer* ser,
                                          db::RelatedRows* related) const {
    bool writing = action == Action::Update || action == Action::PartialUpdate;
    // Updates leave out the field filters, so a query parameter that happens to be a filter cannot
    // hide the record being changed. Scope, removed rows and search still apply.
    db::QueryCore q = filtered(request, !writing);
    std::string key = request.params.count(lookup_field) ? request.params.at(lookup_field) : "";
    const db::FieldMeta& lf = meta->field_or_throw(lookup_field);
    auto not_found = [&] {
        // The hook runs before the error is made and sees the key as the client sent it. The
        // lambda returns the error, so each caller does the throwing.
        if (on_not_found) on_not_found(request, action, key);
        return ApiError::detail(404, "Not found.");
    };
    db::Value v;
    if (lf.is_text()) {
        v = key;
    } else {
        const auto id = db::parse_key(key);
        // Text that is no key cannot match a row, so it is answered as a missing record before any
        // query is made.
        if (!id) throw not_found();
        v = *id;
    }
    q.add(db::Q(lookup_field, v));
    // Two rows are enough to tell a single match from several. A lookup field that is not unique
    // and matches twice answers 404 and does not pick one of them.
    q.set_limit(2, 0);
    if (ser && related) ser->add_related_paths(q);
    db::LoadedRecords loaded = q.load();
    if (loaded.records.size() != 1) throw not_found();
    std::shared_ptr<void> obj = std::move(loaded.records.front());
    if (related) *related = std::move(loaded.related);
    // The second check, now with the record. Rows outside the scope were already answered with
    // 404, so a 403 here concerns a record the caller's query can reach.
    check_permissions(request, action, settings, obj.get());
    return obj;
}

namespace {

// From this offset on, list pages are read by their keys first.
constexpr long long kKeysFirstOffset = 1000;

}  // namespace

json request_data(const Request& request) {
    if (request.content_type.empty() || request.content_type == "application/json") {
        // An empty body counts as an object without fields, so required fields are reported by
        // validation and not as a syntax error.
        if (request.body.empty()) return json::object();
        try {
            return json::parse(request.body);
        } catch (const json::exception& e) {
            // A syntax error, and a number too large for any field ("1e400"), alike.
            std::string msg = e.what();
            // Both searches leave p so that p + 3 is the first character to keep. The separator
            // here has three characters, the shorter one below only two, hence its minus one. With
            // neither found the whole message is used.
            auto p = msg.find("]: ");
            // The library's "[json.exception.out_of_range.406] " prefix is no help to a client.
            if (p == std::string::npos && msg.rfind("[json.exception.out_of_range", 0) == 0)
                p = msg.find("] ") - 1;
            throw ApiError::detail(
                400, "JSON parse error - " + (p == std::string::npos ? msg : msg.substr(p + 3)));
        }
    }
    if (request.content_type == "application/x-www-form-urlencoded" ||
        request.content_type == "multipart/form-data") {
        json out = json::object();
        // Form values stay strings, left for the serializer to convert. A repeated key keeps its
        // last value.
        for (const auto& [k, v] : request.POST.items()) out[k] = v;
        return out;
    }
    throw ApiError::detail(415,
                           "Unsupported media type \"" + request.content_type + "\" in request.");
}

Response ViewSet::dispatch(Request& request, Action action, const ApiSettings& settings) const {
    // Checks the action before anything is read. Actions on a single record are checked again in
    // get_object(), with the record at hand.
    check_permissions(request, action, settings, nullptr);
    db::Database& database = db::Database::get();
    switch (action) {
        case Action::List: {
            db::QueryCore q = filtered(request, true);
            if (!paginated)
                return Response::json(make_serializer(request, true).represent(std::move(q)));
            long long count = 0;
            long long limit = settings.pagination.limit(request.GET);
            long long offset = settings.pagination.offset(request.GET);
            auto ser = make_serializer(request, true);
            json results = json::array();
            // Early pages take rows and total from one call, with count filled by represent().
            if (offset < kKeysFirstOffset) {
                q.set_limit(limit, offset);
                results = ser.represent(std::move(q), &count);
            } else {
                // Counted before the limit is set, so the total covers all matches and not just
                // the page.
                count = q.count();
                q.set_limit(limit, offset);
                // Deep pages: the engine would convert every skipped row's columns, so find the
                // page's keys first and read just those rows.
                std::vector<std::int64_t> keys = q.ids();
                // A query by "__in" promises no order, so each key remembers its slot: for keys 9,
                // 4, 7 the record 4 goes to slot 1 whenever it arrives.
                std::map<std::int64_t, std::size_t> position;
                for (std::size_t i = 0; i < keys.size(); ++i) position[keys[i]] = i;
                std::vector<json> ordered(keys.size());
                if (!keys.empty()) {
                    // This query needs no scope or filters of its own, since the keys come from
                    // one that had them. It does repeat the related paths, which the key query did
                    // not load.
                    db::QueryCore page(*meta, q.database());
                    page.add(db::Q(meta->pk().name + "__in",
                                   std::vector<db::Value>(keys.begin(), keys.end())));
                    ser.add_related_paths(page);
                    db::LoadedRecords rows = page.load();
                    // The serializer reads related rows through this pointer while it renders, so
                    // rows must stay alive until the loop is done.
                    ser.set_related(&rows.related);
                    for (auto& rec : rows.records)
                        ordered[position[db::record_id(*meta, rec.get())]] =
                            ser.to_representation(rec.get());
                }
                for (auto& r : ordered) results.push_back(std::move(r));
            }
            return Response::json(
                settings.pagination.page(request, count, limit, offset, std::move(results)));
        }
        case Action::Retrieve: {
            // Made before the record is loaded because it tells get_object() which related rows to
            // fetch along. They are kept here, outside that call, for the rendering.
            auto ser = make_serializer(request, true);
            db::RelatedRows related;
            auto obj = get_object(request, action, settings, &ser, &related);
            ser.set_related(&related);
            return Response::json(ser.to_representation(obj.get()));
        }
        case Action::Create: {
            // Takes over the whole creation: the permissions have been checked, but parsing, rules
            // and saving below are skipped.
            if (create_answer) return create_answer(request);
            json data = request_data(request);
            std::shared_ptr<void> obj = meta->make();
            SerializerContext ctx{&request};
            PendingRelations related;
            // Asked before the data is validated, so a caller who may not add gets that refusal
            // and no list of field errors.
            if (rules && rules->may_add) check(rules->may_add(request));
            serializer->validate_into(data, obj.get(), false, ctx, database, &related);
            if (rules && rules->validate) check(rules->validate(request, obj.get(), true));
            // Wraps the transaction from outside, so by the time a failed save reaches it the
            // changes have been rolled back.
            serializer->write_refusing_taken(obj.get(), database, [&] {
                db::atomic(
                    [&] {
                        // Only one of the three runs. A rule or hook that takes over must store
                        // the record itself, as the links and the scope check that follow need its
                        // key.
                        if (rules && rules->save)
                            rules->save(request, obj.get(), true);
                        else if (perform_create)
                            perform_create(obj.get(), request);
                        else
                            db::save_record(*meta, obj.get(), {.force_insert = false}, database);
                        serializer->save_related(obj.get(), related, database);
                        // Comes last, so that links saved just before can count towards the scope.
                        // Its exception leaves the transaction and undoes the record and the links
                        // together.
                        require_in_scope(request, *this, obj.get(), database);
                    },
                    database);
            });
            Response r =
                Response::json(make_serializer(request, true).to_representation(obj.get()), 201);
            return r;
        }
        case Action::Update:
        case Action::PartialUpdate: {
            json data = request_data(request);
            // The body has been parsed by now, so malformed JSON is refused before the hook runs.
            // The record is loaded only afterwards.
            if (before_update) before_update(request);
            auto obj = get_object(request, action, settings);
            SerializerContext ctx{&request};
            PendingRelations related;
            // Has to come before validate_into(), which writes the new values into obj: this rule
            // judges the record as stored, the validate rule below judges it as changed.
            if (rules && rules->may_change) check(rules->may_change(request, obj.get()));
            // Reads the input with the edit serializer when there is one. A per-request
            // serializer_for has no say here; it shapes only the answer.
            const ModelSerializer& reader = edit_serializer ? *edit_serializer : *serializer;
            reader.validate_into(data, obj.get(), action == Action::PartialUpdate, ctx, database,
                                 &related);
            if (rules && rules->validate) check(rules->validate(request, obj.get(), false));
            reader.write_refusing_taken(obj.get(), database, [&] {
                db::atomic(
                    [&] {
                        if (rules && rules->save)
                            rules->save(request, obj.get(), false);
                        else if (perform_update)
                            perform_update(obj.get(), request);
                        else
                            db::save_record(*meta, obj.get(), {}, database);
                        reader.save_related(obj.get(), related, database);
                        require_in_scope(request, *this, obj.get(), database);
                    },
                    database);
            });
            // The "fields" parameter is not applied to this answer, unlike those of Retrieve and
            // Create.
            return Response::json(make_serializer(request, false).to_representation(obj.get()));
        }
        case Action::Destroy: {
            auto obj = get_object(request, action, settings);
            if (rules && rules->may_remove) check(rules->may_remove(request, obj.get()));
            db::atomic(
                [&] {
                    // As with saving, one of the three runs, and the one that does must remove the
                    // record itself. The transaction makes a removal of several steps take effect
                    // as a whole or not at all.
                    if (rules && rules->remove) {
                        rules->remove(request, obj.get());
                    } else if (perform_destroy) {
                        perform_destroy(obj.get(), request);
                    } else {
                        db::QueryCore one(*meta, database);
                        one.add(db::Q(meta->pk().name, db::Value(db::record_id(*meta, obj.get()))));
                        one.remove(false);
                    }
                },
                database);
            Response r;
            r.status = 204;
            r.content_type = "application/json";
            return r;
        }
        case Action::BulkDelete: {
            // Starts from the query a list would use, so scope, filters and search limit what is
            // deleted, but without a page limit. The hook is known to be set, since handle() maps
            // DELETE on the collection only then.
            db::QueryCore q = filtered(request, true);
            json answer = bulk_delete(q, request);
            if (!answer.is_null()) return Response::json(answer);
            Response r;
            r.status = 204;
            r.content_type = "application/json";
            return r;
        }
    }
    throw ApiError::detail(405, "Method \"" + request.method + "\" not allowed.");
}

Response ViewSet::handle(Request& request, bool detail, const ApiSettings& settings) const {
    return api_logging(name, request, settings, errors, [&]() -> Response {
        // Inside the wrapped function on purpose, so that a failed login gets a JSON answer, with
        // the challenge header where due.
        authenticate_api_request(request, settings);
        const std::string& m = request.method;
        std::vector<std::pair<std::string, Action>> map;
        if (!detail) {
            if (allows(Action::List)) map.push_back({"GET", Action::List});
            if (allows(Action::Create)) map.push_back({"POST", Action::Create});
            // Bulk deletion depends on the hook being set and not on the set of allowed actions.
            if (bulk_delete) map.push_back({"DELETE", Action::BulkDelete});
        } else {
            if (allows(Action::Retrieve)) map.push_back({"GET", Action::Retrieve});
            if (allows(Action::Update)) map.push_back({"PUT", Action::Update});
            if (allows(Action::PartialUpdate)) map.push_back({"PATCH", Action::PartialUpdate});
            if (allows(Action::Destroy)) map.push_back({"DELETE", Action::Destroy});
        }
        std::string allow;
        // Each entry ends with a comma and blank, which is right because OPTIONS always closes the
        // list: "GET, POST, HEAD, OPTIONS" for a collection that lists and creates.
        for (auto& [method, a] : map) allow += method + ", ";
        bool has_get =
            std::any_of(map.begin(), map.end(), [](auto& p) { return p.first == "GET"; });
        if (has_get) allow += "HEAD, ";
        allow += "OPTIONS";
        // HEAD runs as the GET it mirrors and loses its body further down, so status and headers
        // match. Without a GET it finds no entry and ends in the 405.
        std::string wanted = m == "HEAD" && has_get ? "GET" : m;
        if (m == "OPTIONS") {
            // Describing the view needs the permission for reading it, even when the viewset does
            // not offer that read. The request's method is still OPTIONS here, so permissions that
            // tell reads from writes treat it as a read.
            check_permissions(request, detail ? Action::Retrieve : Action::List, settings, nullptr);
            Response r = Response::json({{"name", name},
                                         {"description", description},
                                         {"renders", {"application/json"}},
                                         {"parses",
                                          {"application/json", "application/x-www-form-urlencoded",
                                           "multipart/form-data"}}});
            r.set_header("Allow", allow);
            return r;
        }
        for (auto& [method, a] : map) {
            if (method != wanted) continue;
            Response r = dispatch(request, a, settings);
            r.set_header("Allow", allow);
            if (m == "HEAD") r.body.clear();
            return r;
        }
        // Returned and not thrown, so that the Allow header can be set on it. Answers made from
        // exceptions do not carry that header.
        Response r = Response::json({{"detail", "Method \"" + m + "\" not allowed."}}, 405);
        r.set_header("Allow", allow);
        return r;
    });
}

}  // namespace kestrane::framework::rest
