#include "domain/sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "database/database_runner.hpp"
#include "domain/backends.hpp"
#include "organization/services.hpp"

namespace kestrane::domain {

using db::Value;
using organization::EnterpriseUser;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Two directory values are equal when their bytes are; a missing value and an empty one are the
// same (a user without a first name is not rewritten on every pass).
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.value_or("") == b.value_or("");
}

// A plain address check: one "@" between a local part and a dotted domain, no blanks.
bool is_email(const std::string& s) {
    auto at = s.find('@');
    if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos)
        return false;
    std::string domain = s.substr(at + 1);
    auto dot = domain.find('.');
    if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::optional<std::string> first_value(const ldap::Entry& e, const std::string& attr) {
    if (attr.empty()) return std::nullopt;
    auto& v = e.values(attr);
    if (v.empty()) return std::nullopt;
    return v.front();
}

template <class T>
std::vector<std::vector<T>> batches(const std::vector<T>& all, std::size_t size) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < all.size(); i += size)
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + size)));
    return out;
}

std::vector<Value> text_values(const std::vector<std::string>& v) {
    return std::vector<Value>(v.begin(), v.end());
}

// The attributes of a pass's searches: every user attribute and the entry's UUID (an
// operational attribute on servers without objectGUID).
const std::vector<std::string>& entry_attributes() {
    static const std::vector<std::string> a = {"*", "entryUUID"};
    return a;
}

std::mutex& updater_mutex() {
    static std::mutex m;
    return m;
}
SearchIndexUpdater& updater() {
    static SearchIndexUpdater u;
    return u;
}

void run_with(const DatabaseRunner& runner, const std::function<void()>& op) {
    if (runner)
        runner(op);
    else
        op();
}

// Ends the web sessions of the Domain users whose names are among `names` (lower case).
std::size_t purge_sessions(const std::set<std::string>& names, const DatabaseRunner& runner,
                           http::SessionStore& sessions) {
    if (names.empty()) return 0;
    std::vector<EnterpriseUser> users;
    run_with(runner, [&] {
        users.clear();
        for (auto& u :
             db::objects<EnterpriseUser>()
                 .filter("authType", Value(std::int64_t{organization::AUTH_TYPES::Domain}))
                 .all())
            if (names.count(lower(u.username))) users.push_back(std::move(u));
    });
    return organization::remove_all_sessions_for_users(users, sessions);
}

}  // namespace

std::string delta_filter(const std::string& filter, std::int64_t usn) {
    const std::string clause = "(uSNChanged>=" + std::to_string(usn) + ")";
    if (filter.rfind("(&(", 0) == 0) return filter.substr(0, filter.size() - 1) + clause + ")";
    if (filter.rfind("(|(", 0) == 0 || filter.rfind("(!(", 0) == 0 ||
        (filter.find('(') != std::string::npos && filter.find(')') != std::string::npos))
        return "(&" + filter + clause + ")";
    return "(&(" + filter + ")" + clause + ")";
}

std::shared_ptr<http::SessionStore> site_session_store(db::Database& d) {
    const auto& c = d.config();
    return std::make_shared<http::SqlSessionStore>(
        http::per_thread_sessions(c.backend + "://" + c.connection_string));
}

// ---- batched writes ----

void DomainUserExt::insert(std::vector<DomainUser>& rows) const {
    for (std::size_t i = 0; i < rows.size(); i += LDAP_USER_PROC_BATCH_SIZE) {
        std::vector<DomainUser> batch(
            rows.begin() + static_cast<std::ptrdiff_t>(i),
            rows.begin() +
                static_cast<std::ptrdiff_t>(std::min(rows.size(), i + LDAP_USER_PROC_BATCH_SIZE)));
        run_with(runner_, [&] { db::bulk_create(batch, LDAP_USER_PROC_BATCH_SIZE); });
    }
}

void DomainUserExt::remove(const std::vector<std::int64_t>& ids) const {
    for (auto& b : batches(ids, LDAP_USER_PROC_BATCH_SIZE))
        run_with(runner_, [&] {
            db::objects<DomainUser>()
                .filter("id__in", std::vector<Value>(b.begin(), b.end()))
                .remove(true);
        });
}

void DomainUserExt::update(DomainUser& row, const std::vector<std::string>& fields) const {
    run_with(runner_, [&] { db::save(row, {.update_fields = fields}); });
}

