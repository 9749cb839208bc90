#include "tampering/utils.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "rarozado_utils/logger.hpp"
#include "tampering/image_info.hpp"
#include "tampering/movement.hpp"

namespace kestrane::tampering {

namespace fs = std::filesystem;

namespace {
class LevelNameFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string name = rarozado_utils::level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};
}  // namespace

const std::string& DEBUG_RESULTS_FILE() {
    static const std::string file = [] {
        const char* v = std::getenv("DEBUG_RESULTS_FILE");
        return std::string(v && *v ? v : "debug_results.yml");
    }();
    return file;
}

std::shared_ptr<spdlog::logger> analysis_logger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        rarozado_utils::LoggerOptions options;
        options.path = fs::temp_directory_path().string();
        // Standard output belongs to the callers (the command-line tool prints one JSON reply
        // there), so the console copy of the analysis log goes to standard error.
        options.disableStdOut = true;
        auto l = rarozado_utils::CreateLogger("orvane_ai_tampering.log", options);
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<LevelNameFlag>('*').set_pattern(rarozado_utils::kDefaultLogFormat);
        err->set_formatter(std::move(formatter));
        l->sinks().push_back(err);
        const char* level = std::getenv("LOGGER_LEVEL");
        std::string name = level ? level : "WARNING";
        spdlog::level::level_enum lv = spdlog::level::warn;
        if (name == "DEBUG")
            lv = spdlog::level::debug;
        else if (name == "INFO")
            lv = spdlog::level::info;
        else if (name == "WARNING")
            lv = spdlog::level::warn;
        else if (name == "ERROR")
            lv = spdlog::level::err;
        else if (name == "CRITICAL")
            lv = spdlog::level::critical;
        l->set_level(lv);
        l->flush_on(spdlog::level::debug);
        return l;
    }();
    return logger;
}

bool debug_mode() {
    return analysis_logger()->level() == spdlog::level::debug;
}

void write_decision_info(std::optional<TamperingReason> decision, std::optional<bool> by_kps,
                         const KpsMatching* kps, const EdgesDecision* edges,
                         std::optional<TamperingReason> contour_answer,
                         const std::array<double, 4>& roi) {
    auto log = analysis_logger();
    log->debug("region of interest = [{}, {}, {}, {}]", short_decimal(roi[0]),
               short_decimal(roi[1]), short_decimal(roi[2]), short_decimal(roi[3]));
    if (contour_answer) {
        log->debug("image inspection results{}", to_text(*contour_answer));
    } else {
        if (kps && kps->matches_inds) {
            log->debug("number of matches = {}", kps->matches_inds->size());
            int inliers = 0;
            for (int v : kps->inliers) inliers += v;
            log->debug("number of inliers = {}", inliers);
            log->debug("weighted number of inliers =  {}", kps->weighted_sum_of_inliers);
            if (kps->kps_dists.size() > 1) {
                std::vector<double> d = kps->kps_dists;
                std::sort(d.begin(), d.end());
                const std::size_t n = d.size();
                const double med = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2.0;
                log->debug("median kps distance = {:.1f}", med);
            }
        }
        if (by_kps.value_or(false))
            log->debug("decision by kps matching");
        else if (decision == TamperingReason::MOVED_CAMERA)
            log->debug("decision by edges matching");
        log->debug("{}", edges ? edges->to_string() : std::string("None"));
    }
    log->info("-------------------- {} --------------------",
              decision ? to_text(*decision) : "None");
}

namespace {

void write_points(cv::FileStorage& fs, const std::string& key, const std::vector<cv::Point2f>& p) {
    fs << key << cv::Mat(p).reshape(1).clone();
}

void write_info(cv::FileStorage& fs, const ImageInfo& info) {
    fs << "{";
    fs << "ref_or_query" << info.ref_or_query;
    fs << "max_num_of_kps_to_use" << info.max_num_of_kps_to_use;
    fs << "num_of_sift_octave_layers" << info.num_of_sift_octave_layers;
    fs << "img" << info.img << "mask" << info.mask;
    fs << "cv_blurry" << info.cv_blurry << "cv_info" << info.cv_info << "cv_light" << info.cv_light
       << "cv_dark" << info.cv_dark;
    fs << "img_half_diagonal" << info.img_half_diagonal << "laplacian_blur" << info.laplacian_blur
       << "mean_gray_level" << info.mean_gray_level;
    write_points(fs, "kps", info.kps);
    if (info.descriptors)
        fs << "descriptors" << *info.descriptors;
    else
        fs << "descriptors"
           << "None";
    fs << "edges" << info.edges;
    if (!info.sigmoid_map.empty()) fs << "sigmoid_map" << info.sigmoid_map;
    fs << "has_enough_edges" << info.has_enough_edges << "gray_level_cond" << info.gray_level_cond
       << "img_is_blurry" << info.img_is_blurry << "enough_kps_cond" << info.enough_kps_cond;
    fs << "}";
}

void write_edges(cv::FileStorage& fs, const EdgesDecision& e) {
    fs << "{"
       << "pixel_dist" << e.pixel_dist << "max_prob" << e.max_prob << "local_max" << e.local_max
       << "pixel_dist_small" << e.pixel_dist_small << "max_prob_small" << e.max_prob_small
       << "local_max_small" << e.local_max_small << "}";
}

cv::Mat to_u8(const cv::Mat& m, double scale) {
    cv::Mat out;
    m.convertTo(out, CV_8U, scale);
    return out;
}

cv::Mat side_by_side(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out = cv::Mat::zeros(std::max(a.rows, b.rows), a.cols + b.cols, a.type());
    a.copyTo(out(cv::Rect(0, 0, a.cols, a.rows)));
    b.copyTo(out(cv::Rect(a.cols, 0, b.cols, b.rows)));
    return out;
}

}  // namespace

