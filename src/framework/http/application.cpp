/*
 * Turns a raw request from the server into a Response. serve checks and decodes it into a Request,
 * handle resolves the route and runs the middleware chain, and dispatch calls the route's handler
 * at its end. The resolved route travels in request.attributes, so it is known to the middleware
 * before the handler runs. Handlers can use render, which lays the page's own variables over a
 * common set, and static_files makes a handler that serves a directory. The engine and the server
 * handler keep a pointer to the Application, which must outlive their use of it.
 */
#include "framework/http/application.hpp"

#include "framework/http/middleware.hpp"
#include "framework/templates/text.hpp"

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace kestrane::framework::http {

namespace fs = std::filesystem;

// Lets templates turn route names into addresses. The router is asked when a page is rendered, so
// routes added after construction are found too. The body must use engine_, as the parameter has
// been moved from by then, and the engine must not be null.
Application::Application(AppOptions options, std::shared_ptr<spdlog::logger> logger,
                         std::shared_ptr<templates::Engine> engine)
    : options_(std::move(options)), logger_(std::move(logger)), engine_(std::move(engine)) {
    engine_->set_url_resolver([this](const std::string& name, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& kwargs) {
        return router_.reverse(name, args, kwargs);
    });
}

// The order of calls is the order of running: the first middleware added is the outermost, seeing
// the request first and the response last. Add them before serving starts, as handle reads the
// list without a lock.
void Application::use(Middleware m) {
    middleware_.push_back(std::move(m));
}

// Resolves the route before the middleware runs, so that route_name, params and csrf_exempt can be
// read there. A path without a route is not refused yet: the middleware still runs, and dispatch
// decides.
Response Application::handle(Request& request) const {
    request.app = this;
    if (auto m = router_.resolve(request.path)) {
        request.route_name = m->route->name;
        request.params = std::move(m->params);
        // Held as a std::any, so its type must be exactly the pointer type that dispatch casts to;
        // a different one would make any_cast throw.
        request.attributes["route"] = m->route;
        if (m->route->options.csrf_exempt) request.attributes["csrf_exempt"] = true;
    }
    // Runs middleware i, whose "next" runs i + 1, the last one's next being the dispatcher.
    std::function<Response(size_t, Request&)> step = [&](size_t i, Request& r) -> Response {
        // With two middlewares, step 0 and step 1 run them and step 2 equals the size, so it
        // dispatches. A middleware that answers without calling its next ends the chain there.
        if (i == middleware_.size()) return dispatch(r);
        // The next function refers to step, which lives on handle's stack, so a middleware must
        // call it before returning and must not keep it.
        return middleware_[i](r, [&step, i](Request& rr) { return step(i + 1, rr); });
    };
    return step(0, request);
}

Response Application::dispatch(Request& request) const {
    auto it = request.attributes.find("route");
    if (it == request.attributes.end()) {
        // Just GET and HEAD are redirected, since a client may drop the body of another method
        // when it follows a redirect. The path with the slash must resolve, so an unknown address
        // is not found at once instead of after a detour.
        if (options_.append_slash && (request.method == "GET" || request.method == "HEAD") &&
            !request.path.empty() && request.path.back() != '/' &&
            router_.resolve(request.path + "/")) {
            // Built from the raw path, which is still percent-encoded, and keeps the query:
            // "/a%20b?x=1" goes to "/a%20b/?x=1".
            std::string target = request.raw_path + "/";
            if (!request.query_string.empty()) target += "?" + request.query_string;
            return Response::redirect(target, true);
        }
        // Unwinds through the middleware, which has the chance to make a page of it. A
        // std::exception that gets as far as the server handler is answered with 500.
        throw NotFound();
    }
    return std::any_cast<const Router::Route*>(it->second)->handler(request);
}

// Fills the page in layers, a later one replacing equal names: processors in their order, then
// user, request, csrf_token and messages, then the caller's vars. A caller's "user" thus replaces
// the top-level one, while request.user keeps the value built here.
std::string Application::render_to_string(Request& request, const std::string& template_name,
                                          nlohmann::json vars, const SharedVars& shared) const {
    // Null or any other non-object counts as no variables, because the loop over vars below needs
    // keys.
    if (!vars.is_object()) vars = nlohmann::json::object();
    nlohmann::json page = nlohmann::json::object();
    for (const auto& p : processors_) {
        nlohmann::json extra = p(request);
        if (extra.is_object()) page.update(extra);
    }
    nlohmann::json user = nullptr;
    if (request.user) {
        user = {{"id", request.user->id},
                {"username", request.user->username},
                {"is_authenticated", true},
                {"is_superuser", request.user->is_superuser},
                {"is_admin", request.user->is_superuser},
                {"is_root_admin", request.user->is_root_admin}};
        // Runs after the fixed keys, so an entry of the same name in extra takes their place.
        for (auto it = request.user->extra.begin(); it != request.user->extra.end(); ++it)
            user[it.key()] = it.value();
    } else {
        // A visitor who is not signed in still gets an object, so templates can test
        // user.is_authenticated without checking for null.
        user = {{"is_authenticated", false}, {"username", ""}};
    }
    page["user"] = user;
    page["request"] = {{"method", request.method},         {"path", request.path},
                       {"full_path", request.full_path()}, {"user", user},
                       {"is_secure", request.secure},      {"GET", nlohmann::json::object()}};
    // Each name holds one value here; if a name occurs more than once, the last one stays.
    for (const auto& [k, v] : request.GET.items()) page["request"]["GET"][k] = v;
    page["csrf_token"] = get_csrf_token(request);
    page["messages"] = consume_messages(request);
    for (auto it = vars.begin(); it != vars.end(); ++it) page[it.key()] = std::move(it.value());
    templates::Context ctx(std::move(page));
    // Passes raw pointers, so the values must live until the render below returns; the caller's
    // shared map keeps them alive that long. A null entry is skipped and leaves the page's own
    // variable of that name, if it has one.
    for (const auto& [name, value] : shared)
        if (value) ctx.set_ref(name, value.get());
    ctx.autoescape = engine_->options().autoescape;
    // A pointer to the live request, valid because ctx is gone before this function returns.
    ctx.extras["request"] = &request;
    return engine_->render(template_name, ctx);
}

Response Application::render(Request& request, const std::string& template_name,
                             nlohmann::json vars, int status) const {
    return Response::html(render_to_string(request, template_name, std::move(vars)), status);
}

Response Application::render(Request& request, const std::string& template_name,
                             nlohmann::json vars, const SharedVars& shared, int status) const {
    return Response::html(render_to_string(request, template_name, std::move(vars), shared),
                          status);
}

// ---------------------------------------------------------------------------------------------
// Static files

std::string content_type_for(const fs::path& p) {
    // Keys are lower case and include the dot, the form in which the extension is looked up.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"}};
    // Just the last extension counts: "app.min.js" is looked up as ".js", and "LOGO.PNG" becomes
    // ".png" in the loop below.
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Resolves the root once, when the handler is made, and keeps its own copy. The route has to
// supply the rest of the address as the parameter "path"; without it the answer is not found.
Handler static_files(fs::path root) {
    std::error_code ec;
    fs::path canon_root = fs::weakly_canonical(root, ec);
    return [canon_root](Request& req) -> Response {
        const std::string rel = req.params.count("path") ? req.params.at("path") : "";
        // Checked before the disk is touched. Joining an absolute path would discard the root, and
        // a NUL would end the name early in the system call.
        if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos ||
            rel.find('\0') != std::string::npos)
            throw NotFound();
        fs::path relp(rel);
        // Goes part by part: "css/../x" fails at "..", and ".cache/x" fails at its leading dot, so
        // hidden files are not served either.
        for (const auto& part : relp) {
            const std::string s = part.string();
            if (s == ".." || s == "." || (!s.empty() && s[0] == '.')) throw NotFound();
        }
        std::error_code ec2;
        // Resolves links and needs an existing file, so a missing one ends as not found through
        // ec2.
        fs::path full = fs::canonical(canon_root / relp, ec2);
        if (ec2) throw NotFound();
        // Symbolic links may point anywhere; only what lies below the root is served.
        auto mismatch =
            std::mismatch(canon_root.begin(), canon_root.end(), full.begin(), full.end());
        // The root's parts must all have matched. Comparing parts rather than text keeps
        // "/srv/static-old/x" from counting as below "/srv/static".
        if (mismatch.first != canon_root.end() || !fs::is_regular_file(full, ec2)) throw NotFound();
        auto mtime = fs::last_write_time(full, ec2);
        // The file clock may count from another epoch, so the time is converted first. It is cut
        // to seconds because HTTP dates carry nothing finer.
        auto sys = std::chrono::time_point_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(mtime));
        std::string last_modified = http_date(std::chrono::system_clock::to_time_t(sys));
        // Compares text, not times: a client gets 304 when it sends back the very string it was
        // given, and the whole file for any other date.
        if (req.header("if-modified-since") == last_modified) {
            Response r;
            r.status = 304;
            r.content_type.clear();
            return r;
        }
        std::ifstream in(full, std::ios::binary);
        if (!in) throw NotFound();
        std::ostringstream ss;
        ss << in.rdbuf();
        Response r;
        r.content_type = content_type_for(full);
        r.body = ss.str();
        r.set_header("Last-Modified", last_modified);
        // Browsers may reuse the file for an hour without asking, so a change under the same
        // address can take that long to show.
        r.set_header("Cache-Control", "max-age=3600");
        return r;
    };
}

