// Manifest reading on every engine: a fixture manifest of every kind of section against its
// written client manifest file (golden, byte for byte) and read back; recommended versions
// across manifests; unreadable text; uploads of plain manifests and zips of installers through
// the request entry point, including damaged and over-limit archives.
#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <sstream>

#include "versioning/manifest.hpp"
#include "versioning/services.hpp"
#include "versioning/tests/versioning_fixture.hpp"

namespace kestrane::versioning::testing {
namespace {

namespace http = kestrane::framework::http;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string lower_copy(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string read_file(const std::filesystem::path& p) {
    // Binary mode keeps line ends as they are on disk, which the byte for byte comparisons rely
    // on. A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A zip of (name, content) members in this order; a name ending in "/" is a folder.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members,
                     bool store = false) {
    std::ostringstream out;
    // The second argument tells Poco that the stream can seek, so it may go back and complete a
    // member's header once the data is written. A string stream allows that.
    Poco::Zip::Compress zip(out, true);
    for (const auto& [name, content] : members) {
        if (name.ends_with("/")) {
            zip.addDirectory(Poco::Path(name, Poco::Path::PATH_UNIX), Poco::DateTime());
            // A folder entry has no data, so its content is ignored.
            continue;
        }
        std::istringstream in(content);
        zip.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX),
                    store ? Poco::Zip::ZipCommon::CM_STORE : Poco::Zip::ZipCommon::CM_DEFLATE);
    }
    // Closing writes the archive's central directory, so it has to come before the bytes are taken
    // from the stream.
    zip.close();
    return out.str();
}

// One catalogue row as text, for comparing whole catalogues.
struct Row {
    // The field order matters: kCatalogue fills rows by position and leaves out the last field, so
    // its rows count as live. Nullable columns are held as text, to keep an absent value apart
    // from a zero or a false one.
    std::string product, platform, name;
    int recommended = 0, obsolete = 0;
    std::string verifiers, build, rbk, link, md5, size;
    bool live = true;
    // Defaulting this operator also gives the equality that the comparisons of whole vectors use.
    auto operator<=>(const Row&) const = default;
};
// GoogleTest finds this function by argument lookup, so a failed comparison prints readable rows
// instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.product << "|" << r.platform << "|" << r.name << "|rec " << r.recommended << "|obs "
        << r.obsolete << "|ver " << r.verifiers << "|" << r.build << "|rbk " << r.rbk << "|"
        << r.link << "|" << r.md5 << "|" << r.size << (r.live ? "" : "|removed");
}

