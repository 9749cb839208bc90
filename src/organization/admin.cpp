/*
 * Creates and changes the user with id 1, the default administrator, and registers the installer
 * commands that do this from the console. The writing goes through create_default_user, which adds
 * the row when it is missing and then sets one field. create_admin calls it twice inside a
 * transaction; the two change functions call it once, after their own checks. The commands find a
 * database first, making it the process default when there is none, and report refused input with
 * a message and the result 1.
 */
#include "organization/admin.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <iostream>
#include <ostream>

#include "framework/db/helpers.hpp"
#include "installer/commands.hpp"
#include "organization/passwords.hpp"
#include "organization/services.hpp"
#include "organization/setup.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kestrane::organization {

using db::Value;

// Creation and the change of the field are separate saves, so a caller that needs both or neither
// opens a transaction, as create_admin does. On an empty database the field "password" leaves the
// name "root", and the field "username" sets no password.
EnterpriseUser create_default_user(const std::string& value, const std::string& field,
                                   db::Database& d) {
    // Checked before the database is touched, so a wrong field name cannot leave a new user
    // behind.
    if (field != "username" && field != "password")
        throw std::invalid_argument("unknown field " + field);
    auto user = db::objects<EnterpriseUser>(d).filter("id", Value(std::int64_t{1})).first();
    if (!user) {
        // The new user refers to the root group, so the seed data has to be there before the
        // insert.
        run_initial_data(nullptr, d);
        EnterpriseUser u;
        u.id = 1;
        u.username = "root";
        u.email = "root@localhost.localdomain";
        u.is_superuser = true;
        u.is_staff = true;
        u.first_name = "root";
        u.last_name = "user";
        u.group_id = ROOT_GROUP_ID;
        // The id is chosen here rather than by the database, so the save is told to insert and not
        // to look for a row to update.
        db::save(u, {.force_insert = true}, d);
        // An explicit id does not advance a database sequence; without this the next user could be
        // given id 1 again.
        db::SetSequence(EnterpriseUser::meta(), d);
        user = u;
    }
    if (field == "username") {
        user->username = value;
        db::save(*user, {}, d);
    } else {
        set_password(*user, value);
        db::save(*user, {}, d);
        // The console sets it with no signed-in user; the row names nobody and never the text.
        log_password_change(*user, "Password set from the installer console", std::nullopt);
    }
    return *user;
}

int change_default_admin_username(const std::string& username, db::Database& d) {
    // Both limits are allowed: "admin" with 5 passes, while "root" with 4 returns 1 before any row
    // is read or created.
    if (username.size() < 5 || username.size() > 30) return 1;
    create_default_user(username, "username", d);
    return 0;
}

int change_default_admin_password(const std::string& password,
                                  framework::http::SessionStore* sessions, db::Database& d) {
    try {
        CharacterGroupValidator{}.validate(password);
        // The validators get an unsaved user, so the check works before the row with id 1 exists.
        // A refusal therefore creates nothing.
        EnterpriseUser probe;
        probe.username = "admin";
        validate_password(password, probe, PasswordPolicy{}, d);
    } catch (const PasswordValidationError&) {
        return 1;
    }
    EnterpriseUser user;
    try {
        user = create_default_user(password, "password", d);
    } catch (const soci::soci_error& e) {
        // Only a broken constraint counts as refused input. Other database errors, such as a lost
        // connection, go on to the caller.
        if (e.get_error_category() == soci::soci_error::constraint_violation) return 1;
        throw;
    }
    // Whoever was signed in with the former password signs in again.
    if (sessions) remove_all_sessions_for_user(user, *sessions);
    return 0;
}

namespace {
// Draws 20 characters at a time and starts over until the character group validator accepts the
// result.
std::string generate_password() {
    // Letters, digits and punctuation without look-alikes or shell-quoting troubles.
    static const std::string chars =
        "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789-_.!+=";
    for (;;) {
        unsigned char buf[20];
        // RAND_bytes returns 1 only on success; on failure the buffer must not be turned into a
        // password.
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
        std::string p;
        // There are 63 characters to choose from, so the byte 65 gives index 2, the letter C.
        for (unsigned char b : buf) p += chars[b % chars.size()];
        // A random draw may lack a character group the validator asks for; the exception is then
        // dropped and the loop draws 20 new bytes.
        try {
            CharacterGroupValidator{}.validate(p);
            return p;
        } catch (const PasswordValidationError&) {
        }
    }
}
}  // namespace

