// Deployment secrets: the environment wins, otherwise an owner-only key file, created once
// with the same value for every process that starts at the same time.
#include "vault/local_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault/vault_keys.hpp"

namespace kv = kestrane::vault;
namespace fs = std::filesystem;

namespace {

class LocalSecret : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kn_secret_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        ::unsetenv("KN_TEST_SECRET");
    }
    void TearDown() override {
        fs::remove_all(dir_);
        ::unsetenv("KN_TEST_SECRET");
    }
    fs::path dir_;
};

TEST_F(LocalSecret, CreatedOnceOwnerOnlyAndReusedByConcurrentCallers) {
    fs::path file = dir_ / "keys" / "ipc_secret";
    std::vector<std::string> values(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < values.size(); ++i) {
        threads.emplace_back(
            [&, i] { values[i] = kv::read_or_create_secret("KN_TEST_SECRET", file); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u);
    EXPECT_EQ(values[0].size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}),
              1);
    EXPECT_EQ(kv::read_or_create_secret("KN_TEST_SECRET", file), values[0]);
    EXPECT_EQ(kv::read_secret("KN_TEST_SECRET", file), values[0]);

    ::setenv("KN_TEST_SECRET", "from-env", 1);
    EXPECT_EQ(kv::read_or_create_secret("KN_TEST_SECRET", file), "from-env");
}

TEST_F(LocalSecret, FileReadableByOthersIsRefused) {
    fs::create_directories(dir_);
    fs::path file = dir_ / "open_secret";
    std::ofstream(file) << "value\n";
    ::chmod(file.c_str(), 0644);
    EXPECT_THROW(kv::read_secret("KN_TEST_SECRET", file), kv::SecretError);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(kv::read_secret("KN_TEST_SECRET", file), "value");
    EXPECT_EQ(kv::read_secret("KN_TEST_SECRET", dir_ / "absent"), std::nullopt);
}

TEST_F(LocalSecret, VaultKeysFallBackToGeneratedKeyFiles) {
    ::unsetenv("_KN_SECRET_VAULT_DEFAULT_KEY");
    ::unsetenv("_KN_SECRET_VAULT_IV");
    ::setenv("_KN_SECRETS_DIR", (dir_ / "no-such-folder").c_str(), 1);
    kv::VaultKeys first = kv::vault_keys_from_environment(dir_);
    EXPECT_EQ(first.default_key.size(), 16u);
    EXPECT_EQ(first.iv.size(), 16u);
    kv::VaultKeys second = kv::vault_keys_from_environment(dir_);
    EXPECT_EQ(first.default_key, second.default_key);
    EXPECT_EQ(first.iv, second.iv);
    // The new key file holds 16 random bytes, the key itself, not 8 bytes written as text.
    std::ifstream in(dir_ / "vault_default_key");
    std::string stored;
    std::getline(in, stored);
    ASSERT_EQ(stored.size(), 4u + 32u) << stored;
    EXPECT_EQ(stored.substr(0, 4), "hex:");
    EXPECT_EQ(kv::iv_from_hex(stored.substr(4)), first.default_key);
    // A key file of the earlier kind (16 characters) is still used as it is.
    fs::remove(dir_ / "vault_default_key");
    { std::ofstream(dir_ / "vault_default_key") << "0123456789abcdef\n"; }
    ::chmod((dir_ / "vault_default_key").c_str(), 0600);
    EXPECT_EQ(kv::vault_keys_from_environment(dir_).default_key, "0123456789abcdef");
    ::unsetenv("_KN_SECRETS_DIR");
}

}  // namespace
