#include "tampering/image_info.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <opencv2/dnn.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "tampering/utils.hpp"

#ifndef KN_TAMPERING_MODELS_DIR
#define KN_TAMPERING_MODELS_DIR "/usr/local/share/kestrane/tampering/models"
#endif

namespace kestrane::tampering {

namespace fs = std::filesystem;

ImageInfo::ImageInfo(const cv::Mat& crop, const ImageScores& scores, std::string role, int max_kps,
                     int octave_layers, const cv::Mat& mask_in)
    : ref_or_query(std::move(role)),
      max_num_of_kps_to_use(max_kps),
      num_of_sift_octave_layers(octave_layers),
      mask(mask_in),
      cv_blurry(scores.blurry),
      cv_info(scores.info),
      cv_light(scores.light),
      cv_dark(scores.dark) {
    if (crop.channels() == 3)
        cv::cvtColor(crop, img, cv::COLOR_BGR2GRAY);
    else
        img = crop.clone();
    img_half_diagonal = std::sqrt(std::pow(img.rows / 2.0, 2) + std::pow(img.cols / 2.0, 2));
    cv::Mat lap;
    cv::Laplacian(img, lap, CV_64F, 1);
    cv::Scalar m, sd;
    cv::meanStdDev(lap, m, sd);
    laplacian_blur = sd[0] * sd[0];
    mean_gray_level = img.empty() ? 0.0 : cv::mean(img)[0];
}

cv::Mat ImageInfo::compute_edges(const cv::Mat& gray, double mean, double* final_sigma) {
    constexpr double a = -6.99746895e-05, b = 0.0364404832, c = -1.31180388;
    double sigma = std::max(0.5, a * mean * mean + b * mean + c);
    cv::Mat src;
    gray.convertTo(src, CV_32F);
    auto canny = [&](double s) {
        const int radius = static_cast<int>(4.0 * s + 0.5);
        cv::Mat smoothed, dx, dy, dx16, dy16, out;
        cv::GaussianBlur(src, smoothed, cv::Size(2 * radius + 1, 2 * radius + 1), s, s,
                         cv::BORDER_REFLECT);
        cv::Sobel(smoothed, dx, CV_32F, 1, 0, 3);
        cv::Sobel(smoothed, dy, CV_32F, 0, 1, 3);
        dx.convertTo(dx16, CV_16S);
        dy.convertTo(dy16, CV_16S);
        // Hysteresis at 10 % and 20 % of the grey range on the gradient magnitude.
        cv::Canny(dx16, dy16, out, 25.5, 51.0, true);
        out /= 255;
        return out;
    };
    auto share = [](const cv::Mat& e) {
        return e.empty() ? 0.0 : static_cast<double>(cv::countNonZero(e)) / e.total();
    };
    cv::Mat edges = canny(sigma);
    while (share(edges) > 0.085) {
        sigma *= 1.2;
        edges = canny(sigma);
        if (sigma > 3.0) break;
    }
    if (final_sigma) *final_sigma = sigma;
    return edges;
}

void ImageInfo::calc_img_data(bool use_weighted_edges, double slope_width, double slope_height) {
    auto sift = cv::SIFT::create(0, num_of_sift_octave_layers);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat desc;
    sift->detectAndCompute(img, cv::noArray(), keypoints, desc);
    kps.clear();
    descriptors.reset();
    if (!desc.empty()) {
        std::vector<int> order(keypoints.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int l, int r) {
            return keypoints[l].response > keypoints[r].response;
        });
        if (static_cast<int>(order.size()) > max_num_of_kps_to_use)
            order.resize(max_num_of_kps_to_use);
        cv::Mat kept;
        for (int i : order) {
            const auto& pt = keypoints[i].pt;
            const int row = static_cast<int>(pt.y), col = static_cast<int>(pt.x);
            if (row < 0 || col < 0 || row >= mask.rows || col >= mask.cols) continue;
            if (mask.at<std::uint8_t>(row, col) == 0) continue;
            kps.push_back(pt);
            kept.push_back(desc.row(i));
        }
        if (!kps.empty()) descriptors = kept;
    }
    cv::Mat e = compute_edges(img, mean_gray_level);
    cv::Mat m01;
    cv::threshold(mask, m01, 0, 1, cv::THRESH_BINARY);
    edges = e.mul(m01);
    if (ref_or_query == "ref")
        sigmoid_map =
            get_sigmoid_weights(img.rows, img.cols, use_weighted_edges, slope_width, slope_height);
}

double ImageInfo::edge_share() const {
    return edges.empty() ? 0.0 : static_cast<double>(cv::countNonZero(edges)) / edges.total();
}

