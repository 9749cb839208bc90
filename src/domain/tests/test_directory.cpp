#include "test_directory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "loopback_port.hpp"

namespace kestrane::domain::testing {

namespace {

int FreePort() {
    const int port = kn_test::free_loopback_port();
    if (port < 0) throw std::runtime_error("no free loopback port");
    return port;
}

bool CanConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.4203.666.11.9.1 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.2 NAME 'userPrincipalName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.3 NAME 'servicePrincipalName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.4 NAME 'objectGUID'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.5 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.6 NAME 'uSNChanged'
  EQUALITY integerMatch ORDERING integerOrderingMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.7 NAME 'highestCommittedUSN'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.8 NAME 'dsServiceName'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.9.9 NAME 'invocationId'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.11.9.10 NAME 'user' SUP inetOrgPerson STRUCTURAL
  MAY ( sAMAccountName $ userPrincipalName $ servicePrincipalName $ objectGUID $
        objectCategory $ uSNChanged ) )
objectclass ( 1.3.6.1.4.1.4203.666.11.9.11 NAME 'group' SUP top STRUCTURAL MUST cn
  MAY ( member $ sAMAccountName $ objectGUID $ objectCategory $ description $ uSNChanged ) )
objectclass ( 1.3.6.1.4.1.4203.666.11.9.12 NAME 'dsService' SUP top STRUCTURAL MUST cn
  MAY invocationId )
)";

}  // namespace

std::string ldif_base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TestDirectory::TestDirectory(const std::string& ldif, const std::string& root_dse) {
    char tmpl[] = "/tmp/kn-slapd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/db");
    const std::string d = dir_;

    // Two authorities: the server's, and one it has nothing to do with.
    const std::string quiet = " >" + d + "/openssl.log 2>&1";
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Kestrane Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "-keyout " +
        d + "/ca.key -out " + d + "/ca.pem" + quiet);
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Unrelated CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "-keyout " +
        d + "/other-ca.key -out " + d + "/other-ca.pem" + quiet);
    Write(d + "/server.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
          "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
        "/server.key -out " + d + "/server.csr" + quiet);
    Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem" + quiet);

    Write(d + "/test.schema", kSchema);
    std::string root_dse_line;
    if (!root_dse.empty()) {
        Write(d + "/rootdse.ldif", "dn:\n" + root_dse);
        root_dse_line = "rootDSE " + d + "/rootdse.ldif\n";
    }
    Write(d + "/slapd.conf",
          "include /etc/ldap/schema/core.schema\n"
          "include /etc/ldap/schema/cosine.schema\n"
          "include /etc/ldap/schema/inetorgperson.schema\n"
          "include /etc/ldap/schema/nis.schema\n"
          "include " +
              d + "/test.schema\n" + root_dse_line + "pidfile " + d +
              "/slapd.pid\n"
              "modulepath /usr/lib/ldap\n"
              "moduleload back_mdb\n"
              "TLSCACertificateFile " +
              d +
              "/ca.pem\n"
              "TLSCertificateFile " +
              d +
              "/server.pem\n"
              "TLSCertificateKeyFile " +
              d +
              "/server.key\n"
              "sizelimit unlimited\n"
              "database mdb\n"
              // Room for the largest directories of the benchmarks (the default is 10 MB).
              "maxsize 1073741824\n"
              "suffix \"" +
              std::string(kSuffix) +
              "\"\n"
              "rootdn \"" +
              std::string(kRootDn) +
              "\"\n"
              "rootpw " +
              std::string(kRootPassword) +
              "\n"
              "directory " +
              d +
              "/db\n"
              "limits * size=unlimited\n"
              // Only these two bind accounts may change their own service principal names.
              "access to attrs=servicePrincipalName\n"
              "  by dn.exact=\"cn=svc,ou=people," +
              std::string(kSuffix) +
              "\" write\n"
              "  by dn.exact=\"cn=kalt,ou=people," +
              std::string(kSuffix) +
              "\" write\n"
              "  by * read\n"
              "access to attrs=userPassword\n  by anonymous auth\n  by self write\n  by * none\n"
              "access to *\n  by * read\n");
    Write(d + "/data.ldif", "dn: " + std::string(kSuffix) +
                                "\nobjectClass: dcObject\nobjectClass: organization\n"
                                "dc: example\no: Example\n\n" +
                                ldif);
    Run("/usr/sbin/slapadd -q -f " + d + "/slapd.conf -l " + d + "/data.ldif >" + d +
        "/slapadd.log 2>&1");

    // Two test programs may draw the same port at once; the later slapd then cannot bind it
    // while the port answers for the other one. Our slapd must still run once it listens.
    const std::string log = d + "/slapd.log";
    for (int attempt = 0;; ++attempt) {
        ldap_port_ = FreePort();
        ldaps_port_ = FreePort();
        while (ldaps_port_ == ldap_port_) ldaps_port_ = FreePort();
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldap_port_) +
                                 "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/";
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::freopen(log.c_str(), "w", stderr);
            (void)f;
            execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", (d + "/slapd.conf").c_str(), "-h",
                  urls.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        bool exited = false;
        for (int i = 0; i < 200 && !exited; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            if (CanConnect(ldap_port_) && CanConnect(ldaps_port_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                exited = waitpid(pid_, &status, WNOHANG) == pid_;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) break;
        pid_ = -1;
        if (attempt == 4) throw std::runtime_error("slapd exited; see " + log);
    }
    if (!CanConnect(ldap_port_)) throw std::runtime_error("slapd does not listen; see " + log);
}

TestDirectory::~TestDirectory() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TestDirectory::Tool(const std::string& tool, const std::string& args,
                                const std::string& input) const {
    const std::string in = dir_ + "/tool.in";
    const std::string out = dir_ + "/tool.out";
    Write(in, input);
    std::string cmd = tool + " -x -H ldap://127.0.0.1:" + std::to_string(ldap_port_) + " -D '" +
                      kRootDn + "' -w " + kRootPassword + " " + args + " <" + in + " >" + out +
                      " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream o(out);
    std::string text((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    if (rc != 0) throw std::runtime_error(tool + " failed: " + text);
    return text;
}

}  // namespace kestrane::domain::testing
