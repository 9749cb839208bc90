/*
 * Runs the schema side of installing, updating and downgrading: it moves the database to the
 * migrations of the current program or to the targets of another manifest, and fills the fixed
 * rows. The command functions parse their arguments, then call a routine with the shared context
 * through a guard that turns exceptions into an abort code. Which way a database goes is decided
 * by comparing manifest revisions and by looking at which history tables exist. That choice also
 * covers databases whose history is still kept by South, the older Django migration tool, for
 * which an external legacy tool does part of the work. The context must be set before a command
 * runs.
 */
#include "framework/db/commands.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "framework/db/helpers.hpp"

namespace kestrane::framework::db {

std::string to_string(SouthTransitionType t) {
    switch (t) {
        case SouthTransitionType::None:
            return "NONE";
        case SouthTransitionType::ToCurrent:
            return "TO_CURRENT";
        case SouthTransitionType::ToLegacy:
            return "TO_LEGACY";
    }
    // Reached only for a value outside the enumerators, for instance one cast from an integer.
    return "NONE";
}

// ---- manifest ----

std::optional<MigrationTargetForApp> Manifest::target_for(const std::string& app) const {
    // Third-party apps are searched first, so their entry wins if an app is in both lists.
    for (auto* list : {&THIRD_PARTY_APPS, &LOCAL_APPS})
        for (auto& t : *list)
            if (t.app == app) return t;
    return std::nullopt;
}

nlohmann::json Manifest::to_json() const {
    auto list = [](const std::vector<MigrationTargetForApp>& v) {
        nlohmann::json a = nlohmann::json::array();
        for (auto& t : v)
            a.push_back(
                {{"app", t.app}, {"target", t.target}, {"from_south_target", t.from_south_target}});
        return a;
    };
    nlohmann::json j{{"REVISION", REVISION},
                     {"INITIAL_MIGRATION_FILENAME", INITIAL_MIGRATION_FILENAME},
                     {"PRE_INITIAL_MIGRATION_FILENAME", PRE_INITIAL_MIGRATION_FILENAME},
                     {"THIRD_PARTY_APPS", list(THIRD_PARTY_APPS)},
                     {"LOCAL_APPS", list(LOCAL_APPS)}};
    // Written only when set, because should_transition_south reads the mere presence of this key
    // in an older manifest as a sign that no return to South is needed.
    if (INITIAL_CURRENT_MIGRATION_FILENAME)
        j["INITIAL_CURRENT_MIGRATION_FILENAME"] = *INITIAL_CURRENT_MIGRATION_FILENAME;
    nlohmann::json map = nlohmann::json::object();
    // Repeats the two lists keyed by app label for readers of the file; from_json ignores it and
    // rebuilds from the lists alone.
    for (auto* l : {&THIRD_PARTY_APPS, &LOCAL_APPS})
        for (auto& t : *l)
            map[t.app] = {
                {"app", t.app}, {"target", t.target}, {"from_south_target", t.from_south_target}};
    j["APP_LABEL_TO_TARGET_MAP"] = map;
    return j;
}

Manifest Manifest::from_json(const nlohmann::json& j) {
    Manifest m;
    // A missing key gives an empty string. A value that is not a string is taken as its JSON text,
    // so a revision written as the number 120 is read as "120".
    auto text = [&](const char* k) {
        if (!j.contains(k)) return std::string();
        const auto& v = j.at(k);
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    m.REVISION = text("REVISION");
    if (j.contains("INITIAL_CURRENT_MIGRATION_FILENAME"))
        m.INITIAL_CURRENT_MIGRATION_FILENAME = text("INITIAL_CURRENT_MIGRATION_FILENAME");
    m.INITIAL_MIGRATION_FILENAME = text("INITIAL_MIGRATION_FILENAME");
    m.PRE_INITIAL_MIGRATION_FILENAME = text("PRE_INITIAL_MIGRATION_FILENAME");
    auto list = [&](const char* k) {
        std::vector<MigrationTargetForApp> out;
        if (!j.contains(k)) return out;
        for (auto& t : j.at(k))
            out.push_back(
                {t.value("app", ""), t.value("target", ""), t.value("from_south_target", "")});
        return out;
    };
    m.THIRD_PARTY_APPS = list("THIRD_PARTY_APPS");
    m.LOCAL_APPS = list("LOCAL_APPS");
    return m;
}

Manifest read_manifest(const std::filesystem::path& folder) {
    auto path = folder / kNewManifestFile;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("manifest not found: " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    // JSON errors, both of syntax and of an unexpected type, are rethrown with the file's path, so
    // callers need to handle only std::runtime_error and the log shows which manifest was bad.
    try {
        return Manifest::from_json(nlohmann::json::parse(ss.str()));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("manifest " + path.string() + " cannot be read: " + e.what());
    }
}

void write_manifest(const std::filesystem::path& folder, const Manifest& m) {
    std::ofstream out(folder / kNewManifestFile);
    out << m.to_json().dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write manifest in " + folder.string());
}

// ---- seeding ----

InitialDataRegistry& InitialDataRegistry::instance() {
    // Created on first use, so registrations made during static initialisation find it ready.
    static InitialDataRegistry r;
    return r;
}

// Does not look for an existing entry of the same app; a second call adds a second fill. Callers
// that may run twice must ask has() first.
void InitialDataRegistry::add(std::string app, Fill fill, std::vector<const ModelMeta*> models) {
    entries_.push_back({std::move(app), std::move(fill), std::move(models)});
}

bool InitialDataRegistry::has(const std::string& app) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.app == app; });
}

