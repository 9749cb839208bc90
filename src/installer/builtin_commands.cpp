// The installer commands that need no data model: the configuration file pair and the probes.
#include <pthread.h>

#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "database/connection.hpp"
#include "installer/commands.hpp"
#include "installer/maintenance.hpp"
#include "settings/config.hpp"
#include "settings/environment.hpp"
#include "settings/secrets.hpp"
#include "utils/helpers.hpp"

namespace kestrane::installer {

namespace {

// A parameter that must be a number; anything else raises (the dispatcher's failure path).
int int_parameter(const std::string& text) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::invalid_argument("the parameter must be a whole number, not '" + text + "'");
    return v;
}

std::optional<int> generate(InstallerUtils& u, bool encipher) {
    auto folder = settings::site_root();
    int rc = settings::generate_file(folder, encipher,
                                     settings::secret(settings::secret_names::client_file_key));
    const char* what = encipher ? "encrypt" : "decrypt";
    if (rc == 0)
        utils::info(u.logger(), "{command}: configuration file written in {folder}",
                    fmt::arg("command", what), fmt::arg("folder", folder.string()));
    else
        utils::warning(u.logger(), "{command}: failed with {result} in {folder}",
                       fmt::arg("command", what), fmt::arg("result", rc),
                       fmt::arg("folder", folder.string()));
    return rc;
}

}  // namespace

// TestConnection: opens a connection on a thread of its own ("TestConnectionThread") and waits
// for it in steps of one second, at most `timeout_s` steps. Returns 1 when it connected in time,
// else 0. The driver gets a longer limit of its own than the wait, so a server that never
// answers is reported as a time-out here, and the attempt still ends soon after (it is joined
// before returning, so the process outlives it, as the attempt's own error must be logged).
int TestConnection(const std::string& alias, int timeout_s, std::ostream& out,
                   const utils::Logger& log) {
    const auto& env = settings::project_settings();
    auto cfg = database::database_config_from(env.config, env.site_root, alias);
    out << "Testing '" << alias << "' connection..." << std::endl;
    auto result = std::make_shared<std::promise<std::string>>();
    auto done = result->get_future();
    std::thread attempt([cfg, result, timeout_s] {
        pthread_setname_np(pthread_self(), "TestConnection");
        try {
            database::open_session(cfg, timeout_s + 2);
            result->set_value("");
        } catch (const std::exception& e) {
            result->set_value(e.what()[0] ? e.what() : "connection failed");
        } catch (...) {
            result->set_value("connection failed");
        }
    });
    bool finished = false;
    for (int step = 0; step < timeout_s && !finished; ++step)
        finished = done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    int connected = 0;
    if (!finished) {
        out << "Connection timed out" << std::endl;
    } else if (std::string error = done.get(); error.empty()) {
        out << "Connected!" << std::endl;
        connected = 1;
    } else {
        // The driver's text may quote the connection string; the password never leaves here.
        error = cfg.scrub(error);
        out << error << std::endl;
        utils::error(log, "TestConnection: {error}", fmt::arg("error", error));
    }
    attempt.join();
    return connected;
}

namespace {

std::optional<int> testconnection(InstallerUtils& u) {
    std::string alias = u.parameter == "1" ? "default" : u.parameter;
    auto log = u.logger();
    utils::info(log, "calling TestConnection...{alias}", fmt::arg("alias", alias));
    int result = TestConnection(alias, 3, *u.out, log) - 1;
    utils::info(log, "Got a return value of {result}", fmt::arg("result", result));
    return result;
}

}  // namespace

void register_builtin_commands() {
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (has_command("encrypt")) return;
    {
        CommandOptions no_env{false};
        register_command(
            "encrypt", [](InstallerUtils& u) { return generate(u, true); }, no_env);
        register_command(
            "decrypt", [](InstallerUtils& u) { return generate(u, false); }, no_env);
        register_command("testconnection", testconnection);
        register_command(
            "testport",
            [](InstallerUtils& u) -> std::optional<int> {
                return utils::IsHTTPPortUsed(int_parameter(u.parameter)) == 1 ? 0 : -1;
            },
            no_env);
        register_command(
            "getfreeport",
            [](InstallerUtils& u) -> std::optional<int> {
                return utils::GetFreePort(int_parameter(u.parameter), 100, *u.out);
            },
            no_env);
        // A new installation's own deployment secrets, in place of the built-in placeholders.
        register_command(
            "generate_secrets",
            [](InstallerUtils& u) -> std::optional<int> {
                const auto dir = u.parameter == "1" ? settings::secrets_dir()
                                                    : std::filesystem::path(u.parameter);
                auto written = settings::generate_secret_files(dir);
                for (const auto& name : written)
                    *u.out << "Generated " << (dir / name).string() << "\n";
                *u.out << (written.empty() ? "Every secret already has its key file in "
                                           : "Key files are in ")
                       << dir.string() << "\n";
                return 0;
            },
            no_env);
        register_maintenance_commands();
    }
}

}  // namespace kestrane::installer
