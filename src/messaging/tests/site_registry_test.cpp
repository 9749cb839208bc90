// The site table as service registry, on SQLite and (with KN_TEST_PG) PostgreSQL, and two
// processes finding each other through it.
#include "messaging/site_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"

extern char** environ;

namespace km = kestrane::messaging;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Engine {
    const char* backend;
    const char* env;  // nullptr: a SQLite file of the test's own
};
void PrintTo(const Engine& e, std::ostream* os) {
    *os << e.backend;
}

class SiteRegistry : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        if (GetParam().env) {
            const char* v = std::getenv(GetParam().env);
            if (!v || !*v) GTEST_SKIP() << GetParam().env << " is not set (scripts/test sets it)";
            connect_ = v;
        } else {
            dir_ = fs::temp_directory_path() / ("kn_sites_" + std::to_string(::getpid()));
            fs::create_directories(dir_);
            // Two processes share the file: wait for each other's locks as the system does.
            connect_ = "db=\"" + (dir_ / "sites.sqlite3").string() + "\" timeout=30";
        }
        session_ = std::make_unique<soci::session>(GetParam().backend, connect_);
        km::ensure_site_table(*session_);
        prefix_ = "t" + std::to_string(::getpid()) + "_";
    }
    void TearDown() override {
        if (session_) {
            std::string like = prefix_ + "%";
            *session_ << "DELETE FROM django_site WHERE name LIKE :p", soci::use(like);
        }
        session_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    km::SessionProvider db() {
        return [this]() -> soci::session& { return *session_; };
    }

    std::string connect_;
    fs::path dir_;
    std::unique_ptr<soci::session> session_;
    std::string prefix_;
};

TEST_P(SiteRegistry, SystemUrlBecomesTheCurrentSitesDomain) {
    // A row id of this test's own, so that parallel runs never meet.
    const long long id = 900000 + ::getpid() % 90000;
    const std::string name = prefix_ + "site";
    auto domain = [&] {
        std::string d;
        *session_ << "SELECT domain FROM django_site WHERE id = :id", soci::use(id), soci::into(d);
        return d;
    };
    EXPECT_TRUE(
        km::update_system_url("https://kn.example.com:8443/dashboard/?x=1", name, db(), id));
    EXPECT_EQ(domain(), "https://kn.example.com:8443");
    EXPECT_FALSE(km::update_system_url("https://kn.example.com:8443/other/", name, db(), id))
        << "same domain: nothing written";
    EXPECT_TRUE(km::update_system_url("http://admin:secret@10.0.0.5/", name, db(), id));
    EXPECT_EQ(domain(), "http://10.0.0.5") << "credentials are not kept";
    for (const char* bad : {"kn.example.com", "", "/relative/path", "https://"})
        EXPECT_FALSE(km::update_system_url(bad, name, db(), id)) << bad;
    EXPECT_EQ(domain(), "http://10.0.0.5");
    // A site registered after the row written with its own id gets an id of its own.
    const km::SiteRow next = km::register_site(prefix_ + "after", "tcp://127.0.0.1:1", db());
    EXPECT_GT(next.id, id);
    *session_ << "DELETE FROM django_site WHERE id = :id", soci::use(id);
}

// The system's address goes only into the system's own row: a listener's row found under the
// id lives on under a new one, where its name finds it; a recorder's host name stays as it is.
TEST_P(SiteRegistry, TheSystemsAddressNeverTakesAnotherProcesssRow) {
    const long long id = 800000 + ::getpid() % 90000;
    const std::string listener = prefix_ + "ktrImporter7_messenger";
    auto row_at = [&]() -> std::optional<km::SiteRow> {
        km::SiteRow r;
        *session_ << "SELECT id, domain, name FROM django_site WHERE id = :id", soci::use(id),
            soci::into(r.id), soci::into(r.domain), soci::into(r.name);
        if (!session_->got_data()) return std::nullopt;
        return r;
    };
    *session_ << "INSERT INTO django_site (id, domain, name) VALUES (:id, 'tcp://127.0.0.1:10007', "
                 ":n)",
        soci::use(id), soci::use(listener);
    EXPECT_TRUE(km::update_system_url("https://kn.example.com/servers/installers/",
                                      prefix_ + "site", db(), id));
    EXPECT_EQ(row_at()->domain, "https://kn.example.com");
    EXPECT_EQ(km::get_site_address(listener, db()), "tcp://127.0.0.1:10007");
    long long moved = 0;
    *session_ << "SELECT id FROM django_site WHERE name = :n", soci::use(listener),
        soci::into(moved);
    EXPECT_NE(moved, id);
    // Once the row is the system's, later addresses simply replace its domain.
    EXPECT_TRUE(km::update_system_url("https://kn2.example.com/", prefix_ + "renamed", db(), id));
    EXPECT_EQ(row_at()->domain, "https://kn2.example.com");
    EXPECT_EQ(km::get_site_address(listener, db()), "tcp://127.0.0.1:10007");

    const std::string mac = prefix_ + "aabbccddeeff";
    *session_ << "UPDATE django_site SET domain = 'cam7.example.com', name = :n WHERE id = :id",
        soci::use(mac), soci::use(id);
    EXPECT_FALSE(km::update_system_url("https://kn3.example.com/", prefix_ + "site", db(), id));
    EXPECT_EQ(row_at()->domain, "cam7.example.com");
    *session_ << "DELETE FROM django_site WHERE id = :id", soci::use(id);
}

