/*
 * Keeps the open events of servers and cameras in memory by owner and type, in step with the
 * database. Creating methods search the open list for a duplicate before they save; closing
 * methods write changed copies and update the list afterwards, with the cache's event lock held
 * throughout. While a thread has a write group, its new server events are listed open with id 0
 * and inserted together by flush. An index of open types with a lock of its own answers whether
 * something is open. closeAndAckEvents closes the result of a whole query in SQL, after the
 * callers have dropped those events from their lists.
 */
#include "importerlibs/event_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "importerlibs/sizes.hpp"
#include "report/models.hpp"
#include "server/static_data.hpp"

namespace kestrane::importerlibs {

namespace {

using V = db::Value;
using Lock = std::lock_guard<std::recursive_mutex>;

// An event never ends before it starts: a start of 10:00:05 with a given end of 10:00:03 is closed
// at 10:00:05.
db::DateTime closing_time(db::DateTime start, db::DateTime end) {
    return end < start ? start : end;
}

// A closed event counts at least once: 0 and negative counts become 1, while 3 stays 3.
std::int32_t closing_count(std::int32_t count) {
    return std::max<std::int32_t>(1, count);
}

// The fields a closing writes. A method that changes another field while closing must add it to
// its own list, as UpdateAndCloseOpenServerEvent does with the details; otherwise the cache would
// hold a value that the database never got.
const std::vector<std::string> kCloseFields{"endTime", "countInDuration"};

}  // namespace

template <class T>
long long closeAndAckEvents(const db::QuerySet<T>& rows, const RunDbQuery& run_db_query) {
    // Parameters, time and statement are all built inside the callback, so a repeated call starts
    // from empty lists and takes the time anew. The result is what the last execution of the
    // UPDATE reported.
    long long touched = 0;
    run_db_query([&] {
        db::Database& database = rows.core().database();
        const db::Dialect& d = database.dialect();
        const std::string pk = "t0." + d.quote(T::meta().pk().column);
        const db::DateTime now = db::now();
        db::ColumnDef time_column;
        time_column.name = "now";
        time_column.kind = db::ColumnKind::DateTime;
        // Every use of the time gets a placeholder of its own; set parameters come first.
        std::vector<V> set_params;
        // The number of a placeholder is the length of the list after its own push, so value and
        // number stay paired.
        auto now_ph = [&] {
            set_params.push_back(d.bind_value(db::ColumnKind::DateTime, V(now)));
            return d.typed_bind(time_column, d.placeholder(static_cast<int>(set_params.size())));
        };
        const std::string start = d.quote("startTime"), end = d.quote("endTime"),
                          ack = d.quote("ackTime"), count = d.quote("countInDuration");
        // The SQL form of closing_time with the present as the end: an event whose start still
        // lies in the future is closed at its start.
        auto close_at = [&] {
            const std::string a = now_ph();
            const std::string b = now_ph();
            return "CASE WHEN " + start + " < " + a + " THEN " + b + " ELSE " + start + " END";
        };
        // Each call adds two parameters, so four of them, all holding the same time, come before
        // those of the row condition.
        const std::string ack_at = close_at();
        const std::string end_at = close_at();
        // The row condition's placeholders follow those of the assignments.
        std::vector<V> where_params;
        std::string inner_sql = rows.core().select_sql(where_params, pk);
        // Renumbers the condition's placeholders from the highest down, skipping a match that a
        // digit follows, so that $1 is not found inside $12. In a dialect that writes $1 and $2, a
        // condition with two parameters after the four assignments has $2 turned into $6, then $1
        // into $5.
        for (std::size_t i = where_params.size(); i >= 1; --i) {
            const std::string from = d.placeholder(static_cast<int>(i));
            const std::string to = d.placeholder(static_cast<int>(i + set_params.size())) + "\x01";
            for (std::size_t at = inner_sql.find(from); at != std::string::npos;
                 at = inner_sql.find(from, at + to.size())) {
                const std::size_t after = at + from.size();
                if (after < inner_sql.size() &&
                    std::isdigit(static_cast<unsigned char>(inner_sql[after])))
                    continue;
                inner_sql.replace(at, from.size(), to);
            }
        }
        std::erase(inner_sql, '\x01');
        // Each value is computed from the row as it was: the acknowledgement is set before the
        // end, since engines that apply assignments in order would otherwise see the new end.
        // A camera row counts the pulses its recorder reported; one the importer closes for it
        // (its recorder went, or a restart finds it left open) gets no pulse nobody sent.
        const std::string count_set =
            std::is_same_v<T, camera::CameraEvent>
                ? std::string()
                : count + " = CASE WHEN " + count + " = 0 THEN 1 ELSE " + count + " END, ";
        // An end that is already there is kept, and the acknowledgement is filled in only for a
        // row that was still open: an event that ended earlier unacknowledged stays
        // unacknowledged. The extra SELECT turns the chosen rows into a derived table, since some
        // engines refuse to update a table that a direct subquery of the same statement reads.
        const std::string sql =
            "UPDATE " + d.quote(T::meta().table) + " SET " + count_set + ack + " = CASE WHEN " +
            end + " IS NULL AND " + ack + " IS NULL THEN " + ack_at + " ELSE " + ack + " END, " +
            end + " = CASE WHEN " + end + " IS NULL THEN " + end_at + " ELSE " + end +
            " END WHERE " + d.quote(T::meta().pk().column) + " IN (SELECT " +
            d.quote(T::meta().pk().column) + " FROM (" + inner_sql + ") chosen)";
        std::vector<V> params = std::move(set_params);
        params.insert(params.end(), where_params.begin(), where_params.end());
        // What the alerts keep of these events follows in the same transaction; only those
        // kept open or unacknowledged can change.
        db::atomic(
            [&] {
                touched = database.execute(sql, params);
                event::sync_alert_state(rows.core(), true);
            },
            database);
    });
    return touched;
}

// The template's body stands in this source file, so other files can link only the event types
// instantiated here; a further type needs a line of its own.
template long long closeAndAckEvents<server::ServerEvent>(const db::QuerySet<server::ServerEvent>&,
                                                          const RunDbQuery&);
template long long closeAndAckEvents<camera::CameraEvent>(const db::QuerySet<camera::CameraEvent>&,
                                                          const RunDbQuery&);

// The event types that close_and_ack_events_for_server leaves open. Built on the first call and
// kept until the program ends, so the reference stays valid.
const std::vector<std::int64_t>& SPARED_SERVER_EVENT_TYPES() {
    static const std::vector<std::int64_t> types{14, 10000, 10001, 10002, 10003};
    return types;
}

// ---- open-type index ----

bool OpenTypeIndex::any_open(std::int64_t id, const std::vector<std::int64_t>& types) const {
    // This lock is held for the lookup only, so a caller need not wait while a writer keeps the
    // event lock during a database write. An id without an entry has nothing open.
    std::lock_guard lk(lock_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    for (auto t : types)
        if (it->second.count(t)) return true;
    return false;
}

// An empty set removes the entry, so the index does not keep an id whose events have all been
// closed.
void OpenTypeIndex::set(std::int64_t id, std::set<std::int64_t> types) {
    std::lock_guard lk(lock_);
    if (types.empty())
        open_.erase(id);
    else
        open_[id] = std::move(types);
}

// Exchanges the whole index in one step; an id missing from `all` has nothing open from then on.
void OpenTypeIndex::replace(std::map<std::int64_t, std::set<std::int64_t>> all) {
    std::lock_guard lk(lock_);
    open_ = std::move(all);
}

namespace {

// A list emptied by closing its events keeps its key in the map, so the keys alone do not tell
// which types are open.
template <class TypeLists>
std::set<std::int64_t> open_types_of(const TypeLists& lists) {
    std::set<std::int64_t> out;
    for (const auto& [type, list] : lists)
        if (!list.empty()) out.insert(type);
    return out;
}

// Recomputes the index from the lists, for one id or, without an id, for all of them. The lists
// are read without taking a lock here, so the caller must hold the event lock. The new sets are
// complete before they are handed over in one call, so a reader sees the state before or after,
// not a mix.
template <class Map>
void reindex_open_types(OpenTypeIndex& index, const std::optional<Map>& lists,
                        std::optional<std::int64_t> id) noexcept {
    try {
        if (id) {
            std::set<std::int64_t> types;
            if (lists)
                if (auto it = lists->find(*id); it != lists->end())
                    types = open_types_of(it->second);
            index.set(*id, std::move(types));
            return;
        }
        std::map<std::int64_t, std::set<std::int64_t>> all;
        if (lists)
            for (const auto& [key, by_type] : *lists)
                if (auto types = open_types_of(by_type); !types.empty())
                    all[key] = std::move(types);
        index.replace(std::move(all));
    } catch (const std::exception&) {
        // Only an allocation can fail here; the index then trails until the next writer.
    }
}

}  // namespace

// ---- the rows of a write group ----

namespace {
// The innermost write group of this thread. Being thread_local, it gathers only events created on
// the thread that opened it.
thread_local GatheredServerEventRows* t_gathering = nullptr;
}  // namespace

// Groups form a stack through outer_. A group must therefore end on the thread that made it, and
// an inner one before its outer one, or the destructor would put the wrong group back.
GatheredServerEventRows::GatheredServerEventRows(db::Database& database)
    : database_(database), outer_(t_gathering) {
    t_gathering = this;
}

// Ending a group does not write it: rows not flushed by now are given up, so the owner has to call
// flush first to have them stored.
GatheredServerEventRows::~GatheredServerEventRows() {
    // Nothing may stay listed open that is not stored.
    forget(rows_);
    t_gathering = outer_;
}

// Only the innermost group is considered. When it is paused or belongs to another database the
// result is null, even if an outer group would fit, and CreateServerEvent then saves at once.
GatheredServerEventRows* GatheredServerEventRows::gathering(const db::Database& database) {
    GatheredServerEventRows* g = t_gathering;
    return g && !g->paused_ && &g->database_ == &database ? g : nullptr;
}

// The row is shared with the cache's open list, so an event closed before the flush is inserted
// with its end time. The cache is held as a plain pointer and must outlive the group.
void GatheredServerEventRows::add(ServerEventPtr row, ServerEventCache& cache) {
    rows_.push_back({std::move(row), &cache});
    // flush copies this counter into stored_through_ once no gathered row is left to insert.
    ++changes_;
}

// A row with an id is stored and rightly stays listed, and one with an end time is not on an open
// list, so only open rows without an id have to be taken off.
void GatheredServerEventRows::forget(const std::vector<Row>& rows) {
    for (const auto& r : rows)
        if (r.row->id == 0 && !r.row->endTime) r.cache->forget_unstored(r.row);
}

// Drops the rows added since the mark. With a mark at size 3 and five rows now, the last two go.
// If a flush has written rows since, writes_ differs from the mark and the vector was emptied in
// between, so all rows in it are newer than the mark and the count becomes 0.
void GatheredServerEventRows::truncate(Mark mark) {
    const std::size_t count = mark.writes == writes_ ? mark.size : 0;
    if (count >= rows_.size()) return;
    forget(std::vector<Row>(rows_.begin() + static_cast<std::ptrdiff_t>(count), rows_.end()));
    rows_.resize(count);
}

// Only the gathered rows are dropped; work registered with after_write and late changes still to
// be written stay.
void GatheredServerEventRows::discard() {
    forget(rows_);
    rows_.clear();
}

// Holds one piece of work per key. Registering a key again replaces the work but keeps its place:
// after A, B and a second A, the new A is handed out first, then B.
void GatheredServerEventRows::after_write(const std::string& key, std::function<void()> work) {
    for (auto& [k, w] : after_write_)
        if (k == key) {
            w = std::move(work);
            return;
        }
    after_write_.emplace_back(key, std::move(work));
}

void GatheredServerEventRows::drop_after_write(const std::string& key) {
    after_write_.erase(std::remove_if(after_write_.begin(), after_write_.end(),
                                      [&](const auto& w) { return w.first == key; }),
                       after_write_.end());
}

// Only hands the work over, in order of first registration; the caller runs it. The list is
// already empty by then, so work that registers more work adds to the next round.
std::vector<std::function<void()>> GatheredServerEventRows::take_after_write() {
    std::vector<std::function<void()>> out;
    out.reserve(after_write_.size());
    for (auto& [k, w] : after_write_) out.push_back(std::move(w));
    after_write_.clear();
    return out;
}

namespace {

// The fields of a waiting row that its servers' threads may change while it is written.
bool same_changeable_fields(const server::ServerEvent& a, const server::ServerEvent& b) {
    // This comparison and the field list in write_late_changes must stay in step. A field missing
    // here would let flush overwrite another thread's change with the older copy; one missing
    // there would be noticed but not written.
    return a.endTime == b.endTime && a.countInDuration == b.countInDuration &&
           a.details == b.details && a.lookup == b.lookup && a.ackTime == b.ackTime &&
           a.ackUser_id == b.ackUser_id;
}

}  // namespace

// Cleared only after the update has gone through: when it throws, the changes stay and the next
// flush begins with them.
void GatheredServerEventRows::write_late_changes() {
    if (late_changes_.empty()) return;
    event::bulk_update_events(
        late_changes_, {"endTime", "countInDuration", "details", "lookup", "ackTime", "ackUser"},
        500, database_);
    late_changes_.clear();
}

// Copies the rows under the locks, inserts the copies without them, then takes the locks again to
// set the ids and to find rows that changed meanwhile. Nothing in rows_ is altered before the
// transaction has committed, so a flush that failed can be called again.
void GatheredServerEventRows::flush() {
    write_late_changes();  // those of a try that failed after its rows were stored
    if (rows_.empty()) {
        stored_through_ = changes_;
        return;
    }
    // The waiting rows are listed open, where another thread may close them: they are copied
    // under their caches' event locks, and their ids set under them again once written. The
    // database write itself runs without those locks, so that the other write threads and the
    // polling thread, which read and change the same caches, never wait for this one's INSERT.
    std::vector<std::recursive_mutex*> locks;
    for (const auto& r : rows_) locks.push_back(&r.cache->lock_);
    // Sorted by address and each taken once, so two threads that flush rows of the same caches
    // lock them in the same order and cannot each wait for a lock the other holds.
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    auto hold = [&locks] {
        std::vector<std::unique_lock<std::recursive_mutex>> held;
        for (auto* l : locks) held.emplace_back(*l);
        return held;
    };

    // Written from copies, so that a failed try leaves the rows as they were gathered.
    std::vector<server::ServerEvent> gathered;
    gathered.reserve(rows_.size());
    {
        const auto held = hold();
        for (const auto& r : rows_) gathered.push_back(*r.row);
    }
    // Two sets are needed: `gathered` keeps the values as they were read, for the comparison at
    // the end, while `copies` receives the ids and whatever the pre_save receivers change.
    std::vector<server::ServerEvent> copies = gathered;
    {
        db::Atomic transaction(database_);
        // Event ids come from the event id generator, as a single save draws one.
        const db::ModelMeta& generator = report::EventID::meta();
        std::vector<std::int64_t> ids;
        ids.reserve(rows_.size());
        if (database_.engine() == db::Engine::PostgreSQL) {
            // One statement draws all ids: for three rows the series yields three empty rows, each
            // inserted with default values, and RETURNING brings back three ids. Other engines
            // take one insert per row.
            const db::Dialect& d = database_.dialect();
            for (const auto& r :
                 database_.query("INSERT INTO " + d.quote(generator.table) +
                                 " SELECT FROM generate_series(1, " + std::to_string(rows_.size()) +
                                 ") RETURNING " + d.quote(generator.pk().column)))
                ids.push_back(db::value_to_int(r.at(0)));
        } else {
            for (std::size_t i = 0; i < rows_.size(); ++i)
                ids.push_back(db::insert_generator_row(generator, database_));
        }
        // Ids are paired with rows by position below, so a different number has to stop the write
        // before an event is inserted.
        if (ids.size() != rows_.size())
            throw std::runtime_error("the event id generator gave too few ids");
        for (std::size_t i = 0; i < copies.size(); ++i) {
            // Set before the signal, so that the pre_save receivers already see the final id.
            copies[i].id = ids[i];
            server::ServerEvent::meta().signals.pre_save.send(&copies[i]);
        }
        db::bulk_create_with_signals(copies, 500, database_);
        transaction.commit();
    }
    // A row changed by another thread while it was written (its thread saw it waiting and left
    // the change to this write) is stored with its change now.
    const auto held = hold();
    std::vector<server::ServerEvent> changed;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        server::ServerEvent& row = *rows_[i].row;
        // An unchanged row takes over the whole copy, including what pre_save altered. A changed
        // one keeps the other thread's values and receives only its id: an event closed during the
        // INSERT was stored open, so its end time still has to be written.
        if (same_changeable_fields(row, gathered[i])) {
            row = std::move(copies[i]);
        } else {
            row.id = copies[i].id;
            changed.push_back(row);
        }
    }
    // Emptied before the late update, so that a failure there does not make the next flush insert
    // the same events a second time.
    rows_.clear();
    stored_through_ = changes_;
    // Makes marks taken before this write recognisable to truncate.
    ++writes_;
    late_changes_ = std::move(changed);
    // The event locks are still held here, so a change that another thread makes to these rows
    // through the cache is written after this update and not overwritten by it.
    write_late_changes();
}

// ---- server events ----

void ServerEventCache::reindex(std::optional<std::int64_t> server_id) noexcept {
    reindex_open_types(open_types_, serverEventCache_, server_id);
}

bool ServerEventCache::loaded() const {
    Lock lk(lock_);
    return serverEventCache_.has_value();
}

// The reference leads into the cache, so the caller must hold the event lock for as long as it
// uses the list. A missing server or type gets an empty list, which is why reindexing ignores
// empty ones.
std::vector<ServerEventPtr>& ServerEventCache::list_for(std::int64_t server_id,
                                                        std::int64_t type_id) {
    if (!serverEventCache_) serverEventCache_.emplace();
    return (*serverEventCache_)[server_id][type_id];
}

// Fills the cache once; when it is there, later ticks leave it alone. After a failed query it
// stays unloaded and a later due tick tries again.
void ServerEventCache::tick_work(std::int64_t importerId) {
    if (!non_sliding_due("server_event_cache_update_frequency")) return;
    if (loaded()) return;
    auto rows = run_query(runDbQuery_, [&] {
        return server::server_events(database())
            .filter("endTime__isnull", V(true))
            .filter("server__importer", V(importerId))
            .filter("server__removalDate__isnull", V(true))
            .order_by({"id"})
            .all();
    });
    if (!rows) {
        utils::warning(logger_, "{class_name}: unable to query for ServerEvent",
                       fmt::arg("class_name", class_name()));
        return;
    }
    std::map<std::int64_t, TypeLists> fresh;
    for (auto& row : *rows) {
        // Both ids are read before the row is moved from; in a single statement the move could
        // come first.
        const auto server_id = row.server_id, type_id = row.serverEventType_id;
        fresh[server_id][type_id].push_back(std::make_shared<server::ServerEvent>(std::move(row)));
    }
    Lock lk(lock_);
    const Reindex reindex(*this, std::nullopt);
    // The query ran without the lock. A cache that another thread began in the meantime is kept
    // and the result dropped, since it may hold events that the query did not see.
    if (!serverEventCache_) serverEventCache_ = std::move(fresh);
}

void ServerEventCache::join_work(const server::Server& server) {
    auto rows = run_query(runDbQuery_, [&] {
        return server::all_server_events(database())
            .filter("endTime__isnull", V(true))
            .filter("server", V(server.id))
            .order_by({"id"})
            .all();
    });
    // Without an answer the server's lists stay as they are. An empty answer is no failure: it
    // replaces them with empty lists.
    if (!rows) return;
    TypeLists lists;
    for (auto& row : *rows) {
        const auto type_id = row.serverEventType_id;
        lists[type_id].push_back(std::make_shared<server::ServerEvent>(std::move(row)));
    }
    Lock lk(lock_);
    const Reindex reindex(*this, server.id);
    // The waiting rows are carried over as pointers, not copies, so the list and the write group
    // still share one object and the id that flush sets reaches the cached event.
    if (!serverEventCache_) serverEventCache_.emplace();
    // Rows still waiting in a write group are not in the database yet, but open all the same.
    for (const auto& [type_id, list] : (*serverEventCache_)[server.id])
        for (const auto& e : list)
            if (e->id == 0) lists[type_id].push_back(e);
    (*serverEventCache_)[server.id] = std::move(lists);
}

// The events must already hold their new values; only the named fields are written.
void ServerEventCache::write_closed(const std::vector<ServerEventPtr>& events,
                                    const std::vector<std::string>& fields) {
    if (events.empty()) return;
    std::vector<server::ServerEvent> rows;
    for (const auto& e : events) rows.push_back(*e);
    write_rows(rows, fields);
}

// Rows without an id cannot be updated, as the insert is still to come; flush will store them with
// the values they have by then, so it is enough to touch the group. Of three rows with the ids 0,
// 41 and 42, the last two are updated here.
void ServerEventCache::write_rows(const std::vector<server::ServerEvent>& rows,
                                  const std::vector<std::string>& fields) {
    std::vector<server::ServerEvent> stored;
    bool waiting = false;
    for (const auto& r : rows) {
        if (r.id == 0)
            waiting = true;
        else
            stored.push_back(r);
    }
    if (waiting)
        if (auto* group = GatheredServerEventRows::gathering(database())) group->touch();
    if (stored.empty()) return;
    runDbQuery_([&] { event::bulk_update_events(stored, fields, 500, database()); });
}

// Compares pointers, not values, so another event with equal fields stays listed. The lookups use
// find, so an unknown server or type gets no empty entry.
void ServerEventCache::forget_unstored(const ServerEventPtr& row) {
    Lock lk(lock_);
    const Reindex reindex(*this, row->server_id);
    if (!serverEventCache_) return;
    auto server = serverEventCache_->find(row->server_id);
    if (server == serverEventCache_->end()) return;
    auto list = server->second.find(row->serverEventType_id);
    if (list == server->second.end()) return;
    auto& l = list->second;
    l.erase(std::remove(l.begin(), l.end(), row), l.end());
}

ServerEventPtr ServerEventCache::CreateServerEvent(
    std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
    db::DateTime startTime, std::optional<db::DateTime> endTime, const std::string& details,
    std::int32_t count_in_duration) {
    Lock lk(lock_);
    // Declared after the lock and therefore destroyed before the lock is released. The methods
    // that change the lists keep this order, because the index is computed from lists that the
    // event lock guards.
    const Reindex reindex(*this, serverId);
    auto row = std::make_shared<server::ServerEvent>();
    row->server_id = serverId;
    row->serverEventType_id = serverEventTypeId;
    row->lookup = lookup;
    row->startTime = startTime;
    row->details = details;
    row->endTime = endTime;
    row->countInDuration = count_in_duration;
    // In a group the event is listed open at once with id 0, so that duplicates are recognised and
    // it can be closed before it is stored. The returned row gets its id with the flush.
    if (auto* group = GatheredServerEventRows::gathering(database())) {
        if (!row->endTime) list_for(serverId, serverEventTypeId).push_back(row);
        group->add(row, *this);
        return row;
    }
    // Saving a copy keeps `row` as it was when a save throws, so a repeated try starts without an
    // id. The event is listed only afterwards: a failed save leaves nothing open in memory.
    runDbQuery_([&] {
        server::ServerEvent copy = *row;
        copy.save(database());
        *row = copy;
    });
    if (!row->endTime) list_for(serverId, serverEventTypeId).push_back(row);
    return row;
}

// Returns null when an open event has the same lookup and start time; two absent lookups count as
// equal. Closed events are not compared, having left the list. The lock covers the check and the
// creation together, so two threads cannot both add the same event, and it is reentrant because
// CreateServerEvent takes it again.
ServerEventPtr ServerEventCache::CreateIfNewServerEvent(
    std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
    db::DateTime startTime, std::optional<db::DateTime> endTime, const std::string& details,
    std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    for (const auto& e : list_for(serverId, serverEventTypeId))
        if (e->lookup == lookup && e->startTime == startTime) return nullptr;
    return CreateServerEvent(serverId, serverEventTypeId, lookup, startTime, endTime, details,
                             count_in_duration);
}

// The start time does not count here: while an event with this lookup is open, a report of 10:05
// is dropped although the open one began at 10:00.
ServerEventPtr ServerEventCache::CreateIfNewServerEventWithNonUniqueStartTime(
    std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
    db::DateTime startTime, const std::string& details, std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    for (const auto& e : list_for(serverId, serverEventTypeId))
        if (e->lookup == lookup) return nullptr;
    return CreateServerEvent(serverId, serverEventTypeId, lookup, startTime, std::nullopt, details,
                             count_in_duration);
}

// A result means that an event was created; null means that one was open already, even if its
// details were rewritten. The start time and count of an open event are left alone.
ServerEventPtr ServerEventCache::CreateOrUpdateNewServerEventWithNonUniqueStartTime(
    std::int64_t server_id, std::int64_t server_event_type, std::optional<std::int32_t> lookup,
    db::DateTime start_time, const std::string& details, std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, server_id);
    std::vector<ServerEventPtr> open, changed;
    for (const auto& e : list_for(server_id, server_event_type))
        if (e->lookup == lookup && !e->endTime) open.push_back(e);
    if (open.empty())
        return CreateServerEvent(server_id, server_event_type, lookup, start_time, std::nullopt,
                                 details, count_in_duration);
    // Here the cached rows change before the write, so the old texts are kept to be put back when
    // it throws. If all details are equal, `changed` stays empty and nothing is written.
    std::vector<std::pair<ServerEventPtr, std::string>> previous;
    for (const auto& e : open)
        if (e->details != details) {
            previous.emplace_back(e, e->details);
            e->details = details;
            changed.push_back(e);
        }
    try {
        write_closed(changed, {"details"});
    } catch (...) {
        for (auto& [e, old] : previous) e->details = old;
        throw;
    }
    return nullptr;
}

