// The recorders of the REST API with their dynamic-DNS host names, over loopback HTTP: the
// hosted service is the stand-in of tests/ddns (HTTPS, a CA made for the test) and the web
// worker's request listener one of the test's own, which keeps what reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "ddns_stub.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "organization/app.hpp"
#include "server/api.hpp"
#include "server/ddns_hooks.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/dynamicdns/server_api.hpp"
#include "server/events_web.hpp"
#include "server/services.hpp"
#include "utils/external_request.hpp"

#include "recorder_api_fixture.hpp"

namespace kestrane::server::dynamicdns::testing {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fdb = kestrane::framework::db;
namespace rest = kestrane::framework::rest;

constexpr const char* kZone = "zantor.test";
constexpr const char* kHost = "acme.kestrane.example";
// The first label of kHost is the customer id, so a hosted name here is a label plus
// ".acme.zantor.test".
const std::string kSuffix = ".acme." + std::string(kZone);
constexpr const char* kSecret = "secret";
constexpr const char* kMac = "00-1A-2B-3C-4D-5E";

// One API request can reach two peers: the hosted service, played by stub_, which is asked to
// register names while the request waits, and the web worker's listener, which is sent the
// deletions of old names. The tests compare what each of them got with the reply and the stored
// rows, so a step sent to the wrong peer fails.
class RecorderDdnsEndpointTest : public server::testing::RecorderApiTest {
  protected:
    void register_schema() override {
        RecorderApiTest::register_schema();
        Site::meta();
    }
    // The prepared schema is kept under this key. The site table makes it differ from the base
    // fixture's, so the key has to differ too, or a schema without that table could be taken up.
    std::string schema_key() override { return RecorderApiTest::schema_key() + " messaging-sites"; }
    void before_model_tables() override {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::ensure_site_table(lease.session());
    }
    void SetUp() override {
        install_server_api_hooks();
        // Leaves before anything below is made. TearDown still runs then, and so tests worker_
        // before using it.
        if (!set_up_recorder_api()) return;

        stub_ = std::make_unique<kestrane::testing::DdnsStub>(KN_DDNS_STUB_SCRIPT);
        set_ddns_service_settings(kZone, stub_->host());
        utils::set_external_request_ca_file(stub_->ca_file());
        set_system_url(std::string("https://") + kHost + ":8443");

        worker_ =
            std::make_unique<messaging::IPCMessagingListener>(kSecret, [this](const json& request) {
                // Requests arrive while the test thread may be reading, so the list is touched
                // only under the lock.
                std::lock_guard lock(mu_);
                received_.push_back(request);
                return json{{"queued", request.size()}};
            });
        // Senders look the worker up under this name, so its address has to be stored before the
        // first API request.
        with_sessions([&](const messaging::SessionProvider& s) {
            messaging::register_site(DDNS_SERVER_NAME, worker_->address(), s);
        });
        worker_->serve();
        set_test_importer_channel(kSecret);

        app_options_.allowed_hosts = {kHost};
        request_headers_["Host"] = kHost;
        serve([](rest::ApiRouter& r) { register_server_api(r); });
    }
    // The worker stops before the members its callback uses go away. The channel, the CA file and
    // the service settings are not held by the fixture, so they are reset by hand, and the base
    // teardown comes last.
    void TearDown() override {
        if (worker_) worker_->stop();
        worker_.reset();
        set_importer_channel({});
        utils::set_external_request_ca_file("");
        set_ddns_service_settings(std::nullopt, std::nullopt);
        stub_.reset();
        ApiLoopbackTest::TearDown();
    }

    // The provider refers to the lease on this stack frame, so op must use it before it returns
    // and not keep it.
    void with_sessions(const std::function<void(const messaging::SessionProvider&)>& op) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        op(sessions);
    }
    void set_system_url(const std::string& url) {
        with_sessions([&](const messaging::SessionProvider& s) {
            messaging::update_system_url(url, "Kestrane", s);
        });
    }
    std::string system_url() {
        auto row =
            fdb::QuerySet<Site>().filter("id", fdb::Value(messaging::kCurrentSiteId)).first();
        return row ? row->domain : "";
    }

