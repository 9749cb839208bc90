#include "test_support.hpp"

#include "framework/http/session.hpp"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace kestrane::framework::http::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("kn-web-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
}

std::function<soci::session&()> per_thread_provider(const std::string& connect) {
    return http::per_thread_sessions(connect);
}

std::shared_ptr<spdlog::logger> quiet_logger(const std::string& name) {
    return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

ClientResponse Client::get(const std::string& path,
                           const std::map<std::string, std::string>& headers) {
    return request("GET", path, "", "", headers);
}

ClientResponse Client::post(const std::string& path, const std::string& body,
                            const std::string& content_type,
                            const std::map<std::string, std::string>& headers) {
    return request("POST", path, body, content_type, headers);
}

ClientResponse Client::request(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& content_type,
                               const std::map<std::string, std::string>& headers) {
    std::unique_ptr<Poco::Net::HTTPClientSession> s;
    if (https_) {
        auto ctx = Poco::makeAuto<Poco::Net::Context>(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                      "", Poco::Net::Context::VERIFY_NONE);
        s = std::make_unique<Poco::Net::HTTPSClientSession>(host_, port_, ctx);
    } else {
        s = std::make_unique<Poco::Net::HTTPClientSession>(host_, port_);
    }
    s->setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setHost(host_, port_);
    if (!cookies_.empty()) {
        Poco::Net::NameValueCollection c;
        for (const auto& [k, v] : cookies_) c.add(k, v);
        req.setCookies(c);
    }
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST") {
        req.setContentType(content_type);
        req.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    s->sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = s->receiveResponse(resp);
    ClientResponse out;
    out.status = resp.getStatus();
    std::ostringstream ss;
    Poco::StreamCopier::copyStream(in, ss);
    out.body = ss.str();
    for (const auto& [k, v] : resp) {
        std::string name = k;
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto& slot = out.headers[name];
        slot = slot.empty() ? v : slot + "\n" + v;
    }
    std::vector<Poco::Net::HTTPCookie> set;
    resp.getCookies(set);
    for (const auto& c : set) {
        if (c.getMaxAge() == 0)
            cookies_.erase(c.getName());
        else
            cookies_[c.getName()] = c.getValue();
    }
    return out;
}

std::string raw_request(std::uint16_t port, const std::string& raw, int quiet_ms) {
    Poco::Net::StreamSocket sock;
    sock.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
    sock.setReceiveTimeout(Poco::Timespan(0, quiet_ms * 1000));
    size_t sent = 0;
    try {
        while (sent < raw.size()) {
            int n = sock.sendBytes(raw.data() + sent,
                                   static_cast<int>(std::min<size_t>(raw.size() - sent, 65536)));
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    } catch (const Poco::Exception&) {
        // The server may close early on an oversized body; read what it answered.
    }
    std::string out;
    char buf[8192];
    try {
        while (true) {
            int n = sock.receiveBytes(buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    } catch (const Poco::Exception&) {
    }
    return out;
}

int status_of(const std::string& raw) {
    static const std::regex re(R"(^HTTP/1\.[01] (\d{3}))");
    std::smatch m;
    if (std::regex_search(raw, m, re)) return std::stoi(m[1]);
    return 0;
}

std::string csrf_field(const std::string& html) {
    static const std::regex re("name=\"csrfmiddlewaretoken\" value=\"([^\"]+)\"");
    std::smatch m;
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

void make_key_and_cert(const fs::path& key_file, const fs::path& cert_file, int not_before_days,
                       int not_after_days) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(not_before_days) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(not_after_days) * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    FILE* kf = std::fopen(key_file.c_str(), "wb");
    PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(kf);
    FILE* cf = std::fopen(cert_file.c_str(), "wb");
    PEM_write_X509(cf, x);
    std::fclose(cf);
    X509_free(x);
    EVP_PKEY_free(key);
}

}  // namespace kestrane::framework::http::testing
