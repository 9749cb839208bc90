#include "tampering/cli.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <opencv2/core.hpp>

#include "tampering/analyzer.hpp"
#include "tampering/error_handling.hpp"

namespace kestrane::tampering {

namespace {

const char* const kProg = "tampering";
const char* const kDescription = "Orvane AI Camera Tampering detection CLI. All output is JSON.";

std::string valid_values_joined(const char* sep, bool quoted) {
    std::string out;
    for (auto s : all_sensitivities()) {
        if (!out.empty()) out += sep;
        out += quoted ? fmt::format("'{}'", to_text(s)) : to_text(s);
    }
    return out;
}

std::string main_usage() {
    return "usage: tampering [-h] {is-frozen,evaluate-tampering} ...\n";
}

std::string sub_usage(const std::string& cmd) {
    std::string u = fmt::format(
        "usage: tampering {} [-h] (--image PATH | --image-base64 B64)\n"
        "                 (--reference PATH | --reference-base64 B64)",
        cmd);
    if (cmd == "evaluate-tampering")
        u += "\n                 [--roi Y1 Y2 X1 X2] [--sensitivity LEVEL]";
    return u + "\n";
}

std::string main_help() {
    return main_usage() + "\n" + kDescription +
           "\n\npositional arguments:\n  {is-frozen,evaluate-tampering}\n"
           "    is-frozen           Return whether the query image is a frozen (duplicate) "
           "frame.\n"
           "    evaluate-tampering  Evaluate whether the query image has been tampered with.\n\n"
           "options:\n  -h, --help            show this help message and exit\n";
}

std::string sub_help(const std::string& cmd) {
    std::string h = sub_usage(cmd) + "\n";
    h += cmd == "is-frozen"
             ? "Checks whether the query and reference images are identical (frozen feed).\n"
             : "Detects blocked lens, moved camera, glare, low light, blur, and frozen image.\n";
    h += "\noptions:\n  -h, --help            show this help message and exit\n"
         "  --image PATH          Path to the query image file.\n"
         "  --image-base64 B64    Base64-encoded query image.\n"
         "  --reference PATH      Path to the reference image file.\n"
         "  --reference-base64 B64\n                        Base64-encoded reference image.\n";
    if (cmd == "evaluate-tampering") {
        h += "  --roi Y1 Y2 X1 X2     Region of interest in coordinates from 0 to 1 (y1 y2 x1 "
             "x2).\n                        Defaults to the whole image (0.0 1.0 0.0 1.0).\n";
        h += "  --sensitivity LEVEL   Analysis sensitivity. Valid values: " +
             valid_values_joined(", ", false) + ".  Defaults to 'from_config'.\n";
        h += "\nOutput: {\"success\": true, \"is_ok\": true} or {\"success\": true, \"is_ok\": "
             "false, \"reason\": REASON}\nwhere REASON is one of: \"Blocked lens\", \"Moved "
             "camera\", \"Glare detected\", \"Low light\",\n\"Image blurred\", \"Low light and "
             "blurred\".\n";
    } else {
        h += "\nOutput: {\"success\": true, \"is_frozen\": true|false}\n";
    }
    return h;
}

struct SyntaxError {
    std::string usage;
    std::string prog;
    std::string message;
};

// One line of JSON with ", " and ": " separators and ASCII-only text.
std::string reply(const std::vector<std::pair<std::string, nlohmann::json>>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ", ";
        out += nlohmann::json(members[i].first).dump(-1, ' ', true);
        out += ": ";
        out += members[i].second.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    return out + "}";
}

std::string error_reply(const std::string& kind, const std::string& message) {
    return reply({{"success", false}, {"error", kind}, {"message", message}});
}

struct ToolError {
    std::string kind;
    std::string message;
};

bool parse_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

bool looks_like_option(const std::string& s) {
    double ignored;
    return s.size() > 1 && s[0] == '-' && !parse_double(s, ignored);
}

struct Parsed {
    std::string command;
    std::optional<std::string> image, image_b64, reference, reference_b64, sensitivity;
    std::optional<std::array<double, 4>> roi;
};

// Returns std::nullopt when help was printed.
std::optional<Parsed> parse(const std::vector<std::string>& args, std::ostream& out) {
    Parsed p;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            out << main_help();
            return std::nullopt;
        }
        if (looks_like_option(a))
            throw SyntaxError{main_usage(), kProg, "unrecognized arguments: " + a};
        break;
    }
    if (i >= args.size())
        throw SyntaxError{main_usage(), kProg, "the following arguments are required: command"};
    p.command = args[i++];
    if (p.command != "is-frozen" && p.command != "evaluate-tampering")
        throw SyntaxError{main_usage(), kProg,
                          fmt::format("argument command: invalid choice: '{}' (choose from "
                                      "'is-frozen', 'evaluate-tampering')",
                                      p.command)};
    const std::string sub_prog = std::string(kProg) + " " + p.command;
    const bool eval = p.command == "evaluate-tampering";
    auto fail = [&](const std::string& msg) {
        throw SyntaxError{sub_usage(p.command), sub_prog, msg};
    };
    std::vector<std::string> unrecognized;
    std::map<std::string, std::optional<std::string>*> single = {
        {"--image", &p.image},
        {"--image-base64", &p.image_b64},
        {"--reference", &p.reference},
        {"--reference-base64", &p.reference_b64},
    };
    if (eval) single["--sensitivity"] = &p.sensitivity;
    for (; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "-h" || a == "--help") {
            out << sub_help(p.command);
            return std::nullopt;
        }
        std::optional<std::string> inline_value;
        if (a.rfind("--", 0) == 0) {
            if (auto eq = a.find('='); eq != std::string::npos) {
                inline_value = a.substr(eq + 1);
                a = a.substr(0, eq);
            }
        }
        if (auto it = single.find(a); it != single.end()) {
            if (inline_value) {
                *it->second = *inline_value;
            } else {
                if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
                    fail("argument " + a + ": expected one argument");
                *it->second = args[++i];
            }
            continue;
        }
        if (eval && a == "--roi") {
            if (inline_value) fail("argument --roi: expected 4 arguments");
            std::array<double, 4> v{};
            for (int k = 0; k < 4; ++k) {
                if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
                    fail("argument --roi: expected 4 arguments");
                const std::string& t = args[++i];
                if (!parse_double(t, v[k]))
                    fail("argument --roi: invalid float value: '" + t + "'");
            }
            p.roi = v;
            continue;
        }
        unrecognized.push_back(args[i]);
    }
    auto pair_check = [&](const std::optional<std::string>& a, const std::optional<std::string>& b,
                          const char* na, const char* nb) {
        if (a && b) fail(fmt::format("argument {}: not allowed with argument {}", nb, na));
        if (!a && !b) fail(fmt::format("one of the arguments {} {} is required", na, nb));
    };
    pair_check(p.image, p.image_b64, "--image", "--image-base64");
    pair_check(p.reference, p.reference_b64, "--reference", "--reference-base64");
    if (!unrecognized.empty()) {
        std::string list;
        for (auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
        throw SyntaxError{main_usage(), kProg, "unrecognized arguments: " + list};
    }
    return p;
}