// Lookup, details and start time must all match to count as a duplicate: two events that began at
// the same moment with different details are both created.
ServerEventPtr ServerEventCache::CreateIfNewServerEventWithUniqueDetails(
    std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
    db::DateTime startTime, std::optional<db::DateTime> endTime, const std::string& details,
    std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    for (const auto& e : list_for(serverId, serverEventTypeId))
        if (e->lookup == lookup && e->details == details && e->startTime == startTime)
            return nullptr;
    return CreateServerEvent(serverId, serverEventTypeId, lookup, startTime, endTime, details,
                             count_in_duration);
}

namespace {

// Closes the chosen events of one list on copies, writes them, and only then puts the new
// values into the cached rows and takes them off the list; a failed write changes nothing.
template <class Pick, class Apply>
ServerEventPtr close_in_list(
    std::vector<ServerEventPtr>& list, Pick&& pick, Apply&& apply,
    const std::function<void(const std::vector<server::ServerEvent>&)>& write) {
    // Positions in the list, in rising order. They hold only while the list keeps its shape, so
    // the caller must hold the event lock through the write as well.
    std::vector<std::size_t> chosen;
    std::vector<server::ServerEvent> rows;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (pick(*list[i])) {
            chosen.push_back(i);
            server::ServerEvent copy = *list[i];
            apply(copy);
            rows.push_back(std::move(copy));
        }
    if (chosen.empty()) return nullptr;
    write(rows);
    // The new values go into the shared row itself, so a write group that still holds this event
    // inserts it closed. Only the last closed event is returned, though several may have been
    // closed.
    ServerEventPtr last;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        *list[chosen[k]] = rows[k];
        last = list[chosen[k]];
    }
    // Erased from the back, because an erase moves the elements behind it: with positions 1 and 3
    // chosen, 3 goes first and 1 is still right.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
    return last;
}

}  // namespace

