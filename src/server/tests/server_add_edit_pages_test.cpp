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

#include <cstdlib>

#include "configs_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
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
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using fdb::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kPassword = "Pages#Pass1";

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// A gateway that answers "/version.web" over plain HTTP only.
class PlainGateway {
  public:
    PlainGateway() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory, socket_,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
    }
    ~PlainGateway() { server_->stop(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(socket_.address().port()); }

  private:
    struct Handler : Poco::Net::HTTPRequestHandler {
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override {
            const bool version = request.getURI() == "/version.web";
            response.setStatus(version ? Poco::Net::HTTPResponse::HTTP_OK
                                       : Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send() << (version ? "22.3.0.1" : "");
        }
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        Poco::Net::HTTPRequestHandler* createRequestHandler(
            const Poco::Net::HTTPServerRequest&) override {
            return new Handler;
        }
    };
    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

class ServerAddEditPagesTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        dynamicdns::Site::meta();
        dynamicdns::install_server_api_hooks();
        ConfigsDbTest::SetUp();
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        // No importer or discovery service listens here.
        set_importer_channel({.address_of = [](const std::string&) -> std::optional<std::string> {
                                  return std::nullopt;
                              },
                              .secret = [] { return std::string("secret"); }});
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);

        logger_ = ht::quiet_logger("server-add-edit");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // How many statements each request sent.
        web_->app().use([](http::Request& r, const http::Next& next) {
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(app());
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        apps_.install_site(site);
        web_->start();
    }
    std::string schema_key() override { return ConfigsDbTest::schema_key() + " artifact view"; }
    void build_schema() override {
        ConfigsDbTest::build_schema();
        for (const auto& sql : server_artifact_view_sql(tdb_->db->dialect()))
            tdb_->db->execute(sql);
    }
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        set_importer_channel({});
        ConfigsDbTest::TearDown();
    }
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
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        std::vector<std::pair<std::string, std::string>> all = {
            {"csrfmiddlewaretoken", ht::csrf_field(page.body)}};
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
        for (auto& f : fields) all.push_back(f);
        return c.post(path, form(all));
    }
    static long long servers() { return fdb::objects<Server>().count(); }
    // The text of the error shown beside the field with element id `id`.
    static bool error_beside(const std::string& html, const std::string& id,
                             const std::string& text) {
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
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(ServerAddEditPagesTest, OnlySuperusersReachThePages) {
    ht::Client c = client("plain");
    EXPECT_NE(c.get(ADD_SERVER_PATH).status, 200);
    ht::Client r = client("root");
    auto page = r.get(ADD_SERVER_PATH);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"id_webservice_selection\""));
    EXPECT_THAT(page.body, HasSubstr("autocomplete=\"off\""));
    EXPECT_EQ(r.get("/editserver/no-such-slug/").status, 404);
}

TEST_P(ServerAddEditPagesTest, AddChecksInTheirOrder) {
    failover::FailoverGroup group;  // the failover fields show only when there is a group
    group.name = "pair";
    fdb::save(group);
    ht::Client c = client("root");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field_id, text;
    };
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
        EXPECT_EQ(answer.status, 200) << k.what;
        EXPECT_TRUE(error_beside(answer.body, k.field_id, k.text)) << k.what;
        EXPECT_EQ(servers(), 0) << k.what;
    }
}

TEST_P(ServerAddEditPagesTest, AddStoresAndGoesOn) {
    ht::Client c = client("root");
    auto answer =
        submit(c, ADD_SERVER_PATH,
               {{"address", "10.0.0.5"}, {"serversupplemental-0-additionalData", "rack 4"}});
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    auto s = fdb::objects<Server>().first();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, "10.0.0.5");
    EXPECT_EQ(fdb::objects<ServerSupplemental>().first()->additionalData, "rack 4");
    auto list = c.get("/servers/");
    EXPECT_THAT(list.body, HasSubstr("Server 10.0.0.5 successfully added to "));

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
    auto answer = submit(c, path,
                         {{"address", ""},
                          {"username", "admin"},
                          {"connectionHeartbeat", "45"},
                          {"group", std::to_string(organization::ROOT_GROUP_ID)},
                          {"webservice_selection", "none"}},
                         false);
    EXPECT_EQ(answer.status, 302) << answer.body;
    EXPECT_EQ(answer.header("location"), "/server/" + s.slug + "/");
    auto e = *fdb::objects<Server>().filter("id", Value(s.id)).first();
    EXPECT_EQ(e.address, "10.0.0.5");
    EXPECT_EQ(e.connectionHeartbeat, 45);
}

TEST_P(ServerAddEditPagesTest, WithoutThePasswordKeyNothingIsStored) {
    ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
    ht::Client c = client("root");
    auto answer = submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}});
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(error_beside(answer.body, "id_password", NO_SERVER_PASSWORD_KEY_TEXT));
    EXPECT_EQ(servers(), 0);
}

