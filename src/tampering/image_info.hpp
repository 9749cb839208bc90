#pragma once
// Measured record of one prepared image, and the text masker that blanks on-screen text near
// the image border.

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::tampering {

// Scores of one image by the quality scorer (see quality_scorer.hpp).
struct ImageScores {
    double blurry = 1.0;  // 0.3 and below: blurred
    double info = 1.0;    // low: little information
    double light = 1.0;   // low: washed out
    double dark = 1.0;    // low: dark
};

class ImageInfo {
  public:
    // `crop` is the prepared 8-bit colour crop, `mask` an 8-bit array of its size (0 = ignore).
    ImageInfo(const cv::Mat& crop, const ImageScores& scores, std::string ref_or_query,
              int max_num_of_kps_to_use, int num_of_sift_octave_layers, const cv::Mat& mask);

    // Keypoints and descriptors, then edges, then (reference only) the border weights.
    void calc_img_data(bool use_weighted_edges, double slope_width, double slope_height);
    void update_img_stats(int min_kps, double gray_level_threshold, double edges_threshold,
                          double laplacian_threshold, double scorer_blur_threshold);
    void save_img_info_to_log(const std::string& ref_or_query) const;

    // Border weights of rows x cols, CV_32F in 0..1 (all ones without weighting).
    static cv::Mat get_sigmoid_weights(int rows, int cols, bool use_weighted_edges,
                                       double slope_width, double slope_height);
    // Edge map (CV_8U, 1 on edge pixels) of `gray` with the brightness-dependent smoothing.
    static cv::Mat compute_edges(const cv::Mat& gray, double mean_gray_level,
                                 double* final_sigma = nullptr);
    double edge_share() const;

    std::string ref_or_query;
    int max_num_of_kps_to_use;
    int num_of_sift_octave_layers;
    cv::Mat img;
    cv::Mat mask;
    double cv_blurry, cv_info, cv_light, cv_dark;
    double img_half_diagonal;
    double laplacian_blur;
    double mean_gray_level;
    std::vector<cv::Point2f> kps;
    std::optional<cv::Mat> descriptors;  // CV_32F, one 128-value row per keypoint
    cv::Mat edges;                       // CV_8U, 0/1
    cv::Mat sigmoid_map;                 // reference only
    bool has_enough_edges = false;
    bool gray_level_cond = false;
    bool img_is_blurry = false;
    bool enough_kps_cond = false;
};

// A text-region detector: takes an 8-bit BGR image, returns quadrilaterals (x, y corners) in its
// pixel coordinates. Implementations need not be safe across threads.
class TextDetector {
  public:
    virtual ~TextDetector() = default;
    virtual std::vector<std::array<cv::Point, 4>> detect(const cv::Mat& bgr) = 0;
    virtual std::string describe() const = 0;
};

// Layout analysis of Tesseract (no language data needed): text-line boxes.
std::unique_ptr<TextDetector> make_tesseract_text_detector();
// A DNN text-detection model run by OpenCV: DB for .onnx files, EAST for .pb files. Throws
// std::runtime_error when the file cannot be loaded.
std::unique_ptr<TextDetector> make_dnn_text_detector(const std::string& model_file);

// Folder of the pretrained models: TAMPERING_MODELS_DIR from the environment, else the installed
// share folder.
std::string OCR_MODEL_DIR();
// The model file of the configured DNN detector, if any: TAMPERING_TEXT_MODEL from the
// environment, else the first .onnx or .pb file in OCR_MODEL_DIR()/PP-OCRv3_mobile_det.
std::optional<std::string> configured_text_model();

class OCR {
  public:
    // Uses the DNN detector when a model is configured, else Tesseract's layout analysis.
    explicit OCR(double ocr_margin_frac = 0.1, double margin_frac_to_ocr_bbx = 0.05);
    OCR(std::unique_ptr<TextDetector> detector, double ocr_margin_frac,
        double margin_frac_to_ocr_bbx);

    // Mask of the image's size: 0 over padded boxes of text reaching outside the central box.
    cv::Mat detect_text_and_create_mask(const cv::Mat& bgr);
    cv::Mat get_mask(const std::vector<std::array<cv::Point, 4>>& polygons, int rows,
                     int cols) const;
    const TextDetector& detector() const { return *detector_; }

    double ocr_margin_frac;
    double margin_frac_to_ocr_bbx;

  private:
    std::unique_ptr<TextDetector> detector_;
};

}  // namespace kestrane::tampering
