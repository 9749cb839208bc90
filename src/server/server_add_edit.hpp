// The pages on which an administrator adds one recorder and edits one: the add and edit forms
// with the recorder's picture and additional data, the checks that need more than the form
// (address or serial, the gateway's fields and address scheme, administrator credentials,
// failover groups, dynamic-DNS host names with the hosted service) and the save.
//
// Declared at start-up on the recorder pages; the hooks are safe from every request thread.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/http/request.hpp"
#include "framework/views/model_views.hpp"
#include "server/pictures.hpp"
#include "server/server_forms.hpp"

namespace kestrane::server {

inline constexpr const char* ADD_SERVER_PATH = "/addserver/";
inline constexpr const char* ADD_SERVER_ROUTE = "adds";
inline constexpr const char* EDIT_SERVER_ROUTE = "editserver";
inline const std::vector<std::string> SCHEMES = {"https://", "http://"};
inline const std::string DDNS_PROPERGATION_WARNING_MSG =
    "Dynamic DNS changes may take up to 24 hours to fully propagate.";
inline const std::string FAILOVER_ADDRESS_TAKEN_TEXT =
    "Server with this address has already been added to one of the failover groups.";
inline const std::string FAILOVER_GROUP_GONE_TEXT = "Selected failover group no longer available";
inline const std::string SPARE_NEEDS_GROUP_TEXT = "A spare server must have a failover group set";
inline const std::string NO_HOSTNAME_OR_ADDRESS_TEXT = "Server Hostname or Address not Provided.";
inline const std::string ADMIN_USERNAME_NEEDED_TEXT =
    "Please enter a username, or uncheck the checkbox to skip this section.";
// Shown when the scheme probe settled on plain HTTP for an address typed without a scheme.
inline const std::string CLEAR_TEXT_GATEWAY_WARNING =
    "The web service answers over plain HTTP only: the credentials sent to it travel "
    "unencrypted.";

inline constexpr int SERVER_IMAGE_FORMS_MAX = 1;
inline const std::string MANAGEMENT_FORM_TEXT =
    "ManagementForm data is missing or has been tampered with.";
inline const std::string TOO_MANY_FORMS_TEXT = "Please submit at most 1 form.";
inline const std::string NOT_AN_IMAGE_TEXT =
    "Upload a valid image. The file you uploaded was either not an image or a corrupted image.";
inline const std::string INVALID_CHOICE_TEXT =
    "Select a valid choice. That choice is not one of the available choices.";

// The recorder's picture beside the add and edit forms, as a set of one form named
// "serverimage_set-0-...": the file "image_file" (a picture), and for a stored picture its "id"
// and a "DELETE" switch. The management fields "serverimage_set-TOTAL_FORMS" and
// "-INITIAL_FORMS" must be whole numbers; at most SERVER_IMAGE_FORMS_MAX forms, and the initial
// form names the recorder's stored picture. Belongs to one request.
class ServerImageFormSet : public framework::views::CompanionForm {
  public:
    static constexpr const char* prefix = "serverimage_set";

    // `server` is the edited recorder, null on the add page.
    ServerImageFormSet(const Server* server, framework::db::Database& d);
    void bind(const framework::http::Request& r) override;
    // False for an unbound set.
    bool is_valid() const override;
    // A removal deletes the stored picture, an upload takes its place (or becomes the first);
    // otherwise nothing changes. Throws std::logic_error when the set is not valid.
    void save(const Server& s);
    void store(const void* server) override { save(*static_cast<const Server*>(server)); }
    std::string errors_text() const;
    // "management_form", "has_image", "stored_id", "errors" (the form's), "non_form_errors".
    nlohmann::json to_template() const override;

  private:
    framework::db::Database* db_;
    std::optional<ServerImage> stored_;
    std::optional<ServerImage> upload_;
    std::vector<std::string> errors_, non_form_errors_;
    bool remove_ = false;
    bool bound_ = false;
};

// The recorder's additional data as a set of one form, "serversupplemental-0-additionalData",
// with its management fields; no deletion. Belongs to one request.
class ServerSupplementalFormSet : public framework::views::CompanionForm {
  public:
    static constexpr const char* prefix = "serversupplemental";

    ServerSupplementalFormSet(const Server* server, framework::db::Database& d);
    void bind(const framework::http::Request& r) override;
    bool is_valid() const override;
    // Stores the posted text in the recorder's record (made when the text is not empty).
    // Throws std::logic_error when the set is not valid.
    void save(const Server& s);
    void store(const void* server) override { save(*static_cast<const Server*>(server)); }
    std::string errors_text() const;
    // "management_form", "additionalData", "non_form_errors".
    nlohmann::json to_template() const override;

  private:
    framework::db::Database* db_;
    std::optional<ServerSupplemental> stored_;
    std::string text_;
    std::vector<std::string> non_form_errors_;
    bool posted_ = false;
    bool bound_ = false;
};

// The address with the first scheme of SCHEMES at which "<scheme><address>/version.web" answers
// 200 within 1 s (certificates verified); an address with a scheme is returned as it is; when
// none answers, "https://" + the address (logged as an error).
std::string find_and_prepend_webservice_scheme(const std::string& address,
                                               const std::shared_ptr<spdlog::logger>& logger);

// The gateway fields' check of the add and edit pages; `stored` is the edited recorder. On
// success with "new" the address carries its scheme. Returns whether the form passed. Sets
// `plain_http` when the probe chose "http://".
bool validate_webservice(BaseServerForm& form, const Server* stored,
                         const std::shared_ptr<spdlog::logger>& logger, bool* plain_http = nullptr);
// True when checkAdministration, webservice_adminUsername and webservice_adminPassword are all
// given in the posted data.
bool validated_webservice_admin_credentials_for_post(const forms::Data& data);
// Puts INVALID_OPTION_TEXT on each empty administrator field unless all three are given.
void validate_check_administration(BaseServerForm& form, const forms::Data& data);

// The full host name for `name` (or, without one, from the MAC), registered with the hosted
// service for the address (else the form's) and MAC; a rule or service refusal goes on
// "newhostname". Returns the name (nothing on refusal or without the dynamic-DNS module).
std::optional<std::string> get_valid_server_hostname(BaseServerForm& form,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& mac,
                                                     const std::optional<std::string>& address);

// Logs the posted data of a form at debug level without its secrets ("Form kwargs (filtered):
// ..."), or "Form kwargs: ..." when nothing was posted.
void log_form_kwargs(const std::shared_ptr<spdlog::logger>& logger, const forms::Data* posted);

// Declares the recorder pages' generic add page ("addserver/", route ADD_SERVER_ROUTE) and edit
// page ("editserver/<slug>/", route EDIT_SERVER_ROUTE) with the forms above, the picture and
// additional data beside them, the checks in their order and what follows the save; superusers
// only.
void add_server_add_edit_pages(framework::views::PagesOf<Server>& pages);

}  // namespace kestrane::server
