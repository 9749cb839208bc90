#include "server/bulk_add.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "framework/db/connection.hpp"
#include "framework/http/middleware.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "server/ddns_hooks.hpp"
#include "server/server_forms.hpp"
#include "server/serverlist_file.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::server {

namespace {

using db::Value;
namespace forms = framework::forms;

constexpr std::int64_t STATUS_LOCATING = 1;
constexpr std::int64_t TO_SERVER = 1;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string posted(const forms::Data& data, const std::string& name) {
    std::string out;
    for (const auto& [k, v] : data)
        if (k == name) out = v;
    return out;
}

// A dialled recorder's identity: address, user name, group, port.
using Identity = std::tuple<std::string, std::string, std::int64_t, std::int32_t>;

Identity identity_of(const Server& s) {
    return {s.address, s.username.value_or(""), s.group_id, s.port};
}

// Every stored row (live or removed) at one of `addresses`, lowest id first, read in batches.
std::vector<Server> rows_at(const std::vector<std::string>& addresses, db::Database& d) {
    std::set<std::string> unique(addresses.begin(), addresses.end());
    std::vector<Value> all(unique.begin(), unique.end());
    std::vector<Server> out;
    for (std::size_t i = 0; i < all.size(); i += BULK_ADD_BATCH) {
        std::vector<Value> chunk(all.begin() + i,
                                 all.begin() + std::min(all.size(), i + BULK_ADD_BATCH));
        for (auto& s : db::objects<Server>(d).filter(db::Q("address__in", chunk)).all())
            out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const Server& a, const Server& b) { return a.id < b.id; });
    return out;
}

// The record takes over the stored row: its id and what the row has gathered since it was added.
void replace_row(Server& record, const Server& row) {
    record.id = row.id;
    record.slug = row.slug;
    record.lastStatusUpdate = row.lastStatusUpdate;
    record.metadata_id = row.metadata_id;
}

void set_hostname_link(Server& s, db::Database& d) {
    const auto& hooks = ddns_hooks();
    if (hooks.set_server_hostname) hooks.set_server_hostname(s, std::nullopt, s.address, d);
}

// The gateway key: the normalised address's host, without regard to case, and the user name.
std::string gateway_key(const std::string& address, const std::string& username) {
    return lower(address_netloc(webservice::get_valid_url(address))) + '\n' + username;
}

template <class T, class F>
void in_batches(std::vector<T>& rows, db::Database& d, F&& fn) {
    for (std::size_t i = 0; i < rows.size(); i += BULK_ADD_BATCH) {
        std::vector<T> chunk(rows.begin() + i,
                             rows.begin() + std::min(rows.size(), i + BULK_ADD_BATCH));
        db::atomic([&] { fn(chunk); }, d);
        std::copy(chunk.begin(), chunk.end(), rows.begin() + i);
    }
}

}  // namespace

void check_bulk_add_choices(const organization::EnterpriseUser& user,
                            std::optional<std::int64_t> group,
                            std::optional<std::int64_t> webservice_id, db::Database& d) {
    if (group) {
        const auto visible = organization::get_visible_group_ids(user, d);
        if (std::find(visible.begin(), visible.end(), *group) == visible.end())
            throw BulkAddChoiceError(
                "Select a valid choice. That choice is not one of the "
                "available choices.");
    }
    if (webservice_id && !db::objects<webservice::Webservice>(d)
                              .live()
                              .filter(webservice::visible_webservices_condition(user, d))
                              .filter("id", Value(*webservice_id))
                              .exists())
        throw BulkAddChoiceError(
            "Select a valid choice. That choice is not one of the available choices.");
}

