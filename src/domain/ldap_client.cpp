/*
 * Turns libldap's C calls into exceptions, owned strings and bounded waits. The constructor
 * prepares a handle with its time-outs and TLS rules; start_tls, when wanted, comes next and
 * simple_bind after it, so that the password travels encrypted. Binds and modifications are sent,
 * awaited and parsed as separate steps, while both searches use libldap's one-call search with a
 * time limit and share read_results to copy the entries out. Errors are raised by check, which
 * adds the handle's diagnostic text. The one state connections share is the default CA path, kept
 * under a mutex.
 */
#include "domain/ldap_client.hpp"

#include <ldap.h>
#include <strings.h>

#include <cmath>
#include <mutex>

namespace kestrane::domain::ldap {

namespace {
std::mutex ca_mutex;
std::string ca_default;

// `ld` may be null, as when no handle could be created; the map then holds just the code and its
// text. libldap hands out its own copy of the diagnostic text, so it is freed here.
nlohmann::json describe(int code, LDAP* ld) {
    nlohmann::json d = {{"desc", ldap_err2string(code)}, {"result", code}};
    if (ld) {
        char* msg = nullptr;
        if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg) {
            if (*msg) d["info"] = msg;
            ldap_memfree(msg);
        }
    }
    return d;
}

// Views of the caller's strings as the null-terminated array libldap wants: nothing is copied, so
// the strings must outlive it. The pointers are taken once `vals` is full, since growth would move
// its elements.
struct BerValues {
    std::vector<berval> vals;
    std::vector<berval*> ptrs;
    explicit BerValues(const std::vector<std::string>& values) {
        vals.reserve(values.size());
        for (auto& v : values)
            vals.push_back({static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
        for (auto& v : vals) ptrs.push_back(&v);
        ptrs.push_back(nullptr);
    }
};

struct CharList {
    std::vector<char*> p;
    explicit CharList(const std::vector<std::string>& v) {
        for (auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
        p.push_back(nullptr);
    }
    // With no names the list holds just the terminator and null is passed instead, which asks the
    // server for all user attributes.
    char** get() { return p.size() > 1 ? p.data() : nullptr; }
};

int to_scope(Scope s) {
    switch (s) {
        case Scope::Base:
            return LDAP_SCOPE_BASE;
        case Scope::OneLevel:
            return LDAP_SCOPE_ONELEVEL;
        default:
            return LDAP_SCOPE_SUBTREE;
    }
}
}  // namespace

// The base class is built first, so dump() reads `details` before it is moved from; what() is
// therefore the map as JSON text.
LdapError::LdapError(int code, nlohmann::json details)
    : std::runtime_error(details.dump()), code_(code), details_(std::move(details)) {}

// The map is keyed by the exact spelling the server sent, so a find() for "samaccountname" would
// miss "sAMAccountName"; hence the scan. The reference belongs to this entry, or to a static empty
// list when nothing matches.
const std::vector<std::string>& Entry::values(std::string_view name) const {
    static const std::vector<std::string> none;
    for (auto& [k, v] : attributes)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return none;
}

void set_default_tls_ca_file(std::string path) {
    std::lock_guard lk(ca_mutex);
    ca_default = std::move(path);
}
// Returns a copy, so a caller holds no reference into the string once the lock is gone.
// Connections read it while being constructed; a later change does not touch existing ones.
std::string default_tls_ca_file() {
    std::lock_guard lk(ca_mutex);
    return ca_default;
}

// One pass over the input, so the backslashes it adds are not escaped again: "a*(b)" becomes
// "a\2a\28b\29". Other bytes, UTF-8 included, pass unchanged. This is filter escaping and does not
// fit DNs, which have other rules.
std::string escape_filter_chars(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '*':
                out += "\\2a";
                break;
            case '(':
                out += "\\28";
                break;
            case ')':
                out += "\\29";
                break;
            case '\\':
                out += "\\5c";
                break;
            case '\0':
                out += "\\00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

struct LdapConnection::Handle {
    LDAP* ld = nullptr;
    double timeout = -1;  // seconds for each operation; <= 0: none
    // Unbinding also frees the handle, so it is needed even when no bind took place.
    ~Handle() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    // The operation's time-out as the client takes it (null: none).
    timeval* limit(timeval& tv) const {
        // The result points into the caller's `tv`, which must live through the call. 2.5 seconds
        // gives tv_sec 2 and tv_usec 500000.
        if (timeout <= 0) return nullptr;
        tv.tv_sec = static_cast<time_t>(timeout);
        tv.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
        return &tv;
    }
};

// Returns on success and throws otherwise. Call it straight after the failing call: the diagnostic
// text is the handle's latest and another operation may replace it.
void LdapConnection::check(int rc, const char* what) const {
    if (rc == LDAP_SUCCESS) return;
    auto d = describe(rc, h_ ? h_->ld : nullptr);
    d["operation"] = what;
    throw LdapError(rc, std::move(d));
}

LdapConnection::LdapConnection(const std::string& uri, const ConnectionOptions& options)
    : uri_(uri), h_(std::make_unique<Handle>()) {
    int rc = ldap_initialize(&h_->ld, uri.c_str());
    if (rc != LDAP_SUCCESS) {
        // Keeps describe and the Handle destructor from touching a handle that was not created.
        h_->ld = nullptr;
        check(rc, "initialize");
    }
    int version = LDAP_VERSION3;
    ldap_set_option(h_->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(h_->ld, LDAP_OPT_REFERRALS, options.referrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
    h_->timeout = options.timeout;
    if (options.timeout > 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(options.timeout);
        tv.tv_usec =
            static_cast<suseconds_t>((options.timeout - std::floor(options.timeout)) * 1e6);
        // The first option bounds libldap's synchronous calls, the second the connecting. With a
        // time-out of 0 or less neither is set and the library's defaults stay.
        ldap_set_option(h_->ld, LDAP_OPT_TIMEOUT, &tv);
        ldap_set_option(h_->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    // Never talk TLS to a server whose certificate is unverified or names another host.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    check(ldap_set_option(h_->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand), "tls options");
    std::string ca = options.ca_file.empty() ? default_tls_ca_file() : options.ca_file;
    if (!ca.empty())
        check(ldap_set_option(h_->ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()), "tls ca");
    int is_server = 0;
    // Must stay after the other TLS options: it builds this handle's own client context from them,
    // and options set later would not reach it.
    check(ldap_set_option(h_->ld, LDAP_OPT_X_TLS_NEWCTX, &is_server), "tls context");
}

LdapConnection::~LdapConnection() = default;

// The client's synchronous calls wait for the answer without an end (a server that accepted
// the connection and never answers holds them for good): every operation is sent on its own and
// its answer awaited for the connection's time-out at most, then abandoned.
void LdapConnection::await(int msgid, const char* what, LDAPMessage** result) const {
    timeval tv{};
    int rc = ldap_result(h_->ld, msgid, LDAP_MSG_ALL, h_->limit(tv), result);
    if (rc == 0) {
        // Tells the library to drop a late answer to this message; the check below then always
        // throws.
        ldap_abandon_ext(h_->ld, msgid, nullptr, nullptr);
        check(LDAP_TIMEOUT, what);
    }
    if (rc < 0 || !*result) {
        int err = LDAP_OTHER;
        ldap_get_option(h_->ld, LDAP_OPT_RESULT_CODE, &err);
        // The handle may still report success here; LDAP_OTHER replaces it so that check throws
        // and no caller goes on to parse a null message.
        check(err == LDAP_SUCCESS ? LDAP_OTHER : err, what);
    }
}

// Has to run before simple_bind for the password to be encrypted. The handshake in
// ldap_install_tls starts only after the server has accepted the request.
void LdapConnection::start_tls() {
    int msgid = 0;
    check(ldap_start_tls(h_->ld, nullptr, nullptr, &msgid), "start_tls");
    LDAPMessage* res = nullptr;
    await(msgid, "start_tls", &res);
    int err = LDAP_SUCCESS;
    // Two checks: the first for the parsing itself, the second for the server's verdict in `err`.
    // The final 1 makes the parse free `res`.
    check(ldap_parse_result(h_->ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1), "start_tls");
    check(err, "start_tls");
    check(ldap_install_tls(h_->ld), "start_tls");
}

// An empty password is sent as it is. A server may answer a DN without a password with success (an
// unauthenticated bind), so a caller that proves a login must refuse it beforehand.
void LdapConnection::simple_bind(const std::string& dn, const std::string& password) {
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int msgid = 0;
    check(ldap_sasl_bind(h_->ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid),
          "bind");
    LDAPMessage* res = nullptr;
    await(msgid, "bind", &res);
    int err = LDAP_SUCCESS;
    check(ldap_parse_result(h_->ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1), "bind");
    check(err, "bind");
}

namespace {
// Copies everything out of the message chain, which stays the caller's to free. Entries and
// referrals keep the order they arrived in; the closing result message is skipped.
SearchResult read_results(LDAP* ld, LDAPMessage* res) {
    SearchResult out;
    for (LDAPMessage* m = ldap_first_message(ld, res); m; m = ldap_next_message(ld, m)) {
        int type = ldap_msgtype(m);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            Entry e;
            if (char* dn = ldap_get_dn(ld, m)) {
                e.dn = dn;
                ldap_memfree(dn);
            }
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(ld, m, &ber); a;
                 a = ldap_next_attribute(ld, m, ber)) {
                auto& vals = e.attributes[a];
                if (berval** bv = ldap_get_values_len(ld, m, a)) {
                    // Built from pointer and length, as values may be binary and contain NUL
                    // bytes.
                    for (int i = 0; bv[i]; ++i) vals.emplace_back(bv[i]->bv_val, bv[i]->bv_len);
                    ldap_value_free_len(bv);
                }
                ldap_memfree(a);
            }
            // The 0 keeps the buffer, which belongs to the message, and frees just the cursor.
            if (ber) ber_free(ber, 0);
            out.push_back(std::move(e));
        } else if (type == LDAP_RES_SEARCH_REFERENCE) {
            Entry e;
            char** refs = nullptr;
            if (ldap_parse_reference(ld, m, &refs, nullptr, 0) == LDAP_SUCCESS && refs) {
                for (int i = 0; refs[i]; ++i) e.referrals.emplace_back(refs[i]);
                ber_memvfree(reinterpret_cast<void**>(refs));
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

// Frees the search result on each way out, including exceptions; a failed search can leave a
// message behind too.
struct MessageGuard {
    LDAPMessage* m = nullptr;
    ~MessageGuard() {
        if (m) ldap_msgfree(m);
    }
};
}  // namespace

SearchResult LdapConnection::search(const std::string& base, Scope scope, const std::string& filter,
                                    const std::vector<std::string>& attributes) {
    CharList attrs(attributes);
    MessageGuard res;
    timeval tv{};
    int rc = ldap_search_ext_s(h_->ld, base.c_str(), to_scope(scope), filter.c_str(), attrs.get(),
                               0, nullptr, nullptr, h_->limit(tv), LDAP_NO_LIMIT, &res.m);
    if (rc != LDAP_SUCCESS) check(rc, "search");
    return read_results(h_->ld, res.m);
}

LdapConnection::Page LdapConnection::paged_search(const std::string& base, Scope scope,
                                                  const std::string& filter,
                                                  const std::vector<std::string>& attributes,
                                                  const std::string& cookie, int page_size) {
    CharList attrs(attributes);
    berval ck{static_cast<ber_len_t>(cookie.size()), const_cast<char*>(cookie.data())};
    LDAPControl* page = nullptr;
    check(ldap_create_page_control(h_->ld, static_cast<ber_int_t>(page_size),
                                   cookie.empty() ? nullptr : &ck, 1, &page),
          "page control");
    LDAPControl* server_controls[] = {page, nullptr};
    MessageGuard res;
    timeval tv{};
    int rc = ldap_search_ext_s(h_->ld, base.c_str(), to_scope(scope), filter.c_str(), attrs.get(),
                               0, server_controls, nullptr, h_->limit(tv), LDAP_NO_LIMIT, &res.m);
    // Freed before the result is looked at, so that a throwing check cannot leak it.
    ldap_control_free(page);
    if (rc != LDAP_SUCCESS) check(rc, "paged search");
    Page out;
    out.entries = read_results(h_->ld, res.m);
    LDAPMessage* done = nullptr;
    // The paging control comes with the closing result message, not with the entries.
    for (LDAPMessage* m = ldap_first_message(h_->ld, res.m); m; m = ldap_next_message(h_->ld, m))
        if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
    if (done) {
        int err = LDAP_SUCCESS;
        LDAPControl** controls = nullptr;
        check(ldap_parse_result(h_->ld, done, &err, nullptr, nullptr, nullptr, &controls, 0),
              "paged search result");
        if (err != LDAP_SUCCESS) {
            if (controls) ldap_controls_free(controls);
            check(err, "paged search");
        }
        if (controls) {
            if (LDAPControl* c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
                ber_int_t estimate = 0;
                berval next{};
                if (ldap_parse_pageresponse_control(h_->ld, c, &estimate, &next) == LDAP_SUCCESS) {
                    // An empty cookie marks the last page. With pages of 500, 1200 entries come as
                    // 500, 500 and 200, and the third page leaves `cookie` unset.
                    if (next.bv_len > 0) out.cookie = std::string(next.bv_val, next.bv_len);
                    ber_memfree(next.bv_val);
                }
            }
            ldap_controls_free(controls);
        }
    }
    return out;
}

void LdapConnection::replace_values(const std::string& dn, const std::string& attribute,
                                    const std::vector<std::string>& values) {
    BerValues bv(values);
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char*>(attribute.c_str());
    // A replace without values deletes the attribute, so an empty list is passed as null.
    mod.mod_bvalues = values.empty() ? nullptr : bv.ptrs.data();
    LDAPMod* mods[] = {&mod, nullptr};
    int msgid = 0;
    check(ldap_modify_ext(h_->ld, dn.c_str(), mods, nullptr, nullptr, &msgid), "modify");
    LDAPMessage* res = nullptr;
    await(msgid, "modify", &res);
    int err = LDAP_SUCCESS;
    check(ldap_parse_result(h_->ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1), "modify");
    check(err, "modify");
}

}  // namespace kestrane::domain::ldap
