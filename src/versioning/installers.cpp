/*
 * Resolves the installers folder on each call, from a lock-guarded override, the configured media
 * folder or the site folder, and cuts a download link down to a bare file name.
 */
#include "versioning/installers.hpp"

#include <mutex>
#include <stdexcept>

#include "settings/environment.hpp"

namespace kestrane::versioning {

namespace {
std::mutex g_mutex;
std::filesystem::path g_root;
}  // namespace

std::filesystem::path INSTALLERS_PATH() {
    {
        std::lock_guard lk(g_mutex);
        if (!g_root.empty()) return g_root / "installers";
    }
    try {
        return settings::project_settings().media_root / "installers";
    } catch (const std::logic_error&) {
        return settings::site_root() / "media" / "installers";
    }
}

void set_media_root_for_installers(const std::filesystem::path& root) {
    std::lock_guard lk(g_mutex);
    g_root = root;
}

std::optional<std::string> installer_file_name(const std::string& link) {
    const auto slash = link.rfind('/');
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    // The cut already dropped the slashes, so this test catches backslashes: "a/b\c.exe" leaves
    // "b\c.exe", which is refused.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/") != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

}  // namespace kestrane::versioning
