/*
 * Turns manifest sections into catalogue rows, and the catalogue back into the text of
 * zqFileInfo.txt. get_manifest_contents yields manifest text, either the upload itself or a member
 * of a zip whose installers are stored on the way. parse_manifest takes such text, checks each
 * section, saves the versions in one transaction, settles which stay recommended and then rebuilds
 * the file. The rebuild reads stored rows, not the manifest, so versions from earlier manifests
 * stay in the file. The constant maps translate between package keys, display names and section
 * names. The mutable state shared between threads here is the zip limits, kept under a mutex.
 */
#include "versioning/manifest.hpp"

#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "framework/db/helpers.hpp"
#include "framework/db/query.hpp"
#include "settings/environment.hpp"
#include "versioning/installers.hpp"
#include "versioning/platforms.hpp"

namespace kestrane::versioning {

namespace fs = std::filesystem;
using db::Value;

// The keys must be lower case, because check_section lowers the Product value before it looks
// here. A product without an entry makes its section pass over silently. The three Product values
// that zqfile_text writes are all keys here.
const std::map<std::string, std::string>& PRODUCT_NAME_MAP() {
    static const std::map<std::string, std::string> m{
        {"server", "Quorlen Server"},
        {"client", "Quorlen Client"},
        {"webservice", "Quorlen Web Service"},
        {"kestranesvc", "Quorlen Kestrane"},
    };
    return m;
}

// Entries must be lower case, as they are compared with the lowered Package value. The list is
// consulted before the platform lookup, which would otherwise log an error for an unknown package.
const std::vector<std::string>& IGNORED_PACKAGES_LIST() {
    static const std::vector<std::string> v{"orvane"};
    return v;
}

const std::map<std::string, std::string>& CLIENT_PLATFORM_LEGACY_SECTION_MAP() {
    static const std::map<std::string, std::string> m{
        {"Linux", "zq-Client-Linux"},
        {"Windows 32-bit", "zq-Client"},
        {"Windows 64-bit", "zq-Client-x64"},
        {"Windows Msi", "zq-Client-msi"},
        {"Windows 64-bit Msi", "zq-Client-x64-msi"},
        {"Mac OS", "zq-Client-Mac"},
        {"Linux Arm", "zq-Client-Linux-arm"},
    };
    return m;
}

const std::map<std::string, std::string>& CLIENT_PLATFORM_SECTION_MAP() {
    static const std::map<std::string, std::string> m{
        {"Linux", "zq-Client-Linux"},
        {"Windows 32-bit", "zq-Client-Windows"},
        {"Windows 64-bit", "zq-Client-Windows-x64"},
        {"Windows Msi", "zq-Client-Windows-msi"},
        {"Windows 64-bit Msi", "zq-Client-Windows-msi-x64"},
        {"Mac OS", "zq-Client-MacOS"},
        {"Linux Arm", "zq-Client-Linux-arm"},
    };
    return m;
}

const std::map<std::string, std::string>& WEBSERVICE_PLATFORM_SECTION_MAP() {
    static const std::map<std::string, std::string> m{
        {"linux", "zq-WebService-Linux"},         {"windows", "zq-WebService-Windows"},
        {"linux-arm", "zq-WebService-Linux-arm"}, {"windows-x64", "zq-WebService-Windows-x64"},
        {"linux-x64", "zq-WebService-Linux-x64"},
    };
    return m;
}

// Needs an entry for each key of WEBSERVICE_PLATFORM_SECTION_MAP: zqfile_text finds a key there
// and then calls at() here, which throws std::out_of_range for a missing one.
const std::map<std::string, std::string>& WEBSERVICE_PLATFORM_LEGACY_PLATFORM_MAP() {
    static const std::map<std::string, std::string> m{
        {"linux", "Linux"},         {"windows", "Windows"},
        {"linux-arm", "Linux-arm"}, {"windows-x64", "Windows-x64"},
        {"linux-x64", "Linux-x64"},
    };
    return m;
}

namespace {

std::mutex g_limits_mutex;
// Empty until the first zip_limits or set_zip_limits call; from then on the environment is no
// longer consulted.
std::optional<ZipLimits> g_limits;

std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void debug(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
    if (logger) logger->debug(text);
}
void info(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
    if (logger) logger->info(text);
}

// A month-day-year date ("%m-%d-%Y": one or two digits for month and day, four for the year).
std::optional<std::chrono::year_month_day> parse_manifest_date(const std::string& text) {
    int m = 0, d = 0, y = 0;
    // For "3-15-2024" a is 1 and b is 4, which gives the parts "3", "15" and "2024". Without a
    // first dash b becomes npos too, so the one test below covers both missing dashes.
    std::size_t a = text.find('-'), b = a == std::string::npos ? a : text.find('-', a + 1);
    if (b == std::string::npos) return std::nullopt;
    // The length is checked before std::stoi, so the conversion can't overflow, and the digit test
    // refuses signs and blanks. A third dash ends up in the year part and fails here.
    auto digits = [](const std::string& s, std::size_t lo, std::size_t hi, int& out) {
        if (s.size() < lo || s.size() > hi) return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = std::stoi(s);
        return true;
    };
    if (!digits(text.substr(0, a), 1, 2, m) || !digits(text.substr(a + 1, b - a - 1), 1, 2, d) ||
        !digits(text.substr(b + 1), 4, 4, y))
        return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                    std::chrono::day(d)};
    // The parts may be well formed and still name no day, such as "2-30-2024" or month 13.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::optional<long long> parse_whole_number(const std::string& text) {
    // Eighteen characters at most keep the value inside long long, whose largest value has 19
    // digits, so std::stoll below can't throw for range.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // A lone sign has no digits and would make std::stoll throw.
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
    return std::stoll(text);
}

std::string iso_date(const std::chrono::year_month_day& d) {
    // The zero padding matters: manifest_date_of_iso cuts at fixed positions, so 5 March 2024 has
    // to be "2024-03-05", not "2024-3-5".
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// "YYYY-MM-DD" (a stored RBK date) or a stored date-time as month-day-year.
std::string manifest_date_of_iso(const std::string& iso) {
    // Text too short to hold a date is handed back unchanged. Otherwise "2024-03-05" becomes
    // "03-05-2024", and anything after the tenth character, such as a time of day, is dropped.
    if (iso.size() < 10) return iso;
    return iso.substr(5, 2) + "-" + iso.substr(8, 2) + "-" + iso.substr(0, 4);
}
std::string manifest_date_of(const std::optional<db::DateTime>& t) {
    if (!t) return "";
    // Flooring, unlike a plain duration cast, also picks the right day for times before 1970,
    // where a cast would round towards the later day.
    const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*t));
    return manifest_date_of_iso(iso_date(ymd));
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte announces. A stray continuation byte
        // or a lead byte from 0xF8 up gives -1.
        const int n = c < 0x80         ? 0
                      : (c >> 5) == 6  ? 1
                      : (c >> 4) == 14 ? 2
                      : (c >> 3) == 30 ? 3
                                       : -1;
        // The last announced byte must lie inside the text: a final "E2 82" has n = 2 and size 2,
        // so it is refused before the loop below could read past the end.
        if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return false;
        // Keeps the payload bits of the lead byte; each continuation byte adds six more. For E2 82
        // AC the value goes from 0x2 to 0x82 to 0x20AC.
        std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are no UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

// The package key of a platform display name.
const std::string* package_key_of(const std::string& display) {
    // Searches the key-to-name map backwards, by value. The first key with that display name wins,
    // and a null result makes zqfile_text leave the version out.
    for (const auto& [key, name] : platformToPrintNameMap())
        if (name == display) return &key;
    return nullptr;
}

// The first row of that name (lowest identifier), created when there is none.
template <class T>
T row_named(const std::string& name, db::Database& d) {
    // The name is cut to 150 bytes before the lookup as well as before the insert, so an overlong
    // name finds the row it created earlier instead of adding another.
    const std::string cut = name.substr(0, 150);
    if (auto found = db::objects<T>(d).filter("name", Value(cut)).order_by({"id"}).first())
        return *found;
    T row;
    row.name = cut;
    // parse_manifest uses the id of the returned row at once, so a new row has to be saved before
    // it is returned.
    db::save(row, {}, d);
    return row;
}

// A checked section, ready to be applied.
struct CheckedSection {
    std::string product_key;
    std::string product_name;
    std::string platform_name;
    std::string version;
};

// The section's values when it is to be read; nothing when it is passed over (silently or with
// an error line).
std::optional<CheckedSection> check_section(const settings::IniSection& s,
                                            const std::shared_ptr<spdlog::logger>& logger) {
    const auto product = s.get("product");
    const auto package = s.get("package");
    const auto version = s.get("version");
    const auto status = s.get("status");
    const auto date = s.get("date");
    // All five keys are required. The short client sections of zqfile_text carry no Product,
    // Package or Status, so they are passed over without a message when the file is read back as a
    // manifest.
    if (!product || !package || !version || !status || !date) return std::nullopt;
    CheckedSection out;
    out.product_key = lower(*product);
    const auto name = PRODUCT_NAME_MAP().find(out.product_key);
    if (name == PRODUCT_NAME_MAP().end()) return std::nullopt;
    out.product_name = name->second;
    const std::string key = lower(*package);
    const auto& ignored = IGNORED_PACKAGES_LIST();
    if (std::find(ignored.begin(), ignored.end(), key) != ignored.end()) return std::nullopt;
    // Logs the cause and yields nothing, so one bad section is skipped while the others are still
    // read.
    auto refuse = [&](const std::string& cause) -> std::optional<CheckedSection> {
        if (logger) logger->error("Error while processing manifest: " + cause);
        return std::nullopt;
    };
    const std::string* display = platform_print_name(key);
    if (!display) return refuse(key + " does not match a known Package");
    out.platform_name = *display;
    // The parsed values are thrown away here; set_version_options parses them again. Testing first
    // matters because an exception there would leave the transaction and end the whole read
    // instead of skipping one section.
    if (!parse_manifest_date(*date))
        return refuse("time data '" + *date + "' does not match format '" + DATE_FMT + "'");
    if (auto rbk = s.get("rbk"); rbk && !parse_manifest_date(*rbk))
        return refuse("time data '" + *rbk + "' does not match format '" + DATE_FMT + "'");
    // "None" has to pass, since the client manifest file writes it for an unknown size.
    if (auto size = s.get("filesize"); size && *size != "None" && !parse_whole_number(*size))
        return refuse("invalid literal for int() with base 10: '" + *size + "'");
    out.version = *version;
    return out;
}

}  // namespace

