// Database backups on every engine: the backup tables of a fresh installation, the executor
// with a stub installer whose exit code and archive each test chooses, the reconciliation of a
// backup folder, uploads, and the names and locations that cannot leave the backup folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "framework/db/history.hpp"
#include "options/backup_commands.hpp"
#include "options/backups.hpp"
#include "options/banners.hpp"
#include "options/models.hpp"
#include "options/scheduling.hpp"
#include "options/tests/options_fixture.hpp"
#include "schedule/models.hpp"

namespace kestrane::options::testing {
namespace {

namespace fs = std::filesystem;
using fdb::Value;
using schedule::ScheduledAction;
namespace Status = schedule::ActionStatuses;

// Reads in binary so that archive bytes come back unchanged. A file that does not exist gives an
// empty string, which is why calls() and service_calls() can return an empty list before a stub
// has run.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a zip archive of (name, content) entries.
void write_zip(const fs::path& file,
               const std::vector<std::pair<std::string, std::string>>& items) {
    int err = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at this path, so the result holds
    // exactly the given items.
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : items) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the items have to stay alive until then; they do, because they are held by
        // the caller's reference.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // The file is written here, not by zip_file_add. A failed ASSERT leaves only this helper, and
    // the calling test continues.
    ASSERT_EQ(zip_close(z), 0);
}

// Builds the description stored as backup_info.txt. The last line has two equals signs on purpose,
// so a reader that splits each line on them keeps only "nightly". The revision number is searched
// for literally by the test of refused archives, so the two must change together.
std::string info_text(const std::string& slug,
                      const std::string& created = "2026-05-01 10:00:00+00:00") {
    return "Created=" + created + "\nKN Version=0.1.0\nKN Revision=2600000007\nSlug=" + slug +
           "\nUser=alice\nPath=file:///elsewhere\nAdditional data=nightly=full\n";
}

// Each test gets its own site folder with a backups folder in it, which is both the only backup
// root and the configured location. The stub installer, its call log and its prepared archive lie
// in the site folder, outside the backup folder, so they are never taken for backups.
class Backups : public OptionsRecords {
  protected:
    void SetUp() override {
        OptionsRecords::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // again before the database is used.
        if (IsSkipped()) return;
        run_initial_data(nullptr);
        schedule::run_initial_data(nullptr);
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash, which would turn the folder name into a
        // nested path.
        std::replace(test.begin(), test.end(), '/', '-');
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        site_ = fs::temp_directory_path() /
                ("kn-backups-site-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(site_);
        folder_ = site_ / "backups";
        fs::create_directories(folder_);
        ::setenv("_KN_BACKUP_ROOTS", folder_.c_str(), 1);
        location_ = file_uri(folder_);
        // Settings row 1 comes from the seeding above, and this update only changes it. Without
        // the row nothing would match and the tests would run with no configured folder.
        fdb::objects<BackupConfig>()
            .filter("id", Value(std::int64_t{1}))
            .update({{"location", Value(location_)}, {"max_recurrences", Value(std::int64_t{5})}});
        // The fixed clock that executor() passes on. The due times in the tests are offsets from
        // it or literal times close to it.
        now_ = fdb::parse_datetime("2026-06-01 22:00:00");
    }
    void TearDown() override {
        ::unsetenv("_KN_BACKUP_ROOTS");
        // The folder is unset when SetUp stopped at a skip, and then there is nothing to delete.
        if (!site_.empty()) fs::remove_all(site_);
        OptionsRecords::TearDown();
    }

    // The stub installer: records its arguments, copies the prepared archive (when there is
    // one) to the archive it is asked to write, and exits with `code`.
    void stub_installer(int code) {
        // The script appends one line per run to "calls". For "save_db_backup earlier.zip
        // /x/backups" it copies archive.zip to /x/backups/earlier.zip. The copy is made whatever
        // `code` is, provided that the archive was prepared, and calling this again replaces the
        // script with a new exit code.
        const fs::path script = site_ / INSTALLER_EXE;
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "echo \"$@\" >> '" << (site_ / "calls").string() << "'\n"
            << "if [ \"$1\" = save_db_backup ] && [ -f '" << (site_ / "archive.zip").string()
            << "' ]; then cp '" << (site_ / "archive.zip").string() << "' \"$3/$2\"; fi\n"
            << "exit " << code << "\n";
        // Closed before the script is run: buffered text would otherwise be missing, and Linux
        // refuses to execute a file that is still open for writing.
        out.close();
        fs::permissions(script, fs::perms::owner_all);
    }
    // One entry per installer run, oldest first, read anew from the log at each call.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::stringstream s(read_file(site_ / "calls"));
        for (std::string l; std::getline(s, l);) out.push_back(l);
        return out;
    }
    // Every call makes a new executor, so no state passes from one pass to the next except through
    // the database and the files.
    ExecuteBackup executor() {
        ExecuteBackupOptions o;
        o.site_root = site_;
        // The clock is read through the fixture, so a test that changes now_ moves the time of the
        // next pass.
        o.now = [this] { return now_; };
        return ExecuteBackup(
            [this](const std::function<void(fdb::Database&)>& op) { op(*tdb_->db); }, logger_, o);
    }
    // Runs one pass; the status of its exit request, or nothing when it made none.
    std::optional<int> pass() {
        // The executor reports an exit status by throwing. Turning that into an optional keeps
        // "finished with 0" apart from "nothing to run", which the tests compare as 0 and nullopt.
        try {
            executor().start();
        } catch (const BackupExitRequest& e) {
            return e.status;
        }
        return std::nullopt;
    }
    // A save of `name` due at `when` (with that recurrence text), as the API schedules it.
    ScheduledBackup schedule_save(const std::string& name, fdb::DateTime when,
                                  const std::string& recurrences = "") {
        // The rows are written directly, without the checks of schedule_save_backup. `created`
        // stays empty, which marks a backup whose archive has not been made yet.
        Backup b;
        b.slug = fdb::generate_slug();
        b.name = name;
        b.user = "root";
        b.path = location_;
        // Saved before the link, because the link needs the id that saving gives the backup. The
        // same holds for the action below.
        fdb::save(b);
        ScheduledAction a;
        a.scheduledTime = when;
        a.updateType_id = schedule::UpdateTypes::SaveBackup;
        a.username = "root";
        a.recurrences = recurrences;
        fdb::save(a);
        ScheduledBackup l;
        l.slug = fdb::generate_slug();
        l.backup_id = b.id;
        l.scheduledAction_id = a.id;
        fdb::save(l);
        return l;
    }
    // A backup that has already been made: `created` is set, and an archive with the same slug and
    // time lies in the folder. The size is simply 1, not the archive's real size.
    Backup made_backup(const std::string& name, const std::string& created) {
        Backup b;
        b.slug = fdb::generate_slug();
        b.name = name;
        b.user = "root";
        b.path = location_;
        b.created = fdb::parse_datetime(created);
        b.size = 1;
        fdb::save(b);
        write_zip(folder_ / (name + ".zip"), {{"backup_info.txt", info_text(b.slug, created)}});
        return b;
    }
    // Reads the action from the database each time, so a test sees what a pass has changed. The
    // link must have an action, since its id is dereferenced unchecked.
    ScheduledAction action_of(const ScheduledBackup& l) {
        return fdb::objects<ScheduledAction>().get("id", Value(*l.scheduledAction_id));
    }
    std::vector<BannerNotification> banners(std::int64_t type) {
        return fdb::objects<BannerNotification>().filter("type", Value(type)).all();
    }

