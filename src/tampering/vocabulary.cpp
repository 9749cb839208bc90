// The tampering vocabulary (texts, settings, regions) lives apart from the image code, so that
// programs which only name reasons and sensitivities (the site's inspection pages and forms) do not
// load the image libraries.
#include <fmt/format.h>

#include <cmath>

#include <stdexcept>

#include "tampering/common.hpp"

namespace kestrane::tampering {

const char* to_text(TamperingReason reason) {
    switch (reason) {
        case TamperingReason::BLOCKED_LENS:
            return "Blocked lens";
        case TamperingReason::MOVED_CAMERA:
            return "Moved camera";
        case TamperingReason::GLARE_DETECTED:
            return "Glare detected";
        case TamperingReason::LOW_LIGHT:
            return "Low light";
        case TamperingReason::IMAGE_BLURRED:
            return "Image blurred";
        case TamperingReason::LOW_LIGHT_AND_BLURRED:
            return "Low light and blurred";
    }
    return "";
}

std::optional<TamperingReason> reason_from_text(std::string_view text) {
    for (auto r : {TamperingReason::BLOCKED_LENS, TamperingReason::MOVED_CAMERA,
                   TamperingReason::GLARE_DETECTED, TamperingReason::LOW_LIGHT,
                   TamperingReason::IMAGE_BLURRED, TamperingReason::LOW_LIGHT_AND_BLURRED})
        if (text == to_text(r)) return r;
    return std::nullopt;
}

const char* to_text(Sensitivity s) {
    switch (s) {
        case Sensitivity::Default:
            return "from_config";
        case Sensitivity::Low:
            return "low";
        case Sensitivity::Normal:
            return "normal";
        case Sensitivity::High:
            return "high";
        case Sensitivity::Relative:
            return "relative";
    }
    return "";
}

const char* label_of(Sensitivity s) {
    switch (s) {
        case Sensitivity::Default:
            return "Default";
        case Sensitivity::Low:
            return "Low";
        case Sensitivity::Normal:
            return "Normal";
        case Sensitivity::High:
            return "High";
        case Sensitivity::Relative:
            return "Relative";
    }
    return "";
}

const std::array<Sensitivity, 5>& all_sensitivities() {
    static const std::array<Sensitivity, 5> all = {Sensitivity::Default, Sensitivity::Low,
                                                   Sensitivity::Normal, Sensitivity::High,
                                                   Sensitivity::Relative};
    return all;
}

Sensitivity sensitivity_from_text(std::string_view text) {
    for (auto s : all_sensitivities())
        if (text == to_text(s)) return s;
    throw std::invalid_argument(fmt::format("'{}' is not a valid Sensitivity", text));
}

std::string AdvancedSettings::describe() const {
    return fmt::format(
        "min_area_fraction_threshold={} min_children_area={} low_alert_threshold={} "
        "high_alert_threshold={} std_alert_threshold={} min_number_of_inliers={} "
        "local_search_size={} local_search_size_small={} kps_distance_threshold={} "
        "min_number_of_kps={} max_number_of_kps={} min_gray_level_threshold={} "
        "min_edges_threshold={} laplacian_blur_threshold={} match_window_small={} "
        "scorer_blur_threshold={} match_radius_percent={} probability_threshold={} "
        "sigmoid_slope_width={} sigmoid_slope_height={} num_of_sift_octave_layers={} "
        "use_weighted_edges={} run_two_stages_analysis={} resized_scale={} "
        "ocr_margin_fraction={} margin_frac_to_ocr_bbx={} borders_moving_average_window={} "
        "borders_std_threshold={} max_fraction_of_image={} added_margin_to_borders={} "
        "find_borders={} borders_edge_tolerance={}",
        min_area_fraction_threshold, min_children_area, low_alert_threshold, high_alert_threshold,
        std_alert_threshold, min_number_of_inliers, local_search_size, local_search_size_small,
        kps_distance_threshold, min_number_of_kps, max_number_of_kps, min_gray_level_threshold,
        min_edges_threshold, laplacian_blur_threshold, match_window_small, scorer_blur_threshold,
        match_radius_percent, probability_threshold, sigmoid_slope_width, sigmoid_slope_height,
        num_of_sift_octave_layers, use_weighted_edges, run_two_stages_analysis, resized_scale,
        ocr_margin_fraction, margin_frac_to_ocr_bbx, borders_moving_average_window,
        borders_std_threshold, max_fraction_of_image, added_margin_to_borders, find_borders,
        borders_edge_tolerance);
}

std::string short_decimal(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

RegionOfInterest::RegionOfInterest(double y1, double y2, double x1, double x2)
    : y1_(y1), y2_(y2), x1_(x1), x2_(x2) {
    const std::pair<const char*, double> fields[] = {
        {"y1", y1}, {"y2", y2}, {"x1", x1}, {"x2", x2}};
    for (auto& [name, v] : fields) {
        if (!(v >= 0.0 && v <= 1.0))
            throw std::invalid_argument(
                fmt::format("{} must be between 0.0 and 1.0, got {}", name, short_decimal(v)));
    }
    if (!(y1 < y2))
        throw std::invalid_argument(fmt::format("y1 must be less than y2, got {} and {}",
                                                short_decimal(y1), short_decimal(y2)));
    if (!(x1 < x2))
        throw std::invalid_argument(fmt::format("x1 must be less than x2, got {} and {}",
                                                short_decimal(x1), short_decimal(x2)));
}

std::string RegionOfInterest::to_string() const {
    return fmt::format("RegionOfInterest(y1={}, y2={}, x1={}, x2={})", short_decimal(y1_),
                       short_decimal(y2_), short_decimal(x1_), short_decimal(x2_));
}

}  // namespace kestrane::tampering
