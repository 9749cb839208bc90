/*
 * Applies what one recorder reports (status, cameras, devices, events, logs) to the importer's
 * shared caches, queues and database, for the single server id fixed at construction. A
 * configuration report enters at save_config_data, which stores the server row, then the cameras,
 * then the audio, serial and soft-trigger devices, and removes what the report left out. The
 * server status is derived from the server events still open, so events must be opened or closed
 * before UpdateServerStatus runs. Ids remembered under a mutex let events still be stored after
 * the recorder has left this importer. Adapters near the top show the caches and recorder events
 * to the rules and to the visibility check in the form those expect.
 */
#include "importerlibs/db/event_functions.hpp"

#include "fleethost/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "camera/static_data.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"
#include "framework/templates/text.hpp"
#include "importerlibs/event_cache.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "organization/models.hpp"
#include "organization/recorder_visibility.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/service_actions.hpp"
#include "server/media.hpp"
#include "server/static_data.hpp"
#include "settings/environment.hpp"
#include "versioning/models.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::importerlibs {

namespace fs = std::filesystem;
using V = db::Value;

namespace {

// Going from an unhealthy status to this one is what UpdateCameraStatus treats as a recovery, the
// case in which it stores the last connection time.
constexpr std::int64_t kCameraMonitoring = 1;
constexpr std::int64_t kCameraVideoLossStatus = 3;
constexpr std::int64_t kCameraLocating = 4;
constexpr std::int64_t kCameraVideoLossAnalog = 5;
// The two server event types that close_events_for_disabled_or_removed_serial_ports searches; an
// open event of another type is left alone there, whatever its lookup value.
constexpr std::int64_t kIpSerialDisconnected = 10012;
constexpr std::int64_t kUartSerialDisconnected = 10013;
constexpr const char* kServerMetadataType = "System";
// Scheduled-action update types.
constexpr std::int64_t kServerVersionUpdate = 1;
// Queued by save_config_data once the cameras are stored. Like the other update types it travels
// to the scheduled-action queue through queue_status, together with the server id and a value.
constexpr std::int64_t kServerConfigurationChange = 2;
constexpr std::int64_t kServerMaintenanceMode = 6;
constexpr std::int64_t kServerEnhancedAuth = 7;

// Decides how UpdateCameraStatus handles the last connection time: it is emptied on entering one
// of these statuses and set on going from one of them to monitoring.
bool unhealthy_camera_status(std::int64_t s) {
    return s == kCameraVideoLossStatus || s == kCameraLocating || s == kCameraVideoLossAnalog;
}

// Used for log text, so an id missing from the status table gives its digits instead of an error:
// an unlisted 42 is logged as "42".
std::string camera_status_name(std::int64_t id) {
    for (const auto& [key, status] : camera::CameraStatuses().items())
        if (status.id == id) return status.name;
    return std::to_string(id);
}

// The duration tracker as the shake cache holds it.
class TrackerShakeable : public Shakeable {
  public:
    // Takes its share of the tracker by move. A null tracker is accepted: shake() then does
    // nothing, and tracker_of hands the null back.
    explicit TrackerShakeable(std::shared_ptr<rules::DurationTracker> t) : tracker(std::move(t)) {}
    void shake() override {
        if (tracker) tracker->shake();
    }
    std::shared_ptr<rules::DurationTracker> tracker;
};

// Unwraps what the shake cache returned. The dynamic cast gives null both for a null pointer and
// for a Shakeable of another class, so callers have one result to test for "no tracker here".
std::shared_ptr<rules::DurationTracker> tracker_of(const ShakeablePtr& s) {
    auto t = std::dynamic_pointer_cast<TrackerShakeable>(s);
    return t ? t->tracker : nullptr;
}

// The site row of a recorder's host name.
struct HostnameRecord {
    std::string domain;
    std::string name;
};

// Returns nothing when the row does not exist. A column that does not hold a string leaves its
// member empty, so update_server_connected_attrs sees a missing name and a blank one alike through
// name.empty().
std::optional<HostnameRecord> read_hostname(db::Database& d, std::int64_t id) {
    auto rows = d.query(
        std::string("SELECT domain, name FROM ") + messaging::kSiteTable + " WHERE id = :p1",
        {V(id)});
    if (rows.empty()) return std::nullopt;
    HostnameRecord r;
    if (auto* s = std::get_if<std::string>(&rows[0][0])) r.domain = *s;
    if (auto* s = std::get_if<std::string>(&rows[0][1])) r.name = *s;
    return r;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    // A negative value means nothing is held, so the failure result of open() can be wrapped
    // directly and tested afterwards.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Copying is forbidden because two owners of one descriptor would close it twice, and the
    // second close could hit an unrelated file that had been given the same number meanwhile.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether `inner` is `outer` or lies below it, compared component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        // Running out of inner components means `inner` is a parent of `outer`, which does not
        // count as lying inside.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Opens (making them when missing) the folders of `relative` below the open folder `base`,
// refusing a link at every step. The descriptor of the last folder, or -1 with errno set.
int open_folders_below(int base, const fs::path& relative) {
    // Working on a duplicate lets the loop close `current` at each step without closing the
    // caller's descriptor. A relative path of "." skips the loop body and returns the duplicate
    // itself.
    int current = ::dup(base);
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        // A folder that already exists is the normal case, so EEXIST is passed over. It is also
        // reported when the name belongs to a file or a link; the openat below then refuses it
        // through O_DIRECTORY and O_NOFOLLOW.
        if (::mkdirat(current, part.c_str(), 0755) != 0 && errno != EEXIST) {
            // close() may overwrite errno, so the reason is saved first and put back afterwards;
            // open_diagnostics_file turns it into the message it reports.
            int e = errno;
            ::close(current);
            errno = e;
            return -1;
        }
        int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before the parent is closed, for the same reason as above. It has a meaning only
        // when `next` is negative.
        int e = errno;
        ::close(current);
        if (next < 0) {
            errno = e;
            return -1;
        }
        current = next;
    }
    return current;
}

// A recorder event as the rules cache asks about it: the event answers, and what the cache finds
// (group, camera) is set on the event itself.
class RecorderRuleEvent final : public CacheRuleEvent {
  public:
    // The adapter keeps its own pointer to the event, so the raw pointer handed out by
    // service_event() can be used as long as the adapter exists.
    explicit RecorderRuleEvent(zqapi::events::ZqapiEventPtr event) : event_(std::move(event)) {}
    bool openingEvent() const override { return event_->openingEvent(); }
    std::optional<std::int64_t> eventType_id() const override { return event_->eventType_id(); }
    std::optional<std::int64_t> eventTypeRowId() const override { return event_->eventTypeRowId(); }
    std::optional<std::int64_t> groupId() const override { return event_->groupId(); }
    std::optional<std::int64_t> serverId() const override { return event_->serverId(); }
    std::optional<std::int64_t> cameraId() const override { return event_->cameraId(); }
    rules::RuleServiceEvent* service_event() override { return event_.get(); }
    std::string unique_key() const override { return event_->event_key().text(); }
    // An event without a device gives 0, and a wider id is narrowed to 32 bits, the width by which
    // the server cache's devices are looked up elsewhere in this code.
    std::int32_t serverDeviceGuid() const override {
        return static_cast<std::int32_t>(event_->serverDeviceGuid().value_or(0));
    }
    // Writes through to the wrapped event, so the group found during a rule lookup is still there
    // for the caller once the adapter has gone.
    void set_groupId(std::optional<std::int64_t> id) override { event_->set_groupId(id); }
    void set_cameraId(std::optional<std::int64_t> id) override { event_->set_cameraId(id); }

  private:
    zqapi::events::ZqapiEventPtr event_;
};

// The importer's caches as the facts of the system's visibility rule: the users' groups and the
// group tree, with the recorders of the server cache or of the listening cache.
class CachedGroupTree final : public organization::GroupTreeFacts {
  public:
    // Chooses where live_recorder_group looks for a recorder. Users and the group tree come from
    // the same caches in both cases.
    enum class Recorders { Served, Listening };
    CachedGroupTree(Cache& cache, Recorders recorders) : cache_(cache), recorders_(recorders) {}

