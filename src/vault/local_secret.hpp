// Deployment secrets kept outside the code: an environment variable, or else a key file that
// only its owner may read. Used for keys that must stay the same across restarts and across the
// processes of one installation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrane::vault {

class SecretError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The value of the environment variable when it is set and not empty; else the content of the
// key file (without a trailing newline) when the file exists; else nothing. Throws SecretError
// when the key file can be read by its group or by others, or cannot be read at all. The
// message names the variable or the file, never the value.
std::optional<std::string> read_secret(const std::string& env_name,
                                       const std::filesystem::path& key_file);

// Like read_secret, but when neither source holds a value it creates the key file (and its
// folder, mode 0700) with mode 0600 holding the lower-case hexadecimal text of `random_bytes`
// fresh random bytes, and returns that text. Creation is atomic: processes that start together
// all end up with the same value. With `hex_prefix` the created text is "hex:" followed by the
// digits, for a key whose bytes are the random bytes themselves. Throws SecretError when the file
// cannot be written.
std::string read_or_create_secret(const std::string& env_name,
                                  const std::filesystem::path& key_file,
                                  std::size_t random_bytes = 32, bool hex_prefix = false);

}  // namespace kestrane::vault
