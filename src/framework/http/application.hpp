#pragma once
// The web application: routes, the middleware chain, the template engine and page rendering,
// plus the adapter that serves it through the framework's HTTP server.
//
// Thread safety: configure (routes, use, context processors) on one thread before serving; after
// that handle() and render() run concurrently on the server's threads.

#include "framework/http/request.hpp"
#include "framework/http/router.hpp"
#include "framework/http/server.hpp"
#include "framework/templates/engine.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::framework::http {

// The largest request bodies, by what the route takes and the body's type. A larger body gets
// 413 from the server before more of it than the bound is read (one of a declared length before
// any of it), so the handler and the field rules never see it.
struct BodyLimits {
    // JSON bodies of the API, and every body that is neither a form nor an upload.
    std::size_t json = 10 * 1024 * 1024;
    // Form posts of the pages (URL-encoded, or multipart to a route that takes no files).
    std::size_t form = 4 * 1024 * 1024;
    // Multipart bodies to routes that take files (BodyKind::Files: images).
    std::size_t upload = 64 * 1024 * 1024;
    // Multipart bodies to routes that take software packages (BodyKind::Packages).
    std::size_t package = 256 * 1024 * 1024;

    // The bound of a body of that media type ("multipart/form-data", without parameters) to a
    // route of that kind.
    std::size_t of(BodyKind kind, std::string_view media_type) const;
    std::size_t largest() const;
};

struct AppOptions {
    // Host header values accepted (see host_allowed); other requests get 400.
    std::vector<std::string> allowed_hosts{"localhost", "127.0.0.1", "[::1]"};
    BodyLimits body_limits;
    size_t max_form_fields = 1000;  // more fields get 400
    // A request for "/a" that matches no route while "/a/" does is redirected there (GET/HEAD).
    bool append_slash = true;
    std::string login_url = "/accounts/login/";
};

class Application {
  public:
    Application(AppOptions options, std::shared_ptr<spdlog::logger> logger,
                std::shared_ptr<templates::Engine> engine);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Router& router() { return router_; }
    const Router& router() const { return router_; }
    const AppOptions& options() const { return options_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    templates::Engine& engine() const { return *engine_; }

    // Appends a middleware; the first added is the outermost.
    void use(Middleware m);
    // Adds variables to every page rendered with render() (context hooks such as the system
    // notifications every page shows).
    using ContextProcessor = std::function<nlohmann::json(Request&)>;
    void add_context_processor(ContextProcessor p) { processors_.push_back(std::move(p)); }

    // Runs the request through the middleware chain and the matching route. Never throws for
    // failures inside handlers that the exception middleware handles; without that middleware a
    // handler's exception propagates.
    Response handle(Request& request) const;

    // Renders a template with the request's page context: the given variables, "request" (method,
    // path, full_path, user), "user", "csrf_token", "messages" and the context processors'
    // variables. The request is available to tags as the extra "request" (a Request*).
    Response render(Request& request, const std::string& template_name,
                    nlohmann::json vars = nlohmann::json::object(), int status = 200) const;
    // Values that many renderings share (a form built once and kept): the page reads them where
    // they are, without a copy, while the pointers keep them alive. They win over `vars`.
    using SharedVars = std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::json>>>;
    Response render(Request& request, const std::string& template_name, nlohmann::json vars,
                    const SharedVars& shared, int status = 200) const;
    std::string render_to_string(Request& request, const std::string& template_name,
                                 nlohmann::json vars, const SharedVars& shared = {}) const;

    std::string reverse(const std::string& name, const std::vector<std::string>& args = {},
                        const std::map<std::string, std::string>& kwargs = {}) const {
        return router_.reverse(name, args, kwargs);
    }

    // The server handler serving this application (requests as the server read them, decoded
    // and checked here); `secure` marks its requests as HTTPS.
    ServerHandler handler_factory(bool secure) const;
    // The largest body of a request with that target (path and query, as sent) and Content-Type
    // header: the bound of its route's body kind (BodyLimits::of); a target that names no route
    // or does not decode gets the bound of a route of data.
    std::size_t body_limit(std::string_view target, std::string_view content_type) const;

  private:
    Response dispatch(Request& request) const;

    AppOptions options_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<templates::Engine> engine_;
    Router router_;
    std::vector<Middleware> middleware_;
    std::vector<ContextProcessor> processors_;
};

// Serves files below `root` for a route with a "path" parameter ("static/<path:path>"). Paths
// that leave the root (.., absolute, backslashes, NUL, symbolic links pointing outside) and
// hidden files answer 404. Sends Last-Modified and answers If-Modified-Since with 304.
Handler static_files(std::filesystem::path root);

// Guess of a Content-Type from a file name's extension.
std::string content_type_for(const std::filesystem::path& p);

}  // namespace kestrane::framework::http
