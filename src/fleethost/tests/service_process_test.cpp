// The fleet service process: its threads built from the record, the host's task runner, and a
// stop through the record's event.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fleethost/names.hpp"
#include "fleethost/service_process.hpp"
#include "fleethost/service_thread.hpp"

namespace kestrane::fleethost {
namespace {

using namespace std::chrono_literals;

class RecordingTask : public HostTask {
  public:
    RecordingTask(std::string name, bool fails, std::vector<std::string>& log, std::mutex& m)
        : name_(std::move(name)), fails_(fails), log_(log), m_(m) {}
    void start() override {
        std::lock_guard<std::mutex> lock(m_);
        log_.push_back(name_);
        if (fails_) throw std::runtime_error(name_ + " failed");
    }
    std::string str() const override { return name_; }

  private:
    std::string name_;
    bool fails_;
    std::vector<std::string>& log_;
    std::mutex& m_;
};

// A thread that counts its passes and fails on its first pass of its first life.
class CountingThread : public ServiceThread {
  public:
    CountingThread(const ServiceRecord& record, std::atomic<int>& passes, std::atomic<int>& lives)
        : ServiceThread("CountingThread", record), passes_(passes), life_(lives++) {}
    static ThreadFactory factory(std::atomic<int>& passes, std::atomic<int>& lives) {
        return [&passes, &lives](const ServiceRecord& record) {
            return as_worker(std::make_shared<CountingThread>(record, passes, lives));
        };
    }

  protected:
    void run_pass() override {
        if (life_ == 0) throw std::runtime_error("first life ends");
        ++passes_;
    }

  private:
    std::atomic<int>& passes_;
    int life_;
};

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

TEST(FleetServiceProcess, RunsQueuedTasksInOrderPastAFailureAndReplacesAFailedThread) {
    ServiceRecord record;
    record.yield_time = 10ms;
    std::vector<std::string> ran;
    std::mutex m;
    for (auto [name, fails] : {std::pair{"first", false}, {"broken", true}, {"third", false}})
        record.start_info.task_queue->put(std::make_shared<RecordingTask>(name, fails, ran, m));
    std::atomic<int> passes{0}, lives{0};
    auto options = FleetServiceProcess::default_options();
    options.restart_delay = 100ms;
    options.yield_time = 20ms;
    options.handle_stop_signals = false;
    FleetServiceProcess process("TestProcess", record, {CountingThread::factory(passes, lives)},
                                options);
    int rc = -1;
    std::thread host([&] { rc = process.run(); });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size() == 3;
    }));
    EXPECT_TRUE(eventually([&] { return passes > 0; })) << "the failed thread was not replaced";
    EXPECT_EQ(lives, 2);
    record.shutting_down_event->set();
    host.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken", "third"}));
}

TEST(FleetServiceNames, EnvironmentOverridesTheTwoConfigurableSiteNames) {
    // Read once at first use, so the override must come before anything asks.
    ::setenv("_KN_CONNECTIVITY_SERVICE_DOMAIN", "otherConnectivity", 1);
    ::unsetenv("_KN_STREAMING_SERVICE_DOMAIN");
    EXPECT_EQ(CONNECTIVITY_SERVICE_DOMAIN(), "otherConnectivity");
    EXPECT_EQ(STREAMING_SERVICE_DOMAIN(), "knStreamingService");
}

}  // namespace
}  // namespace kestrane::fleethost
