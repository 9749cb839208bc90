// The recorder add and edit pages through a running web service, on every engine: the checks
// the pages run beyond the form, the gateway's address scheme, the site address they record and
// what they store.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "configs_fixture.hpp"
#include "discovery/discovery_service.hpp"
#include "fleethost/names.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "server/bulk_add.hpp"
#include "server/ddns_hooks.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/dynamicdns/server_api.hpp"
#include "server/passwords.hpp"
#include "server/server_add_edit.hpp"
#include "server/serverlist_file.hpp"
#include "server/services.hpp"
#include "server/setup.hpp"
#include "settings/secrets.hpp"
#include "test_support.hpp"
#include "utils/blob_cipher.hpp"
#include "webserver/web_server.hpp"
#include "ws_discovery_responder.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using fdb::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Both users that SetUp stores get this password through login_user, and client() posts it again
// to sign them in.
constexpr const char* kPassword = "Pages#Pass1";

// Joins the pairs with "&" in the order given and percent-encodes both sides, so {"a","1"},{"b","x
// y"} gives two encoded pairs with one "&" between them. A name that occurs twice is sent twice,
// which is how the discovery tests post several "servers" values.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// A gateway that answers "/version.web" over plain HTTP only.
class PlainGateway {
  public:
    // Port 0 lets the system pick a free port, which address() then reads from the bound socket,
    // so parallel runs don't collide. The Poco server takes ownership of the factory and the
    // parameters, so neither is deleted here.
    PlainGateway() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory, socket_,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
    }
    // Stops the server before the members go, so no new connection is accepted while the socket is
    // being torn down.
    ~PlainGateway() { server_->stop(); }
    // Host and port without a scheme. The add page has to find out by itself which scheme the
    // gateway speaks.
    std::string address() const { return "127.0.0.1:" + std::to_string(socket_.address().port()); }

  private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override {
            // Only this exact path counts. Another path, or the same one with a query string, gets
            // 404 and an empty body.
            const bool version = request.getURI() == "/version.web";
            response.setStatus(version ? Poco::Net::HTTPResponse::HTTP_OK
                                       : Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            // send() commits the status line and headers and returns the body stream, so the
            // status has to be set before it.
            response.send() << (version ? "22.3.0.1" : "");
        }
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        Poco::Net::HTTPRequestHandler* createRequestHandler(
            const Poco::Net::HTTPServerRequest&) override {
            // Poco expects a new handler for each request and deletes it once the request is
            // answered.
            return new Handler;
        }
    };
    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

