/*
 * Holds the fixed table from package keys to display names and searches it by key. The table is
 * built on first use and not changed afterwards, so pointers and references into it stay valid for
 * callers to keep.
 */
#include "versioning/platforms.hpp"

namespace kestrane::versioning {

const std::vector<std::pair<std::string, std::string>>& platformToPrintNameMap() {
    // The edge entries are recorder builds that run inside network cameras.
    static const std::vector<std::pair<std::string, std::string>> table{
        {"unknown", "unknown"},
        {"linux", "Linux"},
        {"linux-x64", "Linux 64-bit"},
        {"linux-arm", "Linux Arm"},
        {"linux-armhf", "Linux armhf"},
        {"linux-aarch64", "Linux aarch64"},
        {"windows", "Windows 32-bit"},
        {"windows-x64", "Windows 64-bit"},
        {"corvane", "Edge Corvane"},
        {"corvane-s5", "Edge Corvane S5"},
        {"corvane-s6", "Edge Corvane S6"},
        {"corvane-cv2", "Edge Corvane CV2"},
        {"tessaly", "Edge Tessaly"},
        {"tessaly-a9", "Edge Tessaly A9"},
        {"tessaly-a11", "Edge Tessaly A11"},
        {"morrow", "Edge Morrow"},
        {"morrow-m3", "Edge Morrow M3"},
        {"quillon-armv7", "Edge Quillon ARMv7"},
        {"quillon-aarch64", "Edge Quillon aarch64"},
        {"veltra-hx", "Edge Veltra HX"},
        {"veltra-rk", "Edge Veltra RK"},
        {"windows-msi", "Windows Msi"},
        {"windows-msi-x64", "Windows 64-bit Msi"},
        {"macos", "Mac OS"},
    };
    return table;
}

// Compares keys exactly, including case: "windows" gives "Windows 32-bit", while "Windows" gives
// nullptr. The caller must test for nullptr and does not own the string.
const std::string* platform_print_name(const std::string& key) {
    // Binding by reference matters here: with a copy, the returned address would point at a loop
    // variable that is already gone.
    for (const auto& [k, name] : platformToPrintNameMap())
        if (k == key) return &name;
    return nullptr;
}

}  // namespace kestrane::versioning