    fs::path site_, folder_;
    std::string location_;
    fdb::DateTime now_{};
    // Keeps the last 200 log messages in memory, so that a test can look for the text that was
    // logged.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("backup", sink_);
};

TEST_P(Backups, FreshInstallationHasTheTablesAndSettingsRowOneAlsoFromTheMetadataStep) {
    for (const char* t : {"options_backup", "options_backupconfig", "options_scheduledbackup"})
        EXPECT_TRUE(table(t)) << t;
    // The drift between the recorded migrations and the end state may hold other entries, but none
    // that mentions a backup table. An empty list passes as well.
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"options"}),
                ::testing::Each(::testing::Not(::testing::HasSubstr("backup"))));
    auto row = fdb::objects<BackupConfig>().get("id", Value(std::int64_t{1}));
    EXPECT_EQ(row.max_recurrences, 5);
    // The size holds archives above 4 GiB.
    Backup big;
    // 6 << 30 is 6442450944, more than the 4294967295 a 32-bit column could hold at best, so a
    // narrower column would fail here.
    big.slug = "big";
    big.name = "big";
    big.path = location_;
    big.size = std::int64_t{6} << 30;
    fdb::save(big);
    EXPECT_EQ(fdb::objects<Backup>().get("slug", Value("big")).size, std::int64_t{6} << 30);

    // A database that took the metadata step before the backup steps existed still takes them,
    // and its seeding writes settings row 1.
    auto& d = *tdb_->db;
    // The schedule table goes first because its rows refer to backups; dropping the backup table
    // before it could be refused by the engine.
    for (const char* t : {"options_scheduledbackup", "options_backupconfig", "options_backup"})
        d.execute("DROP TABLE " + d.dialect().quote(t));
    fdb::MigrationRecorder recorder(d);
    // The records are taken back newest first, and both must go: with either still recorded,
    // migrate_all would skip that step although its table was dropped.
    recorder.record_unapplied("options", "0010_backup_size");
    recorder.record_unapplied("options", "0009_backups");
    fdb::MigrationExecutor(d, registry_, nullptr).migrate_all();
    EXPECT_TRUE(table("options_scheduledbackup"));
    // Compared with an optional that holds true, so an empty result fails as well as false. The
    // row written is a new one, which is why its location is the default and no longer the test's
    // folder.
    EXPECT_EQ(init_backup_settings(), std::optional<bool>(true));
    EXPECT_EQ(fdb::objects<BackupConfig>().get("id", Value(std::int64_t{1})).location,
              schedule::DEFAULT_BACKUP_PATH());
}

TEST_P(Backups, EarlierOfTwoDueSavesRunsFirstAndSuccessRecordsSizeAndCreated) {
    write_zip(site_ / "archive.zip", {{"media/a.jpg", "jpeg"}, {"backup_info.txt", "Created=x"}});
    stub_installer(0);
    // Due at 21:59 and stored first, while the other is due at 21:55 and stored second. Running in
    // order of id would therefore pick the wrong one.
    auto later = schedule_save("later", now_ - std::chrono::minutes(1));
    auto earlier = schedule_save("earlier", now_ - std::chrono::minutes(5));
    EXPECT_EQ(pass(), 0);
    // One pass runs one save, although two are due. The other waits for the next pass.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "save_db_backup earlier.zip " + folder_.string());
    auto b = fdb::objects<Backup>().get("name", Value("earlier"));
    EXPECT_EQ(b.created, now_);
    // The stub copies the prepared archive byte for byte, so its size is the size the executor
    // must have found at the target.
    EXPECT_EQ(b.size, static_cast<std::int64_t>(fs::file_size(site_ / "archive.zip")));
    EXPECT_EQ(action_of(earlier).status_id, Status::Completed);
    EXPECT_EQ(action_of(later).status_id, Status::Scheduled);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(calls().back(), "save_db_backup later.zip " + folder_.string());
    EXPECT_EQ(pass(), std::nullopt) << "nothing is due any more";
    EXPECT_EQ(calls().size(), 2u);
}

