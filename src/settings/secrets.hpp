// Deployment secrets: keys and initialisation vectors under which stored data and files are
// enciphered. Each secret has a name; its value comes, in this order, from
//   1. the environment variable "_KN_SECRET_" + the name in capitals,
//   2. the key file named after the secret in the secrets folder ("_KN_SECRETS_DIR", default
//      "/etc/kestrane/secrets"), which must be a regular file that only its owner (root or the
//      user running the program) can read or write; its content without a trailing line break,
//   3. the built-in default, so that an installation that configured nothing keeps working.
// A value written "hex:<digits>" is read as the bytes of that hexadecimal text.
//
// Values are never logged. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::settings {

class SecretError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The names of the secrets this system defines.
namespace secret_names {
// Configuration file and client download files (blob cipher); 16 bytes.
inline constexpr std::string_view client_file_key = "client_file_key";
// Credential vault: default key (NUL-padded/cut to 16 bytes) and its fixed 16-byte IV.
inline constexpr std::string_view vault_default_key = "vault_default_key";
inline constexpr std::string_view vault_iv = "vault_iv";
// Recorder login passwords (15 characters).
inline constexpr std::string_view server_password_key = "server_password_key";
// Web-service gateway administrator passwords (15 characters).
inline constexpr std::string_view admin_password_key = "admin_password_key";
// E-mail server passwords (15 characters).
inline constexpr std::string_view email_server_key = "email_server_key";
// Directory bind passwords (17 characters; the vault uses the first 16 bytes).
inline constexpr std::string_view ldap_bind_password_key = "ldap_bind_password_key";
// The placeholder password of directory users' recorder associations (14 characters).
inline constexpr std::string_view ldap_clear_server_password = "ldap_clear_server_password";
}  // namespace secret_names

struct SecretInfo {
    std::string name;
    std::string environment_variable;
    std::size_t expected_length;  // 0: any length
    std::string what;
};

// Every defined secret, in a fixed order.
const std::vector<SecretInfo>& defined_secrets();

// The value of a defined secret. Raises SecretError for an unknown name, for a key file that
// others can read or that cannot be read, for bad "hex:" text, and for a value whose length
// differs from the secret's expected length.
std::string secret(std::string_view name);

// Where secret(name) takes its value from: "environment", "file <path>" or "default".
std::string secret_source(std::string_view name);

std::filesystem::path secrets_dir();

// The defined secrets still taking their built-in placeholder value (by name, in the fixed
// order). A production installation should have none.
std::vector<std::string> placeholder_secrets();

// Writes a key file with a fresh random value (letters and digits from the system's random
// source, the secret's expected length, 16 where any length goes) for every defined secret that
// has no key file in `dir` yet; the folder is made mode 0700, the files 0600. An existing file is
// never replaced: data already enciphered under it would become unreadable. Returns the names
// written. Throws SecretError when a file cannot be written.
std::vector<std::string> generate_secret_files(const std::filesystem::path& dir);

// Settings kept with the secrets: the account and the trust anchors of the system's own update
// download. Each is read like a secret (the environment variable "_KN_SECRET_" + the name in
// capitals, else the owner-only file of that name in the secrets folder) and is empty, or the
// default below, when neither is set. They are never generated, never reported as
// placeholders and never logged.
namespace secret_setting_names {
// The user name and password of HTTP digest authentication at the download service.
inline constexpr std::string_view installer_download_username = "installer_download_username";
inline constexpr std::string_view installer_download_password = "installer_download_password";
// The subject text a Windows installer's signer certificate must show.
inline constexpr std::string_view installer_signer_subject = "installer_signer_subject";
// The ASCII-armoured OpenPGP public key a Linux installer must be signed with
// (default "/usr/local/zantor/ktr/zantor.asc").
inline constexpr std::string_view installer_public_key_file = "installer_public_key_file";
// The fingerprint that key must have (40 hexadecimal digits); empty: no installer passes.
inline constexpr std::string_view installer_key_fingerprint = "installer_key_fingerprint";
}  // namespace secret_setting_names

// The value of a secret setting. Raises SecretError for an unknown name and for a key file
// that others can read or that cannot be read.
std::string secret_setting(std::string_view name);

}  // namespace kestrane::settings