// ---------------------------------------------------------------------------------------------
// Server adapter

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 0x7F.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// For example, a=1; b="x y"; junk; a=2 gives a as 1 and b as x y, with junk left out for lack of
// an equals sign.
std::map<std::string, std::string> parse_cookies(const std::string& header) {
    // Lenient, like browsers: pairs that do not parse are skipped, never an error.
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < header.size()) {
        size_t semi = header.find(';', pos);
        // The last pair has no semicolon, so the end of the text stands in for one; pos then moves
        // past the end and the loop stops.
        if (semi == std::string::npos) semi = header.size();
        std::string pair = header.substr(pos, semi - pos);
        pos = semi + 1;
        // Splits at the first equals sign, so a value may hold more of them: "t=ab==" gives
        // "ab==".
        size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        std::string k = trim(pair.substr(0, eq)), v = trim(pair.substr(eq + 1));
        // The length check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (k.empty() || std::any_of(k.begin(), k.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x21 || c == ',' || c == '"';
            }))
            continue;
        out.emplace(std::move(k), std::move(v));  // the first of duplicate names wins
    }
    return out;
}

// Sorts the parts of the body into FILES and POST. Both its own MalformedInput and the reader's
// Poco exceptions are turned into a 400 by serve, which then drops the half-filled request.
void parse_multipart(Request& req, const std::string& boundary, size_t max_fields) {
    std::istringstream in(req.body);
    Poco::Net::MultipartReader reader(in, boundary);
    size_t fields = 0;
    while (reader.hasNextPart()) {
        // Files and text fields count together, and the check comes before the part is read: with
        // a limit of 2, the third part throws.
        if (++fields > max_fields) throw MalformedInput("too many fields");
        Poco::Net::MessageHeader h;
        reader.nextPart(h);
        std::string disp_value;
        Poco::Net::NameValueCollection params;
        if (!h.has("Content-Disposition")) throw MalformedInput("part without Content-Disposition");
        Poco::Net::MessageHeader::splitParameters(h.get("Content-Disposition"), disp_value, params);
        if (lower(disp_value) != "form-data" || !params.has("name"))
            throw MalformedInput("part is no form field");
        std::ostringstream data;
        // An empty part inserts nothing and sets data's failbit, but str() still returns the empty
        // text, so the field is kept with an empty value.
        data << reader.stream().rdbuf();
        // The presence of a filename, not its content, makes a part a file.
        if (params.has("filename")) {
            req.FILES.push_back({params.get("name"), params.get("filename"),
                                 h.get("Content-Type", "application/octet-stream"), data.str()});
        } else {
            req.POST.add(params.get("name"), data.str());
        }
    }
}

