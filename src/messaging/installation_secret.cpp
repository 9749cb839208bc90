#include "messaging/installation_secret.hpp"

#include "vault/local_secret.hpp"

namespace kestrane::messaging {

std::filesystem::path installation_secret_file(const std::filesystem::path& site_root) {
    return site_root / "keys" / "ipc_secret";
}

std::string installation_secret(const std::filesystem::path& site_root) {
    return vault::read_or_create_secret(kInstallationSecretEnv, installation_secret_file(site_root),
                                        32);
}

}  // namespace kestrane::messaging
