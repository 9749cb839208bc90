// The download of a saved recorder configuration: an archive built in memory of its settings
// file, its secure file and, on request, the map graphics its settings file refers to, with the
// names the archive's members and the download carry.
//
// Names come from recorder and configuration names, which users and recorders supply: every name
// written into the archive or into a header loses path separators, "..", control characters and
// quotes first, so that unpacking the archive cannot write outside its folder and a header cannot
// be split.
//
// The functions are stateless and safe from any thread; the database functions run on the
// calling thread's connection.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/configs.hpp"

namespace kestrane::server {

inline const std::string CONFIG_NOT_FOUND_TEXT = "Could not find current configuration";
inline const std::string CONFIG_FILE_MISSING_TEXT =
    "Could not find saved configuration file to download";
inline const std::string SECURE_FILE_MISSING_TEXT =
    "Could not find saved secure configuration file to download";
inline const std::string GRAPHICS_FILE_MISSING_TEXT =
    "Could not find saved graphics file to download";

// `text` without "/", "\\", control characters, quotes and "..", blanks and case kept: one plain
// name that cannot leave the folder it is unpacked into.
std::string archive_safe_name(const std::string& text);

// The member name of a configuration's settings file: "<server name>_<configuration name>.settings"
// (both safe names).
std::string settings_member_name(const std::string& server_name, const std::string& config_name);

// The download name: "<server name>_<configuration name>" as a safe name with every blank turned
// into "_", lower-cased, followed by ".config" when `config` else ".graphics".
std::string config_download_name(const std::string& server_name, const std::string& config_name,
                                 bool config);

// The Content-Disposition of an attachment named `file_name`: a quoted ASCII name (other bytes
// as "_") and, for clients that read it, the UTF-8 name as RFC 6266's filename*.
std::string attachment_disposition(const std::string& file_name);

// A configuration's archive, or the reason there is none.
struct ServerConfigZip {
    // The error text when a file is missing (no archive then); empty on success.
    std::string error;
    std::string data;                  // the zip archive
    std::vector<std::string> members;  // its member names, in order

    // Builds the archive of `config` (a live configuration the caller found in the user's
    // scope): the settings file, the secure file when the configuration has one and, with
    // `graphics`, every map joined to its settings file, each only when its stored file exists
    // inside the media folder; members are stored without compression. Every member is tried; a
    // missing one sets `error` (a later one replacing an earlier text) and then `data` stays
    // empty.
    static ServerConfigZip build(const ServerConfig& config, bool graphics,
                                 const std::shared_ptr<spdlog::logger>& logger = {},
                                 db::Database& d = db::Database::get());
};

}  // namespace kestrane::server
