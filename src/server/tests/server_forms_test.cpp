// The recorder add and edit forms and their web-service choice, on every engine.
#include <gmock/gmock.h>

#include <cstdlib>

#include "fleethost/names.hpp"
#include "messaging/ipc_listener.hpp"
#include "server/bulk_edit.hpp"
#include "server/ddns_hooks.hpp"
#include "server/passwords.hpp"
#include "server/serializers.hpp"
#include "server/server_forms.hpp"
#include "server/services.hpp"
#include "server_fixture.hpp"

namespace kestrane::server::testing {
namespace {

using json = nlohmann::json;
namespace forms = framework::forms;
using webservice::Webservice;

// Fixture for the form and bulk edit tests. It adds the two password keys, the web-service seed
// rows, a discovery channel the test controls and a superuser to the database of ServerDbTest. Its
// helpers post data as a page would and read rows back, so a test checks what was stored and not
// the object still in memory.
class ServerFormsTest : public ServerDbTest {
  protected:
    // The base SetUp makes the test database the default one, so the seeding and the saves here
    // must come after it. The keys are set again for every test, which undoes a test that unset
    // one.
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "fedcba987654321", 1);
        ServerDbTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone. Without this check the
        // lines below would go on to seed and save with no test database.
        if (IsSkipped()) return;
        // The base's build_schema() does not seed the web-service rows, so they are added here in
        // each test, after the schema was built or copied. That is why schema_key() needs no
        // change for them.
        webservice::run_initial_data(nullptr);
        // Nothing listens here but what a test starts: the discovery listener of `listener_`.
        set_importer_channel(
            {.address_of = [this](const std::string& site) -> std::optional<std::string> {
                 // The lambda reads `listener_` at the time of the call, so a test may start or
                 // stop its listener long after SetUp. Any other site name, or no listener, gives
                 // no address.
                 if (site == fleethost::DISCOVERY_SITE_NAME && listener_)
                     return listener_->address();
                 return std::nullopt;
             },
             .secret = [] { return std::string("secret"); }});
        // The user() helper saves the row before the superuser flag is set, so a second save is
        // needed to store the flag.
        admin_ = user("admin");
        admin_.is_superuser = true;
        fdb::save(admin_);
    }
    // This also runs after a skipped SetUp, when `listener_` is still null. The channel's lambda
    // holds `this`, so the channel is replaced before the fixture goes away. The base comes last
    // because it drops the test database.
    void TearDown() override {
        if (listener_) listener_->stop();
        listener_.reset();
        set_importer_channel({});
        ServerDbTest::TearDown();
    }

    // A discovery service that answers every request with `items`.
    void discovery_answers(json items) {
        // The handler holds its own copy of `items`, so it may answer after this call has
        // returned. A second call replaces the earlier listener.
        listener_ = std::make_unique<messaging::IPCMessagingListener>(
            "secret", [items](const json& request) {
                // The items go out when "data" is present and null. A missing key falls back to
                // the number 1, which is not null, so it gets an empty object, as does any other
                // value.
                return request.value("data", json(1)).is_null() ? items : json::object();
            });
        listener_->serve();
    }

    static void post(forms::Form& form, forms::Data data) { form.bind(std::move(data)); }
    // A complete, valid post of the add page, changed by `extra`. A pair named like a default
    // replaces its value and the others are appended, so {"username", ""} posts one empty user
    // name and not two user names.
    static forms::Data add_data(forms::Data extra) {
        forms::Data d = {{"username", "admin"},
                         {"password", "pw"},
                         {"connectionHeartbeat", "30"},
                         {"group", std::to_string(organization::ROOT_GROUP_ID)},
                         {"webservice_selection", "none"}};
        for (auto& [k, v] : extra) {
            // The search covers pairs appended earlier in this loop too, so of two extras with the
            // same name the last one wins.
            auto it = std::find_if(d.begin(), d.end(), [&](const auto& p) { return p.first == k; });
            if (it != d.end())
                it->second = v;
            else
                d.emplace_back(k, v);
        }
        return d;
    }
    // The form's errors as field -> texts.
    static std::map<std::string, std::vector<std::string>> errors(forms::Form& form) {
        // Returned by value, so a test may index the result with [] without adding an entry to the
        // form's own errors.
        return form.errors();
    }
    // The field must exist and have choices, since both are dereferenced. The labels keep the
    // form's order, so comparing them checks the sorting as well.
    static std::vector<std::string> labels(forms::Form& form, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& c : *form.field(name)->choices()) out.push_back(c.label);
        return out;
    }
    // Goes through the whole add form, with its checks and its side effects on gateways and
    // memberships. The empty array is the list of discovered services, so no discovery runs.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
    // failed check save() still runs.
    Server add(forms::Data extra) {
        ServerCreateForm form(admin_, false, json::array());
        post(form, add_data(std::move(extra)));
        EXPECT_TRUE(form.is_valid()) << json(form.errors()).dump();
        return form.save();
    }
    // Saves the row directly, past the forms and get_or_create_webservice(). It starts out
    // healthy, so a later change to Locating shows that the code under test touched it. No
    // password is set.
    Webservice gateway(const std::string& address, const std::string& username) {
        Webservice w;
        w.address = address;
        w.username = username;
        w.webserviceStatus_id = webservice::HEALTHY_WEBSERVICE_STATUS;
        w.slug = fdb::generate_slug();
        fdb::save(w);
        return w;
    }
    // Reads the row afresh. There is no live() filter, so removed rows are found too, which the
    // tests on removalDate rely on. The row must exist, since the result is dereferenced.
    static Server stored(std::int64_t id) {
        return *fdb::objects<Server>().filter("id", fdb::Value(id)).first();
    }
    static Webservice stored_gateway(std::int64_t id) {
        return *fdb::objects<Webservice>().filter("id", fdb::Value(id)).first();
    }

    // The user in whose name the forms and bulk edits of these tests run; being a superuser keeps
    // group permissions out of most cases.
    organization::EnterpriseUser admin_;
    // Null until discovery_answers() is called; while it is null the channel reports no discovery
    // service.
    std::unique_ptr<messaging::IPCMessagingListener> listener_;
};

