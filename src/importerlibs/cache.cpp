#include "importerlibs/cache.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "database/database_runner.hpp"
#include "importerlibs/sizes.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::importerlibs {

namespace {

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
        if (count && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return n < 0 ? "-" + out : out;
}

std::string ljust(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

// ---- runners ----

RunDbQuery make_run_db_query(db::Database& database, std::function<bool()> keep_trying,
                             utils::Logger logger) {
    return [&database, keep_trying = std::move(keep_trying),
            logger = std::move(logger)](const std::function<void()>& op) {
        return database::RunDatabaseQuery(
            database,
            [&](db::Database&) {
                op();
                return true;
            },
            logger, keep_trying);
    };
}

RunDbQuery direct_db_query() {
    return [](const std::function<void()>& op) {
        op();
        return true;
    };
}

// ---- base ----

CacheBase::CacheBase(Cache& cache, RunDbQuery runDbQuery, utils::Logger logger)
    : cache_(cache), runDbQuery_(std::move(runDbQuery)), logger_(std::move(logger)) {}

void CacheBase::UpdateCache(std::int64_t importerId) {
    if (next_) next_->UpdateCache(importerId);
    cache_.note_chain(class_name(), "tick");
    tick_work(importerId);
}

void CacheBase::add_server_to_this_importer(const server::Server& server) {
    cache_.note_chain(class_name(), "join");
    join_work(server);
    if (next_) next_->add_server_to_this_importer(server);
}

bool CacheBase::non_sliding_due(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lk(cache_.update_lock());
    auto expiry = cache_._get_non_sliding_cache_experation_time(key);
    if (!expiry || cache_.now() <= *expiry) return false;
    cache_._set_non_sliding_cache_experation_time(key);
    return true;
}

bool CacheBase::sliding_due(const std::string& name) {
    auto expiry = cache_._get_sliding_cache_experation_time(name);
    if (!expiry || cache_.now() <= *expiry) return false;
    cache_._set_sliding_cache_experation_time(name);
    return true;
}

// ---- composite ----

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

const MemoryLogSettings& memory_log_settings_from_environment() {
    static const MemoryLogSettings s{
        env_integer("_KN_LOG_MEMORY_STATS", 0) != 0,
        static_cast<double>(env_integer("_KN_LOG_CACHE_MEMORY_TIME", 60))};
    return s;
}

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
    : clock_(options.clock ? std::move(options.clock) : WallClock(wall_clock_now)),
      memory_(options.memory ? *options.memory : memory_log_settings_from_environment()),
      database_(options.database ? options.database : &db::Database::get()),
      chain_observer_(std::move(options.chain_observer)) {
    notices_ = std::make_unique<NoticeSender>(logger);
    zqKestrane::SettingsManager settings(logger, database_);
    const auto record = settings.get_cache_settings();
    for (const auto& [key, value] : record.json().items())
        if (key != "id" && value.is_number_integer()) cache_update_frequencies_[key] = value;

    const double start = now();
    for (const auto& name : SLIDING_CACHE_NAMES()) sliding_expiry_[name] = start - 1;
    for (const auto& [key, period] : cache_update_frequencies_)
        non_sliding_expiry_[key] = start - 1;
    last_memory_log_time_ = start;

    listening_ = std::make_unique<ListeningCache>(*this, runDbQuery, logger);
    failover_relation_ = std::make_unique<ServerFailoverRelationCache>(*this, runDbQuery, logger);
    server_config_ = std::make_unique<ServerConfigCache>(*this, runDbQuery, logger);
    ownership_ = std::make_unique<ServerOwnershipCache>(*this, runDbQuery, logger);
    shake_ = std::make_unique<ShakeCache>(*this, runDbQuery, logger);
    rules_ = std::make_unique<RulesCache>(*this, runDbQuery, logger);
    users_ = std::make_unique<UserCache>(*this, runDbQuery, logger);
    servers_ = std::make_unique<ServerCache>(*this, runDbQuery, logger);
    server_events_ = std::make_unique<ServerEventCache>(*this, runDbQuery, logger);
    camera_events_ = std::make_unique<CameraEventCache>(*this, runDbQuery, logger);
    statics_ = std::make_unique<StaticCache>(*this, runDbQuery, logger);
    email_ = std::make_unique<EmailCache>(*this, runDbQuery, logger);
    group_hierarchy_ = std::make_unique<GroupHeirarchyCache>(*this, runDbQuery, logger);
    camera_resolution_ = std::make_unique<CameraResolutionCache>(*this, runDbQuery, logger);
    chain_ = {listening_.get(),       failover_relation_.get(),
              server_config_.get(),   ownership_.get(),
              shake_.get(),           rules_.get(),
              users_.get(),           servers_.get(),
              server_events_.get(),   camera_events_.get(),
              statics_.get(),         email_.get(),
              group_hierarchy_.get(), camera_resolution_.get()};
    for (std::size_t i = 0; i + 1 < chain_.size(); ++i) chain_[i]->set_next(chain_[i + 1]);

    runDbQuery_ = std::move(runDbQuery);
    logger_ = std::move(logger);
    global_cache_initialized_ = false;
}

Cache::~Cache() = default;

void Cache::note_chain(const std::string& cache, const std::string& step) const {
    if (chain_observer_) chain_observer_(cache, step);
}

void Cache::UpdateCache(std::int64_t importerId) {
    chain_.front()->UpdateCache(importerId);
    importerId_ = importerId;
    global_cache_initialized_ = true;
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
    auto it = sliding_expiry_.find(cache_name);
    if (it == sliding_expiry_.end()) {
        utils::error(logger_,
                     "cannot get subcache: '{cache_name}' not found in "
                     "'_sliding_cache_experation_times'",
                     fmt::arg("cache_name", cache_name));
        return std::nullopt;
    }
    return it->second;
}

void Cache::_set_sliding_cache_experation_time(const std::string& cache_name) {
    auto it = sliding_expiry_.find(cache_name);
    if (it == sliding_expiry_.end()) {
        utils::error(logger_,
                     "cannot set subcache: '{cache_name}' not found in "
                     "'_sliding_cache_experation_times'",
                     fmt::arg("cache_name", cache_name));
        return;
    }
    const std::string key = cache_name + "_update_frequency";
    auto period = cache_update_frequencies_.find(key);
    it->second = now() + (period == cache_update_frequencies_.end() ? 0 : period->second);
    utils::debug(logger_, "'{cache_name}' experation_time: '{experation_time}'",
                 fmt::arg("cache_name", key), fmt::arg("experation_time", it->second));
}

std::optional<double> Cache::_get_non_sliding_cache_experation_time(
    const std::string& cache_name) const {
    auto it = non_sliding_expiry_.find(cache_name);
    if (it == non_sliding_expiry_.end()) {
        utils::error(logger_,
                     "cannot get cache: '{cache_name}' not found in 'cache_update_frequencies'",
                     fmt::arg("cache_name", cache_name));
        return std::nullopt;
    }
    return it->second;
}

void Cache::_set_non_sliding_cache_experation_time(const std::string& cache_name) {
    auto period = cache_update_frequencies_.find(cache_name);
    if (period == cache_update_frequencies_.end()) {
        utils::error(logger_,
                     "cannot set cache update: '{cache_name}' not found in "
                     "'cache_update_frequencies'",
                     fmt::arg("cache_name", cache_name));
        return;
    }
    double& entry = non_sliding_expiry_[cache_name];
    entry = now() + period->second;
    utils::debug(logger_, "'{cache_name}' experation_time: '{experation_time}'",
                 fmt::arg("cache_name", cache_name), fmt::arg("experation_time", entry));
}

MemoryMembers Cache::memory_members() const {
    MemoryMembers out;
    out.emplace_back("cache_update_frequencies",
                     [this] { return utils::get_size(cache_update_frequencies_); });
    out.emplace_back("_sliding_cache_experation_times",
                     [this] { return utils::get_size(sliding_expiry_); });
    out.emplace_back("_non_sliding_cache_experation_times",
                     [this] { return utils::get_size(non_sliding_expiry_); });
    out.emplace_back("_last_memory_log_time",
                     [this] { return utils::get_size(last_memory_log_time_); });
    out.emplace_back("_update_lock", [this] { return utils::get_size(update_lock_); });
    for (const CacheBase* sub : chain_) sub->memory_members(out);
    out.emplace_back("importerId", [this] { return utils::get_size(importerId_); });
    out.emplace_back("global_cache_initialized",
                     [this] { return utils::get_size(global_cache_initialized_); });
    return out;
}

void Cache::log_memory_profile() {
    std::string table = ljust("Cache Name", 50) + " Memory (bytes)";
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& [name, size_of] : memory_members()) {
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
    if (!logger_ || !logger_->should_log(spdlog::level::info)) return;
    const std::string message_template = "Importer {importer_id} cache memory profile\n {table}";
    utils::StructuredRecord record;
    record.message_template = message_template;
    record.properties = properties;
    record.properties["event"] = "importer_memory_profile";
    record.properties["importer_id"] =
        importerId_ ? nlohmann::json(*importerId_) : nlohmann::json(nullptr);
    record.properties["table"] = table;
    utils::detail::RecordScope scope(std::move(record));
    logger_->info("Importer {} cache memory profile\n {}",
                  importerId_ ? std::to_string(*importerId_) : std::string("None"), table);
}

}  // namespace kestrane::importerlibs
