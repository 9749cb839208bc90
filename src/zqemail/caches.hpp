// The in-memory state with which the e-mail service decides what to send and when: keyed
// snapshots of the tables it reads, the recent e-mail times per user that decide throttling, the
// count trees that batch e-mails are rendered from, the per-user batch trees that sum queued
// batch rows per interval, the throttle batches that collect the instance e-mails of throttled
// users, and the CacheManager that owns and refreshes them in their order.
//
// Thread safety: every cache guards its state with its own re-entrant lock, so a thread that
// refreshes and a thread that sends may share them. Look-ups hand out shared, immutable values
// (or copies), never references into a map that a refresh may swap. Trees handed out by
// GetAndClearBatchesReadyToSend are no longer reachable from the caches and are read without a
// lock. Database work always goes through the runner given at construction, on the database
// given with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/mailer/templates.hpp"
#include "framework/templates/engine.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

// Runs a database operation with the retry policy of RunDatabaseQuery and raises when it gives
// up (the options' liveness calls take the same runner).
using RunDbQuery = std::function<void(const std::function<void()>&)>;
// The current time; tests move it by hand.
using Clock = std::function<db::DateTime()>;

// The delay after which a batch counts as complete: rows whose bucket ends with the batch have
// then been written by their importer.
inline constexpr std::chrono::seconds delayForCompletedBatches{30};

class CacheException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class CacheInitializationException : public CacheException {
  public:
    CacheInitializationException() : CacheException("Cache has already been initialized") {}
};

// What every cache shares: the initialised flag, the re-entrant lock and the runner.
class CacheBase {
  public:
    CacheBase(RunDbQuery runDbQuery, db::Database& d, Clock clock);
    virtual ~CacheBase() = default;
    CacheBase(const CacheBase&) = delete;
    CacheBase& operator=(const CacheBase&) = delete;

    // Marks the cache initialised. Throws CacheInitializationException on a second call.
    virtual void InitializeCache();
    // Initialises the cache on its first call, then refreshes it. A refresh whose database work
    // fails raises the runner's error and leaves the previous contents.
    virtual void UpdateCache() = 0;
    bool initialized() const;

  protected:
    db::DateTime now() const { return clock_(); }
    // Runs `op` through the runner.
    void run(const std::function<void()>& op) const { runDbQuery(op); }

    mutable std::recursive_mutex mutex;
    RunDbQuery runDbQuery;
    db::Database& database;

  private:
    Clock clock_;
    bool initialized_ = false;
};

// A map from key to value built from one query and replaced whole at each refresh. With
// `makeValueLists` (Mapped a vector of Row) every key holds the list of its rows.
template <class Row, class Mapped = Row, class Key = std::int64_t>
class CacheById : public CacheBase {
  public:
    using Value = std::shared_ptr<const Mapped>;
    using Map = std::map<Key, Value>;
    static constexpr bool makeValueLists = !std::is_same_v<Row, Mapped>;

    using CacheBase::CacheBase;

    // Runs the query and builds the new map inside one call of the runner, then swaps it in.
    void UpdateCache() override {
        if (!initialized()) InitializeCache();
        Map fresh;
        run([&] { fresh = BuildMap(); });
        std::lock_guard lock(mutex);
        map_.swap(fresh);
    }
    // The value of `key`. Throws std::out_of_range when it is missing.
    Value operator[](const Key& key) const {
        std::lock_guard lock(mutex);
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("no cached value for this key");
        return it->second;
    }
    // The value of `key`, or `fallback` (null by default) when it is missing.
    Value get(const Key& key, Value fallback = nullptr) const {
        std::lock_guard lock(mutex);
        auto it = map_.find(key);
        return it == map_.end() ? fallback : it->second;
    }
    // Every (key, value) pair, in key order, taken under the lock.
    std::vector<std::pair<Key, Value>> GetAllItems() const {
        std::lock_guard lock(mutex);
        return {map_.begin(), map_.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return map_.size();
    }

  protected:
    // The rows of one refresh (one statement unless a cache says otherwise).
    virtual std::vector<Row> get_queryset() const = 0;
    virtual Key GetKeyForValue(const Row& row) const { return row.id; }
    virtual Map BuildMap() const {
        Map m;
        if constexpr (makeValueLists) {
            std::map<Key, Mapped> lists;
            for (auto& row : get_queryset()) lists[GetKeyForValue(row)].push_back(row);
            for (auto& [k, list] : lists)
                m.emplace(k, std::make_shared<const Mapped>(std::move(list)));
        } else {
            for (auto& row : get_queryset()) {
                Key k = GetKeyForValue(row);
                m.insert_or_assign(k, std::make_shared<const Mapped>(std::move(row)));
            }
        }
        return m;
    }

  private:
    Map map_;
};

// A recorder or camera as the e-mails name it: what a batch tree and an instance e-mail show,
// read without the rest of the row (a fleet has 160 000 cameras).
struct NamedRecord {
    std::int64_t id = 0;
    std::string name;
    std::string slug;
    std::optional<std::int64_t> server_id;  // a camera's recorder
    bool removed = false;
};

class EmailServerCache : public CacheById<EmailServer> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<EmailServer> get_queryset() const override;
};

