// The forms that add and edit recorders: the form base with the web-service selection and the
// discovery client, the add form (with its bulk-edit mode) and the edit form.
//
// A form belongs to one request (one thread); it reads and writes the database it was built
// with. The discovery client opens its own socket per run.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "failover/models.hpp"
#include "framework/forms/forms.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

namespace forms = kestrane::framework::forms;

inline constexpr const char* DISCOVERY_PROBE_RECORDERS = "nvq:NetworkVideoRecorder";
inline constexpr const char* DISCOVERY_PROBE_WEBSERVICES = "nvq:WebService";

inline const std::string FIELD_REQUIRED_TEXT = "This field is required";
inline const std::string REQUIRED_UNLESS_OAUTH_TEXT = "This field is required unless using OAuth.";
inline const std::string DUPLICATE_ADDRESS_TEXT =
    "server with this address, port, and username already exists";
inline const std::string DUPLICATE_SERIAL_TEXT = "Server with this serial and group already exists";
inline const std::string INVALID_OPTION_TEXT = "Invalid option, please try again or cancel.";

// Asks the discovery service which recorders or gateways it found and this system does not know
// yet. The request goes to the listener registered under the discovery service's site name,
// through the listener channel of importer_channel() (its address look-up, secret and wait).
class DiscoverService {
  public:
    DiscoverService(std::string probe_type, std::shared_ptr<spdlog::logger> logger = nullptr);
    // The found items (objects with at least "address" and "name"; recorders also "mac") whose
    // "address" is no live recorder's (DISCOVERY_PROBE_RECORDERS) or live gateway's
    // (DISCOVERY_PROBE_WEBSERVICES) stored address. An empty list for any other probe type, for
    // no registered listener, no answer in time or a reply that is no list. Never throws for the
    // service; database errors propagate.
    nlohmann::json run(db::Database& d = db::Database::get());
    const nlohmann::json& items() const { return items_; }
    const nlohmann::json& filtered_items() const { return filtered_; }

  private:
    std::string probe_type_;
    std::shared_ptr<spdlog::logger> logger_;
    nlohmann::json items_ = nlohmann::json::array();
    nlohmann::json filtered_ = nlohmann::json::array();
};

// The network location of a gateway address: what lies between "scheme://" and the first "/"
// (the whole text without a scheme, up to its first "/").
std::string address_netloc(const std::string& address);

// The gateway for a recorder's web-service choice: the address is normalised
// (webservice::get_valid_url) and the first gateway by id, removed ones included, with that user
// name whose stored address has the same network location, compared without regard to case, is
// reused (a removed one is restored with status Locating); else a new one with status Locating.
// The password is stored enciphered; without `add_admin_credentials` the administrator name and
// password are cleared, with it the name is stored and a non-empty password replaces the stored
// one. Saved when `commit`. Throws webservice::WebserviceKeyError without the gateway keys.
webservice::Webservice get_or_create_webservice(
    const std::string& address, const std::string& username, const std::string& password,
    bool add_admin_credentials, const std::string& admin_username,
    const std::string& admin_password, bool commit, db::Database& d = db::Database::get());

// What set_webservice decided: the gateway to bind (none for none), and the administrator
// password and user name of the form.
struct WebserviceChoice {
    std::optional<webservice::Webservice> webservice;
    std::string admin_password;
    std::string admin_username;
    bool clear = false;  // the recorder loses its gateway
};

// The fields and choices shared by every form that adds or edits recorders: the server record's
// fields the subclass picks, the web-service fields and the live-streaming and administration
// check boxes. Construction asks the discovery service once for gateways.
class BaseServerForm : public forms::Form {
  public:
    // `discovered_webservices`: the discovery answer to use instead of asking the service
    // (nothing: ask it).
    BaseServerForm(forms::Form base, organization::EnterpriseUser user, bool bulk_edit,
                   std::optional<nlohmann::json> discovered_webservices, db::Database& d);

