/*
 * Runs the loop of a worker thread that passes dynamic DNS request objects from a queue to a
 * sender. Each pass first turns a pending roll-off signal into deletions of unreferenced site
 * rows, then drains the queue, and hands both sets on in that order. Once the check interval has
 * elapsed it also reads the configured servers, asks the connectivity checker about them, stores
 * the confirmed ones as verified and sends registrations for the rest. Requests that fail to go
 * out return to the front of the same queue, so a later pass picks them up. An exception ends the
 * loop after it is logged.
 */
#include "ddnsworker/worker.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <map>
#include <set>

#include "connectivitychecker/services.hpp"
#include "failover/constants.hpp"
#include "fleethost/names.hpp"
#include "messaging/site_names.hpp"
#include "messaging/site_registry.hpp"
#include "proxy/worker.hpp"
#include "server/data_migrations.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::ddnsworker {

namespace {

using nlohmann::json;
namespace fdb = framework::db;

// The engines report an identifier column under different types.
long long id_of(const soci::row& r, std::size_t column) {
    // Any type outside the three integer cases is read as a double, which holds whole numbers
    // exactly up to 2^53.
    switch (r.get_properties(column).get_data_type()) {
        case soci::dt_integer:
            return r.get<int>(column);
        case soci::dt_long_long:
            return r.get<long long>(column);
        case soci::dt_unsigned_long_long:
            return static_cast<long long>(r.get<unsigned long long>(column));
        default:
            return static_cast<long long>(r.get<double>(column));
    }
}

struct SiteCandidate {
    long long id = 0;
    std::string domain;
};

std::string first_label(const std::string& domain) {
    // Without a dot, find gives npos and the whole domain is the label; "e001a2b.example.org"
    // gives "e001a2b" and an empty domain gives an empty label.
    return domain.substr(0, domain.find('.'));
}

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction would wrap round for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ":p0, :p1, ..." for `n` values, bound by the caller in that order.
std::string placeholders(std::size_t n) {
    // For n = 3 this gives ":p0, :p1, :p2". For n = 0 it gives an empty string, which would leave
    // "IN ()" in the statement, so callers pass at least one value.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", :p" : ":p") + std::to_string(i);
    return out;
}

// The site rows no server refers to (removed servers count), other than this system's own.
// The statement is the one guard against deleting a row that a server links to between the
// read and the delete: the delete repeats it.
std::string unreferenced_condition(const fdb::Database& d) {
    // The IS NOT NULL filter matters: a single NULL in the subquery would make NOT IN unknown for
    // every unmatched row, and no row would ever qualify.
    const auto& q = d.dialect();
    return "id NOT IN (SELECT " + q.quote("hostname_id") + " FROM " +
           q.quote(server::Server::meta().table) + " WHERE " + q.quote("hostname_id") +
           " IS NOT NULL) AND id <> " + std::to_string(messaging::kCurrentSiteId);
}

std::vector<SiteCandidate> read_candidates(fdb::Database& d) {
    fdb::Database::Lease lease(d);
    soci::session& s = lease.session();
    messaging::ensure_site_table(s);
    std::vector<SiteCandidate> out;
    soci::rowset<soci::row> rows =
        s.prepare << "SELECT id, domain, name FROM django_site WHERE " + unreferenced_condition(d);
    // Names are filtered here in memory rather than in the SQL condition, so a protected row never
    // becomes a candidate and its id never reaches the delete.
    const auto names = protected_site_names();
    const std::set<std::string> protected_names(names.begin(), names.end());
    for (const soci::row& r : rows) {
        const std::string name = r.get_indicator(2) == soci::i_null ? "" : r.get<std::string>(2);
        // rfind with position 0 can match only at the start, which makes the second test a prefix
        // check. A row with a NULL name is compared as an empty string.
        if (protected_names.count(name) ||
            name.rfind(messaging::IMPORTER_SITES_ADDRESS_PREFIX, 0) == 0)
            continue;
        SiteCandidate c;
        c.id = id_of(r, 0);
        c.domain = r.get_indicator(1) == soci::i_null ? "" : r.get<std::string>(1);
        out.push_back(std::move(c));
    }
    return out;
}

// The MAC labels of every server whose dynamic DNS is configured, removed ones included.
std::set<std::string> configured_mac_labels(fdb::Database& d) {
    std::set<std::string> out;
    std::vector<fdb::Value> states;
    for (auto id : CONFIGURED_DDNS_STATUS_IDS) states.emplace_back(id);
    // Starts from all server objects rather than the non-deleted ones used by configured_servers,
    // so the label of a removed server still keeps its site row from rolling off.
    for (const auto& row : fdb::objects<server::Server>(d)
                               .filter("ddnsStatus__in", states)
                               .exclude("mac", std::string())
                               .values({"mac"})) {
        const std::string mac = fdb::value_to_string(row.at(0).second);
        // An empty label must stay out of the set, since it would match every candidate whose
        // domain is empty.
        if (!mac.empty()) out.insert(mac_label(mac));
    }
    return out;
}

// Deletes the rows of one batch in one statement, or one row at a time when that fails; the
// ids that went.
std::vector<long long> delete_batch(fdb::Database& d, const std::vector<long long>& ids,
                                    const std::shared_ptr<spdlog::logger>& logger) {
    fdb::Database::Lease lease(d);
    soci::session& s = lease.session();
    const std::string guard = unreferenced_condition(d);
    // Reads back which of the given ids still exist. The bound values are references into the
    // batch, so the vector has to outlive the statement.
    auto remaining = [&](const std::vector<long long>& batch) {
        std::set<long long> left;
        if (batch.empty()) return left;
        soci::statement st(s);
        long long id = 0;
        st.exchange(soci::into(id));
        // Values bind by position, so the order of these calls has to follow the numbering that
        // placeholders() produces.
        for (std::size_t i = 0; i < batch.size(); ++i) st.exchange(soci::use(batch[i]));
        st.alloc();
        st.prepare("SELECT id FROM django_site WHERE id IN (" + placeholders(batch.size()) + ")");
        st.define_and_bind();
        // execute(true) already fetches the first row, hence a do-while that stores before it
        // fetches again; a plain while loop would lose that row.
        if (st.execute(true)) do
                left.insert(id);
            while (st.fetch());
        return left;
    };
    try {
        // The statement lives inside the try block, so it is destroyed before the row-by-row
        // fallback uses the same session.
        soci::statement st(s);
        for (std::size_t i = 0; i < ids.size(); ++i) st.exchange(soci::use(ids[i]));
        st.alloc();
        st.prepare("DELETE FROM django_site WHERE id IN (" + placeholders(ids.size()) + ") AND " +
                   guard);
        st.define_and_bind();
        st.execute(true);
    } catch (const soci::soci_error& e) {
        if (logger)
            logger->error("Bulk delete of host names failed, deleting one by one: {}", e.what());
        for (long long id : ids) {
            // Each row has its own try block, so one row that cannot be deleted is logged and the
            // remaining ones are still attempted.
            try {
                s << "DELETE FROM django_site WHERE id = :id AND " + guard, soci::use(id);
            } catch (const soci::soci_error& one) {
                if (logger) logger->error("Could not delete host name row {}: {}", id, one.what());
            }
        }
    }
    // The result comes from reading the table again, not from an affected-row count. It therefore
    // holds for both delete paths, and a row that the guard kept because a server now links to it
    // is not reported as gone.
    const auto left = remaining(ids);
    std::vector<long long> gone;
    for (long long id : ids)
        if (!left.count(id)) gone.push_back(id);
    return gone;
}

// Null, an empty string and a numeric zero count as missing. Booleans, arrays and objects do not,
// even when false or empty.
bool empty_or_zero(const json& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
           (v.is_number() && v.get<double>() == 0);
}

// The hosted-service sender of one worker thread.
class HostedServiceSender : public RequestSender {
  public:
    explicit HostedServiceSender(const fleethost::ServiceRecord& record)
        : sender_(record.logger, runner_of(record), record.secret) {}
    void process_new_request(const json& requests) override {
        sender_.process_new_request(requests);
    }

