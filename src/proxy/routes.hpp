// Named route tables of the proxy service: the listener's routes over local paths and the
// worker's routes over broker and importer addresses. A route's pattern is literal text with
// placeholders "{name}"; each placeholder name has its own character set:
//   site_id                          letters, digits, "_", "." and "-"
//   guid                             a UUID text (8-4-4-4-12 hexadecimal digits)
//   importer_address, zqproxy_address letters, digits, "_", ".", "/", ":" and "-"
// Values are checked against their set both when a path is built and when one is matched, so
// an outside value can never make a path reach another route.
//
// A Router is immutable after construction and safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kestrane::proxy {

struct Route {
    std::string name;
    std::string pattern;  // e.g. "/siteid/{site_id}/"
    std::string handler;  // the name of the handler object serving it
};

class Router {
  public:
    // Throws std::invalid_argument for a placeholder name without a character set.
    explicit Router(std::vector<Route> routes);

    // The path of the named route with `values` (an object of texts) filled in. Nothing, with
    // `error` set, when the name is unknown or a value is missing or outside its set.
    std::optional<std::string> reverse(const std::string& name, const nlohmann::json& values,
                                       std::string& error) const;
    // The first route, in table order, whose pattern matches the whole path; null for none.
    const Route* match(const std::string& path) const;

    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::vector<Route> routes_;
    std::vector<std::regex> matchers_;
};

}  // namespace kestrane::proxy
