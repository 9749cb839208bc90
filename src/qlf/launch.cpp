#include "qlf/launch.hpp"

#include <cstdlib>
#include <random>

#include "api/api.hpp"
#include "connectivitychecker/services.hpp"
#include "framework/db/model.hpp"
#include "framework/http/auth.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/site_registry.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "qlf/permissions.hpp"
#include "server/views.hpp"
#include "settings/environment.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"
#include "utils/helpers.hpp"
#include "utils/logging.hpp"

namespace kestrane::qlf {

namespace db = kestrane::framework::db;
using db::Q;
using db::Value;
using nlohmann::json;

namespace {

utils::Logger log() {
    return utils::LOGGER_FACTORY().get_logger("webservice");
}

std::mutex g_services_mutex;
LaunchServices g_services;

// Runs `fn` with a database session for the messaging calls.
template <class F>
json with_sessions(F&& fn) {
    db::Database::Lease lease(db::Database::get());
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return fn(sessions);
}

std::string secret() {
    return messaging::installation_secret(settings::site_root());
}

// The recorder's address as the client reaches it: its host name when it has one.
std::string server_address(const server::Server& s) {
    if (s.hostname_id && db::ModelRegistry::instance().find("sites.Site")) {
        auto rows = db::objects<server::Server>()
                        .filter("id", Value(s.id))
                        .core()
                        .values({"hostname__domain"});
        if (!rows.empty() && !db::is_null(rows.front().front().second)) {
            std::string domain = db::to_text(rows.front().front().second);
            if (!domain.empty()) return domain;
        }
    }
    return s.address;
}

std::string to_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

template <class T>
std::optional<T> visible_first(const EnterpriseUser& user, const std::string& manager,
                               const std::string& field, const Value& value) {
    return organization::get_visible_objects<T>(user, manager).filter(field, value).first();
}

std::optional<std::int64_t> parse_id(const std::string& text) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(text, &used);
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<T> visible_by_id(const EnterpriseUser& user, const std::string& manager,
                               const std::string& id) {
    auto n = parse_id(id);
    if (!n) return std::nullopt;
    return visible_first<T>(user, manager, "id", Value(*n));
}

bool role_allows(const EnterpriseUser& user, const QlfObject& object) {
    PermissionService permissions(user);
    return std::visit([&](const auto& o) { return permissions.can_launch_client_for_details(o); },
                      object);
}

// The launch query's parameters other than the session parameter, as a token is bound to them.
std::string bound_query(const http::QueryDict& query) {
    return query.get_or("type", "") + "\n" + query.get_or("slug", "") + "\n" +
           query.get_or("id", "") + "\n" + query.get_or("zqproxy", "");
}

std::chrono::seconds token_lifetime() {
    if (const char* v = std::getenv("_KN_LAUNCH_TOKEN_SECONDS"); v && *v) {
        try {
            long long n = std::stoll(v);
            if (n > 0) return std::chrono::seconds(n);
        } catch (const std::exception&) {
        }
    }
    return std::chrono::seconds(120);
}

}  // namespace

const std::map<std::int64_t, PageTabElement>& SERVER_EVENT_TYPE_TO_CLIENT_SERVER_PAGE() {
    static const std::map<std::int64_t, PageTabElement> m = {
        {13, {"Storage", "", false}},
        {19, {"Storage", "Hardware", false}},
        {10007, {"Archiving", "", false}},
        {10008, {"Archiving", "", false}},
        {23, {"Archiving", "", false}},
        {10001, {"SystemSettings", "Update", false}},
        {10002, {"SystemSettings", "Update", false}},
        {10003, {"SystemSettings", "Update", false}},
        {10004, {"SystemSettings", "Update", false}},
        {10005, {"SystemSettings", "Update", false}},
        {10012, {"Serial_Ports", "", false}},
        {10013, {"Serial_Ports", "", false}},
        {10011, {"Add_Access_Control", "", false}},
        {10015, {"Add_Access_Control", "", false}},
        {10010, {"", "", false}},
        {14, {"", "", false}},
        {20, {"SystemSettings", "Hardware Monitoring", false}},
        {18, {"SystemSettings", "Hardware Monitoring", false}},
        {21, {"SystemSettings", "Hardware Monitoring", false}},
        {22, {"SystemSettings", "Hardware Monitoring", false}},
        {10, {"Trigger_Inputs", "", false}},
        {9, {"Event_Linking", "", false}},
        {10000, {"Users", "", false}},
        {11, {"Device_Settings", "", true}},
        {12, {"Device_Settings", "", true}},
    };
    return m;
}

const std::map<std::int64_t, std::string>& CAMERA_EVENT_TYPE_TO_CLIENT_CAMERA_TAB_NAME() {
    static const std::map<std::int64_t, std::string> m = {
        {6, "Recording"}, {7, "Motion"}, {8, "Video"}, {9999, "Display"}, {9998, "Recording"}};
    return m;
}

void set_launch_services(LaunchServices services) {
    std::lock_guard<std::mutex> lk(g_services_mutex);
    g_services = std::move(services);
}

LaunchServices launch_services() {
    LaunchServices s;
    {
        std::lock_guard<std::mutex> lk(g_services_mutex);
        s = g_services;
    }
    if (!s.connectivity)
        s.connectivity = [](const json& items, int wait_ms) {
            return with_sessions([&](const messaging::SessionProvider& sessions) {
                return connectivitychecker::validate_servers_with_connectivity_checker(
                    items, sessions, secret(), log(), wait_ms);
            });
        };
    if (!s.proxy)
        s.proxy = [](const json& data, int wait_ms) {
            return with_sessions([&](const messaging::SessionProvider& sessions) {
                return messaging::make_request_to_proxy("post", data, "zqproxy_connection_list",
                                                        json::object(), sessions, secret(), log(),
                                                        wait_ms);
            });
        };
    if (!s.importer_address)
        s.importer_address = [](std::int64_t importer_id) -> std::optional<std::string> {
            auto name = messaging::get_importer_site_name(std::to_string(importer_id));
            if (!name) return std::nullopt;
            std::optional<std::string> out;
            with_sessions([&](const messaging::SessionProvider& sessions) {
                out = messaging::get_site_address(*name, sessions);
                return json();
            });
            return out;
        };
    return s;
}

// ---- tokens ----

LaunchTokens::LaunchTokens(std::chrono::seconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LaunchTokens::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::string LaunchTokens::issue(std::int64_t user_id, const std::string& bound) {
    std::random_device rd;
    std::string raw(32, '\0');
    for (auto& c : raw) c = static_cast<char>(rd() & 0xff);
    std::string token;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : raw) {
        token += hex[c >> 4];
        token += hex[c & 0xf];
    }
    std::lock_guard<std::mutex> lk(mutex_);
    const auto t = now();
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.expires <= t ? entries_.erase(it) : std::next(it);
    entries_[token] = Entry{user_id, bound, t + lifetime_};
    return token;
}

std::optional<std::int64_t> LaunchTokens::consume(const std::string& token,
                                                  const std::string& bound) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    Entry e = it->second;
    entries_.erase(it);
    if (e.expires <= now() || e.bound != bound) return std::nullopt;
    return e.user_id;
}