class ServerAddEditPagesTest : public ConfigsDbTest {
  protected:
    // Brings up a real web service over the database of the engine under test. The order matters:
    // the schema and base data come first, then the users, then the middleware and the apps, and
    // the server starts last so that no request meets a half-installed site.
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        dynamicdns::Site::meta();
        dynamicdns::install_server_api_hooks();
        ConfigsDbTest::SetUp();
        // The base set-up may skip the test for an engine. Then web_ stays null, and TearDown
        // checks for that.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        // No importer listens here, and a discovery service only where a test starts one.
        set_importer_channel(
            {.address_of = [this](const std::string& site) -> std::optional<std::string> {
                 // The address can be asked for while start_discovery or stop_discovery changes it
                 // from the test's thread, so both sides take the same mutex.
                 std::lock_guard<std::mutex> lock(discovery_mutex_);
                 if (site == fleethost::DISCOVERY_SITE_NAME && !discovery_address_.empty())
                     return discovery_address_;
                 // Without an address the pages must work as if no such service existed. That is
                 // the state of every test that doesn't call start_discovery.
                 return std::nullopt;
             },
             .secret = [] { return std::string("secret"); }});
        // Both users are in the same group and have the same password, so a difference in what
        // they may open comes from the superuser flag alone.
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);

        logger_ = ht::quiet_logger("server-add-edit");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // The system chooses the port. Tests read the real one from web_->http_port() after the
        // start.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The web server gets an SQLite file of its own in the temporary directory, whatever
        // engine the test parameter selects for the recorder tables.
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // How many statements each request sent.
        web_->app().use([](http::Request& r, const http::Next& next) {
            // The counter lives across the call of the next handler, so the header holds what was
            // sent to answer this request. StatementsDoNotGrowWithTheFleet compares these header
            // values.
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(app());
        // The aliasing constructor with an empty owner makes a shared_ptr that points at the
        // authenticator but never deletes it. The authenticator belongs to web_, so this pointer
        // and its copies are valid only as long as web_ lives.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        // Hands the web app, the authenticator, the REST router and the session store to the
        // registered apps, and has to come before start() so that their pages exist when the first
        // request arrives.
        apps_.install_site(site);
        web_->start();
    }
    // build_schema below adds the artifact view to the base schema, so the key must differ from
    // the base's to keep the two schemas apart.
    std::string schema_key() override { return ConfigsDbTest::schema_key() + " artifact view"; }
    void build_schema() override {
        // The base tables are created first, and the view statements for this engine's dialect run
        // on top of them.
        ConfigsDbTest::build_schema();
        for (const auto& sql : server_artifact_view_sql(tdb_->db->dialect()))
            tdb_->db->execute(sql);
    }
    void TearDown() override {
        // The web server stops first, so no page is being answered while the discovery service and
        // the channel are taken away. The check covers a test that was skipped in SetUp.
        if (web_) web_->stop();
        web_.reset();
        stop_discovery();
        // Replaces the channel whose address_of captured this fixture. Left in place, it would
        // point to a destroyed object after the test.
        set_importer_channel({});
        ConfigsDbTest::TearDown();
    }
    // Stores a user who can sign in with kPassword. The password is set on the object before the
    // save, so one save writes the complete row.
    organization::EnterpriseUser login_user(const std::string& name, std::int64_t group,
                                            bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Signs in as a browser would: the login page supplies the form token, which is posted back
    // with the name and the password. Success is a redirect, 302. A failure is reported but
    // doesn't end the test, and the client is returned all the same.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto login = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        EXPECT_EQ(r.status, 302) << name;
        return c;
    }
    // Posts the page's form at `path` with `fields` over the defaults of an add.
    ht::ClientResponse submit(ht::Client& c, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> fields,
                              bool with_defaults = true) {
        // The page is loaded first because its body holds the token and the form-set fields that
        // the post must carry. The body is then built in layers: token, form-set fields, defaults,
        // and the caller's fields.
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        std::vector<std::pair<std::string, std::string>> all = {
            {"csrfmiddlewaretoken", ht::csrf_field(page.body)}};
        // The page's own form-set fields go in unless the caller names the same field. A test can
        // so replace one management field and leave the others as the page gave them.
        for (auto& f : form_set_fields(page.body))
            if (std::none_of(fields.begin(), fields.end(),
                             [&](const auto& g) { return g.first == f.first; }))
                all.push_back(f);
        // The defaults complete an add form, and a field the caller gives wins: with
        // {"connection", "2"} the default "1" is left out rather than sent as a second value. Edit
        // tests pass false, because there a field that is missing from the post is part of what
        // they check.
        if (with_defaults)
            for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
                     {"username", "admin"},
                     {"password", "pw"},
                     {"port", "22609"},
                     {"connectionHeartbeat", "30"},
                     {"group", std::to_string(organization::ROOT_GROUP_ID)},
                     {"webservice_selection", "none"},
                     {"connection", "1"}})
                if (std::none_of(fields.begin(), fields.end(),
                                 [&](const auto& f) { return f.first == k; }))
                    all.emplace_back(k, v);
        // The caller's fields go in unfiltered, so empty values and repeated names reach the page
        // as written.
        for (auto& f : fields) all.push_back(f);
        return c.post(path, form(all));
    }
    // The hidden inputs of the picture and additional-data sets the page carries, as a browser
    // posts them back.
    static std::vector<std::pair<std::string, std::string>> form_set_fields(
        const std::string& html) {
        // Works on plain text and relies on the page writing type, name and value in this order. A
        // hidden input that writes its attributes otherwise isn't found.
        std::vector<std::pair<std::string, std::string>> out;
        const std::string head = "<input type=\"hidden\" name=\"";
        // Each search starts one character after the last match, so the loop moves on even when a
        // field is passed over.
        for (auto at = html.find(head); at != std::string::npos; at = html.find(head, at + 1)) {
            const auto name_at = at + head.size();
            const std::string name = html.substr(name_at, html.find('"', name_at) - name_at);
            // rfind with position 0 tests for a prefix. Hidden fields outside the two sets, such
            // as the form token, are skipped, since submit adds the token itself.
            if (name.rfind("serverimage_set-", 0) != 0 && name.rfind("serversupplemental-", 0) != 0)
                continue;
            // The 7 is the length of value=", so value_at is the first character of the value,
            // which runs up to the next quote.
            const auto value_at = html.find("value=\"", name_at) + 7;
            out.emplace_back(name, html.substr(value_at, html.find('"', value_at) - value_at));
        }
        return out;
    }
    // Counts the rows in the database, so a test can show that a refused post stored nothing.
    static long long servers() { return fdb::objects<Server>().count(); }

    // The discovery service's threads and listener, probing `responder` on the loopback
    // interface; every recorder it answers for passes the connectivity check.
    void start_discovery(const kn_test::WSDiscoveryResponder& responder) {
        // A new event for each start. stop_discovery sets it to end the threads, and its presence
        // also tells stop_discovery that a service was started.
        discovery_.shutting_down_event = std::make_shared<workers::ShutdownEvent>();
        discovery_.yield_time = std::chrono::milliseconds(10);
        discovery_.q_registry = discovery::initialize_discovery_queue_registry();
        discovery_.logger = logger_;
        // The probe goes to the loopback address and the port the responder listens on, so no
        // device on the real network is asked. Listen port 0 leaves the choice to the system.
        discovery_.settings.network.group = "127.0.0.1";
        discovery_.settings.network.port = responder.port();
        discovery_.settings.network.listen_port = 0;
        // Stands in for the connectivity check: each item comes back marked as a success under one
        // fixed name, without a connection to the address it names.
        discovery_.check = [](const json& items, const std::string&) {
            json out = json::array();
            for (json item : items) {
                item["action"] = "success";
                item["name"] = "Recorder";
                out.push_back(item);
            }
            return out;
        };
        // The worker, the router and the cache run in threads of their own and share the queue
        // registry set above. The handles are kept so that stop_discovery can join them.
        for (auto make :
             {discovery::DiscoveryWorker::from_instance, discovery::DiscoveryRouter::from_instance,
              discovery::DiscoveryCache::from_instance}) {
            discovery_threads_.push_back(make(discovery_));
            discovery_threads_.back()->start();
        }
        // The listener, the channel in SetUp and the client in discovered() all use the same word
        // as their secret and have to be changed together.
        discovery_listener_ = std::make_unique<messaging::IPCMessagingListener>(
            "secret",
            [registry = discovery_.q_registry](const json& request) {
                return discovery::answer_discovery_request(request, registry,
                                                           std::chrono::milliseconds(2000));
            },
            logger_);
        discovery_listener_->serve();
        // The address is published only after serve(), so a page that gets an address finds a
        // listener behind it.
        std::lock_guard<std::mutex> lock(discovery_mutex_);
        discovery_address_ = discovery_listener_->address();
    }
    void stop_discovery() {
        {
            // The address is withdrawn first, so pages that ask from now on are told there is no
            // service. The lock ends with this block and isn't held during the joins below.
            std::lock_guard<std::mutex> lock(discovery_mutex_);
            discovery_address_.clear();
        }
        // TearDown calls this for every test, also where discovery was never started. Then the
        // event is null, the list of threads is empty and the listener is null, and each step
        // passes over it.
        if (discovery_.shutting_down_event) discovery_.shutting_down_event->set();
        // The event has to be set before the joins, as the threads learn from it that they should
        // end. One that is still running after 5 seconds fails the test.
        for (auto& t : discovery_threads_) EXPECT_TRUE(t->join(std::chrono::milliseconds(5000)));
        discovery_threads_.clear();
        if (discovery_listener_) discovery_listener_->stop();
        discovery_listener_.reset();
    }
    // Asks the discovery service until it has found `n` recorders.
    bool discovered(std::size_t n) {
        // Needs start_discovery first, because it uses the listener's address. It asks up to 300
        // times with a pause of 10 ms, so at least 3 seconds go by in pauses before it gives up.
        for (int i = 0; i < 300; ++i) {
            json items =
                messaging::IPCMessagingClient(
                    discovery_listener_->address(),
                    {{"type", DISCOVERY_PROBE_RECORDERS}, {"data", nullptr}}, "secret", logger_)
                    .run(3000);
            // An answer that isn't an array counts as not ready yet. More than n recorders also
            // pass.
            if (items.is_array() && items.size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Guards discovery_address_ only. The other discovery members are set up and taken down by the
    // test's own thread.
    std::mutex discovery_mutex_;
    // Empty means that no discovery service is running, and the channel then answers with no
    // address.
    std::string discovery_address_;
    discovery::DiscoveryServiceRecord discovery_;
    std::vector<std::shared_ptr<workers::WorkerThread>> discovery_threads_;
    std::unique_ptr<messaging::IPCMessagingListener> discovery_listener_;
    // The text of the error shown beside the field with element id `id`.
    static bool error_beside(const std::string& html, const std::string& id,
                             const std::string& text) {
        // Looks at the stretch from the element's id to the next label, which is where the page
        // shows that field's error. The same text after the next label belongs to another field
        // and gives false. After the last field there is no further label, and the rest of the
        // page counts.
        auto at = html.find("id=\"" + id + "\"");
        if (at == std::string::npos) return false;
        auto next_field = html.find("<label", at);
        auto found = html.find(text, at);
        return found != std::string::npos &&
               (next_field == std::string::npos || found < next_field);
    }

    organization::EnterpriseGroup north;
    organization::EnterpriseUser root, plain;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    ht::TempDir dir_;
    // This and the router are declared after web_ and would be destroyed before it. TearDown
    // resets web_ explicitly, so the server is gone before either of them.
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(ServerAddEditPagesTest, OnlySuperusersReachThePages) {
    ht::Client c = client("plain");
    // The test leaves open how the page is refused, by a redirect or an error status. It only must
    // not be served.
    EXPECT_NE(c.get(ADD_SERVER_PATH).status, 200);
    ht::Client r = client("root");
    auto page = r.get(ADD_SERVER_PATH);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"id_webservice_selection\""));
    EXPECT_THAT(page.body, HasSubstr("autocomplete=\"off\""));
    // Asked by a superuser, so the 404 comes from the unknown slug and not from missing rights.
    EXPECT_EQ(r.get("/editserver/no-such-slug/").status, 404);
}

TEST_P(ServerAddEditPagesTest, AddChecksInTheirOrder) {
    failover::FailoverGroup group;  // the failover fields show only when there is a group
    group.name = "pair";
    fdb::save(group);
    ht::Client c = client("root");
    // field_id is the element the error must stand beside, not just somewhere on the page, and
    // what names the case in a failure message.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field_id, text;
    };
    // Every case runs over the defaults of submit, so the connection is "1" unless a case says
    // otherwise. The third case gives a serial but no address and gets as far as the gateway
    // error, which shows that a serial is enough for the first check.
    const Case cases[] = {
        {"inbound without address or serial",
         {{"connection", "1"}},
         "id_address",
         FIELD_REQUIRED_TEXT},
        {"outbound without address or serial",
         {{"connection", "2"}},
         "id_serial",
         FIELD_REQUIRED_TEXT},
        {"server address with neither host name nor address",
         {{"serial", "SN1"}, {"webservice_selection", "server"}},
         "id_webservice_selection",
         NO_HOSTNAME_OR_ADDRESS_TEXT},
        {"a new gateway without its fields",
         {{"address", "10.0.0.5"}, {"webservice_selection", "new"}},
         "id_webservice_username",
         INVALID_OPTION_TEXT},
        {"a spare without a failover group",
         {{"address", "10.0.0.5"}, {"is_spare", "Y"}, {"failover_group", "0"}},
         "id_is_spare",
         SPARE_NEEDS_GROUP_TEXT},
    };
    for (const auto& k : cases) {
        auto answer = submit(c, ADD_SERVER_PATH, k.fields);
        // A refused form is shown again with status 200. A redirect would mean that it was
        // accepted.
        EXPECT_EQ(answer.status, 200) << k.what;
        EXPECT_TRUE(error_beside(answer.body, k.field_id, k.text)) << k.what;
        // Checked after each case, so no case can leave a recorder behind that changes the next
        // one.
        EXPECT_EQ(servers(), 0) << k.what;
    }
}

