// ServerEventCache and CameraEventCache: the open events of this importer's servers and cameras,
// which decide whether an opening event from a recorder is new (and written) or a repeat, and
// which rows a closing event closes, without reading the database first.
//
// Safe across threads: every create and close runs its test and its database write under one
// hold of the cache's event lock, so two threads cannot both create the same open event.
// Writes that fail raise to the caller and leave the lists as they were. On a write thread that
// is gathering a group (GatheredServerEventRows), a new server event row is listed and left to
// the group's write, and a change to a row still waiting there is made on the row alone; the
// group takes its open rows off the lists again when their write fails. Whether an event type
// is open is also kept in a small index under a lock of its own, brought in step as each writer
// finishes: the polling thread asks that index and so never waits behind a writer whose
// database is away.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera/models.hpp"
#include "importerlibs/cache_base.hpp"
#include "importerlibs/server_cache.hpp"
#include "server/models.hpp"
#include "zqapi_events/row_stores.hpp"

namespace kestrane::importerlibs {

using ServerEventPtr = std::shared_ptr<server::ServerEvent>;

// Closes and acknowledges every open row of `rows` in one statement, with now read once: a zero
// count of a server event becomes 1 (a camera row keeps its count); an open, unacknowledged row is
// acknowledged at now (at its start when that lies in the future); an open row ends at now (at its
// start when that lies in the future). Rows already closed keep their times. Returns the number of
// rows the statement touched.
template <class T>
long long closeAndAckEvents(const db::QuerySet<T>& rows, const RunDbQuery& run_db_query);

// The server event types a close-and-acknowledge of a server leaves open: Server disconnected,
// Login failure, Update installing, Update downloading, Update pending.
const std::vector<std::int64_t>& SPARED_SERVER_EVENT_TYPES();

// The open event types per server (or camera) id. Safe from any thread; its lock is held only
// for a lookup or a replacement.
class OpenTypeIndex {
  public:
    // Whether any of the types is open for the id.
    bool any_open(std::int64_t id, const std::vector<std::int64_t>& types) const;
    // The open types of one id (none: the id is forgotten).
    void set(std::int64_t id, std::set<std::int64_t> types);
    // The open types of every id.
    void replace(std::map<std::int64_t, std::set<std::int64_t>> all);

  private:
    mutable std::mutex lock_;
    std::map<std::int64_t, std::set<std::int64_t>> open_;
};

// Brings an index in step with the lists of one id (every id when empty) when the writer that
// made it ends, whether its write went through or failed. Made right after the event lock is
// taken, so it runs while that lock is still held.
template <class Owner>
class OpenTypeReindex {
  public:
    OpenTypeReindex(Owner& owner, std::optional<std::int64_t> id) : owner_(owner), id_(id) {}
    ~OpenTypeReindex() { owner_.reindex(id_); }
    OpenTypeReindex(const OpenTypeReindex&) = delete;
    OpenTypeReindex& operator=(const OpenTypeReindex&) = delete;

  private:
    Owner& owner_;
    std::optional<std::int64_t> id_;
};

class ServerEventCache;

// The server event rows a write thread makes while it saves a group of queued events, written
// together by one multi-row INSERT per statement limit instead of one statement each, with the
// work that has to follow their write (a server's status, recomputed once for the group).
//
// A row that is open when made joins its open list at once, before it is stored, with id 0: the
// events after it in the group see it open, and a close or a change of details from them is made
// on the waiting row itself (under the cache's event lock), so that it is stored as it ends up.
// Whatever needs the row in the database (a close-and-acknowledge of the whole server) writes the
// group first. The rows are stored all or none; when their write fails, the open ones are taken
// off their lists again, so the cache never keeps an open row that is not stored.
//
// While an object is gathering (from construction to its end, when not paused) on a thread,
// ServerEventCache::CreateServerEvent on that thread, for the same database, gathers its row
// instead of writing it. One gatherer a thread; not shared between threads.
class GatheredServerEventRows {
  public:
    explicit GatheredServerEventRows(db::Database& database);
    ~GatheredServerEventRows();
    GatheredServerEventRows(const GatheredServerEventRows&) = delete;
    GatheredServerEventRows& operator=(const GatheredServerEventRows&) = delete;

