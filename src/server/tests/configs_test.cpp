// Saved configurations and maps: stored files and their names, deletion, the clean-up of
// unreferenced files and maps, and the limits on saved configurations.
#include <gmock/gmock.h>
#include <unistd.h>

#include "configs_fixture.hpp"
#include "framework/db/rolloff.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigsTest : public ConfigsDbTest {};

TEST_P(ConfigsTest, FiveManualSavesReachTheLimitWhateverElseTheServerKeeps) {
    Server s = server("R1");
    auto file = media(s);
    config(s, file, /*current=*/true);
    for (int i = 0; i < 4; ++i) config(s, file);
    config(s, file, false, /*autosaved=*/true);
    config(s, file, false, false, /*recurring=*/true);
    auto removed = config(s, file);
    fdb::remove(removed);
    // Four manual saves, a current, an automatic, a recurring and a removed one.
    EXPECT_EQ(num_of_saved_server_configs(s.id), 4);
    EXPECT_EQ(num_of_recurring_save_configs(s.id), 1);
    EXPECT_FALSE(max_saved_configs_reached(s.id));
    EXPECT_EQ(config_save_refusal(s.id, true), std::nullopt);

    config(s, file);
    EXPECT_TRUE(max_saved_configs_reached(s.id));
    EXPECT_FALSE(max_recurring_saved_configs_reached(s.id));
    EXPECT_EQ(get_server_config_save_count_status(s.id), std::make_pair(true, false));
    EXPECT_EQ(config_save_refusal(s.id, true), CONFIG_LIMIT_REACHED_WARNING);
    // A save that is not kept permanently is not refused.
    EXPECT_EQ(config_save_refusal(s.id, false), std::nullopt);

    // The recurring limit follows the root group's own setting.
    fdb::objects<organization::EnterpriseGroup>()
        .filter("id", Value(organization::ROOT_GROUP_ID))
        .update({{"maxRecurringConfigs", Value(1)}});
    EXPECT_EQ(get_server_config_save_count_status(s.id), std::make_pair(true, true));
    // Another server's saves are its own.
    EXPECT_FALSE(max_saved_configs_reached(server("R2").id));
}

TEST_P(ConfigsTest, SharedFileOutlivesOneDeleteAndGoesOnceNothingRefersToIt) {
    Server s = server("R1");
    auto file = media(s, "bytes");
    auto a = config(s, file, true);
    auto b = config(s, file, false, true);
    ASSERT_EQ(read(file_of(file.fileData)), "bytes");

    fdb::remove(b);  // soft delete: still refers to the file
    EXPECT_EQ(ServerConfigMedia::roll_off_data(fdb::now()), 0);
    EXPECT_TRUE(fs::exists(file_of(file.fileData)));

    fdb::remove(b, true);
    EXPECT_EQ(ServerConfigMedia::roll_off_data(fdb::now()), 0);
    EXPECT_TRUE(fs::exists(file_of(file.fileData)));

    fdb::remove(a, true);
    EXPECT_EQ(ServerConfigMedia::roll_off_data(fdb::now()), 1);
    EXPECT_FALSE(fs::exists(file_of(file.fileData)));
    EXPECT_FALSE(fdb::objects<ServerConfigMedia>().exists());
}

TEST_P(ConfigsTest, SecureFileCountsAsReferencedToo) {
    Server s = server("R1");
    auto normal = media(s), secure = media(s);
    auto c = config(s, normal, true);
    c.secureMedia_id = secure.id;
    fdb::save(c);
    EXPECT_EQ(ServerConfigMedia::roll_off_data(fdb::now()), 0);
    EXPECT_EQ(c.secureFileData(), secure.fileData);
    EXPECT_EQ(c.fileData(), normal.fileData);
}