  private:
    // Adapts the record's runner to the callback type the sender expects. The lambda captures its
    // own copy of the runner handle, so it holds no reference to the record.
    static server::dynamicdns::RunDbQuery runner_of(const fleethost::ServiceRecord& record) {
        auto runner = record.run_db_query;
        return [runner](const std::function<void(fdb::Database&)>& op) {
            (*runner)([&](fdb::Database& d) {
                op(d);
                // op returns nothing, so a filler value is returned for the runner to pass back.
                return 0;
            });
        };
    }

    server::dynamicdns::RaruduVEWebWorker sender_;
};

}  // namespace

// Merges the server module's list with the internal service names and the proxy name. The first
// list keeps its order, and a later name is appended only if it is not there yet.
std::vector<std::string> protected_site_names() {
    std::vector<std::string> out = server::kProtectedSiteNames;
    std::vector<std::string> names = messaging::internal_service_site_names();
    names.emplace_back(fleethost::PROXY_SITE_NAME);
    for (const std::string& name : names)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

// "00-1A-2B-3C-4D-5E" becomes "001a2b3c4d5e". Only hyphens are removed; other separators stay. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string plain_mac(const std::string& mac) {
    std::string out;
    for (char c : mac)
        if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "00-1A-2B-3C-4D-5E" becomes "e001a2b3c4d5e", the form compared with the first label of a site's
// domain. An empty address gives an empty label instead of a bare "e".
std::string mac_label(const std::string& mac) {
    return mac.empty() ? "" : "e" + plain_mac(mac);
}

// The logger is dereferenced unchecked, so callers must pass a non-null one.
void log_roll_off(const std::shared_ptr<spdlog::logger>& logger, long long count,
                  const std::string& table) {
    logger->info("{} records rolled off from {}", count, table);
}

// Fills in every option the caller left empty, so the other methods call them without a check. The
// logger default has to come first, because the validation closure below copies record_.logger.
DDNSWorker::DDNSWorker(const fleethost::ServiceRecord& record, DDNSWorkerOptions options)
    : record_(record), options_(std::move(options)) {
    if (!record_.logger) record_.logger = spdlog::default_logger();
    if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
    if (!options_.make_sender)
        options_.make_sender = [](const fleethost::ServiceRecord& r) {
            return std::make_unique<HostedServiceSender>(r);
        };
    if (!options_.zone) options_.zone = [] { return server::dynamicdns::ddns_zone(); };
    if (!options_.validate_servers) {
        auto runner = record_.run_db_query;
        auto secret = record_.secret;
        auto logger = record_.logger;
        // Captures copies of the handles and the secret rather than this, so the stored function
        // does not depend on where the worker object lives.
        options_.validate_servers = [runner, secret, logger](const json& entries) {
            return runner->with_sessions([&](const messaging::SessionProvider& s) {
                return connectivitychecker::validate_servers_with_connectivity_checker(
                    entries, s, secret, logger);
            });
        };
    }
}

std::shared_ptr<workers::WorkerThread> DDNSWorker::from_instance(
    const fleethost::ServiceRecord& record) {
    return factory({})(record);
}

// Each call of the returned factory builds a new worker from its own copy of the options. The
// thread function holds the worker by shared pointer, which keeps it alive for as long as that
// function exists.
fleethost::ThreadFactory DDNSWorker::factory(DDNSWorkerOptions options) {
    return [options](const fleethost::ServiceRecord& record) {
        auto worker = std::make_shared<DDNSWorker>(record, options);
        return std::make_shared<workers::WorkerThread>(
            "DDNSWorker", [worker] { worker->run(); }, record.logger);
    };
}

// The sender is created inside the try block, so a failure to build it is logged like a failed
// pass. One sender then serves all passes. Nothing is rethrown, so the exit message is written
// after errors as well.
void DDNSWorker::run() {
    const auto& logger = record_.logger;
    try {
        auto sender = options_.make_sender(record_);
        while (!record_.shutting_down_event->is_set()) {
            run_pass(*sender);
            // The pause waits on the shutdown event instead of sleeping, and the loop condition
            // tests that event again before another pass starts.
            record_.shutting_down_event->wait_for(record_.yield_time);
        }
    } catch (...) {
        utils::LogException("DDNSWorker", logger);
    }
    logger->info("Exiting DDNSWorker.");
}

// Used for queued requests and for registrations built by the status check, so after a failure
// either kind ends up in the queue and must have the shape run_pass accepts.
void DDNSWorker::hand_on(RequestSender& sender, std::vector<json> objects) {
    // One object at a time, so that a failure leaves exactly the objects not yet handed on.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        try {
            sender.process_new_request(json::array({objects[i]}));
        } catch (...) {
            // The failing object goes back too: with five objects and a failure at index 2,
            // objects 2, 3 and 4 are returned in order, ahead of newer entries. They are wrapped
            // as json because run_pass casts them back to that type.
            std::vector<std::any> back;
            for (std::size_t j = i; j < objects.size(); ++j) back.emplace_back(objects[j]);
            record_.raruduve_queue->put_front(std::move(back));
            throw;
        }
    }
}

