#include "tampering/analyzer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "tampering/contours.hpp"
#include "tampering/error_handling.hpp"
#include "tampering/utils.hpp"

namespace kestrane::tampering {

namespace {

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

// Flat runs of a deviation profile as spans (first, last) in profile positions.
std::vector<std::pair<int, int>> flat_runs(const std::vector<double>& dev, int window,
                                           double threshold) {
    std::vector<std::pair<int, int>> runs;
    const int n = static_cast<int>(dev.size());
    const int half = window / 2;
    int start = -1;
    for (int i = 0; i + window <= n; ++i) {
        double sum = 0;
        bool defined = true;
        for (int k = 0; k < window; ++k) {
            if (std::isnan(dev[i + k])) defined = false;
            sum += dev[i + k];
        }
        const bool flat = defined && (sum / window) < threshold;
        if (flat && start < 0) start = i;
        if (!flat && start >= 0) {
            runs.emplace_back(start + half, i - 1 + half);
            start = -1;
        }
        if (flat && i + window == n) runs.emplace_back(start + half, i + half);
    }
    return runs;
}

std::vector<double> deviations(const cv::Mat& gray, const cv::Mat& mask, bool rows) {
    const int count = rows ? gray.rows : gray.cols;
    std::vector<double> sum(count, 0), sumsq(count, 0), n(count, 0);
    for (int y = 0; y < gray.rows; ++y) {
        const auto* g = gray.ptr<std::uint8_t>(y);
        const auto* m = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) {
            if (m[x] == 0) continue;
            const int i = rows ? y : x;
            const double v = g[x];
            sum[i] += v;
            sumsq[i] += v * v;
            n[i] += 1;
        }
    }
    std::vector<double> out(count, std::numeric_limits<double>::quiet_NaN());
    for (int i = 0; i < count; ++i) {
        if (n[i] == 0) continue;
        const double mean = sum[i] / n[i];
        out[i] = std::sqrt(std::max(0.0, sumsq[i] / n[i] - mean * mean));
    }
    return out;
}

// Quality test of one record; returns the query's answer or throws for the reference.
std::optional<TamperingReason> quality_test(const ImageInfo& info, bool is_reference) {
    if (info.enough_kps_cond) return std::nullopt;
    if (!info.has_enough_edges || info.img_is_blurry) {
        auto log = analysis_logger();
        if (info.gray_level_cond) {
            if (is_reference) {
                log->error("Reference image is too dark and too blurry");
                throw BlurryAndDarkReferenceImageError(
                    "Reference image is too dark and too blurry");
            }
            return TamperingReason::LOW_LIGHT_AND_BLURRED;
        }
        if (is_reference) {
            log->error("Reference image is too blurry");
            throw BlurryReferenceImageError("Reference image is too blurry");
        }
        return TamperingReason::IMAGE_BLURRED;
    }
    return std::nullopt;
}

std::string reason_text(const std::optional<TamperingReason>& r) {
    return r ? to_text(*r) : "None";
}

cv::Mat prepare(const cv::Mat& full, const RegionOfInterest& roi, int scale, int interpolation,
                bool smooth) {
    cv::Mat crop = crop_image_by_roi(full, roi);
    cv::Mat work;
    if (smooth)
        cv::GaussianBlur(crop, work, cv::Size(5, 5), 0);
    else
        work = crop.clone();
    if (scale == 1) return work;
    cv::Mat out;
    cv::resize(work, out, cv::Size(std::max(1, work.cols / scale), std::max(1, work.rows / scale)),
               0, 0, interpolation);
    return out;
}

}  // namespace

