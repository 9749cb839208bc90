// CVantrel validates one GSS-API initial context token carrying a Kerberos V5 AP-REQ
// (RFC 2743 framing, RFC 4121 mechanism, RFC 4120 messages) offline: it opens the service
// ticket with the service's long-term key (key table or password), opens the authenticator
// with the session key from the ticket, checks server name, client name and times, and yields
// the client principal. It produces no reply token.
//
// Every refusal appends exactly one diagnostic text to Messages(); successful validations leave
// the two "Encryption type: ..." lines of the ticket and the authenticator.
//
// Thread safety: one object is used by one thread at a time. Distinct objects share only the
// read-only key table file and the replay cache, which locks itself.
#pragma once

#include "der.hpp"
#include "keys.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane::vantrel {

inline constexpr int32_t MAX_CLOCK_SKEW = 300;

// Authenticators accepted recently, so that a captured token cannot be presented again while
// its time stamp is still within the allowed skew. Safe for use from many threads.
class ReplayCache {
  public:
    ReplayCache() = default;
    ReplayCache(const ReplayCache&) = delete;
    ReplayCache& operator=(const ReplayCache&) = delete;

    // The cache shared by every validator of the process.
    static ReplayCache& Process();

    // Records `key` until `expires` (seconds since the epoch). Returns false, recording nothing,
    // when `key` is already recorded and not yet expired. Entries expired at `now` are dropped.
    bool Insert(const std::string& key, int64_t expires, int64_t now);
    size_t Size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int64_t> entries_;
};

struct ValidatorOptions {
    // Key table consulted before the password.
    std::string keytab_path = kDefaultKeytabPath;
    // Accepted authenticators are recorded here; nullptr turns replay detection off.
    ReplayCache* replay_cache = &ReplayCache::Process();
    // Current UTC time in whole seconds; empty means the system clock.
    std::function<int64_t()> clock;
};

// Opens one Kerberos cipher text in place: `data` holds the `n` bytes of an EncryptedData's
// cipher for encryption type `etype` (17, 18 or 23), `key` the key and `usage` the key usage
// number. Appends the "Encryption type: ..." line and, on refusal, one reason to `messages`.
// On success `plaintext` views the first element of the decrypted plaintext and `tag` (when
// given) receives the cipher's integrity tag in hexadecimal.
bool DecryptCipher(int32_t etype, const std::string& key, int32_t usage, uint8_t* data, uint32_t n,
                   SElement& plaintext, std::vector<std::string>& messages,
                   std::string* tag = nullptr);

class CVantrel {
  public:
    CVantrel(std::string service_name, std::string bind_user, std::string password, int32_t skew,
             ValidatorOptions options = {});
    ~CVantrel();
    CVantrel(const CVantrel&) = delete;
    CVantrel& operator=(const CVantrel&) = delete;

    // Validates one token. Returns true only when every step passed. The caller's bytes are
    // never changed (decryption works on a private copy). Nothing is reset between calls: an
    // object is meant for one token.
    bool Parse(const uint8_t* token, uint32_t size);

    // The client principal: name components joined with "/", "@", the client's realm.
    std::string ClientName() const;
    std::vector<std::string> Messages() const { return m_messages; }
    void Message(std::string text) { m_messages.push_back(std::move(text)); }

    // The host's fully qualified name, or empty text when it cannot be found.
    static std::string GetFQDN();

    // Steps of Parse, exposed for tests; each appends its own message on refusal.
    bool ParseMessage(const SElement& ap_req);
    bool ParseTicket(const SElement& ticket);
    bool ParseEncTicket(const SElement& enc_ticket);
    bool ParseAuthenticator(const SElement& authenticator);
    bool ParseEncryptedData(const SElement& encrypted, SElement& plaintext);
    bool ValidateFields(const SElement& sequence, std::span<SField> table);
    bool ParsePrincipalName(const SElement& name, std::string& out);
    bool ParseEncryptionKey(const SElement& key);

    const std::string& realm() const { return m_realm; }
    const std::string& client_realm() const { return m_client_realm; }
    int32_t session_key_type() const { return m_session_key_type; }

  private:
    int64_t Now() const;

    std::string m_realm;         // the Ticket's realm field
    std::string m_service_name;  // server name components joined with "/"
    std::string m_bind_user;     // service account, for the password salt
    std::string m_client_name;   // client name components joined with "/"
    std::string m_client_realm;  // crealm of the encrypted ticket part
    std::string m_password;
    std::vector<std::string> m_messages;
    std::string m_session_key;  // service key, then the session key from the ticket
    int32_t m_session_key_type = 0;
    int32_t m_skew;
    ValidatorOptions m_options;
    std::string m_authenticator_tag;  // integrity tag of the authenticator, for the replay key
};

}  // namespace kestrane::vantrel