ZipLimits zip_limits() {
    std::lock_guard lk(g_limits_mutex);
    if (!g_limits) {
        ZipLimits l;
        // Negative settings are raised to 0 before the cast, because -1 would turn into the
        // largest unsigned value and lift the limit. A limit of 0 refuses a zip with any member.
        l.max_members = static_cast<std::size_t>(
            std::max<long long>(0, settings::env_int("_KN_MANIFEST_ZIP_MAX_MEMBERS",
                                                     static_cast<long long>(l.max_members))));
        l.max_unpacked_bytes = static_cast<std::uint64_t>(std::max<long long>(
            0, settings::env_int("_KN_MANIFEST_ZIP_MAX_BYTES",
                                 static_cast<long long>(l.max_unpacked_bytes))));
        g_limits = l;
    }
    return *g_limits;
}

void set_zip_limits(ZipLimits limits) {
    std::lock_guard lk(g_limits_mutex);
    // Replaces whatever was cached. Called before the first zip_limits, it also keeps the
    // environment from being read at all.
    g_limits = limits;
}

ProductVersion& set_version_options(ProductVersion& version, const settings::IniSection& section,
                                    const std::string& product_key,
                                    const std::optional<std::string>& local_link_base) {
    const std::string status = section.get("status").value_or("");
    // Both flags are overwritten on each call, so a status such as "Normal" clears flags stored by
    // an earlier manifest. Whether a set recommended flag survives is settled later by
    // update_recommended_versions.
    version.obsolete = status == "obsolete" ? 1 : 0;
    version.recommended = status == "Recommended" ? 1 : 0;
    if (product_key == "server")
        version.supportsVerifiers = section.get("supportsverifiers").value_or("") == "True";
    const auto date = parse_manifest_date(section.get("date").value_or(""));
    if (!date) throw ManifestError("bad Date in section " + section.name);
    // The build date is stored as midnight at the start of that day, so two versions built on the
    // same day compare as equal in update_recommended_versions.
    version.buildDate =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days(*date));
    if (auto rbk = section.get("rbk")) {
        const auto d = parse_manifest_date(*rbk);
        if (!d) throw ManifestError("bad RBK in section " + section.name);
        // Stored in ISO form, so "1-5-2024" becomes "2024-01-05"; manifest_date_of_iso turns it
        // round again for the client manifest file.
        version.rbkDate = iso_date(*d);
    }
    if (auto link = section.get("link")) {
        if (local_link_base) {
            // Only the last part of the link is kept: "a/b/setup.exe" with the base "x" or "x/"
            // becomes "x/setup.exe". An empty base gets no slash. parse_installers_from_zipfile
            // stores members under their last path part too, so the two match.
            const auto slash = link->rfind('/');
            std::string base = *local_link_base;
            if (!base.empty() && base.back() != '/') base += '/';
            version.downloadLink =
                base + (slash == std::string::npos ? *link : link->substr(slash + 1));
        } else {
            version.downloadLink = *link;
        }
    }
    if (auto hash = section.get("checksumhash")) version.md5Hash = *hash;
    // "None" is what the client manifest file writes for an unknown size, so that the file reads
    // back as a manifest.
    if (auto size = section.get("filesize"); size && *size != "None") {
        const auto n = parse_whole_number(*size);
        if (!n) throw ManifestError("bad Filesize in section " + section.name);
        version.fileSizeInBytes = *n;
    }
    return version;
}

