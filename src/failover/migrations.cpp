// The schema history of the failover application. Each step spells out the tables as they were
// at that point; none reads today's record metadata.
#include <spdlog/spdlog.h>

#include "failover/models.hpp"
#include "framework/db/history.hpp"

namespace kestrane::failover {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Engine;
using db::Value;

// The steps share these names, so changing one here would rewrite steps that databases may have
// applied already. A table is renamed by a new step.
constexpr const char* kStatus = "failover_failoverstatus";
constexpr const char* kGroup = "failover_failovergroup";
constexpr const char* kProtected = "failover_failovergroupserver";
// The one table here without an id column: its key is server_id, so references to it are built
// with spare_fk.
constexpr const char* kSpare = "failover_failovergroupspare";
constexpr const char* kPrefs = "failover_failovergrouplistpreferences";
constexpr const char* kIssueType = "failover_servercompatibilityissuetypes";
constexpr const char* kIssue = "failover_spareserverissue";
constexpr const char* kPairing = "failover_failedoverserver";
constexpr const char* kFailbackOptions = "failover_failbackoptions";
constexpr const char* kFailbackStatus = "failover_failbackstatus";
constexpr const char* kFailoverOptions = "failover_failoveroptions";
constexpr const char* kLog = "failover_failoverlog";
// Belongs to the server application, which is why 0002 and 0009, whose columns refer to it, name a
// server step in later_dependencies.
constexpr const char* kServer = "server_server";

using db::history::boolean;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

// Text of at most `len` characters whose existing rows get `dflt` when the column is added.
ColumnDef chr(std::string n, int len, std::optional<Value> dflt = {}, bool index = false) {
    ColumnDef c = db::history::chr(std::move(n), len, false, index);
    // Assigned even when no default is passed, so the column then has none.
    c.default_value = std::move(dflt);
    return c;
}
// A reference to a spare membership, which is keyed by its server.
ColumnDef spare_fk(std::string n, bool unique = false) {
    ColumnDef c = fk(std::move(n), kSpare, false, unique);
    // The spare table has no id to refer to, so the reference must name its key column.
    c.references_column = "server_id";
    return c;
}

// Shared by the four lookup tables of statuses and options, created in 0001, 0004 and 0009. A
// change of the width here would alter all of those steps at once.
db::TableDef named(const char* table) {
    return {.name = table, .columns = {id(), chr("name", 150)}};
}

// Groups stored before failback options existed get the automatic one, which is created when
// missing.
void point_groups_at_automatic_failback(db::MigrationContext& ctx) {
    // Puts the option row in place first and points the groups at it second, because a reference
    // to a row that does not exist yet would break the foreign key.
    const auto& q = ctx.dialect();
    auto found = ctx.query(
        "SELECT COUNT(*) FROM " + q.quote(kFailbackOptions) + " WHERE " + q.quote("id") + " = :p1",
        {Value(AUTOMATIC_FAILBACK_ID)});
    // COUNT gives one row even for an empty table, so the at() calls find a value. The check keeps
    // the insert from colliding with an option row that is already there.
    if (db::value_to_int(found.at(0).at(0)) == 0)
        ctx.insert(kFailbackOptions, {{"id", Value(AUTOMATIC_FAILBACK_ID)},
                                      {"name", Value(FAILBACK_OPTIONS()["Automatic"].name)}});
    // Has no condition, so every group is set. That loses nothing when the steps run in order, as
    // the column was added by the step just before.
    ctx.execute("UPDATE " + q.quote(kGroup) + " SET " + q.quote("failbackOptions_id") + " = :p1",
                {Value(AUTOMATIC_FAILBACK_ID)});
}

}  // namespace

// Gives the statement that shortens long group slugs before the column shrinks from 150 back to
// 128 characters. A slug of 140 characters is cut to 127, one of 127 is rewritten unchanged and
// one of 126 is not touched.
std::vector<std::string> slug_cut_sql(Engine engine) {
    // SQL Server spells the functions SUBSTRING and LEN; the other engines share the statement
    // below.
    if (engine == Engine::SQLServer)
        return {
            "UPDATE failover_failovergroup SET slug = SUBSTRING(slug, 1, 127) "
            "WHERE LEN(slug) >= 127"};
    // In LIKE an underscore stands for exactly one character and % for any number, none included,
    // so 127 underscores and a % match slugs of at least 127 characters without a length function.
    return {"UPDATE failover_failovergroup SET slug = SUBSTR(slug, 1, 127) WHERE slug LIKE '" +
            std::string(127, '_') + "%'"};
}

