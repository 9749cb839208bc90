// The comparison adapter over synthetic scenes: every outcome of the analysis, errors included,
// becomes a result with a storable reason; inputs that are no picture give none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "camera_inspection/comparison.hpp"
#include "fixtures.hpp"
#include "tampering/error_handling.hpp"
#include "utils/helpers.hpp"

namespace kestrane::camera_inspection {
namespace {

namespace fx = kestrane::tampering::fixtures;
using ::testing::HasSubstr;

// The extension picks the codec, and the picture is encoded in memory without touching the disk.
// The string is only a byte container: it is built from iterators, so zero bytes inside the
// picture do not cut it short.
std::string encoded(const cv::Mat& m, const std::string& ext = ".png") {
    std::vector<std::uint8_t> bytes;
    cv::imencode(ext, m, bytes);
    return std::string(bytes.begin(), bytes.end());
}
std::string b64(const cv::Mat& m, const std::string& ext = ".png") {
    return utils::base64_encode(encoded(m, ext));
}

class Comparison : public ::testing::Test {
  protected:
    // The sink must exist before the logger that writes to it, so sink_ is declared, and therefore
    // initialised, ahead of logger_. It keeps the last 50 messages; a test that logged more would
    // lose its earliest ones from log().
    Comparison()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50)),
          logger_(std::make_shared<spdlog::logger>("lumivet-test", sink_)) {
        // Level, then message: the tests below match on texts such as "error Error creating
        // image." and would fail with a time stamp or logger name in between.
        logger_->set_pattern("%l %v");
    }
    // Joins what the sink holds, oldest first, without emptying it, so a later check in the same
    // test still sees earlier messages.
    std::string log() {
        std::string all;
        for (const auto& l : sink_->last_formatted()) all += l;
        return all;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    utils::Logger logger_;
};

TEST_F(Comparison, EveryOutcomeOfTheAnalysisBecomesAStorableResult) {
    const auto none = fx::make_pair(fx::Tamper::None);
    cv::Mat small, blurred, dark;
    // The reference is left at its own size, so only the snapshot of this pair is scaled.
    cv::resize(none.query, small, cv::Size(640, 360));
    // A zero kernel size makes OpenCV derive the kernel from the sigma of 12.
    cv::GaussianBlur(none.reference, blurred, cv::Size(0, 0), 12);
    // Scales each channel by 0.2, so a value of 200 becomes 40. The blur stays, which is why this
    // case expects the combined reason and not the plain blurred one.
    blurred.convertTo(dark, CV_8UC3, 0.2);
    struct Case {
        const char* what;
        cv::Mat snapshot, reference;
        ImageComparisonResult expected;
    };
    const std::vector<Case> cases = {
        {"the same picture twice", none.reference, none.reference, {true, std::nullopt}},
        {"a covered lens",
         fx::make_pair(fx::Tamper::CoveredLens).query,
         none.reference,
         {false, "Blocked lens"}},
        {"a moved camera",
         fx::make_pair(fx::Tamper::Shift).query,
         none.reference,
         {false, "Moved camera"}},
        {"another size", small, none.reference, {false, "Resolution mismatch"}},
        {"a blurred reference", none.query, blurred, {false, "Image blurred"}},
        {"a dark, blurred reference", none.query, dark, {false, "Low light and blurred"}},
    };
    // One adapter serves all the cases, so no result may depend on the pair compared before it.
    ImageTamperingAnalyzer adapter(logger_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = adapter.compare_images(b64(c.snapshot), b64(c.reference));
        // Stops before an empty optional is dereferenced below; the trace names the case that gave
        // none.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected);
    }
    // A JPEG snapshot compared with itself, as a camera's first inspection is.
    const auto jpeg = b64(none.reference, ".jpg");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(adapter.compare_images(jpeg, jpeg), (ImageComparisonResult{true, std::nullopt}));
}

TEST_F(Comparison, TextThatIsNotCanonicalBase64IsNoPictureAndNeverAFile) {
    const auto scene = fx::make_pair(fx::Tamper::None).reference;
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kn-compare-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "reference.png").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(path, std::ios::binary) << encoded(scene);
    ImageTamperingAnalyzer adapter(logger_);

    // The path of a readable picture, given where Base64 is expected.
    EXPECT_EQ(adapter.compare_images(b64(scene), path), std::nullopt);
    EXPECT_THAT(log(), HasSubstr("error Error creating image. " + path +
                                 " is not a valid base64 encoding or image path"));
    EXPECT_THAT(log(),
                HasSubstr("warning Invalid images provided for comparison; expected base64 or "
                          "file path."));
    // "QUJD" plus a stray character decodes but does not encode back the same.
    EXPECT_EQ(adapter.compare_images("QUJD=", b64(scene)), std::nullopt);

    // The file entry reads the same path; a missing file is logged and gives none.
    EXPECT_EQ(adapter.compare_image_files(path, path), (ImageComparisonResult{true, std::nullopt}));
    EXPECT_EQ(adapter.compare_image_files((dir / "missing.png").string(), path), std::nullopt);
    EXPECT_THAT(log(), HasSubstr("Image file not found"));
    // The checks above are expectations and not assertions, so a failed one still lets the
    // directory be removed.
    std::filesystem::remove_all(dir);
}

TEST_F(Comparison, CanonicalBase64ThatIsNoPictureIsTheCallersToHandle) {
    ImageTamperingAnalyzer adapter(logger_);
    const auto scene = b64(fx::make_pair(fx::Tamper::None).reference);
    // Here the text passes as Base64 and the failure comes from its content, so the caller gets an
    // exception instead of the empty result and log entry that malformed text gives.
    EXPECT_THROW(adapter.compare_images(utils::base64_encode("not a picture"), scene),
                 tampering::InvalidInputError);
    // A JPEG cut short after its header.
    const auto jpeg = encoded(fx::make_pair(fx::Tamper::None).reference, ".jpg");
    EXPECT_THROW(adapter.compare_images(utils::base64_encode(jpeg.substr(0, 200)), scene),
                 tampering::InvalidInputError);
}

TEST_F(Comparison, AnUnknownSensitivityTextLeavesTheSensitivityInForce) {
    ImageTamperingAnalyzer adapter(logger_);
    // Low is set and confirmed first, so the check after the refused text has a known value to
    // compare with.
    EXPECT_TRUE(adapter.set_sensitivity(std::string_view("low")));
    EXPECT_EQ(adapter.sensitivity(), tampering::Sensitivity::Low);
    EXPECT_FALSE(adapter.set_sensitivity(std::string_view("extreme")));
    EXPECT_EQ(adapter.sensitivity(), tampering::Sensitivity::Low);
    EXPECT_THAT(log(), HasSubstr("warning Invalid sensitivity level provided. extreme is not a "
                                 "valid Sensitivity level"));
}

}  // namespace
}  // namespace kestrane::camera_inspection
