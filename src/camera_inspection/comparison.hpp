// The camera side of the tampering analysis: a snapshot and a reference picture in, a result
// whose reason text an inspection record can store out, every failure of the analysis included.
//
// One adapter keeps its own analysis configuration (the sensitivity changes between cameras), so
// it serves one thread at a time; distinct adapters may run in parallel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tampering/common.hpp"
#include "utils/logging.hpp"

namespace kestrane::camera_inspection {

// The outcome of one comparison. `reason` is a text an inspection record stores ("Blocked lens",
// "Resolution mismatch", "Unknown error", ...), or none for an acceptable picture.
struct ImageComparisonResult {
    bool is_ok = false;
    std::optional<std::string> reason;
    bool operator==(const ImageComparisonResult&) const = default;
};

inline constexpr const char* UNKNOWN_ERROR_REASON = "Unknown error";

// The analysis errors reported with a reason of their own, by the error's exact kind
// (tampering::TamperingError::kind()); any other error of the analysis is "Unknown error".
const std::vector<std::pair<std::string, std::string>>& TAMPERING_ERRORS();

class ImageTamperingAnalyzer {
  public:
    explicit ImageTamperingAnalyzer(utils::Logger logger, tampering::Config config = {});

    // Later comparisons use `s`.
    void set_sensitivity(tampering::Sensitivity s) { config_.sensitivity = s; }
    // The sensitivity whose text is `text` ("from_config", "low", ...); any other text is
    // refused with the warning "Invalid sensitivity level provided. <text> is not a valid
    // Sensitivity level" and the sensitivity stays as it was. Returns whether it was taken.
    bool set_sensitivity(std::string_view text);
    tampering::Sensitivity sensitivity() const { return config_.sensitivity; }

    // Compares two pictures given as canonical Base64 text (decoding and encoding again gives
    // the same text). A text that is not canonical Base64 is no picture: it is logged ("Error
    // creating image. ..."), then the warning "Invalid images provided for comparison; ..." and
    // the answer is none; it is never opened as a file. Canonical Base64 whose bytes are no
    // picture throws tampering::InvalidInputError. Otherwise returns the analysis' answer; its
    // errors become a not-ok result (TAMPERING_ERRORS, else "Unknown error"); nothing else throws.
    std::optional<ImageComparisonResult> compare_images(const std::string& snapshot,
                                                        const std::string& reference) const;

    // The same with each input the path of a picture file. A file that cannot be read or decoded
    // is logged and gives none, as above.
    std::optional<ImageComparisonResult> compare_image_files(
        const std::string& snapshot_path, const std::string& reference_path) const;

  private:
    std::optional<ImageComparisonResult> evaluate(const std::optional<tampering::Image>& snapshot,
                                                  const std::optional<tampering::Image>& reference,
                                                  const std::string& snapshot_input,
                                                  const std::string& reference_input) const;

    utils::Logger logger_;
    tampering::Config config_;
};

}  // namespace kestrane::camera_inspection
