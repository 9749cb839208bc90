#include "tampering/movement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace kestrane::tampering {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

double median(std::vector<double> v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Peak {
    int row = 0, col = 0;
    double value = 0;
    double dist = 0;
};

// Largest value at its first occurrence (row-major), distance from (rows / 2, cols / 2).
Peak find_peak(const cv::Mat& grid) {
    Peak p;
    p.value = -std::numeric_limits<double>::infinity();
    for (int r = 0; r < grid.rows; ++r) {
        const float* row = grid.ptr<float>(r);
        for (int c = 0; c < grid.cols; ++c)
            if (row[c] > p.value) {
                p.value = row[c];
                p.row = r;
                p.col = c;
            }
    }
    p.dist = std::hypot(p.row - grid.rows / 2.0, p.col - grid.cols / 2.0);
    return p;
}

cv::Mat central_window(const cv::Mat& grid, int s) {
    const int r0 = (grid.rows - s) / 2, r1 = (grid.rows + s) / 2;
    const int c0 = (grid.cols - s) / 2, c1 = (grid.cols + s) / 2;
    return grid(cv::Range(std::max(0, r0), std::min(grid.rows, r1)),
                cv::Range(std::max(0, c0), std::min(grid.cols, c1)));
}

}  // namespace

std::string EdgesDecision::to_string() const {
    return fmt::format(
        "{{'pixel_dist': {}, 'max_prob': {}, 'local_max': {}, 'pixel_dist_small': {}, "
        "'max_prob_small': {}, 'local_max_small': {}}}",
        pixel_dist, max_prob, local_max, pixel_dist_small, max_prob_small, local_max_small);
}

KpsMatching calc_homography_and_kps_dists(const ImageInfo& ref, const ImageInfo& query) {
    KpsMatching out;
    if (!ref.descriptors || !query.descriptors) return out;
    cv::BFMatcher matcher(cv::NORM_L2, true);
    std::vector<cv::DMatch> matches;
    matcher.match(*ref.descriptors, *query.descriptors, matches);
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch& a, const cv::DMatch& b) {
        return a.distance < b.distance;
    });
    if (matches.size() < 8) return out;
    std::vector<std::pair<int, int>> inds;
    std::vector<cv::Point2f> ref_pts, query_pts;
    for (const auto& m : matches) {
        inds.emplace_back(m.queryIdx, m.trainIdx);
        ref_pts.push_back(ref.kps[m.queryIdx]);
        query_pts.push_back(query.kps[m.trainIdx]);
    }
    out.matches_inds = inds;
    cv::Mat inlier_mask;
    cv::Mat h = cv::findHomography(query_pts, ref_pts, cv::RANSAC, 5.0, inlier_mask);
    if (h.empty() || inlier_mask.empty()) return out;
    out.inliers.assign(matches.size(), 0);
    out.kps_dists.clear();
    double weighted = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (inlier_mask.at<std::uint8_t>(static_cast<int>(i)) == 0) continue;
        out.inliers[i] = 1;
        const auto& rp = ref_pts[i];
        const auto& qp = query_pts[i];
        out.kps_dists.push_back(std::hypot(rp.x - qp.x, rp.y - qp.y));
        const int row = std::clamp(static_cast<int>(rp.y), 0, ref.sigmoid_map.rows - 1);
        const int col = std::clamp(static_cast<int>(rp.x), 0, ref.sigmoid_map.cols - 1);
        weighted += ref.sigmoid_map.empty() ? 1.0 : ref.sigmoid_map.at<float>(row, col);
    }
    if (out.kps_dists.empty()) out.kps_dists.push_back(std::numeric_limits<double>::quiet_NaN());
    out.weighted_sum_of_inliers = weighted;
    return out;
}

std::pair<std::optional<TamperingReason>, bool> get_decision_by_kps(
    const std::vector<double>& kps_dists, int min_number_of_inliers, double kps_distance_threshold,
    double ref_half_diagonal, double weighted_sum_of_inliers) {
    const double limit = kps_distance_threshold * ref_half_diagonal / 100.0;
    if (!(weighted_sum_of_inliers > min_number_of_inliers)) return {std::nullopt, false};
    const double m = median(kps_dists);
    if (m > limit) return {TamperingReason::MOVED_CAMERA, true};
    return {std::nullopt, true};
}

cv::Mat match_template(const cv::Mat& ref_edges, const cv::Mat& query_edges,
                       const cv::Mat& ref_weights) {
    constexpr int margin = 50;
    cv::Mat re, qe;
    ref_edges.convertTo(re, CV_32F);
    query_edges.convertTo(qe, CV_32F);
    cv::Mat w = ref_weights.empty() ? cv::Mat::ones(re.size(), CV_32F) : ref_weights;
    cv::Mat padded = cv::Mat::zeros(re.rows + 2 * margin, re.cols + 2 * margin, CV_32F);
    cv::Mat(re.mul(w)).copyTo(padded(cv::Rect(margin, margin, re.cols, re.rows)));
    cv::Mat templ = qe.mul(w);
    cv::Mat out;
    cv::matchTemplate(padded, templ, out, cv::TM_CCOEFF_NORMED);
    // A flat template or window has no defined correlation; count it as none.
    cv::patchNaNs(out, 0.0);
    return out;
}

double peak_chance(const cv::Mat& window, double peak) {
    cv::Mat w64;
    window.convertTo(w64, CV_64F);
    cv::Scalar mean, sd;
    cv::meanStdDev(w64, mean, sd);
    const double n = static_cast<double>(window.total());
    const double cdf = 0.5 * (1.0 + std::erf((peak - mean[0]) / (std::sqrt(2.0) * sd[0] + kEps)));
    return 1.0 - std::pow(cdf, n);
}

std::pair<std::optional<TamperingReason>, EdgesDecision> test_edges_results_for_tamper(
    const ImageInfo& ref, const ImageInfo& /*query*/, const cv::Mat& map,
    double match_radius_percent, int local_search_size, double probability_threshold,
    int local_search_size_small, int match_window_small) {
    EdgesDecision d;
    const double radius = std::min(match_radius_percent, 10.0) * ref.img_half_diagonal / 100.0;
    const Peak whole = find_peak(map);
    cv::Mat large;
    Peak large_peak;
    if (whole.dist < radius) {
        const int half = local_search_size / 2;
        const int r0 = std::max(0, whole.row - half), r1 = std::min(map.rows, whole.row + half);
        const int c0 = std::max(0, whole.col - half), c1 = std::min(map.cols, whole.col + half);
        large = map(cv::Range(r0, r1), cv::Range(c0, c1));
        large_peak = whole;
    } else {
        large = central_window(map, local_search_size);
        large_peak = find_peak(large);
    }
    d.pixel_dist = large_peak.dist;
    d.local_max = large_peak.value;
    d.max_prob = peak_chance(large, large_peak.value);

    const cv::Mat small = central_window(map, local_search_size_small);
    const Peak small_peak = find_peak(small);
    d.pixel_dist_small = small_peak.dist;
    d.local_max_small = small_peak.value;
    d.max_prob_small = peak_chance(small, small_peak.value);

    const bool in_place =
        (d.pixel_dist < radius && d.max_prob < probability_threshold) ||
        (d.pixel_dist_small < match_window_small && d.max_prob_small < probability_threshold);
    if (in_place) return {std::nullopt, d};
    return {TamperingReason::MOVED_CAMERA, d};
}

}  // namespace kestrane::tampering
