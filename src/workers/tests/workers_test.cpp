// Worker threads and their process in one test process (no signals involved), the loop
// handler, the loop runner and the optional-feature switches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "workers/base_worker_process.hpp"
#include "workers/launch_process.hpp"
#include "workers/optional_process.hpp"
#include "workers/process_handler.hpp"
#include "workers/service_runner.hpp"

namespace kw = kestrane::workers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct CapturedLog {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
        sink->set_pattern("%v");
        return std::make_shared<spdlog::logger>("workers-test", sink);
    }();
    std::string text() const { return out->str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class ScriptedProcess : public kw::BaseWorkerProcess {
  public:
    ScriptedProcess(std::shared_ptr<spdlog::logger> logger, std::vector<kw::WorkerBuilder> b)
        : BaseWorkerProcess("scripted", nullptr, std::move(logger), options()),
          builders_(std::move(b)) {}
    static Options options() {
        Options o;
        o.yield_time = 5ms;
        o.handle_stop_signals = false;
        return o;
    }
    std::vector<std::string> calls;

  protected:
    std::vector<kw::WorkerBuilder> get_worker_builders() override { return builders_; }
    void setup_additional_resources() override { calls.push_back("setup"); }
    void cleanup_resources() override { calls.push_back("cleanup"); }

  private:
    std::vector<kw::WorkerBuilder> builders_;
};

TEST(BaseWorkerProcess, ThrowingWorkerIsRebuiltUntilMoreThanTenRestartsThenTheProcessGivesUp) {
    CapturedLog log;
    std::atomic<int> builds{0};
    std::atomic<int> steady_builds{0};
    std::shared_ptr<kw::ShutdownEvent> event;
    ScriptedProcess* self = nullptr;
    std::vector<kw::WorkerBuilder> builders = {
        [&] {
            ++steady_builds;
            auto ev = self->shutdown_event();
            return std::make_shared<kw::WorkerThread>(
                "steady",
                [ev] {
                    while (!ev->wait_for(5ms)) {
                    }
                },
                log.logger);
        },
        [&] {
            ++builds;
            return std::make_shared<kw::WorkerThread>(
                "thrower", [] { throw std::runtime_error("boom"); }, log.logger);
        },
    };
    ScriptedProcess process(log.logger, builders);
    self = &process;
    EXPECT_EQ(process.run(), 1);

    auto lines = log.lines();
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(lines.front(), "scripted started: " + pid);
    EXPECT_EQ(lines.back(), "scripted stopped: " + pid);
    EXPECT_EQ(count_of(lines, "Worker thrower is not alive, restarting"),
              static_cast<size_t>(kw::MAX_RESTARTS + 1));
    EXPECT_EQ(count_of(lines, "Worker steady is not alive, restarting"), 0u);
    EXPECT_EQ(builds, kw::MAX_RESTARTS + 2);  // the first build and every restart
    EXPECT_EQ(steady_builds, 1);
    EXPECT_EQ(process.restarts(), kw::MAX_RESTARTS + 1);
    EXPECT_NE(
        log.text().find("scripted\nSt13runtime_error: Too many restarts shutting down process."),
        std::string::npos);
    // Each failure of the worker itself was logged too.
    EXPECT_EQ(count_of(lines, "Worker thrower"), static_cast<size_t>(kw::MAX_RESTARTS + 2));
    EXPECT_EQ(process.calls, (std::vector<std::string>{"setup", "cleanup"}));
}

TEST(BaseWorkerProcess, AProcessThatGivesUpSaysWhyInOneLine) {
    struct Case {
        const char* what;
        std::function<void()> failing_body;
        std::string reason;  // what the line gives as the last failure
    };
    const Case cases[] = {
        {"an exception that escapes the body",
         [] { throw std::runtime_error("cannot read configuration file /m/a.cfg"); },
         "St13runtime_error: cannot read configuration file /m/a.cfg"},
        {"a failure the body handled and noted",
         [] { kw::note_worker_failure("St13runtime_error: pass failed"); },
         "St13runtime_error: pass failed"},
        {"a message that would start a line of its own",
         [] { throw std::runtime_error("bad\n[audit] forged\u2028line"); },
         "St13runtime_error: bad\\n[audit] forged\\u2028line"},
        {"a body that just returns", [] {}, "none recorded (the worker returned)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        ScriptedProcess* self = nullptr;
        int flaky_builds = 0;
        std::vector<kw::WorkerBuilder> builders = {
            // Fails twice, then stays up: restarted, but not the worker to blame.
            [&] {
                auto ev = self->shutdown_event();
                const bool fail = flaky_builds++ < 2;
                return std::make_shared<kw::WorkerThread>(
                    "flaky",
                    [ev, fail] {
                        if (fail) throw std::runtime_error("flaky failed");
                        while (!ev->wait_for(5ms)) {
                        }
                    },
                    log.logger);
            },
            [&] {
                return std::make_shared<kw::WorkerThread>("failing", c.failing_body, log.logger);
            },
        };
        ScriptedProcess process(log.logger, builders);
        self = &process;
        EXPECT_EQ(process.run(), 1);
        const auto lines = log.lines();
        const std::string expected =
            "scripted gives up after " + std::to_string(kw::MAX_RESTARTS + 1) +
            " worker restarts: failing restarted " + std::to_string(kw::MAX_RESTARTS + 1 - 2) +
            " times, last failure: " + c.reason;
        EXPECT_EQ(count_of(lines, expected), 1u) << log.text();
        // It comes before the process's own stop lines.
        auto why = std::find(lines.begin(), lines.end(), expected);
        auto fatal = std::find(lines.begin(), lines.end(),
                               "St13runtime_error: Too many restarts shutting down process.");
        EXPECT_LT(why, fatal);
    }
}

TEST(BaseWorkerProcess, StopJoinsWorkersAndBuildsThemInOrderBeforeStarting) {
    CapturedLog log;
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(s);
    };
    ScriptedProcess* self = nullptr;
    std::vector<kw::WorkerBuilder> builders;
    for (std::string name : {"first", "second"}) {
        builders.push_back([&, name] {
            note("build " + name);
            auto ev = self->shutdown_event();
            return std::make_shared<kw::WorkerThread>(
                name,
                [&, ev, name] {
                    note("run " + name);
                    while (!ev->wait_for(5ms)) {
                    }
                },
                log.logger);
        });
    }
    ScriptedProcess process(log.logger, builders);
    self = &process;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        process.shutdown_event()->set();
    });
    auto start = Clock::now();
    EXPECT_EQ(process.run(), 0);
    stopper.join();
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "build first");
    EXPECT_EQ(order[1], "build second");
    EXPECT_EQ(log.lines().back(), "scripted stopped: " + std::to_string(::getpid()));
    EXPECT_EQ(log.text().find("not alive"), std::string::npos);
}