    // The methods read the caches at the time of the call and keep no copy, so a tree built for
    // one question answers from the current state.
    std::optional<std::int64_t> live_user_group(std::int64_t user_id) const override {
        return cache_.users().group_of(user_id);
    }
    std::optional<std::int64_t> live_recorder_group(std::int64_t server_id) const override {
        auto server = recorders_ == Recorders::Served
                          ? cache_.servers().GetServer(server_id)
                          : cache_.listening().get_listening_db_server_object_by_id(server_id);
        // A recorder missing from the chosen cache has no group here, even when the other cache
        // holds it; the two lookups are not combined.
        if (!server) return std::nullopt;
        return server->group_id;
    }
    std::vector<std::int64_t> child_groups(std::int64_t group_id) const override {
        return cache_.get_child_group_ids(group_id);
    }

  private:
    Cache& cache_;
    Recorders recorders_;
};

}  // namespace

// Orders statuses by severity, so that UpdateServerStatus can pick the worst by comparing numbers.
// The position in the list plus one is the rank: Connected gives 1, Warning 2 and LoginFailure 13.
// A missing status or one outside the list gives 0 and so can't win. Moving an entry changes which
// status a recorder with several open events shows.
int server_status_rank(std::optional<std::int64_t> status_id) {
    if (!status_id) return 0;
    using namespace ServerStatusIds;
    static const std::vector<std::int64_t> order = {Connected,
                                                    Warning,
                                                    Restarting,
                                                    UpdateDownloading,
                                                    UpdateInstalling,
                                                    Discovering,
                                                    Locating,
                                                    Tx,
                                                    Rx,
                                                    Closed,
                                                    Zqapi,
                                                    Bad,
                                                    LoginFailure};
    auto it = std::find(order.begin(), order.end(), *status_id);
    return it == order.end() ? 0 : static_cast<int>(it - order.begin()) + 1;
}

// Builds the lookup from event type to the status an open event of that type puts the server in.
// The registry is captured by reference, so it must outlive the returned function. An unknown
// type, a null entry and a type without such a status all give nothing, which server_status_rank
// turns into 0.
OnOpenStatusLookup on_open_status_from(const zqapi::events::ZqapiEventRegistry& registry) {
    return [&registry](std::int64_t type_id) -> std::optional<std::int64_t> {
        const auto& map = registry.db_event_type_map();
        auto it = map.find(type_id);
        if (it == map.end() || !it->second || !it->second->onOpenStatus) return std::nullopt;
        return it->second->onOpenStatus->id;
    };
}

// Opens a file for writing below the diagnostics folder and returns its descriptor, which the
// caller must close. On failure it returns -1 and puts the reason in `why`; on success `why` is
// left as it was. Missing folders are created on the way.
int open_diagnostics_file(const std::string& folder, const std::string& file_name,
                          std::string& why) {
    std::error_code ec;
    // Both paths are resolved before they are compared, so links and ".." in the part that exists
    // are gone by then. weakly_canonical also accepts a path whose last folders don't exist yet,
    // which is normal for a first log.
    const fs::path base = fs::weakly_canonical(DIAGNOSTICS_MEDIA_FOLDER(), ec);
    if (ec || folder.empty()) {
        why = "no folder inside the diagnostics folder";
        return -1;
    }
    const fs::path wanted = fs::weakly_canonical(fs::path(folder), ec);
    if (ec || !lies_inside(wanted, base)) {
        why = "the folder lies outside the diagnostics folder";
        return -1;
    }
    const fs::path leaf = fs::path(file_name).filename();
    // The name must be a single component. "x/log.txt" is refused because its filename part,
    // "log.txt", differs from the whole; "." and ".." are refused because they name folders.
    if (leaf.empty() || leaf != fs::path(file_name) || leaf == "." || leaf == "..") {
        why = "no file name";
        return -1;
    }
    // The error code isn't looked at here: if the folder could not be made, the open on the next
    // line fails and gives the reason.
    fs::create_directories(base, ec);
    Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base_fd.fd < 0) {
        why = std::string("diagnostics folder: ") + std::strerror(errno);
        return -1;
    }
    // Every step below the diagnostics folder is opened without following a link, so a link
    // planted after the check above cannot lead the write elsewhere.
    Fd dir_fd(open_folders_below(base_fd.fd, wanted.lexically_relative(base)));
    if (dir_fd.fd < 0) {
        why = std::string("log folder: ") + std::strerror(errno);
        return -1;
    }
    // An existing file of that name is emptied first, so a new log replaces the old one instead of
    // being added to it. If the name is a link, the open fails.
    int fd = ::openat(dir_fd.fd, leaf.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) why = std::string("log file: ") + std::strerror(errno);
    return fd;
}

fs::path DIAGNOSTICS_MEDIA_FOLDER() {
    return server::media_root() / "Diagnostics";
}

// ---- the rule actions' store and the tracker store

bool CacheRuleActionStore::is_user_active(std::int64_t user_id) {
    return cache_.users().IsUserActive(user_id);
}

// Answers from the recorders in the server cache. The visibility object and the tree live for this
// one call, so no group change can be missed through a stale copy.
bool CacheRuleActionStore::user_sees_recorder(std::int64_t user_id, std::int64_t server_id) {
    const CachedGroupTree served(cache_, CachedGroupTree::Recorders::Served);
    return organization::InMemoryRecorderVisibility(served).user_sees_recorder(user_id, server_id);
}

// The same question for a recorder held by the listening cache. Asking user_sees_recorder instead
// would look the recorder up in the server cache and find no group for one that is present in the
// listening cache alone.
bool CacheRuleActionStore::user_sees_listening_recorder(std::int64_t user_id,
                                                        std::int64_t server_id) {
    const CachedGroupTree listening(cache_, CachedGroupTree::Recorders::Listening);
    return organization::InMemoryRecorderVisibility(listening).user_sees_recorder(user_id,
                                                                                  server_id);
}

void CacheRuleActionStore::save_instance_email(zqemail::EventEmail& row) {
    cache_.email().save_instance_row(row);
}

void CacheRuleActionStore::add_batch_email(zqemail::EventBatchEmail row) {
    cache_.email().add_batch_row(std::move(row));
}

void CacheRuleActionStore::save_camera_alert(const camera::CameraEvent& event,
                                             std::int64_t user_id) {
    cache_.camera_events().create_camera_alert(event, user_id);
}

void CacheRuleActionStore::save_server_alert(const server::ServerEvent& event,
                                             std::int64_t user_id) {
    cache_.server_events().create_server_alert(event, user_id);
}

// Wraps the tracker, because the shake cache holds Shakeable objects. The entry is stored under
// this server's id and the key, and pop_from_shake_cache needs the same pair to get it back.
void ShakeCacheTrackers::add_to_shake_cache(const rules::TrackerKey& key,
                                            std::shared_ptr<rules::DurationTracker> tracker) {
    shake_.start_shaking(server_id_, key, std::make_shared<TrackerShakeable>(std::move(tracker)));
}

// Stops the shaking and returns the tracker in one step. The result is null when what comes back
// holds no tracker, so callers must test it.
std::shared_ptr<rules::DurationTracker> ShakeCacheTrackers::pop_from_shake_cache(
    const rules::TrackerKey& key) {
    return tracker_of(shake_.stop_shaking(server_id_, key));
}

// The disconnect tracker is kept by server id alone, without a TrackerKey, and has its own calls
// for adding, taking out and asking.
void ShakeCacheTrackers::add_shaking_disconnect(std::shared_ptr<rules::DurationTracker> tracker) {
    shake_.start_shaking_disconnect(server_id_,
                                    std::make_shared<TrackerShakeable>(std::move(tracker)));
}

std::shared_ptr<rules::DurationTracker> ShakeCacheTrackers::pop_disconnect_shakeable() {
    return tracker_of(shake_.stop_shaking_disconnect(server_id_));
}

bool ShakeCacheTrackers::has_disconnect_shakeable() {
    return shake_.has_disconnect_shakeable_for_server(server_id_);
}

