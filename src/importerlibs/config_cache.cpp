/*
 * Keeps the current configuration of the servers in memory, stores new ones and makes the periodic
 * automatic copies. A save writes media and row in one transaction and, after the commit, puts the
 * new entry into both maps. A published map is not changed again: readers take its pointer under
 * pointer_lock_, while writers copy, change and swap under update_lock_, and the restricted map is
 * built from the global one. Puts are numbered so that a reload can keep what was saved while it
 * was reading. The tick reloads the list of automatic copies when due and then tests which servers
 * need a new one.
 */
#include "importerlibs/config_cache.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "importerlibs/sizes.hpp"
#include "organization/models.hpp"
#include "server/media.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;
using db::Value;
using server::ServerConfig;
using server::ServerConfigMedia;

namespace {

// A path that cannot be resolved or a file that cannot be opened gives nullopt, while an empty
// file gives an empty string, so a caller can tell the two apart. Binary mode keeps the bytes as
// stored.
std::optional<std::string> read_media(const std::string& stored, const utils::Logger& logger) {
    auto path = server::media_path(stored, logger);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// ---- the maps ----

std::shared_ptr<const ServerConfigMap> ServerConfigCache::load_map(
    const std::shared_ptr<const ServerConfigMap>& m) const {
    // The lock covers just the copy of the pointer. The caller then holds a whole map that stays
    // alive and unchanged even when another thread swaps in the next one.
    std::lock_guard<std::mutex> lk(pointer_lock_);
    return m;
}

void ServerConfigCache::store_map(std::shared_ptr<const ServerConfigMap>& m,
                                  std::shared_ptr<const ServerConfigMap> v) {
    // This lock does not make a copy, change and swap one step; the callers hold update_lock_
    // around all three. The order is update_lock_ first, then pointer_lock_.
    std::lock_guard<std::mutex> lk(pointer_lock_);
    m = std::move(v);
}

// The pointer is stored without a lock, so it has to be set before other threads call config_lock.
void ServerConfigCache::set_server_config_mutex(std::shared_ptr<failover::ServerConfigLock> mutex) {
    server_config_mutex_ = std::move(mutex);
}

std::unique_lock<failover::ServerConfigLock> ServerConfigCache::config_lock() {
    // With no mutex set the returned lock owns nothing, and the callers go on without one.
    if (!server_config_mutex_) return {};
    return std::unique_lock<failover::ServerConfigLock>(*server_config_mutex_);
}

// An empty id list gives an empty map without a query. That differs from nullopt, the sign of a
// failed read: the caller replaces its map with the first and keeps the held one on the second.
std::optional<ServerConfigMap> ServerConfigCache::read_current_configs(
    const std::vector<std::int64_t>& ids) {
    // Read once, before the runner starts, so that both statements and any repeated attempt take
    // the same branch.
    const std::optional<std::int64_t> importer = servers_.importer_id();
    return run_query(runDbQuery_, [&] {
        db::Database& d = database();
        ServerConfigMap out;
        if (ids.empty()) return out;
        // With the importer known, its servers are picked in the database (the few current
        // configurations of its other rows are passed over below), so that a fleet's thousands
        // of ids are not bound as parameters of both statements.
        auto current = db::nondeleted<ServerConfig>(d).filter("isCurrent", Value(true));
        std::vector<Value> id_values;
        if (importer) {
            current = current.filter("server__importer", Value(*importer));
        } else {
            id_values.assign(ids.begin(), ids.end());
            current = current.filter(db::Q("server__in", id_values));
        }
        // The order settles duplicates: if rows 7 and 9 are both current for one server, 9 is
        // written to the map last and wins, provided its media row is found.
        auto configs = current.order_by({"id"}).all();
        std::map<std::int64_t, ServerConfigMedia> media;
        if (importer) {
            if (!configs.empty())
                for (auto& m :
                     db::objects<ServerConfigMedia>(d)
                         .filter(db::Q("id__in", db::select_of(current.core(), "media")) |
                                 db::Q("id__in", db::select_of(current.core(), "secureMedia")))
                         .all())
                    media[m.id] = std::move(m);
        } else {
            std::vector<Value> media_ids;
            for (const auto& c : configs) {
                media_ids.push_back(Value(c.media_id));
                if (c.secureMedia_id) media_ids.push_back(Value(*c.secureMedia_id));
            }
            if (!media_ids.empty())
                for (auto& m :
                     db::objects<ServerConfigMedia>(d).filter(db::Q("id__in", media_ids)).all())
                    media[m.id] = std::move(m);
        }
        const std::set<std::int64_t> wanted(ids.begin(), ids.end());
        for (auto& c : configs) {
            if (!wanted.count(c.server_id)) continue;
            // Without its normal media row a configuration is left out altogether, while a missing
            // secure row just leaves secureMedia empty.
            auto m = media.find(c.media_id);
            if (m == media.end()) continue;
            CurrentServerConfig entry{c, m->second, std::nullopt};
            if (c.secureMedia_id)
                if (auto s = media.find(*c.secureMedia_id); s != media.end())
                    entry.secureMedia = s->second;
            out[c.server_id] = std::make_shared<const CurrentServerConfig>(std::move(entry));
        }
        return out;
    });
}

std::shared_ptr<const ServerConfigMap> ServerConfigCache::_get_global_server_config_cache() {
    // The claim has a name so that it lasts for the whole block. Until it ends, other readers are
    // not told to reload and answer from the held map.
    if (const auto reload = sliding_due("global_server_config_cache")) {
        // Noted before the ids and rows are read, because a put with a higher number may be
        // missing from them. If the count is 5 here and server 3 is put as number 6 during the
        // read, 6 > 5 keeps the held entry of server 3.
        std::uint64_t puts_before_read = 0;
        {
            std::lock_guard<std::mutex> lk(update_lock_);
            puts_before_read = put_count_;
        }
        auto fresh = read_current_configs(servers_._get_server_ids_no_update_check());
        // After a failed read the held map stays in use, and the next attempt comes when the
        // advanced expiry has passed.
        if (fresh) {
            // A configuration saved on another write thread while the rows were read may be
            // missing from them: what was put since the read began is newer and stays.
            std::lock_guard<std::mutex> lk(update_lock_);
            auto held = load_map(global_server_config_cache_);
            for (const auto& [id, put] : last_put_) {
                if (put <= puts_before_read) continue;
                // A put without a configuration took the server out of the held map, so it must
                // leave the fresh rows as well, which may still contain it.
                if (auto it = held->find(id); it != held->end())
                    (*fresh)[id] = it->second;
                else
                    fresh->erase(id);
            }
            store_map(global_server_config_cache_,
                      std::make_shared<const ServerConfigMap>(std::move(*fresh)));
        }
    }
    return load_map(global_server_config_cache_);
}

std::shared_ptr<const ServerConfigMap> ServerConfigCache::_get_server_config_cache() {
    if (const auto reload = sliding_due("server_config_cache")) {
        // Called before update_lock_ is taken, since a global reload locks that same mutex, which
        // is not reentrant.
        _get_global_server_config_cache();
        const auto ids = servers_._get_server_ids_no_update_check();
        std::lock_guard<std::mutex> lk(update_lock_);
        // Built from the global map as it is under the lock, so that no save is left out.
        auto global = load_map(global_server_config_cache_);
        auto restricted = std::make_shared<ServerConfigMap>();
        // A server without a current configuration is simply absent from the restricted map. The
        // entries themselves are shared with the global map, not copied.
        for (auto id : ids)
            if (auto it = global->find(id); it != global->end()) restricted->emplace(*it);
        store_map(server_config_cache_, std::move(restricted));
    }
    return load_map(server_config_cache_);
}

void ServerConfigCache::put_current(std::int64_t server_id,
                                    const std::optional<CurrentServerConfig>& current) {
    // A reload that is due runs first; one running on another thread keeps this put.
    _get_server_config_cache();
    // Each recorder's saves run on its own write thread, several recorders' side by side: the
    // copy, change and swap of a map is one step, or one thread's change would undo another's.
    // Both maps take the one new entry; the others are shared with the map replaced.
    std::shared_ptr<const CurrentServerConfig> entry;
    if (current) entry = std::make_shared<const CurrentServerConfig>(*current);
    std::lock_guard<std::mutex> lk(update_lock_);
    // Numbering the put and swapping both maps happen under one hold of the lock, so a reload that
    // merges under it sees either none of this put or all of it.
    last_put_[server_id] = ++put_count_;
    for (auto* target : {&server_config_cache_, &global_server_config_cache_}) {
        auto next = std::make_shared<ServerConfigMap>(*load_map(*target));
        if (entry)
            (*next)[server_id] = entry;
        else
            next->erase(server_id);
        store_map(*target, std::move(next));
    }
}

std::optional<ServerConfig> ServerConfigCache::get_server_config(std::int64_t server_id) {
    // Answers from the map as it is held and starts no reload, so a server that has not been
    // loaded yet gives nullopt.
    auto global = load_map(global_server_config_cache_);
    auto it = global->find(server_id);
    if (it == global->end()) return std::nullopt;
    auto lk = config_lock();
    return it->second->config;
}

ServerConfigContents ServerConfigCache::get_config_contents_for_server_id(std::int64_t server_id,
                                                                          bool with_user_config) {
    ServerConfigContents out;
    // The local pointer keeps the entry alive while its files are read from disk, with no lock
    // held. An unknown server gives empty contents, and the secure part is read just when it is
    // asked for and exists.
    auto global = load_map(global_server_config_cache_);
    auto it = global->find(server_id);
    if (it == global->end()) return out;
    out.normal = read_media(it->second->media.fileData, logger_);
    if (with_user_config && it->second->secureMedia)
        out.secure = read_media(it->second->secureMedia->fileData, logger_);
    return out;
}

// ---- saving ----

std::optional<ServerConfigMedia> ServerConfigCache::create_and_save_config_media(
    const std::string& bytes, std::int64_t server_id, const std::string& caller) {
    ServerConfigMedia media;
    media.server_id = server_id;
    // Database errors go on to the caller, whose transaction must end with them. Other runtime
    // errors are logged and become nullopt, which the caller answers with a rollback.
    try {
        media.save_file(bytes, database());
    } catch (const db::DatabaseError&) {
        throw;
    } catch (const std::runtime_error&) {
        utils::LogException(caller + " for " + std::to_string(server_id), logger_);
        return std::nullopt;
    }
    return media;
}

void ServerConfigCache::save_config_for_server_id(std::int64_t server_id, const std::string& normal,
                                                  const std::optional<std::string>& secure) {
    auto server = servers_.GetServer(server_id);
    if (const auto importer = servers_.importer_id(); !server && importer) {
        // A recorder this importer holds but does not serve at the moment (switched into
        // maintenance while its configuration was on its way) keeps its configuration.
        auto row = run_query(runDbQuery_, [&] {
            return db::objects<server::Server>(database())
                .filter("id", Value(server_id))
                .filter("importer", Value(*importer))
                .filter("removalDate__isnull", Value(true))
                .first();
        });
        if (row && *row) server = std::make_shared<server::Server>(**row);
    }
    // Nothing has been written yet, so an unknown server leaves rows and files as they were. A
    // lookup that failed in the runner ends here too.
    if (!server) throw db::DoesNotExist("Server matching query does not exist.");
    db::Database& d = database();

    // Stray files of this server's name: neither a normal nor a secure part of any
    // configuration, current, saved or automatic.
    runDbQuery_([&] {
        // Done before the new media are stored: until a configuration row points to them, they
        // would count as unreferenced too.
        ServerConfigMedia::remove_rows(
            ServerConfigMedia::unreferenced_files_of_server(server->name, d), logger_);
    });

    std::optional<CurrentServerConfig> result;
    runDbQuery_([&] {
        // The runner may call this block again, so each attempt starts with no files and no result
        // of its own; leftovers of a failed attempt would otherwise count as this one's.
        std::vector<std::string> written;
        result.reset();
        try {
            db::Atomic transaction(d);
            auto media =
                create_and_save_config_media(normal, server_id, "save_normal_config_for_server_id");
            if (media) written.push_back(media->fileData);
            std::optional<ServerConfigMedia> secure_media;
            // An empty secure string counts as none: the normal part is stored alone and
            // secureMedia_id stays unset.
            const bool with_secure = secure && !secure->empty();
            if (media && with_secure) {
                secure_media = create_and_save_config_media(*secure, server_id,
                                                            "save_secure_config_for_server_id");
                if (secure_media) written.push_back(secure_media->fileData);
            }
            if (!media || (with_secure && !secure_media)) {
                // The rollback takes back the rows but not the files on disk, so those are deleted
                // one by one. Returning without an exception tells the runner the call is
                // finished, and the empty result tells the code below that nothing was stored.
                transaction.rollback();
                for (const auto& f : written) server::delete_media_file(f, logger_);
                return;
            }
            // The old current row goes in the same transaction that adds the new one, so a failure
            // in between does not leave the server without a configuration.
            db::objects<ServerConfig>(d)
                .filter("server", Value(server_id))
                .filter("isCurrent", Value(true))
                .remove(true);
            ServerConfig config;
            config.server_id = server_id;
            config.isCurrent = true;
            config.date = db::now();
            config.media_id = media->id;
            if (secure_media) config.secureMedia_id = secure_media->id;
            db::save(config, {}, d);
            transaction.commit();
            // Set after the commit, so a commit that throws leaves the result empty.
            result = CurrentServerConfig{config, *media, secure_media};
        } catch (...) {
            // Files lie outside the transaction, so they are removed here before the error goes on
            // to the runner.
            for (const auto& f : written) server::delete_media_file(f, logger_);
            throw;
        }
    });
    if (!result) {
        utils::warning(logger_,
                       "{class_name}: the configuration of server {server_id} could not be "
                       "stored, the previous one stays current",
                       fmt::arg("class_name", class_name()), fmt::arg("server_id", server_id));
        return;
    }
    // The maps change just for a committed save; after the early return above they still hold the
    // previous configuration.
    put_current(server_id, result);
}

// ---- maps ----

void ServerConfigCache::set_map_for_server(std::int64_t server_id, const std::string& map_id,
                                           const std::string& contents) {
    db::Database& d = database();
    server::ServerMap map;
    {
        // Held from the lookup to the save, so that two threads bringing the same map id do not
        // both store it.
        Lock lk(map_lock_);
        if (sliding_due("global_server_map_cache")) {
            auto rows = run_query(runDbQuery_, [&] {
                return db::objects<server::ServerMap>(d).order_by({"id"}).all();
            });
            if (rows) {
                std::map<std::int64_t, std::map<std::string, server::ServerMap>> fresh;
                // The rows come in ascending id and emplace keeps the first of each uuid, so of
                // rows 4 and 8 with the same server and uuid, 4 is the one used.
                for (auto& row : *rows) fresh[row.server_id].emplace(row.uuid, row);
                global_server_map_cache_ = std::move(fresh);
            }
        }
        auto& of_server = global_server_map_cache_[server_id];
        // A known map id is answered from the cache, and contents is then not written again.
        if (auto it = of_server.find(map_id); it != of_server.end()) {
            map = it->second;
        } else {
            map.server_id = server_id;
            map.uuid = map_id;
            runDbQuery_([&] { map.save_file(contents, d); });
            // Entered after the save, so a save that throws leaves the id unknown and the next
            // call tries again.
            of_server[map_id] = map;
        }
    }
    std::optional<std::int64_t> media_id;
    {
        auto global = load_map(global_server_config_cache_);
        auto lk = config_lock();
        if (auto it = global->find(server_id); it != global->end())
            media_id = it->second->config.media_id;
    }
    // Without a current configuration the map stays stored but is joined to nothing.
    if (!media_id) return;
    const std::vector<std::pair<std::string, Value>> lookups{
        {"serverConfigMedia", Value(*media_id)}, {"serverMap", Value(map.id)}};
    runDbQuery_([&] {
        try {
            db::get_or_create<server::ServerConfigServerMapJoin>(lookups, {}, d);
        } catch (const db::DatabaseError&) {
            // A join made at the same moment by another writer is the join wanted.
            db::QuerySet<server::ServerConfigServerMapJoin> q(d);
            for (auto& [k, v] : lookups) q = q.filter(k, v);
            // If the join is still absent, the error had another cause and goes on.
            if (!q.exists()) throw;
        }
    });
}

// ---- automatic copies ----

void ServerConfigCache::reload_autosaved_when_due(const std::vector<std::int64_t>& server_ids) {
    if (!sliding_due("autosaved_server_configs_cache")) return;
    db::Database& d = database();
    std::vector<Value> ids(server_ids.begin(), server_ids.end());
    auto rows = run_query(runDbQuery_, [&] {
        std::vector<AutoSavedConfig> out;
        if (ids.empty()) return out;
        // Newest first, with the higher id first on equal dates. run_auto_save_test relies on this
        // order: the front of a server's copies is the newest and the tail holds the oldest.
        for (const auto& c : db::nondeleted<ServerConfig>(d)
                                 .filter("autoSaved", Value(true))
                                 .filter(db::Q("server__in", ids))
                                 .order_by({"-date", "-id"})
                                 .all())
            out.push_back({c.id, c.date.value_or(db::DateTime{}), c.server_id});
        return out;
    });
    // The limit is read with the list, so that every tick of the period decides alike.
    auto root = run_query(runDbQuery_, [&] {
        return db::objects<organization::EnterpriseGroup>(d).filter("lft", Value(1)).first();
    });
    // The two reads can fail independently, and what could not be read keeps its earlier value.
    // The new version tells tick_work that its last verdict no longer holds.
    if (rows) {
        autosaved_server_configs_ = std::move(*rows);
        ++autosaved_version_;
    }
    // At least 1, because the test starts deleting at index max_auto_configs_ - 1: a limit of 0
    // would give -1, which becomes a huge unsigned index.
    if (root && *root) max_auto_configs_ = std::max(1, (*root)->maxAutoConfigs);
}

void ServerConfigCache::check_and_create_new_auto_configs(
    const std::set<std::int64_t>& server_ids) {
    // Unlike tick_work, this goes on to the test even when nothing has changed since the last one.
    reload_autosaved_when_due(std::vector<std::int64_t>(server_ids.begin(), server_ids.end()));
    run_auto_save_test(server_ids);
}

void ServerConfigCache::run_auto_save_test(const std::set<std::int64_t>& server_ids) {
    // A set yields its ids sorted and without duplicates, the same form tick_work brings its ids
    // into before comparing.
    tested_ids_.assign(server_ids.begin(), server_ids.end());
    // Cleared first, so that if anything below throws, no old due time remains and the next tick
    // tests again.
    next_copy_due_.reset();
    std::map<std::int64_t, std::vector<AutoSavedConfig>> by_server;
    // Splitting the list this way keeps the newest-first order within each server.
    for (const auto& entry : autosaved_server_configs_) by_server[entry.server_id].push_back(entry);

    const db::DateTime now = db::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(CacheBase::now())));
    std::vector<std::int64_t> to_delete;
    std::vector<ServerConfig> to_create;
    std::shared_ptr<const ServerConfigMap> current;
    // The earliest time a copy falls due, when none is due now (a copy is due once whole days
    // past the newest copy exceed AUTO_SAVE_DAYS).
    std::optional<db::DateTime> next_due;
    bool any_due = false;
    for (auto server_id : server_ids) {
        const auto& copies = by_server[server_id];
        // Whole days are compared: were AUTO_SAVE_DAYS 7, a copy aged 7 days and 23 hours would
        // floor to 7 and not be due, while one aged exactly 8 days would be. That is why the due
        // time below adds one day. A server without copies is due at once.
        const bool due =
            copies.empty() || std::chrono::floor<std::chrono::days>(now - copies.front().date) >
                                  std::chrono::days(AUTO_SAVE_DAYS);
        if (!due) {
            const db::DateTime at = copies.front().date + std::chrono::days(AUTO_SAVE_DAYS + 1);
            if (!next_due || at < *next_due) next_due = at;
            continue;
        }
        any_due = true;
        // Fetched at the first due server, since this call may start a reload; the same snapshot
        // then serves the rest of the loop.
        if (!current) current = _get_server_config_cache();
        auto it = current->find(server_id);
        // any_due is already set, so a server still without a configuration is tested again at the
        // next tick and gets its copy once one has arrived.
        if (it == current->end()) continue;
        ServerConfig copy;
        copy.date = now;
        copy.isCurrent = false;
        copy.autoSaved = true;
        // The copy is a new row that points to the media row of the current configuration, so no
        // file is written.
        copy.media_id = it->second->config.media_id;
        copy.server_id = it->second->config.server_id;
        to_create.push_back(copy);
        // With the new copy the server keeps max_auto_configs_: the oldest beyond go.
        for (std::size_t i = static_cast<std::size_t>(max_auto_configs_ - 1); i < copies.size();
             ++i)
            to_delete.push_back(copies[i].id);
    }
    // With nothing due, the next test can only decide otherwise once the servers or their
    // copies change, or the earliest copy falls due; while one is due, every tick tests again.
    if (!any_due) {
        // With no servers there is no due time, and the maximum stands for never: just a change of
        // the ids or of the list brings the next test.
        next_copy_due_ = next_due.value_or(db::DateTime::max());
        tested_version_ = autosaved_version_;
    }
    if (to_delete.empty() && to_create.empty()) return;

