#pragma once
// Failures of recorder library calls and the three helpers that turn them back into values.
// Safe across threads: everything here is stateless.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kestrane::zqapi_binding {

// A library call returned a result code that its wrapper's policy treats as a failure.
// `err` is the export's signed 32-bit code, unchanged; the message is "zqAPI error <code>".
class Error : public std::runtime_error {
  public:
    explicit Error(int32_t code);
    int32_t err;
};

// The loaded library lacks the export behind a method. Deliberately not an Error, so that
// FSucceeded, TrapExcept and RcExcept let it through to the caller's general handling.
class MissingFunction : public std::runtime_error {
  public:
    explicit MissingFunction(const std::string& exportName);
    std::string exportName;
};

// Calls fn once; true if it returned, false if it raised Error. Any other failure passes through.
template <class F>
bool FSucceeded(F&& fn) {
    try {
        std::invoke(std::forward<F>(fn));
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Calls fn once and returns its result, or `fallback` if it raised Error.
template <class F, class R = std::invoke_result_t<F>>
R TrapExcept(F&& fn, R fallback = R{}) {
    try {
        return std::invoke(std::forward<F>(fn));
    } catch (const Error&) {
        return fallback;
    }
}

// Calls fn once; 0 if it returned, else the code of the Error that it raised.
template <class F>
int32_t RcExcept(F&& fn) {
    try {
        std::invoke(std::forward<F>(fn));
        return 0;
    } catch (const Error& e) {
        return e.err;
    }
}

}  // namespace kestrane::zqapi_binding
