/*
 * Runs one blocking libcurl exchange per call and hands back status, headers and body as a plain
 * struct. send prepares a fresh handle, encodes a POST form, picks the trust store and starts the
 * transfer, during which libcurl fills the reply through two callbacks. Handles are not kept
 * between calls, so the only state the calls share is the flag of libcurl's global setup. Failures
 * below HTTP leave as exceptions, with certificate failures sorted out and logged first, while an
 * answer such as a 500 is an ordinary reply.
 */
#include "oauth/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "utils/external_request.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

namespace {

// Both form_encode and send pass through this flag, because either may be the first to need
// libcurl. When send calls form_encode the setup is already done and the second pass does nothing.
std::once_flag g_curl_init;

// libcurl may deliver a body in several pieces, so each one is appended. Returning any other count
// than the bytes received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// libcurl calls this once per header line. The status line and the blank closing line hold no
// colon and are passed over. "Content-Type: text/html" with its line end is stored as
// "content-type" with the value "text/html"; the cut is at the first colon, so a value may contain
// colons itself.
std::size_t header_line(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

std::string escape(CURL* c, const std::string& s) {
    // The escaped text belongs to libcurl and must go back through curl_free; the returned string
    // is a copy made before that.
    std::unique_ptr<char, void (*)(void*)> e(
        curl_easy_escape(c, s.data(), static_cast<int>(s.size())), curl_free);
    if (!e) throw TransportError("URL encoding failed");
    return e.get();
}

// The scheme, host and port of a URL: what a log line may name of an address (no user part,
// path or query).
std::string origin_of(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "(not a URL)";
    const auto host_start = scheme_end + 3;
    auto host_end = url.find_first_of("/?#", host_start);
    if (host_end == std::string::npos) host_end = url.size();
    std::string authority = url.substr(host_start, host_end - host_start);
    // The last '@' is taken, so a user part that itself contains one is dropped whole:
    // "u:p@host:8443" leaves "host:8443".
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    return url.substr(0, host_start) + authority;
}

// The curl results of a peer certificate that did not pass the check, or of a trust store
// that could not be used.
bool certificate_failure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
           rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_INVALIDCERTSTATUS;
}

}  // namespace

std::string trust_store(const ClientSettings& settings) {
    return settings.ca_file.empty() ? utils::external_request_ca_file() : settings.ca_file;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw TransportError("curl_easy_init failed");
    std::string out;
    for (const auto& [k, v] : fields) {
        // The separator goes before every pair but the first: ("a", "x y") and ("b", "1&2") give
        // "a=x%20y&b=1%262".
        if (!out.empty()) out += '&';
        out += escape(c.get(), k) + "=" + escape(c.get(), v);
    }
    return out;
}

HttpReply send(const HttpRequest& r, const ClientSettings& settings) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw TransportError("curl_easy_init failed");
    CURL* h = c.get();
    curl_slist* list = nullptr;
    for (const auto& [k, v] : r.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);
    std::string body;
    std::string user, password;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not work in a process with
    // many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A 3xx answer comes back to the caller as the reply, with its Location among the headers.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (r.method == "POST") {
        body = form_encode(r.form);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer here, so body is declared outside this block to live
        // until the transfer has ended.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        // The guard gives up the list before the append and takes the returned head afterwards,
        // since the head is new when the request had no headers of its own.
        list = curl_slist_append(list_guard.release(),
                                 "Content-Type: application/x-www-form-urlencoded");
        list_guard.reset(list);
    } else if (r.method != "GET") {
        throw TransportError("unsupported method " + r.method);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list_guard.get());
    if (r.basic_auth) {
        // RFC 6749 section 2.3.1: both parts form-encoded before the Basic scheme.
        user = escape(h, r.basic_auth->first);
        password = escape(h, r.basic_auth->second);
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    // The limit covers the whole transfer, connecting included. A count of 0 means no limit to
    // libcurl, the same as leaving the option unset.
    if (r.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(r.timeout->count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, r.verify ? 1L : 0L);
    // The value 2 demands that the certificate carry the host name of the URL.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, r.verify ? 2L : 0L);
    const std::string ca_file = trust_store(settings);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // The buffer holds the more detailed text, but libcurl does not fill it for every failure;
        // the generic text of the code stands in then.
        const std::string cause = error[0] != 0 ? std::string(error) : curl_easy_strerror(rc);
        if (!certificate_failure(rc)) throw TransportError(cause);
        const std::string text = fmt::format(
            "the TLS certificate check of {} failed ({}); trusted authorities: {}",
            origin_of(r.url), cause,
            ca_file.empty() ? std::string("the system's store") : "the bundle " + ca_file);
        utils::LOGGER_FACTORY().get_logger("oauth")->error(
            "The OAuth provider's certificate was not accepted: {}. With certificate checks "
            "on, the provider's certificate authority must be in that store (configuration "
            "key ExternalRequestCAFile).",
            text);
        throw CertificateError(text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace kestrane::oauth
