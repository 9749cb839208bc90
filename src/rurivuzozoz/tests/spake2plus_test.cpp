// A full SPAKE2+ exchange against a registration record: the right key agrees on one shared
// key on both sides, a wrong key is caught by key confirmation, and malformed shares are
// refused before any secret is used.
#include "rurivuzozoz/spake2plus.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace rz = kestrane::rurivuzozoz;

namespace {

std::string key_of(char fill) {
    return std::string(rz::kKeySize, fill);
}

rz::SessionContext session() {
    return {"kestrane test", "alice", "recorder-7"};
}

TEST(Spake2Plus, RightKeyAgreesOnOneSharedKey) {
    std::string key = key_of('\x5a');
    std::string record = rz::generate_verifier(key);
    ASSERT_EQ(record.size(), rz::kVerifierSize);

    rz::Prover prover(key, session());
    rz::Verifier verifier(record, session());
    rz::VerifierReply reply = verifier.respond(prover.share());
    std::string confirm_p = prover.finish(reply.share, reply.confirm);
    EXPECT_TRUE(verifier.confirm(confirm_p));
    ASSERT_EQ(prover.shared_key().size(), 32u);
    EXPECT_EQ(prover.shared_key(), verifier.shared_key());

    // A second run gives a fresh key: the exchange is not a fixed function of the record.
    rz::Prover prover2(key, session());
    rz::Verifier verifier2(record, session());
    rz::VerifierReply reply2 = verifier2.respond(prover2.share());
    EXPECT_TRUE(verifier2.confirm(prover2.finish(reply2.share, reply2.confirm)));
    EXPECT_NE(prover2.shared_key(), prover.shared_key());
}

TEST(Spake2Plus, WrongKeyFailsOnBothSides) {
    std::string record = rz::generate_verifier(key_of('\x5a'));
    std::string wrong = key_of('\x5a');
    wrong[63] = '\x5b';  // differs in w1 only: the record's L no longer matches

    for (const std::string& bad : {wrong, key_of('\x01')}) {
        rz::Prover prover(bad, session());
        rz::Verifier verifier(record, session());
        rz::VerifierReply reply = verifier.respond(prover.share());
        EXPECT_THROW(prover.finish(reply.share, reply.confirm), rz::Spake2PlusError);
        EXPECT_TRUE(prover.shared_key().empty());
        // A prover that skips its own check still cannot produce the verifier's expectation.
        EXPECT_FALSE(verifier.confirm(std::string(32, '\0')));
        EXPECT_TRUE(verifier.shared_key().empty());
    }
}

TEST(Spake2Plus, DifferentContextOrIdentityFails) {
    std::string key = key_of('\x33');
    std::string record = rz::generate_verifier(key);
    rz::Prover prover(key, {"kestrane test", "mallory", "recorder-7"});
    rz::Verifier verifier(record, session());
    rz::VerifierReply reply = verifier.respond(prover.share());
    EXPECT_THROW(prover.finish(reply.share, reply.confirm), rz::Spake2PlusError);
}

TEST(Spake2Plus, RecordIsDeterministicAndHidesW1) {
    std::string key = key_of('\x42');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    std::string record = rz::generate_verifier(key);
    EXPECT_EQ(record, rz::generate_verifier(key));
    rz::ProverSecrets s = rz::derive_prover_secrets(key);
    EXPECT_EQ(record.substr(0, 32), s.w0);
    EXPECT_EQ(record.find(s.w1), std::string::npos);
    unsigned char l[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(
                  l, reinterpret_cast<const unsigned char*>(s.w1.data())),
              0);
    EXPECT_EQ(record.substr(32), std::string(reinterpret_cast<char*>(l), 32));
}

TEST(Spake2Plus, MalformedInputsAreRefused) {
    std::string key = key_of('\x42');
    std::string record = rz::generate_verifier(key);
    EXPECT_THROW(rz::generate_verifier(std::string(63, 'a')), rz::Spake2PlusError);
    EXPECT_THROW(rz::Verifier(record.substr(0, 63), session()), rz::Spake2PlusError);

    // The identity, a small-order point and a short share are no valid shares.
    std::string identity(32, '\0');
    identity[0] = 1;
    std::string small_order(32, '\0');  // y = -1: the point of order 2
    small_order[0] = '\xec';
    for (int i = 1; i < 31; ++i) small_order[i] = '\xff';
    small_order[31] = '\x7f';
    for (const std::string& share : {identity, small_order, std::string(31, 'x')}) {
        rz::Verifier verifier(record, session());
        EXPECT_THROW(verifier.respond(share), rz::Spake2PlusError);
        rz::Prover prover(key, session());
        EXPECT_THROW(prover.finish(share, std::string(32, '\0')), rz::Spake2PlusError);
    }
}

TEST(Spake2Plus, VerifierHashIsSha256OfVerifierThenSalt) {
    // SHA-256("abc") from FIPS 180-2, split between verifier and salt.
    EXPECT_EQ(rz::verifier_hash("ab", "c"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(rz::verifier_hash("ab", "c"), rz::verifier_hash("c", "ab"));
}

}  // namespace
