#include "tampering/contours.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "tampering/utils.hpp"

namespace kestrane::tampering {

namespace {

struct Row {
    double area_fraction;
    double mean_gray;
    bool too_dark;
    bool too_bright;
    double std_gray;
    bool low_std;
};

struct Flagged {
    Row row;
    std::vector<cv::Point> contour;
    int threshold;  // 0 low, 1 high, 2 median
};

double median_of(const cv::Mat& gray) {
    int hist[256] = {0};
    for (int y = 0; y < gray.rows; ++y) {
        const auto* r = gray.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) ++hist[r[x]];
    }
    const std::size_t n = gray.total();
    auto kth = [&](std::size_t k) {
        std::size_t acc = 0;
        for (int v = 0; v < 256; ++v) {
            acc += hist[v];
            if (acc > k) return v;
        }
        return 255;
    };
    if (n % 2 == 1) return kth(n / 2);
    return (kth(n / 2 - 1) + kth(n / 2)) / 2.0;
}

std::string table_text(const std::vector<Row>& rows) {
    std::string out =
        "+---------------+-----------+----------+------------+----------+---------+\n"
        "| area fraction | mean gray | too dark | too bright | std gray | low std |\n"
        "+---------------+-----------+----------+------------+----------+---------+\n";
    for (const auto& r : rows)
        out += fmt::format("| {:>13.3f} | {:>9} | {:>8} | {:>10} | {:>8} | {:>7} |\n",
                           r.area_fraction, std::lround(r.mean_gray), r.too_dark, r.too_bright,
                           std::lround(r.std_gray), r.low_std);
    out += "+---------------+-----------+----------+------------+----------+---------+";
    return out;
}

cv::Mat filled(const std::vector<cv::Point>& contour, cv::Size size) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    std::vector<std::vector<cv::Point>> one{contour};
    cv::drawContours(m, one, 0, cv::Scalar(1), cv::FILLED);
    return m;
}

}  // namespace

std::int64_t label_palette_length(std::int64_t pixels) {
    const std::int64_t k =
        pixels >= Image::MAX_NUM_RGB_VALUES ? Image::MAX_NUM_COLOR_VALUES : pixels / 65536 + 1;
    return static_cast<std::int64_t>(Image::MAX_NUM_COLOR_VALUES) * Image::MAX_NUM_COLOR_VALUES * k;
}

