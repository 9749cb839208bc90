/*
 * Learns the state and version of the gateways and carries their scheduled updates through
 * download and installation, as chains of HTTP requests whose callbacks send the next request or
 * write the result. ApplyWebInstallers starts a health chain per live gateway, with a login where
 * administrator credentials are stored and the health page otherwise. The ReadWorkerDeque passes
 * select due updates by action status, so the stored status is what hands an update from the
 * download pass to the polling pass. Callbacks hold copies of their gateway or update, since they
 * can outlive the loop that started them.
 */
#include "webservice/services.hpp"

#include <curl/curl.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"
#include "framework/templates/text.hpp"
#include "schedule/models.hpp"
#include "versioning/models.hpp"

namespace kestrane::webservice {

namespace {

using nlohmann::json;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool is_https(const std::string& url) {
    return url.starts_with(kHttps);
}
std::string as_http(const std::string& url) {
    return is_https(url) ? std::string(kHttp) + url.substr(kHttps.size()) : url;
}
std::string as_https(const std::string& url) {
    return url.starts_with(kHttp) ? std::string(kHttps) + url.substr(kHttp.size()) : url;
}
// Plain HTTP is used only for an address the administrator stored with "http://"; any other
// address, one without a scheme included, is spoken to over HTTPS alone.
bool plain_http_allowed(const GatewayRef& g) {
    return g.address.starts_with(kHttp);
}
// The address a pass starts from: "https://" in front of an address without a scheme, and
// without a trailing "/".
std::string first_url(const std::string& address) {
    std::string url = address.starts_with(kHttp) || address.starts_with(kHttps)
                          ? address
                          : std::string(kHttps) + address;
    if (url.ends_with('/')) url.pop_back();
    return url;
}

void send(const std::string& url, const std::string& key, const std::string& method,
          const json& parameters, Callbacks callbacks) {
    // The key has to be one of CGI_WEB_DICT: at() throws std::out_of_range for another.
    utils::make_external_request(url + CGI_WEB_DICT().at(key), method, parameters,
                                 std::move(callbacks.first), std::move(callbacks.second));
}

// The status given here is the one to store if the gateway answers well, not one already found. It
// travels through the fallbacks so that the last step knows what to write.
void health_request(const RunDbQuery& q, const GatewayRef& g, const std::string& url,
                    std::int64_t status) {
    send(url, "health", "GET", nullptr, check_health_web_cb(q, g, url, status));
}

void version_request(const RunDbQuery& q, const GatewayRef& g, const std::string& url,
                     std::int64_t status) {
    send(url, "version", "GET", nullptr, check_version_web_cb(q, g, url, status));
}

void admin_login(const RunDbQuery& q, const GatewayRef& g, const std::string& url) {
    // This row is not saved. It only lends clearadminpassword() the stored password, so that the
    // clear text exists for the login body.
    Webservice row;
    row.adminPassword = g.adminPassword;
    const json body = {
        {"action", "login"}, {"u", g.adminUsername.value_or("")}, {"p", row.clearadminpassword()}};
    send(url, "service", "POST", body, remote_restriction_cb(q, g, url));
}

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

const std::map<std::string, std::string>& CGI_WEB_DICT() {
    static const std::map<std::string, std::string> d = {
        {"health", "/health.web"}, {"version", "/version.web"}, {"service", "/service.web"}};
    return d;
}

bool is_response_text_a_version(const std::string& text) {
    std::size_t i = 0;
    for (int group = 0; group < 4; ++group) {
        const std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // An empty run refuses the text: in "22..3.1" the second run would start at a dot.
        if (i == start) return false;
        if (group < 3) {
            if (i >= text.size()) return false;
            ++i;  // any one character
        }
    }
    return true;
}

void update_webservices_status_id(const RunDbQuery& run_db_query, std::int64_t webservice_id,
                                  std::int64_t status_id) {
    run_db_query([&](db::Database& d) {
        db::QuerySet<Webservice>(d)
            .filter("id", db::Value(webservice_id))
            .update({{"webserviceStatus", db::Value(status_id)}});
    });
}

// Marks the gateway disconnected at the end of a failed chain. The exclusion keeps a gateway in
// LOCATING_WEBSERVICE_STATUS as it is and spares a write for one already disconnected.
void check_if_status_not_connected(const RunDbQuery& run_db_query, const GatewayRef& gateway) {
    run_db_query([&](db::Database& d) {
        db::QuerySet<Webservice>(d)
            .filter("id", db::Value(gateway.id))
            .exclude("webserviceStatus__in",
                     std::vector<db::Value>{db::Value(LOCATING_WEBSERVICE_STATUS),
                                            db::Value(DISCONNECTED_WEBSERVICE_STATUS)})
            .update({{"webserviceStatus", db::Value(DISCONNECTED_WEBSERVICE_STATUS)}});
    });
}

void check_if_healthy_status_and_url(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                     const std::string& url, std::int64_t status_id) {
    run_db_query([&](db::Database& d) {
        // The stored text is kept when the pass used the address as stored.
        const std::string address = url == first_url(gateway.address) ? gateway.address : url;
        auto row = db::QuerySet<Webservice>(d).filter("id", db::Value(gateway.id));
        // The condition negates the pair, so a row is written when the address or the status
        // differs and left alone when both already match.
        row.filter(~(db::Q("address", db::Value(address)) &
                     db::Q("webserviceStatus", db::Value(status_id))))
            .update({{"address", db::Value(address)}, {"webserviceStatus", db::Value(status_id)}});
    });
}

namespace {

// A text of a gateway's answer fitted to the column it is stored in, by the API's rules for that
// column: cut to its length, or nothing when the rules refuse it. A cut or refused value is
// logged once per gateway and column until the gateway answers another.
std::optional<std::string> fit_gateway_text(const GatewayRef& gateway, const db::FieldMeta& field,
                                            const std::string& what, const std::string& text) {
    // Never destroyed: a health chain may still answer while the process ends.
    static auto& mutex = *new std::mutex;
    // Maps a gateway and column, such as "7 version", to the last text that was logged for it.
    // Callbacks may run on several threads, so it is touched under the mutex.
    static auto& logged = *new std::map<std::string, std::string>;
    auto fitted = framework::rest::fit_outside_text(field, text);
    const std::string key = std::to_string(gateway.id) + " " + what;
    std::lock_guard lock(mutex);
    // A text that fits forgets the logged one, so the same bad text is reported again if it comes
    // back after a good answer.
    if (!fitted.refusal && !fitted.cut) {
        logged.erase(key);
        return std::move(fitted.value);
    }
    // try_emplace leaves an existing entry alone, so fresh tells a first report and the comparison
    // tells a changed text. A gateway repeating one bad answer on each pass is logged a single
    // time.
    if (auto [seen, fresh] = logged.try_emplace(key, text); fresh || seen->second != text) {
        seen->second = text;
        // The text comes from outside and can be of any length or content, so the log gets at most
        // its first 200 bytes, passed through log_text.
        const std::string shown = framework::http::log_text(text.substr(0, 200));
        if (fitted.refusal)
            spdlog::default_logger()->warn(
                "Web service gateway {}: the {} it answers is not stored ({}): \"{}\"", gateway.id,
                what, *fitted.refusal, shown);
        else
            spdlog::default_logger()->warn(
                "Web service gateway {}: the {} it answers is cut to {} characters: \"{}\"",
                gateway.id, what, framework::text::utf8_characters(fitted.value), shown);
    }
    if (fitted.refusal) return std::nullopt;
    return std::move(fitted.value);
}

}  // namespace

// Replaces the gateway's link to its web-service version, creating the platform and version rows
// when they are new. Both texts are fitted first because the fitted forms are the lookup keys: a
// raw text longer than its column would not find the row stored for it.
void set_webservice_product_version(const RunDbQuery& run_db_query, const GatewayRef& gateway,
                                    const std::string& answered_platform,
                                    const std::string& answered_version) {
    // A version the rules refuse is not stored (the gateway keeps the one it had); a refused
    // platform is stored as unknown.
    const auto fitted_version = fit_gateway_text(
        gateway, *versioning::ProductVersion::meta().field("name"), "version", answered_version);
    if (!fitted_version) return;
    const std::string version = *fitted_version;
    const std::string platform =
        fit_gateway_text(gateway, *versioning::Platform::meta().field("name"), "platform",
                         answered_platform)
            .value_or(UNKNOWN_STRING);
    run_db_query([&](db::Database& d) {
        // Removing the old link and adding the new one belong together: without the transaction, a
        // failure in between would leave the gateway with no version.
        db::Atomic tx(d);
        auto [p, made] =
            db::get_or_create<versioning::Platform>({{"name", db::Value(platform)}}, {}, d);
        (void)made;
        auto [v, fresh] = db::get_or_create<versioning::ProductVersion>(
            {{"name", db::Value(version)},
             {"platform", db::Value(p.id)},
             {"product", db::Value(versioning::ZQ_WEB)}},
            {}, d);
        (void)fresh;
        // The product filter limits the removal to web-service versions; links of this gateway to
        // versions of other products stay.
        db::QuerySet<WebserviceProduct>(d)
            .filter("webservice", db::Value(gateway.id))
            .filter("productVersion__product", db::Value(versioning::ZQ_WEB))
            .remove(true);
        db::get_or_create<WebserviceProduct>(
            {{"webservice", db::Value(gateway.id)}, {"productVersion", db::Value(v.id)}}, {}, d);
    });
}

// Handles the answer to the administrator login. Status 200 with "success" true stores
// HEALTHY_WEBSERVICE_STATUS, and 200 with false stores REMOTE_WEBSERVICE_STATUS; both end the
// chain without asking for the version. Any other status or an unreadable body goes on to the
// health page, with REMOTE_WEBSERVICE_STATUS as the status to store there.
Callbacks remote_restriction_cb(RunDbQuery q, GatewayRef g, std::string url) {
    auto on_reply = [q, g, url](const utils::ExternalReply& reply) {
        std::int64_t status = REMOTE_WEBSERVICE_STATUS;
        bool read = false;
        try {
            const json body = json::parse(reply.body);
            const bool success = body.at("success").get<bool>();
            // Set after both the parse and the reading of "success", so a body that is JSON but
            // lacks a boolean there still counts as unread.
            read = true;
            if (reply.status == 200 && success) status = HEALTHY_WEBSERVICE_STATUS;
        } catch (const std::exception&) {
        }
        if (read && reply.status == 200) {
            check_if_healthy_status_and_url(q, g, url, status);
            return;
        }
        // A refused or unreadable login still leaves the gateway's health to be learnt, so the
        // status shows the gateway's state rather than the one of the last pass.
        health_request(q, g, url, status);
    };
    auto on_failure = [q, g, url] {
        if (is_https(url)) {
            // Credentials go over plain HTTP only to an address stored as "http://".
            if (!plain_http_allowed(g)) {
                check_if_status_not_connected(q, g);
                return;
            }
            admin_login(q, g, as_http(url));
            return;
        }
        // A login that fails over plain HTTP has no further scheme to try, so the chain ends here.
        check_if_status_not_connected(q, g);
    };
    return {on_reply, on_failure};
}

Callbacks check_health_web_cb(RunDbQuery q, GatewayRef g, std::string url,
                              std::int64_t success_status) {
    auto on_reply = [q, g, url, success_status](const utils::ExternalReply& reply) {
        std::string version, platform;
        try {
            const json body = json::parse(reply.body);
            // at() and get() throw on a missing or wrongly typed value, so an answer with only one
            // of the two texts is treated like one that is no JSON.
            version = body.at("version").at("service").get<std::string>();
            platform = body.contains("platform") ? body.at("platform").get<std::string>()
                                                 : body.at("os").at("system").get<std::string>();
        } catch (const std::exception&) {
            version_request(q, g, url, REMOTE_WEBSERVICE_STATUS);
            return;
        }
        // The platform name is a lookup key, so it is lowered first: "Linux" and "linux" should
        // lead to the same platform row.
        set_webservice_product_version(q, g, lower(platform), version);
        check_if_healthy_status_and_url(q, g, url, success_status);
    };
    auto on_failure = [q, g, url, success_status] {
        if (is_https(url)) {
            // Only an address stored with "http://" is moved to plain HTTP: the version page
            // of any other is asked over HTTPS instead.
            if (!plain_http_allowed(g)) {
                version_request(q, g, url, success_status);
                return;
            }
            health_request(q, g, as_http(url), success_status);
            return;
        }
        // The health page over HTTP gave no reply, so the chain turns to HTTPS and the version
        // page at once.
        version_request(q, g, as_https(url), success_status);
    };
    return {on_reply, on_failure};
}

// The last resort of a health chain. The body is taken as the bare version text, which names no
// platform, so the version is filed under UNKNOWN_STRING.
Callbacks check_version_web_cb(RunDbQuery q, GatewayRef g, std::string url,
                               std::int64_t success_status) {
    auto on_reply = [q, g, url, success_status](const utils::ExternalReply& reply) {
        if (reply.status == 200 && is_response_text_a_version(reply.body)) {
            set_webservice_product_version(q, g, UNKNOWN_STRING, reply.body);
            check_if_healthy_status_and_url(q, g, url, success_status);
            return;
        }
        // A reply that is not a version also counts as disconnected: something answered at the
        // address, but not in the way a gateway does.
        check_if_status_not_connected(q, g);
    };
    auto on_failure = [q, g, url, success_status] {
        if (is_https(url) && plain_http_allowed(g)) {
            version_request(q, g, as_http(url), success_status);
            return;
        }
        check_if_status_not_connected(q, g);
    };
    return {on_reply, on_failure};
}

// Starts one chain per live gateway. The rows are copied into plain references first, and the
// requests go out after the query has returned, so no database work waits on a gateway.
void ApplyWebInstallers::start() {
    std::vector<GatewayRef> gateways;
    run_db_query_([&](db::Database& d) {
        // Emptied inside the query function, so that running it again would not list a gateway
        // twice.
        gateways.clear();
        for (auto& w : db::QuerySet<Webservice>(d).live().order_by({"id"}).all())
            gateways.push_back(
                {w.id, w.address, w.webserviceStatus_id, w.adminUsername, w.adminPassword});
    });
    for (const auto& g : gateways) {
        // Both credentials have to be present and not empty. With only one of them the gateway is
        // treated as having no remote administration and its health page is asked.
        const bool admin = g.adminUsername && !g.adminUsername->empty() && g.adminPassword &&
                           !g.adminPassword->empty();
        if (admin)
            admin_login(run_db_query_, g, first_url(g.address));
        else
            health_request(run_db_query_, g, first_url(g.address), REMOTE_WEBSERVICE_STATUS);
    }
}

}  // namespace kestrane::webservice

// ---- version updates ----

namespace kestrane::webservice {

namespace {

// A libcurl write callback: it may be called several times for one body and the data has no
// terminating zero, hence the append by length. Returning a count other than the one received
// would make libcurl abort the transfer.
std::size_t collect_text(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Lower-case names let get_web_token find a header however the gateway spells it. A name that
// comes twice keeps its last value.
struct HeaderCapture {
    std::map<std::string, std::string> values;  // lower-case names
};

// libcurl calls this once per header line. "Authorization: abc" with its line end is stored as
// "authorization" and "abc"; the status line and the closing blank line have no colon and are
// skipped.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
            value.erase(value.begin());
        // The line end is part of the data libcurl hands over, and would otherwise become part of
        // the token.
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        static_cast<HeaderCapture*>(out)->values[name] = value;
    }
    return size * n;
}

// Keeps a value from breaking the form: a password "a&b" becomes "a%26b" instead of starting a new
// field. The buffer belongs to libcurl and has to be released with curl_free; a failed escape
// gives an empty text.
std::string form_escape(CURL* c, const std::string& s) {
    std::unique_ptr<char, void (*)(void*)> e(
        curl_easy_escape(c, s.c_str(), static_cast<int>(s.size())), curl_free);
    return e ? std::string(e.get()) : std::string();
}

// The token's place: a "Bearer" token goes in both authorisation headers, any other in the body.
void send_with_token(const std::string& url, const std::string& method, json body,
                     const std::string& token, Callbacks callbacks) {
    // Stays empty for a token sent in the body. The body is a by-value copy, so adding "auth" does
    // not alter the caller's object.
    std::optional<std::map<std::string, std::string>> headers;
    if (token.starts_with("Bearer"))
        headers = std::map<std::string, std::string>{{"X-Service-Authorization", token},
                                                     {"Authorization", token}};
    else
        body["auth"] = token;
    utils::make_external_request(url + CGI_WEB_DICT().at("service"), method, body,
                                 std::move(callbacks.first), std::move(callbacks.second), headers);
}

// E: "http code " and the status, or the reply's "errorText" for a 200 reply whose "success" is
// false. Throws (so that the error callback runs) when the reply is no JSON object or lacks
// "success".
struct StepReply {
    bool ok = false;
    std::string error;
    json body;
};
StepReply read_step(const utils::ExternalReply& reply) {
    StepReply r;
    r.body = json::parse(reply.body);
    const bool success = r.body.at("success").get<bool>();
    r.ok = reply.status == 200 && success;
    // Set for a good reply too, so callers have to test ok before they use the error.
    r.error = "http code " + std::to_string(reply.status);
    if (reply.status == 200 && !success)
        r.error = r.body.contains("errorText") ? r.body["errorText"].get<std::string>() : "";
    return r;
}

// The end of an update that went wrong. The Failed status is written with or without a logger, and
// it takes the action out of the selection of both passes.
void fail(const std::shared_ptr<spdlog::logger>& logger, const RunDbQuery& q, const UpdateRef& u,
          const std::string& text) {
    // The text carries the gateway's own error text: one line whatever it holds.
    if (logger) logger->error("{}", framework::http::log_text(text));
    update_scheduled_action_status_id(q, u.action_id, schedule::ActionStatuses::Failed);
}

// The address is appended to the text, so the text has to end in a space, as in "Error applying
// updates for ". Everything is captured by value because the callback runs after this function has
// returned.
utils::FailureCallback error_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery q, UpdateRef u,
                                std::string text) {
    return [logger, q, u, text] { fail(logger, q, u, text + u.address); };
}

void send_download(const std::shared_ptr<spdlog::logger>& logger, const RunDbQuery& q,
                   const UpdateRef& u, const std::string& token) {
    send_with_token(u.address, "POST", {{"action", "downloadupdate"}, {"version", u.version}},
                    token, download_web_installer_cb(logger, q, u));
}

void send_install(const std::shared_ptr<spdlog::logger>& logger, const RunDbQuery& q,
                  const UpdateRef& u, const std::string& token) {
    send_with_token(u.address, "POST", {{"action", "update"}, {"version", u.version}}, token,
                    apply_web_installer_cb(logger, q, u));
}

// Reads the domain of the site row with id 1. A missing row and a null domain both give nothing,
// which the caller turns into an empty text.
std::optional<std::string> current_site_domain(db::Database& d) {
    auto rows = d.query("SELECT " + d.dialect().quote("domain") + " FROM " +
                            d.dialect().quote("django_site") + " WHERE " + d.dialect().quote("id") +
                            " = :p1",
                        {db::Value(std::int64_t{1})});
    if (rows.empty() || rows[0].empty() || db::is_null(rows[0][0])) return std::nullopt;
    return db::value_to_string(rows[0][0]);
}

}  // namespace