void DDNSWorker::run_pass(RequestSender& sender) {
    std::vector<json> requests;
    if (record_.rolling_off_event->take()) {
        try {
            // Deletions are placed ahead of the queued requests, so a queued registration for the
            // same name is sent after the deletion and not undone by it.
            for (const std::string& name : rolloff_sites_table_server_domain_names())
                requests.push_back({{"action", "DELETE"}, {"customDomainName", name}});
        } catch (...) {
            // Asked for and not done: the next pass (or the replacement) tries again.
            record_.rolling_off_event->set();
            throw;
        }
    }
    // Shutdown stops the draining, but what has already been taken out of the queue is still
    // handed on below.
    while (!record_.shutting_down_event->is_set()) {
        auto item = record_.raruduve_queue->get_nowait();
        if (!item) break;
        // The pointer form of any_cast gives null for another type instead of throwing, so one
        // foreign entry cannot end the pass.
        if (const json* object = std::any_cast<json>(&*item))
            requests.push_back(*object);
        else
            record_.logger->error("Dynamic DNS queue entry is not a request object; dropped");
    }
    if (!requests.empty()) hand_on(sender, std::move(requests));
    const auto now = options_.now();
    // An unset last_check_ makes the first pass check at once. The time is stored only after the
    // check returns, so a check that throws stays due, and the interval counts from the moment
    // read before it began.
    if (!last_check_ || now - *last_check_ > TIME_BETWEEN_DDNS_CHECKS) {
        service_db_ddns_statuses(sender);
        last_check_ = now;
    }
}