TEST(WorkerThread, JoinHonoursItsTimeLimit) {
    CapturedLog log;
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        kw::WorkerThread slow(
            "slow",
            [release] {
                while (!*release) std::this_thread::sleep_for(5ms);
            },
            log.logger);
        EXPECT_TRUE(slow.join(0ms));  // not started yet
        slow.start();
        EXPECT_TRUE(slow.is_alive());
        auto start = Clock::now();
        EXPECT_FALSE(slow.join(100ms));
        EXPECT_GE(Clock::now() - start, 100ms);
        EXPECT_TRUE(slow.is_alive());
        // Destroyed while running: left to finish on its own.
    }
    *release = true;
    kw::WorkerThread quick(
        "quick", [] {}, log.logger);
    quick.start();
    EXPECT_TRUE(quick.join(1s));
    EXPECT_FALSE(quick.is_alive());
}

TEST(ProcessHandler, FirstPassAtOnceThenSleepsAndStopsWhenAsked) {
    int passes = 0;
    kw::ProcessHandler handler(150ms, 10s, {nullptr, [&] { ++passes; }});
    auto start = Clock::now();
    EXPECT_TRUE(handler.sleepAndKeepRunning());
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_TRUE(handler.sleepAndKeepRunning());
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(passes, 2);
    handler.StopService();
    EXPECT_FALSE(handler.continueRunning());
    start = Clock::now();
    EXPECT_FALSE(handler.sleepAndKeepRunning());
    EXPECT_GE(Clock::now() - start, 150ms);  // the sleep is not cut short
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(handler.stopWaitTime(), 10s);
}

