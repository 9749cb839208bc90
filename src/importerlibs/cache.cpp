/*
 * Links the sub-caches into one list that control crosses in two directions: a tick runs to the
 * end first and works on the way back, while a join works on the way forward. CacheBase holds the
 * expiry tests that decide whether a reload is due and which thread does it. Cache owns the expiry
 * tables, refresher and notice sender that the sub-caches reach through a context of raw pointers,
 * so these are made before them and must outlive their use. The id and the initialised flag change
 * only after a tick's chain has run.
 */
#include "importerlibs/cache.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "database/database_runner.hpp"
#include "importerlibs/sizes.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::importerlibs {

namespace {

// Falls back when the variable is unset, empty, not a number or out of range for long long.
// std::stoll stops at the first character that is not a digit, so "60s" reads as 60.
long long env_integer(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    try {
        return std::stoll(v);
    } catch (const std::exception&) {
        return fallback;
    }
}

// "1234567" -> "1,234,567"; negative numbers keep their sign.
std::string with_thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // The digits are walked from the right, and a comma goes in before every third one except
        // at the start. For 1234567 the first comma is inserted when count is 3, just before the 4
        // is added.
        if (count && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return n < 0 ? "-" + out : out;
}

// Text longer than the width is kept whole, so a long name shifts its row instead of being cut.
std::string ljust(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

// ---- base ----

CacheBase::CacheBase(const CacheContext& context)
    : context_(context), runDbQuery_(context.runDbQuery), logger_(context.logger) {}

// Calls the next sub-cache before doing its own work, so the last one in the chain works first. An
// exception from a later sub-cache therefore also skips the work of those ahead of it.
void CacheBase::UpdateCache(std::int64_t importerId) {
    if (next_) next_->UpdateCache(importerId);
    if (context_.chain_observer) context_.chain_observer(class_name(), "tick");
    tick_work(importerId);
}

void CacheBase::add_server_to_this_importer(const server::Server& server) {
    if (context_.chain_observer) context_.chain_observer(class_name(), "join");
    // The reverse of the tick: this sub-cache takes the server in before those behind it see it.
    join_work(server);
    if (next_) next_->add_server_to_this_importer(server);
}

// Tests and renews the expiry under one lock, so of two threads that ask together just one is told
// to work. An unknown key is never due, and neither is the exact moment of expiry: with an expiry
// of 100, a time of 100 gives false and 100.5 gives true. The expiry is renewed before the caller
// has done its work, so a failure there does not make the key due again at once.
bool CacheBase::non_sliding_due(const std::string& key) {
    CacheExpiry& expiry = *context_.expiry;
    std::lock_guard<std::recursive_mutex> lk(expiry.update_lock());
    auto when = expiry.get_non_sliding(key);
    if (!when || expiry.now() <= *when) return false;
    expiry.set_non_sliding(key);
    return true;
}

// Without a refresh function the reload cannot be handed on, so it falls to the calling thread.
SlidingReload CacheBase::sliding_due(const std::string& name) {
    return sliding_due(name, {});
}

// An empty result tells the caller to answer from what it holds; a filled one tells it to reload
// now, on its own thread.
SlidingReload CacheBase::sliding_due(const std::string& name, std::function<void()> refresh) {
    CacheExpiry& expiry = *context_.expiry;
    if (!expiry.sliding_past(name)) return {};
    // Handing on needs a sub-cache that has loaded before. The first load stays with the reader
    // even on the thread that must not wait, because there is nothing held yet to answer from.
    if (refresh && context_.refresher && this_thread_hands_reloads_on() &&
        expiry.sliding_loaded(name)) {
        // Returns without claiming the expiry, which leaves the claim free for the thread that
        // runs the reload.
        context_.refresher->post("reload " + name, std::move(refresh));
        return {};
    }
    // Readers on several threads find the same expiry passed: one of them reloads, the others
    // answer from what is held, as they do while that reload runs.
    if (!expiry.claim_sliding(name)) return {};
    expiry.note_sliding_loaded(name);
    return SlidingReload(expiry, name);
}

// ---- composite ----

const MemoryLogSettings& memory_log_settings_from_environment() {
    static const MemoryLogSettings s{
        env_integer("_KN_LOG_MEMORY_STATS", 0) != 0,
        static_cast<double>(env_integer("_KN_LOG_CACHE_MEMORY_TIME", 60))};
    return s;
}

// These names are the sliding keys given to CacheExpiry and the rows of the sliding table in the
// memory profile. A new sliding sub-cache needs its name here, since expiry calls with an unknown
// name change nothing.
const std::vector<std::string>& SLIDING_CACHE_NAMES() {
    static const std::vector<std::string> names{
        "server_config_cache",
        "global_server_config_cache",
        "global_server_map_cache",
        "autosaved_server_configs_cache",
        "server_cache",
        "camera_cache",
        "global_serial_to_listening_servers_cache",
        "global_listening_servers_cache",
        "global_server_ownership_cache",
        "decision_tree_cache",
        "camera_server_rules_tree_cache",
        "global_failover_log_cache",
    };
    return names;
}

Cache::Cache(RunDbQuery runDbQuery, utils::Logger logger, CacheOptions options)
    : memory_(options.memory ? *options.memory : memory_log_settings_from_environment()),
      database_(options.database ? options.database : &db::Database::get()),
      chain_observer_(std::move(options.chain_observer)) {
    notices_ = std::make_unique<NoticeSender>(logger);
    refresher_ = std::make_unique<CacheRefresher>(logger);
    zqKestrane::SettingsManager settings(logger, database_);
    const auto record = settings.get_cache_settings();
    std::map<std::string, int> periods;
    // Keeps the integer settings as periods by key. The row's id is an integer too, but not a
    // period, so it is left out by name.
    for (const auto& [key, value] : record.json().items())
        if (key != "id" && value.is_number_integer()) periods[key] = value;
    expiry_ = std::make_unique<CacheExpiry>(std::move(periods), SLIDING_CACHE_NAMES(),
                                            std::move(options.clock), logger);
    // Needs expiry_, whose clock now() reads. Starting from the present puts the first memory
    // profile at least one interval after construction.
    last_memory_log_time_ = now();

    CacheContext context;
    context.runDbQuery = runDbQuery;
    context.database = database_;
    context.logger = logger;
    context.expiry = expiry_.get();
    context.refresher = refresher_.get();
    context.notices = notices_.get();
    // A callback and not a value, because the id is unknown until the first tick has run.
    context.importer_id = [this] { return importerId(); };
    context.chain_observer = chain_observer_;

    // Each sub-cache gets the siblings it calls, so they are made before it; the chains keep
    // the composite's order whatever the order of making.
    statics_ = std::make_unique<StaticCache>(context);
    group_hierarchy_ = std::make_unique<GroupHeirarchyCache>(context);
    email_ = std::make_unique<EmailCache>(context);
    servers_ = std::make_unique<ServerCache>(context, *statics_);
    server_events_ = std::make_unique<ServerEventCache>(context);
    camera_events_ = std::make_unique<CameraEventCache>(context, *servers_);
    users_ = std::make_unique<UserCache>(context, *group_hierarchy_);
    rules_ = std::make_unique<RulesCache>(
        context, RulesCache::Siblings{*servers_, *group_hierarchy_, *server_events_,
                                      *camera_events_, users_.get()});
    // The callback enters the join chain at its front, so it must not run before chain_ is filled
    // further down; front() on an empty vector is undefined.
    listening_ = std::make_unique<ListeningCache>(
        context, [this](const server::Server& row) { add_server_to_this_importer(row); });
    shake_ = std::make_unique<ShakeCache>(context, *servers_, *listening_);
    ownership_ = std::make_unique<ServerOwnershipCache>(context);
    server_config_ = std::make_unique<ServerConfigCache>(context, *servers_);
    failover_relation_ = std::make_unique<ServerFailoverRelationCache>(context);
    camera_resolution_ = std::make_unique<CameraResolutionCache>(context);
    // This order is behaviour. Joins run from listening_ to camera_resolution_, ticks in the
    // opposite direction, so camera_resolution_ works first and listening_ last.
    chain_ = {listening_.get(),       failover_relation_.get(),
              server_config_.get(),   ownership_.get(),
              shake_.get(),           rules_.get(),
              users_.get(),           servers_.get(),
              server_events_.get(),   camera_events_.get(),
              statics_.get(),         email_.get(),
              group_hierarchy_.get(), camera_resolution_.get()};
    // The last sub-cache gets no successor, which is what ends both chains.
    for (std::size_t i = 0; i + 1 < chain_.size(); ++i) chain_[i]->set_next(chain_[i + 1]);

    // Moved only now because the context above copied both; moving them earlier would hand the
    // sub-caches an empty runner and logger.
    runDbQuery_ = std::move(runDbQuery);
    logger_ = std::move(logger);
    global_cache_initialized_ = false;
}

Cache::~Cache() {
    // The refresher's jobs use the sub-caches: it ends before any of them goes. So do the
    // notices, which read the database through this cache's runner.
    refresher_.reset();
    // Stopped but not destroyed, since the sub-caches still hold a pointer to it. Stopping cannot
    // wait for the member destructors: runDbQuery_ is declared after the sender and so is
    // destroyed before it.
    notices_->stop();
}

void Cache::note_chain(const std::string& cache, const std::string& step) const {
    if (chain_observer_) chain_observer_(cache, step);
}

std::optional<std::int64_t> Cache::importerId() const {
    std::lock_guard lk(importer_id_lock_);
    return importerId_;
}

std::vector<std::int64_t> Cache::get_descendant_group_ids_for_group_id(std::int64_t group_id,
                                                                       bool include_self) {
    return group_hierarchy_->get_descendant_group_ids_for_group_id(group_id, include_self);
}

std::vector<std::int64_t> Cache::get_child_group_ids(std::int64_t group_id) {
    return group_hierarchy_->child_group_ids(group_id);
}

void Cache::UpdateCache(std::int64_t importerId) {
    // On such a thread the call returns before the tick has run, so importerId() and the
    // initialised flag may still show the earlier state.
    if (this_thread_never_waits_for_database()) {
        refresher_->post("tick", [this, importerId] { run_tick(importerId); });
        return;
    }
    run_tick(importerId);
}

void Cache::run_tick(std::int64_t importerId) {
    // Runs before the id is stored, so during the first tick the sub-caches see no importer id. If
    // the chain throws, the id and the flag stay as they were.
    chain_.front()->UpdateCache(importerId);
    {
        // The inner block releases the lock before the profile is written. log_memory_profile()
        // calls importerId(), which takes this same non-recursive mutex and would deadlock.
        std::lock_guard lk(importer_id_lock_);
        importerId_ = importerId;
    }
    global_cache_initialized_ = true;
    // Strictly more than the interval must have passed: with 60 seconds and a last log at 1000, a
    // tick at 1060 writes nothing and one at 1061 does.
    if (memory_.enabled && now() - last_memory_log_time_ > memory_.interval_seconds) {
        log_memory_profile();
        last_memory_log_time_ = now();
    }
}

void Cache::add_server_to_this_importer(const server::Server& server) {
    chain_.front()->add_server_to_this_importer(server);
}

void Cache::set_camera_lock(std::shared_ptr<std::recursive_mutex> camera_lock) {
    servers_->set_camera_lock(std::move(camera_lock));
}

void Cache::set_server_config_mutex(std::shared_ptr<failover::ServerConfigLock> mutex) {
    server_config_->set_server_config_mutex(std::move(mutex));
}

std::optional<double> Cache::_get_sliding_cache_experation_time(
    const std::string& cache_name) const {
    return expiry_->get_sliding(cache_name);
}

void Cache::_set_sliding_cache_experation_time(const std::string& cache_name) {
    expiry_->set_sliding(cache_name);
}

std::optional<double> Cache::_get_non_sliding_cache_experation_time(
    const std::string& cache_name) const {
    return expiry_->get_non_sliding(cache_name);
}

void Cache::_set_non_sliding_cache_experation_time(const std::string& cache_name) {
    expiry_->set_non_sliding(cache_name);
}

// Pairs each name with a function that measures on demand, so one failing measurement does not
// cost the others. The functions capture this and must not outlive the cache.
MemoryMembers Cache::memory_members() const {
    MemoryMembers out;
    out.emplace_back("cache_update_frequencies",
                     [this] { return utils::get_size(expiry_->periods()); });
    out.emplace_back("_sliding_cache_experation_times", [this] {
        // A temporary table built from the expiry lookups; a name without an expiry counts as 0
        // and still takes its row.
        std::map<std::string, double> table;
        for (const auto& name : SLIDING_CACHE_NAMES())
            table[name] = expiry_->get_sliding(name).value_or(0);
        return utils::get_size(table);
    });
    out.emplace_back("_non_sliding_cache_experation_times", [this] {
        std::map<std::string, double> table;
        for (const auto& [key, period] : expiry_->periods())
            table[key] = expiry_->get_non_sliding(key).value_or(0);
        return utils::get_size(table);
    });
    out.emplace_back("_last_memory_log_time",
                     [this] { return utils::get_size(last_memory_log_time_); });
    out.emplace_back("_update_lock", [this] { return utils::get_size(expiry_->update_lock()); });
    for (const CacheBase* sub : chain_) sub->memory_members(out);
    out.emplace_back("importerId", [this] { return utils::get_size(importerId()); });
    out.emplace_back("global_cache_initialized",
                     [this] { return utils::get_size(global_cache_initialized_.load()); });
    return out;
}

void Cache::log_memory_profile() {
    std::string table = ljust("Cache Name", 50) + " Memory (bytes)";
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& [name, size_of] : memory_members()) {
        // Stays -1 when the measurement throws, so the member keeps its row in the table and its
        // property, with a value no real size can have.
        long long size = -1;
        try {
            size = static_cast<long long>(size_of());
        } catch (const std::exception& e) {
            utils::warning(logger_, "Failed to calculate size for attribute: {key}\n {error}",
                           fmt::arg("key", name), fmt::arg("error", e.what()),
                           fmt::arg("event", "memory_profile_calc_error"));
        }
        const std::string member = "cache_" + name;
        table += "\n " + ljust(member, 50) + " " + with_thousands(size);
        properties[member] = size;
    }
    // Checked after the measuring loop, so warnings about failed measurements are given even when
    // info is switched off.
    if (!logger_ || !logger_->should_log(spdlog::level::info)) return;
    const std::string message_template = "Importer {importer_id} cache memory profile\n {table}";
    utils::StructuredRecord record;
    record.message_template = message_template;
    record.properties = properties;
    record.properties["event"] = "importer_memory_profile";
    const auto importer_id = importerId();
    record.properties["importer_id"] =
        importer_id ? nlohmann::json(*importer_id) : nlohmann::json(nullptr);
    record.properties["table"] = table;
    // Opened before the info call and held until the function returns, so the structured record is
    // in place while the line is logged.
    utils::detail::RecordScope scope(std::move(record));
    logger_->info("Importer {} cache memory profile\n {}",
                  importer_id ? std::to_string(*importer_id) : std::string("None"), table);
}

}  // namespace kestrane::importerlibs
