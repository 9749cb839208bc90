// The administrative-event benchmark through the installer program on a migrated site on
// PostgreSQL: every kind runs, the audit log stays untouched unless the audit receivers are
// kept, and a bad option is refused.
#include <gmock/gmock.h>

#include <set>

#include "auditlogger/models.hpp"
#include "importer_site.hpp"
#include "organization/models.hpp"

namespace kestrane::tests {
namespace {

class BenchmarkSiteTest : public ImporterSiteTest {
  protected:
    // The installer's output of one run (the file collects every run).
    std::string bench(const std::string& args, int& status) {
        const auto before = read(dir_ / "installer.out").size();
        status = installer("benchmark_admin_events " + args);
        return read(dir_ / "installer.out").substr(before);
    }
    std::set<std::string> audited_models_since(std::int64_t id) {
        std::set<std::string> out;
        for (auto& r : fdb::objects<auditlogger::AuditLog>().filter("id__gt", fdb::Value(id)).all())
            out.insert(r.model.value_or(""));
        return out;
    }
    std::int64_t last_audit_id() {
        auto last = fdb::objects<auditlogger::AuditLog>().order_by({"-id"}).first();
        return last ? last->id : 0;
    }
};

TEST_F(BenchmarkSiteTest, EveryKindRunsAndAuditRowsAppearOnlyWhenAskedFor) {
    const auto start = last_audit_id();
    int status = -1;
    const auto plain = bench("--iterations 2", status);
    ASSERT_EQ(status, 0) << plain;
    EXPECT_NE(plain.find("Iterations: 2 | Operation: all | Model: all | Audit logging: OFF"),
              std::string::npos)
        << plain;
    for (const char* shown : {"EnterpriseUser", "Server", "Rule", "ServerUserRole", "Settings",
                              "FailoverGroup (topology)", "FailoverLog", "ScheduledMaintenance",
                              "ScheduledAction", "EventCondition", "Action"})
        EXPECT_NE(plain.find(std::string("  Model: ") + shown + "\n"), std::string::npos) << shown;
    EXPECT_NE(plain.find("\nBenchmark complete.\n"), std::string::npos) << plain;
    // Output into a file carries no terminal colours.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(last_audit_id(), start) << "audited without --audit-log";

    const auto audited = bench("--iterations 1 --model user --audit-log", status);
    ASSERT_EQ(status, 0) << audited;
    EXPECT_NE(audited.find("Audit logging: ON"), std::string::npos) << audited;
    // The first run's leftovers are purged first.
    EXPECT_NE(audited.find("  Purged stale fixtures from previous run: "), std::string::npos);
    // The benchmarked users, and what the purge deleted for good.
    EXPECT_THAT(audited_models_since(start), ::testing::Contains("EnterpriseUser"));

    // A bad option is refused with the usage and changes nothing.
    const auto before_bad = last_audit_id();
    const auto bad = bench("--iterations -3", status);
    EXPECT_EQ(status, 2) << bad;
    EXPECT_NE(bad.find("--iterations: invalid whole number: '-3'"), std::string::npos) << bad;
    EXPECT_EQ(last_audit_id(), before_bad);
}

}  // namespace
}  // namespace kestrane::tests
