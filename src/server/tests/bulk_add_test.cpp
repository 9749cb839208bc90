// The bulk add of recorders from a client server list file and from discovery, and the gateway
// binding the bulk add and bulk edit share, on every engine.
#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>

#include "organization/tree.hpp"
#include "server/bulk_add.hpp"
#include "server/server_forms.hpp"
#include "server/serverlist_file.hpp"
#include "server_fixture.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using webservice::Webservice;
namespace forms = framework::forms;

// Adds recorders in bulk and binds them to gateways against real tables, once for each engine in
// the suite's parameter list. The fixture creates two sibling groups under the root group. Tests
// feed those groups with directly stored rows, with encrypted list texts and with address lists.
// Returned objects serve mainly for their order and ids, while most field checks read the row
// again through reload or gateway, so that they see what was stored.
class BulkAddTest : public ServerDbTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "fedcba987654321", 1);
        ServerDbTest::SetUp();
        // A skip in the base set-up only returns from that function, so without this check the
        // inserts below would still run.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        site = group("Site", organization::ROOT_GROUP_ID);
        other = group("Other", organization::ROOT_GROUP_ID);
    }
    static organization::EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    // Writes the row directly instead of through the bulk add, so a test can prepare live, removed
    // or foreign-group recorders. The port is left at its default, which has to equal the port of
    // a list entry without one for the two to count as the same recorder.
    static Server stored(const std::string& address, const std::string& username,
                         const std::string& password, std::int64_t group_id) {
        Server s;
        s.address = address;
        s.username = username;
        s.set_clearpassword(password);
        s.group_id = group_id;
        s.serverStatus_id = 1;
        s.save();
        return s;
    }
    // Encrypts the plain list text with the client file key first, so the parser goes through its
    // own decryption as it would with a real file.
    static std::vector<Server> read_file(const std::string& text, std::int64_t group_id) {
        std::istringstream file(utils::compress_encrypt(
            text, settings::secret(settings::secret_names::client_file_key)));
        return parse_ini_stream(file, group_id);
    }
    // The id must exist, because the result is dereferenced unchecked. Removed rows are found as
    // well, which the tests need to look at removalDate.
    static Server reload(std::int64_t id) {
        return *fdb::QuerySet<Server>().filter("id", Value(id)).first();
    }
    static Webservice gateway(std::int64_t id) {
        return *fdb::QuerySet<Webservice>().filter("id", Value(id)).first();
    }

    organization::EnterpriseGroup site, other;
};

TEST_P(BulkAddTest, FileKeepsLiveRecordersRevivesRemovedOnesAndFillsCredentials) {
    const Server live = stored("10.0.0.1", "admin", "kept", site.id);
    Server removed = stored("10.0.0.2", "admin", "old", site.id);
    removed.remove();
    removed = reload(removed.id);
    ASSERT_TRUE(removed.removalDate);
    // The same recorder in another group is another row and stays as it is.
    const Server elsewhere = stored("10.0.0.3", "", "", other.id);

    auto records = read_file(
        "[Main/10.0.0.1]\nUserName = admin\nPassword = changed\n\n"
        "[Main/10.0.0.2]\nUserName = admin\nPassword = revived\n\n"
        "[Main/10.0.0.3]\n\n"
        "[Main/10.0.0.4\\:5000]\nUserName = gw\nPassword = p\n\n"
        "[Main/10.0.0.4]\nUserName = gw\nPassword = p\n",
        site.id);
    auto out = save_file_servers(records, site.id, "posted", "postedpw", std::nullopt);

    // New ones first, then the revived one, then the untouched live one.
    std::vector<std::tuple<std::string, std::int32_t>> order;
    for (const auto& s : out) order.emplace_back(s.address, s.port);
    EXPECT_THAT(order,
                ::testing::ElementsAre(std::tuple("10.0.0.3", 22609), std::tuple("10.0.0.4", 5000),
                                       std::tuple("10.0.0.4", 22609), std::tuple("10.0.0.2", 22609),
                                       std::tuple("10.0.0.1", 22609)));
    for (const auto& s : out) EXPECT_NE(s.id, 0) << s.address;

    const Server kept = reload(live.id);
    EXPECT_EQ(kept.clearpassword(), "kept");
    // An unchanged timestamp shows that the live row was not written at all, not merely that its
    // password survived.
    EXPECT_EQ(kept.lastSaveOrUpdate, live.lastSaveOrUpdate);

    const Server revived = reload(removed.id);
    EXPECT_FALSE(revived.removalDate);
    // The same id and slug mean the old row was reused, while the password comes from the file.
    EXPECT_EQ(revived.slug, removed.slug);
    EXPECT_EQ(revived.clearpassword(), "revived");

    const Server filled = reload(out[0].id);
    EXPECT_NE(filled.id, elsewhere.id);
    EXPECT_EQ(filled.username.value_or(""), "posted");
    EXPECT_EQ(filled.clearpassword(), "postedpw");
    EXPECT_EQ(filled.group_id, site.id);
    EXPECT_EQ(filled.name, "10.0.0.3");
    EXPECT_EQ(filled.serverStatus_id, 1);
    EXPECT_EQ(reload(elsewhere.id).group_id, other.id);
    // Two rows stored as live, one revived and three new ones make six.
    EXPECT_EQ(fdb::QuerySet<Server>().live().count(), 6);

    // The same file again adds nothing: every entry is now a live recorder.
    auto again = save_file_servers(read_file("[Main/10.0.0.3]\n", site.id), site.id, "posted",
                                   "postedpw", std::nullopt);
    // The entry has no user name, so it matches the stored row only if the posted one is filled in
    // before the lookup. The count below includes removed rows, so a duplicate could not hide
    // there.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, out[0].id);
    EXPECT_EQ(fdb::QuerySet<Server>().count(), 6);
}

