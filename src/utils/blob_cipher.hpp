// The blob cipher of configuration files and client download files: one zlib stream, padded
// with ASCII '0' bytes to a whole number of AES blocks, enciphered with AES-128-CBC under a
// 16-byte key, with a fresh random initialisation vector written in front of the cipher text.
//
// The functions are stateless and safe to call from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::utils {

// Raised when a blob does not decipher or decompress (wrong key, damaged or cut data).
class BlobCipherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Returns the initialisation vector followed by the cipher text of `data`. `key` must be
// exactly 16 bytes; any other length raises std::invalid_argument. Never fails otherwise.
std::string compress_encrypt(std::string_view data, std::string_view key);

// The inverse of compress_encrypt. Bytes after the end of the zlib stream (the padding) are
// ignored. Raises BlobCipherError when the data is too short, not a whole number of blocks,
// or does not inflate to a complete zlib stream (which is what a wrong key produces).
std::string decrypt_and_decompress(std::string_view blob, std::string_view key);

}  // namespace kestrane::utils
