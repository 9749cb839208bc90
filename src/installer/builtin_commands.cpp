// The installer commands that need no data model: the configuration file pair and the probes.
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

// Tries to connect within `timeout_s` on a thread of its own, so that a driver that hangs
// cannot hold the command: the thread is left behind and ends with the process.
std::optional<int> testconnection(InstallerUtils& u) {
    std::string alias = u.parameter == "1" ? "default" : u.parameter;
    const auto& env = settings::project_settings();
    auto cfg = database::database_config_from(env.config, env.site_root, alias);
    constexpr int timeout_s = 3;
    auto result = std::make_shared<std::promise<std::string>>();
    auto done = result->get_future();
    std::thread([cfg, result] {
        try {
            database::open_session(cfg, timeout_s);
            result->set_value("");
        } catch (const std::exception& e) {
            result->set_value(e.what()[0] ? e.what() : "connection failed");
        } catch (...) {
            result->set_value("connection failed");
        }
    }).detach();
    auto log = u.logger();
    if (done.wait_for(std::chrono::seconds(timeout_s)) != std::future_status::ready) {
        utils::warning(log, "Connection to the {alias} database timed out after {seconds} s",
                       fmt::arg("alias", alias), fmt::arg("seconds", timeout_s));
        return -1;
    }
    std::string error = done.get();
    if (!error.empty()) {
        utils::warning(log, "Connection to the {alias} database failed: {error}",
                       fmt::arg("alias", alias), fmt::arg("error", cfg.scrub(error)));
        return -1;
    }
    utils::info(log, "Connection to the {alias} database succeeded", fmt::arg("alias", alias));
    return 0;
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