// Logs a refusal and answers with its reason as plain text. Just 413 has a title of its own;
// another status is headed as a 400.
Response bad(const Application& app, const RawRequest& raw, int status, const std::string& why) {
    app.logger()->warn("Bad request from {}: {} {}: {}", raw.remote_addr, log_text(raw.method),
                       log_text(raw.target), log_text(why));
    std::string title = status == 413 ? "Request Entity Too Large (413)" : "Bad Request (400)";
    return Response::text(title + "\n" + why + "\n", status);
}

// Checks in order the target, path and query, host, body and text encoding. The first failure is
// answered at once, before routing and middleware. The body is moved out of raw, so a raw request
// can be served once; its method and target stay for the log.
Response serve(const Application& app, RawRequest& raw, bool secure) {
    Request req;
    req.secure = secure;
    req.method = raw.method;
    const std::string& uri = raw.target;
    if (uri.empty() || uri[0] != '/')
        return bad(app, raw, 400, "The request target is not a path.");
    auto q = uri.find('?');
    req.raw_path = uri.substr(0, q);
    if (q != std::string::npos) req.query_string = uri.substr(q + 1);
    try {
        req.path = percent_decode(req.raw_path, false);
        // Looked for after decoding, because "%00" becomes a NUL just then.
        if (req.path.find('\0') != std::string::npos)
            return bad(app, raw, 400, "The path holds a NUL character.");
        req.GET = parse_urlencoded(req.query_string, app.options().max_form_fields);
    } catch (const MalformedInput& e) {
        return bad(app, raw, 400, std::string("The address does not decode: ") + e.what() + ".");
    }
    std::string cookies, ctype_full;
    // Names are lowered so that one spelling finds them, and repeated headers are joined with ",
    // ". Cookies are gathered separately with "; ", the separator parse_cookies splits on.
    // Content-Type is not joined for parsing; the last one counts.
    for (const auto& [k, v] : raw.headers) {
        std::string name = lower(k);
        if (name == "cookie") cookies += (cookies.empty() ? "" : "; ") + v;
        if (name == "content-type") ctype_full = v;
        auto& slot = req.headers[name];
        slot = slot.empty() ? v : slot + ", " + v;
    }
    req.host = req.header("host");
    if (!host_allowed(req.host, app.options().allowed_hosts)) {
        return bad(app, raw, 400,
                   "Invalid Host header: '" + req.host + "' is not among the allowed hosts.");
    }
    if (!cookies.empty()) req.cookies = parse_cookies(cookies);
    req.remote_addr = raw.remote_addr;
    req.body = std::move(raw.body);
    std::string media;
    Poco::Net::NameValueCollection cparams;
    Poco::Net::MessageHeader::splitParameters(ctype_full, media, cparams);
    // Just the media type is lowered; the boundary among the parameters is case-sensitive and
    // stays as sent.
    req.content_type = lower(media);
    try {
        if (req.content_type == "application/x-www-form-urlencoded") {
            req.POST = parse_urlencoded(req.body, app.options().max_form_fields);
        } else if (req.content_type == "multipart/form-data") {
            std::string boundary = cparams.get("boundary", "");
            if (boundary.empty() || boundary.size() > 200)
                return bad(app, raw, 400, "Malformed multipart body: no boundary.");
            parse_multipart(req, boundary, app.options().max_form_fields);
        }
    } catch (const MalformedInput& e) {
        return bad(app, raw, 400, std::string("Malformed form body: ") + e.what() + ".");
    } catch (const Poco::Exception& e) {
        // Must stand before the std::exception handler, which would otherwise catch it, as
        // Poco::Exception derives from that class.
        return bad(app, raw, 400, "Malformed multipart body: " + e.displayText() + ".");
    } catch (const std::exception& e) {
        return bad(app, raw, 400, std::string("Malformed form body: ") + e.what() + ".");
    }
    // Every text field the pages and the API read must be well-formed UTF-8 (file uploads are
    // bytes and stay as they are).
    for (const auto* dict : {&req.GET, &req.POST})
        for (const auto& [k, v] : dict->items())
            if (!framework::text::valid_utf8(k) || !framework::text::valid_utf8(v))
                return bad(app, raw, 400,
                           fmt::format("The {} '{}' is not valid UTF-8 text.",
                                       dict == &req.GET ? "query parameter" : "form field",
                                       percent_encode(k)));
    // A path such as "/%FF" decodes without error but is not UTF-8, so it is refused here before
    // the router sees it.
    if (!framework::text::valid_utf8(req.path))
        return bad(app, raw, 400, "The path is not valid UTF-8 text.");
    return app.handle(req);
}

}  // namespace