TEST_P(ServerFormsTest, SelectionOffersWhatTheUserMayChooseSortedByLabel) {
    {
        ServerCreateForm form(admin_);  // no discovery service runs: nothing found
        EXPECT_EQ(labels(form, "webservice_selection"),
                  (std::vector<std::string>{"(No web service)", "Create new web service",
                                            "Discover web service (0)",
                                            "Use server address and credentials"}));
    }
    // A gateway a visible recorder uses may be chosen; one found by discovery that is stored
    // and live is not offered again, a removed one is.
    Webservice used = gateway("https://10.0.0.7", "gw");
    // The select choice is missing from the first form and appears in the second, because this
    // recorder now ties a gateway to something the user can see.
    Server s = server("rec");
    s.webservice_id = used.id;
    s.save();
    Webservice removed = gateway("https://10.0.0.8", "gw");
    // remove(false) keeps the row and sets its removalDate, while remove(true), used further down,
    // deletes it.
    fdb::objects<Webservice>().filter("id", fdb::Value(removed.id)).remove(false);
    discovery_answers(json::array({{{"address", "https://10.0.0.7"}, {"name", "live"}},
                                   {{"address", "https://10.0.0.8"}, {"name", "old"}}}));
    // Built without a list of its own, so the form asks the listener. It reports two services and
    // one of them is live in the database, which leaves the count of 1.
    ServerCreateForm form(admin_);
    EXPECT_EQ(labels(form, "webservice_selection"),
              (std::vector<std::string>{"(No web service)", "Create new web service",
                                        "Discover web service (1)", "Select existing web service",
                                        "Use server address and credentials"}));
    // The spaces at both ends and between the parts belong to the label and are compared exactly.
    EXPECT_EQ(labels(form, "discovery_webservice"),
              (std::vector<std::string>{" https://10.0.0.8   old "}));
    EXPECT_EQ(labels(form, "webservices"), (std::vector<std::string>{"https://10.0.0.7 | gw"}));

    // In bulk mode the passed list stands in for discovery: the listener still runs, yet the count
    // is 0. The choice to clear replaces the one for no web service, and an extra choice leaves
    // things as they are.
    ServerCreateForm bulk(admin_, true, json::array());
    EXPECT_EQ(labels(bulk, "webservice_selection"),
              (std::vector<std::string>{"Clear web service settings", "Create new web service",
                                        "Discover web service (0)", "Leave existing settings",
                                        "Select existing web service",
                                        "Use server address and credentials"}));
    // The preselected value changes nothing, so a bulk edit of some other field does not disturb
    // the gateways.
    EXPECT_EQ(bulk.field("webservice_selection")->initial, "nochange");
    EXPECT_EQ(labels(bulk, "dynamic_dns_selection"),
              (std::vector<std::string>{"Disable dynamic DNS", "Enable dynamic DNS",
                                        "Leave existing settings"}));
}

TEST_P(ServerFormsTest, DiscoveryKeepsOnlyUnknownRecorders) {
    server("known");  // address known.example
    discovery_answers(json::array({{{"address", "known.example"}, {"name", "a"}, {"mac", "1"}},
                                   {{"address", "new.example"}, {"name", "b"}, {"mac", "2"}}}));
    // run() returns what is not yet stored, while items() keeps all that was found: here one of
    // the two, since the other's address is already a recorder's.
    DiscoverService recorders(DISCOVERY_PROBE_RECORDERS);
    const json found = recorders.run();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["address"], "new.example");
    EXPECT_EQ(recorders.items().size(), 2u);
    // Another probe name finds nothing even though the listener is still running at this point.
    EXPECT_TRUE(DiscoverService("nvq:Other").run().empty());
    // With the listener gone the channel has no address to give, and the service must take that as
    // an empty result.
    listener_->stop();
    listener_.reset();
    EXPECT_TRUE(DiscoverService(DISCOVERY_PROBE_RECORDERS).run().empty())
        << "no listener: nothing found, no failure";
}

