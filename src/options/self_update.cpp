/*
 * Fetches the installer of a due self-update, verifies it, and later starts the installer tool on
 * a private copy. The status of the scheduled action carries the work between the two passes: the
 * download pass takes Scheduled actions and leaves them Downloading, the apply pass takes
 * Downloading ones and leaves them Completed, and a failed check in either sets Failed and removes
 * the self-update. A successful launch ends in ProcessExitRequest. A later apply pass compares the
 * running version with the one last installed and turns a mismatch into a failure with a banner.
 */
#include "options/self_update.hpp"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "options/banners.hpp"
#include "options/models.hpp"
#include "schedule/models.hpp"
#include "settings/environment.hpp"
#include "settings/secrets.hpp"
#include "utils/helpers.hpp"
#include "utils/logging.hpp"
#include "versioning/installers.hpp"
#include "versioning/models.hpp"
#include "versioning/platforms.hpp"
#include "workers/launch_process.hpp"

namespace kestrane::options {

namespace fs = std::filesystem;
using db::Value;

namespace {

// The status starts at -1, so a result that was never filled in cannot pass for success, which is
// 0.
struct ChildResult {
    int status = -1;
    std::string out, err;
};

// Runs `program` with `args` (no shell) in `folder`, with this process's environment and the
// variables `env` added, feeding it the files `input` one after the other on its standard
// input, and collects its output.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& folder, const std::vector<fs::path>& input = {},
                      const Poco::Process::Env& env = {}) {
    // All three pipes are served at the same time. A pipe holds a limited amount, and a child that
    // fills one stops until somebody reads it, so feeding all the input before reading, or reading
    // one output after the other, could leave both processes waiting for each other.
    Poco::Pipe in, out, err;
    Poco::ProcessHandle child =
        Poco::Process::launch(program, args, folder.string(), &in, &out, &err, env);
    std::thread feed([&] {
        Poco::PipeOutputStream to(in);
        // The files follow each other without a separator, so the child sees one stream and the
        // order of the list matters. Names are taken relative to the folder.
        for (const auto& f : input) {
            std::ifstream from(folder / f, std::ios::binary);
            to << from.rdbuf();
        }
        // Closing the pipe is what tells the child that its input has ended; a program reading to
        // the end of its input would otherwise keep waiting.
        to.close();
    });
    ChildResult r;
    std::thread errors([&] {
        Poco::PipeInputStream from(err);
        std::stringstream s;
        s << from.rdbuf();
        r.err = s.str();
    });
    {
        Poco::PipeInputStream from(out);
        std::stringstream s;
        s << from.rdbuf();
        r.out = s.str();
    }
    // Both threads use local variables of this function and must end before it returns; the error
    // text is complete only after its thread has been joined.
    feed.join();
    errors.join();
    r.status = child.wait();
    return r;
}

// Drops blanks and upper-cases the rest, so a fingerprint written in groups equals the unbroken
// form: "ab12 cd34" becomes "AB12CD34". The characters are read as unsigned because isspace and
// toupper are undefined for other negative values.
std::string normalized_fingerprint(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (!std::isspace(c)) out += static_cast<char>(std::toupper(c));
    return out;
}

// Returns the live self-updates whose action has the given status and a time that has come,
// earliest first, with the id deciding between equal times. At 11:30, actions of 10:00 and 11:00
// both come back, the 10:00 one in front; the callers work on the front entry.
std::vector<ScheduledSelfUpdate> due_updates(db::Database& d, std::int64_t status) {
    return db::objects<ScheduledSelfUpdate>(d)
        .live()
        .filter("scheduledAction__updateType", Value(schedule::UpdateTypes::KTRVersionUpdate))
        .filter("scheduledAction__status", Value(status))
        .filter("scheduledAction__scheduledTime__lte", Value(db::now()))
        .order_by({"scheduledAction__scheduledTime", "id"})
        .all();
}

// An update without an action is left alone. An empty reason keeps the failure reason already
// stored, and a long one is cut to its first 255 bytes.
void set_action_status(db::Database& d, const ScheduledSelfUpdate& update, std::int64_t status,
                       const std::string& reason = "") {
    if (!update.scheduledAction_id) return;
    auto action =
        db::objects<schedule::ScheduledAction>(d).get("id", Value(*update.scheduledAction_id));
    action.status_id = status;
    if (!reason.empty()) action.failureReason = reason.substr(0, 255);
    db::save(action, {}, d);
}

}  // namespace

