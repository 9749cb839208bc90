/*
 * Checks where a settings value is taken from: an environment variable first, then a key file,
 * then a built-in default. The fixture points _KN_SECRETS_DIR at a fresh directory and unsets the
 * variables of the defined secrets, so a test begins at the defaults and adds the higher layers
 * itself. Both layers live outside the test object, in the process environment and on disk, so
 * tests of one process must run one after another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings/secrets.hpp"

namespace fs = std::filesystem;
namespace s = kestrane::settings;

namespace {

class Secrets : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("kn-secrets-" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same id would supply key files that no
        // test wrote.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("_KN_SECRETS_DIR", dir_.c_str(), 1);
        for (const auto& i : s::defined_secrets()) ::unsetenv(i.environment_variable.c_str());
    }
    void TearDown() override {
        ::unsetenv("_KN_SECRETS_DIR");
        for (const auto& i : s::defined_secrets()) ::unsetenv(i.environment_variable.c_str());
        fs::remove_all(dir_);
    }
    // The temporary stream closes at the end of its statement, so the text is on file before chmod
    // sets the mode. The mode is set explicitly because the one a new file gets depends on the
    // umask.
    void key_file(const std::string& name, const std::string& value, mode_t mode) {
        auto p = dir_ / name;
        std::ofstream(p) << value;
        ::chmod(p.c_str(), mode);
    }
    fs::path dir_;
};

TEST_F(Secrets, EveryDefinedSecretHasAUsableDefault) {
    for (const auto& i : s::defined_secrets()) {
        std::string v = s::secret(i.name);
        // A length of 0 means that the secret has no fixed length to check.
        if (i.expected_length) {
            EXPECT_EQ(v.size(), i.expected_length) << i.name;
        }
        EXPECT_EQ(s::secret_source(i.name), "default");
    }
    EXPECT_THROW(s::secret("no_such_secret"), s::SecretError);
}

TEST_F(Secrets, PlaceholdersAreNamedUntilGeneratedFilesReplaceThem) {
    EXPECT_EQ(s::placeholder_secrets().size(), s::defined_secrets().size());
    ::setenv("_KN_SECRET_VAULT_IV", "hex:000102030405060708090a0b0c0d0e0f", 1);
    auto left = s::placeholder_secrets();
    EXPECT_EQ(std::count(left.begin(), left.end(), "vault_iv"), 0);
    // One variable replaces exactly one placeholder; the other secrets still count.
    EXPECT_EQ(left.size(), s::defined_secrets().size() - 1);
    // Generated files: every secret readable at its length, none a placeholder any more.
    auto written = s::generate_secret_files(dir_);
    EXPECT_EQ(written.size(), s::defined_secrets().size());
    EXPECT_TRUE(s::placeholder_secrets().empty());
    for (const auto& i : s::defined_secrets()) EXPECT_NO_THROW(s::secret(i.name)) << i.name;
    // A second run finds all the files in place and reports none written.
    EXPECT_TRUE(s::generate_secret_files(dir_).empty());  // never replaced
}

TEST_F(Secrets, EnvironmentWinsOverKeyFileWhichWinsOverDefault) {
    // The newline is not part of the value: 16 characters remain, the length this key needs.
    key_file("client_file_key", "from-the-file-16\n", 0600);
    EXPECT_EQ(s::secret("client_file_key"), "from-the-file-16");
    EXPECT_EQ(s::secret_source("client_file_key"), "file " + (dir_ / "client_file_key").string());
    ::setenv("_KN_SECRET_CLIENT_FILE_KEY", "hex:000102030405060708090a0b0c0d0e0f", 1);
    // The explicit size of 16 is needed because the text begins with a zero byte; the escapes are
    // octal, so \10 is 8 and \17 is 15.
    EXPECT_EQ(s::secret("client_file_key"),
              std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16));
    EXPECT_EQ(s::secret_source("client_file_key"), "environment");
}

TEST_F(Secrets, RefusesLooseKeyFilesBadHexAndWrongLengths) {
    key_file("vault_iv", "0123456789abcdef", 0644);
    EXPECT_THROW(s::secret("vault_iv"), s::SecretError) << "a key file others can read";
    // The 0644 file can still be opened for rewriting here; its mode drops to 0400 only
    // afterwards.
    key_file("vault_iv", "0123456789abcdef", 0400);
    EXPECT_EQ(s::secret("vault_iv"), "0123456789abcdef");
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "too-short", 1);
    EXPECT_THROW(s::secret("server_password_key"), s::SecretError);
    ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "hex:zz", 1);
    EXPECT_THROW(s::secret("server_password_key"), s::SecretError);
}

}  // namespace

// The update download's settings: the environment, else an owner-only file, else empty or the
// key file's default; generating secrets never writes one.
TEST_F(Secrets, SecretSettingsTakeEnvironmentFileOrTheirDefault) {
    namespace n = s::secret_setting_names;
    struct Case {
        std::string_view name;
        std::string fallback;
    };
    const Case cases[] = {
        {n::installer_download_username, ""},
        {n::installer_download_password, ""},
        {n::installer_signer_subject, ""},
        {n::installer_public_key_file, "/usr/local/zantor/ktr/zantor.asc"},
        {n::installer_key_fingerprint, ""},
    };
    // Generating comes before the loop so that the absence check on each setting's file means
    // something.
    s::generate_secret_files(dir_);
    for (const auto& c : cases) {
        const std::string name(c.name);
        SCOPED_TRACE(name);
        std::string variable = "_KN_SECRET_";
        // The variable is the prefix plus the name in capitals.
        for (char ch : name) variable += static_cast<char>(std::toupper(ch));
        ::unsetenv(variable.c_str());
        EXPECT_FALSE(fs::exists(dir_ / name));
        EXPECT_EQ(s::secret_setting(c.name), c.fallback);
        key_file(name, "from the file\n", 0600);
        EXPECT_EQ(s::secret_setting(c.name), "from the file");
        ::setenv(variable.c_str(), "from the environment", 1);
        EXPECT_EQ(s::secret_setting(c.name), "from the environment");
        ::unsetenv(variable.c_str());
        // With the variable gone the file counts again, and its wider mode raises an error instead
        // of giving the fallback.
        key_file(name, "loose", 0644);
        EXPECT_THROW(s::secret_setting(c.name), s::SecretError);
        fs::remove(dir_ / name);
    }
    EXPECT_THROW(s::secret_setting("no_such_setting"), s::SecretError);
}