// Logs in on the calling thread and waits for the reply, at most WEB_TOKEN_TIMEOUT_MS. The pair
// holds the token from the body first and the one from the headers second, and either may be
// empty. Nothing comes back when the transfer fails, the status is not 200, or the body is
// unreadable or reports no success.
std::optional<std::pair<std::string, std::string>> get_web_token(const std::string& url,
                                                                 const std::string& username,
                                                                 const std::string& password) {
    CURL* c = curl_easy_init();
    if (!c) return std::nullopt;
    std::unique_ptr<CURL, void (*)(CURL*)> guard(c, curl_easy_cleanup);
    const std::string form =
        "action=login&u=" + form_escape(c, username) + "&p=" + form_escape(c, password);
    std::string body;
    HeaderCapture headers;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so form has to live until the transfer
    // is done. The same goes for body and headers, which the callbacks write through.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, WEB_TOKEN_TIMEOUT_MS);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The request carries the administrator's password, so over HTTPS both the certificate chain
    // and, with the value 2 below, the host name in the certificate have to match.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string bundle = utils::external_request_ca_file();
    // Without a configured file, libcurl's own default certificates stay in force.
    if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_text);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    try {
        const json reply = json::parse(body);
        if (!reply.at("success").get<bool>()) return std::nullopt;
        // An "auth" that is missing or not a string becomes an empty text rather than an error,
        // because the token may be in the headers instead.
        std::string old_token = reply.contains("auth") && reply["auth"].is_string()
                                    ? reply["auth"].get<std::string>()
                                    : "";
        // operator[] adds an empty value for an absent header, so the one test for empty covers
        // both a missing and a blank header before the second name is tried.
        std::string new_token = headers.values["x-service-authorization"];
        if (new_token.empty()) new_token = headers.values["authorization"];
        return std::pair{old_token, new_token};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string create_local_zqfileinfo_url(const std::string& site_domain) {
    return site_domain + "/servers/installers/" + "zqFileInfo.txt";
}

// The status written here decides who handles the action next: DownloadWebInstallers selects
// Scheduled, CheckWebHealth selects Downloading, and neither selects Failed or Completed.
void update_scheduled_action_status_id(const RunDbQuery& run_db_query, std::int64_t action_id,
                                       std::int64_t status_id) {
    run_db_query([&](db::Database& d) {
        db::QuerySet<schedule::ScheduledAction>(d)
            .filter("id", db::Value(action_id))
            .update({{"status", db::Value(status_id)}});
    });
}

// The first step of an update. A good reply leads straight to the download request with the same
// token, and the action keeps its status until that request is accepted too.
Callbacks update_check_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery q, UpdateRef u,
                          std::string token) {
    auto on_reply = [logger, q, u, token](const utils::ExternalReply& reply) {
        const StepReply r = read_step(reply);
        if (r.ok)
            send_download(logger, q, u, token);
        else
            fail(logger, q, u, "Could not check for updates for " + u.address + ", " + r.error);
    };
    return {on_reply, error_cb(logger, q, u, "Error checking for updates for ")};
}

