#include "framework/http/tls.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrane::framework::http;
using namespace kestrane::framework::http::testing;

TEST(TlsFiles, ValidatorsNameTheProblem) {
    TempDir d;
    const auto p = [&](const char* n) { return (d.path() / n).string(); };
    make_key_and_cert(p("good.key"), p("good.crt"));
    make_key_and_cert(p("other.key"), p("other.crt"));
    make_key_and_cert(p("old.key"), p("old.crt"), -30, -1);
    d.write("text.key", "just text\n");
    d.write("broken.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    d.write("text.crt", "no certificate here\n");
    d.write("broken.crt", "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n");
    {
        // Leading blanks before a valid key are fine.
        std::ifstream in(p("good.key"));
        std::string k((std::istreambuf_iterator<char>(in)), {});
        d.write("padded.key", "\n  \n" + k);
    }

    EXPECT_NO_THROW(validate_ssl_keyfile(p("good.key")));
    EXPECT_NO_THROW(validate_ssl_keyfile(p("padded.key")));
    EXPECT_NO_THROW(validate_ssl_certfile(p("good.crt")));
    EXPECT_NO_THROW(validate_ssl_pair(p("good.key"), p("good.crt")));

    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { validate_ssl_keyfile(p("none.key")); }, "SSL key file does not exist: none.key"},
        {[&] { validate_ssl_keyfile(p("text.key")); },
         "SSL key file 'text.key' is not in a recognised PEM private key format."},
        {[&] { validate_ssl_keyfile(p("broken.key")); },
         "SSL key file 'broken.key' is corrupt and cannot be loaded."},
        {[&] { validate_ssl_certfile(p("none.crt")); },
         "SSL certificate file does not exist: none.crt"},
        {[&] { validate_ssl_certfile(p("text.crt")); },
         "SSL certificate file 'text.crt' is not in PEM certificate format."},
        {[&] { validate_ssl_certfile(p("broken.crt")); },
         "SSL certificate file 'broken.crt' is corrupt and cannot be loaded."},
        {[&] { validate_ssl_pair(p("other.key"), p("good.crt")); },
         "SSL certificate and key do not match."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SSLValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    try {
        validate_ssl_certfile(p("old.crt"));
        FAIL();
    } catch (const SSLCertExpiredError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SSL certificate 'old.crt' expired on 20", 0), 0u)
            << e.what();
        EXPECT_EQ(std::string(e.what()).size(),
                  std::string("SSL certificate 'old.crt' expired on 2024-01-01").size());
    }
    if (::geteuid() != 0) {
        d.write("locked.key", "x");
        std::filesystem::permissions(d.path() / "locked.key", std::filesystem::perms::none);
        EXPECT_THROW(validate_ssl_keyfile(p("locked.key")), SSLValidationError);
    }
}