void DomainGroupExt::insert(std::vector<DomainGroup>& rows) const {
    for (std::size_t i = 0; i < rows.size(); i += LDAP_USER_PROC_BATCH_SIZE) {
        std::vector<DomainGroup> batch(
            rows.begin() + static_cast<std::ptrdiff_t>(i),
            rows.begin() +
                static_cast<std::ptrdiff_t>(std::min(rows.size(), i + LDAP_USER_PROC_BATCH_SIZE)));
        run_with(runner_, [&] { db::bulk_create(batch, LDAP_USER_PROC_BATCH_SIZE); });
    }
}

void DomainGroupExt::remove(const std::vector<std::int64_t>& ids) const {
    for (auto& b : batches(ids, LDAP_USER_PROC_BATCH_SIZE))
        run_with(runner_, [&] {
            db::objects<DomainGroup>()
                .filter("id__in", std::vector<Value>(b.begin(), b.end()))
                .remove(true);
        });
}

void DomainGroupExt::update(DomainGroup& row, const std::vector<std::string>& fields) const {
    run_with(runner_, [&] { db::save(row, {.update_fields = fields}); });
}

void DomainGroupExt::save(DomainGroup& row) const {
    run_with(runner_, [&] { db::save(row); });
}

// ---- search index ----

framework::search::IndexDefinition DomainUserIndex() {
    framework::search::IndexDefinition d;
    d.name = "DomainUserIndex";
    d.app = "domain";
    d.model = &DomainUser::meta();
    d.updated_field = "lastModified";
    d.index_queryset = [](db::Database& db) { return db::objects<DomainUser>(db).core(); };
    // Directory users belong to no enterprise group: the unassigned group.
    d.group_path = "";
    d.text_template = "search/indexes/domain/domainuser_text.txt";
    d.text_fields = {"username", "firstName", "lastName", "email"};
    return d;
}

void register_search_indexes() {
    framework::search::register_index(DomainUserIndex());
}

void set_search_index_updater(SearchIndexUpdater u) {
    std::lock_guard lock(updater_mutex());
    updater() = std::move(u);
}

// ---- synchroniser ----