// Fixture that looks at the two results of reading a manifest: the catalogue in the database,
// through catalogue(), named() and recommended_flags(), and the files in the installers folder,
// through zqfile() and folder(). Tests feed it either text, through parse_manifest, or a request
// built by upload().
class Manifest : public VersioningDbTest {
  protected:
    std::vector<Row> catalogue() {
        // The query is not narrowed to live versions, so removed ones appear too, with live set to
        // false. Rows come sorted by product name, platform name and version name, and expected
        // lists must be written in that order.
        std::vector<Row> out;
        for (const auto& v : fdb::objects<ProductVersion>()
                                 .select_related({"product", "platform"})
                                 .order_by({"product__name", "platform__name", "name"})
                                 .all()) {
            Row r;
            r.product = fdb::objects<Product>().get("id", Value(v.product_id)).name;
            r.platform = fdb::objects<Platform>().get("id", Value(v.platform_id)).name;
            r.name = v.name;
            r.recommended = v.recommended;
            r.obsolete = v.obsolete;
            // Three states are told apart: no value gives "null", otherwise the stored boolean
            // gives "true" or "false".
            r.verifiers = !v.supportsVerifiers ? "null" : *v.supportsVerifiers ? "true" : "false";
            r.build = v.buildDate ? fdb::format_datetime(*v.buildDate) : "";
            r.rbk = v.rbkDate.value_or("");
            r.link = v.downloadLink;
            r.md5 = v.md5Hash;
            r.size = v.fileSizeInBytes ? std::to_string(*v.fileSizeInBytes) : "";
            r.live = !v.removalDate;
            out.push_back(r);
        }
        return out;
    }
    std::string zqfile() { return read_file(installers() / ZQFILE_NAME); }
    std::string fixture(const std::string& name) {
        return read_file(std::filesystem::path(KN_VERSIONING_FIXTURES) / name);
    }
    std::string golden(const std::string& name) {
        return read_file(std::filesystem::path(KN_VERSIONING_GOLDEN) / name);
    }
    ProductVersion named(const std::string& name, const std::string& platform) {
        // The product is not part of the lookup, so the answer is clear only while a test keeps
        // one product for a given version and platform. Removed versions are found as well, which
        // the test of a returning version needs.
        return fdb::objects<ProductVersion>()
            .filter("name", Value(name))
            .filter("platform__name", Value(platform))
            .get();
    }
    http::Request upload(const std::string& host, const std::string& file_name,
                         const std::string& data) {
        http::Request r;
        r.method = "POST";
        r.host = host;
        r.secure = true;
        r.FILES.push_back({"ini", file_name, "application/octet-stream", data});
        return r;
    }
    std::vector<std::string> folder() {
        std::vector<std::string> out;
        // A folder that does not exist yet counts as empty, because iterating over it would throw.
        if (!std::filesystem::exists(installers())) return out;
        for (const auto& e : std::filesystem::directory_iterator(installers()))
            out.push_back(e.path().filename().string());
        // Directory iteration has no set order, so names are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::optional<std::string> site_domain() {
        auto rows = fdb::Database::get().query("SELECT domain FROM django_site WHERE id = 1");
        // No row gives no value, which differs from a row holding an empty domain.
        if (rows.empty()) return std::nullopt;
        return fdb::value_to_string(rows[0][0]);
    }
    // A server section for linux-x64.
    static std::string server_section(const std::string& version, const std::string& status,
                                      const std::string& date) {
        // The section name comes from the version alone, so two calls with the same version give a
        // repeated section, which one test uses as bad input. Dates are month first: "03-01-2026"
        // is the first of March. The text ends with a blank line, so sections can be joined
        // directly.
        return "[s-" + version + "]\nProduct = server\nPackage = linux-x64\nVersion = " + version +
               "\nStatus = " + status + "\nDate = " + date +
               "\nRBK = 01-01-2027\nLink = https://dl.example/files/" + version + ".deb\n\n";
    }
    std::map<std::string, int> recommended_flags() {
        std::map<std::string, int> out;
        for (const auto& v : fdb::objects<ProductVersion>().live().all())
            out[v.name] = v.recommended;
        return out;
    }
};

// What the fixture manifest must leave in the catalogue, in the order catalogue() sorts by and
// with the columns in the order of Row's fields. Empty text stands for a missing build date, RBK
// date, hash or size.
const std::vector<Row> kCatalogue{
    {"Quorlen Client", "Linux", "26.1.7.0", 1, 0, "null", "2026-03-02 00:00:00", "",
     "https://downloads.example.com/files/client.deb", "", ""},
    {"Quorlen Client", "Windows 64-bit", "26.1.5.0", 0, 0, "null", "2026-01-02 00:00:00", "",
     "https://downloads.example.com/files/client-old.exe", "", ""},
    {"Quorlen Client", "Windows 64-bit", "26.1.7.0", 1, 0, "null", "2026-03-02 00:00:00", "",
     "https://downloads.example.com/files/client.exe", "ffffffffffffffffffffffffffffffff", "42"},
    {"Quorlen Kestrane", "Linux 64-bit", "4.1.0.0", 1, 0, "null", "2026-02-02 00:00:00", "",
     "https://downloads.example.com/files/kestrane.deb", "", ""},
    {"Quorlen Server", "Linux 64-bit", "26.1.6.0", 0, 0, "true", "2026-01-01 00:00:00",
     "2025-12-01", "https://downloads.example.com/files/server-26.1.6.0.deb", "", "5"},
    // Status in lower case is no recommendation; no SupportsVerifiers key reads as false.
    {"Quorlen Server", "Linux 64-bit", "26.1.7.0", 0, 0, "false", "2026-03-01 00:00:00", "",
     "https://downloads.example.com/files/server-26.1.7.0.deb", "", ""},
    {"Quorlen Server", "Windows 64-bit", "26.1.7.0", 1, 0, "false", "2026-03-01 00:00:00",
     "2026-02-15", "https://downloads.example.com/files/server-26.1.7.0-x64.exe",
     "0123456789abcdef0123456789abcdef", "123456789"},
    {"Quorlen Web Service", "Linux 64-bit", "3.2.0.0", 0, 1, "null", "2025-11-30 00:00:00", "",
     "https://downloads.example.com/files/ws.tar.gz", "", ""},
    {"Quorlen Web Service", "Linux armhf", "3.2.0.0", 0, 0, "null", "2025-11-30 00:00:00", "",
     "https://downloads.example.com/files/ws-armhf.tar.gz", "", ""},
};

