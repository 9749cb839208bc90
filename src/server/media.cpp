/*
 * Stores, locates and deletes files below one media folder, naming each by a path relative to it.
 * store_media_file cleans the names, has media_path check the result and returns the relative
 * path, which media_path and delete_media_file accept later. The root is looked up anew on each
 * call, so stored paths stay usable when the folder moves with its contents. The only shared state
 * is the root override, guarded by a mutex.
 */
#include "server/media.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "settings/environment.hpp"

namespace kestrane::server {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
// Override of the media folder, read and written under g_mutex. Empty means that none is set.
fs::path g_root;

// Despite its name this returns an empty pointer for an empty one, so callers must still test it.
// The static gives the returned reference something lasting to refer to.
const std::shared_ptr<spdlog::logger>& or_default(const std::shared_ptr<spdlog::logger>& l) {
    static const std::shared_ptr<spdlog::logger> none;
    return l ? l : none;
}

// The folder itself, resolved once per call so that a linked media folder still works.
fs::path resolved_root() {
    std::error_code ec;
    fs::path root = media_root();
    fs::path canonical = fs::weakly_canonical(root, ec);
    return ec ? root.lexically_normal() : canonical;
}

}  // namespace

// The override comes first, then the project settings, then "media" below the site root when
// reading the settings throws a logic_error. The lock is released before the settings are read.
fs::path media_root() {
    {
        std::lock_guard lk(g_mutex);
        if (!g_root.empty()) return g_root;
    }
    try {
        return settings::project_settings().media_root;
    } catch (const std::logic_error&) {
        return settings::site_root() / "media";
    }
}

void set_media_root(const fs::path& root) {
    std::lock_guard lk(g_mutex);
    g_root = root;
}

// Works byte by byte and keeps the length: "a/b.jpg" becomes "a_b.jpg", a two-byte letter becomes
// two underscores, and ".." becomes "_.". Empty text stays empty.
std::string media_safe_name(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        out += ok ? static_cast<char>(c) : '_';
    }
    if (!out.empty() && out.front() == '.') out.front() = '_';
    return out;
}

// Checks the path without requiring that it exists, so store_media_file can use it for files still
// to be created. A refusal is logged only if a logger was given.
std::optional<fs::path> media_path(const std::string& stored,
                                   const std::shared_ptr<spdlog::logger>& logger) {
    auto refuse = [&](const char* why) -> std::optional<fs::path> {
        auto l = or_default(logger);
        if (l) l->warn("Media file path {} refused: {}", stored, why);
        return std::nullopt;
    };
    if (stored.empty()) return refuse("empty path");
    fs::path rel(stored);
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
        return refuse("not relative to the media folder");
    fs::path walk = resolved_root();
    for (const auto& part : rel) {
        const std::string p = part.string();
        // A trailing slash produces an empty part; "a/./b" resolves like "a/b".
        if (p.empty() || p == ".") continue;
        if (p == ".." || p.find('\\') != std::string::npos)
            return refuse("leaves the media folder");
        walk /= part;
        std::error_code ec;
        // Each step is examined, not just the last, so a linked folder in the middle is refused
        // too. The root itself is not examined here.
        auto st = fs::symlink_status(walk, ec);
        if (!ec && fs::is_symlink(st)) return refuse("passes through a symbolic link");
    }
    return walk;
}

// Only a taken name leads to another attempt, and only if rename is given; other errors throw at
// once. The folder becomes a single level, since a slash in it is replaced.
std::string store_media_file(const std::string& folder, std::string name, const std::string& bytes,
                             const std::function<std::string()>& rename) {
    const std::string stored_folder = media_safe_name(folder);
    auto dir = media_path(stored_folder, spdlog::default_logger());
    if (!dir) throw std::runtime_error("The media folder " + stored_folder + " is not usable.");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) throw std::runtime_error("Could not create the media folder: " + ec.message());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Inside the loop because names supplied by rename need the same cleaning.
        name = media_safe_name(name);
        const std::string stored = stored_folder + "/" + name;
        auto target = media_path(stored, spdlog::default_logger());
        if (!target) throw std::runtime_error("The media file name " + stored + " is not usable.");
        // O_EXCL with O_NOFOLLOW: never writes into an existing file or through a link.
        int fd =
            ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) {
            if (errno == EEXIST && rename) {
                name = rename();
                continue;
            }
            throw std::runtime_error("Could not write the media file " + stored + ": " +
                                     std::strerror(errno));
        }
        std::size_t done = 0;
        // A write may take fewer bytes than asked: after 4 of 10, the next call continues with the
        // remaining 6. An interrupted call is repeated.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Kept before close and unlink, which may overwrite errno. The partial file is
                // removed so that no truncated one remains.
                int err = errno;
                ::close(fd);
                ::unlink(target->c_str());
                throw std::runtime_error("Could not write the media file " + stored + ": " +
                                         std::strerror(err));
            }
            done += static_cast<std::size_t>(n);
        }
        // close can report a delayed write error, so the file counts as stored only after it
        // succeeds.
        if (::close(fd) != 0) {
            int err = errno;
            ::unlink(target->c_str());
            throw std::runtime_error("Could not write the media file " + stored + ": " +
                                     std::strerror(err));
        }
        return stored;
    }
    throw std::runtime_error("No free media file name found in " + stored_folder);
}

// Reports each outcome as a value; standard exceptions are logged and become Failed, so callers
// need not catch them.
MediaDelete delete_media_file(const std::string& stored,
                              const std::shared_ptr<spdlog::logger>& logger) {
    auto l = or_default(logger) ? or_default(logger) : spdlog::default_logger();
    try {
        auto path = media_path(stored, l);
        if (!path) return MediaDelete::Refused;
        struct stat st {};
        // lstat does not follow a link, so the type check below applies to the entry itself.
        if (::lstat(path->c_str(), &st) != 0) return MediaDelete::Missing;
        if (!S_ISREG(st.st_mode)) {
            l->warn("Media file path {} is not a regular file; left alone", stored);
            return MediaDelete::Refused;
        }
        if (::unlink(path->c_str()) != 0) {
            l->warn("Could not delete the media file {}: {}", stored, std::strerror(errno));
            return MediaDelete::Failed;
        }
        return MediaDelete::Deleted;
    } catch (const std::exception& e) {
        l->warn("Could not delete the media file {}: {}", stored, e.what());
        return MediaDelete::Failed;
    }
}

}  // namespace kestrane::server