// Every user row, soft-deleted ones included.
class EnterpriseUserCache : public CacheById<organization::EnterpriseUser> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<organization::EnterpriseUser> get_queryset() const override;
};

// Every group, keyed by its nested-set left value.
class EnterpriseGroupTreeCache : public CacheById<organization::EnterpriseGroup> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<organization::EnterpriseGroup> get_queryset() const override;
    std::int64_t GetKeyForValue(const organization::EnterpriseGroup& g) const override {
        return g.lft;
    }
};

class EmailTemplateCache : public CacheById<framework::mailer::EmailTemplate> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<framework::mailer::EmailTemplate> get_queryset() const override;
};

// Every recorder, soft-deleted ones included.
class ServerCache : public CacheById<NamedRecord> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<NamedRecord> get_queryset() const override;
};

// Every camera, soft-deleted ones included.
class CameraCache : public CacheById<NamedRecord> {
  public:
    using CacheById::CacheById;

  protected:
    std::vector<NamedRecord> get_queryset() const override;
};

// A SendEmail action of a live rule, as one of its target users sees it.
struct EmailRuleAction {
    std::int64_t id = 0;
    std::int64_t rule_id = 0;
    bool batch = false;
};

// The SendEmail actions of rules that are not soft-deleted, by target user. A refresh costs two
// statements: the actions and their target-user links.
class EmailRuleActionsForUserCache
    : public CacheById<EmailRuleAction, std::vector<EmailRuleAction>> {
  public:
    using CacheById::CacheById;

    // True when at least one of the user's SendEmail actions is "in batch".
    bool UserHasBatchRule(std::int64_t user_id) const;

  protected:
    std::vector<EmailRuleAction> get_queryset() const override { return {}; }
    Map BuildMap() const override;
};

// The recent e-mail times of every user, which decide throttling.
class RecentUserEmailCache : public CacheBase {
  public:
    RecentUserEmailCache(RunDbQuery runDbQuery, db::Database& d, Clock clock,
                         const EnterpriseUserCache& enterpriseUserCache);

    // Bounds the queue of every user of the user cache to the user's emailThrottleMailCount
    // (when above 0), keeping the newest times; makes a queue for every user met.
    void UpdateCache() override;
    // Records `time` for the user and answers whether the e-mail is throttled: the queue is
    // bounded, full, and its oldest time later than `time` minus the user's throttle window.
    bool ShouldUserBeThrottledWithNewEmail(const organization::EnterpriseUser& user,
                                           db::DateTime time);
    // The user's recorded times, oldest first (a copy).
    std::vector<db::DateTime> times(std::int64_t user_id) const;

  private:
    struct Queue {
        std::deque<db::DateTime> times;
        std::optional<std::size_t> bound;  // none: unbounded
    };
    const EnterpriseUserCache& users_;
    std::map<std::int64_t, Queue> queues_;
};

// The key of a tree level: event type, server or camera id; none for a row without a camera.
using BatchKey = std::optional<std::int64_t>;