    // The calling thread's gatherer for `database`, or none (also while it is paused).
    static GatheredServerEventRows* gathering(const db::Database& database);
    // Stops or resumes gathering on this thread (the rows gathered so far are kept).
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }

    // Takes a new row of `cache` (already on its open list when it is open).
    void add(ServerEventPtr row, ServerEventCache& cache);
    // Counts a change made to a waiting row.
    void touch() { ++changes_; }
    std::size_t size() const { return rows_.size(); }
    // How many rows were taken and waiting rows changed since construction; it only grows.
    std::size_t changes() const { return changes_; }
    // The value of changes() when the last write went through (0 before any): what changed
    // after it is not stored.
    std::size_t stored_through() const { return stored_through_; }

    // A place in the gathered rows, to go back to.
    struct Mark {
        std::size_t writes = 0;
        std::size_t size = 0;
    };
    Mark mark() const { return {writes_, rows_.size()}; }
    // Forgets the rows taken since `mark` (those of a save that failed and is tried again),
    // taking the open ones off their lists; after a write since the mark, every row held.
    void truncate(Mark mark);
    // Writes the gathered rows in one transaction and sets their ids; afterwards none is held.
    // Raises the database's error when the write fails, keeping the rows (none was stored), so
    // that it can be tried again.
    void flush();
    // Forgets every gathered row without writing it, taking the open ones off their lists.
    void discard();

    // Work to run once the rows are written, under a key: a later call with the same key
    // replaces the earlier work. take_after_write hands the work over in the order the keys
    // first came and forgets it.
    void after_write(const std::string& key, std::function<void()> work);
    // Forgets the work under the key, if any.
    void drop_after_write(const std::string& key);
    std::vector<std::function<void()>> take_after_write();

  private:
    struct Row {
        ServerEventPtr row;
        ServerEventCache* cache;
    };
    void forget(const std::vector<Row>& rows);
    // Stores the changes other threads made to rows while they were being written.
    void write_late_changes();

    db::Database& database_;
    GatheredServerEventRows* outer_;
    std::vector<server::ServerEvent> late_changes_;
    bool paused_ = false;
    std::vector<Row> rows_;
    std::size_t changes_ = 0;
    std::size_t stored_through_ = 0;
    std::size_t writes_ = 0;
    std::vector<std::pair<std::string, std::function<void()>>> after_write_;
};

class ServerEventCache : public CacheBase, public zqapi::events::ServerEventRows {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerEventCache"; }
    void memory_members(MemoryMembers& out) const override;

    ServerEventPtr CreateServerEvent(std::int64_t serverId, std::int64_t serverEventTypeId,
                                     std::optional<std::int32_t> lookup, db::DateTime startTime,
                                     std::optional<db::DateTime> endTime,
                                     const std::string& details, std::int32_t count_in_duration);
    // Nothing when an open event has the same lookup and start time.
    ServerEventPtr CreateIfNewServerEvent(std::int64_t serverId, std::int64_t serverEventTypeId,
                                          std::optional<std::int32_t> lookup,
                                          db::DateTime startTime,
                                          std::optional<db::DateTime> endTime,
                                          const std::string& details,
                                          std::int32_t count_in_duration) override;
    // Nothing when an open event has the same lookup.
    ServerEventPtr CreateIfNewServerEventWithNonUniqueStartTime(
        std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
        db::DateTime startTime, const std::string& details,
        std::int32_t count_in_duration) override;
    // Open events with the same lookup get the new details (written in one update) and nothing
    // is created; otherwise a new open event.
    ServerEventPtr CreateOrUpdateNewServerEventWithNonUniqueStartTime(
        std::int64_t server_id, std::int64_t server_event_type, std::optional<std::int32_t> lookup,
        db::DateTime start_time, const std::string& details,
        std::int32_t count_in_duration) override;
    // Nothing when an open event has the same lookup, details and start time.
    ServerEventPtr CreateIfNewServerEventWithUniqueDetails(
        std::int64_t serverId, std::int64_t serverEventTypeId, std::optional<std::int32_t> lookup,
        db::DateTime startTime, std::optional<db::DateTime> endTime, const std::string& details,
        std::int32_t count_in_duration) override;