LaunchTokens& launch_tokens() {
    static LaunchTokens tokens(token_lifetime());
    return tokens;
}

// ---- launch requests ----

QlfObject ServerQlfInfo::build_qlf_material() const {
    if (auto s = visible_first<server::Server>(user, "nondeleted", "slug", Value(item_slug)))
        return *s;
    return {};
}
QlfObject CameraQlfInfo::build_qlf_material() const {
    if (auto c = visible_first<camera::Camera>(user, "nondeleted", "slug", Value(item_slug)))
        return *c;
    return {};
}
QlfObject ServerEventQlfInfo::build_qlf_material() const {
    if (auto e = visible_by_id<server::ServerEvent>(user, "objects", item_id)) return *e;
    return {};
}
QlfObject CameraEventQlfInfo::build_qlf_material() const {
    if (auto e = visible_by_id<camera::CameraEvent>(user, "objects", item_id)) return *e;
    return {};
}

std::unique_ptr<QlfInfo> build_info_from_url_params(const EnterpriseUser& user,
                                                    const http::QueryDict& query) {
    const std::string type = query.get_or("type", "");
    const std::string slug = query.get_or("slug", "");
    const std::string id = query.get_or("id", "");
    if (type == utils::UrlParameters::Server)
        return std::make_unique<ServerQlfInfo>(user, type, slug, id);
    if (type == utils::UrlParameters::Camera)
        return std::make_unique<CameraQlfInfo>(user, type, slug, id);
    if (type == utils::UrlParameters::ServerEvent)
        return std::make_unique<ServerEventQlfInfo>(user, type, slug, id);
    if (type == utils::UrlParameters::CameraEvent)
        return std::make_unique<CameraEventQlfInfo>(user, type, slug, id);
    return nullptr;
}