TEST_P(Manifest, AFixtureManifestFillsTheCatalogueAndWritesTheGoldenClientFile) {
    server::testing::CapturedLog log;
    // The logger is passed here because this test also checks which lines reading writes; other
    // tests pass null.
    parse_manifest(log.logger(), fixture("catalogue.ini"), std::nullopt);
    EXPECT_EQ(catalogue(), kCatalogue);
    EXPECT_EQ(zqfile(), golden("catalogue.txt"));

    std::vector<std::string> errors, orvane;
    for (const auto& line : log.lines()) {
        if (line.find("[error]") != std::string::npos) errors.push_back(line);
        // Compared in lower case, so the word is caught in any spelling of upper and lower case,
        // and in lines of any level, not just errors.
        if (lower_copy(line).find("orvane") != std::string::npos) orvane.push_back(line);
    }
    EXPECT_THAT(orvane, IsEmpty());
    // This one is an ASSERT because the next lines index into the list. Bad sections are reported
    // in the log while the good ones are still stored, as the catalogue comparison above shows.
    ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
    EXPECT_THAT(errors[0], HasSubstr("Error while processing manifest"));
    EXPECT_THAT(errors[0], HasSubstr("abc does not match a known Package"));
    for (const auto& e : errors) EXPECT_THAT(e, HasSubstr("Error while processing manifest"));

    // Reading the file again gives the versions of its full sections (the short client sections
    // carry no product), and a file equal to the first but for the Linux client, which only the
    // short section named.
    fdb::objects<ProductVersion>().remove(true);
    // Kept as a copy, because the next parse writes the client file again.
    const std::string first = zqfile();
    parse_manifest(nullptr, first, std::nullopt);
    std::vector<Row> expected;
    for (const auto& r : kCatalogue) {
        const bool written =
            (r.product == "Quorlen Server" && !r.rbk.empty()) ||
            (r.product == "Quorlen Client" && r.recommended && r.platform != "Linux") ||
            (r.product == "Quorlen Web Service" && r.platform == "Linux 64-bit");
        if (!written) continue;
        Row back = r;
        // The file carries no obsolete status: it writes "Normal".
        back.obsolete = 0;
        if (r.product == "Quorlen Client" || r.product == "Quorlen Web Service")
            back.verifiers = "null";
        expected.push_back(back);
    }
    EXPECT_EQ(catalogue(), expected);
    std::string without_linux_client = first;
    const auto at = without_linux_client.find("[zq-Client-Linux]\n");
    ASSERT_NE(at, std::string::npos);
    // Erases from the section's header up to and including the blank line that ends it; the 2
    // covers both newline characters. The ASSERT before it matters, since erasing at npos would
    // throw.
    without_linux_client.erase(at, without_linux_client.find("\n\n", at) + 2 - at);
    EXPECT_EQ(zqfile(), without_linux_client);
}

