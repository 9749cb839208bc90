#pragma once
// Camera-movement tests on the prepared images: keypoint matching with a homography, and, when
// the keypoints give no verdict, correlation of the edge maps over shifts of up to 50 pixels.

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tampering/common.hpp"
#include "tampering/image_info.hpp"

namespace kestrane::tampering {

struct KpsMatching {
    // (reference index, query index) by descriptor distance; unset when matching stopped early.
    std::optional<std::vector<std::pair<int, int>>> matches_inds;
    std::vector<int> inliers{0};  // one 0/1 per match, or the single value 0
    std::vector<double> kps_dists{std::numeric_limits<double>::quiet_NaN()};
    double weighted_sum_of_inliers = 0;
};

struct EdgesDecision {
    double pixel_dist = 0, max_prob = 0, local_max = 0;
    double pixel_dist_small = 0, max_prob_small = 0, local_max_small = 0;
    std::string to_string() const;
};

KpsMatching calc_homography_and_kps_dists(const ImageInfo& ref, const ImageInfo& query);

// (MOVED_CAMERA or none, decided by keypoints).
std::pair<std::optional<TamperingReason>, bool> get_decision_by_kps(
    const std::vector<double>& kps_dists, int min_number_of_inliers, double kps_distance_threshold,
    double ref_half_diagonal, double weighted_sum_of_inliers);

// 101 x 101 CV_32F map of normalised correlation; zero shift is cell (50, 50).
cv::Mat match_template(const cv::Mat& ref_edges, const cv::Mat& query_edges,
                       const cv::Mat& ref_weights);

std::pair<std::optional<TamperingReason>, EdgesDecision> test_edges_results_for_tamper(
    const ImageInfo& ref, const ImageInfo& query, const cv::Mat& matching_map,
    double match_radius_percent, int local_search_size, double probability_threshold,
    int local_search_size_small, int match_window_small);

// Chance that the largest of the window's values, were they independent normal values with the
// window's mean and deviation, exceeds the peak value.
double peak_chance(const cv::Mat& window, double peak);

}  // namespace kestrane::tampering