// An accepted download ends the chain of this pass. Writing Downloading hands the update over to
// CheckWebHealth, which polls it from then on.
Callbacks download_web_installer_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery q,
                                    UpdateRef u) {
    auto on_reply = [logger, q, u](const utils::ExternalReply& reply) {
        const StepReply r = read_step(reply);
        if (!r.ok) {
            fail(logger, q, u, "Download web installer failed for " + u.address + ", " + r.error);
            return;
        }
        if (logger)
            logger->info("Downloading installer for " + u.address + " to version " + u.version);
        update_scheduled_action_status_id(q, u.action_id, schedule::ActionStatuses::Downloading);
    };
    return {on_reply, error_cb(logger, q, u, "Download web installer error for ")};
}

// Decides by the reported download status: 2 sends the install request, 3 fails the action, and
// any other value is logged as progress. In that last case the action stays Downloading, so the
// next polling pass asks again.
Callbacks check_download_status_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery q,
                                   UpdateRef u, std::string token) {
    auto on_reply = [logger, q, u, token](const utils::ExternalReply& reply) {
        StepReply r = read_step(reply);
        if (r.ok) {
            const auto status = r.body.at("status").get<long long>();
            if (status == 2) {
                send_install(logger, q, u, token);
                return;
            }
            if (status != 3) {
                if (logger)
                    logger->info("Downloading progress is {} out of {} bytes for {}",
                                 r.body.at("current_file_size").dump(),
                                 r.body.at("total_file_size").dump(), u.address);
                return;
            }
            // The reply itself was good, so its error reads "http code 200"; this text replaces it
            // before the shared failure line below.
            r.error = "Download status returned error";
        }
        fail(logger, q, u, "Could not check download status for " + u.address + ", " + r.error);
    };
    return {on_reply, error_cb(logger, q, u, "Error checking download status for ")};
}

