// The update of this system to a catalogue version: the web worker's download step, which
// fetches the version's installer and checks its checksum and signature, and its apply step,
// which hands a checked installer to the installer tool's perform_update and ends the worker.
//
// Each step object belongs to the web worker's thread; the steps share nothing but database
// rows. A step reads and writes rows through the worker's database runner.
#pragma once

#include <spdlog/logger.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "options/scheduling.hpp"
#include "utils/external_request.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::options {

inline constexpr const char* ARCH_WINDOWS = "windows";
inline constexpr const char* ARCH_WINDOWS_X64 = "windows-x64";
inline constexpr const char* ARCH_LINUX = "linux";
inline constexpr const char* ARCH_LINUX_X64 = "linux-x64";
#ifdef _WIN32
inline constexpr const char* INSTALLER_EXE = "installer.exe";
#else
inline constexpr const char* INSTALLER_EXE = "installer";
#endif
inline constexpr const char* VERSION_2411 = "24.11.0.0";

// The Windows signature query: the program, looked up on PATH, its command text, which prints
// the Authenticode status and the signer's subject one per line, and the variable that hands
// it the installer's path.
inline constexpr const char* WINDOWS_SIGNATURE_QUERY_PROGRAM = "powershell.exe";
inline constexpr const char* WINDOWS_SIGNATURE_QUERY_FILE_VARIABLE = "KN_INSTALLER_TO_VERIFY";
inline constexpr const char* WINDOWS_SIGNATURE_QUERY =
    "$s = Get-AuthenticodeSignature -LiteralPath $env:KN_INSTALLER_TO_VERIFY; "
    "Write-Output $s.Status; Write-Output $s.SignerCertificate.Subject";

// The worker's database runner: runs the operation on its connection, retrying as its policy
// says, and passes on the error when it gives up.
using DbRunner = std::function<void(const std::function<void(db::Database&)>&)>;

// Where the steps find things, and what they trust.
struct SelfUpdateSettings {
    std::filesystem::path site_root;          // holds INSTALLER_EXE
    std::filesystem::path installers_folder;  // downloads land here
    // The folder, readable by its owner only, that an installer is copied to and launched
    // from; made when missing.
    std::filesystem::path apply_folder;
    std::filesystem::path public_key_file;  // the maker's ASCII-armoured OpenPGP key
    // The fingerprint (40 hexadecimal digits, blanks allowed) that a valid signature must
    // name; empty: no installer passes.
    std::string key_fingerprint;
    // The subject a Windows installer's signer certificate must show.
    std::string signer_subject;
    // Where the signature check makes its work folders (the system's temporary folder).
    std::filesystem::path temp_folder = std::filesystem::temp_directory_path();
};

// The display name of this host's platform ("Linux 64-bit", "Windows 32-bit", ...), by its
// system and whether this program is 64-bit.
std::string get_platform_name();

// The text after the last "/" of a download link; nothing when the link names no file.
std::optional<std::string> get_installer_name(const std::string& link);

// Thrown by the apply step once the installer tool runs: the web worker's loop ends on it.
class ProcessExitRequest : public workers::ThreadExitRequest {
  public:
    explicit ProcessExitRequest(const std::string& why = "the system is being updated")
        : workers::ThreadExitRequest(why) {}
};

class DownloadKtrInstaller {
  public:
    // Fetches `url` into `sink`, piece by piece; returns the HTTP status. Throws when no reply
    // came.
    using Fetch = std::function<long(const std::string& url,
                                     const std::function<void(const char*, std::size_t)>& sink)>;
    DownloadKtrInstaller(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger,
                         SelfUpdateSettings settings, Fetch fetch);

