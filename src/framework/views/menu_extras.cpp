#include "framework/views/menu_extras.hpp"

#include "framework/forms/form_tags.hpp"
#include "framework/http/application.hpp"

namespace kestrane::framework::views {

namespace tpl = framework::templates;

namespace {

const http::Request* request_of(const tpl::Context& ctx) {
    if (auto p = ctx.extra<http::Request*>("request")) return *p;
    return nullptr;
}

std::string str(const tpl::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return tpl::to_text(v);
}

// The address of a route by name; unknown names give "#" so that a menu never breaks a page.
std::string url_of(const tpl::Context& ctx, const tpl::Value& route) {
    const http::Request* r = request_of(ctx);
    if (!r || !r->app) return "#";
    try {
        return r->app->reverse(str(route));
    } catch (const std::exception&) {
        return "#";
    }
}

bool at(const tpl::Context& ctx, const std::string& url) {
    const http::Request* r = request_of(ctx);
    return r && url != "#" && r->path == url;
}

}  // namespace

tpl::Library menu_extras() {
    using tpl::IncludeContext;
    tpl::Library lib;
    auto header_with_url = [](tpl::Context&, const tpl::TagArgs& a) -> tpl::Value {
        return {{"css", "heading"},
                {"name", a.get(0, "name")},
                {"url", a.get(1, "url")},
                {"data_reveal_id", a.get(2, "reveal_id", "")},
                {"data_reveal_ajax", a.get(3, "reveal_ajax", "")}};
    };
    lib.inclusion_tag("render_menu_header", "menuitem.html",
                      [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
                          return {{"css", "heading"},
                                  {"name", a.get(0, "name")},
                                  {"url", url_of(ctx, a.get(1, "route"))},
                                  {"data_reveal_id", ""},
                                  {"data_reveal_ajax", ""}};
                      });
    lib.inclusion_tag("render_menu_header_with_url", "menuitem.html", header_with_url);
    lib.inclusion_tag(
        "render_menu_header_with_highlight", "menuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            std::string url = url_of(ctx, a.get(1, "route"));
            return {{"css", std::string("heading ") + (at(ctx, url) ? "active" : "")},
                    {"name", a.get(0, "name")},
                    {"url", url},
                    {"menu_item_id", a.get(2, "menu_item_id", "")}};
        },
        IncludeContext::RequestOnly);
    lib.inclusion_tag(
        "render_menu_item", "menuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            std::string first, css;
            for (std::size_t i = 2; i < a.args.size(); ++i) {
                std::string url = url_of(ctx, a.args[i]);
                if (i == 2) first = url;
                if (at(ctx, url)) css = "active";
            }
            return {{"css", css},
                    {"name", a.get(1, "name")},
                    {"url", first},
                    {"menu_item_id", a.get(0, "menu_item_id", "")}};
        },
        IncludeContext::RequestOnly);
    // One entry of the main menu (app::menu_json): marked when it is the page's entry (one of
    // its module's pages) or its own address is the page's.
    lib.inclusion_tag(
        "render_menu_entry", "menuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            const tpl::Value entry = a.get(0, "entry");
            if (!entry.is_object()) return tpl::Value::object();
            std::string url = url_of(ctx, entry.value("route", tpl::Value("")));
            const bool active = entry.value("active", false) || at(ctx, url);
            return {{"css", active ? "active" : ""},
                    {"name", entry.value("label", tpl::Value(""))},
                    {"url", url},
                    {"menu_item_id", entry.value("menu_item_id", tpl::Value(""))}};
        },
        IncludeContext::RequestOnly);
    lib.inclusion_tag(
        "render_menu_item_with_url", "menuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            std::string url = str(a.get(1, "url"));
            return {{"css", at(ctx, url) ? "active" : ""},
                    {"name", a.get(0, "name")},
                    {"url", url},
                    {"menu_item_id", a.get(2, "menu_item_id", "")},
                    {"data_reveal_id", a.get(3, "reveal_id", "")},
                    {"data_reveal_ajax", a.get(4, "reveal_ajax", "")}};
        },
        IncludeContext::Page);
    lib.inclusion_tag(
        "render_split_menu_item", "menuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            std::string first = url_of(ctx, a.get(1, "first_route"));
            std::string second = url_of(ctx, a.get(3, "second_route"));
            return {{"name", a.get(0, "first_name")},
                    {"url", first},
                    {"second_name", a.get(2, "second_name")},
                    {"second_url", second},
                    {"active_header_link", at(ctx, first) ? "active" : ""},
                    {"active_action_link", at(ctx, first) ? "active" : ""},
                    {"first_menu_id", a.get(4, "first_menu_id", "")},
                    {"second_menu_id", a.get(5, "second_menu_id", "")}};
        },
        IncludeContext::RequestOnly);
    lib.inclusion_tag(
        "render_filter_menu_item", "filtermenuitem.html",
        [](tpl::Context& ctx, const tpl::TagArgs& a) -> tpl::Value {
            std::string url = url_of(ctx, a.get(1, "route"));
            return {
                {"css", at(ctx, url) ? "active" : ""}, {"name", a.get(0, "name")}, {"url", url}};
        },
        IncludeContext::RequestOnly);
    return lib;
}

void add_shell_libraries(tpl::Engine& engine) {
    engine.add_library("menu_extras", menu_extras());
    engine.add_library("form_extras", forms::form_library());
}

}  // namespace kestrane::framework::views
