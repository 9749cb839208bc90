#include "server/scheduling_forms.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "failover/models.hpp"
#include "framework/templates/value.hpp"
#include "server/media.hpp"
#include "server/static_data.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "versioning/queries.hpp"

namespace kestrane::server {

using db::Q;
using db::Value;
using schedule::ScheduledAction;
using versioning::ProductVersion;

namespace {

// The kinds whose fields the forms draw themselves (choices built per recorder).
const forms::ModelFormOptions kNoUpdateFields{
    .exclude = {"server", "scheduledAction", "serverVersion", "removalDate"}};
const forms::ModelFormOptions kNoChangeFields{
    .exclude = {"server", "scheduledAction", "config", "removalDate"}};

constexpr std::chrono::seconds kLead{utils::SCHEDULING_BUFFER_SECONDS};
constexpr std::chrono::seconds kLongPoll{utils::LONG_POLL_INTERVAL_IN_SECONDS};

std::string unschedule_link(const http::Request& r, const std::string& route,
                            const std::string& slug) {
    return "(<a href=\"" + framework::templates::escape_html(r.app->reverse(route, {slug})) +
           "\">unschedule</a>)";
}

std::string posted(const forms::Form& f, const std::string& name) {
    auto raw = f.raw(name);
    return raw.empty() ? std::string() : raw.back();
}

std::optional<std::int64_t> id_of(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

bool in_error_status(const Server& s) {
    for (const auto& status : ServerStatuses().values())
        if (status.id == s.serverStatus_id) return status.isError;
    return false;
}

// The edited row's action, re-timed with the notes replaced; a new one of `type` otherwise.
ScheduledAction action_for(const scheduling::ScheduledItemBaseForm& form, std::int64_t type,
                           db::DateTime when, schedule::Recurrence recurrence = {}) {
    ScheduledAction a = form.create_scheduled_action(type, form.action(),
                                                     {.scheduledTime = when,
                                                      .additionalData = form.additional_data(),
                                                      .recurrences = recurrence});
    a.additionalData = form.additional_data();
    return a;
}

std::shared_ptr<forms::ChoiceField> choice_field(const std::string& label, bool required) {
    auto f = std::make_shared<forms::ChoiceField>();
    f->label = label;
    f->required = required;
    return f;
}

}  // namespace

// ---- version updates ----

ScheduledVersionUpdateBaseForm::ScheduledVersionUpdateBaseForm(
    const http::Request& request, Server server, const ServerScheduledUpdate* instance,
    std::optional<std::int64_t> serverVersion_id)
    : ScheduledServerItemForm(ServerScheduledUpdate::meta(), kNoUpdateFields, request,
                              std::move(server), instance) {
    if (instance) row_ = *instance;
    auto version = choice_field(VERSION_FIELD_LABEL, false);
    add("version", version);
    if (!serverVersion_id && row_) serverVersion_id = row_->serverVersion_id;
    if (serverVersion_id) initial["version"] = std::to_string(*serverVersion_id);
    clean([this](forms::Form& f) {
        const std::string value = f.cleaned_data().value("version", "");
        if (!resolve_version(value)) f.add_error("version", NO_VERSION_TEXT);
    });
}

void ScheduledVersionUpdateBaseForm::offer(std::vector<ProductVersion> candidates,
                                           bool platform_found) {
    platform_found_ = platform_found;
    candidates_ = std::move(candidates);
    recommended_.reset();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& v : candidates_) {
        pairs.emplace_back(std::to_string(v.id), v.name);
        if (!recommended_ && v.recommended) recommended_ = v;
    }
    std::optional<scheduling::RecommendedVersion> rec;
    if (recommended_)
        rec = scheduling::RecommendedVersion{std::to_string(recommended_->id), recommended_->name};
    choices_ = scheduling::get_form_choices_for_recommended_products(pairs, rec);
    auto version = std::static_pointer_cast<forms::ChoiceField>(field("version"));
    version->choice_list.clear();
    for (const auto& c : choices_) version->choice_list.push_back(forms::Choice{c.key, c.label});
}

std::optional<std::int64_t> ScheduledVersionUpdateBaseForm::resolve_version(
    const std::string& value) const {
    if (value == scheduling::RECOMMENDED_STRING) {
        if (recommended_) return recommended_->id;
        return std::nullopt;
    }
    auto id = id_of(value);
    if (!id) return std::nullopt;
    for (const auto& v : candidates_)
        if (v.id == *id) return id;
    return std::nullopt;
}

bool ScheduledVersionUpdateBaseForm::is_valid() {
    bool ok = ScheduledServerItemForm::is_valid();
    if (ok && row_ && in_error_status(server())) {
        add_error("", CONNECTED_STATE_TEXT);
        ok = false;
    }
    return ok;
}

ServerScheduledUpdate ScheduledVersionUpdateBaseForm::save(db::DateTime now) {
    const auto version = resolve_version(cleaned_data().value("version", ""));
    if (!version) throw std::logic_error("no version to store");
    ServerScheduledUpdate row = row_.value_or(ServerScheduledUpdate{});
    db::atomic([&] {
        ScheduledAction a =
            action_for(*this, update_type, adjusted_time(scheduled_time(), kLead, now));
        db::save(a);
        row.server_id = server().id;
        row.serverVersion_id = *version;
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

json ScheduledVersionUpdateBaseForm::get_valid_json_response() {
    ServerScheduledUpdate row = save();
    auto a = db::objects<ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    return {
        {"status", SUCCESS_JSON_STATUS},
        {"message", "Version update scheduled to be applied on " + message_time(a.scheduledTime) +
                        " " + unschedule_link(request(), remove_route, a.slug)}};
}

void ScheduledVersionUpdateBaseForm::add_context(json& vars) const {
    vars["server_platform_found"] = platform_found_;
    vars["versions_exist"] = versions_exist();
}

ScheduledVersionUpdateForm::ScheduledVersionUpdateForm(const http::Request& request, Server server,
                                                       const ServerScheduledUpdate* instance)
    : ScheduledVersionUpdateBaseForm(request, std::move(server), instance) {
    std::vector<ProductVersion> candidates;
    if (const auto& platform_id = this->server().serverPlatform_id) {
        auto platform =
            db::objects<versioning::Platform>().filter("id", Value(*platform_id)).first();
        if (platform && platform->valid_platform_name()) {
            std::optional<bool> verifiers;
            if (this->server().enhancedAuth.value_or(false)) verifiers = true;
            candidates =
                versioning::get_product_version_queryset(product_type, {*platform_id}, verifiers)
                    .order_by({"id"})
                    .all();
            offer(std::move(candidates), true);
            return;
        }
    }
    offer({}, false);
}

// ---- bulk version updates ----

ScheduledVersionUpdateBulkForm::ScheduledVersionUpdateBulkForm(http::Request& request,
                                                               BulkServers servers)
    : ScheduledServerBulkItemBaseForm(schedule::UpdateTypes::ServerVersionUpdate,
                                      ServerScheduledUpdate::meta(), kNoUpdateFields, request,
                                      std::move(servers)) {
    auto version = choice_field(VERSION_FIELD_LABEL, false);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<scheduling::RecommendedVersion> rec;
    if (!this->servers().filtered.empty() && this->servers().filtered_query) {
        auto [platforms, versions] =
            versioning::get_bulk_product_version_queryset(*this->servers().filtered_query);
        platform_found_ = !platforms.empty();
        std::set<std::string> names;
        for (const auto& v : versions.order_by({"id"}).all()) {
            if (!rec && v.recommended) rec = scheduling::RecommendedVersion{v.name, v.name};
            if (names.insert(v.name).second) pairs.emplace_back(v.name, v.name);
        }
        versions_exist_ = !pairs.empty();
    }
    for (const auto& c : scheduling::get_form_choices_for_recommended_products(pairs, rec))
        version->choice_list.push_back(forms::Choice{c.key, c.label});
    add("version", version);
    clean([](forms::Form& f) {
        if (f.cleaned_data().value("version", "").empty()) f.add_error("version", NO_VERSION_TEXT);
    });
}

bool ScheduledVersionUpdateBulkForm::is_valid() {
    bool ok = ScheduledServerBulkItemBaseForm::is_valid();
    // Nothing to schedule when the list's filters match no recorder.
    return ok && !servers().filtered.empty();
}

std::string ScheduledVersionUpdateBulkForm::success_message() const {
    return "Successfully scheduled version updates for all selected servers";
}
std::string ScheduledVersionUpdateBulkForm::all_failed_message() const {
    return "No server version updates scheduled for any of the selected servers";
}
std::string ScheduledVersionUpdateBulkForm::partial_message() const {
    return "Unsuccessful in scheduling a version update for {}";
}

void ScheduledVersionUpdateBulkForm::add_context(json& vars) const {
    vars["server_platform_found"] = platform_found_;
    vars["versions_exist"] = versions_exist_;
}

schedule::ScheduledAction ScheduledVersionUpdateBulkForm::action_template() const {
    return create_scheduled_action(schedule::UpdateTypes::ServerVersionUpdate, std::nullopt,
                                   {.scheduledTime = adjusted_time(scheduled_time(), kLead),
                                    .additionalData = additional_data()});
}

std::shared_ptr<void> ScheduledVersionUpdateBulkForm::child_for(const Server& server) {
    if (!looked_up_) {
        looked_up_ = true;
        const std::string value = cleaned_data().value("version", "");
        auto versions = db::objects<ProductVersion>()
                            .filter("product", Value(versioning::ZQ_SERVER))
                            .filter("removalDate__isnull", true);
        versions = value == scheduling::RECOMMENDED_STRING
                       ? versions.filter("recommended", Value(std::int64_t{1}))
                       : versions.filter("name", Value(value));
        std::set<std::int64_t> valid;
        for (const auto& p : db::objects<versioning::Platform>().all())
            if (p.valid_platform_name()) valid.insert(p.id);
        for (const auto& v : versions.order_by({"id"}).all())
            if (valid.count(v.platform_id)) by_platform_.emplace(v.platform_id, v.id);
    }
    if (!server.serverPlatform_id) return nullptr;
    auto it = by_platform_.find(*server.serverPlatform_id);
    if (it == by_platform_.end()) return nullptr;
    auto row = std::make_shared<ServerScheduledUpdate>();
    row->server_id = server.id;
    row->serverVersion_id = it->second;
    return row;
}

void ScheduledVersionUpdateBulkForm::after_insert(const std::vector<std::shared_ptr<void>>& rows) {
    std::vector<const void*> created;
    created.reserve(rows.size());
    for (const auto& row : rows) created.push_back(row.get());
    scheduled_actions_created(ServerScheduledUpdate::meta(), created);
}

// ---- configuration changes ----

std::vector<std::pair<std::int64_t, std::string>> get_config_list(const Server& server) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& c : db::objects<ServerConfig>()
                             .filter("server", Value(server.id))
                             .filter("isCurrent", false)
                             .filter("removalDate__isnull", true)
                             .order_by({"-date", "-id"})
                             .all()) {
        const std::string date =
            c.date
                ? scheduling::format_in_zone(*c.date, settings::local_time_zone_name(), "%b %d, %Y")
                : std::string();
        out.emplace_back(c.id, date + " - " + c.name);
    }
    return out;
}

ScheduledConfigForm::ScheduledConfigForm(const http::Request& request, Server server,
                                         const ScheduledConfigChange* instance)
    : ScheduledServerItemForm(ScheduledConfigChange::meta(), kNoChangeFields, request,
                              std::move(server), instance) {
    if (instance) row_ = *instance;
    configs_ = get_config_list(this->server());
    auto config = choice_field(CONFIG_FIELD_LABEL, true);
    for (const auto& [id, label] : configs_)
        config->choice_list.push_back(forms::Choice{std::to_string(id), label});
    add("serverConfig", config);
    if (row_) initial["serverConfig"] = std::to_string(row_->config_id);
}

bool ScheduledConfigForm::is_valid() {
    bool ok = ScheduledServerItemForm::is_valid();
    if (!ok) return false;
    auto id = id_of(posted(*this, "serverConfig"));
    if (!id || std::none_of(configs_.begin(), configs_.end(),
                            [&](const auto& c) { return c.first == *id; })) {
        add_error("serverConfig", NO_CONFIG_TEXT);
        return false;
    }
    return true;
}

ScheduledConfigChange ScheduledConfigForm::save(db::DateTime now) {
    const auto config = id_of(posted(*this, "serverConfig"));
    if (!config) throw std::logic_error("no configuration to store");
    ScheduledConfigChange row = row_.value_or(ScheduledConfigChange{});
    db::atomic([&] {
        ScheduledAction a = action_for(*this, schedule::UpdateTypes::ServerConfigChange,
                                       adjusted_time(scheduled_time(), kLead, now) + kLongPoll);
        db::save(a);
        row.server_id = server().id;
        row.config_id = *config;
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

json ScheduledConfigForm::get_valid_json_response() {
    ScheduledConfigChange row = save();
    auto a = db::objects<ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    return {{"status", SUCCESS_JSON_STATUS},
            {"message", "Server configuration changes scheduled to be applied on " +
                            message_time(a.scheduledTime) + " " +
                            unschedule_link(request(), "removescheduledconfigchange", a.slug)}};
}

void ScheduledConfigForm::add_context(json& vars) const {
    // Removed configurations count as present here.
    vars["hasNoConfig"] = !db::objects<ServerConfig>()
                               .filter("server", Value(server().id))
                               .filter("isCurrent", false)
                               .exists();
    vars["isConfig"] = true;
}

ScheduledConfigBulkForm::ScheduledConfigBulkForm(http::Request& request, BulkServers servers)
    : ScheduledServerBulkItemBaseForm(schedule::UpdateTypes::ServerConfigChange,
                                      ScheduledConfigChange::meta(), kNoChangeFields, request,
                                      std::move(servers)) {}

std::string ScheduledConfigBulkForm::success_message() const {
    return "Successfully scheduled configuration updates for all selected servers";
}
std::string ScheduledConfigBulkForm::all_failed_message() const {
    return "No server configuration updates scheduled for any of the selected servers";
}
std::string ScheduledConfigBulkForm::partial_message() const {
    return "Unsuccessful in scheduling a configuration change for {}";
}

void ScheduledConfigBulkForm::add_context(json& vars) const {
    vars["hasNoConfig"] =
        !db::objects<ServerConfig>()
             .filter("isCurrent", false)
             .filter("removalDate__isnull", true)
             .filter(Q("server__in", db::select_of(visible_live_servers(request()).core())))
             .exists();
    vars["isConfig"] = true;
}

schedule::ScheduledAction ScheduledConfigBulkForm::action_template() const {
    return create_scheduled_action(schedule::UpdateTypes::ServerConfigChange, std::nullopt,
                                   {.scheduledTime = adjusted_time(scheduled_time(), kLead),
                                    .additionalData = additional_data()});
}

std::shared_ptr<void> ScheduledConfigBulkForm::child_for(const Server& server) {
    if (!looked_up_) {
        looked_up_ = true;
        auto visible = db::select_of(visible_live_servers(request()).core());
        std::set<std::int64_t> spares;
        for (const auto& row :
             db::QueryCore(failover::FailoverGroupSpare::meta(), db::Database::get())
                 .values({"server"}))
            spares.insert(db::value_to_int(row[0].second));
        // Newest first per recorder: the first row seen of each recorder is its newest.
        for (const auto& row : db::objects<ServerConfig>()
                                   .filter("isCurrent", false)
                                   .filter("removalDate__isnull", true)
                                   .filter(Q("server__in", visible))
                                   .order_by({"server", "-date", "-id"})
                                   .core()
                                   .values({"server", "id"})) {
            const std::int64_t s = db::value_to_int(row[0].second);
            if (!spares.count(s)) newest_.emplace(s, db::value_to_int(row[1].second));
        }
    }
    if (DISCONNECTED_SERVER_STATUS_IDS().count(server.serverStatus_id)) return nullptr;
    auto it = newest_.find(server.id);
    if (it == newest_.end()) return nullptr;
    auto row = std::make_shared<ScheduledConfigChange>();
    row->server_id = server.id;
    row->config_id = it->second;
    return row;
}

// ---- configuration saves ----

ScheduledConfigSaveForm::ScheduledConfigSaveForm(const http::Request& request, Server server,
                                                 const ScheduledConfigSave* instance)
    : ScheduledServerItemForm(ScheduledConfigSave::meta(), {.fields = {"name"}}, request,
                              std::move(server), instance) {
    if (instance) row_ = *instance;
}

bool ScheduledConfigSaveForm::is_valid() {
    if (!ScheduledServerItemForm::is_valid()) return false;
    if (server().id == 0) {
        add_error("", SERVER_NOT_DEFINED_TEXT);
        return false;
    }
    if (recurrences().rrules.empty() && max_saved_configs_reached(server().id)) {
        add_error("", MAX_CONFIGS_TEXT);
        add_error("", REMOVE_CONFIGS_TEXT);
        return false;
    }
    if (row_) return true;
    auto current = db::objects<ServerConfig>()
                       .filter("server", Value(server().id))
                       .filter("isCurrent", true)
                       .filter("removalDate__isnull", true)
                       .order_by({"-date", "-id"})
                       .first();
    if (!current) {
        add_error("", NO_CURRENT_CONFIG_TEXT);
        return false;
    }
    auto stored = current->fileData();
    std::optional<std::filesystem::path> path;
    if (stored && !stored->empty()) path = media_path(*stored, nullptr);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) {
        add_error("", NO_CURRENT_FILE_TEXT);
        return false;
    }
    return true;
}

ScheduledConfigSave ScheduledConfigSaveForm::save() {
    ScheduledConfigSave row = row_.value_or(ScheduledConfigSave{});
    db::atomic([&] {
        ScheduledAction a = action_for(*this, schedule::UpdateTypes::ServerConfigSave,
                                       scheduled_time().value_or(db::now()), recurrences());
        db::save(a);
        row.server_id = server().id;
        row.name = cleaned_data().value("name", "");
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

json ScheduledConfigSaveForm::get_valid_json_response() {
    save();
    return {{"status", SUCCESS_JSON_STATUS}, {"message", CONFIG_SAVE_SCHEDULED_TEXT}};
}

void ScheduledConfigSaveForm::add_context(json& vars) const {
    vars["display_recurrences"] = true;
    const auto [manual, recurring] = get_server_config_save_count_status(server().id);
    vars["max_server_configs_reached"] = manual;
    vars["max_recurring_configs_reached"] = recurring;
    if (action())
        if (auto rrule = scheduling::get_recurrences_context(*action(), time_zone()))
            vars["rrule"] = *rrule;
}

ScheduledConfigSaveBulkCreateForm::ScheduledConfigSaveBulkCreateForm(http::Request& request,
                                                                     BulkServers servers)
    : ScheduledServerBulkItemBaseForm(schedule::UpdateTypes::ServerConfigSave,
                                      ScheduledConfigSave::meta(), {.fields = {"name"}}, request,
                                      std::move(servers)) {}

std::string ScheduledConfigSaveBulkCreateForm::success_message() const {
    return "Successfully scheduled actions for all selected servers";
}
std::string ScheduledConfigSaveBulkCreateForm::all_failed_message() const {
    return "No configuration saves scheduled for any of the selected servers";
}
std::string ScheduledConfigSaveBulkCreateForm::partial_message() const {
    return "Unsuccessful in scheduling a configuration save for {}";
}

void ScheduledConfigSaveBulkCreateForm::add_context(json& vars) const {
    vars["display_recurrences"] = true;
}

schedule::ScheduledAction ScheduledConfigSaveBulkCreateForm::action_template() const {
    return create_scheduled_action(schedule::UpdateTypes::ServerConfigSave, std::nullopt,
                                   {.scheduledTime = scheduled_time().value_or(db::now()),
                                    .additionalData = additional_data(),
                                    .recurrences = recurrences()});
}

std::shared_ptr<void> ScheduledConfigSaveBulkCreateForm::child_for(const Server& server) {
    auto row = std::make_shared<ScheduledConfigSave>();
    row->server_id = server.id;
    row->name = cleaned_data().value("name", "");
    return row;
}

}  // namespace kestrane::server
