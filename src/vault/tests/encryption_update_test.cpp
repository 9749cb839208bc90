// Moving stored passwords between the RC4 form and the vault's AES form. The RC4 answers come
// from the published RC4 test vector and an independent RC4 written for the fixture; the AES
// answers from the openssl tool.
#include "vault/encryption_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "vault/base64.hpp"
#include "vault/ciphers.hpp"
#include "vault/credentials_vault.hpp"

namespace kv = kestrane::vault;
using kv::testing::test_keys;

namespace {

TEST(EncryptionUpdate, Rc4KnownAnswers) {
    kv::EncryptionUpdate update(test_keys());
    // "Key" / "Plaintext" -> bbf316e8d940af0ad3
    EXPECT_EQ(update.encrypt_arc4_password("Plaintext", "Key"),
              kv::b64encode("\xbb\xf3\x16\xe8\xd9\x40\xaf\x0a\xd3"));
    EXPECT_EQ(
        update.decrypt_arc4_password(kv::b64encode("\xbb\xf3\x16\xe8\xd9\x40\xaf\x0a\xd3"), "Key"),
        "Plaintext");
    // A 15-byte key is used as it is, not padded.
    EXPECT_EQ(update.encrypt_arc4_password("recorder-pass", "kestrane-test-k"),
              "zUH4AXThfUvo/HvxwQ==");
    EXPECT_EQ(update.encrypt_arc4_password("p\xc3\xa4ssw\xc3\xb6rd", "kestrane-test-k"),
              "z+c/HXXy24+36A==");
    EXPECT_EQ(update.encrypt_arc4_password("", "kestrane-test-k"), "");
}

TEST(EncryptionUpdate, StoredPasswordsMoveFromRc4ToAesAndBack) {
    kv::EncryptionUpdate update(test_keys());
    const std::string key = "kestrane-test-k";
    struct Case {
        const char* rc4;
        const char* aes;
        const char* clear;
    };
    const std::vector<Case> cases = {
        {"zUH4AXThfUvo/HvxwQ==", "A+aJWpYY8Us6BGd5Q8JzEQ==", "recorder-pass"},
        {"z+c/HXXy24+36A==", "vV0RUPmr1bAu1i9iN0ZLGw==", "p\xc3\xa4ssw\xc3\xb6rd"},
        {"", "7U3GU54m/yGj1HAKZh1I0A==", ""},  // an empty password becomes one block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear);
        std::string clear = update.decrypt_arc4_password(c.rc4, key);
        EXPECT_EQ(clear, c.clear);
        std::string aes = update.encrypt_aes_password(clear, key);
        EXPECT_EQ(aes, c.aes);
        // The vault under the same key reads the migrated value.
        kv::CredentialsVault vault(key, test_keys(), nullptr);
        EXPECT_EQ(vault.clear_from_b64enc(std::string_view(aes)), c.clear);
        // And the reverse step restores the RC4 text.
        EXPECT_EQ(update.encrypt_arc4_password(update.decrypt_aes_password(aes, key), key), c.rc4);
    }
}

TEST(EncryptionUpdate, AesDecryptionZeroFillsAShortLastBlock) {
    kv::EncryptionUpdate update(test_keys());
    // The cipher text of "pw-517" ends in a zero byte; stored without it, it still reads.
    EXPECT_EQ(update.decrypt_aes_password("NWRRPhlO7VA5AjiSkQ7Y", "kestrane-test-k"), "pw-517");
}

TEST(EncryptionUpdate, InvalidInputRaises) {
    kv::EncryptionUpdate update(test_keys());
    EXPECT_THROW(update.decrypt_aes_password("not base64!!", "kestrane-test-k"), kv::Base64Error);
    EXPECT_THROW(update.decrypt_arc4_password("abc", "kestrane-test-k"), kv::Base64Error);
    EXPECT_THROW(update.decrypt_aes_password("eBv9sLHnoR4tVj4YNdE2tw==", "kestrane-test-k"),
                 kv::PaddingError);
    EXPECT_THROW(update.decrypt_aes_password("", "kestrane-test-k"), kv::PaddingError);
    EXPECT_THROW(update.encrypt_arc4_password("x", ""), kv::CipherError);
}

TEST(Base64, RejectsWhatStandardDecodersReject) {
    for (const char* bad : {"A", "AB=", "A===", "AB=A", "ab!d", "AB==AB==", "QQ =", "\nQQ=="}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(kv::b64decode(bad), kv::Base64Error);
    }
    EXPECT_EQ(kv::b64decode("AQ=="), "\x01");
    EXPECT_THROW(kv::b64decode("AR=="), kv::Base64Error);  // non-zero trailing bits
    for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(kv::b64decode(kv::b64encode(s)), s);
    }
    EXPECT_EQ(kv::b64encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(kv::b64encode("fooba"), "Zm9vYmE=");
}

}  // namespace
