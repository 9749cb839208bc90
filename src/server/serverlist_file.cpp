#include "server/serverlist_file.hpp"

#include <charconv>
#include <iterator>
#include <sstream>

#include "framework/db/model.hpp"
#include "settings/config.hpp"
#include "settings/secrets.hpp"

namespace kestrane::server {

namespace {

constexpr std::string_view kSectionPrefix = "Main/";

std::string address_port_key(const std::string& address, std::int32_t port) {
    return address + ":" + std::to_string(port);
}

// The section name's address part: the address alone on the default port, else the address
// (an IPv6 one in brackets), a backslash, a colon and the port.
std::string section_key(const std::string& address, std::int32_t port) {
    if (port == DEFAULT_SERVER_PORT) return address;
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + "\\:" + std::to_string(port);
}

// A value's further lines go on indented lines, as the INI reader continues them.
std::string continued(std::string_view value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '\n') out += '\t';
    }
    return out;
}

void put(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += " = ";
    out += continued(value);
    out += '\n';
}

std::string group_path(std::int64_t group_id,
                       const std::map<std::int64_t, organization::GroupParent>& groups) {
    auto names = get_group_ancestors(group_id, groups);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += *it;
    }
    return path;
}

std::string undouble_slashes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
    }
    return out;
}

std::int32_t parse_port(std::string_view text, const std::string& section) {
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || port < 1 ||
        port > 65535)
        throw ServerListFileError("section [" + section + "] gives no valid port");
    return port;
}

}  // namespace

QlfUserAuthInfo::QlfUserAuthInfo(std::optional<std::string> username_,
                                 std::optional<std::string> password_,
                                 std::optional<bool> is_domain_user_,
                                 std::optional<std::set<std::int64_t>> server_ids_with_user_)
    : username(username_.value_or("")),
      password(password_.value_or("")),
      is_domain_user(is_domain_user_.value_or(false)),
      server_ids_with_user(server_ids_with_user_.value_or(std::set<std::int64_t>{})) {
    if (is_domain_user) password.clear();
}

std::string clean_slashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out;
}

std::vector<std::string> get_group_ancestors(
    std::int64_t group_id, const std::map<std::int64_t, organization::GroupParent>& groups) {
    std::vector<std::string> names;
    std::set<std::int64_t> seen;  // a damaged tree must not loop
    std::optional<std::int64_t> id = group_id;
    while (id && seen.insert(*id).second) {
        auto it = groups.find(*id);
        if (it == groups.end()) break;
        names.push_back(it->second.name);
        id = it->second.parent_id;
    }
    return names;
}