LDAPDataSynchronizer::LDAPDataSynchronizer(std::shared_ptr<DBConfiguredLDAPSettings> settings,
                                           Domain record, utils::Logger logger,
                                           DatabaseRunner runner,
                                           std::shared_ptr<http::SessionStore> sessions,
                                           double timeout)
    : settings_(std::move(settings)),
      record_(std::move(record)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      runner_(std::move(runner)),
      sessions_(std::move(sessions)) {
    settings_->USER_ATTR_MAP["username"] = settings_->USER_ATTR_USER_NAME;
    conn_ = get_poll_connection(*settings_, logger_, timeout);
}

void LDAPDataSynchronizer::run(const std::function<void()>& op) const {
    run_with(runner_, op);
}

std::set<std::string> LDAPDataSynchronizer::all_dns(const std::string& base,
                                                    const std::string& filter) {
    std::set<std::string> out;
    get_user_ext(*conn_, base, filter, {"distinguishedName"}, [&](const ldap::SearchResult& page) {
        for (auto& e : page)
            if (e.dn) out.insert(*e.dn);
    });
    return out;
}

bool LDAPDataSynchronizer::sync() {
    auto inv = get_invocation_id(*conn_, logger_);
    const bool stored = record_.invocationId && !record_.invocationId->empty();
    if (stored && record_.highestCommittedUSN != 0 && !inv) {
        logger_->error("cannot read the directory server's instance id");
        return false;
    }
    const bool full = !stored || record_.highestCommittedUSN == 0 || inv != record_.invocationId;
    delta = !full;
    const bool ok = sync_groups(full) && sync_users(full);
    if (!ok) return false;
    const auto usn = get_highest_usn(*conn_, logger_);
    try {
        logger_->info("Updating domain USN to {}", usn);
        record_.highestCommittedUSN = usn;
        run([&] { db::save(record_, {.update_fields = {"highestCommittedUSN"}}); });
    } catch (const std::exception&) {
        utils::LogException("update_usc", logger_);
    }
    try {
        logger_->info("Updating domain invocation id: {}", inv.value_or("None"));
        record_.invocationId = inv;
        run([&] { db::save(record_, {.update_fields = {"invocationId"}}); });
    } catch (const std::exception&) {
        utils::LogException("update_invocation_id", logger_);
    }
    return true;
}

void LDAPDataSynchronizer::handle_group_page(const ldap::SearchResult& page) {
    const std::string name_attr = settings_->GROUP_TYPE ? settings_->GROUP_TYPE->name_attr : "cn";
    struct Found {
        std::string dn, name;
        std::optional<std::string> guid;
    };
    std::vector<Found> found;
    std::vector<std::string> dns;
    for (auto& e : page) {
        auto name = e.dn ? first_value(e, name_attr) : std::nullopt;
        if (!name) {
            logger_->info("Found group with no name: {}",
                          e.dn ? *e.dn : (e.referrals.empty() ? "" : e.referrals.front()));
            continue;
        }
        found.push_back({*e.dn, *name, get_guid_for_entity(e)});
        dns.push_back(*e.dn);
    }
    if (found.empty()) return;
    std::map<std::string, DomainGroup> stored;
    run([&] {
        stored.clear();
        for (auto& g : db::objects<DomainGroup>()
                           .filter("domain", Value(record_.id))
                           .filter("distinguishedName__in", text_values(dns))
                           .order_by({"id"})
                           .all())
            stored.emplace(g.distinguishedName, std::move(g));
    });
    std::vector<DomainGroup> create;
    DomainGroupExt ext(runner_);
    for (auto& f : found) {
        auto it = stored.find(f.dn);
        if (it == stored.end()) {
            DomainGroup g;
            g.distinguishedName = f.dn;
            g.name = f.name;
            g.domain_id = record_.id;
            g.uuid = f.guid;
            create.push_back(std::move(g));
            stored.emplace(f.dn, create.back());  // a DN twice in a page is created once
            continue;
        }
        if (it->second.id == 0) continue;
        DomainGroup& g = it->second;
        if (!same(g.name, f.name) || !same(g.uuid, f.guid)) {
            g.name = f.name;
            g.uuid = f.guid;
            ext.update(g, {"name", "uuid"});
            ++groups_updated;
        }
    }
    ext.insert(create);
    groups_added += static_cast<int>(create.size());
}

bool LDAPDataSynchronizer::sync_groups(bool full) {
    bool ok = true;
    logger_->info(full ? "Starting full resync of domain groups"
                       : "Starting delta resync of domain groups");
    try {
        const std::string filter =
            full ? settings_->GROUP_SEARCH_FILTER
                 : delta_filter(settings_->GROUP_SEARCH_FILTER, record_.highestCommittedUSN);
        get_user_ext(*conn_, settings_->GROUP_SEARCH_BASE, filter, entry_attributes(),
                     [&](const ldap::SearchResult& page) { handle_group_page(page); });
    } catch (const std::exception&) {
        utils::LogException(full ? "full_sync_group" : "delta_sync_groups", logger_);
        ok = false;
    }
    try {
        logger_->info("Sync step complete, checking for deleted groups");
        check_deleted_groups();
    } catch (const std::exception&) {
        utils::LogException("sync_groups", logger_);
        return false;
    }
    return ok;
}

void LDAPDataSynchronizer::check_deleted_groups() {
    auto present = all_dns(settings_->GROUP_SEARCH_BASE, settings_->GROUP_SEARCH_FILTER);
    std::vector<DomainGroup> groups;
    std::set<std::int64_t> associated;
    run([&] {
        groups = db::objects<DomainGroup>().filter("domain", Value(record_.id)).all();
        associated.clear();
        for (auto& row : db::objects<DomainGroupEnterpriseGroup>()
                             .filter("domaingroup__domain", Value(record_.id))
                             .values({"domaingroup"}))
            associated.insert(db::value_to_int(row.front().second));
    });
    DomainGroupExt ext(runner_);
    std::vector<std::int64_t> doomed;
    for (auto& g : groups) {
        const bool here = present.count(g.distinguishedName) > 0;
        if (here && g.deleted) {
            g.deleted = false;
            ext.update(g, {"deleted"});
        } else if (!here && associated.count(g.id)) {
            if (!g.deleted) {
                g.deleted = true;
                ext.update(g, {"deleted"});
            }
        } else if (!here) {
            doomed.push_back(g.id);
        }
    }
    ext.remove(doomed);
    groups_deleted += static_cast<int>(doomed.size());
    logger_->info("Group Sync Summary: {} New | {} Updated | {} Deleted |", groups_added,
                  groups_updated, groups_deleted);
}

void LDAPDataSynchronizer::handle_user_page(const ldap::SearchResult& page) {
    const auto now = db::now();
    std::vector<LdapUser> kept;
    std::vector<std::string> names;
    for (auto& e : page) {
        if (!e.dn) continue;
        LdapUser u;
        u.dn = *e.dn;
        for (auto& [field, attr] : settings_->USER_ATTR_MAP) {
            auto v = first_value(e, attr);
            if (!v) logger_->debug("{} does not have a value for the attribute {}", u.dn, attr);
            if (field == "first_name") u.first_name = v;
            if (field == "last_name") u.last_name = v;
            if (field == "email") u.email = v;
            if (field == "username") u.username = v;
        }
        auto guid = get_guid_for_entity(e);
        if (!u.username || !guid) continue;
        u.guid = *guid;
        names.push_back(*u.username);
        kept.push_back(std::move(u));
    }
    if (kept.empty()) return;
    std::map<std::string, DomainUser> by_dn;
    run([&] {
        by_dn.clear();
        std::set<std::string> seen;
        for (auto& s : db::objects<DomainUser>()
                           .filter("domain", Value(record_.id))
                           .filter("username__in", text_values(names))
                           .order_by({"id"})
                           .all())
            if (seen.insert(s.username).second) by_dn.emplace(s.distinguishedName, std::move(s));
    });
    std::vector<DomainUser> create;
    DomainUserExt ext(runner_);
    for (auto& u : kept) {
        DomainUser d;
        d.firstName = u.first_name;
        d.lastName = u.last_name;
        d.email = u.email ? *u.email : (is_email(*u.username) ? *u.username : "");
        d.username = *u.username;
        d.distinguishedName = u.dn;
        d.uuid = u.guid;
        d.domain_id = record_.id;
        auto it = by_dn.find(u.dn);
        if (it == by_dn.end()) {
            d.lastModified = now;
            create.push_back(d);
            by_dn.emplace(u.dn, std::move(d));
            continue;
        }
        DomainUser& s = it->second;
        if (s.id == 0) continue;
        std::vector<std::string> changed;
        if (s.distinguishedName != d.distinguishedName) {
            s.distinguishedName = d.distinguishedName;
            changed.push_back("distinguishedName");
        }
        if (!same(s.firstName, d.firstName)) {
            s.firstName = d.firstName;
            changed.push_back("firstName");
        }
        if (!same(s.lastName, d.lastName)) {
            s.lastName = d.lastName;
            changed.push_back("lastName");
        }
        if (s.email != d.email) {
            s.email = d.email;
            changed.push_back("email");
        }
        if (s.username != d.username) {
            s.username = d.username;
            changed.push_back("username");
        }
        if (s.domain_id != d.domain_id) {
            s.domain_id = d.domain_id;
            changed.push_back("domain");
        }
        if (changed.empty()) continue;
        s.lastModified = now;
        changed.push_back("lastModified");
        ext.update(s, changed);
        ++users_updated;
    }
    ext.insert(create);
    users_added += static_cast<int>(create.size());
}

bool LDAPDataSynchronizer::sync_users(bool full) {
    bool ok = true;
    logger_->info(full ? "Starting full resync of domain users"
                       : "Starting delta resync of domain users");
    try {
        const std::string filter =
            full ? settings_->ALL_USER_SEARCH_FILTER
                 : delta_filter(settings_->ALL_USER_SEARCH_FILTER, record_.highestCommittedUSN);
        get_user_ext(*conn_, settings_->USER_SEARCH_BASE, filter, entry_attributes(),
                     [&](const ldap::SearchResult& page) { handle_user_page(page); });
    } catch (const std::exception&) {
        utils::LogException(full ? "full_sync_users" : "delta_sync_users", logger_);
        ok = false;
    }
    try {
        logger_->info("Sync step complete, checking deleted domain users");
        check_deleted_users();
        if (!sessions_) sessions_ = site_session_store();
        sessions_deleted +=
            static_cast<int>(purge_sessions(deleted_usernames_, runner_, *sessions_));
        deleted_usernames_.clear();
        logger_->info("User Sync Summary: {} New | {} Updated | {} Deleted | {} Sessions Deleted |",
                      users_added, users_updated, users_deleted, sessions_deleted);
    } catch (const std::exception&) {
        utils::LogException("sync_user", logger_);
        return false;
    }
    if (ok) verify_user_group_membership(logger_, sessions_);
    return ok;
}

void LDAPDataSynchronizer::check_deleted_users() {
    auto present = all_dns(settings_->USER_SEARCH_BASE, settings_->ALL_USER_SEARCH_FILTER);
    std::vector<db::Row> rows;
    run([&] {
        rows = db::objects<DomainUser>()
                   .filter("domain", Value(record_.id))
                   .values({"id", "distinguishedName", "username"});
    });
    std::vector<std::int64_t> doomed;
    for (auto& r : rows) {
        if (present.count(db::to_text(r[1].second))) continue;
        doomed.push_back(db::value_to_int(r[0].second));
        deleted_usernames_.insert(lower(db::to_text(r[2].second)));
    }
    DomainUserExt(runner_).remove(doomed);
    users_deleted += static_cast<int>(doomed.size());
}

// ---- pass ----

bool sync_domain(const std::optional<Domain>& record, const DatabaseRunner& runner,
                 const utils::Logger& given, std::shared_ptr<http::SessionStore> sessions) {
    const utils::Logger logger = given ? given : spdlog::default_logger();
    logger->info("syncing domain: {}", record ? record->hostname : "(unknown)");
    if (!record) return false;
    const auto start = db::now();
    bool ok = false;
    try {
        LDAPDataSynchronizer s(std::make_shared<DBConfiguredLDAPSettings>(*record), *record, logger,
                               runner, sessions);
        ok = s.sync();
    } catch (const std::exception&) {
        utils::LogException("Ldap Sync", logger);
        ok = false;
    }
    if (!ok) return false;
    SearchIndexUpdater update;
    {
        std::lock_guard lock(updater_mutex());
        update = updater();
    }
    if (record->manualRefresh) {
        logger->info("rebuilding indexes for {}", record->hostname);
        try {
            if (update) update(runner, true, std::nullopt, {"domain"});
        } catch (const std::exception&) {
            utils::LogException("DomainUserIndex.reindex", logger);
        }
    } else {
        logger->info("updating indexes for {}", record->hostname);
        try {
            if (update) update(runner, true, start, {"domain"});
        } catch (const std::exception&) {
            utils::LogException("UpdateSearchIndexes", logger);
        }
    }
    const auto end = db::now();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
    logger->info("finished syncing domain: {} took: {:.6f}s", record->hostname,
                 static_cast<double>(took.count()) / 1e6);
    // Only when no edit reset the last refresh meanwhile; and a manual request made during the
    // pass is kept for the next one.
    run_with(runner, [&] {
        auto row = db::objects<Domain>().filter("id", Value(record->id));
        auto since = record->lastRefresh ? row.filter("lastRefresh", Value(*record->lastRefresh))
                                         : row.filter("lastRefresh__isnull", Value(true));
        if (since.update({{"lastRefresh", Value(end)},
                          {"lastRefreshDuration", Value(std::int64_t{took.count()})}}) == 0)
            return;
        auto asked = record->manualRefresh
                         ? row.filter("manualRefresh", Value(*record->manualRefresh))
                         : row.filter("manualRefresh__isnull", Value(true));
        asked.update({{"manualRefresh", Value(std::monostate{})}});
    });
    return true;
}

// ---- membership ----

void verify_user_group_membership(const utils::Logger& logger,
                                  std::shared_ptr<http::SessionStore> sessions) {
    std::vector<EnterpriseUser> users;
    {
        auto user_ids = db::objects<DomainGroupMembership>().values({"user"});
        std::vector<Value> ids;
        for (auto& r : user_ids) ids.push_back(r.front().second);
        if (ids.empty()) return;
        auto all = db::objects<EnterpriseUser>().filter("id__in", ids).order_by({"id"}).all();
        std::map<std::int64_t, EnterpriseUser> by_id;
        for (auto& u : all) by_id.emplace(u.id, u);
        for (auto& r : user_ids) {
            auto it = by_id.find(db::value_to_int(r.front().second));
            if (it != by_id.end()) users.push_back(it->second);
        }
    }
    EnterpriseLDAPAuthBackend backend(logger);
    try {
        for (auto& user : users) {
            auto lu = backend.wrap_ldap_user(user);
            if (!lu) continue;
            auto assocs = user_domain_associations(user.id);
            auto group = assocs.empty() ? std::nullopt : assocs.front().domaingroup();
            if (!group) continue;
            const auto& dns = lu->group_dns();
            const bool still =
                !lu->dn().empty() &&
                std::find(dns.begin(), dns.end(), lower(group->distinguishedName)) != dns.end();
            if (still) continue;
            if (logger)
                logger->info("user is no longer a part of group. user: {}, group: {}",
                             user.username, group->distinguishedName);
            if (user.is_active) {
                user.is_active = false;
                db::save(user, {.update_fields = {"is_active"}});
            }
            if (!sessions) sessions = site_session_store();
            organization::remove_all_sessions_for_user(user, *sessions);
        }
    } catch (const ldap::LdapError&) {
        if (!logger) throw;
        utils::LogException("verifying user group membership", logger);
    }
}

bool has_ldap_usable_db_config(const std::optional<Domain>& record) {
    if (!record || record->removalDate) return false;
    if (blank(record->hostname) || blank(record->username)) return false;
    return !blank(record->password);
}

// ---- monitor ----

bool sync_due(const Domain& record, const SyncMonitorState& state, db::DateTime now) {
    if (state.last_query_successful)
        return record.refresh_requested() || *record.lastRefresh + state.query_interval < now;
    if (!state.last_synced || !record.same_settings(*state.last_synced)) return true;
    return !state.last_failure || *state.last_failure + state.failure_interval < now;
}

LDAPSyncMonitor::LDAPSyncMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                 std::chrono::milliseconds yield_time, utils::Logger logger,
                                 DatabaseRunner runner, std::string name)
    : shutdown_(std::move(shutdown)),
      yield_time_(yield_time),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      runner_(std::move(runner)),
      name_(std::move(name)) {
    steps_.clock = [] { return db::now(); };
    steps_.bind_check = [](Domain& r, const DatabaseRunner& run, const utils::Logger& l) {
        return sync_bind_user(r, run, l);
    };
    steps_.sync = [](const Domain& r, const DatabaseRunner& run, const utils::Logger& l) {
        return sync_domain(r, run, l);
    };
}

