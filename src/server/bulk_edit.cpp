#include "server/bulk_edit.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "failover/models.hpp"
#include "framework/http/middleware.hpp"
#include "organization/middleware.hpp"
#include "server/bulk_add.hpp"
#include "server/ddns_hooks.hpp"
#include "server/passwords.hpp"
#include "server/server_forms.hpp"
#include "server/services.hpp"
#include "server/views.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

using json = nlohmann::json;
using db::Value;
namespace forms = framework::forms;

namespace {

constexpr std::int64_t TO_SERVER = 1;
constexpr std::int64_t FROM_SERVER = 2;

// A recorder's identity: address, port, group, user name (dialled) or serial and group (dialling
// in); the unused members stay empty.
using Identity = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;

struct Row {
    std::int64_t id = 0;
    std::string address, serial, username, slug, mac;
    std::int64_t port = 0, group = 0, type = 0;
    bool removed = false;
    std::optional<std::int64_t> webservice, hostname;
};

Identity identity_of(const Row& r) {
    if (r.type == TO_SERVER) return {r.address, r.port, r.group, r.username};
    return {r.serial, 0, r.group, ""};
}

std::string text_of(const Value& v) {
    return db::is_null(v) ? std::string() : db::to_text(v);
}

std::vector<Row> read_rows(db::QueryCore rows) {
    std::vector<Row> out;
    rows.set_order({"id"});
    for (const auto& r :
         rows.values({"id", "address", "serial", "username", "slug", "mac", "port", "group",
                      "connectionType", "removalDate", "webservice", "hostname"})) {
        Row x;
        x.id = db::value_to_int(r[0].second);
        x.address = text_of(r[1].second);
        x.serial = text_of(r[2].second);
        x.username = text_of(r[3].second);
        x.slug = text_of(r[4].second);
        x.mac = text_of(r[5].second);
        x.port = db::value_to_int(r[6].second);
        x.group = db::value_to_int(r[7].second);
        x.type = db::value_to_int(r[8].second);
        x.removed = !db::is_null(r[9].second);
        if (!db::is_null(r[10].second)) x.webservice = db::value_to_int(r[10].second);
        if (!db::is_null(r[11].second)) x.hostname = db::value_to_int(r[11].second);
        out.push_back(std::move(x));
    }
    return out;
}

struct Changes {
    std::optional<std::int64_t> port, group;
    std::optional<std::string> username;
    bool identity() const { return port || group || username; }
};

struct Conflict {
    std::int64_t id;
    Identity identity;
    std::int64_t type;
};

// The candidates of one connection type that would take another row's identity; identities
// held by removed rows are freed instead (their user name becomes their slug).
std::vector<Conflict> get_bulk_server_edit_conflicting_servers(
    std::int64_t type, const std::vector<Row>& candidates_all, const Changes& changes,
    db::Database& d) {
    std::map<Identity, std::int64_t> owner;
    std::map<std::int64_t, Row> by_id;
    db::QueryCore all(Server::meta(), d);
    all.add(db::Q("connectionType", Value(type)));
    for (auto& r : read_rows(all)) {
        owner[identity_of(r)] = r.id;
        by_id[r.id] = r;
    }
    std::set<std::int64_t> spares;
    if (changes.group) {
        db::QueryCore s(failover::FailoverGroupSpare::meta(), d);
        for (const auto& row : s.values({"server"})) spares.insert(db::value_to_int(row[0].second));
    }
    std::vector<Conflict> conflicts;
    std::vector<std::int64_t> counterparts;
    std::set<Identity> claimed;
    for (const auto& c : candidates_all) {
        if (c.type != type) continue;
        if (changes.group && spares.count(c.id)) {
            conflicts.push_back({c.id, identity_of(c), type});
            continue;
        }
        Row changed = c;
        if (changes.port) changed.port = *changes.port;
        if (changes.group) changed.group = *changes.group;
        if (changes.username) changed.username = *changes.username;
        const Identity old_id = identity_of(c), new_id = identity_of(changed);
        if (new_id == old_id || !claimed.count(new_id)) {
            auto it = owner.find(new_id);
            if (it != owner.end() && it->second != c.id) {
                conflicts.push_back({c.id, new_id, type});
                counterparts.push_back(it->second);
            } else {
                claimed.insert(new_id);
            }
        } else {
            conflicts.push_back({c.id, new_id, type});
        }
    }
    std::set<Identity> freed;
    for (auto id : counterparts) {
        const Row& r = by_id[id];
        if (!r.removed || freed.count(identity_of(r))) continue;
        freed.insert(identity_of(r));
        modify_conflicting_server(r.address, r.username, r.group, r.serial, r.type, true, d);
    }
    std::vector<Conflict> left;
    for (auto& c : conflicts)
        if (!freed.count(c.identity)) left.push_back(c);
    return left;
}

std::string posted(const forms::Data& data, const std::string& name) {
    std::string out;
    for (const auto& [k, v] : data)
        if (k == name) out = v;
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

json reply(int status, std::string message) {
    return {{"status", status}, {"message", std::move(message)}};
}

}  // namespace

json bulk_edit_servers(const organization::EnterpriseUser& user, const db::QueryCore& servers,
                       const forms::Data& post, db::Database& d) {
    // The bulk-edit form checks the posted values as the add form does: bounds, visible groups
    // and gateways.
    ServerCreateForm form(user, true, json::array(), d);
    forms::Data data;
    for (const auto& [k, v] : post)
        if (!(k == "group" && (v == "0" || v.empty()))) data.emplace_back(k, v);
    form.bind(data);
    if (!form.is_valid()) {
        for (const auto& [field, texts] : form.errors())
            if (!texts.empty())
                return reply(0, (field == "__all__" ? "" : field + ": ") + texts.front());
    }
    Changes changes;
    std::vector<std::pair<std::string, Value>> assignments;
    if (!posted(post, "port").empty()) {
        changes.port = form.cleaned_data()["port"].get<std::int64_t>();
        assignments.emplace_back("port", Value(*changes.port));
    }
    if (!posted(post, "username").empty()) {
        changes.username = posted(post, "username");
        assignments.emplace_back("username", Value(*changes.username));
    }
    if (const std::string g = posted(post, "group"); !g.empty() && g != "0") {
        changes.group = form.cleaned_data()["group"].get<std::int64_t>();
        assignments.emplace_back("group", Value(*changes.group));
    }
    if (const std::string pw = posted(post, "password"); !pw.empty()) {
        if (!server_password_vault()) return reply(0, NO_SERVER_PASSWORD_KEY_TEXT);
        assignments.emplace_back("password", Value(Server::get_clear_password(pw)));
    }

    const std::vector<Row> rows = read_rows(servers);
    const std::string selection = form.text("webservice_selection");
    if (selection == "new" || selection == "discovery") {
        const std::string address =
            form.text(selection == "new" ? "webservice_address" : "discovery_webservice");
        if (address.empty() || form.text("webservice_username").empty())
            return reply(0, INVALID_OPTION_TEXT);
        try {
            auto w = get_or_create_webservice(
                address, form.text("webservice_username"), form.text("webservice_password"),
                form.checked("checkAdministration"), form.text("webservice_adminUsername"),
                form.text("webservice_adminPassword"), true, d);
            assignments.emplace_back("webservice", Value(w.id));
        } catch (const std::exception& e) {
            return reply(0, e.what());
        }
    } else if (selection == "none") {
        assignments.emplace_back("webservice", Value(std::monostate{}));
    } else if (selection == "existing") {
        if (auto id = form.cleaned_data().value("webservices", json()); id.is_number_integer())
            assignments.emplace_back("webservice", Value(id.get<std::int64_t>()));
    }

    // Dynamic DNS: one request list for the recorders with a MAC and an address.
    const std::string ddns = form.text("dynamic_dns_selection");
    json messages = json::array();
    std::vector<std::int64_t> requested;
    const auto& hooks = ddns_hooks();
    if (ddns == "enable" || ddns == "disable") {
        const std::string zone = hooks.zone ? lower(hooks.zone()) : "";
        std::map<std::int64_t, std::string> domains;
        if (hooks.hostname_domains) {
            std::vector<std::int64_t> ids;
            for (const auto& r : rows)
                if (r.hostname && !r.mac.empty() && !r.address.empty()) ids.push_back(*r.hostname);
            domains = hooks.hostname_domains(ids, d);
        }
        for (const auto& r : rows) {
            if (r.mac.empty() || r.address.empty()) continue;
            std::string mac;
            for (char c : r.mac)
                if (c != '-') mac.push_back(static_cast<char>(std::tolower(c)));
            json m = {
                {"mac", mac}, {"ipAddress", r.address}, {"server_id", r.id}, {"port", r.port}};
            std::optional<std::string> hosted;
            if (r.hostname)
                if (auto dom = domains.find(*r.hostname); dom != domains.end() && !zone.empty() &&
                                                          ends_with(lower(dom->second), "." + zone))
                    hosted = dom->second;
            if (ddns == "enable") {
                m["customDomainName"] = hosted ? *hosted : "e" + mac;
            } else if (hosted) {
                m["customDomainName"] = *hosted;
                m["action"] = "DELETE";
            }
            if (m.contains("customDomainName")) {
                messages.push_back(m);
                requested.push_back(r.id);
            }
        }
    }
    const bool sent = !messages.empty();
    if (sent && hooks.send_to_worker) hooks.send_to_worker(messages, d);
    const std::string streaming = form.text("live_streaming_selection");
    if (streaming == "enable") assignments.emplace_back("liveStreaming", Value(true));
    if (streaming == "disable") assignments.emplace_back("liveStreaming", Value(false));

    std::vector<Conflict> conflicts;
    if (changes.identity()) {
        conflicts = get_bulk_server_edit_conflicting_servers(TO_SERVER, rows, changes, d);
        if (changes.group) {
            std::set<std::int64_t> out;
            for (const auto& c : conflicts) out.insert(c.id);
            std::vector<Row> left;
            for (const auto& r : rows)
                if (!out.count(r.id)) left.push_back(r);
            auto outbound = get_bulk_server_edit_conflicting_servers(FROM_SERVER, left, changes, d);
            conflicts.insert(conflicts.end(), outbound.begin(), outbound.end());
        }
    }
    std::vector<Value> excluded;
    for (const auto& c : conflicts) excluded.emplace_back(c.id);
    auto updated = db::objects<Server>(d).filter(db::Q("id__in", db::select_of(servers)));
    if (!excluded.empty()) updated = updated.exclude(db::Q("id__in", excluded));
    std::set<std::int64_t> before_gateways;
    for (const auto& r : rows)
        if (r.webservice) before_gateways.insert(*r.webservice);
    long long stored = 0;
    if (!assignments.empty())
        stored = ServerManager(d)
                     .filter(db::Q("id__in", db::select_of(updated.core())))
                     .update(assignments);
    // Only the recorders a dynamic-DNS request went for change their dynamic-DNS state.
    if (sent) {
        std::vector<Value> ids;
        for (auto id : requested)
            if (std::find(excluded.begin(), excluded.end(), Value(id)) == excluded.end())
                ids.emplace_back(id);
        for (std::size_t i = 0; i < ids.size(); i += 1000) {
            std::vector<Value> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 1000));
            ServerManager(d)
                .filter(db::Q("id__in", chunk))
                .update({{"ddnsStatus", Value(std::int64_t{ddns == "enable" ? 3 : 1})}});
        }
    }

    std::string message;
    try {
        if (selection == "server") {
            if (form.checked("checkAdministration") &&
                (form.text("webservice_adminUsername").empty() ||
                 form.text("webservice_adminPassword").empty()))
                return reply(0, BULK_EDIT_ADMIN_TEXT + " The other changes were stored for " +
                                    std::to_string(stored) + " servers.");
            // One gateway per address and user name, shared by the recorders that have them,
            // bound in batches.
            save_webservices(updated.all(), post, d);
        }
        // Gateways the edited recorders used before and no recorder row refers to any more.
        if (selection != "nochange" && !selection.empty() && !before_gateways.empty()) {
            std::vector<Value> ids(before_gateways.begin(), before_gateways.end());
            db::QueryCore referenced(Server::meta(), d);
            referenced.add(db::Q("webservice__isnull", Value(false)));
            auto orphans = db::objects<webservice::Webservice>(d)
                               .filter(db::Q("id__in", ids))
                               .exclude(db::Q("id__in", db::select_of(referenced, "webservice")));
            orphans.filter("removalDate__isnull", Value(false)).remove(true);
            orphans.filter("removalDate__isnull", Value(true)).remove(false);
        }
    } catch (const std::exception& e) {
        spdlog::error("BulkEditServers: {}", e.what());
        return reply(0, BULK_EDIT_WEBSERVICE_FAILED_TEXT + ": the server changes were stored for " +
                            std::to_string(stored) + " servers.");
    }

    if (conflicts.empty()) {
        message = BULK_EDIT_DONE_TEXT;
    } else if (stored > 0) {
        // Counted from the update itself: a filter on the changed field (the group) no longer
        // matches the recorders just moved, which would report them as not updated.
        std::vector<std::string> names;
        std::set<Identity> seen;
        for (const auto& c : conflicts)
            if (seen.insert(c.identity).second) names.push_back(std::get<0>(c.identity));
        std::string listed;
        if (names.size() <= 3) {
            for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
        } else {
            listed = std::to_string(names.size());
        }
        message = BULK_EDIT_DONE_TEXT + ", except for " + listed + ".\n" + std::string(25, ' ') +
                  "These modifications would result to conflicts with servers already in the "
                  "group" +
                  "\n" + std::string(22, ' ');
    } else {
        message = BULK_EDIT_NONE_TEXT;
    }
    if (sent)
        message = " " + message + ". " +
                  "Dynamic DNS changes may take up to 24 hours to fully propagate.";
    return reply(!sent && conflicts.empty() ? 1 : -1, message);
}

