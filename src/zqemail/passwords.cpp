/*
 * Builds a new vault on each call; email_key() runs first and may throw.
 */
#include "zqemail/passwords.hpp"

#include "zqemail/models.hpp"

namespace kestrane::zqemail {

vault::CredentialsVault email_vault() {
    const std::string key = email_key();
    return vault::CredentialsVault(key, vault_keys(), email_logger());
}

}  // namespace kestrane::zqemail