cv::Mat ImageInfo::get_sigmoid_weights(int rows, int cols, bool use_weighted_edges,
                                       double slope_width, double slope_height) {
    if (!use_weighted_edges) return cv::Mat::ones(rows, cols, CV_32F);
    const double sx = cols * slope_width, sy = rows * slope_height;
    auto s = [](double t) { return 1.0 / (1.0 + std::exp(-t)); };
    std::vector<double> hx(cols), hy(rows);
    for (int x = 0; x < cols; ++x)
        hx[x] = 0.5 * (s((x - 0.1 * cols) / sx) + s((0.9 * cols - x) / sx));
    for (int y = 0; y < rows; ++y)
        hy[y] = 0.5 * (s((y - 0.1 * rows) / sy) + s((0.9 * rows - y) / sy));
    cv::Mat raw(rows, cols, CV_64F);
    for (int y = 0; y < rows; ++y) {
        auto* p = raw.ptr<double>(y);
        for (int x = 0; x < cols; ++x) p[x] = hx[x] + hy[y];
    }
    double lo = 0, hi = 0;
    cv::minMaxLoc(raw, &lo, &hi);
    cv::Mat out;
    if (hi > lo)
        raw = (raw - lo) / (hi - lo);
    else
        raw = cv::Mat::zeros(rows, cols, CV_64F);
    raw.convertTo(out, CV_32F);
    return out;
}

void ImageInfo::update_img_stats(int min_kps, double gray_thr, double edges_thr, double lap_thr,
                                 double scorer_blur_thr) {
    has_enough_edges = edge_share() >= edges_thr;
    gray_level_cond = mean_gray_level <= gray_thr && !has_enough_edges;
    img_is_blurry =
        (laplacian_blur <= lap_thr && !has_enough_edges) || cv_blurry <= scorer_blur_thr;
    enough_kps_cond = static_cast<int>(kps.size()) > min_kps;
}

void ImageInfo::save_img_info_to_log(const std::string& role) const {
    auto log = analysis_logger();
    log->debug("          {}", role);
    log->debug("mean gray level = {}", std::lround(mean_gray_level));
    log->debug("mean edges = {:.3f}", edge_share());
    log->debug("var of laplacian = {}", std::llround(laplacian_blur));
    log->debug("num of kps = {}", kps.size());
}

// ---- text detection --------------------------------------------------------------------------

namespace {

class TesseractTextDetector : public TextDetector {
  public:
    TesseractTextDetector() {
        // Layout analysis needs no language data. (Tesseract's OpenMP reads OMP_THREAD_LIMIT
        // when the process starts; services running many analyses set it to 1 there.)
        api_.InitForAnalysePage();
        api_.SetPageSegMode(tesseract::PSM_AUTO);
        // Its progress notes ("Empty page!!") would only clutter the callers' standard error.
        api_.SetVariable("debug_file", "/dev/null");
    }
    std::vector<std::array<cv::Point, 4>> detect(const cv::Mat& bgr) override {
        std::vector<std::array<cv::Point, 4>> out;
        if (bgr.empty()) return out;
        cv::Mat gray0, gray;
        if (bgr.channels() == 3)
            cv::cvtColor(bgr, gray0, cv::COLOR_BGR2GRAY);
        else
            gray0 = bgr;
        // On-screen text is drawn bright (white, yellow) over the scene. Layout analysis of the
        // busy scene itself finds nothing reliable, so it looks at the bright pixels alone, as
        // dark print on a white page.
        cv::Mat bright;
        cv::threshold(gray0, bright, 199, 255, cv::THRESH_BINARY);
        // Sensor speckle and large bright areas are no print: keep the components of a glyph's
        // size only.
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(bright, labels, stats, centroids, 8);
        std::vector<std::uint8_t> keep(n, 0);
        const int max_h = std::max(8, gray0.rows / 12);
        for (int i = 1; i < n; ++i) {
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
            const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
            keep[i] = area >= 12 && h >= 5 && h <= max_h && w <= 3 * max_h &&
                      (area <= 0.7 * w * h || 2 * w < h);
        }
        if (std::find(keep.begin(), keep.end(), 1) == keep.end()) return out;
        gray.create(gray0.size(), CV_8U);
        for (int y = 0; y < gray.rows; ++y) {
            const int* l = labels.ptr<int>(y);
            auto* g = gray.ptr<std::uint8_t>(y);
            for (int x = 0; x < gray.cols; ++x) g[x] = keep[l[x]] ? 0 : 255;
        }
        api_.SetImage(gray.data, gray.cols, gray.rows, 1, static_cast<int>(gray.step));
        api_.SetSourceResolution(300);
        Boxa* boxes = api_.GetComponentImages(tesseract::RIL_TEXTLINE, true, nullptr, nullptr);
        if (boxes != nullptr) {
            const int n = boxaGetCount(boxes);
            for (int i = 0; i < n; ++i) {
                l_int32 x = 0, y = 0, w = 0, h = 0;
                if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) != 0) continue;
                // Layout analysis also reports picture blocks as lines; a line taller than an
                // eighth of the picture is not on-screen text.
                if (h > gray.rows / 8) continue;
                out.push_back({cv::Point(x, y), cv::Point(x + w, y), cv::Point(x + w, y + h),
                               cv::Point(x, y + h)});
            }
            boxaDestroy(&boxes);
        }
        api_.Clear();
        return out;
    }
    std::string describe() const override { return "tesseract layout analysis"; }

  private:
    tesseract::TessBaseAPI api_;
};