LDAPSyncMonitor::LDAPSyncMonitor(const LDAPSyncMonitor& other)
    : LDAPSyncMonitor(other.shutdown_, other.yield_time_, other.logger_, other.runner_,
                      other.name_) {}

void LDAPSyncMonitor::set_steps(Steps steps) {
    if (steps.clock) steps_.clock = std::move(steps.clock);
    if (steps.bind_check) steps_.bind_check = std::move(steps.bind_check);
    if (steps.sync) steps_.sync = std::move(steps.sync);
}

bool LDAPSyncMonitor::pass(SyncMonitorState& state) {
    std::optional<Domain> record;
    run_with(runner_, [&] { record = first_domain(false); });
    if (!record || record->removalDate || record->hostname.empty()) return false;
    const std::chrono::minutes interval{record->minutesBetweenQueries};
    if (interval != state.query_interval) {
        state.query_interval = interval;
        state.failure_interval = interval;
    }
    const auto now = steps_.clock();
    const bool due = sync_due(*record, state, now);
    if (!record->setServicePrincipalName && !due) return true;
    const bool bound = steps_.bind_check(*record, runner_, logger_);
    if (!due || !bound) return true;
    const bool ok = steps_.sync(*record, runner_, logger_);
    state.last_query_successful = ok;
    if (!ok) state.last_failure = steps_.clock();
    state.last_synced = record;
    return true;
}

