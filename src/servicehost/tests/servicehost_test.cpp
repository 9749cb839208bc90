// The servicehost program with test service programs: the enabled one runs as a child and
// comes back when it dies, the switched-off one never starts, and a SIGTERM to the host stops
// the children before the host ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servicehost/service_registry.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace ks = kestrane::servicehost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// pids of "steady-proc started: <pid>" lines in the order they appear.
std::vector<pid_t> started_pids(const std::string& text) {
    std::vector<pid_t> pids;
    std::regex re("steady-proc started: (\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

TEST(ServiceHost, StartsEnabledServicesRestartsDeadOnesAndStopsThemOnSigterm) {
    fs::path site = fs::temp_directory_path() / ("kn_host_" + std::to_string(::getpid()));
    fs::remove_all(site);
    fs::create_directories(site);
    fs::path switches = site / "switches.json";
    std::ofstream(switches)
        << R"({"failover_enabled": false, "sendemail_enabled": false, "webworker_enabled": false,)"
        << R"( "backgroundtasks_enabled": false, "connectivity_enabled": false,)"
        << R"( "discovery_enabled": false, "streaming_enabled": false, "ldap_enabled": false,)"
        << R"( "datarolloff_enabled": false, "lumivet_enabled": false, "sorvex_enabled": false,)"
        << R"( "steady_enabled": true})";
    fs::path host_out = site / "host.out";
    fs::path launcher_log = site / "logs" / "logfile-launcher";

    std::vector<std::string> store = {KN_SERVICEHOST,
                                      "--site-root",
                                      site.string(),
                                      "--switches",
                                      switches.string(),
                                      "--sleep-ms",
                                      "100",
                                      "--service",
                                      std::string("SteadyProcess=") + KN_TEST_SERVICE + " steady"};
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, host_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t host = -1;
    ASSERT_EQ(posix_spawn(&host, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    ASSERT_TRUE(eventually([&] { return started_pids(read(launcher_log)).size() == 1; }, 5s))
        << read(host_out) << read(launcher_log);
    pid_t first = started_pids(read(launcher_log))[0];
    EXPECT_NE(read(host_out).find("Optional feature failover is disabled."), std::string::npos);
    EXPECT_EQ(::getsid(first), first);  // a session of its own

    // A child that dies is started again.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return started_pids(read(launcher_log)).size() == 2; }, 5s))
        << read(host_out);
    pid_t second = started_pids(read(launcher_log))[1];
    EXPECT_NE(second, first);
    EXPECT_TRUE(eventually(
        [&] { return read(host_out).find("ended by signal 9, restarting") != std::string::npos; },
        2s));

    // Only the enabled service and the proxy (which has no switch) ran: two launches of the
    // test service, and no other program but the proxy's.
    std::string log = read(launcher_log);
    size_t launches = 0, others = 0;
    for (size_t pos = 0;
         (pos = log.find("Launching the following command", pos)) != std::string::npos; ++pos) {
        const std::string line = log.substr(pos, log.find('\n', pos) - pos);
        if (line.find(KN_TEST_SERVICE) != std::string::npos)
            ++launches;
        else if (line.find("fleetservice") == std::string::npos ||
                 line.find("proxy") == std::string::npos)
            ++others;
    }
    EXPECT_EQ(launches, 2u);
    EXPECT_EQ(others, 0u) << log;

    ::kill(host, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(host, &status, WNOHANG) == host; }, 10s);
    if (!ended) {
        ::kill(host, SIGKILL);
        ::waitpid(host, &status, 0);
        ::kill(second, SIGKILL);
    }
    ASSERT_TRUE(ended) << read(host_out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(::kill(second, 0), -1);  // the child is gone, reaped by the host
    EXPECT_NE(read(launcher_log).find("steady-proc stopped: " + std::to_string(second)),
              std::string::npos);
    EXPECT_NE(read(host_out).find("Graceful shutdown requested. Exiting servicehost."),
              std::string::npos);
    fs::remove_all(site);
}

TEST(ServiceRegistry, SpecsAndDuplicates) {
    ks::ServiceProgram p = ks::parse_service_spec("FailoverProcess=failover --once");
    EXPECT_EQ(p.class_name, "FailoverProcess");
    EXPECT_FALSE(p.optional_feature.has_value());
    EXPECT_EQ(p.command, (std::vector<std::string>{"failover", "--once"}));
    p = ks::parse_service_spec("DirSync:ldap=/opt/kn/bin/dirsync");
    EXPECT_EQ(p.optional_feature, "ldap");
    for (const char* bad : {"NoProgram=", "=prog", "nothing"}) {
        EXPECT_THROW(ks::parse_service_spec(bad), std::invalid_argument) << bad;
    }
    ks::ServiceRegistry r;
    r.add(ks::parse_service_spec("A=x"));
    EXPECT_THROW(r.add(ks::parse_service_spec("A=y")), std::invalid_argument);
}

}  // namespace
