/*
 * Packs a configuration's stored files into a zip held in memory and derives the names used inside
 * it and for its download. The build first looks up stored paths in the database and reads the
 * bytes behind them, stops if one was missing, and only then writes the zip. Member and header
 * names go through one cleaning function, so a change to that function changes them all.
 */
#include "server/config_archive.hpp"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/http/request.hpp"
#include "server/media.hpp"

namespace kestrane::server {

namespace fs = std::filesystem;
using db::Value;

// Filters byte by byte, then erases ".." until none is left. The filter has to run first, because
// dropping a character can bring two dots together: "a/./.b" becomes "a..b" and then "ab". The
// result may be empty, as it is for "../..".
std::string archive_safe_name(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare as
        // negative, fall below 0x20 and be dropped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == '"' || c == '\'' || u < 0x20 || u == 0x7f) continue;
        out.push_back(c);
    }
    // Removing one ".." may join two dots into another.
    for (auto at = out.find(".."); at != std::string::npos; at = out.find("..")) out.erase(at, 2);
    return out;
}

std::string settings_member_name(const std::string& server_name, const std::string& config_name) {
    return archive_safe_name(server_name + "_" + config_name) + ".settings";
}

// "Lab 1" and "Night" give "lab_1_night.config", or "lab_1_night.graphics" without `config`.
std::string config_download_name(const std::string& server_name, const std::string& config_name,
                                 bool config) {
    std::string name = archive_safe_name(server_name + "_" + config_name);
    for (char& c : name) {
        if (c == ' ') c = '_';
        // std::tolower is undefined for negative values other than EOF, hence the detour through
        // unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name + (config ? ".config" : ".graphics");
}

// Cleaning comes first because the name is placed between quotes: a quote left in it would end the
// value early. The replacement works on bytes, so a two-byte UTF-8 letter such as "ë" shows up as
// "__" in the ASCII name.
std::string attachment_disposition(const std::string& file_name) {
    const std::string safe = archive_safe_name(file_name);
    std::string ascii;
    for (char c : safe) ascii.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '_');
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           framework::http::percent_encode(safe, "!#$&+-.^_`|~");
}

namespace {

// The bytes of a stored file inside the media folder; nothing when it is not there.
std::optional<std::string> stored_bytes(const std::string& stored,
                                        const std::shared_ptr<spdlog::logger>& logger) {
    auto path = media_path(stored, logger);
    std::error_code ec;
    // With the error_code overload a failed status check yields false instead of an exception, so
    // it counts as a missing file.
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // For an empty file this sets only the stream's fail bit; str() still returns an empty string,
    // so the file counts as present with no bytes.
    bytes << in.rdbuf();
    return bytes.str();
}

// The last component of a stored path, as a safe member name.
std::string stored_file_name(const std::string& stored) {
    std::string name = archive_safe_name(fs::path(stored).filename().string());
    return name.empty() ? "file" : name;
}

// Gives nothing both when there is no id and when no row has that id; the caller reports the two
// alike.
std::optional<std::string> media_file_of(std::optional<std::int64_t> media_id, db::Database& d) {
    if (!media_id) return std::nullopt;
    auto row = db::objects<ServerConfigMedia>(d).filter("id", Value(*media_id)).first();
    if (!row) return std::nullopt;
    return row->fileData;
}

}  // namespace

ServerConfigZip ServerConfigZip::build(const ServerConfig& config, bool graphics,
                                       const std::shared_ptr<spdlog::logger>& logger,
                                       db::Database& d) {
    ServerConfigZip out;
    struct Member {
        std::string name, bytes;
    };
    std::vector<Member> members;
    // A missing file only records its text and returns, so the members after it are still tried.
    auto add = [&](const std::optional<std::string>& stored, const std::string& name,
                   const std::string& missing) {
        std::optional<std::string> bytes;
        if (stored && !stored->empty()) bytes = stored_bytes(*stored, logger);
        if (!bytes) {
            out.error = missing;
            return;
        }
        members.push_back({name, std::move(*bytes)});
    };

    auto server = db::objects<Server>(d).filter("id", Value(config.server_id)).first();
    const std::string server_name = server ? server->name : std::string();
    add(media_file_of(config.media_id, d), settings_member_name(server_name, config.name),
        CONFIG_FILE_MISSING_TEXT);
    if (config.secureMedia_id) {
        auto secure = media_file_of(config.secureMedia_id, d);
        // Without a stored path the name falls back to "file", but add() then fails and never uses
        // it.
        add(secure, stored_file_name(secure.value_or("")), SECURE_FILE_MISSING_TEXT);
    }
    if (graphics) {
        auto joins = db::objects<ServerConfigServerMapJoin>(d)
                         .filter("serverConfigMedia", Value(config.media_id))
                         .order_by({"id"})
                         .values({"serverMap__fileData"});
        // The rows come in id order, which keeps the numbering of equal names below the same from
        // one download to the next.
        for (const auto& row : joins) {
            const std::string stored = db::to_text(row.front().second);
            add(stored, stored_file_name(stored), GRAPHICS_FILE_MISSING_TEXT);
        }
    }
    // One missing file is enough to return without data; a partial archive is never produced.
    if (!out.error.empty()) return out;

    std::ostringstream zip;
    Poco::Zip::Compress compress(zip, true);
    std::set<std::string> used;
    for (auto& m : members) {
        // Two stored files of one last name would make two members of one name.
        std::string name = m.name;
        // insert() reports whether the name was new. Three files called "map.png" become
        // "map.png", "2_map.png" and "3_map.png"; a number that is already taken is passed over.
        for (int n = 2; !used.insert(name).second; ++n) name = std::to_string(n) + "_" + m.name;
        std::istringstream in(m.bytes);
        compress.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX),
                         Poco::Zip::ZipCommon::CM_STORE);
        out.members.push_back(name);
    }
    // Closing writes the zip's central directory, so the bytes must not be taken from the stream
    // before it.
    compress.close();
    out.data = zip.str();
    return out;
}

}  // namespace kestrane::server