// A listener that finds its row gone or holding another address registers again, once a
// period, and says so; a row as it left it is only read.
TEST_P(SiteRegistry, AKeeperRegistersItsRowAgainWhenItIsGoneOrChanged) {
    const std::string name = prefix_ + "knDiscoveryService";
    const std::string address = "tcp://127.0.0.1:10021";
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    auto logger = std::make_shared<spdlog::logger>("site-keeper", lines);
    km::register_site(name, address, db());
    km::SiteRowKeeper keeper(name, address, logger, std::chrono::seconds(60), [&] { return now; });

    EXPECT_FALSE(keeper.due());
    now += std::chrono::seconds(59);
    EXPECT_FALSE(keeper.check_if_due(db())) << "not due: the table is not read";
    now += std::chrono::seconds(1);
    EXPECT_TRUE(keeper.due());
    EXPECT_FALSE(keeper.check_if_due(db())) << "the row is as the listener left it";
    EXPECT_FALSE(keeper.due());

    const std::string renamed = name + "x";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"deleted",
         [&] { *session_ << "DELETE FROM django_site WHERE name = :n", soci::use(name); },
         "Site row of " + name + " was missing: registered again at " + address},
        {"another address",
         [&] {
             *session_ << "UPDATE django_site SET domain = 'tcp://127.0.0.1:1' WHERE name = :n",
                 soci::use(name);
         },
         "Site row of " + name + " held tcp://127.0.0.1:1 instead of " + address},
        {"renamed",
         [&] {
             *session_ << "UPDATE django_site SET name = :o WHERE name = :n", soci::use(renamed),
                 soci::use(name);
         },
         "Site row of " + name + " was missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_NE(km::get_site_address(name, db()), address);
        now += std::chrono::seconds(60);
        EXPECT_TRUE(keeper.check_if_due(db()));
        EXPECT_EQ(km::get_site_address(name, db()), address);
        const auto logged = lines->last_formatted();
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged.back().find(c.logged), std::string::npos) << logged.back();
        EXPECT_FALSE(keeper.check(db())) << "registered once";
    }
}

TEST_P(SiteRegistry, RegisterLookUpAndRemoveByName) {
    const std::string a = prefix_ + "knFailoverServiceDomain";
    const std::string b = prefix_ + "ktrImporter2_messenger";
    EXPECT_EQ(km::get_site_address(a, db()), std::nullopt);

    km::SiteRow row = km::register_site(a, "tcp://127.0.0.1:10001", db());
    EXPECT_GT(row.id, 0);
    EXPECT_EQ(row.name, a);
    EXPECT_EQ(km::get_site_address(a, db()), "tcp://127.0.0.1:10001");

    // Registering again moves the address, unless the old one is to be reused; same row.
    km::SiteRow again = km::register_site(a, "tcp://127.0.0.1:10002", db());
    EXPECT_EQ(again.id, row.id);
    EXPECT_EQ(km::get_site_address(a, db()), "tcp://127.0.0.1:10002");
    km::SiteRow reused = km::register_site(a, "tcp://127.0.0.1:10003", db(), true);
    EXPECT_EQ(reused.id, row.id);
    EXPECT_EQ(reused.domain, "tcp://127.0.0.1:10002");
    EXPECT_EQ(km::get_site_address(a, db()), "tcp://127.0.0.1:10002");

    // A name with several rows answers with its first; removal takes all of them.
    *session_ << "INSERT INTO django_site (domain, name) VALUES ('tcp://127.0.0.1:19999', :n)",
        soci::use(a);
    km::register_site(b, "tcp://127.0.0.1:10005", db());
    EXPECT_EQ(km::get_site_address(a, db()), "tcp://127.0.0.1:10002");
    EXPECT_EQ(km::remove_site(a, db()), 2);
    EXPECT_EQ(km::get_site_address(a, db()), std::nullopt);
    EXPECT_EQ(km::get_site_address(b, db()), "tcp://127.0.0.1:10005");

    // Names are bound values, never SQL.
    const std::string hostile = prefix_ + "x' OR '1'='1";
    EXPECT_EQ(km::get_site_address(hostile, db()), std::nullopt);
    EXPECT_EQ(km::remove_site(hostile, db()), 0);
    EXPECT_EQ(km::get_site_address(b, db()), "tcp://127.0.0.1:10005");
}

