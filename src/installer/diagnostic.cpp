#include "installer/diagnostic.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>

#include "framework/db/statement_log.hpp"

namespace kestrane::installer {

namespace {

// The loggers of the web layer (directory logins log there as well) and of the REST layer.
const char* const kJoinedLoggers[] = {"webservice", "api"};

}  // namespace

utils::Logger build_diagnostic_logger(bool console, bool file,
                                      const std::filesystem::path& folder) {
    std::vector<spdlog::sink_ptr> sinks;
    if (console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (file)
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (folder / "logfile-diagnostic").string(), 1000000, 2));
    for (auto& s : sinks) {
        s->set_pattern("[%d/%b/%Y %H:%M:%S] %l [%n:%#] %v");
        s->set_level(spdlog::level::debug);
    }
    // Nothing else of the process speaks while the diagnostic runs.
    spdlog::apply_all(
        [](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::off); });
    auto make = [&](const std::string& name) {
        auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        l->set_level(spdlog::level::debug);
        l->flush_on(spdlog::level::debug);
        return l;
    };
    for (const char* name : kJoinedLoggers) {
        auto l = utils::LOGGER_FACTORY().get_logger(name, "DEBUG", false, false);
        l->sinks() = sinks;
        l->set_level(spdlog::level::debug);
        l->flush_on(spdlog::level::debug);
    }
    framework::db::set_statement_logger(make("db"));
    return make("diagnostic");
}

void diagnose_all(const utils::Logger& logger, const std::vector<DiagnosticStep>& steps) {
    utils::info(logger, DIAGNOSTIC_BANNER);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        logger->debug("");
        try {
            step.run(logger);
        } catch (...) {
            utils::LogException("error running " + step.name + " diagnostic", logger);
        }
    }
    logger->debug("");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    utils::info(logger, "completed diagnostics in {seconds} seconds", fmt::arg("seconds", seconds));
    logger->flush();
}

}  // namespace kestrane::installer