// Closes all listed events with this lookup, whatever their details, and returns the last of them
// or null.
ServerEventPtr ServerEventCache::CloseOpenServerEvent(std::int64_t serverId,
                                                      std::int64_t serverEventTypeId,
                                                      std::optional<std::int32_t> lookup,
                                                      db::DateTime endTime,
                                                      std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    return close_in_list(
        list_for(serverId, serverEventTypeId),
        [&](const server::ServerEvent& e) { return e.lookup == lookup; },
        [&](server::ServerEvent& e) {
            e.endTime = closing_time(e.startTime, endTime);
            e.countInDuration = closing_count(count_in_duration);
        },
        [&](const std::vector<server::ServerEvent>& rows) { write_rows(rows, kCloseFields); });
}

ServerEventPtr ServerEventCache::UpdateAndCloseOpenServerEvent(
    std::int64_t server_id, std::int64_t server_event_type, std::optional<std::int32_t> lookup,
    db::DateTime end_time, std::int32_t count_in_duration, const std::string& details) {
    Lock lk(lock_);
    const Reindex reindex(*this, server_id);
    // Empty details mean that the event keeps its own; the field is then neither changed nor
    // written.
    std::vector<std::string> fields = kCloseFields;
    if (!details.empty()) fields.push_back("details");
    return close_in_list(
        list_for(server_id, server_event_type),
        [&](const server::ServerEvent& e) { return e.lookup == lookup && !e.endTime; },
        [&](server::ServerEvent& e) {
            e.endTime = closing_time(e.startTime, end_time);
            e.countInDuration = closing_count(count_in_duration);
            if (!details.empty()) e.details = details;
        },
        [&](const std::vector<server::ServerEvent>& rows) { write_rows(rows, fields); });
}

