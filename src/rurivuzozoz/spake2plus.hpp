// SPAKE2+ over edwards25519 (the augmented PAKE of RFC 9383, suite
// edwards25519 / SHA-256 / HKDF-SHA256 / HMAC-SHA256), built on libsodium's group operations.
//
// A password is first stretched elsewhere (the credential vault uses Argon2i) into a 64-byte
// key. Its first half gives the scalar w0, its second half w1, each reduced modulo the group
// order. The party that knows the password (the prover) keeps w0 and w1; the party that stores
// credentials (the verifier) keeps only the registration record w0 || L with L = w1·P, which is
// the 64-byte "verifier" that the vault stores.
//
// Byte strings are carried in std::string. Scalars and points use libsodium's encodings
// (32 bytes, little-endian scalars, compressed Edwards points). All functions are safe to call
// from several threads; Prover and Verifier objects are single-use and not shared.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::rurivuzozoz {

inline constexpr std::size_t kKeySize = 64;       // stretched password key
inline constexpr std::size_t kVerifierSize = 64;  // w0 || L
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kConfirmSize = 32;  // HMAC-SHA256 output

// A protocol failure: a malformed or invalid share, a key confirmation that does not match, or
// a key of the wrong size.
class Spake2PlusError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The prover's two secrets derived from a 64-byte key.
struct ProverSecrets {
    std::string w0;  // 32-byte scalar
    std::string w1;  // 32-byte scalar
};

// Derives (w0, w1) from the 64-byte stretched key. Throws Spake2PlusError when the key is not
// 64 bytes or a half reduces to zero.
ProverSecrets derive_prover_secrets(std::string_view key);

// The 64-byte registration record (verifier) w0 || w1·P for a 64-byte key. Deterministic: the
// same key always gives the same record. Throws Spake2PlusError like derive_prover_secrets.
std::string generate_verifier(std::string_view key);

// Lower-case hexadecimal SHA-256 of the verifier bytes followed by the salt bytes: the hash by
// which a stored credential is compared with a recorder's credential record.
std::string verifier_hash(std::string_view verifier, std::string_view salt);

// The identities and context bound into the transcript; both sides must use the same values.
struct SessionContext {
    std::string context;
    std::string prover_id;
    std::string verifier_id;
};

// The outcome of the verifier's step: its share and its key confirmation.
struct VerifierReply {
    std::string share;    // Y, 32 bytes
    std::string confirm;  // HMAC(K_confirmV, X), 32 bytes
};

// The password-holding side. Usage: share() -> send X; finish(Y, confirmV) -> checks the
// verifier's confirmation and returns confirmP to send back; shared_key() afterwards.
class Prover {
  public:
    Prover(std::string_view key, SessionContext session);
    Prover(const Prover&) = delete;
    Prover& operator=(const Prover&) = delete;
    ~Prover();

    // X = x·P + w0·M, the same value on every call.
    const std::string& share() const { return share_; }

    // Checks the verifier's reply. Returns the prover's confirmation confirmP on success; throws
    // Spake2PlusError when Y is invalid or confirmV does not match (wrong password on one side).
    std::string finish(std::string_view verifier_share, std::string_view verifier_confirm);

    // The agreed 32-byte key; empty until finish succeeded.
    const std::string& shared_key() const { return shared_key_; }

  private:
    ProverSecrets secrets_;
    SessionContext session_;
    std::array<unsigned char, kScalarSize> x_{};
    std::string share_;
    std::string shared_key_;
};

// The record-holding side. Usage: respond(X) -> send Y and confirmV; confirm(confirmP).
class Verifier {
  public:
    Verifier(std::string_view record, SessionContext session);
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    ~Verifier();

    // Answers the prover's share. Throws Spake2PlusError when X is not a valid group element.
    VerifierReply respond(std::string_view prover_share);

    // True when the prover's confirmation matches; only then shared_key() becomes available.
    bool confirm(std::string_view prover_confirm);

    const std::string& shared_key() const { return shared_key_; }

  private:
    std::string w0_;
    std::string L_;
    SessionContext session_;
    std::string expected_confirm_p_;
    std::string pending_key_;
    std::string shared_key_;
};

}  // namespace kestrane::rurivuzozoz