TEST_P(ServerFormsTest, GatewaysAreReusedByExactHostAndUserName) {
    // This address begins with the whole address of the removed gateway below, and the user names
    // are equal, so a lookup by prefix would pick this live row instead.
    Webservice near = gateway("https://10.0.0.15", "gw");
    Webservice removed = gateway("https://10.0.0.1", "gw");
    fdb::objects<Webservice>().filter("id", fdb::Value(removed.id)).remove(false);

    // 10.0.0.1 is not 10.0.0.15; the removed gateway at 10.0.0.1 comes back, as Locating.
    Webservice w = get_or_create_webservice("10.0.0.1", "gw", "p", false, "", "", true);
    // The same row comes back and no new one is made, so whatever refers to its id stays valid.
    EXPECT_EQ(w.id, removed.id);
    auto back = stored_gateway(removed.id);
    EXPECT_FALSE(back.removalDate);
    EXPECT_EQ(back.webserviceStatus_id, webservice::LOCATING_STATUS);
    EXPECT_EQ(back.clearpassword(), "p");
    // Still healthy, so the lookup for the shorter address did not touch this gateway.
    EXPECT_EQ(stored_gateway(near.id).webserviceStatus_id, webservice::HEALTHY_WEBSERVICE_STATUS);

    // Case does not matter; another user name is another gateway.
    EXPECT_EQ(get_or_create_webservice("https://10.0.0.15/", "gw", "p", false, "", "", true).id,
              near.id);
    // Stored in mixed case and looked up in lower case without a scheme. Scheme, letter case and a
    // trailing slash do not count in the match; the port does.
    Webservice named = gateway("https://Gw.Example:8443", "gw");
    EXPECT_EQ(get_or_create_webservice("gw.example:8443", "gw", "p", false, "", "", true).id,
              named.id);
    // This call passes false as its last argument, the others in this test pass true, and the
    // gateway it returns is not among the rows counted at the end.
    EXPECT_NE(get_or_create_webservice("gw.example", "gw", "p", false, "", "", false).id, named.id)
        << "another port is another gateway";
    Webservice other = get_or_create_webservice("10.0.0.15", "other", "p", false, "", "", true);
    EXPECT_NE(other.id, near.id);
    // An address given without a scheme is stored with https in front.
    EXPECT_EQ(other.address, "https://10.0.0.15");
    // The four rows are `near`, the restored `removed`, `named` and `other`. The count includes
    // removed rows, so a needless second copy would show up here.
    EXPECT_EQ(fdb::objects<Webservice>().count(), 4);
}

TEST_P(ServerFormsTest, AdministratorCredentialsAreClearedOrKept) {
    Webservice w = gateway("https://gw.example", "gw");
    w.adminUsername = "root";
    w.set_clearadminpassword("secret");
    fdb::save(w);
    // Ticked with a name and no password: the stored password stays.
    get_or_create_webservice("gw.example", "gw", "p", true, "root2", "", true);
    // The name changed and the password did not, so an empty password field means "keep" as long
    // as the administrator box is ticked.
    auto kept = stored_gateway(w.id);
    EXPECT_EQ(kept.adminUsername, "root2");
    EXPECT_EQ(kept.clearadminpassword(), "secret");
    // Not ticked: both cleared.
    get_or_create_webservice("gw.example", "gw", "p", false, "", "", true);
    auto cleared = stored_gateway(w.id);
    EXPECT_EQ(cleared.adminUsername, "");
    // A null column and an empty string both count as cleared.
    EXPECT_EQ(cleared.adminPassword.value_or(""), "");
}

TEST_P(ServerFormsTest, AddChoosesConnectionTypeStatusAndPort) {
    struct Case {
        forms::Data given;
        std::int64_t type, status;
        std::string address;
        std::int32_t port;
    };
    // A blank port and a port that is not posted both give the default. The second case posts an
    // address and a serial together: the address wins, and the connection type stays 1.
    const Case cases[] = {
        {{{"address", "10.0.0.5"}, {"port", ""}}, 1, 1, "10.0.0.5", DEFAULT_SERVER_PORT},
        {{{"address", "10.0.0.6"}, {"port", "4000"}, {"serial", "sn"}}, 1, 1, "10.0.0.6", 4000},
        // A serial alone: the recorder dials in, and is known by its serial.
        {{{"serial", "SN9"}, {"connection", "1"}}, 2, -1, "SN9", DEFAULT_SERVER_PORT},
    };
    for (const auto& c : cases) {
        // The row is read back, so the values compared are those the database holds.
        Server s = stored(add(c.given).id);
        EXPECT_EQ(s.connectionType_id, c.type) << c.address;
        EXPECT_EQ(s.serverStatus_id, c.status) << c.address;
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.port, c.port) << c.address;
        EXPECT_EQ(s.clearpassword(), "pw");
        // Adding a recorder also creates its metadata row, in each of the connection types.
        EXPECT_TRUE(s.metadata_id);
    }
}

TEST_P(ServerFormsTest, AddChecksAndTheirTexts) {
    // This row and the serial added below, both in the root group, are what the cases collide
    // with.
    add({{"address", "10.0.0.5"}});
    organization::EnterpriseGroup branch;
    branch.name = "branch";
    organization::insert_group(branch, organization::ROOT_GROUP_ID);
    add({{"serial", "ABC1"}});
    struct Case {
        const char* what;
        forms::Data given;
        std::map<std::string, std::vector<std::string>> expected;
    };
    const std::string branch_id = std::to_string(branch.id);
    // An address clashes across groups, a serial within its own group only: the same serial is
    // refused here in the root group and accepted in the branch further down.
    const Case cases[] = {
        {"an inbound duplicate in another group",
         {{"address", "10.0.0.5"}, {"group", branch_id}},
         {{"__all__", {DUPLICATE_ADDRESS_TEXT}}}},
        {"a serial differing in case only",
         {{"serial", "abc1"}},
         {{"__all__", {DUPLICATE_SERIAL_TEXT}}}},
        {"no user name or password",
         {{"address", "10.1.1.1"}, {"username", ""}, {"password", ""}},
         {{"username", {REQUIRED_UNLESS_OAUTH_TEXT}}, {"password", {REQUIRED_UNLESS_OAUTH_TEXT}}}},
        {"a heartbeat below the range",
         {{"address", "10.1.1.2"}, {"connectionHeartbeat", "4"}},
         {{"connectionHeartbeat",
           {"ensure connection heartbeat value is greater than 5 and less than 86400"}}}},
        {"a heartbeat above the range",
         {{"address", "10.1.1.3"}, {"connectionHeartbeat", "86401"}},
         {{"connectionHeartbeat",
           {"ensure connection heartbeat value is greater than 5 and less than 86400"}}}},
        {"a group the user may not see", {{"address", "10.1.1.4"}, {"group", "999"}}, {}},
    };
    // The forms are checked and not saved, so no case can become a duplicate for a later one.
    for (const auto& c : cases) {
        ServerCreateForm form(admin_, false, json::array());
        post(form, add_data(c.given));
        EXPECT_FALSE(form.is_valid()) << c.what;
        // An empty map means that the form must fail but its texts are left open.
        if (!c.expected.empty()) {
            EXPECT_EQ(errors(form), c.expected) << c.what;
        }
    }
    // The serial of another group and the bounds themselves pass; OAuth needs no credentials.
    const forms::Data passing[] = {
        {{"serial", "abc1"}, {"group", branch_id}},
        {{"address", "10.2.2.2"}, {"connectionHeartbeat", "5"}},
        {{"address", "10.2.2.3"}, {"connectionHeartbeat", "86400"}},
        {{"address", "10.2.2.4"}, {"username", ""}, {"password", ""}, {"use_oauth", "on"}},
    };
    // Taken with the failing cases this fixes the heartbeat range at both ends: 4 and 86401 fail,
    // 5 and 86400 pass.
    for (const auto& given : passing) {
        ServerCreateForm form(admin_, false, json::array());
        post(form, add_data(given));
        EXPECT_TRUE(form.is_valid()) << json(form.errors()).dump();
    }
}

