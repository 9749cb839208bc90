// The self-update steps on every engine, with packages built here by dpkg-deb, ar and gpg and
// signed by throwaway keys: what passes the checks reaches the installer tool once, everything
// else ends Failed with the System Update banners gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "options/banners.hpp"
#include "options/models.hpp"
#include "options/scheduling.hpp"
#include "options/self_update.hpp"
#include "options/tests/options_fixture.hpp"
#include "peer_process.hpp"
#include "schedule/models.hpp"
#include "test_support.hpp"
#include "utils/helpers.hpp"
#include "versioning/models.hpp"
#include "webservice/worker.hpp"

namespace kestrane::options::testing {
namespace {

namespace fs = std::filesystem;
using fdb::Value;

// Runs a command line of fixed test text (no outside input) and gives its output.
std::string sh(const std::string& command) {
    // Standard error is dropped, so a failing command shows only through the exit check below. If
    // the pipe cannot be opened, the result is empty and no failure is recorded here; callers
    // notice by the missing key, fingerprint or package.
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // The pipe is read to its end before pclose, since closing it early could kill a command that
    // is still writing. fread returns 0 at end of file, which ends the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose gives the shell's wait status, which is 0 only for a normal exit with code 0. For a
    // pipeline that is the status of its last command. EXPECT is used because ASSERT needs a
    // function returning void.
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// Throwaway signing keys and packages, made once per test program.
struct Packages {
    fs::path dir;
    // Empty when gpg listed no key, which is what SetUp asserts against before it configures
    // anything.
    std::string maker_fingerprint;
    // The public half of the maker key, then three packages that differ in who signed them: the
    // maker, a second key the settings do not name, and nobody.
    fs::path maker_key, signed_deb, other_deb, unsigned_deb;

    static const Packages& get() {
        // Built on the first call only, because making keys and packages runs many programs; later
        // tests share the files. They must therefore copy a package before changing it, as place()
        // does.
        static const Packages p = make();
        // At exit: the keys' agents stop and the folder goes.
        static const struct Cleanup {
            // A copy of the path, so the clean-up does not depend on the Packages object. It is
            // constructed after that object and so is destroyed before it.
            fs::path dir;
            ~Cleanup() {
                // gpg starts an agent for each home folder, and it would outlive the test program.
                // The agents are stopped before their folders are removed from under them.
                for (const char* home : {"maker", "other"})
                    sh("gpgconf --homedir " + (dir / home).string() + " --kill gpg-agent");
                // The overload with an error code is used because an exception leaving a
                // destructor would end the program.
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        } cleanup{p.dir};
        return p;
    }

  private:
    // Makes a signing key in its own home folder and returns its fingerprint, read back from gpg's
    // machine-readable listing. The result is empty if no fingerprint record is found.
    static std::string new_key(const fs::path& home, const std::string& who) {
        fs::create_directories(home);
        // gpg warns about a home folder that others can enter, so access is cut down to the owner
        // before the first gpg call.
        fs::permissions(home, fs::perms::owner_all);
        // Batch mode with an empty passphrase keeps gpg from prompting, both here and when
        // package() signs later. The key can only sign and does not expire.
        sh("gpg --batch --homedir " + home.string() + " --passphrase '' --quick-gen-key '" + who +
           " <" + who + "@example.invalid>' ed25519 sign never");
        std::stringstream colons(
            sh("gpg --batch --homedir " + home.string() + " --with-colons --list-keys"));
        for (std::string line; std::getline(colons, line);)
            if (line.rfind("fpr:", 0) == 0) {
                // The first fpr record belongs to the primary key. Fields are split at colons, so
                // "fpr:::::::::ABCD:" gives "fpr", eight empty fields and then ABCD at index 9.
                // at() throws on a shorter line instead of reading past the end.
                std::vector<std::string> f;
                std::stringstream fields(line);
                for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
                return f.at(9);
            }
        return "";
    }
    // Builds a small package and, given a signer's home folder, takes it apart, signs its members
    // and packs it again with the signature as a fourth member. With a null signer the plain
    // package is returned as dpkg-deb made it.
    static fs::path package(const fs::path& dir, const std::string& name,
                            const fs::path* signer_home) {
        const fs::path root = dir / (name + "-root"), parts = dir / (name + "-parts");
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / "opt" / "kestrane");
        // The stream is a temporary that closes at the end of the statement, so the control file
        // is complete on disk before dpkg-deb reads it.
        std::ofstream(root / "DEBIAN" / "control")
            << "Package: kestrane\nVersion: 26.2.0.0\nArchitecture: all\n"
               "Maintainer: Test <t@example.invalid>\nDescription: test package\n";
        // The payload holds the package's name, so the packages differ in content and have
        // different checksums even apart from their signatures.
        std::ofstream(root / "opt" / "kestrane" / "payload") << name;
        const fs::path plain = dir / (name + "-plain.deb");
        // gzip is forced because the commands below name control.tar.gz and data.tar.gz; another
        // compression would give the members other names. The owner option makes the entries
        // belong to root without the test running as root.
        sh("dpkg-deb -Zgzip --root-owner-group --build " + root.string() + " " + plain.string());
        if (!signer_home) return plain;
        fs::create_directories(parts);
        // The detached signature covers the three members joined in exactly this order. A check
        // has to join them in the same order, or a good signature would not match.
        sh("cd " + parts.string() + " && ar x " + plain.string() +
           " && cat debian-binary control.tar.gz data.tar.gz | gpg --batch --homedir " +
           signer_home->string() + " --detach-sign -o _gpgorigin -");
        const fs::path deb = dir / (name + ".deb");
        // The archive is new, so ar stores the members in the order given. The Debian format wants
        // debian-binary first, and the signature is added last.
        sh("cd " + parts.string() + " && ar rc " + deb.string() +
           " debian-binary control.tar.gz data.tar.gz _gpgorigin");
        return deb;
    }
    static Packages make() {
        Packages p;
        // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
        // modifiable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "kn-selfupdate-XXXXXX").string();
        p.dir = ::mkdtemp(tmpl.data());
        p.maker_fingerprint = new_key(p.dir / "maker", "maker");
        new_key(p.dir / "other", "other");
        p.maker_key = p.dir / "maker.asc";
        // Only the public key is exported, in text form. The tests hand this file to the code
        // under test, while the private keys stay in their home folders.
        sh("gpg --batch --homedir " + (p.dir / "maker").string() + " --armor --export > " +
           p.maker_key.string());
        const fs::path maker = p.dir / "maker", other = p.dir / "other";
        p.signed_deb = package(p.dir, "signed", &maker);
        p.other_deb = package(p.dir, "other", &other);
        p.unsigned_deb = package(p.dir, "unsigned", nullptr);
        return p;
    }
};

// Gives each test a site folder of its own with settings pointing into it, plus helpers that
// schedule a due update, place an installer and read the outcome back from the database.
class SelfUpdate : public OptionsRecords {
  protected:
    void SetUp() override {
        OptionsRecords::SetUp();
        // A skip in the base class returns only from the base's SetUp, so it has to be looked at
        // here too, or the lines below would run without a database.
        if (IsSkipped()) return;
        run_initial_data(nullptr);
        versioning::run_initial_data(nullptr);
        schedule::run_initial_data(nullptr);
        const auto& pk = Packages::get();
        ASSERT_FALSE(pk.maker_fingerprint.empty());
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name has a slash before its parameter, as in "Name/param". Left
        // in, it would make a nested folder instead of one folder name.
        std::replace(test.begin(), test.end(), '/', '-');
        // The process id and the test name together keep test programs that run at the same time
        // out of each other's folders.
        site_ = fs::temp_directory_path() /
                ("kn-selfupdate-site-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(site_);
        fs::create_directories(site_ / "media" / "installers");
        settings_.site_root = site_;
        settings_.installers_folder = site_ / "media" / "installers";
        // This folder is deliberately not made here: the apply step makes it, and a test checks
        // that only the owner gets access to it.
        settings_.apply_folder = site_ / "apply";
        settings_.public_key_file = pk.maker_key;
        settings_.key_fingerprint = pk.maker_fingerprint;
        settings_.temp_folder = site_;
        versioning::Platform linux64;
        linux64.name = "Linux 64-bit";
        fdb::save(linux64);
        platform_ = linux64.id;
    }
    void TearDown() override {
        // The path is still empty when SetUp stopped early, and then there is nothing to remove.
        if (!site_.empty()) fs::remove_all(site_);
        OptionsRecords::TearDown();
    }
    // A due self-update (its action Scheduled) to a version with that link and checksum.
    ScheduledSelfUpdate schedule_update(const std::string& link, const std::string& md5,
                                        int minutes_ago = 1) {
        // Saves the version, then the action, then the update, because each later row stores the
        // id of an earlier one.
        versioning::ProductVersion v;
        v.name = "26.2.0." + std::to_string(++versions_);
        v.product_id = 5;
        v.platform_id = platform_;
        v.downloadLink = link;
        v.md5Hash = md5;
        fdb::save(v);
        schedule::ScheduledAction a;
        // A time in the past makes the update due at once. The minutes also set the order of two
        // updates: with the default of 1 against 0, the first one is the earlier.
        a.scheduledTime = fdb::now() - std::chrono::minutes(minutes_ago);
        a.updateType_id = schedule::UpdateTypes::KTRVersionUpdate;
        a.username = "root";
        fdb::save(a);
        ScheduledSelfUpdate u;
        u.version_id = v.id;
        u.scheduledAction_id = a.id;
        fdb::save(u);
        organization::EnterpriseUser root;
        root.username = "root";
        // The banner is raised here as scheduling would raise it, so that a later count of 0 shows
        // that the steps removed it and not that it was never there.
        add_system_update_notification(root, u, "/unscheduleselfupdate/" + a.slug + "/");
        return u;
    }
    // A link under the site's own media path stands for a file already in the installers folder.
    // The tests that use it keep the fetch that throws, so no request may be made for it.
    std::string local_link(const std::string& name) {
        return "https://kestrane.example/media/installers/" + name;
    }
    void place(const fs::path& deb, const std::string& name) {
        // Overwriting is needed: one test replaces an installer under the same name between the
        // download and the apply step.
        fs::copy_file(deb, settings_.installers_folder / name,
                      fs::copy_options::overwrite_existing);
    }
    std::int64_t status_of(const ScheduledSelfUpdate& u) {
        // Read afresh from the database, because the steps change the rows and not the objects the
        // test holds.
        return fdb::objects<schedule::ScheduledAction>()
            .get("id", Value(*u.scheduledAction_id))
            .status_id;
    }
    bool removed(const ScheduledSelfUpdate& u) {
        return fdb::objects<ScheduledSelfUpdate>().get("id", Value(u.id)).removalDate.has_value();
    }
    long long banners(std::int64_t type = BannerTypes::SystemUpdate) {
        return fdb::objects<BannerNotification>().filter("type", Value(type)).count();
    }
    DbRunner runner() {
        // Runs the operation at once on the test's own database and the calling thread, so its
        // effects can be read as soon as a step returns.
        return [this](const std::function<void(fdb::Database&)>& op) { op(*tdb_->db); };
    }
    DownloadKtrInstaller download(DownloadKtrInstaller::Fetch fetch = {}) {
        // Without a fetch of its own, a test gets one that throws, so an unexpected download
        // cannot quietly succeed or reach the network.
        if (!fetch)
            fetch = [](const std::string&, const auto&) -> long {
                throw std::runtime_error("no outside request expected");
            };
        return DownloadKtrInstaller(runner(), nullptr, settings_, std::move(fetch));
    }

    fs::path site_;
    SelfUpdateSettings settings_;
    std::int64_t platform_ = 0;
    int versions_ = 0;
};

TEST_P(SelfUpdate, SignatureCheckTakesOnlyTheConfiguredKey) {
    const auto& pk = Packages::get();
    auto step = download();
    EXPECT_TRUE(step.verify_linux_installer(pk.signed_deb));
    EXPECT_FALSE(step.verify_linux_installer(pk.other_deb)) << "signed by another key";
    EXPECT_FALSE(step.verify_linux_installer(pk.unsigned_deb));
    EXPECT_FALSE(step.verify_linux_installer(site_ / "missing.deb"));
    // The other key in the service user's own keyring changes nothing.
    ::setenv("GNUPGHOME", (pk.dir / "other").c_str(), 1);
    EXPECT_FALSE(step.verify_linux_installer(pk.other_deb));
    ::unsetenv("GNUPGHOME");
    // A good signature is not enough by itself: with no fingerprint configured, or with the key
    // file absent, even the maker's package must be refused.
    auto no_fingerprint = settings_;
    no_fingerprint.key_fingerprint.clear();
    EXPECT_FALSE(DownloadKtrInstaller(runner(), nullptr, no_fingerprint, {})
                     .verify_linux_installer(pk.signed_deb));
    auto no_key = settings_;
    no_key.public_key_file = site_ / "none.asc";
    EXPECT_FALSE(
        DownloadKtrInstaller(runner(), nullptr, no_key, {}).verify_linux_installer(pk.signed_deb));
    // Nothing of the work folders stays behind.
    for (const auto& entry : fs::directory_iterator(site_))
        EXPECT_EQ(entry.path().filename().string().find(".deb."), std::string::npos)
            << entry.path();
}

TEST_P(SelfUpdate, VerifiedInstallerReachesTheInstallerToolAndEndsTheWorker) {
    const auto& pk = Packages::get();
    place(pk.signed_deb, "k.deb");
    auto u = schedule_update(local_link("k.deb"), utils::md5sum_file(pk.signed_deb));
    // A later due entry is dropped without a status change.
    auto later = schedule_update(local_link("k.deb"), "", 0);
    auto step = download();
    step.start();
    // Downloading is the state in which the first step leaves a checked update, and the one from
    // which the apply step takes it over. That is why the update is not marked removed yet.
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Downloading);
    EXPECT_FALSE(removed(u));
    EXPECT_TRUE(removed(later));
    EXPECT_EQ(status_of(later), schedule::ActionStatuses::Scheduled);
    EXPECT_EQ(banners(), 0);

    std::vector<std::vector<std::string>> launched;
    ApplyKtrInstaller apply(
        runner(), nullptr, settings_,
        [&](const std::vector<std::string>& args) {
            // The callback takes the place of starting the tool. A positive process id means it
            // started; another test returns -1 for a tool that did not.
            launched.push_back(args);
            // The action turns Completed only once the tool runs.
            EXPECT_EQ(status_of(u), schedule::ActionStatuses::Downloading);
            return pid_t{4242};
        },
        step);
    // The exit request leaves start() as an exception, and this is how the worker is told to end.
    // The status checks after it show that the rows were saved before it was thrown.
    EXPECT_THROW(apply.start(), ProcessExitRequest);
    ASSERT_EQ(launched.size(), 1u);
    // The tool is given the copy in the apply folder, not the file in the installers folder, so a
    // later change to the original does not alter what gets installed.
    const fs::path copy = settings_.apply_folder / "k.deb";
    EXPECT_EQ(launched[0], (std::vector<std::string>{(site_ / INSTALLER_EXE).string(),
                                                     "perform_update", copy.string()}));
    EXPECT_EQ(utils::md5sum_file(copy), utils::md5sum_file(pk.signed_deb));
    // The mask keeps only the read, write and execute bits. Equality with owner_all then means
    // that group and others have no access at all.
    EXPECT_EQ(fs::status(settings_.apply_folder).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Completed);
    EXPECT_TRUE(removed(u));

    // After the restart the main importer still runs the old version: one banner, once.
    apply.start();
    // The importer's row does not hold the new version's name, so the Completed update is turned
    // to Failed. Once it is Failed, the third start finds nothing to report, which keeps the count
    // at one banner and one launch.
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Failed);
    auto failed = fdb::objects<BannerNotification>().all();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].data, FAILED_UPDATE_TEXT);
    EXPECT_EQ(failed[0].urlName, "Clear");
    EXPECT_EQ(failed[0].url, "/deletebackupfailurenotif/" + failed[0].slug + "/");
    apply.start();
    EXPECT_EQ(banners(), 1);
    EXPECT_EQ(launched.size(), 1u);
}