TEST_P(Backups, FailedSaveGivesTheCodesReasonABannerAndDropsTheSingleBackupRow) {
    struct Case {
        int code;
        std::string reason;
    };
    // The exit code picks the reason, and 42 stands for a code without a text of its own. The stub
    // prints nothing, and the reason for code 3 ends right after its colon.
    const std::vector<Case> cases = {
        {1, "You must provide a backup name."},
        {3, "Could not access the backup directory due to the following error: "},
        {5, "Could not create the backup because the database type is not supported."},
        {6, "Could not create the backup because the database server is not local."},
        {42, "Unknown error (code 42)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        stub_installer(c.code);
        // A new name for each case, s1 to s5, so that the lookups by name cannot meet rows from an
        // earlier case.
        const std::string name = "s" + std::to_string(++n);
        auto link = schedule_save(name, now_ - std::chrono::minutes(1));
        EXPECT_EQ(pass(), c.code);
        auto a = action_of(link);
        EXPECT_EQ(a.status_id, Status::Failed);
        EXPECT_EQ(a.failureReason, c.reason);
        // Only the end is compared, as the failure note is added after whatever text the field
        // starts with.
        EXPECT_THAT(*a.additionalData, ::testing::EndsWith("; Failed to save " + name));
        EXPECT_FALSE(fdb::objects<Backup>().filter("name", Value(name)).exists());
        // The schedule row outlives the deleted backup, with its reference emptied, so the failure
        // can still be found through it.
        EXPECT_FALSE(fdb::objects<ScheduledBackup>().get("id", Value(link.id)).backup_id);
        // Banners of the earlier cases are still in the table, so the last one is the one for this
        // case.
        auto banner = banners(BannerTypes::System).back();
        EXPECT_EQ(banner.data, "Failed to save backup " + name + ".zip: " + c.reason);
        EXPECT_EQ(banner.priority_id, BannerPriorities::High);
        EXPECT_EQ(banner.urlName, "Delete");
        EXPECT_EQ(banner.url, delete_banner_path(banner.slug));
    }
    // An installer that cannot be started is the launch error with its text.
    fs::remove(site_ / INSTALLER_EXE);
    auto link = schedule_save("unlaunchable", now_ - std::chrono::minutes(1));
    EXPECT_EQ(pass(), SAVE_LAUNCH_ERROR);
    EXPECT_THAT(
        action_of(link).failureReason,
        ::testing::StartsWith("Could not launch the backup process due to the following error: "));
    // Longer than the fixed prefix, so an error text must follow it; StartsWith alone would also
    // accept the bare prefix.
    EXPECT_GT(
        action_of(link).failureReason.size(),
        std::string("Could not launch the backup process due to the following error: ").size());
}

TEST_P(Backups, SavesAreTrimmedToTheMaximumOldestFirst) {
    write_zip(site_ / "archive.zip", {{"backup_info.txt", "Created=x"}});
    stub_installer(0);
    auto old1 = made_backup("old1", "2026-01-01 00:00:00");
    auto old2 = made_backup("old2", "2026-02-01 00:00:00");
    // Due in five hours, so the pass below does not run it. It is then pointed at old1 to give
    // that backup a live schedule when it is trimmed.
    auto old_link = schedule_save("pending-restore-of-old1", now_ + std::chrono::hours(5));
    fdb::objects<ScheduledBackup>()
        .filter("id", Value(old_link.id))
        .update({{"backup", Value(old1.id)}});
    // With a maximum of 2, saving "new" makes three finished backups: old1, old2 and new. One is
    // too many, and old1 has the earliest `created`.
    fdb::objects<BackupConfig>()
        .filter("id", Value(std::int64_t{1}))
        .update({{"max_recurrences", Value(std::int64_t{2})}});
    schedule_save("new", now_);
    EXPECT_EQ(pass(), 0);
    EXPECT_FALSE(fdb::objects<Backup>().filter("id", Value(old1.id)).exists());
    EXPECT_FALSE(fs::exists(folder_ / "old1.zip")) << "the archive goes with its row";
    // The schedule row stays in the table and only gets a removal date.
    EXPECT_TRUE(fdb::objects<ScheduledBackup>().get("id", Value(old_link.id)).removalDate)
        << "its live schedules are removed";
    EXPECT_TRUE(fdb::objects<Backup>().filter("id", Value(old2.id)).exists());
    EXPECT_TRUE(fs::exists(folder_ / "new.zip"));

    // -1 keeps everything; 0 keeps nothing.
    fdb::objects<BackupConfig>()
        .filter("id", Value(std::int64_t{1}))
        .update({{"max_recurrences", Value(std::int64_t{-1})}});
    EXPECT_TRUE(check_if_max_backups_reached(logger_).empty());
    fdb::objects<BackupConfig>()
        .filter("id", Value(std::int64_t{1}))
        .update({{"max_recurrences", Value(std::int64_t{0})}});
    // The finished backups left are old2 and new, and with a maximum of 0 both are over the limit.
    EXPECT_EQ(check_if_max_backups_reached(logger_).size(), 2u);
}

TEST_P(Backups, DailySaveAt2200UtcGetsTheNextDaysBackup) {
    write_zip(site_ / "archive.zip", {{"backup_info.txt", "Created=x"}});
    stub_installer(0);
    // Frequency 3 with interval 1 repeats daily, as the next action 24 hours later shows. The
    // start equals the fixed clock, so the first run is due at once.
    auto rule = get_reccurences_rule(
        {{"start", "2026-06-01T22:00:00.000000Z"}, {"frequency", 3}, {"interval", 1}});
    ASSERT_TRUE(rule);
    // The name carries the date and time of the run between the title and the version. The
    // executor has to replace just that part for the next run, turning 20260601 into 20260602.
    const std::string name = backup_name_for("nightly", now_, "26.1.7.0");
    EXPECT_EQ(name, "nightly_20260601_220000_26.1.7.0");
    auto link = schedule_save(name, now_, schedule::serialize_recurrence(*rule));
    EXPECT_EQ(pass(), 0);
    auto next = fdb::objects<Backup>().get("name", Value("nightly_20260602_220000_26.1.7.0"));
    // The next backup exists only as a row: it has a name and a folder but no creation time until
    // its own run.
    EXPECT_FALSE(next.created);
    EXPECT_EQ(next.path, location_);
    auto next_link = fdb::objects<ScheduledBackup>().get("backup", Value(next.id));
    auto a = action_of(next_link);
    EXPECT_EQ(a.scheduledTime, now_ + std::chrono::hours(24));
    EXPECT_EQ(a.status_id, Status::Scheduled);
    // The rule is handed on unchanged, so the series continues from the new action in the same
    // way.
    EXPECT_EQ(a.recurrences, action_of(link).recurrences);
    EXPECT_EQ(action_of(link).status_id, Status::Completed);

    // A failed run of a series keeps its row (only single saves lose theirs) and still goes on.
    stub_installer(4);
    // Moves the clock to 22:00 on June 2, the time of the second run. Without this step nothing
    // would be due.
    now_ += std::chrono::hours(24);
    EXPECT_EQ(pass(), 4);
    EXPECT_TRUE(fdb::objects<Backup>().filter("id", Value(next.id)).exists());
    EXPECT_TRUE(
        fdb::objects<Backup>().filter("name", Value("nightly_20260603_220000_26.1.7.0")).exists());
}

TEST_P(Backups, RestoreBannerOnceWithinThirtyMinutesAndGoneWithItsSchedule) {
    auto b = made_backup("saved", "2026-05-01 00:00:00");
    // The restore is due at 22:29. The two clock values below lie 31 and 29 minutes before it, one
    // on each side of the thirty-minute limit.
    ASSERT_EQ(schedule_apply_backup(b, "2026-06-01T22:29:00.000Z", "root").code, 0);
    auto link =
        fdb::objects<ScheduledBackup>()
            .filter("scheduledAction__updateType", Value(schedule::UpdateTypes::ApplyBackup))
            .get();
    // Set back by two minutes from the fixture's 22:00, to start outside the limit.
    now_ = fdb::parse_datetime("2026-06-01 21:58:00");
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_TRUE(banners(BannerTypes::SystemRestore).empty()) << "31 minutes ahead: no banner";
    now_ = fdb::parse_datetime("2026-06-01 22:00:00");  // due in 29 minutes
    EXPECT_EQ(pass(), std::nullopt);
    // The second pass at the same time must find the banner already there and add no other.
    EXPECT_EQ(pass(), std::nullopt);
    auto shown = banners(BannerTypes::SystemRestore);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].priority_id, BannerPriorities::Critical);
    EXPECT_THAT(shown[0].data, ::testing::StartsWith("System restore scheduled for 2026-06-01"));
    EXPECT_THAT(shown[0].data, ::testing::EndsWith(". System will be shutting down at that time."));
    // Removing the schedule also takes its banner away and sets a removal date on its action, so
    // no notice stays for a restore that will not happen.
    link.remove();
    EXPECT_TRUE(banners(BannerTypes::SystemRestore).empty());
    EXPECT_TRUE(action_of(link).removalDate);
}

