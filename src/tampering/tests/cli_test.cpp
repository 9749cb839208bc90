#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "fixtures.hpp"
#include "tampering/cli.hpp"

using namespace kestrane::tampering;
namespace fx = kestrane::tampering::fixtures;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run_tampering_cli(args, out, err);
    return {status, out.str(), err.str()};
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ToolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("tampering_cli_" + new_uuid4());
        fs::create_directories(dir_);
        const auto none = fx::make_pair(fx::Tamper::None);
        cv::imwrite((dir_ / "ref.png").string(), none.reference);
        cv::imwrite((dir_ / "ok.png").string(), none.query);
        cv::imwrite((dir_ / "glare.png").string(), fx::make_pair(fx::Tamper::Glare).query);
        cv::Mat small;
        cv::resize(none.query, small, cv::Size(640, 360));
        cv::imwrite((dir_ / "small.png").string(), small);
        std::ofstream(dir_ / "notes.txt") << "not a picture";
        std::ofstream(dir_ / "empty.png");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string path(const char* name) { return (dir_ / name).string(); }
    static std::string b64(const char* name) {
        const std::string bytes = read_all(dir_ / name);
        return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    static inline fs::path dir_;
};

}  // namespace

TEST_F(ToolTest, RepliesAndStatuses) {
    const std::string ref = path("ref.png");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string reply;  // exact standard output without its line end
    };
    const Case cases[] = {
        {{"evaluate-tampering", "--image", path("glare.png"), "--reference", ref},
         0,
         R"({"success": true, "is_ok": false, "reason": "Glare detected"})"},
        {{"evaluate-tampering", "--image", path("ok.png"), "--reference", ref},
         0,
         R"({"success": true, "is_ok": true})"},
        {{"evaluate-tampering", "--image-base64", b64("glare.png"), "--reference-base64",
          b64("ref.png"), "--roi", "0.5", "1", "0", "1", "--sensitivity", "low"},
         0,
         R"({"success": true, "is_ok": false, "reason": "Glare detected"})"},
        {{"evaluate-tampering", "--image=" + path("glare.png"), "--reference=" + ref, "--roi", "0",
          "0.5", "0", "1", "--sensitivity="},
         0,
         R"({"success": true, "is_ok": true})"},
        {{"is-frozen", "--image", ref, "--reference-base64", b64("ref.png")},
         0,
         R"({"success": true, "is_frozen": true})"},
        {{"is-frozen", "--image", path("ok.png"), "--reference", ref},
         0,
         R"({"success": true, "is_frozen": false})"},
        {{"evaluate-tampering", "--image", path("small.png"), "--reference", ref},
         2,
         R"({"success": false, "error": "ResolutionMismatchError", "message": "The sizes of the reference image and the query image are not equal"})"},
        {{"evaluate-tampering", "--image", path("ok.png"), "--reference", ref, "--roi", "0.5",
          "0.2", "0", "1"},
         1,
         R"({"success": false, "error": "InvalidArgumentError", "message": "Invalid --roi values: y1 must be less than y2, got 0.5 and 0.2"})"},
        {{"evaluate-tampering", "--image", path("ok.png"), "--reference", ref, "--roi", "0", "1.2",
          "0", "1"},
         1,
         R"({"success": false, "error": "InvalidArgumentError", "message": "Invalid --roi values: y2 must be between 0.0 and 1.0, got 1.2"})"},
        {{"evaluate-tampering", "--image", path("ok.png"), "--reference", ref, "--sensitivity",
          "HIGH"},
         1,
         R"({"success": false, "error": "InvalidArgumentError", "message": "Invalid --sensitivity 'HIGH'. Valid values: ['from_config', 'low', 'normal', 'high', 'relative']"})"},
        {{"evaluate-tampering", "--image", "", "--reference", ref},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Either --image or --image-base64 is required."})"},
        {{"is-frozen", "--image", "/no/such/file.png", "--reference", ref},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load image: Image file not found: /no/such/file.png"})"},
        {{"is-frozen", "--image", "/no/such/caf\xc3\xa9.png", "--reference", ref},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load image: Image file not found: /no/such/caf\u00e9.png"})"},
        {{"is-frozen", "--image", path("ok.png"), "--reference-base64", "YQ="},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load reference: Failed to decode base64 image."})"},
        {{"evaluate-tampering", "--image", path("empty.png"), "--reference", ref},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load image: Failed to decode image."})"},
        {{"evaluate-tampering", "--image", path("ok.png"), "--reference", path("notes.txt")},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load reference: Failed to decode image."})"},
        // Images are checked before the region.
        {{"evaluate-tampering", "--image", "/no/such/file.png", "--reference", ref, "--roi", "0.5",
          "0.2", "0", "1"},
         1,
         R"({"success": false, "error": "InvalidInputError", "message": "Failed to load image: Image file not found: /no/such/file.png"})"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.reply;
        EXPECT_EQ(r.out, c.reply + "\n");
    }
}