    // A recorder dialled by this system, with a MAC and, when given, a host-name row.
    Server recorder(const std::string& address, const std::optional<std::string>& domain,
                    std::int64_t ddns_status = DDNS_PENDING) {
        Server s;
        s.name = address;
        s.address = address;
        s.username = "u";
        s.serverStatus_id = 1;
        s.connectionType_id = 1;
        s.group_id = organization::ROOT_GROUP_ID;
        s.mac = kMac;
        s.ddnsStatus_id = ddns_status;
        if (domain) s.hostname_id = site(*domain).id;
        s.save();
        return s;
    }
    // Inserts a row on each call and does not look for the domain first; a test that uses a domain
    // twice has to find the row itself.
    Site site(const std::string& domain) {
        Site row;
        row.domain = domain;
        row.name = "001a2b3c4d5e";
        fdb::save(row);
        return row;
    }
    Server stored(std::int64_t id) {
        return *fdb::objects<Server>().filter("id", fdb::Value(id)).first();
    }
    std::optional<std::string> hostname_of(std::int64_t id) {
        auto s = stored(id);
        if (!s.hostname_id) return std::nullopt;
        return fdb::QuerySet<Site>().filter("id", fdb::Value(*s.hostname_id)).first()->domain;
    }
    bool site_exists(const std::string& domain) {
        return fdb::QuerySet<Site>().filter("domain", fdb::Value(domain)).exists();
    }
    // The request lists that reached the web worker's listener so far (the senders wait for
    // its answer, so a finished API request has delivered its own).
    std::vector<json> to_worker() {
        std::lock_guard lock(mu_);
        return received_;
    }
    // The bodies the hosted service got, in order.
    std::vector<json> to_service() {
        std::vector<json> out;
        for (const auto& r : stub_->requests()) out.push_back(r["body"]);
        return out;
    }

    std::unique_ptr<kestrane::testing::DdnsStub> stub_;
    std::unique_ptr<messaging::IPCMessagingListener> worker_;
    // Guards received_. Both are declared after worker_ and would be destroyed before it, while
    // its callback uses them, so TearDown has to drop the worker first.
    std::mutex mu_;
    std::vector<json> received_;
};

const ojson kAdd = {{"username", "u"}, {"password", "p"}, {"address", "10.2.2.2"}};

// Keys in more replace those of the same name, so kAdd can be given another address; body is a
// copy and kAdd stays as it is.
ojson with(ojson body, const ojson& more) {
    for (const auto& [k, v] : more.items()) body[k] = v;
    return body;
}

TEST_P(RecorderDdnsEndpointTest, AnAcceptedRegistrationLinksTheName) {
    struct Case {
        std::string requested, expected;
    };
    const std::vector<Case> cases = {
        {"store7", "store7" + kSuffix},
        // A full name of this system's zone is taken as it is.
        {"store8" + kSuffix, "store8" + kSuffix},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const std::string address = "10.2.2." + std::to_string(++n);
        // The add records this system's address only after the save.
        const std::string target = system_url();
        auto a = send(
            "POST", "servers/", "root",
            with(kAdd, {{"address", address}, {"dynamicDNS", true}, {"newHostname", c.requested}}));
        ASSERT_EQ(a.status, 201) << a.text;
        EXPECT_EQ(a.body["hostname"], c.expected);
        EXPECT_EQ(a.body["dynamicDNS"], true);
        EXPECT_FALSE(a.body.contains("newHostname"));
        auto row = fdb::objects<Server>()
                       .filter("slug", fdb::Value(a.body["slug"].get<std::string>()))
                       .first();
        ASSERT_TRUE(row);
        EXPECT_EQ(hostname_of(row->id), c.expected);
        // An accepted registration leaves the status at pending; the request itself does not move
        // it on.
        EXPECT_EQ(row->ddnsStatus_id, DDNS_PENDING);
        // Without a MAC the name points at this system.
        EXPECT_EQ(to_service().back(),
                  (json{{"customDomainName", c.expected}, {"targetURL", target}}));
    }
    EXPECT_TRUE(to_worker().empty());
}