    // The close variants end the matching open events (at their start when the end time given
    // lies before it; a count of at least 1), write them in one bulk update and take them off
    // the open lists. Each returns the last event it closed, or nothing.
    ServerEventPtr CloseOpenServerEvent(std::int64_t serverId, std::int64_t serverEventTypeId,
                                        std::optional<std::int32_t> lookup, db::DateTime endTime,
                                        std::int32_t count_in_duration) override;
    // Also sets the details when given (not empty).
    ServerEventPtr UpdateAndCloseOpenServerEvent(std::int64_t server_id,
                                                 std::int64_t server_event_type,
                                                 std::optional<std::int32_t> lookup,
                                                 db::DateTime end_time,
                                                 std::int32_t count_in_duration,
                                                 const std::string& details = "") override;
    // Only the open events whose details equal `details`.
    ServerEventPtr CloseServerEventWithSameDetails(
        std::int64_t server_id, std::int64_t server_event_type, std::optional<std::int32_t> lookup,
        db::DateTime end_time, std::int32_t count_in_duration, const std::string& details) override;
    // Every open event of the types, each keeping a count of at least 1. True when any closed.
    bool CloseOpenServerEventFamily(std::int64_t serverId,
                                    const std::vector<std::int64_t>& serverEventTypeIdList,
                                    db::DateTime endTime) override;
    struct EventToClose {
        std::int64_t serverEventType_id = 0;
        std::optional<std::int32_t> lookup;
    };
    void BulkCloseOpenServerEvents(std::int64_t serverId,
                                   const std::vector<EventToClose>& events_to_close,
                                   db::DateTime endTime, std::int32_t count_in_duration);
    // Drops the server's open lists but those of the spared types, then closes and acknowledges
    // every event row of the server except those types.
    void close_and_ack_events_for_server(std::int64_t server_id) override;

    bool IsAnyOfServerEventTypeOpen(std::int64_t serverId,
                                    const std::vector<std::int64_t>& typeIds) override;
    std::vector<std::int64_t> GetOpenServerEventTypeIdsForServer(std::int64_t serverId);
    std::vector<ServerEventPtr> GetOpenServerEventsForTypeId(
        std::int64_t serverId, std::int64_t serverEventTypeId) override;
    // Saves a new ServerAlert of the event for the user through the runner.
    server::ServerAlert create_server_alert(const server::ServerEvent& event, std::int64_t user_id);

    // Whether the first load has run.
    bool loaded() const;

  protected:
    void tick_work(std::int64_t importerId) override;
    void join_work(const server::Server& server) override;

  private:
    friend class OpenTypeReindex<ServerEventCache>;
    friend class GatheredServerEventRows;
    using Reindex = OpenTypeReindex<ServerEventCache>;
    void reindex(std::optional<std::int64_t> server_id) noexcept;
    OpenTypeIndex open_types_;
    using TypeLists = std::map<std::int64_t, std::vector<ServerEventPtr>>;
    std::vector<ServerEventPtr>& list_for(std::int64_t server_id, std::int64_t type_id);
    void write_closed(const std::vector<ServerEventPtr>& events,
                      const std::vector<std::string>& fields);
    // Writes changed copies of listed rows in one bulk update; the copies of rows still waiting
    // in this thread's group (id 0) are not written, their change being stored with the row.
    void write_rows(const std::vector<server::ServerEvent>& rows,
                    const std::vector<std::string>& fields);
    // Takes a row that was never stored off its open list (a waiting row of a group whose write
    // failed or whose save is tried again).
    void forget_unstored(const ServerEventPtr& row);

