// A logger for tests that keeps every line with its level, text and structured properties.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace kestrane::importerlibs::testing {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
    nlohmann::json properties;
};

// The base class takes its mutex before it calls sink_it_, so captured lines may come from several
// threads at once while a test reads them.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<CapturedLine> lines() {
        // This is the same mutex the base class holds during sink_it_; the caller gets a copy that
        // later log calls cannot change.
        std::lock_guard<std::mutex> lk(mutex_);
        return lines_;
    }
    // Lines whose text contains `part` (and, when given, at that level).
    std::vector<CapturedLine> matching(const std::string& part,
                                       std::optional<spdlog::level::level_enum> level = {}) {
        std::vector<CapturedLine> out;
        for (auto& l : lines())
            if (l.text.find(part) != std::string::npos && (!level || l.level == *level))
                out.push_back(l);
        return out;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into the logging call's buffer, so the text is copied. Properties
        // stay an empty object when no structured record is current.
        CapturedLine l{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                       nlohmann::json::object()};
        if (auto* rec = utils::current_structured_record()) l.properties = rec->properties;
        lines_.push_back(std::move(l));
    }
    void flush_() override {}

  private:
    std::vector<CapturedLine> lines_;
};

inline std::pair<utils::Logger, std::shared_ptr<CaptureSink>> capture_logger(
    const std::string& name = "capture") {
    auto sink = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    // A new spdlog logger starts at info, which would drop debug lines before they reach the sink.
    logger->set_level(spdlog::level::debug);
    return {logger, sink};
}

}  // namespace kestrane::importerlibs::testing