// Completed means that the gateway accepted the install request. The version linked to the gateway
// is not touched here; a health chain records it once the gateway answers with it.
Callbacks apply_web_installer_cb(std::shared_ptr<spdlog::logger> logger, RunDbQuery q,
                                 UpdateRef u) {
    auto on_reply = [logger, q, u](const utils::ExternalReply& reply) {
        const StepReply r = read_step(reply);
        if (!r.ok) {
            fail(logger, q, u, "Applying update failed for " + u.address + ", " + r.error);
            return;
        }
        if (logger) logger->info("Applying version " + u.version + " for " + u.address);
        update_scheduled_action_status_id(q, u.action_id, schedule::ActionStatuses::Completed);
    };
    return {on_reply, error_cb(logger, q, u, "Error applying updates for ")};
}

void ReadWorkerDeque::update_status_id(const UpdateRef& update, const std::string& message) {
    if (logger_) logger_->error("{}{}", message, update.address);
    update_scheduled_action_status_id(run_db_query_, update.action_id,
                                      schedule::ActionStatuses::Failed);
}

// Collects the due updates of one action status, gets a token for each gateway and hands each
// update to the derived class. The token is what separates read_with_token from
// read_without_token. The logins run one after another, so a gateway that does not answer holds up
// those after it by the login's timeout.
void ReadWorkerDeque::start() {
    std::vector<UpdateRef> updates;
    run_db_query_([&](db::Database& d) {
        updates.clear();
        // An update is due when neither it nor its action is removed and its time has come. Its
        // gateway must also be in HEALTHY_WEBSERVICE_STATUS, which remote_restriction_cb stores
        // after an accepted administrator login; until then the update waits with its status
        // unchanged.
        auto rows =
            db::QuerySet<WebserviceScheduledUpdate>(d)
                .live()
                .filter("scheduledAction__removalDate__isnull", true)
                .filter("scheduledAction__updateType",
                        db::Value(schedule::UpdateTypes::WebserviceVersionUpdate))
                .filter("scheduledAction__scheduledTime__lte", db::Value(db::now()))
                .filter("webservice__webserviceStatus", db::Value(HEALTHY_WEBSERVICE_STATUS))
                .filter("scheduledAction__status", db::Value(action_status_))
                .order_by({"scheduledAction__scheduledTime", "id"})
                .select_related({"webservice", "version"})
                .all();
        // Their gateways and versions in one read each, however many updates are due.
        std::vector<db::Value> gateway_ids, version_ids;
        for (auto& u : rows) {
            gateway_ids.emplace_back(u.webservice_id);
            version_ids.emplace_back(u.version_id);
        }
        // Nothing due means no reads with empty id lists.
        if (rows.empty()) return;
        std::map<std::int64_t, Webservice> gateways;
        for (auto& w : db::QuerySet<Webservice>(d).filter("id__in", gateway_ids).all())
            gateways[w.id] = w;
        std::map<std::int64_t, std::string> versions;
        for (auto& v :
             db::QuerySet<versioning::ProductVersion>(d).filter("id__in", version_ids).all())
            versions[v.id] = v.name;
        for (auto& u : rows) {
            const auto& w = gateways.at(u.webservice_id);
            // The administrator's password goes with the token request: the same schemes as
            // the health pass.
            updates.push_back({u.id, u.scheduledAction_id.value_or(0), first_url(w.address),
                               versions.at(u.version_id), w.adminUsername, w.adminPassword});
        }
    });
    for (const auto& u : updates) {
        // As in admin_login, an unsaved row that only serves to get the clear password.
        Webservice row;
        row.adminPassword = u.adminPassword;
        const auto url = u.address + CGI_WEB_DICT().at("service");
        auto tokens = get_web_token(url, u.adminUsername.value_or(""), row.clearadminpassword());
        // The token from the headers is preferred. The "Bearer " put in front of it is what
        // send_with_token looks for to place it in the headers; the token from the body goes
        // without it and so returns in the body as "auth".
        std::string token;
        if (tokens && !tokens->second.empty())
            token = "Bearer " + tokens->second;
        else if (tokens && !tokens->first.empty())
            token = tokens->first;
        if (token.empty())
            read_without_token(u);
        else
            read_with_token(u.address, u, token);
    }
}

