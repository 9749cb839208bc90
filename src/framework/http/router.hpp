#pragma once
// Named routes with typed parameters, and reverse: from a route name and arguments back to a path.
//
// Patterns are written without the leading "/": "server/<slug:slug>/", "cameraevent/<int:pk>",
// "static/<path:path>". Converters: str (default; any text without "/"), int (digits), slug
// (letters, digits, "-" and "_"), uuid (8-4-4-4-12 hex), path (any text, "/" included; only as the
// last parameter). Routes are tried in the order they were added; the first match wins.
//
// Thread safety: routes are added at start-up; resolve and reverse are then safe from any thread.

#include "framework/http/request.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrane::framework::http {

// reverse found no route of that name taking those arguments.
class NoReverseMatch : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a route's requests carry in their bodies, which decides how large a body may be (see
// BodyLimits): data only (JSON, forms), or also uploaded files, or software packages (large
// archives of installers).
enum class BodyKind { Data, Files, Packages };

struct RouteOptions {
    bool csrf_exempt = false;  // for APIs authenticated by other means than the session
    BodyKind body = BodyKind::Data;
};

class Router {
  public:
    struct Route {
        std::string pattern;
        std::string name;
        Handler handler;
        RouteOptions options;
        struct Part {
            bool is_param = false;
            std::string text;       // literal text, or the parameter name
            std::string converter;  // for parameters
            enum class Kind { Str, Int, Slug, Uuid, Path } kind = Kind::Str;
        };
        std::vector<Part> parts;
    };

    struct Match {
        const Route* route = nullptr;
        std::map<std::string, std::string> params;
    };

    // Adds a route. Throws std::invalid_argument on a malformed pattern or an unknown converter.
    Router& add(const std::string& pattern, Handler handler, const std::string& name = "",
                RouteOptions options = {});
    // Adds every route of `other` below `prefix` ("webservice/"); names gain "namespace:" when
    // given.
    Router& include(const std::string& prefix, const Router& other,
                    const std::string& name_space = "");

    // The first route matching the decoded path (with its leading "/"), or nullopt.
    std::optional<Match> resolve(const std::string& path) const;
    // The path of the named route with the arguments filled in, percent-encoded, with a leading
    // "/". Throws NoReverseMatch when no route of that name accepts the arguments.
    std::string reverse(const std::string& name, const std::vector<std::string>& args = {},
                        const std::map<std::string, std::string>& kwargs = {}) const;

    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::vector<Route> routes_;
    // Route positions by name, in the order added, with each route's parameter count: reverse
    // looks only at routes of the asked name.
    std::unordered_map<std::string, std::vector<std::pair<size_t, size_t>>> by_name_;
};

}  // namespace kestrane::framework::http