namespace {

namespace http = kestrane::framework::http;

// The page's error handler: a failure is answered to the page's script as status 0.
http::Response parse_error_handler(const std::string& text) {
    return http::Response::json(reply(0, text));
}

http::Response ServerBulkUpdateView(http::Request& r) {
    auto user = organization::current_user(r);
    if (!user) throw http::PermissionDenied("");
    db::Database& d = db::Database::get();
    const db::QueryCore rows = filtered_servers(r);
    if (r.method == "POST") {
        try {
            return http::Response::json(bulk_edit_servers(*user, rows, r.POST.items(), d));
        } catch (const http::HttpError&) {
            throw;
        } catch (const std::exception& e) {
            spdlog::error("BulkEditServers: {}", e.what());
            return parse_error_handler(e.what());
        }
    }
    ServerCreateForm form(*user, true, std::nullopt, d);
    db::QueryCore shown = rows;
    shown.set_order({"name", "id"});
    shown.set_limit(100, 0);
    json servers = json::array();
    for (const auto& row : shown.values({"name", "address", "slug"}))
        servers.push_back({{"name", text_of(row[0].second)},
                           {"address", text_of(row[1].second)},
                           {"slug", text_of(row[2].second)}});
    json vars = {{"form", form.to_template()},
                 {"servers", servers},
                 {"server_count", rows.count()},
                 {"query", r.query_string}};
    const auto& hooks = ddns_hooks();
    if (hooks.page_context) hooks.page_context(vars, d);
    return r.app->render(r, "server/serverbulkupdate_form.html", vars);
}

}  // namespace

void add_bulk_edit_page(framework::views::PagesOf<Server>& pages) {
    pages.extra_pages.push_back(
        {.address = "bulkeditservers/",
         .route = BULK_EDIT_SERVERS_ROUTE,
         .superuser_only = true,
         .handle = [](const framework::views::ModelPages&, http::Request& r) {
             return ServerBulkUpdateView(r);
         }});
}

}  // namespace kestrane::server