// The pointer size of the build picks the key, so a 32-bit build reports the 32-bit platform even
// on a 64-bit system. A key without a print name is returned as it is.
std::string get_platform_name() {
#ifdef _WIN32
    const char* key = sizeof(void*) == 8 ? ARCH_WINDOWS_X64 : ARCH_WINDOWS;
#else
    const char* key = sizeof(void*) == 8 ? ARCH_LINUX_X64 : ARCH_LINUX;
#endif
    const std::string* name = versioning::platform_print_name(key);
    return name ? *name : std::string(key);
}

std::optional<std::string> get_installer_name(const std::string& link) {
    return versioning::installer_file_name(link);
}

// The banner has the same type as the one that announces an update, so
// remove_system_update_notification deletes it as well.
void add_failed_update_notification(db::Database& d) {
    BannerNotification banner;
    // The slug is made here rather than at saving because the banner's own address, set below,
    // contains it.
    banner.slug = db::generate_slug();
    banner.data = FAILED_UPDATE_TEXT;
    banner.priority_id = BannerPriorities::High;
    banner.type_id = BannerTypes::SystemUpdate;
    banner.urlName = "Clear";
    banner.url = delete_banner_path(banner.slug);
    db::save(banner, {}, d);
}

// Accepts exactly two lines, each ended by CR LF: the status and the signer's subject, which must
// match to the letter. Such output splits into three parts, for example "Valid", "CN=Maker" and an
// empty one. A further line gives four parts, a missing final line end gives two, and both are
// refused, as is any error output.
bool windows_signature_is_valid(const std::string& output, const std::string& error_output,
                                const std::string& expected_subject) {
    if (!error_output.empty()) return false;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const auto end = output.find("\r\n", at);
        // The last part has no line end behind it: npos as the length takes the rest of the text,
        // and the loop stops after storing it.
        parts.push_back(output.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return parts.size() == 3 && parts[0] == "Valid" && parts[1] == expected_subject &&
           parts[2].empty();
}

// ---- download ----

DownloadKtrInstaller::DownloadKtrInstaller(DbRunner run_db_query,
                                           std::shared_ptr<spdlog::logger> logger,
                                           SelfUpdateSettings settings, Fetch fetch)
    : run_(std::move(run_db_query)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      settings_(std::move(settings)),
      fetch_(std::move(fetch)) {}

// Handles one update per call. Of three that are due, the earliest is downloaded and the other two
// are soft-deleted together with their actions, so they do not come up again in a later pass.
void DownloadKtrInstaller::start() {
    std::vector<ScheduledSelfUpdate> due;
    run_([&](db::Database& d) { due = due_updates(d, schedule::ActionStatuses::Scheduled); });
    if (due.empty()) return;
    for (std::size_t i = 1; i < due.size(); ++i)
        run_([&](db::Database& d) {
            due[i].remove(false, d);
            // The empty runner makes the deletion run directly on this connection, since the code
            // is already inside a call of the runner.
            remove_system_update_notification({}, d);
        });
    download_ktr_installer(due.front());
}

// Records the reason before the removal, because remove also takes the action away. Banners are
// left to the caller, which clears them on each path that leads here.
void DownloadKtrInstaller::fail(ScheduledSelfUpdate& update, const std::string& reason) {
    run_([&](db::Database& d) {
        set_action_status(d, update, schedule::ActionStatuses::Failed, reason);
        update.remove(false, d);
    });
}

// Ends with the action either Downloading, meaning that the installer is in its folder and
// verified, or Failed. Errors of the look-up, the transfer and the checks are thrown to the one
// handler at the end, where the exception's text becomes the stored failure reason.
void DownloadKtrInstaller::download_ktr_installer(ScheduledSelfUpdate& update) {
    // Declared outside the try block so that the handler can log it; it is still empty when the
    // version look-up itself fails.
    std::string link;
    try {
        versioning::ProductVersion version;
        run_([&](db::Database& d) {
            version =
                db::objects<versioning::ProductVersion>(d).get("id", Value(update.version_id));
        });
        link = version.downloadLink;
        const auto name = get_installer_name(link);
        if (!name) throw std::runtime_error("the download link names no installer file");
        fs::path file = settings_.installers_folder / *name;
        if (utils::is_link_local(link)) {
            // This system's own file: checked against the catalogue's sum when it has one.
            if (!fs::is_regular_file(file))
                throw std::runtime_error("no installer file " + file.string());
            // Without a catalogue sum a local file goes straight on to the signature check. The
            // download branch has no such exception: there the computed sum must equal md5Hash, so
            // an empty one fails.
            if (!version.md5Hash.empty()) {
                const auto sum = utils::md5sum_file(file);
                if (sum != version.md5Hash) {
                    utils::error(logger_,
                                 "Filename checksum failed, got '{got}' expected '{want}'.",
                                 fmt::arg("got", sum), fmt::arg("want", version.md5Hash));
                    throw std::runtime_error("Invalid checksum");
                }
            }
        } else {
            fs::create_directories(settings_.installers_folder);
            // The response goes to a separate name first, so the body of an error response never
            // lands under the installer's own name.
            const fs::path part = file.string() + ".part";
            // The partial download goes however the step ends.
            struct RemoveOnExit {
                fs::path path;
                ~RemoveOnExit() {
                    // The overload with an error code does not throw for a failed deletion; an
                    // exception leaving a destructor would end the program.
                    std::error_code ec;
                    fs::remove(path, ec);
                }
            } remove_part{part};
            long status = 0;
            {
                // The enclosing block closes the stream, and so writes out its last bytes, before
                // the file is opened again for reading.
                std::ofstream out(part, std::ios::binary | std::ios::trunc);
                if (!out) throw std::runtime_error("Failed to write '" + part.string() + "'.");
                status = fetch_(link, [&](const char* p, std::size_t n) {
                    out.write(p, static_cast<std::streamsize>(n));
                });
            }
            // Only 200 counts as success; other codes, including other 2xx ones, fail the update
            // with the code in the reason.
            if (status != 200) {
                utils::error(logger_,
                             "Downloading of installer failed for {link} http code {status}",
                             fmt::arg("link", link), fmt::arg("status", status));
                fail(update,
                     "Downloading of installer failed with http code " + std::to_string(status));
                // The return below skips the removal at the end of the method, so it is done here
                // as well.
                run_([](db::Database& d) { remove_system_update_notification({}, d); });
                return;
            }
            {
                std::ifstream body(part, std::ios::binary);
                file = write_installer_to_disk(*name, body, version.md5Hash);
            }
        }
        if (verify_installer(file)) {
            logger_->info("Successfully verified installer");
            // Downloading is the status the apply step searches for, so setting it only here keeps
            // an unverified installer from reaching that step.
            run_([&](db::Database& d) {
                set_action_status(d, update, schedule::ActionStatuses::Downloading);
            });
        } else {
            logger_->warn("Failed to verify digital signature of the installer");
            fail(update, "Failed to verify digital signature of the installer");
        }
    } catch (const std::exception& e) {
        utils::LogException("Request of installer failed for " + link, logger_);
        fail(update, e.what());
    }
    // Reached after success as well as after failure: in both cases the update is no longer
    // waiting for its download.
    run_([](db::Database& d) { remove_system_update_notification({}, d); });
}

// Copies the body to its final name and then computes the sum from the file on disk, so a fault in
// writing is caught along with one in the transfer. An earlier file of that name is overwritten.
// Errors are logged and thrown on to the caller, which marks the update as failed.
fs::path DownloadKtrInstaller::write_installer_to_disk(const std::string& file_name,
                                                       std::istream& body,
                                                       const std::string& checksum) {
    const fs::path file = settings_.installers_folder / file_name;
    try {
        fs::create_directories(settings_.installers_folder);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot open " + file.string());
            char piece[1024];
            // A short last read puts the stream into its failed state, yet gcount still tells how
            // many bytes arrived. A body of 2500 bytes is written as 1024, 1024 and 452; the next
            // read delivers 0 and ends the loop.
            while (body.read(piece, sizeof piece) || body.gcount() > 0)
                out.write(piece, body.gcount());
            // The flush brings out write errors still hidden in the buffer, such as a full disk,
            // before the sum is computed.
            if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
        }
        const auto sum = utils::md5sum_file(file);
        if (sum != checksum) {
            utils::error(logger_, "Filename checksum failed, got '{got}' expected '{want}'.",
                         fmt::arg("got", sum), fmt::arg("want", checksum));
            throw std::runtime_error("Invalid checksum");
        }
        logger_->info("Successfully downloaded installer '{}'.", file.string());
        return file;
    } catch (...) {
        logger_->error("Failed to write '{}'.", file.string());
        throw;
    }
}

// Used twice for an update: by the download step on the file in the installers folder and by the
// apply step on its own copy. Both platform checks answer false, instead of throwing, when a
// setting or the file is missing.
bool DownloadKtrInstaller::verify_installer(const fs::path& file) {
#ifdef _WIN32
    return verify_windows_installer(file);
#else
    return verify_linux_installer(file);
#endif
}

bool DownloadKtrInstaller::verify_windows_installer(const fs::path& file) {
    // Without a configured subject there is nothing to compare with, so the installer is refused
    // rather than accepted unchecked.
    if (settings_.signer_subject.empty()) {
        logger_->warn("No installer signer subject is configured for verification");
        return false;
    }
    if (!fs::is_regular_file(file)) {
        logger_->warn("Error verifying installer: no file {}", file.string());
        return false;
    }
    // The path reaches the query as the value of a variable, never as part of its text.
    ChildResult r;
    try {
        // A bare file name has no parent folder, so the current folder serves as the working
        // folder then. The path handed over is absolute because the query may run in a different
        // folder from this process.
        r = run_child(WINDOWS_SIGNATURE_QUERY_PROGRAM,
                      {"-NoProfile", "-NonInteractive", "-Command", WINDOWS_SIGNATURE_QUERY},
                      file.parent_path().empty() ? fs::current_path() : file.parent_path(), {},
                      {{WINDOWS_SIGNATURE_QUERY_FILE_VARIABLE, fs::absolute(file).string()}});
    } catch (const std::exception&) {
        utils::LogException("Error verifying installer " + file.string(), logger_);
        return false;
    }
    // Any error text refuses the installer, even when the query ends with exit code 0.
    if (!r.err.empty()) {
        logger_->warn("Error verifying installer {}", r.err);
        return false;
    }
    if (r.status != 0) {
        logger_->warn("Error verifying installer: the signature query ended with {}", r.status);
        return false;
    }
    const bool valid = windows_signature_is_valid(r.out, r.err, settings_.signer_subject);
    if (!valid) logger_->warn("The installer is not signed by the configured signer");
    return valid;
}

// Unpacks the package, joins its members again into the stream that was signed, and lets gpgv
// check the signature member _gpgorigin against it. The result is true only when gpgv succeeds and
// also names the configured fingerprint; a standard exception on the way is logged and counts as
// not valid.
bool DownloadKtrInstaller::verify_linux_installer(const fs::path& file) {
    if (!fs::is_regular_file(settings_.public_key_file)) {
        logger_->warn("Failed to locate public key for verification");
        return false;
    }
    const std::string wanted = normalized_fingerprint(settings_.key_fingerprint);
    // Tested after normalising, so a setting that consists only of blanks counts as missing too.
    if (wanted.empty()) {
        logger_->warn("No signing key fingerprint is configured for verification");
        return false;
    }
    if (!fs::is_regular_file(file)) {
        logger_->warn("Failed to extract deb for verification: no file {}", file.string());
        return false;
    }
    // A folder of our own (mode 0700) that no other user can prepare or read.
    std::string pattern = (settings_.temp_folder / (file.filename().string() + ".XXXXXX")).string();
    // mkdtemp replaces the six X characters in the string itself, so the pattern holds the real
    // folder name afterwards.
    if (!::mkdtemp(pattern.data())) {
        logger_->warn("Failed to extract deb for verification: no work folder");
        return false;
    }
    const fs::path work = pattern;
    bool valid = false;
    try {
        // The tool unpacks into its working folder, so the package needs an absolute path: a
        // relative one would be looked up inside the new folder.
        auto ar = run_child("ar", {"x", fs::absolute(file).string()}, work);
        if (ar.status != 0) {
            // These two exit codes are taken to mean that the tool could not be started, which
            // adds an installation hint to the log; the check fails either way.
            if (ar.status == 127 || ar.status == 72)
                logger_->error(
                    "File 'ar' not found. Try loading it using command 'sudo apt install "
                    "binutils'.");
            throw std::runtime_error("Failed to extract deb for verification: " + ar.err);
        }
        // The signature covers the members in a fixed order: debian-binary, then control, then
        // data. A directory iterator promises no order, so the names are collected by group and
        // sorted before they are joined.
        std::vector<fs::path> members = {"debian-binary"};
        std::vector<fs::path> control, data;
        for (const auto& entry : fs::directory_iterator(work)) {
            const auto n = entry.path().filename().string();
            // Only the beginning of the name is compared, so the compression suffix does not
            // matter: control.tar.gz and control.tar.xz both count.
            if (n.rfind("control.tar", 0) == 0) control.push_back(n);
            if (n.rfind("data.tar", 0) == 0) data.push_back(n);
        }
        std::sort(control.begin(), control.end());
        std::sort(data.begin(), data.end());
        members.insert(members.end(), control.begin(), control.end());
        members.insert(members.end(), data.begin(), data.end());
        // All parts must be there before gpgv is asked; a package without _gpgorigin is refused
        // here as unsigned.
        if (!fs::exists(work / "debian-binary") || !fs::exists(work / "_gpgorigin") ||
            control.empty() || data.empty())
            throw std::runtime_error("the package has no signature or is incomplete");
        // A keyring of its own that holds only the maker's key: keys of the service user's
        // keyring never count, and gpgv needs no agent.
        const fs::path home = work / "gnupg";
        fs::create_directory(home);
        // gpg expects a home folder that only its owner can enter and warns about others.
        fs::permissions(home, fs::perms::owner_all);
        const fs::path keyring = work / "maker.gpg";
        // gpgv reads a binary keyring, so the text form of the public key file is converted first.
        auto imported = run_child("gpg",
                                  {"--batch", "--no-tty", "--homedir", home.string(), "--dearmor",
                                   "-o", keyring.string(), settings_.public_key_file.string()},
                                  work);
        if (imported.status != 0)
            throw std::runtime_error("deb verification failed: " + imported.err);
        // The status lines go to standard output, where they can be read apart from the messages
        // on the error output. The final "-" makes gpgv take the signed data from its standard
        // input, which run_child fills with the members in order.
        auto verified = run_child("gpgv",
                                  {"--homedir", home.string(), "--keyring", keyring.string(),
                                   "--status-fd", "1", "_gpgorigin", "-"},
                                  work, members);
        if (verified.status != 0)
            throw std::runtime_error("deb verification failed: " + verified.err);
        // Success of gpgv says that a key of the keyring signed the data; the status lines tell
        // which one, and that is compared with the configured fingerprint.
        std::stringstream lines(verified.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("[GNUPG:] VALIDSIG ", 0) != 0) continue;
            std::stringstream fields(line);
            // The first two words of the line are the prefix and the keyword, so argument n is
            // found at index n + 1: the first at f[2], the tenth at f[11]. Comparing both lets the
            // setting name either the primary key or the subkey that signed. A shorter line is
            // covered by the size tests.
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            // VALIDSIG <signing key> ... <primary key> (the tenth argument).
            if ((f.size() > 2 && normalized_fingerprint(f[2]) == wanted) ||
                (f.size() > 11 && normalized_fingerprint(f[11]) == wanted))
                valid = true;
        }
        if (!valid) logger_->warn("The installer is not signed by the configured key");
    } catch (const std::exception&) {
        utils::LogException("deb verification failed", logger_);
        valid = false;
    }
    // Stands after the handler, so the work folder is deleted when the check has failed too.
    cleanup_verify_tmp_files(work);
    return valid;
}

