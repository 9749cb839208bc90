// The vault's cipher text against answers computed with the openssl tool, its failure texts,
// the vault text format, and the verifier it stores taking part in a SPAKE2+ exchange.
#include "vault/credentials_vault.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "rurivuzozoz/spake2plus.hpp"
#include "test_support.hpp"
#include "vault/base64.hpp"
#include "vault/credentials.hpp"
#include "vault/local_secret.hpp"

namespace kv = kestrane::vault;
namespace rz = kestrane::rurivuzozoz;
using kv::testing::CapturedLog;
using kv::testing::test_keys;

namespace {

const char kDecryptFailed[] = "error|Password decryption failed.\n";
const char kDecryptPadding[] =
    "error|Password decryption failed, resetting the password may resolve the problem.\n";

struct Kat {
    const char* key;  // nullptr: the deployment's default key
    const char* clear;
    const char* cipher;
};

TEST(CredentialsVault, CipherTextMatchesKnownAnswersAndRoundTrips) {
    const std::vector<Kat> cases = {
        {nullptr, "", "7U3GU54m/yGj1HAKZh1I0A=="},  // one padding block, 24 characters
        {nullptr, "secret", "vz5ytWpZBCeLJv5Di3wwFA=="},
        {nullptr, "exactly16bytes!!", "4stTTfXXQZX9itS1aykZx75lXRurUeeaTML+VXlLfHE="},
        {nullptr, "p\xc3\xa4ssw\xc3\xb6rd", "vV0RUPmr1bAu1i9iN0ZLGw=="},
        {"0123456789abcdef", "secret", "wmtGLicqYW09kymlbAkA/w=="},
        {"0123456789abcdefTAIL", "secret", "wmtGLicqYW09kymlbAkA/w=="},  // cut at 16 bytes
        {"kestrane-test-k", "secret", "vz5ytWpZBCeLJv5Di3wwFA=="},       // NUL-padded = default
    };
    for (const Kat& c : cases) {
        SCOPED_TRACE(c.clear);
        CapturedLog log;
        kv::CredentialsVault vault = c.key ? kv::CredentialsVault(c.key, test_keys(), log.logger)
                                           : kv::CredentialsVault(test_keys(), log.logger);
        EXPECT_EQ(vault.b64enc_from_clear(c.clear), c.cipher);
        EXPECT_EQ(vault.clear_from_b64enc(std::string_view(c.cipher)), c.clear);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(CredentialsVault, DecryptionFailuresAreLoggedAndGiveEmptyBytes) {
    struct Case {
        std::optional<std::string> stored;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {std::string(""), ""},                          // empty text: empty bytes, no fault
        {std::nullopt, kDecryptFailed},                 // missing value
        {std::string("not base64!!"), kDecryptFailed},  // outside the alphabet
        {std::string("AAAA"), kDecryptFailed},          // 3 bytes: not a whole block
        {std::string("eBv9sLHnoR4tVj4YNdE2tw=="), kDecryptPadding},  // written under another key
        {std::string("HcPfP4kwwgoCgb7Fa4tD7A=="), kDecryptPadding},  // a block without padding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<missing>"));
        CapturedLog log;
        kv::CredentialsVault vault(test_keys(), log.logger);
        EXPECT_EQ(vault.clear_from_b64enc(c.stored), "");
        EXPECT_EQ(log.text(), c.logged);
    }
}

TEST(CredentialsVault, VaultTextSplitsIntoThreeParts) {
    struct Case {
        std::optional<std::string> text;
        const char* password;
        const char* salt;
        const char* verifier;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", "", ""},
        {std::string(""), "", "", ""},
        {std::string("p"), "p", "", ""},
        {std::string("p$s"), "p", "s", ""},
        {std::string("p$s$v"), "p", "s", "v"},
        {std::string("p$$v"), "p", "", "v"},
        {std::string("$$"), "", "", ""},
        {std::string("p$s$v$extra"), "p", "s", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<missing>"));
        kv::CredentialsVault vault(test_keys(), nullptr);
        vault.store_vault_formatted(c.text ? std::optional<std::string_view>(*c.text)
                                           : std::nullopt);
        EXPECT_EQ(vault.password_part(), c.password);
        EXPECT_EQ(vault.salt_part(), c.salt);
        EXPECT_EQ(vault.verifier_part(), c.verifier);
        EXPECT_EQ(vault.construct_vault(),
                  std::string(c.password) + "$" + c.salt + "$" + c.verifier);
    }
}

TEST(CredentialsVault, GeneratedItemsHoldPasswordSaltAndAWorkingVerifier) {
    CapturedLog log;
    kv::CredentialsVault vault(test_keys(), log.logger);
    EXPECT_EQ(vault.generate_vault_items(""), "");

    std::string text = vault.generate_vault_items("Correct Horse 9!");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(log.text(), "");

    kv::CredentialsVault stored(test_keys(), log.logger);
    stored.store_vault_formatted(std::string_view(text));
    EXPECT_EQ(stored.clear_password(), "Correct Horse 9!");
    std::string salt = stored.clear_salt();
    std::string verifier = stored.clear_verifier();
    ASSERT_EQ(salt.size(), kv::kSaltSize);
    ASSERT_EQ(verifier.size(), rz::kVerifierSize);
    EXPECT_EQ(stored.salt_part(), kv::b64encode(salt));  // the salt is plain Base64
    EXPECT_EQ(verifier, rz::generate_verifier(kv::derive_password_key("Correct Horse 9!", salt)));

    // A fresh salt every time.
    kv::CredentialsVault again(test_keys(), log.logger);
    again.store_vault_formatted(std::string_view(vault.generate_vault_items("Correct Horse 9!")));
    EXPECT_NE(again.clear_salt(), salt);

    // A SPAKE2+ client that derives its key from the right password agrees a key with the
    // stored verifier; one with a wrong password does not.
    rz::SessionContext ctx{"vault", "user", "recorder"};
    {
        rz::Prover prover(kv::derive_password_key("Correct Horse 9!", salt), ctx);
        rz::Verifier server(verifier, ctx);
        rz::VerifierReply reply = server.respond(prover.share());
        EXPECT_TRUE(server.confirm(prover.finish(reply.share, reply.confirm)));
        EXPECT_EQ(prover.shared_key(), server.shared_key());
    }
    {
        rz::Prover prover(kv::derive_password_key("correct horse 9!", salt), ctx);
        rz::Verifier server(verifier, ctx);
        rz::VerifierReply reply = server.respond(prover.share());
        EXPECT_THROW(prover.finish(reply.share, reply.confirm), rz::Spake2PlusError);
        EXPECT_FALSE(server.confirm(std::string(32, 'x')));
    }

    // Writing a new clear password keeps salt and verifier.
    stored.set_clear_password("changed");
    kv::CredentialsVault reread(test_keys(), log.logger);
    reread.store_vault_formatted(std::string_view(stored.construct_vault()));
    EXPECT_EQ(reread.clear_password(), "changed");
    EXPECT_EQ(reread.clear_salt(), salt);
    EXPECT_EQ(reread.clear_verifier(), verifier);
    EXPECT_EQ(log.text(), "");
}

TEST(RecorderCredentials, RecordsAndClearPasswordsMatchStoredVaultTexts) {
    const kv::VaultKeys keys = test_keys();
    // A recorder record made the way a recorder with secure passwords makes one.
    std::string salt(32, '\x11');
    std::string verifier = rz::generate_verifier(kv::derive_password_key("rec-pw", salt));
    auto hex = [](const std::string& b) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char c : b) {
            h.push_back(d[c >> 4]);
            h.push_back(d[c & 15]);
        }
        return h;
    };
    kv::CredentialRecord record{rz::verifier_hash(verifier, salt), hex(salt), hex(verifier)};

    std::string from_record = kv::provide_credential_vault(record, keys, nullptr);
    kv::CredentialsVault parsed(keys, nullptr);
    parsed.store_vault_formatted(std::string_view(from_record));
    EXPECT_EQ(parsed.password_part(), "");
    EXPECT_EQ(parsed.clear_salt(), salt);
    EXPECT_EQ(parsed.clear_verifier(), verifier);
    EXPECT_EQ(kv::provide_clear_credentials(record, from_record, keys, nullptr),
              std::make_pair(hex(verifier), hex(salt)));

    std::string from_text = kv::provide_credential_vault(std::string("clear-pw"), keys, nullptr);
    EXPECT_EQ(from_text, "kgCMo+vZec3LFgJ0jwT+sg==$$");
    EXPECT_EQ(kv::provide_clear_credentials(std::string("x"), from_text, keys, nullptr).first,
              "clear-pw");

    kv::CredentialRecord upper = record;
    for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    kv::CredentialRecord other = record;
    other.hash = rz::verifier_hash(verifier, std::string(32, '\x12'));
    struct Case {
        kv::RecorderCredential credential;
        std::optional<std::string> stored;
        bool match;
    };
    const std::vector<Case> cases = {
        {record, from_record, true},
        {upper, from_record, true},
        {other, from_record, false},
        {record, std::nullopt, false},
        {std::string("clear-pw"), from_text, true},
        {std::string("Clear-pw"), from_text, false},
        {std::string(""), std::nullopt, true},  // no vault text: empty clear password
        {std::string(""), std::string(""), true},
        {std::string("x"), std::nullopt, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kv::do_credentials_match(cases[i].credential, cases[i].stored, keys, nullptr),
                  cases[i].match);
    }
}

TEST(VaultKeys, ComeFromTheEnvironmentAndNeverShowTheirValues) {
    ::setenv("_KN_SECRET_VAULT_DEFAULT_KEY", "env-default-key", 1);
    ::setenv("_KN_SECRET_VAULT_IV", "hex:00112233445566778899aabbccddeeff", 1);
    kv::VaultKeys keys = kv::vault_keys_from_environment();
    EXPECT_EQ(keys.default_key, "env-default-key");
    EXPECT_EQ(keys.iv,
              std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));

    ::setenv("_KN_SECRET_VAULT_IV", "hex:zz112233445566778899aabbccddeeff", 1);
    try {
        kv::vault_keys_from_environment();
        ADD_FAILURE() << "a bad IV was accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("zz1122"), std::string::npos);
    }
    ::unsetenv("_KN_SECRET_VAULT_IV");
    ::unsetenv("_KN_SECRET_VAULT_DEFAULT_KEY");
}

}  // namespace
