// Metadata lookups of the REST endpoints: visible recorders only, the failure answers, and a
// database failure whose answer names its kind and nothing of the statement.
#include <gmock/gmock.h>

#include "server/metadata.hpp"
#include "server_fixture.hpp"
#include "utils/metadata.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for calling MetadataUtils directly, without HTTP: rows are saved to the test database, a
// request is built by hand, and the outcome is taken apart. In an outcome `second` says that the
// lookup failed, and `first` then holds the JSON answer instead of the data, so each test checks
// `second` before it reads `first`.
class MetadataTest : public ServerDbTest {
  protected:
    options::Metadata record(const std::string& description) {
        options::Metadata m;
        m.description = description;
        m.postalCode = "12345";
        fdb::save(m);
        return m;
    }
    // The reference is set after server() has returned, so the save() here is what writes it. With
    // nullopt the recorder exists but points at no record.
    Server with_metadata(const std::string& name, std::optional<std::int64_t> metadata,
                         std::int64_t group = organization::ROOT_GROUP_ID) {
        Server s = server(name, group);
        s.metadata_id = metadata;
        s.save();
        return s;
    }
    // The request carries only the id as text, the name and the superuser flag. The user's group
    // is not in it, so a lookup has to find what the user may see from the stored user.
    framework::http::Request request_for(const organization::EnterpriseUser& u) {
        framework::http::Request r;
        r.user = framework::http::AuthUser{std::to_string(u.id), u.username, u.is_superuser};
        return r;
    }
    // Call these only for a failed outcome: std::get throws std::bad_variant_access when the
    // variant holds data instead of JSON.
    static json error_of(const MetadataOutcome& o) { return std::get<json>(o.first); }
    static json error_of(const MetadataListOutcome& o) { return std::get<json>(o.first); }
};

TEST_P(MetadataTest, DetailOfAVisibleRecorder) {
    auto m = record("Lobby");
    Server s = with_metadata("R1", m.id), bare = with_metadata("Bare", std::nullopt);
    auto u = user("viewer");
    auto r = request_for(u);
    CapturedLog log;

    auto ok = MetadataUtils(r, log.logger(), s.slug, std::nullopt).get_server_metadata_detail();
    ASSERT_FALSE(ok.second);
    EXPECT_EQ(std::get<options::Metadata>(ok.first).description, "Lobby");

    auto none =
        MetadataUtils(r, log.logger(), bare.slug, std::nullopt).get_server_metadata_detail();
    ASSERT_TRUE(none.second);
    // The whole object is compared, so an added or missing key fails too. The recorder was found
    // here, which is why the text can give its name as well as its slug.
    EXPECT_EQ(error_of(none), (json{{"exception", true},
                                    {"status", 500},
                                    {"data", "Failed to get Metadata for 'Bare'(slug: " +
                                                 bare.slug + "); error given: not found."}}));
    EXPECT_THAT(log.lines().back(), HasSubstr("Failed to get Metadata for 'Bare'"));
}

TEST_P(MetadataTest, RecorderTheUserCannotSeeAnswers500) {
    organization::EnterpriseGroup north;
    north.name = "north";
    organization::insert_group(north, organization::ROOT_GROUP_ID);
    // Each recorder is out of reach for one reason: "Hidden" is in the root group while the user
    // is in "north", and "Removed" is in the user's own group but has been removed.
    Server hidden = with_metadata("Hidden", record("x").id);
    Server removed = with_metadata("Removed", record("y").id, north.id);
    fdb::remove(removed);
    auto r = request_for(user("north-user", north.id));
    for (const Server* s : {&hidden, &removed}) {
        // A null logger is passed on purpose: the failure has to be answered without one.
        auto out = MetadataUtils(r, nullptr, s->slug, std::nullopt).get_server_metadata_detail();
        ASSERT_TRUE(out.second);
        EXPECT_EQ(error_of(out)["status"], 500);
        // The same text for both recorders, with the slug that was asked for and no name, so the
        // answer does not tell a hidden recorder from a removed one.
        EXPECT_EQ(error_of(out)["data"],
                  "Failed to get Server(slug: " + s->slug + "); error given: not found");
    }
    // Without a slug the list is asked for. Seeing no recorder at all is a 404 here, unlike the
    // 500 of the single lookup.
    auto list = MetadataUtils(r, nullptr, std::nullopt, std::nullopt).get_servers_metadatas_list();
    ASSERT_TRUE(list.second);
    EXPECT_EQ(error_of(list)["status"], 404);
    EXPECT_EQ(error_of(list)["data"], "No Servers returned.");
}

