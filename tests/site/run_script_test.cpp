// The first look as a newcomer has it: the site script lays out a new site with a demonstration
// fleet, starts every process, and says where to look once the web service listens. Its start
// prints no error or warning line, the demo recorders connect and their events arrive through
// the REST API, a SIGTERM to the script's own process (what a service manager sends) ends every
// process it started, and a second start on another port listens there.
#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_port.hpp"

extern char** environ;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminPassword = "First-look-Secret-42";
constexpr int kRecorders = 5;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit,
                std::chrono::milliseconds step = 200ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

// The processes of a process group, from /proc.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
    }
    return out;
}

class RunScript : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = fs::temp_directory_path() / ("kn_run_script_" + std::to_string(::getpid()));
        fs::remove_all(site_);
        for (const char* d : {"logs", "media", "static"}) fs::create_directories(site_ / d);
    }
    void TearDown() override {
        if (script_ > 0) {
            ::kill(-script_, SIGKILL);
            ::waitpid(script_, nullptr, 0);
        }
        if (HasFailure()) {
            std::cerr << "--- script output ---\n" << read_file(output_);
            for (const char* log : {"importer.out", "servicehost.out", "sendemail.out"})
                std::cerr << "--- " << log << " ---\n" << read_file(site_ / "logs" / log);
        }
        fs::remove_all(site_);
    }

    // Starts the script in a process group of its own, with `settings` added to the environment.
    void start(const std::vector<std::string>& settings, const std::string& output) {
        output_ = site_ / output;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // The test run's own settings of these would change what the script does.
            if (entry.rfind("KN_DEMO_RECORDERS=", 0) == 0 || entry.rfind("KN_HTTP_PORT=", 0) == 0 ||
                entry.rfind("KN_WEB_", 0) == 0 || entry.rfind("_KN_SITE_ROOT=", 0) == 0 ||
                entry.rfind("_KN_SECRETS_DIR=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("KN_SITE_DIR=" + site_.string());
        env.push_back(std::string("KN_BUILD_DIR=") + KN_BUILD_DIR);
        env.push_back(std::string("_KN_ADMIN_PASSWORD=") + kAdminPassword);
        env.push_back("KN_WEB_BASIC_OVER_HTTP=1");
        for (const auto& s : settings) env.push_back(s);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::string bash = "/bin/bash", script = KN_RUN_SITE_SCRIPT;
        char* argv[] = {bash.data(), script.data(), nullptr};
        ASSERT_EQ(posix_spawn(&script_, argv[0], &fa, &attr, argv, envp.data()), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }

    // Waits for the script's announcement; false if the script ended first or never said it.
    bool announced() {
        return wait_until(
                   [&] {
                       if (read_file(output_).find("Kestrane is listening") != std::string::npos)
                           return true;
                       return ::waitpid(script_, nullptr, WNOHANG) == script_;
                   },
                   180s) &&
               read_file(output_).find("Kestrane is listening") != std::string::npos;
    }

    // SIGTERM to the script's own process: it ends, and so does every process it started.
    void stop_with_sigterm() {
        ASSERT_EQ(::kill(script_, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(script_, &status, 0), script_);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        // The script has waited for them all; what it had to kill it names.
        EXPECT_TRUE(group_members(script_).empty());
        EXPECT_EQ(read_file(output_).find("did not stop"), std::string::npos);
        script_ = -1;
    }

    struct Reply {
        int status = 0;
        json body;
        std::string text;
    };
    Reply get(int port, const std::string& path, bool as_admin = true) {
        try {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
            session.setTimeout(Poco::Timespan(20, 0));
            Poco::Net::HTTPRequest r("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
            r.setHost("127.0.0.1");
            if (as_admin) {
                std::ostringstream credentials;
                Poco::Base64Encoder enc(credentials);
                enc << "admin:" << kAdminPassword;
                enc.close();
                r.set("Authorization", "Basic " + credentials.str());
            }
            session.sendRequest(r);
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            std::string got((std::istreambuf_iterator<char>(in)), {});
            return {static_cast<int>(response.getStatus()), json::parse(got, nullptr, false), got};
        } catch (const std::exception& e) {
            return {0, nullptr, e.what()};
        }
    }

    fs::path site_;
    fs::path output_;
    pid_t script_ = -1;
};

TEST_F(RunScript, ANewSiteStartsCleanlyConnectsItsDemoFleetStopsOnSigtermAndMovesToANewPort) {
    const int first_port = kn_test::free_loopback_port();
    start({"KN_HTTP_PORT=" + std::to_string(first_port),
           "KN_DEMO_RECORDERS=" + std::to_string(kRecorders)},
          "first.out");
    ASSERT_TRUE(announced()) << "the script did not announce the web service";

    const std::string out = read_file(output_);
    // Not one line of the start reports an error or a warning.
    const std::regex fault(R"((^|[\s\[])(error|warning|warn|critical)([\s\]:]|$))",
                           std::regex::icase);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(std::regex_search(line, fault)) << line;
    // It names the port it listens on and the administrator, with no placeholder.
    EXPECT_NE(out.find("port " + std::to_string(first_port)), std::string::npos) << out;
    EXPECT_NE(out.find("http://localhost:" + std::to_string(first_port) + "/"), std::string::npos);
    EXPECT_NE(out.find("log in as admin"), std::string::npos);
    EXPECT_EQ(out.find("<port>"), std::string::npos);

    // The demo recorders connect, and their events arrive.
    Reply servers;
    const bool connected = wait_until(
        [&] {
            servers = get(first_port, "/api/servers/?limit=100");
            if (servers.status != 200 || !servers.body.is_object()) return false;
            const auto& results = servers.body["results"];
            if (results.size() != static_cast<std::size_t>(kRecorders)) return false;
            for (const auto& r : results)
                if (r["serverStatus"] != "Connected") return false;
            return true;
        },
        120s, 500ms);
    ASSERT_TRUE(connected) << servers.status << " " << servers.text;
    // Their rule sends the alerts of their events to the administrator's dashboard.
    EXPECT_NE(out.find("Alerts on every event of the group 'Simulated recorders' go to the "
                       "dashboard"),
              std::string::npos)
        << out;
    // Each on a loopback address of its own, as the start output names it with its group.
    EXPECT_NE(out.find("in the group 'Simulated recorders': " + std::to_string(kRecorders)),
              std::string::npos)
        << out;
    std::set<std::string> addresses;
    for (const auto& r : servers.body["results"]) {
        const std::string address = r["address"].get<std::string>();
        addresses.insert(address);
        EXPECT_EQ(address.rfind("127.0.0.", 0), 0u) << address;
        EXPECT_NE(out.find(r["serial"].get<std::string>() + " at " + address + ":"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kRecorders)) << servers.text;
    auto event_count = [&]() -> long {
        const Reply events = get(first_port, "/api/servers/events/?limit=1");
        if (events.status != 200 || !events.body.is_object() || !events.body["count"].is_number())
            return -1;
        return events.body["count"].get<long>();
    };
    long first_count = -1;
    ASSERT_TRUE(wait_until([&] { return (first_count = event_count()) > 0; }, 120s, 500ms));
    EXPECT_TRUE(wait_until([&] { return event_count() > first_count; }, 120s, 500ms));

    stop_with_sigterm();
    if (HasFatalFailure()) return;

    // The same site started on another port listens there, and no longer on the first.
    int second_port = kn_test::free_loopback_port();
    while (second_port == first_port) second_port = kn_test::free_loopback_port();
    start({"KN_HTTP_PORT=" + std::to_string(second_port)}, "second.out");
    ASSERT_TRUE(announced());
    EXPECT_NE(read_file(output_).find("port " + std::to_string(second_port)), std::string::npos);
    EXPECT_EQ(get(second_port, "/accounts/login/", false).status, 200);
    EXPECT_EQ(get(first_port, "/accounts/login/", false).status, 0);
    stop_with_sigterm();
    if (HasFatalFailure()) return;

    // A start without the setting keeps the port the site was last given.
    start({}, "third.out");
    ASSERT_TRUE(announced());
    EXPECT_NE(read_file(output_).find("port " + std::to_string(second_port)), std::string::npos);
    EXPECT_EQ(get(second_port, "/accounts/login/", false).status, 200);
    stop_with_sigterm();
}

}  // namespace
