// Service processes as separate programs: the restart limit ends the process, SIGTERM stops it
// within its join limits, and the Windows service commands are refused with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& args) {
        out_ = fs::temp_directory_path() /
               ("kn_svc_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::vector<std::string> store = {KN_TEST_SERVICE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ServiceProcess() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        fs::remove(out_);
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(output());
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit status, or nothing when the process is still running after the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return exit_code_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    static inline int counter_ = 0;
    fs::path out_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(ServiceProcess, ThrowingWorkerIsRebuiltOnEachFailureAndTheProcessEndsAtTheLimit) {
    ServiceProcess p({"throwing"});
    ASSERT_EQ(p.wait_exit(20s), 1);
    auto lines = p.lines();
    const std::string pid = std::to_string(p.pid());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "throwing-proc started: " + pid);
    EXPECT_EQ(count_of(lines, "Worker thrower is not alive, restarting"), 11u);
    auto fatal = std::find(lines.begin(), lines.end(),
                           "St13runtime_error: Too many restarts shutting down process.");
    ASSERT_NE(fatal, lines.end());
    // Nothing is restarted after the limit was reached; the stop line follows.
    EXPECT_EQ(std::count(fatal, lines.end(), "Worker thrower is not alive, restarting"), 0);
    auto stopped = std::find(fatal, lines.end(), "throwing-proc stopped: " + pid);
    EXPECT_NE(stopped, lines.end());
    EXPECT_EQ(lines.back(), "cleanup done");
}

TEST(ServiceProcess, SigtermStopsWorkersCleanly) {
    ServiceProcess p({"steady"});
    ASSERT_TRUE(p.wait_for_output("steady-proc started: ", 5s)) << p.output();
    std::this_thread::sleep_for(100ms);
    auto sent = Clock::now();
    ::kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.wait_exit(5s), 0) << p.output();
    EXPECT_LT(Clock::now() - sent, 2s);
    auto lines = p.lines();
    EXPECT_EQ(count_of(lines, "worker a finished"), 1u);
    EXPECT_EQ(count_of(lines, "worker b finished"), 1u);
    EXPECT_EQ(count_of(lines, "steady-proc stopped: " + std::to_string(p.pid())), 1u);
    EXPECT_EQ(lines.back(), "cleanup done");
    EXPECT_EQ(p.output().find("not alive"), std::string::npos);
}

TEST(ServiceProcess, StuckWorkerDoesNotHoldTheProcessPastItsJoinLimit) {
    ServiceProcess p({"stubborn"});
    ASSERT_TRUE(p.wait_for_output("stubborn-proc started: ", 5s));
    auto sent = Clock::now();
    ::kill(p.pid(), SIGINT);
    ASSERT_EQ(p.wait_exit(10s), 0) << p.output();
    auto took = Clock::now() - sent;
    EXPECT_GE(took, 1900ms);  // the stuck worker got its 2 s
    EXPECT_LT(took, 6s);
    EXPECT_EQ(p.lines().back(), "cleanup done");
}

TEST(ServiceProcess, ServiceLoopEndsGracefullyOnSigterm) {
    ServiceProcess p({"loop"});
    ASSERT_TRUE(p.wait_for_output("alive: pass", 5s)) << p.output();
    ::kill(p.pid(), SIGTERM);
    // The loop sleeps its 5 s between passes, then sees the stop.
    ASSERT_EQ(p.wait_exit(8s), 0) << p.output();
    auto lines = p.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Starting kn-test-loop");
    EXPECT_EQ(lines[1], "alive: start");
    EXPECT_EQ(lines.back(), "Graceful shutdown requested. Exiting kn-test-loop.");
}

TEST(ServiceProcess, WindowsServiceCommandIsRefusedWithAMessage) {
    ServiceProcess p({"install"});
    ASSERT_EQ(p.wait_exit(5s), 2);
    EXPECT_NE(
        p.output().find("'install' is a Windows service command and is not available on Linux"),
        std::string::npos)
        << p.output();
}

}  // namespace
