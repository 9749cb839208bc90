// Builds GSS-API AP-REQ tokens and key tables of any shape for tests: a DER writer, the AES
// and RC4-HMAC encryption directions, and a keytab writer.
#pragma once

#include "vantrel/crypto.hpp"
#include "vantrel/der.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane::vantrel::testing {

using Bytes = std::string;

inline Bytes Der(uint32_t tag, const Bytes& content) {
    Bytes out;
    out += static_cast<char>(tag);
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else if (n < 0x10000) {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        throw std::runtime_error("test element too large");
    }
    return out + content;
}
inline Bytes Int(int64_t v) {
    Bytes b;
    // Minimal two's-complement big-endian form.
    for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) ||
                            (static_cast<uint8_t>(b[0]) == 0xFF && (b[1] & 0x80)))) {
        b.erase(0, 1);
    }
    return Der(TAG_integer, b);
}
inline Bytes GenStr(const Bytes& s) {
    return Der(TAG_general_string, s);
}
inline Bytes Octets(const Bytes& s) {
    return Der(TAG_octet_string, s);
}
inline Bytes Bits() {
    return Der(TAG_bit_string, Bytes("\x00\x00\x00\x00\x00", 5));
}
inline Bytes Seq(const std::vector<Bytes>& items) {
    Bytes c;
    for (const Bytes& i : items) c += i;
    return Der(TAG_sequence, c);
}
inline Bytes Ctx(int n, const Bytes& inner) {
    return Der(0xA0 | n, inner);
}
inline Bytes App(int n, const Bytes& inner) {
    return Der(0x60 | n, inner);
}

inline Bytes Time(int64_t t) {
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400;
    // Civil from days (proleptic Gregorian).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld%02lld%02lld%02lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return Der(TAG_time, buf);
}

inline Bytes Principal(const std::vector<Bytes>& components) {
    std::vector<Bytes> strings;
    for (const Bytes& c : components) strings.push_back(GenStr(c));
    return Seq({Ctx(0, Int(1)), Ctx(1, Seq(strings))});
}

inline const unsigned char* U(const Bytes& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

inline Bytes DeriveAes(const Bytes& key, int32_t usage, uint8_t kind) {
    const unsigned char constant[5] = {
        static_cast<unsigned char>(usage >> 24), static_cast<unsigned char>(usage >> 16),
        static_cast<unsigned char>(usage >> 8), static_cast<unsigned char>(usage), kind};
    unsigned char block[16], out[32];
    fold5to16(constant, block);
    aes_encrypt_ctx cx;
    if (aes_encrypt_key(U(key), static_cast<int>(key.size()), cx) != 0)
        throw std::runtime_error("bad AES key");
    aes_encrypt(block, out, cx);
    if (key.size() == 32) aes_encrypt(out, out + 16, cx);
    return Bytes(reinterpret_cast<char*>(out), key.size());
}

inline Bytes AesCtsEncrypt(const Bytes& key, const Bytes& plain) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(
        CryptoContext(), key.size() == 16 ? "AES-128-CBC-CTS" : "AES-256-CBC-CTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char*>("CS3"), 0),
        OSSL_PARAM_construct_end()};
    Bytes out(plain.size(), '\0');
    int n = 0;
    const bool ok = EVP_CipherInit_ex2(ctx, cipher, U(key), iv, 1, params) == 1 &&
                    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                     U(plain), static_cast<int>(plain.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error("AES-CTS encryption failed");
    return out;
}

inline Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
    return b;
}

// The cipher field of an EncryptedData holding `plain` (an empty `plain` is allowed).
inline Bytes Encrypt(int32_t etype, const Bytes& key, int32_t usage, const Bytes& plain) {
    if (etype == 17 || etype == 18) {
        const Bytes data = Random(16) + plain;
        unsigned char mac[12];
        const Bytes ki = DeriveAes(key, usage, 0x55);
        hmac_sha(U(ki), ki.size(), U(data), data.size(), mac, 12);
        return AesCtsEncrypt(DeriveAes(key, usage, 0xAA), data) +
               Bytes(reinterpret_cast<char*>(mac), 12);
    }
    if (etype == 23) {
        const unsigned char usage_le[4] = {static_cast<unsigned char>(usage), 0, 0, 0};
        unsigned char k1[16], k3[16], checksum[16];
        hmac_md5(k1, usage_le, 4, U(key), key.size());
        Bytes data = Random(8) + plain;
        hmac_md5(checksum, U(data), data.size(), k1, 16);
        hmac_md5(k3, checksum, 16, k1, 16);
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        arc4_decrypt(p, p, data.size(), k3, 16);
        return Bytes(reinterpret_cast<char*>(checksum), 16) + data;
    }
    throw std::runtime_error("no test encryption for this etype");
}