TEST_P(ServerAddEditPagesTest, AddStoresAndGoesOn) {
    ht::Client c = client("root");
    // The second field belongs to the additional-data form set. It travels with the set's
    // management fields, which submit copies from the page.
    auto answer =
        submit(c, ADD_SERVER_PATH,
               {{"address", "10.0.0.5"}, {"serversupplemental-0-additionalData", "rack 4"}});
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    auto s = fdb::objects<Server>().first();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, "10.0.0.5");
    EXPECT_EQ(fdb::objects<ServerSupplemental>().first()->additionalData, "rack 4");
    // The success message is held for the user's session and appears on the next page, so the same
    // client has to load it.
    auto list = c.get("/servers/");
    EXPECT_THAT(list.body, HasSubstr("Server 10.0.0.5 successfully added to "));

    // The "another" button changes only where the user lands: back on an empty add page instead of
    // the list.
    auto another = submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.6"}, {"another", "1"}});
    EXPECT_EQ(another.header("location"), ADD_SERVER_PATH);
}

TEST_P(ServerAddEditPagesTest, AGatewayAnsweringOnlyPlainHttpIsStoredSoWithAWarning) {
    PlainGateway gateway;
    ht::Client c = client("root");
    auto answer = submit(c, ADD_SERVER_PATH,
                         {{"address", "10.0.0.5"},
                          {"webservice_selection", "new"},
                          {"webservice_address", gateway.address()},
                          {"webservice_username", "gw"},
                          {"webservice_password", "gwpw"}});
    // Fatal, because the lines below dereference the stored recorder.
    ASSERT_EQ(answer.status, 302) << answer.body;
    auto s = *fdb::objects<Server>().first();
    ASSERT_TRUE(s.webservice_id);
    auto w = *fdb::objects<webservice::Webservice>().filter("id", Value(*s.webservice_id)).first();
    EXPECT_EQ(w.address, "http://" + gateway.address());
    EXPECT_THAT(c.get("/servers/").body, HasSubstr(CLEAR_TEXT_GATEWAY_WARNING));
}

