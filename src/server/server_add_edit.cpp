#include "server/server_add_edit.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "framework/http/middleware.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "organization/middleware.hpp"
#include "server/ddns_hooks.hpp"
#include "server/pictures.hpp"
#include "utils/external_request.hpp"

namespace kestrane::server {

namespace http = kestrane::framework::http;
namespace views = kestrane::framework::views;
namespace scope = kestrane::framework::scope;
using json = nlohmann::json;
using db::Value;

namespace {

std::shared_ptr<spdlog::logger> page_log(const http::Request& r) {
    return views::page_logger(r);
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string posted(const forms::Data& data, const std::string& name) {
    for (const auto& [k, v] : data)
        if (k == name) return v;
    return "";
}

std::string mac_digits_of(const std::string& mac) {
    std::string out;
    for (char c : mac)
        if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

std::optional<std::int64_t> chosen_group(const BaseServerForm& form) {
    const std::string text = form.text("failover_group");
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long id = std::stoll(text, &used);
        if (used == text.size()) return id;
    } catch (const std::exception&) {
    }
    return -1;  // no group has that id
}

// A live recorder at `address` other than `except` that is protected by or spare of a failover
// group.
bool address_in_failover(const std::string& address, std::optional<std::int64_t> except,
                         db::Database& d) {
    db::QueryCore rows(Server::meta(), d);
    rows.add(db::Q("address", Value(address)));
    rows.add(db::Q("removalDate__isnull", Value(true)));
    if (except) rows.add(~db::Q("id", Value(*except)));
    db::QueryCore spares(failover::FailoverGroupSpare::meta(), d);
    db::QueryCore members(failover::FailoverGroupServer::meta(), d);
    rows.add(db::Q("id__in", db::select_of(spares, "server")) |
             db::Q("id__in", db::select_of(members, "server")));
    return rows.exists();
}

void failover_group_checks(BaseServerForm& form, std::optional<std::int64_t> group) {
    if (group && *group != 0 &&
        !db::objects<failover::FailoverGroup>(form.database())
             .filter("id", Value(*group))
             .exists()) {
        const bool hidden = form.field("failover_group")->widget == forms::Widget::Hidden;
        form.add_error(hidden ? "" : "failover_group", FAILOVER_GROUP_GONE_TEXT);
    }
    if (form.text("is_spare") == "Y" && (!group || *group == 0)) {
        form.add_error("is_spare", SPARE_NEEDS_GROUP_TEXT);
        form.add_error("failover_group", SPARE_NEEDS_GROUP_TEXT);
    }
}

void log_form_errors(const std::shared_ptr<spdlog::logger>& logger, const char* view,
                     forms::Form& form) {
    std::string names;
    for (const auto& [name, _] : form.errors()) names += (names.empty() ? "" : ", ") + name;
    logger->error("{} form errors: '{}' field(s) received an invalid value.", view, names);
}

// One picture of a recorder posted beside the form: the file under
// "serverimage_set-<index>-image_file" ("image/*"), or the wish to delete the stored one.
struct ServerImageForm {
    std::optional<http::UploadedFile> image_file;
    bool marked_for_deletion = false;
};

// The recorder's picture forms: one form, at most one picture a recorder (a new one takes the
// place of the stored one).
struct ServerImageFormSet {
    std::vector<ServerImageForm> forms;

    static ServerImageFormSet from_request(const http::Request& r) {
        ServerImageForm form;
        for (const auto& f : r.FILES)
            if (f.field_name == "serverimage_set-0-image_file" && !f.data.empty())
                form.image_file = f;
        form.marked_for_deletion = !r.POST.get_or("serverimage_set-0-DELETE", "").empty();
        return {{form}};
    }
    void save(const Server& s, db::Database& d) const {
        for (const auto& form : forms) {
            auto stored =
                db::objects<ServerImage>(d).filter("server", Value(s.id)).order_by({"id"}).first();
            if (form.marked_for_deletion && !form.image_file) {
                if (stored)
                    db::objects<ServerImage>(d).filter("id", Value(stored->id)).remove(true);
            } else if (form.image_file) {
                ServerImage img = stored ? *stored : ServerImage{};
                img.server_id = s.id;
                img.imagePath = generate_server_image_file_name(form.image_file->file_name);
                img.imageData =
                    db::Blob(form.image_file->data.begin(), form.image_file->data.end());
                db::save(img, {}, d);
            }
        }
    }
};

// The recorder's additional data (one record a recorder, never deleted here).
struct ServerSupplementalFormSet {
    std::optional<std::string> additionalData;

    static ServerSupplementalFormSet from_request(const http::Request& r) {
        ServerSupplementalFormSet out;
        if (r.method == "POST")
            out.additionalData = r.POST.get_or("serversupplemental-0-additionalData", "");
        return out;
    }
    void save(const Server& s, db::Database& d) const {
        if (!additionalData) return;
        ServerSupplemental sup;
        auto found = db::objects<ServerSupplemental>(d).filter("server", Value(s.id)).first();
        if (found) sup = *found;
        sup.server_id = s.id;
        sup.additionalData = *additionalData;
        db::save(sup, {.force_insert = !found}, d);
    }
};

json page_vars(http::Request& r, BaseServerForm& form, const Server* server) {
    db::Database& d = form.database();
    json vars = {{"form", form.to_template()},
                 {"adding", server == nullptr},
                 {"cancel_url", server ? "/server/" + server->slug + "/" : "/servers/"}};
    std::string additional;
    if (server)
        if (auto sup =
                db::objects<ServerSupplemental>(d).filter("server", Value(server->id)).first())
            additional = sup->additionalData;
    if (r.method == "POST") additional = r.POST.get_or("serversupplemental-0-additionalData", "");
    vars["serversupplemental_form"] = {{"additionalData", additional}};
    vars["serverimage_form"] = {
        {"has_image",
         server && db::objects<ServerImage>(d).filter("server", Value(server->id)).exists()}};
    if (!server)
        vars["disc_count"] = DiscoverService(DISCOVERY_PROBE_RECORDERS, page_log(r)).run(d).size();
    const auto& hooks = ddns_hooks();
    if (hooks.page_context) hooks.page_context(vars, d);
    return vars;
}

http::Response render(http::Request& r, BaseServerForm& form, const Server* server,
                      const std::vector<std::string>& warnings = {}) {
    json vars = page_vars(r, form, server);
    vars["warnings"] = warnings;
    return r.app->render(r, "server/server_form.html", vars);
}

// Every visit records the address under which this system was reached (only a Host among the
// allowed hosts counts).
void record_system_address(const http::Request& r, db::Database& d) {
    const auto& hooks = ddns_hooks();
    if (hooks.record_system_url) hooks.record_system_url(r, d);
}

organization::EnterpriseUser acting_user(const http::Request& r) {
    auto user = organization::current_user(r);
    if (!user) throw http::PermissionDenied("");
    return *user;
}

// The removal of the old hosted name an edit gives up; null when it gives none up.
json hosted_name_removal(const Server& stored, bool ddns_enabled, bool old_name_replaced,
                         const std::optional<std::string>& domain, const std::string& mac) {
    const auto& hooks = ddns_hooks();
    json request = {{"action", "DELETE"}, {"server_id", stored.id}};
    const std::string zone = hooks.zone ? lower(hooks.zone()) : "";
    if (!ddns_enabled && domain && !zone.empty() && ends_with(lower(*domain), "." + zone)) {
        request["customDomainName"] = *domain;
        request["mac"] = mac;
        request["ipAddress"] = stored.address;
        request["port"] = stored.port;
        return json::array({request});
    }
    if (old_name_replaced && domain && !mac.empty() &&
        lower(*domain).find(mac) == std::string::npos) {
        request["customDomainName"] = *domain;
        return json::array({request});
    }
    return nullptr;
}

http::Response add_page(http::Request& r) {
    auto logger = page_log(r);
    db::Database& d = db::Database::get();
    const auto user = acting_user(r);
    record_system_address(r, d);
    ServerCreateForm form(user, false, std::nullopt, d);
    logger->debug("ServerCreateView get_form_kwargs");
    if (r.method != "POST") {
        log_form_kwargs(logger, nullptr);
        return render(r, form, nullptr);
    }
    const forms::Data data = r.POST.items();
    log_form_kwargs(logger, &data);
    form.bind(data);
    std::vector<std::string> warnings;
    auto refuse = [&] {
        log_form_errors(logger, "ServerCreateView", form);
        return render(r, form, nullptr, warnings);
    };
    if (!form.is_valid()) return refuse();

    if (form.text("address").empty() && form.text("serial").empty()) {
        form.add_error(form.text("connection") == "1" || form.text("connection").empty() ? "address"
                                                                                         : "serial",
                       FIELD_REQUIRED_TEXT);
        return refuse();
    }
    bool plain_http = false;
    if (!validate_webservice(form, nullptr, logger, &plain_http)) return refuse();
    if (form.checked("checkAdministration")) {
        validate_check_administration(form, data);
        if (!form.errors().empty()) return refuse();
    }
    const auto group = chosen_group(form);
    if (group && *group != 0 && address_in_failover(form.text("address"), std::nullopt, d)) {
        form.add_error("address", FAILOVER_ADDRESS_TAKEN_TEXT);
        form.add_error("failover_group", FAILOVER_ADDRESS_TAKEN_TEXT);
        return refuse();
    }
    failover_group_checks(form, group);
    if (!form.errors().empty()) return refuse();
    if (form.checked("ddns_enabled") && !form.text("newhostname").empty()) {
        auto name = get_valid_server_hostname(form, form.text("newhostname"), std::nullopt,
                                              form.text("address"));
        if (!form.errors().empty()) return refuse();
        if (name) form.cleaned_data()["newhostname"] = *name;
    }
    const auto images = ServerImageFormSet::from_request(r);
    const auto supplemental = ServerSupplementalFormSet::from_request(r);
    Server s;
    db::atomic(
        [&] {
            s = form.save(true);
            images.save(s, d);
            supplemental.save(s, d);
        },
        d);
    std::string group_name;
    if (auto g =
            db::objects<organization::EnterpriseGroup>(d).filter("id", Value(s.group_id)).first())
        group_name = g->name;
    http::success(r, "Server " + form.text("address") + " successfully added to " + group_name,
                  "success");
    if (plain_http) http::warning(r, CLEAR_TEXT_GATEWAY_WARNING);
    if (s.dynamicDNS()) http::warning(r, DDNS_PROPERGATION_WARNING_MSG, "alert");
    return http::Response::redirect(r.POST.get_or("another", "").empty() ? "/servers/"
                                                                         : ADD_SERVER_PATH);
}

http::Response edit_page(http::Request& r) {
    auto logger = page_log(r);
    db::Database& d = db::Database::get();
    const auto user = acting_user(r);
    db::QueryCore rows(Server::meta(), d);
    rows.add(db::Q("slug", Value(r.params.at("slug"))));
    rows.add(db::Q("removalDate__isnull", Value(true)));
    auto found = db::objects<Server>(d)
                     .filter(db::Q("id__in", db::select_of(scope::apply(r, std::move(rows)))))
                     .first();
    if (!found) throw http::ObjectNotFound("Request failed: server not found.");
    const Server stored = *found;
    record_system_address(r, d);
    ServerUpdateForm form(user, stored, std::nullopt, d);
    logger->debug("ServerUpdateView get_form_kwargs");
    if (r.method != "POST") {
        log_form_kwargs(logger, nullptr);
        return render(r, form, &stored);
    }
    const forms::Data data = r.POST.items();
    log_form_kwargs(logger, &data);
    form.bind(data);
    std::vector<std::string> warnings;
    auto refuse = [&] {
        log_form_errors(logger, "ServerUpdateView", form);
        return render(r, form, &stored, warnings);
    };
    if (!form.is_valid()) return refuse();

    const auto group = chosen_group(form);
    if (group && *group != 0 &&
        !db::objects<failover::FailoverGroup>(d).filter("id", Value(*group)).exists()) {
        const bool hidden = form.field("failover_group")->widget == forms::Widget::Hidden;
        form.add_error(hidden ? "" : "failover_group", FAILOVER_GROUP_GONE_TEXT);
        return refuse();
    }
    const bool in_failover = stored.spare(d) || stored.failoverServer(d);
    const std::string address =
        form.text("address").empty() ? stored.address : form.text("address");
    const bool moves = group && *group != 0 && (!in_failover || address != stored.address);
    if (moves && address_in_failover(address, stored.id, d)) {
        form.add_error("address", FAILOVER_ADDRESS_TAKEN_TEXT);
        form.add_error("failover_group", FAILOVER_ADDRESS_TAKEN_TEXT);
        return refuse();
    }
    if (form.text("is_spare") == "Y" && (!group || *group == 0)) {
        form.add_error("is_spare", SPARE_NEEDS_GROUP_TEXT);
        form.add_error("failover_group", SPARE_NEEDS_GROUP_TEXT);
        return refuse();
    }
    bool plain_http = false;
    if (!validate_webservice(form, &stored, logger, &plain_http)) return refuse();
    const std::string selection = form.text("webservice_selection");
    if (form.checked("checkAdministration") && selection != "existing" && selection != "none") {
        std::optional<webservice::Webservice> w;
        if (stored.webservice_id)
            w = db::objects<webservice::Webservice>(d)
                    .filter("id", Value(*stored.webservice_id))
                    .first();
        if (w && w->adminUsername && !w->adminUsername->empty()) {
            if (form.text("webservice_adminUsername").empty())
                form.add_error("webservice_adminUsername", ADMIN_USERNAME_NEEDED_TEXT);
        } else {
            validate_check_administration(form, data);
        }
        if (!form.errors().empty()) return refuse();
    }

    // Dynamic DNS.
    const auto& hooks = ddns_hooks();
    const bool ddns_enabled = form.checked("ddns_enabled");
    const std::string newhostname = form.text("newhostname");
    const std::string mac = mac_digits_of(stored.mac);
    std::optional<std::string> domain;
    if (stored.hostname_id && hooks.hostname_domain)
        domain = hooks.hostname_domain(*stored.hostname_id, d);
    const std::string first_label = domain ? domain->substr(0, domain->find('.')) : "";
    const bool ddns_changed = ddns_enabled != stored.dynamicDNS() ||
                              (ddns_enabled && ((domain && first_label != newhostname) ||
                                                (!domain && !newhostname.empty())));
    json removal;
    if (ddns_changed) {
        bool replaced = false;
        if (ddns_enabled && (!newhostname.empty() || !mac.empty())) {
            auto name = get_valid_server_hostname(
                form, newhostname.empty() ? std::nullopt : std::optional<std::string>(newhostname),
                stored.mac.empty() ? std::nullopt : std::optional<std::string>(stored.mac),
                stored.address);
            if (name) {
                form.cleaned_data()["newhostname"] = *name;
                replaced = !domain || *name != *domain;
            }
        }
        if (!form.errors().empty()) return refuse();
        removal = hosted_name_removal(stored, ddns_enabled, replaced, domain, mac);
    } else if (!newhostname.empty() && domain && hooks.zone &&
               ends_with(lower(*domain), "." + lower(hooks.zone())) && hooks.validate_ddns_input) {
        Server probe = stored;
        try {
            auto name = hooks.validate_ddns_input(newhostname, probe, domain, d);
            if (name) form.cleaned_data()["newhostname"] = *name;
        } catch (const framework::rest::ApiError& e) {
            form.add_error("newhostname", e.body().value("detail", std::string(e.what())));
            return refuse();
        }
    }

    const auto images = ServerImageFormSet::from_request(r);
    const auto supplemental = ServerSupplementalFormSet::from_request(r);
    Server s;
    db::atomic(
        [&] {
            s = form.save(true);
            images.save(s, d);
            supplemental.save(s, d);
        },
        d);
    // The old hosted name is given up only once the edit is stored: a refused edit leaves the
    // recorder reachable by it.
    if (!removal.is_null() && hooks.send_to_worker) hooks.send_to_worker(removal, d);
    if (plain_http) http::warning(r, CLEAR_TEXT_GATEWAY_WARNING);
    if (ddns_changed) http::warning(r, DDNS_PROPERGATION_WARNING_MSG, "alert");
    return http::Response::redirect("/server/" + s.slug + "/");
}

}  // namespace

std::string find_and_prepend_webservice_scheme(const std::string& address,
                                               const std::shared_ptr<spdlog::logger>& logger) {
    for (const auto& scheme : SCHEMES)
        if (address.rfind(scheme, 0) == 0) return address;
    for (const auto& scheme : SCHEMES) {
        try {
            auto reply = utils::send_external_request(scheme + address + "/version.web", "GET",
                                                      nullptr, 1000);
            if (reply.status == 200) {
                logger->debug("Webservice scheme found: {}", scheme + address);
                return scheme + address;
            }
        } catch (const std::exception&) {
        }
    }
    logger->error("Find scheme for Webservice({}) failed, using default: 'https'", address);
    return "https://" + address;
}

bool validate_webservice(BaseServerForm& form, const Server* stored,
                         const std::shared_ptr<spdlog::logger>& logger, bool* plain_http) {
    const std::string selection = form.text("webservice_selection");
    if (selection == "new" || selection == "discovery") {
        std::vector<std::string> needed = {
            "webservice_password", "webservice_username",
            selection == "new" ? "webservice_address" : "discovery_webservice"};
        if (form.checked("checkAdministration")) {
            needed.push_back("webservice_adminPassword");
            needed.push_back("webservice_adminUsername");
        }
        for (const auto& name : needed)
            if (form.text(name).empty()) form.add_error(name, INVALID_OPTION_TEXT);
    }
    if (!form.errors().empty()) return false;
    if (selection == "new" && !form.text("webservice_address").empty()) {
        const std::string typed = form.text("webservice_address");
        const std::string full = find_and_prepend_webservice_scheme(typed, logger);
        if (plain_http && typed.rfind("http://", 0) != 0 && full.rfind("http://", 0) == 0)
            *plain_http = true;
        form.cleaned_data()["webservice_address"] = full;
    }
    if (selection == "server") {
        const bool given = !form.text("newhostname").empty() || !form.text("address").empty();
        const bool known = stored && (stored->hostname_id || !stored->address.empty());
        if (!given && !known) {
            form.add_error("webservice_selection", NO_HOSTNAME_OR_ADDRESS_TEXT);
            return false;
        }
    }
    return true;
}

bool validated_webservice_admin_credentials_for_post(const forms::Data& data) {
    return !posted(data, "checkAdministration").empty() &&
           !posted(data, "webservice_adminUsername").empty() &&
           !posted(data, "webservice_adminPassword").empty();
}

void validate_check_administration(BaseServerForm& form, const forms::Data& data) {
    if (validated_webservice_admin_credentials_for_post(data)) return;
    for (const char* name : {"webservice_adminUsername", "webservice_adminPassword"})
        if (posted(data, name).empty()) form.add_error(name, INVALID_OPTION_TEXT);
}

std::optional<std::string> get_valid_server_hostname(BaseServerForm& form,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& mac,
                                                     const std::optional<std::string>& address) {
    const auto& hooks = ddns_hooks();
    if (!hooks.validate_ddns_input) return name;
    Server probe;
    probe.address = address && !address->empty() ? *address : form.text("address");
    probe.mac = mac.value_or("");
    try {
        return hooks.validate_ddns_input(name, probe, std::nullopt, form.database());
    } catch (const framework::rest::ApiError& e) {
        form.add_error("newhostname", e.body().value("detail", std::string(e.what())));
        return std::nullopt;
    }
}

void log_form_kwargs(const std::shared_ptr<spdlog::logger>& logger,
                     const forms::Data* posted_data) {
    static const std::set<std::string> secret = {"password",
                                                 "username",
                                                 "new_password",
                                                 "webservice_password",
                                                 "webservice_username",
                                                 "webservice_adminPassword",
                                                 "webservice_adminUsername",
                                                 "webservice_admin_password",
                                                 "webservice_admin_username"};
    if (!posted_data) {
        logger->debug("Form kwargs: {}", json::object().dump());
        return;
    }
    json shown = json::object();
    for (const auto& [k, v] : *posted_data)
        if (!secret.count(k) && k != "csrfmiddlewaretoken") shown[k] = v;
    logger->debug("Form kwargs (filtered): {}", shown.dump());
}

void add_server_add_edit_pages(views::PagesOf<Server>& pages) {
    pages.extra_pages.push_back(
        {.address = "addserver/",
         .route = ADD_SERVER_ROUTE,
         .superuser_only = true,
         .handle = [](const views::ModelPages&, http::Request& r) { return add_page(r); },
         .body = http::BodyKind::Files});
    pages.extra_pages.push_back(
        {.address = "editserver/<slug:slug>/",
         .route = EDIT_SERVER_ROUTE,
         .superuser_only = true,
         .handle = [](const views::ModelPages&, http::Request& r) { return edit_page(r); },
         .body = http::BodyKind::Files});
}

}  // namespace kestrane::server
