// Milliseconds per 1920x1080 reference/query pair: the whole analysis beside its OpenCV (and
// Tesseract) building blocks alone on the same pair.
//
// Usage: tampering_bench [repeats]   (default 5; the median is reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tampering/analyzer.hpp"
#include "tampering/contours.hpp"
#include "tampering/image_info.hpp"
#include "tampering/quality_scorer.hpp"

using namespace kestrane::tampering;
namespace fx = kestrane::tampering::fixtures;

namespace {

double median_ms(int repeats, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The library calls of one stage-1 pass over a pair, without the analysis around them.
struct Blocks {
    double gray = 0, smooth_resize = 0, sift = 0, match = 0, homography = 0, canny = 0,
           template_match = 0, contours = 0, text = 0, blur = 0;
    double sum() const {
        return gray + smooth_resize + sift + match + homography + canny + template_match +
               contours + text + blur;
    }
};

Blocks time_blocks(const cv::Mat& ref, const cv::Mat& query, int repeats) {
    Blocks b;
    cv::Mat gr, gq;
    b.gray = median_ms(repeats, [&] {
        cv::cvtColor(ref, gr, cv::COLOR_BGR2GRAY);
        cv::cvtColor(query, gq, cv::COLOR_BGR2GRAY);
    });
    const cv::Rect roi(0, ref.rows / 10, ref.cols, ref.rows * 8 / 10);
    cv::Mat sr, sq;
    b.smooth_resize = median_ms(repeats, [&] {
        for (auto [src, dst] : {std::pair{&ref, &sr}, std::pair{&query, &sq}}) {
            cv::Mat s;
            cv::GaussianBlur((*src)(roi), s, cv::Size(5, 5), 0);
            cv::resize(s, *dst, cv::Size(s.cols / 2, s.rows / 2), 0, 0, cv::INTER_LINEAR);
            cv::cvtColor(*dst, *dst, cv::COLOR_BGR2GRAY);
        }
    });
    std::vector<cv::KeyPoint> kr, kq;
    cv::Mat dr, dq;
    b.sift = median_ms(repeats, [&] {
        auto sift = cv::SIFT::create(0, 5);
        sift->detectAndCompute(sr, cv::noArray(), kr, dr);
        sift->detectAndCompute(sq, cv::noArray(), kq, dq);
    });
    std::vector<cv::DMatch> matches;
    b.match = median_ms(repeats, [&] {
        cv::BFMatcher m(cv::NORM_L2, true);
        m.match(dr, dq, matches);
    });
    std::vector<cv::Point2f> pr, pq;
    for (auto& m : matches) {
        pr.push_back(kr[m.queryIdx].pt);
        pq.push_back(kq[m.trainIdx].pt);
    }
    b.homography = median_ms(repeats, [&] {
        cv::Mat mask;
        if (pr.size() >= 8) cv::findHomography(pq, pr, cv::RANSAC, 5.0, mask);
    });
    cv::Mat er, eq;
    b.canny = median_ms(repeats, [&] {
        for (auto [src, dst] : {std::pair{&sr, &er}, std::pair{&sq, &eq}}) {
            cv::Mat s;
            cv::GaussianBlur(*src, s, cv::Size(0, 0), 1.5);
            cv::Canny(s, *dst, 25.5, 51, 3, true);
        }
    });
    b.template_match = median_ms(repeats, [&] {
        cv::Mat fr, fq, out;
        er.convertTo(fr, CV_32F);
        eq.convertTo(fq, CV_32F);
        cv::Mat padded = cv::Mat::zeros(fr.rows + 100, fr.cols + 100, CV_32F);
        fr.copyTo(padded(cv::Rect(50, 50, fr.cols, fr.rows)));
        cv::matchTemplate(padded, fq, out, cv::TM_CCOEFF_NORMED);
    });
    b.contours = median_ms(repeats, [&] {
        const cv::Mat crop = gq(roi);
        for (double t : {15.0, 235.0, 128.0}) {
            cv::Mat bin;
            cv::threshold(crop, bin, t, 100, cv::THRESH_BINARY);
            std::vector<std::vector<cv::Point>> c;
            std::vector<cv::Vec4i> h;
            cv::findContours(bin, c, h, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
        }
    });
    auto detector = make_tesseract_text_detector();
    b.text = median_ms(repeats, [&] {
        detector->detect(ref);
        detector->detect(query);
    });
    b.blur = median_ms(repeats, [&] {
        blur_score(gr);
        blur_score(gq);
    });
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fx::Tamper cases[] = {fx::Tamper::None, fx::Tamper::Shift, fx::Tamper::Blur,
                                fx::Tamper::CoveredLens};
    std::printf("1920x1080 pairs, median of %d runs, ms\n", repeats);
    std::printf("%-14s %10s %10s\n", "pair", "analysis", "verdict");
    for (auto t : cases) {
        const auto pair = fx::make_pair(t, 1920, 1080);
        const Image ref = fx::to_image(pair.reference, "ref");
        const Image query = fx::to_image(pair.query, "query");
        const ImageAnalyzer analyzer;
        std::pair<bool, std::optional<TamperingReason>> verdict;
        const double ms =
            median_ms(repeats, [&] { verdict = analyzer.evaluate_tampering(query, ref); });
        std::printf("%-14s %10.1f %10s\n", fx::name_of(t), ms,
                    verdict.second ? to_text(*verdict.second) : "ok");
    }
    const auto pair = fx::make_pair(fx::Tamper::None, 1920, 1080);
    const Blocks b = time_blocks(pair.reference, pair.query, repeats);
    std::printf("\nbuilding blocks of one stage-1 pass on the 'none' pair (both images), ms\n");
    const std::pair<const char*, double> rows[] = {
        {"grey conversion", b.gray},
        {"smooth + resize (crop)", b.smooth_resize},
        {"SIFT detect+compute", b.sift},
        {"BF match cross-check", b.match},
        {"homography RANSAC", b.homography},
        {"Canny edges", b.canny},
        {"matchTemplate 101x101", b.template_match},
        {"findContours x3", b.contours},
        {"text layout (tess.)", b.text},
        {"blur score", b.blur},
        {"sum of blocks", b.sum()},
    };
    for (auto& [name, v] : rows) std::printf("%-24s %8.1f\n", name, v);
    return 0;
}
