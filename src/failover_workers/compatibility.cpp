#include "failover_workers/compatibility.hpp"

#include <algorithm>

#include "failover/models.hpp"
#include "server/media.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::failover {

namespace {

constexpr std::int64_t NOT_SUPPORTED_ISSUE_ID = 1;

std::int64_t int_of(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::optional<std::int64_t> protected_member_id(const FailoverCache& cache,
                                                std::int64_t protected_server_id) {
    for (const auto& m : cache.get_db_protected())
        if (int_of(m, "server_id") == protected_server_id) return int_of(m, "id");
    return std::nullopt;
}

}  // namespace

FailoverCompatibilityManager::FailoverCompatibilityManager(
    std::shared_ptr<workers::ShutdownEvent> shutdown, std::chrono::milliseconds yield_time,
    std::shared_ptr<spdlog::logger> logger, std::shared_ptr<const DatabaseRunner> runner,
    FailoverCache& cache, std::shared_ptr<const FailoverOwnerNames> names,
    std::filesystem::path media_root, CompatibilityCheck check)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      names_(std::move(names)),
      media_root_(std::move(media_root)),
      check_(std::move(check)) {}

std::shared_ptr<FailoverCompatibilityManager> FailoverCompatibilityManager::from_instance(
    FailoverProcess& process) {
    return std::make_shared<FailoverCompatibilityManager>(
        process.shutdown_event(), process.yield_time(), process.logger(), process.database_runner(),
        process.cache(), failover_owner_names(process), server::media_root(),
        [](const std::string& live, const std::string& spare) {
            return zqapi::Quorlen::try_check_config_failover_compatibility(live, spare);
        });
}

void FailoverCompatibilityManager::check_compatibility() {
    const auto protecteds = cache_.get_db_protected();
    for (const auto& spare : cache_.get_db_spares()) {
        const auto group = int_of(spare, "failoverGroup_id");
        for (const auto& member : protecteds) {
            if (int_of(member, "failoverGroup_id") != group) continue;
            const auto spare_id = int_of(spare, "server_id");
            const auto protected_id = int_of(member, "server_id");
            for_record("spare server id " + std::to_string(spare_id) +
                           " against protected server id " + std::to_string(protected_id),
                       [&] { check_compatibility_for_pair(spare_id, protected_id); });
        }
    }
}

void FailoverCompatibilityManager::check_compatibility_for_pair(std::int64_t spare_server_id,
                                                                std::int64_t protected_server_id) {
    auto spare = get_server_config_content(runner(), cache_, spare_server_id, media_root_);
    auto live = get_server_config_content(runner(), cache_, protected_server_id, media_root_);
    if (!spare || !live) return;
    auto flags = check_(live->normal, spare->normal);
    if (!flags) {
        // A failed comparison says nothing about the pair; deleting its issues would show it as
        // compatible.
        logger()->warn(
            "Compatibility check failed for spare server id {} and protected server id {}",
            spare_server_id, protected_server_id);
        return;
    }
    update_db_compatibility(spare_server_id, protected_server_id,
                            std::set<std::int64_t>(flags->begin(), flags->end()));
}

void FailoverCompatibilityManager::update_db_compatibility(std::int64_t spare_server_id,
                                                           std::int64_t protected_server_id,
                                                           const std::set<std::int64_t>& flags) {
    auto member = protected_member_id(cache_, protected_server_id);
    if (!member) return;
    std::set<std::int64_t> found;
    const auto& to_id = FAILOVER_COMPAT_ENUM_VALUE_TO_DB_ID();
    for (std::int64_t flag : flags) {
        auto it = to_id.find(flag);
        if (it != to_id.end()) found.insert(it->second);
    }
    // Without the owner names a conflict cannot be told: the pair waits for a later pass.
    auto names = names_->get(logger());
    if (!names) return;
    if (get_server_failover_ownership(cache_, *names, spare_server_id).corrupt)
        found.insert(NOT_SUPPORTED_ISSUE_ID);
    const auto stored_list =
        cache_.get_spare_server_issues_for_protected_server(spare_server_id, protected_server_id);
    const std::set<std::int64_t> stored(stored_list.begin(), stored_list.end());
    std::vector<std::int64_t> add, remove;
    std::set_difference(found.begin(), found.end(), stored.begin(), stored.end(),
                        std::back_inserter(add));
    std::set_difference(stored.begin(), stored.end(), found.begin(), found.end(),
                        std::back_inserter(remove));
    if (!add.empty()) create_compatibility_issue(spare_server_id, *member, add);
    if (!remove.empty()) remove_compatibility_issue(spare_server_id, *member, remove);
}

void FailoverCompatibilityManager::create_compatibility_issue(
    std::int64_t spare_server_id, std::int64_t protected_member_id,
    const std::vector<std::int64_t>& issue_type_ids) {
    auto issues = cache_.get_spare_server_issues();
    runner()([&](db::Database& d) {
        for (std::int64_t type : issue_type_ids) {
            SpareServerIssue issue;
            issue.failoverGroupServer_id = protected_member_id;
            issue.failoverGroupSpare_id = spare_server_id;
            issue.compatibilityIssueType_id = type;
            db::save(issue, {}, d);
            issues.push_back(to_record(issue));
        }
        return 0;
    });
    cache_.set_spare_server_issues(std::move(issues));
}

void FailoverCompatibilityManager::remove_compatibility_issue(
    std::int64_t spare_server_id, std::int64_t protected_member_id,
    const std::vector<std::int64_t>& issue_type_ids) {
    runner()([&](db::Database& d) {
        db::objects<SpareServerIssue>(d)
            .filter("failoverGroupServer", db::Value(protected_member_id))
            .filter("failoverGroupSpare", db::Value(spare_server_id))
            .filter("compatibilityIssueType__in",
                    std::vector<db::Value>(issue_type_ids.begin(), issue_type_ids.end()))
            .remove();
        return 0;
    });
    auto issues = cache_.get_spare_server_issues();
    std::erase_if(issues, [&](const Record& r) {
        return int_of(r, "failoverGroupServer_id") == protected_member_id &&
               int_of(r, "failoverGroupSpare_id") == spare_server_id &&
               std::find(issue_type_ids.begin(), issue_type_ids.end(),
                         int_of(r, "compatibilityIssueType_id")) != issue_type_ids.end();
    });
    cache_.set_spare_server_issues(std::move(issues));
}

}  // namespace kestrane::failover