// Services register at the same moment as each other and as other writers: on SQLite a
// registration that read first and wrote second was refused at once ("database is locked")
// instead of waiting its turn.
TEST_P(SiteRegistry, RegistrationsAtTheSameMomentAllWaitTheirTurn) {
    constexpr int kThreads = 8, kRounds = 15;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                soci::session own(GetParam().backend, connect_);
                const km::SessionProvider provider = [&]() -> soci::session& { return own; };
                for (int i = 0; i < kRounds; ++i) {
                    const std::string name = prefix_ + "s" + std::to_string(t);
                    const std::string address = "tcp://127.0.0.1:" + std::to_string(20000 + i);
                    const km::SiteRow row = km::register_site(name, address, provider);
                    if (row.domain != address) throw std::runtime_error("wrong address");
                    if (i % 2 == 0) km::remove_site(name, provider);
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

// Runs the peer program with the secret in its environment; returns its pid.
pid_t spawn_peer(const std::vector<std::string>& args, const std::string& secret,
                 const std::string& out_file = "") {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("_KN_IPC_SECRET=", 0) != 0) env_store.emplace_back(*e);
    }
    env_store.push_back("_KN_IPC_SECRET=" + secret);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {KN_IPC_TEST_PEER};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

TEST_P(SiteRegistry, TwoProcessesExchangeRequestsThroughTheSiteTable) {
    const std::string secret = "peer-secret-0123456789abcdef";
    const std::string peer_site = prefix_ + "knStreamingService";
    pid_t listener_pid = spawn_peer({"listen", GetParam().backend, connect_, peer_site}, secret);
    // A failed assertion must not leave the listener running (it holds the test's output open).
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{listener_pid};

    std::optional<std::string> address;
    for (int i = 0; i < 200 && !address; ++i) {
        address = km::get_site_address(peer_site, db());
        if (!address) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->rfind("tcp://127.0.0.1:", 0), 0u);

    for (const json& req : {json{{"id", "1"}, {"type", "server_action"}},
                            json{{"id", "2"}, {"payload", {{"k", {1, 2}}}}}}) {
        json reply = km::IPCMessagingClient(address, req, secret).run(3000);
        EXPECT_EQ(reply["echo"], req);
        EXPECT_EQ(reply["pid"], listener_pid);
    }
    EXPECT_EQ(km::IPCMessagingClient(address, {{"id", "3"}}, "not-the-secret").run(3000),
              (json{{"error", "unauthorized"}}));

    // The other direction: the peer looks up a listener of this process and asks it.
    const std::string my_site = prefix_ + "knDiagnosticsService";
    km::IPCMessagingListener mine(secret, [](const json& req) {
        return json{{"answered", req["q"]}};
    });
    mine.serve();
    km::register_site(my_site, mine.address(), db());
    std::string out =
        (fs::temp_directory_path() / ("kn_peer_out_" + std::to_string(::getpid()))).string();
    pid_t asker = spawn_peer({"ask", GetParam().backend, connect_, my_site, R"({"q":"status"})"},
                             secret, out);
    EXPECT_EQ(wait_exit(asker), 0);
    std::FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::array<char, 512> buf{};
    std::string line = std::fgets(buf.data(), buf.size(), f) ? buf.data() : "";
    std::fclose(f);
    fs::remove(out);
    EXPECT_EQ(json::parse(line), (json{{"answered", "status"}}));

    // SIGTERM: the peer stops and takes its row away.
    ::kill(listener_pid, SIGTERM);
    EXPECT_EQ(wait_exit(listener_pid), 0);
    EXPECT_EQ(km::get_site_address(peer_site, db()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, SiteRegistry,
                         ::testing::Values(Engine{"sqlite3", nullptr},
                                           Engine{"postgresql", "KN_TEST_PG"},
                                           Engine{"mysql", "KN_TEST_MYSQL"}),
                         [](const auto& info) { return std::string(info.param.backend); });

TEST(SiteNames, ImporterSiteName) {
    EXPECT_EQ(km::get_importer_site_name("3"), "ktrImporter3_messenger");
    EXPECT_EQ(km::get_importer_site_name(""), std::nullopt);
}

}  // namespace