std::optional<webservice::Webservice> create_webservice(
    const forms::Data& post, const std::function<void(const std::string&)>& error_handler,
    db::Database& d) {
    std::string address = posted(post, "webservice_address");
    if (address.empty()) address = posted(post, "discovery_webservice");
    const std::string username = posted(post, "webservice_username");
    const std::string password = posted(post, "webservice_password");
    const std::string admin_username = posted(post, "webservice_adminUsername");
    const std::string admin_password = posted(post, "webservice_adminPassword");
    const bool administration = !posted(post, "checkAdministration").empty();
    if (address.empty() || username.empty() || password.empty()) {
        error_handler(WEBSERVICE_FIELDS_TEXT);
        return std::nullopt;
    }
    if (administration && (admin_username.empty() || admin_password.empty())) {
        error_handler(ADMIN_CREDENTIALS_TEXT);
        return std::nullopt;
    }
    return get_or_create_webservice(address, username, password, administration, admin_username,
                                    admin_password, true, d);
}

void save_webservices(const std::vector<Server>& servers, const forms::Data& post,
                      db::Database& d) {
    const bool administration = !posted(post, "checkAdministration").empty();
    std::string admin_username = posted(post, "webservice_adminUsername");
    std::string admin_password = posted(post, "webservice_adminPassword");
    if (administration && (admin_username.empty() || admin_password.empty()))
        throw std::invalid_argument(ADMIN_CREDENTIALS_TEXT);
    if (!administration) admin_username.clear(), admin_password.clear();
    if (!admin_password.empty())
        admin_password = webservice::Webservice::get_clear_admin_password(admin_password);
    bulk_add_websrvices_to_servers(servers, admin_username, admin_password, d);
}

void bulk_add_websrvices_to_servers(const std::vector<Server>& servers,
                                    const std::string& admin_username,
                                    const std::string& admin_password, db::Database& d) {
    std::map<std::string, webservice::Webservice> stored;
    for (auto& w : db::objects<webservice::Webservice>(d).order_by({"-id"}).all()) {
        std::string key = gateway_key(w.address, w.username.value_or(""));
        stored[key] = std::move(w);  // lowest id last: the first gateway of a key wins
    }
    const auto& hooks = ddns_hooks();
    std::map<std::int64_t, std::string> domains;
    if (hooks.hostname_domains) {
        std::vector<std::int64_t> ids;
        for (const auto& s : servers)
            if (s.hostname_id) ids.push_back(*s.hostname_id);
        domains = hooks.hostname_domains(ids, d);
    }
    std::vector<std::string> server_keys;
    std::map<std::string, webservice::Webservice> created, updated;
    for (const auto& s : servers) {
        std::string address = s.address;
        if (s.hostname_id)
            if (auto it = domains.find(*s.hostname_id); it != domains.end()) address = it->second;
        const std::string username = s.username.value_or("");
        const std::string key = gateway_key(address, username);
        server_keys.push_back(key);
        webservice::Webservice w;
        if (auto it = updated.find(key); it != updated.end()) {
            w = it->second;
        } else if (auto c = created.find(key); c != created.end()) {
            w = c->second;
        } else if (auto st = stored.find(key); st != stored.end()) {
            w = st->second;
        } else {
            w.address = webservice::get_valid_url(address);
            w.username = username;
            w.webserviceStatus_id = webservice::LOCATING_STATUS;
            w.slug = db::generate_slug();
        }
        w.set_clearpassword(s.clearpassword());
        w.removalDate.reset();
        // Empty administrator values keep what the gateway already holds.
        if (!admin_username.empty()) w.adminUsername = admin_username;
        if (!admin_password.empty()) w.adminPassword = admin_password;
        (w.id != 0 ? updated : created)[key] = w;
    }

    std::vector<webservice::Webservice> to_create;
    for (auto& [key, w] : created) to_create.push_back(w);
    in_batches(to_create, d, [&](std::vector<webservice::Webservice>& chunk) {
        db::bulk_create(chunk, static_cast<int>(BULK_ADD_BATCH), d);
    });
    std::vector<webservice::Webservice> to_update;
    for (auto& [key, w] : updated) to_update.push_back(w);
    in_batches(to_update, d, [&](std::vector<webservice::Webservice>& chunk) {
        for (auto& w : chunk) db::save(w, {}, d);
    });

    std::map<std::string, std::int64_t> ids;
    for (const auto& w : db::objects<webservice::Webservice>(d).order_by({"-id"}).all())
        ids[gateway_key(w.address, w.username.value_or(""))] = w.id;
    std::vector<Server> bound;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto it = ids.find(server_keys[i]);
        if (it == ids.end() || servers[i].id == 0) continue;
        Server s = servers[i];
        s.webservice_id = it->second;
        bound.push_back(std::move(s));
    }
    in_batches(bound, d, [&](std::vector<Server>& chunk) {
        db::bulk_update(chunk, {"webservice"}, static_cast<int>(BULK_ADD_BATCH), d);
    });
}