TEST_P(ServerAddEditPagesTest, EditKeepsAnAddressLeftEmpty) {
    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    auto s = *fdb::objects<Server>().first();
    const std::string path = "/editserver/" + s.slug + "/";
    // Posted without the defaults, so port, password and connection are missing as well as the
    // address being empty.
    auto answer = submit(c, path,
                         {{"address", ""},
                          {"username", "admin"},
                          {"connectionHeartbeat", "45"},
                          {"group", std::to_string(organization::ROOT_GROUP_ID)},
                          {"webservice_selection", "none"}},
                         false);
    EXPECT_EQ(answer.status, 302) << answer.body;
    EXPECT_EQ(answer.header("location"), "/server/" + s.slug + "/");
    // Read afresh from the database. The heartbeat going from 30 to 45 shows that the edit was
    // really stored, so the old address was kept and didn't just survive a refused edit.
    auto e = *fdb::objects<Server>().filter("id", Value(s.id)).first();
    EXPECT_EQ(e.address, "10.0.0.5");
    EXPECT_EQ(e.connectionHeartbeat, 45);
}

TEST_P(ServerAddEditPagesTest, WithoutThePasswordKeyNothingIsStored) {
    ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
    ht::Client c = client("root");
    // The key is gone from the environment of the whole process during this request and is put
    // back before the first check, so a failing check can't leave later tests without it.
    auto answer = submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}});
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(error_beside(answer.body, "id_password", NO_SERVER_PASSWORD_KEY_TEXT));
    EXPECT_EQ(servers(), 0);
}

TEST_P(ServerAddEditPagesTest, AVisitRecordsTheSiteAddressUnlessTheHostIsForged) {
    ht::Client c = client("root");
    // The forged visit comes first, while no honest one has been recorded by this test. Its own
    // status isn't checked, only that the name wasn't taken over.
    c.get(ADD_SERVER_PATH, {{"Host", "evil.example"}});
    EXPECT_THAT(dynamicdns::get_ktr_hostname(), Not(HasSubstr("evil.example")));
    EXPECT_EQ(c.get(ADD_SERVER_PATH).status, 200);
    EXPECT_THAT(dynamicdns::get_ktr_hostname(), HasSubstr("127.0.0.1"));
}