TEST_P(Backups, DueRestoreGoesProcessingAndHandsTheArchiveAndSlugToTheInstaller) {
    stub_installer(0);
    auto b = made_backup("saved", "2026-05-01 00:00:00");
    // One minute before the fixture's clock, so the restore is already due at the first pass.
    ASSERT_EQ(schedule_apply_backup(b, "2026-06-01T21:59:00.000Z", "root").code, 0);
    auto link = fdb::objects<ScheduledBackup>().filter("backup", Value(b.id)).get();
    EXPECT_EQ(pass(), 0);
    // The action is not Completed when the pass ends, since the installer has only been started.
    // The outcome is written later by backup_restore_cleanup.
    EXPECT_EQ(action_of(link).status_id, Status::Processing);
    // The detached installer writes its line a moment later: wait for the whole line, not for
    // the file, which the shell makes before it writes.
    for (int i = 0; i < 3000 && calls().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(calls().size(), 1u);
    // The slug is that of the schedule, not of the backup. It is the key by which
    // read_scheduled_restore finds the schedule again.
    EXPECT_EQ(calls()[0], "apply_db_backup " + (folder_ / "saved.zip").string() + " " + link.slug);
}

TEST_P(Backups, CancelledUnmadeSavesAreDeletedByTheNextPass) {
    auto link = schedule_save("cancelled", now_ + std::chrono::hours(1));
    auto kept = schedule_save("kept", now_ + std::chrono::hours(1));
    // Cancelled an hour before it is due, so its backup was never made and its row describes no
    // archive.
    link.remove();
    EXPECT_EQ(pass(), std::nullopt);
    EXPECT_FALSE(fdb::objects<Backup>().filter("name", Value("cancelled")).exists());
    EXPECT_TRUE(fdb::objects<Backup>().filter("name", Value("kept")).exists());
    // Only the backup row is deleted; the cancelled schedule stays in the table. The save that was
    // not cancelled shows that being unmade is not enough to be deleted.
    EXPECT_TRUE(fdb::objects<ScheduledBackup>().filter("id", Value(link.id)).exists());
    (void)kept;
}

TEST_P(Backups, PathsResolveOnlyToAbsoluteFoldersInsideTheBackupRoots) {
    EXPECT_EQ(get_path_from_uri("file:///var/kn/backups/", PathFlavour::Posix),
              fs::path("/var/kn/backups/"));
    // The host is dropped, %20 becomes a space and "c/.." is folded away, which leaves "/a b/d".
    EXPECT_EQ(get_path_from_uri("file://host/a%20b/c/../d", PathFlavour::Posix),
              fs::path("/a b/d"));
    // In the Windows form the slash before the drive letter has to go. The generic form is
    // compared so that the separator does not matter.
    EXPECT_EQ(get_path_from_uri("file:///C:/kn/backups", PathFlavour::Windows).generic_string(),
              "C:/kn/backups");
    for (const char* bad : {"file://relative", "backups/", "file:C:/x"})
        EXPECT_THROW(get_path_from_uri(bad, PathFlavour::Posix), BackupPathError) << bad;
    // EXPECT_THROW cannot see the message, so the call is repeated here. Should it not throw, the
    // loop above has already failed for the same text.
    try {
        get_path_from_uri("backups/", PathFlavour::Posix);
    } catch (const BackupPathError& e) {
        EXPECT_STREQ(e.what(), "Invalid file uri backups/ : resulting path backups/ not absolute");
    }
    EXPECT_EQ(get_backup_path(location_), folder_);
    // A folder that does not exist yet is accepted, as long as it lies inside a root.
    EXPECT_EQ(get_backup_path(location_ + "/nightly"), folder_ / "nightly");
    // The last one begins with the same characters as the root but is a different folder. A plain
    // comparison of text prefixes would let it through; the check has to go by whole path parts.
    for (const std::string& out :
         {location_ + "/../etc", std::string("file:///etc"), location_ + "-other"})
        EXPECT_THROW(get_backup_path(out), BackupPathError) << out;
    fs::create_directory_symlink("/etc", folder_ / "link");
    EXPECT_THROW(get_backup_path(location_ + "/link"), BackupPathError) << "links are followed";

    // Single dots inside a name are fine, since names end in a version such as 0.1.0. Two dots in
    // a row are refused even in the middle, as in "x..y".
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "x..y", "../x"})
        EXPECT_FALSE(is_plain_backup_name(name)) << name;
    EXPECT_TRUE(is_plain_backup_name("root_20260601_220000_0.1.0"));
    EXPECT_THROW(schedule_save_backup("../x", location_, "2026-06-01T22:00:00.000Z", {}, "root"),
                 BackupPathError);
    EXPECT_THROW(schedule_save_backup("x", "file:///tmp", "2026-06-01T22:00:00.000Z", {}, "root"),
                 BackupPathError);
    // The refusals come before anything is stored, so neither call leaves a backup row.
    EXPECT_EQ(fdb::objects<Backup>().count(), 0);
}