TEST_P(SelfUpdate, UpdateThatTookRaisesNoBanner) {
    const auto& pk = Packages::get();
    place(pk.signed_deb, "k.deb");
    auto u = schedule_update(local_link("k.deb"), utils::md5sum_file(pk.signed_deb));
    auto step = download();
    step.start();
    ApplyKtrInstaller apply(
        runner(), nullptr, settings_, [](const auto&) { return pid_t{7}; }, step);
    EXPECT_THROW(apply.start(), ProcessExitRequest);
    const auto name =
        fdb::objects<versioning::ProductVersion>().get("id", Value(u.version_id)).name;
    // Plays the part of a restarted service that reports the new version. With the importer's
    // version equal to the update's version name, the next start leaves the action Completed.
    fdb::objects<Importer>()
        .filter("id", Value(BRAIN_IMPORTER_ID))
        .update({{"version", Value(name)}});
    apply.start();
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Completed);
    EXPECT_EQ(fdb::objects<BannerNotification>().count(), 0);
}

TEST_P(SelfUpdate, DownloadFailuresEndFailedWithTheBannersGone) {
    const auto& pk = Packages::get();
    struct Case {
        const char* what;
        std::string link;
        std::function<std::string()> md5;  // after place()
        fs::path placed;                   // empty: nothing in the folder
        // 0 marks a case in which no fetch may happen; any other value is what the fetch returns.
        long status;                       // of the outside fetch
        bool file_stays;
    };
    const std::string signed_md5 = utils::md5sum_file(pk.signed_deb);
    // The checksum rules differ by source. A file already in the folder may come without one and
    // is then judged by its signature, while a download without one fails even though its package
    // is signed by the right key.
    const Case cases[] = {
        {"bad checksum of a local file", local_link("a.deb"), [] { return std::string(32, '0'); },
         pk.signed_deb, 0, true},
        {"missing local file", local_link("b.deb"), [&] { return signed_md5; }, {}, 0, false},
        {"signed by another key", local_link("c.deb"), [] { return std::string(); }, pk.other_deb,
         0, true},
        {"empty hash of a download",
         "https://downloads.example/k/d.deb",
         [] { return std::string(); },
         {},
         200,
         true},
        {"not found",
         "https://downloads.example/k/e.deb",
         [&] { return signed_md5; },
         {},
         404,
         false},
        {"no file in the link",
         "https://downloads.example/k/",
         [&] { return signed_md5; },
         {},
         200,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A link that ends in a slash has no file name, which gives an empty name here. The update
        // then has to fail before any fetch.
        const auto name = get_installer_name(c.link).value_or("");
        if (!c.placed.empty()) place(c.placed, name);
        auto u = schedule_update(c.link, c.md5());
        int fetches = 0;
        // Imitates a server: the body goes to the sink first and the status is known only
        // afterwards. A 404 therefore also delivers bytes, "Not Found", which must not end up as
        // an installer.
        auto step = download([&](const std::string& url, const auto& sink) -> long {
            ++fetches;
            EXPECT_EQ(url, c.link);
            std::ifstream in(pk.signed_deb, std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            const auto text = c.status == 200 ? body.str() : std::string("Not Found");
            sink(text.data(), text.size());
            return c.status;
        });
        step.start();
        EXPECT_EQ(status_of(u), schedule::ActionStatuses::Failed);
        EXPECT_TRUE(removed(u));
        EXPECT_EQ(banners(), 0);
        // The condition groups as (status and name) ? 1 : 0. The 404 case has both and expects one
        // fetch; the link without a file has status 200 but no name and expects none.
        EXPECT_EQ(fetches, c.status && !name.empty() ? 1 : 0);
        if (!name.empty()) {
            EXPECT_EQ(fs::exists(settings_.installers_folder / name), c.file_stays);
        }
        // No partial download may stay beside the installers, whichever way the case failed.
        EXPECT_FALSE(fs::exists(settings_.installers_folder / (name + ".part")));
    }
}

TEST_P(SelfUpdate, InstallerSwappedAfterTheDownloadOrUnlaunchableIsRefused) {
    const auto& pk = Packages::get();
    struct Case {
        const char* what;
        bool with_hash;
        bool swap;
        pid_t launch;
    };
    const Case cases[] = {
        {"swapped, with a checksum", true, true, 4242},
        {"swapped, without a checksum", false, true, 4242},
        {"the tool does not start", true, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends with one failure banner, so the previous case's banner is cleared first,
        // or the count of one below would not hold.
        fdb::objects<BannerNotification>().remove(true);
        place(pk.signed_deb, "s.deb");
        auto u = schedule_update(local_link("s.deb"),
                                 c.with_hash ? utils::md5sum_file(pk.signed_deb) : "");
        auto step = download();
        step.start();
        // The swap only means something once the first step has accepted the file, so the case
        // stops here if it did not.
        ASSERT_EQ(status_of(u), schedule::ActionStatuses::Downloading);
        // The replacement differs in both checksum and signing key. The case without a checksum
        // can therefore only be caught by checking the signature again.
        if (c.swap) place(pk.other_deb, "s.deb");
        int launches = 0;
        ApplyKtrInstaller apply(
            runner(), nullptr, settings_,
            [&](const auto&) {
                ++launches;
                return c.launch;
            },
            step);
        // A refused installer must not end the worker, so no exit request may come out of start().
        EXPECT_NO_THROW(apply.start());
        // A swapped file is refused before the tool is tried. When the tool itself does not start,
        // the one attempt is counted and the update still fails.
        EXPECT_EQ(launches, c.swap ? 0 : 1);
        EXPECT_EQ(status_of(u), schedule::ActionStatuses::Failed);
        EXPECT_FALSE(fdb::objects<schedule::ScheduledAction>()
                         .get("id", Value(*u.scheduledAction_id))
                         .failureReason.empty());
        EXPECT_TRUE(removed(u));
        auto left = fdb::objects<BannerNotification>().all();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].data, FAILED_UPDATE_TEXT);
    }
}

// The download service of the tests: the Python peer over HTTPS with digest authentication,
// under a self-signed certificate made here, serving the files of its folder.
class DigestPeer {
  public:
    static constexpr const char* USER = "guest";
    static constexpr const char* PASSWORD = "qzvmkwrtpljxa";  // 13 lower-case letters

    // The certificate must exist before the peer starts, since its paths are on the command line.
    // start_peer is given the ready file and 20 seconds, and the port is then read from that file.
    explicit DigestPeer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "served");
        framework::http::testing::make_key_and_cert(dir_ / "peer.key", dir_ / "peer.pem");
        pid_ = kn_test::start_peer(
            {KN_SYSTEM_PYTHON3, KN_DIGEST_PEER_SCRIPT, "--root", (dir_ / "served").string(),
             "--cert", (dir_ / "peer.pem").string(), "--key", (dir_ / "peer.key").string(),
             "--user", USER, "--password", PASSWORD, "--ready", (dir_ / "ready").string(),
             "--requests", (dir_ / "requests").string()},
            (dir_ / "peer.log").string(), (dir_ / "ready").string(), std::chrono::seconds(20),
            "the digest download peer");
        std::ifstream(dir_ / "ready") >> port_;
    }
    ~DigestPeer() { kn_test::stop_peer(pid_); }
    // The object owns the running process; a copy would stop the same process a second time.
    DigestPeer(const DigestPeer&) = delete;
    DigestPeer& operator=(const DigestPeer&) = delete;

    std::string link(const std::string& name) const {
        return "https://localhost:" + std::to_string(port_) + "/k/" + name;
    }
    void serve(const fs::path& file, const std::string& name) const {
        fs::copy_file(file, dir_ / "served" / name, fs::copy_options::overwrite_existing);
    }
    // The certificate is self-signed, so it serves as its own authority when a client is told to
    // trust it.
    fs::path ca_file() const { return dir_ / "peer.pem"; }
    // The request log's lines, oldest first.
    std::vector<std::string> requests() const {
        // The whole log is read again at each call. A test that wants only the new lines notes the
        // count beforehand.
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "requests");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The outbound trust store for the length of a test.
struct TrustStore {
    // The setting belongs to the whole process, so the destructor resets it; otherwise later tests
    // would go on trusting this peer's certificate.
    explicit TrustStore(const fs::path& file) {
        utils::set_external_request_ca_file(file.string());
    }
    ~TrustStore() { utils::set_external_request_ca_file(""); }
};

