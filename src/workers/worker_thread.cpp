#include "workers/worker_thread.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <typeinfo>
#include <utility>

namespace kestrane::workers {

struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool finished = false;
};

WorkerThread::WorkerThread(std::string name, std::function<void()> body,
                           std::shared_ptr<spdlog::logger> logger)
    : name_(std::move(name)),
      body_(std::move(body)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
    if (!thread_.joinable()) return;
    if (!join(std::chrono::milliseconds(0))) {
        thread_.detach();  // the thread holds its own references to what it uses
    }
}

void WorkerThread::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
    }
    thread_ = std::thread([state = state_, body = body_, logger = logger_, name = name_] {
        try {
            body();
        } catch (const std::exception& e) {
            logger->error("Worker {}\n{}: {}", name, typeid(e).name(), e.what());
        } catch (...) {
            logger->error("Worker {}\nunknown exception", name);
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
        }
        state->cv.notify_all();
    });
}

bool WorkerThread::is_alive() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started && !state_->finished;
}

bool WorkerThread::join(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->started) return true;
    bool done = state_->cv.wait_for(lock, timeout, [this] { return state_->finished; });
    lock.unlock();
    if (done && thread_.joinable()) thread_.join();
    return done;
}

}  // namespace kestrane::workers