// Entries named in order_ come first, in that order, then the rest as they were registered. With
// order_ {settings, organization} and entries late, organization, settings the result is settings,
// organization, late. A name in order_ without an entry adds nothing. The pointers refer to
// entries_ and are invalid after the next add.
std::vector<const InitialDataRegistry::Entry*> InitialDataRegistry::ordered() const {
    std::vector<const Entry*> out;
    for (auto& app : order_)
        for (auto& e : entries_)
            if (e.app == app) out.push_back(&e);
    for (auto& e : entries_)
        if (std::find(order_.begin(), order_.end(), e.app) == order_.end()) out.push_back(&e);
    return out;
}

std::vector<std::string> InitialDataRegistry::seeding_order() const {
    std::vector<std::string> out;
    for (const Entry* e : ordered()) out.push_back(e->app);
    return out;
}

void InitialDataRegistry::run_all(Database& db,
                                  const std::shared_ptr<spdlog::logger>& logger) const {
    const std::vector<const Entry*> ordered = this->ordered();
    for (auto* e : ordered) e->fill(db, logger);
    // PostgreSQL does not advance a sequence when rows are inserted with explicit keys, so the
    // next ordinary insert could collide with a seeded row. The sequences are moved after all
    // fills, when no later fill can add rows to the same table.
    if (db.engine() == Engine::PostgreSQL)
        for (auto* e : ordered)
            for (auto* m : e->models) SetSequence(*m, db);
}

// ---- options ----

MigrationOptions parse_migration_options(const std::vector<std::string>& params) {
    MigrationOptions o;
    // Accepts "-v 2", "--verbosity 2", "--verbosity=2" and "-v2". Other arguments are passed over
    // without an error, since the same list also carries positional parameters such as a folder.
    // If the option is repeated, the last value counts.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string& p = params[i];
        std::optional<std::string> v;
        if (p == "-v" || p == "--verbosity") {
            if (i + 1 >= params.size())
                throw std::invalid_argument("argument -v/--verbosity: expected one argument");
            v = params[++i];
        } else if (p.rfind("--verbosity=", 0) == 0) {
            // The prefix "--verbosity=" is 12 characters long, so "--verbosity=3" leaves "3". An
            // empty rest fails the check below.
            v = p.substr(12);
        } else if (p.size() > 2 && p.rfind("-v", 0) == 0 && p[2] != '-') {
            v = p.substr(2);
        } else if (p == "--noinput") {
            o.interactive = false;
        }
        if (v) {
            // Checked as text before the conversion, so std::stoi sees a single digit and cannot
            // throw or accept something like "2x".
            if (*v != "0" && *v != "1" && *v != "2" && *v != "3")
                throw std::invalid_argument("argument -v/--verbosity: invalid choice: '" + *v +
                                            "' (choose from 0, 1, 2, 3)");
            o.verbosity = std::stoi(*v);
        }
    }
    return o;
}