class DnnTextDetector : public TextDetector {
  public:
    explicit DnnTextDetector(const std::string& file) : file_(file) {
        const std::string ext = fs::path(file).extension().string();
        if (ext == ".pb") {
            auto east = std::make_unique<cv::dnn::TextDetectionModel_EAST>(file);
            east->setConfidenceThreshold(0.5f).setNMSThreshold(0.4f);
            east->setInputParams(1.0, cv::Size(320, 320), cv::Scalar(123.68, 116.78, 103.94), true);
            model_ = std::move(east);
        } else {
            auto db = std::make_unique<cv::dnn::TextDetectionModel_DB>(file);
            db->setBinaryThreshold(0.3f).setPolygonThreshold(0.6f).setMaxCandidates(1000);
            db->setUnclipRatio(1.5);
            db->setInputParams(1.0 / 255.0, cv::Size(960, 544),
                               cv::Scalar(122.67891434, 116.66876762, 104.00698793));
            model_ = std::move(db);
        }
    }
    std::vector<std::array<cv::Point, 4>> detect(const cv::Mat& bgr) override {
        std::vector<std::vector<cv::Point>> polys;
        model_->detect(bgr, polys);
        std::vector<std::array<cv::Point, 4>> out;
        for (auto& p : polys) {
            if (p.size() < 4) continue;
            out.push_back({p[0], p[1], p[2], p[3]});
        }
        return out;
    }
    std::string describe() const override { return "dnn text detection model " + file_; }

  private:
    std::string file_;
    std::unique_ptr<cv::dnn::TextDetectionModel> model_;
};

}  // namespace

std::unique_ptr<TextDetector> make_tesseract_text_detector() {
    return std::make_unique<TesseractTextDetector>();
}

std::unique_ptr<TextDetector> make_dnn_text_detector(const std::string& model_file) {
    try {
        return std::make_unique<DnnTextDetector>(model_file);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("Cannot load text detection model " + model_file + ": " +
                                 e.what());
    }
}

std::string OCR_MODEL_DIR() {
    if (const char* v = std::getenv("TAMPERING_MODELS_DIR"); v && *v) return v;
    return KN_TAMPERING_MODELS_DIR;
}

std::optional<std::string> configured_text_model() {
    if (const char* v = std::getenv("TAMPERING_TEXT_MODEL"); v && *v) return std::string(v);
    std::error_code ec;
    const fs::path dir = fs::path(OCR_MODEL_DIR()) / "PP-OCRv3_mobile_det";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<std::string> files;
    for (auto& entry : fs::directory_iterator(dir, ec)) {
        const auto ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".onnx" || ext == ".pb"))
            files.push_back(entry.path().string());
    }
    if (files.empty()) return std::nullopt;
    std::sort(files.begin(), files.end());
    return files.front();
}

OCR::OCR(double margin_frac, double box_margin_frac)
    : OCR(configured_text_model() ? make_dnn_text_detector(*configured_text_model())
                                  : make_tesseract_text_detector(),
          margin_frac, box_margin_frac) {}

OCR::OCR(std::unique_ptr<TextDetector> detector, double margin_frac, double box_margin_frac)
    : ocr_margin_frac(margin_frac),
      margin_frac_to_ocr_bbx(box_margin_frac),
      detector_(std::move(detector)) {}

cv::Mat OCR::detect_text_and_create_mask(const cv::Mat& bgr) {
    auto polygons = detector_->detect(bgr);
    return get_mask(polygons, bgr.rows, bgr.cols);
}

cv::Mat OCR::get_mask(const std::vector<std::array<cv::Point, 4>>& polygons, int rows,
                      int cols) const {
    cv::Mat mask = cv::Mat::ones(rows, cols, CV_8U);
    const int my = static_cast<int>(ocr_margin_frac * rows);
    const int mx = static_cast<int>(ocr_margin_frac * cols);
    const int top = my, bottom = rows - my, left = mx, right = cols - mx;
    for (const auto& poly : polygons) {
        bool outside = false;
        for (const auto& p : poly)
            if (p.x < left || p.x > right || p.y < top || p.y > bottom) outside = true;
        if (!outside) continue;
        int x0 = poly[0].x, x1 = poly[0].x, y0 = poly[0].y, y1 = poly[0].y;
        for (const auto& p : poly) {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        const int ymargin = static_cast<int>(margin_frac_to_ocr_bbx * (y1 - y0));
        const int xmargin = static_cast<int>(margin_frac_to_ocr_bbx * (x1 - x0));
        const int r0 = std::max(0, y0 - ymargin), r1 = std::min(rows, y1 + ymargin);
        const int c0 = std::max(0, x0 - xmargin), c1 = std::min(cols, x1 + xmargin);
        if (r1 > r0 && c1 > c0) mask(cv::Range(r0, r1), cv::Range(c0, c1)).setTo(0);
    }
    return mask;
}

}  // namespace kestrane::tampering