// Builds page addresses from a route name and a slug ("serverdetail", "abc" -> a full link).
// Empty: no links.
using LinkMaker = std::function<std::string(const std::string& route, const std::string& slug)>;

// A node of a count tree: its children by key, the opening and closing occurrences counted
// below it, and, once frozen, a name and a link. Not thread-safe on its own.
class BatchCountNode {
  public:
    BatchCountNode() = default;
    BatchCountNode(const BatchCountNode&) = delete;
    BatchCountNode& operator=(const BatchCountNode&) = delete;
    virtual ~BatchCountNode() = default;

    std::int64_t openCount = 0;
    std::int64_t closedCount = 0;
    std::optional<std::string> name;
    std::optional<std::string> link;

    std::int64_t totalCount() const { return openCount + closedCount; }
    bool frozen() const { return frozen_; }
    // The child at `key`: made empty when missing and the node is not frozen. Throws
    // std::out_of_range for a missing key of a frozen node, so rendering cannot grow a tree.
    BatchCountNode& operator[](const BatchKey& key);
    const BatchCountNode& at(const BatchKey& key) const;
    bool contains(const BatchKey& key) const { return children_.count(key) != 0; }
    const std::map<BatchKey, std::unique_ptr<BatchCountNode>>& children() const {
        return children_;
    }
    // The node and its subtree as template variables: {name, link, totalCount, openCount,
    // closedCount, children: [...]} with the children in key order.
    templates::Value to_value() const;

  protected:
    void freeze_all();

  private:
    std::map<BatchKey, std::unique_ptr<BatchCountNode>> children_;
    bool frozen_ = false;
};

// The count tree of one batch e-mail: the root of event type -> server -> camera counts over
// [batchStartTime, batchEndTime], with the ids of the queue rows counted into it.
class BatchCountTree : public BatchCountNode {
  public:
    BatchCountTree(db::DateTime batchStartTime, db::DateTime batchEndTime,
                   std::int64_t emailServer_id = DEFAULT_EMAIL_SERVER_ID);

    db::DateTime batchStartTime;
    db::DateTime batchEndTime;
    const std::chrono::microseconds batchDuration;
    std::int64_t emailServer_id;

    // start <= t <= end.
    bool ContainsTime(db::DateTime t) const;
    // Counts a row into the root and the three nodes of its path (event type, server, camera),
    // made on first use: an opening row's count goes to openCount, any other row's to
    // closedCount. The row's id is kept. Throws std::logic_error on a frozen tree.
    void AddBatch(const EventBatchEmail& row);
    void AddBatch(const EventEmail& row);
    // Marks the tree frozen and names its nodes: event types by the event type tables, servers
    // and cameras found in the caches by their names, with the links `links` makes of their
    // pages. Nodes whose ids are not found keep no name and no link.
    void Freeze(const ServerCache& servers, const CameraCache& cameras,
                const LinkMaker& links = {});
    // The ids of the queue rows counted, in the order counted.
    const std::vector<std::int64_t>& rowIds() const { return rowIds_; }
    // to_value of the root with its two times (as UTC text).
    templates::Value to_value() const;

  private:
    void count(std::int32_t eventType, std::optional<std::int64_t> server,
               std::optional<std::int64_t> camera, bool open, std::int64_t n, std::int64_t id);
    std::vector<std::int64_t> rowIds_;
};

using UserBatch = std::pair<std::int64_t, std::shared_ptr<BatchCountTree>>;

// The user's batch interval; the fallback for one that is not positive.
std::chrono::minutes batch_interval(const organization::EnterpriseUser& user);

// Sums the queued batch rows per user and batch interval.
class BatchEmailCache : public CacheBase {
  public:
    BatchEmailCache(RunDbQuery runDbQuery, db::Database& d, Clock clock,
                    const EnterpriseUserCache& enterpriseUserCache,
                    const EmailRuleActionsForUserCache& emailRuleActionsForUserCache,
                    const ServerCache& serverCache, const CameraCache& cameraCache,
                    LinkMaker links = {});

