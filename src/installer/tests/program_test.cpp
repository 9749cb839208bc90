// The installer program as the installation packages run it: exit statuses as the shell sees
// them (low 8 bits on Linux) and the configuration file commands end to end.
#include <Poco/Net/ServerSocket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "settings/config.hpp"
#include "settings/secrets.hpp"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;  // exit status as the caller reads it (0..255)
    bool signaled = false;
    std::string out, err;
};

fs::path installer_path() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "installer";
}

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Runs the installer with exactly the given environment (plus PATH unless it names one),
// optionally as another user.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& as_user = "") {
    std::vector<std::string> argv_s;
    if (!as_user.empty()) argv_s = {"/usr/sbin/runuser", "-u", as_user, "--"};
    argv_s.push_back(installer_path().string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    if (!env.count("PATH")) env_s.push_back("PATH=/usr/sbin:/usr/bin:/bin");
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> a, e;
        for (auto& s : argv_s) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env_s) e.push_back(s.data());
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.signaled = WIFSIGNALED(st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = fs::temp_directory_path() /
                ("kn-installer-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(site_);
        fs::create_directories(site_);
        // The installation's data files that filling the database reads (e-mail bodies).
        fs::create_directory_symlink(KN_TEMPLATES_DIR, site_ / "templates");
        env_ = {{"_KN_SITE_ROOT", site_.string()},
                {"_KN_SECRETS_DIR", (site_ / "no-secrets").string()}};
    }
    void TearDown() override { fs::remove_all(site_); }
    void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    void write_ini(const std::string& text) {
        kestrane::settings::WriteConfig(site_ / "KestraneSvc.ini", text, "kestrane-cfg-key");
    }
    Result run_dev(const std::vector<std::string>& args) {
        auto e = env_;
        e["_KN_DEVELOPMENT"] = "1";
        return run(args, e);
    }
    fs::path site_;
    std::map<std::string, std::string> env_;
};

TEST_F(Program, DispatcherStatusesAsTheShellSeesThem) {
    Result none = run({}, env_);
    EXPECT_EQ(none.status, 156) << "-100";
    EXPECT_EQ(none.out, "");
    Result unknown = run({"nosuch"}, env_);
    EXPECT_EQ(unknown.status, 155) << "-101";
    EXPECT_EQ(unknown.out, "Unknown function: nosuch\n");
    if (::geteuid() == 0) {
        // Not elevated and not a development run; the program must be reachable by that user.
        std::error_code ec;
        fs::permissions(site_, fs::perms::all, ec);
        Result unelevated = run({"encrypt"}, env_, "nobody");
        if (unelevated.status != 127) {
            EXPECT_EQ(unelevated.status, 1);
            EXPECT_EQ(unelevated.out, "You need to be an elevated user to run this program.\n");
        }
    }
}

TEST_F(Program, EncryptThenDecryptRoundTripsTheWorkingCopy) {
    std::string plain =
        "[Kestrane]\nDefaultEngine=kestrane.db.backends.sqlite3\nDefaultPass=p@ss w0rd\n";
    write(site_ / "KestraneSvc.tmp", plain);
    Result enc = run({"encrypt"}, env_);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    std::string blob = read_file(site_ / "KestraneSvc.ini");
    EXPECT_EQ(blob.find("p@ss"), std::string::npos);
    fs::remove(site_ / "KestraneSvc.tmp");
    Result dec = run({"decrypt"}, env_);
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    EXPECT_EQ(read_file(site_ / "KestraneSvc.tmp"), plain);
    ASSERT_EQ(run({"encrypt"}, env_).status, 0);
    EXPECT_NE(read_file(site_ / "KestraneSvc.ini"), blob) << "fresh initialisation vector";
    // The log names what happened and never holds the configuration's secrets.
    std::string log = read_file(site_ / "logs" / "logfile-installer");
    EXPECT_NE(log.find("configuration file written"), std::string::npos);
    EXPECT_EQ(log.find("p@ss"), std::string::npos);
}