// Name, value and path are written as given, so the caller must keep semicolons and line breaks
// out of them. A cookie "sid" with value "abc", path "/" and http_only gives "sid=abc; Path=/;
// HttpOnly".
std::string cookie_header(const Cookie& c) {
    std::string s = c.name + "=" + c.value + "; Path=" + c.path;
    // Without max_age the cookie lasts for the browser session. Zero deletes it, and the past
    // Expires date says the same to clients that ignore Max-Age.
    if (c.max_age) {
        s += fmt::format("; Max-Age={}", *c.max_age);
        if (*c.max_age == 0) s += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
    }
    if (c.http_only) s += "; HttpOnly";
    if (c.secure) s += "; Secure";
    if (!c.same_site.empty()) s += "; SameSite=" + c.same_site;
    return s;
}

// The route's kind matters just for multipart bodies; a URL-encoded form gets the form limit on
// any route, and other types, a missing one included, get the json limit. The media type must come
// bare and in lower case, as body_limit prepares it.
std::size_t BodyLimits::of(BodyKind kind, std::string_view media_type) const {
    if (media_type == "multipart/form-data") {
        if (kind == BodyKind::Files) return upload;
        if (kind == BodyKind::Packages) return package;
        return form;
    }
    if (media_type == "application/x-www-form-urlencoded") return form;
    return json;
}

