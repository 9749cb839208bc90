// servicehost: starts the optional service processes.
//   servicehost [--site-root DIR] [--switches FILE] [--sleep-ms N] [--service SPEC]...
// --switches names a JSON object of optional-feature switches ({"failover_enabled": false});
// without it, a site with a configuration file takes them from the settings store (read again
// every 300 s), and otherwise every switch counts as on.
// --service adds a program beside the registered ones: "ClassName[:feature]=program args".
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include <sys/stat.h>
#include "apps/apps.hpp"
#include "servicehost/service_host.hpp"
#include "settings/config.hpp"
#include "settings/secrets.hpp"
#include "workers/launch_process.hpp"
#include "workers/service_runner.hpp"
#include "zqKestrane/settings.hpp"

namespace ks = kestrane::servicehost;
namespace kw = kestrane::workers;
namespace fs = std::filesystem;

namespace {

kw::OptionalFeatureSwitches read_switches(const fs::path& file) {
    kw::OptionalFeatureSwitches switches;
    if (file.empty()) return switches;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    nlohmann::json j = nlohmann::json::parse(in);
    for (auto& [k, v] : j.items()) switches[k] = v.get<bool>();
    return switches;
}

int usage() {
    std::cerr << "usage: servicehost [--site-root DIR] [--switches FILE] [--sleep-ms N] "
                 "[--service ClassName[:feature]=program args]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the shell's umask, what this program creates (configuration, database, logs,
    // media, keys) is its owner's only.
    ::umask(S_IRWXG | S_IRWXO);
    auto logger = spdlog::stdout_logger_mt("servicehost");
    logger->flush_on(spdlog::level::info);
    // Names only, never values: the operator learns what to replace.
    for (const auto& name : kestrane::settings::placeholder_secrets())
        logger->warn(
            "The deployment secret {} still has its built-in placeholder value; give this "
            "installation its own ('installer generate_secrets' makes them for a new one).",
            name);
    if (kw::HandleWindowsProcess(argc, argv, logger, "servicehost")) return 2;

    ks::ServiceRegistry registry;
    ks::register_service_programs(registry);
    ks::ServiceHost::Options options;
    const char* site_env = std::getenv("_KN_SITE_ROOT");
    options.site_root = site_env ? fs::path(site_env) : fs::current_path();
    options.program_folder = fs::read_symlink("/proc/self/exe").parent_path();
    options.environment = kw::current_environment();
    fs::path switches_file;
    kw::RunLoopOptions loop;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (i + 1 >= argc) return usage();
            std::string v = argv[++i];
            if (a == "--site-root") {
                options.site_root = v;
            } else if (a == "--switches") {
                switches_file = v;
            } else if (a == "--sleep-ms") {
                loop.sleep_time = std::chrono::milliseconds(std::stol(v));
            } else if (a == "--service") {
                registry.add(ks::parse_service_spec(v));
            } else {
                return usage();
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "servicehost: " << e.what() << "\n";
        return usage();
    }

    std::function<kw::OptionalFeatureSwitches()> switches = [switches_file] {
        return read_switches(switches_file);
    };
    std::shared_ptr<kestrane::zqKestrane::SettingsManager> store;
    if (switches_file.empty() &&
        fs::exists(options.site_root / kestrane::settings::CONFIG_FILE_NAME)) {
        try {
            ::setenv("_KN_SITE_ROOT", options.site_root.c_str(), 1);
            kestrane::apps::register_apps();
            kestrane::framework::db::Database::set_default(
                kestrane::apps::open_default_database(logger));
            store = std::make_shared<kestrane::zqKestrane::SettingsManager>(logger);
        } catch (const std::exception& e) {
            logger->critical("servicehost cannot open its site's settings store: {}", e.what());
            return 1;
        }
        switches = [store] {
            kw::OptionalFeatureSwitches out;
            const auto record = store->get_optional_feature_settings();
            for (const auto& [name, value] : record.json().items())
                if (value.is_boolean()) out[name] = value.get<bool>();
            return out;
        };
    }
    ks::ServiceHost host(registry, switches, logger, options);
    kw::run_loop_forever(
        "servicehost", logger, [&](kw::ProcessHandler& handler) { host.run(handler); }, loop);
    return 0;
}