TEST_P(Manifest, TheNewestBuildDateKeepsTheRecommendationAcrossManifests) {
    // The test reads manifests one after another into the same catalogue, so each step starts from
    // the flags the one before it left.
    parse_manifest(nullptr, server_section("26.1.8.0", "Recommended", "03-01-2026"), std::nullopt);
    // An older build recommended later loses to the stored newer one.
    parse_manifest(nullptr, server_section("26.1.9.0", "Recommended", "01-01-2026"), std::nullopt);
    EXPECT_EQ(recommended_flags(), (std::map<std::string, int>{{"26.1.8.0", 1}, {"26.1.9.0", 0}}));
    // Same build date: the version of the manifest being read keeps the flag.
    parse_manifest(nullptr, server_section("26.1.10.0", "Recommended", "03-01-2026"), std::nullopt);
    EXPECT_EQ(recommended_flags(),
              (std::map<std::string, int>{{"26.1.8.0", 0}, {"26.1.9.0", 0}, {"26.1.10.0", 1}}));
    // Two of one manifest with the same date: one keeps it, the first.
    parse_manifest(nullptr,
                   server_section("26.1.11.0", "Recommended", "04-01-2026") +
                       server_section("26.1.12.0", "Recommended", "04-01-2026"),
                   std::nullopt);
    auto flags = recommended_flags();
    EXPECT_EQ(flags["26.1.11.0"], 1);
    EXPECT_EQ(flags["26.1.12.0"], 0);
    EXPECT_EQ(flags["26.1.10.0"], 0);
    // Another platform keeps its own.
    parse_manifest(nullptr,
                   "[w]\nProduct = server\nPackage = windows-x64\nVersion = 26.1.8.0\nStatus = "
                   "Recommended\nDate = 01-01-2020\n",
                   std::nullopt);
    // The Windows build dates from 2020, far older than the Linux ones, and is still recommended,
    // because dates are compared within one platform.
    EXPECT_EQ(named("26.1.8.0", "Windows 64-bit").recommended, 1);
    EXPECT_EQ(named("26.1.11.0", "Linux 64-bit").recommended, 1);
}

TEST_P(Manifest, ANamedRemovedVersionComesBackAndKeepsWhatTheManifestLeavesOut) {
    parse_manifest(nullptr,
                   "[s]\nProduct = server\nPackage = linux-x64\nVersion = 26.1.8.0\nStatus = "
                   "Normal\nDate = 01-01-2026\nRBK = 01-01-2027\nLink = https://dl.example/a.deb\n"
                   "ChecksumHash = abc\nFilesize = 10\n",
                   std::nullopt);
    // The copy keeps the identifier, to show later that the same row came back.
    ProductVersion v = named("26.1.8.0", "Linux 64-bit");
    fdb::remove(v);
    // Removal only sets a date and the row stays, so it can still be looked up here.
    ASSERT_TRUE(named("26.1.8.0", "Linux 64-bit").removalDate);
    // No optional keys this time: the stored link, hash, size and RBK date stay.
    parse_manifest(nullptr,
                   "[s]\nProduct = server\nPackage = linux-x64\nVersion = 26.1.8.0\nStatus = "
                   "Normal\nDate = 02-01-2026\n",
                   std::nullopt);
    const ProductVersion back = named("26.1.8.0", "Linux 64-bit");
    // The same identifier, together with the count of one at the end, proves that the stored row
    // was updated and no second one inserted.
    EXPECT_EQ(back.id, v.id);
    EXPECT_FALSE(back.removalDate);
    EXPECT_EQ(back.downloadLink, "https://dl.example/a.deb");
    EXPECT_EQ(back.md5Hash, "abc");
    EXPECT_EQ(back.fileSizeInBytes, 10);
    EXPECT_EQ(back.rbkDate, "2027-01-01");
    // A key that is present still replaces the stored value: "02-01-2026" moves the build date
    // from 1 January to 1 February.
    EXPECT_EQ(fdb::format_datetime(*back.buildDate), "2026-02-01 00:00:00");
    EXPECT_EQ(fdb::objects<ProductVersion>().count(), 1);
}

