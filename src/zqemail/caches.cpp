/*
 * Keeps the in-memory state behind the rule e-mails: snapshots of tables, the recent e-mail times
 * of each user, and count trees that gather events into one batch e-mail. Rows are counted into a
 * user's open tree; when its period has passed, the tree leaves the cache, gets names and links,
 * is frozen and goes to the caller with its user id. The ids of the counted rows travel with the
 * tree, so that CleanOldBatchData can delete just those rows. The e-mail caches guard their state
 * with the mutex of CacheBase and are initialized by their first update.
 */
#include "zqemail/caches.hpp"

#include <algorithm>
#include <set>

#include "camera/models.hpp"
#include "framework/db/helpers.hpp"
#include "server/models.hpp"
#include "zqemail/intervals.hpp"

namespace kestrane::zqemail {

using db::Value;
namespace org = kestrane::organization;

// ---- CacheBase ----

CacheBase::CacheBase(RunDbQuery runDbQuery, db::Database& d, Clock clock)
    : runDbQuery(std::move(runDbQuery)), database(d), clock_(clock ? std::move(clock) : db::now) {}

// Succeeds once per cache; a second call throws. The UpdateCache methods therefore test
// initialized() before they call it.
void CacheBase::InitializeCache() {
    std::lock_guard lock(mutex);
    if (initialized_) throw CacheInitializationException();
    initialized_ = true;
}

bool CacheBase::initialized() const {
    std::lock_guard lock(mutex);
    return initialized_;
}

// ---- keyed snapshots ----

std::vector<EmailServer> EmailServerCache::get_queryset() const {
    return db::objects<EmailServer>(database).all();
}

std::vector<org::EnterpriseUser> EnterpriseUserCache::get_queryset() const {
    return db::objects<org::EnterpriseUser>(database).all();
}

std::vector<org::EnterpriseGroup> EnterpriseGroupTreeCache::get_queryset() const {
    return db::objects<org::EnterpriseGroup>(database).all();
}

std::vector<framework::mailer::EmailTemplate> EmailTemplateCache::get_queryset() const {
    return db::objects<framework::mailer::EmailTemplate>(database).all();
}

namespace {

std::optional<std::int64_t> opt_int(const db::Value& v) {
    if (db::is_null(v)) return std::nullopt;
    return db::value_to_int(v);
}

}  // namespace

std::vector<NamedRecord> ServerCache::get_queryset() const {
    std::vector<NamedRecord> out;
    for (auto& row :
         db::objects<server::Server>(database).values({"id", "name", "slug", "removalDate"})) {
        NamedRecord r;
        r.id = db::value_to_int(row[0].second);
        r.name = db::value_to_string(row[1].second);
        r.slug = db::value_to_string(row[2].second);
        // Rows with a removal date are kept and only marked, so a batch that counts events of a
        // removed server can still find its name.
        r.removed = !db::is_null(row[3].second);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<NamedRecord> CameraCache::get_queryset() const {
    std::vector<NamedRecord> out;
    for (auto& row : db::objects<camera::Camera>(database).values(
             {"id", "name", "slug", "server", "removalDate"})) {
        NamedRecord r;
        r.id = db::value_to_int(row[0].second);
        r.name = db::value_to_string(row[1].second);
        r.slug = db::value_to_string(row[2].second);
        r.server_id = opt_int(row[3].second);
        r.removed = !db::is_null(row[4].second);
        out.push_back(std::move(r));
    }
    return out;
}

// Builds the whole map anew from one joined query. Only e-mail actions of rules without a removal
// date count, and a user without such an action gets no entry at all.
EmailRuleActionsForUserCache::Map EmailRuleActionsForUserCache::BuildMap() const {
    // The target-user links with their actions joined: the actions of a user in one statement.
    std::map<std::int64_t, std::vector<EmailRuleAction>> lists;
    auto rows = db::objects<rules::ActionUserSlug>(database)
                    .filter("action__actionType", db::Value(rules::SEND_EMAIL_ACTION_TYPE_ID))
                    .filter("action__rule__removalDate__isnull", true)
                    .order_by({"action", "id"})
                    .values({"user_slug", "action", "action__rule", "action__batch"});
    for (auto& row : rows) {
        EmailRuleAction a;
        a.id = db::value_to_int(row[1].second);
        a.rule_id = db::value_to_int(row[2].second);
        a.batch = db::value_to_bool(row[3].second);
        // The rows come ordered by action and link id, so each user's list keeps that order.
        lists[db::value_to_int(row[0].second)].push_back(a);
    }
    Map m;
    for (auto& [user, list] : lists)
        m.emplace(user, std::make_shared<const std::vector<EmailRuleAction>>(std::move(list)));
    return m;
}

bool EmailRuleActionsForUserCache::UserHasBatchRule(std::int64_t user_id) const {
    auto actions = get(user_id);
    // No entry means the user has no e-mail action, which answers false like a list without a
    // batch action.
    if (!actions) return false;
    return std::any_of(actions->begin(), actions->end(),
                       [](const EmailRuleAction& a) { return a.batch; });
}

// ---- recent e-mail times ----

RecentUserEmailCache::RecentUserEmailCache(RunDbQuery runDbQuery, db::Database& d, Clock clock,
                                           const EnterpriseUserCache& enterpriseUserCache)
    : CacheBase(std::move(runDbQuery), d, std::move(clock)), users_(enterpriseUserCache) {}

// Carries each user's throttle count over as the bound of that user's queue. The bound is what
// ShouldUserBeThrottledWithNewEmail works with, so a changed setting takes effect only after this
// has run.
void RecentUserEmailCache::UpdateCache() {
    if (!initialized()) InitializeCache();
    auto users = users_.GetAllItems();
    std::lock_guard lock(mutex);
    for (auto& [id, user] : users) {
        Queue& q = queues_[id];
        // A bound is never set to 0: the throttle check would then pop from an empty queue. A user
        // who never had a positive count has no bound and is not throttled.
        if (user->emailThrottleMailCount <= 0) continue;
        const auto bound = static_cast<std::size_t>(user->emailThrottleMailCount);
        if (q.bound == bound) continue;
        while (q.times.size() > bound) q.times.pop_front();
        q.bound = bound;
    }
}

// Records the new time and tells whether the last `bound` e-mails, this one included, all fall
// within the user's throttle time. With a bound of 3 and 10 minutes, e-mails at 10:00 and 10:02
// pass and one at 10:05 is throttled, as 10:00 is later than 09:55. One at 10:12 drops 10:00 and
// passes, as 10:02 is not later than 10:02.
bool RecentUserEmailCache::ShouldUserBeThrottledWithNewEmail(const org::EnterpriseUser& user,
                                                             db::DateTime time) {
    std::lock_guard lock(mutex);
    Queue& q = queues_[user.id];
    // Makes room before the push, so a bounded queue never exceeds its bound and its front is the
    // oldest time that matters.
    if (q.bound && q.times.size() >= *q.bound) q.times.pop_front();
    // The time is recorded even when the answer is true, so throttled e-mails count towards the
    // following checks.
    q.times.push_back(time);
    return q.bound && q.times.size() == *q.bound &&
           q.times.front() > time - user.emailThrottleTimeDelta();
}

std::vector<db::DateTime> RecentUserEmailCache::times(std::int64_t user_id) const {
    std::lock_guard lock(mutex);
    auto it = queues_.find(user_id);
    if (it == queues_.end()) return {};
    return {it->second.times.begin(), it->second.times.end()};
}

// ---- count trees ----

BatchCountNode& BatchCountNode::operator[](const BatchKey& key) {
    // Finds the child of the key or creates it with zero counts. On a frozen node an existing
    // child is still returned, but a missing one throws instead of changing the tree; use at() for
    // a lookup that never creates.
    auto it = children_.find(key);
    if (it != children_.end()) return *it->second;
    if (frozen_) throw std::out_of_range("a frozen count tree has no node at this key");
    auto& slot = children_[key];
    slot = std::make_unique<BatchCountNode>();
    return *slot;
}

const BatchCountNode& BatchCountNode::at(const BatchKey& key) const {
    auto it = children_.find(key);
    if (it == children_.end()) throw std::out_of_range("the count tree has no node at this key");
    return *it->second;
}

void BatchCountNode::freeze_all() {
    frozen_ = true;
    for (auto& [k, child] : children_) child->freeze_all();
}

// The children become a plain array without their keys, so a template can tell them apart only by
// the name and link that Freeze filled in. Missing names and links are written as null.
templates::Value BatchCountNode::to_value() const {
    templates::Value children = templates::Value::array();
    for (auto& [k, child] : children_) children.push_back(child->to_value());
    return {{"name", name ? templates::Value(*name) : templates::Value(nullptr)},
            {"link", link ? templates::Value(*link) : templates::Value(nullptr)},
            {"totalCount", totalCount()},
            {"openCount", openCount},
            {"closedCount", closedCount},
            {"children", std::move(children)}};
}

BatchCountTree::BatchCountTree(db::DateTime start, db::DateTime end, std::int64_t server)
    : batchStartTime(start),
      batchEndTime(end),
      batchDuration(end - start),
      emailServer_id(server) {}

// Both ends belong to the period, which matches the strict comparison used when batches are
// collected: a tree ending exactly at the cutoff still contains it and is not yet taken.
bool BatchCountTree::ContainsTime(db::DateTime t) const {
    return batchStartTime <= t && t <= batchEndTime;
}

// Adds n to one node on each level, so every node holds the sum of what lies below it. An open row
// with count 3 and no camera adds 3 to openCount of the tree, its event type, its server and the
// server's child under the empty key.
void BatchCountTree::count(std::int32_t eventType, std::optional<std::int64_t> server,
                           std::optional<std::int64_t> camera, bool open, std::int64_t n,
                           std::int64_t id) {
    // Checked before the lookups below, so a refused row changes no count and leaves no id behind.
    if (frozen()) throw std::logic_error("a frozen count tree takes no more rows");
    BatchCountNode& type = (*this)[eventType];
    BatchCountNode& srv = type[server];
    BatchCountNode& cam = srv[camera];
    for (BatchCountNode* node : {static_cast<BatchCountNode*>(this), &type, &srv, &cam})
        (open ? node->openCount : node->closedCount) += n;
    // This list decides which rows CleanOldBatchData deletes, so an id belongs here only once its
    // row has been counted.
    rowIds_.push_back(id);
}

void BatchCountTree::AddBatch(const EventBatchEmail& row) {
    count(row.eventType_id, row.server_id, row.camera_id, row.loggedForOpen, row.count, row.id);
}

void BatchCountTree::AddBatch(const EventEmail& row) {
    count(row.eventType_id, row.server_id, row.camera_id, row.loggedForOpen, row.count, row.id);
}

// Fills in names and links from the snapshots and then locks the tree against further rows. Nodes
// under an empty key, and those whose server or camera is not in its cache, stay without name and
// link. Without a link maker only names are set.
void BatchCountTree::Freeze(const ServerCache& servers, const CameraCache& cameras,
                            const LinkMaker& links) {
    for (auto& [type_key, type] : children()) {
        if (type_key) {
            try {
                type->name = event_type_name(*type_key);
            } catch (const std::out_of_range&) {
                // An id no table knows keeps no name; the template shows its own fallback.
            }
        }
        for (auto& [server_key, srv] : type->children()) {
            if (server_key) {
                if (auto s = servers.get(*server_key)) {
                    srv->name = s->name;
                    if (links) srv->link = links("serverdetail", s->slug);
                }
            }
            for (auto& [camera_key, cam] : srv->children()) {
                if (!camera_key) continue;
                if (auto c = cameras.get(*camera_key)) {
                    cam->name = c->name;
                    if (links) cam->link = links("cameradetail", c->slug);
                }
            }
        }
    }
    // Comes last and reaches every node, since a frozen parent alone would not stop its children
    // from growing.
    freeze_all();
}

templates::Value BatchCountTree::to_value() const {
    templates::Value v = BatchCountNode::to_value();
    v["batchStartTime"] = db::format_datetime(batchStartTime);
    v["batchEndTime"] = db::format_datetime(batchEndTime);
    return v;
}

// A frequency of 0 or less uses the fallback; taken as it is, it would give a tree a period that
// ends at or before its start.
std::chrono::minutes batch_interval(const org::EnterpriseUser& user) {
    return user.batchEmailFrequencyInMinutes > 0
               ? std::chrono::minutes(user.batchEmailFrequencyInMinutes)
               : FALLBACK_BATCH_INTERVAL;
}

namespace {

// Deletes the rows of `Model` with these ids, a bounded number per statement, in one
// transaction so that a failed run deletes nothing and is run whole again.
template <class Model>
void delete_rows(db::Database& d, std::int64_t user_id, const std::vector<std::int64_t>& ids) {
    // 1,200 ids are deleted in three statements, of 500, 500 and 200 ids.
    constexpr std::size_t chunk = 500;
    // A tree opened for a user without activity may have counted no row; it then needs no
    // transaction.
    if (ids.empty()) return;
    db::atomic(
        [&] {
            for (std::size_t i = 0; i < ids.size(); i += chunk) {
                std::vector<db::Value> part;
                for (std::size_t j = i; j < std::min(ids.size(), i + chunk); ++j)
                    part.emplace_back(ids[j]);
                db::objects<Model>(d)
                    .filter("toUser", db::Value(user_id))
                    .filter(db::Q("id__in", std::move(part)))
                    .remove(true);
            }
        },
        d);
}

}  // namespace

// ---- batches ----

BatchEmailCache::BatchEmailCache(RunDbQuery runDbQuery, db::Database& d, Clock clock,
                                 const EnterpriseUserCache& enterpriseUserCache,
                                 const EmailRuleActionsForUserCache& emailRuleActionsForUserCache,
                                 const ServerCache& serverCache, const CameraCache& cameraCache,
                                 LinkMaker links)
    : CacheBase(std::move(runDbQuery), d, std::move(clock)),
      users_(enterpriseUserCache),
      actions_(emailRuleActionsForUserCache),
      servers_(serverCache),
      cameras_(cameraCache),
      links_(std::move(links)) {}

std::shared_ptr<BatchCountTree> BatchEmailCache::new_tree(const org::EnterpriseUser& user,
                                                          db::DateTime start) const {
    return std::make_shared<BatchCountTree>(start, start + batch_interval(user),
                                            user.emailServer_id());
}

void BatchEmailCache::count_into(BatchCountTree& tree, const EventBatchEmail& row,
                                 const org::EnterpriseUser& user) const {
    // The tree's period grows to the user's intervals the row's window reaches into, so that
    // the e-mail never names a period that misses events it counts.
    const db::DateTime start = row.GetUserBatchStartTime(&user, &database);
    const db::DateTime end = row.GetUserBatchEndTime(&user, &database);
    if (start < tree.batchStartTime) tree.batchStartTime = start;
    if (end > tree.batchEndTime) tree.batchEndTime = end;
    tree.AddBatch(row);
}

// Rebuilds the batches from the rows still in the table, including those left from an earlier run.
// Rows are grouped by user and interval start; the group that contains the cutoff becomes the
// user's open tree, and the others go to catchup_ to be handed out at the next collection.
void BatchEmailCache::InitializeCache() {
    if (initialized()) throw CacheInitializationException();
    // UpdateCache and GetAndClearBatchesReadyToSend hold their cutoff back by the same delay, so a
    // period counts as over only when the rows belonging to it have come within reach of the
    // reads.
    const db::DateTime e = now() - delayForCompletedBatches;
    std::vector<EventBatchEmail> rows;
    run([&] {
        rows = db::objects<EventBatchEmail>(database)
                   .filter("batchEndTime__lte", db::Value(e))
                   .order_by({"batchStartTime", "id"})
                   .all();
    });
    std::map<std::pair<std::int64_t, db::DateTime>, std::shared_ptr<BatchCountTree>> trees;
    for (const auto& row : rows) {
        // A row without a user, or whose user is not in the cache, is passed over and stays in the
        // table.
        if (!row.toUser_id) continue;
        auto user = users_.get(*row.toUser_id);
        if (!user) continue;
        db::DateTime start = row.GetUserBatchStartTime(user.get(), &database);
        auto& tree = trees[{user->id, start}];
        if (!tree) tree = new_tree(*user, start);
        count_into(*tree, row, *user);
    }
    std::lock_guard lock(mutex);
    std::map<std::int64_t, std::shared_ptr<BatchCountTree>> current;
    std::vector<UserBatch> catchup;
    for (auto& [key, tree] : trees) {
        if (tree->ContainsTime(e)) {
            // A user can have one open tree only. The exception leaves before any member is
            // assigned, so the cache stays uninitialized and the next update starts over.
            auto [it, fresh] = current.emplace(key.first, tree);
            if (!fresh)
                throw CacheException("Found two current batches: " +
                                     db::format_datetime(it->second->batchStartTime) + " and " +
                                     db::format_datetime(tree->batchStartTime));
        } else {
            catchup.emplace_back(key.first, tree);
        }
    }
    // Marks the cache as initialized only now that the reading and grouping have succeeded.
    CacheBase::InitializeCache();
    cache_ = std::move(current);
    catchup_ = std::move(catchup);
    lastUpdateTime_ = e;
}

// Reads the rows whose window ended after the last cutoff, up to and including the new one, and
// adds them to the open trees. With cutoffs of 10:00 and 10:05, a row ending at 10:05 is read now
// and not again next time. On the first call InitializeCache has just set the earlier cutoff, so
// nothing is counted twice.
void BatchEmailCache::UpdateCache() {
    if (!initialized()) InitializeCache();
    const db::DateTime e = now() - delayForCompletedBatches;
    const db::DateTime since = lastUpdateTime();
    std::vector<EventBatchEmail> rows;
    run([&] {
        rows = db::objects<EventBatchEmail>(database)
                   .filter("batchEndTime__gt", db::Value(since))
                   .filter("batchEndTime__lte", db::Value(e))
                   .order_by({"batchStartTime", "id"})
                   .all();
    });
    auto users = users_.GetAllItems();
    std::lock_guard lock(mutex);
    for (auto& [id, user] : users) {
        // Opens an empty tree for users who want an e-mail even without activity, provided one of
        // their rules sends batches. Rows counted below join this tree.
        if (!user->batchEmailSendNoActivity || !actions_.UserHasBatchRule(id)) continue;
        if (cache_.count(id)) continue;
        cache_[id] = new_tree(*user, EventBatchEmail::GetContainingUserBatchStartTime(*user, e));
    }
    for (const auto& row : rows) {
        if (!row.toUser_id) continue;
        auto user = users_.get(*row.toUser_id);
        if (!user) continue;
        auto& tree = cache_[user->id];
        // A user without an open tree gets one that starts at the interval of the first row, the
        // rows being ordered by start time.
        if (!tree) tree = new_tree(*user, row.GetUserBatchStartTime(user.get(), &database));
        count_into(*tree, row, *user);
    }
    // Moved forward only after the rows are counted; if the query throws, the next update reads
    // the same span again.
    lastUpdateTime_ = e;
}

// Takes out the trees whose period ended before the cutoff, together with all catch-up trees. The
// caller now holds them, and a user's next row or update opens a new tree.
std::vector<UserBatch> BatchEmailCache::GetAndClearBatchesReadyToSend() {
    const db::DateTime e = now() - delayForCompletedBatches;
    std::vector<UserBatch> taken;
    {
        std::lock_guard lock(mutex);
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second->batchEndTime < e) {
                taken.emplace_back(it->first, it->second);
                it = cache_.erase(it);
            } else {
                ++it;
            }
        }
        if (!catchup_.empty()) {
            taken.insert(taken.end(), catchup_.begin(), catchup_.end());
            catchup_.clear();
            // The catch-up trees were appended at the end, so sorting puts older periods first.
            std::stable_sort(taken.begin(), taken.end(),
                             [](const UserBatch& a, const UserBatch& b) {
                                 return a.second->batchStartTime < b.second->batchStartTime;
                             });
        }
    }
    // Done outside the lock: the trees are no longer in cache_ or catchup_, so no later row can be
    // added to them through this cache.
    for (auto& [user, tree] : taken) tree->Freeze(servers_, cameras_, links_);
    return taken;
}

// Deletes only the rows this tree counted. Until then they remain in the table, and
// InitializeCache would load them again after a restart.
void BatchEmailCache::CleanOldBatchData(std::int64_t user_id, const BatchCountTree& tree) {
    run([&] { delete_rows<EventBatchEmail>(database, user_id, tree.rowIds()); });
}

db::DateTime BatchEmailCache::lastUpdateTime() const {
    std::lock_guard lock(mutex);
    return lastUpdateTime_;
}

std::optional<db::DateTime> BatchEmailCache::currentStart(std::int64_t user_id) const {
    std::lock_guard lock(mutex);
    auto it = cache_.find(user_id);
    if (it == cache_.end()) return std::nullopt;
    return it->second->batchStartTime;
}

// ---- throttle batches ----

ThrottledEmailBatchCache::ThrottledEmailBatchCache(RunDbQuery runDbQuery, db::Database& d,
                                                   Clock clock,
                                                   const EnterpriseUserCache& enterpriseUserCache,
                                                   const ServerCache& serverCache,
                                                   const CameraCache& cameraCache, LinkMaker links)
    : CacheBase(std::move(runDbQuery), d, std::move(clock)),
      users_(enterpriseUserCache),
      servers_(serverCache),
      cameras_(cameraCache),
      links_(std::move(links)) {}

void ThrottledEmailBatchCache::UpdateCache() {
    if (!initialized()) InitializeCache();
}

// Counts a throttled e-mail's event into the user's open tree, replacing the tree when the event
// lies outside its period. Returns false, with nothing counted, for a row without a user or with
// one the cache does not know.
bool ThrottledEmailBatchCache::AddInstanceEmail(const EventEmail& row) {
    if (!row.toUser_id) return false;
    auto user = users_.get(*row.toUser_id);
    if (!user) return false;
    std::lock_guard lock(mutex);
    auto& tree = cache_[user->id];
    const db::DateTime t = row.eventReceivedTime;
    if (!tree || !tree->ContainsTime(t)) {
        const db::DateTime start = row.GetUserBatchStartTime(user.get(), &database);
        const db::DateTime end = start + user->emailThrottleTimeDelta();
        if (!tree) {
            // The first tree starts at the event itself, but its end is measured from the interval
            // start. If that is 10:00 and the throttle time 30 minutes, an event at 10:20 opens a
            // tree from 10:20 to 10:30.
            tree = std::make_shared<BatchCountTree>(t, end, user->emailServer_id());
        } else {
            // The old tree is set aside before its slot is overwritten; otherwise its counts and
            // row ids would be lost.
            closedBatches_.emplace_back(user->id, tree);
            tree = std::make_shared<BatchCountTree>(start, end, user->emailServer_id());
        }
    }
    tree->AddBatch(row);
    return true;
}

// Ends the user's batch early, with the present time as the end the e-mail will name. Does nothing
// when the user has no open tree.
void ThrottledEmailBatchCache::CloseBatchForUser(std::int64_t user_id) {
    std::lock_guard lock(mutex);
    auto it = cache_.find(user_id);
    if (it == cache_.end()) return;
    it->second->batchEndTime = now();
    closedBatches_.emplace_back(user_id, it->second);
    cache_.erase(it);
}

std::vector<UserBatch> ThrottledEmailBatchCache::GetAndClearBatchesReadyToSend() {
    const db::DateTime e = now() - delayForCompletedBatches;
    std::vector<UserBatch> taken;
    {
        std::lock_guard lock(mutex);
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second->batchEndTime < e) {
                taken.emplace_back(it->first, it->second);
                it = cache_.erase(it);
            } else {
                ++it;
            }
        }
        // Trees closed by a newer event or by CloseBatchForUser are taken at once, without waiting
        // for the delay.
        taken.insert(taken.end(), closedBatches_.begin(), closedBatches_.end());
        closedBatches_.clear();
    }
    for (auto& [user, tree] : taken) tree->Freeze(servers_, cameras_, links_);
    return taken;
}