Image load_image(const std::optional<std::string>& path, const std::optional<std::string>& b64,
                 const std::string& label) {
    const bool has_path = path && !path->empty();
    const bool has_b64 = b64 && !b64->empty();
    if (has_path && has_b64)
        throw ToolError{"InvalidInputError",
                        fmt::format("Provide either --{0} or --{0}-base64, not both.", label)};
    if (!has_path && !has_b64)
        throw ToolError{"InvalidInputError",
                        fmt::format("Either --{0} or --{0}-base64 is required.", label)};
    try {
        return has_path ? Image::from_path(*path) : Image::from_base64(*b64, label);
    } catch (const std::exception& e) {
        throw ToolError{"InvalidInputError", fmt::format("Failed to load {}: {}", label, e.what())};
    }
}

}  // namespace

int run_tampering_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<Parsed> parsed;
    try {
        parsed = parse(args, out);
    } catch (const SyntaxError& e) {
        err << e.usage << e.prog << ": error: " << e.message << "\n";
        return 2;
    }
    if (!parsed) return 0;
    const Parsed& p = *parsed;
    try {
        const Image query = load_image(p.image, p.image_b64, "image");
        const Image reference = load_image(p.reference, p.reference_b64, "reference");
        if (p.command == "is-frozen") {
            const ImageAnalyzer analyzer;
            const bool frozen = analyzer.is_frozen(query, reference);
            out << reply({{"success", true}, {"is_frozen", frozen}}) << "\n";
            return 0;
        }
        RegionOfInterest roi = DEFAULT_ROI;
        if (p.roi) {
            try {
                roi = RegionOfInterest((*p.roi)[0], (*p.roi)[1], (*p.roi)[2], (*p.roi)[3]);
            } catch (const std::invalid_argument& e) {
                throw ToolError{"InvalidArgumentError",
                                std::string("Invalid --roi values: ") + e.what()};
            }
        }
        Sensitivity sensitivity = Sensitivity::Default;
        if (p.sensitivity && !p.sensitivity->empty()) {
            try {
                sensitivity = sensitivity_from_text(*p.sensitivity);
            } catch (const std::invalid_argument&) {
                throw ToolError{"InvalidArgumentError",
                                fmt::format("Invalid --sensitivity '{}'. Valid values: [{}]",
                                            *p.sensitivity, valid_values_joined(", ", true))};
            }
        }
        Config cfg;
        cfg.sensitivity = sensitivity;
        const ImageAnalyzer analyzer(cfg);
        auto [ok, reason] = analyzer.evaluate_tampering(query, reference, roi);
        if (reason)
            out << reply({{"success", true}, {"is_ok", ok}, {"reason", to_text(*reason)}}) << "\n";
        else
            out << reply({{"success", true}, {"is_ok", ok}}) << "\n";
        return 0;
    } catch (const ToolError& e) {
        out << error_reply(e.kind, e.message) << "\n";
        return 1;
    } catch (const TamperingError& e) {
        out << error_reply(e.kind(), e.what()) << "\n";
        return 2;
    } catch (const cv::Exception& e) {
        out << error_reply("OpenCVError", e.what()) << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        out << error_reply("MemoryError", "out of memory") << "\n";
        return 2;
    } catch (const std::exception& e) {
        out << error_reply("InternalError", e.what()) << "\n";
        return 2;
    }
}

