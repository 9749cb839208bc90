#include "webservice/models.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "framework/db/connection.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/hosts.hpp"
#include "schedule/models.hpp"
#include "versioning/models.hpp"
#include "webservice/passwords.hpp"

namespace kestrane::webservice {

using db::FieldKind;
using db::OnDelete;

const db::BunchMixin<db::Status>& WebserviceStatuses() {
    static const db::BunchMixin<db::Status> t{
        {"Connected", {"Running", 1, false, false, false}},
        {"Warning", {"Health Warning", 2, false, true, false}},
        {"Disconnected", {"Disconnected", 3, true, false, false}},
        {"Locating", {"Locating", 4, true, false, false}},
        {"Remote", {"Remote Restriction", 5, false, true, false}},
    };
    return t;
}

const db::ModelMeta& WebserviceStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceStatus> b("webservice", "WebserviceStatus");
        b.field(&WebserviceStatus::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&WebserviceStatus::name, "name", 150, {.verbose_name = "status"});
        const std::vector<std::pair<db::Value, std::string>> flags = {{db::Value(0), "False"},
                                                                      {db::Value(1), "True"}};
        for (auto [member, name] : {std::pair{&WebserviceStatus::isError, "isError"},
                                    std::pair{&WebserviceStatus::isWarning, "isWarning"},
                                    std::pair{&WebserviceStatus::isDetached, "isDetached"}})
            b.field(member, name, FieldKind::Int32,
                    {.choices = flags, .default_value = db::Value(0)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Webservice::meta() {
    static const auto m = [] {
        db::ModelBuilder<Webservice> b("webservice", "Webservice");
        b.field(&Webservice::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        b.truncating_char_field(&Webservice::address, "address", 100);
        b.char_field(&Webservice::username, "username", 150,
                     {.null = true, .blank = true, .verbose_name = "server username"});
        b.field(&Webservice::password, "password", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "server password"});
        b.char_field(&Webservice::adminUsername, "adminUsername", 150,
                     {.null = true, .blank = true, .verbose_name = "administrator username"});
        b.field(&Webservice::adminPassword, "adminPassword", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "administrator password"});
        b.foreign_key(&Webservice::webserviceStatus_id, "webserviceStatus",
                      "webservice.WebserviceStatus", OnDelete::Cascade, {.verbose_name = "status"});
        b.field(&Webservice::additionalData, "additionalData", FieldKind::Text,
                {.blank = true, .verbose_name = "additional data"});
        b.index("webservice_webservice_address_username_uniq", {"address", "username"}, true);
        // Checked before the write too, so that a form or a request is refused with a text
        // rather than failing on the index.
        b.unique_together({"address", "username"},
                          "The fields address, username must make a unique set.");
        b.many_to_many("productVersions", "versioning.ProductVersion",
                       "webservice_webserviceproduct");
        auto meta = b.build();
        // The link table names its column after its own field.
        meta->many_to_many.back().to_column = "productVersion_id";
        return meta;
    }();
    return *m;
}

const db::ModelMeta& WebserviceProduct::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceProduct> b("webservice", "WebserviceProduct");
        b.field(&WebserviceProduct::id, "id", FieldKind::AutoId);
        b.foreign_key(&WebserviceProduct::webservice_id, "webservice", "webservice.Webservice",
                      OnDelete::Cascade);
        b.foreign_key(&WebserviceProduct::productVersion_id, "productVersion",
                      "versioning.ProductVersion", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& WebserviceScheduledUpdate::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceScheduledUpdate> b("webservice", "WebserviceScheduledUpdate");
        b.field(&WebserviceScheduledUpdate::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        b.foreign_key(&WebserviceScheduledUpdate::webservice_id, "webservice",
                      "webservice.Webservice", OnDelete::Cascade);
        b.foreign_key(&WebserviceScheduledUpdate::version_id, "version",
                      "versioning.ProductVersion", OnDelete::Cascade,
                      {.verbose_name = "product version"});
        b.foreign_key(&WebserviceScheduledUpdate::scheduledAction_id, "scheduledAction",
                      "schedule.ScheduledAction", OnDelete::Cascade, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::string WebserviceScheduledUpdate::str(db::Database& d) const {
    std::string address;
    if (auto w = db::QuerySet<Webservice>(d).filter("id", db::Value(webservice_id)).first())
        address = w->address;
    std::string when;
    if (scheduledAction_id)
        if (auto a = db::QuerySet<schedule::ScheduledAction>(d)
                         .filter("id", db::Value(*scheduledAction_id))
                         .first())
            when = db::format_datetime(a->scheduledTime);
    return address + " update at " + when;
}

void WebserviceScheduledUpdate::remove(bool permanentDelete, db::Database& d) {
    schedule::delete_child(meta(), this, permanentDelete, d);
}

void WebserviceScheduledUpdate::undelete(db::Database& d) {
    schedule::undelete_child(meta(), this, d);
}

std::string Webservice::clearpassword() const {
    if (!password || password->empty()) return "";
    return password_vault().clear_from_b64enc(*password);
}

void Webservice::set_clearpassword(const std::string& clear) {
    password = password_vault().b64enc_from_clear(clear);
}

std::string Webservice::clearadminpassword() const {
    if (!adminPassword || adminPassword->empty()) return "";
    return admin_password_vault().clear_from_b64enc(*adminPassword);
}

void Webservice::set_clearadminpassword(const std::string& clear) {
    adminPassword = admin_password_vault().b64enc_from_clear(clear);
}

std::string Webservice::get_clear_admin_password(const std::string& value) {
    return admin_password_vault().b64enc_from_clear(value);
}

namespace {

std::optional<versioning::ProductVersion> first_version(std::int64_t webservice_id,
                                                        db::Database& d) {
    auto link = db::QuerySet<WebserviceProduct>(d)
                    .filter("webservice", db::Value(webservice_id))
                    .order_by({"id"})
                    .first();
    if (!link) return std::nullopt;
    return db::QuerySet<versioning::ProductVersion>(d)
        .filter("id", db::Value(link->productVersion_id))
        .first();
}

}  // namespace

std::optional<std::string> Webservice::webservice_version(db::Database& d) const {
    if (auto v = first_version(id, d)) return v->name;
    return std::nullopt;
}

std::optional<std::string> Webservice::platform(db::Database& d) const {
    auto v = first_version(id, d);
    if (!v) return std::nullopt;
    if (auto p =
            db::QuerySet<versioning::Platform>(d).filter("id", db::Value(v->platform_id)).first())
        return p->name;
    return std::nullopt;
}

bool Webservice::is_deletable(db::Database& d) const {
    return !db::QuerySet<Webservice>(d)
                .filter("id", db::Value(id))
                .filter("server__id__isnull", false)
                .exists();
}

bool Webservice::has_non_deleted_servers(db::Database& d) const {
    return db::QuerySet<Webservice>(d)
        .filter("id", db::Value(id))
        .filter("server__id__isnull", false)
        .filter("server__removalDate__isnull", true)
        .exists();
}

std::string get_valid_url(const std::string& address) {
    std::string url = address;
    if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
    constexpr std::string_view login = "/login.web";
    if (url.ends_with(login))
        url.erase(url.size() - login.size());
    else if (url.ends_with('/'))
        url.pop_back();
    return url;
}

namespace {

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The host of a gateway address, when the address passes the address check.
std::optional<std::string_view> address_host(std::string_view address) {
    for (const std::string_view scheme : {"http://", "https://"})
        if (address.starts_with(scheme)) {
            address.remove_prefix(scheme.size());
            break;
        }
    if (address.ends_with('/')) address.remove_suffix(1);
    // The host ends at the port's colon (after the brackets of an IPv6 address).
    const std::size_t close = address.starts_with('[') ? address.find(']') : 0;
    const std::size_t colon = close == std::string_view::npos ? close : address.find(':', close);
    const std::string_view host = address.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : address.substr(colon);
    const bool rest_ok = rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
    if (db::is_url_host(host) && rest_ok) return host;
    return std::nullopt;
}

std::mutex branch_hosts_mutex;
std::shared_ptr<const db::HostList> branch_hosts;

}  // namespace

std::optional<std::string> gateway_address_error(std::string_view address) {
    if (address_host(address)) return std::nullopt;
    return std::string(GATEWAY_ADDRESS_TEXT);
}

std::shared_ptr<const db::HostList> branch_gateway_hosts() {
    std::lock_guard lock(branch_hosts_mutex);
    if (!branch_hosts) {
        const char* text = std::getenv(BRANCH_GATEWAY_HOSTS_SETTING);
        try {
            branch_hosts = std::make_shared<const db::HostList>(
                db::HostList::parse(text ? std::string_view(text) : std::string_view()));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string(BRANCH_GATEWAY_HOSTS_SETTING) + ": " +
                                        e.what());
        }
    }
    return branch_hosts;
}

void set_branch_gateway_hosts(std::optional<db::HostList> hosts) {
    std::lock_guard lock(branch_hosts_mutex);
    if (hosts)
        branch_hosts = std::make_shared<const db::HostList>(std::move(*hosts));
    else
        branch_hosts.reset();
}

std::optional<std::string> gateway_address_error(std::string_view address,
                                                 bool branch_administrator) {
    const auto host = address_host(address);
    if (!host) return std::string(GATEWAY_ADDRESS_TEXT);
    if (!branch_administrator) return std::nullopt;
    const auto allowed = branch_gateway_hosts();
    if (allowed->empty() || allowed->contains(*host)) return std::nullopt;
    return std::string(GATEWAY_HOST_NOT_ALLOWED_TEXT);
}

std::pair<long long, db::DateTime> WebserviceScheduledUpdate::bulk_delete(
    const organization::EnterpriseUser&, const db::QuerySet<WebserviceScheduledUpdate>& updates,
    db::Database& d) {
    const db::DateTime removal = db::now();
    db::Atomic tx(d);
    // The rows are fixed before anything is stamped: a selection of live rows would otherwise
    // lose its rows half-way.
    std::vector<db::Value> ids, action_ids;
    for (auto& row : updates.values({"id", "scheduledAction"})) {
        ids.emplace_back(row[0].second);
        if (!db::is_null(row[1].second)) action_ids.emplace_back(row[1].second);
    }
    if (ids.empty()) return {0, removal};
    if (!action_ids.empty()) {
        auto slugs = db::QuerySet<schedule::ScheduledAction>(d).filter("id__in", action_ids);
        db::QuerySet<schedule::ScheduledAction>(d)
            .live()
            .filter(db::Q("slug__in", db::select_of(slugs.core(), "slug")))
            .update({{"removalDate", db::Value(removal)}});
    }
    const long long count = db::QuerySet<WebserviceScheduledUpdate>(d)
                                .filter("id__in", ids)
                                .update({{"removalDate", db::Value(removal)}});
    return {count, removal};
}

std::optional<WebserviceScheduledUpdate> next_upcoming_action(std::int64_t webservice_id,
                                                              db::Database& d) {
    return db::QuerySet<WebserviceScheduledUpdate>(d)
        .live()
        .filter("webservice", db::Value(webservice_id))
        .filter("scheduledAction__removalDate__isnull", true)
        .filter("scheduledAction__status", db::Value(schedule::ActionStatuses::Scheduled))
        .order_by({"scheduledAction__scheduledTime", "id"})
        .first();
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<WebserviceStatus>(WebserviceStatuses(), logger, d);
    // Rows inserted with their ids leave the identity sequence behind (PostgreSQL only).
    db::SetSequence(WebserviceStatus::meta(), d);
}

void apply_address_change(Webservice& row, const std::string& new_address,
                          bool new_admin_password_given) {
    if (new_address == row.address) return;
    row.address = new_address;
    row.webserviceStatus_id = LOCATING_STATUS;
    if (!new_admin_password_given) row.adminPassword = std::nullopt;
}

void register_models() {
    versioning::register_models();
    WebserviceStatus::meta();
    Webservice::meta();
    WebserviceProduct::meta();
    schedule::register_models();
    WebserviceScheduledUpdate::meta();
    schedule::register_child_kind(
        {.meta = &WebserviceScheduledUpdate::meta(),
         .update_type_ids = schedule::WEBSERVICE_UPDATE_TYPE_IDS,
         .related_name = "webservicescheduledupdate",
         .visible = [](const organization::EnterpriseUser&, db::Database&) {
             return db::Q("webservice__removalDate__isnull", true);
         }});
}

}  // namespace kestrane::webservice