TEST_P(ServerAddEditPagesTest, TheBulkEditPageAnswersItsScriptInJson) {
    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    auto list = c.get("/servers/");
    EXPECT_THAT(list.body, HasSubstr("id=\"bulk-edit\""));
    auto page = c.get("/bulkeditservers/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("10.0.0.5"));
    // The selections left at "nochange" must not touch the recorder. The port goes from the
    // default 22609 to 4000, which is the change looked for below.
    auto answer =
        c.post("/bulkeditservers/", form({{"csrfmiddlewaretoken", ht::csrf_field(page.body)},
                                          {"connectionHeartbeat", "30"},
                                          {"port", "4000"},
                                          {"webservice_selection", "nochange"},
                                          {"dynamic_dns_selection", "nochange"},
                                          {"live_streaming_selection", "nochange"}}));
    EXPECT_EQ(answer.status, 200);
    // The parsed values are compared, so the order of the keys and the white space in the answer
    // don't matter.
    EXPECT_EQ(nlohmann::json::parse(answer.body),
              (nlohmann::json{{"status", 1}, {"message", "Successfully updated servers"}}));
    EXPECT_EQ(fdb::objects<Server>().first()->port, 4000);
    EXPECT_NE(client("plain").get("/bulkeditservers/").status, 200);
}

// The edit page's dynamic-DNS steps, with the hosted service's answers scripted and the
// requests to the web worker caught.
TEST_P(ServerAddEditPagesTest, EditGivesUpAHostedNameOnlyOnceStored) {
    // A copy of the hooks in force, kept so that they can be put back. The changed set starts from
    // the same copy, so the hooks not replaced here go on working as installed.
    const DdnsHooks installed = ddns_hooks();
    DdnsHooks hooks = installed;
    std::vector<json> sent;
    // Catches what would go to the web worker. It holds a reference to sent, so it must be
    // uninstalled before sent is destroyed.
    hooks.send_to_worker = [&](const json& requests, fdb::Database&) { sent.push_back(requests); };
    // Refuses whatever name it is given. The last edit of this test succeeds with this hook still
    // installed, because it posts no new name.
    hooks.validate_ddns_input = [](const std::optional<std::string>&, const Server&,
                                   const std::optional<std::string>&,
                                   fdb::Database&) -> std::optional<std::string> {
        throw framework::rest::ApiError::detail(400, "Dynamic DNS Request Error 7: NAME TAKEN");
    };
    set_ddns_hooks(hooks);
    // Puts the hooks back on every way out, including a failed ASSERT, which returns at once.
    // Locals are destroyed in reverse order, so this runs before sent goes and no hook is left
    // with a dangling reference.
    struct Restore {
        DdnsHooks hooks;
        ~Restore() { set_ddns_hooks(hooks); }
    } restore{installed};

    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    auto s = *fdb::objects<Server>().first();
    // Sets up a recorder that already has a hosted name. The row is saved first because the
    // recorder refers to it by the id that the save gives it.
    dynamicdns::Site row;
    row.domain = "rec1.cust." + dynamicdns::ddns_zone();
    row.name = "001a2b3c4d5e";
    fdb::save(row);
    // Dashes and capitals here, while the request expected below has "001a2b3c4d5e". The edit has
    // to bring the address into that form.
    s.mac = "00-1A-2B-3C-4D-5E";
    s.hostname_id = row.id;
    s.ddnsStatus_id = 4;
    s.save();
    const std::string path = "/editserver/" + s.slug + "/";
    // There is no ddns_enabled in the list. A browser leaves an unticked box out of the post, so
    // these fields alone mean that dynamic DNS is switched off.
    const std::vector<std::pair<std::string, std::string>> base = {
        {"address", "10.0.0.5"},
        {"username", "admin"},
        {"connectionHeartbeat", "30"},
        {"group", std::to_string(organization::ROOT_GROUP_ID)},
        {"webservice_selection", "none"}};

    // A new name the hosted service refuses: the refusal beside the name, nothing stored or
    // given up.
    auto fields = base;
    fields.insert(fields.end(), {{"ddns_enabled", "on"}, {"newhostname", "other"}});
    auto refused = submit(c, path, fields, false);
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(
        error_beside(refused.body, "id_newhostname", "Dynamic DNS Request Error 7: NAME TAKEN"));
    // The old name must not be given up when the new one is refused, or the recorder would end
    // with neither. So no request went out and the status is still the 4 set above.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(fdb::objects<Server>().first()->ddnsStatus_id, 4);

    // Switching dynamic DNS off gives the hosted name up, once the edit is stored.
    auto off = submit(c, path, base, false);
    EXPECT_EQ(off.status, 302) << off.body;
    // Fatal, because sent[0] is read next. Exactly one request list went out over both edits.
    ASSERT_EQ(sent.size(), 1u);
    // One list with a single DELETE. It carries the full domain of the row, and the port is the
    // 22609 that the add stored, as the edit posted none.
    EXPECT_EQ(sent[0], (json::array({{{"action", "DELETE"},
                                      {"server_id", s.id},
                                      {"customDomainName", row.domain},
                                      {"mac", "001a2b3c4d5e"},
                                      {"ipAddress", "10.0.0.5"},
                                      {"port", 22609}}})));
    EXPECT_EQ(fdb::objects<Server>().first()->ddnsStatus_id, 1);
}

// The pages send as many statements for a large fleet as for a small one.
TEST_P(ServerAddEditPagesTest, StatementsDoNotGrowWithTheFleet) {
    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    const auto edited = *fdb::objects<Server>().first();
    // Reads the header that the middleware in SetUp adds to every answer. The count stays text,
    // since it is only compared for equality.
    auto count = [&](const std::string& path) {
        auto answer = c.get(path);
        EXPECT_EQ(answer.status, 200) << path;
        return answer.header("x-statements");
    };
    const std::string add_few = count(ADD_SERVER_PATH);
    const std::string edit_few = count("/editserver/" + edited.slug + "/");
    // Without the header both counts would be empty strings and equal to each other, and the
    // comparison at the end would pass without proving a thing.
    ASSERT_FALSE(add_few.empty());
    ASSERT_FALSE(edit_few.empty());
    // The first counts were taken with one recorder. With 40 more, a page that sends even one
    // statement per recorder would show a different number.
    for (int i = 0; i < 40; ++i) server("rec" + std::to_string(i));
    EXPECT_EQ(count(ADD_SERVER_PATH), add_few);
    EXPECT_EQ(count("/editserver/" + edited.slug + "/"), edit_few);
}

// A multipart body with `fields` and, when `file` is set, that file under `file_field`.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& file,
                      const std::string& file_field = "inifile",
                      const std::string& file_name = "servers.qlf") {
    // The boundary is fixed and must match the one in the content type that callers pass to
    // post(). Names and values go in as they are, so they must not contain the boundary, and names
    // must not contain quotes.
    std::string out;
    for (const auto& [k, v] : fields)
        out += "--BulkAddBoundary\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
               v + "\r\n";
    // No file leaves the part out altogether, while an empty string would send a file part with no
    // content.
    if (file)
        out += "--BulkAddBoundary\r\nContent-Disposition: form-data; name=\"" + file_field +
               "\"; filename=\"" + file_name +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
    // The closing delimiter ends with two more dashes and is needed even when there are no fields,
    // or the body would be incomplete.
    return out + "--BulkAddBoundary--\r\n";
}

