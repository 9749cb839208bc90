/*
 * Builds JSON answers about the running installation and packs its log files with a system summary
 * into one zip file held in memory. The builder functions take their database, configuration or
 * folder as arguments, and register_status_api wraps them in GET views that call them again for
 * each request. The schema revision is the only value kept between calls: set_schema_revision
 * stores it and system_info copies it, both under one mutex. The bundle view joins the two halves,
 * since get_kn_manifest_info collects the summary that build_log_bundle then stores beside the
 * logs.
 */
#include "diagnostics/status.hpp"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/api.hpp"
#include "framework/http/auth.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "settings/environment.hpp"
#include "zqapi_session/quorlen.hpp"

#ifndef KN_BUILD_DATE
// A build that does not define the macro still compiles and reports an empty build_date.
#define KN_BUILD_DATE ""
#endif

namespace kestrane::diagnostics {

namespace fs = std::filesystem;

namespace {

// Relies on format_datetime putting the separator between date and time at index 10, right after a
// ten-character date: "2026-03-01 12:00:00" becomes "2026-03-01T12:00:00Z". No zone conversion
// happens here, so the value must already be UTC. A missing time becomes JSON null.
ojson iso(const std::optional<db::DateTime>& t) {
    if (!t) return nullptr;
    std::string s = db::format_datetime(*t);
    s[10] = 'T';
    return s + "Z";
}

// Guards g_revision; it is held only for one move or copy of the string.
std::mutex g_revision_mutex;
std::string g_revision;

std::string lower(std::string s) {
    // The character is taken as unsigned char because std::tolower is undefined for negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, and the
// error names only the file, not its folder.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("Unable to read " + p.filename().string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

ojson build_importer_health_dict(std::int64_t id, const std::optional<options::Importer>& row,
                                 std::chrono::seconds threshold, db::DateTime now) {
    if (!row)
        return {
            {"id", id}, {"lastActivity", nullptr}, {"startTime", nullptr}, {"contactThreshold", 1}};
    // The comparison is strict: with a threshold of 60 s, 59 s of silence gives 0 and exactly 60 s
    // gives 1. A lastActivity later than `now` gives a negative difference and counts as recent.
    const bool recent = now - row->lastActivity < threshold;
    return {{"id", id},
            {"lastActivity", iso(row->lastActivity)},
            {"startTime", iso(row->startTime)},
            {"contactThreshold", recent ? 0 : 1}};
}

ojson build_sub_importer_health_dict(const options::Importer& row) {
    return {
        {"id", row.id}, {"lastActivity", iso(row.lastActivity)}, {"startTime", iso(row.startTime)}};
}

ojson ktr_health(db::DateTime now, db::Database& d) {
    // All rows are loaded at once and looked up by id, so a further named service costs no further
    // statement.
    std::map<std::int64_t, options::Importer> rows;
    for (auto& r : db::objects<options::Importer>(d).order_by({"id"}).all()) rows[r.id] = r;
    // A service without a row still gets an entry, because the empty optional makes
    // build_importer_health_dict answer with null times and the late flag.
    auto named = [&](std::int64_t id, std::chrono::seconds threshold) {
        auto it = rows.find(id);
        return build_importer_health_dict(
            id, it == rows.end() ? std::nullopt : std::optional<options::Importer>(it->second),
            threshold, now);
    };
    // The ids answered under their own keys below. A service that gets a key of its own must be
    // added here too, or it also shows up among the sub importers.
    const std::set<std::int64_t> own = {options::BRAIN_IMPORTER_ID, options::SEND_MAIL_IMPORTER_ID,
                                        options::LUMIVET_IMPORTER_ID,
                                        options::DATAROLLOFF_IMPORTER_ID};
    ojson subs = ojson::array();
    for (const auto& [id, row] : rows)
        if (!own.count(id)) subs.push_back(build_sub_importer_health_dict(row));
    // The roll-off threshold is declared in hours and the helper takes seconds, so 30 h is passed
    // as 108000 s.
    return {
        {"main_importer_service", named(options::BRAIN_IMPORTER_ID, CONTACT_THRESHOLD)},
        {"email_service", named(options::SEND_MAIL_IMPORTER_ID, CONTACT_THRESHOLD)},
        {"ai_camera_inspection_service", named(options::LUMIVET_IMPORTER_ID, CONTACT_THRESHOLD)},
        {"datarolloff_service",
         named(options::DATAROLLOFF_IMPORTER_ID,
               std::chrono::duration_cast<std::chrono::seconds>(DATAROLLOFF_CONTACT_THRESHOLD))},
        {"sub_importer_services", subs}};
}

// Until this is called, system_info reports an empty revision.
void set_schema_revision(std::string revision) {
    std::lock_guard<std::mutex> lk(g_revision_mutex);
    g_revision = std::move(revision);
}

ojson system_info() {
    std::string revision;
    {
        // The copy is made under the lock and the answer is built after its release, so a
        // concurrent set_schema_revision cannot change the text while it is being read.
        std::lock_guard<std::mutex> lk(g_revision_mutex);
        revision = g_revision;
    }
    return {{"version", options::running_version()},
            {"timezone", settings::local_time_zone_name()},
            {"build_date", KN_BUILD_DATE},
            {"zqapi_version", zqapi::ZQAPI_VERSION()},
            {"revision", revision}};
}

ojson system_database_info(const database::DatabaseConfig& config) {
    std::string engine;
    switch (config.engine) {
        case database::Engine::postgresql:
            engine = "postgresql";
            break;
        case database::Engine::mssql:
            engine = "mssql";
            break;
        // Other engines are reported by the identifier from the configuration, and by the engine's
        // general name only when that identifier is empty.
        default:
            engine = config.engine_identifier.empty()
                         ? std::string(database::engine_name(config.engine))
                         : config.engine_identifier;
    }
    const std::string host = lower(config.host);
    // Only an empty host and these three exact texts count as local; the host is not resolved.
    // Lowering makes "LocalHost" match, while the answer keeps the configured spelling.
    const bool local = host.empty() || host == "::1" || host == "127.0.0.1" || host == "localhost";
    return {{"engine", engine},
            {"is_local", local},
            {"host", config.host},
            {"name", config.name},
            {"port", config.port}};
}

ojson get_kn_manifest_info(db::Database& d) {
    // One call delivers both role lists, which are placed under separate keys below.
    ojson roles = get_user_roles(d);
    ojson sites = ojson::array();
    for (const auto& s : db::objects<server::dynamicdns::Site>(d).order_by({"id"}).all())
        sites.push_back({{"id", s.id}, {"domain", s.domain}, {"name", s.name}});
    ojson migrations = ojson::array();
    const db::Dialect& dialect = d.dialect();
    // The table and column names are quoted through the dialect, so the same statement runs on
    // each engine's quoting rules. The result columns are read by position below, so their order
    // here matters.
    for (const auto& r :
         d.query("SELECT " + dialect.quote("id") + ", " + dialect.quote("app") + ", " +
                 dialect.quote("name") + ", " + dialect.quote("applied") + " FROM " +
                 dialect.quote("framework_migrations") + " ORDER BY " + dialect.quote("id"))) {
        ojson applied = value_json(r[3]);
        // An engine may return the time as text. It is then parsed, so that it passes through the
        // same value_json conversion as a real time value; text that does not parse stays in the
        // answer unchanged.
        if (std::holds_alternative<std::string>(r[3])) {
            try {
                applied = value_json(db::parse_datetime(std::get<std::string>(r[3])));
            } catch (const std::exception&) {
            }
        }
        migrations.push_back({{"id", value_json(r[0])},
                              {"app", value_json(r[1])},
                              {"name", value_json(r[2])},
                              {"applied", applied}});
    }
    return {{"kn_info", system_info()},
            {"server_status", get_servers_status(d)},
            {"camera_status", get_cameras_status(d)},
            {"managed_user_roles", roles["managed_user_roles"]},
            {"unmanaged_user_roles", roles["unmanaged_user_roles"]},
            {"users", get_num_users(d)},
            {"webservice_status", get_webservices_status(d)},
            {"domain", get_domain_associations(d)},
            {"failover", get_failover_data(d)},
            {"sites", sites},
            {"migrations", migrations}};
}

std::string build_log_bundle(const fs::path& site_folder, const std::string& name,
                             const ojson& summary) {
    struct Member {
        std::string path, bytes;
    };
    // All files are read before the archive is started, so an unreadable one throws before any
    // compression. Their bytes stay in memory until the function returns.
    std::vector<Member> members;
    const fs::path logs = site_folder / "logs";
    // A missing logs folder adds nothing and is no error.
    if (fs::is_directory(logs)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(logs))
            if (e.is_regular_file()) files.push_back(e.path());
        // A directory iterator has no defined order; sorting gives the entries a stable one.
        std::sort(files.begin(), files.end());
        // With the name "site1", the file "logs/server.log" is stored as "site1/server.log.txt".
        for (const auto& f : files)
            members.push_back({name + "/" + f.filename().string() + ".txt", read_file(f)});
    }
    if (fs::is_directory(site_folder)) {
        std::vector<fs::path> files;
        // rfind with position 0 tests for a prefix only: "logfile.1" is taken, "old_logfile" is
        // not. Subfolders are not searched.
        for (const auto& e : fs::directory_iterator(site_folder))
            if (e.is_regular_file() && e.path().filename().string().rfind("logfile", 0) == 0)
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            members.push_back({f.filename().string() + ".txt", read_file(f)});
    }
    members.push_back({"kninfo.json", summary.dump(1)});
    std::ostringstream zip;
    // The flag tells Poco that the output can seek, which a string stream can, so sizes can be
    // written back into the entry headers.
    Poco::Zip::Compress compress(zip, true);
    for (const auto& m : members) {
        std::istringstream in(m.bytes);
        // Each entry carries the time of packing, not the file's own time. PATH_UNIX makes "/" the
        // separator on every platform.
        compress.addFile(in, Poco::DateTime(), Poco::Path(m.path, Poco::Path::PATH_UNIX),
                         Poco::Zip::ZipCommon::CM_DEFLATE);
    }
    // Closing writes the central directory that zip readers look for, so it must come before the
    // bytes are taken.
    compress.close();
    return zip.str();
}

void register_status_api(rest::ApiRouter& router, StatusSources sources) {
    // The two sources are copied into locals because the handlers capture them by value and run
    // long after this function has returned. The defaults are functions too, so folder and
    // configuration are looked up per request and not at registration.
    auto site_folder = sources.site_folder;
    if (!site_folder) site_folder = [] { return settings::site_root(); };
    auto database_config = sources.database_config;
    if (!database_config) database_config = [] { return database::default_database(); };
    // The section asks for a login; views that need another rule set their own permissions below.
    rest::ApiSection section(router, "system/", {rest::IsAuthenticated()});

    // Builds a view that answers GET only. It is returned as a shared pointer so that the caller
    // can still change its permissions before registering it.
    auto view = [](std::string name, std::function<http::Response(http::Request&)> get,
                   std::string summary) {
        auto v = std::make_shared<rest::ApiView>();
        v->name = std::move(name);
        v->methods["GET"] = std::move(get);
        v->docs["GET"] = {.summary = std::move(summary)};
        return v;
    };
    section.view("health",
                 view(
                     "ktr_health",
                     [](http::Request&) { return http::Response::json(ktr_health(db::now())); },
                     "The liveness of the service processes."),
                 "ktr_health");
    section.view(
        "",
        view(
            "system_info", [](http::Request&) { return http::Response::json(system_info()); },
            "This build's version, time zone, build date and schema revision."),
        "system_info");
    section.view("database",
                 view(
                     "system_database_info",
                     [database_config](http::Request&) {
                         return http::Response::json(system_database_info(database_config()));
                     },
                     "The database engine, host, name and port."),
                 "system_database_info");
    auto version = view(
        "APIKTRVersion",
        [](http::Request&) {
            return http::Response::json({{"version", options::running_version()}});
        },
        "This build's version.");
    // Opens the version to callers without a login.
    version->permissions = {rest::AllowAny()};
    section.view("version", version, "APIKTRVersion");
    auto capacity = view(
        "APIHasCapacity",
        [](http::Request&) {
            return http::Response::json({{"capacity", true}});
        },
        "Whether the system takes more recorders.");
    capacity->permissions = {rest::IsRootAdmin()};
    section.view("capacity", capacity, "APIHasCapacity");

    auto bundle = view(
        "KTRLogsViewSet",
        [site_folder](http::Request& request) {
            // The same name is used for the folder inside the archive and for the download file,
            // so the two match.
            const std::string name = api::get_logs_dir_name(request);
            http::Response r;
            r.body = build_log_bundle(site_folder(), name, get_kn_manifest_info());
            r.content_type = "application/zip";
            r.set_header("Content-Disposition", "attachment; filename=" + name + ".zip");
            return r;
        },
        "The log files and the system summary as one zip file.");
    bundle->permissions = {rest::IsRootAdmin()};
    section.view("logs/bundle", bundle, "ktrlogs-bundle");
    // Returns only the full address of the bundle, built from the current request, without reading
    // a log file.
    auto link = view(
        "KTRLogsViewSet",
        [](http::Request& request) {
            return http::Response::json(
                {{"link", request.absolute_uri("/api/system/logs/bundle/")}});
        },
        "The address of the log bundle.");
    link->permissions = {rest::IsRootAdmin()};
    section.view("logs/link", link, "ktrlogs-link");
}

void add_logs_redirect(http::Router& router) {
    // Only a login is checked here. The target view applies its own root administrator check, so
    // the redirect grants nothing.
    router.add("logs/bundle/", http::login_required([](http::Request&) {
                   return http::Response::redirect("/api/system/logs/bundle/");
               }),
               "ktr_logs");
}

}  // namespace kestrane::diagnostics