TEST_P(MetadataTest, ListSkipsRecordersWithoutARecord) {
    // "second" is saved first and so gets the lower id. The rows are expected in id order, which
    // the descriptions would reverse.
    auto second = record("second"), first = record("first");
    with_metadata("A", second.id);
    with_metadata("B", std::nullopt);
    with_metadata("C", first.id);
    auto r = request_for(user("viewer"));
    auto out = MetadataUtils(r, nullptr, std::nullopt, std::nullopt).get_servers_metadatas_list();
    ASSERT_FALSE(out.second);
    auto& rows = std::get<std::vector<options::Metadata>>(out.first);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, second.id);  // in order of the metadata reference
    EXPECT_EQ(rows[1].id, first.id);

    // Clears the reference on every recorder in one update. The recorders stay visible, so the
    // answer is the 500 about metadata and not the 404 about recorders.
    fdb::objects<Server>().update({{"metadata", Value()}});
    auto none = MetadataUtils(r, nullptr, std::nullopt, std::nullopt).get_servers_metadatas_list();
    ASSERT_TRUE(none.second);
    EXPECT_EQ(error_of(none)["status"], 500);
    EXPECT_EQ(error_of(none)["data"], "Failed to get all Server Metadata objects.");
}

TEST_P(MetadataTest, DatabaseFailureAnswersItsKindNeverTheStatement) {
    Server s = with_metadata("R1", record("Lobby").id);
    auto r = request_for(user("viewer"));
    // With its table renamed, the metadata query fails inside the database while the recorder
    // itself is still found, so the answer can name 'R1'.
    tdb_->db->execute("ALTER TABLE " + tdb_->db->dialect().quote("options_metadata") +
                      " RENAME TO " + tdb_->db->dialect().quote("options_metadata_gone"));
    CapturedLog log;
    auto out = MetadataUtils(r, log.logger(), s.slug, std::nullopt).get_server_metadata_detail();
    ASSERT_TRUE(out.second);
    const std::string data = error_of(out)["data"];
    EXPECT_EQ(data, "Failed to get Metadata for 'R1'(slug: " + s.slug +
                        "); error given: database error.");
    // The words cover the statement, its table and the engines' own wording: PostgreSQL, for one,
    // calls a missing table a "relation".
    for (const char* leak : {"SELECT", "options_metadata", "FROM", "sqlite", "relation"})
        EXPECT_THAT(data, Not(HasSubstr(leak))) << leak;
    // The log keeps the whole error.
    bool logged = false;
    for (auto& line : log.lines())
        logged = logged || line.find("options_metadata") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_P(MetadataTest, RepresentationVocabularyAndDocumentation) {
    auto m = record("Lobby");
    auto j = server_metadata_json(m);
    // The size is checked before the lookups because [] on a non-const json object adds a missing
    // key as null, which would change the count.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_EQ(j["id"], m.id);
    EXPECT_EQ(j["postalCode"], "12345");
    EXPECT_TRUE(j["assetTag"].is_null());
    // The second part of each pair has to be a field name of the model, so renaming a field
    // without the vocabulary fails here.
    for (const auto& [id, name] : utils::SERVER_MDATA_TYPE_SYS_BUNCH())
        EXPECT_TRUE(options::Metadata::meta().has_field(name)) << name;
    EXPECT_EQ(utils::SERVER_MDATA_TYPE_SYS_DICT().size(), 13u);
    EXPECT_EQ(utils::SERVER_MDATA_ITEM_TYPE_SYS_BUNCH()[4].second, "numProperties");
    EXPECT_TRUE(utils::SERVER_MDATA_CACHE_DICT().contains("metadata_id"));

    auto schema = server_metadata_swagger_schema();
    EXPECT_EQ(schema["title"], "ServerMetadata");
    EXPECT_EQ(schema["properties"]["postalCode"]["title"], "PostalCode");
    EXPECT_EQ(schema["properties"]["id"]["readOnly"], true);
    auto list = server_mdata_list_swagger_responses();
    // A braced list of two plain strings becomes a JSON array, not an object, and its order
    // counts. The outer parentheses keep the comma from splitting the macro's arguments.
    EXPECT_EQ(list["200"]["content"]["application/json"]["schema"]["required"],
              (json{"count", "results"}));
    EXPECT_EQ(list["500"]["description"], "No response from server error message");
    EXPECT_EQ(server_mdata_slug_parameter()["required"], true);
}

INSTANTIATE_TEST_SUITE_P(Engines, MetadataTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
