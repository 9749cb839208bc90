// The forms of three scheduled server action kinds, one recorder at a time and in bulk: version
// updates of the recorder software, pushes of a saved configuration back to the recorder, and
// saves of the recorder's current configuration (once or on a recurrence).
//
// A form belongs to one request and is not copyable; it reads the catalogue and the recorder's
// configurations when it is built and stores its rows in one transaction when asked.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/choices.hpp"
#include "server/configs.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_bases.hpp"
#include "versioning/models.hpp"

namespace kestrane::server {

inline constexpr const char* VERSION_FIELD_LABEL = "Version to schedule";
inline constexpr const char* CONNECTED_STATE_TEXT =
    "Server must be in a connected state to schedule a version update";
inline constexpr const char* NO_VERSION_TEXT = "Select a valid version to schedule.";
inline constexpr const char* CONFIG_FIELD_LABEL = "Configuration to apply";
inline constexpr const char* NO_CONFIG_TEXT = "Select a valid configuration to apply.";
inline constexpr const char* SERVER_NOT_DEFINED_TEXT = "Server is not defined.";
inline constexpr const char* MAX_CONFIGS_TEXT =
    "Maximum number of saved server configurations has been reached.";
inline constexpr const char* REMOVE_CONFIGS_TEXT = "Please remove saved configurations and retry.";
inline constexpr const char* NO_CURRENT_CONFIG_TEXT =
    "Save unsuccessful because current server configuration could not be determined";
inline constexpr const char* NO_CURRENT_FILE_TEXT =
    "Save unsuccessful because current server configuration file was not found in the file system";
inline constexpr const char* CONFIG_SAVE_SCHEDULED_TEXT =
    "Save of server configuration successfully scheduled.";
inline constexpr const char* VERSION_EDITED_TEXT = "Scheduled action successfully updated";
inline constexpr const char* CONFIG_EDITED_TEXT = "Server Configuration successfully updated.";

// ---- version updates ----

// The version form of one scheduled item (a recorder here): "version" (label
// VERSION_FIELD_LABEL, not required) over the item's candidate versions, "Recommended" for the
// recommended one, highest first. The chosen value must name a candidate (NO_VERSION_TEXT
// otherwise). Subclasses say which candidates an item has.
class ScheduledVersionUpdateBaseForm : public ScheduledServerItemForm {
  public:
    static constexpr const char* item_name = "server";
    static constexpr const char* remove_route = "unscheduleupdate";
    static constexpr std::int64_t update_type = schedule::UpdateTypes::ServerVersionUpdate;
    static constexpr std::int64_t product_type = versioning::ZQ_SERVER;

    ScheduledVersionUpdateBaseForm(const http::Request& request, Server server,
                                   const ServerScheduledUpdate* instance,
                                   std::optional<std::int64_t> serverVersion_id = std::nullopt);

    bool server_platform_found() const { return platform_found_; }
    bool versions_exist() const { return !candidates_.empty(); }
    const std::vector<scheduling::VersionChoice>& version_choices() const { return choices_; }

    bool is_valid();
    // The version id to store for the posted value: the recommended candidate for
    // "Recommended", else the posted id when it names a candidate; nothing otherwise.
    std::optional<std::int64_t> resolve_version(const std::string& value) const;
    // Saves (later of the form's time and now + 120 s; notes; the version) in one transaction.
    ServerScheduledUpdate save(db::DateTime now = db::now());
    json get_valid_json_response() override;
    void add_context(json& vars) const override;

  protected:
    // The item's candidates (and whether it has a platform with a valid name).
    void offer(std::vector<versioning::ProductVersion> candidates, bool platform_found);

  private:
    std::optional<ServerScheduledUpdate> row_;
    bool platform_found_ = false;
    std::vector<versioning::ProductVersion> candidates_;
    std::optional<versioning::ProductVersion> recommended_;
    std::vector<scheduling::VersionChoice> choices_;
};

// The recorder's version form: the live recorder server versions of its platform with a name
// and a download link, only those that support verifiers once it uses enhanced authentication.
class ScheduledVersionUpdateForm : public ScheduledVersionUpdateBaseForm {
  public:
    ScheduledVersionUpdateForm(const http::Request& request, Server server,
                               const ServerScheduledUpdate* instance = nullptr);
};

// The bulk version form: version names of the filtered recorders' platforms as values.
class ScheduledVersionUpdateBulkForm : public ScheduledServerBulkItemBaseForm {
  public:
    ScheduledVersionUpdateBulkForm(http::Request& request, BulkServers servers);
    bool is_valid();
    std::string success_message() const override;
    std::string all_failed_message() const override;
    std::string partial_message() const override;
    void add_context(json& vars) const override;

  protected:
    std::shared_ptr<void> child_for(const Server& server) override;
    schedule::ScheduledAction action_template() const override;
    void after_insert(const std::vector<std::shared_ptr<void>>& rows) override;

  private:
    bool platform_found_ = false;
    bool versions_exist_ = false;
    // Version per platform of the chosen value, read once when the run starts.
    std::map<std::int64_t, std::int64_t> by_platform_;
    bool looked_up_ = false;
};

// ---- configuration changes ----

// A recorder's saved configurations for a choice: (id, "<local date> - <name>"), newest first.
std::vector<std::pair<std::int64_t, std::string>> get_config_list(const Server& server);

class ScheduledConfigForm : public ScheduledServerItemForm {
  public:
    ScheduledConfigForm(const http::Request& request, Server server,
                        const ScheduledConfigChange* instance = nullptr);
    bool is_valid();
    // Saves (later of the form's time and now + 120 s, plus LONG_POLL_INTERVAL_IN_SECONDS).
    ScheduledConfigChange save(db::DateTime now = db::now());
    json get_valid_json_response() override;
    void add_context(json& vars) const override;

  private:
    std::optional<ScheduledConfigChange> row_;
    std::vector<std::pair<std::int64_t, std::string>> configs_;
};

// The bulk configuration form: each chosen recorder whose configuration actions are allowed
// gets its newest saved configuration.
class ScheduledConfigBulkForm : public ScheduledServerBulkItemBaseForm {
  public:
    ScheduledConfigBulkForm(http::Request& request, BulkServers servers);
    std::string success_message() const override;
    std::string all_failed_message() const override;
    std::string partial_message() const override;
    void add_context(json& vars) const override;

  protected:
    std::shared_ptr<void> child_for(const Server& server) override;
    schedule::ScheduledAction action_template() const override;

  private:
    // Newest saved configuration of every allowed chosen recorder, read once.
    std::map<std::int64_t, std::int64_t> newest_;
    bool looked_up_ = false;
};

// ---- configuration saves ----

class ScheduledConfigSaveForm : public ScheduledServerItemForm {
  public:
    ScheduledConfigSaveForm(const http::Request& request, Server server,
                            const ScheduledConfigSave* instance = nullptr);
    bool is_valid();
    ScheduledConfigSave save();
    json get_valid_json_response() override;
    void add_context(json& vars) const override;

  private:
    std::optional<ScheduledConfigSave> row_;
};

class ScheduledConfigSaveBulkCreateForm : public ScheduledServerBulkItemBaseForm {
  public:
    ScheduledConfigSaveBulkCreateForm(http::Request& request, BulkServers servers);
    std::string success_message() const override;
    std::string all_failed_message() const override;
    std::string partial_message() const override;
    void add_context(json& vars) const override;

  protected:
    std::shared_ptr<void> child_for(const Server& server) override;
    schedule::ScheduledAction action_template() const override;
};

}  // namespace kestrane::server