CreatedAdmin create_admin(const std::string& username, std::optional<std::string> password,
                          db::Database& d) {
    if (username.empty() || username.size() > 255)
        throw std::invalid_argument("the administrator's name must have 1 to 255 characters");
    CreatedAdmin out;
    if (!password) {
        out.generated_password = generate_password();
        password = out.generated_password;
    } else {
        // A given password meets the same policy as one set on the password page.
        EnterpriseUser probe;
        // The password is checked against the name the administrator is about to get, not the one
        // stored now.
        probe.username = username;
        validate_password(*password, probe, PasswordPolicy{});
    }
    // Name, password and the flag below take effect together: an exception before commit() rolls
    // all of them back, so no half-made administrator remains.
    db::Atomic a(d);
    create_default_user(username, "username", d);
    // This second call reads the row again, so the returned user carries the name just saved as
    // well as the password.
    out.user = create_default_user(*password, "password", d);
    // Set both ways: a given password also clears a flag left from an earlier generated one.
    out.user.force_password_change = out.generated_password.has_value();
    db::save(out.user, {.update_fields = {"force_password_change"}}, d);
    a.commit();
    return out;
}

void register_installer_commands(std::function<std::shared_ptr<db::Database>()> open_database) {
    // Registration happens once per process. A later call adds nothing, not even the two change
    // commands when only that call brings `open_database`, so the first call decides.
    if (installer::has_command("create_admin")) return;
    installer::register_command(
        "create_admin",
        [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            std::ostream& out = *u.out;
            // The first source that applies wins: a default database already set, then
            // `open_database`, then KN_ORG_DATABASE, then the SQLite file of the site.
            if (open_database && !db::Database::default_database())
                db::Database::set_default(open_database());
            // Until the configuration file names the data layer's database, the command opens
            // KN_ORG_DATABASE, or the site's SQLite database.
            if (!db::Database::default_database()) {
                const char* conn = std::getenv("KN_ORG_DATABASE");
                std::string where =
                    conn && *conn
                        ? std::string(conn)
                        : "sqlite3://db=" + (settings::site_root() / "kestrane.sqlite3").string();
                open_organization_database(where, nullptr);
            }
            // A row whose password is still empty does not count as an administrator; the command
            // goes on and gives it a name and a password.
            if (auto existing =
                    db::objects<EnterpriseUser>().filter("id", Value(std::int64_t{1})).first();
                existing && !existing->password.empty()) {
                out << "Administrator '" << existing->username << "' exists already\n";
                return std::nullopt;
            }
            const char* name = std::getenv("_KN_ADMIN_USER");
            const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
            std::optional<std::string> password;
            // An empty variable counts as unset, so a password is generated instead of the empty
            // one being checked.
            if (pass && *pass) password = pass;
            CreatedAdmin created;
            // Only a refused password becomes the result 1. Other exceptions, such as the one for
            // a name over 255 characters, leave the command.
            try {
                created = create_admin(name && *name ? name : "admin", password);
            } catch (const PasswordValidationError& e) {
                out << "The password of _KN_ADMIN_PASSWORD is refused: " << e.what() << "\n";
                return 1;
            }
            out << "Created administrator '" << created.user.username << "'\n";
            if (created.generated_password)
                out << "Password (shown once, change it at the first login): "
                    << *created.generated_password << "\n";
            return std::nullopt;
        },
        {.needs_environment = static_cast<bool>(open_database)});
    if (!open_database) return;
    // Captured by value, because the commands run after this function has returned. The database
    // is opened only when a command needs it.
    auto use_database = [open_database] {
        if (!db::Database::default_database()) db::Database::set_default(open_database());
        return db::Database::default_database();
    };
    installer::register_command(
        "change_default_username",
        [use_database](installer::InstallerUtils& u) -> std::optional<int> {
            auto d = use_database();
            int rc = change_default_admin_username(u.parameter, *d);
            if (rc != 0)
                utils::info(utils::LOGGER_FACTORY().get_logger("installer", "INFO", true, true),
                            "Could not validate the username. Make sure the username's length is "
                            "between 5 and 30 characters!");
            return rc;
        });
    installer::register_command(
        "change_default_password",
        [use_database](installer::InstallerUtils& u) -> std::optional<int> {
            // A password on the command line is seen by every user of the machine; the packages
            // may pipe it in instead (no parameter, or "-"). The dispatcher's "1" for a missing
            // parameter is no request to read: a given "1" is a password, and refused.
            std::string password = u.parameter;
            if (u.arguments.size() < 2 || password == "-") {
                password.clear();
                std::getline(std::cin, password);
                // getline removes the line feed only, so input ending in CR LF would otherwise
                // store a password with a trailing carriage return.
                if (!password.empty() && password.back() == '\r') password.pop_back();
            }
            auto d = use_database();
            const auto& c = d->config();
            // Uses the same database as the user row, so the sessions ended are those stored
            // beside it.
            auto sessions = std::make_shared<framework::http::SqlSessionStore>(
                framework::http::per_thread_sessions(c.backend + "://" + c.connection_string));
            // On a fresh installation the session table may not exist yet, and removing the
            // sessions needs it.
            sessions->create_table();
            int rc = change_default_admin_password(password, sessions.get(), *d);
            if (rc != 0)
                utils::info(utils::LOGGER_FACTORY().get_logger("installer", "INFO", true, true),
                            "Could not validate the password. Make sure the password provided "
                            "matches all the requirements!");
            return rc;
        });
}

}  // namespace kestrane::organization