std::string read_text(const fs::path& file) {
    // A file that does not exist reads as an empty string, so a comparison fails with a readable
    // message instead of an exception.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole way through the web worker: a due update is fetched from the download service with
// the account, checked, copied and handed to the installer tool (a stub that records how it
// was called), and the worker's loop ends on the exit request.
TEST_P(SelfUpdate, WorkerDownloadsOverDigestHttpsAndHandsTheCheckedCopyToTheInstallerTool) {
    const auto& pk = Packages::get();
    DigestPeer peer(site_ / "peer");
    TrustStore trust(peer.ca_file());
    peer.serve(pk.signed_deb, "k.deb");
    const fs::path stub = site_ / INSTALLER_EXE;
    // The second argument is the installer path. The stub copies that file first and writes the
    // arguments under a temporary name before renaming, so once the .args file is visible, both it
    // and the copy are complete.
    std::ofstream(stub) << "#!/bin/sh\n"
                           "cp \"$2\" \"$0.copy\"\n"
                           "printf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                           "mv \"$0.args.tmp\" \"$0.args\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    auto u = schedule_update(peer.link("k.deb"), utils::md5sum_file(pk.signed_deb));
    ASSERT_EQ(status_of(u), schedule::ActionStatuses::Scheduled);

    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    auto logger = std::make_shared<spdlog::logger>("selfupdate-test", sink);
    std::vector<std::int64_t> seen;
    // A pass of the test's own sits between the download and the apply pass and notes the status,
    // which would otherwise be gone by the time the worker returns.
    auto builder = [&](const webservice::RunDbQuery&, const std::shared_ptr<spdlog::logger>&) {
        auto steps = self_update_passes(runner(), logger, settings_,
                                        digest_fetch({DigestPeer::USER, DigestPeer::PASSWORD}),
                                        installer_launch(site_, logger));
        return std::vector<webservice::WorkerPass>{
            {steps[0]}, {[&] { seen.push_back(status_of(u)); }}, {steps[1]}};
    };
    fleethost::ServiceRecord record;
    record.yield_time = std::chrono::milliseconds(1);
    record.logger = logger;
    // Each reading of the clock is a minute and a second after the one before.
    auto t = std::chrono::steady_clock::time_point{};
    webservice::WebserviceWorker worker(record, builder,
                                        [&] { return t += std::chrono::seconds(61); });
    worker.run();  // returns once the apply pass asked the worker to end

    // Exactly one entry shows that the loop ended in its first cycle, and its value shows that the
    // download pass had finished before the apply pass began.
    EXPECT_EQ(seen, std::vector<std::int64_t>{schedule::ActionStatuses::Downloading});
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Completed);
    EXPECT_TRUE(removed(u));
    EXPECT_EQ(banners(), 0);
    // The worker ended through the exit request and not through the shutdown event, so the same
    // record can run the second worker below.
    EXPECT_FALSE(record.shutting_down_event->is_set());
    // First the challenge, then the authenticated request.
    EXPECT_EQ(peer.requests(),
              (std::vector<std::string>{"GET /k/k.deb 401 -", "GET /k/k.deb 200 Digest"}));
    EXPECT_EQ(utils::md5sum_file(settings_.installers_folder / "k.deb"),
              utils::md5sum_file(pk.signed_deb));

    // The stub ran detached: wait for its record of the call.
    const fs::path args = site_ / (std::string(INSTALLER_EXE) + ".args");
    // Waits at most 1000 times 10 ms, about ten seconds. If the file never comes, the comparison
    // below fails instead of the test hanging.
    for (int i = 0; i < 1000 && !fs::exists(args); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path copy = settings_.apply_folder / "k.deb";
    EXPECT_EQ(read_text(args), "perform_update\n" + copy.string() + "\n");
    EXPECT_EQ(utils::md5sum_file(site_ / (std::string(INSTALLER_EXE) + ".copy")),
              utils::md5sum_file(pk.signed_deb));
    EXPECT_THAT(read_text(site_ / "logs" / "logfile-launcher"),
                ::testing::HasSubstr("'perform_update', '" + copy.string() + "']"));

    // The worker of the restarted service still finds the old version running: its first cycle
    // raises the failed-update banner, and the next raises no second one.
    int cycles = 0;
    // No exit request comes this time, so the last pass ends the worker itself by setting the
    // shutdown event in the second cycle.
    auto restarted = [&](const webservice::RunDbQuery&, const std::shared_ptr<spdlog::logger>&) {
        auto steps = self_update_passes(runner(), logger, settings_,
                                        digest_fetch({DigestPeer::USER, DigestPeer::PASSWORD}),
                                        installer_launch(site_, logger));
        return std::vector<webservice::WorkerPass>{{steps[0]}, {steps[1]}, {[&] {
                                                       if (++cycles == 2)
                                                           record.shutting_down_event->set();
                                                   }}};
    };
    webservice::WebserviceWorker(record, restarted, [&] {
        return t += std::chrono::seconds(61);
    }).run();
    EXPECT_EQ(cycles, 2);
    EXPECT_EQ(status_of(u), schedule::ActionStatuses::Failed);
    auto left = fdb::objects<BannerNotification>().all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].data, FAILED_UPDATE_TEXT);
    // Still the two requests of the first run: the restarted worker must not download the update
    // again.
    EXPECT_EQ(peer.requests().size(), 2u);

    const auto lines = sink->last_formatted();
    bool verified = false;
    // The log lines of both workers are searched. The account's password may appear in none of
    // them, and the success message has to appear at least once.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(DigestPeer::PASSWORD), std::string::npos) << l;
        verified = verified || l.find("Successfully verified installer") != std::string::npos;
    }
    EXPECT_TRUE(verified);
}