// The details select the event here and are not changed: of two open events with the same lookup,
// the one with another text stays open.
ServerEventPtr ServerEventCache::CloseServerEventWithSameDetails(
    std::int64_t server_id, std::int64_t server_event_type, std::optional<std::int32_t> lookup,
    db::DateTime end_time, std::int32_t count_in_duration, const std::string& details) {
    Lock lk(lock_);
    const Reindex reindex(*this, server_id);
    return close_in_list(
        list_for(server_id, server_event_type),
        [&](const server::ServerEvent& e) {
            return e.lookup == lookup && e.details == details && !e.endTime;
        },
        [&](server::ServerEvent& e) {
            e.endTime = closing_time(e.startTime, end_time);
            e.countInDuration = closing_count(count_in_duration);
        },
        [&](const std::vector<server::ServerEvent>& rows) { write_rows(rows, kCloseFields); });
}

// Closes whatever is listed under the given types, regardless of lookup. Each type is a write of
// its own, so when one throws, the types before it remain closed. An event keeps its own count,
// raised to 1 if it is lower.
bool ServerEventCache::CloseOpenServerEventFamily(
    std::int64_t serverId, const std::vector<std::int64_t>& serverEventTypeIdList,
    db::DateTime endTime) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    bool any = false;
    for (auto type_id : serverEventTypeIdList) {
        auto closed = close_in_list(
            list_for(serverId, type_id), [](const server::ServerEvent&) { return true; },
            [&](server::ServerEvent& e) {
                e.endTime = closing_time(e.startTime, endTime);
                e.countInDuration = closing_count(e.countInDuration);
            },
            [&](const std::vector<server::ServerEvent>& rows) { write_rows(rows, kCloseFields); });
        any = any || closed != nullptr;
    }
    return any;
}