TEST_P(ServerAddEditPagesTest, PictureAndAdditionalDataAreCheckedFormSets) {
    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    const auto s = *fdb::objects<Server>().first();
    const std::string path = "/editserver/" + s.slug + "/";
    // The standard eight-byte PNG signature followed by filler. The length is given explicitly so
    // that exactly these eight bytes are taken. The upload further down is accepted with it, so no
    // decodable picture is needed here.
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-picture";
    // Posts the edit with the page's own form-set fields, overridden by `sets`.
    auto send = [&](const std::vector<std::pair<std::string, std::string>>& sets,
                    const std::optional<std::string>& file, const std::string& file_name,
                    const std::string& address) {
        // The page is loaded again for every post, because its management fields and the picture's
        // id change once a picture is stored.
        const auto page = c.get(path);
        std::vector<std::pair<std::string, std::string>> fields = {
            {"csrfmiddlewaretoken", ht::csrf_field(page.body)},
            {"address", address},
            {"username", "admin"},
            {"connectionHeartbeat", "30"},
            {"group", std::to_string(organization::ROOT_GROUP_ID)},
            {"webservice_selection", "none"}};
        for (auto& f : form_set_fields(page.body))
            if (std::none_of(sets.begin(), sets.end(),
                             [&](const auto& g) { return g.first == f.first; }))
                fields.push_back(f);
        for (auto& f : sets) fields.push_back(f);
        return c.post(path, multipart(fields, file, "serverimage_set-0-image_file", file_name),
                      "multipart/form-data; boundary=BulkAddBoundary");
    };
    // Queries the row each time instead of using s, which keeps the values read at the start.
    auto address = [&] {
        return fdb::objects<Server>().filter("id", Value(s.id)).first()->address;
    };
    auto pictures = [&] {
        return fdb::objects<ServerImage>().filter("server", Value(s.id)).count();
    };

    // sets replaces fields of the same name that the page supplied, and text is what the answer
    // must contain.
    struct Refused {
        const char* what;
        std::vector<std::pair<std::string, std::string>> sets;
        std::optional<std::string> file;
        std::string text;
    };
    // Each case spoils one thing only: the number of forms, the management fields, a claim to a
    // stored picture while there is none, or the content of the file. The other fields are as the
    // page gave them.
    const std::vector<Refused> refused = {
        {"two picture forms", {{"serverimage_set-TOTAL_FORMS", "2"}}, png, TOO_MANY_FORMS_TEXT},
        {"no management fields",
         {{"serverimage_set-TOTAL_FORMS", ""}, {"serverimage_set-INITIAL_FORMS", ""}},
         png,
         MANAGEMENT_FORM_TEXT},
        {"a stored form without a stored picture",
         {{"serverimage_set-INITIAL_FORMS", "1"}, {"serverimage_set-0-id", "1"}},
         png,
         MANAGEMENT_FORM_TEXT},
        {"two additional-data forms",
         {{"serversupplemental-TOTAL_FORMS", "2"}},
         std::nullopt,
         TOO_MANY_FORMS_TEXT},
        {"a text file as picture", {}, std::string("just some text"), NOT_AN_IMAGE_TEXT},
    };
    for (const auto& k : refused) {
        auto answer = send(k.sets, k.file, "p.png", "10.0.0.77");
        EXPECT_EQ(answer.status, 200) << k.what;
        EXPECT_THAT(answer.body, HasSubstr(k.text)) << k.what;
        EXPECT_EQ(address(), "10.0.0.5") << k.what << ": nothing is stored";
        EXPECT_EQ(pictures(), 0) << k.what;
    }

    auto stored =
        send({{"serversupplemental-0-additionalData", "rack 9"}}, png, "p.png", "10.0.0.6");
    ASSERT_EQ(stored.status, 302) << stored.body;
    auto picture = *fdb::objects<ServerImage>().filter("server", Value(s.id)).first();
    // The last four characters are compared, so the test depends only on the extension and not on
    // the stored name.
    EXPECT_EQ(picture.imagePath.substr(picture.imagePath.size() - 4), ".png");
    EXPECT_EQ(fdb::objects<ServerSupplemental>().first()->additionalData, "rack 9");

    // The page now names the stored picture; another id is refused, a new file takes its place.
    EXPECT_THAT(c.get(path).body,
                HasSubstr("name=\"serverimage_set-0-id\" value=\"" + std::to_string(picture.id)));
    auto forged = send({{"serverimage_set-0-id", std::to_string(picture.id + 1000)}}, png, "q.png",
                       "10.0.0.7");
    EXPECT_EQ(forged.status, 200);
    EXPECT_THAT(forged.body, HasSubstr(INVALID_CHOICE_TEXT));
    EXPECT_EQ(address(), "10.0.0.6");
    // With no overrides the page's own id is posted, so the upload replaces that picture. The
    // bytes are the same as before and only the name ends in ".gif", so the extension follows the
    // file name.
    ASSERT_EQ(send({}, png, "q.gif", "10.0.0.6").status, 302);
    EXPECT_EQ(pictures(), 1) << "at most one picture a recorder";
    // The stored path has 36 characters before the extension. Comparing the rest from there also
    // checks that length.
    EXPECT_EQ(fdb::objects<ServerImage>().first()->imagePath.substr(36), ".gif");

    // The picture is removed by the DELETE box of its form, posted with the id the page supplies
    // and without a new file.
    ASSERT_EQ(send({{"serverimage_set-0-DELETE", "on"}}, std::nullopt, "", "10.0.0.6").status, 302);
    EXPECT_EQ(pictures(), 0);
}