std::vector<std::string> positional_params(const std::vector<std::string>& params) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string& p = params[i];
        if (p == "-v" || p == "--verbosity") {
            // Skips the option's value too; otherwise {"-v", "2", "/backup"} would give "2" as the
            // folder.
            ++i;
            continue;
        }
        if (!p.empty() && p[0] == '-') continue;
        out.push_back(p);
    }
    return out;
}

// ---- context ----

namespace {
// One context for the whole process, read by every command through guarded and changeable through
// migration_command_context. There is no lock around it.
MigrationCommandContext g_ctx;

std::filesystem::path manifest_folder(MigrationCommandContext& ctx,
                                      const std::optional<std::filesystem::path>& folder) {
    return folder ? *folder : ctx.site_root;
}

// Drops targets the registry does not have, so a manifest may name apps or migrations that are not
// registered here. run_backward_migrations does the opposite and refuses an unknown target.
std::vector<MigrationKey> known(const MigrationRegistry& r, std::vector<MigrationKey> keys) {
    std::erase_if(keys,
                  [&](const MigrationKey& k) { return r.find(k.first, k.second) == nullptr; });
    return keys;
}

// Logs a std::exception under the routine's name and returns ABORT_MIGRATION_CODE, so the calling
// program gets an exit code. Arguments are parsed before this call, so a bad verbosity still
// throws out of the command.
template <class F>
int guarded(const char* name, F&& fn) {
    auto& ctx = g_ctx;
    auto logger = ctx.logger ? ctx.logger : spdlog::default_logger();
    try {
        return fn(ctx);
    } catch (const std::exception& e) {
        logger->error("{}: {}", name, e.what());
        return ABORT_MIGRATION_CODE;
    }
}

std::optional<std::filesystem::path> folder_param(const std::vector<std::string>& params) {
    auto pos = positional_params(params);
    if (pos.empty()) return std::nullopt;
    return std::filesystem::path(pos[0]);
}
}  // namespace

void set_migration_command_context(MigrationCommandContext ctx) {
    g_ctx = std::move(ctx);
}
MigrationCommandContext& migration_command_context() {
    return g_ctx;
}

// ---- routines ----

void run_for_fresh_install(MigrationCommandContext& ctx, const MigrationOptions&) {
    ctx.logger->info("Configuring new database...");
    MigrationExecutor ex(*ctx.db, *ctx.registry, ctx.logger);
    // The tables must exist before the seeds write to them.
    ex.migrate_all();
    ctx.seeds->run_all(*ctx.db, ctx.logger);
}

int run_for_update(MigrationCommandContext& ctx, const MigrationOptions&) {
    ctx.logger->info("Updating migrations...");
    // Has to come before migrate_all: the transition is offered only while the new history table
    // does not exist yet. No folder is given, so the manifest in site_root is the one compared.
    if (should_transition_south(ctx, std::nullopt) == SouthTransitionType::ToCurrent) {
        if (transition_from_south(ctx) != 0) return ABORT_MIGRATION_CODE;
    }
    MigrationExecutor ex(*ctx.db, *ctx.registry, ctx.logger);
    ex.migrate_all();
    // Seeds run on every update as well, so a fill will meet the rows of earlier runs and has to
    // allow for them.
    ctx.seeds->run_all(*ctx.db, ctx.logger);
    return 0;
}