// The roll-off builds its conditions first and deletes later, while importers store
// configurations: a file and configuration stored in between must not be taken for unreferenced.
TEST_P(ConfigsTest, RollOffConditionsSeeReferencesMadeAfterTheyWereBuilt) {
    Server s = server("R1");
    auto media_hooks = fdb::roll_off_hooks(ServerConfigMedia::meta());
    auto map_hooks = fdb::roll_off_hooks(ServerMap::meta());
    ASSERT_TRUE(media_hooks && media_hooks->get_roll_off_filter_args);
    ASSERT_TRUE(map_hooks && map_hooks->get_roll_off_filter_args);
    const auto unreferenced =
        media_hooks->get_roll_off_filter_args(fdb::now(), {}, fdb::Database::get());
    const auto unlinked = map_hooks->get_roll_off_filter_args(fdb::now(), {}, fdb::Database::get());

    auto normal = media(s), secure = media(s), loose = media(s);
    auto c = config(s, normal, true);
    c.secureMedia_id = secure.id;
    fdb::save(c);
    ServerMap map;
    map.server_id = s.id;
    map.save_file("png");
    ServerConfigServerMapJoin join;
    join.serverMap_id = map.id;
    join.serverConfigMedia_id = normal.id;
    fdb::save(join);

    EXPECT_EQ(fdb::objects<ServerConfigMedia>().filter(unreferenced).ids(),
              std::vector<std::int64_t>{loose.id});
    EXPECT_FALSE(fdb::objects<ServerMap>().filter(unlinked).exists());
}

TEST_P(ConfigsTest, UnlinkedMapGoesWithItsFileLinkedMapStays) {
    Server s = server("R1");
    auto file = media(s);
    config(s, file, true);
    ServerMap linked, loose;
    linked.server_id = loose.server_id = s.id;
    linked.save_file("png-1");
    loose.save_file("png-2");
    EXPECT_EQ(linked.uuid.size(), 36u);
    EXPECT_THAT(linked.fileData, StartsWith("servermap/R1_"));
    ServerConfigServerMapJoin join;
    join.serverMap_id = linked.id;
    join.serverConfigMedia_id = file.id;
    fdb::save(join);

    EXPECT_EQ(ServerMap::roll_off_data(fdb::now()), 1);
    EXPECT_FALSE(fs::exists(file_of(loose.fileData)));
    EXPECT_TRUE(fs::exists(file_of(linked.fileData)));
    EXPECT_EQ(fdb::objects<ServerMap>().ids(), std::vector<std::int64_t>{linked.id});

    // Deleting the file row takes its map links with it; the map is then unlinked.
    file.remove();
    EXPECT_FALSE(fs::exists(file_of(file.fileData)));
    EXPECT_EQ(ServerMap::roll_off_data(fdb::now()), 1);
    EXPECT_FALSE(fs::exists(file_of(linked.fileData)));
}

TEST_P(ConfigsTest, FileThatCannotBeDeletedDoesNotStopTheRowsDeletion) {
    Server s = server("R1");
    // A stored path that is a directory, one outside the media folder and one through a link
    // that leads out of it: none is touched, every row goes.
    fs::create_directories(root_ / "serverconfig" / "adir");
    std::ofstream(root_ / "serverconfig" / "adir" / "keep") << "x";
    std::ofstream(base_ / "outside") << "x";
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(base_ / "elsewhere" / "f") << "x";
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "link");
    std::vector<ServerConfigMedia> rows;
    for (const char* path : {"serverconfig/adir", "../outside", "link/f", "/etc/hostname"}) {
        ServerConfigMedia m;
        m.fileData = path;
        fdb::save(m);
        rows.push_back(m);
    }
    rows[0].remove();
    rows[1].remove();
    EXPECT_EQ(ServerConfigMedia::remove_rows(fdb::objects<ServerConfigMedia>()), 2);
    EXPECT_FALSE(fdb::objects<ServerConfigMedia>().exists());
    EXPECT_TRUE(fs::exists(root_ / "serverconfig" / "adir" / "keep"));
    EXPECT_TRUE(fs::exists(base_ / "outside"));
    EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "f"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));

    // A map whose file is already gone is deleted all the same.
    ServerMap map;
    map.server_id = s.id;
    map.save_file("png");
    fs::remove(file_of(map.fileData));
    map.remove();
    EXPECT_FALSE(fdb::objects<ServerMap>().exists());
}

