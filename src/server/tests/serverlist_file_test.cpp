// The desktop client's server list file: the writer's sections, keys and group paths, and the
// reader taking the writer's (enciphered) output back into recorder rows.
#include <gmock/gmock.h>

#include <sstream>

#include "organization/tree.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/serverlist_file.hpp"
#include "server_fixture.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using organization::EnterpriseGroup;

// Builds a small group tree, Region with a child and a sibling Group, and runs the writer and the
// reader against it. The reader's tests encipher the text first, since it accepts nothing else.
class ServerListFileTest : public ServerDbTest {
  protected:
    void SetUp() override {
        // The result is dropped, so the call matters for its effect alone, and it comes before the
        // base SetUp prepares the database.
        dynamicdns::Site::meta();  // recorders' host-name rows take part
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ServerDbTest::SetUp();
        // A skip raised in the base SetUp returns from that function only. Without this check the
        // group inserts below would run without a usable database.
        if (IsSkipped()) return;
        region = group("Region", organization::ROOT_GROUP_ID);
        // The name holds one real backslash, so group paths in the file have to show that it is
        // escaped and not taken for a separator.
        east = group("East\\Side", region.id);
        other = group("Group", organization::ROOT_GROUP_ID);
    }
    static EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    // The serial is built from the name, which lets a backslash reach the Serial line too.
    // Connection type 1 is written as IsOutbound = false and type 2 as true.
    static Server recorder(const std::string& name, const std::string& address, int port,
                           std::int64_t group_id, std::int64_t connection = 1) {
        Server s;
        s.name = name;
        s.address = address;
        s.port = port;
        s.group_id = group_id;
        s.serial = name + "-serial";
        s.connectionType_id = connection;
        s.serverStatus_id = 1;
        s.save();
        return s;
    }
    // The groups the writer is given: Region's subtree and Group, not the root.
    fdb::QuerySet<EnterpriseGroup> visible_groups() const {
        return fdb::QuerySet<EnterpriseGroup>().filter(
            "id__in", std::vector<Value>{Value(region.id), Value(east.id), Value(other.id)});
    }
    // Removed recorders are left out, and the order by id makes sections follow the order of
    // creation, on which the expected text depends.
    static fdb::QuerySet<Server> all_servers() {
        return fdb::QuerySet<Server>().live().order_by({"id"});
    }
    static std::string key() { return settings::secret(settings::secret_names::client_file_key); }

    EnterpriseGroup region, east, other;
};

