#include "framework/http/tls.hpp"

#include "framework/http/tls_context.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace kestrane::framework::http {

namespace {

namespace fs = std::filesystem;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string base_name(const std::string& path) {
    return fs::path(path).filename().string();
}

// The file's bytes; throws with `missing` or `unreadable` texts.
std::string read_file(const std::string& path, const std::string& missing,
                      const std::string& unreadable) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw SSLValidationError(missing);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SSLValidationError(unreadable);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw SSLValidationError(unreadable);
    return ss.str();
}

int no_password(char*, int, int, void*) {
    return 0;
}

PkeyPtr load_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    ERR_clear_error();
    return key;
}

std::vector<X509Ptr> load_certs(const std::string& pem, bool& corrupt) {
    std::vector<X509Ptr> out;
    corrupt = false;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (true) {
        X509Ptr c(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
        if (!c) {
            unsigned long err = ERR_peek_last_error();
            // Running out of PEM blocks is the normal end; anything else is a broken block.
            if (err &&
                !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
                corrupt = out.empty();
            ERR_clear_error();
            break;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string der_public_key(EVP_PKEY* k) {
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(k, &buf);
    if (n <= 0) return {};
    std::string s(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return s;
}

}  // namespace

void validate_ssl_keyfile(const std::string& path) {
    const std::string name = base_name(path);
    std::string pem = read_file(
        path, "SSL key file does not exist: " + name,
        fmt::format("SSL key file '{}' could not be read. Check the file permissions.", name));
    size_t start = pem.find_first_not_of(" \t\r\n");
    static const char* headers[] = {
        "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
        "-----BEGIN EC PRIVATE KEY-----", "-----BEGIN DSA PRIVATE KEY-----",
        "-----BEGIN ENCRYPTED PRIVATE KEY-----"};
    bool known = false;
    if (start != std::string::npos)
        for (const char* h : headers) known = known || pem.compare(start, std::strlen(h), h) == 0;
    if (!known)
        throw SSLValidationError(
            fmt::format("SSL key file '{}' is not in a recognised PEM private key format.", name));
    if (!load_key(pem))
        throw SSLValidationError(
            fmt::format("SSL key file '{}' is corrupt and cannot be loaded.", name));
}

void validate_ssl_certfile(const std::string& path) {
    const std::string name = base_name(path);
    std::string pem = read_file(
        path, "SSL certificate file does not exist: " + name,
        fmt::format("SSL certificate file '{}' could not be read. Check the file permissions.",
                    name));
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw SSLValidationError(
            fmt::format("SSL certificate file '{}' is not in PEM certificate format.", name));
    bool corrupt = false;
    auto certs = load_certs(pem, corrupt);
    if (corrupt)
        throw SSLValidationError(
            fmt::format("SSL certificate file '{}' is corrupt and cannot be loaded.", name));
    if (certs.empty())
        throw SSLValidationError(
            fmt::format("SSL certificate file '{}' contains no valid PEM certificates.", name));
    const ASN1_TIME* not_after = X509_get0_notAfter(certs.front().get());
    if (X509_cmp_current_time(not_after) <= 0) {
        std::tm tm{};
        ASN1_TIME_to_tm(not_after, &tm);
        throw SSLCertExpiredError(fmt::format("SSL certificate '{}' expired on {:04}-{:02}-{:02}",
                                              name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    }
}

void validate_ssl_pair(const std::string& key_path, const std::string& cert_path) {
    std::string key_pem =
        read_file(key_path, "SSL key file does not exist: " + base_name(key_path),
                  fmt::format("SSL key file '{}' could not be read. Check the file permissions.",
                              base_name(key_path)));
    std::string cert_pem = read_file(
        cert_path, "SSL certificate file does not exist: " + base_name(cert_path),
        fmt::format("SSL certificate file '{}' could not be read. Check the file permissions.",
                    base_name(cert_path)));
    PkeyPtr key = load_key(key_pem);
    if (!key)
        throw SSLValidationError(
            fmt::format("SSL key file '{}' is corrupt and cannot be loaded.", base_name(key_path)));
    bool corrupt = false;
    auto certs = load_certs(cert_pem, corrupt);
    if (certs.empty())
        throw SSLValidationError("SSL certificate file contains no valid PEM certificates.");
    EVP_PKEY* cert_key = X509_get0_pubkey(certs.front().get());
    if (!cert_key || der_public_key(cert_key) != der_public_key(key.get()))
        throw SSLValidationError("SSL certificate and key do not match.");
}

std::shared_ptr<TlsContext> make_server_tls_context(const std::string& key_path,
                                                    const std::string& cert_path) {
    namespace ssl = boost::asio::ssl;
    try {
        ssl::context ctx(ssl::context::tls_server);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use);
        SSL_CTX* native = ctx.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                        SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_set_cipher_list(native, kServerCipherList) != 1)
            throw SSLValidationError("No usable TLS cipher suite.");
        SSL_CTX_set_dh_auto(native, 1);
        ctx.use_certificate_chain_file(cert_path);
        ctx.use_private_key_file(key_path, ssl::context::pem);
        return std::make_shared<TlsContext>(std::move(ctx));
    } catch (const boost::system::system_error& e) {
        throw SSLValidationError(std::string("The TLS key or certificate cannot be used: ") +
                                 e.what());
    }
}

}  // namespace kestrane::framework::http
