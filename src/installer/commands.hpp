// The installer's command table and dispatcher. Each run executes one command, named by the
// first argument, with up to three positional parameters (a missing one reads "1"), and exits
// with the command's integer result:
//   not elevated (and not a development run)  prints the elevation message, exit 1
//   no command                                 exit -100
//   unknown command                            "Unknown function: <name>", exit -101
//   the command raised                         "Failure during execution of command: <name>"
//                                              and the error's trace, exit -101
// On Linux the caller sees the low 8 bits of the status (-1 as 255, -101 as 155).
//
// Modules add their commands at start-up with register_command, before dispatch runs.
// The registry is safe to use from several threads; commands run on the dispatching thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace kestrane::installer {

inline constexpr int EXIT_NOT_ELEVATED = 1;
inline constexpr int EXIT_NO_COMMAND = -100;
inline constexpr int EXIT_FAILURE_OR_UNKNOWN = -101;

// What a command receives (the fields of one run).
struct InstallerUtils {
    std::string parameter = "1";
    std::string second_parameter = "1";
    std::string third_parameter = "1";
    bool log_to_console = false;         // a development run
    std::vector<std::string> arguments;  // the whole command line after the program name
    std::ostream* out = nullptr;         // standard output of the run

    // The "installer" process logger (file, error file; console in a development run).
    utils::Logger logger() const;
};

// A command's result: its exit status, or nothing for 0.
using CommandHandler = std::function<std::optional<int>(InstallerUtils&)>;

struct CommandOptions {
    // Prepare the process environment (configuration file, data layer) before the command.
    bool needs_environment = true;
};

// Adds a command. Raises std::logic_error when the name is already taken or empty.
void register_command(const std::string& name, CommandHandler handler, CommandOptions options = {});
bool has_command(const std::string& name);
std::vector<std::string> command_names();
// Forgets every command (tests only).
void clear_commands_for_tests();

// Registers encrypt, decrypt, testconnection, testport and getfreeport (when "encrypt" is not
// registered yet; otherwise does nothing).
void register_builtin_commands();

// Opens a connection to the configured database `alias` ("default", "legacy") on a thread of
// its own, printing "Testing '<alias>' connection..." and then "Connected!", the error (without
// the password) or "Connection timed out" after `timeout_s` seconds. Returns 1 when connected,
// else 0. Needs the prepared environment.
int TestConnection(const std::string& alias, int timeout_s, std::ostream& out,
                   const utils::Logger& log);

// Effective user id 0.
bool is_elevated();

// Runs the command line `args` (without the program name). Writes the dispatcher's texts and
// the commands' output to `out`; returns the exit status.
int dispatch(const std::vector<std::string>& args, std::ostream& out, bool development,
             bool elevated);

// The program: dispatch over argv with the development switch and the real elevation check.
int installer_main(int argc, char** argv);

}  // namespace kestrane::installer
