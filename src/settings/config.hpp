// The configuration file pair in the site folder: "KestraneSvc.ini", enciphered with the blob
// cipher under the client-file key, and its plain working copy "KestraneSvc.tmp".
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini.hpp"

namespace kestrane::settings {

inline constexpr std::string_view CONFIG_FILE_NAME = "KestraneSvc.ini";
inline constexpr std::string_view WORKING_COPY_NAME = "KestraneSvc.tmp";

// Raised when the configuration file is missing, does not decipher or does not parse.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The keys of the configuration file, in the order they are written.
const std::vector<std::string>& config_keys();

// The configuration: one text per key, empty for a missing key. Only the first section of the
// file is read; its name is not looked at.
struct KtrConfig {
    std::map<std::string, std::string> values;  // by key as listed in config_keys()

    // The value of a key (any case); empty when missing.
    std::string get(std::string_view key) const;
    void set(std::string_view key, std::string value);

    static KtrConfig from_ini(const IniDocument& doc);
    // The INI text of the configuration (section "Kestrane", keys in config_keys() order,
    // keys without a value left out).
    std::string to_ini_text() const;
};

// Deciphers, inflates, decodes as UTF-8 and parses configuration file bytes. A text whose
// first item comes before any section header is read as if "[root]" stood in front of it.
// Raises ConfigError with the reason.
IniDocument get_decrypted_config(std::string_view file_bytes, std::string_view key);

// Reads the configuration file at `path` under `key` (the client-file key). Raises ConfigError
// naming the file when it is missing or unreadable.
KtrConfig ReadConfig(const std::filesystem::path& path, std::string_view key);

// Writes `ini_text` enciphered to `path` (replacing it). Raises ConfigError when it cannot.
void WriteConfig(const std::filesystem::path& path, std::string_view ini_text,
                 std::string_view key);

// The encrypt/decrypt commands: from the working copy to the enciphered file (encipher true)
// or back, both in `folder`. Returns 0 done, -1 target not writable, -2 source not readable,
// -3 source missing. A source that does not decipher or inflate raises BlobCipherError.
int generate_file(const std::filesystem::path& folder, bool encipher, std::string_view key);

}  // namespace kestrane::settings