// Each recorder covers one rule of the layout, and the whole text is compared, so a change in key
// order, spacing or blank lines fails as well.
TEST_P(ServerListFileTest, WritesOneSectionPerAddressWithGroupPathsAndCredentials) {
    auto first = recorder("Cam\\One", "10.1.2.3", 22609, east.id);
    recorder("Second row", "10.1.2.3", 22609, other.id);  // same address: Group1 only
    // This recorder is listed in the credentials, yet enhancedAuth makes the writer give its user
    // name and leave its password empty.
    auto v6 = recorder("Six", "fd00::7", 5000, region.id, 2);
    v6.enhancedAuth = true;
    v6.save();
    // Not listed in the credentials, so both user name and password stay empty. Port 22609 is the
    // default and is left out of the heading, and with no port to separate, the IPv6 address needs
    // no brackets.
    recorder("Six default", "fd00::8", 22609, region.id);
    auto named = recorder("Named", "10.1.2.4", 5000, other.id);
    dynamicdns::Site site;
    site.domain = "nvr.acme.zantor.test";
    site.name = "nvr";
    fdb::save(site);
    // With a host name linked, the heading uses the site's domain in place of the address.
    named.hostname_id = site.id;
    named.save();
    // The root is not among the visible groups, so the section is still written but its Group
    // value is empty.
    auto rooted = recorder("Rooted", "10.9.9.9", 22609, organization::ROOT_GROUP_ID);
    auto gone = recorder("Gone", "10.9.9.10", 22609, region.id);
    gone.remove();

    QlfUserAuthInfo auth("DOM\\user", "pa\\ss", false,
                         std::set<std::int64_t>{first.id, v6.id, named.id});
    const std::string text = generate_server_qlf_for_group(all_servers(), visible_groups(), auth);
    // Name, user name, password and group double each backslash, while the serial is written as it
    // is. The C++ literal doubles them once more: the name Cam\One is Cam\\One in the file and
    // needs four backslashes here. The colon before a port is escaped in headings.
    EXPECT_EQ(text,
              "[Main/10.1.2.3]\n"
              "Name = Cam\\\\One\n"
              "Username = DOM\\\\user\n"
              "Password = pa\\\\ss\n"
              "Group = Region/East\\\\Side\n"
              "Group1 = Group\n"
              "UseSystemLogin = 0\n"
              "Serial = Cam\\One-serial\n"
              "IsOutbound = false\n"
              "\n"
              "[Main/[fd00::7]\\:5000]\n"
              "Name = Six\n"
              "Username = DOM\\\\user\n"
              "Password = \n"
              "Group = Region\n"
              "UseSystemLogin = 0\n"
              "Serial = Six-serial\n"
              "IsOutbound = true\n"
              "\n"
              "[Main/fd00::8]\n"
              "Name = Six default\n"
              "Username = \n"
              "Password = \n"
              "Group = Region\n"
              "UseSystemLogin = 0\n"
              "Serial = Six default-serial\n"
              "IsOutbound = false\n"
              "\n"
              "[Main/nvr.acme.zantor.test\\:5000]\n"
              "Name = Named\n"
              "Username = DOM\\\\user\n"
              "Password = pa\\\\ss\n"
              "Group = Group\n"
              "UseSystemLogin = 0\n"
              "Serial = Named-serial\n"
              "IsOutbound = false\n"
              "\n"
              "[Main/10.9.9.9]\n"
              "Name = Rooted\n"
              "Username = \n"
              "Password = \n"
              "Group = \n"
              "UseSystemLogin = 0\n"
              "Serial = Rooted-serial\n"
              "IsOutbound = false\n"
              "\n");
    (void)rooted;
}

// With the third argument true, the password is dropped as soon as the credentials are built, the
// user name is kept, and UseSystemLogin becomes 1.
TEST_P(ServerListFileTest, DirectoryUserWritesNoPasswordAndNoRowsNoText) {
    EXPECT_EQ(generate_server_qlf_for_group(all_servers(), visible_groups()), "");
    auto s = recorder("Lone", "10.0.0.1", 22609, other.id);
    // A line break inside a value would end the item, so the writer continues the value on the
    // next line after a tab.
    s.name = "two\nlines";
    s.save();
    QlfUserAuthInfo domain("DOM\\user", "secret", true, std::set<std::int64_t>{s.id});
    EXPECT_EQ(domain.password, "");
    const std::string text = generate_server_qlf_for_group(all_servers(), visible_groups(), domain);
    EXPECT_THAT(text, ::testing::HasSubstr("Name = two\n\tlines\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("Username = DOM\\\\user\nPassword = \n"));
    EXPECT_THAT(text, ::testing::HasSubstr("UseSystemLogin = 1\n"));
    // Without credentials: nothing but the layout.
    EXPECT_THAT(generate_server_qlf_for_group(all_servers(), visible_groups()),
                ::testing::HasSubstr("Username = \nPassword = \nGroup = Group\n"));
}

// Sends the writer's text through the cipher and the reader. Address, port and credentials come
// back, but not everything does: the name becomes the address, and the group is the one passed to
// the reader, not the file's Group.
TEST_P(ServerListFileTest, ReaderTakesTheWritersFileBack) {
    auto a = recorder("A", "10.1.2.3", 22609, east.id);
    auto b = recorder("B", "host.example", 5000, region.id, 2);
    auto c = recorder("C", "fd00::7", 5000, other.id);
    auto d = recorder("D", "fd00::8", 22609, other.id);
    QlfUserAuthInfo auth("DOM\\user", "pa\\ss", false,
                         std::set<std::int64_t>{a.id, b.id, c.id, d.id});
    // The login reply puts client settings lines in front of the list.
    std::string text = "KTRUpdaterPath = \nKTRSync = 1\nKTRForcedUpdates = 1\n" +
                       generate_server_qlf_for_group(all_servers(), visible_groups(), auth);
    std::istringstream file(utils::compress_encrypt(text, key()));
    auto rows = parse_ini_stream(file, east.id);
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        std::string address;
        int port;
    };
    // The third address loses the brackets it had in the heading, and the first and last get port
    // 22609 although their headings name none.
    const std::vector<Want> want = {
        {"10.1.2.3", 22609}, {"host.example", 5000}, {"fd00::7", 5000}, {"fd00::8", 22609}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].address);
        EXPECT_EQ(rows[i].address, want[i].address);
        EXPECT_EQ(rows[i].name, want[i].address);
        EXPECT_EQ(rows[i].port, want[i].port);
        EXPECT_EQ(rows[i].username.value_or(""), "DOM\\user");
        EXPECT_EQ(rows[i].clearpassword(), "pa\\ss");
        EXPECT_EQ(rows[i].group_id, east.id);
        EXPECT_EQ(rows[i].serverStatus_id, 1);
        EXPECT_EQ(rows[i].id, 0) << "rows are not saved";
        EXPECT_FALSE(rows[i].removalDate);
    }
    // Still the four recorders created above: reading only builds rows in memory and stores none.
    EXPECT_EQ(fdb::QuerySet<Server>().count(), 4);
}

