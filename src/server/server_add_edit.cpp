#include "server/server_add_edit.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string_view>

#include "framework/http/middleware.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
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

// A whole number of at most nine digits, nothing for anything else.
std::optional<long long> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    for (char c : *text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(*text);
}

// The hidden inputs that tell a post how many forms of a set it carries.
std::string management_form(const std::string& prefix, std::size_t total, std::size_t initial,
                            int max) {
    auto input = [&](const std::string& name, long long value) {
        const std::string full = prefix + "-" + name;
        return "<input type=\"hidden\" name=\"" + full + "\" value=\"" + std::to_string(value) +
               "\" id=\"id_" + full + "\">";
    };
    return input("TOTAL_FORMS", static_cast<long long>(total)) +
           input("INITIAL_FORMS", static_cast<long long>(initial)) + input("MIN_NUM_FORMS", 0) +
           input("MAX_NUM_FORMS", max);
}

// Whether the bytes begin as one of the picture formats a browser shows.
bool looks_like_an_image(const std::string& data) {
    auto starts = [&](std::string_view head, std::size_t at = 0) {
        return data.size() >= at + head.size() && data.compare(at, head.size(), head) == 0;
    };
    using namespace std::string_view_literals;
    return starts("\xFF\xD8\xFF"sv) || starts("\x89PNG\r\n\x1A\n"sv) || starts("GIF87a"sv) ||
           starts("GIF89a"sv) || starts("BM"sv) || (starts("RIFF"sv) && starts("WEBP"sv, 8)) ||
           starts("II*\0"sv) || starts("MM\0*"sv) || starts("\0\0\1\0"sv);
}

// A valid post of a form set; both sets name their own errors.
bool management_fields_valid(const http::Request& r, const std::string& prefix, std::size_t stored,
                             std::vector<std::string>& errors, long long& total) {
    const auto posted_total = whole_number(r.POST.get(prefix + "-TOTAL_FORMS"));
    const auto posted_initial = whole_number(r.POST.get(prefix + "-INITIAL_FORMS"));
    if (!posted_total || !posted_initial || *posted_initial > *posted_total ||
        *posted_initial > static_cast<long long>(stored)) {
        errors.push_back(MANAGEMENT_FORM_TEXT);
        return false;
    }
    if (*posted_total > SERVER_IMAGE_FORMS_MAX) {
        errors.push_back(TOO_MANY_FORMS_TEXT);
        return false;
    }
    total = *posted_total;
    return true;
}

}  // namespace

// ---- the picture and the additional data beside the form ----

ServerImageFormSet::ServerImageFormSet(const Server* server, db::Database& d) : db_(&d) {
    if (server) {
        stored_ = db::objects<ServerImage>(d)
                      .filter("server", Value(server->id))
                      .order_by({"id"})
                      .first();
    }
}

void ServerImageFormSet::bind(const http::Request& r) {
    bound_ = true;
    errors_.clear();
    non_form_errors_.clear();
    upload_.reset();
    remove_ = false;
    long long total = 0;
    if (!management_fields_valid(r, prefix, stored_ ? 1 : 0, non_form_errors_, total)) return;
    if (total == 0) return;
    const std::string form = std::string(prefix) + "-0-";
    const auto initial = whole_number(r.POST.get(std::string(prefix) + "-INITIAL_FORMS"));
    if (initial && *initial == 1) {
        // The form of the stored picture names it.
        const auto id = whole_number(r.POST.get(form + "id"));
        if (!stored_ || !id || *id != stored_->id) {
            errors_.push_back(INVALID_CHOICE_TEXT);
            return;
        }
    }
    remove_ = stored_ && !r.POST.get_or(form + "DELETE", "").empty();
    if (remove_) return;
    for (const auto& f : r.FILES) {
        if (f.field_name != form + "image_file" || f.data.empty()) continue;
        if (!looks_like_an_image(f.data)) {
            errors_.push_back(NOT_AN_IMAGE_TEXT);
            return;
        }
        std::string path = generate_server_image_file_name(f.file_name);
        const int longest = ServerImage::meta().field_or_throw("imagePath").options.max_length;
        if (longest > 0 && static_cast<int>(path.size()) > longest) {
            errors_.push_back("Ensure this filename has at most " + std::to_string(longest) +
                              " characters (it has " + std::to_string(path.size()) + ").");
            return;
        }
        upload_ = ServerImage{};
        upload_->imagePath = std::move(path);
        upload_->imageData = db::Blob(f.data.begin(), f.data.end());
    }
}