// The cache, the write queue and the two status queues are kept by reference and must outlive this
// object. rule_actions_ is built from rule_store_ and trackers_ from the cache's shake part;
// members are initialised in the order the class declares them, not in the order of this list.
DatabaseEventFunctions::DatabaseEventFunctions(
    std::int64_t serverId, Cache& serverCache, DBWriteWrapper& db_write_queue_manager,
    UserUpdatesQueue& user_updates_queue,
    ScheduledActionStatusQueue& server_scheduled_action_status_queue, utils::Logger logger,
    EventFunctionsOptions options)
    : serverId_(serverId),
      serverCache_(serverCache),
      db_write_queue_manager_(db_write_queue_manager),
      user_updates_queue_(user_updates_queue),
      server_scheduled_action_status_queue_(server_scheduled_action_status_queue),
      logger_(std::move(logger)),
      options_(std::move(options)),
      rule_store_(serverCache),
      rule_actions_(rule_store_),
      trackers_(serverCache.shake(), serverId) {
    // Without a secret supplied by the caller, the installation's own is used. It is looked up
    // each time send() asks, not once here.
    if (!options_.secret)
        options_.secret = [] { return messaging::installation_secret(settings::site_root()); };
}

// Makes the recorder's texts fit their columns before they are written. A text that is too long is
// replaced by its cut form; a refused one is taken out of `values`, so the column keeps what it
// had. `record` names the row in the log and is part of the key that stops repeated warnings.
void DatabaseEventFunctions::fit_recorder_texts(const db::ModelMeta& meta, FieldValues& values,
                                                const std::string& record) {
    for (auto it = values.begin(); it != values.end();) {
        const auto* text = std::get_if<std::string>(&it->second);
        // Values that aren't strings, and names the model has no field for, give a null field and
        // pass through unchanged.
        const db::FieldMeta* field = text ? meta.field(it->first) : nullptr;
        if (!field) {
            ++it;
            continue;
        }
        auto fitted = framework::rest::fit_outside_text(*field, *text);
        // For example "camera 7 name". Each field of each record has its own entry, so a warning
        // about one camera's name doesn't silence the warning about another's.
        const std::string key = record + " " + field->name;
        {
            // The lock covers the remembered texts and the logging, and is released before
            // `values`, which belongs to the caller, is changed.
            std::lock_guard lock(text_log_mutex_);
            if (!fitted.refusal && !fitted.cut) {
                // Forgetting the entry once the text fits means that the same bad text is logged
                // again if it returns later. While it stays the same from report to report, it is
                // logged once.
                logged_texts_.erase(key);
            } else if (auto [seen, fresh] = logged_texts_.try_emplace(key, *text);
                       fresh || seen->second != *text) {
                seen->second = *text;
                // The recorder's text, escaped and shortened: the log line stays one line.
                std::string shown = text->substr(0, 200);
                shown = framework::http::log_text(shown);
                if (fitted.refusal)
                    utils::warning(logger_,
                                   "Server {id}: the {field} the recorder reports for {record} is "
                                   "not stored ({why}): \"{text}\"",
                                   fmt::arg("id", serverId_), fmt::arg("field", field->name),
                                   fmt::arg("record", record), fmt::arg("why", *fitted.refusal),
                                   fmt::arg("text", shown));
                else
                    utils::warning(
                        logger_,
                        "Server {id}: the {field} the recorder reports for {record} is "
                        "cut to {length} characters: \"{text}\"",
                        fmt::arg("id", serverId_), fmt::arg("field", field->name),
                        fmt::arg("record", record),
                        fmt::arg("length", framework::text::utf8_characters(fitted.value)),
                        fmt::arg("text", shown));
            }
        }
        if (fitted.refusal) {
            // erase() gives the position after the removed entry, so the loop goes on from there
            // without another step; stepping again would skip an entry.
            it = values.erase(it);
            continue;
        }
        it->second = std::move(fitted.value);
        ++it;
    }
}

// The adapter passes changes through, so the group and camera the rules cache finds are set on the
// caller's event after this call.
bool DatabaseEventFunctions::does_camera_event_have_actions(
    const zqapi::events::ZqapiEventPtr& event) {
    return serverCache_.rules().does_camera_event_have_actions(
        std::make_shared<RecorderRuleEvent>(event));
}

bool DatabaseEventFunctions::does_server_event_have_actions(
    const zqapi::events::ZqapiEventPtr& event) {
    return serverCache_.rules().does_server_event_have_actions(
        std::make_shared<RecorderRuleEvent>(event));
}

// ---- own operations

void DatabaseEventFunctions::add_to_db_write_queue(rules::QueueAction item) {
    db_write_queue_manager_.add_to_queue(serverId_, std::make_shared<QueueAction>(item));
}

void DatabaseEventFunctions::add_to_db_write_queue(QueueItemPtr item) {
    db_write_queue_manager_.add_to_queue(serverId_, std::move(item));
}

// Recomputes the status from the open server events: the worst one wins, and no ranked event means
// Connected. With one event that leads to Warning (rank 2) and one that leads to Bad (rank 12),
// the result is Bad; when Bad is closed, the next call gives Warning. Call it after the events
// have changed, because it reads them as they are now.
void DatabaseEventFunctions::UpdateServerStatus(db::DateTime when) {
    ServerPtr server = serverCache_.servers().GetServer(serverId_);
    // Maintenance was set on purpose and isn't replaced by a status derived from events.
    if (!server || server->serverStatus_id == ServerStatusIds::Maintenance) return;
    auto open_types = serverCache_.server_events().GetOpenServerEventTypeIdsForServer(serverId_);
    std::optional<std::int64_t> worst;
    int worst_rank = 0;
    for (auto type_id : open_types) {
        std::optional<std::int64_t> status;
        // Without a configured lookup no type has a status, so the result is Connected whatever
        // events are open.
        if (options_.on_open_status) status = options_.on_open_status(type_id);
        int rank = server_status_rank(status);
        if (rank > worst_rank) {
            worst_rank = rank;
            worst = status;
        }
    }
    // The dereference relies on the rank: a missing status ranks 0, so a rank above 0 means
    // `worst` holds a value.
    const std::int64_t status = worst_rank > 0 ? *worst : ServerStatusIds::Connected;
    // Inside a write group the status is written once for the group, after its rows, when it
    // only goes from one connected status to another: the steps in between would have told the
    // failover listener nothing new. A step from or to a disconnected status is written at once,
    // after the rows gathered so far, as it would have been without the group.
    if (auto* group = GatheredServerEventRows::gathering(serverCache_.database())) {
        const auto& disconnected = server::DISCONNECTED_SERVER_STATUS_IDS();
        // The deferred work keeps this strong pointer, so the object lives until the group has run
        // or dropped it. When no shared_ptr owns the object, lock() gives null and the status is
        // written at once below. The work calls this method again instead of carrying the status
        // along, so events later in the group count too.
        auto self = weak_from_this().lock();
        const std::int64_t seen = server->serverStatus_id;
        if (self && !disconnected.count(seen) && !disconnected.count(status)) {
            // Left alone when the status was set otherwise in the meantime (a maintenance
            // switch from the service's own thread).
            group->after_write(status_work_key(), [self, when, seen] {
                ServerPtr now = self->serverCache_.servers().GetServer(self->serverId_);
                if (now && now->serverStatus_id == seen) self->UpdateServerStatus(when);
            });
            return;
        }
        // Sends the gathered event rows first, so the status isn't written ahead of the events
        // that led to it.
        group->flush();
    }
    serverCache_.servers().UpdateServerStatus(serverId_, status, when);
}

// The deferred recompute and set_status must use the same key, or a recompute left over from
// earlier could replace a status that was set outright. The server id keeps recorders sharing one
// group apart.
std::string DatabaseEventFunctions::status_work_key() const {
    return "serverStatus " + std::to_string(serverId_);
}

void DatabaseEventFunctions::set_status(std::int64_t status_id, db::DateTime when) {
    // A status set outright replaces what a recompute left for the end of the group.
    if (auto* group = GatheredServerEventRows::gathering(serverCache_.database())) {
        // The rows go out before the status, as in UpdateServerStatus. The drop then removes a
        // recompute still waiting under this server's key.
        group->flush();
        group->drop_after_write(status_work_key());
    }
    serverCache_.servers().UpdateServerStatus(serverId_, status_id, when);
}

// Acts when the server is Locating and at no other time, so a repeated discover neither changes
// the status again nor sends a second dynamic-DNS notice.
void DatabaseEventFunctions::SaveDiscoverStatus(db::DateTime when) {
    ServerPtr server = serverCache_.servers().GetServer(serverId_);
    if (server && server->serverStatus_id == ServerStatusIds::Locating) {
        set_status(ServerStatusIds::Discovering, when);
        // The first discover after locating is the recorder's connection: its dynamic-DNS name
        // follows it. This system dialled the stored address, so that is the connection's.
        update_server_connected_attrs(std::nullopt, std::nullopt);
    }
}

