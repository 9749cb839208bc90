#include "test_realm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "loopback_port.hpp"

extern char** environ;

namespace kestrane::vantrel::testing {

namespace {

int FreePort() {
    // A port free for both TCP and UDP on the loopback address.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = kn_test::free_loopback_port();
        if (port < 0) break;
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool udp_ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(u);
        if (udp_ok) return port;
    }
    throw std::runtime_error("no free loopback port");
}

bool CanConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs a shell command line made only of the test's own fixed strings.
void Run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0)
        throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

std::string GssError(OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
        OM_uint32 ctx = 0, min2 = 0;
        do {
            gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
            gss_display_status(&min2, type == GSS_C_GSS_CODE ? major : minor, type, GSS_C_NO_OID,
                               &ctx, &msg);
            text.append(static_cast<const char*>(msg.value), msg.length);
            text += "; ";
            gss_release_buffer(&min2, &msg);
        } while (ctx != 0);
    }
    return text;
}

}  // namespace

TestRealm::TestRealm() {
    char tmpl[] = "/tmp/kn-vantrel-realm.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = FreePort();
    const std::string port = std::to_string(port_);
    const std::string enctypes = "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 arcfour-hmac";
    WriteFile(dir_ + "/krb5.conf",
              "[libdefaults]\n"
              "  default_realm = " +
                  std::string(kRealm) +
                  "\n"
                  "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                  "  dns_canonicalize_hostname = false\n  rdns = false\n"
                  "  allow_weak_crypto = true\n  allow_rc4 = true\n"
                  "  permitted_enctypes = " +
                  enctypes +
                  "\n"
                  "  default_tkt_enctypes = " +
                  enctypes +
                  "\n"
                  "  default_tgs_enctypes = " +
                  enctypes +
                  "\n"
                  "  udp_preference_limit = 1\n"
                  "[realms]\n  " +
                  kRealm + " = {\n    kdc = 127.0.0.1:" + port + "\n  }\n");
    WriteFile(dir_ + "/kdc.conf",
              "[kdcdefaults]\n"
              "  kdc_listen = 127.0.0.1:" +
                  port +
                  "\n"
                  "  kdc_tcp_listen = 127.0.0.1:" +
                  port +
                  "\n"
                  "[realms]\n  " +
                  kRealm +
                  " = {\n"
                  "    database_name = " +
                  dir_ +
                  "/principal\n"
                  "    key_stash_file = " +
                  dir_ +
                  "/stash\n"
                  "    acl_file = " +
                  dir_ +
                  "/kadm5.acl\n"
                  "    supported_enctypes = aes256-cts-hmac-sha1-96:normal "
                  "aes128-cts-hmac-sha1-96:normal arcfour-hmac:normal\n"
                  "    max_life = 10h 0m 0s\n"
                  "    max_renewable_life = 0\n"
                  "  }\n"
                  "[logging]\n  kdc = FILE:" +
                  dir_ + "/kdc.log\n");
    WriteFile(dir_ + "/kadm5.acl", "");
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_ + "/ccache").c_str(), 1);
    setenv("KRB5_TRACE", (dir_ + "/trace.log").c_str(), 1);

    Run("/usr/sbin/kdb5_util create -s -r " + std::string(kRealm) + " -P kestrane-master >" + dir_ +
        "/kdb5_util.log 2>&1");

    const std::string kdc = "/usr/sbin/krb5kdc";
    std::vector<std::string> args = {kdc, "-n", "-r", kRealm, "-P", dir_ + "/kdc.pid"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/kdc.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&kdc_pid_, kdc.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start krb5kdc");
    for (int i = 0; i < 200 && !CanConnect(port_); ++i) {
        int status = 0;
        if (waitpid(kdc_pid_, &status, WNOHANG) == kdc_pid_) {
            kdc_pid_ = -1;
            throw std::runtime_error("krb5kdc exited; see " + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!CanConnect(port_)) throw std::runtime_error("krb5kdc does not listen");
}

TestRealm::~TestRealm() {
    if (kdc_pid_ > 0) {
        kill(kdc_pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(kdc_pid_, &status, WNOHANG) == kdc_pid_) {
                kdc_pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (kdc_pid_ > 0) {
            kill(kdc_pid_, SIGKILL);
            waitpid(kdc_pid_, &status, 0);
        }
    }
    if (std::getenv("KN_KEEP_TEST_REALM") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void TestRealm::Admin(const std::string& query) {
    Run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q \"" + query + "\" >>" + dir_ +
        "/kadmin.log 2>&1");
}

void TestRealm::AddPrincipal(const std::string& name, const std::string& password,
                             const std::string& enctypes) {
    Admin("addprinc -pw " + password + (enctypes.empty() ? "" : " -e " + enctypes) + " " + name);
}

void TestRealm::ExportKeys(const std::string& principal, const std::string& keytab) {
    Admin("ktadd -norandkey -k " + keytab + " " + principal);
}

void TestRealm::Login(const std::string& user, const std::string& password,
                      const std::string& lifetime) {
    Run("echo '" + password + "' | /usr/bin/kinit " +
        (lifetime.empty() ? "" : "-l " + lifetime + " ") + user + "@" + kRealm + " >>" + dir_ +
        "/kinit.log 2>&1");
}

std::vector<uint8_t> TestRealm::Token(const std::string& service) {
    OM_uint32 major, minor;
    const std::string full = service + "@" + kRealm;
    gss_buffer_desc name_buf{full.size(), const_cast<char*>(full.data())};
    gss_name_t name = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &name_buf, GSS_KRB5_NT_PRINCIPAL_NAME, &name);
    if (GSS_ERROR(major)) throw std::runtime_error("gss_import_name: " + GssError(major, minor));
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &ctx, name, const_cast<gss_OID>(gss_mech_krb5), 0, 0,
        GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
    OM_uint32 ignored;
    gss_release_name(&ignored, &name);
    if (GSS_ERROR(major)) {
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &ctx, GSS_C_NO_BUFFER);
        throw std::runtime_error("gss_init_sec_context: " + GssError(major, minor));
    }
    std::vector<uint8_t> token(static_cast<uint8_t*>(out.value),
                               static_cast<uint8_t*>(out.value) + out.length);
    gss_release_buffer(&ignored, &out);
    gss_delete_sec_context(&ignored, &ctx, GSS_C_NO_BUFFER);
    return token;
}

}  // namespace kestrane::vantrel::testing