void save_results(const DebugRecord& r, const std::string& path_prefix,
                  const std::string& file_name) {
    const std::string path = path_prefix + file_name;
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    fs << "roi"
       << "[:" << r.roi[0] << r.roi[1] << r.roi[2] << r.roi[3] << "]";
    if (r.matching_map)
        fs << "matching_map" << *r.matching_map;
    else
        fs << "matching_map"
           << "None";
    fs << "data_per_img_dict"
       << "{";
    if (r.ref) {
        fs << "ref";
        write_info(fs, *r.ref);
    }
    if (r.query) {
        fs << "query";
        write_info(fs, *r.query);
    }
    fs << "}";
    if (r.kps) {
        fs << "kps_matching_dict"
           << "{";
        if (r.kps->matches_inds) {
            std::vector<int> flat;
            for (auto& [a, b] : *r.kps->matches_inds) {
                flat.push_back(a);
                flat.push_back(b);
            }
            fs << "matches_inds"
               << cv::Mat(flat).reshape(1, static_cast<int>(flat.size() / 2)).clone();
        } else {
            fs << "matches_inds"
               << "None";
        }
        fs << "inliers" << r.kps->inliers << "kps_dists" << r.kps->kps_dists
           << "weighted_sum_of_inliers" << std::round(r.kps->weighted_sum_of_inliers) << "}";
    } else {
        fs << "kps_matching_dict"
           << "None";
    }
    if (r.edges) {
        fs << "edges_decision_dict";
        write_edges(fs, *r.edges);
    } else {
        fs << "edges_decision_dict"
           << "None";
    }
    if (r.used_contours) {
        fs << "used_contours"
           << "[";
        for (const auto& c : *r.used_contours) fs << cv::Mat(c).reshape(1).clone();
        fs << "]";
    } else {
        fs << "used_contours"
           << "None";
    }
    fs.release();
    // Standard error: standard output carries the callers' replies.
    std::cerr << "results are saved to " << path_prefix << std::endl;
}

void plot_results(const std::string& prefix, const ImageInfo& ref, const ImageInfo& query,
                  const cv::Mat& matching_map) {
    cv::imwrite(prefix + "gray_imgs.png", side_by_side(ref.img, query.img));
    cv::imwrite(prefix + "edges.png", side_by_side(to_u8(ref.edges, 255), to_u8(query.edges, 255)));
    cv::Mat mm;
    cv::normalize(matching_map, mm, 0, 255, cv::NORM_MINMAX);
    cv::imwrite(prefix + "matching_map.png", to_u8(mm, 1));
    const int rows = std::max(ref.edges.rows, query.edges.rows);
    const int cols = std::max(ref.edges.cols, query.edges.cols);
    cv::Mat combined = cv::Mat::zeros(rows, cols, CV_8UC3);
    std::vector<cv::Mat> ch(3);
    cv::split(combined, ch);
    to_u8(ref.edges, 255).copyTo(ch[0](cv::Rect(0, 0, ref.edges.cols, ref.edges.rows)));
    to_u8(query.edges, 255).copyTo(ch[1](cv::Rect(0, 0, query.edges.cols, query.edges.rows)));
    cv::merge(ch, combined);
    cv::imwrite(prefix + "combined_edges.png", combined);
}

void plot_masks(const ImageInfo& ref, const ImageInfo& query, const std::string& prefix) {
    cv::Mat rm = to_u8(ref.mask > 0, 1), qm = to_u8(query.mask > 0, 1);
    cv::Mat ri, qi;
    ref.img.copyTo(ri, ref.mask);
    query.img.copyTo(qi, query.mask);
    cv::imwrite(prefix + "masks.png", side_by_side(side_by_side(rm, ri), side_by_side(qm, qi)));
}

void save_edges_and_matching_map(const cv::Mat& matching_map, const ImageInfo& ref,
                                 const ImageInfo& query, const EdgesDecision& edges,
                                 const std::string& folder) {
    fs::create_directories(folder);
    cv::FileStorage f((fs::path(folder) / "edges_and_matching_map.yml").string(),
                      cv::FileStorage::WRITE);
    f << "matching_map" << matching_map << "edges_decision_dict";
    write_edges(f, edges);
    f << "edges1" << ref.edges << "edges2" << query.edges;
}

void plot_contours(const cv::Mat& gray, const std::vector<std::vector<cv::Point>>& contours,
                   const std::string& file_name) {
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    cv::drawContours(bgr, contours, -1, cv::Scalar(0, 255, 0), 2);
    cv::imwrite(file_name, bgr);
}

}  // namespace kestrane::tampering