void ServerEventCache::BulkCloseOpenServerEvents(std::int64_t serverId,
                                                 const std::vector<EventToClose>& events_to_close,
                                                 db::DateTime endTime,
                                                 std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, serverId);
    // One write for every item: the chosen rows of all lists, then each list loses its closed.
    std::vector<server::ServerEvent> rows;
    // These pointers are kept while list_for may add further types, so the container must not move
    // its lists when a key is inserted, which std::map guarantees.
    std::vector<std::pair<std::vector<ServerEventPtr>*, ServerEventPtr>> closed;
    std::set<const server::ServerEvent*> taken;
    for (const auto& item : events_to_close) {
        auto& list = list_for(serverId, item.serverEventType_id);
        for (const auto& e : list) {
            // An item given twice would choose its events twice and write the same rows again;
            // `taken` lets each event in once.
            if (e->lookup != item.lookup || taken.count(e.get())) continue;
            taken.insert(e.get());
            server::ServerEvent copy = *e;
            copy.endTime = closing_time(copy.startTime, endTime);
            copy.countInDuration = closing_count(count_in_duration);
            rows.push_back(std::move(copy));
            closed.emplace_back(&list, e);
        }
    }
    if (rows.empty()) return;
    // The cached rows and lists change only after this write, so when it throws all the events
    // remain open in memory.
    write_rows(rows, kCloseFields);
    for (std::size_t k = 0; k < closed.size(); ++k) {
        auto& [list, e] = closed[k];
        *e = rows[k];
        list->erase(std::remove(list->begin(), list->end(), e), list->end());
    }
}