TEST_F(Program, EncryptAndDecryptFailures) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::map<std::string, std::string> extra_env;
        int status;
        const char* out_has;
    } cases[] = {
        {"no working copy", [] {}, {"encrypt"}, {}, 253, nullptr},
        {"no enciphered file", [] {}, {"decrypt"}, {}, 253, nullptr},
        {"source unreadable",
         [&] { fs::create_directory(site_ / "KestraneSvc.tmp"); },
         {"encrypt"},
         {},
         254,
         nullptr},
        {"target unwritable",
         [&] {
             fs::remove_all(site_ / "KestraneSvc.tmp");
             write(site_ / "KestraneSvc.tmp", "[a]\nx=1\n");
             fs::create_directory(site_ / "KestraneSvc.ini");
         },
         {"encrypt"},
         {},
         255,
         nullptr},
        {"wrong key",
         [&] {
             fs::remove_all(site_ / "KestraneSvc.ini");
             write_ini("[a]\nx=1\n");
         },
         {"decrypt"},
         {{"_KN_SECRET_CLIENT_FILE_KEY", "another-key-0000"}},
         155,
         "Failure during execution of command: decrypt\n"},
        {"damaged file",
         [&] { write(site_ / "KestraneSvc.ini", std::string(48, 'x')); },
         {"decrypt"},
         {},
         155,
         "Failure during execution of command: decrypt\n"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto e = env_;
        for (const auto& [k, v] : c.extra_env) e[k] = v;
        Result r = run(c.args, e);
        EXPECT_FALSE(r.signaled) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        if (c.out_has) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.what << ": " << r.out;
        }
    }
}

TEST_F(Program, PortProbes) {
    Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0));
    int used = listening.address().port();
    int free_port;
    {
        Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
        free_port = s.address().port();
    }
    EXPECT_EQ(run({"testport", std::to_string(used)}, env_).status, 0);
    EXPECT_EQ(run({"testport", std::to_string(free_port)}, env_).status, 255);
    EXPECT_EQ(run({"testport", "eighty"}, env_).status, 155);
    Result g = run({"getfreeport", std::to_string(used)}, env_);
    EXPECT_EQ(g.out.rfind("testing port " + std::to_string(used) + "\n", 0), 0u) << g.out;
    EXPECT_NE(g.out.find("testing port " + std::to_string(used + 1) + "\n"), std::string::npos);
    EXPECT_EQ(g.status, (used + 1) & 0xff) << "the port's low 8 bits";
}

