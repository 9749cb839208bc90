#include "server/forms.hpp"

#include "server/static_data.hpp"

namespace kestrane::server {

namespace forms = framework::forms;
namespace http = framework::http;

namespace {

bool ticked(const forms::Form& form) {
    const auto& cleaned = form.cleaned_data();
    auto it = cleaned.find(MAKE_PERMANENT_FIELD);
    return it != cleaned.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void ServerConfigForm(framework::views::PagesOf<ServerConfig>& pages) {
    pages.form.fields = {"name", "additionalData"};
    pages.form.textareas = {"additionalData"};
    pages.labels["additionalData"] = "Notes";
    pages.on_form([](http::Request&, forms::Form& form, const ServerConfig* config) {
        auto box = std::make_shared<forms::BooleanField>();
        box->label = MAKE_PERMANENT_LABEL;
        form.add(MAKE_PERMANENT_FIELD, box);
        // Starting from the stored state keeps an edit of the name from turning a permanent
        // file into a recurring save that the roll-off then removes.
        form.initial[MAKE_PERMANENT_FIELD] = config && !config->recurringSave;
    });
    pages.on_clean([](http::Request&, forms::Form& form, ServerConfig& config) {
        // Only a file that becomes permanent adds to the count: one that already is permanent
        // stays allowed at the limit, since its box starts ticked. `config` still holds the
        // stored flags here (the form carries neither).
        const bool becomes_permanent =
            ticked(form) && config.recurringSave && !config.isCurrent && !config.autoSaved;
        if (becomes_permanent) {
            if (auto refusal = config_save_refusal(config.server_id, true))
                form.add_error(MAKE_PERMANENT_FIELD, *refusal);
        }
        config.recurringSave = !ticked(form);
    });
}

framework::tables::PreferenceFormSpec ServerListPreferencesForm() {
    std::vector<framework::forms::Choice> statuses;
    for (const auto& s : SERVER_STATUS_TABLE) {
        framework::forms::Choice c;
        c.value = std::to_string(s.id);
        c.label = std::string(s.name);
        statuses.push_back(std::move(c));
    }
    return framework::tables::BaseListPreferencesForm(
        {{"SERVERSTATUS_NAME_MS_FILTER_CHOICES", std::move(statuses)}});
}

}  // namespace kestrane::server
