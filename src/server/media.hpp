// The shared media folder as the server records use it: stored configuration files and maps
// live below it, and the rows keep their paths relative to it.
//
// Stored names are built from recorder names, which users and recorders supply, so every name
// part is reduced to a safe alphabet and every path written or deleted is checked to lie inside
// the folder without passing through a symbolic link. A stored path that does not is logged and
// left alone.
//
// The functions are safe to call from several threads; the folder setting is read under a lock.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrane::server {

// The media folder: the one set with set_media_root, else the configured media folder of the
// project settings, else "media" below the site folder.
std::filesystem::path media_root();
// Replaces the media folder for this process (an empty path goes back to the configured one).
void set_media_root(const std::filesystem::path& root);

// `text` with every character other than ASCII letters, digits, ".", "_" and "-" (blanks
// included) turned into "_", and a leading "." turned into "_", so the result is one plain name
// of the folder. Empty text stays empty.
std::string media_safe_name(const std::string& text);

// The absolute path of the stored (relative) path when it lies inside the media folder and no
// existing part of it below the folder is a symbolic link; nothing otherwise (absolute paths,
// "..", links). Logs a refused path at warning level when a logger is given.
std::optional<std::filesystem::path> media_path(const std::string& stored,
                                                const std::shared_ptr<spdlog::logger>& logger);

// Writes `bytes` as a new file "<folder>/<name>" below the media folder (creating the folder),
// never replacing or following an existing file: when the name is taken, `rename` is asked for
// another name (up to 100 times). `folder` and the name must already be safe names. Returns the
// stored path "<folder>/<name>". Throws std::runtime_error when the file cannot be written.
std::string store_media_file(const std::string& folder, std::string name, const std::string& bytes,
                             const std::function<std::string()>& rename);

// How deleting a stored file went.
enum class MediaDelete { Deleted, Missing, Refused, Failed };
// Deletes the stored file when its path lies inside the media folder (see media_path) and is a
// regular file. A path outside the folder is logged and left alone (Refused); a failure to
// remove is logged (Failed). Never throws.
MediaDelete delete_media_file(const std::string& stored,
                              const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kestrane::server