TEST_P(RecorderDdnsEndpointTest, ARefusedAddSavesNothing) {
    // The arrange step changes at most one thing from the defaults the loop sets, and
    // reaches_service tells refusals by the service from those decided before a request gets to
    // it.
    struct Case {
        std::string what;
        std::function<void()> arrange;
        ojson body;
        int status;
        ojson reply;  // null: not compared
        bool reaches_service;
    };
    // The refusal text is built from the service's code and message, with None for a part that is
    // not given. A reply that is not JSON has no code, and its HTTP status takes the message's
    // place: "None: 503". A service out of reach gives 500 instead of 400.
    const std::vector<Case> cases = {
        {"the service refuses the name",
         [&] {
             stub_->control(
                 {{"action",
                   {{"RESULT", 1}, {"ERRORCODE", "409"}, {"ERRORSTRING", "Name taken"}}}});
         },
         {{"newHostname", "store7"}},
         400,
         {{"detail", "Dynamic DNS Request Error 409: Name taken"}},
         true},
        {"a code without a message",
         [&] {
             // Code 0 with no RESULT beside it is still read as a refusal.
             stub_->control({{"action", {{"ERRORCODE", 0}}}});
         },
         {{"newHostname", "store7"}},
         400,
         {{"detail", "Dynamic DNS Request Error 0: None"}},
         true},
        {"a reply that is no JSON",
         [&] {
             stub_->control({{"status", 503}, {"body", "busy"}});
         },
         {{"newHostname", "store7"}},
         400,
         {{"detail", "Dynamic DNS Request Error None: 503"}},
         true},
        {"a dotted label",
         [] {},
         {{"newHostname", "store.7"}},
         400,
         {{"detail",
           "Hostname (store.7) can only be letters, digits and hyphen. It can not start with a "
           "hyphen, and must be between 1 and 63 characters long."}},
         false},
        // The add records this system's address only after the save: the one stored counts.
        {"this system known by an IP address",
         [&] { set_system_url("https://10.0.0.1:8443"); },
         {{"newHostname", "store7"}},
         400,
         {{"detail", "Enable Dynamic DNS is not available. Unable to retrieve CUSTOMER ID."}},
         false},
        {"the service out of reach",
         [&] { set_ddns_service_settings(kZone, "127.0.0.1:1"); },
         {{"newHostname", "store7"}},
         500,
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stub, the address and the settings keep what the last case did, so all three are put
        // back before arrange runs; done after it, this would undo the case.
        stub_->control(json::object());
        set_system_url(std::string("https://") + kHost + ":8443");
        set_ddns_service_settings(kZone, stub_->host());
        c.arrange();
        const auto before = stub_->requests().size();
        auto a = send("POST", "servers/", "root", with(with(kAdd, {{"dynamicDNS", true}}), c.body));
        EXPECT_EQ(a.status, c.status) << a.text;
        if (!c.reply.is_null()) {
            EXPECT_EQ(a.body, c.reply);
        }
        EXPECT_EQ(stub_->requests().size() > before, c.reaches_service);
        // A refused add must leave neither a recorder nor a name row. Each case uses the same
        // address again, which relies on this.
        EXPECT_FALSE(fdb::objects<Server>().filter("address", fdb::Value("10.2.2.2")).exists());
        EXPECT_FALSE(site_exists("store7" + kSuffix));
    }
    EXPECT_TRUE(to_worker().empty());
}

// An add with the address of a removed recorder takes that recorder's row up again, with the same
// id. The hosted name it held is handed to the worker for deletion, together with the server_id.
TEST_P(RecorderDdnsEndpointTest, ARevivedRecorderGivesUpItsOldNameFirst) {
    Server old = recorder("10.3.3.3", "old" + kSuffix);
    old.remove();
    auto a = send("POST", "servers/", "root", with(kAdd, {{"address", "10.3.3.3"}}));
    ASSERT_EQ(a.status, 201) << a.text;
    auto revived = fdb::objects<Server>()
                       .filter("slug", fdb::Value(a.body["slug"].get<std::string>()))
                       .first();
    ASSERT_TRUE(revived);
    EXPECT_EQ(revived->id, old.id);
    EXPECT_EQ(to_worker(), (std::vector<json>{json::array({{{"action", "DELETE"},
                                                            {"customDomainName", "old" + kSuffix},
                                                            {"server_id", old.id}}})}));
    EXPECT_TRUE(to_service().empty()) << "the worker deletes the name, not the request";
    EXPECT_EQ(a.body["hostname"], nullptr);

    // A removed recorder without a name sends nothing.
    Server bare = recorder("10.3.3.4", std::nullopt);
    bare.remove();
    ASSERT_EQ(send("POST", "servers/", "root", with(kAdd, {{"address", "10.3.3.4"}})).status, 201);
    EXPECT_EQ(to_worker().size(), 1u);
}

TEST_P(RecorderDdnsEndpointTest, EditsCleanUpTheOldHostedName) {
    const std::string mac_name = "e001a2b3c4d5e" + kSuffix;
    // An edit identifies the recorder by its MAC digits, not by server_id as a revival does. The
    // address is the one in the request body, null when the edit gives none.
    const auto deletion = [](const std::string& name, const json& ip) {
        return json::array({{{"action", "DELETE"},
                             {"customDomainName", name},
                             {"mac", "001a2b3c4d5e"},
                             {"ipAddress", ip}}});
    };
    // A row that leaves out status_before gets pending. The expected service bodies carry no
    // ipAddress, since the loop takes it out before it compares.
    struct Case {
        std::string what;
        std::optional<std::string> domain;
        ojson body;
        std::optional<std::string> hostname_after;
        bool dynamic_dns_after;
        std::vector<json> to_worker;
        std::vector<json> to_service;  // bodies
        std::int64_t status_before = DDNS_PENDING;
    };
    int n = 0;
    auto address = [&n] { return "10.4.4." + std::to_string(n); };
    // The old name is sent for deletion only when it is in this system's zone, is not the one made
    // from the MAC, and is being given up. The new name is registered when it differs from the old
    // one or when the old registration had failed. So store1 to store2 gives one deletion and one
    // registration, store1 to store1 gives neither, and store1 to store1 after an error gives one
    // registration.
    const std::vector<Case> cases = {
        {"remove_hostname of a hosted name switches dynamic DNS off",
         "store1" + kSuffix,
         {{"remove_hostname", true}, {"address", "10.9.9.1"}},
         std::nullopt,
         false,
         {deletion("store1" + kSuffix, "10.9.9.1")},
         {}},
        {"remove_hostname without an address in the request",
         "store1" + kSuffix,
         {{"remove_hostname", true}},
         std::nullopt,
         false,
         {deletion("store1" + kSuffix, nullptr)},
         {}},
        {"remove_hostname of a name outside the zone only clears it",
         "cam.example.org",
         {{"remove_hostname", true}},
         std::nullopt,
         true,
         {},
         {}},
        {"a new label replaces the hosted name",
         "store1" + kSuffix,
         {{"dynamicDNS", true}, {"newHostname", "store2"}},
         "store2" + kSuffix,
         true,
         {deletion("store1" + kSuffix, nullptr)},
         {{{"mac", "001a2b3c4d5e"}, {"customDomainName", "store2" + kSuffix}}}},
        {"the name it holds is not registered again",
         "store1" + kSuffix,
         {{"dynamicDNS", true}, {"newHostname", "store1"}, {"connectionHeartbeat", 60}},
         "store1" + kSuffix,
         true,
         {},
         {}},
        {"nor given as a full name",
         "store1" + kSuffix,
         {{"dynamicDNS", true}, {"newHostname", "store1" + kSuffix}},
         "store1" + kSuffix,
         true,
         {},
         {}},
        {"a name whose registration failed is registered again",
         "store1" + kSuffix,
         {{"dynamicDNS", true}, {"newHostname", "store1"}},
         "store1" + kSuffix,
         true,
         {},
         {{{"mac", "001a2b3c4d5e"}, {"customDomainName", "store1" + kSuffix}}},
         DDNS_ERROR},
        {"a name made from the MAC is kept at the service",
         mac_name,
         {{"dynamicDNS", true}, {"newHostname", "store3"}},
         "store3" + kSuffix,
         true,
         {},
         {{{"mac", "001a2b3c4d5e"}, {"customDomainName", "store3" + kSuffix}}}},
        {"no label: the name comes from the MAC",
         "store1" + kSuffix,
         {{"dynamicDNS", true}},
         mac_name,
         true,
         {deletion("store1" + kSuffix, nullptr)},
         {{{"mac", "001a2b3c4d5e"}, {"customDomainName", mac_name}}}},
        {"dynamic DNS switched off keeps the name",
         "store1" + kSuffix,
         {{"dynamicDNS", false}},
         "store1" + kSuffix,
         false,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // Each case on a recorder and a name row of its own.
        Server s = recorder(address(), std::nullopt, c.status_before);
        if (c.domain) {
            // Several cases start from the same domain, and an earlier one may have left its row,
            // so that row is used again instead of a second being inserted.
            auto row = fdb::QuerySet<Site>().filter("domain", fdb::Value(*c.domain)).first();
            s.hostname_id = row ? row->id : site(*c.domain).id;
            s.save();
        }
        {
            std::lock_guard lock(mu_);
            // The worker's requests are cleared for each case, while the stub's list is kept and
            // read from the count taken next.
            received_.clear();
        }
        const auto before = stub_->requests().size();
        auto a = send("PATCH", "servers/" + s.slug + "/", "root", c.body);
        ASSERT_EQ(a.status, 200) << a.text;
        EXPECT_EQ(hostname_of(s.id), c.hostname_after);
        EXPECT_EQ(a.body["hostname"], c.hostname_after ? json(*c.hostname_after) : json());
        EXPECT_EQ(a.body["dynamicDNS"], c.dynamic_dns_after);
        EXPECT_EQ(to_worker(), c.to_worker);
        std::vector<json> got;
        const auto all = to_service();
        for (auto i = before; i < all.size(); ++i) {
            json body = all[i];
            body.erase("ipAddress");
            got.push_back(body);
        }
        EXPECT_EQ(got, c.to_service);
    }
}

TEST_P(RecorderDdnsEndpointTest, ARefusedEditChangesNothing) {
    Server s = recorder("10.5.5.5", "store1" + kSuffix);
    stub_->control(
        {{"action", {{"RESULT", 1}, {"ERRORCODE", "17"}, {"ERRORSTRING", "Unknown customer"}}}});
    // The edit carries a port as well as a name. The port has to stay at its default, so the
    // service must be asked before anything is saved; and since the old name is still in use, no
    // deletion may go to the worker.
    auto a = send("PATCH", "servers/" + s.slug + "/", "root",
                  {{"dynamicDNS", true}, {"newHostname", "store2"}, {"port", 4000}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (ojson{{"detail", "Dynamic DNS Request Error 17: Unknown customer"}}));
    EXPECT_EQ(stored(s.id).port, DEFAULT_SERVER_PORT);
    EXPECT_EQ(hostname_of(s.id), "store1" + kSuffix);
    EXPECT_TRUE(to_worker().empty());
}

TEST_P(RecorderDdnsEndpointTest, TheRequestRecordsThisSystemsAddress) {
    // An edit records the address before its own steps: the customer id comes from it.
    set_system_url("https://10.0.0.1:8443");
    Server s = recorder("10.6.6.6", std::nullopt);
    // Works only if the Host of this very request is recorded first: with the stored IP address
    // there is no customer id, and the name would be refused with 400, as in the refused adds.
    auto edited = send("PATCH", "servers/" + s.slug + "/", "root",
                       {{"dynamicDNS", true}, {"newHostname", "store6"}});
    ASSERT_EQ(edited.status, 200) << edited.text;
    EXPECT_EQ(system_url(), std::string("http://") + kHost);
    EXPECT_EQ(edited.body["hostname"], "store6" + kSuffix);

    // The add records it after the save.
    set_system_url("https://other.kestrane.example");
    // No dynamic DNS is asked for here, so the customer id of the stored address, "other", does
    // not come into play.
    ASSERT_EQ(send("POST", "servers/", "root", kAdd).status, 201);
    EXPECT_EQ(system_url(), std::string("http://") + kHost);
}

TEST_P(RecorderDdnsEndpointTest, TheListLoadsTheHostNamesWithThePage) {
    // The statement counter is a running total, so the cost of one list request is the difference
    // around it.
    auto list_cost = [&] {
        const auto before = fdb::statements_sent_total();
        auto a = get("servers/");
        EXPECT_EQ(a.status, 200) << a.text;
        return std::make_pair(fdb::statements_sent_total() - before, a.body["results"]);
    };
    recorder("10.7.7.1", "a" + kSuffix);
    recorder("10.7.7.2", std::nullopt);
    const auto [few, rows] = list_cost();
    std::map<std::string, json> names;
    for (const auto& r : rows) names[r["address"].get<std::string>()] = r["hostname"];
    EXPECT_EQ(names["10.7.7.1"], "a" + kSuffix);
    EXPECT_EQ(names["10.7.7.2"], nullptr);
    // Six more recorders, each with a name. A query per name would add six statements, while the
    // count must stay equal to that of the first list.
    for (int i = 3; i < 9; ++i)
        recorder("10.7.7." + std::to_string(i), "n" + std::to_string(i) + kSuffix);
    EXPECT_EQ(list_cost().first, few);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecorderDdnsEndpointTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::server::dynamicdns::testing