TEST_F(ToolTest, SyntaxErrorsGiveUsageAndNoJson) {
    const std::string ref = path("ref.png"), img = path("ok.png");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{}, "the following arguments are required: command"},
        {{"look"}, "invalid choice: 'look'"},
        {{"evaluate-tampering", "--image", img, "--reference", ref, "--roi", "0", "1", "0"},
         "argument --roi: expected 4 arguments"},
        {{"evaluate-tampering", "--image", img, "--reference", ref, "--roi", "0", "1", "a", "1"},
         "argument --roi: invalid float value: 'a'"},
        {{"evaluate-tampering", "--image", img, "--reference", ref, "--reference-base64", "YQ=="},
         "argument --reference-base64: not allowed with argument --reference"},
        {{"evaluate-tampering", "--reference", ref},
         "one of the arguments --image --image-base64 is required"},
        {{"is-frozen", "--image", img, "--reference", ref, "--roi", "0", "1", "0", "1"},
         "unrecognized arguments: --roi 0 1 0 1"},
        {{"is-frozen", "--image"}, "argument --image: expected one argument"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.out, "") << c.error;
        EXPECT_NE(r.err.find("usage: tampering"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    const ToolRun help = run({"evaluate-tampering", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Analysis sensitivity. Valid values: from_config, low, normal, high, "
                            "relative.  Defaults to 'from_config'."),
              std::string::npos);
    EXPECT_NE(run({"-h"}).out.find("Orvane AI Camera Tampering detection CLI. All output is JSON."),
              std::string::npos);
}

TEST_F(ToolTest, ProgramPrintsOnlyTheReply) {
    // The installed program, with the analysis logging at debug level: standard output still
    // holds exactly one JSON line.
    const std::string out_file = path("stdout.txt");
    const std::string cmd = std::string("cd ") + dir_.string() + " && LOGGER_LEVEL=DEBUG " +
                            KN_TAMPERING_BIN + " evaluate-tampering --image " + path("glare.png") +
                            " --reference " + path("ref.png") + " > " + out_file + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(read_all(out_file),
              "{\"success\": true, \"is_ok\": false, \"reason\": \"Glare detected\"}\n");
    const int bad = std::system((std::string(KN_TAMPERING_BIN) + " is-frozen --image " +
                                 path("ok.png") + " > /dev/null 2>&1")
                                    .c_str());
    EXPECT_EQ(WEXITSTATUS(bad), 2);
}

TEST(TuningOptions, DefaultsAndValues) {
    const TuningOptions d = config({});
    EXPECT_EQ(d.region_of_interest, (std::array<double, 4>{0.0, 1.0, 0.0, 1.0}));
    EXPECT_EQ(d.settings.min_number_of_kps, 1000);
    EXPECT_EQ(d.log_file, "camera_inspection.log");
    EXPECT_FALSE(d.is_debug);
    EXPECT_TRUE(d.settings.use_weighted_edges);

    const TuningOptions o =
        config({"--region_of_interest", "[0.1, 0.9, 0.2, 0.8]", "--kps_dist_thresh=7.5",
                "--min_number_of_kps", "500", "--use_weighted_edges", "", "--is_debug", "no",
                "--image_quality_sensitivity", "normal", "--p_val", "0.01"});
    EXPECT_EQ(o.region_of_interest, (std::array<double, 4>{0.1, 0.9, 0.2, 0.8}));
    EXPECT_DOUBLE_EQ(o.settings.kps_distance_threshold, 7.5);
    EXPECT_EQ(o.settings.min_number_of_kps, 500);
    EXPECT_FALSE(o.settings.use_weighted_edges);  // empty text is no
    EXPECT_TRUE(o.is_debug);                      // any other text is yes
    EXPECT_EQ(o.sensitivity, Sensitivity::Normal);
    EXPECT_DOUBLE_EQ(o.settings.probability_threshold, 0.01);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--min_number_of_kps", "many"},
          std::vector<std::string>{"--no_such_option", "1"},
          std::vector<std::string>{"--image_quality_sensitivity", "HIGH"},
          std::vector<std::string>{"--p_val"}})
        EXPECT_THROW(config(bad), std::invalid_argument) << bad[0];
}