// Leaves a recorder in maintenance as it is, and does nothing for one that is no longer in the
// cache.
void DatabaseEventFunctions::SaveLocateStatus(db::DateTime when) {
    ServerPtr server = serverCache_.servers().GetServer(serverId_);
    if (server && server->serverStatus_id != ServerStatusIds::Maintenance)
        set_status(ServerStatusIds::Locating, when);
}

void DatabaseEventFunctions::close_and_ack_server_events() {
    server_events().close_and_ack_events_for_server(serverId_);
}

void DatabaseEventFunctions::close_and_ack_servers_camera_events() {
    camera_events().close_and_ack_all_camera_events_for_server(serverId_);
}

void DatabaseEventFunctions::UpdateAllCamerasToLocatingStatus() {
    servers().update_all_cameras_to_locating_status(serverId_);
}

void DatabaseEventFunctions::SaveMaintenanceStatus(db::DateTime when) {
    ServerPtr server = serverCache_.servers().GetServer(serverId_);
    if (!server) return;
    // Taken from the row before the status write, so the choice of importer below rests on the
    // connection type found on entry.
    const bool dials_in = server->connectionType_id == 2;
    set_status(ServerStatusIds::Maintenance, when);
    if (dials_in) servers().UpdateServer(serverId_, {{"importer_id", V(std::int64_t{1})}});
}

// The cache is keyed by 32-bit device ids, so the wider id is narrowed here. An id with the top
// bit set turns negative, 4294967295 becoming -1, and the same conversion is used wherever a
// device is stored.
CameraPtr DatabaseEventFunctions::find_camera(std::int64_t guid) {
    return serverCache_.servers().FindCamera(serverId_, static_cast<std::int32_t>(guid));
}

// Stores a status for a camera and its children, but an open event overrules the one passed in. If
// 1 is passed while a video loss is open, 5 is stored; with an IP connection event open it is 3.
// When both are open, video loss wins because it is tested first.
void DatabaseEventFunctions::UpdateCameraStatus(std::int64_t guid, std::int64_t status_id,
                                                std::optional<db::DateTime> last_connection) {
    CameraPtr cam = find_camera(guid);
    if (!cam) {
        utils::warning(logger_,
                       "Camera status update for an unknown camera ignored: {server_id}:{guid}",
                       fmt::arg("server_id", serverId_), fmt::arg("guid", guid));
        return;
    }
    auto& events = serverCache_.camera_events();
    if (events.IsAnyOfCameraEventTypeOpen(cam->id, {camera::EVENT_VIDEO_LOSS}))
        status_id = kCameraVideoLossAnalog;
    else if (events.IsAnyOfCameraEventTypeOpen(cam->id, {camera::EVENT_IP_CAMERA_CONNECTION}))
        status_id = kCameraVideoLossStatus;
    const std::int64_t old_status = cam->status_id;
    FieldValues values{{"status", V(status_id)}};
    // A recovery, for example from 3 to 1, stores the connection time given, or empties it if none
    // was, and clears a removal date. Going from 1 to 1 touches the status alone. This test comes
    // after the override above, so a camera whose event is still open doesn't count as recovered.
    if (unhealthy_camera_status(old_status) && status_id == kCameraMonitoring) {
        values.push_back({"lastConnection", last_connection ? V(*last_connection) : V()});
        if (cam->removalDate) values.push_back({"removalDate", V()});
    } else if (unhealthy_camera_status(status_id)) {
        values.push_back({"lastConnection", V()});
    }
    utils::debug(logger_, "Updating camera status: {server_id}:{camera_id} {old} => {new}",
                 fmt::arg("server_id", serverId_), fmt::arg("camera_id", cam->id),
                 fmt::arg("old", old_status), fmt::arg("new", camera_status_name(status_id)));
    auto& servers = serverCache_.servers();
    const auto device = static_cast<std::int32_t>(guid);
    servers.UpdateCamera(serverId_, device, values);
    auto children = servers.get_children_for_camera(serverId_, device);
    if (!children.empty())
        utils::info(logger_,
                    "Updating camera status: {server_id}:{camera_id} for {count} camera children",
                    fmt::arg("server_id", serverId_), fmt::arg("camera_id", cam->id),
                    fmt::arg("count", children.size()));
    // Children get exactly the parent's values; their own open events and previous status are not
    // looked at.
    for (auto child : children) servers.UpdateCamera(serverId_, child, values);
}

// Without a time the stored one is emptied, not kept. An unknown camera is logged and ignored, so
// no row is made for it here.
void DatabaseEventFunctions::UpdateCameraLastRecordTime(std::int64_t guid,
                                                        std::optional<db::DateTime> when) {
    if (!find_camera(guid)) {
        utils::warning(logger_,
                       "Camera recording time for an unknown camera ignored: {server_id}:{guid}",
                       fmt::arg("server_id", serverId_), fmt::arg("guid", guid));
        return;
    }
    serverCache_.servers().UpdateCamera(serverId_, static_cast<std::int32_t>(guid),
                                        {{"lastRecordedVideo", when ? V(*when) : V()}});
}

// A camera in the cache is active while it has no removal date. For one not in the cache, the
// answer depends on whether the whole recorder has gone: if it is still held here, a missing
// camera is simply not active.
bool DatabaseEventFunctions::IsCameraActive(std::int64_t guid) {
    if (CameraPtr cam = find_camera(guid)) return !cam->removalDate;
    // A recorder moved to another importer still has what its windows held stored here: a
    // camera whose id was kept was active when last seen.
    if (!moved_away()) return false;
    std::lock_guard lock(known_ids_mutex_);
    return known_camera_ids_.count(guid) > 0;
}

// Called when the recorder connects: keeps the stored address current and tells the dynamic-DNS
// service when the name needs to follow. Without an address the stored one is taken to be right,
// so it isn't written and doesn't count as changed.
void DatabaseEventFunctions::update_server_connected_attrs(
    const std::optional<std::string>& address, std::optional<std::int32_t> /*port*/) {
    ServerPtr server = serverCache_.servers().GetServer(serverId_);
    if (!server) return;
    std::string mac;
    for (char c : server->mac)
        if (c != '-') mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared before anything is written. The result is used twice, for the DNS notice and for
    // the address update at the end.
    const bool address_changed = address && *address != server->address;
    if (server->dynamicDNS()) {
        std::optional<HostnameRecord> record;
        if (server->hostname_id) {
            auto id = *server->hostname_id;
            // The row is read on each call instead of taken from a cache. A hostname id whose row
            // no longer exists leaves `record` empty, which is handled like a recorder without a
            // name.
            serverCache_.runDbQuery()([&] { record = read_hostname(serverCache_.database(), id); });
        }
        std::optional<std::string> domain;
        if (record)
            domain = record->domain;
        else if (!server->mac.empty())
            domain = "e" + mac;
        // A notice goes out when there is no site row yet, when the address changed, or when a row
        // exists whose name is blank and an address was given. Without a row the domain is made
        // from the MAC address, "AA-BB" giving "eaabb". With neither a row nor a MAC there is no
        // domain and nothing is sent, so *domain below always holds a value.
        const bool due = (domain && !record) || (domain && record && *domain != record->domain) ||
                         (domain && address_changed) ||
                         (!mac.empty() && address && record && record->name.empty());
        if (due) {
            nlohmann::json body =
                nlohmann::json::array({{{"mac", mac},
                                        {"customDomainName", *domain},
                                        {"ipAddress", address ? *address : server->address},
                                        {"server_id", serverId_},
                                        {"port", server->port}}});
            send(DDNS_SERVER_NAME, body);
        }
    }
    if (address_changed) servers().UpdateServer(serverId_, {{"address", V(*address)}});
}

// Closes the open disconnect events whose lookup value is in `lookups`. With {2, 3} given and
// events open for 1 and 2, only the one for 2 is closed. An event without a lookup value can't be
// matched to a port and stays open.
void DatabaseEventFunctions::close_events_for_disabled_or_removed_serial_ports(
    const std::set<std::int32_t>& lookups, db::DateTime when) {
    std::vector<ServerEventCache::EventToClose> to_close;
    for (auto type : {kIpSerialDisconnected, kUartSerialDisconnected})
        for (const auto& e : server_events().GetOpenServerEventsForTypeId(serverId_, type))
            if (e->lookup && lookups.count(static_cast<std::int32_t>(*e->lookup)))
                to_close.push_back({type, static_cast<std::int32_t>(*e->lookup)});
    // With nothing to close, the recompute is skipped as well, since the open events haven't
    // changed.
    if (to_close.empty()) return;
    serverCache_.server_events().BulkCloseOpenServerEvents(serverId_, to_close, when, 1);
    // Has to follow the close, as the status is worked out from the events still open.
    UpdateServerStatus(when);
}

