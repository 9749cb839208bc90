// A site on the test run's PostgreSQL server for the importer program: a database of its own,
// laid out and migrated by the installer, recorder rows with stored passwords pointing at
// simulated recorders, and `importer --id 1` run as a child process with its log file read back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <soci/soci.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_port.hpp"
#include "apps/apps.hpp"
#include "camera/models.hpp"
#include "framework/db/connection.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"
#include "settings/environment.hpp"
#include "sim_process.hpp"
#include "test_database.hpp"
#include "utils/logging.hpp"

#include <spdlog/spdlog.h>

extern char** environ;

namespace kestrane::tests {

namespace fs = std::filesystem;
namespace fdb = kestrane::framework::db;
using namespace std::chrono_literals;
using fdb::Value;

inline std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// "host=... port=... dbname=..." as a map.
inline std::map<std::string, std::string> connection_fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string part;
    while (in >> part) {
        auto eq = part.find('=');
        if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    }
    return out;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 50ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A free TCP port of the loopback interface (free when asked; the program binds it later).
inline int free_port() {
    return kn_test::free_loopback_port();
}

// A peer on the importer's dial-in port that announces itself as a recorder does (one discover
// callback) and then answers nothing; the connection stays open until the object goes.
class SilentDialInPeer {
  public:
    explicit SilentDialInPeer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot reach the dial-in port");
        const std::string discover = R"({"ev":1,"value":0,"payload":null})";
        const auto n = static_cast<std::uint32_t>(discover.size());
        std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        frame += discover;
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("cannot announce on the dial-in port");
    }
    SilentDialInPeer(const SilentDialInPeer&) = delete;
    SilentDialInPeer& operator=(const SilentDialInPeer&) = delete;
    ~SilentDialInPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_ = -1;
};

// A rule on `types` (event type ids, comma-separated) that starts or stops, with an e-mail
// action to nobody: it makes the importer keep those kinds and sends nothing.
inline void listening_rule(const std::string& types) {
    organization::EnterpriseUser owner;
    owner.username = "rule-owner";
    owner.email = "rule-owner@example.test";
    owner.group_id = organization::ROOT_GROUP_ID;
    fdb::save(owner);
    rules::Rule r;
    r.owner_id = owner.id;
    fdb::save(r);
    rules::EventCondition c;
    c.rule_id = r.id;
    c.eventType_id = types;
    c.condition_type_id = rules::EventConditionType::by_name(rules::STARTS_OR_STOPS).id;
    c.onOpen = true;
    c.onClose = true;
    fdb::save(c);
    rules::Action a;
    a.rule_id = r.id;
    a.actionType_id = rules::SEND_EMAIL_ACTION_TYPE_ID;
    fdb::save(a);
}

class ImporterSiteTest : public ::testing::Test {
  protected:
    static constexpr const char* kAdminPassword = "sim-admin-secret";

    // A site on SQLite instead: a database file in the site folder, shared by every program of
    // the site. Chosen by a derived fixture before SetUp.
    bool on_sqlite_ = false;