// True when the folder's revision is the same as the current one or newer: against a current
// "100", "120" gives true and "90" false. A manifest that cannot be read or compared is logged and
// also gives false, so false alone does not prove an older revision.
bool compare_manifests(MigrationCommandContext& ctx,
                       const std::optional<std::filesystem::path>& folder) {
    try {
        Manifest other = read_manifest(manifest_folder(ctx, folder));
        ctx.logger->info("Comparing current {} and new {}", ctx.manifest.REVISION, other.REVISION);
        std::size_t used = 0;
        long long theirs = std::stoll(other.REVISION, &used);
        // std::stoll stops at the first character that is not a digit, so "12a" would pass as 12
        // without this comparison of the consumed length.
        if (used != other.REVISION.size()) throw std::invalid_argument("revision is not a number");
        long long ours = std::stoll(ctx.manifest.REVISION);
        return theirs >= ours;
    } catch (const std::exception& e) {
        ctx.logger->error("compare_manifests: {}", e.what());
        return false;
    }
}

SouthTransitionType should_transition_south(MigrationCommandContext& ctx,
                                            const std::optional<std::filesystem::path>& folder) {
    SouthTransitionType result = SouthTransitionType::None;
    auto path = manifest_folder(ctx, folder);
    if (std::filesystem::exists(path / kNewManifestFile)) {
        if (compare_manifests(ctx, folder)) {
            // South's history without the new one means a database that was never moved over. Once
            // the new table exists, the transition is not chosen again.
            if (ctx.db->table_exists("south_migrationhistory") &&
                !ctx.db->table_exists(MigrationRecorder::kTable))
                result = SouthTransitionType::ToCurrent;
        } else {
            // An unreadable manifest also lands here, since compare_manifests reports it as false;
            // reading it again throws, and the result is then no transition instead of a downgrade
            // to South.
            try {
                Manifest other = read_manifest(path);
                result = other.INITIAL_CURRENT_MIGRATION_FILENAME ? SouthTransitionType::None
                                                                  : SouthTransitionType::ToLegacy;
            } catch (const std::exception&) {
                result = SouthTransitionType::None;
            }
        }
    }
    ctx.logger->info("south transition: {}", to_string(result));
    return result;
}

int transition_from_south(MigrationCommandContext& ctx) {
    ctx.logger->info("Transitioning from south...");
    // The legacy tool goes first and must succeed, because the steps after it start from the
    // schema it leaves. A context without the tool counts as a failure, before anything in the
    // database is touched.
    if (!ctx.run_legacy_tool || ctx.run_legacy_tool({"update_migrations"}) != 0) {
        ctx.logger->error("Failed to update legacy migrations");
        return ABORT_MIGRATION_CODE;
    }
    Database& db = *ctx.db;
    if (db.table_exists(ctx.content_types_table))
        db.execute("DELETE FROM " + db.dialect().quote(ctx.content_types_table));
    MigrationExecutor ex(db, *ctx.registry, ctx.logger);
    if (auto ct = ctx.manifest.target_for(ctx.content_types_app); ct && !ct->target.empty())
        ex.migrate(known(*ctx.registry, {{ct->app, ct->target}}), {.fake_initial = true});
    // The local apps and the mail queue are gathered into one call with fake set. The other
    // third-party apps follow one by one with fake_initial, and the two apps already handled are
    // skipped there.
    std::vector<MigrationKey> fake;
    for (auto& t : ctx.manifest.LOCAL_APPS)
        if (!t.from_south_target.empty()) fake.emplace_back(t.app, t.from_south_target);
    if (auto mail = ctx.manifest.target_for(ctx.email_queue_app);
        mail && !mail->from_south_target.empty())
        fake.emplace_back(mail->app, mail->from_south_target);
    ex.migrate(known(*ctx.registry, fake), {.fake = true});
    for (auto& t : ctx.manifest.THIRD_PARTY_APPS) {
        if (t.app == ctx.content_types_app || t.app == ctx.email_queue_app ||
            t.from_south_target.empty())
            continue;
        ex.migrate(known(*ctx.registry, {{t.app, t.from_south_target}}), {.fake_initial = true});
    }
    return 0;
}