void update_recommended_versions(std::vector<ProductVersion> table,
                                 const std::vector<ProductVersion>& manifest, db::Database& d) {
    // Identifiers that have lost the flag during this call. The entries of manifest are constant
    // copies that still say recommended, so the loss has to be remembered here.
    std::set<std::int64_t> lost;
    auto earlier = [](const std::optional<db::DateTime>& a, const std::optional<db::DateTime>& b) {
        // A version without a build date counts as the oldest.
        if (!a) return b.has_value();
        // Strictly earlier: equal dates, or two missing ones, give false, so the version being
        // looked at wins a tie. With a date on the left and none on the right the result is false
        // as well.
        return b && *a < *b;
    };
    for (const auto& v : manifest) {
        // Without this skip a tie would leave no winner. If A and B share a build date, A takes
        // the flag from B; B's turn would then find A as a rival that is not later and clear A
        // too.
        if (lost.count(v.id)) continue;
        // Pointers into table stay valid because its size never changes here. The name comparison
        // keeps the version's own row from counting as its rival.
        std::vector<ProductVersion*> rivals;
        for (auto& row : table)
            if (row.recommended && row.product_id == v.product_id &&
                row.platform_id == v.platform_id && row.name != v.name)
                rivals.push_back(&row);
        const bool beaten = std::any_of(rivals.begin(), rivals.end(), [&](const ProductVersion* r) {
            return earlier(v.buildDate, r->buildDate);
        });
        if (beaten) {
            db::objects<ProductVersion>(d).filter("id", Value(v.id)).update({{"recommended", 0}});
            // The local copy must follow the database, or a later entry of the manifest would
            // still meet this row as a recommended rival.
            for (auto& row : table)
                if (row.id == v.id) row.recommended = 0;
            lost.insert(v.id);
            continue;
        }
        for (ProductVersion* r : rivals) {
            db::objects<ProductVersion>(d).filter("id", Value(r->id)).update({{"recommended", 0}});
            r->recommended = 0;
            lost.insert(r->id);
        }
    }
}

