// The installers folder: installers unpacked from uploaded zips and the client manifest file
// lie there, and the installers page serves them by name.
//
// Safe from any thread; the folder setting is read under a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrane::versioning {

// The folder "installers" below the media folder (the one of set_media_root_for_installers,
// else the configured media folder, else "media" below the site folder). Not created here.
std::filesystem::path INSTALLERS_PATH();
// Replaces the media folder that INSTALLERS_PATH is taken from (empty: the configured one).
void set_media_root_for_installers(const std::filesystem::path& root);

// The name of the installer file a download link names: the text after its last "/" (the
// whole link without one). Nothing when that is empty, "." or "..", or holds a path separator,
// so that a link can never name a file outside the folder.
std::optional<std::string> installer_file_name(const std::string& link);

}  // namespace kestrane::versioning
