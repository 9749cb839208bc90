#include "installer/commands.hpp"

#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "settings/environment.hpp"

namespace kestrane::installer {

namespace {

struct Entry {
    CommandHandler handler;
    CommandOptions options;
};

std::mutex g_mu;
std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}

}  // namespace

utils::Logger InstallerUtils::logger() const {
    try {
        return utils::LOGGER_FACTORY().get_logger("installer", "INFO", log_to_console, true);
    } catch (const std::exception&) {
        // An unwritable logs folder must not fail a command that could succeed.
        return std::make_shared<spdlog::logger>("installer");
    }
}

void register_command(const std::string& name, CommandHandler handler, CommandOptions options) {
    if (name.empty() || !handler) throw std::logic_error("a command needs a name and a handler");
    std::lock_guard lk(g_mu);
    if (!table().emplace(name, Entry{std::move(handler), options}).second)
        throw std::logic_error("installer command registered twice: " + name);
}

bool has_command(const std::string& name) {
    std::lock_guard lk(g_mu);
    return table().count(name) > 0;
}

std::vector<std::string> command_names() {
    std::lock_guard lk(g_mu);
    std::vector<std::string> names;
    for (const auto& [n, e] : table()) names.push_back(n);
    return names;
}

void clear_commands_for_tests() {
    std::lock_guard lk(g_mu);
    table().clear();
}

bool is_elevated() {
    return ::geteuid() == 0;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, bool development,
             bool elevated) {
    if (!development && !elevated) {
        out << "You need to be an elevated user to run this program." << std::endl;
        return EXIT_NOT_ELEVATED;
    }
    if (args.empty()) return EXIT_NO_COMMAND;
    const std::string& name = args[0];
    Entry entry;
    {
        std::lock_guard lk(g_mu);
        auto it = table().find(name);
        if (it == table().end()) {
            out << "Unknown function: " << name << std::endl;
            return EXIT_FAILURE_OR_UNKNOWN;
        }
        entry = it->second;
    }
    InstallerUtils u;
    if (args.size() > 1) u.parameter = args[1];
    if (args.size() > 2) u.second_parameter = args[2];
    if (args.size() > 3) u.third_parameter = args[3];
    u.log_to_console = development;
    u.arguments = args;
    u.out = &out;
    try {
        if (entry.options.needs_environment) settings::setup_environment();
        std::optional<int> r = entry.handler(u);
        out.flush();
        return r.value_or(0);
    } catch (...) {
        std::string trace = utils::describe_exception(std::current_exception());
        out << "Failure during execution of command: " << name << "\n" << trace << std::endl;
        try {
            utils::LogException("Failure during execution of command: " + name, u.logger());
        } catch (...) {
            // The logs folder may be what failed; the message is on standard output already.
        }
        return EXIT_FAILURE_OR_UNKNOWN;
    }
}

int installer_main(int argc, char** argv) {
    register_builtin_commands();
    bool development = settings::is_development();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    utils::LoggingConfig log_config;
    log_config.logs_dir = settings::site_root() / "logs";
    log_config.process_name = "installer";
    utils::LOGGER_FACTORY().initialize(log_config);
    int rc = dispatch(args, std::cout, development, is_elevated());
    utils::LOGGER_FACTORY().flush_all();
    return rc;
}

}  // namespace kestrane::installer
