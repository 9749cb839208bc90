#pragma once
// ImageAnalyzer: the interface of the tampering analysis. Decides whether a query image (a
// camera's current snapshot) is acceptable against the camera's reference image.

#include <array>
#include <optional>
#include <utility>

#include "tampering/common.hpp"
#include "tampering/image_info.hpp"
#include "tampering/movement.hpp"
#include "tampering/quality_scorer.hpp"

namespace kestrane::tampering {

// Result of one analysis stage.
struct StageResult {
    std::optional<TamperingReason> decision;
    std::optional<bool> decided_by_kps;  // unset when the stage ended before the keypoint test
    std::optional<KpsMatching> kps;
    std::optional<EdgesDecision> edges;
    std::optional<TamperingReason> contour_answer;
    std::array<double, 4> roi{};
};

// Thresholds of the quality test for a sensitivity.
struct QualityThresholds {
    double gray_level;
    double edge_share;
    double laplacian;
    int min_kps;
};
QualityThresholds thresholds_for(Sensitivity s, const AdvancedSettings& settings,
                                 const ImageInfo& ref);

// The region narrowed to the flat borders of the reference (grey, with its text mask), and
// whether it changed. For a user region the caller's region is kept (and a warning logged when
// the detected borders are narrower).
std::pair<RegionOfInterest, bool> update_roi_by_borders(const cv::Mat& ref_gray,
                                                        const cv::Mat& text_mask,
                                                        const RegionOfInterest& roi,
                                                        const AdvancedSettings& settings,
                                                        bool user_roi);

// Keeps only its settings between calls; one instance may serve one thread at a time, distinct
// instances may run in parallel.
class ImageAnalyzer {
  public:
    explicit ImageAnalyzer(Config config = {});

    Sensitivity sensitivity() const { return config_.sensitivity; }
    void set_sensitivity(Sensitivity s) { config_.sensitivity = s; }
    const AdvancedSettings& advanced_settings() const { return config_.advanced_settings; }
    void set_advanced_settings(const AdvancedSettings& a) { config_.advanced_settings = a; }

    // True when the quality scorer counts the two images as exact duplicates (a frozen feed).
    bool is_frozen(const Image& image, const Image& reference) const;

    // (acceptable, reason). Throws ResolutionMismatchError, BlurryReferenceImageError and
    // BlurryAndDarkReferenceImageError; other failures of a step pass through unchanged.
    std::pair<bool, std::optional<TamperingReason>> evaluate_tampering(
        const Image& image, const Image& reference,
        const RegionOfInterest& roi = DEFAULT_ROI) const;

    // (decision, contour answer).
    static std::pair<std::optional<TamperingReason>, std::optional<TamperingReason>>
    compare_reference_query(const Image& query, const Image& reference,
                            const AdvancedSettings& settings, const RegionOfInterest& roi,
                            Sensitivity sensitivity, OCR* text_masker = nullptr);

    static StageResult analyze_couple(const RegionOfInterest& roi, Sensitivity sensitivity,
                                      const Image& reference, const Image& query,
                                      const ScorerResult& scores, const AdvancedSettings& settings,
                                      int scale, int octave_layers, bool use_weighted_edges,
                                      OCR* text_masker, bool user_roi);

  private:
    Config config_;
};

}  // namespace kestrane::tampering