// A folder that cannot be deleted is only logged; the result of the signature check stands.
void DownloadKtrInstaller::cleanup_verify_tmp_files(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
        logger_->error("Failed to cleanup verification temp directory {}: {}", folder.string(),
                       ec.message());
}

// ---- apply ----

ApplyKtrInstaller::ApplyKtrInstaller(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger,
                                     SelfUpdateSettings settings, Launch launch,
                                     DownloadKtrInstaller& verifier)
    : run_(std::move(run_db_query)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      settings_(std::move(settings)),
      launch_(std::move(launch)),
      verifier_(verifier) {}

// True when the last update is recorded as Completed but the running version has another name:
// with an update to 5.2 and a liveness row still at 5.1, the installation did not take effect. A
// missing action, liveness row or catalogue version gives false, so nothing is reported without
// evidence.
bool ApplyKtrInstaller::is_notification_required(const ScheduledSelfUpdate& last, db::Database& d) {
    if (!last.scheduledAction_id) return false;
    auto action = db::objects<schedule::ScheduledAction>(d)
                      .filter("id", Value(*last.scheduledAction_id))
                      .first();
    if (!action || action->status_id != schedule::ActionStatuses::Completed) return false;
    // The row with the lowest id speaks for the whole system; among the seeded rows that is
    // BRAIN_IMPORTER_ID, which is 1.
    auto running = db::objects<Importer>(d).order_by({"id"}).first();
    if (!running) return false;
    auto version =
        db::objects<versioning::ProductVersion>(d).filter("id", Value(last.version_id)).first();
    return version && version->name != running->version;
}

// Looks among the removed self-updates because start() soft-deletes an update as soon as its
// installer has been launched. The newest removal is the last update, with the higher id deciding
// between equal dates.
void ApplyKtrInstaller::check_last_update() {
    run_([&](db::Database& d) {
        auto last =
            db::objects<ScheduledSelfUpdate>(d).deleted().order_by({"-removalDate", "-id"}).first();
        if (!last || !is_notification_required(*last, d)) return;
        // Changing Completed to Failed also keeps the next pass from adding the same banner again,
        // since only Completed actions are examined.
        set_action_status(d, *last, schedule::ActionStatuses::Failed,
                          "The installed version is not the one the update installed");
        add_failed_update_notification(d);
    });
}

void ApplyKtrInstaller::fail(ScheduledSelfUpdate& update, const std::string& reason) {
    logger_->error("The update could not be applied: {}", reason);
    run_([&](db::Database& d) {
        set_action_status(d, update, schedule::ActionStatuses::Failed, reason);
        update.remove(false, d);
        remove_system_update_notification({}, d);
        // Must follow the removal above, which deletes all banners of this type and would take the
        // new one with it.
        add_failed_update_notification(d);
    });
}

// Checks the outcome of the previous update first, then applies the earliest verified one. It
// returns normally when nothing is due or the update has been failed, and leaves by an exception
// once the installer tool is running.
void ApplyKtrInstaller::start() {
    check_last_update();
    std::vector<ScheduledSelfUpdate> due;
    run_([&](db::Database& d) { due = due_updates(d, schedule::ActionStatuses::Downloading); });
    if (due.empty()) return;
    ScheduledSelfUpdate& update = due.front();
    versioning::ProductVersion version;
    run_([&](db::Database& d) {
        version = db::objects<versioning::ProductVersion>(d).get("id", Value(update.version_id));
    });
    logger_->info("Applying update for {}, system will be shutting down", version.downloadLink);
    const auto name = get_installer_name(version.downloadLink);
    if (!name) return fail(update, "the download link names no installer file");
    // The installer tool runs as root: it gets a copy that only root can reach, checked again
    // after the copy, never the file in the shared installers folder.
    const fs::path copy = settings_.apply_folder / *name;
    try {
        fs::create_directories(settings_.apply_folder);
        // Set after the creation, so a folder that existed before is narrowed to its owner as
        // well.
        fs::permissions(settings_.apply_folder, fs::perms::owner_all);
        fs::copy_file(settings_.installers_folder / *name, copy,
                      fs::copy_options::overwrite_existing);
        // Replaces whatever permissions the copy came with; the installer tool receives the file
        // as an argument, so it needs no execute permission.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::exception& e) {
        return fail(update, std::string("the installer could not be copied: ") + e.what());
    }
    // Both checks read the copy, the very file whose path is launched below. The sum is compared
    // only when the catalogue has one, while the signature is always required.
    if (!version.md5Hash.empty() && utils::md5sum_file(copy) != version.md5Hash)
        return fail(update, "the installer changed after it was downloaded");
    if (!verifier_.verify_installer(copy))
        return fail(update, "the installer failed its signature check before it was applied");
    const pid_t child =
        launch_({(settings_.site_root / INSTALLER_EXE).string(), "perform_update", copy.string()});
    // Zero or a negative number is no child process, so the update is failed and this process goes
    // on running.
    if (child <= 0) return fail(update, "the installer tool could not be started");
    // Completed is stored before the installer has finished, because this process is about to end
    // and could not do it later. If the new version does not come up, check_last_update corrects
    // the status in a later pass.
    run_([&](db::Database& d) {
        set_action_status(d, update, schedule::ActionStatuses::Completed);
        update.remove(false, d);
        remove_system_update_notification({}, d);
    });
    // Thrown after the runner's call and not caught here, so the database work is done before the
    // request to end the process reaches the caller.
    throw ProcessExitRequest();
}

// ---- the web worker's passes ----

SelfUpdateSettings installation_self_update_settings() {
    namespace names = settings::secret_setting_names;
    // The work folder for signature checks is not set here and keeps its default. An empty
    // fingerprint or signer subject makes the check on the platform that uses it refuse all
    // installers.
    SelfUpdateSettings s;
    s.site_root = settings::project_settings().site_root;
    s.installers_folder = versioning::INSTALLERS_PATH();
    s.apply_folder = s.site_root / "selfupdate";
    s.public_key_file = settings::secret_setting(names::installer_public_key_file);
    s.key_fingerprint = settings::secret_setting(names::installer_key_fingerprint);
    s.signer_subject = settings::secret_setting(names::installer_signer_subject);
    return s;
}

utils::DigestAccount installer_download_account() {
    namespace names = settings::secret_setting_names;
    return {settings::secret_setting(names::installer_download_username),
            settings::secret_setting(names::installer_download_password)};
}

DownloadKtrInstaller::Fetch digest_fetch(utils::DigestAccount account) {
    // The returned function owns the account, so it can be called long after this one has
    // returned. Its result is the status that the download step compares with 200.
    return [account = std::move(account)](
               const std::string& url,
               const std::function<void(const char*, std::size_t)>& sink) -> long {
        return utils::download_external_file(url, account, sink);
    };
}

ApplyKtrInstaller::Launch installer_launch(fs::path site_root,
                                           std::shared_ptr<spdlog::logger> logger) {
    return [site_root = std::move(site_root),
            logger = std::move(logger)](const std::vector<std::string>& args) -> pid_t {
        // The environment is read at the launch, not when this function object is made, and the
        // child starts in the site's root folder.
        return workers::launch_process(logger ? logger : spdlog::default_logger(), args,
                                       workers::current_environment(), site_root);
    };
}

std::vector<std::function<void()>> self_update_passes(DbRunner run_db_query,
                                                      std::shared_ptr<spdlog::logger> logger) {
    auto s = installation_self_update_settings();
    // Made before the return statement because that moves the settings and the logger away; here
    // both are still filled and get copied.
    auto launch = installer_launch(s.site_root, logger);
    return self_update_passes(std::move(run_db_query), std::move(logger), std::move(s),
                              digest_fetch(installer_download_account()), std::move(launch));
}

std::vector<std::function<void()>> self_update_passes(DbRunner run_db_query,
                                                      std::shared_ptr<spdlog::logger> logger,
                                                      SelfUpdateSettings settings,
                                                      DownloadKtrInstaller::Fetch fetch,
                                                      ApplyKtrInstaller::Launch launch) {
    // The runner, logger and settings are copied since the apply step needs them too; the fetch
    // function has one user and is moved.
    auto download =
        std::make_shared<DownloadKtrInstaller>(run_db_query, logger, settings, std::move(fetch));
    // The apply step checks again with the download step's verifier, which it holds by
    // reference: the pass keeps both alive.
    auto apply = std::make_shared<ApplyKtrInstaller>(run_db_query, logger, settings,
                                                     std::move(launch), *download);
    // Download comes first, so when the passes run in this order an installer verified by the
    // first can be applied by the second in the same round. The second function captures the
    // download step only to keep it alive.
    return {[download] { download->start(); }, [download, apply] { apply->start(); }};
}

}  // namespace kestrane::options
