// One thread that carries out blocking calls (database reads and writes, requests to other
// processes) one at a time, in the order they were handed over, so that the caller's own loop
// never waits on them unless it asks for their result.
//
// Thread safety: `call` may be used from any thread. Destruction finishes every call already
// handed over, then joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kestrane::inspection {

class BlockingCallWorker {
  public:
    BlockingCallWorker();
    ~BlockingCallWorker();
    BlockingCallWorker(const BlockingCallWorker&) = delete;
    BlockingCallWorker& operator=(const BlockingCallWorker&) = delete;

    // Queues `fn`; the future gives its result, or the exception it threw, once it has run.
    template <class F>
    auto call(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        push([task] { (*task)(); });
        return result;
    }

  private:
    void push(std::function<void()> job);
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrane::inspection