void ServerEventCache::close_and_ack_events_for_server(std::int64_t server_id) {
    const auto& spared = SPARED_SERVER_EVENT_TYPES();
    // The statement closes what the database holds: the rows waiting in the group go in first.
    if (auto* group = GatheredServerEventRows::gathering(database())) group->flush();
    {
        // The lock ends with this block, so other threads are not held up by the UPDATE below. The
        // flush comes before it for the same reason: its INSERT would otherwise run with the event
        // lock held.
        Lock lk(lock_);
        const Reindex reindex(*this, server_id);
        if (serverEventCache_) {
            auto& lists = (*serverEventCache_)[server_id];
            for (auto it = lists.begin(); it != lists.end();)
                if (std::find(spared.begin(), spared.end(), it->first) == spared.end())
                    it = lists.erase(it);
                else
                    ++it;
        }
    }
    // The same list that spared the cached events, so that memory and database keep the same types
    // open.
    std::vector<V> types(spared.begin(), spared.end());
    closeAndAckEvents(server::all_server_events(database())
                          .filter("server", V(server_id))
                          .exclude("serverEventType__in", types),
                      runDbQuery_);
}

bool ServerEventCache::IsAnyOfServerEventTypeOpen(std::int64_t serverId,
                                                  const std::vector<std::int64_t>& typeIds) {
    return open_types_.any_open(serverId, typeIds);
}