TEST_P(ServerFormsTest, AddingARemovedRecorderRevivesItsRow) {
    Server first = add({{"address", "10.0.0.5"}, {"port", "4000"}});
    // Read back so that the comparisons below use the stored timestamp and metadata id and not
    // what the form left in memory.
    first = stored(first.id);
    fdb::objects<Server>().filter("id", fdb::Value(first.id)).remove(false);
    // Another port is another recorder: no revival.
    Server other = add({{"address", "10.0.0.5"}, {"port", "4001"}});
    EXPECT_NE(other.id, first.id);
    // Deleted outright, so that the final count speaks of the revived row alone.
    fdb::objects<Server>().filter("id", fdb::Value(other.id)).remove(true);

    Server again = add({{"address", "10.0.0.5"}, {"port", "4000"}, {"password", "new"}});
    EXPECT_EQ(again.id, first.id);
    Server s = stored(first.id);
    EXPECT_FALSE(s.removalDate);
    // Revival updates the old row: its last status time and metadata stay, while the password is
    // the newly posted one.
    EXPECT_EQ(s.lastStatusUpdate, first.lastStatusUpdate);
    EXPECT_EQ(s.metadata_id, first.metadata_id);
    EXPECT_EQ(s.clearpassword(), "new");
    // Removed rows are counted too, so 1 shows that no second row was added beside the revived
    // one.
    EXPECT_EQ(fdb::objects<Server>().count(), 1);
}

TEST_P(ServerFormsTest, WebServiceChoicesOnAdd) {
    // "new" on the address of a removed gateway of that user name restores it.
    Webservice removed = gateway("https://gw.example", "gw");
    fdb::objects<Webservice>().filter("id", fdb::Value(removed.id)).remove(false);
    Server s = add({{"address", "10.0.0.5"},
                    {"webservice_selection", "new"},
                    {"webservice_address", "gw.example"},
                    {"webservice_username", "gw"},
                    {"webservice_password", "gwpw"}});
    // The posted address had no scheme, yet it matched the stored one that has https in front.
    EXPECT_EQ(stored(s.id).webservice_id, removed.id);
    EXPECT_FALSE(stored_gateway(removed.id).removalDate);

    // "server": the recorder's own address and credentials.
    Server own = add({{"address", "10.0.0.9"}, {"webservice_selection", "server"}});
    auto w = stored_gateway(*stored(own.id).webservice_id);
    EXPECT_EQ(w.address, "https://10.0.0.9");
    EXPECT_EQ(w.username, "admin");
    EXPECT_EQ(w.clearpassword(), "pw");

    // Administrator credentials ticked and given are stored on the gateway.
    Server with_admin = add({{"address", "10.0.0.10"},
                             {"webservice_selection", "server"},
                             {"checkAdministration", "on"},
                             {"webservice_adminUsername", "root"},
                             {"webservice_adminPassword", "rootpw"}});
    auto wa = stored_gateway(*stored(with_admin.id).webservice_id);
    EXPECT_EQ(wa.adminUsername, "root");
    EXPECT_EQ(wa.clearadminpassword(), "rootpw");
}

