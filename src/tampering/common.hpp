#pragma once
// Shared vocabulary of the tampering analysis: reasons, sensitivities, tunable settings, the
// region of interest and the decoded image every step works on.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::tampering {

enum class TamperingReason {
    BLOCKED_LENS,
    MOVED_CAMERA,
    GLARE_DETECTED,
    LOW_LIGHT,
    IMAGE_BLURRED,
    LOW_LIGHT_AND_BLURRED,
};

// The stored and printed text of a reason ("Blocked lens", ...).
const char* to_text(TamperingReason reason);
// The reason whose text is `text`, if any.
std::optional<TamperingReason> reason_from_text(std::string_view text);

enum class Sensitivity { Default, Low, Normal, High, Relative };

// "from_config", "low", "normal", "high", "relative".
const char* to_text(Sensitivity s);
// Label used in choices ("Default", "Low", ...).
const char* label_of(Sensitivity s);
// The members in their listing order.
const std::array<Sensitivity, 5>& all_sensitivities();
// Throws std::invalid_argument for a text that is not one of the values.
Sensitivity sensitivity_from_text(std::string_view text);

// Tunable constants of the analysis; the analysis only reads them.
struct AdvancedSettings {
    double min_area_fraction_threshold = 0.3;
    double min_children_area = 0.2;
    double low_alert_threshold = 10.0;
    double high_alert_threshold = 240.0;
    double std_alert_threshold = 5.0;
    int min_number_of_inliers = 100;
    int local_search_size = 100;
    int local_search_size_small = 50;
    double kps_distance_threshold = 5.0;
    int min_number_of_kps = 1000;
    int max_number_of_kps = 10000;
    double min_gray_level_threshold = 30.0;
    double min_edges_threshold = 0.01;
    double laplacian_blur_threshold = 50.0;
    int match_window_small = 10;
    double scorer_blur_threshold = 0.3;
    double match_radius_percent = 2.0;
    double probability_threshold = 0.05;
    double sigmoid_slope_width = 0.01;
    double sigmoid_slope_height = 0.01;
    int num_of_sift_octave_layers = 5;
    bool use_weighted_edges = true;
    bool run_two_stages_analysis = true;
    int resized_scale = 2;
    double ocr_margin_fraction = 0.1;
    double margin_frac_to_ocr_bbx = 0.05;
    double borders_moving_average_window = 5;
    double borders_std_threshold = 2;
    double max_fraction_of_image = 0.25;
    int added_margin_to_borders = 6;
    bool find_borders = true;
    double borders_edge_tolerance = 10.0;

    // One line "name=value, ..." for the debug log.
    std::string describe() const;
};

struct Config {
    Sensitivity sensitivity = Sensitivity::Default;
    AdvancedSettings advanced_settings;
};

inline const AdvancedSettings DEFAULT_ADVANCED_SETTINGS{};
inline const Config DEFAULT_CONFIG{};

// The part of an image the analysis looks at, as fractions of height (y) and width (x).
// Construction validates; the fields are read-only afterwards.
class RegionOfInterest {
  public:
    // Throws std::invalid_argument: "y1 must be between 0.0 and 1.0, got 1.2" (each field checked
    // in the order y1, y2, x1, x2), then "y1 must be less than y2, got 0.5 and 0.2", then the same
    // for x.
    explicit RegionOfInterest(double y1 = 0.0, double y2 = 1.0, double x1 = 0.0, double x2 = 1.0);

    double y1() const { return y1_; }
    double y2() const { return y2_; }
    double x1() const { return x1_; }
    double x2() const { return x2_; }
    // y1, y2, x1, x2.
    std::array<double, 4> to_list() const { return {y1_, y2_, x1_, x2_}; }
    std::string to_string() const;
    bool operator==(const RegionOfInterest&) const = default;

  private:
    double y1_, y2_, x1_, x2_;
};

inline const RegionOfInterest DEFAULT_ROI{0.0, 1.0, 0.0, 1.0};
inline const RegionOfInterest DEFAULT_ROI_WITH_BORDERS{0.1, 0.9, 0.0, 1.0};

// A real written the short way ("0.0", "0.9", "1.2", "1e-05").
std::string short_decimal(double v);

// One decoded picture: 8-bit, three channels, blue-green-red, with a name.
// Not safe for concurrent modification; copies share pixels (cv::Mat semantics).
class Image {
  public:
    static constexpr int NUM_CHANNELS_RGB = 3;
    static constexpr int MAX_NUM_COLOR_VALUES = 256;
    static constexpr std::int64_t MAX_NUM_RGB_VALUES = 16777216;

    // Decodes encoded bytes (JPEG, PNG, ...) as three-channel colour. Throws InvalidInputError:
    // "Failed to decode image." or "Error during image decode: <decoder text>". An empty name
    // gives a new random UUID.
    explicit Image(const std::vector<std::uint8_t>& encoded, std::string name = {});
    // Wraps an already decoded 8-bit picture (one, three or four channels; converted to BGR).
    // Throws InvalidInputError "Invalid image array: expected at least a 2D array." for an empty
    // or non-8-bit array.
    static Image from_pixels(const cv::Mat& pixels, std::string name = {});
    // Reads and decodes a file. Missing file: InvalidInputError "Image file not found: <path>";
    // other read failures: InvalidInputError with the system's text.
    static Image from_path(const std::string& path);
    // Decodes Base64 text (characters outside the alphabet skipped) and then the image. Bad
    // padding or length: InvalidInputError "Failed to decode base64 image."
    static Image from_base64(std::string_view text, std::string name = {});

    // rows, columns, channels.
    std::array<int, 3> shape() const { return {data_.rows, data_.cols, data_.channels()}; }
    const cv::Mat& data() const { return data_; }
    const std::string& name() const { return name_; }
    std::vector<std::uint8_t> as_bytes() const;
    // PNG, then Base64. Throws InvalidInputError "Failed to encode image to base64."
    std::string as_base64() const;
    cv::Mat as_gray() const;
    // Writes <name>.png into `folder` (a new temporary folder when empty) and returns its path.
    // Throws InvalidInputError "Error while writing image: <text>".
    std::string write(const std::string& folder = {}) const;
    // Replaces the pixels by a resized copy. Throws std::invalid_argument "Width and height must
    // be positive integers." for a size not above zero.
    Image& resize(int width, int height, int interpolation = cv::INTER_NEAREST);

  private:
    Image() = default;
    cv::Mat data_;
    std::string name_;
};

// The rows y1*h..y2*h and columns x1*w..x2*w (bounds truncated, upper exclusive), all channels.
cv::Mat crop_image_by_roi(const cv::Mat& img, const RegionOfInterest& roi);

// Base64 helpers (RFC 4648, standard alphabet).
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Skips characters outside the alphabet; throws std::invalid_argument on bad padding or length.
std::vector<std::uint8_t> base64_decode(std::string_view text);

// A new random version-4 UUID text.
std::string new_uuid4();

}  // namespace kestrane::tampering