QualityThresholds thresholds_for(Sensitivity s, const AdvancedSettings& a, const ImageInfo& ref) {
    switch (s) {
        case Sensitivity::Default:
            return {a.min_gray_level_threshold, a.min_edges_threshold, a.laplacian_blur_threshold,
                    a.min_number_of_kps};
        case Sensitivity::Relative:
            return {std::min(a.min_gray_level_threshold, 0.9 * ref.mean_gray_level),
                    std::min(a.min_edges_threshold, 0.95 * ref.edge_share()),
                    std::min(a.laplacian_blur_threshold, 0.9 * ref.laplacian_blur),
                    a.min_number_of_kps};
        case Sensitivity::High:
            return {30, 0.01, 50, 1000};
        case Sensitivity::Normal:
            return {20, 0.01, 30, 750};
        case Sensitivity::Low:
        default:
            return {10, 0.01, 20, 500};
    }
}

std::pair<RegionOfInterest, bool> update_roi_by_borders(const cv::Mat& gray, const cv::Mat& mask,
                                                        const RegionOfInterest& roi,
                                                        const AdvancedSettings& a, bool user_roi) {
    const int window = static_cast<int>(a.borders_moving_average_window);
    const auto col_runs = flat_runs(deviations(gray, mask, false), window, a.borders_std_threshold);
    const auto row_runs = flat_runs(deviations(gray, mask, true), window, a.borders_std_threshold);
    const double W = gray.cols, H = gray.rows;
    const double tol = a.borders_edge_tolerance, frac = a.max_fraction_of_image;
    const int add = a.added_margin_to_borders;
    auto roi_vals = DEFAULT_ROI_WITH_BORDERS.to_list();  // y1, y2, x1, x2
    if (!col_runs.empty()) {
        const auto& first = col_runs.front();
        if (first.first < tol && first.second < frac * W)
            roi_vals[2] = std::max({0.0, round2((first.second + add) / W), roi_vals[2]});
        const auto& last = col_runs.back();
        if (last.second > W - tol && last.first > (1.0 - frac) * W)
            roi_vals[3] = std::min({1.0, round2((last.first - add) / W), roi_vals[3]});
    }
    if (!row_runs.empty()) {
        const auto& first = row_runs.front();
        if (first.first < tol && first.second < frac * H)
            roi_vals[0] = std::max({0.0, round2((first.second + add) / H), roi_vals[0]});
        const auto& last = row_runs.back();
        if (last.second > H - tol && last.first > (1.0 - frac) * H)
            roi_vals[1] = std::min({1.0, round2((last.first - add) / H), roi_vals[1]});
    }
    const RegionOfInterest result(roi_vals[0], roi_vals[1], roi_vals[2], roi_vals[3]);
    if (user_roi) {
        if (result.x1() > roi.x1() || result.x2() < roi.x2() || result.y1() > roi.y1() ||
            result.y2() < roi.y2())
            analysis_logger()->warn(
                "Wider borders detected. Proceeding with the user-provided ROI. ROI: {}, detected "
                "borders: {}",
                roi.to_string(), result.to_string());
        return {roi, false};
    }
    if (result == roi) return {roi, false};
    return {result, true};
}

ImageAnalyzer::ImageAnalyzer(Config config) : config_(std::move(config)) {}

bool ImageAnalyzer::is_frozen(const Image& image, const Image& reference) const {
    return score_images({&reference, &image}).exact_duplicates >= 1;
}

std::pair<bool, std::optional<TamperingReason>> ImageAnalyzer::evaluate_tampering(
    const Image& image, const Image& reference, const RegionOfInterest& roi) const {
    auto [decision, contour] = compare_reference_query(image, reference, config_.advanced_settings,
                                                       roi, config_.sensitivity);
    if (contour) return {false, contour};
    if (decision) return {false, decision};
    return {true, std::nullopt};
}

