#include "webservice/scheduled_updates.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/engine.hpp"
#include "framework/views/model_views.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "scheduling/views.hpp"
#include "settings/environment.hpp"
#include "webservice/tables.hpp"
#include "webservice/views.hpp"

namespace kestrane::webservice {

namespace http = framework::http;
namespace forms = framework::forms;
namespace views = framework::views;
namespace tables = framework::tables;
namespace scope = framework::scope;
using json = nlohmann::json;
using db::Q;
using db::Value;
using http::Request;
using schedule::ScheduledAction;
using versioning::ProductVersion;

namespace {

constexpr std::chrono::seconds kLead{SCHEDULING_BUFFER_SECONDS};
const forms::ModelFormOptions kNoUpdateFields{
    .exclude = {"webservice", "scheduledAction", "version", "removalDate"}};

// The numbers of a version name split at "."; nothing when a part is not a whole number.
std::optional<std::vector<long long>> version_numbers(const std::string& name) {
    std::vector<long long> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.empty() || part.size() > 15 ||
            !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        out.push_back(std::stoll(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_downgrade(const std::vector<long long>& current, const std::vector<long long>& choice) {
    if (current.size() >= 3 && choice.size() >= 3 &&
        std::equal(current.begin(), current.begin() + 3, choice.begin()))
        return true;
    const std::size_t compared = current.empty() ? 0 : current.size() - 1;
    for (std::size_t i = 0; i < compared && i < choice.size(); ++i) {
        if (choice[i] == current[i]) continue;
        if (choice[i] > current[i]) return false;
        if (i < 2) return true;
        return i == 2 && choice[i] / 100 == current[i] / 100;
    }
    return false;
}

std::string version_label_name(const scheduling::VersionChoice& c) {
    static const std::string suffix = " (Recommended)";
    if (c.key != scheduling::RECOMMENDED_STRING) return c.label;
    if (c.label.size() >= suffix.size() &&
        c.label.compare(c.label.size() - suffix.size(), suffix.size(), suffix) == 0)
        return c.label.substr(0, c.label.size() - suffix.size());
    return c.label;
}

// Web-service versions with a name and a download link (live ones only).
db::QuerySet<ProductVersion> web_versions(db::Database& d) {
    return db::QuerySet<ProductVersion>(d)
        .live()
        .filter("product", Value(versioning::ZQ_WEB))
        .exclude("name", Value(std::string()))
        .exclude("downloadLink", Value(std::string()));
}

std::string message_time(db::DateTime t) {
    return scheduling::format_in_zone(t, settings::local_time_zone_name(), "%b %d, %Y, %I:%M %p");
}

db::DateTime adjusted(std::optional<db::DateTime> given, db::DateTime now) {
    const db::DateTime earliest =
        now + std::chrono::duration_cast<std::chrono::microseconds>(kLead);
    return given && *given > earliest ? *given : earliest;
}

std::string posted(const forms::Form& f, const std::string& name) {
    auto raw = f.raw(name);
    return raw.empty() ? std::string() : raw.back();
}

std::optional<std::int64_t> id_of(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(text);
}

std::shared_ptr<spdlog::logger> logger() {
    auto l = spdlog::get("webservice");
    return l ? l : spdlog::default_logger();
}

// The user's visible live gateways (their declared scope), by address.
db::QuerySet<Webservice> visible_gateways(const Request& r) {
    return scope::scoped(r, db::objects<Webservice>().live()).order_by({"address", "id"});
}

json gateway_vars(const Webservice& w) {
    return {{"id", w.id}, {"slug", w.slug}, {"name", w.address}, {"address", w.address}};
}

std::string current_version_of(const Webservice& w, db::Database& d) {
    return w.webservice_version(d).value_or("");
}

}  // namespace

// ---- version choices ----

std::vector<scheduling::VersionChoice> remove_downgrade_versions(
    const std::string& current, std::vector<scheduling::VersionChoice> choices) {
    const auto now = version_numbers(current);
    if (!now) return choices;
    std::vector<scheduling::VersionChoice> out;
    for (auto& c : choices) {
        const auto numbers = version_numbers(version_label_name(c));
        if (numbers && is_downgrade(*now, *numbers)) continue;
        out.push_back(std::move(c));
    }
    return out;
}

bool usable_platform_name(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !lower.empty() && lower != "unknown";
}

std::map<std::int64_t, versioning::Platform> gateway_platforms(const std::vector<std::int64_t>& ids,
                                                               db::Database& d) {
    std::map<std::int64_t, versioning::Platform> out;
    if (ids.empty()) return out;
    auto links = db::QuerySet<WebserviceProduct>(d)
                     .filter("webservice__in", std::vector<Value>(ids.begin(), ids.end()))
                     .order_by({"id"})
                     .select_related({"productVersion", "productVersion__platform"});
    auto loaded = links.fetch();
    for (const auto& link : loaded.rows) {
        if (out.count(link.webservice_id)) continue;
        const auto* version = static_cast<const ProductVersion*>(
            loaded.related.one("productVersion", link.productVersion_id));
        if (!version) continue;
        const auto* platform = static_cast<const versioning::Platform*>(
            loaded.related.one("productVersion__platform", version->platform_id));
        if (platform) out.emplace(link.webservice_id, *platform);
    }
    return out;
}

std::vector<ProductVersion> gateway_candidate_versions(std::int64_t platform, db::Database& d) {
    return web_versions(d).filter("platform", Value(platform)).order_by({"id"}).all();
}

std::vector<scheduling::VersionChoice> bulk_version_choices(const std::vector<Webservice>& offered,
                                                            db::Database& d) {
    std::vector<std::int64_t> ids;
    for (const auto& w : offered) ids.push_back(w.id);
    std::set<std::int64_t> platforms;
    for (const auto& [gateway, platform] : gateway_platforms(ids, d))
        if (usable_platform_name(platform.name)) platforms.insert(platform.id);
    if (platforms.empty()) return {};
    std::map<std::int64_t, std::set<std::string>> names;
    for (const auto& v :
         web_versions(d)
             .filter("platform__in", std::vector<Value>(platforms.begin(), platforms.end()))
             .order_by({"id"})
             .all())
        names[v.platform_id].insert(v.name);
    std::optional<std::set<std::string>> running;
    for (std::int64_t p : platforms) {
        const auto it = names.find(p);
        if (it == names.end() || it->second.empty()) continue;
        if (!running || running->empty()) {
            running = it->second;
            continue;
        }
        std::set<std::string> both;
        std::set_intersection(running->begin(), running->end(), it->second.begin(),
                              it->second.end(), std::inserter(both, both.begin()));
        running = std::move(both);
    }
    if (!running || running->empty()) return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& n : *running) pairs.emplace_back(n, n);
    std::optional<scheduling::RecommendedVersion> rec;
    if (auto r =
            web_versions(d).filter("recommended", Value(std::int64_t{1})).order_by({"id"}).first())
        rec = scheduling::RecommendedVersion{r->name, r->name};
    return scheduling::get_form_choices_for_recommended_products(pairs, rec);
}

// ---- bulk run ----

GatewayBulkOutcome schedule_gateway_updates(const GatewayBulkRequest& run, db::Database& d) {
    GatewayBulkOutcome out;
    for (const auto& w : run.offered)
        if (run.selected.count(w.slug)) out.selected.push_back(w);
    if (out.selected.empty()) return out;
    std::vector<std::int64_t> ids;
    for (const auto& w : out.selected) ids.push_back(w.id);
    db::atomic(
        [&] {
            const auto platforms = gateway_platforms(ids, d);
            // Platform -> the version to install there.
            std::map<std::int64_t, std::int64_t> version_of;
            auto versions = web_versions(d).order_by({"id"});
            versions = run.version == scheduling::RECOMMENDED_STRING
                           ? versions.filter("recommended", Value(std::int64_t{1}))
                           : versions.filter("name", Value(run.version));
            for (const auto& v : versions.all()) version_of.emplace(v.platform_id, v.id);

            std::vector<ScheduledAction> actions;
            std::vector<std::pair<std::string, WebserviceScheduledUpdate>> updates;
            for (const auto& w : out.selected) {
                if (w.webserviceStatus_id != HEALTHY_WEBSERVICE_STATUS) continue;
                const auto p = platforms.find(w.id);
                if (p == platforms.end() || !usable_platform_name(p->second.name)) continue;
                const auto v = version_of.find(p->second.id);
                if (v == version_of.end()) continue;
                ScheduledAction a;
                a.slug = db::generate_slug();
                a.updateType_id = schedule::UpdateTypes::WebserviceVersionUpdate;
                a.status_id = schedule::ActionStatuses::Scheduled;
                a.scheduledTime = run.when;
                a.additionalData = run.notes;
                a.username = run.username;
                actions.push_back(a);
                WebserviceScheduledUpdate u;
                u.webservice_id = w.id;
                u.version_id = v->second;
                updates.emplace_back(a.slug, u);
                out.scheduled.push_back(w);
            }
            if (actions.empty()) return;
            db::bulk_create(actions, 500, d);
            std::vector<Value> slugs;
            for (const auto& [slug, u] : updates) slugs.emplace_back(slug);
            std::map<std::string, std::int64_t> action_ids;
            for (std::size_t i = 0; i < slugs.size(); i += 500) {
                std::vector<Value> chunk(slugs.begin() + i,
                                         slugs.begin() + std::min(slugs.size(), i + 500));
                for (const auto& a : db::QuerySet<ScheduledAction>(d)
                                         .filter("slug__in", chunk)
                                         .filter("webservicescheduledupdate__isnull", true)
                                         .all())
                    action_ids[a.slug] = a.id;
            }
            std::vector<WebserviceScheduledUpdate> rows;
            for (auto& [slug, u] : updates) {
                u.scheduledAction_id = action_ids.at(slug);
                rows.push_back(u);
            }
            db::bulk_create(rows, 500, d);
        },
        d);
    return out;
}

json gateway_bulk_outcome_reply(const GatewayBulkOutcome& o) {
    json out = {{"form_is_valid", 1}};
    if (o.selected.empty()) {
        out["status"] = -1;
        out["message"] = GATEWAY_NOTHING_SELECTED_TEXT;
        return out;
    }
    std::vector<std::string> failed;
    for (const auto& w : o.selected) {
        const bool done = std::any_of(o.scheduled.begin(), o.scheduled.end(),
                                      [&w](const Webservice& s) { return s.id == w.id; });
        if (!done) failed.push_back(w.address);
    }
    if (failed.empty()) {
        out["status"] = 1;
        out["message"] = GATEWAY_BULK_SUCCESS_TEXT;
    } else if (failed.size() == o.selected.size()) {
        out["status"] = -1;
        out["message"] = GATEWAY_BULK_NONE_TEXT;
    } else {
        std::string which;
        if (failed.size() > 4) {
            which = std::to_string(failed.size()) + " out of " + std::to_string(o.selected.size()) +
                    " servers";
        } else {
            for (const auto& a : failed) which += (which.empty() ? "" : ", ") + a;
        }
        std::string text = GATEWAY_BULK_PARTIAL_TEXT;
        text.replace(text.find("{}"), 2, which);
        out["status"] = 0;
        out["message"] = text;
    }
    return out;
}

// ---- the single-gateway form ----

WebserviceScheduledVersionForm::WebserviceScheduledVersionForm(
    const Request& request, Webservice gateway, const WebserviceScheduledUpdate* instance,
    std::optional<std::int64_t> version_id)
    : ScheduledItemBaseForm(
          WebserviceScheduledUpdate::meta(), kNoUpdateFields, organization::current_user(request),
          request.user ? std::optional<std::string>(request.user->username) : std::nullopt,
          instance, scheduling::site_time_zone(request)),
      request_(&request),
      gateway_(std::move(gateway)) {
    if (instance) row_ = *instance;
    auto version = std::make_shared<forms::ChoiceField>();
    version->label = GATEWAY_VERSION_LABEL;
    version->required = false;
    add("version", version);
    // The version asked for by the address counts only when an update is edited.
    if (row_) initial["version"] = std::to_string(version_id.value_or(row_->version_id));

    auto& d = db::Database::get();
    const auto platforms = gateway_platforms({gateway_.id}, d);
    const auto p = platforms.find(gateway_.id);
    platform_found_ = p != platforms.end() && usable_platform_name(p->second.name);
    if (platform_found_) {
        candidates_ = gateway_candidate_versions(p->second.id, d);
        std::vector<std::pair<std::string, std::string>> pairs;
        std::optional<scheduling::RecommendedVersion> rec;
        for (const auto& v : candidates_) {
            pairs.emplace_back(std::to_string(v.id), v.name);
            if (!rec && v.recommended)
                rec = scheduling::RecommendedVersion{std::to_string(v.id), v.name};
        }
        choices_ = remove_downgrade_versions(
            current_version_of(gateway_, d),
            scheduling::get_form_choices_for_recommended_products(pairs, rec));
    }
    for (const auto& c : choices_) version->choice_list.push_back(forms::Choice{c.key, c.label});
    clean([this](forms::Form& f) {
        if (!resolve_version(posted(f, "version"))) f.add_error("version", GATEWAY_NO_VERSION_TEXT);
    });
}

std::optional<std::int64_t> WebserviceScheduledVersionForm::resolve_version(
    const std::string& value) const {
    const bool offered = std::any_of(choices_.begin(), choices_.end(),
                                     [&value](const auto& c) { return c.key == value; });
    if (!offered) return std::nullopt;
    if (value == scheduling::RECOMMENDED_STRING) {
        for (const auto& v : candidates_)
            if (v.recommended) return v.id;
        return std::nullopt;
    }
    return id_of(value);
}

bool WebserviceScheduledVersionForm::is_valid() {
    bool ok = ScheduledItemBaseForm::is_valid();
    if (ok && row_) {
        // The gateway as it is now, not as the page read it.
        auto now = db::objects<Webservice>().filter("id", Value(gateway_.id)).first();
        if (!now || now->webserviceStatus_id != HEALTHY_WEBSERVICE_STATUS) {
            add_error("", CONNECTED_STATE_TEXT);
            ok = false;
        }
    }
    return ok;
}

WebserviceScheduledUpdate WebserviceScheduledVersionForm::save(db::DateTime now) {
    const auto version = resolve_version(posted(*this, "version"));
    if (!version) throw std::logic_error("no version to store");
    WebserviceScheduledUpdate row = row_.value_or(WebserviceScheduledUpdate{});
    db::atomic([&] {
        ScheduledAction a =
            create_scheduled_action(schedule::UpdateTypes::WebserviceVersionUpdate, action(),
                                    {.scheduledTime = adjusted(scheduled_time(), now),
                                     .additionalData = additional_data(),
                                     .recurrences = schedule::Recurrence{}});
        a.additionalData = additional_data();
        db::save(a);
        row.webservice_id = gateway_.id;
        row.version_id = *version;
        row.scheduledAction_id = a.id;
        db::save(row);
    });
    return row;
}

json WebserviceScheduledVersionForm::get_valid_json_response() {
    auto row = save();
    auto a = db::objects<ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    const std::string remove = request_->app->reverse(UNSCHEDULE_ZQWEB_UPDATE_ROUTE, {a.slug});
    return {{"status", 1},
            {"message", "Version update scheduled to be applied on " +
                            message_time(a.scheduledTime) + " (<a href=\"" +
                            framework::templates::escape_html(remove) + "\">unschedule</a>)"}};
}

void WebserviceScheduledVersionForm::add_context(json& vars) const {
    vars["server"] = gateway_vars(gateway_);
    vars["isWebservice"] = true;
    vars["server_platform_found"] = platform_found_;
    vars["versions_exist"] = web_versions(db::Database::get()).exists();
    vars["max_displayable_select_options"] = 500;
}

// ---- the bulk form ----

ScheduledZqWebVersionUpdateBulkForm::ScheduledZqWebVersionUpdateBulkForm(
    const Request& request, std::vector<Webservice> offered, std::vector<Webservice> preselected)
    : ScheduledItemBaseForm(
          WebserviceScheduledUpdate::meta(), kNoUpdateFields, organization::current_user(request),
          request.user ? std::optional<std::string>(request.user->username) : std::nullopt, nullptr,
          scheduling::site_time_zone(request)),
      offered_(std::move(offered)),
      preselected_(std::move(preselected)) {
    auto servers = std::make_shared<forms::MultipleChoiceField>();
    servers->label = GATEWAY_SERVERS_LABEL;
    servers->required = false;
    for (const auto& w : offered_) servers->choice_list.push_back(forms::Choice{w.slug, w.address});
    servers->attrs["data-itemcount"] = std::to_string(offered_.size());
    json chosen = json::array();
    for (const auto& w : preselected_) chosen.push_back(w.slug);
    initial["server"] = chosen;
    // The gateways come first, as on the recorders' bulk forms.
    add("server", servers);
    auto& d = db::Database::get();
    std::vector<std::int64_t> ids;
    for (const auto& w : offered_) ids.push_back(w.id);
    for (const auto& [g, p] : gateway_platforms(ids, d))
        if (usable_platform_name(p.name)) platform_found_ = true;
    versions_exist_ = web_versions(d).exists();
    choices_ = bulk_version_choices(offered_, d);
    auto version = std::make_shared<forms::ChoiceField>();
    version->label = GATEWAY_VERSION_LABEL;
    version->required = false;
    for (const auto& c : choices_) version->choice_list.push_back(forms::Choice{c.key, c.label});
    add("serverVersion", version);
    clean([this](forms::Form& f) {
        const std::string value = posted(f, "serverVersion");
        if (std::none_of(choices_.begin(), choices_.end(),
                         [&value](const auto& c) { return c.key == value; }))
            f.add_error("serverVersion", GATEWAY_NO_VERSION_TEXT);
        const auto chosen = f.raw("server");
        const bool any = std::any_of(offered_.begin(), offered_.end(), [&chosen](const auto& w) {
            return std::find(chosen.begin(), chosen.end(), w.slug) != chosen.end();
        });
        if (!any) f.add_error("server", GATEWAY_NONE_VISIBLE_TEXT);
    });
}

bool ScheduledZqWebVersionUpdateBulkForm::is_valid() {
    return ScheduledItemBaseForm::is_valid();
}

GatewayBulkOutcome ScheduledZqWebVersionUpdateBulkForm::save(db::DateTime now) {
    GatewayBulkRequest run;
    run.offered = offered_;
    for (const auto& s : raw("server")) run.selected.insert(s);
    run.version = posted(*this, "serverVersion");
    run.when = adjusted(scheduled_time(), now);
    run.notes = additional_data();
    run.username = username();
    return schedule_gateway_updates(run);
}

void ScheduledZqWebVersionUpdateBulkForm::add_context(json& vars) const {
    vars["bulk_edit"] = true;
    json servers = json::array();
    for (const auto& w : preselected_) servers.push_back(gateway_vars(w));
    vars["servers"] = std::move(servers);
    vars["visible_servers"] = offered_.size();
    vars["product_type"] = "Web services";
    vars["isWebservice"] = true;
    vars["versions_exist"] = versions_exist_;
    vars["server_platform_found"] = platform_found_;
    vars["max_displayable_select_options"] = 1000000;
}

// ---- the list, its removal and undo ----

tables::PreferenceFormSpec UpcomingWebserviceActionsForm() {
    return tables::BaseListPreferencesForm();
}

std::shared_ptr<tables::ReportListView> UpcomingWebserviceActionsListView() {
    auto list = std::make_shared<tables::ReportListView>();
    list->preferences = upcoming_webservice_actions_list_preferences();
    list->form_class = UpcomingWebserviceActionsForm();
    list->context_object_name = "upcoming_webservice_actions";
    list->success_url = UPCOMING_WEBSERVICE_ACTIONS_ROUTE;
    list->template_name = "webservice/upcomingwebserviceactions_list.html";
    list->include_user = true;
    list->link_route = ZQWEB_UPDATE_DETAIL_ROUTE;
    list->link_field = "scheduledAction__slug";
    list->ordering = {"scheduledAction__status", "scheduledAction__scheduledTime",
                      "webservice__address"};
    list->get_queryset = [](Request&) {
        return db::objects<WebserviceScheduledUpdate>()
            .live()
            .filter("scheduledAction__removalDate__isnull", true)
            .filter("webservice__removalDate__isnull", true)
            .select_related({"scheduledAction", "scheduledAction__updateType",
                             "scheduledAction__status", "webservice", "version"})
            .core();
    };
    return list;
}

std::shared_ptr<tables::ReportListView> UpcomingWebserviceActionsRefresh(
    const tables::ReportListView& list) {
    auto refresh = std::make_shared<tables::ReportListView>(list);
    refresh->template_name = "webservice/upcomingwebserviceactions_refresh.html";
    return refresh;
}

long long undo_bulk_remove_gateway_updates(const Request& request, db::DateTime removal) {
    const db::DateTime until = removal + std::chrono::seconds(1);
    long long restored = 0;
    db::atomic([&] {
        auto updates = scope::scoped(request, db::objects<WebserviceScheduledUpdate>())
                           .filter("removalDate__gte", Value(removal))
                           .filter("removalDate__lte", Value(until));
        const auto rows = updates.all();
        if (rows.empty()) return;
        std::vector<Value> actions;
        for (const auto& u : rows)
            if (u.scheduledAction_id) actions.emplace_back(*u.scheduledAction_id);
        db::QueryCore restore(WebserviceScheduledUpdate::meta(), db::Database::get());
        restore.add(updates.core().where());
        restored = restore.update({{"removalDate", Value()}});
        db::QueryCore acts(ScheduledAction::meta(), db::Database::get());
        acts.add(Q("id__in", actions));
        acts.add(Q("updateType", Value(schedule::UpdateTypes::WebserviceVersionUpdate)));
        acts.add(Q("removalDate__gte", Value(removal)));
        acts.add(Q("removalDate__lte", Value(until)));
        acts.update({{"removalDate", Value()}});
    });
    return restored;
}

void declare_scheduled_update_scopes() {
    scope::declare(WebserviceScheduledUpdate::meta(), organization::visible_rows());
}

namespace {

std::shared_ptr<views::PagesOf<WebserviceScheduledUpdate>> scheduled_update_pages(
    std::shared_ptr<tables::ReportListView> list) {
    scheduling::SchedulingPageNames names;
    names.detail = {.address = "webservice/webservicescheduledupdatedetail/<str:slug>/",
                    .route = ZQWEB_UPDATE_DETAIL_ROUTE};
    names.remove = {.address = "webservice/remove-zqwebschedule/<str:slug>/",
                    .route = UNSCHEDULE_ZQWEB_UPDATE_ROUTE};
    names.undo = {.address = "webservice/undodeletezqwebversionupdate/<str:slug>/",
                  .route = UNDO_ZQWEB_UPDATE_ROUTE};
    names.edit_route = EDIT_ZQWEB_UPDATE_ROUTE;
    names.template_name = "webservice/webservicescheduledupdate_detail.html";
    names.context_object_name = "webservice_scheduled_update";
    auto p = std::make_shared<views::PagesOf<WebserviceScheduledUpdate>>(
        scheduling::scheduling_pages<WebserviceScheduledUpdate>(
            names, [](const Request& r, const WebserviceScheduledUpdate& row) {
                // Back to the referring page when it is an address of this site and not the
                // update's own detail page; else to the upcoming list.
                const std::string list = r.app->reverse(UPCOMING_WEBSERVICE_ACTIONS_ROUTE);
                const std::string referer = r.header("referer");
                std::string detail;
                try {
                    detail = r.app->reverse(
                        ZQWEB_UPDATE_DETAIL_ROUTE,
                        {scheduling::detail::slug_of(WebserviceScheduledUpdate::meta(), &row)});
                } catch (const std::exception&) {
                }
                if (referer.empty() || referer.front() != '/' ||
                    (referer.size() > 1 && (referer[1] == '/' || referer[1] == '\\')))
                    return list;
                if (referer.rfind(detail, 0) == 0) return list;
                return referer;
            }));
    p->verbose_name = "scheduled action";
    // The detail page names the gateway and the version beside what every kind shows.
    auto shared_context = p->context;
    p->on_record([shared_context](Request& r, const WebserviceScheduledUpdate& row, json& vars) {
        if (shared_context) shared_context(r, &row, vars);
        auto w = db::objects<Webservice>().filter("id", Value(row.webservice_id)).first();
        auto v = db::objects<ProductVersion>().filter("id", Value(row.version_id)).first();
        vars["webservice_address"] = w ? w->address : std::string();
        vars["version_name"] = v ? v->name : std::string();
    });

    // Popups: create for a visible live gateway, edit of a live update.
    p->popup<WebserviceScheduledVersionForm>(
        "webservice/addscheduledzqwebversionupdatepopup/", ADD_ZQWEB_UPDATE_POPUP_ROUTE,
        {.template_name = "schedule/scheduledversionchangepopup_form.html",
         .form =
             [](Request& r, const WebserviceScheduledUpdate*) {
                 std::string id = r.GET.get_or("serid", "");
                 const bool from_post = id.empty();
                 if (from_post) id = r.POST.get_or("server", "");
                 const auto key = id_of(id);
                 auto w =
                     key ? visible_gateways(r).filter("id", Value(*key)).first() : std::nullopt;
                 if (!w) {
                     logger()->error(
                         "{}{}",
                         from_post ? "User does not have permission to view webservice server "
                                     "with id "
                                   : GATEWAY_NOT_VISIBLE_LOG_TEXT,
                         id);
                     throw http::PermissionDenied("");
                 }
                 std::optional<std::int64_t> version;
                 if (auto v = id_of(r.GET.get_or("versionid", ""))) version = *v;
                 return std::make_unique<WebserviceScheduledVersionForm>(r, *w, nullptr, version);
             },
         .reply = [](Request&, WebserviceScheduledVersionForm& f,
                     const WebserviceScheduledUpdate*) { return f.get_valid_json_response(); },
         .context = [](Request&, WebserviceScheduledVersionForm& f,
                       json& vars) { f.add_context(vars); }});
    auto edit_form = [](Request& r, const WebserviceScheduledUpdate& row) {
        auto w = visible_gateways(r).filter("id", Value(row.webservice_id)).first();
        if (!w) throw http::ObjectNotFound(scheduling::NO_MATCHING_ACTION_TEXT);
        return std::make_unique<WebserviceScheduledVersionForm>(r, *w, &row);
    };
    p->popup<WebserviceScheduledVersionForm>(
        "webservice/editscheduledzqwebversionupdatepopup/<str:slug>", EDIT_ZQWEB_UPDATE_POPUP_ROUTE,
        {.template_name = "schedule/scheduledversionchangepopup_form.html",
         .editing = true,
         .form = [edit_form](Request& r,
                             const WebserviceScheduledUpdate* row) { return edit_form(r, *row); },
         .reply = [](Request&, WebserviceScheduledVersionForm& f,
                     const WebserviceScheduledUpdate*) { return f.get_valid_json_response(); },
         .context = [](Request&, WebserviceScheduledVersionForm& f,
                       json& vars) { f.add_context(vars); }});
    p->extra_pages.push_back(
        {.address = "webservice/editscheduledzqwebversionupdate/<str:slug>",
         .route = EDIT_ZQWEB_UPDATE_ROUTE,
         .superuser_only = true,
         .handle = [edit_form](const views::ModelPages& pages, Request& r) {
             auto record = views::addressed_record(pages, r);
             if (!record) throw http::ObjectNotFound(scheduling::NO_MATCHING_ACTION_TEXT);
             const auto& row = *static_cast<const WebserviceScheduledUpdate*>(record.get());
             auto f = edit_form(r, row);
             if (r.method == "POST") {
                 f->bind(r.POST.items());
                 if (f->is_valid()) {
                     f->save();
                     http::success(r, "Scheduled action successfully updated");
                     return http::Response::redirect(r.app->reverse(
                         ZQWEB_UPDATE_DETAIL_ROUTE,
                         {scheduling::detail::slug_of(WebserviceScheduledUpdate::meta(), &row)}));
                 }
             }
             json vars = {{"form", f->to_template()}, {"is_bound", f->is_bound()}};
             f->add_context(vars);
             return r.app->render(r, "schedule/scheduledactionchange_form.html", vars);
         }});
    // The bulk popup over the gateways the gateway list shows with the current filters.
    p->extra_pages.push_back(
        {.address = "webservice/bulkscheduledversionupdate/",
         .route = BULK_ZQWEB_UPDATE_ROUTE,
         .superuser_only = true,
         .handle = [](const views::ModelPages&, Request& r) {
             static const auto gateway_list = WebserviceListView();
             const auto offered = visible_gateways(r).all();
             db::QueryCore filtered = gateway_list->get_table_data(r);
             std::set<std::int64_t> shown;
             for (auto id : filtered.ids()) shown.insert(id);
             std::vector<Webservice> preselected;
             for (const auto& w : offered)
                 if (shown.count(w.id)) preselected.push_back(w);
             ScheduledZqWebVersionUpdateBulkForm f(r, offered, preselected);
             auto vars = [&] {
                 json v = {{"form", f.to_template()}, {"is_bound", f.is_bound()}};
                 f.add_context(v);
                 return v;
             };
             const char* page = "schedule/scheduledversionchangepopup_form.html";
             if (r.method == "POST") {
                 f.bind(r.POST.items());
                 if (!f.is_valid())
                     return http::Response::json(
                         {{"form_is_valid", 0},
                          {"html", r.app->render_to_string(r, page, vars())}});
                 return http::Response::json(gateway_bulk_outcome_reply(f.save()));
             }
             return r.app->render(r, page, vars());
         }});

    // The upcoming list, its partial, its bulk removal and the undo.
    p->extra_pages.push_back(
        {.address = "webservice/upcomingwebserviceactionslist/",
         .route = UPCOMING_WEBSERVICE_ACTIONS_ROUTE,
         .handle = [list](const views::ModelPages&, Request& r) { return list->handle(r); }});
    auto refresh = UpcomingWebserviceActionsRefresh(*list);
    p->extra_pages.push_back({.address = "webservice/upcomingactionslistrefresh/",
                              .route = UPCOMING_WEBSERVICE_ACTIONS_REFRESH_ROUTE,
                              .handle = [refresh](const views::ModelPages&, Request& r) {
                                  if (r.method != "GET") throw http::HttpError(405, "");
                                  return refresh->handle(r);
                              }});
    auto remove = std::make_shared<tables::BulkDeleteView>();
    remove->list = list;
    remove->undelete_url = UNDO_BULK_REMOVE_ZQWEB_UPDATES_ROUTE;
    remove->bulk_delete = [](const http::AuthUser& who, db::QueryCore& rows) {
        auto user =
            db::objects<organization::EnterpriseUser>().get("username", Value(who.username));
        auto chosen =
            db::QuerySet<WebserviceScheduledUpdate>().filter(Q("id__in", db::select_of(rows)));
        return WebserviceScheduledUpdate::bulk_delete(user, chosen);
    };
    p->extra_pages.push_back(
        {.address = "webservice/bulkremovewebserviceupcomingactions/",
         .route = BULK_REMOVE_ZQWEB_UPDATES_ROUTE,
         .superuser_only = true,
         .handle = [remove](const views::ModelPages&, Request& r) { return remove->handle(r); }});
    views::OneClickAction undo{
        .address = "webservice/undobulkremovewebserviceupcomingactions/",
        .route = UNDO_BULK_REMOVE_ZQWEB_UPDATES_ROUTE,
        .question = "Restore the scheduled updates removed at this time?",
        .button = "Restore",
        .title = "Undo removal",
        .superuser_only = true,
        .fallback_route = UPCOMING_WEBSERVICE_ACTIONS_ROUTE,
        .go_back = false,
        .act = [](Request& r) {
            // A missing or unreadable time restores nothing and still returns to the list.
            const std::string text = r.GET.get_or("removalDate", r.POST.get_or("removalDate", ""));
            std::optional<db::DateTime> removal;
            try {
                if (!text.empty()) removal = db::parse_datetime(text);
            } catch (const std::exception&) {
            }
            const long long n = removal ? undo_bulk_remove_gateway_updates(r, *removal) : 0;
            return views::ActionOutcome::success(
                n ? "Successfully restored " + std::to_string(n) + " item(s)" : "");
        }};
    p->extra_pages.push_back({.address = undo.address,
                              .route = undo.route,
                              .handle = [undo](const views::ModelPages&, Request& r) {
                                  return views::one_click(r, undo);
                              }});
    return p;
}

}  // namespace

void install_scheduled_update_pages(http::Application& app, const std::string& login_url) {
    auto pages = scheduled_update_pages(UpcomingWebserviceActionsListView());
    pages->login_url = login_url;
    views::install(app, pages);
}

}  // namespace kestrane::webservice