InspectionResult image_inspection(const Image& query, const AdvancedSettings& settings,
                                  const RegionOfInterest& roi) {
    auto log = analysis_logger();
    const cv::Mat gray = crop_image_by_roi(query.as_gray(), roi).clone();
    const double n = static_cast<double>(gray.total());
    InspectionResult result;
    if (gray.empty()) return result;

    const double low = settings.low_alert_threshold, high = settings.high_alert_threshold,
                 std_thr = settings.std_alert_threshold;
    const std::int64_t L = label_palette_length(static_cast<std::int64_t>(gray.total()));
    double median = median_of(gray);
    if (median == 0 || median == 255) median = cv::mean(gray)[0];
    median = std::clamp(median, 1.0, 254.0);
    const double thresholds[3] = {low + THRESHOLD_MARGIN, high - THRESHOLD_MARGIN, median};
    constexpr double eps = std::numeric_limits<double>::epsilon();

    std::vector<Flagged> regions;
    std::vector<Row> outside_rows;
    std::vector<std::vector<std::vector<cv::Point>>> outside_contours;

    for (int t = 0; t < 3; ++t) {
        cv::Mat binary;
        cv::threshold(gray, binary, thresholds[t], 100, cv::THRESH_BINARY);
        std::vector<std::vector<cv::Point>> contours;
        std::vector<cv::Vec4i> hierarchy;
        cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
        if (contours.empty()) continue;
        double share = settings.min_area_fraction_threshold;
        if (static_cast<std::int64_t>(contours.size()) > L && 1.0 / (share + eps) > L) {
            share = 1.0 / static_cast<double>(L);
            log->info("updateing minimal area fraction threshold to {:.6f}% of image area",
                      100.0 * share);
        }
        std::vector<int> depth(contours.size(), -1);
        int max_depth = 0;
        for (std::size_t i = 0; i < contours.size(); ++i) {
            int d = 0;
            for (int p = hierarchy[i][3]; p >= 0; p = hierarchy[p][3]) {
                if (depth[p] >= 0) {
                    d += depth[p] + 1;
                    break;
                }
                ++d;
            }
            depth[i] = d;
            max_depth = std::max(max_depth, d);
        }
        // Integer labels: 0 is the background, 1.. the filled contours in drawing order.
        cv::Mat labels = cv::Mat::zeros(gray.size(), CV_32S);
        std::vector<int> drawn;
        // Depth by depth, within a depth in the order found.
        std::vector<std::vector<int>> by_depth(max_depth + 1);
        for (std::size_t i = 0; i < contours.size(); ++i)
            by_depth[depth[i]].push_back(static_cast<int>(i));
        for (const auto& level : by_depth) {
            for (int i : level) {
                // A polygon cannot enclose more than its bounding box: skip the small ones early.
                if (cv::boundingRect(contours[i]).area() / n <= share) continue;
                if (cv::contourArea(contours[i]) / n <= share) continue;
                if (static_cast<std::int64_t>(drawn.size()) >= L) continue;
                drawn.push_back(i);
                cv::drawContours(labels, contours, i, cv::Scalar(static_cast<double>(drawn.size())),
                                 cv::FILLED);
            }
        }
        const std::size_t nl = drawn.size() + 1;
        std::vector<double> count(nl, 0), sum(nl, 0), sumsq(nl, 0);
        for (int y = 0; y < gray.rows; ++y) {
            const auto* g = gray.ptr<std::uint8_t>(y);
            const auto* l = labels.ptr<int>(y);
            for (int x = 0; x < gray.cols; ++x) {
                const double v = g[x];
                count[l[x]] += 1;
                sum[l[x]] += v;
                sumsq[l[x]] += v * v;
            }
        }
        for (std::size_t label = 0; label < nl; ++label) {
            if (count[label] / n <= share) continue;
            const double mean = sum[label] / count[label];
            const double sd = std::sqrt(std::max(0.0, sumsq[label] / count[label] - mean * mean));
            Row row{std::round(count[label] / n * 1000.0) / 1000.0, mean, mean<low, mean> high, sd,
                    sd < std_thr};
            if (!(row.too_dark || row.too_bright || row.low_std)) continue;
            if (label == 0) {
                outside_rows.push_back(row);
                std::vector<std::vector<cv::Point>> top;
                for (std::size_t i = 0; i < contours.size(); ++i)
                    if (depth[i] == 0) top.push_back(contours[i]);
                outside_contours.push_back(std::move(top));
            } else {
                regions.push_back({row, contours[drawn[label - 1]], t});
            }
        }
    }

    if (regions.empty() && outside_rows.empty()) {
        log->info("Inspection test passed!");
        return result;
    }

    std::vector<bool> dropped(regions.size(), false);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (dropped[i]) continue;
        cv::Mat fi;
        for (std::size_t j = i + 1; j < regions.size(); ++j) {
            if (dropped[j] || regions[i].threshold == regions[j].threshold) continue;
            const double shape =
                cv::matchShapes(regions[i].contour, regions[j].contour, cv::CONTOURS_MATCH_I1, 0);
            if (!(shape < 0.05)) continue;
            if (!(std::abs(regions[i].row.mean_gray - regions[j].row.mean_gray) < 10)) continue;
            if (fi.empty()) fi = filled(regions[i].contour, gray.size());
            const cv::Mat fj = filled(regions[j].contour, gray.size());
            const double both = cv::countNonZero(fi & fj);
            const double either = cv::countNonZero(fi | fj);
            if (either > 0 && both / either > 0.95) dropped[j] = true;
        }
    }
    std::vector<Row> table;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (dropped[i]) continue;
        table.push_back(regions[i].row);
        result.contours.push_back(regions[i].contour);
    }
    if (!outside_rows.empty()) {
        table.push_back(outside_rows.front());
        for (auto& c : outside_contours.front()) result.contours.push_back(c);
    }
    log->debug("Contours table:\n{}", table_text(table));
    log->info("Inspection test failed!");
    result.reason =
        table.front().too_bright ? TamperingReason::GLARE_DETECTED : TamperingReason::BLOCKED_LENS;
    return result;
}

}  // namespace kestrane::tampering
