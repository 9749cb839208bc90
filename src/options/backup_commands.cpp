/*
 * Writes a backup archive and restores one, by running the PostgreSQL tools as child processes and
 * reading and writing zip files with libzip. Both directions start from a SettingsObject, and both
 * report failure through an integer that becomes the installer's exit status: a small error code
 * from the message tables, or the status of the tool that failed. The save path fills an archive
 * handle, adds a dump and a description file, and closes the handle. The restore path moves the
 * media folder aside, extracts, then replaces the database between stopping and starting the
 * services. Registration ties both to the installer and wraps a restore in reading its schedule
 * before and recording the outcome after, since the database in between is a different one.
 */
#include "options/backup_commands.hpp"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <date/date.h>

#include "database/connection.hpp"
#include "framework/db/commands.hpp"
#include "installer/commands.hpp"
#include "options/backups.hpp"
#include "options/banners.hpp"
#include "schedule/models.hpp"
#include "settings/environment.hpp"

namespace kestrane::options {

namespace fs = std::filesystem;
using db::Value;

namespace {

struct ToolResult {
    // Starts as a failure, so a result that was never filled in cannot pass for success.
    int status = -1;
    // What the tool wrote to standard error, or the exception text when it could not be run.
    std::string err;
};

// Runs a program with an argument list (no shell) in `folder`; the environment is the
// installer's with `extra` added. Standard output is discarded unless `out` is given.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra, const fs::path& folder,
                    std::string* out = nullptr) {
    Poco::Pipe o, e;
    Poco::Process::Env env(extra.begin(), extra.end());
    ToolResult r;
    try {
        Poco::ProcessHandle child =
            Poco::Process::launch(program, args, folder.string(), nullptr, &o, &e, env);
        std::string err_text;
        // Standard error is drained on its own thread while this one reads standard output. Read
        // one after the other, a child that filled the second pipe would block on it while we
        // waited for the first to end.
        std::thread errors([&] {
            Poco::PipeInputStream from(e);
            std::stringstream s;
            s << from.rdbuf();
            err_text = s.str();
        });
        {
            Poco::PipeInputStream from(o);
            std::stringstream s;
            s << from.rdbuf();
            if (out) *out = s.str();
        }
        // The join comes before err_text is read below, as the thread writes that string.
        errors.join();
        r.status = child.wait();
        r.err = err_text;
    } catch (const std::exception& ex) {
        // An exception becomes an ordinary failed result, so callers need to test only the status.
        // 127 is the shell's customary status for a command that could not be run.
        r.status = 127;
        r.err = ex.what();
    }
    return r;
}

// The arguments are joined by blanks without quoting, so the text is for the log and not for
// running again. The password is not in it, since that travels in the environment.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string t = program;
    for (const auto& a : args) t += " " + a;
    return t;
}

// With postgres_dir "/opt/pg", "pg_dump" becomes "/opt/pg/bin/pg_dump"; without it the bare name
// is left to the PATH lookup.
std::string tool(const SettingsObject& s, const char* name) {
    return s.postgres_dir.empty() ? std::string(name) : (s.postgres_dir / "bin" / name).string();
}

std::string created_text(db::DateTime t) {
    auto micro = std::chrono::floor<std::chrono::microseconds>(t);
    // The part below one second, 0 to 999999. A time 30.25 s into the minute ends in
    // "30.250000+00:00", a whole second in "30+00:00".
    const auto us = (micro.time_since_epoch() % std::chrono::seconds(1)).count();
    // The time is floored to seconds first, because %S prints decimals for any finer time type.
    std::string text =
        date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
    if (us) text += fmt::format(".{:06d}", us);
    return text + "+00:00";
}

