// Call tracing of recorder-library handles: every call made on a traced handle is written, with
// its arguments (secrets masked) and its result, to a log. A handle logs to the start-up log
// "startup-zqapi-loggers" until the program first reads the recorder's description; from then
// on it logs to "zqapi-<description as a file name>" when a pattern of the allowlist matches the
// description from its start, or nowhere.
//
// Masked as "****": both arguments of Login, every argument whose name says it carries a
// password or a token (SecondReviewerAuthenticate, LoginOAuth, OAuthRefresh, StartFailbackAgent,
// BeginFailback among them), the new password of SetPassword, the record of
// SetSecureUserPassword and the settings blobs of ImportServerSettings and SetFailoverStateEx.
// Records are written in their text form, which hides password members; other byte buffers are
// written as their length only. The whole line then passes through the call-signature password
// masking.
//
// Thread safety: a traced handle is used like any handle (one thread at a time); the
// process-wide description cache is locked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqapi.hpp"

namespace kestrane::zqapi {

// The logger of every handle until its first description read.
inline constexpr std::string_view STARTUP_ZQAPI_LOGGER = "startup-zqapi-loggers";
// The allowlist when the logging settings give none: one pattern that matches nothing.
std::vector<std::string> default_zqapi_allowlist();

// Puts a traced handle in the place of `handle`. A C++ object cannot have its methods replaced
// once made, so the tracer is a handle of its own kind: the fresh handle given is released and
// a traced one, made the same way, takes its place. Call it right after making the handle,
// before anything (a callback, a connection) is set on it. Throws std::invalid_argument for a
// null handle and what ZqApi's constructor throws. Patterns of `allowlist` that are no valid
// regular expression are logged and left out.
void monkey_patch_zqapi_functions(std::unique_ptr<zqapi_binding::ZqApi>& handle,
                                  const std::vector<std::string>& allowlist);

// True when `handle` is a traced handle.
bool is_traced(const zqapi_binding::ZqApi& handle);

// The description as a file-name-safe text: surrounding blanks trimmed, blanks turned into
// underscores, everything but letters, digits, "_", "-" and "." dropped. Empty when nothing
// usable remains (also for "." and "..").
std::optional<std::string> description_to_file_name(std::string_view description);

}  // namespace kestrane::zqapi