std::pair<std::optional<TamperingReason>, std::optional<TamperingReason>>
ImageAnalyzer::compare_reference_query(const Image& query, const Image& reference,
                                       const AdvancedSettings& a, const RegionOfInterest& roi,
                                       Sensitivity sensitivity, OCR* text_masker) {
    auto log = analysis_logger();
    log->debug("Comparing reference image {} to query image {}", reference.name(), query.name());
    log->debug("Configuration: sensitivity={} {}", to_text(sensitivity), a.describe());
    log->debug("Region of Interest: {}", roi.to_string());
    const bool user_roi = !(roi == DEFAULT_ROI);
    const RegionOfInterest in_use = user_roi ? roi : DEFAULT_ROI_WITH_BORDERS;
    const bool weighted = user_roi ? false : a.use_weighted_edges;

    const ScorerResult scores = score_images({&reference, &query});
    std::unique_ptr<OCR> own;
    if (text_masker == nullptr) {
        own = std::make_unique<OCR>(a.ocr_margin_fraction, a.margin_frac_to_ocr_bbx);
        text_masker = own.get();
    }

    std::optional<StageResult> result;
    if (a.run_two_stages_analysis) {
        result = analyze_couple(in_use, sensitivity, reference, query, scores, a, a.resized_scale,
                                a.num_of_sift_octave_layers, weighted, text_masker, user_roi);
        if (result->contour_answer) {
            write_decision_info(std::nullopt, result->decided_by_kps, nullptr, nullptr,
                                result->contour_answer, result->roi);
            return {std::nullopt, result->contour_answer};
        }
    }
    const bool second = !result || result->decision == TamperingReason::IMAGE_BLURRED ||
                        result->decision == TamperingReason::LOW_LIGHT_AND_BLURRED ||
                        (result->decision == TamperingReason::MOVED_CAMERA &&
                         !result->decided_by_kps.value_or(false));
    if (second) {
        result = analyze_couple(in_use, sensitivity, reference, query, scores, a, 1, 3, weighted,
                                text_masker, user_roi);
    }
    write_decision_info(
        result->decision, result->decided_by_kps, result->kps ? &*result->kps : nullptr,
        result->edges ? &*result->edges : nullptr, result->contour_answer, result->roi);
    return {result->decision, result->contour_answer};
}

