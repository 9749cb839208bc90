/*
 * Replaces a ZqApi handle with a TracedZqApi that logs its calls, and decides which log they go
 * to. Tracing begins in a shared startup log, with a trace id to tell handles apart. When a server
 * description is read, DescriptionRead stores it and SwitchLogger moves the handle to a log named
 * after the server, or mutes it if no allowlist pattern matches. Descriptions are held in one map
 * for all handles, keyed by handle address and guarded by a mutex; logger and trace id belong to
 * each handle.
 */
#include "zqapi_session/call_tracing.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "traced_zqapi.hpp"
#include "utils/helpers.hpp"
#include "utils/masking.hpp"

namespace kestrane::zqapi {

namespace {

// Handle identity -> the recorder's last known description. An entry goes with its handle, so a
// new handle that happens to get the address of a dead one does not inherit its description.
std::mutex g_descriptions_mu;
std::map<const void*, std::string> g_descriptions;

// Returns a copy, because once the lock is released another thread may change the map.
std::optional<std::string> CachedDescription(const void* handle) {
    std::lock_guard lock(g_descriptions_mu);
    auto it = g_descriptions.find(handle);
    if (it == g_descriptions.end()) return std::nullopt;
    return it->second;
}

// The casts to unsigned char matter: std::isspace is undefined for negative char values, which
// bytes above 127 can be. Text made of spaces only comes out empty.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

utils::Logger TraceFileLogger(const std::string& name) {
    return utils::LOGGER_FACTORY().get_logger(name, "INFO", false, true);
}

}  // namespace

std::vector<std::string> default_zqapi_allowlist() {
    // As a regular expression this asks for a '-' after the end of the text, which nothing can
    // satisfy. With this list alone, the first description that yields a file name mutes the
    // handle.
    return {"$-"};
}

// Example: " Front door #2 " is trimmed, its spaces become '_' and '#' is dropped, giving
// "Front_door_2". Slashes are dropped as well, so the result is always a single path component.
// Different descriptions can end up with the same name, as "a b" and "a_b" do.
std::optional<std::string> description_to_file_name(std::string_view description) {
    std::string out;
    for (char c : Trim(description)) {
        if (c == ' ') c = '_';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')
            out += c;
    }
    // "." and ".." consist of permitted characters but name directories, so they are refused like
    // an empty result.
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

bool is_traced(const zqapi_binding::ZqApi& handle) {
    return dynamic_cast<const tracing::TracedZqApi*>(&handle) != nullptr;
}

void monkey_patch_zqapi_functions(std::unique_ptr<zqapi_binding::ZqApi>& handle,
                                  const std::vector<std::string>& allowlist) {
    utils::Logger startup = TraceFileLogger(std::string(STARTUP_ZQAPI_LOGGER));
    utils::debug(startup, "Validating zqapi instance '{handle}'.",
                 fmt::arg("handle", fmt::ptr(handle.get())));
    // Checked after the first log line, so a rejected null handle still leaves a trace in the
    // startup log.
    if (!handle) throw std::invalid_argument("not a zqapi instance: null");
    utils::debug(startup, "Getting zqapi monkey patch to apply.");
    std::vector<std::pair<std::string, std::regex>> patterns;
    // A pattern that does not compile is logged and skipped while the others still apply. If none
    // compiles, the list is empty and no description is allowed.
    for (const auto& p : allowlist) {
        try {
            patterns.emplace_back(p, std::regex(p));
        } catch (const std::regex_error& e) {
            utils::error(startup, "Allowlist pattern '{pattern}' is no regular expression: {error}",
                         fmt::arg("pattern", p), fmt::arg("error", e.what()));
        }
    }
    utils::debug(
        startup, "The following function(s) will be excluded from being patched: {names}",
        fmt::arg("names",
                 fmt::format("{}", fmt::join(tracing::TracedZqApi::ExcludedNames(), ", "))));
    // The old handle is destroyed before its replacement is built, and nothing is carried over
    // from it. Anything set on a handle, such as a callback, therefore has to be set after this
    // function.
    handle.reset();
    auto traced = std::make_unique<tracing::TracedZqApi>(std::move(patterns));
    // Same form as in CallText, so the patch messages can be matched to the calls of this handle.
    std::string id = fmt::format("ZqApi(id={:#x})", reinterpret_cast<std::uintptr_t>(traced.get()));
    utils::info(startup, "Applying zqapi monkey patches to instance '{handle}'.",
                fmt::arg("handle", id));
    utils::debug(
        startup, "The following functions(s) have been patched on instance '{handle}': {names}",
        fmt::arg("handle", id),
        fmt::arg("names",
                 fmt::format("{}", fmt::join(tracing::TracedZqApi::PatchedNames(), ", "))));
    handle = std::move(traced);
}

namespace tracing {

std::string ArgText(const Text& t) {
    return t.IsNull() ? "None" : std::string(t.View());
}
std::string ArgText(const char* s) {
    return s ? std::string(s) : "None";
}
std::string ArgText(std::string_view s) {
    return std::string(s);
}
std::string ArgText(const zqapi::Record& r) {
    return r.Text();
}
std::string ArgText(const zqapi::Record* r) {
    return r ? r->Text() : "None";
}
std::string ArgText(zqapi::Record* r) {
    return ArgText(static_cast<const zqapi::Record*>(r));
}
// Logs the size only, never the content. A null pointer gives "None", whereas an empty buffer with
// a real pointer gives "<0 bytes>".
std::string ArgText(Bytes b) {
    if (!b.data()) return "None";
    return fmt::format("<{} bytes>", b.size());
}
std::string ArgText(const std::vector<zqapi::Record>& records) {
    std::string out = "[";
    for (size_t i = 0; i < records.size(); ++i) {
        if (i) out += ", ";
        out += records[i].Text();
    }
    return out + "]";
}

// logger_ starts as a copy of startup_, which must be declared before it; SwitchLogger compares
// the two to recognise the first switch.
TracedZqApi::TracedZqApi(std::vector<std::pair<std::string, std::regex>> allowlist)
    : allowlist_(std::move(allowlist)),
      startup_(TraceFileLogger(std::string(STARTUP_ZQAPI_LOGGER))),
      logger_(startup_),
      trace_id_(utils::generate_slug()) {}

// Runs before the memory is freed, so the entry is gone before another handle can get this
// address.
TracedZqApi::~TracedZqApi() {
    std::lock_guard lock(g_descriptions_mu);
    g_descriptions.erase(this);
}

void TracedZqApi::SetCallback(CallbackFn fn) {
    // A function has no useful text, so a placeholder is logged. fn is moved into the call, so the
    // action may run only once.
    Trace("SetCallback", {"<function>"}, [&]() { ZqApi::SetCallback(std::move(fn)); });
}

// Builds "<trace id> <description> Name(ZqApi(id=0x10), arg1, arg2)", leaving out the id and
// description when there are none. Passwords are removed from the finished text, so the
// description and every argument pass through the masking.
std::string TracedZqApi::CallText(std::string_view name, const std::vector<std::string>& args) {
    std::string text;
    if (trace_id_) text += *trace_id_ + " ";
    if (auto d = Description(); d && !d->empty()) text += *d + " ";
    text += name;
    text += fmt::format("(ZqApi(id={:#x})", reinterpret_cast<std::uintptr_t>(this));
    for (const auto& a : args) text += ", " + a;
    text += ")";
    return utils::remove_passwords_from_call_signature(text);
}

void TracedZqApi::LogFailure(const utils::Logger& lg, const std::string& text) {
    // current_exception() is only set while an exception is being handled, so this must be called
    // from inside a catch block.
    std::string trace = utils::describe_exception(std::current_exception());
    utils::error(lg, "{call}\n{trace}", fmt::arg("call", text), fmt::arg("trace", trace));
}

// Does not store what it reads; only DescriptionRead fills the map, and until then each call here
// asks the server again. A failed read is logged and gives no description, so it cannot break the
// call being traced.
std::optional<std::string> TracedZqApi::Description() {
    if (auto cached = CachedDescription(this)) return cached;
    try {
        // The untraced read: the tracer's own description reads never reach the log.
        return Trim(ZqApi::GetServerDescription());
    } catch (...) {
        utils::error(logger_, "Reading the server description for the trace failed: {error}",
                     fmt::arg("error", utils::describe_exception(std::current_exception())));
        return std::nullopt;
    }
}

void TracedZqApi::DescriptionRead(const std::string& description) {
    std::string d = Trim(description);
    // An empty description is ignored, so the last known one and the current log stay in force.
    if (d.empty()) return;
    {
        // The lock ends with this block, so other handles need not wait while SwitchLogger opens a
        // log and writes to it.
        std::lock_guard lock(g_descriptions_mu);
        auto it = g_descriptions.find(this);
        if (it != g_descriptions.end() && it->second == d) return;
        g_descriptions[this] = d;
    }
    SwitchLogger(d);
}

void TracedZqApi::SwitchLogger(const std::string& description) {
    auto safe = description_to_file_name(description);
    if (!safe) {
        utils::warning(logger_,
                       "Server description has changed to '{description}' but failed to be "
                       "converted to a file name. Logs will continue to be written to this file.",
                       fmt::arg("description", description));
        return;
    }
    std::string process = "zqapi-" + *safe;
    bool allowed = false;
    for (const auto& [text, re] : allowlist_) {
        // The pattern must match from the first character but need not reach the end: "Lab" admits
        // "Lab 2" but not "My Lab". It is tested against the description itself, not the file name
        // made from it.
        if (std::regex_search(description, re, std::regex_constants::match_continuous)) {
            allowed = true;
            break;
        }
    }
    if (!allowed) {
        std::string prefix = trace_id_ ? *trace_id_ + " " : "";
        // Has to be written before logger_ is replaced below, or the notice of the muting would
        // itself be muted.
        utils::info(logger_,
                    "{prefix}Server description '{description}' was not found in allowlist. "
                    "Logging has been muted.",
                    fmt::arg("prefix", prefix), fmt::arg("description", description));
        trace_id_.reset();
        logger_ = utils::make_null_logger();
        return;
    }
    utils::Logger next = TraceFileLogger(process);
    // On the first switch the new log names the startup log and the trace id, so the earlier lines
    // can be found. After that the log itself identifies the server and the id is dropped.
    if (logger_ == startup_) {
        utils::info(next,
                    "Startup logs written to 'logfile-{startup}' using trace id '{trace_id}'.",
                    fmt::arg("startup", STARTUP_ZQAPI_LOGGER),
                    fmt::arg("trace_id", trace_id_.value_or("")));
        trace_id_.reset();
    } else {
        // The same transit id goes to the old and the new log, which lets a reader follow the
        // handle from one to the other.
        std::string transit = utils::generate_slug();
        for (const auto& lg : {logger_, next})
            utils::info(
                lg, "Server description has changed to '{description}'. Transit id '{transit}'.",
                fmt::arg("description", description), fmt::arg("transit", transit));
    }
    logger_ = next;
}

}  // namespace tracing

}  // namespace kestrane::zqapi