    // Sets the web-service selection's choices: `base` with the discovery choice (its count) and,
    // when the user sees a gateway, "existing", sorted by label.
    void set_webservice_nondiscovery_choices(std::vector<forms::Choice> base);

    const organization::EnterpriseUser& user() const { return user_; }
    bool bulk_edit() const { return bulk_edit_; }
    db::Database& database() const { return *db_; }
    const nlohmann::json& discovered_webservices() const { return discovered_; }
    // A cleaned value as text ("" when absent or null).
    std::string text(const std::string& name) const;
    bool checked(const std::string& name) const;

  protected:
    organization::EnterpriseUser user_;
    bool bulk_edit_;
    db::Database* db_;
    nlohmann::json discovered_;
    bool any_visible_webservice_ = false;
};

// The form base of one recorder's add and edit: the web-service choice and the failover
// membership save.
class BaseSingleServerForm : public BaseServerForm {
  public:
    using BaseServerForm::BaseServerForm;

    // The gateway the cleaned selection gives `server` ("none" or `clear_web_info`: none;
    // "new", "discovery" and "server": get_or_create_webservice; "existing": the chosen one;
    // "nochange": unchanged).
    WebserviceChoice set_webservice(bool clear_web_info, bool commit, const Server& server);
    // Binds the gateway (if any) to the server and stores both administrator values on it when
    // both are non-empty.
    void save_webservice(Server& server, WebserviceChoice& choice);
    // Points the spare membership (else the protected one) at the server and stores it.
    void save_failover_servers(std::optional<failover::FailoverGroupServer> protected_member,
                               std::optional<failover::FailoverGroupSpare> spare_member,
                               const Server& server);
};

// The add form; in bulk-edit mode the form of the bulk edit of listed recorders.
class ServerCreateForm : public BaseSingleServerForm {
  public:
    ServerCreateForm(const organization::EnterpriseUser& user, bool bulk_edit = false,
                     std::optional<nlohmann::json> discovered_webservices = std::nullopt,
                     db::Database& d = db::Database::get());
    // Stores the recorder (a removed row with the same identity is reused), its host-name link,
    // failover membership and gateway. Call on a valid form. Throws ServerPasswordKeyError
    // without the server password key (the form's check refuses that first).
    Server save(bool commit = true);
};

// The edit form of a stored recorder.
class ServerUpdateForm : public BaseSingleServerForm {
  public:
    ServerUpdateForm(const organization::EnterpriseUser& user, Server instance,
                     std::optional<nlohmann::json> discovered_webservices = std::nullopt,
                     db::Database& d = db::Database::get());
    Server save(bool commit = true);
    const Server& instance() const { return instance_; }

  private:
    Server instance_;
};

// The root of the group tree (lowest left bound), where a spare goes.
std::int64_t root_group_id(db::Database& d = db::Database::get());

// The form of the bulk add pages: the user name, password and group applied to the recorders
// that lack them, and the web-service choice. It only lays out the page: the pages read the
// posted values themselves.
class BaseBulkServerCreateForm : public BaseServerForm {
  public:
    BaseBulkServerCreateForm(const organization::EnterpriseUser& user,
                             std::optional<nlohmann::json> discovered_webservices = std::nullopt,
                             db::Database& d = db::Database::get());
};

// The bulk add from a client server list file (the page adds the file input).
class ServerBulkCreateForm : public BaseBulkServerCreateForm {
  public:
    using BaseBulkServerCreateForm::BaseBulkServerCreateForm;
};

// The bulk add of discovered recorders: one choice per recorder in `discovered_recorders`
// (objects with "address", "mac" and "name"), value its address.
class ServerDiscoveryCreateForm : public BaseBulkServerCreateForm {
  public:
    ServerDiscoveryCreateForm(const organization::EnterpriseUser& user,
                              const nlohmann::json& discovered_recorders,
                              std::optional<nlohmann::json> discovered_webservices = std::nullopt,
                              db::Database& d = db::Database::get());
};

}  // namespace kestrane::server
