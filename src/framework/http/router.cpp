/*
 * Turns route patterns into lists of literal and parameter parts, then uses those lists in both
 * directions: matching a request path against them, and building a path from them. Patterns are
 * parsed once, when a route is added, so a malformed one throws at that point and not during a
 * request. Matching walks the routes in order; building goes through an index by name. Both
 * directions check parameter values with the same function, so they agree on what a parameter may
 * hold.
 */
#include "framework/http/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <string_view>

namespace kestrane::framework::http {

namespace {

using Kind = Router::Route::Part::Kind;

// The characters each converter takes, one table per kind (routing tries every route in turn,
// so this runs for many characters of every request).
struct CharClasses {
    // Indexed by the numeric value of Kind, Str = 0 to Path = 4. A further kind needs a larger
    // first dimension, a row filled in the constructor and a branch in parse_pattern.
    std::array<std::array<bool, 256>, 5> table{};
    CharClasses() {
        for (int i = 0; i < 256; ++i) {
            const auto u = static_cast<unsigned char>(i);
            const char c = static_cast<char>(i);
            table[static_cast<int>(Kind::Int)][i] = std::isdigit(u);
            table[static_cast<int>(Kind::Slug)][i] = std::isalnum(u) || c == '-' || c == '_';
            table[static_cast<int>(Kind::Uuid)][i] = std::isxdigit(u) || c == '-';
            table[static_cast<int>(Kind::Path)][i] = true;
            table[static_cast<int>(Kind::Str)][i] = c != '/';
        }
    }
};

// The table is built on the first call; initialization of a function-local static is thread-safe.
// The cast to unsigned char keeps bytes above 127 from becoming negative indexes where char is
// signed.
bool in_class(Kind conv, char c) {
    static const CharClasses classes;
    return classes.table[static_cast<int>(conv)][static_cast<unsigned char>(c)];
}

// Empty values fail for every kind, Path included. For Uuid the character class alone would accept
// dashes anywhere, so the length and the four dash positions are checked as well.
bool valid_value(Kind conv, std::string_view v) {
    if (v.empty()) return false;
    if (!std::all_of(v.begin(), v.end(), [&](char c) { return in_class(conv, c); })) return false;
    if (conv == Kind::Uuid) {
        if (v.size() != 36) return false;
        for (size_t i : {8u, 13u, 18u, 23u})
            if (v[i] != '-') return false;
        for (size_t i = 0; i < v.size(); ++i)
            if (i != 8 && i != 13 && i != 18 && i != 23 && v[i] == '-') return false;
    }
    return true;
}

// Splits the pattern at each <...>. For example "server/<slug:s>/" gives the literal "server/", a
// Slug parameter "s" and the literal "/". An empty pattern gives no parts.
std::vector<Router::Route::Part> parse_pattern(const std::string& pattern) {
    std::vector<Router::Route::Part> parts;
    size_t pos = 0;
    while (pos < pattern.size()) {
        size_t lt = pattern.find('<', pos);
        if (lt == std::string::npos) {
            parts.push_back({false, pattern.substr(pos), "", Kind::Str});
            break;
        }
        if (lt > pos) parts.push_back({false, pattern.substr(pos, lt - pos), "", Kind::Str});
        size_t gt = pattern.find('>', lt);
        if (gt == std::string::npos)
            throw std::invalid_argument("route pattern has an unclosed '<': " + pattern);
        // "int:pk" splits at the first colon into converter "int" and name "pk". Without a colon
        // the whole text is the name, so "<slug>" is a str parameter called "slug".
        std::string inner = pattern.substr(lt + 1, gt - lt - 1);
        std::string conv = "str", name = inner;
        if (auto c = inner.find(':'); c != std::string::npos)
            conv = inner.substr(0, c), name = inner.substr(c + 1);
        if (conv != "str" && conv != "int" && conv != "slug" && conv != "uuid" && conv != "path")
            throw std::invalid_argument("route pattern uses an unknown converter '" + conv +
                                        "': " + pattern);
        if (name.empty())
            throw std::invalid_argument("route pattern has a parameter without a name: " + pattern);
        if (!parts.empty() && parts.back().is_param)
            throw std::invalid_argument("route pattern has two adjacent parameters: " + pattern);
        Kind kind = conv == "int"    ? Kind::Int
                    : conv == "slug" ? Kind::Slug
                    : conv == "uuid" ? Kind::Uuid
                    : conv == "path" ? Kind::Path
                                     : Kind::Str;
        parts.push_back({true, name, conv, kind});
        pos = gt + 1;
    }
    // Literals may still follow a path parameter, because match_parts can work out its end from
    // their fixed lengths. A second parameter has no fixed length.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i].is_param && parts[i].converter == "path") {
            for (size_t j = i + 1; j < parts.size(); ++j)
                if (parts[j].is_param)
                    throw std::invalid_argument("a path parameter must be the last one: " +
                                                pattern);
        }
    return parts;
}

// Matches the whole of `s`, without backtracking, and leaves `out` untouched on failure.
bool match_parts(const std::vector<Router::Route::Part>& parts, std::string_view s,
                 std::map<std::string, std::string>& out) {
    // The values found point into `s` until the whole route matched: most routes tried fail,
    // and they should cost no copies.
    boost::container::small_vector<std::pair<const std::string*, std::string_view>, 4> found;
    size_t pos = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        if (!p.is_param) {
            // A shortened substr at the end of `s` compares unequal, so pos never passes s.size()
            // and the next substr cannot throw.
            if (s.substr(pos, p.text.size()) != p.text) return false;
            pos += p.text.size();
            continue;
        }
        size_t end;
        if (p.kind == Kind::Path) {
            // Leave room for the literal text that follows.
            size_t tail = 0;
            // With "static/<path:p>/edit" and "static/a/b/edit", pos is 7, tail is 5 and the size
            // 15, so end is 10 and the value "a/b".
            for (size_t j = i + 1; j < parts.size(); ++j) tail += parts[j].text.size();
            if (s.size() < pos + tail) return false;
            end = s.size() - tail;
        } else {
            // Takes the longest run of the class and gives nothing back, so a literal after the
            // parameter has to start with a character outside that class, such as "/" after a
            // slug.
            end = pos;
            while (end < s.size() && in_class(p.kind, s[end])) ++end;
        }
        if (end == pos) return false;
        const std::string_view v = s.substr(pos, end - pos);
        if (!valid_value(p.kind, v)) return false;
        found.emplace_back(&p.text, v);
        pos = end;
    }
    if (pos != s.size()) return false;
    for (const auto& [name, v] : found) out[*name] = std::string(v);
    return true;
}

}  // namespace