bool ServerImageFormSet::is_valid() const {
    return bound_ && errors_.empty() && non_form_errors_.empty();
}

void ServerImageFormSet::save(const Server& s) {
    if (!is_valid()) throw std::logic_error("the picture form is not valid");
    if (remove_) {
        db::objects<ServerImage>(*db_).filter("id", Value(stored_->id)).remove(true);
        stored_.reset();
        return;
    }
    if (!upload_) return;
    ServerImage row = stored_ ? *stored_ : ServerImage{};
    row.server_id = s.id;
    row.imagePath = upload_->imagePath;
    row.imageData = upload_->imageData;
    db::save(row, {}, *db_);
    stored_ = row;
}

std::string ServerImageFormSet::errors_text() const {
    std::string out;
    for (const auto& e : errors_) out += (out.empty() ? "0: image_file: " : "; ") + e;
    for (const auto& e : non_form_errors_) out += (out.empty() ? "" : "; ") + e;
    return out.empty() ? "none" : out;
}

json ServerImageFormSet::to_template() const {
    return {{"management_form", framework::templates::safe(management_form(
                                    prefix, 1, stored_ ? 1 : 0, SERVER_IMAGE_FORMS_MAX))},
            {"has_image", stored_.has_value()},
            {"stored_id", stored_ ? json(stored_->id) : json(nullptr)},
            {"errors", errors_},
            {"non_form_errors", non_form_errors_}};
}

ServerSupplementalFormSet::ServerSupplementalFormSet(const Server* server, db::Database& d)
    : db_(&d) {
    if (server) {
        stored_ = db::objects<ServerSupplemental>(d).filter("server", Value(server->id)).first();
        if (stored_) text_ = stored_->additionalData;
    }
}

void ServerSupplementalFormSet::bind(const http::Request& r) {
    bound_ = true;
    non_form_errors_.clear();
    long long total = 0;
    posted_ = false;
    if (!management_fields_valid(r, prefix, stored_ ? 1 : 0, non_form_errors_, total)) return;
    if (total == 0) return;
    if (auto text = r.POST.get(std::string(prefix) + "-0-additionalData")) {
        text_ = *text;
        posted_ = true;
    }
}

bool ServerSupplementalFormSet::is_valid() const {
    return bound_ && non_form_errors_.empty();
}

void ServerSupplementalFormSet::save(const Server& s) {
    if (!is_valid()) throw std::logic_error("the additional data form is not valid");
    if (!posted_) return;
    if (stored_) {
        db::objects<ServerSupplemental>(*db_)
            .filter("server", Value(s.id))
            .update({{"additionalData", Value(text_)}});
        stored_->additionalData = text_;
    } else if (!text_.empty()) {
        ServerSupplemental row;
        row.server_id = s.id;
        row.additionalData = text_;
        db::save(row, {.force_insert = true}, *db_);
        stored_ = row;
    }
}

std::string ServerSupplementalFormSet::errors_text() const {
    std::string out;
    for (const auto& e : non_form_errors_) out += (out.empty() ? "" : "; ") + e;
    return out.empty() ? "none" : out;
}

json ServerSupplementalFormSet::to_template() const {
    return {{"management_form",
             framework::templates::safe(management_form(prefix, 1, stored_ ? 1 : 0, 1))},
            {"additionalData", text_},
            {"non_form_errors", non_form_errors_}};
}