    void SetUp() override {
        pg_ = env_text("KN_TEST_PG");
        if (pg_.empty() && !on_sqlite_)
            GTEST_SKIP() << "needs the test run's PostgreSQL server (KN_TEST_PG)";
        static int counter = 0;
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(++counter);
        dir_ = fs::temp_directory_path() / ("kn_importer_site_" + tag);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "logs");
        fs::create_directory_symlink(KN_TEMPLATES_DIR, dir_ / "templates");
        // The recorder library the importer loads from its site folder.
        fs::create_symlink(fs::path(KN_STANDIN_DIR) / "libzqAPI.so", dir_ / "libzqAPI.so");
        if (on_sqlite_) {
            std::ofstream(dir_ / "KestraneSvc.tmp")
                << "[Kestrane]\nDefaultEngine = kestrane.db.backends.sqlite3\n"
                << "DefaultName = kestrane.sqlite3\nMediaRoot = " << (dir_ / "media").string()
                << "\nWebServiceHostname = localhost\n";
        } else {
            db_name_ = "kn_importer_site_" + tag;
            auto f = connection_fields(pg_);
            std::ofstream(dir_ / "KestraneSvc.tmp")
                << "[Kestrane]\nDefaultEngine = kestrane.db.backends.postgresql\n"
                << "DefaultName = " << db_name_ << "\nDefaultUser = " << f["user"]
                << "\nDefaultPass = " << f["password"] << "\nDefaultHost = " << f["host"]
                << "\nDefaultPort = " << f["port"] << "\nMediaRoot = " << (dir_ / "media").string()
                << "\nWebServiceHostname = localhost\n";
        }
        ::setenv("_KN_SITE_ROOT", dir_.c_str(), 1);
        ::setenv("_KN_DEVELOPMENT", "1", 1);
        ::setenv("_KN_SECRET_EMAIL_SERVER_KEY", "Test-Email-Key1", 1);
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ::setenv("KN_ZQSIM", "1", 1);
        // The importer takes up new rows and connects a dropped recorder again within a second,
        // so that the tests wait for those steps rather than for the service's own periods.
        ::setenv("_KN_IMPORTER_RECONNECT_SECONDS", "1", 1);
        ::setenv("_KN_IMPORTER_ROW_CHECK_SECONDS", "0.5", 1);
        ASSERT_EQ(installer("encrypt"), 0) << read(dir_ / "installer.out");
        if (!on_sqlite_) {
            // The installer's whole history on a new database takes seconds; the test run
            // keeps its result once and copies it. The installer still runs on the copy below
            // and must find nothing left to do.
            fdb::testing::create_postgresql_database(pg_, db_name_, "importer site", [&] {
                if (installer("new_migrations --noinput") != 0)
                    throw std::runtime_error("the installer failed: " +
                                             read(dir_ / "installer.out"));
            });
        }
        ASSERT_EQ(installer("new_migrations --noinput"), 0) << read(dir_ / "installer.out");

