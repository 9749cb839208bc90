#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/config.hpp"
#include "utils/blob_cipher.hpp"

namespace fs = std::filesystem;
namespace s = kestrane::settings;

namespace {

const std::string kKey = "kestrane-cfg-key";

class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kn-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(ConfigFiles, ReadsTheFirstSectionWithOrWithoutAHeader) {
    struct Case {
        std::string text;
        std::string name;
    } cases[] = {
        {"[Whatever]\nDefaultName = kestrane\ndefaultport=5432\n[Other]\nDefaultHost=x\n",
         "kestrane"},
        {"DefaultName=bare\nDefaultPort=5432\n", "bare"},
        {"# written by the package\n\nDefaultName=commented\nDefaultPort=5432\n", "commented"},
        {"\xEF\xBB\xBF[Kestrane]\nDefaultName=bom\nDefaultPort=5432\n", "bom"},
    };
    for (const auto& c : cases) {
        s::WriteConfig(dir_ / "KestraneSvc.ini", c.text, kKey);
        auto cfg = s::ReadConfig(dir_ / "KestraneSvc.ini", kKey);
        EXPECT_EQ(cfg.get("DefaultName"), c.name) << c.text;
        EXPECT_EQ(cfg.get("DefaultPort"), "5432");
        EXPECT_EQ(cfg.get("DefaultHost"), "")
            << "missing keys read as empty, other sections ignored";
        EXPECT_EQ(cfg.values.size(), s::config_keys().size());
    }
}

TEST_F(ConfigFiles, BadFilesGiveAClearError) {
    auto ini = dir_ / "KestraneSvc.ini";
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string expect;
    } cases[] = {
        {"missing", [&] { fs::remove(ini); }, "is missing"},
        {"wrong key", [&] { s::WriteConfig(ini, "[a]\nDefaultName=x\n", "another-key-0000"); },
         "does not decipher"},
        {"damaged", [&] { write(ini, std::string(64, '\x42')); }, "does not decipher"},
        {"cut",
         [&] {
             s::WriteConfig(ini, "[a]\nDefaultName=x\n", kKey);
             write(ini, read(ini).substr(0, 20));
         },
         "does not decipher"},
        {"duplicate key", [&] { s::WriteConfig(ini, "[a]\nDefaultName=x\ndefaultname=y\n", kKey); },
         "appears twice"},
        {"not UTF-8", [&] { s::WriteConfig(ini, "[a]\nDefaultName=\xff\xfe\n", kKey); },
         "not UTF-8"},
    };
    for (const auto& c : cases) {
        c.make();
        try {
            s::ReadConfig(ini, kKey);
            ADD_FAILURE() << c.what << " was read";
        } catch (const s::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos)
                << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(ini.string()), std::string::npos)
                << "names the file";
        }
    }
}

TEST_F(ConfigFiles, GenerateFileRoundTripsAndReportsEachFailure) {
    std::string plain = "[Kestrane]\r\nDefaultEngine=mssql\nDefaultPass=s3cret \xc3\xa9\n";
    write(dir_ / "KestraneSvc.tmp", plain);
    ASSERT_EQ(s::generate_file(dir_, true, kKey), 0);
    std::string first = read(dir_ / "KestraneSvc.ini");
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    fs::remove(dir_ / "KestraneSvc.tmp");
    ASSERT_EQ(s::generate_file(dir_, false, kKey), 0);
    EXPECT_EQ(read(dir_ / "KestraneSvc.tmp"), plain) << "byte for byte";
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "KestraneSvc.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the clear working copy is for its owner only";
    ASSERT_EQ(s::generate_file(dir_, true, kKey), 0);
    EXPECT_NE(read(dir_ / "KestraneSvc.ini"), first) << "fresh initialisation vector";

    EXPECT_THROW(s::generate_file(dir_, false, "another-key-0000"),
                 kestrane::utils::BlobCipherError);

    fs::remove(dir_ / "KestraneSvc.tmp");
    EXPECT_EQ(s::generate_file(dir_, true, kKey), -3);
    fs::create_directory(dir_ / "KestraneSvc.tmp");  // exists but cannot be read as a file
    EXPECT_EQ(s::generate_file(dir_, true, kKey), -2);
    fs::remove(dir_ / "KestraneSvc.tmp");
    write(dir_ / "KestraneSvc.tmp", plain);
    fs::remove(dir_ / "KestraneSvc.ini");
    fs::create_directory(dir_ / "KestraneSvc.ini");  // the target cannot be opened for writing
    EXPECT_EQ(s::generate_file(dir_, true, kKey), -1);
}

}  // namespace