    // The step: the earliest due Scheduled self-update is downloaded and verified (its action
    // then Downloading), any other due one is removed; every failure marks the action Failed
    // and removes the self-update. Never throws for a failure of the download itself.
    void start();
    void download_ktr_installer(ScheduledSelfUpdate& update);
    // Writes `body` into the installers folder in pieces of 1024 bytes and compares the file's
    // MD5 with `checksum` (an empty one never matches). Throws std::runtime_error("Invalid
    // checksum") on a mismatch, leaving the file; passes on write errors.
    std::filesystem::path write_installer_to_disk(const std::string& file_name, std::istream& body,
                                                  const std::string& checksum);
    // The platform's check: verify_windows_installer on Windows, else verify_linux_installer.
    bool verify_installer(const std::filesystem::path& file);
    // Runs the Windows signature query on the file (with a copy of this process's environment)
    // and passes its output to windows_signature_is_valid; an empty signer subject passes
    // nothing.
    bool verify_windows_installer(const std::filesystem::path& file);
    bool verify_linux_installer(const std::filesystem::path& file);
    void cleanup_verify_tmp_files(const std::filesystem::path& folder);

  private:
    void fail(ScheduledSelfUpdate& update, const std::string& reason);
    DbRunner run_;
    std::shared_ptr<spdlog::logger> logger_;
    SelfUpdateSettings settings_;
    Fetch fetch_;
};

// Whether the output of the Windows signature query shows a valid signature by
// `expected_subject`: no error output, and exactly "Valid" and the subject as two lines ending
// in carriage-return line-feeds.
bool windows_signature_is_valid(const std::string& output, const std::string& error_output,
                                const std::string& expected_subject);

class ApplyKtrInstaller {
  public:
    // Starts a detached child with that argument vector; returns its pid or -1.
    using Launch = std::function<pid_t(const std::vector<std::string>& args)>;
    ApplyKtrInstaller(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger,
                      SelfUpdateSettings settings, Launch launch, DownloadKtrInstaller& verifier);

    // The failed-update check, then the earliest due Downloading self-update: its installer is
    // copied to the apply folder, checked again, and handed to the installer tool; the action
    // turns Completed once the tool runs (then ProcessExitRequest is thrown), or Failed with
    // the reason and a banner when the copy, the check or the launch fails.
    void start();
    // Raises the "Failed to update" banner once for the last removed self-update that
    // completed while the main importer still reports another version.
    void check_last_update();
    bool is_notification_required(const ScheduledSelfUpdate& last, db::Database& d);

  private:
    void fail(ScheduledSelfUpdate& update, const std::string& reason);
    DbRunner run_;
    std::shared_ptr<spdlog::logger> logger_;
    SelfUpdateSettings settings_;
    Launch launch_;
    DownloadKtrInstaller& verifier_;
};

// This installation's settings of the steps: the site folder, the installers folder of the
// version catalogue, the folder "selfupdate" of the site for the copies handed over, and the
// key file, fingerprint and signer subject of the secret settings.
SelfUpdateSettings installation_self_update_settings();

// The download account of the secret settings (no authentication while its user name is empty).
utils::DigestAccount installer_download_account();

// The download step's fetch over HTTPS with that account: one GET, streamed, digest
// authentication, peers verified against the outbound trust store, no time limit.
DownloadKtrInstaller::Fetch digest_fetch(utils::DigestAccount account);

// The apply step's launch: the installer tool as a detached child in a session of its own with
// a copy of this process's environment (workers::launch_process).
ApplyKtrInstaller::Launch installer_launch(std::filesystem::path site_root,
                                           std::shared_ptr<spdlog::logger> logger);

// The web worker's two self-update passes, download first, then apply, over one pair of step
// objects; the apply pass throws ProcessExitRequest once the installer tool runs. The first
// form takes the installation's settings, account and launch.
std::vector<std::function<void()>> self_update_passes(DbRunner run_db_query,
                                                      std::shared_ptr<spdlog::logger> logger);
std::vector<std::function<void()>> self_update_passes(DbRunner run_db_query,
                                                      std::shared_ptr<spdlog::logger> logger,
                                                      SelfUpdateSettings settings,
                                                      DownloadKtrInstaller::Fetch fetch,
                                                      ApplyKtrInstaller::Launch launch);

// Raises the failed-update banner (High, System Update, "Clear" to its delete page).
void add_failed_update_notification(db::Database& d);

}  // namespace kestrane::options