TEST_P(ServerAddEditPagesTest, AVisitRecordsTheSiteAddressUnlessTheHostIsForged) {
    ht::Client c = client("root");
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
    auto answer =
        c.post("/bulkeditservers/", form({{"csrfmiddlewaretoken", ht::csrf_field(page.body)},
                                          {"connectionHeartbeat", "30"},
                                          {"port", "4000"},
                                          {"webservice_selection", "nochange"},
                                          {"dynamic_dns_selection", "nochange"},
                                          {"live_streaming_selection", "nochange"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body),
              (nlohmann::json{{"status", 1}, {"message", "Successfully updated servers"}}));
    EXPECT_EQ(fdb::objects<Server>().first()->port, 4000);
    EXPECT_NE(client("plain").get("/bulkeditservers/").status, 200);
}

// The edit page's dynamic-DNS steps, with the hosted service's answers scripted and the
// requests to the web worker caught.
TEST_P(ServerAddEditPagesTest, EditGivesUpAHostedNameOnlyOnceStored) {
    const DdnsHooks installed = ddns_hooks();
    DdnsHooks hooks = installed;
    std::vector<json> sent;
    hooks.send_to_worker = [&](const json& requests, fdb::Database&) { sent.push_back(requests); };
    hooks.validate_ddns_input = [](const std::optional<std::string>&, const Server&,
                                   const std::optional<std::string>&,
                                   fdb::Database&) -> std::optional<std::string> {
        throw framework::rest::ApiError::detail(400, "Dynamic DNS Request Error 7: NAME TAKEN");
    };
    set_ddns_hooks(hooks);
    struct Restore {
        DdnsHooks hooks;
        ~Restore() { set_ddns_hooks(hooks); }
    } restore{installed};

    ht::Client c = client("root");
    ASSERT_EQ(submit(c, ADD_SERVER_PATH, {{"address", "10.0.0.5"}}).status, 302);
    auto s = *fdb::objects<Server>().first();
    dynamicdns::Site row;
    row.domain = "rec1.cust." + dynamicdns::ddns_zone();
    row.name = "001a2b3c4d5e";
    fdb::save(row);
    s.mac = "00-1A-2B-3C-4D-5E";
    s.hostname_id = row.id;
    s.ddnsStatus_id = 4;
    s.save();
    const std::string path = "/editserver/" + s.slug + "/";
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
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(fdb::objects<Server>().first()->ddnsStatus_id, 4);

    // Switching dynamic DNS off gives the hosted name up, once the edit is stored.
    auto off = submit(c, path, base, false);
    EXPECT_EQ(off.status, 302) << off.body;
    ASSERT_EQ(sent.size(), 1u);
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
    auto count = [&](const std::string& path) {
        auto answer = c.get(path);
        EXPECT_EQ(answer.status, 200) << path;
        return answer.header("x-statements");
    };
    const std::string add_few = count(ADD_SERVER_PATH);
    const std::string edit_few = count("/editserver/" + edited.slug + "/");
    ASSERT_FALSE(add_few.empty());
    ASSERT_FALSE(edit_few.empty());
    for (int i = 0; i < 40; ++i) server("rec" + std::to_string(i));
    EXPECT_EQ(count(ADD_SERVER_PATH), add_few);
    EXPECT_EQ(count("/editserver/" + edited.slug + "/"), edit_few);
}

// A multipart body with `fields` and, when `file` is set, the file "inifile".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& file) {
    std::string out;
    for (const auto& [k, v] : fields)
        out += "--BulkAddBoundary\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
               v + "\r\n";
    if (file)
        out +=
            "--BulkAddBoundary\r\nContent-Disposition: form-data; name=\"inifile\"; "
            "filename=\"servers.qlf\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            *file + "\r\n";
    return out + "--BulkAddBoundary--\r\n";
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
    const std::string csrf = ht::csrf_field(page.body);
    const std::string key = settings::secret(settings::secret_names::client_file_key);
    const std::string good = utils::compress_encrypt(
        "[Main/10.0.0.1]\nUserName = a\nPassword = p\n\n[Main/10.0.0.2]\n", key);
    auto send = [&](std::vector<std::pair<std::string, std::string>> fields,
                    const std::optional<std::string>& file) {
        fields.insert(fields.begin(), {"csrfmiddlewaretoken", csrf});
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
    const std::vector<Refused> refused = {
        {"no file", std::nullopt, "Error: No file Selected"},
        {"a damaged file", std::string(64, 'x'), "The server list file cannot be read"},
        {"a file under another key", utils::compress_encrypt("[Main/a]\n", "0123456789abcdef"),
         "The server list file cannot be read"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.what);
        auto answer = send(base, k.file);
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("location"), "/addbulkserver/");
        EXPECT_THAT(c.get("/addbulkserver/").body, HasSubstr(k.text));
        EXPECT_EQ(servers(), 0);
    }

    // The administrator flag with a value missing: the servers stay, no gateway is bound.
    auto fields = base;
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
    fields.emplace_back("webservice_selection", "server");
    answer = send(fields, good);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("location"), "/servers/");
    EXPECT_EQ(servers(), 2) << "the same file adds nothing twice";
    for (const auto& s : fdb::objects<Server>().all()) EXPECT_TRUE(s.webservice_id) << s.address;
    auto filled = fdb::objects<Server>().filter("address", Value("10.0.0.2")).first();
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->username.value_or(""), "posted");
    EXPECT_EQ(filled->clearpassword(), "postedpw");
}

TEST_P(ServerAddEditPagesTest, BulkAddOfDiscoveredRecorders) {
    ht::Client c = client("root");
    auto page = c.get("/discoverservers/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"disc-count\">0 "));
    const std::string csrf = ht::csrf_field(page.body);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string text;
    };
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

INSTANTIATE_TEST_SUITE_P(Engines, ServerAddEditPagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
