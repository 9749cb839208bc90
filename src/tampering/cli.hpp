#pragma once
// The `tampering` command-line tool (one JSON reply on standard output, the exit status telling
// the class of outcome) and the tuning-option parser for analysis runs by hand.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tampering/common.hpp"

namespace kestrane::tampering {

// Runs the tool on `args` (without the program name). Returns the exit status: 0 done (also
// when tampering was found), 1 invalid input found by the tool, 2 analysis error or command-line
// syntax error (usage on `err`, nothing on `out`).
int run_tampering_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Values of the tuning options; defaults are the default analysis configuration.
struct TuningOptions {
    std::optional<std::string> ref_img_path;
    std::optional<std::string> query_img_path;
    std::array<double, 4> region_of_interest{0.0, 1.0, 0.0, 1.0};
    AdvancedSettings settings;
    Sensitivity sensitivity = Sensitivity::Default;
    std::string log_file = "camera_inspection.log";
    bool is_debug = false;
    std::string results_path = "camera_inspection_results/";
};

// Parses tuning options ("--name value" or "--name=value"). Throws std::invalid_argument for an
// unknown option, a missing value or a value of the wrong type.
TuningOptions config(const std::vector<std::string>& args);

}  // namespace kestrane::tampering
