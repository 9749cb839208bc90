#include "vault/local_secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrane::vault {
namespace {

std::string strip_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::optional<std::string> read_key_file(const std::filesystem::path& key_file) {
    struct stat st {};
    if (::stat(key_file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SecretError("key file " + key_file.string() +
                          " cannot be read: " + std::strerror(errno));
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw SecretError("key file " + key_file.string() +
                          " is readable by others; it must have mode 0600 or 0400");
    }
    std::ifstream in(key_file, std::ios::binary);
    if (!in) throw SecretError("key file " + key_file.string() + " cannot be opened");
    std::ostringstream ss;
    ss << in.rdbuf();
    return strip_newline(ss.str());
}

std::string random_hex(std::size_t n) {
    if (sodium_init() < 0) throw SecretError("libsodium could not be initialised");
    std::string raw(n, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex(2 * n + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    sodium_memzero(raw.data(), raw.size());
    return hex;
}

}  // namespace

std::optional<std::string> read_secret(const std::string& env_name,
                                       const std::filesystem::path& key_file) {
    if (const char* v = std::getenv(env_name.c_str()); v != nullptr && *v != '\0') {
        return std::string(v);
    }
    if (key_file.empty()) return std::nullopt;
    return read_key_file(key_file);
}

std::string read_or_create_secret(const std::string& env_name,
                                  const std::filesystem::path& key_file, std::size_t random_bytes,
                                  bool hex_prefix) {
    if (auto v = read_secret(env_name, key_file); v && !v->empty()) return *v;
    if (key_file.empty()) throw SecretError(env_name + " is not set and no key file is configured");

    std::filesystem::path folder = key_file.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw SecretError("key folder " + folder.string() + " cannot be made");
        ::chmod(folder.c_str(), 0700);
    }
    // Write a private temporary file, then link it into place: link() fails when another
    // process won the race, and nobody ever sees a half-written key file.
    std::string value = (hex_prefix ? "hex:" : "") + random_hex(random_bytes);
    std::string tmp =
        key_file.string() + ".tmp." + std::to_string(::getpid()) + "." + random_hex(4);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw SecretError("key file " + key_file.string() + " cannot be created");
    std::string content = value + "\n";
    bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        throw SecretError("key file " + key_file.string() + " cannot be written");
    }
    int linked = ::link(tmp.c_str(), key_file.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && link_errno != EEXIST) {
        throw SecretError("key file " + key_file.string() + " cannot be created");
    }
    auto stored = read_key_file(key_file);
    if (!stored || stored->empty())
        throw SecretError("key file " + key_file.string() + " is empty");
    return *stored;
}

}  // namespace kestrane::vault