// The environment every database tool gets: the password, and on Linux the library path.
std::map<std::string, std::string> tool_environment(const SettingsObject& s,
                                                    const std::shared_ptr<spdlog::logger>& logger) {
    // libpq reads the password from PGPASSWORD, so the tools neither prompt nor show it in their
    // argument list.
    std::map<std::string, std::string> env = {{"PGPASSWORD", s.db_password}};
#ifndef _WIN32
    std::string out;
    auto r = run_tool("pg_config", {"--pkglibdir"}, {}, fs::current_path(), &out);
    if (r.status == 0) {
        // Cuts the newline after the path. If nothing but blanks came back, npos + 1 wraps to 0
        // and the result is empty.
        auto lib = out.substr(0, out.find_last_not_of(" \r\n") + 1);
        env["LD_LIBRARY_PATH"] = lib;
        logger->info("PostgreSQL library path: {}", lib);
    } else {
        // Not fatal: the tools then run with the password alone added to the environment.
        logger->error("Error retrieving PostgreSQL library path: {}", r.err);
    }
#endif
    return env;
}

// Runs the tools in order until one fails; its status, or 0.
int run_tools(const std::vector<std::pair<std::string, std::vector<std::string>>>& tools,
              const std::map<std::string, std::string>& env, const fs::path& folder,
              const std::shared_ptr<spdlog::logger>& logger) {
    // Later tools depend on earlier ones, as createdb does on dropdb, so nothing after a failure
    // is started.
    for (const auto& [program, args] : tools) {
        auto r = run_tool(program, args, env, folder);
        if (r.status != 0) {
            logger->error("Command {} failed with exit status {}: {}", command_text(program, args),
                          r.status, r.err);
            return r.status;
        }
    }
    return 0;
}

// The options shared by the PostgreSQL tools. Callers append the database name as the last
// argument.
std::vector<std::string> connection_args(const SettingsObject& s) {
    return {"-U", s.db_user, "-h", s.host_name, "-p", s.db_port};
}

// Takes its first list by value, so the caller's list stays as it was and can serve for several
// tools.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void services(const std::string& tool_name, const char* action,
              const std::shared_ptr<spdlog::logger>& logger) {
    // A failing service is logged and the loop goes on, so one that is not installed cannot stop a
    // restore or keep the others from starting.
    for (const auto& name : RESTORE_SERVICES()) {
        auto r = run_tool(tool_name, {action, name}, {}, fs::current_path());
        if (r.status != 0)
            logger->warn("Command {} {} {} exited with status {}: {}", tool_name, action, name,
                         r.status, r.err.substr(0, r.err.find_last_not_of(" \r\n") + 1));
    }
    logger->info("Service {} commands completed (see warnings above for any failures).", action);
}

// Puts the media folder back from its "_old" copy.
void put_media_back(const SettingsObject& s) {
    // Errors are collected and not thrown: this runs on failure paths, and each step is tried even
    // if the one before it failed.
    std::error_code ec;
    // apply_db_backup may have made the media folder the working folder. Leaving it before it is
    // deleted matters, because services() asks for the current path afterwards and that call
    // throws when the folder is gone.
    fs::current_path(s.kn_directory, ec);
    // The half-restored folder has to go first, since a rename does not replace a folder that has
    // content.
    fs::remove_all(s.media_folder, ec);
    fs::path old = s.media_folder;
    // += appends text without a separator: "/site/media" becomes "/site/media_old", a sibling and
    // not a child.
    old += "_old";
    fs::rename(old, s.media_folder, ec);
}

// Whether an entry name is safe to extract under a folder: relative, no "..", no drive.
bool safe_entry_name(const std::string& name) {
    // A backslash or colon is refused at any position, not just at the start, because Windows
    // reads them as separator and drive mark.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos)
        return false;
    // Compares whole path parts: "a..b/c" passes, while "a/../b" is refused although it would end
    // up inside the folder.
    for (const auto& part : fs::path(name))
        if (part == "..") return false;
    return true;
}

