// The three e-mails this system sends from the template store (instance event, batch, settings
// confirmation): the seeded rows' names, bodies and subjects, the variables each one renders
// with, and the template engine they render in (the installation's display format for times).
//
// Pure functions apart from seeding, which writes the template rows; safe from any thread.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/mailer/templates.hpp"
#include "framework/templates/engine.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

namespace templates = kestrane::framework::templates;
namespace mailer = kestrane::framework::mailer;

// One seeded template: its row values and the site-relative paths of its two bodies.
struct EmailTemplateSeed {
    std::int64_t id;
    std::string text_file;
    std::string html_file;
    std::string name;
    std::string description;
    std::string subject;
};
// Templates 1 to 3, in id order.
const std::vector<EmailTemplateSeed>& email_template_seeds();

// The e-mail filters, visible to every template of an engine that has them as builtins:
//   intcomma      a whole number with "," between thousands ("1,234");
//   display_time  a date-time in the engine's date-time format and time zone (the
//                 installation's display format).
templates::Library email_filters();
// An engine for e-mail templates with the e-mail filters.
std::unique_ptr<templates::Engine> make_email_engine(templates::EngineOptions options = {});

// A record an e-mail names, with the address of its page (empty when none is known).
struct NamedLink {
    std::int64_t id = 0;
    std::string name;
    std::string link;
};

// What an instance e-mail shows besides the row itself.
struct InstanceEmailPeers {
    std::optional<NamedLink> server;
    std::optional<NamedLink> camera;
    std::optional<std::string> recipient;  // the user's full name
    std::string url_back;                  // this web application's address
};

// Builds page addresses: (route name, slug) -> path ("serverdetail", "abc" -> "/server/abc/").
using PagePath = std::function<std::string(const std::string& route, const std::string& slug)>;

// The row's server, camera and recipient read from the database, the links of the server and
// camera pages made from the settings row's link back and `page_path` (no links without one). A
// row whose server or camera is gone shows none.
InstanceEmailPeers load_instance_email_peers(const EventEmail& row, const EmailServer& settings,
                                             const PagePath& page_path = {},
                                             db::Database& d = db::Database::get());

// Variables of template 1: "event", the row with its derived values (eventTypeName,
// loggedForClose), its times as UTC text, "server" and "camera" ({id, name, link} or null),
// "toUser" (the recipient's name or null), "key_change_list" ([{aspect, old, new}] sorted by
// aspect) and "url_back".
templates::Value instance_email_context(const EventEmail& row, const InstanceEmailPeers& peers);

// Variables of template 2: "batch", a frozen count tree, and "display_timestamp". The tree is
// {totalCount, openCount, closedCount, batchStartTime, batchEndTime, children} where children
// are the event types, theirs the servers and theirs the cameras, each {name, link, totalCount,
// openCount, closedCount, children}.
templates::Value batch_email_context(templates::Value batch, std::string display_timestamp,
                                     std::string url_back = "");

// Variables of template 3: the link back ("urlBackToServer"), "display_timestamp" (ISO 8601
// text of the time) and the product "version".
templates::Value confirmation_email_context(const EmailServer& settings, db::DateTime now,
                                            std::string version);

// Seeding. create_default_email_server makes row 1 when there is none (host "Email Host", no
// user name or password, the default sender address, TLS on) and leaves an existing row 1 as it
// is. populate_email_template reads both body files (relative to `site_root`) whole and then
// stores the row with that id, creating it (linked to itself) when absent; a file that cannot be
// read throws std::runtime_error naming it and nothing is written for that template.
// set_sequences moves the settings table's id sequence past its rows on PostgreSQL.
void create_default_email_server(db::Database& d = db::Database::get());
void populate_email_template(const std::filesystem::path& site_root, std::int64_t id,
                             const std::string& text_file, const std::string& html_file,
                             const std::string& name, const std::string& description,
                             const std::string& subject, db::Database& d = db::Database::get());
void populate_email_templates(const std::filesystem::path& site_root,
                              db::Database& d = db::Database::get());
void set_sequences(db::Database& d = db::Database::get());
// The three in order, bodies from the site folder.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

// The sender address of the default row: "_KN_EMAIL_FROM_ADDRESS", else "kestrane@localhost".
std::string default_from_address();

}  // namespace kestrane::zqemail