// Reads the lists under the event lock and so waits for a write in progress, unlike
// IsAnyOfServerEventTypeOpen, which asks the index.
std::vector<std::int64_t> ServerEventCache::GetOpenServerEventTypeIdsForServer(
    std::int64_t serverId) {
    Lock lk(lock_);
    std::vector<std::int64_t> out;
    if (!serverEventCache_) return out;
    for (const auto& [type, list] : (*serverEventCache_)[serverId])
        if (!list.empty()) out.push_back(type);
    return out;
}

std::vector<ServerEventPtr> ServerEventCache::GetOpenServerEventsForTypeId(
    std::int64_t serverId, std::int64_t serverEventTypeId) {
    Lock lk(lock_);
    // The vector is a copy but its pointers lead to the cached rows, which another thread may
    // change as soon as the lock is released.
    return list_for(serverId, serverEventTypeId);
}

// The event must be stored already: the alert refers to it by id, and a row still waiting in a
// write group has id 0.
server::ServerAlert ServerEventCache::create_server_alert(const server::ServerEvent& event,
                                                          std::int64_t user_id) {
    server::ServerAlert alert;
    alert.event_id = event.id;
    alert.user_id = user_id;
    runDbQuery_([&] { alert.save(database()); });
    return alert;
}

// The callbacks keep `this`, so they must not be called after the cache is gone. The lock is taken
// when the size is asked for, not when the callback is registered.
void ServerEventCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("serverEventCache", [this] {
        Lock lk(lock_);
        return utils::get_size(serverEventCache_);
    });
    out.emplace_back("_server_event_lock", [this] { return utils::get_size(lock_); });
}

// ---- camera events ----

void CameraEventCache::reindex(std::optional<std::int64_t> camera_id) noexcept {
    reindex_open_types(open_types_, cameraEventCache_, camera_id);
}

bool CameraEventCache::loaded() const {
    Lock lk(lock_);
    return cameraEventCache_.has_value();
}

std::vector<CameraEventCache::Record>& CameraEventCache::list_for(std::int64_t camera_id,
                                                                  std::int64_t type_id) {
    if (!cameraEventCache_) cameraEventCache_.emplace();
    return (*cameraEventCache_)[camera_id][type_id];
}

namespace {

// The cache keeps only these fields of a camera event, so CloseOpenCameraEvent has to read the
// full rows again. The values are given by position and must follow the order of the members in
// Record.
CameraEventCache::Record record_of(const camera::CameraEvent& e) {
    return {e.id, e.startTime, e.endTime, e.details, e.countInDuration};
}

}  // namespace

void CameraEventCache::tick_work(std::int64_t importerId) {
    if (!non_sliding_due("camera_event_cache_update_frequency")) return;
    if (loaded()) return;
    auto rows = run_query(runDbQuery_, [&] {
        return camera::EditableCameraEventManager(database())
            .filter("endTime__isnull", V(true))
            .filter("camera__server__importer", V(importerId))
            .filter("camera__server__removalDate__isnull", V(true))
            .order_by({"id"})
            .all();
    });
    if (!rows) {
        utils::warning(logger_, "{class_name}: unable to query for CameraEvent",
                       fmt::arg("class_name", class_name()));
        return;
    }
    std::map<std::int64_t, TypeLists> fresh;
    for (const auto& row : *rows)
        fresh[row.camera_id][row.cameraEventType_id].push_back(record_of(row));
    Lock lk(lock_);
    const Reindex reindex(*this, std::nullopt);
    if (!cameraEventCache_) cameraEventCache_ = std::move(fresh);
}

void CameraEventCache::join_work(const server::Server& server) {
    auto rows = run_query(runDbQuery_, [&] {
        return camera::all_camera_events(database())
            .filter("endTime__isnull", V(true))
            .filter("camera__server", V(server.id))
            .order_by({"id"})
            .all();
    });
    if (!rows) return;
    std::map<std::int64_t, TypeLists> lists;
    for (const auto& row : *rows)
        lists[row.camera_id][row.cameraEventType_id].push_back(record_of(row));
    Lock lk(lock_);
    // The rows of one server can belong to several cameras, and the index is kept by camera, so it
    // is recomputed for all of them.
    const Reindex reindex(*this, std::nullopt);
    if (!cameraEventCache_) cameraEventCache_.emplace();
    for (auto& [camera_id, types] : lists) (*cameraEventCache_)[camera_id] = std::move(types);
}

// The shared core of the four creating methods, which differ only in `skip`: the first listed
// record it accepts ends the call with an empty result. The lock is held from the check through
// the save, so two threads cannot both find no duplicate and store the event twice.
template <class Skip>
std::optional<camera::CameraEvent> CameraEventCache::create_unless(
    std::int64_t serverId, std::int64_t cameraId, std::int64_t typeId, const std::string& details,
    db::DateTime startTime, std::optional<db::DateTime> endTime, std::int32_t count, Skip&& skip) {
    Lock lk(lock_);
    const Reindex reindex(*this, cameraId);
    auto& list = list_for(cameraId, typeId);
    for (const auto& r : list)
        if (skip(r)) return std::nullopt;
    camera::CameraEvent row;
    row.server_id = serverId;
    row.camera_id = cameraId;
    row.cameraEventType_id = typeId;
    row.details = details;
    row.startTime = startTime;
    row.endTime = endTime;
    row.countInDuration = count;
    // Camera events do not join a write group: they are saved at once, so their records have an id
    // from the start. When the save throws, nothing is listed.
    runDbQuery_([&] { row.save(database()); });
    list.push_back(record_of(row));
    return row;
}

// No record is ever skipped, so this creates an event even beside an equal one that is open.
std::optional<camera::CameraEvent> CameraEventCache::CreateNewCameraEvent(
    std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
    const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
    std::int32_t count_in_duration) {
    return create_unless(serverId, cameraId, cameraEventTypeId, details, startTime, endTime,
                         count_in_duration, [](const Record&) { return false; });
}