std::vector<ServerListEntry> server_list_entries(const db::QuerySet<Server>& servers) {
    std::vector<std::string> fields = {"id",     "name",         "address", "port",
                                       "serial", "enhancedAuth", "group",   "connectionType"};
    // The host-name rows are known to the processes that serve dynamic DNS; without them no
    // recorder of this process can have one.
    const bool with_hostnames = db::ModelRegistry::instance().find("sites.Site") != nullptr;
    if (with_hostnames) fields.push_back("hostname__domain");
    std::vector<ServerListEntry> out;
    for (const auto& row : servers.values(fields)) {
        ServerListEntry e;
        e.id = db::value_to_int(row[0].second);
        e.name = db::is_null(row[1].second) ? "" : db::to_text(row[1].second);
        e.address = db::is_null(row[2].second) ? "" : db::to_text(row[2].second);
        e.port = static_cast<std::int32_t>(db::value_to_int(row[3].second));
        e.serial = db::is_null(row[4].second) ? "" : db::to_text(row[4].second);
        e.enhanced_auth = !db::is_null(row[5].second) && db::value_to_bool(row[5].second);
        e.group_id = db::value_to_int(row[6].second);
        e.outbound = db::value_to_int(row[7].second) == 2;
        if (with_hostnames && !db::is_null(row[8].second)) {
            std::string domain = db::to_text(row[8].second);
            if (!domain.empty()) e.address = domain;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::map<std::string, std::vector<std::int64_t>> pair_server_with_groups(
    const std::vector<ServerListEntry>& servers,
    const std::map<std::int64_t, organization::GroupParent>& groups) {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& s : servers) {
        auto& ids = out[address_port_key(s.address, s.port)];
        if (groups.count(s.group_id)) ids.push_back(s.group_id);
    }
    return out;
}

std::string generate_server_qlf_for_group(const db::QuerySet<Server>& servers,
                                          const db::QuerySet<organization::EnterpriseGroup>& groups,
                                          const std::optional<QlfUserAuthInfo>& auth) {
    const QlfUserAuthInfo credentials = auth.value_or(QlfUserAuthInfo{});
    std::map<std::int64_t, organization::GroupParent> group_map;
    for (const auto& row : groups.values({"id", "name", "parent"})) {
        organization::GroupParent g;
        g.name = db::is_null(row[1].second) ? "" : db::to_text(row[1].second);
        if (!db::is_null(row[2].second)) g.parent_id = db::value_to_int(row[2].second);
        group_map.emplace(db::value_to_int(row[0].second), std::move(g));
    }
    const auto entries = server_list_entries(servers);
    const auto grouping = pair_server_with_groups(entries, group_map);

    std::string out;
    std::set<std::string> written;
    for (const auto& s : entries) {
        const std::string key = address_port_key(s.address, s.port);
        if (!written.insert(key).second) continue;
        const bool with_user = credentials.server_ids_with_user.count(s.id) > 0;
        out += "[";
        out += kSectionPrefix;
        out += section_key(s.address, s.port);
        out += "]\n";
        put(out, "Name", clean_slashes(s.name));
        put(out, "Username", with_user ? clean_slashes(credentials.username) : "");
        put(out, "Password",
            with_user && !s.enhanced_auth ? clean_slashes(credentials.password) : "");
        const auto& ids = grouping.at(key);
        if (ids.empty()) put(out, "Group", "");
        for (std::size_t n = 0; n < ids.size(); ++n)
            put(out, n == 0 ? std::string("Group") : "Group" + std::to_string(n),
                clean_slashes(group_path(ids[n], group_map)));
        put(out, "UseSystemLogin", credentials.is_domain_user ? "1" : "0");
        put(out, "Serial", s.serial);
        put(out, "IsOutbound", s.outbound ? "true" : "false");
        out += '\n';
    }
    return out;
}

std::vector<Server> parse_ini_stream(std::istream& file, std::int64_t group_id) {
    return parse_ini_stream(file, group_id,
                            settings::secret(settings::secret_names::client_file_key));
}

std::vector<Server> parse_ini_stream(std::istream& file, std::int64_t group_id,
                                     std::string_view key) {
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    settings::IniDocument doc;
    try {
        doc = settings::get_decrypted_config(bytes, key);
    } catch (const settings::ConfigError& e) {
        throw ServerListFileError(std::string("The server list file cannot be read: ") + e.what());
    }
    std::vector<Server> out;
    for (const auto& section : doc.sections) {
        if (section.name.rfind(kSectionPrefix, 0) != 0) continue;
        std::string name = section.name.substr(kSectionPrefix.size());
        std::string address = name;
        std::int32_t port = DEFAULT_SERVER_PORT;
        if (auto slash = name.rfind('\\'); slash != std::string::npos) {
            address = name.substr(0, slash);
            auto colon = name.rfind(':');
            port = parse_port(colon == std::string::npos ? std::string_view{}
                                                         : std::string_view(name).substr(colon + 1),
                              section.name);
            // The writer brackets an IPv6 address that carries a port; the row keeps the
            // address itself.
            if (address.size() > 2 && address.front() == '[' && address.back() == ']')
                address = address.substr(1, address.size() - 2);
        }
        Server s;
        s.address = address;
        s.name = address;
        s.port = port;
        s.username = undouble_slashes(section.get("UserName").value_or(""));
        s.set_clearpassword(undouble_slashes(section.get("Password").value_or("")));
        s.group_id = group_id;
        s.serverStatus_id = 1;  // Locating
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace kestrane::server