TEST_P(ServerFormsTest, FailoverMembershipOnAddAndEdit) {
    failover::FailoverGroup a, b;
    a.name = "A";
    b.name = "B";
    fdb::save(a);
    fdb::save(b);
    organization::EnterpriseGroup branch;
    branch.name = "branch";
    organization::insert_group(branch, organization::ROOT_GROUP_ID);

    // A spare goes to the root group without a web service.
    Server spare = add({{"address", "10.0.0.5"},
                        {"group", std::to_string(branch.id)},
                        {"failover_group", std::to_string(a.id)},
                        {"is_spare", "Y"},
                        {"webservice_selection", "server"}});
    Server s = stored(spare.id);
    EXPECT_EQ(s.group_id, root_group_id());
    EXPECT_FALSE(s.webservice_id);
    ASSERT_TRUE(s.spare());
    EXPECT_EQ(s.spare()->failoverGroup_id, a.id);

    // Keeping the spare's group changes no membership; another group as protected server
    // replaces the spare membership.
    auto edit = [&](forms::Data data) {
        ServerUpdateForm form(admin_, stored(spare.id), json::array());
        data.emplace_back("webservice_selection", "none");
        data.emplace_back("connectionHeartbeat", "30");
        data.emplace_back("group", std::to_string(organization::ROOT_GROUP_ID));
        post(form, data);
        EXPECT_TRUE(form.is_valid()) << json(form.errors()).dump();
        return form.save();
    };
    edit({{"failover_group", std::to_string(a.id)}, {"is_spare", "Y"}});
    EXPECT_EQ(stored(spare.id).spare()->failoverGroup_id, a.id);
    edit({{"failover_group", std::to_string(b.id)}, {"is_spare", "N"}});
    EXPECT_FALSE(stored(spare.id).spare());
    ASSERT_TRUE(stored(spare.id).failoverServer());
    EXPECT_EQ(stored(spare.id).failoverServer()->failoverGroup_id, b.id);
    // One protected membership in all: the first edit added none and the second added exactly one.
    EXPECT_EQ(fdb::objects<failover::FailoverGroupServer>().count(), 1);
}

TEST_P(ServerFormsTest, EditKeepsStoredValuesLeftEmptyAndRemovesAnOrphanedGateway) {
    Server s = add({{"address", "10.0.0.5"},
                    {"webservice_selection", "new"},
                    {"webservice_address", "gw.example"},
                    {"webservice_username", "gw"},
                    {"webservice_password", "gwpw"}});
    s = stored(s.id);
    // Kept before the edit, since the recorder no longer points to this gateway afterwards.
    const auto old_gateway = *s.webservice_id;
    const std::string cipher = *s.password;
    ServerUpdateForm form(admin_, s, json::array());
    // The recorder has a gateway, so the form starts from the choice of an existing one; posting
    // "none" is therefore a real change.
    EXPECT_EQ(form.field("webservice_selection")->initial, "existing");
    // The edit form calls its password field new_password, the add form calls it password. Empty
    // here means "keep the stored value", whereas the add form refuses an empty user name or
    // password.
    post(form, {{"address", ""},
                {"username", ""},
                {"new_password", ""},
                {"group", std::to_string(organization::ROOT_GROUP_ID)},
                {"connectionHeartbeat", "60"},
                {"webservice_selection", "none"}});
    ASSERT_TRUE(form.is_valid()) << json(form.errors()).dump();
    form.save();
    Server e = stored(s.id);
    EXPECT_EQ(e.address, "10.0.0.5");
    EXPECT_EQ(e.username, "admin");
    // Comparing the stored cipher text shows that the password was left alone and not encrypted
    // anew.
    EXPECT_EQ(*e.password, cipher);
    EXPECT_EQ(e.connectionHeartbeat, 60);
    EXPECT_FALSE(e.webservice_id);
    EXPECT_TRUE(stored_gateway(old_gateway).removalDate) << "no live recorder uses it any more";
}

TEST_P(ServerFormsTest, EditFreesTheIdentityOfRemovedDuplicates) {
    Server removed = add({{"address", "10.0.0.5"}});
    fdb::objects<Server>().filter("id", fdb::Value(removed.id)).remove(false);
    Server live = add({{"address", "10.0.0.6"}});
    // The live recorder takes over the address and user name that the removed row still holds in
    // the same group.
    ServerUpdateForm form(admin_, stored(live.id), json::array());
    post(form, {{"address", "10.0.0.5"},
                {"username", "admin"},
                {"group", std::to_string(organization::ROOT_GROUP_ID)},
                {"connectionHeartbeat", "30"},
                {"webservice_selection", "none"}});
    ASSERT_TRUE(form.is_valid()) << json(form.errors()).dump();
    form.save();
    Server r = stored(removed.id);
    // The removed row stays, but its user name becomes its own slug, so it no longer matches the
    // live recorder's identity.
    EXPECT_EQ(r.username, r.slug);
    EXPECT_EQ(stored(live.id).address, "10.0.0.5");
}

// Without the server password key nothing can be stored: the page and the API both refuse
// with the key's text.
TEST_P(ServerFormsTest, WithoutThePasswordKeyAddsAreRefused) {
    ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
    // Makes sure the key is looked up when it is needed; a vault kept from SetUp would make the
    // rest of the test meaningless.
    ASSERT_FALSE(server_password_vault());
    ServerCreateForm form(admin_, false, json::array());
    post(form, add_data({{"address", "10.0.0.5"}}));
    EXPECT_FALSE(form.is_valid());
    EXPECT_EQ(errors(form)["password"], (std::vector<std::string>{NO_SERVER_PASSWORD_KEY_TEXT}));

    framework::rest::SerializerContext ctx;
    try {
        // The refusal must be an ApiError. Returning normally reaches the ADD_FAILURE below, and
        // an exception of another type escapes and fails the test.
        create_server({{"address", "10.0.0.5"}, {"username", "a"}, {"password", "b"}}, ctx);
        ADD_FAILURE() << "added without the key";
    } catch (const framework::rest::ApiError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.body(), (json{{"password", {NO_SERVER_PASSWORD_KEY_TEXT}}}));
    }
    EXPECT_EQ(fdb::objects<Server>().count(), 0);
    // The metadata row belongs to an add as well, so a refused one must leave neither row behind.
    EXPECT_EQ(fdb::objects<options::Metadata>().count(), 0);
}

// ---- the bulk edit ----

