// The diagnostics resource over loopback HTTP on SQLite and PostgreSQL against a stand-in of
// the diagnostics service (a request listener scripted per test, registered under the
// service's site name): the exact messages, the include-all expansion over the recorders the
// user sees, duplicates, refusals before anything is sent, the error codes of the replies and a
// service that does not answer.
#include <mutex>

#include "diagnostics/diagnostics.hpp"
#include "fleethost/names.hpp"
#include "framework/scope/scope.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "server/static_data.hpp"
#include "system_fixture.hpp"
#include "webservice/models.hpp"

namespace kestrane::diagnostics {
namespace {

using testing::json;
namespace fdb = kestrane::framework::db;
namespace scope = kestrane::framework::scope;

constexpr const char* kSecret = "diagnostics-test-secret";
// The expected messages contain this object unchanged, so the tests also notice when the times are
// reformatted on their way to the service.
const json kRange = {{"startTime", "2026-03-01T00:00:00.000000Z"},
                     {"endTime", "2026-03-02T12:30:00.500000Z"}};

// The diagnostics service as the tests script it: the reply per message type (a success text
// when none is scripted) and every message received, in order.
class StandInService {
  public:
    // Construction gives the listener its address but does not start it. That lets a test register
    // a service that never answers.
    StandInService()
        : listener_(
              kSecret, [this](const nlohmann::json& m) { return answer(m); },
              framework::http::testing::quiet_logger()) {}
    // Stops the listener before the members its callback uses are destroyed.
    ~StandInService() { listener_.stop(); }
    void serve() { listener_.serve(); }
    const std::string& address() const { return listener_.address(); }
    // A scripted reply stays in force for its message type until it is replaced; it is not used up
    // by the first message.
    void script(const std::string& type, nlohmann::json reply) {
        std::lock_guard lk(mutex_);
        replies_[type] = std::move(reply);
    }
    // Returns a copy taken under the lock, so a test can inspect it while the listener may still
    // be adding messages.
    std::vector<nlohmann::json> received() {
        std::lock_guard lk(mutex_);
        return received_;
    }

  private:
    // Called by the listener for each message. The message is recorded before the reply is chosen,
    // so unscripted types are counted too; a message without a type is looked up under the empty
    // string.
    nlohmann::json answer(const nlohmann::json& m) {
        std::lock_guard lk(mutex_);
        received_.push_back(m);
        auto it = replies_.find(m.value("type", ""));
        return it == replies_.end() ? nlohmann::json("accepted") : it->second;
    }
    std::mutex mutex_;
    std::map<std::string, nlohmann::json> replies_;
    std::vector<nlohmann::json> received_;
    // Must stay the last member: it is then built after the mutex and the containers its callback
    // uses, and destroyed before them.
    messaging::IPCMessagingListener listener_;
};

class DiagnosticsApi : public testing::SystemApiTest {
  protected:
    void SetUp() override {
        SystemApiTest::SetUp();
        // Without a test database there is nothing to set up further.
        if (!tdb_) return;
        // The recorders of the root group are the ones the test's users see.
        scope::declare(server::Server::meta(), [](const http::Request&, fdb::QueryCore rows) {
            // The filter matches the group id itself, so a recorder in a subgroup of the root
            // group is hidden. The tests use this to make recorders their callers cannot see.
            rows.add(fdb::Q("group_id", fdb::Value(organization::ROOT_GROUP_ID)));
            return rows;
        });
        scope::declare_unscoped(webservice::Webservice::meta(), "every gateway in these tests");
        // The short wait of 300 ms keeps the test with the silent service quick.
        set_diagnostics_channel({.secret = [] { return std::string(kSecret); }, .wait_ms = 300});
    }
    void TearDown() override {
        // Puts the default channel back, so no later test inherits this secret and wait.
        set_diagnostics_channel({});
        service_.reset();
        SystemApiTest::TearDown();
    }
    void register_routes(rest::ApiRouter& router) override { register_diagnostics_api(router); }

    // Starts the stand-in and registers it under the service's site name.
    StandInService& start_service(bool serving = true) {
        service_ = std::make_unique<StandInService>();
        if (serving) service_->serve();
        // The provider below returns a session of this lease by reference, so the lease must live
        // until register_site has finished.
        fdb::Database::Lease lease(fdb::Database::get());
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        messaging::register_site(fleethost::DIAGNOSTICS_SERVICE_DOMAIN(), service_->address(),
                                 sessions);
        return *service_;
    }
    // Creates the row through the fixture's helper and saves it a second time with the wanted
    // status.
    server::Server recorder(const std::string& name, std::int64_t status,
                            std::int64_t group = organization::ROOT_GROUP_ID) {
        auto s = server(name, group);
        s.serverStatus_id = status;
        s.save();
        return s;
    }
    // Mirrors one recorder's entry in the message, an array read by position: id, name, range,
    // include.
    static json request_of(const server::Server& s, const json& include,
                           const json& range = kRange) {
        return json::array({s.id, s.name, range, include});
    }