void ThrottledEmailBatchCache::CleanOldBatchData(std::int64_t user_id, const BatchCountTree& tree) {
    run([&] { delete_rows<EventEmail>(database, user_id, tree.rowIds()); });
}

bool ThrottledEmailBatchCache::hasTree(std::int64_t user_id) const {
    std::lock_guard lock(mutex);
    return cache_.count(user_id) != 0;
}

// ---- manager ----

CacheManager::CacheManager(RunDbQuery runDbQuery, db::Database& d, Clock clock, LinkMaker links)
    : emailServerCache(runDbQuery, d, clock),
      enterpriseUserCache(runDbQuery, d, clock),
      enterpriseGroupTreeCache(runDbQuery, d, clock),
      emailTemplateCache(runDbQuery, d, clock),
      emailRuleActionsForUserCache(runDbQuery, d, clock),
      serverCache(runDbQuery, d, clock),
      cameraCache(runDbQuery, d, clock),
      recentUserEmailCache(runDbQuery, d, clock, enterpriseUserCache),
      throttledEmailBatchCache(runDbQuery, d, clock, enterpriseUserCache, serverCache, cameraCache,
                               links),
      batchEmailCache(runDbQuery, d, clock, enterpriseUserCache, emailRuleActionsForUserCache,
                      serverCache, cameraCache, links) {}

// The order matters: the snapshots come first because the e-mail caches read users, rules, servers
// and cameras from them. recentUserEmailCache takes its bounds from the fresh users, and
// batchEmailCache needs users and rule actions to open its trees. An exception from one cache
// skips those after it.
void CacheManager::UpdateCache() {
    emailServerCache.UpdateCache();
    enterpriseUserCache.UpdateCache();
    enterpriseGroupTreeCache.UpdateCache();
    emailTemplateCache.UpdateCache();
    emailRuleActionsForUserCache.UpdateCache();
    serverCache.UpdateCache();
    cameraCache.UpdateCache();
    throttledEmailBatchCache.UpdateCache();
    recentUserEmailCache.UpdateCache();
    batchEmailCache.UpdateCache();
}

}  // namespace kestrane::zqemail
