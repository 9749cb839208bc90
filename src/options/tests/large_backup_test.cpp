// An archive entry above 4 GiB: a sparse media file of 4 GiB and 1 MiB is stored with the zip64
// extensions and read back whole.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "options/backup_commands.hpp"
#include "options/backups.hpp"
#include "options/tests/options_fixture.hpp"

namespace kestrane::options::testing {
namespace {

namespace fs = std::filesystem;

TEST_P(OptionsRecords, EntryAboveFourGibibytesIsStoredWithZip64) {
    const fs::path site =
        fs::temp_directory_path() / ("kn-large-backup-" + std::to_string(::getpid()));
    fs::remove_all(site);
    fs::create_directories(site / "media");
    const std::uintmax_t size = (std::uintmax_t{4} << 30) + (1u << 20);
    {
        std::ofstream f(site / "media" / "big.bin", std::ios::binary);
        f << "head";
    }
    fs::resize_file(site / "media" / "big.bin", size);  // sparse: takes no disk until written
    {
        std::fstream f(site / "media" / "big.bin", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(size - 4));
        f << "tail";
    }
    SettingsObject s;
    s.media_folder = site / "media";
    s.kn_directory = site;
    s.is_postgres = false;  // the media entries are written, then the database type is refused
    auto logger = std::make_shared<spdlog::logger>("large-backup");
    EXPECT_EQ(save_db_backup("big", (site / "out").string(), s, logger, *tdb_->db), 5);
    fs::current_path(fs::temp_directory_path());

    const fs::path archive = site / "out" / "big.zip";
    ASSERT_TRUE(is_zip_archive(archive));
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(z, nullptr) << err;
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat(z, "big.bin", 0, &st), 0);
    EXPECT_EQ(st.size, size);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
    EXPECT_GT(fs::file_size(archive), size);
    // The last bytes come back from beyond the 4 GiB mark.
    zip_file_t* f = zip_fopen(z, "big.bin", 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zip_fseek(f, static_cast<zip_int64_t>(size - 4), SEEK_SET), 0);
    char tail[4] = {};
    EXPECT_EQ(zip_fread(f, tail, 4), 4);
    EXPECT_EQ(std::string(tail, 4), "tail");
    zip_fclose(f);
    zip_discard(z);
    fs::remove_all(site);
}

INSTANTIATE_TEST_SUITE_P(Engines, OptionsRecords,
                         ::testing::Values(fdb::testing::all_engines().front()), engine_name);

}  // namespace
}  // namespace kestrane::options::testing
