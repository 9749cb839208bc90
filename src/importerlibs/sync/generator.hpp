// A lazy sequence made by a coroutine: the body runs only as far as the consumer pulls, so that
// reads and writes the body makes between two yields happen in the consumer's order.
//
// Move-only. A generator is pulled by one thread at a time; an exception thrown by the body
// leaves next() to the consumer and ends the sequence.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace kestrane::importerlibs::sync {

template <class T>
class Generator {
  public:
    struct promise_type {
        std::optional<T> current;
        std::exception_ptr error;
        Generator get_return_object() {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(T value) {
            current = std::move(value);
            return {};
        }
        void return_void() {}
        void unhandled_exception() { error = std::current_exception(); }
    };

    Generator() = default;
    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Generator& operator=(Generator&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() { reset(); }

    // The next value, or nothing once the body has returned. An exception of the body is
    // rethrown here once; the sequence is over afterwards.
    std::optional<T> next() {
        if (!handle_ || handle_.done()) return std::nullopt;
        handle_.promise().current.reset();
        handle_.resume();
        if (handle_.promise().error) {
            auto error = std::exchange(handle_.promise().error, nullptr);
            reset();
            std::rethrow_exception(error);
        }
        if (handle_.done()) return std::nullopt;
        return std::move(handle_.promise().current);
    }

  private:
    explicit Generator(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    std::coroutine_handle<promise_type> handle_{};
};

}  // namespace kestrane::importerlibs::sync