std::vector<Server> save_file_servers(std::vector<Server> records, std::int64_t group,
                                      const std::string& username, const std::string& password,
                                      std::optional<std::int64_t> webservice_id, db::Database& d) {
    std::vector<std::string> addresses;
    for (const auto& r : records) addresses.push_back(r.address);
    const std::vector<Server> rows = rows_at(addresses, d);
    std::map<Identity, const Server*> live, any;
    for (const auto& row : rows) {
        any.emplace(identity_of(row), &row);
        if (!row.removalDate) live.emplace(identity_of(row), &row);
    }
    std::string stored_password;
    std::vector<Server> added, replacing, existing;
    std::set<Identity> taken;  // identities this file already wrote
    for (auto& r : records) {
        if (auto it = live.find(identity_of(r)); it != live.end()) {
            if (taken.insert(it->first).second) existing.push_back(*it->second);
            continue;
        }
        if (r.username.value_or("").empty()) r.username = username;
        if (r.clearpassword().empty()) {
            if (stored_password.empty() && !password.empty())
                stored_password = Server::get_clear_password(password);
            r.password = stored_password;
        }
        if (r.group_id == 0) r.group_id = group;
        if (webservice_id) r.webservice_id = *webservice_id;
        r.connectionType_id = TO_SERVER;
        r.removalDate.reset();
        const Identity id = identity_of(r);
        // A second section of the same recorder in one file changes nothing more.
        if (!taken.insert(id).second) continue;
        if (auto it = live.find(id); it != live.end()) {
            existing.push_back(*it->second);
        } else if (auto row = any.find(id); row != any.end()) {
            replace_row(r, *row->second);
            replacing.push_back(std::move(r));
        } else {
            if (r.slug.empty()) r.slug = db::generate_slug();
            added.push_back(std::move(r));
        }
    }
    // The host-name rows of the recorders named by DNS name, for all of them at once.
    const auto& hooks = ddns_hooks();
    if (hooks.set_servers_hostnames) {
        hooks.set_servers_hostnames(added, d);
        hooks.set_servers_hostnames(replacing, d);
    } else {
        for (auto& r : added) set_hostname_link(r, d);
        for (auto& r : replacing) set_hostname_link(r, d);
    }
    const std::size_t batches =
        (std::max(added.size(), replacing.size()) + BULK_ADD_BATCH - 1) / BULK_ADD_BATCH;
    for (std::size_t b = 0; b < batches; ++b) {
        auto slice = [&](std::vector<Server>& all) {
            const std::size_t from = std::min(all.size(), b * BULK_ADD_BATCH);
            const std::size_t to = std::min(all.size(), from + BULK_ADD_BATCH);
            return std::vector<Server>(all.begin() + from, all.begin() + to);
        };
        std::vector<Server> a = slice(added), u = slice(replacing);
        db::atomic([&] { bulk_save(a, u, d); }, d);
        std::copy(a.begin(), a.end(), added.begin() + std::min(added.size(), b * BULK_ADD_BATCH));
        std::copy(u.begin(), u.end(),
                  replacing.begin() + std::min(replacing.size(), b * BULK_ADD_BATCH));
    }
    std::vector<Server> out = std::move(added);
    out.insert(out.end(), replacing.begin(), replacing.end());
    out.insert(out.end(), existing.begin(), existing.end());
    return out;
}

