// The directory the LDAP tests share: bind accounts, users, groups of every membership schema
// (nested ones two levels deep), and a subtree of one page and one entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/models.hpp"
#include "domain/services.hpp"
#include "test_directory.hpp"

namespace kestrane::domain::testing {

// kPeople and kGroups are built from this value during static initialisation, so it has to stay
// above them.
inline const std::string kBase = "dc=example,dc=test";
inline const std::string kPeople = "ou=people," + kBase;
inline const std::string kGroups = "ou=groups," + kBase;
// Shared by the bind accounts svc, kalt, noperm and twoupn. The ticket tests also derive their
// service key from it, so a change here reaches both sides at once.
inline const std::string kBindPassword = "Bind-Pass-1";
inline const std::string kAlicePassword = "Alice-Pass-1";
// Raw bytes with an explicit length of 16. They are not printable text, so alice's entry writes
// them in base64 after a double colon, as LDIF requires for such values.
inline const std::string kAliceGuid =
    std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe", 16);

// Joins the parts without escaping, so cn must not hold characters that are special in a DN, such
// as a comma.
inline std::string dn_of(const std::string& cn, const std::string& ou = kPeople) {
    return "cn=" + cn + "," + ou;
}

// `host_spns` are this host's service principal names (KTR, KALT, HOST forms).
inline std::string directory_ldif(const std::vector<std::string>& host_spns) {
    std::string l;
    // Each text already ends in a newline; the one added here makes the blank line that separates
    // LDIF records.
    auto entry = [&](const std::string& text) { l += text + "\n"; };
    // The three organizational units come first because an entry can be added only below a parent
    // that exists.
    entry("dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n");
    entry("dn: " + kGroups + "\nobjectClass: organizationalUnit\nou: groups\n");
    entry("dn: ou=bulk," + kBase + "\nobjectClass: organizationalUnit\nou: bulk\n");
    // extra has to consist of whole lines, each with its newline, or the record would run into the
    // next one.
    auto user = [&](const std::string& cn, const std::string& extra) {
        entry("dn: " + dn_of(cn) + "\nobjectClass: user\ncn: " + cn + "\nsn: " + cn +
              "\nobjectCategory: person\nsAMAccountName: " + cn + "\n" + extra);
    };
    user("svc", "userPrincipalName: svc@example.test\nuserPassword: " + kBindPassword + "\n");
    // at(1) throws if the host has fewer than two names. The account gets that name and one for a
    // foreign host, so a reader of the attribute has to cope with several values.
    user("kalt", "userPrincipalName: kalt@example.test\nuserPassword: " + kBindPassword +
                     "\nservicePrincipalName: " + host_spns.at(1) +
                     "\nservicePrincipalName: HOST/elsewhere.example.test\n");
    user("noperm", "userPrincipalName: noperm@example.test\nuserPassword: " + kBindPassword + "\n");
    user("twoupn",
         "userPrincipalName: a@example.test\nuserPrincipalName: b@example.test\n"
         "userPassword: " +
             kBindPassword + "\n");
    // Written out instead of using user(), which would set sn to "alice" and knows no posixAccount
    // class. The uid and gidNumber 5000 are what the posix groups below match.
    entry("dn: " + dn_of("alice") +
          "\nobjectClass: user\nobjectClass: posixAccount\ncn: alice\nsn: Liddell\n"
          "givenName: Alice\nmail: alice@example.test\nobjectCategory: person\n"
          "sAMAccountName: alice\nuserPrincipalName: alice@example.test\nuid: alice\n"
          "uidNumber: 1001\ngidNumber: 5000\nhomeDirectory: /home/alice\nuserPassword: " +
          kAlicePassword + "\nobjectGUID:: " + ldif_base64(kAliceGuid) + "\n");
    user("bob", "userPrincipalName: bob@example.test\nuserPassword: Bob-Dir-Pass-1\n");
    user("kerb", "userPrincipalName: kerb@KESTRANE.TEST\nuserPassword: Kerb-Dir-Pass-1\n");
    // Writes one attribute line per member; attr changes with the class, since each group class
    // names its members differently.
    auto group = [&](const std::string& cn, const std::string& cls, const std::string& attr,
                     const std::vector<std::string>& members) {
        std::string t =
            "dn: " + dn_of(cn, kGroups) + "\nobjectClass: " + cls + "\ncn: " + cn + "\n";
        for (auto& m : members) t += attr + ": " + m + "\n";
        entry(t);
    };
    const std::string alice = dn_of("alice"), bob = dn_of("bob"), kerb = dn_of("kerb");
    // The start of the nested chain: staff lists alice, all-staff lists staff, everyone lists
    // all-staff. Alice appears in the first alone, so the other two can be found only by following
    // groups.
    group("staff", "group", "member", {alice, kerb});
    group("all-staff", "group", "member", {dn_of("staff", kGroups)});
    group("everyone", "group", "member", {dn_of("all-staff", kGroups)});
    group("others", "group", "member", {bob});
    group("gon-direct", "groupOfNames", "member", {alice});
    group("gon-parent", "groupOfNames", "member", {dn_of("gon-direct", kGroups)});
    group("gon-other", "groupOfNames", "member", {bob});
    group("gun-direct", "groupOfUniqueNames", "uniqueMember", {alice});
    group("gun-parent", "groupOfUniqueNames", "uniqueMember", {dn_of("gun-direct", kGroups)});
    group("role-direct", "organizationalRole", "roleOccupant", {alice});
    group("role-parent", "organizationalRole", "roleOccupant", {dn_of("role-direct", kGroups)});
    // Has no memberUid, so alice matches through her primary gidNumber 5000 alone; posix-member is
    // the reverse, with gidNumber 5001 and her uid listed.
    entry("dn: " + dn_of("posix-primary", kGroups) +
          "\nobjectClass: posixGroup\ncn: posix-primary\ngidNumber: 5000\n");
    entry("dn: " + dn_of("posix-member", kGroups) +
          "\nobjectClass: posixGroup\ncn: posix-member\ngidNumber: 5001\nmemberUid: alice\n");
    entry("dn: " + dn_of("posix-other", kGroups) +
          "\nobjectClass: posixGroup\ncn: posix-other\ngidNumber: 5002\nmemberUid: bob\n");
    // Creates item0 to item1000. With pages of 1000 entries, a search that stops after the first
    // page misses exactly one.
    for (int i = 0; i < 1001; ++i)
        entry("dn: cn=item" + std::to_string(i) + ",ou=bulk," + kBase +
              "\nobjectClass: device\ncn: item" + std::to_string(i) + "\n");
    return l;
}

// One directory per test program, started on first use.
inline TestDirectory& shared_directory() {
    // A function-local static is built once, on the first call, and lives until the program ends.
    // Tests therefore share its entries, and a change made by one is seen by those that follow.
    static std::unique_ptr<TestDirectory> d =
        std::make_unique<TestDirectory>(directory_ldif(host_service_principal_names()));
    return *d;
}

// A directory record for the shared directory (not saved).
inline Domain directory_record(const std::string& bind_cn = "svc", int security = SECURITY::None,
                               const std::string& host = "127.0.0.1") {
    Domain d;
    d.hostname = host;
    auto& dir = shared_directory();
    // SSL alone uses the separate LDAPS port; other security values connect to the plain port.
    d.port = security == SECURITY::SSL ? dir.ldaps_port() : dir.ldap_port();
    d.security = security;
    // The bind name is a full DN and the password is fixed, so bind_cn has to be one of the
    // accounts created with kBindPassword; alice or bob would fail to bind.
    d.username = dn_of(bind_cn);
    d.set_clearpassword(kBindPassword);
    d.userSearchBase = kPeople;
    d.groupSearchBase = kGroups;
    d.schema = "ActiveDirectoryGroupType";
    return d;
}

}  // namespace kestrane::domain::testing
