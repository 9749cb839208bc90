// Local passwords: Argon2id hashing in PHC text form, the password validators (policy,
// character groups, common passwords, similarity to the user), password history, expiry, and
// one-time password-change tokens.
//
// Free functions; safe to call from several threads.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "organization/models.hpp"

namespace kestrane::organization {

// A password refused by a validator. what() holds every message, one per line.
class PasswordValidationError : public std::runtime_error {
  public:
    explicit PasswordValidationError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    std::vector<std::string> messages_;
};

// "$argon2id$v=19$m=...,t=...,p=...$salt$hash" of the password with a fresh random salt.
std::string hash_password(const std::string& password);
// Whether the password matches Argon2id PHC text; false for any other or malformed text.
bool check_password(const std::string& password, const std::string& encoded);

struct PasswordPolicy {
    std::size_t min_length = 8;
    std::size_t max_length = 128;
    int expiration_days = 0;  // 0: passwords never expire
    int history_count = 5;    // former passwords that may not be used again (0: none kept)
};

// Blank, space at either end; below 20 characters it needs a capital, a small letter, a digit
// and a punctuation character.
struct CharacterGroupValidator {
    void validate(const std::string& password) const;
};

// Runs the policy (length, reuse of former passwords), the character groups, the list of common
// passwords and the similarity to the user's name and e-mail address, in this order. Throws
// PasswordValidationError with the first failing validator's messages.
void validate_password(const std::string& password, const EnterpriseUser& user,
                       const PasswordPolicy& policy, db::Database& d = db::Database::get());

// Stores the password's hash on the user (not saved); sets password_changed.
void set_password(EnterpriseUser& user, const std::string& password);

// Validates, stores and saves a new password, keeps the former one in the history (trimmed to
// the policy's count) and clears force_password_change.
void change_password(EnterpriseUser& user, const std::string& password,
                     const PasswordPolicy& policy, db::Database& d = db::Database::get());

// Enterprise users only: the policy's expiry is above 0 and at least that many whole days passed
// since the last change (since joining when never changed).
bool is_password_expired(const EnterpriseUser& user, const PasswordPolicy& policy,
                         db::DateTime now = db::now());

// Creates a one-time token for the user and returns it; only its SHA-256 is kept.
std::string create_password_change_token(const EnterpriseUser& user,
                                         std::chrono::seconds lifetime = std::chrono::hours(24),
                                         db::Database& d = db::Database::get());
// The user of an unused, unexpired token; nothing otherwise.
std::optional<EnterpriseUser> check_password_change_token(const std::string& token,
                                                          db::Database& d = db::Database::get());
// Changes the password of the token's user and spends the token. Throws
// PasswordValidationError for a bad password (the token stays usable) and std::invalid_argument
// "This password change link is invalid or has expired." for a bad token.
EnterpriseUser use_password_change_token(const std::string& token, const std::string& password,
                                         const PasswordPolicy& policy,
                                         db::Database& d = db::Database::get());

}  // namespace kestrane::organization
