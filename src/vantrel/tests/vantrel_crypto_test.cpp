// Known-answer tests of the primitives, string-to-key and the decryption profiles.
#include "vantrel/crypto.hpp"
#include "vantrel/cvantrel.hpp"
#include "vantrel/keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrane::vantrel {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}
std::string Hex(const std::string& s) {
    return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string Bytes(std::string hex) {
    std::string out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// RFC 3962 Appendix B: PBKDF2-HMAC-SHA1 and the AES string-to-key.
TEST(StringToKey, Rfc3962Vectors) {
    struct Case {
        int iterations;
        std::string password;
        std::string salt;  // the whole salt, given as realm with an empty account
        std::string pbkdf2_256;
        std::string aes128;
        std::string aes256;
    };
    const std::string x64(64, 'X'), x65(65, 'X');
    const std::vector<Case> cases = {
        {1, "password", "ATHENA.MIT.EDUraeburn",
         "cdedb5281bb2f801565a1122b2563515 0ad1f7a04bb9f3a333ecc0e2e1f70837",
         "42263c6e89f4fc28b8df68ee09799f15",
         "fe697b52bc0d3ce14432ba036a92e65b bb52280990a2fa27883998d72af30161"},
        {2, "password", "ATHENA.MIT.EDUraeburn",
         "01dbee7f4a9e243e988b62c73cda935d a05378b93244ec8f48a99e61ad799d86",
         "c651bf29e2300ac27fa469d693bdda13",
         "a2e16d16b36069c135d5e9d2e25f8961 02685618b95914b467c67622225824ff"},
        {1200, "password", "ATHENA.MIT.EDUraeburn",
         "5c08eb61fdf71e4e4ec3cf6ba1f5512b a7e52ddbc5e5142f708a31e2e62b1e13",
         "4c01cd46d632d01e6dbe230a01ed642a",
         "55a6ac740ad17b4846941051e1e8b0a7 548d93b0ab30a8bc3ff16280382b8c2a"},
        {5, "password", Bytes("1234567878563412"),
         "d1daa78615f287e6a1c8b120d7062a49 3f98d203e6be49a6adf4fa574b6e64ee",
         "e9b23d52273747dd5c35cb55be619d8e",
         "97a4e786be20d81a382d5ebc96d5909c abcdadc87ca48f574504159f16c36e31"},
        {1200, x64, "pass phrase equals block size",
         "139c30c0966bc32ba55fdbf212530ac9 c5ec59f1a452f5cc9ad940fea0598ed1",
         "59d1bb789a828b1aa54ef9c2883f69ed",
         "89adee3608db8bc71f1bfbfe459486b0 5618b70cbae22092534e56c553ba4b34"},
        {1200, x65, "pass phrase exceeds block size",
         "9ccad6d468770cd51b10e6a68721be61 1a8b4d282601db3b36be9246915ec82a",
         "cb8005dc5f90179a7f02104c0018751d",
         "d78c5c9cb872a8c9dad4697f0bb5b2d2 1496c82beb2caeda2112fceea057401b"},
        {50, Bytes("f09d849e"), "EXAMPLE.COMpianist",
         "6b9cf26d45455a43a5b8bb276a403b39 e7fe37a0c41e02c281ff3069e1e94f52",
         "f149c1f2e154a73452d43e7fe62a56e5",
         "4b6d9839f84406df1f09cc166db4b83c 571848b784a3d6bdc346589a3e393f9e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.salt + " / " + std::to_string(c.iterations));
        unsigned char pbkdf2[32];
        derive_key(U(c.password), c.password.size(), U(c.salt), c.salt.size(), c.iterations, pbkdf2,
                   sizeof pbkdf2);
        EXPECT_EQ(Hex(pbkdf2, 32), Hex(Bytes(c.pbkdf2_256)));
        std::string key;
        ASSERT_TRUE(StringToKey(key, c.password, c.salt, "", 17, c.iterations));
        EXPECT_EQ(Hex(key), Hex(Bytes(c.aes128)));
        ASSERT_TRUE(StringToKey(key, c.password, c.salt, "", 18, c.iterations));
        EXPECT_EQ(Hex(key), Hex(Bytes(c.aes256)));
    }
}

TEST(StringToKey, SaltDropsSlashesOfTheAccountAndRc4IsTheNtHash) {
    EXPECT_EQ(KerberosSalt("EXAMPLE", "svc/a"), "EXAMPLEsvca");
    std::string split, whole;
    ASSERT_TRUE(StringToKey(split, "password", "ATHENA.MIT.EDU", "rae/burn", 17, 1));
    ASSERT_TRUE(StringToKey(whole, "password", "ATHENA.MIT.EDUraeburn", "", 17, 1));
    EXPECT_EQ(split, whole);

    // RC4-HMAC string-to-key (RFC 4757): MD4 of the little-endian UTF-16 password; known
    // answers from an independent Kerberos implementation.
    std::string key;
    ASSERT_TRUE(StringToKey(key, "password", "IGNORED", "ignored", 23, 4096));
    EXPECT_EQ(Hex(key), "8846f7eaee8fb117ad06bdd830b7586c");
    ASSERT_TRUE(StringToKey(key, "Svc-rc4-pw!", "", "", 23, 0));
    EXPECT_EQ(Hex(key), "3fa5e107e5fbcd406c8fbb5adf196223");

    std::string unchanged = "keep";
    EXPECT_FALSE(StringToKey(unchanged, "password", "R", "a", 16, 4096));
    EXPECT_EQ(unchanged, "keep");
}

// RFC 3962 Appendix B: AES-128 CBC with ciphertext stealing, zero IV, key "chicken teriyaki".
TEST(AesCts, Rfc3962VectorsDecryptInPlaceAndApart) {
    const std::string key = "chicken teriyaki";
    const std::string input = "I would like the General Gau's Chicken, please, and wonton soup.";
    const std::vector<std::pair<size_t, std::string>> cases = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
        {47,
         "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e"
         "39312523a78662d5be7fcbcc98ebf5"},
        {48,
         "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd8"
         "39312523a78662d5be7fcbcc98ebf5a8"},
        {64,
         "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a8"
         "4807efe836ee89a526730dbc2f7bc8409dad8bbb96c4cdc03bc103e1a194bbd8"},
    };
    for (const auto& [length, cipher_hex] : cases) {
        SCOPED_TRACE(length);
        const std::string cipher = Bytes(cipher_hex);
        ASSERT_EQ(cipher.size(), length);
        std::string out(length, '\0');
        ASSERT_EQ(aes_cts_decrypt(reinterpret_cast<unsigned char*>(out.data()), U(cipher), length,
                                  U(key), 16),
                  0);
        EXPECT_EQ(out, input.substr(0, length));
        std::string in_place = cipher;
        auto* p = reinterpret_cast<unsigned char*>(in_place.data());
        ASSERT_EQ(aes_cts_decrypt(p, p, length, U(key), 16), 0);
        EXPECT_EQ(in_place, input.substr(0, length));
    }
    unsigned char small[15] = {};
    EXPECT_EQ(aes_cts_decrypt(small, small, sizeof small, U(key), 16), -1);
}

// RFC 3961 Appendix A.1.
TEST(NFold, Rfc3961Vectors) {
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {"012345", 8, "be072631276b1955"},
        {"password", 7, "78a07b6caf85fa"},
        {"Rough Consensus, and Running Code", 8, "bb6ed30870b7f0e0"},
        {"password", 21, "59e4a8ca7c0385c3c37b3f6d2000247cb6e6bd5b3e"},
        {"kerberos", 8, "6b65726265726f73"},
        {"kerberos", 16, "6b65726265726f737b9b5b2b93132b93"},
    };
    for (const auto& [in, size, expected] : cases) {
        SCOPED_TRACE(in);
        std::string out(size, '\0');
        nfold(U(in), in.size(), reinterpret_cast<unsigned char*>(out.data()), size);
        EXPECT_EQ(Hex(out), expected);
    }
    // The key usage constant of the ticket's encryption key: 00 00 00 02 AA.
    const unsigned char usage[5] = {0, 0, 0, 2, 0xAA};
    unsigned char folded[16], reference[16];
    fold5to16(usage, folded);
    nfold(usage, 5, reference, 16);
    EXPECT_EQ(Hex(folded, 16), Hex(reference, 16));
}

// Cipher texts made by an independent Kerberos implementation (krb5_c_encrypt) under the key
// bytes 0x10 + 7i, for usages 2 (ticket) and 11 (authenticator), of the element
// 30 09 02 01 05 1b 04 "TEST".
TEST(DecryptCipher, OpensCipherTextsOfAnIndependentImplementation) {
    std::string key32;
    for (int i = 0; i < 32; ++i) key32 += static_cast<char>(0x10 + i * 7);
    const std::string key16 = key32.substr(0, 16);
    struct Case {
        int32_t etype;
        int32_t usage;
        std::string key;
        std::string cipher;
        std::string line;
    };
    const std::vector<Case> cases = {
        {17, 2, key16,
         "b29b0b974cc5abad398b40d1b221df9e6ed0386041d6b4e2b4c8fe20e994a228fad93c288d78e7",
         "Encryption type: aes-cts-128-sha1-96"},
        {17, 11, key16,
         "dd216667c1702bb3aa795fe9732376a8b175368c1d48ae31824dda1cbc2a967018b823531315cb",
         "Encryption type: aes-cts-128-sha1-96"},
        {18, 2, key32,
         "9cad8a07367fa9326fa4ec47cf782ccbc01d31cb137012e3d668e775c5b89a49533701e8f3cd7f",
         "Encryption type: aes-cts-256-sha1-96"},
        {18, 11, key32,
         "b252c8c17ffc1937ff4d3cdfc07e669d55e639e5ad8f414a5d8c4f7b6bb459a85f850e15181597",
         "Encryption type: aes-cts-256-sha1-96"},
        {23, 2, key16, "02f637b5dc24178267bf73ca010410120df11b1568420aa53d275d4d02cc3be911e6f1",
         "Encryption type: arc4-hmac-md5"},
        {23, 11, key16, "0bcbce03e3b54641a63a55093ba2696ccf3ee0ab00c78c94ac7adf58f6f4e1b289b46b",
         "Encryption type: arc4-hmac-md5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.etype) + "/" + std::to_string(c.usage));
        std::string cipher = Bytes(c.cipher);
        std::vector<std::string> messages;
        SElement plain;
        ASSERT_TRUE(DecryptCipher(c.etype, c.key, c.usage,
                                  reinterpret_cast<uint8_t*>(cipher.data()), cipher.size(), plain,
                                  messages));
        EXPECT_EQ(messages, std::vector<std::string>{c.line});
        EXPECT_EQ(plain.tag, 0x30u);
        EXPECT_EQ(Hex(plain.data, plain.length),
                  "020105"
                  "1b0454455354");

        // The other usage number derives other keys: the checksum no longer matches.
        cipher = Bytes(c.cipher);
        messages.clear();
        EXPECT_FALSE(DecryptCipher(c.etype, c.key, c.usage == 2 ? 11 : 2,
                                   reinterpret_cast<uint8_t*>(cipher.data()), cipher.size(), plain,
                                   messages));
        EXPECT_EQ(messages, (std::vector<std::string>{c.line, "Checksum does not match"}));
    }
}

// FIPS 197 Appendix C, both directions, also in place.
TEST(Aes, Fips197Vectors) {
    const std::string plain = Bytes("00112233445566778899aabbccddeeff");
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
    const std::vector<std::pair<int, std::string>> cases = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(size);
        aes_encrypt_ctx e;
        aes_decrypt_ctx d;
        ASSERT_EQ(aes_encrypt_key(U(key), size, e), 0);
        ASSERT_EQ(aes_decrypt_key(U(key), size * 8, d), 0);
        unsigned char block[16];
        ASSERT_EQ(aes_encrypt(U(plain), block, e), 0);
        EXPECT_EQ(Hex(block, 16), expected);
        ASSERT_EQ(aes_decrypt(block, block, d), 0);
        EXPECT_EQ(Hex(block, 16), Hex(plain));
        ASSERT_EQ(aes_encrypt(block, block, e), 0);
        EXPECT_EQ(Hex(block, 16), expected);
    }
    aes_encrypt_ctx unkeyed;
    unsigned char block[16] = {};
    EXPECT_EQ(aes_encrypt(block, block, unkeyed), -1);
    EXPECT_EQ(aes_encrypt_key(U(key), 20, unkeyed), -1);
}

TEST(Digests, StandardVectorsAndSplitInput) {
    unsigned char out[20];
    sha1(out, U(std::string("abc")), 3);
    EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    sha1(out, nullptr, 0);
    EXPECT_EQ(Hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const std::string long_text(1000, 'q');
    sha1_ctx ctx;
    sha1_begin(ctx);
    for (size_t i = 0; i < long_text.size(); i += 7)
        sha1_hash(U(long_text) + i, std::min<size_t>(7, long_text.size() - i), ctx);
    unsigned char split[20], whole[20];
    sha1_end(split, ctx);
    sha1(whole, U(long_text), long_text.size());
    EXPECT_EQ(Hex(split, 20), Hex(whole, 20));

    // RFC 1320 and RFC 1321.
    unsigned char d[16];
    md4(U(std::string("")), 0, d);
    EXPECT_EQ(Hex(d, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
    md4(U(std::string("message digest")), 14, d);
    EXPECT_EQ(Hex(d, 16), "d9130a8164549fe818874806e1c7014b");
    md5_state_t m;
    md5_init(m);
    md5_append(m, U(std::string("ab")), 2);
    md5_append(m, U(std::string("c")), 1);
    md5_finish(m, d);
    EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");

    EXPECT_EQ(md4_file("/nonexistent/kn-vantrel", d), 1);
}

// RFC 2202 (HMAC-SHA1, HMAC-MD5), RFC 6070 (PBKDF2-HMAC-SHA1).
TEST(Macs, Rfc2202AndRfc6070Vectors) {
    const std::string hi = "Hi There";
    const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string k20(20, '\x0b'), k16(16, '\x0b'), k80(80, '\xaa');
    unsigned char mac[20];
    hmac_sha(U(k20), 20, U(hi), hi.size(), mac, 20);
    EXPECT_EQ(Hex(mac, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
    hmac_sha(U(k80), 80, U(large), large.size(), mac, 20);
    EXPECT_EQ(Hex(mac, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");

    // The key given in pieces, data in pieces, MAC cut to 12 bytes.
    hmac_ctx ctx;
    hmac_sha_begin(ctx);
    EXPECT_EQ(hmac_sha_key(U(k80), 30, ctx), 0);
    EXPECT_EQ(hmac_sha_key(U(k80) + 30, 50, ctx), 0);
    hmac_sha_data(U(large), 10, ctx);
    EXPECT_EQ(hmac_sha_key(U(k80), 1, ctx), -1);
    hmac_sha_data(U(large) + 10, large.size() - 10, ctx);
    unsigned char cut[12];
    hmac_sha_end(cut, sizeof cut, ctx);
    EXPECT_EQ(Hex(cut, 12), "aa4ae5e15272d00e95705637");

    unsigned char m5[16];
    hmac_md5(m5, U(hi), hi.size(), U(k16), 16);
    EXPECT_EQ(Hex(m5, 16), "9294727a3638bb1c13f48ef8158bfc9d");
    hmac_md5(m5, U(large), large.size(), U(k80), 80);
    EXPECT_EQ(Hex(m5, 16), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");

    // HMAC-MD4: a key longer than the block is the same as its digest; pieces equal one shot.
    unsigned char long_key_mac[16], digest_key_mac[16], key_digest[16], streamed[16];
    md4_hmac(U(k80), 80, U(hi), hi.size(), long_key_mac);
    md4(U(k80), 80, key_digest);
    md4_hmac(key_digest, 16, U(hi), hi.size(), digest_key_mac);
    EXPECT_EQ(Hex(long_key_mac, 16), Hex(digest_key_mac, 16));
    md4_context m4;
    md4_hmac_starts(m4, U(k80), 80);
    md4_hmac_update(m4, U(hi), 3);
    md4_hmac_update(m4, U(hi) + 3, hi.size() - 3);
    md4_hmac_finish(m4, streamed);
    EXPECT_EQ(Hex(streamed, 16), Hex(long_key_mac, 16));

    struct Pbkdf2 {
        std::string password, salt;
        uint32_t iterations;
        std::string expected;
    };
    const std::vector<Pbkdf2> cases = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Pbkdf2& c : cases) {
        std::string out(c.expected.size() / 2, '\0');
        derive_key(U(c.password), c.password.size(), U(c.salt), c.salt.size(), c.iterations,
                   reinterpret_cast<unsigned char*>(out.data()), out.size());
        EXPECT_EQ(Hex(out), c.expected);
    }
    unsigned char zero[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    derive_key(U(std::string("p")), 1, U(std::string("s")), 1, 0, zero, sizeof zero);
    EXPECT_EQ(Hex(zero, 8), "0000000000000000");
}

TEST(Rc4, KeyStreamIsItsOwnInverse) {
    const std::string key = Bytes("0123456789abcdef0123456789abcdef");
    const std::string text = "Attack at dawn, or a little later if it rains.";
    std::string buf = text;
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    ASSERT_EQ(arc4_decrypt(p, p, buf.size(), U(key), 16), 0);
    EXPECT_NE(buf, text);
    ASSERT_EQ(arc4_decrypt(p, p, buf.size(), U(key), 16), 0);
    EXPECT_EQ(buf, text);
    // RC4 of "Plaintext" under the key "Key" (the classic published vector).
    std::string plain = "Plaintext";
    auto* q = reinterpret_cast<unsigned char*>(plain.data());
    ASSERT_EQ(arc4_decrypt(q, q, plain.size(), U(std::string("Key")), 3), 0);
    EXPECT_EQ(Hex(plain), "bbf316e8d940af0ad3");
}

}  // namespace
}  // namespace kestrane::vantrel
