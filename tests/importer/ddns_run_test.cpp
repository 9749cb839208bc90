// Dynamic DNS end to end: `importer --id 1` serving twenty simulated recorders with dynamic DNS
// configured, the `fleetservice webworker` process and the hosted-service stub over HTTPS with a
// CA made for the run. The recorders' addresses do not resolve under their new names, so the
// connectivity checker is a listener of the test's own that answers for the name each recorder
// is meant to get, and for nothing else.
#include <map>
#include <mutex>

#include "ddns_stub.hpp"
#include "fleethost/names.hpp"
#include "importer_site.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "server/dynamicdns/hostnames.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
constexpr std::int64_t kConnected = 3;
constexpr int kRecorders = 20;
// Recorders from this index on already hold their name, verified.
constexpr int kFirstNamed = 15;
constexpr const char* kZone = "ddns.test";

class DynamicDnsRunTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        ImporterSiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The host-name rows' model, which this process's audit lines of servers name.
        server::dynamicdns::Site::meta();
        stub_ = std::make_unique<testing::DdnsStub>(KN_DDNS_STUB_SCRIPT);
        // The web worker trusts the stub's CA through the site's trust-store setting.
        fs::copy_file(stub_->ca_file(), dir_ / "ddns-ca.pem");
        if (!fs::exists(dir_ / "KestraneSvc.tmp")) {
            ASSERT_EQ(installer("decrypt"), 0);
        }
        std::ofstream(dir_ / "KestraneSvc.tmp", std::ios::app)
            << "ExternalRequestCAFile = ddns-ca.pem\n";
        ASSERT_EQ(installer("encrypt"), 0) << read(dir_ / "installer.out");
        ::setenv("_KN_DDNS_ZONE", kZone, 1);
        ::setenv("_KN_DDNS_SERVICE_HOST", stub_->host().c_str(), 1);
    }
    void TearDown() override {
        stop_process(worker_pid_, SIGKILL);
        if (checker_) checker_->stop();
        if (HasFailure() && !dir_.empty()) {
            for (const auto& f : fs::directory_iterator(dir_ / "logs"))
                if (f.path().filename().string().find("WebWorker") != std::string::npos)
                    std::cerr << "--- " << f.path().filename() << " ---\n" << read(f.path());
            std::cerr << "--- web worker output ---\n" << read(dir_ / "webworker.out");
        }
        checker_.reset();
        stub_.reset();
        ::unsetenv("_KN_DDNS_ZONE");
        ::unsetenv("_KN_DDNS_SERVICE_HOST");
        ImporterSiteTest::TearDown();
    }

    template <class F>
    auto sites(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*db_);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    std::optional<std::string> site_address(const std::string& name) {
        return sites([&](const messaging::SessionProvider& s) {
            return messaging::get_site_address(name, s);
        });
    }

    // Answers a recorder check for the item whose address is the name meant for its port.
    void start_connectivity_checker() {
        checker_ = std::make_unique<messaging::IPCMessagingListener>(
            messaging::installation_secret(dir_), [this](const json& request) {
                json reply = json::array();
                std::lock_guard lock(mutex_);
                for (json item : request.value("data", json::array())) {
                    const auto port = item.value("port", 0);
                    const bool known = name_of_port_.count(port) &&
                                       item.value("address", "") == name_of_port_.at(port);
                    item["action"] = known ? "success" : "fail";
                    item["name"] = known ? json("recorder") : json(nullptr);
                    reply.push_back(item);
                }
                return reply;
            });
        sites([&](const messaging::SessionProvider& s) {
            return messaging::register_site(fleethost::CONNECTIVITY_SERVICE_DOMAIN(),
                                            checker_->address(), s)
                .id;
        });
        checker_->serve();
    }

    void start_web_worker() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "webworker.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = KN_FLEETSERVICE_PROGRAM;
        std::string service = "webworker";
        char* argv[] = {program.data(), service.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&worker_pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(wait_until(
            [&] { return site_address(fleethost::WEB_WORKER_SITE_NAME).has_value(); }, 30s))
            << "the dynamic-DNS listener did not register";
    }

    std::unique_ptr<testing::DdnsStub> stub_;
    std::unique_ptr<messaging::IPCMessagingListener> checker_;
    std::mutex mutex_;
    std::map<int, std::string> name_of_port_;
    pid_t worker_pid_ = -1;
};

