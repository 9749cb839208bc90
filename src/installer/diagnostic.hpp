// The installer's diagnostic run: a debug logger on the console and "logfile-diagnostic", and
// the run of the e-mail server and directory server diagnostics into it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace kestrane::installer {

inline constexpr const char* DIAGNOSTIC_BANNER =
    "========================= KTR DIAGNOSTICS =========================";

// The "diagnostic" logger at debug level, writing to the console (when `console`) and to the
// rotating file "logfile-diagnostic" in `folder` (when `file`; 1000000 bytes, 2 old files).
// Lines: "[%d/%b/%Y %H:%M:%S] level [name:line] message". Every logger that exists already is
// switched off; the data layer's statements (their text, never the bound values), the web
// layer ("web") and the directory login ("ldap") log to the same outputs at debug.
utils::Logger build_diagnostic_logger(bool console, bool file,
                                      const std::filesystem::path& folder = ".");

// One diagnostic: its name in the error line ("error running <name> diagnostic") and the step.
struct DiagnosticStep {
    std::string name;
    std::function<void(const utils::Logger&)> run;
};

// Logs the banner, runs each step after a blank debug line (an error is logged through
// LogException and the next step runs), then logs "completed diagnostics in <s> seconds".
void diagnose_all(const utils::Logger& logger, const std::vector<DiagnosticStep>& steps);

}  // namespace kestrane::installer