StageResult ImageAnalyzer::analyze_couple(const RegionOfInterest& roi_in, Sensitivity sensitivity,
                                          const Image& reference, const Image& query,
                                          const ScorerResult& scores, const AdvancedSettings& a,
                                          int scale, int octave_layers, bool use_weighted_edges,
                                          OCR* text_masker, bool user_roi) {
    auto log = analysis_logger();
    const bool debug = debug_mode();
    log->debug("Analyzing over {} with resize {} and sift octave layers {}", roi_in.to_string(),
               scale, octave_layers);
    RegionOfInterest roi = roi_in;
    const cv::Mat& ref_bgr = reference.data();
    cv::Mat ref_mask = text_masker ? text_masker->detect_text_and_create_mask(ref_bgr)
                                   : cv::Mat::ones(ref_bgr.size(), CV_8U);
    if (a.find_borders) {
        auto [updated, changed] =
            update_roi_by_borders(reference.as_gray(), ref_mask, roi, a, user_roi);
        if (changed) {
            roi = updated;
            log->debug("Updating ROI: {}", roi.to_string());
        }
    }
    StageResult out;
    out.roi = roi.to_list();

    InspectionResult inspection = image_inspection(query, a, roi);
    if (inspection.reason) {
        if (debug) {
            DebugRecord rec;
            rec.roi = out.roi;
            rec.used_contours = &inspection.contours;
            save_results(rec);
        }
        out.contour_answer = inspection.reason;
        return out;
    }

    const cv::Mat& query_bgr = query.data();
    cv::Mat query_mask = text_masker ? text_masker->detect_text_and_create_mask(query_bgr)
                                     : cv::Mat::ones(query_bgr.size(), CV_8U);
    for (const cv::Mat* full : {&ref_bgr, &query_bgr})
        if (crop_image_by_roi(*full, roi).empty())
            throw InvalidInputError("The region of interest " + roi.to_string() +
                                    " leaves no pixels of a " + std::to_string(full->cols) + "x" +
                                    std::to_string(full->rows) + " image");
    const cv::Mat ref_crop = prepare(ref_bgr, roi, scale, cv::INTER_LINEAR, true);
    const cv::Mat ref_mask_crop = prepare(ref_mask, roi, scale, cv::INTER_NEAREST, false);
    log->debug("Generated imageInfo for {} with size {}x{} mask size {}x{}", reference.name(),
               ref_crop.rows, ref_crop.cols, ref_mask_crop.rows, ref_mask_crop.cols);
    const cv::Mat query_crop = prepare(query_bgr, roi, scale, cv::INTER_LINEAR, true);
    const cv::Mat query_mask_crop = prepare(query_mask, roi, scale, cv::INTER_NEAREST, false);
    log->debug("Generated imageInfo for {} with size {}x{} mask size {}x{}", query.name(),
               query_crop.rows, query_crop.cols, query_mask_crop.rows, query_mask_crop.cols);
    const ImageScores ref_scores = scores.rows.size() > 0 ? scores.rows[0] : ImageScores{};
    const ImageScores query_scores = scores.rows.size() > 1 ? scores.rows[1] : ImageScores{};
    ImageInfo ref(ref_crop, ref_scores, "ref", a.max_number_of_kps, octave_layers, ref_mask_crop);
    ImageInfo qry(query_crop, query_scores, "query", a.max_number_of_kps, octave_layers,
                  query_mask_crop);
    if (ref.img.size() != qry.img.size())
        throw ResolutionMismatchError(
            "The sizes of the reference image and the query image are not equal");

    const cv::Mat combined = ref.mask.mul(qry.mask);
    ref.mask = combined;
    qry.mask = combined;
    ref.calc_img_data(use_weighted_edges, a.sigmoid_slope_width, a.sigmoid_slope_height);
    qry.calc_img_data(use_weighted_edges, a.sigmoid_slope_width, a.sigmoid_slope_height);

    const QualityThresholds t = thresholds_for(sensitivity, a, ref);
    ref.update_img_stats(t.min_kps, t.gray_level, t.edge_share, t.laplacian,
                         a.scorer_blur_threshold);
    qry.update_img_stats(t.min_kps, t.gray_level, t.edge_share, t.laplacian,
                         a.scorer_blur_threshold);
    ref.save_img_info_to_log("ref");
    qry.save_img_info_to_log("query");

    auto dump = [&](const KpsMatching* kps, const EdgesDecision* edges, const cv::Mat* map) {
        if (!debug) return;
        DebugRecord rec;
        rec.roi = out.roi;
        rec.ref = &ref;
        rec.query = &qry;
        rec.kps = kps;
        rec.edges = edges;
        rec.matching_map = map;
        save_results(rec);
    };

    quality_test(ref, true);
    const auto query_answer = quality_test(qry, false);
    log->debug("Query Image Test: {}", reason_text(query_answer));
    if (query_answer) {
        DebugRecord rec;
        if (debug) {
            rec.roi = out.roi;
            save_results(rec);
        }
        out.decision = query_answer;
        out.decided_by_kps = false;
        return out;
    }

    KpsMatching kps = calc_homography_and_kps_dists(ref, qry);
    auto [decision, by_kps] =
        get_decision_by_kps(kps.kps_dists, a.min_number_of_inliers, a.kps_distance_threshold,
                            ref.img_half_diagonal, kps.weighted_sum_of_inliers);
    log->debug("KPS Test: {} {}", reason_text(decision), by_kps);
    out.kps = kps;
    out.decided_by_kps = by_kps;
    out.decision = decision;
    if (!by_kps) {
        const cv::Mat map = match_template(ref.edges, qry.edges, ref.sigmoid_map);
        auto [edge_decision, record] = test_edges_results_for_tamper(
            ref, qry, map, a.match_radius_percent, a.local_search_size, a.probability_threshold,
            a.local_search_size_small, a.match_window_small);
        log->debug("Edge Test: {} {}", reason_text(edge_decision), by_kps);
        out.decision = edge_decision;
        out.edges = record;
        dump(&kps, &record, &map);
        return out;
    }
    dump(&kps, nullptr, nullptr);
    return out;
}

}  // namespace kestrane::tampering
