// The bulk add of recorders: from the desktop client's server list file and from the recorders
// the discovery service found, with the gateway operations the bulk edit shares (a gateway from
// the posted web-service fields, and every recorder bound to the gateway on its own address).
//
// Runs on the caller's thread and database; rows are written in batches of 1000, each batch in
// one transaction, so that a few statements serve a thousand recorders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/forms/forms.hpp"
#include "framework/views/model_views.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

inline constexpr std::size_t BULK_ADD_BATCH = 1000;
inline const std::string WEBSERVICE_FIELDS_TEXT =
    "Update failed. Please specify all web service fields.";
inline const std::string ADMIN_CREDENTIALS_TEXT =
    "Please enter both administrator username and password.";
inline const std::string BULK_ADD_DONE_TEXT = "successfully added servers";

// A posted group or gateway the user may not use; nothing is stored.
class BulkAddChoiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Refuses (BulkAddChoiceError) a group that is not among the user's visible groups and a gateway
// the user does not see (nothing: no choice posted).
void check_bulk_add_choices(const organization::EnterpriseUser& user,
                            std::optional<std::int64_t> group,
                            std::optional<std::int64_t> webservice_id,
                            db::Database& d = db::Database::get());

// The gateway of the posted "new" or "discovery" choice (get_or_create_webservice, stored), or
// nothing after `error_handler` was called with the reason: missing address, user name or
// password, or "checkAdministration" with an administrator value missing.
std::optional<webservice::Webservice> create_webservice(
    const framework::forms::Data& post,
    const std::function<void(const std::string&)>& error_handler,
    db::Database& d = db::Database::get());

// Binds each of `servers` (stored rows) to the gateway on its own address. The administrator
// credentials are the posted ones when "checkAdministration" and both values are given; the
// flag with a value missing throws std::invalid_argument and binds nothing.
void save_webservices(const std::vector<Server>& servers, const framework::forms::Data& post,
                      db::Database& d = db::Database::get());

// The batch behind save_webservices: every gateway read once, keyed by address (the recorder's
// host-name domain, else its address, normalised; compared without regard to case) and user
// name; a missing one is created with status Locating, once per key. Each gateway takes the
// recorder's password and loses its removal time; non-empty administrator values replace the
// stored ones, empty ones keep them. `admin_password` is in its stored, enciphered form.
void bulk_add_websrvices_to_servers(const std::vector<Server>& servers,
                                    const std::string& admin_username,
                                    const std::string& admin_password,
                                    db::Database& d = db::Database::get());

// Stores the recorders read from a server list file, in file order. A live recorder with the
// same address, user name (as read), group and port is left as it is; the others take the
// posted user name and password (clear) where theirs is empty, `webservice_id` when given and
// their host-name link, replace a row (live or removed) of the same identity (its id, slug and
// history kept) or are inserted. Returns the inserted, then the replacing, then the untouched
// recorders.
std::vector<Server> save_file_servers(std::vector<Server> records, std::int64_t group,
                                      const std::string& username, const std::string& password,
                                      std::optional<std::int64_t> webservice_id,
                                      db::Database& d = db::Database::get());

// Stores one recorder per discovered address (status Locating, the default port, the posted
// credentials, `group`, `webservice_id` when given), each replacing the first row of the same
// identity, live or removed. Returns them in order.
std::vector<Server> save_discovered_servers(const std::vector<std::string>& addresses,
                                            std::int64_t group, const std::string& username,
                                            const std::string& password,
                                            std::optional<std::int64_t> webservice_id,
                                            db::Database& d = db::Database::get());

// Adds the pages "addbulkserver/" (the recorders of an uploaded client server list file) and
// "discoverservers/" (the recorders the discovery service found), superusers only, to the
// recorder pages.
void add_bulk_add_pages(framework::views::PagesOf<Server>& pages);

}  // namespace kestrane::server