// The shared path of the three public create methods, which differ in the cache method they pass
// as a member pointer. Without a camera id no event is made and nothing is returned, so callers
// must allow for an empty result.
std::optional<camera::CameraEvent> DatabaseEventFunctions::create_camera_event(
    CameraEventCreate create, std::int64_t guid, std::int64_t type_id, const std::string& details,
    db::DateTime start, std::optional<db::DateTime> end, std::int32_t count) {
    auto camera_id = GetCameraId(guid);
    if (!camera_id) return std::nullopt;
    return (serverCache_.camera_events().*create)(serverId_, *camera_id, type_id, details, start,
                                                  end, count);
}

std::optional<camera::CameraEvent> DatabaseEventFunctions::CreateIfNewCameraEvent(
    std::int64_t guid, std::int64_t type_id, const std::string& details, db::DateTime start,
    std::optional<db::DateTime> end, std::int32_t count) {
    return create_camera_event(&CameraEventCache::CreateIfNewCameraEvent, guid, type_id, details,
                               start, end, count);
}

std::optional<camera::CameraEvent>
DatabaseEventFunctions::CreateIfNewCameraEventWithNonUniqueStartTime(
    std::int64_t guid, std::int64_t type_id, const std::string& details, db::DateTime start,
    std::optional<db::DateTime> end, std::int32_t count) {
    return create_camera_event(&CameraEventCache::CreateIfNewCameraEventWithNonUniqueStartTime,
                               guid, type_id, details, start, end, count);
}

std::optional<camera::CameraEvent>
DatabaseEventFunctions::create_if_new_camera_event_with_unique_details(
    std::int64_t guid, std::int64_t type_id, const std::string& details, db::DateTime start,
    std::optional<db::DateTime> end, std::int32_t count) {
    return create_camera_event(&CameraEventCache::create_if_new_camera_event_with_unique_details,
                               guid, type_id, details, start, end, count);
}

// Finds the camera the same way as creating does, so an event opened before the recorder moved
// away can still be closed afterwards.
std::optional<camera::CameraEvent> DatabaseEventFunctions::CloseOpenCameraEvent(
    std::int64_t guid, std::int64_t type_id, const std::string& details, db::DateTime end,
    std::int32_t count) {
    auto camera_id = GetCameraId(guid);
    if (!camera_id) return std::nullopt;
    return serverCache_.camera_events().CloseOpenCameraEvent(*camera_id, type_id, details, end,
                                                             count);
}

// Tells a recorder that has left this importer's cache from one that is held here. The remembered
// ids are used in the first case alone; otherwise a missing camera really is missing.
bool DatabaseEventFunctions::moved_away() const {
    return !serverCache_.servers().get_server_group_id(serverId_).has_value();
}

// Each successful lookup refreshes the remembered group, so after a move the answer is the last
// group seen here. It is empty if the server was never looked up through this method while it was
// held.
std::optional<std::int64_t> DatabaseEventFunctions::GetGroupId() {
    if (ServerPtr server = serverCache_.servers().GetServer(serverId_)) {
        std::lock_guard lock(known_ids_mutex_);
        known_group_id_ = server->group_id;
        return server->group_id;
    }
    if (!moved_away()) return std::nullopt;
    std::lock_guard lock(known_ids_mutex_);
    return known_group_id_;
}

// Remembers the row id on each successful lookup; those entries are also what IsCameraActive
// relies on after a move. A camera never asked for while the recorder was held here gives nothing.
std::optional<std::int64_t> DatabaseEventFunctions::GetCameraId(std::int64_t guid) {
    if (CameraPtr cam = find_camera(guid)) {
        std::lock_guard lock(known_ids_mutex_);
        known_camera_ids_[guid] = cam->id;
        return cam->id;
    }
    if (!moved_away()) return std::nullopt;
    std::lock_guard lock(known_ids_mutex_);
    // find() and not operator[], because the latter would add an entry for an unknown camera, and
    // IsCameraActive would then count it as known.
    auto it = known_camera_ids_.find(guid);
    if (it == known_camera_ids_.end()) return std::nullopt;
    return it->second;
}

bool DatabaseEventFunctions::does_group_have_access_to_server(std::int64_t group_id,
                                                              std::int64_t server_id) {
    const CachedGroupTree served(serverCache_, CachedGroupTree::Recorders::Served);
    return organization::InMemoryRecorderVisibility(served).group_holds_recorder(group_id,
                                                                                 server_id);
}

// Stores who owns the failover feature and passes the whole snapshot on to the user updates queue.
void DatabaseEventFunctions::process_user_config(UserConfigSnapshot snapshot) {
    // The cache makes the server's rows match the map it is given, deleting every feature left
    // out; so the map holds every feature held for the server with its current owner, and only
    // the failover owner is taken from the snapshot.
    auto& cache = serverCache_.ownership();
    FeatureOwners owners;
    auto held = cache.get_server_ownership_cache();
    if (auto server = held.find(snapshot.server_id); server != held.end())
        for (const auto& [feature, row] : server->second) owners[feature] = row.owner;
    auto it = snapshot.feature_owners.find(ownership::ZQAPI_FeatureOwnership::Failover);
    // A snapshot that doesn't mention failover leaves the held owner in place, and a feature
    // without a type id is passed over.
    if (it != snapshot.feature_owners.end()) {
        const auto& to_type = ownership::ZQAPI_FEATURE_OWNERSHIP_ENUM_TO_FEATURE_TYPE_ID();
        auto type = to_type.find(it->first);
        if (type != to_type.end()) owners[type->second] = it->second;
    }
    cache.update_feature_ownership_for_server_id(snapshot.server_id, owners);
    utils::debug(logger_, "User configuration of server {serverid} queued: {config}",
                 fmt::arg("serverid", snapshot.server_id),
                 fmt::arg("config", snapshot.report().dump()));
    // Must stay last: the snapshot is moved into the queue, while the log call above still reads
    // it.
    user_updates_queue_.put(std::move(snapshot));
}

// Keys are the names the recorder uses, values the directory names stored beside them. The filter
// on the server keeps equal user names on other recorders from being changed.
void DatabaseEventFunctions::save_ldap_user_info(const std::map<std::string, std::string>& names) {
    for (const auto& [recorder_name, directory_name] : names) {
        serverCache_.runDbQuery()([&] {
            db::objects<organization::UnmanagedServerUser>(serverCache_.database())
                .filter("server", V(serverId_))
                .filter("name", V(recorder_name))
                .update({{"domainUsername", V(directory_name)}});
        });
    }
}

// A state with no matching status id is passed on as no status, not as an error.
void DatabaseEventFunctions::set_failover_state(std::int32_t failover_state) {
    std::optional<std::int64_t> status;
    if (auto id = zqapi::FailoverStatusIdFor(failover_state)) status = *id;
    serverCache_.servers().set_failover_state(serverId_, status);
}

void DatabaseEventFunctions::set_failback_state(std::int32_t failback_state) {
    serverCache_.servers().set_failback_state(serverId_, failback_state);
}

void DatabaseEventFunctions::save_server_config(const std::string& normal,
                                                const std::optional<std::string>& secure) {
    serverCache_.server_config().save_config_for_server_id(serverId_, normal, secure);
}

void DatabaseEventFunctions::set_server_map(const std::string& map_id, const std::string& blob) {
    configs().set_map_for_server(serverId_, map_id, blob);
}

void DatabaseEventFunctions::save_spare_server_failover_status(std::int64_t failover_state) {
    failover_relation().save_spare_server_failover_status(serverId_, failover_state);
}

void DatabaseEventFunctions::save_server_failback_status(std::int64_t failback_state,
                                                         const zqapi::FailbackProgress& report) {
    failover_relation().save_server_failback_status(serverId_, failback_state, report);
}

void DatabaseEventFunctions::save_server_failback_reset_status(
    std::int64_t failback_state, const zqapi::FailbackProgress& report) {
    failover_relation().save_failback_spare_reset_status(serverId_, failback_state, report);
}