std::string zqfile_text(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    // The order decides between duplicates: the first version to claim a section name keeps it,
    // and later ones are left out. It also makes the text the same for the same catalogue.
    const auto versions =
        db::objects<ProductVersion>(d)
            .live()
            .filter("product__in",
                    std::vector<Value>{Value(ZQ_SERVER), Value(ZQ_WEB), Value(ZQ_CLIENT)})
            .order_by({"product__name", "name", "id"})
            .all();
    std::map<std::int64_t, std::string> platform_names;
    {
        std::vector<std::int64_t> ids;
        for (const auto& v : versions) ids.push_back(v.platform_id);
        // std::unique removes only neighbouring duplicates, so the identifiers are sorted first.
        // The names are then fetched in groups of up to 500 instead of with one query per version.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const auto& chunk : db::chunk(ids, 500))
            for (const auto& p :
                 db::objects<Platform>(d)
                     .filter("id__in", std::vector<Value>(chunk.begin(), chunk.end()))
                     .all())
                platform_names[p.id] = p.name;
    }
    std::string out;
    std::set<std::string> written;
    auto section = [&](const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
        out += "[" + name + "]\n";
        for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
        out += "\n";
        written.insert(name);
    };
    for (const auto& v : versions) {
        if (v.downloadLink.empty()) continue;
        if (v.product_id == ZQ_CLIENT && !v.recommended) continue;
        // An identifier without a platform row yields an empty name here instead of an exception.
        const std::string& display = platform_names[v.platform_id];
        const std::string* key = package_key_of(display);
        if (!key) {
            if (logger) logger->warn("Unable to find platform name for " + display);
            continue;
        }
        const std::string date = manifest_date_of(v.buildDate);
        std::optional<std::string> base;
        std::string package = *key;
        std::string product;
        std::vector<std::pair<std::string, std::string>> keys;
        if (v.product_id == ZQ_CLIENT) {
            product = "client";
            // The short section goes to the first recommended client of a platform that has a
            // link. Its name carries no version, so a second one would repeat the section name.
            auto shortname = CLIENT_PLATFORM_LEGACY_SECTION_MAP().find(display);
            if (shortname != CLIENT_PLATFORM_LEGACY_SECTION_MAP().end() &&
                !written.count(shortname->second))
                section(shortname->second, {{"Version", v.name},
                                            {"Date", date},
                                            {"Downloadable", "True"},
                                            {"Link", v.downloadLink}});
            auto full = CLIENT_PLATFORM_SECTION_MAP().find(display);
            if (full != CLIENT_PLATFORM_SECTION_MAP().end()) base = full->second;
        } else if (v.product_id == ZQ_WEB) {
            product = "webservice";
            // This map is keyed by package key, while the client maps are keyed by display name.
            // For "linux-arm" the base is "zq-WebService-Linux-arm" and Package is "Linux-arm",
            // which check_section lowers to the same key again.
            auto full = WEBSERVICE_PLATFORM_SECTION_MAP().find(*key);
            if (full != WEBSERVICE_PLATFORM_SECTION_MAP().end()) {
                base = full->second;
                package = WEBSERVICE_PLATFORM_LEGACY_PLATFORM_MAP().at(*key);
            }
        } else {
            product = "server";
            // Left out of the file, but kept: recorders report such versions as running.
            if (!v.rbkDate || v.rbkDate->empty()) continue;
            base = display;
            // RBK and SupportsVerifiers go in before the common keys, so they stand first in
            // server sections and are absent from the others.
            keys.emplace_back("RBK", manifest_date_of_iso(*v.rbkDate));
            keys.emplace_back("SupportsVerifiers", !v.supportsVerifiers   ? "None"
                                                   : *v.supportsVerifiers ? "True"
                                                                          : "False");
        }
        // Client and web-service platforms outside the maps have no base and are skipped. Where
        // the short and the full client name are equal, as "zq-Client-Linux" is, the short section
        // has already taken the base name and no full section follows.
        if (!base || written.count(*base)) continue;
        // The version is part of the full name, as in "zq-Client-MacOS-9.1", so several versions
        // of one platform can stand side by side.
        const std::string name = *base + "-" + v.name;
        if (written.count(name)) continue;
        keys.insert(keys.end(),
                    {{"Version", v.name},
                     {"Date", date},
                     {"Downloadable", "True"},
                     {"Link", v.downloadLink},
                     {"Package", package},
                     {"Product", product},
                     {"Filesize", v.fileSizeInBytes ? std::to_string(*v.fileSizeInBytes) : "None"},
                     {"ChecksumType", "md5"},
                     {"ChecksumHash", v.md5Hash},
                     {"Status", v.recommended ? "Recommended" : "Normal"}});
        section(name, keys);
    }
    return out;
}