TEST_F(DynamicDnsRunTest, RecordersThatConnectGetTheirNamesRegisteredOnceAndVerified) {
    sites([](const messaging::SessionProvider& s) {
        messaging::ensure_site_table(s());
        // This system's own row (id 1, which the schema history reserves) gets its address as
        // the server pages record it.
        messaging::update_system_url("https://acme.example.com/servers/installers/", "kestrane", s);
        return 0;
    });
    const json sims = start_recorders(kRecorders);
    std::vector<server::Server> rows;
    std::set<std::string> needing;
    for (int i = 0; i < kRecorders; ++i) {
        server::Server s = add_recorder(sims[i]);
        s.mac = fmt::format("00-1A-2B-3C-00-{:02X}", i);
        const std::string name = fmt::format("e001a2b3c00{:02x}.acme.{}", i, kZone);
        {
            std::lock_guard lock(mutex_);
            name_of_port_[s.port] = name;
        }
        if (i < kFirstNamed) {
            s.ddnsStatus_id = 3;
            needing.insert(name);
        } else {
            s.ddnsStatus_id = 4;
            s.hostname_id = sites([&](const messaging::SessionProvider& ss) {
                const std::string digits = server::dynamicdns::mac_digits(s.mac);
                ss() << "INSERT INTO django_site (domain, name) VALUES (:d, :n)", soci::use(name),
                    soci::use(digits);
                long long id = 0;
                ss() << "SELECT id FROM django_site WHERE domain = :d", soci::use(name),
                    soci::into(id);
                return id;
            });
        }
        s.save();
        rows.push_back(s);
    }
    start_connectivity_checker();
    start_web_worker();
    start_importer();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : rows)
                if (stored_status(r.id) != kConnected) return false;
            return true;
        },
        120s))
        << "not every recorder connected";

    auto state_of = [](const server::Server& r) {
        return fdb::objects<server::Server>().filter("id", Value(r.id)).first();
    };
    auto domain_of = [&](std::optional<std::int64_t> id) -> std::string {
        if (!id) return "";
        return sites([&](const messaging::SessionProvider& s) {
            std::string domain;
            long long row = *id;
            s() << "SELECT domain FROM django_site WHERE id = :id", soci::use(row),
                soci::into(domain);
            return domain;
        });
    };
    const bool settled = wait_until(
        [&] {
            for (const auto& r : rows) {
                auto now = state_of(r);
                if (!now || now->ddnsStatus_id != 4 || !now->hostname_id) return false;
            }
            return true;
        },
        90s, 200ms);
    // Nothing more may come for the names once they settled: each is registered once.
    std::this_thread::sleep_for(3s);

    for (int i = 0; i < kRecorders; ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto now = state_of(rows[i]);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->ddnsStatus_id, 4);
        EXPECT_EQ(domain_of(now->hostname_id), name_of_port_.at(rows[i].port));
    }
    EXPECT_TRUE(settled);

    std::map<std::string, int> registrations;
    for (const json& r : stub_->requests()) {
        const json& body = r.at("body");
        ASSERT_TRUE(body.is_object()) << r;
        EXPECT_FALSE(body.contains("server_id")) << body;
        if (body.value("action", "") == "DELETE") continue;
        const std::string name = body.value("customDomainName", "");
        ++registrations[name];
        EXPECT_EQ(body.value("ipAddress", ""), "127.0.0.1") << body;
        int port = 0;
        for (const auto& [p, n] : name_of_port_)
            if (n == name) port = p;
        EXPECT_EQ(body.value("port", -1), port) << body;
        EXPECT_EQ(body.value("mac", "").size(), 12u) << body;
    }
    std::set<std::string> registered;
    for (const auto& [name, count] : registrations) {
        EXPECT_EQ(count, 1) << name;
        registered.insert(name);
    }
    EXPECT_EQ(registered, needing);
}

}  // namespace
}  // namespace kestrane::tests