// ---- the recorder's configuration

MetadataValues metadata_values(const MetadataMap& map) {
    MetadataValues out;
    for (const auto& name : metadata_field_names()) out[name] = std::nullopt;
    for (const auto& [key, value] : map) {
        auto it = out.find(key);
        if (it != out.end() && !value.empty()) it->second = value;
    }
    return out;
}

namespace {

// For the log alone: the values are quoted but not escaped, so the text isn't meant to be read
// back. An empty map gives "{}".
std::string metadata_text(const MetadataMap& map) {
    std::string out = "{";
    for (const auto& [key, value] : map) {
        if (out.size() > 1) out += ", ";
        out += "'" + key + "': '" + value + "'";
    }
    return out + "}";
}

template <class Update, class Ids, class Remove>
void save_devices(const std::vector<ServerDeviceEntry>& entries, Update&& update, Ids&& stored,
                  Remove&& remove) {
    // Updates what was reported, then removes the stored devices that weren't. With 1 and 2
    // reported and 1, 2 and 5 stored, 5 is removed. An empty report therefore removes all devices
    // of the kind. `stored` is called after the updates, so devices just added are in its answer
    // but also in `reported`, and they stay.
    std::set<std::int32_t> reported;
    for (const auto& entry : entries) {
        update(entry);
        reported.insert(static_cast<std::int32_t>(entry.id));
    }
    std::vector<std::int32_t> stale;
    for (auto guid : stored())
        if (!reported.count(guid)) stale.push_back(guid);
    if (!stale.empty()) remove(stale);
}

}  // namespace

// Stores a complete configuration report; an absent one changes nothing. What the report doesn't
// list is treated as gone from the recorder, so a partial list must not be passed in here.
void DatabaseEventFunctions::save_config_data(const std::optional<USER_CONFIG_DATA>& data) {
    if (!data) return;
    auto& statics = serverCache_.statics();
    auto& servers = serverCache_.servers();
    const server::ServerModel model = statics.GetServerModel(data->modelname);
    const versioning::Platform platform = statics.GetPlatform(data->platform);
    FieldValues server_values{
        {"serverModel", V(model.id)},
        {"name", V(data->servername)},
        {"serverPlatform", V(platform.id)},
        {"serial", V(data->serverserial)},
        {"desiredOldestContent", V(data->desiredOldestContent)},
        {"enhancedAuth",
         data->secure_password_enabled ? V(*data->secure_password_enabled) : V(std::monostate{})},
        {"hasSecondReviewer", V(data->has_second_reviewer)}};
    fit_recorder_texts(server::Server::meta(), server_values, "the recorder");
    servers.UpdateServer(serverId_, server_values);
    if (serverId_ == 0) {
        utils::error(logger_,
                     "Failed to update Server metadata; Server(id: {id}); Server metadata: "
                     "{metadata}",
                     fmt::arg("id", serverId_),
                     fmt::arg("metadata", metadata_text(data->server_mdata_type_sys)));
    } else {
        servers.update_server_mdata(serverId_, metadata_values(data->server_mdata_type_sys),
                                    kServerMetadataType);
    }
    servers.SetServerProductVersion(
        serverId_, versioning::ProductTypesDisplayNames().at(versioning::ZQ_SERVER),
        data->versionnumber, std::nullopt);

    std::map<std::int32_t, std::vector<std::int32_t>> children;
    for (const auto& [parent, ids] : data->server_camera_id_to_child_id_list) {
        auto& list = children[static_cast<std::int32_t>(parent)];
        for (auto id : ids) list.push_back(static_cast<std::int32_t>(id));
    }
    // Parent and child ids are narrowed to 32 bits so that they match the ids UpdateCameraStatus
    // uses when it looks up a camera's children.
    servers.set_camera_children_for_server(serverId_, std::move(children));

    const std::vector<std::int32_t> listed = BulkUpdateCameraConfig(*data);
    // The list includes disabled cameras, so those aren't removed here; they were given a removal
    // date inside BulkUpdateCameraConfig. With 1 and 2 listed and 1, 2 and 3 in the cache, only 3
    // goes to BulkMarkCameraForRemoval.
    const std::set<std::int32_t> kept(listed.begin(), listed.end());
    std::vector<std::int32_t> gone;
    for (auto guid : servers.GetCameraIdsForServer(serverId_))
        if (!kept.count(guid)) gone.push_back(guid);
    if (!gone.empty()) BulkMarkCameraForRemoval(gone);
    utils::debug(logger_, "Camera marked for removal: Server {serverid} config change queued",
                 fmt::arg("serverid", serverId_));
    // Queued after the camera changes. An exception from those leaves this method first, and the
    // change is then not reported as done.
    queue_status(kServerConfigurationChange, true);

    save_devices(
        data->audiolist, [&](const ServerDeviceEntry& e) { UpdateAudioConfig(e); },
        [&] { return servers.audio_ids_of_server(serverId_); },
        [&](const std::vector<std::int32_t>& stale) { servers.remove_audios(serverId_, stale); });
    save_devices(
        data->seriallist, [&](const ServerDeviceEntry& e) { UpdateSerialConfig(e); },
        [&] { return servers.serial_ids_of_server(serverId_); },
        [&](const std::vector<std::int32_t>& stale) { servers.remove_serials(serverId_, stale); });
    save_devices(
        data->softtriggerlist, [&](const ServerDeviceEntry& e) { UpdateSoftTriggerConfig(e); },
        [&] { return servers.soft_trigger_ids_of_server(serverId_); },
        [&](const std::vector<std::int32_t>& stale) {
            servers.remove_soft_triggers(serverId_, stale);
        });
}

// One server model gets a fixed MAC address in place of the one it reports; the others store
// theirs unchanged.
void DatabaseEventFunctions::SaveServerMac(const std::string& mac, const std::string& model_name) {
    servers().UpdateServer(
        serverId_, {{"mac", V(model_name == DOCKER_SERVER_MODEL ? DOCKER_SERVER_MAC : mac)}});
}

void DatabaseEventFunctions::SaveOldestContentForServer(std::optional<db::DateTime> oldest) {
    servers().UpdateServer(serverId_,
                           {{"oldestContent", oldest ? V(*oldest) : V(std::monostate{})}});
}

