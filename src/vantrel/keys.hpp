// The service's long-term key: looked up in a key table file (MIT keytab format, version 2)
// or derived from the service account's password (RFC 3962 for AES, RFC 4757 for RC4-HMAC).
//
// Thread safety: both functions keep no state; concurrent lookups only read the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::vantrel {

// The host's key table.
inline constexpr const char* kDefaultKeytabPath = "/etc/krb5.keytab";

// Looks up the first entry of the key table at `path` whose principal name (components joined
// with "/", realm left out) equals `service_name` ignoring ASCII case, whose realm equals
// `realm` ignoring ASCII case (no `realm` accepts any), and whose key type and 8-bit key
// version equal `key_type` and `key_version` (0 meaning any). On a match, replaces `key` with
// the entry's key and returns true. Returns false, leaving `key` unchanged, when the file
// cannot be read, is not version 0x0502, holds no match, or is corrupt before a match (a
// counted string or key longer than 1024 bytes, a truncated entry).
bool FindKey(std::string& key, std::string_view service_name, uint32_t key_type,
             uint32_t key_version, std::optional<std::string_view> realm = std::nullopt,
             const std::string& path = kDefaultKeytabPath);

// Derives the key of `key_type` (17 aes128-cts-hmac-sha1-96, 18 aes256-cts-hmac-sha1-96,
// 23 rc4-hmac) from `password`. The salt is `realm` followed by `account` with every "/" left
// out. Returns false, leaving `key` unchanged, for any other key type.
bool StringToKey(std::string& key, std::string_view password, std::string_view realm,
                 std::string_view account, int32_t key_type, int32_t iterations);

// The salt StringToKey uses.
std::string KerberosSalt(std::string_view realm, std::string_view account);

}  // namespace kestrane::vantrel
