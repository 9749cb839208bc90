#pragma once
// Image-quality scorer of the analysis: per image a blur, low-information, light and dark score
// (each 0..1, low means the defect is present), and for a set of images the number of exact and
// near duplicates. Stateless; safe across threads.

#include <vector>

#include "tampering/common.hpp"
#include "tampering/image_info.hpp"

namespace kestrane::tampering {

struct ScorerResult {
    std::vector<ImageScores> rows;  // one per image, in the order given
    int exact_duplicates = 0;       // images whose pixels equal an earlier image's
    int near_duplicates = 0;        // images whose perceptual hash is near an earlier one's
};

// Blur score: one minus the blur index obtained by re-blurring (the share of neighbour
// differences that a 9-tap box blur removes, the larger of the two directions). Sharp scenes
// score about 0.5 to 0.8, out-of-focus ones 0.3 and below; a flat picture scores 0.
double blur_score(const cv::Mat& gray);

ScorerResult score_images(const std::vector<const Image*>& images);

}  // namespace kestrane::tampering