// Stores the listed cameras and returns their ids, disabled ones included, so the caller can tell
// which cameras are no longer listed. The loop collects values, firmware and events to close, and
// the bulk calls after it write them.
std::vector<std::int32_t> DatabaseEventFunctions::BulkUpdateCameraConfig(
    const USER_CONFIG_DATA& data) {
    auto& servers = serverCache_.servers();
    auto& statics = serverCache_.statics();
    // Taken once, so the events reopened by one report share the same start time.
    const db::DateTime now = db::now();
    UpdateCameras cameras;
    std::vector<std::int64_t> to_close;
    std::vector<ServerCache::CameraFirmware> firmware;
    std::vector<std::int32_t> listed;
    for (const auto& entry : data.cameralist)
        listed.push_back(static_cast<std::int32_t>(entry.camera_id));
    // A new recorder's cameras are made together, not one statement each.
    const std::vector<CameraPtr> rows = servers.GetCameras(serverId_, listed);
    // `listed`, `rows` and `data.cameralist` are read with the same index, so their order must
    // match; don't sort or filter one of them alone.
    for (std::size_t i = 0; i < data.cameralist.size(); ++i) {
        const auto& entry = data.cameralist[i];
        const auto guid = listed[i];
        const CameraPtr& cam = rows[i];
        // A missing row ends the whole report: the exception leaves before the bulk writes below,
        // and the caller doesn't go on to remove cameras.
        if (!cam)
            throw std::runtime_error(
                fmt::format("camera {} of server {} could not be read", guid, serverId_));
        // An address is what marks an IP camera. For a camera without one the MAC is stored empty,
        // even if the entry carries a serial.
        const bool ip_camera = !entry.ip_address.empty();
        ServerCamera values;
        values.values = {{"ipaddr", V(entry.ip_address)},
                         {"mac", V(ip_camera ? entry.device_serial : std::string())},
                         {"name", V(entry.camera_name)},
                         {"streams", V(std::int64_t{entry.streams})},
                         {"port", V(std::int64_t{entry.port})},
                         {"format", V(entry.recording_format)},
                         {"framerate", V(std::int64_t{entry.frame_rate})},
                         {"resolution", V(entry.resolution)},
                         {"recordingSchedule", V(entry.recording_schedule)}};
        fit_recorder_texts(camera::Camera::meta(), values.values, "camera " + std::to_string(guid));
        values.metadata_id = cam->metadata_id;
        values.metadata = metadata_values(entry.metadata);
        // The camera is coming back. If a video loss or disconnect was open when it was disabled,
        // GetUpdateValuesForDisabledCamera closed over that fact by setting a flag; here the event
        // is opened again and the flag cleared, so it happens once per return. A camera that was
        // enabled all along enters neither branch.
        if (entry.enabled && cam->removalDate) {
            if (cam->createNewVideoLossEventWhenEnabled) {
                CreateIfNewCameraEventWithNonUniqueStartTime(guid, camera::EVENT_VIDEO_LOSS, "",
                                                             now, std::nullopt, 0);
                values.values.push_back({"createNewVideoLossEventWhenEnabled", V(false)});
            }
            if (cam->createNewDisconnectEventWhenEnabled) {
                CreateIfNewCameraEventWithNonUniqueStartTime(
                    guid, camera::EVENT_IP_CAMERA_CONNECTION, "", now, std::nullopt, 0);
                values.values.push_back({"createNewDisconnectEventWhenEnabled", V(false)});
            }
            // Only a camera coming back loses its removal date: the cameras disabled just now
            // must keep theirs, in the database as in the cache.
            values.values.push_back({"removalDate", V(std::monostate{})});
        } else if (!entry.enabled && !cam->removalDate) {
            // Reads which events are open, so it must run before they are closed. That is why the
            // ids are only collected here and the closing waits until after the loop.
            for (auto& v : GetUpdateValuesForDisabledCamera(cam->id, ip_camera))
                values.values.push_back(std::move(v));
            to_close.push_back(cam->id);
        }
        camera::CameraModel model;
        // An entry without a model gets the fixed unknown one, without asking the model table.
        if (entry.device_model.empty()) {
            model.id = camera::UNKNOWN_CAMERA_MODEL_ID;
            model.name = db::UNKNOWN_STRING;
        } else {
            model = statics.GetCameraModel(entry.type_name, entry.device_model);
        }
        values.values.push_back({"model", V(model.id)});
        firmware.push_back({guid, model, entry.firmware});
        cameras.emplace_back(guid, std::move(values));
    }
    servers.SetCameraProductVersions(
        serverId_, versioning::ProductTypesDisplayNames().at(versioning::CAMERA_FIRMWARE),
        firmware);
    if (!to_close.empty())
        serverCache_.camera_events().BulkCloseAndAckAllEventsForCameras(to_close);
    update_camera_config(std::move(cameras));
    return listed;
}

// Writes the prepared camera values together with their metadata rows. Metadata that differs from
// the stored row is updated, equal metadata is left alone, and a camera without a row gets a new
// one whose id is then put into its own values.
void DatabaseEventFunctions::update_camera_config(UpdateCameras cameras) {
    auto& servers = serverCache_.servers();
    std::vector<std::int64_t> stored_ids;
    for (const auto& [guid, camera] : cameras)
        if (camera.metadata_id) stored_ids.push_back(*camera.metadata_id);
    // Loads the rows together up front, so the loop below doesn't have to fetch them camera by
    // camera.
    servers.load_camera_metadata(stored_ids);
    std::vector<std::size_t> planned;
    std::vector<MetadataValues> new_rows;
    std::map<std::int64_t, MetadataValues> changed;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        auto& camera = cameras[i].second;
        if (camera.metadata.empty()) continue;  // values without metadata: no row to keep
        if (camera.metadata_id) {
            auto stored = servers.get_camera_metadata(camera.metadata_id);
            // A row that could not be loaded counts as changed, so its metadata is written again.
            if (!stored || *stored != camera.metadata)
                changed[*camera.metadata_id] = camera.metadata;
        } else {
            // `planned` and `new_rows` grow together, so the k-th new row belongs to the camera at
            // planned[k]. The ids are paired with the cameras by that order further down.
            planned.push_back(i);
            new_rows.push_back(camera.metadata);
        }
    }
    // Changed rows of many cameras (a location renamed on all of them) go out in one statement.
    servers.bulk_update_camera_metadata(changed);
    serverCache_.runDbQuery()([&] {
        // The new metadata rows and the cameras pointing to them are one transaction. If the
        // camera update throws, commit() isn't reached, and no metadata rows should be left
        // without a camera.
        db::Atomic transaction(serverCache_.database());
        const std::vector<std::int64_t> ids = servers.bulk_create_camera_metadata(new_rows);
        std::map<std::int32_t, FieldValues> writes;
        for (const auto& [guid, camera] : cameras) writes[guid] = camera.values;
        for (std::size_t k = 0; k < planned.size() && k < ids.size(); ++k)
            writes[cameras[planned[k]].first].push_back({"metadata", V(ids[k])});
        servers.BulkUpdateCameras(serverId_, writes);
        transaction.commit();
    });
}

// Disables cameras that are no longer listed and drops them from the cache. All rows are collected
// first, so an unknown id throws before anything has been written or closed.
void DatabaseEventFunctions::BulkMarkCameraForRemoval(const std::vector<std::int32_t>& guids) {
    auto& servers = serverCache_.servers();
    std::map<std::int32_t, FieldValues> writes;
    std::vector<std::int64_t> camera_ids;
    for (auto guid : guids) {
        CameraPtr cam = servers.FindCamera(serverId_, guid);
        if (!cam)
            throw std::out_of_range(
                fmt::format("camera {} of server {} is not in the cache", guid, serverId_));
        // Has to come before the events are closed below, because the values record which events
        // are open at this moment.
        writes[guid] = GetUpdateValuesForDisabledCamera(cam->id, cam->IsIPCamera());
        camera_ids.push_back(cam->id);
    }
    if (writes.empty()) return;
    serverCache_.camera_events().BulkCloseAndAckAllEventsForCameras(camera_ids);
    servers.BulkUpdateCameras(serverId_, writes);
    for (auto guid : guids) {
        // Shaking is stopped for the camera before its cache entry goes, so no tracker goes on for
        // a camera that is no longer held.
        serverCache_.shake().stop_shaking_for_camera(serverId_, guid);
        servers.RemoveCameraFromCache(serverId_, guid);
    }
}

// Gives the values that disable a camera, without writing them. Call it while the camera's events
// are still open: the two flags remember an open video loss or disconnect. If a video loss is open
// now, its flag becomes true, and BulkUpdateCameraConfig opens a new one when the camera is
// enabled again. After a close both flags would be false and that would be lost.
FieldValues DatabaseEventFunctions::GetUpdateValuesForDisabledCamera(std::int64_t camera_id,
                                                                     bool is_ip_camera) {
    auto& events = serverCache_.camera_events();
    FieldValues values{{"removalDate", V(db::now())}};
    // Only an IP camera changes status here; the status of the others stays as it was.
    if (is_ip_camera) values.push_back({"status", V(kCameraLocating)});
    values.push_back({"createNewVideoLossEventWhenEnabled",
                      V(events.IsAnyOfCameraEventTypeOpen(camera_id, {camera::EVENT_VIDEO_LOSS}))});
    values.push_back(
        {"createNewDisconnectEventWhenEnabled",
         V(events.IsAnyOfCameraEventTypeOpen(camera_id, {camera::EVENT_IP_CAMERA_CONNECTION}))});
    return values;
}

namespace {
// The id is narrowed to 32 bits before it is widened for the column, so the stored value equals
// the key under which the Update methods look for the device.
FieldValues device_values(const ServerDeviceEntry& entry, std::int64_t server_id) {
    return {{"serverDeviceGuid", V(std::int64_t{static_cast<std::int32_t>(entry.id)})},
            {"name", V(entry.name)},
            {"server", V(server_id)}};
}
}  // namespace

// The entry's server id is this server's own; the row is keyed by this instance's server so
// that an entry can never write another recorder's devices.
void DatabaseEventFunctions::UpdateAudioConfig(const ServerDeviceEntry& entry) {
    // The texts are fitted before the cache sees them. A refused name is missing from the values,
    // and the rest of the device is stored all the same.
    auto values = device_values(entry, serverId_);
    fit_recorder_texts(audio::AudioInput::meta(), values,
                       "audio input " + std::to_string(entry.id));
    serverCache_.servers().UpdateAudio(serverId_, static_cast<std::int32_t>(entry.id), values);
}

