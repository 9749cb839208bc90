// The backup endpoints over loopback HTTP on every engine: who may call them, scheduling saves
// (names, time format, duplicates, names and locations that would leave the backup folders),
// the schedule list and its changes, restores, downloads, uploads and the bulk deletes.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "options/backups.hpp"
#include "system_site.hpp"

namespace kestrane::options::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own backup folder, makes it the allowed root through the environment, and
// points settings row 1 at it. Scratch files go into the folder's parent, outside the root, where
// TearDown still removes them.
class BackupApi : public SystemApi {
  protected:
    void SetUp() override {
        SystemApi::SetUp();
        // A skipped base set-up ends here, before the database is used. `folder_` then stays
        // empty, which TearDown checks before deleting anything.
        if (IsSkipped()) return;
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test contains a slash, as in "Test/engine", which would
        // otherwise become an extra directory level.
        std::replace(test.begin(), test.end(), '/', '-');
        // Process id and test name together keep runs that share the temporary directory apart.
        folder_ = fs::temp_directory_path() /
                  ("kn-backup-api-" + std::to_string(::getpid()) + "-" + test) / "backups";
        // Clears what an aborted run with the same process id may have left.
        fs::remove_all(folder_.parent_path());
        fs::create_directories(folder_);
        ::setenv("_KN_BACKUP_ROOTS", folder_.c_str(), 1);
        location_ = file_uri(folder_);
        BackupConfig c;
        c.id = 1;
        c.location = location_;
        c.max_recurrences = 5;
        // The row may exist already. Then only its location changes and its other values stay, so
        // the maximum of 5 applies just to a freshly inserted row.
        if (fdb::objects<BackupConfig>().filter("id", Value(std::int64_t{1})).exists())
            fdb::objects<BackupConfig>()
                .filter("id", Value(std::int64_t{1}))
                .update({{"location", Value(location_)}});
        else
            fdb::save(c, {.force_insert = true});
    }
    void TearDown() override {
        ::unsetenv("_KN_BACKUP_ROOTS");
        // Removing the parent takes the scratch files along with the backup folder.
        if (!folder_.empty()) fs::remove_all(folder_.parent_path());
        SystemApi::TearDown();
    }
    // Sends `body` as JSON text, as the root user unless `who` names another.
    ht::ClientResponse send(const std::string& method, const std::string& path, const json& body,
                            const std::string& who = "root") {
        return call(method, path, who, body.dump());
    }
    // Parsing is told not to throw, so a body that is not JSON comes back as raw text and shows up
    // in the failed comparison instead of ending the test.
    std::string detail_of(const ht::ClientResponse& r) {
        auto j = json::parse(r.body, nullptr, false);
        return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : r.body;
    }
    // Makes a real archive with a single entry, "backup_info.txt", by way of a file beside the
    // backup folder, and returns its bytes.
    std::string zip_bytes(const std::string& info) {
        const fs::path tmp = folder_.parent_path() / "tmp.zip";
        int err = 0;
        zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        // The zip source refers to the text without copying or freeing it, so `info` has to stay
        // alive until zip_close.
        zip_file_add(z, "backup_info.txt", zip_source_buffer(z, info.data(), info.size(), 0), 0);
        // The archive is written to disk at this point; reading the file earlier would miss its
        // content.
        zip_close(z);
        std::ifstream in(tmp, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes the multipart body by hand with one part named "file". The boundary must not occur
    // within `bytes`, or the part would end early. The request always goes out as root.
    ht::ClientResponse upload(const std::string& file_name, const std::string& bytes) {
        const std::string boundary = "----kn-backup-test";
        // Each boundary line starts with two dashes and the last one also ends with two. The empty
        // line after the part's headers marks where the file's bytes begin.
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           file_name + "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes +
                           "\r\n--" + boundary + "--\r\n";
        ht::Client c("127.0.0.1", *server_->http_port());
        return c.request("POST", "/api/system/backups/upload/", body,
                         "multipart/form-data; boundary=" + boundary,
                         {{"Authorization", basic("root")}});
    }

    fs::path folder_;
    // The same folder as `folder_`, in the URI form the API takes.
    std::string location_;
};

// An administrator outside the root group is refused just like a plain user, so the administrator
// role alone does not open these addresses.
TEST_P(BackupApi, OnlyRootAdministratorsReachTheBackups) {
    for (const char* path :
         {"/api/system/backups/", "/api/system/backups/settings/", "/api/system/backups/schedules/",
          "/api/system/backups/schedules/types/"}) {
        EXPECT_EQ(call("GET", path, "branch-admin").status, 403) << path;
        EXPECT_EQ(call("GET", path, "plain").status, 403) << path;
        EXPECT_EQ(call("GET", path, "root").status, 200) << path;
    }
    auto types = get("/api/system/backups/schedules/types/");
    ASSERT_EQ(types["count"], 2);
    EXPECT_EQ(types["results"][0]["name"], "Save KN backup");
}

// Schedules one save, then sends bodies that must each be refused, and checks that the first save
// is still the only one stored before it reads and changes it.
TEST_P(BackupApi, SchedulingASaveNamesItAndRefusesBadInput) {
    const std::string path = "/api/system/backups/schedules/";
    auto r =
        send("POST", path,
             {{"name", " nightly.zip "},
              {"location", location_},
              {"scheduledTime", "2026-06-01T22:00:00.000Z"},
              {"recurrenceRule",
               {{"start", "2026-06-01T22:00:00.000Z"}, {"frequency", 3}, {"occurrenceCount", 4}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    // The spaces and the ".zip" of " nightly.zip " are gone, and the scheduled time and the
    // running version are appended: 22:00 on 2026-06-01 becomes "20260601_220000".
    const std::string stored = "nightly_20260601_220000_" + running_version();
    auto b = fdb::objects<Backup>().get("name", Value(stored));
    // The request named no user, so the backup belongs to the caller.
    EXPECT_EQ(b.user, "root");

    struct Case {
        json body;
        std::string text;
    };
    // Each body has a single fault, so its text can come from one check only: no location, a time
    // without the fraction, a name already taken, a rule start without a time. The third is a
    // duplicate because "nightly" at the same time gives the same stored name as " nightly.zip ".
    const std::vector<Case> refused = {
        {{{"name", "x"}, {"scheduledTime", "2026-06-01T22:00:00.000Z"}},
         "Name, location and scheduledTime are all required."},
        {{{"name", "x"}, {"location", location_}, {"scheduledTime", "2026-06-01T22:00:00Z"}},
         "scheduledTime format is incorrect. Expected format: '%Y-%m-%dT%H:%M:%S.%fZ'"},
        {{{"name", "nightly"},
          {"location", location_},
          {"scheduledTime", "2026-06-01T22:00:00.000Z"}},
         "duplicate file names not allowed"},
        {{{"name", "y"},
          {"location", location_},
          {"scheduledTime", "2026-06-01T22:00:00.000Z"},
          {"recurrenceRule", {{"start", "2026-06-01"}, {"frequency", 3}}}},
         "Please make sure that the time in recurrenceRule has the following format: "
         "'%Y-%m-%dT%H:%M:%S.%fZ'"},
    };
    for (const auto& c : refused) {
        auto answer = send("POST", path, c.body);
        EXPECT_EQ(answer.status, 400) << c.body.dump();
        EXPECT_EQ(detail_of(answer), c.text);
    }
    // No "start", names and locations that leave the backup folders: 400, nothing stored.
    for (const json& body : {json{{"name", "z"},
                                  {"location", location_},
                                  {"scheduledTime", "2026-06-01T22:00:00.000Z"},
                                  {"recurrenceRule", {{"frequency", 3}}}},
                             json{{"name", "../../etc/x"},
                                  {"location", location_},
                                  {"scheduledTime", "2026-06-01T22:00:00.000Z"}},
                             json{{"name", "a\\b"},
                                  {"location", location_},
                                  {"scheduledTime", "2026-06-01T22:00:00.000Z"}},
                             json{{"name", "w"},
                                  {"location", "file:///etc"},
                                  {"scheduledTime", "2026-06-01T22:00:00.000Z"}},
                             json{{"name", "v"},
                                  {"location", "backups/"},
                                  {"scheduledTime", "2026-06-01T22:00:00.000Z"}}})
        EXPECT_EQ(send("POST", path, body).status, 400) << body.dump();
    // Still the one row of the accepted request: no refused body may leave a backup behind.
    EXPECT_EQ(fdb::objects<Backup>().count(), 1);

    // The list shows the schedule in its key order, the count under "occurenceCount".
    auto list = get(path);
    ASSERT_EQ(list["count"], 1);
    const json& one = list["results"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : one.items()) keys.push_back(k);
    // Comparing vectors checks the order of the keys as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "scheduledTime", "user", "location",
                                              "recurrenceRule", "status", "statusName",
                                              "recordType", "updateType", "updateTypeName",
                                              "additionalData", "failureReason"}));
    EXPECT_EQ(one["name"], stored);
    EXPECT_EQ(one["recurrenceRule"]["occurenceCount"], 4);
    // 0 marks a scheduled save; the restore scheduled in a later test shows 1.
    EXPECT_EQ(one["recordType"], 0);
    EXPECT_EQ(one["statusName"], "Scheduled");

    // A PATCH of user changes the backup's user and the action's username.
    const std::string slug = one["slug"];
    r = send("PATCH", path + slug + "/", {{"user", "carol"}});
    EXPECT_EQ(r.status, 204) << r.body;
    // Read from the table as well as through the API, to show that the change reached the backup's
    // own row.
    EXPECT_EQ(fdb::objects<Backup>().get("id", Value(b.id)).user, "carol");
    EXPECT_EQ(get(path + slug + "/")["user"], "carol");
    EXPECT_EQ(send("PATCH", path + "no-such-slug/", {{"user", "x"}}).status, 404);
    // A rename goes through the same refusal of names that leave the folder as a new schedule
    // does.
    EXPECT_EQ(send("PATCH", path + slug + "/", {{"name", "../x"}}).status, 400);
}

// An empty list is a valid request that deletes nothing, while a missing key is an error. The
// remainder checks which rows and files a filled list takes.
TEST_P(BackupApi, BulkDeletesNeedTheirKeyAndTakeOnlyTheNamedRows) {
    EXPECT_EQ(send("DELETE", "/api/system/backups/", {{"backup_slugs", json::array()}}).status,
              204);
    EXPECT_EQ(send("DELETE", "/api/system/backups/schedules/",
                   {{"scheduled_backup_slugs", json::array()}})
                  .status,
              204);
    auto r = send("DELETE", "/api/system/backups/", json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "Delete request did not supply backup_slugs.");
    r = send("DELETE", "/api/system/backups/schedules/", json::object());
    EXPECT_EQ(detail_of(r), "Delete request did not supply scheduled_backup_slugs.");

    // Two made backups with their archives and two scheduled saves: a bulk delete takes the
    // named ones only, and only for a root administrator.
    for (const char* name : {"kept", "gone"}) {
        // Saved straight to the table with a slug of its own choosing, standing for a backup that
        // has already been made.
        Backup b;
        b.slug = std::string(name) + "-slug";
        b.name = name;
        b.created = fdb::now();
        b.user = "root";
        b.path = location_;
        fdb::save(b);
        // Two bytes are enough here, because the test only asks whether the file exists.
        std::ofstream(folder_ / (std::string(name) + ".zip")) << "PK";
        ASSERT_EQ(send("POST", "/api/system/backups/schedules/",
                       {{"name", std::string("nightly-") + name},
                        {"location", location_},
                        {"scheduledTime", "2026-06-01T22:00:00.000Z"}})
                      .status,
                  201);
    }
    auto schedules = get("/api/system/backups/schedules/");
    ASSERT_EQ(schedules["count"], 2);
    // The second entry belongs to "gone", as the schedules are listed in the order they were
    // created. The name check at the end of the test confirms it.
    const std::string gone_schedule = schedules["results"][1]["slug"];
    for (const char* who : {"branch-admin", "plain"}) {
        EXPECT_EQ(
            send("DELETE", "/api/system/backups/", {{"backup_slugs", {"gone-slug"}}}, who).status,
            403);
        EXPECT_EQ(send("DELETE", "/api/system/backups/schedules/",
                       {{"scheduled_backup_slugs", {gone_schedule}}}, who)
                      .status,
                  403);
    }
    // Scheduling stores a Backup row too, so the table holds four by now. The list shows only the
    // two made ones, and their number proves that the refused deletes took nothing.
    EXPECT_EQ(get("/api/system/backups/")["count"], 2);
    // An unknown slug among the named ones is passed over; it neither fails the request nor stops
    // the deletion of the known one.
    EXPECT_EQ(
        send("DELETE", "/api/system/backups/", {{"backup_slugs", {"gone-slug", "no-such-slug"}}})
            .status,
        204);
    EXPECT_EQ(send("DELETE", "/api/system/backups/schedules/",
                   {{"scheduled_backup_slugs", {gone_schedule}}})
                  .status,
              204);
    auto left = get("/api/system/backups/");
    ASSERT_EQ(left["count"], 1);
    EXPECT_EQ(left["results"][0]["slug"], "kept-slug");
    EXPECT_TRUE(fs::exists(folder_ / "kept.zip"));
    // The archive goes from the disk together with its row.
    EXPECT_FALSE(fs::exists(folder_ / "gone.zip"));
    schedules = get("/api/system/backups/schedules/");
    ASSERT_EQ(schedules["count"], 1);
    // Only the start is compared, since the stored name continues with the time and the version.
    EXPECT_EQ(schedules["results"][0]["name"].get<std::string>().rfind("nightly-kept", 0), 0u);
}

// Follows one archive through upload, refused repeats, download and a scheduled restore, up to the
// deletion of its backup.
TEST_P(BackupApi, UploadsExportsAndRestores) {
    // The slug comes from this text inside the archive, not from the server: "up-1" is the address
    // used in the rest of the test.
    const std::string bytes = zip_bytes(
        "Created=2026-05-01 10:00:00+00:00\nKN Version=0.1.0\nKN Revision=1\nSlug=up-1\n");
    auto r = upload("up.zip", bytes);
    ASSERT_EQ(r.status, 201) << r.body;
    r = upload("up.zip", bytes);
    EXPECT_EQ(r.status, 400);
    // Only the fixed beginning is compared for the repeated file name; the reason behind it is
    // left open.
    EXPECT_THAT(detail_of(r), ::testing::StartsWith("Upload failed due to the following error: "));
    // A new file name does not get the same archive in again, which shows that the content
    // identifies a backup too.
    r = upload("again.zip", bytes);
    EXPECT_EQ(detail_of(r),
              "Upload failed due to the following error: This backup already exists.");
    EXPECT_EQ(detail_of(upload("x.zip", "not a zip at all, really")),
              "The file provided is not a zipfile.");

    auto list = get("/api/system/backups/");
    // The three refused uploads added nothing to the list.
    ASSERT_EQ(list["count"], 1);
    EXPECT_EQ(list["results"][0]["name"], "up");
    std::vector<std::string> keys;
    for (const auto& [k, v] : list["results"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "created", "user", "path",
                                              "additionalData", "size"}));

    auto file = call("GET", "/api/system/backups/up-1/export/");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, bytes);
    // Deletes the file behind the server's back. The row remains, so the export answers 409, with
    // a different text from that of an unknown slug.
    fs::remove(folder_ / "up.zip");
    file = call("GET", "/api/system/backups/up-1/export/");
    EXPECT_EQ(file.status, 409);
    EXPECT_EQ(detail_of(file), "Backup file could not be opened.");
    EXPECT_EQ(detail_of(call("GET", "/api/system/backups/nope/export/")),
              "There is no backup with the slug provided.");

    // "schedule" below a backup's address plans a restore of it, and the time is the one value it
    // asks for.
    r = send("POST", "/api/system/backups/up-1/schedule/", json::object());
    EXPECT_EQ(detail_of(r), "scheduledTime is required");
    r = send("POST", "/api/system/backups/up-1/schedule/",
             {{"scheduledTime", "2026-06-01T22:00:00.000Z"}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto schedules = get("/api/system/backups/schedules/");
    ASSERT_EQ(schedules["count"], 1);
    EXPECT_EQ(schedules["results"][0]["recordType"], 1);
    EXPECT_EQ(detail_of(send("POST", "/api/system/backups/nope/schedule/",
                             {{"scheduledTime", "2026-06-01T22:00:00.000Z"}})),
              "The slug provided does not exist.");

    // Deleting the backup takes its schedules along.
    EXPECT_EQ(call("DELETE", "/api/system/backups/up-1/").status, 204);
    EXPECT_FALSE(fdb::objects<Backup>().filter("slug", Value("up-1")).exists());
    // A restore makes no sense without its backup, so the list of schedules must be empty again.
    EXPECT_EQ(get("/api/system/backups/schedules/")["count"], 0);
}

// Checks the limits of the settings row first, then that a schedule's status decides whether it
// can be deleted.
TEST_P(BackupApi, SettingsTakeAMaximumOfMinusOneOrMoreAndALocationInsideTheRoots) {
    const std::string path = "/api/system/backups/settings/1/";
    auto list = get("/api/system/backups/settings/");
    EXPECT_EQ(list["results"][0]["location"], location_);
    for (const json& body : {json{{"max_recurrences", 0}}, json{{"max_recurrences", -2}},
                             json{{"location", "file:///etc"}}, json{{"location", "backups/"}}})
        EXPECT_EQ(send("PATCH", path, body).status, 400) << body.dump();
    // -1 is the lowest value accepted: 0 and -2, its neighbours on either side, were refused
    // above.
    EXPECT_EQ(send("PATCH", path, {{"max_recurrences", -1}}).status, 200);
    // The test never creates this subfolder; lying inside the allowed root is what counts.
    auto r = send("PATCH", path, {{"location", location_ + "/nightly"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fdb::objects<BackupConfig>().get("id", Value(std::int64_t{1})).location,
              location_ + "/nightly");

    // A schedule that is being processed is not deleted.
    auto made = send(
        "POST", "/api/system/backups/schedules/",
        {{"name", "busy"}, {"location", location_}, {"scheduledTime", "2026-06-01T22:00:00.000Z"}});
    ASSERT_EQ(made.status, 201) << made.body;
    // An unfiltered get relies on there being exactly one row, which holds as this test has
    // scheduled a single save.
    auto link = fdb::objects<ScheduledBackup>().get();
    // Sets the status directly in the table, so that the test does not depend on a backup really
    // running.
    fdb::objects<schedule::ScheduledAction>()
        .filter("id", Value(*link.scheduledAction_id))
        .update({{"status", Value(schedule::ActionStatuses::Processing)}});
    // The single and the bulk delete have to refuse alike, and the row checked after them must
    // carry no removal date.
    EXPECT_EQ(call("DELETE", "/api/system/backups/schedules/" + link.slug + "/").status, 409);
    EXPECT_EQ(
        send("DELETE", "/api/system/backups/schedules/", {{"scheduled_backup_slugs", {link.slug}}})
            .status,
        409);
    EXPECT_FALSE(fdb::objects<ScheduledBackup>().get("id", Value(link.id)).removalDate);
    // Nothing but the status is put back, so the deletion that now succeeds shows that the status
    // alone had blocked it.
    fdb::objects<schedule::ScheduledAction>()
        .filter("id", Value(*link.scheduledAction_id))
        .update({{"status", Value(schedule::ActionStatuses::Scheduled)}});
    EXPECT_EQ(call("DELETE", "/api/system/backups/schedules/" + link.slug + "/").status, 204);
    // The row can still be read after the deletion: a schedule is marked with a removal date, not
    // erased.
    EXPECT_TRUE(fdb::objects<ScheduledBackup>().get("id", Value(link.id)).removalDate);
}

// Reads the values, changes one and checks it in the root group's row, then sends a body that
// mixes a bad value with a good one.
TEST_P(BackupApi, RetentionValuesOfTheRootGroupAreReadAndChecked) {
    EXPECT_EQ(call("GET", "/api/system/retention/", "branch-admin").status, 403);
    auto r = get("/api/system/retention/");
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"days", "maxServerConfigs", "maxAutoConfigs",
                                              "maxRecurringConfigs"}));
    auto changed = send("PATCH", "/api/system/retention/", {{"days", 30}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json::parse(changed.body)["days"], 30);
    EXPECT_EQ(fdb::objects<organization::EnterpriseGroup>()
                  .get("id", Value(organization::ROOT_GROUP_ID))
                  .eventRetentionInDays,
              30);
    // `days` of 0 is invalid but `maxAutoConfigs` of 2 is not; the good value must not be stored
    // on its own.
    auto refused = send("PUT", "/api/system/retention/", {{"days", 0}, {"maxAutoConfigs", 2}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, ::testing::HasSubstr("days"));
    EXPECT_EQ(get("/api/system/retention/")["maxAutoConfigs"], r["maxAutoConfigs"])
        << "nothing of a refused body is stored";
}

// The whole document passes the OpenAPI 3 validator the project installs from npm (its
// devDependencies, beside the browser driver), run by node on a copy written into `work`.
void expect_valid_openapi(const json& doc, const fs::path& work) {
    // The project folder is derived from the template directory set at build time, so the test can
    // run from any working directory.
    const fs::path root = fs::path(KN_DEFAULT_TEMPLATE_DIR).parent_path();
    const fs::path validator = root / "node_modules/@apidevtools/swagger-parser";
    // A failed ASSERT leaves only this function, which has to return void for it; the calling test
    // goes on.
    ASSERT_TRUE(fs::exists(validator)) << validator << " is missing: run scripts/install-deps";
    const fs::path file = work / "openapi.json";
    const fs::path script = work / "validate.js";
    const fs::path out = work / "validate.out";
    // The temporary streams close at the end of their statements, so both files are complete
    // before node starts.
    std::ofstream(file) << doc.dump();
    // Dumping the paths as JSON gives quoted and escaped text that is also a valid JavaScript
    // string literal.
    std::ofstream(script) << "require(" << json(validator.string()).dump() << ").validate("
                          << json(file.string()).dump()
                          << ").then(() => process.exit(0)).catch((e) => { "
                             "console.error(e.message); process.exit(1); });\n";
    // Error output is sent to the same file, since that is where the script prints the validator's
    // message. The single quotes allow spaces in the paths, but not a single quote.
    const std::string command = "node '" + script.string() + "' > '" + out.string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    // The script exits with 1 if the document is rejected, and the captured message then explains
    // the failure.
    EXPECT_EQ(rc, 0) << said;
}

// Every "$ref" of `node` names a schema of `schemas`.
void expect_refs_resolve(const json& node, const json& schemas) {
    if (node.is_object()) {
        for (const auto& [k, v] : node.items()) {
            // Only a text value counts as a reference. A property that happens to be called "$ref"
            // but holds an object is searched like any other.
            if (k == "$ref" && v.is_string()) {
                const std::string ref = v.get<std::string>();
                const std::string prefix = "#/components/schemas/";
                // References must point into this document: "#/components/schemas/Foo" is cut to
                // "Foo" and looked up. Any other form ends the check of this node.
                ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
                EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref;
            } else {
                expect_refs_resolve(v, schemas);
            }
        }
    } else if (node.is_array()) {
        // Numbers, texts and nulls fall through both branches, which is where the recursion ends.
        for (const auto& v : node) expect_refs_resolve(v, schemas);
    }
}

// Looks for the expected schemas and paths by name first, so a missing one is reported directly,
// and then has the whole document checked.
TEST_P(BackupApi, DocumentShowsTheBackupRoutesAndTheirSchemas) {
    const json doc = get("/api/schema/");
    const json& schemas = doc["components"]["schemas"];
    for (const char* name : {"RetentionListSwagger", "BackupSlugsBulkSwagger",
                             "ScheduledBackupSlugsBulkSwagger", "ScheduleTypeSwagger"})
        EXPECT_TRUE(schemas.contains(name)) << name;
    EXPECT_EQ(schemas["BackupSlugsBulkSwagger"]["required"], json::array({"backup_slugs"}));
    std::vector<std::string> paths;
    for (const auto& [p, v] : doc["paths"].items())
        if (p.find("/system/backups/") != std::string::npos) paths.push_back(p);
    for (const char* p :
         {"/api/system/backups/", "/api/system/backups/settings/", "/api/system/backups/schedules/",
          "/api/system/backups/upload/", "/api/system/backups/schedules/types/"})
        EXPECT_THAT(paths, ::testing::Contains(p));
    expect_refs_resolve(doc, schemas);
    EXPECT_EQ(call("GET", "/api/docs/").status, 200);
    // The parent folder takes the validator's files, keeping them out of the backup root and
    // within reach of the clean-up.
    expect_valid_openapi(doc, folder_.parent_path());
}

// Runs every test above once per database engine, with the engine's name as part of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, BackupApi, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::options::testing