void build_zqfile(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    // The text is complete before the folder is touched, so a failing query leaves the old file in
    // place.
    const std::string text = zqfile_text(logger, d);
    const fs::path folder = INSTALLERS_PATH();
    fs::create_directories(folder);
    const fs::path target = folder / ZQFILE_NAME;
    info(logger, "Writing updated zqFileInfo.txt to " + target.string());
    // Written beside and moved over the old file, so the installers page never serves half.
    std::string tmp = (folder / ".zqFileInfo.txt.XXXXXX").string();
    // mkstemp replaces the six X with a unique suffix and creates the file, so concurrent rebuilds
    // don't share a temporary. The descriptor isn't needed, as the stream below opens the file
    // again by name.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot write " + target.string());
    ::close(fd);
    try {
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text;
            // Closed by hand so that the check below also sees a failure to flush the last
            // buffered bytes; the destructor would swallow it.
            f.close();
            if (!f) throw std::runtime_error("cannot write " + target.string());
        }
        // mkstemp makes the file readable by its owner alone. The rights are widened before the
        // rename, so the file is never visible under its final name with the narrow ones.
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
        // The temporary lies in the same folder as the target, which keeps the rename within one
        // file system, where it replaces the old file in one step.
        fs::rename(tmp, target);
    } catch (...) {
        std::error_code ec;
        // The form with an error code doesn't throw, so a failed removal can't hide the exception
        // being passed on.
        fs::remove(tmp, ec);
        throw;
    }
}