void add_migrations(db::MigrationRegistry& r) {
    // Needs the organization tables first because the list preferences refer to its users. The
    // operations run in the order given, so the group table comes before the members that refer to
    // it. The members get their server column only in 0002.
    r.add({.app = "failover",
           .name = "0001_initial",
           .dependencies = {{"organization", "0001_initial"}},
           .operations = {
               db::CreateModel(named(kStatus)),
               db::CreateModel({.name = kGroup,
                                .columns = {id(), chr("slug", 128, {}, true), chr("name", 128),
                                            integer("timeoutInSeconds", 30)}}),
               db::CreateModel({.name = kProtected,
                                .columns = {id(), fk("failoverGroup_id", kGroup),
                                            integer("priority", 1), boolean("failedOver", false)}}),
               db::CreateModel(
                   {.name = kPrefs,
                    .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                chr("name", 255, Value("")), chr("sort_field", 100, Value("")),
                                integer("results_per_page", 10), boolean("show_name", true),
                                boolean("show_spareCount", true), boolean("show_serverCount", true),
                                chr("name_filter", 128, Value(""))}}),
           }});

    // The members' servers; a spare membership is keyed by its server.
    r.add({.app = "failover",
           .name = "0002_auto_20160906_1235",
           .later_dependencies = {{"server", "0001_initial"}},
           .operations = {
               db::AddField(kProtected, fk("server_id", kServer)),
               db::CreateModel({.name = kSpare,
                                .columns = {{.name = "server_id",
                                             .kind = ColumnKind::Int32,
                                             .unique = true,
                                             .primary_key = true,
                                             .references = kServer},
                                            fk("failoverGroup_id", kGroup),
                                            integer("priority", 1)}}),
           }});

    // Compatibility issues and the pairing of a failed protected member with its spare, each
    // member in at most one pairing.
    r.add(
        {.app = "failover",
         .name = "0003_spareserverissue_failedoverserver",
         .operations = {
             db::CreateModel({.name = kIssueType,
                              .columns = {id(), chr("displayName", 256), chr("description", 512)}}),
             db::CreateModel({.name = kIssue,
                              .columns = {id(), fk("failoverGroupServer_id", kProtected),
                                          spare_fk("failoverGroupSpare_id"),
                                          fk("compatibilityIssueType_id", kIssueType)}}),
             db::CreateModel(
                 {.name = kPairing,
                  .columns = {id(), fk("failoverGroupServer_id", kProtected, false, true),
                              spare_fk("failoverGroupSpare_id", true),
                              col("manualFailover", ColumnKind::DateTime, true),
                              col("manualFailback", ColumnKind::DateTime, true)}}),
         }});

    // First of three steps that give each group a failback option: this one adds the table and a
    // column that stored groups have no value for yet, 0005 fills it and 0006 gives it its final
    // form. The order matters, since each step relies on the one before.
    r.add({.app = "failover",
           .name = "0004_failbackoptions",
           .operations = {
               db::CreateModel(named(kFailbackOptions)),
               db::AddField(kGroup, fk("failbackOptions_id", kFailbackOptions, true)),
           }});

    // Nothing is done on the way back: the option row and the references to it go away with the
    // table and the column when 0004 is undone.
    r.add({.app = "failover",
           .name = "0005_data_failbackoptions",
           .operations = {db::RunCode(point_groups_at_automatic_failback, db::noop)}});

    // Drops the `true` that 0004 passed to fk and adds the automatic option as the default. It
    // must follow 0005, which leaves no group without an option.
    r.add({.app = "failover",
           .name = "0006_alter_failovergroup_failbackoptions",
           .operations = {db::AlterField(kGroup, [] {
               // The function is called on the spot; it exists only because the default has to be
               // set after fk has built the column.
               ColumnDef c = fk("failbackOptions_id", kFailbackOptions);
               c.default_value = Value(AUTOMATIC_FAILBACK_ID);
               return c;
           }())}});

    // The two lookup tables come first because the log refers to them. The log points at the
    // server table twice, once for the spare and once for the protected server, and keeps its own
    // reference to a failback option beside the group's.
    r.add({.app = "failover",
           .name = "0009_failover_log",
           .later_dependencies = {{"server", "0028_server_failbacksupported"}},
           .operations = {
               db::CreateModel(named(kFailbackStatus)),
               db::CreateModel(named(kFailoverOptions)),
               db::CreateModel(
                   {.name = kLog,
                    .columns = {id(), chr("slug", 150, {}, true),
                                col("startTime", ColumnKind::DateTime, true),
                                col("endTime", ColumnKind::DateTime, true),
                                fk("failbackStatus_id", kFailbackStatus, true),
                                fk("failoverOptions_id", kFailoverOptions, true),
                                fk("failbackOptions_id", kFailbackOptions, true),
                                fk("spareServer_id", kServer), fk("protectedServer_id", kServer),
                                fk("failoverGroup_id", kGroup), boolean("isActiveFailover", false),
                                integer("failbackCompletion", 0), integer("failbackErrorCount", 0),
                                integer("failbackSuccessCount", 0), integer("failbackAgentPort", 0),
                                chr("failbackAgentToken", 64, Value(""))}}),
           }});

    // Group slugs widen to 150 characters. Going back, slugs are cut first so that the older
    // column can take them.
    r.add({.app = "failover",
           .name = "0010_alter_failovergroup_slug",
           .operations = {
               db::AlterField(kGroup, chr("slug", 150, {}, true)),
               db::RunSQL({}, {{Engine::SQLite, slug_cut_sql(Engine::SQLite)},
                               {Engine::PostgreSQL, slug_cut_sql(Engine::PostgreSQL)},
                               {Engine::MySQL, slug_cut_sql(Engine::MySQL)},
                               {Engine::SQLServer, slug_cut_sql(Engine::SQLServer)}}),
           }});

    // The list-preference switches get their final labels ("Name", "spare servers",
    // "protected servers"); the database does not change.
    r.add({.app = "failover",
           .name = "0011_alter_failovergrouplistpreferences_labels",
           .operations = {}});
}

}  // namespace kestrane::failover
