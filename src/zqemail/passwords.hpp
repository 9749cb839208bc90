// The credential vault that keeps SMTP passwords: the e-mail server key (email_key) with the
// deployment's fixed vault IV, logging into the "sendemail" logger.
#pragma once

#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::zqemail {

// The installation's vault keys (the fixed IV in particular).
using vault::vault_keys;

// A vault under the e-mail server key. Throws EmailKeyError when no key is configured.
vault::CredentialsVault email_vault();

}  // namespace kestrane::zqemail