TEST_P(Backups, SchedulingHelpersTakeTheTimeFormAndRefuseDuplicates) {
    // In order: no fraction of a second, no Z, a space in place of the T, and a month that does
    // not exist. Each gives an empty result, not an exception.
    for (const char* bad : {"2026-06-01T22:00:00Z", "2026-06-01T22:00:00.000",
                            "2026-06-01 22:00:00.0Z", "2026-13-01T22:00:00.000Z"})
        EXPECT_FALSE(add_timezone_to_datetime(bad)) << bad;
    // The digits after the point are a decimal fraction, so ".5" is 500 milliseconds and not 5.
    EXPECT_EQ(add_timezone_to_datetime("2026-06-01T22:00:00.5Z"),
              fdb::parse_datetime("2026-06-01 22:00:00") + std::chrono::milliseconds(500));

    // The user in the data takes precedence over the "root" argument, and both values are stored
    // without the surrounding spaces.
    const nlohmann::json data = {{"user", " bob "}, {"additionalData", " notes "}};
    EXPECT_EQ(schedule_save_backup("n1", location_, "2026-06-01T22:00:00.000Z", data, "root").code,
              0);
    auto b = fdb::objects<Backup>().get("name", Value("n1"));
    EXPECT_EQ(b.user, "bob");
    EXPECT_FALSE(b.created);
    auto link = fdb::objects<ScheduledBackup>().get("backup", Value(b.id));
    EXPECT_EQ(action_of(link).username, "bob");
    EXPECT_EQ(action_of(link).additionalData, "notes");
    // Counted before the duplicate is tried. The refusal with code 2 must also leave no action
    // behind, because nothing would refer to it.
    const auto rows = fdb::objects<ScheduledAction>().count();
    EXPECT_EQ(schedule_save_backup("n1", location_, "2026-06-01T22:00:00.000Z", {}, "root").code,
              2);
    EXPECT_EQ(fdb::objects<ScheduledAction>().count(), rows) << "a duplicate leaves no new rows";
    EXPECT_EQ(fdb::objects<Backup>().count(), 1);
    // A start without a time of day is reported as code 1, whereas a rule with no start at all
    // throws RecurrenceRuleError. Callers have to handle both ways, and neither leaves a backup
    // row.
    const nlohmann::json bad_rule = {
        {"recurrenceRule", {{"start", "2026-06-01"}, {"frequency", 3}}}};
    EXPECT_EQ(
        schedule_save_backup("n2", location_, "2026-06-01T22:00:00.000Z", bad_rule, "root").code,
        1);
    const nlohmann::json no_start = {{"recurrenceRule", {{"frequency", 3}}}};
    EXPECT_THROW(
        schedule_save_backup("n3", location_, "2026-06-01T22:00:00.000Z", no_start, "root"),
        RecurrenceRuleError);
    EXPECT_EQ(fdb::objects<Backup>().count(), 1);

    // A rule read back carries its count under "occurenceCount".
    auto counted = get_reccurences_rule({{"start", "2026-06-01T22:00:00.000Z"},
                                         {"frequency", 2},
                                         {"weekdays", {0, 4}},
                                         {"occurrenceCount", 3}});
    // The rule is dereferenced below, so the test has to stop here if none was made.
    ASSERT_TRUE(counted);
    auto shown = recurrence_rule_json(schedule::serialize_recurrence(*counted));
    EXPECT_EQ(shown["occurenceCount"], 3);
    EXPECT_FALSE(shown.contains("occurrenceCount"));
    EXPECT_EQ(shown["weekdays"], nlohmann::json({0, 4}));
    // The series is limited by its count, and the end that was never given is left out, not shown
    // as null.
    EXPECT_FALSE(shown.contains("end"));
    EXPECT_EQ(recurrence_rule_json(""), "");

    // A PATCH of user changes the backup's user and the action's username in one go; renaming
    // a made backup renames its archive.
    auto made = made_backup("made", "2026-05-01 00:00:00");
    ASSERT_EQ(schedule_apply_backup(made, "2026-07-01T00:00:00.000Z", "root").code, 0);
    auto made_link = fdb::objects<ScheduledBackup>().get("backup", Value(made.id));
    // Names and locations are checked while the change set is built. A bad value therefore throws,
    // as at the end of this test, before update_scheduled_backups could touch a row or a file.
    auto changes = gen_field_to_update({{"user", "carol"}, {"name", "renamed"}});
    ASSERT_TRUE(changes);
    EXPECT_EQ(update_scheduled_backups(made_link, *changes).first, 0);
    auto after = fdb::objects<Backup>().get("id", Value(made.id));
    EXPECT_EQ(after.user, "carol");
    // The running version is added to a new name, and the archive is renamed to match; the row and
    // its file would otherwise no longer belong together.
    EXPECT_EQ(after.name, "renamed_" + running_version());
    EXPECT_EQ(action_of(made_link).username, "carol");
    EXPECT_FALSE(fs::exists(folder_ / "made.zip"));
    EXPECT_TRUE(fs::exists(folder_ / ("renamed_" + running_version() + ".zip")));
    EXPECT_THROW(gen_field_to_update({{"name", "../../x"}}), BackupPathError);
    EXPECT_THROW(gen_field_to_update({{"location", "file:///etc"}}), BackupPathError);
}

TEST_P(Backups, DescriptionLinesKeepTextBetweenTheFirstTwoEquals) {
    // The text "nightly=full" is cut at its equals sign. "name" is not in the description at all:
    // it comes from the file name without folder and extension.
    auto info = get_backup_info_from_file(info_text("s-1"), "dir/nightly.zip");
    EXPECT_EQ(info["Additional data"], "nightly");
    EXPECT_EQ(info["Slug"], "s-1");
    EXPECT_EQ(info["name"], "nightly");
    EXPECT_FALSE(info.count("KN Version"));
    EXPECT_FALSE(info.count("KN Revision"));
    // A line without an equals sign makes the whole description invalid, even though the line
    // before it could be read.
    EXPECT_THROW(get_backup_info_from_file("Created=x\nno equals sign\n", "a.zip"),
                 std::invalid_argument);
}

