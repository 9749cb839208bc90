// A real failover process as a child: its restarts of a failing worker and its stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's management period: short, so that its passes and not the clock set the pace.
constexpr std::chrono::milliseconds kPass = 250ms;

class FailoverChild : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kn_failover_proc_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        out_ = dir_ / "out.txt";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    void start(const std::string& mode) {
        std::vector<std::string> args = {KN_FAILOVER_TEST_PROCESS, (dir_ / "db.sqlite3").string(),
                                         mode, std::to_string(kPass.count())};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool wait_for_text(const std::string& text, std::chrono::seconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Waits for the child to end; its exit status, or -1 when it did not end in time.
    int wait_exit(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Epoch milliseconds of the lines that contain `text`.
    std::vector<long> times_of(const std::string& text) const {
        std::vector<long> out;
        std::istringstream lines(output());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) out.push_back(std::stol(line));
        return out;
    }

    fs::path dir_, out_;
    pid_t pid_ = -1;
};

TEST_F(FailoverChild, WorkerFailingEveryPassIsRebuiltUntilTheRestartLimitEndsTheProcess) {
    ASSERT_NO_FATAL_FAILURE(start("raising"));
    ASSERT_TRUE(wait_for_text("Too many restarts shutting down process.", 120s)) << output();
    EXPECT_EQ(wait_exit(20s), 1) << output();
    const auto restarts = times_of("Worker RaisingWorker is not alive, restarting");
    EXPECT_EQ(restarts.size(), 11u) << output();
    // One rebuild per management pass: a pass never ends before its period is over.
    for (std::size_t i = 1; i < restarts.size(); ++i)
        EXPECT_GE(restarts[i] - restarts[i - 1], kPass.count() * 4 / 5) << output();
    const std::string out = output();
    EXPECT_NE(out.find("FailoverProcess started: "), std::string::npos);
    EXPECT_NE(out.find("knFailoverServiceDomain domain registered at tcp://127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(out.find("RaisingWorker exiting"), std::string::npos);
    EXPECT_NE(out.find("FailoverProcess stopped: "), std::string::npos);
    EXPECT_NE(out.find("FailoverServiceListener exited"), std::string::npos);
    // Before it ends, one line says why: the worker that kept failing and its last failure.
    EXPECT_EQ(times_of("FailoverProcess gives up after 11 worker restarts: RaisingWorker "
                       "restarted 11 times, last failure: St13runtime_error: pass failed")
                  .size(),
              1u)
        << output();
    // The listener never died, so it was never rebuilt.
    EXPECT_EQ(out.find("Worker FailoverServiceListener is not alive"), std::string::npos);
}

TEST_F(FailoverChild, SigtermStopsTheProcessAndItsListener) {
    ASSERT_NO_FATAL_FAILURE(start("steady"));
    ASSERT_TRUE(wait_for_text("FailoverServiceListener started on port", 30s)) << output();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    // The listener notices within one poll, the process within one management pass.
    EXPECT_EQ(wait_exit(15s), 0) << output();
    EXPECT_NE(output().find("FailoverServiceListener exited"), std::string::npos) << output();
    EXPECT_NE(output().find("FailoverProcess stopped: "), std::string::npos);
}

}  // namespace
