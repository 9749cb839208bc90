/*
 * Loads two pictures, from Base64 text or from files, and has the tampering analysis judge one
 * against the other. Both entry points turn their inputs into optional images and hand them to the
 * same evaluation step, which also gets the raw inputs for its log line. An empty answer means
 * that no comparison took place; an analysis that fails gives a not-ok result with a reason text
 * instead.
 */
#include "camera_inspection/comparison.hpp"

#include "tampering/analyzer.hpp"
#include "tampering/error_handling.hpp"
#include "utils/helpers.hpp"

namespace kestrane::camera_inspection {

namespace {

// Inputs are logged by their start: a picture's Base64 text runs to megabytes.
std::string shown(const std::string& input) {
    // Counted in bytes: a text of 80 is logged whole, one of 81 as its first 80 followed by three
    // dots.
    constexpr std::size_t kShown = 80;
    return input.size() <= kShown ? input : input.substr(0, kShown) + "...";
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& TAMPERING_ERRORS() {
    // Built at the first call and shared afterwards. The two blur texts come from the analysis'
    // own reasons, so such an error reads the same as the matching finding.
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"BlurryReferenceImageError",
         tampering::to_text(tampering::TamperingReason::IMAGE_BLURRED)},
        {"BlurryAndDarkReferenceImageError",
         tampering::to_text(tampering::TamperingReason::LOW_LIGHT_AND_BLURRED)},
        {"ResolutionMismatchError", "Resolution mismatch"},
    };
    return table;
}

// A null logger is replaced here, so the methods can log without checking for one.
ImageTamperingAnalyzer::ImageTamperingAnalyzer(utils::Logger logger, tampering::Config config)
    : logger_(logger ? std::move(logger) : utils::make_null_logger()), config_(std::move(config)) {}

bool ImageTamperingAnalyzer::set_sensitivity(std::string_view text) {
    try {
        // A refused text throws before the assignment, which is what keeps the old sensitivity.
        config_.sensitivity = tampering::sensitivity_from_text(text);
        return true;
    } catch (const std::invalid_argument&) {
        logger_->warn("Invalid sensitivity level provided. {} is not a valid Sensitivity level",
                      text);
        return false;
    }
}

std::optional<ImageComparisonResult> ImageTamperingAnalyzer::compare_images(
    const std::string& snapshot, const std::string& reference) const {
    auto decode = [&](const std::string& input) -> std::optional<tampering::Image> {
        // The check comes first, so text that is not Base64 ends as none, while a decoding failure
        // is not caught here and reaches the caller.
        if (utils::isBase64(input)) return tampering::Image::from_base64(input);
        logger_->error("Error creating image. {} is not a valid base64 encoding or image path {}",
                       shown(input), "not canonical Base64");
        return std::nullopt;
    };
    // Both inputs are decoded before either is judged, so two bad ones are both logged.
    auto snap = decode(snapshot);
    auto ref = decode(reference);
    return evaluate(snap, ref, snapshot, reference);
}

std::optional<ImageComparisonResult> ImageTamperingAnalyzer::compare_image_files(
    const std::string& snapshot_path, const std::string& reference_path) const {
    auto read = [&](const std::string& path) -> std::optional<tampering::Image> {
        try {
            return tampering::Image::from_path(path);
        } catch (const tampering::InvalidInputError& e) {
            logger_->error(
                "Error creating image. {} is not a valid base64 encoding or image path {}", path,
                e.what());
            return std::nullopt;
        }
    };
    auto snap = read(snapshot_path);
    auto ref = read(reference_path);
    return evaluate(snap, ref, snapshot_path, reference_path);
}

std::optional<ImageComparisonResult> ImageTamperingAnalyzer::evaluate(
    const std::optional<tampering::Image>& snapshot,
    const std::optional<tampering::Image>& reference, const std::string& snapshot_input,
    const std::string& reference_input) const {
    if (!snapshot || !reference) {
        logger_->warn("Invalid images provided for comparison; expected base64 or file path. {} {}",
                      shown(snapshot_input), shown(reference_input));
        return std::nullopt;
    }
    try {
        // A new analyzer per call picks up the current sensitivity. Its construction lies inside
        // the try, so a standard exception thrown there also becomes a result.
        const tampering::ImageAnalyzer analyzer(config_);
        const auto [ok, reason] =
            analyzer.evaluate_tampering(*snapshot, *reference, tampering::DEFAULT_ROI);
        ImageComparisonResult out{ok, std::nullopt};
        if (reason) out.reason = tampering::to_text(*reason);
        return out;
    } catch (const tampering::TamperingError& e) {
        // The kind has to match in full: "ResolutionMismatchError" gives "Resolution mismatch",
        // while a kind missing from the table falls through to the unknown-error text.
        for (const auto& [kind, text] : TAMPERING_ERRORS())
            if (kind == e.kind()) return ImageComparisonResult{false, text};
        return ImageComparisonResult{false, UNKNOWN_ERROR_REASON};
    } catch (const std::exception& e) {
        utils::LogException(
            std::string("Unexpected error during tampering evaluation: ") + e.what(), logger_);
        return ImageComparisonResult{false, UNKNOWN_ERROR_REASON};
    }
}

}  // namespace kestrane::camera_inspection
