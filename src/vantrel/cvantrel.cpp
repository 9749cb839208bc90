#include "cvantrel.hpp"

#include "crypto.hpp"

#include <netdb.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace kestrane::vantrel {

namespace {

constexpr uint8_t kKerberosV5Oid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
constexpr int32_t kStringToKeyIterations = 4096;
constexpr int32_t kUsageTicket = 2;
constexpr int32_t kUsageAuthenticator = 11;

// Wipes a buffer holding key material or decrypted data when it goes out of scope.
template <typename Buffer>
struct Wipe {
    Buffer& b;
    ~Wipe() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// DK of RFC 3961 for the AES profiles: the n-folded constant encrypted once (AES-128) or
// twice in a chain (AES-256) under `key`.
void DeriveAesKey(const std::string& key, int32_t usage, uint8_t kind, unsigned char* out) {
    const unsigned char constant[5] = {
        static_cast<unsigned char>(usage >> 24), static_cast<unsigned char>(usage >> 16),
        static_cast<unsigned char>(usage >> 8), static_cast<unsigned char>(usage), kind};
    unsigned char block[16];
    fold5to16(constant, block);
    aes_encrypt_ctx cx;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const int rc = key.size() == 16 ? aes_encrypt_key128(k, cx) : aes_encrypt_key256(k, cx);
    if (rc != 0 || aes_encrypt(block, out, cx) != 0) throw std::runtime_error("AES key setup");
    if (key.size() == 32 && aes_encrypt(out, out + 16, cx) != 0)
        throw std::runtime_error("AES key setup");
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

// ---- ReplayCache ---------------------------------------------------------------------------

ReplayCache& ReplayCache::Process() {
    static ReplayCache cache;
    return cache;
}

bool ReplayCache::Insert(const std::string& key, int64_t expires, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second < now)
            it = entries_.erase(it);
        else
            ++it;
    }
    auto [it, inserted] = entries_.emplace(key, expires);
    return inserted;
}

size_t ReplayCache::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// ---- CVantrel ------------------------------------------------------------------------------

CVantrel::CVantrel(std::string service_name, std::string bind_user, std::string password,
                   int32_t skew, ValidatorOptions options)
    : m_service_name(std::move(service_name)),
      m_bind_user(std::move(bind_user)),
      m_password(std::move(password)),
      m_skew(skew),
      m_options(std::move(options)) {}

CVantrel::~CVantrel() {
    if (!m_password.empty()) OPENSSL_cleanse(m_password.data(), m_password.size());
    if (!m_session_key.empty()) OPENSSL_cleanse(m_session_key.data(), m_session_key.size());
}

int64_t CVantrel::Now() const {
    if (m_options.clock) return m_options.clock();
    return static_cast<int64_t>(std::time(nullptr));
}

std::string CVantrel::ClientName() const {
    return m_client_name + "@" + m_client_realm;
}

bool CVantrel::ValidateFields(const SElement& sequence, std::span<SField> table) {
    return kestrane::vantrel::ValidateFields(sequence, table, m_messages);
}

bool CVantrel::Parse(const uint8_t* token, uint32_t size) {
    if (token == nullptr || size == 0) {
        Message("GSS token not found");
        return false;
    }
    std::vector<uint8_t> work(token, token + size);
    Wipe<std::vector<uint8_t>> wipe{work};
    uint8_t* const buf = work.data();
    uint8_t* const end = buf + size;

    SElement outer;
    if (!ReadElement(buf, end, outer)) {
        Message("GSS token not found");
        return false;
    }
    SElement mech;
    if (outer.length == 0 || !outer.FirstChild(mech)) {
        Message("GSS mech type not found");
        return false;
    }
    if (mech.length != sizeof kKerberosV5Oid ||
        std::memcmp(mech.data, kKerberosV5Oid, sizeof kKerberosV5Oid) != 0) {
        Message("Unexpected GSS mech");
        return false;
    }
    // Two bytes of token identifier (01 00 for an AP-REQ) follow the mechanism.
    const size_t ap_req_offset = static_cast<size_t>(mech.end() - buf) + 2;
    SElement ap_req;
    if (ap_req_offset >= size || !ReadElement(buf + ap_req_offset, end, ap_req)) {
        Message("GSS message not found");
        return false;
    }
    return ParseMessage(ap_req);
}

bool CVantrel::ParseMessage(const SElement& ap_req) {
    SElement sequence;
    if (!ap_req.FirstChild(sequence)) {
        Message("Unable to decode message");
        return false;
    }
    std::array<SField, 5> fields{{{"pvno", TAG_integer},
                                  {"msg-type", TAG_integer},
                                  {"ap-options", TAG_bit_string},
                                  {"ticket", TAG_ticket},
                                  {"authenticator", TAG_sequence}}};
    if (!ValidateFields(sequence, fields)) return false;
    if (!ParseTicket(fields[3].element)) return false;
    SElement authenticator;
    if (!ParseEncryptedData(fields[4].element, authenticator)) return false;
    return ParseAuthenticator(authenticator);
}

bool CVantrel::ParseTicket(const SElement& ticket) {
    SElement sequence;
    if (!ticket.FirstChild(sequence)) {
        Message("Unable to decode ticket");
        return false;
    }
    std::array<SField, 4> fields{{{"tkt-vno", TAG_integer},
                                  {"realm", TAG_general_string},
                                  {"sname", TAG_sequence},
                                  {"enc-part", TAG_sequence}}};
    if (!ValidateFields(sequence, fields)) return false;
    m_realm = fields[1].element.GetString();
    std::string server_name;
    if (!ParsePrincipalName(fields[2].element, server_name)) return false;
    SElement enc_ticket;
    if (!ParseEncryptedData(fields[3].element, enc_ticket)) return false;
    if (server_name != m_service_name) {
        Message("Service name does not match");
        return false;
    }
    return ParseEncTicket(enc_ticket);
}

bool CVantrel::ParseEncTicket(const SElement& enc_ticket) {
    SElement sequence;
    if (!enc_ticket.FirstChild(sequence)) {
        Message("Unable to decode encrypted ticket");
        return false;
    }
    std::array<SField, 8> fields{{{"flags", TAG_bit_string},
                                  {"key", TAG_sequence},
                                  {"crealm", TAG_general_string},
                                  {"cname", TAG_sequence},
                                  {"transited", TAG_sequence},
                                  {"authtime", TAG_time},
                                  {"starttime", TAG_time, true},
                                  {"endtime", TAG_time}}};
    if (!ValidateFields(sequence, fields)) return false;
    if (!ParseEncryptionKey(fields[1].element)) return false;
    if (!ParsePrincipalName(fields[3].element, m_client_name)) return false;
    m_client_realm = fields[2].element.GetString();

    // Ticket lifetime is checked whatever the configured skew: a skew of 0 or less only
    // narrows the tolerance to none.
    const int64_t skew = m_skew > 0 ? m_skew : 0;
    const int64_t now = Now();
    const int64_t start =
        fields[6].element.valid ? fields[6].element.GetTime() : fields[5].element.GetTime();
    const int64_t end = fields[7].element.GetTime();
    if (start - skew > now) {
        Message("Ticket timestamp is not valid");
        return false;
    }
    if (now > end + skew) {
        Message("Ticket has expired");
        return false;
    }
    return true;
}

bool CVantrel::ParseAuthenticator(const SElement& authenticator) {
    SElement sequence;
    if (!authenticator.FirstChild(sequence)) {
        Message("Unable to decode encrypted authenticator");
        return false;
    }
    std::array<SField, 6> fields{{{"vno", TAG_integer},
                                  {"crealm", TAG_general_string},
                                  {"cname", TAG_sequence},
                                  {"cksum", TAG_sequence, true},
                                  {"cusec", TAG_integer},
                                  {"ctime", TAG_time}}};
    if (!ValidateFields(sequence, fields)) return false;
    std::string client;
    if (!ParsePrincipalName(fields[2].element, client)) return false;
    if (client != m_client_name || fields[1].element.GetString() != m_client_realm) {
        Message("Client name mismatch");
        return false;
    }
    const int64_t now = Now();
    const int64_t ctime = fields[5].element.GetTime();
    const int64_t diff = now > ctime ? now - ctime : ctime - now;
    if (diff > static_cast<int64_t>(m_skew)) {
        Message("Clock skew detected");
        return false;
    }
    if (m_options.replay_cache != nullptr) {
        std::string key = ClientName();
        key += '\0';
        key += m_service_name;
        key += '\0';
        key += std::to_string(ctime);
        key += '.';
        key += std::to_string(fields[4].element.GetInt());
        key += '\0';
        key += m_authenticator_tag;
        if (!m_options.replay_cache->Insert(key, ctime + m_skew + 1, now)) {
            Message("Authenticator replay detected");
            return false;
        }
    }
    return true;
}

bool CVantrel::ParsePrincipalName(const SElement& name, std::string& out) {
    std::array<SField, 2> fields{{{"name-type", TAG_integer}, {"name-string", TAG_sequence}}};
    if (!ValidateFields(name, fields)) return false;
    std::string joined;
    const SElement& strings = fields[1].element;
    SElement component;
    if (strings.length > 0 && strings.FirstChild(component)) {
        for (;;) {
            joined.append(reinterpret_cast<const char*>(component.data), component.length);
            SElement next;
            if (!component.NextSibling(next)) break;
            joined += '/';
            component = next;
        }
    }
    out = std::move(joined);
    return true;
}

bool CVantrel::ParseEncryptionKey(const SElement& key) {
    std::array<SField, 2> fields{{{"keytype", TAG_integer}, {"keyvalue", TAG_octet_string}}};
    if (!ValidateFields(key, fields)) return false;
    m_session_key_type = fields[0].element.GetInt();
    std::string value = fields[1].element.GetString();
    if (!m_session_key.empty()) OPENSSL_cleanse(m_session_key.data(), m_session_key.size());
    m_session_key = std::move(value);
    return true;
}

bool CVantrel::ParseEncryptedData(const SElement& encrypted, SElement& plaintext) {
    std::array<SField, 3> fields{
        {{"etype", TAG_integer}, {"kvno", TAG_integer, true}, {"cipher", TAG_octet_string}}};
    if (!ValidateFields(encrypted, fields)) return false;
    const int32_t etype = fields[0].element.GetInt();

    int32_t usage = kUsageAuthenticator;
    if (m_session_key.empty()) {
        usage = kUsageTicket;
        const uint32_t kvno =
            fields[1].element.valid ? static_cast<uint32_t>(fields[1].element.GetInt()) : 1;
        // Only keys of the ticket's own realm may open it.
        if (!FindKey(m_session_key, m_service_name, static_cast<uint32_t>(etype), kvno,
                     std::string_view(m_realm), m_options.keytab_path)) {
            if (m_password.empty()) {
                Message("Password is empty");
                return false;
            }
            if (!StringToKey(m_session_key, m_password, m_realm, m_bind_user, etype,
                             kStringToKeyIterations)) {
                Message("Unsupported encryption type");
                return false;
            }
        }
    }

    const SElement& cipher = fields[2].element;
    return DecryptCipher(etype, m_session_key, usage, cipher.data, cipher.length, plaintext,
                         m_messages, usage == kUsageAuthenticator ? &m_authenticator_tag : nullptr);
}

bool DecryptCipher(int32_t etype, const std::string& key, int32_t usage, uint8_t* data, uint32_t n,
                   SElement& plaintext, std::vector<std::string>& messages, std::string* tag) {
    uint8_t* plain = nullptr;
    uint32_t plain_length = 0;

    if (etype == 17 || etype == 18) {
        messages.emplace_back(etype == 17 ? "Encryption type: aes-cts-128-sha1-96"
                                          : "Encryption type: aes-cts-256-sha1-96");
        const size_t key_size = etype == 17 ? 16 : 32;
        if (key.size() != key_size) {
            messages.emplace_back(etype == 17 ? "Key size is not 128-bits"
                                              : "Key size is not 256-bits");
            return false;
        }
        if (n < 28) {
            messages.emplace_back("Unable to decode encrypted element");
            return false;
        }
        unsigned char ke[32], ki[32];
        DeriveAesKey(key, usage, 0xAA, ke);
        DeriveAesKey(key, usage, 0x55, ki);
        const int rc = aes_cts_decrypt(data, data, n - 12, ke, static_cast<uint32_t>(key_size));
        OPENSSL_cleanse(ke, sizeof ke);
        if (rc != 0) {
            OPENSSL_cleanse(ki, sizeof ki);
            throw std::runtime_error("AES decryption failed");
        }
        unsigned char mac[12];
        hmac_sha(ki, key_size, data, n - 12, mac, sizeof mac);
        OPENSSL_cleanse(ki, sizeof ki);
        if (CRYPTO_memcmp(mac, data + n - 12, 12) != 0) {
            messages.emplace_back("Checksum does not match");
            return false;
        }
        if (tag) *tag = Hex(data + n - 12, 12);
        plain = data + 16;
        plain_length = n - 28;
    } else if (etype == 23) {
        messages.emplace_back("Encryption type: arc4-hmac-md5");
        if (n < 24) {
            messages.emplace_back("Unable to decode encrypted element");
            return false;
        }
        const unsigned char usage_le[4] = {
            static_cast<unsigned char>(usage), static_cast<unsigned char>(usage >> 8),
            static_cast<unsigned char>(usage >> 16), static_cast<unsigned char>(usage >> 24)};
        unsigned char k1[16], k3[16], mac[16];
        hmac_md5(k1, usage_le, 4, reinterpret_cast<const unsigned char*>(key.data()),
                 static_cast<uint32_t>(key.size()));
        hmac_md5(k3, data, 16, k1, 16);
        const int rc = arc4_decrypt(data + 16, data + 16, n - 16, k3, 16);
        OPENSSL_cleanse(k3, sizeof k3);
        if (rc != 0) {
            OPENSSL_cleanse(k1, sizeof k1);
            throw std::runtime_error("RC4 decryption failed");
        }
        hmac_md5(mac, data + 16, n - 16, k1, 16);
        OPENSSL_cleanse(k1, sizeof k1);
        if (CRYPTO_memcmp(mac, data, 16) != 0) {
            messages.emplace_back("Checksum does not match");
            return false;
        }
        if (tag) *tag = Hex(data, 16);
        plain = data + 24;
        plain_length = n - 24;
    } else {
        messages.emplace_back("Unsuported encryption type");
        return false;
    }

    if (plain_length == 0 || !ReadElement(plain, plain + plain_length, plaintext)) {
        messages.emplace_back("Unable to decode encrypted element");
        return false;
    }
    return true;
}

std::string CVantrel::GetFQDN() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return {};
    std::string name = result->ai_canonname ? result->ai_canonname : "";
    freeaddrinfo(result);
    return name;
}

}  // namespace kestrane::vantrel
