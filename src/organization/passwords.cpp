#include "organization/passwords.hpp"

#include <argon2.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

namespace kestrane::organization {

using db::Value;

namespace {

// Argon2id cost: 19 MiB, 2 passes, one lane.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

// Each hash or check takes one block of kMemoryKiB and gives it back. glibc raises its mmap
// threshold to the size of the first such block it unmaps, so from the second on the blocks come
// from the calling thread's malloc arena, and an arena keeps what it was given: every thread
// that ever checked a password would hold its 19 MiB for the life of the process. A fixed
// threshold (glibc's default value) keeps large blocks mapped and returned when freed.
void keep_large_blocks_mapped() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

std::string join_lines(const std::vector<std::string>& m) {
    std::string out;
    for (auto& s : m) out += (out.empty() ? "" : "\n") + s;
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("no random bytes available");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string sha256_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Passwords seen most often in leaked lists; refused whatever their length.
const std::set<std::string>& common_passwords() {
    static const std::set<std::string> s = {
        "123456",   "password", "12345678",   "qwerty",      "123456789", "12345",
        "1234",     "111111",   "1234567",    "dragon",      "123123",    "baseball",
        "abc123",   "football", "monkey",     "letmein",     "696969",    "shadow",
        "master",   "666666",   "qwertyuiop", "123321",      "mustang",   "1234567890",
        "michael",  "654321",   "superman",   "1qaz2wsx",    "7777777",   "121212",
        "000000",   "qazwsx",   "123qwe",     "killer",      "trustno1",  "jordan",
        "jennifer", "zxcvbnm",  "asdfgh",     "hunter",      "buster",    "soccer",
        "harley",   "batman",   "andrew",     "tigger",      "sunshine",  "iloveyou",
        "2000",     "charlie",  "robert",     "thomas",      "hockey",    "ranger",
        "daniel",   "starwars", "klaster",    "112233",      "george",    "computer",
        "michelle", "jessica",  "pepper",     "1111",        "zxcvbn",    "555555",
        "11111111", "131313",   "freedom",    "777777",      "pass",      "maggie",
        "159753",   "aaaaaa",   "ginger",     "princess",    "joshua",    "cheese",
        "amanda",   "summer",   "love",       "ashley",      "nicole",    "chelsea",
        "biteme",   "matthew",  "access",     "yankees",     "987654321", "dallas",
        "austin",   "thunder",  "taylor",     "matrix",      "admin",     "administrator",
        "welcome",  "welcome1", "password1",  "password123", "p@ssw0rd",  "passw0rd",
        "p@ssword", "changeme", "letmein1",   "qwerty123",   "admin123",  "root",
        "toor",     "secret"};
    return s;
}

}  // namespace

PasswordValidationError::PasswordValidationError(std::vector<std::string> messages)
    : std::runtime_error(join_lines(messages)), messages_(std::move(messages)) {}

std::string hash_password(const std::string& password) {
    keep_large_blocks_mapped();
    std::vector<unsigned char> salt(kSaltLen);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes available");
    std::size_t len =
        argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    int rc =
        argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(),
                              salt.data(), salt.size(), kHashLen, encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        throw std::runtime_error(std::string("password hashing failed: ") +
                                 argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

bool check_password(const std::string& password, const std::string& encoded) {
    if (encoded.rfind("$argon2id$", 0) != 0) return false;
    keep_large_blocks_mapped();
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

void CharacterGroupValidator::validate(const std::string& password) const {
    if (password.empty()) throw PasswordValidationError({"Password is required"});
    if (password.front() == ' ' || password.back() == ' ')
        throw PasswordValidationError({"Password cannot start or end with a space character"});
    if (password.size() >= 20) return;
    bool upper = false, low = false, digit = false, punct = false;
    for (unsigned char c : password) {
        upper |= std::isupper(c) != 0;
        low |= std::islower(c) != 0;
        digit |= std::isdigit(c) != 0;
        punct |= std::ispunct(c) != 0;
    }
    std::vector<std::string> missing;
    if (!upper) missing.push_back("Password must contain at least one uppercase letter");
    if (!low) missing.push_back("Password must contain at least one lowercase letter");
    if (!digit) missing.push_back("Password must contain at least one digit");
    if (!punct) missing.push_back("Password must contain at least one punctuation character");
    if (!missing.empty()) throw PasswordValidationError(missing);
}

void validate_password(const std::string& password, const EnterpriseUser& user,
                       const PasswordPolicy& policy, db::Database& d) {
    if (password.size() < policy.min_length)
        throw PasswordValidationError({"This password is too short. It must contain at least " +
                                       std::to_string(policy.min_length) + " characters."});
    if (password.size() > policy.max_length)
        throw PasswordValidationError({"This password is too long. It may contain at most " +
                                       std::to_string(policy.max_length) + " characters."});
    if (policy.history_count > 0 && user.id != 0) {
        bool reused = !user.password.empty() && check_password(password, user.password);
        if (!reused)
            for (auto& h : db::objects<PasswordHistory>(d)
                               .filter("user", Value(user.id))
                               .order_by({"-created", "-id"})
                               .slice(0, policy.history_count)
                               .all())
                if (check_password(password, h.password)) {
                    reused = true;
                    break;
                }
        if (reused)
            throw PasswordValidationError(
                {"This password was used recently. Please choose a different password."});
    }
    CharacterGroupValidator{}.validate(password);
    if (common_passwords().count(lower(password)))
        throw PasswordValidationError({"This password is too common."});
    std::string p = lower(password);
    for (const std::string* attr :
         {&user.username, &user.first_name, &user.last_name, &user.email}) {
        std::string a = lower(*attr);
        if (attr == &user.email) a = a.substr(0, a.find('@'));
        if (a.size() >= 3 && (p.find(a) != std::string::npos || a.find(p) != std::string::npos))
            throw PasswordValidationError({"The password is too similar to the user's details."});
    }
}

void set_password(EnterpriseUser& user, const std::string& password) {
    user.password = hash_password(password);
    user.password_changed = db::now();
}

void change_password(EnterpriseUser& user, const std::string& password,
                     const PasswordPolicy& policy, db::Database& d) {
    validate_password(password, user, policy, d);
    db::Atomic a(d);
    if (!user.password.empty() && policy.history_count > 0) {
        PasswordHistory h{.user_id = user.id, .password = user.password};
        db::save(h, {}, d);
        auto keep = db::objects<PasswordHistory>(d)
                        .filter("user", Value(user.id))
                        .order_by({"-created", "-id"})
                        .slice(0, policy.history_count)
                        .ids();
        std::vector<Value> ids(keep.begin(), keep.end());
        db::objects<PasswordHistory>(d)
            .filter("user", Value(user.id))
            .exclude(db::Q("id__in", ids))
            .remove(true);
    }
    set_password(user, password);
    user.force_password_change = false;
    db::save(user, {.update_fields = {"password", "password_changed", "force_password_change"}}, d);
    a.commit();
}

bool is_password_expired(const EnterpriseUser& user, const PasswordPolicy& policy,
                         db::DateTime now) {
    if (user.authType != AUTH_TYPES::Enterprise || policy.expiration_days <= 0) return false;
    db::DateTime since = user.password_changed.value_or(user.date_joined);
    auto days = std::chrono::duration_cast<std::chrono::hours>(now - since).count() / 24;
    return days >= policy.expiration_days;
}

std::string create_password_change_token(const EnterpriseUser& user, std::chrono::seconds lifetime,
                                         db::Database& d) {
    std::string token = random_hex(32);
    PasswordChangeToken t{
        .user_id = user.id,
        .token_hash = sha256_hex(token),
        .expires = db::now() + std::chrono::duration_cast<std::chrono::microseconds>(lifetime)};
    db::save(t, {}, d);
    return token;
}

namespace {
std::optional<PasswordChangeToken> live_token(const std::string& token, db::Database& d) {
    if (token.size() != 64) return std::nullopt;
    return db::objects<PasswordChangeToken>(d)
        .filter("token_hash", Value(sha256_hex(token)))
        .filter("used__isnull", Value(true))
        .filter("expires__gt", Value(db::now()))
        .first();
}
}  // namespace

std::optional<EnterpriseUser> check_password_change_token(const std::string& token,
                                                          db::Database& d) {
    auto t = live_token(token, d);
    if (!t) return std::nullopt;
    return db::nondeleted<EnterpriseUser>(d).filter("id", Value(t->user_id)).first();
}

EnterpriseUser use_password_change_token(const std::string& token, const std::string& password,
                                         const PasswordPolicy& policy, db::Database& d) {
    const char* invalid = "This password change link is invalid or has expired.";
    db::Atomic a(d);
    auto t = live_token(token, d);
    if (!t) throw std::invalid_argument(invalid);
    auto user = db::nondeleted<EnterpriseUser>(d).filter("id", Value(t->user_id)).first();
    if (!user) throw std::invalid_argument(invalid);
    change_password(*user, password, policy, d);
    // Spending the token with a guarded update keeps a token from being used twice at once.
    long long n = db::objects<PasswordChangeToken>(d)
                      .filter("id", Value(t->id))
                      .filter("used__isnull", Value(true))
                      .update({{"used", Value(db::now())}});
    if (n != 1) throw std::invalid_argument(invalid);
    a.commit();
    return *user;
}

}  // namespace kestrane::organization