TEST_P(Backups, UploadsAreCheckedUnderATemporaryNameAndNeverReplaceAFile) {
    write_zip(site_ / "up.zip", {{"backup_info.txt", info_text("slug-up")}});
    const std::string bytes = read_file(site_ / "up.zip");
    auto [code, result] = upload_and_get_backup_info(folder_, "up.zip", bytes);
    // The result holds either the description's fields or an error text. The text is fetched only
    // when the check fails, so a success never asks for the alternative that is not there.
    ASSERT_EQ(code, 0) << std::get<std::string>(result);
    auto info = std::get<0>(result);
    // An empty string means that the record was written; otherwise the returned text is the error.
    EXPECT_EQ(create_DB_entry_for_uploaded_backup(info, folder_, location_, "up.zip", "root"), "");
    auto b = fdb::objects<Backup>().get("slug", Value("slug-up"));
    EXPECT_EQ(b.name, "up");
    // The user comes from the description inside the archive, not from the "root" given by the
    // uploader.
    EXPECT_EQ(b.user, "alice");
    EXPECT_EQ(b.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(b.path, location_);

    // The same archive again: the file is not replaced, and its record is refused.
    auto again = upload_and_get_backup_info(folder_, "up.zip", bytes);
    EXPECT_EQ(again.first, 1);
    EXPECT_EQ(create_DB_entry_for_uploaded_backup(info, folder_, location_, "up.zip", "root"),
              "This backup already exists.");
    // Not a zip, no description, a name with folders: nothing is left behind.
    EXPECT_EQ(upload_and_get_backup_info(folder_, "junk.zip", "not a zip").first, 1);
    write_zip(site_ / "bare.zip", {{"a.txt", "a"}});
    EXPECT_EQ(upload_and_get_backup_info(folder_, "bare.zip", read_file(site_ / "bare.zip")).first,
              1);
    EXPECT_EQ(upload_and_get_backup_info(folder_, "..", bytes).first, 1);
    // Lists the whole folder, so a file left under a temporary name would show up as well as the
    // refused names themselves. ElementsAre asks for exactly one entry.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::ElementsAre("up.zip"));
}

TEST_P(Backups, SyncAddsFoundArchivesAndForgetsOnlyThoseThatAreGone) {
    auto kept = made_backup("kept", "2026-03-01 00:00:00");
    auto gone = made_backup("gone", "2026-03-02 00:00:00");
    auto unreadable = made_backup("unreadable", "2026-03-03 00:00:00");
    // The row stays while its file is gone, which is the one case where the sync has to delete a
    // row.
    fs::remove(folder_ / "gone.zip");
    { std::ofstream(folder_ / "unreadable.zip") << "truncated"; }
    write_zip(folder_ / "found.zip",
              {{"media/x", "x"}, {"backup_info.txt", info_text("slug-found")}});
    // A proper zip without a description: it gets a log line and no row, unlike found.zip.
    write_zip(folder_ / "nodesc.zip", {{"media/x", "x"}});
    { std::ofstream(folder_ / "notes.txt") << "hello"; }
    EXPECT_EQ(sync_backups_server_and_db(folder_, logger_), 0);
    EXPECT_TRUE(fdb::objects<Backup>().filter("id", Value(kept.id)).exists());
    EXPECT_FALSE(fdb::objects<Backup>().filter("id", Value(gone.id)).exists());
    EXPECT_TRUE(fdb::objects<Backup>().filter("id", Value(unreadable.id)).exists())
        << "an archive that is there but unreadable is kept";
    auto found = fdb::objects<Backup>().get("slug", Value("slug-found"));
    EXPECT_EQ(found.name, "found");
    EXPECT_EQ(found.user, "alice");
    EXPECT_EQ(found.path, location_) << "recorded where it was found";
    EXPECT_EQ(found.created, fdb::parse_datetime("2026-05-01 10:00:00"));
    EXPECT_EQ(found.size, static_cast<std::int64_t>(fs::file_size(folder_ / "found.zip")));
    const auto logs = sink_->last_formatted();
    // Searches for a part of each line, because the formatted lines also carry a time and a level.
    const auto has = [&](const std::string& text) {
        return std::any_of(logs.begin(), logs.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("File notes.txt is being ignored because it is not a zip file."));
    EXPECT_TRUE(
        has("File nodesc.zip is being ignored because it does not contain backup_info.txt."));
    // A second run changes nothing.
    const auto before = fdb::objects<Backup>().count();
    sync_backups_server_and_db(folder_, logger_);
    EXPECT_EQ(fdb::objects<Backup>().count(), before);
    // The settings' folder is synced when it lies inside the roots.
    EXPECT_TRUE(sync_backups_of_settings(logger_));
    fdb::objects<BackupConfig>()
        .filter("id", Value(std::int64_t{1}))
        .update({{"location", Value("file:///etc")}});
    EXPECT_FALSE(sync_backups_of_settings(logger_));
}

TEST_P(Backups, RestoreCleanupRecreatesTheScheduleTheDumpLacksAndMarksIt) {
    auto b = made_backup("saved", "2026-05-01 00:00:00");
    ASSERT_EQ(schedule_apply_backup(b, "2026-06-01T22:00:00.000Z", "root").code, 0);
    auto link = fdb::objects<ScheduledBackup>().filter("backup", Value(b.id)).get();
    add_system_notification("restore soon", BannerPriorities::Critical, BannerTypes::SystemRestore,
                            std::nullopt);
    // The value "1" stands for no schedule and gives an empty result, while an unknown slug
    // throws.
    EXPECT_FALSE(read_scheduled_restore("1", *tdb_->db));
    EXPECT_THROW(read_scheduled_restore("no-such-slug", *tdb_->db), fdb::DoesNotExist);
    // Has to be read before the rows are deleted below, as it is then the only source from which
    // the schedule can be recreated.
    auto restore = read_scheduled_restore(link.slug, *tdb_->db);
    ASSERT_TRUE(restore);
    // Kept in a variable because action_of cannot find the action once it is deleted.
    const std::string action_slug = action_of(link).slug;
    // The restored dump was taken before the restore was scheduled.
    fdb::remove(link, true);
    fdb::objects<ScheduledAction>().filter("slug", Value(action_slug)).remove(true);
    // 4 is the code that apply_db_backup returns for an archive with a newer revision, and it
    // picks the reason checked below. The cleanup itself returns 0, since it did its own work.
    EXPECT_EQ(backup_restore_cleanup("/b/saved.zip", restore, 4, *tdb_->db), 0);
    auto again = fdb::objects<ScheduledBackup>().get("slug", Value(link.slug));
    auto a = action_of(again);
    // Both the schedule and its action come back with their old slugs, so whoever knew them before
    // the restore can still look them up.
    EXPECT_EQ(a.slug, action_slug);
    EXPECT_EQ(a.status_id, Status::Failed);
    EXPECT_EQ(a.failureReason,
              "Backup /b/saved.zip could not be applied because the version of the backup is "
              "newer than the current Kestrane version.");
    EXPECT_TRUE(banners(BannerTypes::SystemRestore).empty());
    // An existing schedule is marked in place; an unlisted code is the unknown-code text.
    backup_restore_cleanup("/b/saved.zip", restore, 0, *tdb_->db);
    EXPECT_EQ(action_of(again).status_id, Status::Completed);
    backup_restore_cleanup("/b/saved.zip", restore, 9, *tdb_->db);
    EXPECT_EQ(action_of(again).failureReason, "Unknown error (code 9)");
    // The three cleanups in a row must have used the same row, not added one each.
    EXPECT_EQ(fdb::objects<ScheduledBackup>().filter("slug", Value(link.slug)).count(), 1);
}

// The connection values of the shared PostgreSQL test server.
std::map<std::string, std::string> pg_params() {
    std::map<std::string, std::string> out;
    // The variable holds pairs separated by spaces, such as "host=localhost port=5432". Each is
    // cut at its first equals sign, so a value may contain another one but no space, and an item
    // without one is ignored. If the variable is not set, the map is empty.
    const char* v = std::getenv("KN_TEST_PG");
    if (!v) return out;
    std::stringstream s(v);
    for (std::string item; s >> item;)
        if (auto eq = item.find('='); eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    return out;
}

// A scratch PostgreSQL database with a media folder, saved and restored by the installer's
// commands with stub service and migration tools.
class BackupCommands : public Backups {
  protected:
    void SetUp() override {
        Backups::SetUp();
        // The base fixture may have skipped the test, and the steps below need its site folder and
        // database.
        if (IsSkipped()) return;
        if (fdb::testing::param_name(GetParam()) != "postgresql")
            GTEST_SKIP() << "the backup commands work on PostgreSQL only";
        // The commands change the working folder; an earlier test's folder is gone.
        fs::current_path(fs::temp_directory_path());
        auto p = pg_params();
        s_.db_user = p["user"];
        s_.db_password = p["password"];
        s_.host_name = p["host"];
        s_.db_port = p["port"];
        // Named after the process so that parallel runs on the shared server do not drop each
        // other's database.
        s_.db_name = "kn_backup_scratch_" + std::to_string(::getpid());
        s_.is_postgres = true;
        s_.is_localhost = true;
        s_.kn_directory = site_;
        s_.media_folder = site_ / "media";
        s_.version = "0.1.0";
        // Taken from the running code, so that an archive saved here is never newer than the
        // version restoring it.
        s_.revision = backup_revision();
        // Removes what a broken run may have left, and FORCE ends connections still open to it.
        // The statements for dropping and creating need separate psql calls, because several
        // statements in one call run as one transaction, in which PostgreSQL allows neither.
        psql_admin("DROP DATABASE IF EXISTS " + s_.db_name + " WITH (FORCE)");
        psql_admin("CREATE DATABASE " + s_.db_name);
        psql("CREATE TABLE t (v text); INSERT INTO t VALUES ('before');");
        // Files at three depths and an empty folder, so that the archive's order of entries and
        // its treatment of empty folders can be seen.
        fs::create_directories(s_.media_folder / "cams" / "c1");
        std::ofstream(s_.media_folder / "top.jpg") << "top";
        std::ofstream(s_.media_folder / "cams" / "c1" / "deep.jpg") << "deep";
        std::ofstream(s_.media_folder / "cams" / "b.jpg") << "b";
        fs::create_directories(s_.media_folder / "empty");
        // Stub tools: systemctl records its calls; the migration step exits as told.
        fs::create_directories(site_ / "bin");
        script(site_ / "bin" / "systemctl",
               "echo \"$@\" >> '" + (site_ / "services").string() + "'\nexit 0\n");
        // Reads its exit code from a file at each run, so a test makes the migration fail by
        // writing another number there.
        script(site_ / "migrate", "exit $(cat '" + (site_ / "migrate-code").string() + "')\n");
        std::ofstream(site_ / "migrate-code") << "0";
        options_.service_tool = (site_ / "bin" / "systemctl").string();
        options_.migrate_program = (site_ / "migrate").string();
    }
    void TearDown() override {
        // The name is empty when SetUp ended before it was set, and dropping would then have no
        // database to name.
        if (!s_.db_name.empty() && !IsSkipped())
            psql_admin("DROP DATABASE IF EXISTS " + s_.db_name + " WITH (FORCE)");
        Backups::TearDown();
    }
    void script(const fs::path& p, const std::string& body) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is made executable.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string run(const std::string& db, const std::string& sql) {
        auto p = pg_params();
        // The options -qAt give bare values without headings or alignment, so one value comes back
        // as "before\n". Errors are joined to the output and so show up in a failed comparison.
        // The SQL stands inside double quotes in a shell command, so it must not contain double
        // quotes, dollar signs or backticks.
        const std::string cmd = "PGPASSWORD='" + p["password"] + "' psql -qAt -h " + p["host"] +
                                " -p " + p["port"] + " -U " + p["user"] + " -d " + db + " -c \"" +
                                sql + "\" 2>&1";
        std::string out;
        FILE* f = ::popen(cmd.c_str(), "r");
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
        return out;
    }
    std::string psql(const std::string& sql) { return run(s_.db_name, sql); }
    // Connects to the server's own test database, because PostgreSQL cannot drop a database from a
    // connection to it.
    std::string psql_admin(const std::string& sql) { return run(pg_params()["dbname"], sql); }
    std::vector<std::string> service_calls() {
        std::vector<std::string> out;
        std::stringstream s(read_file(site_ / "services"));
        for (std::string l; std::getline(s, l);) out.push_back(l);
        return out;
    }
    // All services are stopped in list order before any is started, and they are started in the
    // same order, not in reverse.
    std::vector<std::string> expected_service_calls() {
        std::vector<std::string> out;
        for (const char* action : {"stop", "start"})
            for (const auto& name : RESTORE_SERVICES())
                out.push_back(std::string(action) + " " + name);
        return out;
    }
    fs::path save(const std::string& name = "b1") {
        // Not fatal on failure: the path is returned all the same, and the test then fails again
        // where it uses the archive.
        EXPECT_EQ(save_db_backup(name, folder_.string(), s_, logger_, *tdb_->db), 0);
        return folder_ / (name + ".zip");
    }

    SettingsObject s_;
    RestoreOptions options_;
};

TEST_P(BackupCommands, ArchiveHoldsTheMediaTreeTheDumpAndTheDescriptionStored) {
    // The row shares the name of the archive to be saved. Slug, user and notes in the description
    // can only come from it, since save_db_backup is given just the name.
    Backup row;
    row.slug = "slug-b1";
    row.name = "b1";
    row.user = "alice";
    row.path = location_;
    row.additionalData = "notes";
    fdb::save(row);
    const auto archive = save();
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // Copied into a string, because the name belongs to the open archive and is gone once it
        // is closed.
        names.push_back(st.name);
        // Every entry is stored without compression, the dump and the description included.
        EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    }
    zip_discard(z);
    // Files of a folder come before those of its subfolders, then the dump, and the description
    // last. The empty folder has no entry.
    EXPECT_THAT(names, ::testing::ElementsAre("top.jpg", "cams/b.jpg", "cams/c1/deep.jpg",
                                              s_.db_name + ".sql", "backup_info.txt"));
    auto info = read_backup_info(archive);
    ASSERT_TRUE(info);
    std::vector<std::string> keys;
    std::stringstream in(*info);
    for (std::string l; std::getline(in, l);) keys.push_back(l.substr(0, l.find('=')));
    EXPECT_THAT(keys, ::testing::ElementsAre("Created", "KN Version", "KN Revision", "Slug", "User",
                                             "Path", "Additional data"));
    EXPECT_THAT(*info, ::testing::HasSubstr("Slug=slug-b1\n"));
    EXPECT_THAT(*info, ::testing::HasSubstr("KN Revision=" + backup_revision() + "\n"));
    EXPECT_THAT(*info, ::testing::ContainsRegex("Created=[0-9-]+ [0-9:.]+\\+00:00"));
    for (const auto& e : fs::directory_iterator(folder_))
        EXPECT_EQ(e.path().extension(), ".zip") << "the dump and the description are cleaned up";

    // Not PostgreSQL, not local: the codes, after the media were written.
    auto other = s_;
    other.is_postgres = false;
    EXPECT_EQ(save_db_backup("b2", folder_.string(), other, logger_, *tdb_->db), 5);
    other = s_;
    other.is_localhost = false;
    EXPECT_EQ(save_db_backup("b3", folder_.string(), other, logger_, *tdb_->db), 6);
    // The save stopped before its last entry, so no description can be read from what it left
    // behind.
    EXPECT_FALSE(read_backup_info(folder_ / "b3.zip"));
    // The name "1" is answered with code 1 and the folder "silent" with code 2, as if the value
    // had not been given.
    EXPECT_EQ(save_db_backup("1", folder_.string(), s_, logger_, *tdb_->db), 1);
    EXPECT_EQ(save_db_backup("b4", "silent", s_, logger_, *tdb_->db), 2);
}

TEST_P(BackupCommands, RestoreBringsBackDatabaseAndMediaWithServicesStoppedAndStarted) {
    const auto archive = save();
    // Everything from here to the restore differs from the archive: a changed row, a deleted file
    // and an added one. The added file must vanish, which shows that the media folder is replaced
    // and not merged.
    psql("UPDATE t SET v = 'after'");
    fs::remove(s_.media_folder / "top.jpg");
    std::ofstream(s_.media_folder / "new.jpg") << "new";
    EXPECT_EQ(apply_db_backup(archive.string(), s_, options_, logger_), 0);
    EXPECT_EQ(psql("SELECT v FROM t"), "before\n");
    EXPECT_TRUE(fs::exists(s_.media_folder / "top.jpg"));
    EXPECT_TRUE(fs::exists(s_.media_folder / "cams" / "c1" / "deep.jpg"));
    EXPECT_FALSE(fs::exists(s_.media_folder / "new.jpg"));
    // The dump and the description travel in the same archive as the media, so they must not stay
    // among the media files after unpacking.
    EXPECT_FALSE(fs::exists(s_.media_folder / (s_.db_name + ".sql")));
    EXPECT_FALSE(fs::exists(s_.media_folder / "backup_info.txt"));
    EXPECT_FALSE(fs::exists(site_ / "media_old"));
    EXPECT_EQ(service_calls(), expected_service_calls());
}

TEST_P(BackupCommands, FailingLoadLeavesTheOldDatabaseMediaBackAndServicesStarted) {
    // An archive whose dump fails half-way.
    write_zip(folder_ / "bad.zip",
              {{"x.jpg", "x"},
               {s_.db_name + ".sql", "CREATE TABLE u (v text);\nTHIS IS NOT SQL;\n"},
               {"backup_info.txt", info_text("s")}});
    psql("UPDATE t SET v = 'current'");
    const int result = apply_db_backup((folder_ / "bad.zip").string(), s_, options_, logger_);
    // Only known to be other than 0; the exact code is left open here, unlike the migration
    // failure below.
    EXPECT_NE(result, 0);
    EXPECT_EQ(psql("SELECT v FROM t"), "current\n") << "loaded back from the safety dump";
    EXPECT_TRUE(fs::exists(s_.media_folder / "top.jpg"));
    EXPECT_FALSE(fs::exists(s_.media_folder / "x.jpg"));
    EXPECT_EQ(service_calls(), expected_service_calls());

    // A migration run that fails: the same.
    fs::remove(site_ / "services");
    const auto archive = save();
    psql("UPDATE t SET v = 'current2'");
    std::ofstream(site_ / "migrate-code") << "3";
    // The exit code of the migration tool comes back as the result. By then the dump had been
    // loaded, so the current data has to be brought back from the safety copy.
    EXPECT_EQ(apply_db_backup(archive.string(), s_, options_, logger_), 3);
    EXPECT_EQ(psql("SELECT v FROM t"), "current2\n");
    EXPECT_EQ(service_calls(), expected_service_calls());
}

TEST_P(BackupCommands, RefusedArchivesLeaveEverythingAsItWas) {
    std::string newer = info_text("s");
    // Replaces ten digits by ten others. The number has to occur in info_text, since replace
    // throws when find returns no position.
    newer.replace(newer.find("2600000007"), 10, "9999999999");
    write_zip(folder_ / "newer.zip", {{"backup_info.txt", newer}});
    write_zip(folder_ / "noinfo.zip", {{"a.jpg", "a"}});
    // Unpacked into the media folder, this entry would land beside it as outside.jpg in the site
    // folder, which is where the loop looks for it.
    write_zip(folder_ / "escape.zip",
              {{"../outside.jpg", "x"}, {"backup_info.txt", info_text("s")}});
    write_zip(folder_ / "media-only.zip", {{"m.jpg", "m"}, {"backup_info.txt", info_text("s")}});
    struct Case {
        const char* file;
        int code;
    };
    // Each reason has its own code: newer revision, no description, an entry leading out of the
    // folder, and no such file.
    for (const auto& c : std::vector<Case>{
             {"newer.zip", 4}, {"noinfo.zip", 3}, {"escape.zip", 5}, {"missing.zip", 1}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(apply_db_backup((folder_ / c.file).string(), s_, options_, logger_), c.code);
        EXPECT_TRUE(fs::exists(s_.media_folder / "top.jpg"));
        EXPECT_FALSE(fs::exists(site_ / "media_old"));
        EXPECT_FALSE(fs::exists(site_ / "outside.jpg"));
    }
    // The archive is judged before any service is stopped, so a refused restore causes no
    // interruption.
    EXPECT_FALSE(fs::exists(site_ / "services")) << "no services were stopped";
    // Without a dump only the media folder is restored; the database is not touched.
    psql("UPDATE t SET v = 'untouched'");
    EXPECT_EQ(apply_db_backup((folder_ / "media-only.zip").string(), s_, options_, logger_), 0);
    EXPECT_TRUE(fs::exists(s_.media_folder / "m.jpg"));
    // The media folder is replaced as a whole, even by an archive that holds a single picture.
    EXPECT_FALSE(fs::exists(s_.media_folder / "top.jpg"));
    EXPECT_EQ(psql("SELECT v FROM t"), "untouched\n");
    // With no dump to load, the services are left running throughout.
    EXPECT_FALSE(fs::exists(site_ / "services"));
}

// Instantiated for every engine like the fixture below; its SetUp skips those other than
// PostgreSQL, so they are reported as skipped and not silently left out.
INSTANTIATE_TEST_SUITE_P(Engines, BackupCommands, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

INSTANTIATE_TEST_SUITE_P(Engines, Backups, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::options::testing