    std::unique_ptr<StandInService> service_;
};

// Only alpha and bravo may appear in the message. The other recorders each break one condition: a
// Listening or Bad status, removal, or a group outside the visible one.
TEST_P(DiagnosticsApi, IncludeAllStandsForEveryVisibleHealthyRecorder) {
    auto& service = start_service();
    const auto a = recorder("alpha", server::ServerStatusIds::Connected);
    const auto b = recorder("bravo", server::ServerStatusIds::Warning);
    recorder("detached", server::ServerStatusIds::Listening);
    recorder("failing", server::ServerStatusIds::Bad);
    auto removed = recorder("removed", server::ServerStatusIds::Connected);
    fdb::remove(removed);
    auto other = group("elsewhere", organization::ROOT_GROUP_ID);
    recorder("hidden", server::ServerStatusIds::Connected, other.id);

    auto r =
        call("POST", "/api/system/diagnostics/",
             {{"servers", {{{"slug", INCLUDE_ALL_SLUG}, {"include", {0, 3}}, {"range", kRange}}}},
              {"enterprise", {0}}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = json::parse(r.body)["id"];
    EXPECT_EQ(id.size(), 36u);
    const auto sent = service.received();
    // One POST makes two messages, one for the recorders and one for the enterprise part, which
    // carry the same identifier.
    ASSERT_EQ(sent.size(), 2u);
    // Comparing the dumped texts is stricter than comparing the values, because json treats 1 and
    // 1.0 as equal. It also fixes the order of the recorders: alpha, then bravo.
    EXPECT_EQ(sent[0].dump(),
              json({{"type", "server_request_queue"},
                    {"request_identifier", id},
                    {"server_requests", {request_of(a, {0, 3}), request_of(b, {0, 3})}}})
                  .dump());
    EXPECT_EQ(sent[1],
              json({{"type", "enterprise_log_request_queue"}, {"request_identifier", id}}));
}

TEST_P(DiagnosticsApi, NamedRecordersDuplicatesAndRefusals) {
    auto& service = start_service();
    const auto a = recorder("alpha", server::ServerStatusIds::Connected);
    const auto detached = recorder("detached", server::ServerStatusIds::Listening);
    // The recorder is healthy and differs from alpha only in its group, so its refusal can come
    // only from visibility.
    const auto hidden = recorder("hidden", server::ServerStatusIds::Connected,
                                 group("elsewhere", organization::ROOT_GROUP_ID).id);
    const json entry = {{"slug", a.slug}, {"include", {1}}, {"range", kRange}};

    // The same entry twice makes one request.
    auto r = call("POST", "/api/system/diagnostics/", {{"servers", {entry, entry}}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0]["server_requests"], json::array({request_of(a, {1})}));

    // A detached, a hidden and an unknown recorder are refused before anything is sent, also
    // when a good entry comes first.
    for (const std::string& slug : {detached.slug, hidden.slug, std::string("no-such-slug")}) {
        // The good entry comes first and an enterprise part follows, so code that sends while it
        // is still checking would leave a message behind.
        auto refused =
            call("POST", "/api/system/diagnostics/",
                 {{"servers", {entry, {{"slug", slug}, {"include", {0}}, {"range", kRange}}}},
                  {"enterprise", {0}}});
        EXPECT_EQ(refused.status, 400) << slug;
        EXPECT_EQ(
            json::parse(refused.body),
            json({{"details", "Either server with slug " + slug +
                                  " does not exist or its status shows error or detachment."}}));
    }
    // The count is still the one message of the duplicate request above, so none of the three
    // refusals sent anything.
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_P(DiagnosticsApi, GatewaysThatAreNotConnectedAreRefused) {
    auto& service = start_service();
    // The gateways below refer to these status rows by id, so the rows must be saved first.
    for (const char* status : {"Connected", "Disconnected"}) {
        const auto& st = webservice::WebserviceStatuses()[status];
        webservice::WebserviceStatus row;
        row.id = st.id;
        row.name = st.name;
        row.isError = st.isError;
        // The id is already set by hand, so the insert is asked for explicitly; a plain save could
        // take the row for an existing one.
        fdb::save(row, {.force_insert = true});
    }
    auto gateway = [](const std::string& address, const char* status) {
        webservice::Webservice w;
        w.address = address;
        w.adminUsername = "gwadmin";
        w.webserviceStatus_id = webservice::WebserviceStatuses()[status].id;
        fdb::save(w);
        return w;
    };
    const auto up = gateway("https://gw1.example.test", "Connected");
    const auto down = gateway("https://gw2.example.test", "Disconnected");
    // The same gateway is named twice, and the expected message below holds it once, as for
    // recorders.
    auto r =
        call("POST", "/api/system/diagnostics/",
             {{"webservices",
               {{{"slug", up.slug}, {"include", {0}}}, {{"slug", up.slug}, {"include", {0}}}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0]["type"], "webservice_request_queue");
    // Each gateway is an array read by position, beginning with slug, address and administrator
    // name.
    EXPECT_EQ(service.received()[0]["webservice_requests"],
              json::array({json::array({up.slug, up.address, "gwadmin", ""})}));
    auto refused = call("POST", "/api/system/diagnostics/",
                        {{"webservices", {{{"slug", down.slug}, {"include", {0}}}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body),
              json({{"details", "Bad request, either webservice with slug " + down.slug +
                                    " does not exist or it is not connected."}}));
    // Still the one message of the accepted request; the refused one added none.
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_P(DiagnosticsApi, ErrorRepliesOfTheService) {
    auto& service = start_service();
    const auto a = recorder("alpha", server::ServerStatusIds::Connected);
    // A request already active stops the later parts of the same request.
    service.script("server_request_queue", 1);
    auto r = call("POST", "/api/system/diagnostics/",
                  {{"servers", {{{"slug", a.slug}, {"include", {0}}, {"range", kRange}}}},
                   {"enterprise", {0}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body),
              json({{"details", "There is already an active support diagnostics request."}}));
    // The body also asked for the enterprise part. One message means that the error reply to the
    // first kept the second from being sent.
    EXPECT_EQ(service.received().size(), 1u);

    // Each case scripts the service's reply to one message type and gives the HTTP status and body
    // expected from it. The reply 3 becomes a 404 naming the slug, true gives the same text as the
    // 1 above, objects pass through unchanged, and a bundle name becomes a support redirect
    // address.
    struct Case {
        const char* method;
        const char* path;
        const char* type;
        json reply;
        int status;
        json body;
    } cases[] = {
        {"GET",
         "/api/system/diagnostics/abc-1/",
         "diagnostic_status_request_queue",
         3,
         404,
         {{"details", "Could not find a diagnostics request with slug abc-1."}}},
        {"DELETE",
         "/api/system/diagnostics/abc-2/",
         "stop_request_queue",
         3,
         404,
         {{"details", "Could not find a diagnostics request with slug abc-2."}}},
        {"POST",
         "/api/system/diagnostics/abc-3/submit/",
         "submit_request_queue",
         true,
         400,
         {{"details", "There is already an active support diagnostics request."}}},
        {"GET",
         "/api/system/diagnostics/abc-4/",
         "diagnostic_status_request_queue",
         {{"state", "collecting"}},
         200,
         {{"state", "collecting"}}},
        {"POST", "/api/system/diagnostics/abc-5/submit/", "submit_request_queue",
         "bundle_20260303.zip", 201, json::array({"/supportredirect/bundle_20260303.zip"})},
        {"GET",
         "/api/system/diagnostics/",
         "list_request_queue",
         {{"requests", json::array()}},
         200,
         {{"requests", json::array()}}},
    };
    for (const auto& c : cases) {
        service.script(c.type, c.reply);
        // A POST is sent with an empty object as its body, the other methods with a null one.
        auto answer =
            call(c.method, c.path, std::string(c.method) == "POST" ? json::object() : json());
        EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.body;
        EXPECT_EQ(json::parse(answer.body), c.body) << c.path;
        const auto last = service.received().back();
        EXPECT_EQ(last["type"], c.type);
        // The prefix "/api/system/diagnostics/" is 24 characters long and each identifier 5, so
        // "/api/system/diagnostics/abc-3/submit/" yields "abc-3". The list request has no
        // identifier, so its whole message is compared.
        if (std::string(c.type) != "list_request_queue")
            EXPECT_EQ(last["request_identifier"], std::string(c.path).substr(24, 5));
        else
            EXPECT_EQ(last, json({{"type", "list_request_queue"}}));
    }
    // A text reply to a stop request is a success, and the text itself is not passed on to the
    // caller.
    service.script("stop_request_queue", "stopped");
    auto stopped = call("DELETE", "/api/system/diagnostics/abc-6/");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "");
}

TEST_P(DiagnosticsApi, NoServiceAndASilentService) {
    // Nothing registered under the site name: code 2, nothing sent.
    const auto a = recorder("alpha", server::ServerStatusIds::Connected);
    // The recorder exists and is healthy, so the POST gets past the checks on recorders and its
    // failure comes from the missing service.
    const json body = {{"servers", {{{"slug", a.slug}, {"include", {0}}, {"range", kRange}}}}};
    const json missing = {
        {"details", "Importer address for Diagnostics service domain not found."}};
    // Reading the list, reading one request and stopping one all end in the same answer when the
    // service has no address.
    for (auto [method, path] : {std::pair{"GET", "/api/system/diagnostics/"},
                                {"GET", "/api/system/diagnostics/x1/"},
                                {"DELETE", "/api/system/diagnostics/x1/"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(json::parse(r.body), missing);
    }
    auto r = call("POST", "/api/system/diagnostics/", body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body), missing);

    // A service that is registered but does not answer is no success.
    start_service(false);
    // The address is now found, but nothing serves it, so the request fails with 503 and not with
    // the 404 above. That tells a silent service from an unregistered one.
    auto silent = call("POST", "/api/system/diagnostics/", body);
    EXPECT_EQ(silent.status, 503) << silent.body;
    EXPECT_TRUE(json::parse(silent.body).contains("details"));
}

TEST_P(DiagnosticsApi, BodiesAndCallersAreChecked) {
    auto& service = start_service();
    // The key is the field the answer must blame. No recorder or gateway has the slug "x", so a
    // body that wrongly passed the field checks would be refused under "details", and the cases
    // for "servers" and "webservices" would still fail.
    struct Case {
        json body;
        int status;
        const char* key;
    } cases[] = {
        {json::object(), 400, "details"},
        {{{"servers", {{{"include", {0}}}}}}, 400, "servers"},
        {{{"servers", {{{"slug", "x"}, {"include", {2}}}}}}, 400, "servers"},
        {{{"servers",
           {{{"slug", "x"}, {"include", {0}}, {"range", {{"startTime", "2026-03-01"}}}}}}},
         400,
         "servers"},
        {{{"webservices", {{{"slug", "x"}, {"include", {1}}}}}}, 400, "webservices"},
        {{{"enterprise", {1}}}, 400, "enterprise"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/system/diagnostics/", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        EXPECT_TRUE(json::parse(r.body).contains(c.key)) << r.body;
    }
    // Both callers are refused for reading as well as for writing, so being an administrator is
    // not enough; the calls in the other tests use the fixture's default caller.
    for (const char* who : {"admin", "user"}) {
        EXPECT_EQ(call("GET", "/api/system/diagnostics/", nullptr, who).status, 403);
        EXPECT_EQ(call("POST", "/api/system/diagnostics/", {{"enterprise", {0}}}, who).status, 403);
    }
    // Covers all requests of this test: neither a faulty body nor a refused caller reached the
    // service.
    EXPECT_TRUE(service.received().empty());
}

TEST_P(DiagnosticsApi, StatementsDoNotGrowWithTheFleet) {
    start_service();
    const json body = {
        {"servers", {{{"slug", INCLUDE_ALL_SLUG}, {"include", {0}}, {"range", kRange}}}}};
    // Measures one request as the difference of a running total, so the statements that create
    // recorders, which run outside this function, are not counted.
    auto statements = [&] {
        const auto before = fdb::statements_sent_total();
        EXPECT_EQ(call("POST", "/api/system/diagnostics/", body).status, 201);
        return fdb::statements_sent_total() - before;
    };
    for (int i = 0; i < 3; ++i)
        recorder("first-" + std::to_string(i), server::ServerStatusIds::Connected);
    // Measured with 3 recorders; the same request is measured again after 30 more have been added.
    const auto few = statements();
    for (int i = 0; i < 30; ++i)
        recorder("more-" + std::to_string(i), server::ServerStatusIds::Connected);
    // The counts must be equal, not merely close, so a single extra statement per recorder would
    // fail the test.
    EXPECT_EQ(statements(), few);
    // Shows that the second request really covered all 3 + 30 = 33 recorders; otherwise an equal
    // count could come from recorders left out.
    EXPECT_EQ(service_->received().back()["server_requests"].size(), 33u);
}

// Runs each test of the fixture once per listed engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, DiagnosticsApi,
                         ::testing::Values(fdb::testing::all_engines()[0],
                                           fdb::testing::all_engines()[1]),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::diagnostics
