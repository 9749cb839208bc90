/*
 * Registers an installer command that turns a simulator's listing into server rows. The command
 * parses the file into serial, host and port, finds or makes the group, then looks each serial up
 * in that group and updates or creates its row. Parsing comes before the first write, so an
 * unreadable file throws with no row touched.
 */
#include "server/demo_recorders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "installer/commands.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace {

using db::Value;

constexpr const char* kGroupName = DEMO_RECORDER_GROUP;
constexpr std::int64_t kLocating = 1;

struct DemoRecorder {
    std::string serial;
    std::string host;
    int port = 0;
};

std::vector<DemoRecorder> read_recorders(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<DemoRecorder> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, id, serial, mode, where;
        if (!(words >> kind >> id >> serial >> mode >> where) || kind != "recorder" ||
            mode != "listen")
            continue;
        // The last colon splits off the port, so a host that itself contains colons stays whole.
        auto colon = where.rfind(':');
        if (colon == std::string::npos) continue;
        DemoRecorder r{serial, where.substr(0, colon), std::atoi(where.c_str() + colon + 1)};
        // atoi gives 0 for text that is not a number, so the range check drops such lines too.
        if (r.port > 0 && r.port < 65536) out.push_back(r);
    }
    return out;
}

std::int64_t demo_group() {
    auto found = db::objects<organization::EnterpriseGroup>()
                     .filter("name", Value(std::string(kGroupName)))
                     .first();
    if (found) return found->id;
    organization::EnterpriseGroup g;
    g.name = kGroupName;
    organization::insert_group(g, organization::ensure_root_group().id);
    return g.id;
}

}  // namespace

void register_demo_recorder_command(std::function<std::shared_ptr<db::Database>()> open_database) {
    // A second call changes nothing: the first registration and its database opener stay in force.
    if (installer::has_command("add_demo_recorders")) return;
    installer::register_command(
        "add_demo_recorders", [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            std::ostream& out = *u.out;
            // The queries below name no database, so a default must be in place before they run.
            if (open_database && !db::Database::default_database())
                db::Database::set_default(open_database());
            if (u.arguments.size() < 2) {
                out << "usage: add_demo_recorders FILE (password in _KN_DEMO_RECORDER_PASSWORD)\n";
                return 2;
            }
            const char* password = std::getenv("_KN_DEMO_RECORDER_PASSWORD");
            const auto recorders = read_recorders(u.arguments[1]);
            const std::int64_t group = demo_group();
            for (const DemoRecorder& r : recorders) {
                // The group is part of the lookup, so a row with the same serial in another group
                // is left alone.
                auto s = db::nondeleted<Server>()
                             .filter("serial", Value(r.serial))
                             .filter("group", Value(group))
                             .first();
                Server row = s ? *s : Server{};
                row.address = r.host;
                row.port = r.port;
                // An existing row keeps its name, user name, status and importer; only a new one
                // gets these starting values.
                if (!s) {
                    row.name = r.serial;
                    row.serial = r.serial;
                    row.username = "admin";
                    row.connectionType_id = 1;
                    row.serverStatus_id = kLocating;
                    row.importer_id = 1;
                    row.group_id = group;
                }
                // With the variable unset or empty, an existing row keeps the password it has.
                if (password && *password) row.set_clearpassword(password);
                row.save();
            }
            // Each recorder by its address, up to a screenful; the file holds them all.
            constexpr std::size_t kShown = 20;
            out << "Simulated recorders in the group '" << kGroupName << "': " << recorders.size()
                << "\n";
            for (std::size_t i = 0; i < recorders.size() && i < kShown; ++i)
                out << "  " << recorders[i].serial << " at " << recorders[i].host << ":"
                    << recorders[i].port << "\n";
            // With 25 recorders, 20 are printed and this line reports 5 more.
            if (recorders.size() > kShown)
                out << "  ... and " << recorders.size() - kShown << " more, listed in "
                    << u.arguments[1] << "\n";
            return std::nullopt;
        });
}

}  // namespace kestrane::server
