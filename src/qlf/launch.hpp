// Launching the desktop client from a page: the preparation page decides whether the recorder
// must be reached through the proxy broker and hands the launch address to the client, which
// fetches the client-launch descriptor ("QuorlenClient.qlf", an XML file rendered per object
// type and enciphered with the client-file cipher) from it.
//
// Links never carry the session key: the preparation page is an ordinary page of the browser's
// session, and the launch address it makes carries a one-time launch token (single use, short
// life, bound to the user and the query) under the session parameter's name, which the launch
// endpoint takes in place of a session.
//
// install_launch_pages runs once at start-up; the handlers and the token store are safe from
// every request thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "camera/models.hpp"
#include "framework/http/application.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::qlf {

namespace http = kestrane::framework::http;
using organization::EnterpriseUser;

inline constexpr const char* CLIENT_QLF_FILE_NAME = "QuorlenClient.qlf";
// The session parameter's name: the session cookie's.
inline constexpr const char* SESSION_PARAMETER = "sessionid";

// A client page target of a recorder event type: the page (empty: the event has none), the tab
// (may be empty) and whether the event's element is needed.
struct PageTabElement {
    std::string page;
    std::string tab;
    bool element_required = false;
};
const std::map<std::int64_t, PageTabElement>& SERVER_EVENT_TYPE_TO_CLIENT_SERVER_PAGE();
const std::map<std::int64_t, std::string>& CAMERA_EVENT_TYPE_TO_CLIENT_CAMERA_TAB_NAME();

// What a descriptor is about.
using QlfObject = std::variant<std::monostate, server::Server, camera::Camera, server::ServerEvent,
                               camera::CameraEvent>;

// The outbound requests of the launch pages, replaceable by tests. The defaults ask the
// connectivity service and the proxy service through their registered listeners.
struct LaunchServices {
    // validate_servers_with_connectivity_checker with these items; {} when silent.
    std::function<nlohmann::json(const nlohmann::json& items, int wait_ms)> connectivity;
    // make_request_to_proxy("post", data, "zqproxy_connection_list", {}); {} when silent.
    std::function<nlohmann::json(const nlohmann::json& data, int wait_ms)> proxy;
    // The listener address of the importer of that id, or nothing.
    std::function<std::optional<std::string>(std::int64_t importer_id)> importer_address;
    int connectivity_wait_ms = 20000;
    int proxy_wait_ms = 20000;
};
void set_launch_services(LaunchServices services);
// The services in force (the defaults filled in).
LaunchServices launch_services();

// One-time launch tokens, kept in this process.
class LaunchTokens {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LaunchTokens(std::chrono::seconds lifetime = std::chrono::seconds(120),
                          Clock clock = {});
    // A fresh token for `user_id` and the launch query `bound` (its parameters other than the
    // session parameter).
    std::string issue(std::int64_t user_id, const std::string& bound);
    // The user of the token when it is known, unused, unexpired and bound to `bound`; the token
    // is used up by the call either way.
    std::optional<std::int64_t> consume(const std::string& token, const std::string& bound);

  private:
    struct Entry {
        std::int64_t user_id;
        std::string bound;
        std::chrono::steady_clock::time_point expires;
    };
    std::chrono::steady_clock::time_point now() const;
    std::chrono::seconds lifetime_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};
// The process's token store; its lifetime is `_KN_LAUNCH_TOKEN_SECONDS` (default 120) at first
// use.
LaunchTokens& launch_tokens();

// ---- launch requests ----

class QlfInfo {
  public:
    QlfInfo(EnterpriseUser user, std::string type, std::string slug, std::string id)
        : user(std::move(user)),
          item_type(std::move(type)),
          item_slug(std::move(slug)),
          item_id(std::move(id)) {}
    virtual ~QlfInfo() = default;
    virtual bool is_valid() const = 0;
    // The first object of the variant's model visible to the user whose slug or id matches.
    virtual QlfObject build_qlf_material() const = 0;

    EnterpriseUser user;
    std::string item_type, item_slug, item_id;
};
class SluggableQlfInfo : public QlfInfo {
  public:
    using QlfInfo::QlfInfo;
    bool is_valid() const override { return !item_slug.empty(); }
};
class ServerQlfInfo : public SluggableQlfInfo {
  public:
    using SluggableQlfInfo::SluggableQlfInfo;
    QlfObject build_qlf_material() const override;
};
class CameraQlfInfo : public SluggableQlfInfo {
  public:
    using SluggableQlfInfo::SluggableQlfInfo;
    QlfObject build_qlf_material() const override;
};
class ServerEventQlfInfo : public QlfInfo {
  public:
    using QlfInfo::QlfInfo;
    bool is_valid() const override { return !item_id.empty(); }
    QlfObject build_qlf_material() const override;
};
class CameraEventQlfInfo : public QlfInfo {
  public:
    using QlfInfo::QlfInfo;
    bool is_valid() const override { return !item_id.empty(); }
    QlfObject build_qlf_material() const override;
};

// The launch request for the query's "type" (with "slug" or "id"); nothing for an empty or
// unknown type.
std::unique_ptr<QlfInfo> build_info_from_url_params(const EnterpriseUser& user,
                                                    const http::QueryDict& query);