void parse_manifest(const std::shared_ptr<spdlog::logger>& logger, const std::string& text,
                    const std::optional<std::string>& local_link_base, db::Database& d) {
    debug(logger, "ini: " + text);
    // Parsed before the transaction opens, so unreadable text ends the call before a row changes.
    const settings::IniDocument doc = settings::read_ini_config(text);
    std::vector<ProductVersion> recommended;
    db::atomic(
        [&] {
            for (const auto& s : doc.sections) {
                const auto checked = check_section(s, logger);
                if (!checked) continue;
                // Platform and product rows are created only for a section that passed its checks,
                // so a refused section leaves none behind.
                const Platform platform = row_named<Platform>(checked->platform_name, d);
                const Product product = row_named<Product>(checked->product_name, d);
                // Name, platform and product together identify a version, so reading the same
                // manifest twice updates the row. The name is cut to 150 bytes, as in row_named.
                auto [version, created] = db::safe_get_or_create<ProductVersion>(
                    {{"name", Value(checked->version.substr(0, 150))},
                     {"platform", Value(platform.id)},
                     {"product", Value(product.id)}},
                    d);
                // A version that had been marked as removed loses that mark when a manifest lists
                // it again.
                version.removalDate.reset();
                set_version_options(version, s, checked->product_key, local_link_base);
                db::save(version, {}, d);
                // Collected after the save, so the copy carries the row's id, which
                // update_recommended_versions needs to find it.
                if (version.recommended) recommended.push_back(version);
            }
        },
        d);
    // Queried after the sections are saved, so the table holds this manifest's recommended rows
    // beside the older ones. This must come before build_zqfile, which writes clients only while
    // they are recommended.
    update_recommended_versions(
        db::objects<ProductVersion>(d).live().filter("recommended", 1).all(), recommended, d);
    build_zqfile(logger, d);
}