void DatabaseEventFunctions::UpdateSerialConfig(const ServerDeviceEntry& entry) {
    auto values = device_values(entry, serverId_);
    fit_recorder_texts(serialport::SerialPort::meta(), values,
                       "serial port " + std::to_string(entry.id));
    serverCache_.servers().UpdateSerial(serverId_, static_cast<std::int32_t>(entry.id), values);
}

void DatabaseEventFunctions::UpdateSoftTriggerConfig(const ServerDeviceEntry& entry) {
    auto values = device_values(entry, serverId_);
    fit_recorder_texts(softtrigger::SoftTrigger::meta(), values,
                       "soft trigger " + std::to_string(entry.id));
    serverCache_.servers().UpdateSoftTrigger(serverId_, static_cast<std::int32_t>(entry.id),
                                             values);
}

// Returns the id of the row that now holds the metadata. Empty metadata gives no id, a missing id
// creates a row, and equal metadata returns the same id without a write. A stored row that can't
// be found goes the update way.
std::optional<std::int64_t> DatabaseEventFunctions::UpdateOrCreateCameraMetaData(
    std::optional<std::int64_t> metadata_id, const MetadataValues& metadata) {
    if (metadata.empty()) return std::nullopt;
    auto& servers = serverCache_.servers();
    if (!metadata_id) return servers.create_camera_metadata(metadata);
    auto stored = servers.get_camera_metadata(metadata_id);
    if (stored && *stored == metadata) return metadata_id;
    return servers.update_camera_metadata(*metadata_id, metadata);
}

// The order matters: write_server_log reads the request identifier for its notice, so it may be
// replaced only afterwards. A refused folder or an empty log still reaches this step, whereas a
// failed write throws and leaves the identifier as it was.
void DatabaseEventFunctions::set_server_log(const std::vector<std::string>& pieces) {
    write_server_log(pieces);
    configs().update_request_identifier(serverId_, "");
}

// Writes the pieces one after another into a single file at the requested place, then tells the
// diagnostics service. Without pieces there is neither a file nor a notice, and a refused path is
// logged and ends the call without a notice.
void DatabaseEventFunctions::write_server_log(const std::vector<std::string>& pieces) {
    auto& configs = serverCache_.server_config();
    auto folder = configs.get_server_log_path(serverId_);
    auto stored_name = configs.get_server_log_filename(serverId_);
    auto request_identifier = configs.get_request_identifier(serverId_);
    if (pieces.empty()) return;
    auto refuse = [&](const std::string& why) {
        utils::warning(logger_, "Server log not written for server {server_id}: {reason}",
                       fmt::arg("server_id", serverId_), fmt::arg("reason", why),
                       fmt::arg("folder", folder.value_or("")));
    };
    // Just the last component of the stored name is used, so "x/log" becomes "log.txt". A name
    // that is missing, "." or ".." is passed on as empty, and open_diagnostics_file refuses that
    // with its own reason.
    const fs::path leaf = fs::path(stored_name.value_or("")).filename();
    const bool named = !leaf.empty() && leaf != "." && leaf != "..";
    std::string why;
    Fd file_fd(
        open_diagnostics_file(folder.value_or(""), named ? leaf.string() + ".txt" : "", why));
    if (file_fd.fd < 0) return refuse(why);
    for (const auto& piece : pieces) {
        // A piece with exactly this text stands for no content and isn't written to the file.
        if (piece == "empty") continue;
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            // write() may take fewer bytes than offered. For 10 bytes of which 4 are taken, the
            // pointer moves by 4 and the loop goes on with the remaining 6. An interrupted call is
            // repeated with nothing moved; other errors throw, and file_fd closes the file on the
            // way out.
            ssize_t n = ::write(file_fd.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("writing the server log failed: ") +
                                         std::strerror(errno));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Sent once all pieces are written, so whoever acts on the notice doesn't find a half-written
    // log. A missing identifier is sent as null, not left out.
    send(DIAGNOSTICS_SERVICE_DOMAIN(),
         {{"type", "server_log_response_queue"},
          {"server_id", serverId_},
          {"request_identifier",
           request_identifier ? nlohmann::json(*request_identifier) : nlohmann::json(nullptr)}});
}

// An empty stored identifier counts as no request, so callers have a single case to test.
std::optional<std::string> DatabaseEventFunctions::get_request_identifier() {
    auto identifier = configs().get_request_identifier(serverId_);
    if (identifier && identifier->empty()) return std::nullopt;
    return identifier;
}

std::optional<std::string> DatabaseEventFunctions::check_auto_log_request() {
    auto request = configs().get_server_auto_audit_log(serverId_);
    if (request && request->empty()) return std::nullopt;
    return request;
}

void DatabaseEventFunctions::remove_auto_log_request() {
    configs().remove_server_auto_audit_log(serverId_);
}

namespace {

// The process's audit-log saver, under its lock.
struct InstalledAuditLogSaver {
    std::mutex mutex;
    AuditLogSaver saver;
};

InstalledAuditLogSaver& installed_audit_log_saver() {
    // Created at the first call, which the language makes thread-safe, so it doesn't depend on the
    // order in which globals are set up.
    static InstalledAuditLogSaver installed;
    return installed;
}

}  // namespace

// Replaces the saver for the whole process; an empty one turns saving off, and later lines are
// dropped with a warning. A call that has already copied the old saver still finishes with it, so
// whatever that saver uses must not be destroyed at once.
void set_audit_log_saver(AuditLogSaver saver) {
    auto& installed = installed_audit_log_saver();
    std::lock_guard lock(installed.mutex);
    installed.saver = std::move(saver);
}

void DatabaseEventFunctions::save_vms_audit_log(const std::vector<std::string>& lines) {
    // The saver is copied under the lock and called without it. A slow saver then doesn't hold up
    // other recorders, and one that calls set_audit_log_saver itself doesn't deadlock.
    AuditLogSaver saver;
    {
        auto& installed = installed_audit_log_saver();
        std::lock_guard lock(installed.mutex);
        saver = installed.saver;
    }
    if (!saver) {
        utils::warning(logger_, "Audit log lines of server {server_id} dropped: no audit log",
                       fmt::arg("server_id", serverId_));
        return;
    }
    saver(lines, serverId_);
}

// The common way to the scheduled-action queue. The kind of value depends on the update type:
// configuration change and maintenance send true, version update and enhanced auth a status
// number.
void DatabaseEventFunctions::queue_status(std::int64_t update_type_id, nlohmann::json value) {
    server_scheduled_action_status_queue_.put({serverId_, update_type_id, std::move(value)});
}

void DatabaseEventFunctions::process_enhanced_auth_action(std::int64_t status) {
    queue_status(kServerEnhancedAuth, status);
    utils::debug(logger_, "Server {serverid} enhanced auth action queued with status {status}",
                 fmt::arg("serverid", serverId_), fmt::arg("status", status));
}

void DatabaseEventFunctions::process_update_status_for_scheduled_action(
    std::int64_t update_status_id) {
    queue_status(kServerVersionUpdate, update_status_id);
    utils::debug(logger_, "Server {serverid} version update queued with status {status}",
                 fmt::arg("serverid", serverId_), fmt::arg("status", update_status_id));
}

void DatabaseEventFunctions::process_maintenance_for_scheduled_action() {
    queue_status(kServerMaintenanceMode, true);
    utils::debug(logger_, "Server {serverid} server maintenance queued",
                 fmt::arg("serverid", serverId_));
}

// Looks up the site's address and sends the request there. The lease and the session function
// exist only inside the query, so they are given back before the client runs, and waiting for a
// reply holds no database session.
void DatabaseEventFunctions::send(const std::string& site_name, const nlohmann::json& request) {
    std::optional<std::string> address;
    serverCache_.runDbQuery()([&] {
        db::Database::Lease lease(serverCache_.database());
        // Refers to the lease on this stack frame, so it must not be kept beyond the
        // get_site_address call.
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        address = messaging::get_site_address(site_name, sessions);
    });
    // No listener, or no reply, is not a failure here; the client logs what it met.
    messaging::IPCMessagingClient(address, request, options_.secret(), logger_)
        .run(options_.wait_ms);
}

}  // namespace kestrane::importerlibs