class BulkEditTest : public ServerFormsTest {
  protected:
    // Fills the three choice fields with "nochange" so that just the posted fields take effect.
    // Tests of those choices call bulk_edit_servers() directly, as this would append a second
    // value for the same field.
    json edit(fdb::QueryCore rows, forms::Data post) {
        post.emplace_back("webservice_selection", "nochange");
        post.emplace_back("dynamic_dns_selection", "nochange");
        post.emplace_back("live_streaming_selection", "nochange");
        return bulk_edit_servers(admin_, rows, post);
    }
    static fdb::QueryCore all_live() { return fdb::objects<Server>().live().core(); }
    // Saves directly, past the duplicate checks of the add form, so a test can set up recorders
    // that would clash once moved. The port stays at its default and no gateway is set.
    Server inbound(const std::string& address, std::int64_t group,
                   const std::string& username = "admin") {
        Server s;
        s.address = address;
        s.username = username;
        s.group_id = group;
        s.serverStatus_id = 1;
        s.save();
        return s;
    }
    std::int64_t branch(const std::string& name) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, organization::ROOT_GROUP_ID);
        // insert_group() fills in the id, so it can be used right away.
        return g.id;
    }
};

TEST_P(BulkEditTest, APasswordAloneChecksNoIdentity) {
    Server a = inbound("10.0.0.1", organization::ROOT_GROUP_ID);
    Server b = inbound("10.0.0.1", branch("b"));  // the same identity but for the group
    // Status 1 is plain success. The tests below also meet -1, for an edit that was done but has
    // something to tell, and 0, for one whose gateways could not be set.
    EXPECT_EQ(edit(all_live(), {{"password", "new"}}),
              (json{{"status", 1}, {"message", BULK_EDIT_DONE_TEXT}}));
    EXPECT_EQ(stored(a.id).clearpassword(), "new");
    EXPECT_EQ(stored(b.id).clearpassword(), "new");
}

TEST_P(BulkEditTest, MovingIntoOneGroupUpdatesTheFirstAndReportsTheRest) {
    const auto target = branch("target");
    Server a = inbound("10.0.0.1", branch("x"));
    Server b = inbound("10.0.0.1", branch("y"));
    const json answer = edit(all_live(), {{"group", std::to_string(target)}});
    EXPECT_EQ(answer["status"], -1);
    // The runs of 25 and 22 spaces are part of the answer and are compared exactly.
    EXPECT_EQ(answer["message"],
              BULK_EDIT_DONE_TEXT + ", except for 10.0.0.1.\n" + std::string(25, ' ') +
                  "These modifications would result to conflicts with servers already in the "
                  "group\n" +
                  std::string(22, ' '));
    // Once `a` is in the target group, `b` would repeat its identity there, so `b` stays where it
    // was.
    EXPECT_EQ(stored(a.id).group_id, target);
    EXPECT_NE(stored(b.id).group_id, target);
}

TEST_P(BulkEditTest, ARemovedRowsIdentityIsFreed) {
    const auto target = branch("target");
    Server gone = inbound("10.0.0.1", target);
    fdb::objects<Server>().filter("id", fdb::Value(gone.id)).remove(false);
    Server live = inbound("10.0.0.1", organization::ROOT_GROUP_ID);
    // The removed row is outside all_live() and still sits in the target group under the same
    // identity. Status 1 shows that it does not count as a conflict.
    EXPECT_EQ(edit(all_live(), {{"group", std::to_string(target)}})["status"], 1);
    EXPECT_EQ(stored(live.id).group_id, target);
    EXPECT_EQ(stored(gone.id).username, stored(gone.id).slug);
}

TEST_P(BulkEditTest, ASpareKeepsItsGroup) {
    const auto target = branch("target");
    failover::FailoverGroup g;
    g.name = "pair";
    fdb::save(g);
    Server spare = inbound("10.0.0.9", organization::ROOT_GROUP_ID);
    failover::FailoverGroupSpare member{.server_id = spare.id, .failoverGroup_id = g.id};
    fdb::save(member, {.force_insert = true});
    // An ordinary recorder in the same edit, to show that leaving out the spare does not hold back
    // the others.
    Server other = inbound("10.0.0.8", organization::ROOT_GROUP_ID);
    const json answer = edit(all_live(), {{"group", std::to_string(target)}});
    EXPECT_EQ(answer["status"], -1);
    EXPECT_THAT(answer["message"].get<std::string>(), ::testing::HasSubstr("except for 10.0.0.9"));
    EXPECT_EQ(stored(spare.id).group_id, organization::ROOT_GROUP_ID);
    EXPECT_EQ(stored(other.id).group_id, target);
}

TEST_P(BulkEditTest, ConflictsAreNamedUpToThreeElseCounted) {
    // Three is the last number whose addresses are listed, four the first that is given as a
    // count.
    for (int n : {3, 4}) {
        const auto target = branch("target" + std::to_string(n));
        for (int i = 0; i < n; ++i) {
            const std::string address = "10." + std::to_string(n) + ".0." + std::to_string(i);
            inbound(address, target);                       // already in the group
            inbound(address, organization::ROOT_GROUP_ID);  // would repeat it
        }
        // This one has no twin in the target group, so it can move. It must not be counted: with n
        // = 4 five recorders are edited and the answer says 4.
        inbound("10." + std::to_string(n) + ".9.9", organization::ROOT_GROUP_ID);
        fdb::QueryCore rows = all_live();
        rows.add(fdb::Q("group", fdb::Value(organization::ROOT_GROUP_ID)));
        // The recorders refused in the round for 3 are still in the root group; the prefix keeps
        // them out of the round for 4.
        rows.add(fdb::Q("address__startswith", fdb::Value("10." + std::to_string(n) + ".")));
        const std::string message =
            edit(rows, {{"group", std::to_string(target)}})["message"].get<std::string>();
        // The full stop after the third address is part of the match, so a longer list would fail.
        if (n == 3)
            EXPECT_THAT(message, ::testing::HasSubstr("except for 10.3.0.0, 10.3.0.1, 10.3.0.2."));
        else
            EXPECT_THAT(message, ::testing::HasSubstr("except for 4."));
    }
}

