// Optional service processes, each switched on or off by an optional-feature setting of the
// settings store ("<feature>_enabled", true by default).
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::workers {

// Setting name -> value, e.g. {"failover_enabled": false}. Missing switches count as on.
using OptionalFeatureSwitches = std::map<std::string, bool>;
// Reads the switches (from the settings store, owned by another module).
using OptionalFeatureSource = std::function<OptionalFeatureSwitches()>;

// The features that have a switch.
const std::vector<std::string>& optional_features();

// "<feature>_enabled".
std::string optional_feature_setting(const std::string& feature);

// The class name in lower case with "process" removed ("FailoverProcess" -> "failover").
std::string default_optional_feature(const std::string& class_name);

class OptionalProcess {
  public:
    explicit OptionalProcess(std::string class_name,
                             std::optional<std::string> optional_feature = std::nullopt);

    const std::string& class_name() const { return class_name_; }
    const std::string& optional_feature() const { return optional_feature_; }

    // The feature's switch ("<feature>_enabled", or a key of the bare feature name), true when
    // missing. A false switch is logged as "Optional feature <feature> is disabled.".
    bool should_start(const OptionalFeatureSwitches& switches,
                      const std::shared_ptr<spdlog::logger>& logger) const;

  private:
    std::string class_name_;
    std::string optional_feature_;
};

}  // namespace kestrane::workers