void LDAPSyncMonitor::run() {
    SyncMonitorState state;
    while (!shutdown_->is_set()) {
        pass(state);
        shutdown_->wait_for(yield_time_);
    }
}

std::shared_ptr<workers::WorkerThread> LDAPSyncMonitor::make_worker(
    std::shared_ptr<LDAPSyncMonitor> monitor) {
    auto logger = monitor->logger_;
    auto name = monitor->name_;
    return std::make_shared<workers::WorkerThread>(
        name, [monitor] { monitor->run(); }, logger);
}

// ---- process ----

LDAPProcess::LDAPProcess(std::shared_ptr<workers::ShutdownEvent> shutdown, utils::Logger logger,
                         std::shared_ptr<db::Database> database)
    : BaseWorkerProcess(NAME, std::move(shutdown), std::move(logger),
                        Options{.yield_time = YIELD_TIME}),
      database_(std::move(database)) {}

std::vector<workers::WorkerBuilder> LDAPProcess::get_worker_builders() {
    return {[this] {
        auto event = shutdown_event();
        auto database = database_;
        auto log = logger();
        DatabaseRunner runner = [database, event, log](const std::function<void()>& op) {
            database::RunDatabaseQuery(
                *database, [&](db::Database&) { op(); }, log, [event] { return !event->is_set(); });
        };
        auto monitor = std::make_shared<LDAPSyncMonitor>(event, YIELD_TIME, log, runner);
        return LDAPSyncMonitor::make_worker(monitor);
    }};
}

}  // namespace kestrane::domain