TEST_P(BulkEditTest, EnablingDynamicDnsSendsOneListOfTheRecordersNames) {
    json sent = json::array();
    int lists = 0;
    DdnsHooks hooks;
    // Captures the local variables by reference, so the hooks must be reset before the test ends.
    // Counting the calls shows whether the whole edit goes out as one list.
    hooks.send_to_worker = [&](const json& requests, fdb::Database&) {
        sent = requests;
        ++lists;
    };
    hooks.zone = [] { return std::string("zone.example"); };
    set_ddns_hooks(hooks);
    Server a = inbound("10.0.0.1", organization::ROOT_GROUP_ID);
    a.mac = "00-11-22-33-44-AA";
    a.save();
    Server no_mac = inbound("10.0.0.2", organization::ROOT_GROUP_ID);
    fdb::QueryCore rows = all_live();
    // Posted without the edit() helper, which would add "nochange" for the same field.
    forms::Data post = {{"dynamic_dns_selection", "enable"},
                        {"webservice_selection", "nochange"},
                        {"live_streaming_selection", "nochange"}};
    const json answer = bulk_edit_servers(admin_, rows, post);
    set_ddns_hooks({});
    EXPECT_EQ(lists, 1);
    ASSERT_EQ(sent.size(), 1u);
    // The name is an "e" followed by the recorder's MAC with the hyphens dropped and the letters
    // in lower case: the ending 44-AA becomes 44aa.
    EXPECT_EQ(sent[0]["customDomainName"], "e0011223344aa");
    // Not a failure: the changes were made, and the message adds the remark on how long they take
    // to spread.
    EXPECT_EQ(answer["status"], -1);
    EXPECT_EQ(answer["message"], " " + BULK_EDIT_DONE_TEXT +
                                     ". Dynamic DNS changes may take up to 24 hours to fully "
                                     "propagate.");
    // The status changes just for the recorder whose request was sent; the one without a MAC keeps
    // 1.
    EXPECT_EQ(stored(a.id).ddnsStatus_id, 3);
    EXPECT_EQ(stored(no_mac.id).ddnsStatus_id, 1) << "no request went for it";
}

TEST_P(BulkEditTest, ServerChoiceBindsOneGatewayPerAddressAndUserName) {
    Server a = inbound("10.0.0.1", organization::ROOT_GROUP_ID);
    Server b = inbound("10.0.0.1", branch("b"));  // the same recorder seen from another group
    Server c = inbound("10.0.0.2", organization::ROOT_GROUP_ID);
    Server other_user = inbound("10.0.0.2", branch("c"), "operator");
    forms::Data post = {
        {"webservice_selection", "server"},       {"dynamic_dns_selection", "nochange"},
        {"live_streaming_selection", "nochange"}, {"checkAdministration", "on"},
        {"webservice_adminUsername", "boss"},     {"webservice_adminPassword", "secret"}};
    EXPECT_EQ(bulk_edit_servers(admin_, all_live(), post)["status"], 1);
    // Four recorders give three gateways: `a` and `b` share address and user name, `c` has another
    // address, and `other_user` has the address of `c` with another user name.
    EXPECT_EQ(fdb::objects<webservice::Webservice>().count(), 3);
    ASSERT_TRUE(stored(a.id).webservice_id);
    EXPECT_EQ(stored(a.id).webservice_id, stored(b.id).webservice_id);
    EXPECT_NE(stored(a.id).webservice_id, stored(c.id).webservice_id);
    EXPECT_NE(stored(c.id).webservice_id, stored(other_user.id).webservice_id);
    auto gateway = fdb::objects<webservice::Webservice>()
                       .filter("id", fdb::Value(*stored(c.id).webservice_id))
                       .first();
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->address, "https://10.0.0.2");
    EXPECT_EQ(gateway->username, "admin");
    EXPECT_EQ(gateway->adminUsername, "boss");

    // A second run reuses them.
    EXPECT_EQ(bulk_edit_servers(admin_, all_live(), post)["status"], 1);
    EXPECT_EQ(fdb::objects<webservice::Webservice>().count(), 3);

    // The binding costs the same statements for a few recorders as for many.
    auto statements = [&](int recorders, const std::string& prefix) {
        // Each batch gets its own group, and every recorder in it an address of its own, so a
        // batch of n needs n new gateways.
        const auto group = branch(prefix);
        for (int i = 0; i < recorders; ++i) inbound(prefix + std::to_string(i), group);
        fdb::QueryCore rows = all_live();
        rows.add(fdb::Q("group", fdb::Value(group)));
        // Created after the recorders are saved, so it counts the statements of the bulk edit
        // alone.
        fdb::StatementCounter counter;
        EXPECT_EQ(bulk_edit_servers(admin_, rows, post)["status"], 1);
        return counter.count();
    };
    const auto few = statements(2, "10.1.0.");
    const auto many = statements(40, "10.2.0.");
    // Equal counts for 2 and 40 recorders mean that no statement is issued per recorder; a query
    // inside a loop over them would break this.
    EXPECT_EQ(few, many);
    EXPECT_EQ(fdb::objects<webservice::Webservice>().count(), 3 + 2 + 40);

    // Incomplete administrator credentials: the other changes stay, no gateway is bound.
    forms::Data half = {
        {"webservice_selection", "server"},       {"dynamic_dns_selection", "nochange"},
        {"live_streaming_selection", "nochange"}, {"checkAdministration", "on"},
        {"webservice_adminUsername", "boss"},     {"port", "4000"}};
    // The administrator box is ticked with a name but no password. The gateway step is refused
    // with status 0, while the new port is stored all the same.
    EXPECT_EQ(bulk_edit_servers(admin_, all_live(), half)["status"], 0);
    EXPECT_EQ(stored(a.id).port, 4000);
}

