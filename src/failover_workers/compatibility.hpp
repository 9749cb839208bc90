// FailoverCompatibilityManager: the worker that compares every spare with every protected
// recorder of its group through the recorder library and keeps the stored compatibility issues
// of each pair in step with the answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failover/process.hpp"
#include "failover_workers/common.hpp"
#include "failover_workers/ownership.hpp"

namespace kestrane::failover {

// The warning values a spare holding `spare` would raise taking over `live`; nothing when the
// library could not compare them.
using CompatibilityCheck = std::function<std::optional<std::vector<std::int32_t>>(
    const std::string& live, const std::string& spare)>;

// Every method belongs to the worker's own thread.
class FailoverCompatibilityManager : public FailoverWorker {
  public:
    static constexpr const char* kName = "FailoverCompatibilityManager";

    FailoverCompatibilityManager(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                 std::chrono::milliseconds yield_time,
                                 std::shared_ptr<spdlog::logger> logger,
                                 std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                                 std::shared_ptr<const FailoverOwnerNames> names,
                                 std::filesystem::path media_root, CompatibilityCheck check);

    // The worker of a process: its cache, runner, logger and owner names, the media folder and
    // the recorder library's comparison.
    static std::shared_ptr<FailoverCompatibilityManager> from_instance(FailoverProcess& process);

    // One pass: every spare membership against every protected membership of its group, in
    // cache order. A pair that fails (a configuration file that cannot be read, a database
    // error) is logged as for_record logs it and the pass goes on with the next pair.
    void check_compatibility();
    // Compares the pair's stored configurations (the protected recorder's as the live one) and
    // stores the result. A pair of which either recorder has no configuration is left alone, and
    // so is a pair the library could not compare: its stored issues stay as they are.
    void check_compatibility_for_pair(std::int64_t spare_server_id,
                                      std::int64_t protected_server_id);
    // Makes the pair's stored issue types those of `flags` (recorder warning values), with
    // "Not Supported" added when the spare's failover ownership is in conflict: inserts the
    // missing ones, deletes those no longer found. Nothing for a protected recorder without a
    // membership, and while the owner names are not known. Database failures propagate.
    void update_db_compatibility(std::int64_t spare_server_id, std::int64_t protected_server_id,
                                 const std::set<std::int64_t>& flags);
    // Insert (delete) the issue rows of these types for the spare and the protected membership,
    // and keep the cached issue list in step.
    void create_compatibility_issue(std::int64_t spare_server_id, std::int64_t protected_member_id,
                                    const std::vector<std::int64_t>& issue_type_ids);
    void remove_compatibility_issue(std::int64_t spare_server_id, std::int64_t protected_member_id,
                                    const std::vector<std::int64_t>& issue_type_ids);

    void do_pass() override { check_compatibility(); }

  private:
    FailoverCache& cache_;
    std::shared_ptr<const FailoverOwnerNames> names_;
    std::filesystem::path media_root_;
    CompatibilityCheck check_;
};

}  // namespace kestrane::failover