int run_backward_migrations(MigrationCommandContext& ctx,
                            const std::optional<std::filesystem::path>& folder,
                            const MigrationOptions&) {
    try {
        auto path = manifest_folder(ctx, folder);
        bool to_legacy = should_transition_south(ctx, folder) == SouthTransitionType::ToLegacy;
        std::vector<MigrationTargetForApp> local, third;
        // On the way back to South the targets come from the current manifest, whose
        // from_south_target values name the matching points. Otherwise the other version's own
        // manifest says where each app must stop.
        if (to_legacy) {
            local = ctx.manifest.LOCAL_APPS;
            third = ctx.manifest.THIRD_PARTY_APPS;
        } else {
            Manifest other = read_manifest(path);
            local = other.LOCAL_APPS;
            third = other.THIRD_PARTY_APPS;
        }
        MigrationExecutor ex(*ctx.db, *ctx.registry, ctx.logger);
        for (auto* list : {&local, &third})
            for (auto& t : *list) {
                const std::string& target = to_legacy ? t.from_south_target : t.target;
                if (target.empty()) continue;
                // An unknown target stops the run through the catch below. Apps earlier in the
                // lists have already been migrated by then.
                if (!ctx.registry->find(t.app, target))
                    throw DatabaseError("unknown migration target " + t.app + "." + target);
                ex.migrate({{t.app, target}});
            }
        if (to_legacy) {
            // Dropped only after the last migration, as the executor's history is no longer
            // needed. If the table stayed, a later update would see it and not choose the
            // transition from South again.
            ctx.db->execute("DROP TABLE " + ctx.db->dialect().quote(MigrationRecorder::kTable));
            if (!ctx.run_legacy_tool ||
                ctx.run_legacy_tool({"downgrade_migrations", path.string()}) != 0)
                return ABORT_MIGRATION_CODE;
        }
        return 0;
    } catch (const std::exception& e) {
        ctx.logger->error("run_backward_migrations: {}", e.what());
        return ABORT_MIGRATION_CODE;
    }
}

// ---- commands ----

int new_migrations_command(const std::vector<std::string>& params) {
    auto o = parse_migration_options(params);
    return guarded("run_for_fresh_install", [&](MigrationCommandContext& c) {
        run_for_fresh_install(c, o);
        return 0;
    });
}

int update_migrations_command(const std::vector<std::string>& params) {
    auto o = parse_migration_options(params);
    return guarded("run_for_update",
                   [&](MigrationCommandContext& c) { return run_for_update(c, o); });
}

int downgrade_migrations_command(const std::vector<std::string>& params) {
    auto o = parse_migration_options(params);
    auto folder = folder_param(params);
    return guarded("run_backward_migrations", [&](MigrationCommandContext& c) {
        return run_backward_migrations(c, folder, o);
    });
}

int compare_manifests_command(const std::vector<std::string>& params) {
    parse_migration_options(params);
    auto folder = folder_param(params);
    return guarded("compare_manifests", [&](MigrationCommandContext& c) {
        // Here 1 means the folder's revision is not older, and 0 covers both an older and an
        // unreadable manifest; it is an answer, not the usual success code.
        return compare_manifests(c, folder) ? 1 : 0;
    });
}

int transition_south_check_command(const std::vector<std::string>& params) {
    parse_migration_options(params);
    auto folder = folder_param(params);
    return guarded("should_transition_south", [&](MigrationCommandContext& c) {
        // The numeric value of the enumerator is the command's result, so renumbering
        // SouthTransitionType changes what the calling program receives.
        return static_cast<int>(should_transition_south(c, folder));
    });
}

}  // namespace kestrane::framework::db
