#include "proxy/routes.hpp"

#include <stdexcept>

#include "proxy/worker_request.hpp"

namespace kestrane::proxy {

const char* to_string(WorkerRequestType type) {
    switch (type) {
        case WorkerRequestType::Web:
            return "web";
        case WorkerRequestType::IPC:
            return "ipc";
        case WorkerRequestType::Local:
            break;
    }
    return "local";
}

namespace {

const char* charset_of(const std::string& placeholder) {
    if (placeholder == "site_id") return "[A-Za-z0-9_.\\-]+";
    if (placeholder == "guid")
        return "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";
    // Host names carry "-" as often as not, so addresses admit it too.
    if (placeholder == "importer_address" || placeholder == "zqproxy_address")
        return "[A-Za-z0-9_./:\\-]+";
    return nullptr;
}

std::string escape(const std::string& literal) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : literal) {
        if (special.find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Calls on_literal / on_placeholder for the pieces of a pattern in order.
template <class L, class P>
void walk(const std::string& pattern, L on_literal, P on_placeholder) {
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        auto open = pattern.find('{', pos);
        if (open == std::string::npos) {
            on_literal(pattern.substr(pos));
            return;
        }
        auto close = pattern.find('}', open);
        if (close == std::string::npos) throw std::invalid_argument("unclosed placeholder");
        if (open > pos) on_literal(pattern.substr(pos, open - pos));
        on_placeholder(pattern.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
}

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
    for (const auto& route : routes_) {
        std::string re;
        walk(
            route.pattern, [&](const std::string& lit) { re += escape(lit); },
            [&](const std::string& name) {
                const char* set = charset_of(name);
                if (!set) throw std::invalid_argument("no character set for {" + name + "}");
                re += "(?:";
                re += set;
                re += ")";
            });
        matchers_.emplace_back(re);
    }
}

std::optional<std::string> Router::reverse(const std::string& name, const nlohmann::json& values,
                                           std::string& error) const {
    for (const auto& route : routes_) {
        if (route.name != name) continue;
        std::string path;
        bool ok = true;
        walk(
            route.pattern, [&](const std::string& lit) { path += lit; },
            [&](const std::string& key) {
                if (!ok) return;
                auto it = values.is_object() ? values.find(key) : values.end();
                if (it == values.end() || !it->is_string() || it->get<std::string>().empty()) {
                    error = "missing value for '" + key + "'";
                    ok = false;
                    return;
                }
                const auto& value = it->get_ref<const std::string&>();
                if (!std::regex_match(value, std::regex(charset_of(key)))) {
                    error = "value for '" + key + "' has characters outside its set";
                    ok = false;
                    return;
                }
                path += value;
            });
        if (!ok) return std::nullopt;
        return path;
    }
    error = "no route named '" + name + "'";
    return std::nullopt;
}

const Route* Router::match(const std::string& path) const {
    for (std::size_t i = 0; i < routes_.size(); ++i)
        if (std::regex_match(path, matchers_[i])) return &routes_[i];
    return nullptr;
}

}  // namespace kestrane::proxy