// Extracts every entry into `folder`; refuses absolute names, "..", links and more than the
// limits allow. Throws std::runtime_error.
void extract_all(zip_t* z, const fs::path& folder) {
    const zip_int64_t n = zip_get_num_entries(z, 0);
    // The limit can be set through the environment and is tested before anything is written.
    const zip_int64_t max_entries = settings::env_int("_KN_BACKUP_MAX_ENTRIES", 10'000'000);
    if (n > max_entries) throw std::runtime_error("the zip holds too many entries");
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, i, 0, &st) != 0) throw std::runtime_error("unreadable entry");
        const std::string name = st.name;
        if (!safe_entry_name(name)) throw std::runtime_error("unsafe entry name " + name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // For entries made on Unix the upper 16 bits of the attributes hold the file mode. Masking
        // with 0170000 leaves the file type, and 0120000 is a symbolic link: mode 0120777 is
        // refused, mode 0100644 passes.
        if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000)
            throw std::runtime_error("the zip holds a link: " + name);
        // Normalising only tidies, as in "a/./b" to "a/b"; names with ".." were refused above.
        const fs::path target = folder / fs::path(name).lexically_normal();
        // A trailing slash is how a zip marks a folder. The name is not empty here, so back() is
        // valid.
        if (name.back() == '/') {
            fs::create_directories(target);
            continue;
        }
        // An archive may list files without listing their folders, as the ones written by
        // save_db_backup do.
        fs::create_directories(target.parent_path());
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f) throw std::runtime_error("unreadable entry " + name);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        // Entries are copied in pieces of at most 1 MiB, so memory use does not grow with the
        // entry.
        std::vector<char> buf(1 << 20);
        zip_uint64_t total = 0;
        // The loop ends on 0 at the end of the entry and also on -1 for a read error; the size
        // check below tells them apart.
        for (zip_int64_t got; (got = zip_fread(f, buf.data(), buf.size())) > 0;) {
            out.write(buf.data(), got);
            total += static_cast<zip_uint64_t>(got);
        }
        zip_fclose(f);
        // Closing flushes the buffer, so a full disk shows in the stream state before it is
        // tested.
        out.close();
        // If reading an entry of 1000 bytes breaks off after 600, total is 600 and the entry is
        // refused. Without a recorded size only the stream state counts.
        if (!out || ((st.valid & ZIP_STAT_SIZE) && total != st.size))
            throw std::runtime_error("could not extract " + name);
    }
}

}  // namespace

// The text comes from the build macro and must be a whole number, because apply_db_backup passes
// it through std::stoll.
const std::string& backup_revision() {
    static const std::string r = KN_REVISION;
    return r;
}

// The names go unchanged to the service tool, as in "systemctl stop enterprise-importer".
const std::vector<std::string>& RESTORE_SERVICES() {
    static const std::vector<std::string> s = {"enterprise-importer",   "enterprise-datarolloff",
                                               "enterprise-webservice", "enterprise-sendemail",
                                               "enterprise-lumivet",    "enterprise-sorvex"};
    return s;
}

SettingsObject read_settings_object() {
    const auto& project = settings::setup_environment();
    const auto cfg = database::default_database();
    SettingsObject s;
    s.media_folder = project.media_root;
    s.kn_directory = project.site_root;
    s.db_user = cfg.user;
    s.db_name = cfg.name;
    s.host_name = cfg.host;
    // The tools are given -p in every call, so an unset port is replaced by PostgreSQL's usual
    // 5432 and not passed as an empty argument.
    s.db_port = cfg.port.empty() ? "5432" : cfg.port;
    s.db_password = cfg.password;
    s.postgres_dir = project.config.get("PostgresDir");
    s.is_postgres = cfg.engine == database::Engine::postgresql;
    // A comparison of spellings without any name lookup: the machine's own host name counts as
    // remote, and save_db_backup then ends with code 6.
    s.is_localhost =
        s.host_name == "127.0.0.1" || s.host_name == "localhost" || s.host_name == "::1";
    s.version = running_version();
    s.revision = backup_revision();
    return s;
}