    db::Database& d = database();
    {
        auto lk = config_lock();
        runDbQuery_([&] {
            db::atomic(
                [&] {
                    // Deleting and creating share one transaction, so a failure does not cost the
                    // old copies without adding the new.
                    if (!to_delete.empty()) {
                        std::vector<Value> ids(to_delete.begin(), to_delete.end());
                        db::objects<ServerConfig>(d).filter(db::Q("id__in", ids)).remove(true);
                    }
                    db::bulk_create(to_create, 500, d);
                },
                d);
        });
    }
    // The list is brought up to date in memory because its next reload may be a whole period away,
    // and until then the following ticks would make the same copies again. This relies on
    // bulk_create having filled in the ids of to_create.
    std::set<std::int64_t> deleted(to_delete.begin(), to_delete.end());
    std::vector<AutoSavedConfig> next;
    for (const auto& c : to_create) next.push_back({c.id, *c.date, c.server_id});
    for (const auto& e : autosaved_server_configs_)
        if (!deleted.count(e.id)) next.push_back(e);
    // The new copies were put in front and the sort is stable, so entries of equal date keep their
    // order.
    std::stable_sort(
        next.begin(), next.end(),
        [](const AutoSavedConfig& a, const AutoSavedConfig& b) { return a.date > b.date; });
    autosaved_server_configs_ = std::move(next);
    ++autosaved_version_;
}