// Takes up Scheduled actions. Once a download is accepted the action is Downloading, so the next
// run of this pass does not request it again.
DownloadWebInstallers::DownloadWebInstallers(RunDbQuery run_db_query,
                                             std::shared_ptr<spdlog::logger> logger)
    : ReadWorkerDeque(std::move(run_db_query), std::move(logger),
                      schedule::ActionStatuses::Scheduled) {}

// Asks the gateway to check for updates against the manifest under this site's own domain; the
// rest of the chain hangs on update_check_cb.
void DownloadWebInstallers::read_with_token(const std::string& url, const UpdateRef& update,
                                            const std::string& token) {
    std::optional<std::string> domain;
    run_db_query_([&](db::Database& d) { domain = current_site_domain(d); });
    const std::string manifest = create_local_zqfileinfo_url(domain.value_or(""));
    if (logger_) logger_->info("Using zqfile url " + manifest);
    send_with_token(url, "GET", {{"action", "updatecheck"}, {"updates_file", manifest}}, token,
                    update_check_cb(logger_, run_db_query_, update, token));
}

// A missing token fails the action at once, here and in CheckWebHealth, so neither pass tries that
// update again by itself.
void DownloadWebInstallers::read_without_token(const UpdateRef& update) {
    update_status_id(update, "Download web installer failed, could not retrieve token for ");
}

CheckWebHealth::CheckWebHealth(RunDbQuery run_db_query, std::shared_ptr<spdlog::logger> logger)
    : ReadWorkerDeque(std::move(run_db_query), std::move(logger),
                      schedule::ActionStatuses::Downloading) {}

// Names the version that was asked for in the download step, and passes the token on because the
// same reply may lead directly to the install request.
void CheckWebHealth::read_with_token(const std::string& url, const UpdateRef& update,
                                     const std::string& token) {
    send_with_token(url, "GET", {{"action", "downloadupdatestatus"}, {"version", update.version}},
                    token, check_download_status_cb(logger_, run_db_query_, update, token));
}

void CheckWebHealth::read_without_token(const UpdateRef& update) {
    update_status_id(update, "Applying update failed, could not retrieve token for ");
}

}  // namespace kestrane::webservice