    // Reads the rows of completed buckets into one tree per user and interval: the tree that
    // holds the current time minus 30 s becomes the user's current tree, the others wait in
    // catchup. Throws CacheException "Found two current batches: <start> and <start>" when a
    // user has two current trees (nothing is kept then).
    void InitializeCache() override;
    // Makes the empty current trees of users who want batches without activity and adds the
    // rows whose buckets ended since the previous read to their users' current trees.
    void UpdateCache() override;
    // Removes and returns, frozen, the current trees whose end lies more than 30 s back; on the
    // first call after the start with the catch-up trees, sorted by start.
    std::vector<UserBatch> GetAndClearBatchesReadyToSend();
    // Deletes, through the runner, exactly the queue rows counted into the tree.
    void CleanOldBatchData(std::int64_t user_id, const BatchCountTree& tree);

    db::DateTime lastUpdateTime() const;
    // The user's current tree start, if any.
    std::optional<db::DateTime> currentStart(std::int64_t user_id) const;

  private:
    std::shared_ptr<BatchCountTree> new_tree(const organization::EnterpriseUser& user,
                                             db::DateTime start) const;
    // Counts the row into the tree, first widening the tree's period to the user's intervals
    // that the row's window reaches into.
    void count_into(BatchCountTree& tree, const EventBatchEmail& row,
                    const organization::EnterpriseUser& user) const;
    const EnterpriseUserCache& users_;
    const EmailRuleActionsForUserCache& actions_;
    const ServerCache& servers_;
    const CameraCache& cameras_;
    LinkMaker links_;
    std::map<std::int64_t, std::shared_ptr<BatchCountTree>> cache_;
    std::vector<UserBatch> catchup_;
    db::DateTime lastUpdateTime_{};
};

// Collects the instance e-mails of throttled users into one tree per throttle interval.
class ThrottledEmailBatchCache : public CacheBase {
  public:
    ThrottledEmailBatchCache(RunDbQuery runDbQuery, db::Database& d, Clock clock,
                             const EnterpriseUserCache& enterpriseUserCache,
                             const ServerCache& serverCache, const CameraCache& cameraCache,
                             LinkMaker links = {});

    // Throttle trees live in memory only: a refresh reads nothing.
    void UpdateCache() override;
    // Counts the row into its user's throttle tree (a tree of a passed interval is closed
    // first) and answers true; false, changing nothing, when the user is not in the user cache.
    bool AddInstanceEmail(const EventEmail& row);
    // Ends the user's tree at the current time and queues it for sending; nothing without one.
    void CloseBatchForUser(std::int64_t user_id);
    // Removes and returns, frozen, the trees whose end lies more than 30 s back and all closed
    // ones.
    std::vector<UserBatch> GetAndClearBatchesReadyToSend();
    // Deletes, through the runner, exactly the instance rows counted into the tree.
    void CleanOldBatchData(std::int64_t user_id, const BatchCountTree& tree);
    bool hasTree(std::int64_t user_id) const;

  private:
    const EnterpriseUserCache& users_;
    const ServerCache& servers_;
    const CameraCache& cameras_;
    LinkMaker links_;
    std::map<std::int64_t, std::shared_ptr<BatchCountTree>> cache_;
    std::vector<UserBatch> closedBatches_;
};

// Owns one of each cache, all on the same runner, and refreshes them in their order.
class CacheManager {
  public:
    CacheManager(RunDbQuery runDbQuery, db::Database& d, Clock clock = db::now,
                 LinkMaker links = {});

    // The snapshots (e-mail servers, users, group tree, templates, rule e-mail actions,
    // servers, cameras), then the throttle batches, the recent e-mail queues and the batches.
    // The first failure is raised; the caches not yet refreshed keep their contents.
    void UpdateCache();

    EmailServerCache emailServerCache;
    EnterpriseUserCache enterpriseUserCache;
    EnterpriseGroupTreeCache enterpriseGroupTreeCache;
    EmailTemplateCache emailTemplateCache;
    EmailRuleActionsForUserCache emailRuleActionsForUserCache;
    ServerCache serverCache;
    CameraCache cameraCache;
    RecentUserEmailCache recentUserEmailCache;
    ThrottledEmailBatchCache throttledEmailBatchCache;
    BatchEmailCache batchEmailCache;
};

}  // namespace kestrane::zqemail
