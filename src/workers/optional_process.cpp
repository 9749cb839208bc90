#include "workers/optional_process.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace kestrane::workers {

const std::vector<std::string>& optional_features() {
    static const std::vector<std::string> features = {"discovery",    "ldap",           "webworker",
                                                      "connectivity", "streaming",      "failover",
                                                      "diagnostics",  "backgroundtasks"};
    return features;
}

std::string optional_feature_setting(const std::string& feature) {
    return feature + "_enabled";
}

std::string default_optional_feature(const std::string& class_name) {
    std::string lower = class_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (size_t pos; (pos = lower.find("process")) != std::string::npos;) lower.erase(pos, 7);
    return lower;
}

OptionalProcess::OptionalProcess(std::string class_name, std::optional<std::string> feature)
    : class_name_(std::move(class_name)),
      optional_feature_(feature ? std::move(*feature) : default_optional_feature(class_name_)) {}

bool OptionalProcess::should_start(const OptionalFeatureSwitches& switches,
                                   const std::shared_ptr<spdlog::logger>& logger) const {
    auto it = switches.find(optional_feature_setting(optional_feature_));
    if (it == switches.end()) it = switches.find(optional_feature_);
    if (it == switches.end() || it->second) return true;
    (logger ? logger : spdlog::default_logger())
        ->info("Optional feature {} is disabled.", optional_feature_);
    return false;
}

}  // namespace kestrane::workers