    mutable std::recursive_mutex lock_;
    std::optional<std::map<std::int64_t, TypeLists>> serverEventCache_;
};

// Built from its context and the server cache, which knows the cameras of a server.
class CameraEventCache : public CacheBase, public zqapi::events::CameraEventRows {
  public:
    CameraEventCache(const CacheContext& context, ServerCache& servers)
        : CacheBase(context), servers_(servers) {}
    std::string class_name() const override { return "CameraEventCache"; }
    void memory_members(MemoryMembers& out) const override;

    struct Record {
        std::int64_t id = 0;
        db::DateTime startTime{};
        std::optional<db::DateTime> endTime;
        std::string details;
        std::int32_t countInDuration = 0;
    };

    // Writes the event and lists it, with or without an end time.
    std::optional<camera::CameraEvent> CreateNewCameraEvent(
        std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
        const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
        std::int32_t count_in_duration);
    // Nothing when a listed event has the same start time.
    std::optional<camera::CameraEvent> CreateIfNewCameraEvent(
        std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
        const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
        std::int32_t count_in_duration);
    // Nothing when any event of the type is listed.
    std::optional<camera::CameraEvent> CreateIfNewCameraEventWithNonUniqueStartTime(
        std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
        const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
        std::int32_t count_in_duration);
    // Nothing when a listed event has the same start time and details.
    std::optional<camera::CameraEvent> create_if_new_camera_event_with_unique_details(
        std::int64_t serverId, std::int64_t cameraId, std::int64_t cameraEventTypeId,
        const std::string& details, db::DateTime startTime, std::optional<db::DateTime> endTime,
        std::int32_t count_in_duration);
    // Closes the rows of the listed events with these details (one read, one bulk update) and
    // keeps only the others listed; a listed event whose row is gone is dropped.
    std::optional<camera::CameraEvent> CloseOpenCameraEvent(std::int64_t camera_id,
                                                            std::int64_t camera_event_type_id,
                                                            const std::string& details,
                                                            db::DateTime end_time,
                                                            std::int32_t count_in_duration);
    void BulkCloseAndAckAllEventsForCameras(const std::vector<std::int64_t>& camera_ids);
    void close_and_ack_all_camera_events_for_server(std::int64_t server_id) override;
    bool IsAnyOfCameraEventTypeOpen(std::int64_t cameraId,
                                    const std::vector<std::int64_t>& typeIds);
    camera::CameraAlert create_camera_alert(const camera::CameraEvent& event, std::int64_t user_id);

    bool loaded() const;

  protected:
    void tick_work(std::int64_t importerId) override;
    void join_work(const server::Server& server) override;

  private:
    friend class OpenTypeReindex<CameraEventCache>;
    using Reindex = OpenTypeReindex<CameraEventCache>;
    void reindex(std::optional<std::int64_t> camera_id) noexcept;
    OpenTypeIndex open_types_;
    ServerCache& servers_;
    using TypeLists = std::map<std::int64_t, std::vector<Record>>;
    std::vector<Record>& list_for(std::int64_t camera_id, std::int64_t type_id);
    template <class Skip>
    std::optional<camera::CameraEvent> create_unless(std::int64_t serverId, std::int64_t cameraId,
                                                     std::int64_t typeId,
                                                     const std::string& details,
                                                     db::DateTime startTime,
                                                     std::optional<db::DateTime> endTime,
                                                     std::int32_t count, Skip&& skip);

    mutable std::recursive_mutex lock_;
    std::optional<std::map<std::int64_t, TypeLists>> cameraEventCache_;
};

}  // namespace kestrane::importerlibs