std::vector<AutoSavedConfig> ServerConfigCache::autosaved_server_configs() const {
    return autosaved_server_configs_;
}

void ServerConfigCache::tick_work(std::int64_t) {
    auto ids = servers_.GetServerIds();
    // Put into the sorted, duplicate-free form of tested_ids_, as the vectors are compared element
    // by element; the same servers in another order would otherwise look like a change.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Comes before the shortcut, since a reload raises autosaved_version_ and so forces a new
    // test.
    reload_autosaved_when_due(ids);
    // A tick runs with every pass of the polling thread: when the last test found nothing due
    // and nothing it decided from has changed, this one would find nothing either.
    if (next_copy_due_ && tested_version_ == autosaved_version_ && ids == tested_ids_ &&
        db::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(CacheBase::now()))) < *next_copy_due_)
        return;
    run_auto_save_test(std::set<std::int64_t>(ids.begin(), ids.end()));
}

// ---- slots ----

void ServerConfigCache::Slots::set(std::int64_t id, const std::string& v) {
    Lock lk(lock);
    values[id] = v;
}

std::optional<std::string> ServerConfigCache::Slots::get(std::int64_t id) const {
    Lock lk(lock);
    auto it = values.find(id);
    // An id that was not set gives nullopt, which a caller can tell from a stored empty string.
    // The value is copied while the lock is held.
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Each kind of value below has its own Slots with its own lock, so setting one kind does not wait
// for another.
void ServerConfigCache::update_server_log_path(std::int64_t id, const std::string& v) {
    log_paths_.set(id, v);
}
std::optional<std::string> ServerConfigCache::get_server_log_path(std::int64_t id) const {
    return log_paths_.get(id);
}
void ServerConfigCache::update_server_log_filename(std::int64_t id, const std::string& v) {
    log_filenames_.set(id, v);
}
std::optional<std::string> ServerConfigCache::get_server_log_filename(std::int64_t id) const {
    return log_filenames_.get(id);
}
void ServerConfigCache::update_request_identifier(std::int64_t id, const std::string& v) {
    request_identifiers_.set(id, v);
}
std::optional<std::string> ServerConfigCache::get_request_identifier(std::int64_t id) const {
    return request_identifiers_.get(id);
}
void ServerConfigCache::update_server_auto_audit_log(std::int64_t id, const std::string& v) {
    auto_audit_logs_.set(id, v);
}
std::optional<std::string> ServerConfigCache::get_server_auto_audit_log(std::int64_t id) const {
    return auto_audit_logs_.get(id);
}
void ServerConfigCache::remove_server_auto_audit_log(std::int64_t id) {
    // Takes the lock itself because it reaches into the values directly. Removing an id that is
    // not there changes nothing.
    Lock lk(auto_audit_logs_.lock);
    auto_audit_logs_.values.erase(id);
}

void ServerConfigCache::memory_members(MemoryMembers& out) const {
    // The callbacks run when the profile calls them and size what is held at that time. They
    // capture this, so they must not outlive the cache.
    out.emplace_back("_server_config_cache", [this] {
        auto m = load_map(server_config_cache_);
        std::size_t n = 0;
        // An entry shared by both maps is counted in each, so the two figures overlap and should
        // not be added up.
        for (const auto& [id, e] : *m)
            n += sizeof(*e) + utils::get_size(e->config) + utils::get_size(e->media);
        return n;
    });
    out.emplace_back("_global_server_config_cache", [this] {
        auto m = load_map(global_server_config_cache_);
        std::size_t n = 0;
        for (const auto& [id, e] : *m)
            n += sizeof(*e) + utils::get_size(e->config) + utils::get_size(e->media);
        return n;
    });
    out.emplace_back("_global_server_map_cache", [this] {
        Lock lk(map_lock_);
        return utils::get_size(global_server_map_cache_);
    });
    out.emplace_back("_autosaved_server_configs", [this] {
        // Capacity, not size: room the vector has reserved but not filled is counted too.
        return autosaved_server_configs_.capacity() * sizeof(AutoSavedConfig);
    });
}

}  // namespace kestrane::importerlibs
