#include "settings/secrets.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace kestrane::settings {

namespace {

struct Defined {
    SecretInfo info;
    std::string fallback;
};

const std::vector<Defined>& table() {
    // The fallbacks keep an installation that configured nothing working; production sets
    // the values its stored data was written with.
    static const std::vector<Defined> t = [] {
        auto env = [](std::string_view n) {
            std::string e = "_KN_SECRET_";
            for (char c : n) e += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return e;
        };
        std::vector<Defined> v = {
            {{"client_file_key", "", 16, "configuration file and client download files"},
             "kestrane-cfg-key"},
            {{"vault_default_key", "", 0, "credential vault default key"}, "kestrane-vault-k"},
            {{"vault_iv", "", 16, "credential vault initialisation vector"}, "kestrane-vaultiv"},
            {{"server_password_key", "", 15, "recorder passwords"}, "kestrane-srv-pw"},
            {{"admin_password_key", "", 15, "gateway administrator passwords"}, "kestrane-adm-pw"},
            {{"email_server_key", "", 15, "e-mail server passwords"}, "kestrane-eml-pw"},
            {{"ldap_bind_password_key", "", 17, "directory bind passwords"}, "kestrane-ldap-key"},
            {{"ldap_clear_server_password", "", 14, "directory users' recorder password"},
             "placeholder pw"},
        };
        for (auto& d : v) d.info.environment_variable = env(d.info.name);
        return v;
    }();
    return t;
}

const Defined& find(std::string_view name) {
    for (const auto& d : table())
        if (d.info.name == name) return d;
    throw SecretError("unknown secret: " + std::string(name));
}

std::string environment_name(std::string_view n) {
    std::string e = "_KN_SECRET_";
    for (char c : n) e += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return e;
}

std::string decode_hex_form(const std::string& v, std::string_view name) {
    if (v.rfind("hex:", 0) != 0) return v;
    std::string hex = v.substr(4);
    if (hex.size() % 2) throw SecretError("secret " + std::string(name) + " has bad hex text");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            throw SecretError("secret " + std::string(name) + " has bad hex text");
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::optional<std::string> from_file(const std::string& name, std::filesystem::path* used) {
    auto p = secrets_dir() / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) throw SecretError("key file " + p.string() + " is not a file");
    if ((st.st_mode & 077) != 0)
        throw SecretError("key file " + p.string() +
                          " must be readable and writable by its owner only (mode 0600 or 0400)");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw SecretError("key file " + p.string() + " must belong to root or to this user");
    std::ifstream in(p, std::ios::binary);
    if (!in) throw SecretError("key file " + p.string() + " cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string v = ss.str();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (used) *used = p;
    return v;
}

}  // namespace

std::filesystem::path secrets_dir() {
    const char* d = std::getenv("_KN_SECRETS_DIR");
    return d && *d ? std::filesystem::path(d) : std::filesystem::path("/etc/kestrane/secrets");
}

const std::vector<SecretInfo>& defined_secrets() {
    static const std::vector<SecretInfo> v = [] {
        std::vector<SecretInfo> r;
        for (const auto& d : table()) r.push_back(d.info);
        return r;
    }();
    return v;
}

std::string secret(std::string_view name) {
    const Defined& d = find(name);
    std::string value;
    if (const char* e = std::getenv(d.info.environment_variable.c_str()); e && *e) {
        value = e;
    } else if (auto f = from_file(d.info.name, nullptr)) {
        value = *f;
    } else {
        value = d.fallback;
    }
    value = decode_hex_form(value, name);
    if (d.info.expected_length && value.size() != d.info.expected_length)
        throw SecretError("secret " + d.info.name + " must be " +
                          std::to_string(d.info.expected_length) + " bytes long, not " +
                          std::to_string(value.size()));
    return value;
}

std::string secret_source(std::string_view name) {
    const Defined& d = find(name);
    if (const char* e = std::getenv(d.info.environment_variable.c_str()); e && *e)
        return "environment";
    std::filesystem::path used;
    if (from_file(d.info.name, &used)) return "file " + used.string();
    return "default";
}

std::vector<std::string> placeholder_secrets() {
    std::vector<std::string> out;
    for (const auto& d : table())
        if (secret_source(d.info.name) == "default") out.push_back(d.info.name);
    return out;
}

std::vector<std::string> generate_secret_files(const std::filesystem::path& dir) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto random_text = [](std::size_t n) {
        std::string out;
        while (out.size() < n) {
            unsigned char buf[64];
            if (::getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf))
                throw SecretError("the system's random source failed");
            for (unsigned char b : buf)
                if (b < 248 && out.size() < n) out += alphabet[b % 62];  // 248 = 4 * 62: unbiased
        }
        return out;
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw SecretError("secrets folder " + dir.string() + " cannot be made");
    ::chmod(dir.c_str(), 0700);
    std::vector<std::string> written;
    for (const auto& d : table()) {
        const auto path = dir / d.info.name;
        if (std::filesystem::exists(path, ec)) continue;
        std::string value = random_text(d.info.expected_length ? d.info.expected_length : 16);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw SecretError("key file " + path.string() + " cannot be created");
        value += "\n";
        bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size()) &&
                  ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) throw SecretError("key file " + path.string() + " cannot be written");
        written.push_back(d.info.name);
    }
    return written;
}

std::string secret_setting(std::string_view name) {
    struct Setting {
        std::string_view name, fallback;
    };
    static const Setting settings[] = {
        {secret_setting_names::installer_download_username, ""},
        {secret_setting_names::installer_download_password, ""},
        {secret_setting_names::installer_signer_subject, ""},
        {secret_setting_names::installer_public_key_file, "/usr/local/zantor/ktr/zantor.asc"},
        {secret_setting_names::installer_key_fingerprint, ""},
    };
    for (const auto& s : settings) {
        if (s.name != name) continue;
        if (const char* e = std::getenv(environment_name(name).c_str()); e && *e) return e;
        if (auto f = from_file(std::string(name), nullptr)) return *f;
        return std::string(s.fallback);
    }
    throw SecretError("unknown secret setting: " + std::string(name));
}

}  // namespace kestrane::settings
