#include "oauth/signals.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "framework/db/query.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "oauth/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "server/services.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

namespace {

using db::Value;
using nlohmann::json;

utils::Logger oauth_logger() {
    return utils::LOGGER_FACTORY().get_logger("oauth");
}

// The group an association had in the database before the save that is under way on this
// thread, keyed by the instance being saved (the same object reaches pre and post save).
thread_local std::map<const void*, std::int64_t> t_previous_group;

// Runs the handler's reads inside a savepoint when the save's transaction is open: a read that
// fails then takes nothing of the saving transaction with it (PostgreSQL refuses every later
// statement of a transaction in which one failed).
template <class F>
auto read_beside_the_save(F&& fn) {
    bool open = false;
    {
        db::Database::Lease lease(db::Database::get());
        open = lease.depth() > 0;
    }
    if (!open) return fn();
    return db::atomic(std::forward<F>(fn));
}

void after_commit(std::vector<std::int64_t> server_ids) {
    if (server_ids.empty()) return;
    db::on_commit([ids = std::move(server_ids)] {
        try {
            send_oauth_sync_requests(ids);
        } catch (const std::exception&) {
            utils::LogException("OAuth sync IPC dispatch", oauth_logger());
        }
    });
}

void on_provider_saved(const OAuthProvider&, bool) {
    try {
        after_commit(read_beside_the_save([] {
            std::vector<std::int64_t> ids;
            for (const auto& s : db::nondeleted<server::Server>().order_by({"id"}).all())
                ids.push_back(s.id);
            return ids;
        }));
    } catch (const std::exception&) {
        utils::LogException("Error dispatching OAuth sync after OAuthProvider save",
                            oauth_logger());
    }
}

void before_association_saved(const OAuthGroupAssociation& a) {
    t_previous_group.erase(&a);
    if (a.id == 0) return;
    try {
        auto stored = read_beside_the_save(
            [&] { return db::objects<OAuthGroupAssociation>().filter("id", Value(a.id)).first(); });
        if (stored) t_previous_group[&a] = stored->group_id;
    } catch (const std::exception&) {
        // The lookup is only a hint: without it the previous group's recorders are left to the
        // importers' periodic repair.
    }
}

void on_association_saved(const OAuthGroupAssociation& a, bool) {
    std::optional<std::int64_t> previous;
    if (auto it = t_previous_group.find(&a); it != t_previous_group.end()) {
        previous = it->second;
        t_previous_group.erase(it);
    }
    try {
        std::vector<std::int64_t> groups{a.group_id};
        if (previous && *previous != a.group_id) groups.push_back(*previous);
        after_commit(read_beside_the_save([&] { return servers_in_subtrees(groups); }));
    } catch (const std::exception&) {
        utils::LogException("Error dispatching OAuth sync after OAuthGroupAssociation save",
                            oauth_logger());
    }
}

void on_association_deleted(const OAuthGroupAssociation& a) {
    try {
        after_commit(read_beside_the_save([&] { return servers_in_subtrees({a.group_id}); }));
    } catch (const std::exception&) {
        utils::LogException("Error dispatching OAuth sync after OAuthGroupAssociation delete",
                            oauth_logger());
    }
}

}  // namespace

std::vector<std::int64_t> servers_in_subtrees(const std::vector<std::int64_t>& group_ids,
                                              db::Database& d) {
    std::set<std::int64_t> subtree;
    for (std::int64_t id : group_ids) {
        auto g = db::objects<organization::EnterpriseGroup>(d).filter("id", Value(id)).first();
        if (!g) continue;
        for (std::int64_t x : g->get_descendant_ids(true, d)) subtree.insert(x);
    }
    if (subtree.empty()) return {};
    std::vector<Value> groups(subtree.begin(), subtree.end());
    std::vector<std::int64_t> out;
    for (const auto& s : db::nondeleted<server::Server>(d)
                             .filter(db::Q("group__in", std::move(groups)))
                             .order_by({"id"})
                             .all())
        out.push_back(s.id);
    return out;
}

void send_oauth_sync_requests(const std::vector<std::int64_t>& server_ids, db::Database& d) {
    if (server_ids.empty()) return;
    const utils::Logger logger = oauth_logger();
    std::vector<Value> wanted(server_ids.begin(), server_ids.end());
    // Importer id -> its servers, both in the order read.
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> by_importer;
    for (const auto& s : db::nondeleted<server::Server>(d)
                             .filter(db::Q("id__in", std::move(wanted)))
                             .order_by({"id"})
                             .all()) {
        auto it = std::find_if(by_importer.begin(), by_importer.end(),
                               [&](const auto& e) { return e.first == s.importer_id; });
        if (it == by_importer.end()) {
            by_importer.push_back({s.importer_id, {}});
            it = std::prev(by_importer.end());
        }
        it->second.push_back(s.id);
    }
    const server::ImporterChannel channel = server::importer_channel();
    for (const auto& [importer_id, servers] : by_importer) {
        std::optional<std::string> address;
        if (auto site = messaging::get_importer_site_name(std::to_string(importer_id)))
            address = channel.address_of(*site);
        for (std::int64_t id : servers) {
            const json request{{"type", "server_action"},
                               {"function_name", "sync_oauth_to_server"},
                               {"kwargs", {{"server_id", id}}}};
            if (!address) {
                logger->warn(
                    "OAuth sync IPC dispatch skipped: importer address could not be resolved for "
                    "payload {}",
                    request.dump());
                continue;
            }
            const json reply =
                messaging::IPCMessagingClient(address, request, channel.secret(), logger)
                    .run(OAUTH_IPC_TIMEOUT_MS);
            if (reply.empty())
                logger->warn(
                    "OAuth sync IPC dispatch may have failed (empty response) for "
                    "address {}",
                    *address);
        }
    }
}

void connect_oauth_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        db::connect_post_save<OAuthProvider>(on_provider_saved);
        db::connect_pre_save<OAuthGroupAssociation>(before_association_saved);
        db::connect_post_save<OAuthGroupAssociation>(on_association_saved);
        db::connect_post_delete<OAuthGroupAssociation>(on_association_deleted);
    });
}

}  // namespace kestrane::oauth