TEST_F(Program, TestConnectionAndBadConfigurationFiles) {
    // SQLite in the site folder: connects.
    write_ini("[Kestrane]\nDefaultEngine=kestrane.db.backends.sqlite3\n");
    Result ok = run_dev({"testconnection"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    // A development run also shows the log lines on the console.
    EXPECT_NE(ok.out.find("Testing 'default' connection...\nConnected!\n"), std::string::npos)
        << ok.out;
    std::string log = read_file(site_ / "logs" / "logfile-installer");
    EXPECT_NE(log.find("calling TestConnection...default"), std::string::npos) << log;
    EXPECT_NE(log.find("Got a return value of 0"), std::string::npos) << log;

    int free_port;
    {
        Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
        free_port = s.address().port();
    }
    struct Case {
        const char* what;
        std::function<void()> setup;
        int status;
        const char* out_has;
    } cases[] = {
        {"unreachable database",
         [&] {
             write_ini(
                 "[Kestrane]\nDefaultEngine=kestrane.db.backends.postgresql\nDefaultHost=127.0.0."
                 "1\n"
                 "DefaultPort=" +
                 std::to_string(free_port) +
                 "\nDefaultName=x\nDefaultUser=u\n"
                 "DefaultPass=hidden-pass-1\n");
         },
         255, "failed"},
        {"missing file", [&] { fs::remove(site_ / "KestraneSvc.ini"); }, 155, "is missing"},
        {"damaged file", [&] { write(site_ / "KestraneSvc.ini", std::string(64, 'q')); }, 155,
         "does not decipher"},
        {"duplicate key", [&] { write_ini("[Kestrane]\nDefaultName=a\nDEFAULTNAME=b\n"); }, 155,
         "appears twice"},
        {"bad extra_params",
         [&] {
             write_ini(
                 "[Kestrane]\nDefaultEngine=kestrane.db.backends.postgresql\nextra_params="
                 "noequals\n");
         },
         155, "extra_params"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto start = std::chrono::steady_clock::now();
        Result r = run_dev({"testconnection"});
        EXPECT_FALSE(r.signaled) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("hidden-pass-1"), std::string::npos) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    }
}

TEST_F(Program, MaintenanceCommandsLogToTheInstallerFile) {
    write_ini("[Kestrane]\nDefaultEngine=kestrane.db.backends.sqlite3\nPostgresDir=/old/pg\\\n");
    write(site_ / "KestraneSvc.tmp", "[Kestrane]\nPostgresDir=/old/pg\\\nDefaultName=k\n");
    Result pg = run({"update_tmp_with_postgres_dir", "/usr/lib/postgresql/15"}, env_);
    EXPECT_EQ(pg.status, 0) << pg.out;
    EXPECT_EQ(read_file(site_ / "KestraneSvc.tmp"),
              "[Kestrane]\nDefaultName=k\nPostgresDir=/usr/lib/postgresql/15/\n");
    EXPECT_EQ(run({"update_postgres_conf"}, env_).status, 0) << "not PostgreSQL: nothing to do";
    Result avx = run({"log_avx_supported_on_linux", "unknown-true"}, env_);
    EXPECT_EQ(avx.status, 0);
    EXPECT_EQ(avx.out, "") << "these commands write to the log file only";
    std::string log = read_file(site_ / "logs" / "logfile-installer");
    EXPECT_NE(
        log.find("PostgresDir exists but it is set to the wrong one. Changing from /old/pg\\ to "
                 "/usr/lib/postgresql/15"),
        std::string::npos);
    EXPECT_NE(log.find("AI Inspection service will be installed. CPU supports AVX"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to determine if CPU supports AVX"), std::string::npos);
    EXPECT_EQ(log.find("cannot be installed. CPU does not support AVX"), std::string::npos);
    Result bad = run({"testport", "eighty"}, env_);
    EXPECT_NE(bad.out.find("the parameter must be a whole number, not 'eighty'"), std::string::npos)
        << bad.out;
}

// perform_update hands the package to dpkg (a stub here) and ends while dpkg still runs.
TEST_F(Program, PerformUpdateStartsDpkgDetachedAndReturns) {
    write_ini("[Kestrane]\nDefaultEngine=kestrane.db.backends.sqlite3\n");
    const fs::path bin = site_ / "bin", record = site_ / "record", fifo = site_ / "release";
    fs::create_directories(bin);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The stub records what it got, then waits until the test releases it.
    write(bin / "dpkg",
          "#!/bin/sh\n"
          "{ echo \"args:$*\"; echo \"frontend:$DEBIAN_FRONTEND\";\n"
          "  echo \"libraries:${LD_LIBRARY_PATH-unset}\";\n"
          "  echo \"own session:$(cut -d' ' -f6 /proc/$$/stat)=$$\"; } > " +
              record.string() +
              ".tmp\n"
              "mv " +
              record.string() + ".tmp " + record.string() +
              "\n"
              "read line < " +
              fifo.string() + "\n");
    fs::permissions(bin / "dpkg", fs::perms::owner_all);
    auto env = env_;
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["LD_LIBRARY_PATH"] = "/opt/kestrane/lib";
    const fs::path package = site_ / "media" / "installers" / "kestrane_26.2.0.0_amd64.deb";
    Result r = run({"perform_update", package.string()}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string launcher = read_file(site_ / "logs" / "logfile-launcher");
    EXPECT_NE(launcher.find("Launching the following command ['" + (bin / "dpkg").string() +
                            "', '-i', '" + package.string() + "']"),
              std::string::npos)
        << launcher;
    // The installer has ended; its child still waits for the release, which opening the
    // FIFO for writing waits for in turn.
    int release = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(release, 0);
    std::stringstream lines(read_file(record));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 4u) << read_file(record);
    EXPECT_EQ(got[0], "args:-i " + package.string());
    EXPECT_EQ(got[1], "frontend:noninteractive");
    EXPECT_EQ(got[2], "libraries:unset");
    const auto sid = got[3].substr(got[3].find(':') + 1);
    EXPECT_EQ(sid.substr(0, sid.find('=')), sid.substr(sid.find('=') + 1)) << got[3];
    EXPECT_EQ(::write(release, "go\n", 3), 3);
    ::close(release);
}

TEST_F(Program, TestConnectionReachesTheTestPostgresql) {
    const char* cs = std::getenv("KN_TEST_PG");
    if (!cs || !*cs) GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
    std::map<std::string, std::string> kv;
    std::istringstream in(cs);
    for (std::string item; in >> item;)
        kv[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
    write_ini("[Kestrane]\nDefaultEngine=kestrane.db.backends.postgresql\nDefaultHost=" +
              kv["host"] + "\nDefaultPort=" + kv["port"] + "\nDefaultName=" + kv["dbname"] +
              "\nDefaultUser=" + kv["user"] + "\nDefaultPass=" + kv["password"] +
              "\nextra_params=connect_timeout=3;application_name=installer\n");
    Result r = run({"testconnection", "default"}, env_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Testing 'default' connection...\nConnected!\n");
}

// A server that takes the connection and never answers: the wait ends first and says so, and
// the attempt still ends on its own soon after.
TEST_F(Program, TestConnectionToASilentServerTimesOut) {
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    write_ini(
        "[Kestrane]\nDefaultEngine=kestrane.db.backends.postgresql\nDefaultHost=127.0.0.1\n"
        "DefaultPort=" +
        std::to_string(silent.address().port()) +
        "\nDefaultName=x\nDefaultUser=u\nDefaultPass=hidden-pass-2\n");
    auto start = std::chrono::steady_clock::now();
    Result r = run({"testconnection"}, env_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.out, "Testing 'default' connection...\nConnection timed out\n");
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(15));
    std::string log = read_file(site_ / "logs" / "logfile-installer");
    EXPECT_NE(log.find("Got a return value of -1"), std::string::npos) << log;
}

}  // namespace

TEST_F(Program, NewSiteFilesAreOwnerOnlyWhateverTheUmask) {
    write(site_ / "KestraneSvc.tmp",
          "[Kestrane]\nDefaultEngine = kestrane.db.backends.sqlite3\nDefaultName = "
          "kestrane.sqlite3\n");
    const mode_t before = ::umask(022);  // the children inherit it
    Result enc = run_dev({"encrypt"});
    Result mig = run_dev({"new_migrations", "--noinput"});
    ::umask(before);
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(mig.status, 0) << mig.err;
    std::vector<fs::path> made = {site_ / "KestraneSvc.ini", site_ / "kestrane.sqlite3"};
    for (const auto& e : fs::recursive_directory_iterator(site_ / "logs")) made.push_back(e.path());
    ASSERT_GT(made.size(), 2u) << "no log file was written";
    for (const auto& p : made) {
        ASSERT_TRUE(fs::exists(p)) << p;
        auto perms = fs::status(p).permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << p << " is open to others";
    }
}

TEST_F(Program, GenerateSecretsWritesOwnOnlyKeysAndNeverReplacesThem) {
    const fs::path dir = site_ / "secrets";
    Result first = run_dev({"generate_secrets", dir.string()});
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    std::map<std::string, std::string> values;
    for (const auto& info : kestrane::settings::defined_secrets()) {
        const fs::path f = dir / info.name;
        ASSERT_TRUE(fs::exists(f)) << info.name;
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream in(f);
        std::string v;
        std::getline(in, v);
        EXPECT_EQ(v.size(), info.expected_length ? info.expected_length : 16u) << info.name;
        values[info.name] = v;
        EXPECT_EQ(first.out.find(v), std::string::npos) << "a value was printed";
    }
    // The programs read them, and a second run keeps every one.
    auto env = env_;
    env["_KN_SECRETS_DIR"] = dir.string();
    env["_KN_DEVELOPMENT"] = "1";
    Result again = run({"generate_secrets"}, env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Every secret already has its key file"), std::string::npos);
    for (const auto& [name, v] : values) {
        std::ifstream in(dir / name);
        std::string now;
        std::getline(in, now);
        EXPECT_EQ(now, v) << name;
    }
}
