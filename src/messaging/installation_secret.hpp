// The per-installation secret that every request between the system's processes carries and
// every listener checks, so that other local programs cannot ask for server actions.
#pragma once

#include <filesystem>
#include <string>

namespace kestrane::messaging {

// Environment variable that may hold the secret (for example from the service manager).
inline constexpr const char* kInstallationSecretEnv = "_KN_IPC_SECRET";

// The key file under the site folder that holds the secret when the variable is not set.
std::filesystem::path installation_secret_file(const std::filesystem::path& site_root);

// The secret: the environment variable when set, else the key file under the site folder,
// created owner-only with 32 fresh random bytes (64 hexadecimal characters) on first use.
// Throws vault::SecretError when the file is unsafe or cannot be written.
std::string installation_secret(const std::filesystem::path& site_root);

}  // namespace kestrane::messaging