namespace {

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

// The add or edit form of the pages with what its post's checks found for after the save: the
// form sets beside it, the gateway reached over plain HTTP, the dynamic-DNS change and the
// removal of an old hosted name.
struct PostState {
    ServerImageFormSet* images = nullptr;
    ServerSupplementalFormSet* supplemental = nullptr;
    bool plain_http = false;
    bool ddns_changed = false;
    json removal;
};

template <class Base>
class PageForm : public Base, public PostState {
  public:
    using Base::Base;
};
using AddForm = PageForm<ServerCreateForm>;
using EditForm = PageForm<ServerUpdateForm>;

PostState& state_of(forms::Form& form) {
    return dynamic_cast<PostState&>(form);
}

const char* view_name(const forms::Form& form) {
    return dynamic_cast<const AddForm*>(&form) ? "ServerCreateView" : "ServerUpdateView";
}

// The checks of an add post after the form's own, in their order; the first refusal ends them.
void add_checks(http::Request& r, AddForm& form) {
    auto logger = page_log(r);
    db::Database& d = form.database();
    const forms::Data data = r.POST.items();
    if (form.text("address").empty() && form.text("serial").empty()) {
        form.add_error(form.text("connection") == "1" || form.text("connection").empty() ? "address"
                                                                                         : "serial",
                       FIELD_REQUIRED_TEXT);
        return;
    }
    if (!validate_webservice(form, nullptr, logger, &form.plain_http)) return;
    if (form.checked("checkAdministration")) {
        validate_check_administration(form, data);
        if (!form.errors().empty()) return;
    }
    const auto group = chosen_group(form);
    if (group && *group != 0 && address_in_failover(form.text("address"), std::nullopt, d)) {
        form.add_error("address", FAILOVER_ADDRESS_TAKEN_TEXT);
        form.add_error("failover_group", FAILOVER_ADDRESS_TAKEN_TEXT);
        return;
    }
    failover_group_checks(form, group);
    if (!form.errors().empty()) return;
    if (form.checked("ddns_enabled") && !form.text("newhostname").empty()) {
        auto name = get_valid_server_hostname(form, form.text("newhostname"), std::nullopt,
                                              form.text("address"));
        if (!form.errors().empty()) return;
        if (name) form.cleaned_data()["newhostname"] = *name;
    }
}

// The checks of an edit post after the form's own, in their order; the first refusal ends them.
void edit_checks(http::Request& r, EditForm& form) {
    auto logger = page_log(r);
    db::Database& d = form.database();
    const Server& stored = form.instance();
    const forms::Data data = r.POST.items();
    const auto group = chosen_group(form);
    if (group && *group != 0 &&
        !db::objects<failover::FailoverGroup>(d).filter("id", Value(*group)).exists()) {
        const bool hidden = form.field("failover_group")->widget == forms::Widget::Hidden;
        form.add_error(hidden ? "" : "failover_group", FAILOVER_GROUP_GONE_TEXT);
        return;
    }
    const bool in_failover = stored.spare(d) || stored.failoverServer(d);
    const std::string address =
        form.text("address").empty() ? stored.address : form.text("address");
    const bool moves = group && *group != 0 && (!in_failover || address != stored.address);
    if (moves && address_in_failover(address, stored.id, d)) {
        form.add_error("address", FAILOVER_ADDRESS_TAKEN_TEXT);
        form.add_error("failover_group", FAILOVER_ADDRESS_TAKEN_TEXT);
        return;
    }
    if (form.text("is_spare") == "Y" && (!group || *group == 0)) {
        form.add_error("is_spare", SPARE_NEEDS_GROUP_TEXT);
        form.add_error("failover_group", SPARE_NEEDS_GROUP_TEXT);
        return;
    }
    if (!validate_webservice(form, &stored, logger, &form.plain_http)) return;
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
        if (!form.errors().empty()) return;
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
    form.ddns_changed = ddns_enabled != stored.dynamicDNS() ||
                        (ddns_enabled && ((domain && first_label != newhostname) ||
                                          (!domain && !newhostname.empty())));
    if (form.ddns_changed) {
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
        if (!form.errors().empty()) return;
        form.removal = hosted_name_removal(stored, ddns_enabled, replaced, domain, mac);
    } else if (!newhostname.empty() && domain && hooks.zone &&
               ends_with(lower(*domain), "." + lower(hooks.zone())) && hooks.validate_ddns_input) {
        Server probe = stored;
        try {
            auto name = hooks.validate_ddns_input(newhostname, probe, domain, d);
            if (name) form.cleaned_data()["newhostname"] = *name;
        } catch (const framework::rest::ApiError& e) {
            form.add_error("newhostname", e.body().value("detail", std::string(e.what())));
        }
    }
}

// Every visit of the add and edit pages: the system's address recorded, the form made and the
// posted data logged without its secrets.
std::unique_ptr<forms::Form> page_form(http::Request& r, const Server* stored) {
    auto logger = page_log(r);
    db::Database& d = db::Database::get();
    const auto user = acting_user(r);
    record_system_address(r, d);
    std::unique_ptr<forms::Form> form;
    if (stored)
        form = std::make_unique<EditForm>(user, *stored, std::nullopt, d);
    else
        form = std::make_unique<AddForm>(user, false, std::nullopt, d);
    logger->debug("{} get_form_kwargs", view_name(*form));
    if (r.method != "POST") {
        log_form_kwargs(logger, nullptr);
    } else {
        const forms::Data data = r.POST.items();
        log_form_kwargs(logger, &data);
    }
    return form;
}

// The variables of the add and edit pages beside the form and its sets; a refused post is
// logged.
void page_vars(http::Request& r, forms::Form& form, const Server* stored, json& vars) {
    auto logger = page_log(r);
    db::Database& d = db::Database::get();
    if (r.method == "POST") {
        const PostState& state = state_of(form);
        if (form.errors().empty())
            logger->error("{} form set errors: picture: {}; additional data: {}", view_name(form),
                          state.images->errors_text(), state.supplemental->errors_text());
        log_form_errors(logger, view_name(form), form);
    }
    vars["cancel_url"] = stored ? "/server/" + stored->slug + "/" : "/servers/";
    if (!stored)
        vars["disc_count"] = DiscoverService(DISCOVERY_PROBE_RECORDERS, page_log(r)).run(d).size();
    const auto& hooks = ddns_hooks();
    if (hooks.page_context) hooks.page_context(vars, d);
    vars["warnings"] = json::array();
}

// What follows a stored add or edit: the add's message, the old hosted name given up (only once
// the edit is stored: a refused edit leaves the recorder reachable by it) and the warnings.
void after_saved(http::Request& r, forms::Form& form, const Server& s, bool created) {
    db::Database& d = db::Database::get();
    PostState& state = state_of(form);
    if (created) {
        std::string group_name;
        if (auto g = db::objects<organization::EnterpriseGroup>(d)
                         .filter("id", Value(s.group_id))
                         .first())
            group_name = g->name;
        http::success(r,
                      "Server " + static_cast<AddForm&>(form).text("address") +
                          " successfully added to " + group_name,
                      "success");
    } else {
        const auto& hooks = ddns_hooks();
        if (!state.removal.is_null() && hooks.send_to_worker)
            hooks.send_to_worker(state.removal, d);
    }
    if (state.plain_http) http::warning(r, CLEAR_TEXT_GATEWAY_WARNING);
    if (created ? s.dynamicDNS() : state.ddns_changed)
        http::warning(r, DDNS_PROPERGATION_WARNING_MSG, "alert");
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
    pages.can_add = pages.can_edit = true;
    pages.addresses["add"] = {"addserver/", ADD_SERVER_ROUTE};
    pages.addresses["edit"] = {"editserver/<slug:slug>/", EDIT_SERVER_ROUTE};
    pages.forms_superuser_only = true;
    pages.form_body = http::BodyKind::Files;
    pages.form_template = "server/server_form.html";
    // Only a live recorder in the user's groups is edited (the pages show spares beside them).
    pages.edit_scope = [](const http::Request& r, db::QueryCore rows) {
        rows.add(db::Q("removalDate__isnull", Value(true)));
        return scope::apply(r, std::move(rows));
    };
    pages.form_by(page_form);
    pages.add_companion(
        "serverimage_form", [](http::Request&, forms::Form& form, const Server* stored) {
            auto set = std::make_unique<ServerImageFormSet>(stored, db::Database::get());
            state_of(form).images = set.get();
            return set;
        });
    pages.add_companion(
        "serversupplemental_form", [](http::Request&, forms::Form& form, const Server* stored) {
            auto set = std::make_unique<ServerSupplementalFormSet>(stored, db::Database::get());
            state_of(form).supplemental = set.get();
            return set;
        });
    pages.on_clean([](http::Request& r, forms::Form& form, Server&) {
        if (auto* adding = dynamic_cast<AddForm*>(&form))
            add_checks(r, *adding);
        else
            edit_checks(r, dynamic_cast<EditForm&>(form));
    });
    pages.on_save_form([](http::Request&, forms::Form& form, Server& record, bool created) {
        record = created ? dynamic_cast<AddForm&>(form).save(true)
                         : dynamic_cast<EditForm&>(form).save(true);
    });
    // The add says where the recorder went (after_saved); the edit says nothing of its own.
    pages.saved_text_of([](http::Request&, const Server&, bool) { return std::string(); });
    pages.after_saving(after_saved);
    pages.on_form_page(page_vars);
    pages.done_at([](const http::Request& r, const Server& s) -> std::string {
        if (r.params.count("slug")) return "/server/" + s.slug + "/";
        return r.POST.get_or("another", "").empty() ? "/servers/" : ADD_SERVER_PATH;
    });
}

}  // namespace kestrane::server
