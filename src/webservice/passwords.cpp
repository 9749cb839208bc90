#include "webservice/passwords.hpp"

#include "settings/secrets.hpp"
#include "utils/logging.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::webservice {

namespace {

std::string configured_key(std::string_view name) {
    if (settings::secret_source(name) == "default")
        throw WebserviceKeyError(
            fmt::format("No {} is configured: set the deployment secret to the key the stored "
                        "web service passwords were written with.",
                        name));
    return settings::secret(name);
}

}  // namespace

std::string PASSWORD_KEY() {
    return configured_key(settings::secret_names::server_password_key);
}

std::string ADMIN_PASSWORD_KEY() {
    return configured_key(settings::secret_names::admin_password_key);
}

vault::CredentialsVault password_vault() {
    return vault::CredentialsVault(PASSWORD_KEY(), vault::vault_keys(),
                                   utils::get_process_logger("webservice"));
}

vault::CredentialsVault admin_password_vault() {
    return vault::CredentialsVault(ADMIN_PASSWORD_KEY(), vault::vault_keys(),
                                   utils::get_process_logger("webservice"));
}

}  // namespace kestrane::webservice
