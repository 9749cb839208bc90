// Recorder host names: the label rule, the customer id taken from this system's own address,
// the name builders, the host-name rows a server links to, and this system's own address
// recorded only from requests whose Host the web application accepts.
#include <gtest/gtest.h>

#include "ddns_fixture.hpp"
#include "framework/http/application.hpp"
#include "framework/templates/engine.hpp"

namespace kestrane::server::dynamicdns::testing {
namespace {

namespace http = kestrane::framework::http;

// The two answers are independent: "10.1.2" is neither an address nor a label, since it has too
// few parts for the one and a dot that rules out the other.
TEST(DdnsNames, IpAddressesAndLabels) {
    struct Case {
        std::string text;
        bool ip, label;
    };
    // The rows of 63 and 64 characters pin the length limit from both sides, and the hyphen rows
    // show that a hyphen may stand inside a label but at neither end.
    const std::vector<Case> cases = {
        {"10.1.2.3", true, false},
        {"255.255.255.255", true, false},
        {"fd00::1", true, false},
        {"fe80::1%eth0", true, false},
        {"::ffff:10.0.0.1", true, false},
        {"10.1.2", false, false},  // not a dotted quad
        {"10.1.2.256", false, false},
        {" 10.1.2.3", false, false},  // blank
        {"fe80::1%", false, false},   // empty zone
        {"store7", false, true},
        {"STORE-7", false, true},
        {"e001a2b3c4d5e", false, true},
        {std::string(63, 'a'), false, true},
        {std::string(64, 'a'), false, false},
        {"-cam", false, false},
        {"cam-", false, false},
        {"cam.one", false, false},
        {"cam_one", false, false},
        {"caf\xc3\xa9", false, false},  // letters outside ASCII
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_ip_address(c.text), c.ip) << c.text;
        EXPECT_EQ(is_domain_name_system_compliant(c.text), c.label) << c.text;
    }
    // Separators are dropped and letters lowered. The same twelve digits return after an "e" in
    // names built from a MAC, and as the name column of host-name rows.
    EXPECT_EQ(mac_digits("00-1A-2B-3C-4D-5E"), "001a2b3c4d5e");
}

TEST(DdnsNames, CustomerIdFromTheSystemAddress) {
    const std::string label_error =
        "can only be letters, digits and hyphen. It can not start with a hyphen, and must be "
        "between 1 and 63 characters long.";
    struct Case {
        std::string url, customer, error;  // error: a part of the error text, "" for none
    };
    // Id and error do not exclude each other. An empty address gives neither, so the absence of an
    // error does not prove that there is an id, and "-acme" comes back together with its error. A
    // caller has to look at both.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"https://acme.kestrane.example:8443", "acme", ""},
        {"https://Acme.Kestrane.Example", "acme", ""},
        {"acme.kestrane.example", "acme", ""},  // read as if "http://" stood in front
        {"https://10.1.2.3:8443", "", "Enable Dynamic DNS is not available."},
        {"https://[fd00::1]:8443", "", "Enable Dynamic DNS is not available."},
        {"http://www.kestrane.example", "", "www.kestrane.example"},
        {"https://-acme.kestrane.example", "-acme", "Customer ID (-acme) " + label_error},
    };
    for (const auto& c : cases) {
        auto [customer, error] = get_ktr_customer_id(c.url);
        EXPECT_EQ(customer, c.customer) << c.url;
        if (c.error.empty()) {
            EXPECT_FALSE(error) << c.url << ": " << error.value_or("");
        } else {
            ASSERT_TRUE(error) << c.url;
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
    auto [customer, error] = get_ktr_customer_id("http://www.kestrane.example");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("www"), std::string::npos) << *error;
}

TEST_P(DdnsDbTest, ServerNamesInTheZone) {
    const std::string suffix = ".acme." + std::string(kZone);
    const std::string label_rule =
        ") can only be letters, digits and hyphen. It can not start with a hyphen, and must be "
        "between 1 and 63 characters long.";
    // In each row exactly one of hostname and error is set; the other must come back as an empty
    // optional, not as an empty string.
    struct Case {
        std::optional<std::string> custom, mac;
        std::optional<std::string> hostname, error;
    };
    // A custom label wins over the MAC, an empty one counts as none given, and the MAC name is "e"
    // plus the digits. "www" passes as a recorder's label, though as the first label of the system
    // address it yields no customer id.
    const std::vector<Case> cases = {
        {"store7", std::nullopt, "store7" + suffix, std::nullopt},
        {std::nullopt, "00-1A-2B-3C-4D-5E", "e001a2b3c4d5e" + suffix, std::nullopt},
        {"", "00-1A-2B-3C-4D-5E", "e001a2b3c4d5e" + suffix, std::nullopt},
        {"store7", "00-1A-2B-3C-4D-5E", "store7" + suffix, std::nullopt},
        // Already qualified in this system's zone: as it is, its first label checked.
        {"store7" + suffix, std::nullopt, "store7" + suffix, std::nullopt},
        {"-store7" + suffix, std::nullopt, std::nullopt, "Hostname (-store7" + suffix + label_rule},
        // Qualified under another customer: a dotted label like any other.
        {"store7.other." + std::string(kZone), std::nullopt, std::nullopt,
         "Hostname (store7.other." + std::string(kZone) + label_rule},
        {"www", std::nullopt, "www" + suffix, std::nullopt},
        {"10.1.2.3", std::nullopt, std::nullopt, "Hostname (10.1.2.3" + label_rule},
        {std::string(63, 'a'), std::nullopt, std::string(63, 'a') + suffix, std::nullopt},
        {std::string(64, 'a'), std::nullopt, std::nullopt,
         "Hostname (" + std::string(64, 'a') + label_rule},
        {"-cam", std::nullopt, std::nullopt, "Hostname (-cam" + label_rule},
        {"cam.one", std::nullopt, std::nullopt, "Hostname (cam.one" + label_rule},
        {std::nullopt, std::nullopt, std::nullopt,
         "A hostname string or mac address must be provided"},
    };
    for (const auto& c : cases) {
        auto [hostname, error] = generate_server_hostname(c.custom, c.mac);
        const std::string what = c.custom.value_or("-") + " / " + c.mac.value_or("-");
        EXPECT_EQ(hostname, c.hostname) << what;
        EXPECT_EQ(error, c.error) << what;
    }
}

// A name needs both a recorder's label and a customer id. The labels tried here are valid, so a
// refusal can come only from the stored address.
TEST_P(DdnsDbTest, NoNameWithoutAUsableCustomerId) {
    struct Case {
        std::string system_url, error;
    };
    const std::vector<Case> cases = {
        {"https://10.1.2.3:8443",
         "Enable Dynamic DNS is not available. Unable to retrieve CUSTOMER ID."},
        {"https://www.kestrane.example", "www.kestrane.example"},
    };
    for (const auto& c : cases) {
        set_system_url(c.system_url);
        for (const char* label : {"store7", "e001a2b3c4d5e"}) {
            auto [hostname, error] = generate_server_hostname(std::string(label), std::nullopt);
            EXPECT_FALSE(hostname) << c.system_url << " " << label;
            ASSERT_TRUE(error) << c.system_url;
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
        nlohmann::json context = {{"form", "kept"}};
        update_ddns_context(context);
        EXPECT_EQ(context["form"], "kept");
        // After a failure the name is an empty string and the error a list of messages; after a
        // success, tested below, the error is null rather than an empty list.
        EXPECT_EQ(context["ktrhostname"], "");
        ASSERT_TRUE(context["ktrhostname_error"].is_array());
        EXPECT_NE(context["ktrhostname_error"][0].get<std::string>().find(c.error),
                  std::string::npos);
    }
    set_system_url(kSystemUrl);
    nlohmann::json context = nlohmann::json::object();
    update_ddns_context(context);
    EXPECT_EQ(context, (nlohmann::json{{"ktrhostname", "acme"}, {"ktrhostname_error", nullptr}}));
}

TEST_P(DdnsDbTest, FullNameLongerThanItsRowCanHoldIsRefused) {
    // 63 + ".acme." + a zone of 31 characters = 100, what the host-name row holds on every
    // engine; one more is refused rather than failing when the row is written.
    const std::string zone = std::string(15, 'z') + "." + std::string(15, 'y');
    // The setting is not part of the fixture object. TearDown clears it, which keeps this long
    // zone out of later tests.
    set_ddns_service_settings(zone, std::nullopt);
    auto [fits, no_error] = generate_server_hostname(std::string(63, 'a'), std::nullopt);
    ASSERT_TRUE(fits) << no_error.value_or("");
    EXPECT_EQ(fits->size(), 100u);
    Site row = get_or_create_server_hostname(*fits, "001a2b3c4d5e", direct_runner());
    // Reads the row back by its id, so the check is on what the engine stored and not on the
    // object the call returned: a column that cut the text would show here.
    EXPECT_EQ(fdb::QuerySet<Site>().filter("id", fdb::Value(row.id)).first()->domain, *fits);

    // One more character in the zone makes 63 + 6 + 32 = 101. The label is still within its own
    // limit, so only the total length can cause the refusal.
    set_ddns_service_settings(zone + "w", std::nullopt);
    auto [none, error] = generate_server_hostname(std::string(63, 'a'), std::nullopt);
    EXPECT_FALSE(none);
    // The message quotes the label as the caller gave it, not the full name of 101 characters.
    EXPECT_EQ(error, "Hostname (" + std::string(63, 'a') +
                         ") is more than the required (100) number of characters.");
}

// A given name is linked whatever the connection type. Without one, only an inbound recorder (type
// 1) gets a row, made from its address, and only when that address is a DNS name.
TEST_P(DdnsDbTest, ServerHostnameRows) {
    struct Case {
        std::string what;
        std::int64_t connection_type;
        std::optional<std::string> hostname, address;
        std::optional<std::string> linked;  // the domain of the linked row, if any
    };
    const std::vector<Case> cases = {
        {"inbound, DNS address", 1, "", "nvr7.site.example", "nvr7.site.example"},
        {"inbound, no host name at all", 1, std::nullopt, "nvr8.site.example", "nvr8.site.example"},
        {"inbound, IPv4 address", 1, "", "10.0.0.7", std::nullopt},
        {"inbound, IPv6 address", 1, "", "fd00::7", std::nullopt},
        {"outbound, DNS address", 2, "", "nvr9.site.example", std::nullopt},
        {"outbound, given name", 2, "store9.acme.zantor.test", "nvr9.site.example",
         "store9.acme.zantor.test"},
        {"inbound, given name wins", 1, "store1.acme.zantor.test", "nvr1.site.example",
         "store1.acme.zantor.test"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        Server s = server("nvr" + std::to_string(n), c.connection_type,
                          "00-1A-2B-3C-4D-0" + std::to_string(n));
        // Fills hostname_id on the object in memory; a caller that wants to keep the link must
        // save the recorder itself.
        set_server_hostname(s, c.hostname, c.address, true);
        if (!c.linked) {
            EXPECT_FALSE(s.hostname_id) << c.what;
            continue;
        }
        ASSERT_TRUE(s.hostname_id) << c.what;
        auto row = fdb::QuerySet<Site>().filter("id", fdb::Value(*s.hostname_id)).first();
        ASSERT_TRUE(row) << c.what;
        EXPECT_EQ(row->domain, *c.linked) << c.what;
        // The row's name holds the recorder's MAC digits, which for the first case is
        // "001a2b3c4d01".
        EXPECT_EQ(row->name, "001a2b3c4d0" + std::to_string(n)) << c.what;
        // Not saved: the stored row still has no host name.
        EXPECT_FALSE(fdb::QuerySet<Server>().filter("id", fdb::Value(s.id)).first()->hostname_id)
            << c.what;
    }
}

TEST_P(DdnsDbTest, HostnameRowIsReusedAndRenamed) {
    Server a = server("a", 1, "00-1A-2B-3C-4D-01");
    set_server_hostname(a, std::string("shared.acme.zantor.test"), std::nullopt, true);
    ASSERT_TRUE(a.hostname_id);
    EXPECT_FALSE(changing_server_domain_name(a, "shared.acme.zantor.test"));
    EXPECT_TRUE(changing_server_domain_name(a, "other.acme.zantor.test"));
    // The comparison is with the domain of the linked row. A recorder that has none counts as
    // changing, even to a name that already has a row.
    EXPECT_TRUE(changing_server_domain_name(server("b"), "shared.acme.zantor.test"));

    Server c = server("c", 1, "00-1A-2B-3C-4D-0C");
    // Asking for a domain that already has a row links that row instead of inserting a second, so
    // two recorders can share one. The row's name follows the latest caller: it was "001a2b3c4d01"
    // and becomes "001a2b3c4d0c".
    set_server_hostname(c, std::string("shared.acme.zantor.test"), std::nullopt, true);
    EXPECT_EQ(c.hostname_id, a.hostname_id);
    EXPECT_EQ(fdb::QuerySet<Site>().filter("domain", "shared.acme.zantor.test").count(), 1);
    EXPECT_EQ(fdb::QuerySet<Site>().filter("id", fdb::Value(*a.hostname_id)).first()->name,
              "001a2b3c4d0c");
}

// Deleting a host-name row through the model layer unlinks the recorders that use it, live and
// removed alike, and leaves every other column of theirs as it was.
TEST_P(DdnsDbTest, DeletingAHostnameRowKeepsItsRecorders) {
    Server live = server("live", 1, "00-1A-2B-3C-4D-01");
    set_server_hostname(live, std::string("gone.acme.zantor.test"), std::nullopt, true);
    // Needed, because set_server_hostname leaves the link in memory only and the deletion below
    // works on stored rows.
    live.save();
    Server removed = server("removed", 1, "00-1A-2B-3C-4D-02");
    // Linked to the same row and saved before it is removed, so the removed recorder still refers
    // to the name when the row is deleted.
    removed.hostname_id = live.hostname_id;
    removed.save();
    fdb::remove(removed);
    Server other = server("other", 1, "00-1A-2B-3C-4D-03");
    set_server_hostname(other, std::string("kept.acme.zantor.test"), std::nullopt, true);
    other.save();
    ASSERT_TRUE(live.hostname_id && other.hostname_id);
    ASSERT_NE(*live.hostname_id, *other.hostname_id);

    // The count covers the host-name row alone; the two recorders it unlinks are not added.
    EXPECT_EQ(fdb::delete_records(Site::meta(), {*live.hostname_id}, fdb::Database::get()), 1);

    EXPECT_FALSE(fdb::QuerySet<Site>().filter("id", fdb::Value(*live.hostname_id)).first());
    // The objects in memory still carry the old id, so each recorder is read again. The plain
    // query set finds the removed one too.
    for (const Server* s : {&live, &removed}) {
        auto row = fdb::QuerySet<Server>().filter("id", fdb::Value(s->id)).first();
        ASSERT_TRUE(row) << s->name;
        EXPECT_FALSE(row->hostname_id) << s->name;
        EXPECT_EQ(row->name, s->name);
        EXPECT_EQ(row->mac, s->mac);
        EXPECT_EQ(row->address, s->address);
    }
    auto kept = fdb::QuerySet<Server>().filter("id", fdb::Value(other.id)).first();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->hostname_id, other.hostname_id);
}

// A view that records this system's address, as the server add and edit pages do.
class SystemUrlTest : public DdnsDbTest {
  protected:
    // GTEST_SKIP in the base SetUp leaves only that function, so the skip has to be asked for here
    // before any more set-up is done.
    void SetUp() override {
        DdnsDbTest::SetUp();
        if (IsSkipped()) return;
        http::AppOptions options;
        // Names without ports: a request for "kn.example.org:8443" is accepted below, so the port
        // does not take part in the match.
        options.allowed_hosts = {"kn.example.org", "localhost"};
        app_ = std::make_unique<http::Application>(
            options, spdlog::default_logger(), std::make_shared<framework::templates::Engine>());
        app_->router().add(
            "servers/add/",
            [](http::Request& r) {
                update_sites_table_ktr_hostname(r, "Kestrane");
                return http::Response::text("ok");
            },
            "server_add");
    }
    // Hands a raw request straight to the application's handler, without a socket. The secure flag
    // decides whether the recorded address starts with https or http.
    int get(const std::string& host, bool secure = true) {
        http::RawRequest raw;
        raw.method = "GET";
        raw.target = "/servers/add/";
        raw.headers = {{"Host", host}};
        raw.remote_addr = "127.0.0.1";
        return app_->handler_factory(secure).handle(raw).status;
    }
    std::unique_ptr<http::Application> app_;
};

TEST_P(SystemUrlTest, OnlyAnAllowedHostIsRecorded) {
    set_system_url("https://kn.example.org");
    // The third text begins with an allowed name and the last two carry a user part or a path, so
    // neither a prefix match nor a loose parse of the Host would pass this loop.
    for (const char* forged : {"evil.example", "evil.example:443", "kn.example.org.evil.example",
                               "user@evil.example", "kn.example.org/x"}) {
        EXPECT_EQ(get(forged), 400) << forged;
        EXPECT_EQ(system_url(), "https://kn.example.org") << forged;
    }
    EXPECT_EQ(get("kn.example.org:8443"), 200);
    EXPECT_EQ(system_url(), "https://kn.example.org:8443");
    EXPECT_EQ(get("localhost:8000", false), 200);
    EXPECT_EQ(system_url(), "http://localhost:8000");

    // A request that the application did not check is never taken, whatever its Host.
    http::Request unchecked;
    // Filled in by hand, so it never went through the handler that checks the Host.
    unchecked.host = "evil.example";
    unchecked.secure = true;
    EXPECT_FALSE(update_sites_table_ktr_hostname(unchecked, "Kestrane"));
    // Knowing the application is not enough either; the request must have passed its check.
    unchecked.app = app_.get();
    EXPECT_FALSE(update_sites_table_ktr_hostname(unchecked, "Kestrane"));
    EXPECT_EQ(system_url(), "http://localhost:8000");
}

INSTANTIATE_TEST_SUITE_P(Engines, DdnsDbTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
// A derived suite does not inherit its base's instantiation; without this line its tests would not
// run.
INSTANTIATE_TEST_SUITE_P(Engines, SystemUrlTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::server::dynamicdns::testing
