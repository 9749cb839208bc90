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
    std::string failure;
};

namespace {
// The state of the worker whose body runs on this thread.
thread_local WorkerThread::State* current_state = nullptr;
}  // namespace

void note_worker_failure(std::string reason) {
    if (!current_state) return;
    std::lock_guard<std::mutex> lock(current_state->mutex);
    current_state->failure = std::move(reason);
}

std::string WorkerThread::failure() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failure;
}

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
        current_state = state.get();
        std::string failure;
        try {
            body();
        } catch (const std::exception& e) {
            logger->error("Worker {}\n{}: {}", name, typeid(e).name(), e.what());
            failure = std::string(typeid(e).name()) + ": " + e.what();
        } catch (...) {
            logger->error("Worker {}\nunknown exception", name);
            failure = "unknown exception";
        }
        current_state = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!failure.empty()) state->failure = std::move(failure);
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