// ---- descriptor ----

std::string format_site_guid_serial_string(const std::string& site_address, const std::string& guid,
                                           const std::string& serial) {
    return site_address + "__" + guid + "__" + serial;
}

server::Server ServerQlfContextBuilder::get_server() {
    return std::get<server::Server>(object_);
}

void ServerQlfContextBuilder::get_zqproxy_info(json& context, std::string& address,
                                               std::string& port) {
    const server::Server s = get_server();
    const LaunchServices services = launch_services();
    const json data = {{"importer_address", services.importer_address(s.importer_id).value_or("")},
                       {"serial", s.serial}};
    const json reply = services.proxy(data, services.proxy_wait_ms);
    if (!reply.is_object() || reply.empty()) {
        log()->info("Timeout attempting to communicate with proxy service");
        return;
    }
    if (reply.value("status", "") == "error") {
        log()->info("Proxy service error: {}", reply.value("errors", json()).dump());
        return;
    }
    const json body = reply.value("body", json());
    if (!body.is_object()) {
        log()->info("Proxy service answered without a body");
        return;
    }
    if (body.contains("proxy_address") && !body["proxy_address"].is_null())
        address = to_text(body["proxy_address"]);
    if (body.contains("client_port") && !body["client_port"].is_null())
        port = to_text(body["client_port"]);
    context["disable_live_streams"] =
        body.contains("disable_live_streams") ? to_text(body["disable_live_streams"]) : "1";
    context["only_show_config"] =
        body.contains("only_show_config") ? to_text(body["only_show_config"]) : "1";
    context["serial"] = format_site_guid_serial_string(
        to_text(body.value("site_address", json())), to_text(body.value("guid", json())), s.serial);
}

json ServerQlfContextBuilder::get_context_data() {
    json context = json::object();
    const server::Server s = get_server();
    std::string address = server_address(s);
    std::string port = std::to_string(s.port);
    if (proxy_) get_zqproxy_info(context, address, port);
    context["server"] = address + ":" + port;
    context["address"] = address;
    context["port"] = port;
    return context;
}

server::Server ServerEventQlfContextBuilder::get_server() {
    const auto& e = std::get<server::ServerEvent>(object_);
    return db::objects<server::Server>().get("id", Value(e.server_id));
}

