#include "keys.hpp"

#include "crypto.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kestrane::vantrel {

namespace {

constexpr uint32_t kMaxCounted = 1024;

class KeytabReader {
  public:
    explicit KeytabReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb"), &Close) {}
    explicit operator bool() const { return f_ != nullptr; }

    bool Bytes(void* out, size_t n) { return n == 0 || std::fread(out, 1, n, f_.get()) == n; }
    bool U8(uint32_t& v) {
        unsigned char b[1];
        if (!Bytes(b, 1)) return false;
        v = b[0];
        return true;
    }
    bool U16(uint32_t& v) {
        unsigned char b[2];
        if (!Bytes(b, 2)) return false;
        v = (uint32_t{b[0]} << 8) | b[1];
        return true;
    }
    bool U32(uint32_t& v) {
        unsigned char b[4];
        if (!Bytes(b, 4)) return false;
        v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        return true;
    }
    bool Counted(std::string& s) {
        uint32_t n = 0;
        if (!U16(n) || n > kMaxCounted) return false;
        s.resize(n);
        return Bytes(s.data(), n);
    }
    bool Seek(int64_t pos) {
        if (pos < 0 || pos > 0x7FFFFFFF) return false;
        return std::fseek(f_.get(), static_cast<long>(pos), SEEK_SET) == 0;
    }
    int64_t Tell() { return std::ftell(f_.get()); }

  private:
    static int Close(FILE* f) { return std::fclose(f); }
    std::unique_ptr<FILE, int (*)(FILE*)> f_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The 128-bit n-fold of "kerberos".
constexpr unsigned char kKerberosFold[16] = {0x6B, 0x65, 0x72, 0x62, 0x65, 0x72, 0x6F, 0x73,
                                             0x7B, 0x9B, 0x5B, 0x2B, 0x93, 0x13, 0x2B, 0x93};

}  // namespace

bool FindKey(std::string& key, std::string_view service_name, uint32_t key_type,
             uint32_t key_version, std::optional<std::string_view> realm, const std::string& path) {
    KeytabReader in(path);
    if (!in) return false;
    unsigned char version[2];
    if (!in.Bytes(version, 2) || version[0] != 0x05 || version[1] != 0x02) return false;
    for (;;) {
        const int64_t start = in.Tell();
        if (start < 0) return false;
        uint32_t raw_length = 0;
        if (!in.U32(raw_length)) return false;
        const int64_t length = static_cast<int32_t>(raw_length);
        const int64_t next = start + 4 + (length < 0 ? -length : length);
        if (length > 0) {
            uint32_t count = 0;
            std::string entry_realm;
            if (!in.U16(count) || !in.Counted(entry_realm)) return false;
            std::string name;
            for (uint32_t i = 0; i < count; ++i) {
                std::string component;
                if (!in.Counted(component)) return false;
                if (i) name += '/';
                name += component;
            }
            uint32_t skipped = 0, kvno = 0, type = 0;
            if (!in.U32(skipped) || !in.U32(skipped) || !in.U8(kvno) || !in.U16(type)) return false;
            const bool matches = EqualsIgnoreCase(name, service_name) &&
                                 (!realm || EqualsIgnoreCase(entry_realm, *realm)) &&
                                 (key_version == 0 || key_version == kvno) &&
                                 (key_type == 0 || key_type == type);
            if (matches) {
                uint32_t key_length = 0;
                if (!in.U16(key_length) || key_length > kMaxCounted) return false;
                std::string bytes(key_length, '\0');
                if (!in.Bytes(bytes.data(), key_length)) return false;
                key = std::move(bytes);
                return true;
            }
        }
        if (!in.Seek(next)) return false;
    }
}

std::string KerberosSalt(std::string_view realm, std::string_view account) {
    std::string salt(realm);
    for (char c : account)
        if (c != '/') salt += c;
    return salt;
}

bool StringToKey(std::string& key, std::string_view password, std::string_view realm,
                 std::string_view account, int32_t key_type, int32_t iterations) {
    const auto* pwd = reinterpret_cast<const unsigned char*>(password.data());
    if (key_type == 17 || key_type == 18) {
        const std::string salt = KerberosSalt(realm, account);
        const uint32_t size = key_type == 17 ? 16 : 32;
        unsigned char tkey[32];
        derive_key(pwd, static_cast<uint32_t>(password.size()),
                   reinterpret_cast<const unsigned char*>(salt.data()),
                   static_cast<uint32_t>(salt.size()),
                   iterations < 0 ? 0u : static_cast<uint32_t>(iterations), tkey, size);
        unsigned char out[32];
        aes_encrypt_ctx cx;
        const int rc = size == 16 ? aes_encrypt_key128(tkey, cx) : aes_encrypt_key256(tkey, cx);
        OPENSSL_cleanse(tkey, sizeof tkey);
        if (rc != 0 || aes_encrypt(kKerberosFold, out, cx) != 0) return false;
        if (size == 32 && aes_encrypt(out, out + 16, cx) != 0) return false;
        key.assign(reinterpret_cast<const char*>(out), size);
        OPENSSL_cleanse(out, sizeof out);
        return true;
    }
    if (key_type == 23) {
        std::vector<unsigned char> wide;
        wide.reserve(password.size() * 2);
        for (char c : password) {
            wide.push_back(static_cast<unsigned char>(c));
            wide.push_back(0);
        }
        unsigned char out[16];
        md4(wide.data(), static_cast<int>(wide.size()), out);
        OPENSSL_cleanse(wide.data(), wide.size());
        key.assign(reinterpret_cast<const char*>(out), 16);
        OPENSSL_cleanse(out, sizeof out);
        return true;
    }
    return false;
}

}  // namespace kestrane::vantrel
