#pragma once
// Constants, the analysis logger and the debug outputs of the tampering analysis.

#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tampering/common.hpp"

namespace kestrane::tampering {

class ImageInfo;
struct KpsMatching;
struct EdgesDecision;

// Grey levels between an alert threshold and its binarisation threshold.
inline constexpr double THRESHOLD_MARGIN = 5.0;

// Dump file of debug mode: DEBUG_RESULTS_FILE from the environment, else "debug_results.yml"
// in the working folder. Read once.
const std::string& DEBUG_RESULTS_FILE();

// The analysis logger: file "orvane_ai_tampering.log" in the temporary folder and standard
// error, level from LOGGER_LEVEL (default and fallback "WARNING"), made on first use.
std::shared_ptr<spdlog::logger> analysis_logger();

// True when the analysis logger's level is exactly debug.
bool debug_mode();

// Records of one stage for the dump file; absent members are written as none.
struct DebugRecord {
    std::array<double, 4> roi{};
    const cv::Mat* matching_map = nullptr;
    const ImageInfo* ref = nullptr;
    const ImageInfo* query = nullptr;
    const KpsMatching* kps = nullptr;
    const EdgesDecision* edges = nullptr;
    const std::vector<std::vector<cv::Point>>* used_contours = nullptr;
};

// Writes the closing decision lines of one comparison to the analysis logger.
void write_decision_info(std::optional<TamperingReason> decision, std::optional<bool> by_kps,
                         const KpsMatching* kps, const EdgesDecision* edges,
                         std::optional<TamperingReason> contour_answer,
                         const std::array<double, 4>& roi);

// Serialises `record` to prefix + file (replacing it) and prints "results are saved to <prefix>".
void save_results(const DebugRecord& record, const std::string& path_prefix = {},
                  const std::string& file_name = DEBUG_RESULTS_FILE());

// Developer tools, not called by the analysis.
// Saves gray_imgs.png, edges.png, matching_map.png and combined_edges.png with the prefix.
void plot_results(const std::string& path_prefix, const ImageInfo& ref, const ImageInfo& query,
                  const cv::Mat& matching_map);
// Saves the masks and the masked grey crops as <prefix>masks.png (no screen here).
void plot_masks(const ImageInfo& ref, const ImageInfo& query, const std::string& path_prefix = {});
// Writes matching map, edge record and both edge maps to <folder>/edges_and_matching_map.yml.
void save_edges_and_matching_map(const cv::Mat& matching_map, const ImageInfo& ref,
                                 const ImageInfo& query, const EdgesDecision& edges,
                                 const std::string& folder = "mm");
// The grey picture with the contours drawn in green, saved under file_name.
void plot_contours(const cv::Mat& gray, const std::vector<std::vector<cv::Point>>& contours,
                   const std::string& file_name);
inline void plot_matching_kps() {}

}  // namespace kestrane::tampering
