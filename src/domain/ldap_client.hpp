// Our thin layer over OpenLDAP's libldap: one connection with its options and time-outs,
// TLS that always verifies the server certificate and host name, simple binds, searches
// (plain and RFC 2696 paged), modifications, and RFC 4515 filter escaping.
//
// A LdapConnection is used by one thread at a time; connections are independent. Every failure
// is an LdapError carrying the client's description map.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The client library's answer message (LDAPMessage).
struct ldapmsg;

namespace kestrane::domain::ldap {

// LDAP result codes the program tells apart.
inline constexpr int INVALID_DN_SYNTAX = 0x22;
inline constexpr int INSUFFICIENT_ACCESS = 0x32;
inline constexpr int INVALID_CREDENTIALS = 0x31;
inline constexpr int NO_SUCH_OBJECT = 0x20;

// An LDAP failure. details() is the description map: "desc" (the client's text for the
// result code), "result" (the code) and, when the server sent them, "info" and "matched".
class LdapError : public std::runtime_error {
  public:
    LdapError(int code, nlohmann::json details);
    int code() const { return code_; }
    const nlohmann::json& details() const { return details_; }

  private:
    int code_;
    nlohmann::json details_;
};

// Attribute name -> values (bytes), as the server sent them.
using Attributes = std::map<std::string, std::vector<std::string>>;

// One search result: an entry with its DN, or a referral (no DN) with its URIs.
struct Entry {
    std::optional<std::string> dn;
    Attributes attributes;
    std::vector<std::string> referrals;
    // The values of an attribute, matched ignoring the case of its name; empty when absent.
    const std::vector<std::string>& values(std::string_view name) const;
};
using SearchResult = std::vector<Entry>;

enum class Scope { Base, OneLevel, Subtree };

struct ConnectionOptions {
    bool referrals = true;  // chase referrals (the client's default)
    double timeout = -1;    // operation and network time-out in seconds; <= 0: none
    // Certificate authorities trusted for TLS; empty: the process default (set_tls_ca_file),
    // else the system's.
    std::string ca_file;
};

// The certificate authority file that connections trust when their options name none; empty
// means the system's trusted authorities. Set at start-up.
void set_default_tls_ca_file(std::string path);
std::string default_tls_ca_file();

// Escapes a value for use inside a search filter (RFC 4515): "*", "(", ")", "\" and NUL become
// "\2a", "\28", "\29", "\5c" and "\00".
std::string escape_filter_chars(std::string_view value);

class LdapConnection {
  public:
    // Prepares a connection to the URI (nothing is sent yet). TLS on the ldaps scheme and with
    // start_tls() demands a certificate that chains to a trusted authority and names the host.
    LdapConnection(const std::string& uri, const ConnectionOptions& options);
    ~LdapConnection();
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;

    const std::string& uri() const { return uri_; }
    void start_tls();
    // Simple bind; an empty DN with an empty password binds anonymously.
    void simple_bind(const std::string& dn, const std::string& password);
    // All results of one search (no paging control).
    SearchResult search(const std::string& base, Scope scope, const std::string& filter,
                        const std::vector<std::string>& attributes = {});

    struct Page {
        SearchResult entries;
        std::optional<std::string> cookie;  // the next page's cookie; nothing after the last
    };
    // One page of a paged search: the simple paged results control, marked critical.
    Page paged_search(const std::string& base, Scope scope, const std::string& filter,
                      const std::vector<std::string>& attributes, const std::string& cookie,
                      int page_size);
    // Replaces the attribute's values with exactly these (none removes the attribute).
    void replace_values(const std::string& dn, const std::string& attribute,
                        const std::vector<std::string>& values);

  private:
    // Waits for the answer to `msgid` within the time-out (LdapError LDAP_TIMEOUT after it, the
    // operation abandoned); the answer goes to `result` for the caller to free.
    void await(int msgid, const char* what, ::ldapmsg** result) const;
    void check(int rc, const char* what) const;
    std::string uri_;
    struct Handle;
    std::unique_ptr<Handle> h_;
};

}  // namespace kestrane::domain::ldap
