#include "dashboard/views.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "dashboard/contexts.hpp"
#include "framework/http/auth.hpp"
#include "organization/middleware.hpp"
#include "qlf/launch.hpp"
#include "qlf/login.hpp"
#include "server/views.hpp"
#include "versioning/models.hpp"
#include "versioning/views.hpp"

namespace kestrane::dashboard {

using nlohmann::json;

namespace {

organization::UserProfile profile_of(const http::Request& r) {
    return organization::UserProfile::for_user(request_user(r));
}

// The extra filters of the recorder and gateway tables that the request carries.
json table_filters(const http::Request& r) {
    json filters = json::object();
    for (const char* key : {"webservice_id", "productVersions"})
        if (auto v = r.GET.get_or(key, ""); !v.empty()) filters[key] = v;
    return filters;
}

json server_table(http::Request& r) {
    return getservercontext(r, id_parameter(r, "groupid", true), table_filters(r));
}

json camera_table(http::Request& r) {
    return getcameracontext(r, id_parameter(r, "serverid"));
}

// How often the tables poll their partials, in seconds: _KN_DASHBOARD_REFRESH_SECONDS, default
// 30 (read once).
long long refresh_seconds() {
    static const long long seconds = [] {
        const char* text = std::getenv("_KN_DASHBOARD_REFRESH_SECONDS");
        if (!text || !*text) return 30LL;
        try {
            return std::max(1LL, std::stoll(text));
        } catch (const std::exception&) {
            return 30LL;
        }
    }();
    return seconds;
}

// What a table polls with: the request's own parameters but the alert tables' one-shot
// preference switches ("chart", "data"), which a poll must not repeat. A table answered in its
// chart form (the comment, user and event tables) keeps "chart": there it is the form asked
// for, not a stored preference, and the next poll must answer the same form.
std::string refresh_query(const http::Request& r, bool keep_chart) {
    std::string out;
    for (const auto& [k, v] : r.GET.items()) {
        if ((k == "chart" && !keep_chart) || k == "data") continue;
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    }
    return out;
}

json with_polling(const http::Request& r, json context) {
    context["refresh_query"] = refresh_query(r, context.contains("chart"));
    context["refresh_seconds"] = refresh_seconds();
    return context;
}

json with_chart_toggle(json context) {
    context["showcharttoggle"] = true;
    return context;
}

}  // namespace

const std::vector<Partial>& partials() {
    static const std::vector<Partial> all = {
        {"serverrefresh/", "serverrefresh", "servertable.html", server_table},
        {"serverchartrefresh/", "serverchartrefresh", "servertable.html",
         [](http::Request& r) { return with_chart_toggle(server_table(r)); }},
        {"camerarefresh/", "camerarefresh", "cameratable.html", camera_table},
        {"camerachartrefresh/", "camerachartrefresh", "cameratable.html",
         [](http::Request& r) { return with_chart_toggle(camera_table(r)); }},
        {"serveralertrefresh/", "serveralertrefresh", "serveralerttable.html",
         [](http::Request& r) {
             auto profile = profile_of(r);
             return getserveralertcontext(r, profile);
         }},
        {"cameraalertrefresh/", "cameraalertrefresh", "cameraalerttable.html",
         [](http::Request& r) {
             auto profile = profile_of(r);
             return getcameraalertcontext(r, profile);
         }},
        {"webservicerefresh/", "webservicerefresh", "webservicetable.html",
         [](http::Request& r) {
             return getwebservicecontext(r, id_parameter(r, "groupid", true), table_filters(r));
         }},
        {"commentrefresh/", "commentrefresh", "commenttable.html",
         [](http::Request& r) {
             if (!r.GET.get_or("chart", "").empty()) return json{{"chart", "true"}};
             return getcommentcontext(r, id_parameter(r, "userid"));
         }},
        {"userrefresh/", "userrefresh", "usertable.html",
         [](http::Request& r) {
             if (!r.GET.get_or("chart", "").empty()) return json{{"chart", "true"}};
             return getusercontext(r, id_parameter(r, "groupid"), id_parameter(r, "roleid"));
         }},
        {"cameraeventrefresh/", "cameraeventrefresh", "cameraeventtable.html",
         [](http::Request& r) {
             if (!r.GET.get_or("chart", "").empty()) return json{{"chart", "true"}};
             return getcameraeventcontext(r, id_parameter(r, "cameraid"));
         }},
        {"servereventrefresh/", "servereventrefresh", "servereventtable.html",
         [](http::Request& r) {
             if (!r.GET.get_or("chart", "").empty()) return json{{"chart", "true"}};
             return getservereventcontext(r, id_parameter(r, "serverid"));
         }},
        {"serverconfigrefresh/", "serverconfigrefresh", "server/serverconfigtable.html",
         [](http::Request& r) {
             auto server = id_parameter(r, "serverid");
             if (!server) throw http::NotFound("No server given");
             return getserverconfigcontext(r, *server);
         }},
        {"servercompatibilityrefresh/", "servercompatibilityrefresh",
         "server/servercompatibilityissuetable.html",
         [](http::Request& r) {
             return getservercompatibilitycontext(r, std::nullopt, std::nullopt);
         }},
        {"userrolerefresh/", "userrolerefresh", "server/userroles/table.html",
         [](http::Request& r) { return getuserrolecontext(r, id_parameter(r, "groupid")); }},
        {"healthrefresh/", "healthrefresh", "healthrefresh.html",
         [](http::Request& r) { return gethealthcontext(r); }},
        {"notificationrefresh/", "notificationrefresh", "notificationiconrefresh.html",
         [](http::Request& r) { return getnotificationcontext(r, profile_of(r)); }},
        {"selfupdaterefresh/", "selfupdaterefresh", "selfupdaterefresh.html",
         [](http::Request& r) { return getselfupdatecontext(r); }},
    };
    return all;
}

json dashboard_context(http::Request& request) {
    auto profile = profile_of(request);
    json context = getdashboardcameracontext(request);
    context.update(getdashboardservercontext(request));
    context.update(getserveralertcontext(request, profile));
    context.update(getcameraalertcontext(request, profile));
    context["auto_launch_joyride"] = profile.autoLaunchJoyride;
    context["auto_launch_alerts_joyride"] = profile.autoLaunchAlertsJoyride;
    // The fleet-wide launch link, for a personal computer's browser.
    qlf::add_launch_items_to_context(request, std::monostate{}, context);
    if (profile.autoLaunchJoyride || profile.autoLaunchAlertsJoyride) {
        profile.autoLaunchJoyride = 0;
        profile.autoLaunchAlertsJoyride = 0;
        db::save(profile, {.update_fields = {"autoLaunchJoyride", "autoLaunchAlertsJoyride"}});
    }
    return context;
}

http::Response dashboard(http::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") throw http::HttpError(405, "");
    return request.app->render(request, "dashboard.html",
                               with_polling(request, dashboard_context(request)));
}

http::Response dashboard_router(http::Request& request, const std::string& login_url) {
    if (request.method == "POST") {
        if (request.POST.get_or("format", "") == "qlf") return qlf::qlf_login(request);
        return http::Response::text("", 400);
    }
    return http::login_required(dashboard, login_url)(request);
}

void install_pages(http::Application& app, const std::string& login_url) {
    // A recorder's page shows its cameras and events as the dashboard's tables do; they poll
    // the dashboard's partials of that recorder.
    static std::once_flag once;
    std::call_once(once, [] {
        server::add_server_page_keys([](http::Request& q, const server::Server& s, json& vars) {
            vars.update(getcameracontext(q, s.id));
            vars.update(getservereventcontext(q, s.id));
            vars["server_tables_query"] = "serverid=" + std::to_string(s.id);
            // A spare's compatibility by its recorder, a protected recorder's by its
            // membership; a spare the user does not see shows none (its page is open to all).
            try {
                if (s.spare()) {
                    vars.update(getservercompatibilitycontext(q, std::nullopt, s.id, s.id));
                    vars["compatibility_query"] = "fgspareid=" + std::to_string(s.id);
                } else if (auto member = s.failoverServer()) {
                    vars.update(getservercompatibilitycontext(q, member->id, std::nullopt, s.id));
                    vars["compatibility_query"] = "fgserverid=" + std::to_string(member->id);
                }
            } catch (const http::PermissionDenied&) {
            }
        });
        // A version's page lists the recorders or gateways of the user's group running it, as
        // the dashboard's tables do, polling them with the version as their filter.
        versioning::set_version_lists_hook(
            [](http::Request& q, std::int64_t product_id, std::int64_t version_id, json& vars) {
                const json filters = {{"productVersions", std::to_string(version_id)}};
                if (product_id == versioning::ZQ_SERVER)
                    vars.update(getservercontext(q, std::nullopt, filters));
                else if (product_id == versioning::ZQ_WEB)
                    vars.update(getwebservicecontext(q, std::nullopt, filters));
                else
                    return;
                vars["version_lists"] = true;
                vars["refresh_query"] = "productVersions=" + std::to_string(version_id);
                vars["refresh_seconds"] = refresh_seconds();
            });
    });
    auto& r = app.router();
    r.add("", [login_url](http::Request& q) { return dashboard_router(q, login_url); },
          DASHBOARD_ROUTE, {.csrf_exempt = true});
    for (const auto& p : partials()) {
        r.add(p.address,
              http::login_required(
                  [&p](http::Request& q) {
                      if (q.method != "GET" && q.method != "HEAD") throw http::HttpError(405, "");
                      return q.app->render(q, p.template_name, with_polling(q, p.build(q)));
                  },
                  login_url),
              p.route);
    }
}

}  // namespace kestrane::dashboard
