// The servers resource of the REST API end to end on a site on PostgreSQL and on SQLite: the web
// service program adds and edits recorders, `importer --id 1` connects to the simulated
// recorders the rows point at and carries each edit's rename and heartbeat to them. What reaches
// a recorder is read from the simulator: its description, its discovery timeout and how many
// text settings and discovery-timeout settings it received.
#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>

#include "importer_site.hpp"
#include "organization/models.hpp"
#include "organization/passwords.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
constexpr std::int64_t kConnected = 3;
constexpr const char* kOpsPassword = "Ops-Secret-42";

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    enc.close();
    return "Basic " + out.str();
}

// The site's database engine: "postgresql" or "sqlite3".
class ServersRestRunTest : public ImporterSiteTest,
                           public ::testing::WithParamInterface<std::string> {
  protected:
    ServersRestRunTest() { on_sqlite_ = GetParam() == "sqlite3"; }

    void SetUp() override {
        ImporterSiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        organization::EnterpriseUser ops;
        ops.username = "ops";
        ops.email = "ops@example.test";
        ops.group_id = organization::ROOT_GROUP_ID;
        ops.is_superuser = true;
        ops.password = organization::hash_password(kOpsPassword);
        fdb::save(ops);

        port_ = free_port();
        ::setenv("KN_WEB_HTTP_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("KN_WEB_BIND", "127.0.0.1", 1);
        ::setenv("KN_WEB_BASIC_OVER_HTTP", "1", 1);
        spawn_program(web_pid_, {KN_KESTRANESVC, "-c"}, "web.out");
        ASSERT_TRUE(wait_until([&] { return send("GET", "/accounts/login/").status == 200; }, 60s))
            << read(dir_ / "web.out");
        start_importer();
    }
    void TearDown() override {
        stop_process(web_pid_, SIGKILL);
        if (HasFailure()) std::cerr << "--- kestranesvc ---\n" << read(dir_ / "web.out");
        for (const char* name : {"KN_WEB_HTTP_PORT", "KN_WEB_BIND", "KN_WEB_BASIC_OVER_HTTP"})
            ::unsetenv(name);
        ImporterSiteTest::TearDown();
    }

    struct Reply {
        int status = 0;  // 0: no answer
        json body;       // null when the body is no JSON
        std::string text;
    };
    // One request to the web service as the administrator.
    Reply send(const std::string& method, const std::string& path, const json& body = nullptr) {
        try {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
            session.setTimeout(Poco::Timespan(20, 0));
            Poco::Net::HTTPRequest r(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
            r.setHost("127.0.0.1");
            r.set("Authorization", basic("ops", kOpsPassword));
            const std::string text = body.is_null() ? "" : body.dump();
            if (!text.empty()) {
                r.setContentType("application/json");
                r.setContentLength(static_cast<std::streamsize>(text.size()));
            }
            session.sendRequest(r) << text;
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            std::string got((std::istreambuf_iterator<char>(in)), {});
            return {static_cast<int>(response.getStatus()), json::parse(got, nullptr, false), got};
        } catch (const std::exception& e) {
            return {0, nullptr, e.what()};
        }
    }
    Reply edit(const std::string& slug, const json& body) {
        return send("PATCH", "/api/servers/" + slug + "/", body);
    }
    // Adds the simulated recorder `sim` by POST servers/, the port as the add form sends it.
    std::string add(const json& sim) {
        const Reply r = send("POST", "/api/servers/",
                             {{"address", "127.0.0.1"},
                              {"port", std::to_string(sim["port"].get<int>())},
                              {"username", "admin"},
                              {"password", kAdminPassword}});
        EXPECT_EQ(r.status, 201) << r.text;
        if (r.status != 201) return {};
        EXPECT_EQ(r.body["serverStatus"], "Locating");
        EXPECT_EQ(r.body["connectionType"], 1);
        EXPECT_FALSE(r.body.contains("password"));
        return r.body["slug"].get<std::string>();
    }
    server::Server row(const std::string& slug) {
        return *fdb::objects<server::Server>().filter("slug", Value(slug)).first();
    }

    json described(const json& sim) {
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r;
        return json::object();
    }
    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    // What the recorder has received so far: renames and discovery-timeout settings.
    struct Received {
        std::uint64_t descriptions = 0;
        std::uint64_t timeouts = 0;
    };
    Received received(const json& sim) {
        const json d = described(sim);
        Received out;
        if (d["textsSet"].is_object()) out.descriptions = d["textsSet"].value("description", 0u);
        if (d["received"].is_object()) out.timeouts = d["received"].value("setdiscover", 0u);
        return out;
    }
    // The recorder of the row is connected, has the heartbeat its login gave it and its
    // configuration (and so its description, the row's name) is stored: nothing the importer
    // does on its own of connecting is still under way.
    bool settled(const std::string& slug, const json& sim) {
        const server::Server s = row(slug);
        if (s.serverStatus_id != kConnected || received(sim).timeouts < 1) return false;
        const json st = state(sim);
        return st["discoverInterval"] == s.connectionHeartbeat && st["description"] == s.name;
    }

    int port_ = 0;
    pid_t web_pid_ = -1;
};

TEST_P(ServersRestRunTest, ARenameReachesTheRecorderAndEveryEditItsHeartbeat) {
    const auto sims = start_recorders(1);
    const json& sim = sims[0];
    const std::string slug = add(sim);
    ASSERT_FALSE(slug.empty());
    ASSERT_TRUE(wait_until([&] { return settled(slug, sim); }, 60s))
        << row(slug).serverStatus_id << " " << described(sim).dump() << state(sim).dump();
    const server::Server before = row(slug);
    const Received base = received(sim);

    // A rename: the recorder's description changes, the stored name stays; the heartbeat goes
    // along although the request does not name it.
    Reply r = edit(slug, {{"name", "Front door"}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["name"], before.name);
    EXPECT_TRUE(wait_until(
        [&] {
            return state(sim)["description"] == "Front door" &&
                   received(sim).timeouts == base.timeouts + 1;
        },
        20s))
        << state(sim).dump();
    EXPECT_EQ(row(slug).name, before.name);
    EXPECT_EQ(state(sim)["discoverInterval"], before.connectionHeartbeat);

    // Heartbeats in and out of range, a blank name; the same name again is no rename. A refused
    // edit reaches neither the row nor the recorder: the counts after the last accepted one show
    // it.
    const json out_of_range = {
        {"connectionHeartbeat",
         {{"detail", "ensure connection heartbeat value is greater than 5 and less than 86400"}}}};
    const json blank = {{"name", {"This field may not be blank."}}};
    struct Case {
        json body;
        std::optional<std::int64_t> reaches;  // nothing: refused with `refusal`
        json refusal;
    };
    const std::vector<Case> cases = {
        {{{"connectionHeartbeat", 45}}, 45, nullptr},
        {{{"connectionHeartbeat", 4}}, std::nullopt, out_of_range},
        {{{"connectionHeartbeat", 86401}}, std::nullopt, out_of_range},
        {{{"connectionHeartbeat", 5}}, 5, nullptr},
        {{{"connectionHeartbeat", 4}, {"name", "Back door"}}, std::nullopt, out_of_range},
        {{{"name", ""}}, std::nullopt, blank},
        {{{"connectionHeartbeat", 86400}, {"name", before.name}}, 86400, nullptr},
    };
    std::int64_t heartbeat = before.connectionHeartbeat;
    std::uint64_t accepted = 1;  // the rename above
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        r = edit(slug, c.body);
        if (!c.reaches) {
            EXPECT_EQ(r.status, 400) << r.text;
            EXPECT_EQ(r.body, c.refusal);
            EXPECT_EQ(row(slug).connectionHeartbeat, heartbeat);
            continue;
        }
        ++accepted;
        heartbeat = *c.reaches;
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body["connectionHeartbeat"], heartbeat);
        EXPECT_EQ(row(slug).connectionHeartbeat, heartbeat);
        EXPECT_TRUE(wait_until([&] { return state(sim)["discoverInterval"] == heartbeat; }, 20s))
            << state(sim).dump();
    }
    EXPECT_EQ(received(sim).timeouts - base.timeouts, accepted);
    EXPECT_EQ(received(sim).descriptions - base.descriptions, 1u);
    EXPECT_EQ(state(sim)["description"], "Front door");
    EXPECT_EQ(row(slug).name, before.name);
    EXPECT_EQ(described(sim)["drops"], 0);
}

TEST_P(ServersRestRunTest, TwentyAddedRecordersConnectAndEachEditSendsOneRenameAndOneHeartbeat) {
    constexpr int kRecorders = 20, kSenders = 4;
    const auto sims = start_recorders(kRecorders, 1, "FLEET");
    std::vector<std::string> slugs;
    for (const auto& sim : sims) {
        slugs.push_back(add(sim));
        ASSERT_FALSE(slugs.back().empty());
    }
    const bool all_settled = wait_until(
        [&] {
            for (int i = 0; i < kRecorders; ++i)
                if (!settled(slugs[i], sims[i])) return false;
            return true;
        },
        90s, 200ms);
    ASSERT_TRUE(all_settled);
    // The list shows the status the importer wrote.
    const Reply list = send("GET", "/api/servers/?limit=100");
    ASSERT_EQ(list.status, 200) << list.text;
    ASSERT_EQ(list.body["results"].size(), static_cast<std::size_t>(kRecorders));
    for (const auto& r : list.body["results"]) EXPECT_EQ(r["serverStatus"], "Connected") << r;

    std::vector<Received> base;
    std::vector<std::string> names;
    for (int i = 0; i < kRecorders; ++i) {
        base.push_back(received(sims[i]));
        names.push_back(row(slugs[i]).name);
    }
    auto new_name = [](int i) { return "Edited " + std::to_string(i); };
    auto new_heartbeat = [](int i) { return 100 + i; };
    // Several administrators at once.
    std::mutex m;
    std::vector<std::string> failures;
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&] {
            for (int i = next++; i < kRecorders; i = next++) {
                const Reply r = edit(
                    slugs[i], {{"name", new_name(i)}, {"connectionHeartbeat", new_heartbeat(i)}});
                if (r.status != 200) {
                    std::lock_guard lock(m);
                    failures.push_back(std::to_string(r.status) + " " + r.text);
                }
            }
        });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

    const bool all_arrived = wait_until(
        [&] {
            for (int i = 0; i < kRecorders; ++i) {
                const json st = state(sims[i]);
                if (st["description"] != new_name(i) || st["discoverInterval"] != new_heartbeat(i))
                    return false;
            }
            return true;
        },
        30s, 200ms);
    EXPECT_TRUE(all_arrived);
    std::uint64_t descriptions = 0, timeouts = 0;
    for (int i = 0; i < kRecorders; ++i) {
        SCOPED_TRACE(slugs[i]);
        const Received now = received(sims[i]);
        EXPECT_EQ(now.descriptions - base[i].descriptions, 1u);
        EXPECT_EQ(now.timeouts - base[i].timeouts, 1u);
        descriptions += now.descriptions - base[i].descriptions;
        timeouts += now.timeouts - base[i].timeouts;
        const server::Server s = row(slugs[i]);
        EXPECT_EQ(s.name, names[i]);
        EXPECT_EQ(s.connectionHeartbeat, new_heartbeat(i));
        EXPECT_EQ(s.serverStatus_id, kConnected);
        EXPECT_EQ(described(sims[i])["drops"], 0);
    }
    EXPECT_EQ(descriptions, static_cast<std::uint64_t>(kRecorders));
    EXPECT_EQ(timeouts, static_cast<std::uint64_t>(kRecorders));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServersRestRunTest,
                         ::testing::Values(std::string("postgresql"), std::string("sqlite3")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrane::tests
