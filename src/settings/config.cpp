#include "settings/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "utils/blob_cipher.hpp"

namespace kestrane::settings {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80)
            n = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (n > 0 && i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Writes the whole file; `owner_only` creates it (or narrows it) to mode 0600, for files that
// hold secrets in clear.
bool write_file(const std::filesystem::path& p, std::string_view data, bool owner_only) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) return false;
    bool ok = !owner_only || ::fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

// True when the first line that is neither blank nor a comment is not a section header.
bool needs_root_section(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t b = line.find_first_not_of(" \t\r\v\f");
        if (b == std::string_view::npos) continue;
        if (line[b] == '#' || line[b] == ';') continue;
        return line[b] != '[';
    }
    return true;
}

bool read_file(const std::filesystem::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

}  // namespace

const std::vector<std::string>& config_keys() {
    static const std::vector<std::string> keys = {
        "DefaultEngine",        "DefaultName",        "DefaultUser",        "DefaultPass",
        "DefaultHost",          "DefaultPort",        "extra_params",       "LegacyEngine",
        "LegacyName",           "LegacyUser",         "LegacyPass",         "LegacyHost",
        "LegacyPort",           "MediaRoot",          "StaticRoot",         "PostgresDir",
        "VMSAuditLogTimer",     "WebServiceHostname", "WebServiceHttpPort", "WebServiceHttpsPort",
        "ExternalRequestCAFile"};
    return keys;
}

std::string KtrConfig::get(std::string_view key) const {
    std::string k = lower(key);
    for (const auto& [n, v] : values)
        if (lower(n) == k) return v;
    return "";
}

void KtrConfig::set(std::string_view key, std::string value) {
    std::string k = lower(key);
    for (const auto& name : config_keys())
        if (lower(name) == k) {
            values[name] = std::move(value);
            return;
        }
    values[std::string(key)] = std::move(value);
}

KtrConfig KtrConfig::from_ini(const IniDocument& doc) {
    KtrConfig c;
    for (const auto& k : config_keys()) c.values[k] = "";
    if (doc.sections.empty()) return c;
    for (const auto& k : config_keys()) c.values[k] = doc.sections.front().get(k).value_or("");
    return c;
}

std::string KtrConfig::to_ini_text() const {
    std::string out = "[Kestrane]\n";
    for (const auto& k : config_keys()) {
        auto it = values.find(k);
        if (it == values.end() || it->second.empty()) continue;
        out += k + "=" + it->second + "\n";
    }
    return out;
}

IniDocument get_decrypted_config(std::string_view file_bytes, std::string_view key) {
    std::string text;
    try {
        text = utils::decrypt_and_decompress(file_bytes, key);
    } catch (const std::exception& e) {
        throw ConfigError(std::string("it does not decipher with the configured key: ") + e.what());
    }
    if (!valid_utf8(text)) throw ConfigError("its text is not UTF-8");
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (needs_root_section(text)) text = "[root]\n" + text;
    try {
        return read_ini_config(text);
    } catch (const IniError& e) {
        throw ConfigError(std::string("its text does not parse: ") + e.what());
    }
}

KtrConfig ReadConfig(const std::filesystem::path& path, std::string_view key) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw ConfigError("configuration file " + path.string() + " is missing");
    std::string bytes;
    if (!std::filesystem::is_regular_file(path, ec) || !read_file(path, bytes))
        throw ConfigError("configuration file " + path.string() + " cannot be read");
    try {
        return KtrConfig::from_ini(get_decrypted_config(bytes, key));
    } catch (const ConfigError& e) {
        throw ConfigError("configuration file " + path.string() + " is unreadable: " + e.what());
    }
}

void WriteConfig(const std::filesystem::path& path, std::string_view ini_text,
                 std::string_view key) {
    std::string blob = utils::compress_encrypt(ini_text, key);
    if (!write_file(path, blob, false))
        throw ConfigError("configuration file " + path.string() + " cannot be written");
}

int generate_file(const std::filesystem::path& folder, bool encipher, std::string_view key) {
    auto source = folder / (encipher ? WORKING_COPY_NAME : CONFIG_FILE_NAME);
    auto target = folder / (encipher ? CONFIG_FILE_NAME : WORKING_COPY_NAME);
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) return -3;
    std::string bytes;
    if (!std::filesystem::is_regular_file(source, ec) || !read_file(source, bytes)) return -2;
    std::string result =
        encipher ? utils::compress_encrypt(bytes, key) : utils::decrypt_and_decompress(bytes, key);
    // The working copy holds the database password in clear: only its owner may read it.
    return write_file(target, result, !encipher) ? 0 : -1;
}

}  // namespace kestrane::settings