namespace {

// Files written under temporary names in the installers folder, removed unless moved in.
class PendingFiles {
  public:
    explicit PendingFiles(fs::path folder) : folder_(std::move(folder)) {}
    // Runs on success and on an exception alike. After a completed commit the list is empty and
    // nothing is removed; otherwise the temporaries go. The error code keeps the destructor from
    // throwing.
    ~PendingFiles() {
        for (const auto& [tmp, name] : files_) {
            std::error_code ec;
            fs::remove(tmp, ec);
        }
    }
    // A copy would remove the same temporaries a second time, perhaps while the first object still
    // needs them.
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;

    // A new empty temporary file for the member `name`.
    fs::path add(const std::string& name) {
        std::string tmp = (folder_ / ".upload-XXXXXX").string();
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) throw std::runtime_error("cannot write into " + folder_.string());
        ::close(fd);
        // The final name is only remembered here; no file of that name is touched before commit.
        files_.emplace_back(tmp, name);
        return tmp;
    }
    // Moves every file to its name, later members replacing earlier ones of the same name.
    void commit() {
        // Goes in the order of add, so the last of two equal names ends up in the folder. If a
        // step throws, the list is still full and the destructor removes the temporaries that were
        // not moved.
        for (const auto& [tmp, name] : files_) {
            fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
            fs::rename(tmp, folder_ / name);
        }
        files_.clear();
    }

  private:
    fs::path folder_;
    std::vector<std::pair<fs::path, std::string>> files_;
};

}  // namespace