TEST_P(Manifest, UnreadableTextChangesNothingAndControlCharactersAreDroppedOnce) {
    parse_manifest(nullptr, server_section("26.1.8.0", "Normal", "01-01-2026"), std::nullopt);
    // The catalogue and the client file are both recorded, since a failed read must leave both
    // alone.
    const auto before = catalogue();
    const std::string file = zqfile();
    for (const std::string& bad :
         {server_section("26.1.9.0", "Normal", "01-01-2026") + "Version = 2\n",
          server_section("26.1.9.0", "Normal", "01-01-2026") +
              server_section("26.1.9.0", "Normal", "01-01-2026"),
          std::string("no section\n")}) {
        EXPECT_THROW(parse_manifest(nullptr, bad, std::nullopt), settings::IniError) << bad;
        EXPECT_EQ(catalogue(), before);
        EXPECT_EQ(zqfile(), file);
    }
    // With the control characters gone the first line is merely blank, and the section after it
    // reads normally.
    parse_manifest(nullptr, "\x01\x02\n" + server_section("26.1.9.0", "Normal", "01-01-2026"),
                   std::nullopt);
    EXPECT_EQ(named("26.1.9.0", "Linux 64-bit").name, "26.1.9.0");
}

TEST_P(Manifest, AZipPutsItsInstallersInTheFolderAndPointsTheLinksThere) {
    // The link points to another host, but its file name matches an installer in the zip; that is
    // the case in which the link must be rewritten.
    const std::string manifest =
        "[zq-Client-Windows-x64-26.1.7.0]\nProduct = client\nPackage = windows-x64\nVersion = "
        "26.1.7.0\nStatus = Recommended\nDate = 03-02-2026\n"
        "Link = https://dl.example/files/setup.exe\n";
    // The manifest sits in a subfolder and comes last, so it must be found wherever it is in the
    // archive.
    const std::string zip = make_zip({{"setup.exe", std::string(5000, 'x') + "MZ"},
                                      {"docs/", ""},
                                      {"docs/readme.txt", "read me"},
                                      {"pack/zqFileInfo.txt", manifest}});
    EXPECT_EQ(process_manifest_request(upload("kn.example.com:8443", "update.zip", zip), nullptr),
              std::nullopt);
    const ProductVersion v = named("26.1.7.0", "Windows 64-bit");
    // The new link is made of the scheme, host and port of the request, the installers path, and
    // the file name of the old link.
    EXPECT_EQ(v.downloadLink, "https://kn.example.com:8443/servers/installers/setup.exe");
    EXPECT_EQ(read_file(installers() / "setup.exe"), std::string(5000, 'x') + "MZ");
    // Folders in the archive are flattened: docs/readme.txt arrives as readme.txt, and docs/
    // itself leaves no entry.
    EXPECT_THAT(folder(), ElementsAre("readme.txt", "setup.exe", "zqFileInfo.txt"));
    EXPECT_THAT(zqfile(),
                HasSubstr("Link = https://kn.example.com:8443/servers/installers/setup.exe"));
    // The upload also stores the address it came in on, with scheme and port, as the site's
    // domain.
    EXPECT_EQ(site_domain(), "https://kn.example.com:8443");

    // A plain manifest keeps its links as written.
    EXPECT_EQ(
        process_manifest_request(upload("kn.example.com", "zqFileInfo.txt", manifest), nullptr),
        std::nullopt);
    EXPECT_EQ(named("26.1.7.0", "Windows 64-bit").downloadLink,
              "https://dl.example/files/setup.exe");
}

TEST_P(Manifest, RequestsToThisMachineAreRefusedWithNothingChanged) {
    const std::string text = server_section("26.1.8.0", "Normal", "01-01-2026");
    // Both names for this machine are tried with and without a port, since the port is part of the
    // host text and must not hide the match.
    for (const char* host : {"localhost", "localhost:8000", "127.0.0.1", "127.0.0.1:9443"}) {
        EXPECT_EQ(process_manifest_request(upload(host, "m.txt", text), nullptr),
                  LOCALHOST_MANIFEST_ERROR)
            << host;
    }
    // The text itself is a valid manifest, so an empty catalogue shows that the host alone caused
    // the refusal.
    EXPECT_EQ(fdb::objects<ProductVersion>().count(), 0);
    EXPECT_THAT(folder(), IsEmpty());
}