TEST_P(ServerAddEditPagesTest, BulkAddFromAClientFile) {
    EXPECT_NE(client("plain").get("/addbulkserver/").status, 200);
    EXPECT_NE(client("plain").get("/discoverservers/").status, 200);
    ht::Client c = client("root");
    const auto list = c.get("/servers/").body;
    EXPECT_THAT(list, HasSubstr("id=\"add-bulk-servers\" href=\"/addbulkserver/\""));
    EXPECT_THAT(list, HasSubstr("id=\"add-discovered-servers\" href=\"/discoverservers/\""));
    auto page = c.get("/addbulkserver/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("name=\"inifile\""));
    EXPECT_THAT(page.body, HasSubstr("id=\"id_webservice_selection\""));
    // One token serves every post of this session, so the page needn't be loaded again before each
    // one.
    const std::string csrf = ht::csrf_field(page.body);
    const std::string key = settings::secret(settings::secret_names::client_file_key);
    // Encrypted with the key the service itself reads from its settings. The first section has a
    // user name and a password, the second has neither, so the second recorder must be filled from
    // the posted fields.
    const std::string good = utils::compress_encrypt(
        "[Main/10.0.0.1]\nUserName = a\nPassword = p\n\n[Main/10.0.0.2]\n", key);
    auto send = [&](std::vector<std::pair<std::string, std::string>> fields,
                    const std::optional<std::string>& file) {
        fields.insert(fields.begin(), {"csrfmiddlewaretoken", csrf});
        // The referer names page 2 of the list. It decides where the user lands after the
        // administrator error below, while an accepted file leads to the plain list.
        return c.post("/addbulkserver/", multipart(fields, file),
                      "multipart/form-data; boundary=BulkAddBoundary",
                      {{"referer", "http://127.0.0.1:" + std::to_string(*web_->http_port()) +
                                       "/servers/?page=2"}});
    };
    const std::vector<std::pair<std::string, std::string>> base = {
        {"group", std::to_string(organization::ROOT_GROUP_ID)},
        {"username", "posted"},
        {"password", "postedpw"}};

    struct Refused {
        const char* what;
        std::optional<std::string> file;
        std::string text;
    };
    // A file that is damaged and one under another key give the same message, since neither can be
    // turned into a server list.
    const std::vector<Refused> refused = {
        {"no file", std::nullopt, "Error: No file Selected"},
        {"a damaged file", std::string(64, 'x'), "The server list file cannot be read"},
        {"a file under another key", utils::compress_encrypt("[Main/a]\n", "0123456789abcdef"),
         "The server list file cannot be read"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.what);
        auto answer = send(base, k.file);
        // These pages answer an error with a redirect, and the message shows on the page loaded
        // next. The status alone therefore doesn't tell an error from a success.
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("location"), "/addbulkserver/");
        EXPECT_THAT(c.get("/addbulkserver/").body, HasSubstr(k.text));
        EXPECT_EQ(servers(), 0);
    }

    // The administrator flag with a value missing: the servers stay, no gateway is bound.
    auto fields = base;
    // The box is ticked and a user name is given, but no password. That stops the gateway step
    // only, which comes after the recorders have been stored.
    fields.insert(fields.end(), {{"webservice_selection", "server"},
                                 {"checkAdministration", "on"},
                                 {"webservice_adminUsername", "root"}});
    auto answer = send(fields, good);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/?page=2") << "back to the referring page";
    EXPECT_THAT(c.get("/addbulkserver/").body,
                HasSubstr("Error: Please enter both administrator username and password."));
    EXPECT_EQ(servers(), 2);
    EXPECT_EQ(fdb::objects<webservice::Webservice>().count(), 0);

    fields = base;
    // The same file is sent again without the administrator box. The two recorders are already
    // there, so the count stays 2, yet both get the gateway they missed the first time.
    fields.emplace_back("webservice_selection", "server");
    answer = send(fields, good);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    EXPECT_EQ(servers(), 2) << "the same file adds nothing twice";
    for (const auto& s : fdb::objects<Server>().all()) EXPECT_TRUE(s.webservice_id) << s.address;
    // The recorder whose section was empty. Its user name and password come from the form.
    auto filled = fdb::objects<Server>().filter("address", Value("10.0.0.2")).first();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->username.value_or(""), "posted");
    EXPECT_EQ(filled->clearpassword(), "postedpw");
}

TEST_P(ServerAddEditPagesTest, BulkAddOfDiscoveredRecorders) {
    ht::Client c = client("root");
    auto page = c.get("/discoverservers/");
    ASSERT_EQ(page.status, 200);
    // No discovery service has been started, so the page is still served and shows a count of
    // zero.
    EXPECT_THAT(page.body, HasSubstr("id=\"disc-count\">0 "));
    const std::string csrf = ht::csrf_field(page.body);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string text;
    };
    // The second case has a user name but no password. Both cases must leave the table empty, so
    // they can share one session.
    const std::vector<Case> cases = {
        {"no server", {{"username", "u"}, {"password", "p"}}, "Error: No Servers Selected"},
        {"no password",
         {{"servers", "10.0.0.8"}, {"username", "u"}},
         "Error: Server Username and Password are required"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto fields = k.fields;
        fields.insert(fields.begin(), {"csrfmiddlewaretoken", csrf});
        auto answer = c.post("/discoverservers/", form(fields));
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("location"), "/discoverservers/");
        EXPECT_THAT(c.get("/discoverservers/").body, HasSubstr(k.text));
        EXPECT_EQ(servers(), 0);
    }
    // The name "servers" is posted twice, once for each ticked recorder, and both values must be
    // read. No group is posted, which the check below relies on.
    auto answer = c.post("/discoverservers/", form({{"csrfmiddlewaretoken", csrf},
                                                    {"servers", "10.0.0.8"},
                                                    {"servers", "10.0.0.9"},
                                                    {"username", "u"},
                                                    {"password", "p"},
                                                    {"webservice_selection", "none"}}));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    ASSERT_EQ(servers(), 2);
    for (const auto& s : fdb::objects<Server>().all())
        EXPECT_EQ(s.group_id, organization::ROOT_GROUP_ID) << "the user's own group";
}