TEST_P(BulkAddTest, FileSetsAChosenGatewayOnTheRecordersItWrites) {
    Webservice w = get_or_create_webservice("10.9.9.9", "gw", "p", false, "", "", true);
    const Server live = stored("10.0.0.1", "admin", "kept", site.id);
    auto out = save_file_servers(
        read_file("[Main/10.0.0.1]\nUserName = admin\n\n[Main/10.0.0.5]\nUserName = a\n", site.id),
        site.id, "u", "p", w.id);
    ASSERT_EQ(out.size(), 2u);
    // Untouched recorders come last, so out[0] is the new 10.0.0.5.
    EXPECT_EQ(reload(out[0].id).webservice_id, std::optional<std::int64_t>(w.id));
    EXPECT_FALSE(reload(live.id).webservice_id) << "an untouched recorder keeps its gateway";
}

TEST_P(BulkAddTest, RecordersBindToTheGatewayOnTheirOwnAddress) {
    const Server live = stored("10.0.0.1", "admin", "kept", site.id);
    auto out = save_file_servers(read_file("[Main/10.0.0.1]\nUserName = admin\n\n"
                                           "[Main/10.0.0.4\\:5000]\nUserName = gw\nPassword = p\n\n"
                                           "[Main/10.0.0.4]\nUserName = gw\nPassword = p\n",
                                           site.id),
                                 site.id, "u", "p", std::nullopt);
    ASSERT_EQ(out.size(), 3u);
    // A removed gateway at one of the addresses comes back in its own row.
    Webservice old = get_or_create_webservice("10.0.0.1", "admin", "x", false, "", "", true);
    // This is a soft delete: the row stays and can be found again by address and user name.
    fdb::remove(old);

    const forms::Data admin = {{"checkAdministration", "on"},
                               {"webservice_adminUsername", "root"},
                               {"webservice_adminPassword", "rootpw"}};
    save_webservices(out, admin);
    EXPECT_EQ(fdb::QuerySet<Webservice>().count(), 2) << "one gateway per address and user name";
    const Server a = reload(out[0].id), b = reload(out[1].id), kept = reload(live.id);
    ASSERT_TRUE(a.webservice_id && b.webservice_id && kept.webservice_id);
    EXPECT_EQ(*a.webservice_id, *b.webservice_id);
    EXPECT_EQ(*kept.webservice_id, old.id);
    const Webservice shared = gateway(*a.webservice_id);
    // Gateways store the normalised form of an address, so the comparison has to go through
    // get_valid_url.
    EXPECT_EQ(shared.address, webservice::get_valid_url("10.0.0.4"));
    EXPECT_EQ(shared.username.value_or(""), "gw");
    EXPECT_EQ(shared.clearpassword(), "p");
    EXPECT_EQ(shared.webserviceStatus_id, webservice::LOCATING_STATUS);
    const Webservice back = gateway(old.id);
    EXPECT_FALSE(back.removalDate);
    EXPECT_EQ(back.clearpassword(), "kept") << "the gateway takes the recorder's password";
    // Administrator values reach the new gateway and the revived one alike.
    for (const auto& w : fdb::QuerySet<Webservice>().all()) {
        EXPECT_EQ(w.adminUsername.value_or(""), "root");
        EXPECT_EQ(w.clearadminpassword(), "rootpw");
    }

    // Without administrator values the stored ones stay.
    save_webservices(out, {});
    EXPECT_EQ(gateway(old.id).adminUsername.value_or(""), "root");
    EXPECT_EQ(gateway(old.id).clearadminpassword(), "rootpw");

    // The flag with a value missing binds nothing.
    Server fresh = stored("10.0.0.7", "n", "p", site.id);
    EXPECT_THROW(save_webservices({fresh}, {{"checkAdministration", "on"},
                                            {"webservice_adminUsername", "root"}}),
                 std::invalid_argument);
    // A refused call must leave nothing half done, neither a binding nor a gateway row for
    // 10.0.0.7.
    EXPECT_FALSE(reload(fresh.id).webservice_id);
    EXPECT_EQ(fdb::QuerySet<Webservice>().count(), 2);
}