TEST_P(ConfigsTest, NamesFromTheServerStayInsideTheMediaFolder) {
    const auto root = fs::canonical(root_);
    for (const char* name :
         {"../x", "a/b", "C:\\x", "..", ".hidden", "two words", "", "../../../../etc/passwd",
          "R\xC3\xBC"
          "ck"}) {
        SCOPED_TRACE(name);
        Server s = server(name);
        auto file = media(s, "data");
        EXPECT_THAT(file.fileData, StartsWith("serverconfig/"));
        const std::string rest = file.fileData.substr(std::string("serverconfig/").size());
        EXPECT_EQ(rest.find('/'), std::string::npos);
        EXPECT_NE(rest.front(), '.');
        EXPECT_EQ(rest.find(' '), std::string::npos);
        EXPECT_LE(file.fileData.size(), static_cast<std::size_t>(MEDIA_PATH_MAX_LENGTH));
        auto stored = fs::canonical(file_of(file.fileData));
        EXPECT_EQ(stored.parent_path(), root / "serverconfig");
        EXPECT_EQ(read(stored), "data");
    }
    EXPECT_EQ(media_safe_name("a b/c\\d:e"), "a_b_c_d_e");
    EXPECT_EQ(media_safe_name(".."), "_.");
}

TEST_P(ConfigsTest, GeneratedNamesFollowTheServerNameAndNeverReplaceAFile) {
    Server s = server("Main Office");
    auto a = media(s, "one"), b = media(s, "two");
    EXPECT_THAT(a.fileData, StartsWith("serverconfig/Main_Office_"));
    EXPECT_NE(a.fileData, b.fileData);
    EXPECT_EQ(read(file_of(a.fileData)), "one");
    // A taken name is never written over: the store asks for another name.
    int calls = 0;
    auto stored = store_media_file("serverconfig", a.fileData.substr(13), "three", [&] {
        ++calls;
        return std::string("fresh");
    });
    EXPECT_EQ(stored, "serverconfig/fresh");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(read(file_of(a.fileData)), "one");

    // Without a server the file cannot be named and nothing is stored.
    ServerConfigMedia orphan;
    EXPECT_THROW(orphan.save_file("x"), fdb::DoesNotExist);
    orphan.server_id = 999999;
    EXPECT_THROW(orphan.save_file("x"), fdb::DoesNotExist);
    EXPECT_EQ(fdb::objects<ServerConfigMedia>().count(), 2);
}

TEST_P(ConfigsTest, ImporterFindsStrayFilesByTheExactNamePrefix) {
    Server r1 = server("R1"), r10 = server("R10"), odd = server("R_1");
    auto r1_stray = media(r1), r1_used = media(r1), r10_stray = media(r10), odd_stray = media(odd);
    config(r1, r1_used, true);
    auto ids = ServerConfigMedia::unreferenced_files_of_server("R1").ids();
    EXPECT_EQ(ids, std::vector<std::int64_t>{r1_stray.id});
    EXPECT_EQ(ServerConfigMedia::unreferenced_files_of_server("R10").ids(),
              std::vector<std::int64_t>{r10_stray.id});
    // "_" is no wildcard: "R_1" finds only its own.
    EXPECT_EQ(ServerConfigMedia::unreferenced_files_of_server("R_1").ids(),
              std::vector<std::int64_t>{odd_stray.id});
}

TEST_P(ConfigsTest, DisplayTexts) {
    Server s = server("R1");
    auto c = config(s, media(s));
    EXPECT_EQ(c.display_string(), "Server configuration for R1");
    EXPECT_EQ(c.str(), "Server configuration for R1");
    c.name = "Before upgrade";
    EXPECT_EQ(c.display_string(), "Before upgrade");
    EXPECT_EQ(c.str(), "Server configuration for R1");
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