TEST_P(ServerAddEditPagesTest, BulkAddLinksDnsNamedRecordersToTheirHostNameRows) {
    // A host name row that is there before any recorder uses it.
    dynamicdns::Site known;
    known.domain = "known.example";
    fdb::save(known);
    // Builds recorders in memory only, named after their address. They are saved by the call under
    // test, which is made directly and not through a page.
    auto records = [](const std::vector<std::string>& addresses) {
        std::vector<Server> out;
        for (const auto& a : addresses) {
            Server r;
            r.address = a;
            r.name = a;
            r.username = "u";
            r.serverStatus_id = 1;
            out.push_back(r);
        }
        return out;
    };
    // Three kinds of address at once: a host name that has a row, one that needs a row, and an IP
    // address that must get none.
    auto saved = save_file_servers(records({"known.example", "new-a.example", "10.0.0.1"}),
                                   organization::ROOT_GROUP_ID, "", "p", std::nullopt);
    ASSERT_EQ(saved.size(), 3u);
    // Follows the recorder's link to the host name row. No value means the recorder isn't linked,
    // which differs from a link to a row with an empty domain.
    auto site_of = [](const std::string& address) -> std::optional<std::string> {
        auto s = *fdb::objects<Server>().filter("address", Value(address)).first();
        if (!s.hostname_id) return std::nullopt;
        return fdb::objects<dynamicdns::Site>().filter("id", Value(*s.hostname_id)).first()->domain;
    };
    EXPECT_EQ(site_of("known.example"), "known.example");
    EXPECT_EQ(
        *fdb::objects<Server>().filter("address", Value("known.example")).first()->hostname_id,
        known.id)
        << "an existing row is reused";
    EXPECT_EQ(site_of("new-a.example"), "new-a.example");
    EXPECT_EQ(site_of("10.0.0.1"), std::nullopt) << "an IP address is no host name";
    // Exactly one row, so the save didn't add the new name twice.
    EXPECT_EQ(fdb::objects<dynamicdns::Site>().filter("domain", Value("new-a.example")).count(), 1);

    // "server" gateways use the host names; the statements do not grow with the recorders.
    save_webservices(saved, {});
    EXPECT_TRUE(fdb::objects<webservice::Webservice>()
                    .filter("address", Value("https://new-a.example"))
                    .exists());
    // Saves n recorders and their gateways and returns how many statements that took. The prefix
    // makes the names new on each call: "few-" with 3 gives few-0.example to few-2.example. Had
    // the names been there already, the two counts would measure different work.
    auto statements = [&](int n, const std::string& prefix) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i) + ".example");
        // Created after the names are built, so it counts just the two saves.
        fdb::StatementCounter counter;
        auto added =
            save_file_servers(records(names), organization::ROOT_GROUP_ID, "", "p", std::nullopt);
        save_webservices(added, {});
        EXPECT_EQ(added.size(), static_cast<std::size_t>(n));
        return counter.count();
    };
    const auto few = statements(3, "few-");
    const auto many = statements(300, "many-");
    // 3 and 300 recorders must cost the same number of statements, so the saves have to work in
    // batches and not row by row.
    EXPECT_EQ(few, many);
    // The last of the 300 names has its row, so the equal count wasn't reached by leaving out the
    // end of the list.
    EXPECT_EQ(fdb::objects<dynamicdns::Site>().filter("domain", Value("many-299.example")).count(),
              1);
}

TEST_P(ServerAddEditPagesTest, DiscoveredRecordersAreOfferedAndAdded) {
    kn_test::WSDiscoveryResponder responder;
    // Two devices answer the probe. The address of this one is in no recorder, while the one below
    // has the address of the recorder saved next.
    responder.add_device({"urn:uuid:rec-new",
                          {DISCOVERY_PROBE_RECORDERS},
                          {"http://127.0.0.2:8000/dev"},
                          {"mac:00:1a:2b:3c:4d:5e"}});
    responder.add_device({"urn:uuid:rec-known",
                          {DISCOVERY_PROBE_RECORDERS},
                          {"http://127.0.0.4/dev"},
                          {"mac:00:1a:2b:3c:4d:5f"}});
    Server known;
    known.address = "127.0.0.4";
    known.username = "u";
    known.group_id = organization::ROOT_GROUP_ID;
    known.serverStatus_id = 1;
    known.save();
    start_discovery(responder);
    // Waits for both devices, including the known one. Otherwise a count of 1 could just mean that
    // the second device hadn't been found yet.
    ASSERT_TRUE(discovered(2));

    ht::Client c = client("root");
    auto page = c.get("/discoverservers/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"disc-count\">1 "));
    EXPECT_THAT(page.body, HasSubstr("value=\"127.0.0.2\""));
    // The device announces its hardware address in small letters with colons, and the page shows
    // it in capitals with dashes.
    EXPECT_THAT(page.body, HasSubstr("00-1A-2B-3C-4D-5E"));
    EXPECT_THAT(page.body, Not(HasSubstr("value=\"127.0.0.4\""))) << "a known recorder";
    EXPECT_THAT(c.get(ADD_SERVER_PATH).body, HasSubstr("id=\"disc-count\">"
                                                       "Recorders found on the network and not "
                                                       "yet added: 1<"))
        << "the add page counts them too";

    // Neither a group nor a port is posted, so both have to come from defaults.
    auto answer =
        c.post("/discoverservers/", form({{"csrfmiddlewaretoken", ht::csrf_field(page.body)},
                                          {"servers", "127.0.0.2"},
                                          {"username", "u"},
                                          {"password", "p"},
                                          {"webservice_selection", "none"}}));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    auto added = fdb::objects<Server>().filter("address", Value("127.0.0.2")).first();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->group_id, root.group_id) << "no group posted: the user's own";
    // The default port, and not the 8000 in the address the device announced.
    EXPECT_EQ(added->port, 22609);
    // The device still answers probes, but its address now belongs to a stored recorder, so it is
    // left out of the count.
    EXPECT_THAT(c.get("/discoverservers/").body, HasSubstr("id=\"disc-count\">0 "))
        << "an added recorder is no longer offered";
}

// Runs every test once for each engine listed, and engine_name supplies the suffix that tells the
// runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, ServerAddEditPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
