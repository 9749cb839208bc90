#include "tampering/common.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>

#include "tampering/error_handling.hpp"

namespace kestrane::tampering {

namespace fs = std::filesystem;

std::string new_uuid4() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t a = rng(), b = rng();
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF,
                       a & 0xFFFF, b >> 48, b & 0xFFFFFFFFFFFFULL);
}

Image::Image(const std::vector<std::uint8_t>& encoded, std::string name)
    : name_(name.empty() ? new_uuid4() : std::move(name)) {
    if (encoded.empty()) throw InvalidInputError("Failed to decode image.");
    try {
        cv::Mat buf(1, static_cast<int>(encoded.size()), CV_8UC1,
                    const_cast<std::uint8_t*>(encoded.data()));
        data_ = cv::imdecode(buf, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        throw InvalidInputError(std::string("Error during image decode: ") + e.what());
    }
    if (data_.empty()) throw InvalidInputError("Failed to decode image.");
}

Image Image::from_pixels(const cv::Mat& pixels, std::string name) {
    if (pixels.empty() || pixels.dims < 2 || pixels.depth() != CV_8U)
        throw InvalidInputError("Invalid image array: expected at least a 2D array.");
    Image img;
    img.name_ = name.empty() ? new_uuid4() : std::move(name);
    switch (pixels.channels()) {
        case 1:
            cv::cvtColor(pixels, img.data_, cv::COLOR_GRAY2BGR);
            break;
        case 3:
            img.data_ = pixels.clone();
            break;
        case 4:
            cv::cvtColor(pixels, img.data_, cv::COLOR_BGRA2BGR);
            break;
        default:
            throw InvalidInputError("Invalid image array: expected at least a 2D array.");
    }
    return img;
}

Image Image::from_path(const std::string& path) {
    const fs::path normalised = fs::path(path).lexically_normal();
    std::error_code ec;
    if (!fs::exists(normalised, ec)) throw InvalidInputError("Image file not found: " + path);
    if (fs::is_directory(normalised, ec)) throw InvalidInputError("Is a directory: '" + path + "'");
    errno = 0;
    std::ifstream in(normalised, std::ios::binary);
    if (!in) throw InvalidInputError(std::string(std::strerror(errno)) + ": '" + path + "'");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) throw InvalidInputError("Error reading image file: '" + path + "'");
    return Image(bytes, normalised.stem().string());
}

Image Image::from_base64(std::string_view text, std::string name) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64_decode(text);
    } catch (const std::invalid_argument&) {
        throw InvalidInputError("Failed to decode base64 image.");
    }
    return Image(bytes, std::move(name));
}

std::vector<std::uint8_t> Image::as_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(data_.total() * data_.elemSize());
    for (int r = 0; r < data_.rows; ++r) {
        const auto* p = data_.ptr<std::uint8_t>(r);
        out.insert(out.end(), p, p + data_.cols * data_.elemSize());
    }
    return out;
}

std::string Image::as_base64() const {
    std::vector<std::uint8_t> png;
    try {
        if (!cv::imencode(".png", data_, png))
            throw InvalidInputError("Failed to encode image to base64.");
    } catch (const cv::Exception&) {
        throw InvalidInputError("Failed to encode image to base64.");
    }
    return base64_encode(png.data(), png.size());
}

cv::Mat Image::as_gray() const {
    cv::Mat gray;
    cv::cvtColor(data_, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

std::string Image::write(const std::string& folder) const {
    fs::path dir = folder;
    try {
        if (dir.empty()) {
            dir = fs::temp_directory_path() / ("tampering_" + new_uuid4());
            fs::create_directories(dir);
        }
        const fs::path file = dir / (name_ + ".png");
        if (!cv::imwrite(file.string(), data_))
            throw InvalidInputError("Error while writing image: cannot write " + file.string());
        return file.string();
    } catch (const cv::Exception& e) {
        throw InvalidInputError(std::string("Error while writing image: ") + e.what());
    } catch (const fs::filesystem_error& e) {
        throw InvalidInputError(std::string("Error while writing image: ") + e.what());
    }
}

Image& Image::resize(int width, int height, int interpolation) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("Width and height must be positive integers.");
    cv::Mat out;
    cv::resize(data_, out, cv::Size(width, height), 0, 0, interpolation);
    data_ = out;
    return *this;
}

cv::Mat crop_image_by_roi(const cv::Mat& img, const RegionOfInterest& roi) {
    const int h = img.rows, w = img.cols;
    const int r0 = static_cast<int>(roi.y1() * h), r1 = static_cast<int>(roi.y2() * h);
    const int c0 = static_cast<int>(roi.x1() * w), c1 = static_cast<int>(roi.x2() * w);
    return img(cv::Range(r0, std::max(r0, r1)), cv::Range(c0, std::max(c0, c1)));
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    // Lenient like common decoders: characters outside the alphabet are skipped, padding only
    // has to complete the group it ends; an unfinished group is an error.
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0, quad_pos = 0, pads = 0;
    for (char c : text) {
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                quad_pos = 0;
                pads = 0;
                acc = 0;
                bits = 0;
            }
            continue;
        }
        const int v = b64_value(c);
        if (v < 0) continue;
        pads = 0;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
        quad_pos = (quad_pos + 1) % 4;
        if (quad_pos == 0) {
            acc = 0;
            bits = 0;
        }
    }
    if (quad_pos != 0) throw std::invalid_argument("incorrect padding");
    return out;
}

}  // namespace kestrane::tampering
