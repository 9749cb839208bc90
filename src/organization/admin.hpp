// The first administrator: the default user (id 1) of a fresh installation and the installer
// command that creates it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "framework/http/session.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

// Takes the enterprise user with id 1, creating it when missing (superuser of the root group,
// first name "root", last name "user", a placeholder e-mail address; the organization's seed
// data first), sets the user name (field "username") or the password (field "password", stored
// hashed) and saves. Throws std::invalid_argument for another field name.
EnterpriseUser create_default_user(const std::string& value, const std::string& field,
                                   db::Database& d = db::Database::get());

struct CreatedAdmin {
    EnterpriseUser user;
    std::optional<std::string> generated_password;  // set when the password was made up
};

// Creates (or updates) the first administrator with this name and password. Without a password
// one is generated (20 random characters) and returned once. The administrator must change a
// generated password at the first login. A given password must pass the default password policy
// (PasswordValidationError with the policy's messages otherwise; nothing is created).
CreatedAdmin create_admin(const std::string& username, std::optional<std::string> password,
                          db::Database& d = db::Database::get());

// The installer's change of the default administrator's (user id 1) name: 1 without a change
// when it is shorter than 5 or longer than 30 characters, else 0.
int change_default_admin_username(const std::string& username,
                                  db::Database& d = db::Database::get());

// The installer's change of the default administrator's password: checked with the character
// groups and the password validators (against a user named admin), then stored hashed; every
// web session of the administrator in `sessions` (when given) ends. 1 without a change when a
// validator refuses it or the save breaks an integrity rule, else 0.
int change_default_admin_password(const std::string& password,
                                  framework::http::SessionStore* sessions,
                                  db::Database& d = db::Database::get());

// Adds the installer command "create_admin": name and password from _KN_ADMIN_USER and
// _KN_ADMIN_PASSWORD (name "admin" when unset); a generated password is printed once.
// Does nothing when an administrator with a password exists already.
// `open_database` gives the system database when the command runs (the configured one); without
// it the command opens KN_ORG_DATABASE, or the SQLite file kestrane.sqlite3 of the site folder,
// and brings its organization schema up to date.
// With `open_database` also "change_default_username" (name in the first parameter) and
// "change_default_password" (password in the first parameter, or read from standard input when
// the parameter is missing or "-"; it is never logged).
void register_installer_commands(std::function<std::shared_ptr<db::Database>()> open_database = {});

}  // namespace kestrane::organization
