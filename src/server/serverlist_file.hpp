// The desktop client's server list file: an INI text with one "Main/<address>" section per
// recorder address, carrying the group paths of the recorders at that address and, where the
// user has an account, the user's credentials. The writer serves the desktop-client login reply
// and the server list downloads; the reader turns a client's file back into recorder rows for
// the bulk add.
//
// The functions keep no state and are safe to call from any thread, each with its own database
// connection.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::server {

// The credentials written into a server list. A directory user's password is never kept: the
// desktop client signs in to the recorders with the workstation's login instead.
struct QlfUserAuthInfo {
    std::string username;
    std::string password;
    bool is_domain_user = false;
    std::set<std::int64_t> server_ids_with_user;

    QlfUserAuthInfo() = default;
    QlfUserAuthInfo(std::optional<std::string> username, std::optional<std::string> password,
                    std::optional<bool> is_domain_user = std::nullopt,
                    std::optional<std::set<std::int64_t>> server_ids_with_user = std::nullopt);
};

// Every backslash of `text` doubled.
std::string clean_slashes(std::string_view text);

// The names from `group_id` upward (the group first), while the id is a key of `groups`.
std::vector<std::string> get_group_ancestors(
    std::int64_t group_id, const std::map<std::int64_t, organization::GroupParent>& groups);

// One recorder as the writer reads it.
struct ServerListEntry {
    std::int64_t id = 0;
    std::string name;
    std::string address;  // the host-name domain when the recorder has one, else its address
    std::int32_t port = DEFAULT_SERVER_PORT;
    std::string serial;
    bool enhanced_auth = false;
    bool outbound = false;
    std::int64_t group_id = organization::ROOT_GROUP_ID;
};

// The recorders of `servers` in the query's order, read in one statement (the host-name domain
// joined in).
std::vector<ServerListEntry> server_list_entries(const db::QuerySet<Server>& servers);

// "address:port" to the group ids of the recorders at that address and port whose group is in
// `groups`, in the order of `servers`.
std::map<std::string, std::vector<std::int64_t>> pair_server_with_groups(
    const std::vector<ServerListEntry>& servers,
    const std::map<std::int64_t, organization::GroupParent>& groups);

// The server list text of `servers` (read in their query's order; one section per address and
// port, the values of the first recorder there) with the group paths of `groups` (only id, name
// and parent are read), and `auth` written for the recorders it names. Two statements whatever
// the number of rows. Raises what the database raises.
std::string generate_server_qlf_for_group(
    const db::QuerySet<Server>& servers, const db::QuerySet<organization::EnterpriseGroup>& groups,
    const std::optional<QlfUserAuthInfo>& auth = std::nullopt);

// Raised when a server list file cannot be read; nothing is returned in part.
class ServerListFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads an enciphered server list file and returns one unsaved recorder row per "Main/" section,
// in file order: address and name from the section, port 22609 unless the section gives one,
// user name and password (stored enciphered) from the section, group `group_id`, status
// Locating. Raises ServerListFileError for a file that does not decipher, inflate or parse, or a
// port that is not a whole number between 1 and 65535.
std::vector<Server> parse_ini_stream(std::istream& file,
                                     std::int64_t group_id = organization::ROOT_GROUP_ID);
// The same under an explicit client-file key.
std::vector<Server> parse_ini_stream(std::istream& file, std::int64_t group_id,
                                     std::string_view key);

}  // namespace kestrane::server
