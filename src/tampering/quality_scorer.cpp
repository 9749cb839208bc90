#include "tampering/quality_scorer.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

namespace kestrane::tampering {

namespace {

// Share of the absolute neighbour differences along one direction that survive re-blurring.
double blur_index(const cv::Mat& f, bool vertical) {
    cv::Mat b;
    cv::blur(f, b, vertical ? cv::Size(1, 9) : cv::Size(9, 1), cv::Point(-1, -1),
             cv::BORDER_REFLECT);
    double sum_f = 0, sum_v = 0;
    for (int y = vertical ? 1 : 0; y < f.rows; ++y) {
        const float* fr = f.ptr<float>(y);
        const float* br = b.ptr<float>(y);
        const float* fp = vertical ? f.ptr<float>(y - 1) : nullptr;
        const float* bp = vertical ? b.ptr<float>(y - 1) : nullptr;
        for (int x = vertical ? 0 : 1; x < f.cols; ++x) {
            const double df = vertical ? std::abs(fr[x] - fp[x]) : std::abs(fr[x] - fr[x - 1]);
            const double db = vertical ? std::abs(br[x] - bp[x]) : std::abs(br[x] - br[x - 1]);
            sum_f += df;
            sum_v += std::max(0.0, df - db);
        }
    }
    if (sum_f <= 0) return 1.0;
    return (sum_f - sum_v) / sum_f;
}

std::uint64_t dhash(const cv::Mat& gray) {
    cv::Mat small;
    cv::resize(gray, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
    std::uint64_t h = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            h = (h << 1) | (small.at<std::uint8_t>(y, x + 1) > small.at<std::uint8_t>(y, x));
    return h;
}

double percentile(const cv::Mat& gray, double p) {
    int hist[256] = {0};
    for (int y = 0; y < gray.rows; ++y) {
        const auto* r = gray.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) ++hist[r[x]];
    }
    const double target = p * static_cast<double>(gray.total());
    double acc = 0;
    for (int v = 0; v < 256; ++v) {
        acc += hist[v];
        if (acc >= target) return v;
    }
    return 255;
}

double entropy_share(const cv::Mat& gray) {
    int hist[256] = {0};
    for (int y = 0; y < gray.rows; ++y) {
        const auto* r = gray.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) ++hist[r[x]];
    }
    double e = 0;
    const double n = static_cast<double>(gray.total());
    for (int v : hist)
        if (v > 0) e -= (v / n) * std::log2(v / n);
    return e / 8.0;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

}  // namespace

double blur_score(const cv::Mat& gray) {
    if (gray.rows < 2 || gray.cols < 2) return 0.0;
    // Judged at a fixed working width: the same relative blur scores the same at any resolution,
    // and averaging in reals smooths the one-grey-level steps that an 8-bit picture of a soft
    // scene consists of (the re-blur would otherwise count them as sharp detail).
    cv::Mat f;
    gray.convertTo(f, CV_32F);
    constexpr int kWorkingWidth = 480;
    if (f.cols > kWorkingWidth) {
        cv::Mat small;
        const int rows =
            std::max(2, static_cast<int>(std::lround(f.rows * double(kWorkingWidth) / f.cols)));
        cv::resize(f, small, cv::Size(kWorkingWidth, rows), 0, 0, cv::INTER_AREA);
        f = small;
    }
    const double index = std::max(blur_index(f, true), blur_index(f, false));
    return std::clamp(1.0 - index, 0.0, 1.0);
}

ScorerResult score_images(const std::vector<const Image*>& images) {
    ScorerResult result;
    std::vector<std::uint64_t> hashes;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const cv::Mat gray = images[i]->as_gray();
        ImageScores s;
        s.blurry = blur_score(gray);
        s.info = entropy_share(gray);
        s.dark = percentile(gray, 0.99) / 255.0;
        s.light = 1.0 - percentile(gray, 0.01) / 255.0;
        result.rows.push_back(s);
        hashes.push_back(dhash(gray));
        bool exact = false, near = false;
        for (std::size_t j = 0; j < i; ++j) {
            if (same_pixels(images[i]->data(), images[j]->data())) exact = true;
            if (std::bitset<64>(hashes[i] ^ hashes[j]).count() <= 4) near = true;
        }
        if (exact) ++result.exact_duplicates;
        if (near) ++result.near_duplicates;
    }
    return result;
}

}  // namespace kestrane::tampering
