#include "frames.hpp"

#include "fixtures.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace kestrane::zqsim {

namespace {

// The textured scene of a camera at one picture size (its view's margin included); made once per
// camera and size, then shared by every picture.
const cv::Mat& scene(uint32_t camera_id, int width, int height) {
    static std::mutex m;
    static std::map<std::tuple<uint32_t, int, int>, cv::Mat> scenes;
    std::lock_guard lk(m);
    auto& s = scenes[{camera_id, width, height}];
    if (s.empty()) s = tampering::fixtures::make_canvas(width, height, width / 6, 1000 + camera_id);
    return s;
}

void add_noise(cv::Mat& img, cv::RNG& rng, double sigma) {
    cv::Mat noise(img.size(), CV_16SC3), wide;
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    img.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(img, CV_8UC3);
}

}  // namespace

std::vector<uint8_t> CameraJpeg(const Camera& camera, double now, int32_t width, int32_t height,
                                int quality) {
    if (width <= 0) width = camera.width;
    if (height <= 0) height = camera.height;
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192)
        throw std::invalid_argument("frame size out of range");
    if (quality < 1 || quality > 100) quality = 75;
    double t = camera.frozen ? camera.frozenAt : now;
    // Sensor noise follows the picture's time, so that a frozen picture repeats byte for byte.
    cv::RNG rng(static_cast<uint64_t>(t * 1000) * 2654435761u + camera.id);
    cv::Mat img;
    if (camera.covered) {
        // A cover over the lens: dark, faint noise, and a little light leaking past its edge.
        img = cv::Mat(height, width, CV_8UC3, cv::Scalar(4, 4, 4));
        add_noise(img, rng, 1.5);
        cv::circle(img, cv::Point(width / 3, height / 2), std::max(2, width / 80),
                   cv::Scalar(200, 200, 200), cv::FILLED);
    } else {
        // The camera's own scene, seen through its current offset, with the recorder's clock
        // stamped in the corner. Small pictures are drawn larger and scaled down, as a camera's
        // sub-stream is.
        const int k = std::max({1, (400 + width - 1) / width, (300 + height - 1) / height});
        img = tampering::fixtures::view(scene(camera.id, width * k, height * k), width * k,
                                        height * k, camera.dx * k, camera.dy * k);
        if (k > 1) cv::resize(img, img, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        add_noise(img, rng, 3);
        const double scale = std::max(0.3, width / 1600.0);
        cv::putText(img, std::to_string(static_cast<long long>(t * 1000)), {8, height - 10},
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), 1);
    }
    std::vector<uint8_t> out;
    if (!cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, quality}))
        throw std::runtime_error("JPEG encoding failed");
    return out;
}

}  // namespace kestrane::zqsim
