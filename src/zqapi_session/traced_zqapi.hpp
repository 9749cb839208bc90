// The traced handle behind monkey_patch_zqapi_functions (internal to the session library).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/logging.hpp"
#include "zqapi.hpp"

namespace kestrane::zqapi::tracing {

using namespace kestrane::zqapi_binding;  // NOLINT: the generated overrides name its types
// The binding's own meaning of names that the records module uses too.
using zqapi_binding::Bytes;
using zqapi_binding::Mem;
using zqapi_binding::Text;

// Text forms of the arguments of a traced call.
std::string ArgText(const Text& t);
std::string ArgText(const char* s);
std::string ArgText(std::string_view s);
std::string ArgText(const zqapi::Record& r);
std::string ArgText(const zqapi::Record* r);
std::string ArgText(zqapi::Record* r);
std::string ArgText(Bytes b);
std::string ArgText(const std::vector<zqapi::Record>& records);

template <class T>
std::string ArgText(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_enum_v<T>) {
        return fmt::format("{}", static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format(
            "{}",
            static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return fmt::format("{}", v);
    } else if constexpr (std::is_pointer_v<T>) {
        if (!v) return "None";
        return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(v));
    } else {
        return "<value>";
    }
}

template <class T>
std::string ArgText(std::span<T> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += ArgText(values[i]);
    }
    return out + "]";
}

// The result is written after " = " when it is a number or a text.
template <class R>
std::optional<std::string> ResultText(const R& r) {
    if constexpr (std::is_integral_v<R> || std::is_enum_v<R>) {
        return ArgText(r);
    } else if constexpr (std::is_same_v<R, std::string>) {
        return r;
    } else if constexpr (std::is_same_v<R, std::optional<std::string>>) {
        if (r) return *r;
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

class TracedZqApi : public ZqApi {
  public:
    TracedZqApi(std::vector<std::pair<std::string, std::regex>> allowlist);
    ~TracedZqApi() override;

    // Names of the methods traced, and of those left alone (the static methods, hev, IsWriting).
    static const std::vector<std::string>& PatchedNames();
    static const std::vector<std::string>& ExcludedNames();

    // The logger the next traced call writes to.
    const utils::Logger& TraceLogger() const { return logger_; }

    void SetCallback(CallbackFn fn) override;
#include "traced_methods_decl.inc"

  private:
    // Runs `call`, logging the call text (and its result) on the current logger; a failure is
    // logged at error level and raised again unchanged.
    template <class F>
    auto Trace(std::string_view name, std::vector<std::string> args, F&& call) -> decltype(call()) {
        using R = decltype(call());
        utils::Logger lg = logger_;
        std::string text = CallText(name, args);
        if constexpr (std::is_void_v<R>) {
            try {
                call();
            } catch (...) {
                LogFailure(lg, text);
                throw;
            }
            utils::info(lg, "{call}", fmt::arg("call", text));
        } else {
            R result = [&]() -> R {
                try {
                    return call();
                } catch (...) {
                    LogFailure(lg, text);
                    throw;
                }
            }();
            if (auto shown = ResultText(result))
                utils::info(lg, "{call} = {result}", fmt::arg("call", text),
                            fmt::arg("result", *shown));
            else
                utils::info(lg, "{call}", fmt::arg("call", text));
            if constexpr (std::is_same_v<R, std::string>) {
                if (name == "GetServerDescription") DescriptionRead(result);
            }
            return result;
        }
    }

    std::string CallText(std::string_view name, const std::vector<std::string>& args);
    static void LogFailure(const utils::Logger& lg, const std::string& text);
    // The cached description of this handle, or one read now (not cached).
    std::optional<std::string> Description();
    void DescriptionRead(const std::string& description);
    void SwitchLogger(const std::string& description);

    std::vector<std::pair<std::string, std::regex>> allowlist_;
    utils::Logger startup_;
    utils::Logger logger_;
    std::optional<std::string> trace_id_;
};

}  // namespace kestrane::zqapi::tracing