// A refusal shows in two ways, an empty result and a text passed to the callback. Each case leaves
// out one required value and expects the text for that group of fields.
TEST_P(BulkAddTest, CreateWebserviceRefusesIncompleteFields) {
    struct Case {
        const char* what;
        forms::Data post;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no address",
         {{"webservice_username", "u"}, {"webservice_password", "p"}},
         WEBSERVICE_FIELDS_TEXT},
        {"no password",
         {{"webservice_address", "gw.example"}, {"webservice_username", "u"}},
         WEBSERVICE_FIELDS_TEXT},
        {"administration without its password",
         {{"webservice_address", "gw.example"},
          {"webservice_username", "u"},
          {"webservice_password", "p"},
          {"checkAdministration", "on"},
          {"webservice_adminUsername", "root"}},
         ADMIN_CREDENTIALS_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that a text from an earlier case cannot satisfy a later one.
        std::string error;
        auto w = create_webservice(c.post, [&](const std::string& e) { error = e; });
        EXPECT_FALSE(w);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(fdb::QuerySet<Webservice>().count(), 0);

    std::string error;
    // An empty webservice_address falls back to the gateway chosen in discovery, so this post is
    // complete.
    auto w = create_webservice({{"webservice_address", ""},
                                {"discovery_webservice", "10.1.1.1"},
                                {"webservice_username", "u"},
                                {"webservice_password", "p"}},
                               [&](const std::string& e) { error = e; });
    ASSERT_TRUE(w);
    EXPECT_EQ(error, "");
    EXPECT_EQ(gateway(w->id).address, webservice::get_valid_url("10.1.1.1"));
}

TEST_P(BulkAddTest, DiscoveredRecordersReplaceRowsOfTheSameIdentity) {
    Server removed = stored("10.0.0.2", "admin", "old", site.id);
    removed.remove();
    auto out = save_discovered_servers({"10.0.0.2", "10.0.0.3", "10.0.0.3"}, site.id, "admin", "pw",
                                       std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, removed.id);
    EXPECT_FALSE(reload(removed.id).removalDate);
    const Server added = reload(out[1].id);
    EXPECT_EQ(added.group_id, site.id);
    EXPECT_EQ(added.port, 22609);
    EXPECT_EQ(added.clearpassword(), "pw");
    EXPECT_EQ(added.serverStatus_id, 1);
    EXPECT_EQ(fdb::QuerySet<Server>().count(), 2);
}

// A group is visible through the user's own group, and a gateway through a recorder in that group
// that is bound to it. A choice left empty is not checked.
TEST_P(BulkAddTest, PostedChoicesMustBeVisibleToTheUser) {
    auto member = user("member", site.id);
    EXPECT_NO_THROW(check_bulk_add_choices(member, site.id, std::nullopt));
    EXPECT_THROW(check_bulk_add_choices(member, other.id, std::nullopt), BulkAddChoiceError);

    Webservice seen = get_or_create_webservice("10.5.5.5", "a", "p", false, "", "", true);
    Webservice hidden = get_or_create_webservice("10.6.6.6", "a", "p", false, "", "", true);
    Server mine = stored("10.0.0.1", "a", "p", site.id);
    // This binding is what makes the gateway visible to the member; the other gateway is bound
    // only in the foreign group.
    mine.webservice_id = seen.id;
    mine.save();
    Server theirs = stored("10.0.0.2", "a", "p", other.id);
    theirs.webservice_id = hidden.id;
    theirs.save();
    EXPECT_NO_THROW(check_bulk_add_choices(member, std::nullopt, seen.id));
    EXPECT_THROW(check_bulk_add_choices(member, std::nullopt, hidden.id), BulkAddChoiceError);
}

TEST_P(BulkAddTest, StatementsGrowWithTheBatchesNotTheRecorders) {
    // Each run writes new recorders and new gateways, and binds them.
    auto run = [&](int first, int count) {
        std::string text;
        // Spreads the number over the last three address bytes: 100000 gives 10.1.134.160. The two
        // runs use separate ranges, so no recorder of the second run already exists.
        for (int i = first; i < first + count; ++i)
            text += "[Main/10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                    "." + std::to_string(i % 256) + "]\nUserName = u\nPassword = p\n\n";
        auto records = read_file(text, site.id);
        // Created after parsing, so it counts only the statements of the two saves.
        fdb::StatementCounter counter;
        auto saved = save_file_servers(records, site.id, "", "", std::nullopt);
        save_webservices(saved, {});
        EXPECT_EQ(saved.size(), static_cast<std::size_t>(count));
        return counter.count();
    };
    const auto few = run(0, 10);
    const auto many = run(100000, 2500);  // three batches of 1000
    // Every address is distinct, so there are as many gateways as recorders: 10 + 2500.
    EXPECT_EQ(fdb::QuerySet<Server>().count(), 2510);
    EXPECT_EQ(fdb::QuerySet<Webservice>().count(), 2510);
    // 2500 recorders take two batches more than 10 do, and each extra batch may cost up to 12
    // statements. One statement per recorder would exceed this by far.
    EXPECT_LE(many, few + 2 * 12) << few << " statements for 10, " << many << " for 2500";
}

INSTANTIATE_TEST_SUITE_P(Engines, BulkAddTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
