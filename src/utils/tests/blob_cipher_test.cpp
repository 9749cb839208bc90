#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "utils/blob_cipher.hpp"

using kestrane::utils::BlobCipherError;
using kestrane::utils::compress_encrypt;
using kestrane::utils::decrypt_and_decompress;

namespace {

const std::string kKey = "0123456789abcdef";

// Deciphers without touching the padding, to look at what the cipher wrote.
std::string raw_decipher(const std::string& blob, const std::string& key) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(blob.data()));
    EVP_CIPHER_CTX_set_padding(c, 0);
    std::string out(blob.size(), '\0');
    int n = 0, m = 0;
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(blob.data()) + 16,
                      static_cast<int>(blob.size() - 16));
    EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

TEST(BlobCipher, RoundTripsAnyBytes) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    const std::string cases[] = {"", "x", "[root]\nDefaultEngine = mssql\n", std::string(1000, 'a'),
                                 binary};
    for (const auto& plain : cases) {
        std::string blob = compress_encrypt(plain, kKey);
        EXPECT_EQ(blob.size() % 16, 0u);
        EXPECT_GE(blob.size(), 32u);
        EXPECT_EQ(decrypt_and_decompress(blob, kKey), plain) << "length " << plain.size();
    }
}

TEST(BlobCipher, LayoutIsZlibStreamPaddedWithAsciiZerosBehindARandomIv) {
    std::string plain = "DefaultEngine=kestrane.db.postgresql\nDefaultName=kestrane\n";
    std::string a = compress_encrypt(plain, kKey);
    std::string b = compress_encrypt(plain, kKey);
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16)) << "the initialisation vector must be fresh";
    EXPECT_NE(a, b);

    std::string inner = raw_decipher(a, kKey);
    ASSERT_GE(inner.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(inner[0]), 0x78) << "zlib header (RFC 1950)";
    EXPECT_EQ(
        ((static_cast<unsigned char>(inner[0]) << 8) | static_cast<unsigned char>(inner[1])) % 31,
        0);
    // Whatever follows the stream is '0' padding of less than one block.
    std::size_t tail = inner.find_last_not_of('0');
    EXPECT_LT(inner.size() - tail - 1, 16u);
}

TEST(BlobCipher, RefusesWrongKeyDamageAndBadLengths) {
    std::string blob = compress_encrypt("[root]\nDefaultName=x\n", kKey);
    EXPECT_THROW(decrypt_and_decompress(blob, "fedcba9876543210"), BlobCipherError);
    std::string damaged = blob;
    damaged[20] ^= 0x55;
    EXPECT_THROW(decrypt_and_decompress(damaged, kKey), BlobCipherError);
    EXPECT_THROW(decrypt_and_decompress(blob.substr(0, blob.size() - 1), kKey), BlobCipherError);
    EXPECT_THROW(decrypt_and_decompress(blob.substr(0, 16), kKey), BlobCipherError);
    EXPECT_THROW(decrypt_and_decompress("", kKey), BlobCipherError);
    EXPECT_THROW(compress_encrypt("x", "short"), std::invalid_argument);
}

}  // namespace
