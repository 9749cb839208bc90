#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "fixtures.hpp"
#include "tampering/analyzer.hpp"
#include "tampering/error_handling.hpp"
#include "tampering/utils.hpp"

using namespace kestrane::tampering;
namespace fx = kestrane::tampering::fixtures;
namespace fs = std::filesystem;

namespace {

std::string reason_or_none(const std::optional<TamperingReason>& r) {
    return r ? to_text(*r) : "none";
}

// Collects the analysis log at debug level for one test.
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000);
    spdlog::level::level_enum before;
    LogCapture() {
        auto log = analysis_logger();
        before = log->level();
        sink->set_pattern("%v");
        log->sinks().push_back(sink);
        log->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto log = analysis_logger();
        log->set_level(before);
        auto& sinks = log->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    std::vector<std::string> lines() const { return sink->last_formatted(); }
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST(Analysis, VerdictPerTampering) {
    struct Case {
        fx::Tamper tamper;
        bool ok;
        std::optional<TamperingReason> reason;
        bool frozen;
    };
    const Case cases[] = {
        {fx::Tamper::None, true, std::nullopt, false},
        {fx::Tamper::Frozen, true, std::nullopt, true},
        {fx::Tamper::Text, true, std::nullopt, false},
        {fx::Tamper::CoveredLens, false, TamperingReason::BLOCKED_LENS, false},
        {fx::Tamper::HandCover, false, TamperingReason::BLOCKED_LENS, false},
        {fx::Tamper::Blur, false, TamperingReason::IMAGE_BLURRED, false},
        {fx::Tamper::Dark, false, TamperingReason::LOW_LIGHT_AND_BLURRED, false},
        {fx::Tamper::Glare, false, TamperingReason::GLARE_DETECTED, false},
        {fx::Tamper::Shift, false, TamperingReason::MOVED_CAMERA, false},
        {fx::Tamper::Rotation, false, TamperingReason::MOVED_CAMERA, false},
        {fx::Tamper::Zoom, false, TamperingReason::MOVED_CAMERA, false},
    };
    const ImageAnalyzer analyzer;
    for (const auto& c : cases) {
        const auto pair = fx::make_pair(c.tamper);
        const Image ref = fx::to_image(pair.reference, "ref");
        const Image query = fx::to_image(pair.query, "query");
        const auto [ok, reason] = analyzer.evaluate_tampering(query, ref);
        EXPECT_EQ(ok, c.ok) << fx::name_of(c.tamper);
        EXPECT_EQ(reason_or_none(reason), reason_or_none(c.reason)) << fx::name_of(c.tamper);
        EXPECT_EQ(analyzer.is_frozen(query, ref), c.frozen) << fx::name_of(c.tamper);
    }
}

TEST(Analysis, UserRegionLimitsWhatIsLookedAt) {
    // Glare in the lower 40 %: found over the whole frame, not when the caller looks at the top.
    const auto pair = fx::make_pair(fx::Tamper::Glare);
    const Image ref = fx::to_image(pair.reference, "ref");
    const Image query = fx::to_image(pair.query, "query");
    const ImageAnalyzer analyzer;
    EXPECT_EQ(analyzer.evaluate_tampering(query, ref, RegionOfInterest(0.0, 0.5, 0.0, 1.0)),
              std::make_pair(true, std::optional<TamperingReason>{}));
    EXPECT_EQ(analyzer.evaluate_tampering(query, ref, RegionOfInterest(0.5, 1.0, 0.0, 1.0)).second,
              TamperingReason::GLARE_DETECTED);
}

TEST(Analysis, UnusableReferenceOrSizes) {
    const auto pair = fx::make_pair(fx::Tamper::None);
    const Image ref = fx::to_image(pair.reference, "ref");
    cv::Mat small;
    cv::resize(pair.query, small, cv::Size(640, 360));
    cv::Mat blurred;
    cv::GaussianBlur(pair.reference, blurred, cv::Size(0, 0), 12);
    const Image blurry_ref = fx::to_image(blurred, "blurry");
    cv::Mat dark;
    blurred.convertTo(dark, CV_8UC3, 0.2);
    const Image dark_ref = fx::to_image(dark, "dark");
    const Image good_query = fx::to_image(pair.query, "query");
    const ImageAnalyzer analyzer;

    try {
        analyzer.evaluate_tampering(fx::to_image(small, "small"), ref);
        FAIL() << "no error";
    } catch (const ResolutionMismatchError& e) {
        EXPECT_STREQ(e.what(),
                     "The sizes of the reference image and the query image are not equal");
    }
    EXPECT_THROW(analyzer.evaluate_tampering(good_query, blurry_ref), BlurryReferenceImageError);
    EXPECT_THROW(analyzer.evaluate_tampering(good_query, dark_ref),
                 BlurryAndDarkReferenceImageError);
    // The query's contour answer comes before the reference is looked at.
    const Image covered = fx::to_image(fx::make_pair(fx::Tamper::CoveredLens).query, "covered");
    EXPECT_EQ(analyzer.evaluate_tampering(covered, blurry_ref).second,
              TamperingReason::BLOCKED_LENS);
    // A region too thin for the picture is refused rather than analysed.
    EXPECT_THROW(analyzer.evaluate_tampering(good_query, ref, RegionOfInterest(0.5, 0.5001, 0, 1)),
                 InvalidInputError);
    cv::Mat black_small(360, 640, CV_8UC3, cv::Scalar(2, 2, 2));
    cv::circle(black_small, {200, 200}, 10, cv::Scalar(240, 240, 240), -1);
    EXPECT_EQ(analyzer.evaluate_tampering(fx::to_image(black_small, "b"), ref).second,
              TamperingReason::BLOCKED_LENS);
}

TEST(Analysis, StagesAndDecisionLines) {
    const std::string dump =
        (fs::temp_directory_path() / ("dump_" + new_uuid4() + ".yml")).string();
    ::setenv("DEBUG_RESULTS_FILE", dump.c_str(), 1);
    const ImageAnalyzer analyzer;
    struct Case {
        fx::Tamper tamper;
        int stages;  // analysis passes run
        const char* closing;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {fx::Tamper::Blur,
         2,
         "-------------------- Image blurred --------------------",
         {"with resize 2 and sift octave layers 5", "with resize 1 and sift octave layers 3",
          "Query Image Test: Image blurred"},
         {"KPS Test"}},
        {fx::Tamper::Shift,
         1,
         "-------------------- Moved camera --------------------",
         {"KPS Test: Moved camera true", "decision by kps matching",
          "number of matches = ", "weighted number of inliers =  ", "median kps distance = "},
         {"with resize 1", "Edge Test"}},
        // A contour answer is no decision of the movement tests: the closing line shows none.
        {fx::Tamper::CoveredLens,
         1,
         "-------------------- None --------------------",
         {"image inspection resultsBlocked lens", "region of interest = [0.1, 0.9, 0.0, 1.0]",
          "Inspection test failed!", "Contours table:"},
         {"number of matches", "Query Image Test"}},
        {fx::Tamper::None,
         1,
         "-------------------- None --------------------",
         {"Inspection test passed!", "KPS Test: None true", "num of kps = "},
         {"with resize 1"}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const auto pair = fx::make_pair(c.tamper);
        analyzer.evaluate_tampering(fx::to_image(pair.query, "q"),
                                    fx::to_image(pair.reference, "r"));
        const char* name = fx::name_of(c.tamper);
        EXPECT_EQ(capture.count("Analyzing over "), c.stages) << name;
        EXPECT_EQ(capture.count(c.closing), 1) << name;
        for (const char* p : c.present) EXPECT_GE(capture.count(p), 1) << name << ": " << p;
        for (const char* a : c.absent) EXPECT_EQ(capture.count(a), 0) << name << ": " << a;
        // Debug mode rewrites the dump file at each stage exit.
        EXPECT_TRUE(fs::exists(dump)) << name;
        cv::FileStorage fsr(dump, cv::FileStorage::READ);
        EXPECT_FALSE(fsr["roi"].empty()) << name;
        fs::remove(dump);
    }
}

TEST(Analysis, NoDumpOutsideDebugMode) {
    const std::string dump =
        (fs::temp_directory_path() / ("dump_" + new_uuid4() + ".yml")).string();
    ::setenv("DEBUG_RESULTS_FILE", dump.c_str(), 1);
    ::unsetenv("LOGGER_LEVEL");
    EXPECT_EQ(analysis_logger()->level(), spdlog::level::warn);
    const auto pair = fx::make_pair(fx::Tamper::Shift);
    const ImageAnalyzer analyzer;
    const auto first = analyzer.evaluate_tampering(fx::to_image(pair.query, "q"),
                                                   fx::to_image(pair.reference, "r"));
    EXPECT_FALSE(fs::exists(dump));
    // Nothing carries over between comparisons.
    const auto second = analyzer.evaluate_tampering(fx::to_image(pair.query, "q"),
                                                    fx::to_image(pair.reference, "r"));
    EXPECT_EQ(first, second);
}

TEST(Analysis, UserRegionKeptOverNarrowBars) {
    auto pair = fx::make_pair(fx::Tamper::None);
    pair.reference(cv::Rect(0, 0, 48, 540)).setTo(cv::Scalar(0, 0, 0));
    pair.query(cv::Rect(0, 0, 48, 540)).setTo(cv::Scalar(0, 0, 0));
    const fs::path dump = fs::temp_directory_path() / ("dump_" + new_uuid4() + ".yml");
    ::setenv("DEBUG_RESULTS_FILE", dump.c_str(), 1);
    LogCapture capture;
    const ImageAnalyzer analyzer;
    const auto [ok, reason] = analyzer.evaluate_tampering(fx::to_image(pair.query, "q"),
                                                          fx::to_image(pair.reference, "r"),
                                                          RegionOfInterest(0.2, 0.8, 0.2, 0.8));
    EXPECT_TRUE(ok) << reason_or_none(reason);
    EXPECT_EQ(capture.count("Wider borders detected"), 0);
    EXPECT_EQ(capture.count("Updating ROI"), 0);
    // Over the whole frame the bar narrows the analysed region.
    analyzer.evaluate_tampering(fx::to_image(pair.query, "q"), fx::to_image(pair.reference, "r"));
    EXPECT_GE(capture.count("Updating ROI: RegionOfInterest(y1=0.1, y2=0.9, x1=0.05, x2=1.0)"), 1);
    // A caller's region wider than the detected borders is kept, with a warning.
    analyzer.evaluate_tampering(fx::to_image(pair.query, "q"), fx::to_image(pair.reference, "r"),
                                RegionOfInterest(0.1, 0.9, 0.0, 0.9));
    EXPECT_EQ(capture.count("Wider borders detected. Proceeding with the user-provided ROI. ROI: "
                            "RegionOfInterest(y1=0.1, y2=0.9, x1=0.0, x2=0.9), detected borders: "
                            "RegionOfInterest(y1=0.1, y2=0.9, x1=0.05, x2=1.0)"),
              1);
    fs::remove(dump);
}