// An open event with the same start time is the duplicate here; its details are not compared.
std::optional<camera::CameraEvent> CameraEventCache::CreateIfNewCameraEvent(
    std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
    const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
    std::int32_t count_in_duration) {
    return create_unless(serverId, cameraId, cameraEventTypeId, details, startTime, endTime,
                         count_in_duration,
                         [&](const Record& r) { return r.startTime == startTime; });
}

// Any record listed for this camera and type prevents a new event, whatever its start time or
// details.
std::optional<camera::CameraEvent> CameraEventCache::CreateIfNewCameraEventWithNonUniqueStartTime(
    std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
    const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
    std::int32_t count_in_duration) {
    return create_unless(serverId, cameraId, cameraEventTypeId, details, startTime, endTime,
                         count_in_duration, [](const Record&) { return true; });
}

// Both must match, so events with the same start but different details exist side by side.
std::optional<camera::CameraEvent> CameraEventCache::create_if_new_camera_event_with_unique_details(
    std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
    const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
    std::int32_t count_in_duration) {
    return create_unless(
        serverId, cameraId, cameraEventTypeId, details, startTime, endTime, count_in_duration,
        [&](const Record& r) { return r.startTime == startTime && r.details == details; });
}

// Closes the listed events whose details match and returns the last of them. With 5, 6 and 7
// listed, 6 gone from the database and only 5 matching, 5 is closed, 6 is forgotten and 7 stays
// listed.
std::optional<camera::CameraEvent> CameraEventCache::CloseOpenCameraEvent(
    std::int64_t camera_id, std::int64_t camera_event_type_id, const std::string& details,
    db::DateTime end_time, std::int32_t count_in_duration) {
    Lock lk(lock_);
    const Reindex reindex(*this, camera_id);
    auto& list = list_for(camera_id, camera_event_type_id);
    if (list.empty()) return std::nullopt;
    std::vector<V> ids;
    for (const auto& r : list) ids.emplace_back(r.id);
    std::vector<camera::CameraEvent> found;
    runDbQuery_([&] { found = camera::all_camera_events(database()).filter("id__in", ids).all(); });
    // Looked up by id, so that the loop can follow the order of the list and not that of the query
    // result.
    std::map<std::int64_t, camera::CameraEvent> by_id;
    for (auto& row : found) by_id.emplace(row.id, std::move(row));
    std::vector<camera::CameraEvent> closed;
    std::vector<Record> kept;
    for (const auto& r : list) {
        auto it = by_id.find(r.id);
        if (it == by_id.end()) continue;  // the row is gone: forget the record
        if (r.details != details) {
            kept.push_back(r);
            continue;
        }
        camera::CameraEvent row = it->second;
        row.endTime = closing_time(r.startTime, end_time);
        row.countInDuration = closing_count(count_in_duration);
        closed.push_back(std::move(row));
    }
    if (!closed.empty())
        runDbQuery_([&] { event::bulk_update_events(closed, kCloseFields, 500, database()); });
    // Replaced after the write, so a failed update leaves the list as it was. This also runs when
    // nothing was closed, to drop the records whose rows are gone.
    list = std::move(kept);
    if (closed.empty()) return std::nullopt;
    return closed.back();
}

// The records leave memory under the lock and the database follows without it. No flush is needed
// first, as camera events are stored when they are created. The index is recomputed in full
// because several cameras may be affected.
void CameraEventCache::BulkCloseAndAckAllEventsForCameras(
    const std::vector<std::int64_t>& camera_ids) {
    {
        Lock lk(lock_);
        const Reindex reindex(*this, std::nullopt);
        if (cameraEventCache_)
            for (auto id : camera_ids) cameraEventCache_->erase(id);
    }
    std::vector<V> ids(camera_ids.begin(), camera_ids.end());
    closeAndAckEvents(camera::all_camera_events(database()).filter("camera__in", ids), runDbQuery_);
}

void CameraEventCache::close_and_ack_all_camera_events_for_server(std::int64_t server_id) {
    // Asked before the event lock is taken, so this lock is not held during the call into the
    // server cache.
    const auto cameras = servers_.GetAllCamerasForServer(server_id);
    {
        Lock lk(lock_);
        const Reindex reindex(*this, std::nullopt);
        if (cameraEventCache_)
            for (const auto& c : cameras) cameraEventCache_->erase(c->id);
    }
    // Filters by the server stored in the event, not by the cameras found above, so an event is
    // closed even if its camera is no longer among them.
    closeAndAckEvents(camera::all_camera_events(database()).filter("server", V(server_id)),
                      runDbQuery_);
}

bool CameraEventCache::IsAnyOfCameraEventTypeOpen(std::int64_t cameraId,
                                                  const std::vector<std::int64_t>& typeIds) {
    return open_types_.any_open(cameraId, typeIds);
}

// As with server alerts, the event must be saved before, since its id is the link.
camera::CameraAlert CameraEventCache::create_camera_alert(const camera::CameraEvent& event,
                                                          std::int64_t user_id) {
    camera::CameraAlert alert;
    alert.event_id = event.id;
    alert.user_id = user_id;
    runDbQuery_([&] { alert.save(database()); });
    return alert;
}

void CameraEventCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("cameraEventCache", [this] {
        Lock lk(lock_);
        // In the sum below, sizeof(r) already contains the string object of the details, so its
        // size is subtracted once to avoid counting it twice.
        std::size_t n = utils::get_size(cameraEventCache_.has_value());
        if (cameraEventCache_)
            for (const auto& [camera, types] : *cameraEventCache_)
                for (const auto& [type, list] : types)
                    for (const auto& r : list)
                        n += sizeof(r) + utils::get_size(r.details) - sizeof(std::string);
        return n;
    });
    out.emplace_back("_camera_event_lock", [this] { return utils::get_size(lock_); });
}

}  // namespace kestrane::importerlibs
