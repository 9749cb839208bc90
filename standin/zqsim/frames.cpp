#include "frames.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

namespace kestrane::zqsim {

std::vector<uint8_t> CameraJpeg(const Camera& camera, double now, int32_t width, int32_t height,
                                int quality) {
    if (width <= 0) width = camera.width;
    if (height <= 0) height = camera.height;
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192)
        throw std::invalid_argument("frame size out of range");
    if (quality < 1 || quality > 100) quality = 75;
    double t = camera.frozen ? camera.frozenAt : now;
    cv::Mat img(height, width, CV_8UC3);
    if (camera.covered) {
        img.setTo(cv::Scalar(8, 8, 8));
    } else {
        // A scene: a slowly shifting colour field, a grid, and a ball that moves with time.
        int phase = static_cast<int>(t * 20) % 256;
        for (int y = 0; y < height; ++y) {
            auto* row = img.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x) {
                int sx = x - camera.dx, sy = y - camera.dy;
                row[x] = cv::Vec3b(static_cast<uint8_t>((sx * 255 / width + phase) & 255),
                                   static_cast<uint8_t>((sy * 255 / height) & 255),
                                   static_cast<uint8_t>((camera.id * 37) & 255));
            }
        }
        int step = std::max(16, width / 10);
        for (int x = ((camera.dx % step) + step) % step; x < width; x += step)
            cv::line(img, {x, 0}, {x, height - 1}, cv::Scalar(255, 255, 255), 1);
        for (int y = ((camera.dy % step) + step) % step; y < height; y += step)
            cv::line(img, {0, y}, {width - 1, y}, cv::Scalar(255, 255, 255), 1);
        int r = std::max(4, std::min(width, height) / 8);
        cv::Point ball(camera.dx + width / 2 + static_cast<int>((width / 3) * std::sin(t)),
                       camera.dy + height / 2 + static_cast<int>((height / 3) * std::cos(t)));
        cv::circle(img, ball, r, cv::Scalar(0, 0, 255), cv::FILLED);
        double scale = std::max(0.3, width / 800.0);
        cv::putText(img, camera.name, {8 + camera.dx, static_cast<int>(24 * scale) + camera.dy},
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 2);
        cv::putText(img, std::to_string(static_cast<long long>(t * 1000)),
                    {8 + camera.dx, height - 10 + camera.dy}, cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(255, 255, 255), 1);
    }
    std::vector<uint8_t> out;
    if (!cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, quality}))
        throw std::runtime_error("JPEG encoding failed");
    return out;
}

}  // namespace kestrane::zqsim