inline Bytes EncryptedData(int32_t etype, std::optional<int32_t> kvno, const Bytes& cipher) {
    std::vector<Bytes> items{Ctx(0, Int(etype))};
    if (kvno) items.push_back(Ctx(1, Int(*kvno)));
    items.push_back(Ctx(2, Octets(cipher)));
    return Seq(items);
}

struct TokenSpec {
    // Ticket, in the clear.
    Bytes realm = "EXAMPLE.TEST";
    std::vector<Bytes> sname = {"HTTP", "svc.example.test"};
    int32_t etype = 18;
    std::optional<int32_t> kvno = 1;
    Bytes service_key;
    // Encrypted ticket part.
    Bytes crealm = "EXAMPLE.TEST";
    std::vector<Bytes> cname = {"alice"};
    int32_t session_etype = 18;
    Bytes session_key;
    int64_t authtime = 0;
    std::optional<int64_t> starttime;
    int64_t endtime = 0;
    // Authenticator.
    Bytes auth_crealm = "EXAMPLE.TEST";
    std::vector<Bytes> auth_cname = {"alice"};
    int64_t ctime = 0;
    int32_t cusec = 123456;
    // Token framing.
    Bytes mech_oid = Bytes("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
    uint8_t outer_tag = 0x60;
    Bytes token_id = Bytes("\x01\x00", 2);
    // Replaces the plaintext of the ticket's or the authenticator's encrypted part when set.
    std::optional<Bytes> enc_ticket_plain;
    std::optional<Bytes> authenticator_plain;
};

inline Bytes EncTicketPart(const TokenSpec& s) {
    std::vector<Bytes> f{Ctx(0, Bits()),
                         Ctx(1, Seq({Ctx(0, Int(s.session_etype)), Ctx(1, Octets(s.session_key))})),
                         Ctx(2, GenStr(s.crealm)),
                         Ctx(3, Principal(s.cname)),
                         Ctx(4, Seq({Ctx(0, Int(1)), Ctx(1, Octets(""))})),
                         Ctx(5, Time(s.authtime))};
    if (s.starttime) f.push_back(Ctx(6, Time(*s.starttime)));
    f.push_back(Ctx(7, Time(s.endtime)));
    return App(3, Seq(f));
}

inline Bytes Authenticator(const TokenSpec& s) {
    return App(2,
               Seq({Ctx(0, Int(5)), Ctx(1, GenStr(s.auth_crealm)), Ctx(2, Principal(s.auth_cname)),
                    Ctx(4, Int(s.cusec)), Ctx(5, Time(s.ctime))}));
}

inline Bytes BuildToken(const TokenSpec& s) {
    const Bytes enc_ticket = s.enc_ticket_plain.value_or(EncTicketPart(s));
    const Bytes ticket =
        App(1, Seq({Ctx(0, Int(5)), Ctx(1, GenStr(s.realm)), Ctx(2, Principal(s.sname)),
                    Ctx(3, EncryptedData(s.etype, s.kvno,
                                         Encrypt(s.etype, s.service_key, 2, enc_ticket)))}));
    const Bytes authenticator = s.authenticator_plain.value_or(Authenticator(s));
    const Bytes ap_req = App(
        14,
        Seq({Ctx(0, Int(5)), Ctx(1, Int(14)), Ctx(2, Bits()), Ctx(3, ticket),
             Ctx(4, EncryptedData(s.session_etype, std::nullopt,
                                  Encrypt(s.session_etype, s.session_key, 11, authenticator)))}));
    return Der(s.outer_tag, Der(6, s.mech_oid) + s.token_id + ap_req);
}

// ---- key tables ------------------------------------------------------------------------------

struct KeytabEntry {
    Bytes realm = "EXAMPLE.TEST";
    std::vector<Bytes> components = {"HTTP", "svc.example.test"};
    uint8_t kvno = 1;
    uint16_t type = 18;
    Bytes key;
    int32_t hole = 0;  // when non-zero, a deleted entry of this many bytes instead
};

inline Bytes Be16(uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline Bytes Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline Bytes KeytabBytes(const std::vector<KeytabEntry>& entries, Bytes version = "\x05\x02") {
    Bytes out = version;
    for (const KeytabEntry& e : entries) {
        if (e.hole != 0) {
            out += Be32(static_cast<uint32_t>(-e.hole)) + Bytes(e.hole, '\0');
            continue;
        }
        Bytes body = Be16(e.components.size()) + Be16(e.realm.size()) + e.realm;
        for (const Bytes& c : e.components) body += Be16(c.size()) + c;
        body += Be32(1) + Be32(0x5F000000) + Bytes(1, static_cast<char>(e.kvno)) + Be16(e.type) +
                Be16(e.key.size()) + e.key + Be32(e.kvno);
        out += Be32(body.size()) + body;
    }
    return out;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace kestrane::vantrel::testing