std::optional<std::string> parse_installers_from_zipfile(
    const std::shared_ptr<spdlog::logger>& logger, const std::string& zip_bytes) {
    // Copied once, so a concurrent set_zip_limits can't change the limits halfway through an
    // archive.
    const ZipLimits limits = zip_limits();
    const fs::path folder = INSTALLERS_PATH();
    fs::create_directories(folder);
    // Every archive ends with its directory's end record (22 bytes, then a comment of at most
    // 65535); text without one is no zip, however its name ends.
    const std::size_t tail = std::min<std::size_t>(zip_bytes.size(), 22 + 65535);
    if (zip_bytes.size() < 22 ||
        zip_bytes.rfind(std::string("PK\x05\x06", 4)) == std::string::npos ||
        zip_bytes.rfind(std::string("PK\x05\x06", 4)) < zip_bytes.size() - tail)
        throw ManifestError("not a zip archive");
    std::istringstream in(zip_bytes);
    std::vector<Poco::Zip::ZipLocalFileHeader> members;
    try {
        Poco::Zip::ZipArchive archive(in);
        for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it)
            members.push_back(it->second);
    } catch (const std::exception& e) {
        throw ManifestError(std::string("unreadable zip: ") + e.what());
    }
    // Tested on the directory alone, before a temporary file exists or a byte is unpacked.
    if (members.size() > limits.max_members)
        throw ManifestError("the zip holds " + std::to_string(members.size()) +
                            " members, more than " + std::to_string(limits.max_members));
    // Puts the members in the order of their data in the archive. "Later replaces earlier" in
    // commit and "the last manifest wins" below both depend on this order.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.getStartPos() < b.getStartPos(); });
    // Declared before the loop, so each exception thrown from it removes the files written so far.
    PendingFiles pending(folder);
    std::optional<std::string> manifest;
    // Counts across all members, the manifest included, so many small members reach the limit just
    // as one large one does.
    std::uint64_t unpacked = 0;
    std::vector<char> buffer(1 << 16);
    for (const auto& member : members) {
        if (member.isDirectory()) continue;
        const std::string& path = member.getFileName();
        // The 15 is the length of "/zqFileInfo.txt", so something must stand before the slash.
        // "sub/zqFileInfo.txt" is a manifest, while "my-zqFileInfo.txt" is treated as an
        // installer.
        const bool is_manifest =
            path == ZQFILE_NAME ||
            (path.size() > 15 && path.ends_with(std::string("/") + ZQFILE_NAME));
        std::optional<std::string> name;
        if (!is_manifest) {
            // Folders inside the archive are flattened: "a/b/setup.exe" is stored as "setup.exe".
            // A member whose name is refused is skipped, and the rest of the archive is still
            // read.
            name = installer_file_name(path);
            if (!name) continue;
            debug(logger, "dir:" + folder.string() + " file:" + *name);
            info(logger, "Attempting to write " + *name + " from zipfile");
        } else {
            info(logger, "Parsing custom zqFileInfo.txt from zipfile");
        }
        std::string text;
        std::ofstream out;

        if (name) out.open(pending.add(*name), std::ios::binary | std::ios::trunc);
        try {
            // Reading the directory or the previous member can leave the end or fail flag set on
            // the shared stream, and it could then not be moved to this member's data.
            in.clear();
            Poco::Zip::ZipInputStream data(in, member, true);
            while (data) {
                data.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                // The last read is usually short and sets the fail flag, yet gcount still tells
                // how many bytes arrived. They are handled before the loop condition ends the
                // loop.
                const auto n = static_cast<std::size_t>(data.gcount());
                if (n == 0) break;
                // Counts the bytes that really come out, not the sizes stated in the headers, and
                // tests before writing. With a limit of 100000, the first full buffer of 65536 is
                // written and a second one, making 131072, throws.
                unpacked += n;
                if (unpacked > limits.max_unpacked_bytes)
                    throw ManifestError("the zip unpacks to more than " +
                                        std::to_string(limits.max_unpacked_bytes) + " bytes");
                if (name)
                    out.write(buffer.data(), static_cast<std::streamsize>(n));
                else
                    text.append(buffer.data(), n);
            }
            // The unpacker reports a check sum that does not match as a failed read.
            if (data.bad()) throw ManifestError("unreadable member " + path);
        } catch (const ManifestError&) {
            // Passed on unchanged; ManifestError derives from std::exception, so the handler below
            // would otherwise wrap its message a second time.
            throw;
        } catch (const std::exception& e) {
            throw ManifestError("unreadable member " + path + ": " + e.what());
        }
        if (name) {
            // Closing flushes the rest, so the check catches a full disk too. That is a
            // std::runtime_error, since the storage failed and not the upload.
            out.close();
            if (!out) throw std::runtime_error("cannot write " + *name);
            continue;
        }
        if (!valid_utf8(text)) throw ManifestError(path + " is not UTF-8");
        // An empty manifest member doesn't displace the text of an earlier one.
        if (!text.empty()) {
            debug(logger, "contents: " + text);
            manifest = std::move(text);
        }
    }
    // Reached only when each member was read without an exception; until here the installers exist
    // only under temporary names.
    pending.commit();
    return manifest;
}

std::optional<std::string> get_manifest_contents(const std::shared_ptr<spdlog::logger>& logger,
                                                 const std::string& file_name,
                                                 const std::string& data) {
    // A zip without a manifest gives nothing although its installers have been stored, while any
    // other upload gives its text, even when that is empty.
    if (file_name.ends_with(".zip")) return parse_installers_from_zipfile(logger, data);
    if (!valid_utf8(data)) throw ManifestError(file_name + " is not UTF-8");
    return data;
}

}  // namespace kestrane::versioning