int save_db_backup(const std::string& backup_name, const std::string& backup_directory,
                   const SettingsObject& settings, const std::shared_ptr<spdlog::logger>& logger,
                   db::Database& d) {
    // Logs the message and hands the code back, so that "return fail(n)" does both.
    auto fail = [&](int code, const std::string& detail = "") {
        logger->error(fill_message(get_save_backup_error_message(code), detail));
        return code;
    };
    // The words "1" and "silent" count as no value given, which is what the messages for codes 1
    // and 2 say.
    if (backup_name == "1" || backup_name == "silent") return fail(1);
    if (backup_directory == "1" || backup_directory == "silent") return fail(2);
    // "nightly" and "nightly.zip" both give "nightly.zip"; the scheduler passes the second form.
    const std::string archive = backup_name.ends_with(".zip") ? backup_name : backup_name + ".zip";
    // The name is joined to the folder below, so a separator or ".." in it would place the archive
    // elsewhere.
    if (!is_plain_backup_name(archive)) return fail(4, "the backup name is not a plain file name");
    const fs::path folder = backup_directory;
    try {
        std::error_code ignored;
        // The result is ignored because the folder usually exists already; a folder that cannot be
        // used makes the next line throw, which gives code 3.
        fs::create_directory(folder, ignored);
        fs::current_path(folder);
    } catch (const std::exception& e) {
        return fail(3, e.what());
    }
    int err = 0;
    // With ZIP_TRUNCATE an archive of the same name is treated as empty. libzip writes the file in
    // zip_close, so discarding the handle leaves no new archive behind.
    zip_t* z = zip_open((folder / archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        zip_error_t ze;
        // Without a handle there is only the bare code, which needs a zip_error_t to become text.
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return fail(4, text);
    }
    auto add_file = [&](const fs::path& file, const std::string& entry) {
        zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
        if (!src) throw std::runtime_error(zip_strerror(z));
        const zip_int64_t index = zip_file_add(z, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when zip_file_add succeeds; after a failure
            // it still belongs to us.
            zip_source_free(src);
            throw std::runtime_error(zip_strerror(z));
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    // Returns the error text, empty on success. A failed zip_close leaves the handle open, so it
    // is discarded, after the text that lives in it has been copied.
    auto close = [&]() -> std::string {
        if (zip_close(z) != 0) {
            std::string t = zip_strerror(z);
            zip_discard(z);
            return t;
        }
        return "";
    };
    logger->info("Creating backup {}...", archive);
    try {
        // A top-down walk: the files of a folder before those of its subfolders.
        std::vector<fs::path> pending = {settings.media_folder};
        std::error_code ec;
        // A missing media folder ends the walk at once and is no error; the archive then holds no
        // media files.
        while (!pending.empty() && fs::is_directory(settings.media_folder, ec)) {
            const fs::path dir = pending.front();
            pending.erase(pending.begin());
            std::vector<fs::path> files, dirs;
            for (const auto& e : fs::directory_iterator(dir)) {
                // Tested first because is_directory follows links, which could lead out of the
                // media folder or round in a circle. extract_all refuses links as well.
                if (e.is_symlink()) continue;
                if (e.is_directory())
                    dirs.push_back(e.path());
                else if (e.is_regular_file())
                    files.push_back(e.path());
            }
            // The iterator's order is unspecified; sorting gives the same entry order for the same
            // files.
            std::sort(files.begin(), files.end());
            std::sort(dirs.begin(), dirs.end());
            // Entries are named relative to the media folder with forward slashes:
            // "/site/media/img/a.png" is stored as "img/a.png".
            for (const auto& f : files)
                add_file(f, f.lexically_relative(settings.media_folder).generic_string());
            // Subfolders go to the front, which makes the walk depth first: with a and b waiting,
            // a's children x and y give a/x, a/y, b.
            pending.insert(pending.begin(), dirs.begin(), dirs.end());
        }
    } catch (const std::exception& e) {
        zip_discard(z);
        return fail(4, e.what());
    }
    if (!settings.is_postgres) {
        // Called for its log line only, as the archive has to be closed before returning.
        fail(5);
        close();
        return 5;
    }
    if (!settings.is_localhost) {
        fail(6);
        close();
        return 6;
    }
    // The dump lies at the top of the archive with the extension ".sql", which is how
    // apply_db_backup finds it.
    const std::string dump = settings.db_name + ".sql";
    const auto env = tool_environment(settings, logger);
    const int dumped = run_tools(
        {{tool(settings, "pg_dump"),
          with(connection_args(settings), {"-f", (folder / dump).string(), settings.db_name})}},
        env, folder, logger);
    if (dumped != 0) {
        close();
        return dumped;
    }
    // The random part keeps the temporary file apart from others in the folder; inside the archive
    // its name is fixed.
    const fs::path info_file = folder / ("backup_info-" + db::generate_slug() + ".txt");
    try {
        add_file(folder / dump, dump);
        // Backup rows carry the name without ".zip", so the last four characters are cut. Without
        // a row the archive gets a fresh slug and no User or Path line.
        auto row = db::objects<Backup>(d)
                       .filter("name", Value(archive.substr(0, archive.size() - 4)))
                       .first();
#ifdef _WIN32
        const char* eol = "\r\n";
#else
        const char* eol = "\n";
#endif
        // Binary mode keeps the line ends as chosen above; in text mode Windows would turn them
        // into "\r\r\n".
        std::ofstream info(info_file, std::ios::binary);
        info << "Created=" << created_text(db::now()) << eol << "KN Version=" << settings.version
             << eol << "KN Revision=" << settings.revision << eol
             << "Slug=" << (row ? row->slug : db::generate_slug()) << eol;
        if (row)
            info << "User=" << row->user << eol << "Path=" << row->path << eol
                 << "Additional data=" << row->additionalData.value_or("") << eol;
        // Closed before it is added so that the whole text is on disk when libzip reads it.
        info.close();
        add_file(info_file, "backup_info.txt");
    } catch (const std::exception& e) {
        zip_discard(z);
        std::error_code ec;
        fs::remove(folder / dump, ec);
        fs::remove(info_file, ec);
        return fail(4, e.what());
    }
    // The sources are read when the archive is closed.
    const std::string closed = close();
    // Both temporary files go whether or not closing worked; the outcome is looked at afterwards.
    std::error_code ec;
    fs::remove(folder / dump, ec);
    fs::remove(info_file, ec);
    if (!closed.empty()) return fail(4, closed);
    logger->info("Backup saved successfully!");
    return 0;
}

std::optional<ScheduledRestore> read_scheduled_restore(const std::string& slug, db::Database& d) {
    if (slug == "1") return std::nullopt;
    auto link = db::objects<ScheduledBackup>(d).get("slug", Value(slug));
    ScheduledRestore r;
    r.link_slug = link.slug;
    if (link.scheduledAction_id) {
        auto a =
            db::objects<schedule::ScheduledAction>(d).get("id", Value(*link.scheduledAction_id));
        r.action_slug = a.slug;
        // Kept as text, which backup_restore_cleanup turns back with parse_datetime when it has to
        // recreate the action.
        r.action = {{"scheduledTime", db::format_datetime(a.scheduledTime)},
                    {"updateType", a.updateType_id},
                    {"additionalData", a.additionalData.value_or("")},
                    {"username", a.username},
                    {"recurrences", a.recurrences}};
    }
    return r;
}

int backup_restore_cleanup(const std::string& backup_path,
                           const std::optional<ScheduledRestore>& restore, int result,
                           db::Database& d) {
    // A restore started by hand has no schedule to update, so the database is left alone.
    if (!restore) return 0;
    db::atomic(
        [&] {
            // Looked up by slug, because the row ids in the restored database need not be those
            // read before.
            std::optional<schedule::ScheduledAction> action;
            if (!restore->action_slug.empty())
                action = db::objects<schedule::ScheduledAction>(d)
                             .filter("slug", Value(restore->action_slug))
                             .first();
            if (!action) {
                // The dump predates the schedule: it is recreated from what was read before.
                action.emplace();
                action->slug =
                    restore->action_slug.empty() ? db::generate_slug() : restore->action_slug;
                const auto& a = restore->action;
                action->scheduledTime =
                    a.contains("scheduledTime")
                        ? db::parse_datetime(a["scheduledTime"].get<std::string>())
                        : db::now();
                action->updateType_id = schedule::UpdateTypes::ApplyBackup;
                action->additionalData = a.value("additionalData", "");
                action->username = a.value("username", "");
                action->recurrences = a.value("recurrences", "");
            }
            if (result == 0) {
                action->status_id = schedule::ActionStatuses::Completed;
            } else {
                action->status_id = schedule::ActionStatuses::Failed;
                std::string reason = get_apply_backup_error_message(result);
                // The messages for these codes have a placeholder for the archive, so its path is
                // filled in.
                if (result == 1 || result == 3 || result == 4)
                    reason = fill_message(reason, backup_path);
                action->failureReason = reason.substr(0, 255);
            }
            // Saved before the link below is made, which needs the action's id.
            db::save(*action, {}, d);
            if (!db::objects<ScheduledBackup>(d)
                     .filter("slug", Value(restore->link_slug))
                     .exists()) {
                ScheduledBackup link;
                link.slug = restore->link_slug;
                link.scheduledAction_id = action->id;
                db::save(link, {}, d);
            }
            db::objects<BannerNotification>(d)
                .filter("type", Value(BannerTypes::SystemRestore))
                .remove(true);
        },
        d);
    return 0;
}

// Codes 1 to 5 are returned before any service is stopped or the database is touched. From the
// rename on, the "_old" folder is the way back for the media files, and the safety dump is the way
// back for the database.
int apply_db_backup(const std::string& zip_file, const SettingsObject& s,
                    const RestoreOptions& options, const std::shared_ptr<spdlog::logger>& logger) {
    auto fail = [&](int code, const std::string& detail) {
        const std::string text = fill_message(get_apply_backup_error_message(code), detail);
        // These two are refusals of an unsuitable archive, logged as information and not as
        // errors.
        if (code == 3 || code == 4)
            logger->info(text);
        else
            logger->error(text);
        return code;
    };
    // Tested before anything is moved, so a wrong path needs no undoing.
    if (!is_zip_archive(zip_file)) return fail(1, zip_file);
    fs::path old = s.media_folder;
    old += "_old";
    try {
        std::error_code ec;
        if (!fs::exists(s.media_folder, ec)) {
            logger->info("Could not find media folder, creating it.");
            // An empty "_old" folder stands in for the missing media folder, so that
            // put_media_back and the final removal work alike in both cases.
            fs::create_directories(old);
        } else {
            // Throws, giving code 2, when an "_old" folder with content is still there.
            fs::rename(s.media_folder, old);
        }
    } catch (const std::exception& e) {
        return fail(2, e.what());
    }
    std::string created, version;
    try {
        int err = 0;
        zip_t* z = zip_open(zip_file.c_str(), ZIP_RDONLY, &err);
        if (!z) throw std::runtime_error("the zip file cannot be read");
        // Closes the handle on each way out of the block, by return or by exception. It was opened
        // read-only, so discarding loses nothing.
        struct Closer {
            zip_t* z;
            ~Closer() { zip_discard(z); }
        } closer{z};
        // Opens the archive a second time on its own. A missing description gives code 3, an
        // unreadable one throws and gives code 5.
        auto info = read_backup_info(zip_file);
        if (!info) {
            put_media_back(s);
            return fail(3, zip_file);
        }
        std::map<std::string, std::string> keys;
        std::stringstream in(*info);
        for (std::string line; std::getline(in, line);) {
            // Cuts the "\r" of archives written on Windows; a line of blanks becomes empty and is
            // skipped for want of "=".
            line.erase(line.find_last_not_of(" \r\n\t") + 1);
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            // The value ends at a second "=", as in get_backup_info_from_file: "User=a=b" gives
            // "a". A repeated key keeps its last value.
            const auto second = line.find('=', eq + 1);
            keys[line.substr(0, eq)] = line.substr(
                eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
        }
        if (!keys.count("Created") || !keys.count("KN Revision"))
            throw std::runtime_error("backup_info.txt lacks Created or KN Revision");
        std::size_t used = 0;
        // std::stoll stops at the first character that is no digit: "12a" gives 12 with used at 2
        // of 3, and is refused by the next line.
        const long long theirs = std::stoll(keys["KN Revision"], &used);
        if (used != keys["KN Revision"].size()) throw std::runtime_error("revision is no integer");
        // A backup of revision 120 is refused by an installer at 118. The reverse is allowed, as
        // update_migrations runs after the dump is loaded.
        if (theirs > std::stoll(s.revision)) {
            put_media_back(s);
            return fail(4, zip_file);
        }
        created = keys["Created"];
        version = keys["KN Version"];
        logger->info(
            "Applying backup {} created on {} and KN version was {}. Current KN version "
            "is {}",
            zip_file, created, version, s.version);
        fs::create_directories(s.media_folder);
        extract_all(z, s.media_folder);
        fs::current_path(s.media_folder);
        // The description belongs to the archive and should not stay among the media files.
        fs::remove(s.media_folder / "backup_info.txt");
    } catch (const std::exception& e) {
        put_media_back(s);
        return fail(5, e.what());
    }

    std::optional<fs::path> dump;
    // Looks at the top level only and takes the first match. With no dump the restore covers the
    // media files alone and skips the database part.
    for (const auto& e : fs::directory_iterator(s.media_folder))
        if (e.is_regular_file() && e.path().extension() == ".sql") {
            dump = e.path();
            break;
        }
    if (dump) {
        db::write_manifest(s.kn_directory, db::Manifest{.REVISION = s.revision});
        // Kept outside the media folder, because put_media_back deletes that folder.
        const fs::path safety = s.kn_directory / ("restore-safety-" + db::generate_slug() + ".sql");
        const auto env = tool_environment(s, logger);
        auto psql_env = env;
#ifndef _WIN32
        // psql gets its own copy of the environment, in which the "lib" folder beside the tools
        // replaces the path pg_config gave.
        if (!s.postgres_dir.empty())
            psql_env["LD_LIBRARY_PATH"] = (s.postgres_dir / "lib").string();
#endif
        const auto conn = connection_args(s);
        logger->info("Stopping services...");
        // Stopped before the safety dump is taken: anything written after it would be missing if
        // that dump had to be loaded back.
        services(options.service_tool, "stop", logger);
        int result = 0;
        // Never without a database: the current one is dumped before it is dropped.
        result = run_tools({{tool(s, "pg_dump"), with(conn, {"-f", safety.string(), s.db_name})}},
                           env, s.kn_directory, logger);
        // Set only once dropdb has succeeded. If the safety dump or the drop fails, the old
        // database is still in place and must not be replaced.
        bool dropped = false;
        if (result == 0) {
            result = run_tools({{tool(s, "dropdb"), with(with({"--force"}, conn), {s.db_name})}},
                               env, s.kn_directory, logger);
            dropped = result == 0;
        }
        if (result == 0)
            result = run_tools({{tool(s, "createdb"), with(conn, {s.db_name})}}, env,
                               s.kn_directory, logger);
        // ON_ERROR_STOP makes psql end with a failing status at the first SQL error, where it
        // would otherwise carry on and return 0. The single transaction makes the load all or
        // nothing.
        if (result == 0)
            result = run_tools(
                {{tool(s, "psql"), with(conn, {"-v", "ON_ERROR_STOP=1", "--single-transaction",
                                               "-q", "-f", dump->string(), s.db_name})}},
                psql_env, s.kn_directory, logger);
        // A failed migration counts like a failed load: dropped is set by now, so the old database
        // is brought back.
        if (result == 0)
            result = run_tools(
                {{options.migrate_program.empty() ? (s.kn_directory / INSTALLER_EXE).string()
                                                  : options.migrate_program,
                  {"update_migrations"}}},
                {}, s.kn_directory, logger);
        if (result != 0 && dropped) {
            logger->error("Restoring the database as it was before the restore.");
            // --if-exists is needed because createdb itself may have failed; without it dropdb
            // would fail and run_tools would stop before creating anything.
            const int back = run_tools(
                {{tool(s, "dropdb"), with(with({"--force", "--if-exists"}, conn), {s.db_name})},
                 {tool(s, "createdb"), with(conn, {s.db_name})},
                 {tool(s, "psql"), with(conn, {"-v", "ON_ERROR_STOP=1", "--single-transaction",
                                               "-q", "-f", safety.string(), s.db_name})}},
                env, s.kn_directory, logger);
            if (back != 0)
                logger->error(
                    "The database could not be loaded back; the safety dump is kept at {}",
                    safety.string());
        }
        std::error_code ec;
        // Removed on success too, so that the dump does not remain among the media files.
        fs::remove(*dump, ec);
        fs::remove(s.kn_directory / db::kNewManifestFile, ec);
        // Kept after any failure, even if it was loaded back.
        if (result == 0) fs::remove(safety, ec);
        // Files and database go back together, so that the old rows do not meet the new files.
        if (result != 0) put_media_back(s);
        logger->info("Starting services...");
        // Started whatever the result; the failing status is returned only afterwards.
        services(options.service_tool, "start", logger);
        if (result != 0) return result;
    }
    std::error_code ec;
    // The old media files are deleted only now that nothing can fail any more.
    fs::remove_all(old, ec);
    logger->info("Backup applied successfully!");
    return 0;
}

void register_backup_commands(std::function<std::shared_ptr<db::Database>()> open_database) {
    // A second call changes nothing; the first command stands for all three.
    if (installer::has_command("save_db_backup")) return;
    installer::register_command(
        "save_db_backup", [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            auto logger = u.logger();
            auto d = open_database();
            return save_db_backup(u.parameter, u.second_parameter, read_settings_object(), logger,
                                  *d);
        });
    installer::register_command(
        "apply_db_backup", [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            auto logger = u.logger();
            const auto s = read_settings_object();
            std::optional<ScheduledRestore> restore;
            {
                // The inner block lets go of this connection before the database is dropped. The
                // cleanup opens another, which reaches the restored database.
                auto d = open_database();
                restore = read_scheduled_restore(u.second_parameter, *d);
            }
            RestoreOptions o;
#ifdef _WIN32
            o.service_tool = "net";
#else
            o.service_tool = "systemctl";
#endif
            const int result = apply_db_backup(u.parameter, s, o, logger);
            auto d = open_database();
            // Runs after failures too, so that the schedule is marked Failed with its reason.
            backup_restore_cleanup(u.parameter, restore, result, *d);
            return result;
        });
    installer::register_command(
        "sync_backups", [open_database](installer::InstallerUtils& u) -> std::optional<int> {
            auto d = open_database();
            // The returned flag is not used: a sync skipped for want of settings or folder still
            // exits with 0.
            sync_backups_of_settings(u.logger(), *d);
            return 0;
        });
}

}  // namespace kestrane::options