// ---- descriptor ----

class QlfContextBuilder {
  public:
    QlfContextBuilder(QlfObject object, std::optional<EnterpriseUser> user, bool proxy)
        : object_(std::move(object)), user_(std::move(user)), proxy_(proxy) {}
    virtual ~QlfContextBuilder() = default;
    virtual nlohmann::json get_context_data() { return nlohmann::json::object(); }
    virtual std::string get_template() { return "qlf/no_server_qlf.xml"; }

  protected:
    QlfObject object_;
    std::optional<EnterpriseUser> user_;
    bool proxy_;
};

class ServerQlfContextBuilder : public QlfContextBuilder {
  public:
    using QlfContextBuilder::QlfContextBuilder;
    nlohmann::json get_context_data() override;
    std::string get_template() override { return "qlf/server_qlf.xml"; }
    // The recorder of the object.
    virtual server::Server get_server();
    // The proxy's answer applied to the context, when it gave one.
    void get_zqproxy_info(nlohmann::json& context, std::string& address, std::string& port);
};

class ServerEventQlfContextBuilder : public ServerQlfContextBuilder {
  public:
    using ServerQlfContextBuilder::ServerQlfContextBuilder;
    nlohmann::json get_context_data() override;
    std::string get_template() override;
    server::Server get_server() override;
    // The target of the event type; nothing for a type without an entry.
    std::optional<PageTabElement> get_page_for_event() const;
};

class CameraQlfContextBuilder : public ServerQlfContextBuilder {
  public:
    using ServerQlfContextBuilder::ServerQlfContextBuilder;
    nlohmann::json get_context_data() override;
    std::string get_template() override { return "qlf/camera_qlf.xml"; }
    server::Server get_server() override;
    virtual std::int32_t get_server_camera_id();

  protected:
    virtual camera::Camera camera();
};

class CameraEventQlfContextBuilder : public CameraQlfContextBuilder {
  public:
    using CameraQlfContextBuilder::CameraQlfContextBuilder;
    nlohmann::json get_context_data() override;

  protected:
    camera::Camera camera() override;
};

std::unique_ptr<QlfContextBuilder> get_context_builder(const QlfObject& object,
                                                       std::optional<EnterpriseUser> user,
                                                       bool proxy);

// "<site address>__<guid>__<serial>", missing parts empty.
std::string format_site_guid_serial_string(const std::string& site_address, const std::string& guid,
                                           const std::string& serial);

// The descriptor bytes, enciphered when a user is given.
std::string generate_qlf(const http::Application& app, const QlfObject& object,
                         const std::optional<EnterpriseUser>& user, bool proxy);

// ---- page side ----

// The launch query: the session parameter (when `session_value` is given), then "type" and the
// identifier when all three are present, then "zqproxy" with them.
std::string create_launch_params_url(const std::optional<std::string>& session_value,
                                     const std::string& type, const std::string& id_name,
                                     const std::string& id_value, bool proxy);
// Absolute address of the route, "?" and the query (the bare address for an empty query).
std::string get_launch_client_url(const http::Request& request, const std::string& route,
                                  const std::string& query);
// (type, identifier name, identifier value) of an object; empty for another value.
std::tuple<std::string, std::string, std::string> build_parameters_from_object(
    const QlfObject& object);
// The same from the request's query.
std::tuple<std::string, std::string, std::string> build_parameters_from_request(
    const http::Request& request);
// A personal-computer browser, and no object or one that the user may launch the client on.
bool can_launch_client(const http::Request& request, const QlfObject& object);
// Adds "launch_client_url" (the preparation page for the object) when can_launch_client.
nlohmann::json& add_launch_items_to_context(const http::Request& request, const QlfObject& object,
                                            nlohmann::json& context);
// Adds "launch_client_url": the launch endpoint with the query of the request's parameters,
// the session parameter holding a fresh one-time launch token of the requesting user, and
// "zqproxy" when `proxy_needed`. `recorder_found`: the parameters name a recorder the user may
// launch the client on (otherwise the launch names none).
nlohmann::json& add_launch_url_context(const http::Request& request, const EnterpriseUser& user,
                                       nlohmann::json& context, bool proxy_needed,
                                       bool recorder_found);
// The context processor: "DEFAULT_LAUNCH_CLIENT_URL" (the preparation page) and "request" for a
// request with the session cookie; nothing otherwise.
nlohmann::json launch_client_url(http::Request& request);

// ---- pages ----

// The recorder the preparation request names, visible to the user; nothing otherwise.
std::optional<server::Server> get_server_from_type(const http::Request& request,
                                                   const EnterpriseUser& user);
// Only an outbound recorder that the connectivity service does not report reachable.
bool is_proxy_needed(const std::optional<server::Server>& server);

http::Response prepare_launch_client(http::Request& request);
http::Response save_launch_user_preference(http::Request& request);
http::Response launch_client(http::Request& request);

// Adds the three routes under "qlf/" and the context processor.
void install_launch_pages(http::Application& app,
                          const std::string& login_url = "/accounts/login/");
// Gives a recorder's page its "launch_client_url" (the preparation page for that recorder), once
// per process, before anything is served.
void add_recorder_page_launch();

}  // namespace kestrane::qlf