        // This process reads and fills the same database as the importer does. The settings of
        // an earlier test's site are forgotten: each test of the program has a site of its own.
        kestrane::settings::reset_environment_for_tests();
        kestrane::apps::register_apps();
        logger_ = std::make_shared<spdlog::logger>("importer-site-test");
        db_ = kestrane::apps::open_default_database(logger_);
        fdb::Database::set_default(db_);
        sim_ = std::make_unique<zqsim::testing::SimProcess>(KN_ZQSIM_PROGRAM, sim_arguments());
    }

    // The recorder simulator's command-line arguments.
    virtual std::vector<std::string> sim_arguments() const { return {}; }

    void TearDown() override {
        stop_importer(SIGKILL);
        sim_.reset();
        if (HasFailure() && !dir_.empty()) {
            std::cerr << "--- importer log ---\n"
                      << importer_log() << "\n--- importer output ---\n"
                      << read(dir_ / "importer.out");
        }
        if (db_) {
            fdb::Database::set_default(nullptr);
            db_.reset();
            if (!db_name_.empty()) {
                try {
                    soci::session admin("postgresql", pg_);
                    admin << "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)";
                } catch (const std::exception&) {
                    // A server stopped by a failed test leaves the database to the run's end.
                }
            }
        }
        if (!dir_.empty()) fs::remove_all(dir_);
        for (const auto& name : program_settings_) ::unsetenv(name.c_str());
        program_settings_.clear();
    }

    // A setting of the programs this test starts from now on; unset again after the test.
    void program_setting(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        program_settings_.push_back(name);
    }
    std::vector<std::string> program_settings_;

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int installer(const std::string& args) {
        std::string cmd = std::string("'") + KN_INSTALLER_PROGRAM + "' " + args + " >>'" +
                          (dir_ / "installer.out").string() + "' 2>&1";
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Simulated recorders that listen, each with `cameras` cameras; their control answers.
    nlohmann::json start_recorders(int count, int cameras = 1, const std::string& prefix = "SIM") {
        nlohmann::json specs = nlohmann::json::array();
        for (int i = 0; i < count; ++i)
            specs.push_back({{"serial", prefix + "-" + std::to_string(i + 1)},
                             {"cameras", cameras},
                             {"adminPassword", kAdminPassword}});
        return sim_->Must({{"cmd", "start"}, {"recorders", specs}})["recorders"];
    }

    // Every simulated recorder's heartbeat interval from now on, in seconds; the one before. The
    // silence of a connection counts from the change.
    double set_sim_heartbeat(double seconds) {
        return sim_->Must({{"cmd", "heartbeat"}, {"seconds", seconds}})["was"].get<double>();
    }
    // The heartbeats each simulated recorder has written to its logged-in connections so far,
    // by serial.
    std::map<std::string, std::uint64_t> heartbeats_sent() {
        std::map<std::string, std::uint64_t> out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            out[r["serial"].get<std::string>()] = r["beats"].get<std::uint64_t>();
        return out;
    }
    // Waits until every simulated recorder has written `beats` more heartbeats to its logged-in
    // connections than it had in `since` (what heartbeats_sent gave then); false when that takes
    // longer than `limit`. A recorder drops a connection at the first heartbeat that finds it
    // silent for three intervals: within four heartbeats it ends the session of a client that
    // stopped answering as they began.
    bool wait_for_heartbeats(const std::map<std::string, std::uint64_t>& since, std::uint64_t beats,
                             std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                for (const auto& [serial, n] : heartbeats_sent()) {
                    const auto before = since.find(serial);
                    if (n < (before == since.end() ? 0 : before->second) + beats) return false;
                }
                return true;
            },
            limit, 100ms);
    }

    // A recorder row served by importer 1, pointing at the simulated recorder `sim`, with the
    // recorder's password stored enciphered; `cameras` camera rows beside it.
    server::Server add_recorder(const nlohmann::json& sim, int cameras = 0) {
        server::Server s;
        s.name = sim["serial"].get<std::string>();
        s.address = "127.0.0.1";
        s.port = sim["port"].get<int>();
        s.serial = sim["serial"].get<std::string>();
        s.username = "admin";
        s.set_clearpassword(kAdminPassword);
        s.connectionType_id = 1;
        s.serverStatus_id = 1;
        s.importer_id = 1;
        s.save();
        for (int g = 1; g <= cameras; ++g) {
            camera::Camera c;
            c.server_id = s.id;
            c.serverDeviceGuid = g;
            c.name = s.name + " cam " + std::to_string(g);
            c.status_id = 1;
            c.save();
        }
        return s;
    }

    // Starts the program `args[0]` with the rest as its arguments into `pid`; its output and
    // errors go to `out` in the site folder.
    void spawn_program(pid_t& pid, std::vector<std::string> args, const std::string& out) {
        ASSERT_LT(pid, 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string path = (dir_ / out).string();
        posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Starts `importer --id <id>` into `pid`; its output goes to importer<id>.out (importer.out
    // for the main importer).
    void spawn_importer(pid_t& pid, int id) {
        spawn_program(
            pid, {KN_IMPORTER_PROGRAM, "--id", std::to_string(id)},
            id == 1 ? std::string("importer.out") : "importer" + std::to_string(id) + ".out");
    }
    void start_importer() { spawn_importer(pid_, 1); }
    // Stops the process with `signal`; its exit status (or -1 when it had to be killed).
    static int stop_process(pid_t& pid, int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    int stop_importer(int signal = SIGTERM) { return stop_process(pid_, signal); }
    bool importer_running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string importer_log(int id = 1) {
        return read(dir_ / "logs" / ("logfile-importer" + std::to_string(id)));
    }
    long log_count(const std::string& part, int id = 1) {
        const std::string log = importer_log(id);
        long n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }

    std::int64_t stored_status(std::int64_t id) {
        return fdb::objects<server::Server>().filter("id", Value(id)).first()->serverStatus_id;
    }
    std::size_t rows(std::int64_t id, std::int64_t type, bool open_only) {
        auto q = server::all_server_events()
                     .filter("server", Value(id))
                     .filter("serverEventType", Value(type));
        if (open_only) q = q.filter("endTime__isnull", Value(true));
        return q.count();
    }
    std::vector<std::int64_t> camera_statuses(std::int64_t id) {
        std::vector<std::int64_t> out;
        for (const auto& c : fdb::objects<camera::Camera>().filter("server", Value(id)).all())
            out.push_back(c.status_id);
        return out;
    }

    std::string pg_;
    std::string db_name_;
    fs::path dir_;
    pid_t pid_ = -1;
    utils::Logger logger_;
    std::shared_ptr<fdb::Database> db_;
    std::unique_ptr<zqsim::testing::SimProcess> sim_;
};

}  // namespace kestrane::tests
