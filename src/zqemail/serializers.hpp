// The REST form of the SMTP settings row: what GET shows, and what PUT and PATCH may write
// (the password only as a write-only clear text, stored through the vault; "anonymous" clears
// the login).
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "framework/db/connection.hpp"
#include "framework/rest/serializers.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

namespace rest = kestrane::framework::rest;

// The accepted values of one PUT or PATCH body; absent members are nothing.
struct EmailServerUpdate {
    std::optional<std::string> host;
    std::optional<std::string> userName;
    std::optional<std::string> new_password;
    std::optional<std::string> fromAddress;
    std::optional<bool> requiresTLS;
    std::optional<std::string> urlBackToServer;
    std::optional<bool> anonymous;
};

class EmailServerUpdateSerializer {
  public:
    static constexpr const char* NAME = "EmailServerUpdateSerializer";

    // {"host", "userName", "fromAddress", "requiresTLS" (true or false), "urlBackToServer"}; no
    // form of the password.
    static rest::json to_json(const EmailServer& row);

    // Checks a request body with the row's field descriptions. `partial` (PATCH) requires
    // nothing; PUT requires "host", "fromAddress" and "requiresTLS". Throws
    // rest::ValidationError with the texts per refused field; the texts never quote the given
    // password.
    static EmailServerUpdate validate(const rest::json& body, bool partial, db::Database& d);

    // The update rule: every given field but "anonymous" is written, "new_password" only when
    // non-empty (through the vault); then "anonymous" true empties user name and password.
    // Throws EmailKeyError when a password is to be stored without a configured key, leaving
    // the row as it was.
    static void apply(const EmailServerUpdate& update, EmailServer& row);

    // The OpenAPI schema (for_write: the request body form).
    static rest::json schema(bool for_write);
};

}  // namespace kestrane::zqemail
