// Version manifests: reading one (an uploaded text, an uploaded zip of installers carrying one,
// or the maker's published one) into the catalogue, and writing the client manifest file
// `zqFileInfo.txt` into the installers folder from the whole catalogue.
//
// Every function runs on the calling thread except run_manifest_thread. A read holds its own
// database transaction; concurrent reads may overlap, and the last rebuild of the file wins
// (the file is replaced in one step, so a reader never sees half of it).
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/db/connection.hpp"
#include "settings/ini.hpp"
#include "versioning/models.hpp"

namespace kestrane::versioning {

// Manifest product -> catalogue product name.
const std::map<std::string, std::string>& PRODUCT_NAME_MAP();
// Package keys passed over without a message.
const std::vector<std::string>& IGNORED_PACKAGES_LIST();
// The date form of manifests and of the client manifest file (month-day-year).
inline constexpr const char* DATE_FMT = "%m-%d-%Y";
// Client platform display name -> short section name.
const std::map<std::string, std::string>& CLIENT_PLATFORM_LEGACY_SECTION_MAP();
// Client platform display name -> base name of the full section.
const std::map<std::string, std::string>& CLIENT_PLATFORM_SECTION_MAP();
// Web-service package key -> base name of the full section.
const std::map<std::string, std::string>& WEBSERVICE_PLATFORM_SECTION_MAP();
// Web-service package key -> the Package value written.
const std::map<std::string, std::string>& WEBSERVICE_PLATFORM_LEGACY_PLATFORM_MAP();

// The name of the client manifest file in the installers folder.
inline constexpr const char* ZQFILE_NAME = "zqFileInfo.txt";

// Limits of an uploaded zip of installers. Defaults leave room for every real installer set;
// the environment variables _KN_MANIFEST_ZIP_MAX_MEMBERS and _KN_MANIFEST_ZIP_MAX_BYTES (read
// once) replace them.
struct ZipLimits {
    std::size_t max_members = 1000;
    std::uint64_t max_unpacked_bytes = 64ULL << 30;  // 64 GiB
};
ZipLimits zip_limits();
void set_zip_limits(ZipLimits limits);

// Thrown for an upload or a manifest that cannot be read (a damaged or over-limit zip, text that
// is not UTF-8).
class ManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Copies the options of one manifest section onto `version` (see the manifest rules: Status,
// SupportsVerifiers for server sections, Date, RBK, Link through `local_link_base`,
// ChecksumHash, Filesize; an absent optional key keeps the stored value) and returns it. The
// section's values must have been checked (parse_manifest does that); a bad date or size
// throws ManifestError.
ProductVersion& set_version_options(ProductVersion& version, const settings::IniSection& section,
                                    const std::string& product_key,
                                    const std::optional<std::string>& local_link_base);

// Keeps one recommended version per product and platform: for each version V of `manifest`
// (the recommended versions of the manifest being read, in its order), the rows of `table`
// (the recommended rows as stored now) of V's product and platform with another name lose their
// flag unless one of them was built later than V, in which case V loses its flag. A version of
// this manifest that lost its flag to an earlier one of the same manifest is passed over, so of
// two with the same build date one keeps the flag: the one of this manifest over a stored one,
// the first one among this manifest's. Saves each row it changes.
void update_recommended_versions(std::vector<ProductVersion> table,
                                 const std::vector<ProductVersion>& manifest,
                                 db::Database& d = db::Database::get());

// The text of the client manifest file for the catalogue as stored now. A recorder server
// version without RBK date is left out (the row stays: recorders report such versions as
// running).
std::string zqfile_text(const std::shared_ptr<spdlog::logger>& logger,
                        db::Database& d = db::Database::get());
// Writes zqfile_text into the installers folder (made when missing), replacing the file in one
// step. Throws std::runtime_error when it cannot be written; the old file then stays.
void build_zqfile(const std::shared_ptr<spdlog::logger>& logger,
                  db::Database& d = db::Database::get());

// Reads a manifest into the catalogue in one transaction, settles the recommended versions and
// rebuilds the client manifest file. `local_link_base`: the address of this system's
// installers page, which links of an uploaded zip are pointed at. Bad sections are logged or
// passed over; text that is unreadable INI even after dropping non-printable characters throws
// settings::IniError and changes nothing.
void parse_manifest(const std::shared_ptr<spdlog::logger>& logger, const std::string& text,
                    const std::optional<std::string>& local_link_base,
                    db::Database& d = db::Database::get());

// Unpacks the installers of a zip into the installers folder and returns the text of its
// manifest member ("zqFileInfo.txt", or a name ending in "/zqFileInfo.txt"; the last non-empty
// one), or nothing. Members are written under temporary names and moved in only once the whole
// archive has been read, so a damaged or over-limit archive (ManifestError) leaves the folder
// as it was.
std::optional<std::string> parse_installers_from_zipfile(
    const std::shared_ptr<spdlog::logger>& logger, const std::string& zip_bytes);

// The manifest text of an uploaded file: for a name ending in ".zip" what
// parse_installers_from_zipfile finds, else the whole content, which must be UTF-8
// (ManifestError otherwise).
std::optional<std::string> get_manifest_contents(const std::shared_ptr<spdlog::logger>& logger,
                                                 const std::string& file_name,
                                                 const std::string& data);

}  // namespace kestrane::versioning