TEST_P(ServerListFileTest, ReaderReadsClientFilesAndRefusesBadOnes) {
    auto read = [](const std::string& text, std::int64_t group = organization::ROOT_GROUP_ID) {
        std::istringstream file(utils::compress_encrypt(text, key()));
        return parse_ini_stream(file, group);
    };
    // A client's own file: keys in any case, no credentials, other sections ignored.
    auto rows = read(
        "[Settings]\nLanguage = en\n\n"
        "[Main/host\\:5000]\nUserName = admin\n\n"
        "[Main/fd00::9]\nname = x\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].address, "host");
    EXPECT_EQ(rows[0].port, 5000);
    EXPECT_EQ(rows[0].username.value_or("-"), "admin");
    EXPECT_EQ(rows[0].clearpassword(), "");
    EXPECT_EQ(rows[1].address, "fd00::9");
    EXPECT_EQ(rows[1].port, 22609);
    EXPECT_EQ(rows[1].group_id, organization::ROOT_GROUP_ID);
    // An empty list is a valid file and yields no rows, not an error.
    EXPECT_TRUE(read("").empty());

    // Each text deciphers correctly and fails in parsing. "50a0" must not be cut to 50, 70000
    // exceeds the highest port number 65535, and a repeated heading is refused, whereas the writer
    // merges recorders that share an address and port.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"port not a number", "[Main/host\\:50a0]\n"},
        {"no port after the backslash", "[Main/host\\x]\n"},
        {"port out of range", "[Main/host\\:70000]\n"},
        {"not INI", "[Main/a]\nthis is no item\n"},
        {"a section twice", "[Main/a]\n[Main/a]\n"},
    };
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        EXPECT_THROW(read(text), ServerListFileError);
    }
    // Input that was never enciphered must end in the same error type as a malformed list, so a
    // caller has one exception to handle.
    std::istringstream garbage(std::string(64, 'x'));
    EXPECT_THROW(parse_ini_stream(garbage), ServerListFileError);
    std::istringstream wrong_key(utils::compress_encrypt("[Main/a]\n", "0123456789abcdef"));
    // The text is properly enciphered under another key. The check is left out if the configured
    // key happens to be that very one, as the file would then be valid.
    if (key() != "0123456789abcdef") {
        EXPECT_THROW(parse_ini_stream(wrong_key), ServerListFileError);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerListFileTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
