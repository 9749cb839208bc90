// The data-restore context of a failover log by its failback status, on every engine the test
// run provides.
#include "failover_pages/data_restore.hpp"
#include "failover_fixture.hpp"

namespace kestrane::failover::testing {
namespace {

using nlohmann::json;

// Saves one failover log per failback status and checks the context that the data-restore code
// builds from it, which tells the page which actions, progress and error count to show. Each row
// of the case table pairs a status with its expected flags and numbers, and the log is looked up
// once by its spare and once by its protected server. The log is then made inactive to check that
// the context disappears.
class DataRestoreContextTest : public FailoverDbTest {};

TEST_P(DataRestoreContextTest, KeysFollowTheRestoresStatus) {
    auto g = group("g");
    auto spare_server = server("spare"), protected_server = server("protected");
    struct Case {
        std::int64_t status;
        bool cancel, resume, abort, completion, menu;
        int shown_completion, shown_errors;
    };
    // The log stores completion 40 and error count 2 in every case, so the zeros expected for
    // status 6 must come from the status. Status 8 still carries 40 and 2 although show_completion
    // is false.
    const Case cases[] = {
        {5, true, false, true, true, true, 40, 2},
        {6, false, true, true, false, true, 0, 0},
        {8, false, false, true, false, false, 40, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Clears the log of the previous case, since both lookups go by server id and the same two
        // servers serve all cases.
        fdb::objects<FailoverLog>().remove();
        FailoverLog log;
        log.spareServer_id = spare_server.id;
        log.protectedServer_id = protected_server.id;
        log.failoverGroup_id = g.id;
        log.failbackStatus_id = c.status;
        log.failbackCompletion = 40;
        log.failbackErrorCount = 2;
        log.isActiveFailover = true;
        fdb::save(log);
        // Both lookups must yield the same context: the source stays the spare even when asked by
        // the protected server.
        for (const json& ctx : {failback_context_for_spare_server_id(spare_server.id),
                                failback_context_for_protected_server_id(protected_server.id)}) {
            EXPECT_EQ(ctx["source"], "spare");
            EXPECT_EQ(ctx["source_slug"], spare_server.slug);
            EXPECT_EQ(ctx["target"], "protected");
            EXPECT_EQ(ctx["target_slug"], protected_server.slug);
            EXPECT_EQ(ctx["show_cancel"], c.cancel);
            EXPECT_EQ(ctx["show_resume"], c.resume);
            EXPECT_EQ(ctx["show_abort"], c.abort);
            EXPECT_EQ(ctx["show_completion"], c.completion);
            EXPECT_EQ(ctx["display_data_restore_menu"], c.menu);
            EXPECT_EQ(ctx["completion"], c.shown_completion);
            EXPECT_EQ(ctx["errorCount"], c.shown_errors);
            EXPECT_EQ(ctx["failback_status"]["id"], c.status);
            EXPECT_EQ(ctx["failover_log_slug"], log.slug);
        }
        // The sides are not interchangeable, and an ended failover has no context.
        EXPECT_EQ(failback_context_for_spare_server_id(protected_server.id), json::object());
        log.isActiveFailover = false;
        fdb::save(log, {.update_fields = {"isActiveFailover"}});
        EXPECT_EQ(failback_context_for_spare_server_id(spare_server.id), json::object());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DataRestoreContextTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