std::optional<PageTabElement> ServerEventQlfContextBuilder::get_page_for_event() const {
    const auto& e = std::get<server::ServerEvent>(object_);
    const auto& m = SERVER_EVENT_TYPE_TO_CLIENT_SERVER_PAGE();
    auto it = m.find(e.serverEventType_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

json ServerEventQlfContextBuilder::get_context_data() {
    json context = ServerQlfContextBuilder::get_context_data();
    const auto target = get_page_for_event();
    if (!target) return context;
    if (target->page.empty()) {
        context.erase("server");
        return context;
    }
    context["event_page"] = {{"page", target->page},
                             {"tab", target->tab},
                             {"element_required", target->element_required}};
    if (target->element_required) {
        const auto& e = std::get<server::ServerEvent>(object_);
        context["element_id"] = e.lookup ? std::to_string(*e.lookup) : "";
    }
    return context;
}

std::string ServerEventQlfContextBuilder::get_template() {
    const auto target = get_page_for_event();
    if (!target) return "qlf/server_qlf.xml";
    return target->page.empty() ? "qlf/no_server_qlf.xml" : "qlf/server_event_qlf.xml";
}

camera::Camera CameraQlfContextBuilder::camera() {
    return std::get<camera::Camera>(object_);
}

server::Server CameraQlfContextBuilder::get_server() {
    return db::objects<server::Server>().get("id", Value(camera().server_id));
}

std::int32_t CameraQlfContextBuilder::get_server_camera_id() {
    return camera().serverDeviceGuid;
}

json CameraQlfContextBuilder::get_context_data() {
    json context = ServerQlfContextBuilder::get_context_data();
    context["camera_id_on_server"] = std::to_string(get_server_camera_id());
    return context;
}

camera::Camera CameraEventQlfContextBuilder::camera() {
    const auto& e = std::get<camera::CameraEvent>(object_);
    return db::objects<camera::Camera>().get("id", Value(e.camera_id));
}

json CameraEventQlfContextBuilder::get_context_data() {
    json context = CameraQlfContextBuilder::get_context_data();
    const auto& e = std::get<camera::CameraEvent>(object_);
    const auto& m = CAMERA_EVENT_TYPE_TO_CLIENT_CAMERA_TAB_NAME();
    auto it = m.find(e.cameraEventType_id);
    context["camera_tab"] = it == m.end() ? json(nullptr) : json(it->second);
    return context;
}

std::unique_ptr<QlfContextBuilder> get_context_builder(const QlfObject& object,
                                                       std::optional<EnterpriseUser> user,
                                                       bool proxy) {
    if (std::holds_alternative<server::Server>(object))
        return std::make_unique<ServerQlfContextBuilder>(object, std::move(user), proxy);
    if (std::holds_alternative<server::ServerEvent>(object))
        return std::make_unique<ServerEventQlfContextBuilder>(object, std::move(user), proxy);
    if (std::holds_alternative<camera::Camera>(object))
        return std::make_unique<CameraQlfContextBuilder>(object, std::move(user), proxy);
    if (std::holds_alternative<camera::CameraEvent>(object))
        return std::make_unique<CameraEventQlfContextBuilder>(object, std::move(user), proxy);
    return std::make_unique<QlfContextBuilder>(object, std::move(user), proxy);
}

std::string generate_qlf(const http::Application& app, const QlfObject& object,
                         const std::optional<EnterpriseUser>& user, bool proxy) {
    auto builder = get_context_builder(object, user, proxy);
    const json context = builder->get_context_data();
    const std::string text = app.engine().render(builder->get_template(), context);
    if (!user) return text;
    return utils::compress_encrypt(text, settings::secret(settings::secret_names::client_file_key));
}

// ---- page side ----

std::string create_launch_params_url(const std::optional<std::string>& session_value,
                                     const std::string& type, const std::string& id_name,
                                     const std::string& id_value, bool proxy) {
    std::string out;
    auto add = [&](const std::string& k, const std::string& v) {
        if (!out.empty()) out += "&";
        out += http::percent_encode(k) + "=" + http::percent_encode(v);
    };
    if (session_value) add(SESSION_PARAMETER, *session_value);
    if (!type.empty() && !id_name.empty() && !id_value.empty()) {
        add("type", type);
        add(id_name, id_value);
        if (proxy) add("zqproxy", "true");
    }
    return out;
}

std::string get_launch_client_url(const http::Request& request, const std::string& route,
                                  const std::string& query) {
    std::string url = request.absolute_uri(request.app->reverse(route));
    return query.empty() ? url : url + "?" + query;
}

std::tuple<std::string, std::string, std::string> build_parameters_from_object(
    const QlfObject& object) {
    if (auto* s = std::get_if<server::Server>(&object))
        return {"server", s->slug.empty() ? "id" : "slug",
                s->slug.empty() ? std::to_string(s->id) : s->slug};
    if (auto* c = std::get_if<camera::Camera>(&object))
        return {"camera", c->slug.empty() ? "id" : "slug",
                c->slug.empty() ? std::to_string(c->id) : c->slug};
    if (auto* e = std::get_if<server::ServerEvent>(&object))
        return {"serverevent", "id", std::to_string(e->id)};
    if (auto* e = std::get_if<camera::CameraEvent>(&object))
        return {"cameraevent", "id", std::to_string(e->id)};
    return {"", "", ""};
}

std::tuple<std::string, std::string, std::string> build_parameters_from_request(
    const http::Request& request) {
    std::string type = request.GET.get_or("type", "");
    if (request.GET.contains("slug")) return {type, "slug", request.GET.get_or("slug", "")};
    if (request.GET.contains("id")) return {type, "id", request.GET.get_or("id", "")};
    return {type, "", ""};
}

bool can_launch_client(const http::Request& request, const QlfObject& object) {
    if (!api::request_user_agent(request).is_pc()) return false;
    if (std::holds_alternative<std::monostate>(object)) return true;
    auto user = organization::current_user(request);
    return user && role_allows(*user, object);
}

json& add_launch_items_to_context(const http::Request& request, const QlfObject& object,
                                  json& context) {
    if (!can_launch_client(request, object)) return context;
    auto [type, name, value] = build_parameters_from_object(object);
    context["launch_client_url"] =
        get_launch_client_url(request, "preparelaunchclient",
                              create_launch_params_url(std::nullopt, type, name, value, false));
    return context;
}

json launch_client_url(http::Request& request) {
    if (!request.cookies.count(SESSION_PARAMETER)) return json::object();
    return {
        {"DEFAULT_LAUNCH_CLIENT_URL", get_launch_client_url(request, "preparelaunchclient", "")}};
}

// ---- pages ----

std::optional<server::Server> get_server_from_type(const http::Request& request,
                                                   const EnterpriseUser& user) {
    auto [type, name, value] = build_parameters_from_request(request);
    if (type.empty() || value.empty()) return std::nullopt;
    auto by_id = [&](std::int64_t id) {
        return db::objects<server::Server>().filter("id", Value(id)).first();
    };
    if (type == "server" && name == "slug")
        return visible_first<server::Server>(user, "nondeleted", "slug", Value(value));
    if (type == "camera" && name == "slug") {
        if (auto c = visible_first<camera::Camera>(user, "nondeleted", "slug", Value(value)))
            return visible_by_id<server::Server>(user, "nondeleted", std::to_string(c->server_id));
        return std::nullopt;
    }
    if (type == "cameraevent" && name == "id") {
        if (auto e = visible_by_id<camera::CameraEvent>(user, "objects", value)) {
            auto c = db::objects<camera::Camera>().filter("id", Value(e->camera_id)).first();
            return c ? by_id(c->server_id) : std::nullopt;
        }
        return std::nullopt;
    }
    if (type == "serverevent" && name == "id") {
        if (auto e = visible_by_id<server::ServerEvent>(user, "objects", value))
            return by_id(e->server_id);
    }
    return std::nullopt;
}

bool is_proxy_needed(const std::optional<server::Server>& server) {
    if (!server || !server->is_connection_from_server_to_ktr()) return false;
    const LaunchServices services = launch_services();
    const json items =
        json::array({{{"address", server_address(*server)}, {"port", server->port}}});
    const json reply = services.connectivity(items, services.connectivity_wait_ms);
    const json entries = reply.is_array() ? reply : reply.value("data", json::array());
    if (entries.is_array())
        for (const auto& e : entries)
            if (e.is_object() && e.value("action", "") == "success") return false;
    return true;
}

json& add_launch_url_context(const http::Request& request, const EnterpriseUser& user,
                             json& context, bool proxy_needed, bool recorder_found) {
    auto [type, name, value] = build_parameters_from_request(request);
    if (!recorder_found) type.clear();
    const std::string bound_params =
        create_launch_params_url(std::nullopt, type, name, value, proxy_needed);
    const std::string token =
        launch_tokens().issue(user.id, bound_query(http::parse_urlencoded(bound_params)));
    context["launch_client_url"] = get_launch_client_url(
        request, "launchclient", create_launch_params_url(token, type, name, value, proxy_needed));
    return context;
}

http::Response prepare_launch_client(http::Request& request) {
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied();
    auto server = get_server_from_type(request, *user);
    // Without the role the launch names no recorder.
    if (server && !role_allows(*user, *server)) server.reset();
    json context;
    add_launch_url_context(request, *user, context, is_proxy_needed(server), server.has_value());
    const std::string page = user->showClientLaunchDialog ? "qlf/launch_client_popup.html"
                                                          : "qlf/direct_launch_client.html";
    return request.app->render(request, page, context);
}

http::Response save_launch_user_preference(http::Request& request) {
    if (request.method != "POST")
        return http::Response::text("Bad Request. Check URL and try again.", 400);
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied();
    std::string value = request.POST.get_or("showLaunchDialog", "true");
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool show = value == "true";
    if (user->showClientLaunchDialog != show) {
        user->showClientLaunchDialog = show;
        db::save(*user, {.update_fields = {"showClientLaunchDialog"}});
    }
    return http::Response::redirect(
        http::safe_redirect_target(request.header("referer"), request.app->reverse("dashboard")));
}

http::Response launch_client(http::Request& request) {
    // The launch address's token stands for the session that asked for it; a session key in
    // the address is never taken.
    std::optional<EnterpriseUser> user = organization::current_user(request);
    if (!user) {
        const std::string token = request.GET.get_or(SESSION_PARAMETER, "");
        if (!token.empty())
            if (auto id = launch_tokens().consume(token, bound_query(request.GET)))
                user = db::nondeleted<EnterpriseUser>().filter("id", Value(*id)).first();
        if (!user)
            return http::Response::redirect(request.app->options().login_url +
                                            "?next=" + http::percent_encode(request.path));
    }
    auto info = build_info_from_url_params(*user, request.GET);
    if (info && !info->is_valid()) return http::Response::text("", 400);
    QlfObject object = info ? info->build_qlf_material() : QlfObject{};
    if (!std::holds_alternative<std::monostate>(object) && !role_allows(*user, object))
        object = QlfObject{};
    const bool download = !request.GET.get_or("download", "").empty();
    const bool proxy = !request.GET.get_or("zqproxy", "").empty();
    std::optional<EnterpriseUser> for_user;
    if (!download) for_user = *user;
    return http::QlfResponse(generate_qlf(*request.app, object, for_user, proxy),
                             CLIENT_QLF_FILE_NAME);
}

void install_launch_pages(http::Application& app, const std::string& login_url) {
    auto& r = app.router();
    r.add("qlf/launchclient/", launch_client, "launchclient");
    r.add("qlf/saveuserlaunchpref/", http::login_required(save_launch_user_preference, login_url),
          "saveuserlaunchpref");
    r.add("qlf/preparelaunchclient/", http::login_required(prepare_launch_client, login_url),
          "preparelaunchclient");
    app.add_context_processor(launch_client_url);
}

void add_recorder_page_launch() {
    static std::once_flag once;
    std::call_once(once, [] {
        server::add_server_page_keys([](http::Request& q, const server::Server& s, json& vars) {
            add_launch_items_to_context(q, s, vars);
        });
    });
}

}  // namespace kestrane::qlf