Router& Router::add(const std::string& pattern, Handler handler, const std::string& name,
                    RouteOptions options) {
    Route r;
    r.pattern = pattern;
    r.name = name;
    r.handler = std::move(handler);
    r.options = options;
    // Parsing comes before any change to the router, so a pattern that throws leaves routes_ and
    // by_name_ as they were.
    r.parts = parse_pattern(pattern);
    const size_t nparams =
        std::count_if(r.parts.begin(), r.parts.end(), [](const auto& p) { return p.is_param; });
    routes_.push_back(std::move(r));
    // Stores a position and not a pointer, since growth of routes_ moves its elements.
    by_name_[name].emplace_back(routes_.size() - 1, nparams);
    return *this;
}

Router& Router::include(const std::string& prefix, const Router& other,
                        const std::string& name_space) {
    for (const auto& r : other.routes_) {
        std::string name =
            r.name.empty() || name_space.empty() ? r.name : name_space + ":" + r.name;
        // The joined pattern is parsed afresh, so the prefix may hold parameters and the placement
        // rules apply across the join.
        add(prefix + r.pattern, r.handler, name, r.options);
    }
    return *this;
}

std::optional<Router::Match> Router::resolve(const std::string& path) const {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string_view rest(path);
    // Patterns carry no leading "/", so the path "/" becomes empty text, which the empty pattern
    // matches.
    rest.remove_prefix(1);
    for (const auto& r : routes_) {
        Match m;
        if (match_parts(r.parts, rest, m.params)) {
            // Points into routes_, so the match is valid only while the router lives and no route
            // is added.
            m.route = &r;
            return m;
        }
    }
    return std::nullopt;
}

std::string Router::reverse(const std::string& name, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& kwargs) const {
    static const std::vector<std::pair<size_t, size_t>> none;
    auto found = by_name_.find(name);
    for (const auto& [index, nparams] : found == by_name_.end() ? none : found->second) {
        const Route& r = routes_[index];
        // Arguments are either all positional or all named; a mixture fits no route.
        if (!args.empty() && !kwargs.empty()) continue;
        // Equal counts also keep args[ai++] below within range.
        if (args.size() + kwargs.size() != nparams) continue;
        std::string out = "/";
        out.reserve(r.pattern.size() + 32);
        size_t ai = 0;
        bool ok = true;
        for (const auto& p : r.parts) {
            if (!p.is_param) {
                out += p.text;
                continue;
            }
            const std::string* vp = nullptr;
            if (!args.empty()) {
                vp = &args[ai++];
            } else {
                auto it = kwargs.find(p.text);
                if (it == kwargs.end()) {
                    ok = false;
                    break;
                }
                vp = &it->second;
            }
            const std::string& v = *vp;
            // A rejected value drops this route's partial path and moves on to the next route of
            // the same name.
            if (!valid_value(p.kind, v)) {
                ok = false;
                break;
            }
            if (p.kind == Kind::Int || p.kind == Kind::Slug || p.kind == Kind::Uuid)
                out += v;  // nothing to escape
            else
                out += percent_encode(v, p.kind == Kind::Path ? "/:@!$&'()*+,;=" : ":@!$&'()*+,;=");
        }
        if (ok) return out;
    }
    std::vector<std::string> all = args;
    for (const auto& [k, v] : kwargs) all.push_back(k + "=" + v);
    throw NoReverseMatch(fmt::format("Reverse for '{}' with arguments '({})' not found.", name,
                                     fmt::join(all, ", ")));
}

}  // namespace kestrane::framework::http