std::size_t BodyLimits::largest() const {
    return std::max({json, form, upload, package});
}

// Works from the request head, before there is a Request, so it looks up the route itself. For
// "/up?x=1" with "Multipart/Form-Data; boundary=b" it resolves "/up" and asks for the limit of
// "multipart/form-data".
std::size_t Application::body_limit(std::string_view target, std::string_view content_type) const {
    std::string media(content_type.substr(0, content_type.find(';')));
    const auto b = media.find_first_not_of(" \t"), e = media.find_last_not_of(" \t");
    media = b == std::string::npos ? std::string() : lower(media.substr(b, e - b + 1));
    // Stays in force when the path has no route.
    BodyKind kind = BodyKind::Data;
    try {
        const std::string path =
            percent_decode(std::string(target.substr(0, target.find('?'))), false);
        if (auto m = router_.resolve(path)) kind = m->route->options.body;
    } catch (const MalformedInput&) {
        // Answered 400 once read; a body of data is all it may be.
    }
    return options_.body_limits.of(kind, media);
}

// Gives the server its limits and its entry point. secure is fixed for the handler and ends up in
// each Request, so plain and encrypted listeners need a handler each. The largest limit is an
// upper bound that holds for any route; body_limit narrows it per request.
ServerHandler Application::handler_factory(bool secure) const {
    ServerHandler h;
    h.max_body_bytes = options_.body_limits.largest();
    h.body_limit = [this](const RequestHead& head) {
        return body_limit(head.target, head.content_type);
    };
    h.handle = [this, secure](RawRequest& raw) -> Response {
        // The last stop for a std::exception: the client gets a fixed text without details, and
        // the log gets the method and target, which serve leaves intact in raw.
        try {
            return serve(*this, raw, secure);
        } catch (const std::exception&) {
            logger_->error("Unhandled failure answering {} {}", log_text(raw.method),
                           log_text(raw.target));
            return Response::text("Server Error (500)\n", 500);
        }
    };
    return h;
}

}  // namespace kestrane::framework::http