// Collects candidates, drops those that match a configured server's MAC label, deletes the rest in
// batches and returns the names whose DNS entries should go too.
std::vector<std::string> DDNSWorker::rolloff_sites_table_server_domain_names() {
    const auto& logger = record_.logger;
    auto& runner = *record_.run_db_query;
    std::vector<SiteCandidate> candidates;
    std::set<std::string> labels;
    runner([&](fdb::Database& d) {
        candidates = read_candidates(d);
        labels = configured_mac_labels(d);
        return 0;
    });
    // Names in their first-seen order; one name may have several rows.
    std::vector<std::string> names;
    std::map<std::string, std::vector<long long>> ids_of;
    for (const auto& c : candidates) {
        // A server may own a name through its MAC address without linking to the row, which the
        // SQL condition cannot see; this test keeps such rows.
        if (labels.count(first_label(c.domain))) continue;
        auto& ids = ids_of[c.domain];
        // An empty id list means the name is new, so it enters names once however many rows share
        // it.
        if (ids.empty()) names.push_back(c.domain);
        ids.push_back(c.id);
    }
    const std::string zone = options_.zone();
    std::vector<std::string> in_zone;
    // Batches are cut by name, not by row, so all rows of a name fall into one batch and can be
    // judged together. Duplicate names can thus give a batch more ids than DDNS_BATCH_SIZE.
    for (std::size_t start = 0; start < names.size(); start += DDNS_BATCH_SIZE) {
        const std::size_t stop = std::min(names.size(), start + DDNS_BATCH_SIZE);
        std::vector<long long> ids;
        for (std::size_t i = start; i < stop; ++i)
            for (long long id : ids_of[names[i]]) ids.push_back(id);
        std::vector<long long> gone =
            runner([&](fdb::Database& d) { return delete_batch(d, ids, logger); });
        log_roll_off(logger, static_cast<long long>(gone.size()), SITES_TABLE_LABEL);
        const std::set<long long> gone_ids(gone.begin(), gone.end());
        for (std::size_t i = start; i < stop; ++i) {
            const auto& row_ids = ids_of[names[i]];
            // One surviving row means the name may still be in use, so it is reported only when
            // every row carrying it has gone.
            const bool all_gone = std::all_of(row_ids.begin(), row_ids.end(),
                                              [&](long long id) { return gone_ids.count(id); });
            // The leading dot forces a label boundary: for the zone "example.org",
            // "e1.example.org" matches while "myexample.org" and the zone itself do not. Rows
            // outside the zone are deleted without being reported, and an empty zone reports
            // nothing.
            if (all_gone && !zone.empty() && ends_with(names[i], "." + zone))
                in_zone.push_back(names[i]);
        }
    }
    return in_zone;
}