TuningOptions config(const std::vector<std::string>& args) {
    TuningOptions o;
    AdvancedSettings& s = o.settings;
    auto to_double = [](const std::string& name, const std::string& v) {
        double d;
        if (!parse_double(v, d))
            throw std::invalid_argument(
                fmt::format("argument {}: invalid float value: '{}'", name, v));
        return d;
    };
    auto to_int = [](const std::string& name, const std::string& v) {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || end != v.c_str() + v.size())
            throw std::invalid_argument(
                fmt::format("argument {}: invalid int value: '{}'", name, v));
        return static_cast<int>(n);
    };
    using Setter = std::function<void(const std::string&, const std::string&)>;
    auto dbl = [&](double& field) -> Setter {
        return
            [&, to_double](const std::string& n, const std::string& v) { field = to_double(n, v); };
    };
    auto integer = [&](int& field) -> Setter {
        return [&, to_int](const std::string& n, const std::string& v) { field = to_int(n, v); };
    };
    auto yes_no = [](bool& field) -> Setter {
        return [&field](const std::string&, const std::string& v) { field = !v.empty(); };
    };
    const std::map<std::string, Setter> options = {
        {"--ref_img_path", [&](const std::string&, const std::string& v) { o.ref_img_path = v; }},
        {"--query_img_path",
         [&](const std::string&, const std::string& v) { o.query_img_path = v; }},
        {"--region_of_interest",
         [&](const std::string& n, const std::string& v) {
             if (v.size() < 2) throw std::invalid_argument("argument " + n + ": invalid value");
             const std::string inner = v.substr(1, v.size() - 2);
             std::vector<double> parts;
             std::size_t start = 0;
             while (true) {
                 const auto comma = inner.find(',', start);
                 std::string item = inner.substr(start, comma - start);
                 item.erase(0, item.find_first_not_of(' '));
                 item.erase(item.find_last_not_of(' ') + 1);
                 parts.push_back(to_double(n, item));
                 if (comma == std::string::npos) break;
                 start = comma + 1;
             }
             if (parts.size() != 4)
                 throw std::invalid_argument("argument " + n + ": expected four numbers");
             o.region_of_interest = {parts[0], parts[1], parts[2], parts[3]};
         }},
        {"--area_fraction_threshold", dbl(s.min_area_fraction_threshold)},
        {"--min_children_area", dbl(s.min_children_area)},
        {"--low_alert_threshold", dbl(s.low_alert_threshold)},
        {"--high_alert_threshold", dbl(s.high_alert_threshold)},
        {"--std_alert_threshold", dbl(s.std_alert_threshold)},
        {"--kps_dist_thresh", dbl(s.kps_distance_threshold)},
        {"--min_number_of_inliers", integer(s.min_number_of_inliers)},
        {"--local_search_size", integer(s.local_search_size)},
        {"--min_number_of_kps", integer(s.min_number_of_kps)},
        {"--gray_level_thresh", dbl(s.min_gray_level_threshold)},
        {"--edges_thresh", dbl(s.min_edges_threshold)},
        {"--laplacian_blur_thresh", dbl(s.laplacian_blur_threshold)},
        {"--max_num_of_kps_to_use", integer(s.max_number_of_kps)},
        {"--local_search_size_small", integer(s.local_search_size_small)},
        {"--match_window_small", integer(s.match_window_small)},
        {"--scorer_blur_thresh", dbl(s.scorer_blur_threshold)},
        {"--match_radius_percent", dbl(s.match_radius_percent)},
        {"--p_val", dbl(s.probability_threshold)},
        {"--use_weighted_edges", yes_no(s.use_weighted_edges)},
        {"--sigmoid_slope_width", dbl(s.sigmoid_slope_width)},
        {"--sigmoid_slope_height", dbl(s.sigmoid_slope_height)},
        {"--image_quality_sensitivity",
         [&](const std::string& n, const std::string& v) {
             try {
                 o.sensitivity = sensitivity_from_text(v);
             } catch (const std::invalid_argument&) {
                 throw std::invalid_argument(
                     fmt::format("argument {}: invalid choice: '{}' (choose from {})", n, v,
                                 valid_values_joined(", ", true)));
             }
         }},
        {"--num_of_sift_octave_layers", integer(s.num_of_sift_octave_layers)},
        {"--run_two_stages_analysis", yes_no(s.run_two_stages_analysis)},
        {"--resized_scale", integer(s.resized_scale)},
        {"--ocr_margin_frac", dbl(s.ocr_margin_fraction)},
        {"--margin_frac_to_ocr_bbx", dbl(s.margin_frac_to_ocr_bbx)},
        {"--log_file", [&](const std::string&, const std::string& v) { o.log_file = v; }},
        {"--is_debug", yes_no(o.is_debug)},
        {"--results_path", [&](const std::string&, const std::string& v) { o.results_path = v; }},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto it = options.find(name);
        if (it == options.end()) throw std::invalid_argument("unrecognized arguments: " + args[i]);
        if (!value) {
            if (i + 1 >= args.size())
                throw std::invalid_argument("argument " + name + ": expected one argument");
            value = args[++i];
        }
        it->second(name, *value);
    }
    return o;
}

}  // namespace kestrane::tampering