// A new web-service choice removes the gateways the edited recorders used and no recorder row
// refers to any more; one an unedited recorder still uses, or one no edited recorder used, stays.
// When the gateways cannot be set (incomplete administrator credentials, or a failure), the
// answer says what was stored already.
TEST_P(BulkEditTest, CleanUpTakesOnlyTheGatewaysTheEditedRecordersUsedAndFailuresSayWhatWasStored) {
    // Three gateways for three outcomes: `used` serves one edited recorder, `shared` an edited and
    // an unedited one, and `idle` none at all.
    const Webservice used = gateway("https://10.0.0.1", "admin");
    const Webservice shared = gateway("https://10.0.0.2", "admin");
    const Webservice idle = gateway("https://10.0.0.3", "admin");
    const auto edited = branch("edited");
    Server a = inbound("10.0.0.1", edited);
    a.webservice_id = used.id;
    a.save();
    Server b = inbound("10.0.0.2", edited);
    b.webservice_id = shared.id;
    b.save();
    Server kept = inbound("10.0.0.2", organization::ROOT_GROUP_ID);
    kept.webservice_id = shared.id;
    kept.save();
    fdb::QueryCore rows = all_live();
    // Limits the edit to `a` and `b`; `kept` has the same address as `b` but stays outside.
    rows.add(fdb::Q("group", fdb::Value(edited)));
    const forms::Data none = {{"webservice_selection", "none"},
                              {"dynamic_dns_selection", "nochange"},
                              {"live_streaming_selection", "nochange"}};
    EXPECT_EQ(bulk_edit_servers(admin_, rows, none)["status"], 1);
    EXPECT_FALSE(stored(a.id).webservice_id);
    EXPECT_FALSE(stored(b.id).webservice_id);
    EXPECT_EQ(stored(kept.id).webservice_id, shared.id);
    EXPECT_TRUE(stored_gateway(used.id).removalDate) << "only the edited recorders used it";
    EXPECT_FALSE(stored_gateway(shared.id).removalDate) << "an unedited recorder uses it";
    EXPECT_FALSE(stored_gateway(idle.id).removalDate) << "no edited recorder used it";

    const forms::Data half = {
        {"webservice_selection", "server"},       {"dynamic_dns_selection", "nochange"},
        {"live_streaming_selection", "nochange"}, {"checkAdministration", "on"},
        {"webservice_adminUsername", "boss"},     {"port", "4000"}};
    // The 2 servers are `a` and `b`. The answer has to name them because status 0 alone would
    // suggest that nothing was stored.
    EXPECT_EQ(bulk_edit_servers(admin_, rows, half),
              (json{{"status", 0},
                    {"message",
                     BULK_EDIT_ADMIN_TEXT + " The other changes were stored for 2 servers."}}));
    EXPECT_EQ(stored(a.id).port, 4000);
    EXPECT_EQ(stored(b.id).port, 4000);
    // The recorder outside the selection keeps its port.
    EXPECT_EQ(stored(kept.id).port, DEFAULT_SERVER_PORT);
    EXPECT_FALSE(stored(a.id).webservice_id) << "no gateway is bound";

    // The gateways fail after the recorders were updated (no key for administrator passwords):
    // the answer says the recorders' changes were stored.
    ::unsetenv("_KN_SECRET_ADMIN_PASSWORD_KEY");
    // Complete credentials this time, so the form accepts them and the failure comes later, at the
    // gateways. Port 4001 differs from the 4000 stored before, which tells this edit's write from
    // the last one.
    const forms::Data failing = {{"webservice_selection", "server"},
                                 {"dynamic_dns_selection", "nochange"},
                                 {"live_streaming_selection", "nochange"},
                                 {"checkAdministration", "on"},
                                 {"webservice_adminUsername", "boss"},
                                 {"webservice_adminPassword", "secret"},
                                 {"port", "4001"}};
    const json failed = bulk_edit_servers(admin_, rows, failing);
    ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "fedcba987654321", 1);
    // The text differs from the one for incomplete credentials, so the two ways to end with status
    // 0 can be told apart.
    EXPECT_EQ(failed, (json{{"status", 0},
                            {"message", BULK_EDIT_WEBSERVICE_FAILED_TEXT +
                                            ": the server changes were stored for 2 servers."}}));
    // The recorders' update outlives the failure of the gateway step.
    EXPECT_EQ(stored(a.id).port, 4001);
}

// Runs each test of the class once per engine, with the engine in the test's name. Tests of a base
// fixture are not inherited, so each class needs its own instantiation; GoogleTest reports a
// parameterized suite that has none as a failure.
INSTANTIATE_TEST_SUITE_P(Engines, BulkEditTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

INSTANTIATE_TEST_SUITE_P(Engines, ServerFormsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