std::vector<Server> save_discovered_servers(const std::vector<std::string>& addresses,
                                            std::int64_t group, const std::string& username,
                                            const std::string& password,
                                            std::optional<std::int64_t> webservice_id,
                                            db::Database& d) {
    const std::vector<Server> rows = rows_at(addresses, d);
    std::map<Identity, const Server*> any;
    for (const auto& row : rows) any.emplace(identity_of(row), &row);
    const std::string stored_password = Server::get_clear_password(password);
    std::vector<Server> out;
    std::set<std::string> seen;
    for (const auto& address : addresses) {
        if (!seen.insert(address).second) continue;  // an address selected twice is added once
        Server s;
        s.address = address;
        s.serverStatus_id = STATUS_LOCATING;
        s.connectionType_id = TO_SERVER;
        s.port = DEFAULT_SERVER_PORT;
        s.username = username;
        s.password = stored_password;
        s.group_id = group;
        if (webservice_id) s.webservice_id = *webservice_id;
        if (auto row = any.find(identity_of(s)); row != any.end()) {
            replace_row(s, *row->second);
        } else {
            s.slug = db::generate_slug();
        }
        set_hostname_link(s, d);
        s.save(d);
        out.push_back(s);
    }
    return out;
}

namespace {

namespace http = kestrane::framework::http;
using json = nlohmann::json;

constexpr const char* BULK_ADD_ROUTE = "addbulkserver";
constexpr const char* DISCOVER_ROUTE = "discoverservers";
constexpr const char* ADD_SERVER_FALLBACK = "/addserver/";

// The pages' error handler: the message, then back to the referring page of this site.
http::Response parse_error_handler(http::Request& r, const std::string& text) {
    http::error(r, "Error: " + text, "alert");
    try {
        const std::string back = framework::views::go_back_target(r, "");
        return http::Response::redirect(back.empty() ? ADD_SERVER_FALLBACK : back);
    } catch (const std::exception&) {
        return http::Response::redirect(ADD_SERVER_FALLBACK);
    }
}

http::Response to_page(http::Request& r, const std::string& text, const std::string& route) {
    http::error(r, text, "alert");
    return http::Response::redirect(r.app->reverse(route, {}));
}

std::optional<std::int64_t> posted_id(const http::Request& r, const std::string& name) {
    const std::string text = r.POST.get_or(name, "");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

organization::EnterpriseUser acting_user(const http::Request& r) {
    auto user = organization::current_user(r);
    if (!user) throw http::PermissionDenied("");
    return *user;
}

// The gateway id of the posted web-service choice; nothing for "none" and "server". Sets `reply`
// when the request ends here.
std::optional<std::int64_t> chosen_gateway(http::Request& r, std::optional<http::Response>& reply,
                                           db::Database& d) {
    const std::string selection = r.POST.get_or("webservice_selection", "");
    if (selection == "new" || selection == "discovery") {
        auto w = create_webservice(
            r.POST.items(), [&](const std::string& e) { reply = parse_error_handler(r, e); }, d);
        return w ? std::optional<std::int64_t>(w->id) : std::nullopt;
    }
    if (selection == "existing") return posted_id(r, "webservices");
    return std::nullopt;
}

// The common end of both posts: the gateways on the recorders' own addresses, then the list.
http::Response finish(http::Request& r, const std::vector<Server>& servers, db::Database& d) {
    if (r.POST.get_or("webservice_selection", "") == "server") {
        try {
            save_webservices(servers, r.POST.items(), d);
        } catch (const std::invalid_argument&) {
            return parse_error_handler(r, ADMIN_CREDENTIALS_TEXT);
        }
    }
    http::success(r, BULK_ADD_DONE_TEXT, "success");
    return http::Response::redirect("/servers/");
}

http::Response render(http::Request& r, BaseBulkServerCreateForm& form, std::size_t found) {
    json vars = {{"form", form.to_template()},
                 {"disc_count", found},
                 {"file_upload", r.route_name == BULK_ADD_ROUTE}};
    return r.app->render(r, "server/server_bulkadd_form.html", vars);
}

http::Response ServerBulkCreateView(http::Request& r) {
    const auto user = acting_user(r);
    db::Database& d = db::Database::get();
    if (r.method != "POST") {
        ServerBulkCreateForm form(user, std::nullopt, d);
        const auto found = DiscoverService(DISCOVERY_PROBE_RECORDERS).run(d).size();
        return render(r, form, found);
    }
    const http::UploadedFile* file = nullptr;
    for (const auto& f : r.FILES)
        if (f.field_name == "inifile") file = &f;
    if (!file || file->data.empty()) return to_page(r, "Error: No file Selected", BULK_ADD_ROUTE);
    const std::int64_t group =
        posted_id(r, "group").value_or(user.group_id.value_or(organization::ROOT_GROUP_ID));
    std::optional<http::Response> reply;
    std::vector<Server> records;
    try {
        check_bulk_add_choices(user, group, std::nullopt, d);
        if (r.POST.get_or("webservice_selection", "") == "existing")
            check_bulk_add_choices(user, std::nullopt, posted_id(r, "webservices").value_or(0), d);
        std::istringstream in(file->data);
        records = parse_ini_stream(in, group);
    } catch (const std::exception& e) {
        return to_page(r, e.what(), BULK_ADD_ROUTE);
    }
    const auto gateway = chosen_gateway(r, reply, d);
    if (reply) return std::move(*reply);
    auto saved = save_file_servers(std::move(records), group, r.POST.get_or("username", ""),
                                   r.POST.get_or("password", ""), gateway, d);
    return finish(r, saved, d);
}

http::Response ServerDiscoveryCreateView(http::Request& r) {
    const auto user = acting_user(r);
    db::Database& d = db::Database::get();
    if (r.method != "POST") {
        const json found = DiscoverService(DISCOVERY_PROBE_RECORDERS).run(d);
        ServerDiscoveryCreateForm form(user, found, std::nullopt, d);
        return render(r, form, found.size());
    }
    std::vector<std::string> addresses;
    for (const auto& [k, v] : r.POST.items())
        if (k == "servers" && !v.empty()) addresses.push_back(v);
    if (addresses.empty()) return to_page(r, "Error: No Servers Selected", DISCOVER_ROUTE);
    const std::string username = r.POST.get_or("username", "");
    const std::string password = r.POST.get_or("password", "");
    if (username.empty() || password.empty())
        return to_page(r, "Error: Server Username and Password are required", DISCOVER_ROUTE);
    const std::int64_t group =
        posted_id(r, "group").value_or(user.group_id.value_or(organization::ROOT_GROUP_ID));
    try {
        check_bulk_add_choices(user, group, std::nullopt, d);
        if (r.POST.get_or("webservice_selection", "") == "existing")
            check_bulk_add_choices(user, std::nullopt, posted_id(r, "webservices").value_or(0), d);
    } catch (const BulkAddChoiceError& e) {
        return to_page(r, std::string("Error: ") + e.what(), DISCOVER_ROUTE);
    }
    std::optional<http::Response> reply;
    const auto gateway = chosen_gateway(r, reply, d);
    if (reply) return std::move(*reply);
    auto saved = save_discovered_servers(addresses, group, username, password, gateway, d);
    return finish(r, saved, d);
}

}  // namespace

void add_bulk_add_pages(framework::views::PagesOf<Server>& pages) {
    pages.extra_pages.push_back(
        {.address = "addbulkserver/",
         .route = BULK_ADD_ROUTE,
         .superuser_only = true,
         .handle = [](const framework::views::ModelPages&, http::Request& r) {
             return ServerBulkCreateView(r);
         }});
    pages.extra_pages.push_back(
        {.address = "discoverservers/",
         .route = DISCOVER_ROUTE,
         .superuser_only = true,
         .handle = [](const framework::views::ModelPages&, http::Request& r) {
             return ServerDiscoveryCreateView(r);
         }});
}

}  // namespace kestrane::server