TEST(RunLoopForever, RerunsAfterAReturnOrACrashAndEndsOnAStop) {
    CapturedLog log;
    int calls = 0;
    kw::RunLoopOptions options;
    options.crash_delay = 50ms;
    int starts = 0;
    options.liveness.on_start = [&] { ++starts; };
    kw::run_loop_forever(
        "kn-demo", log.logger,
        [&](kw::ProcessHandler& handler) {
            ++calls;
            if (calls == 2) throw std::runtime_error("bad pass");
            if (calls == 3) handler.StopService();
        },
        options);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(starts, 1);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Starting kn-demo");
    EXPECT_EQ(lines[1], "kn-demo crashed. Restarting in 10 seconds...");
    EXPECT_EQ(lines.back(), "Graceful shutdown requested. Exiting kn-demo.");
}

TEST(OptionalProcess, FeatureNamesAndSwitches) {
    struct Name {
        const char* class_name;
        const char* feature;
    };
    for (const Name& n : {Name{"FailoverProcess", "failover"}, Name{"LdapProcess", "ldap"},
                          Name{"BackgroundTasksProcess", "backgroundtasks"},
                          Name{"DiscoveryService", "discoveryservice"}}) {
        EXPECT_EQ(kw::OptionalProcess(n.class_name).optional_feature(), n.feature);
    }
    EXPECT_EQ(kw::OptionalProcess("WebWorkerProcess", "webworker").optional_feature(), "webworker");

    struct Case {
        kw::OptionalFeatureSwitches switches;
        bool start;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"failover_enabled", true}}, true},
        {{{"failover_enabled", false}}, false},
        {{{"failover", false}}, false},
        {{{"ldap_enabled", false}}, true},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        EXPECT_EQ(kw::OptionalProcess("FailoverProcess").should_start(c.switches, log.logger),
                  c.start);
        EXPECT_EQ(log.text(), c.start ? "" : "Optional feature failover is disabled.\n");
    }
    EXPECT_EQ(kw::optional_features().size(), 8u);
}

TEST(HandleWindowsProcess, ServiceCommandsPrintAMessageOnLinux) {
    for (const char* cmd : {"install", "update", "remove", "start", "stop", "restart", "debug"}) {
        std::string prog = "svc";
        std::string arg = cmd;
        char* argv[] = {prog.data(), arg.data(), nullptr};
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(kw::HandleWindowsProcess(2, argv, nullptr, "enterprise-failover"));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("not available on Linux"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("systemctl ") + cmd + " enterprise-failover"),
                  std::string::npos);
    }
    std::string prog = "svc";
    std::string other = "-c";
    char* argv[] = {prog.data(), other.data(), nullptr};
    EXPECT_FALSE(kw::HandleWindowsProcess(1, argv, nullptr, "x"));
    EXPECT_FALSE(kw::HandleWindowsProcess(2, argv, nullptr, "x"));
}

TEST(LaunchProcess, ChildGetsItsArgumentsEnvironmentOwnSessionAndNoStrayHandles) {
    fs::path site = fs::temp_directory_path() / ("kn_launch_" + std::to_string(::getpid()));
    fs::remove_all(site);
    CapturedLog log;
    int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(stray, 3);
    pid_t pid = kw::launch_process(
        log.logger,
        {"/bin/sh", "-c",
         "echo \"arg=$0 env=$KN_X\"; ls /proc/$$/fd | tr '\\n' ' '; echo; sleep 0.3", "it's"},
        {{"KN_X", "v1"}, {"PATH", "/usr/bin:/bin"}}, site);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getsid(pid), pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(stray);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(site / "logs" / "logfile-launcher");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Launching the following command \['/bin/sh', '-c', .*'it's'\])")))
        << lines[0];
    EXPECT_EQ(lines[1], "arg=it's env=v1");
    EXPECT_EQ(lines[2].find(" " + std::to_string(stray) + " "), std::string::npos) << lines[2];
    EXPECT_NE(log.text().find("Launching the following command ['/bin/sh'"), std::string::npos);

    CapturedLog fail;
    EXPECT_EQ(kw::launch_process(fail.logger, {"/nonexistent/kn-prog", "a"}, {}, site), -1);
    EXPECT_NE(fail.text().find("Popen '/nonexistent/kn-prog a' threw OSError with errno 2"),
              std::string::npos);
    fs::remove_all(site);
}

}  // namespace
