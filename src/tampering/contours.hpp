#pragma once
// Blocked-lens and glare test on the query alone: large regions at three brightness cuts that
// are almost black, almost white or almost uniform.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "tampering/common.hpp"

namespace kestrane::tampering {

struct InspectionResult {
    std::optional<TamperingReason> reason;         // BLOCKED_LENS, GLARE_DETECTED or none
    std::vector<std::vector<cv::Point>> contours;  // the contours behind the decision
};

// Stateless; safe across threads.
InspectionResult image_inspection(const Image& query, const AdvancedSettings& settings,
                                  const RegionOfInterest& roi);

// The most labels one threshold can hand out for a crop of `pixels` pixels.
std::int64_t label_palette_length(std::int64_t pixels);

}  // namespace kestrane::tampering