// What the download service or the way to it refuses ends the update Failed, with nothing left
// but the download that got a reply of 200.
TEST_P(SelfUpdate, RefusedOrUntrustedDownloadsEndFailed) {
    const auto& pk = Packages::get();
    DigestPeer peer(site_ / "peer");
    peer.serve(pk.signed_deb, "k.deb");
    peer.serve(pk.other_deb, "o.deb");
    struct Case {
        const char* what;
        std::string name;
        std::string password;
        bool trusted;
        std::string md5;
        std::vector<std::string> requests;  // new lines of the peer's request log
    };
    const std::string md5 = utils::md5sum_file(pk.signed_deb);
    // The untrusted certificate expects no request lines, because the connection is refused before
    // a request is sent. The other cases expect the challenge and then one authenticated request.
    const Case cases[] = {
        {"wrong password",
         "k.deb",
         "wrongpassword",
         true,
         md5,
         {"GET /k/k.deb 401 -", "GET /k/k.deb 401 Digest"}},
        {"certificate not trusted", "k.deb", DigestPeer::PASSWORD, false, md5, {}},
        {"not found",
         "gone.deb",
         DigestPeer::PASSWORD,
         true,
         md5,
         {"GET /k/gone.deb 401 -", "GET /k/gone.deb 404 Digest"}},
        {"bad checksum",
         "k.deb",
         DigestPeer::PASSWORD,
         true,
         std::string(32, 'a'),
         {"GET /k/k.deb 401 -", "GET /k/k.deb 200 Digest"}},
        {"signed by another key",
         "o.deb",
         DigestPeer::PASSWORD,
         true,
         utils::md5sum_file(pk.other_deb),
         {"GET /k/o.deb 401 -", "GET /k/o.deb 200 Digest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrustStore trust(c.trusted ? peer.ca_file() : fs::path());
        // Removing the folder clears the previous case's download, so the check for the file at
        // the end speaks of this case alone. The step has to make the folder again.
        fs::remove_all(settings_.installers_folder);
        // The peer's log grows over all the cases. With two lines from the first case and none
        // from the second, the third starts at 2 and compares only the lines after them.
        const auto before = peer.requests().size();
        auto u = schedule_update(peer.link(c.name), c.md5);
        DownloadKtrInstaller step(runner(), nullptr, settings_,
                                  digest_fetch({DigestPeer::USER, c.password}));
        step.start();
        EXPECT_EQ(status_of(u), schedule::ActionStatuses::Failed);
        EXPECT_TRUE(removed(u));
        EXPECT_EQ(banners(), 0);
        auto after = peer.requests();
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
                  c.requests);
        // The file is expected only where the second request was answered with 200. A bad checksum
        // or a wrong signer therefore leaves the file in place, while a 401 or 404 leaves none.
        EXPECT_EQ(fs::exists(settings_.installers_folder / c.name),
                  c.requests.size() == 2 && c.requests[1].find(" 200 ") != std::string::npos);
    }
}

// Each test of the fixture runs once per database engine. The Windows signature tests below use no
// database and so are plain tests.
INSTANTIATE_TEST_SUITE_P(Engines, SelfUpdate, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

// The Windows check against a stand-in of the platform's query program on PATH: it records how
// it was called and answers with the output the case gives it.
TEST(WindowsSignatureCheck, RunsTheQueryWithThePathAsDataAndTakesOnlyAValidAnswer) {
    std::string tmpl = (fs::temp_directory_path() / "kn-wincheck-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path stub = bin / WINDOWS_SIGNATURE_QUERY_PROGRAM;
    // The stub writes down its arguments, the file variable and an inherited variable, then
    // replays the prepared output, error text and exit status. The folder is written into the
    // script so that it needs nothing from its caller to find these files.
    std::ofstream(stub) << "#!/bin/sh\n"
                           "d='" +
                               dir.string() +
                               "'\n"
                               "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                               "printf '%s' \"$" +
                               WINDOWS_SIGNATURE_QUERY_FILE_VARIABLE +
                               "\" > \"$d/file\"\n"
                               "printf '%s' \"$KN_TEST_INHERITED\" > \"$d/inherited\"\n"
                               "cat \"$d/out\"\n"
                               "cat \"$d/err\" >&2\n"
                               "exit $(cat \"$d/status\")\n";
    fs::permissions(stub, fs::perms::owner_all);
    // Copied into a string before PATH is changed, because the pointer from getenv may no longer
    // be valid after setenv.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("KN_TEST_INHERITED", "kept", 1);
    // A name a command text would take as code.
    const fs::path installer = dir / "setup '; $(Remove-Item x).exe";
    std::ofstream(installer) << "MZ";

    const std::string subject = "E=sign@maker.example, CN=Maker, O=Maker, L=Town, S=State, C=US";
    struct Case {
        const char* what;
        std::string signer;  // the setting
        fs::path file;
        std::string out, err;
        int status;
        // ran tells whether the query program was started at all, ok what the check returned. With
        // no signer configured or no such file, the answer must be false without a query.
        bool ran, ok;
    };
    const Case cases[] = {
        {"valid", subject, installer, "Valid\r\n" + subject + "\r\n", "", 0, true, true},
        {"another signer", subject, installer, "Valid\r\nCN=Someone Else\r\n", "", 0, true, false},
        {"not valid", subject, installer, "NotSigned\r\n\r\n", "", 0, true, false},
        {"error output", subject, installer, "Valid\r\n" + subject + "\r\n", "denied", 0, true,
         false},
        {"query failed", subject, installer, "Valid\r\n" + subject + "\r\n", "", 1, true, false},
        {"no signer configured", "", installer, "Valid\r\n\r\n", "", 0, false, false},
        {"no such file", subject, dir / "missing.exe", "Valid\r\n" + subject + "\r\n", "", 0, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The records of the previous case are removed, since the presence of "args" is the sign
        // that this case ran the query.
        for (const char* f : {"args", "file", "inherited"}) fs::remove(dir / f);
        std::ofstream(dir / "out") << c.out;
        std::ofstream(dir / "err") << c.err;
        std::ofstream(dir / "status") << c.status;
        SelfUpdateSettings settings;
        settings.signer_subject = c.signer;
        // The database runner fails the test if it is called, which shows that the check works
        // from the settings and the file alone.
        DownloadKtrInstaller step([](const auto&) { FAIL() << "the check reads no rows"; }, nullptr,
                                  settings, {});
        EXPECT_EQ(step.verify_windows_installer(c.file), c.ok);
        EXPECT_EQ(fs::exists(dir / "args"), c.ran);
        if (!c.ran) continue;
        std::ifstream args_in(dir / "args");
        std::vector<std::string> args;
        for (std::string line; std::getline(args_in, line);) args.push_back(line);
        // The arguments are the same fixed text in each case. The installer's path is not among
        // them; it travels in the environment variable, so its quotes and "$(" are not read as
        // code.
        EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                  WINDOWS_SIGNATURE_QUERY}));
        std::ifstream file_in(dir / "file"), inherited_in(dir / "inherited");
        std::stringstream file, inherited;
        file << file_in.rdbuf();
        inherited << inherited_in.rdbuf();
        // An exact comparison of the whole odd name, which shows that nothing in it was expanded,
        // quoted or cut on the way.
        EXPECT_EQ(file.str(), fs::absolute(c.file).string());
        EXPECT_EQ(inherited.str(), "kept") << "the query gets a copy of the environment";
    }
    // Ties the query text to the variable: the stub does not run the query, so a query that read
    // some other name would otherwise go unnoticed.
    EXPECT_NE(std::string(WINDOWS_SIGNATURE_QUERY)
                  .find(std::string("$env:") + WINDOWS_SIGNATURE_QUERY_FILE_VARIABLE),
              std::string::npos);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("KN_TEST_INHERITED");
    fs::remove_all(dir);
}

// Checks the reading of the output by itself, without a process. The text has to be exactly
// "Valid", the subject and a CRLF after each, with nothing on the error stream; so the right two
// lines without the last CRLF, or with bare line feeds, are refused.
TEST(WindowsSignatureOutput, OnlyValidAndTheSubjectPass) {
    const std::string subject = "E=sign@maker.example, CN=Maker, O=Maker, L=Town, S=State, C=US";
    struct Case {
        const char* what;
        std::string out, err;
        bool ok;
    };
    const Case cases[] = {
        {"valid", "Valid\r\n" + subject + "\r\n", "", true},
        {"no final line break", "Valid\r\n" + subject, "", false},
        {"an extra line", "Valid\r\n" + subject + "\r\nmore\r\n", "", false},
        {"not valid", "HashMismatch\r\n" + subject + "\r\n", "", false},
        {"another signer", "Valid\r\nCN=Someone Else\r\n", "", false},
        {"error output", "Valid\r\n" + subject + "\r\n", "Get-AuthenticodeSignature: denied",
         false},
        {"unix line breaks", "Valid\n" + subject + "\n", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_signature_is_valid(c.out, c.err, subject), c.ok) << c.what;
}

}  // namespace
}  // namespace kestrane::options::testing