// Sorts servers into groups by status: 4 is verified, 3 pending and 2 error. Any other status is
// left out, as is a server with any field missing.
ServersByDDNSStatus DDNSWorker::get_servers_by_ddns_status(const std::vector<DDNSServer>& servers) {
    ServersByDDNSStatus out;
    for (const DDNSServer& s : servers) {
        // Note the keys: "ip" carries the server's address, while "address" and "hostname" both
        // carry the host name.
        json entry = {{"id", s.id},     {"ip", s.address},         {"address", s.hostname},
                      {"port", s.port}, {"mac", plain_mac(s.mac)}, {"hostname", s.hostname}};
        bool complete = true;
        // One empty or zero field is enough to drop the server, for example port 0 or a site row
        // with an empty domain.
        for (const auto& [key, value] : entry.items())
            if (empty_or_zero(value)) complete = false;
        if (!complete) continue;
        if (s.ddns_status == 4)
            out.verified.push_back(std::move(entry));
        else if (s.ddns_status == 3)
            out.pending.push_back(std::move(entry));
        else if (s.ddns_status == 2)
            out.error.push_back(std::move(entry));
    }
    return out;
}

// Loads non-deleted servers with a configured status and joins their domains in a second step,
// keeping the order by id.
std::vector<DDNSServer> DDNSWorker::configured_servers() {
    return (*record_.run_db_query)([](fdb::Database& d) {
        std::vector<fdb::Value> states;
        for (auto id : CONFIGURED_DDNS_STATUS_IDS) states.emplace_back(id);
        const auto rows = fdb::nondeleted<server::Server>(d)
                              .filter("ddnsStatus__in", states)
                              .filter("hostname__isnull", false)
                              .order_by({"id"})
                              .all();
        std::map<long long, std::string> domains;
        {
            std::vector<long long> ids;
            // The dereference relies on the hostname__isnull filter above. Servers sharing a site
            // repeat an id here, which the map absorbs.
            for (const auto& s : rows) ids.push_back(*s.hostname_id);
            fdb::Database::Lease lease(d);
            soci::session& session = lease.session();
            for (std::size_t start = 0; start < ids.size(); start += DDNS_BATCH_SIZE) {
                const std::size_t stop = std::min(ids.size(), start + DDNS_BATCH_SIZE);
                soci::statement st(session);
                long long id = 0;
                std::string domain;
                // The indicator is needed because SOCI throws when a NULL is fetched into a plain
                // variable. A NULL domain becomes an empty string, and get_servers_by_ddns_status
                // later drops that server.
                soci::indicator ind = soci::i_ok;
                st.exchange(soci::into(id));
                st.exchange(soci::into(domain, ind));
                for (std::size_t i = start; i < stop; ++i) st.exchange(soci::use(ids[i]));
                st.alloc();
                st.prepare("SELECT id, domain FROM django_site WHERE id IN (" +
                           placeholders(stop - start) + ")");
                st.define_and_bind();
                if (st.execute(true)) do
                        domains[id] = ind == soci::i_null ? "" : domain;
                    while (st.fetch());
            }
        }
        std::vector<DDNSServer> out;
        for (const auto& s : rows) {
            auto it = domains.find(*s.hostname_id);
            // A server whose site row was not found is skipped, since there is no name to check or
            // register.
            if (it == domains.end()) continue;
            out.push_back({s.id, s.ddnsStatus_id, s.address, it->second, s.port, s.mac});
        }
        return out;
    });
}