TEST_P(Manifest, BadUploadsAreRefusedAndLeaveTheCatalogueAndTheFolderAsTheyWere) {
    const std::string manifest = server_section("26.1.8.0", "Normal", "01-01-2026");
    // An installer that does not compress, so its bytes fill the middle of the archive.
    std::string installer(20000, '\0');
    // A fixed seed gives the same bytes on each run. The arithmetic is unsigned, so overflow wraps
    // by definition, and the top eight bits of each state are used as the byte.
    std::uint32_t seed = 12345;
    for (auto& c : installer) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
    const std::string good = make_zip({{"setup.exe", installer}, {"zqFileInfo.txt", manifest}});
    // One byte of setup.exe's compressed data changed: it no longer unpacks.
    std::string damaged = good;
    // setup.exe is the first member and takes up about 20000 bytes, so offset 10000 falls inside
    // its data and not in a header. XOR with a value other than zero is certain to change the
    // byte.
    damaged[10000] = static_cast<char>(damaged[10000] ^ 0x55);
    // The same in a stored (uncompressed) member: it unpacks, to other bytes than were packed.
    std::string changed = make_zip({{"setup.exe", installer}, {"zqFileInfo.txt", manifest}}, true);
    // Nothing goes wrong while a stored member is copied out, so only comparing the checksum
    // recorded in the archive can reveal the change.
    changed[10000] = static_cast<char>(changed[10000] ^ 0x55);
    // A zip keeps its directory of members at the end, so the first half has none.
    const std::string truncated = good.substr(0, good.size() / 2);
    struct Case {
        const char* what;
        std::string file_name;
        std::string data;
        // Empty braces leave the default limits. A case that tests a limit sets just that one: one
        // member against the two in the archive, or 10000 bytes against more than 20000 unpacked.
        ZipLimits limits;
        const char* answer;
    };
    const std::vector<Case> cases{
        {"damaged", "u.zip", damaged, {}, MANIFEST_PROCESSING_ERROR},
        {"changed", "u.zip", changed, {}, MANIFEST_PROCESSING_ERROR},
        {"truncated", "u.zip", truncated, {}, MANIFEST_PROCESSING_ERROR},
        {"not a zip", "u.zip", "PK not really", {}, MANIFEST_PROCESSING_ERROR},
        {"too many members", "u.zip", good, {.max_members = 1}, MANIFEST_PROCESSING_ERROR},
        {"too large unpacked",
         "u.zip",
         good,
         {.max_unpacked_bytes = 10000},
         MANIFEST_PROCESSING_ERROR},
        {"not UTF-8", "m.txt", manifest + "Comment = \xff\xfe\n", {}, MANIFEST_PROCESSING_ERROR},
        {"empty", "m.txt", "", {}, NO_MANIFEST_IN_ZIP},
    };
    for (const auto& c : cases) {
        // Set on each pass, so that a tight limit from one case does not carry over into the next.
        set_zip_limits(c.limits);
        EXPECT_EQ(process_manifest_request(upload("kn.example.com", c.file_name, c.data), nullptr),
                  c.answer)
            << c.what;
        EXPECT_EQ(fdb::objects<ProductVersion>().count(), 0) << c.what;
        // Checked after each case, because the archives start with setup.exe: an installer
        // unpacked before the fault was noticed must not stay in the folder.
        EXPECT_THAT(folder(), IsEmpty()) << c.what;
    }
    // The limits outlive the loop, so the defaults are put back for the upload below and for later
    // tests.
    set_zip_limits({});
    // A zip without manifest keeps its installers.
    EXPECT_EQ(process_manifest_request(
                  upload("kn.example.com", "u.zip", make_zip({{"setup.exe", "MZ"}})), nullptr),
              NO_MANIFEST_IN_ZIP);
    // Unlike the refusals above, this answer comes after the archive was read without error, so
    // what it held stays in the folder.
    EXPECT_THAT(folder(), ElementsAre("setup.exe"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Manifest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::versioning::testing