// Writes status 4, the value get_servers_by_ddns_status reads as verified. Each batch is a
// separate runner call, and an empty list makes none.
void DDNSWorker::set_verified(const std::vector<std::int64_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += DDNS_BATCH_SIZE) {
        std::vector<fdb::Value> batch;
        for (std::size_t i = start; i < std::min(ids.size(), start + DDNS_BATCH_SIZE); ++i)
            batch.emplace_back(ids[i]);
        (*record_.run_db_query)([&](fdb::Database& d) {
            return server::ServerManager(d)
                .filter("id__in", batch)
                .update({{"ddnsStatus", fdb::Value(std::int64_t{4})}});
        });
    }
}

void DDNSWorker::service_db_ddns_statuses(RequestSender& sender) {
    const ServersByDDNSStatus groups = get_servers_by_ddns_status(configured_servers());
    json to_check = json::array();
    // Keeps the entries by id so that registrations are built from our own data and not from what
    // the checker sends back.
    std::map<std::int64_t, json> entry_of;
    for (const json* group : {&groups.verified, &groups.pending})
        for (const json& entry : *group) {
            to_check.push_back(entry);
            entry_of[entry.at("id").get<std::int64_t>()] = entry;
        }
    std::vector<std::int64_t> verified;
    std::vector<json> pending;
    // With nothing to check, the checker is not called; servers in the error group can still be
    // registered below.
    if (!to_check.empty()) {
        const json reply = options_.validate_servers(to_check);
        if (reply.is_array())
            for (const json& answered : reply) {
                // Answers without an id, or with one that was not asked about, are ignored. A
                // server the reply leaves out is neither marked nor registered in this check.
                if (!answered.is_object() || !answered.contains("id")) continue;
                auto it = entry_of.find(answered.at("id").get<std::int64_t>());
                if (it == entry_of.end()) continue;
                auto name = answered.find("name");
                // A non-empty "name" is what counts as confirmed. A server already stored as
                // verified but answered without one is registered again, while its stored status
                // stays as it is.
                if (name != answered.end() && !empty_or_zero(*name))
                    verified.push_back(it->first);
                else
                    pending.push_back(it->second);
            }
    }
    // The statuses are saved before anything is sent, so a sender that throws does not lose the
    // confirmed results.
    set_verified(verified);
    std::vector<json> registrations;
    auto registration = [](const json& e) {
        return json{{"customDomainName", e.at("hostname")},
                    {"mac", e.at("mac")},
                    {"ipAddress", e.at("ip")},
                    {"server_id", e.at("id")},
                    {"port", e.at("port")}};
    };
    // Unconfirmed servers go first, followed by the error group, which is registered without
    // having been put to the checker.
    for (const json& e : pending) registrations.push_back(registration(e));
    for (const json& e : groups.error) registrations.push_back(registration(e));
    if (!registrations.empty()) hand_on(sender, std::move(registrations));
}

}  // namespace kestrane::ddnsworker
