/*
 * Keeps backup rows, their schedules and the zip archives on disk in step. Scheduling checks names
 * and locations, then writes a Backup, a ScheduledAction and the ScheduledBackup that links them
 * in one transaction. ExecuteBackup later takes the earliest link that is due, starts the
 * installer as its own process and records what came of it. Upload and sync work the other way,
 * from the backup_info.txt inside an archive to a row. An unset created field marks a backup not
 * made yet, and trimming, sync and the executor all select rows by it. A save, or a restore that
 * was started, ends in a thrown BackupExitRequest, which callers of the pass must expect.
 */
#include "options/backups.hpp"

#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "options/banners.hpp"
#include "schedule/models.hpp"
#include "settings/environment.hpp"
#include "workers/launch_process.hpp"

namespace kestrane::options {

namespace fs = std::filesystem;
using db::Q;
using db::Value;
namespace ActionStatuses = schedule::ActionStatuses;
using schedule::ScheduledAction;
namespace UpdateTypes = schedule::UpdateTypes;

namespace {

// A description file larger than this is no description.
constexpr zip_uint64_t MAX_INFO_SIZE = 64 * 1024;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks is answered here, as the length computed below needs two real
    // positions.
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Decodes once, from left to right: "a%20b" gives "a b" and "%2541" gives "%41". A "%" without two
// hex digits after it is kept as it stands.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string without_zip(std::string name) {
    // The search starts over after each removal, because cutting can form a new match: "a.z.zipip"
    // becomes "a.zip" and then "a".
    for (auto p = name.find(".zip"); p != std::string::npos; p = name.find(".zip"))
        name.erase(p, 4);
    return name;
}

std::string archive_name(const Backup& b) {
    return b.name + ".zip";
}

std::vector<Value> values_of(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

// Clears the links' reference, then deletes the rows for good in one statement, without the
// archive removal of delete_backup.
void drop_backup_rows(const std::vector<std::int64_t>& ids, db::Database& d) {
    if (ids.empty()) return;
    // The links are cleared first so that none of them points at a row that is gone.
    db::objects<ScheduledBackup>(d)
        .filter(Q("backup__in", values_of(ids)))
        .update({{"backup", Value()}});
    db::objects<Backup>(d).filter(Q("id__in", values_of(ids))).remove(true);
}

// Ignores a missing file and any other error. It is called from catch blocks, where a new
// exception would hide the first one.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Nothing when the row's name or location breaks the path rules; callers then have no file to
// delete.
std::optional<fs::path> archive_if_resolvable(const Backup& b) {
    try {
        return archive_path(b);
    } catch (const BackupPathError&) {
        return std::nullopt;
    }
}

// Nothing both for a link without an action and for one whose action row no longer exists.
std::optional<ScheduledAction> action_of(const ScheduledBackup& link, db::Database& d) {
    if (!link.scheduledAction_id) return std::nullopt;
    return db::objects<ScheduledAction>(d).filter("id", Value(*link.scheduledAction_id)).first();
}

// Goes by the message text, since the caller holds only a std::exception. SQLite says "UNIQUE
// constraint failed" and PostgreSQL "duplicate key value violates unique constraint".
bool is_unique_violation(const std::exception& e) {
    std::string t = e.what();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t.find("unique") != std::string::npos || t.find("duplicate") != std::string::npos;
}

std::string utc_text(db::DateTime t, const char* format) {
    // Floored to seconds because %S would otherwise print decimals, which do not belong in a
    // backup name.
    return date::format(format, std::chrono::floor<std::chrono::seconds>(t));
}

// A zip archive opened read-only; closed (discarding nothing) on destruction.
struct ZipReader {
    zip_t* z = nullptr;
    explicit ZipReader(const fs::path& p) {
        int err = 0;
        // ZIP_CHECKCONS asks libzip for extra consistency checks. A failure leaves z null and does
        // not throw, so users must test z.
        z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    }
    ~ZipReader() {
        if (z) zip_discard(z);
    }
    // Not copyable, as two owners would discard the same handle twice.
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
};

}  // namespace

// ---- exit codes ----

const std::vector<BackupErrorType>& SAVE_BACKUP_ERROR_TYPES() {
    // The numbers are the exit statuses of the save_db_backup command and must match those it
    // passes to fail. A "{}" is where fill_message puts the detail.
    static const std::vector<BackupErrorType> t = {
        {1, "NameMissing", "You must provide a backup name."},
        {2, "DirectoryMissing", "You must provide a directory to save the backup."},
        {3, "PathError", "Could not access the backup directory due to the following error: {}"},
        {4, "CreationError",
         "Could not create the zip file at the specified folder due to the following error: {}"},
        {5, "DatabaseTypeError",
         "Could not create the backup because the database type is not supported."},
        {6, "RemoteDatabaseError",
         "Could not create the backup because the database server is not local."},
        {7, "LaunchError", "Could not launch the backup process due to the following error: {}"},
    };
    return t;
}

const std::vector<BackupErrorType>& APPLY_BACKUP_ERROR_TYPES() {
    // The same arrangement for apply_db_backup; backup_restore_cleanup looks its codes up here.
    static const std::vector<BackupErrorType> t = {
        {1, "ZipNotFound", "The backup file {} doesn't exist or it is not a zip file."},
        {2, "MediaRenameError", "Could not rename media folder due to {}"},
        {3, "InfoFileMissing",
         "Could not start applying backup {} because the zip file is missing backup_info.txt."},
        {4, "IncompatibleVersion",
         "Backup {} could not be applied because the version of the backup is newer than the "
         "current Kestrane version."},
        {5, "ExtractionError",
         "Could not extract the zip file to the media folder due to the following error: {}"},
    };
    return t;
}

namespace {
std::string message_of(const std::vector<BackupErrorType>& table, int code) {
    for (const auto& e : table)
        if (e.return_code == code) return e.error_message;
    // Reached by the statuses of the database tools, which are passed through unchanged: 127 gives
    // "Unknown error (code 127)".
    return "Unknown error (code " + std::to_string(code) + ")";
}
}  // namespace

std::string get_save_backup_error_message(int code) {
    return message_of(SAVE_BACKUP_ERROR_TYPES(), code);
}
std::string get_apply_backup_error_message(int code) {
    return message_of(APPLY_BACKUP_ERROR_TYPES(), code);
}

// Replaces the first "{}" only. A message without one is returned as it is and the detail is
// dropped. Braces inside the detail are not interpreted, as this is plain cutting and joining.
std::string fill_message(const std::string& message, const std::string& detail) {
    auto p = message.find("{}");
    if (p == std::string::npos) return message;
    return message.substr(0, p) + detail + message.substr(p + 2);
}

// ---- paths ----

fs::path get_path_from_uri(const std::string& uri, PathFlavour flavour) {
    std::string rest = uri;
    if (rest.rfind("file:", 0) == 0) {
        rest = rest.substr(5);
        if (rest.rfind("//", 0) == 0) {
            rest = rest.substr(2);
            const auto slash = rest.find('/');
            rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        }
    }
    // Query and fragment are cut before decoding, so an encoded "#" survives: "/a%23b" gives
    // "/a#b".
    for (char c : {'?', '#'})
        if (auto p = rest.find(c); p != std::string::npos) rest.erase(p);
    std::string path = percent_decode(rest);
#ifdef _WIN32
    const bool windows = flavour != PathFlavour::Posix;
#else
    const bool windows = flavour == PathFlavour::Windows;
#endif
    // Turns the URI form "/C:/data" into "C:/data".
    if (windows && !path.empty() && path[0] == '/') path.erase(0, 1);
    const bool absolute =
        windows ? (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                   path[1] == ':' && (path[2] == '/' || path[2] == '\\'))
                : (!path.empty() && path[0] == '/');
    // A NUL, which "%00" can bring in, is refused because the system calls would end the path
    // there.
    if (!absolute || path.find('\0') != std::string::npos)
        throw BackupPathError("Invalid file uri " + uri + " : resulting path " + path +
                              " not absolute");
    // Folds "..", so "/srv/b/../c" is seen as "/srv/c" by the check against the backup folders.
    return fs::path(path).lexically_normal();
}

// The folders below which backups may lie. The variable holds a list separated by ":", and its
// empty or relative items are skipped. If it is set but names no absolute folder, the list is
// empty and each location is refused. Unset or empty, it gives way to the default folder below the
// site root.
std::vector<fs::path> backup_roots() {
    std::vector<fs::path> roots;
    if (const char* v = std::getenv("_KN_BACKUP_ROOTS"); v && *v) {
        std::stringstream s(v);
        for (std::string item; std::getline(s, item, ':');)
            if (!item.empty() && fs::path(item).is_absolute())
                roots.push_back(fs::path(item).lexically_normal());
    } else {
        roots.push_back(fs::absolute(settings::site_root() / schedule::DEFAULT_BACKUP_FOLDER)
                            .lexically_normal());
    }
    return roots;
}

bool inside_backup_roots(const fs::path& folder) {
    const auto clean = [](fs::path p) {
        std::error_code ec;
        // Links in the existing part of the path are followed, so a link cannot lead out.
        auto c = fs::weakly_canonical(p, ec);
        // If the path cannot be resolved, its textual normal form is compared instead.
        p = ec ? p.lexically_normal() : c;
        auto s = p.generic_string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    const auto f = clean(folder);
    for (const auto& root : backup_roots()) {
        const auto r = clean(root);
        // Equal, or longer with a separator right after the root. For the root "/srv/backups",
        // "/srv/backups/day" has "/" at index 12 and passes, while "/srv/backups2" has "2" there
        // and does not. "/" is a special case, as the separator is already part of it.
        if (f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 &&
                       (r == "/" || f[r.size()] == '/')))
            return true;
    }
    return false;
}

// Resolves and checks a location in one call. Some callers want only the check and ignore the
// result; the exception is what matters to them.
fs::path get_backup_path(const std::string& uri) {
    auto folder = get_path_from_uri(uri);
    if (!inside_backup_roots(folder))
        throw BackupPathError("Backup location " + uri + " is outside the backup folders.");
    return folder;
}

std::string file_uri(const fs::path& folder) {
    std::string out = "file://";
    for (unsigned char c : fs::absolute(folder).lexically_normal().generic_string()) {
        if (std::isalnum(c) || std::strchr("/-._~:", c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    while (out.size() > 8 && out.back() == '/') out.pop_back();
    return out;
}

bool is_plain_backup_name(const std::string& name) {
    // ".." is refused anywhere, so "a..b" is no plain name either.
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    // The length is given because the set contains a NUL, at which a plain literal would end.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Name and location both come from the row, so both are checked at each use and not only when the
// row was written.
fs::path archive_path(const Backup& backup) {
    if (!is_plain_backup_name(backup.name))
        throw BackupPathError("Backup name " + backup.name + " is not a plain file name.");
    return get_backup_path(backup.path) / archive_name(backup);
}

// ---- record rules ----

void delete_backup(Backup& backup, db::Database& d) {
    // The live links go first, then the row, then the file.
    for (auto& link : db::objects<ScheduledBackup>(d)
                          .live()
                          .filter("backup", Value(backup.id))
                          .order_by({"id"})
                          .all())
        link.remove(false, d);
    // The path is worked out before the row is removed, and the file is deleted last: if the
    // database refuses, the archive is still there. A path that cannot be resolved costs only the
    // row.
    const auto file = archive_if_resolvable(backup);
    db::remove(backup, false, d);
    if (file) remove_quietly(*file);
}

// ---- scheduling helpers ----

std::optional<db::DateTime> add_timezone_to_datetime(const std::string& text) {
    // Digits in fixed places, a fraction of 1 to 6 digits and the final "Z".
    static const std::string shape = "dddd-dd-ddTdd:dd:dd.";
    // The shape has 20 characters, so at least 22 are needed: one digit of fraction and the "Z".
    if (text.size() < shape.size() + 2 || text.back() != 'Z') return std::nullopt;
    // "d" stands for a digit and any other character for itself.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return std::nullopt;
    // What lies between the dot and the "Z". "2024-05-06T07:08:09.25Z" has 23 characters, 23 - 20
    // - 1 = 2, which gives "25".
    const std::string fraction = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (fraction.empty() || fraction.size() > 6 ||
        !std::all_of(fraction.begin(), fraction.end(),
                     [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    // The first 19 characters, without the fraction. Parsing also rejects dates that have the
    // right shape but do not exist, such as month 13.
    std::istringstream in(text.substr(0, 19));
    date::sys_seconds secs;
    in >> date::parse("%Y-%m-%dT%H:%M:%S", secs);
    if (in.fail()) return std::nullopt;
    // Padded on the right, because these are decimals: "25" becomes "250000" microseconds, a
    // quarter of a second.
    std::string micro = fraction + std::string(6 - fraction.size(), '0');
    return db::DateTime(secs) + std::chrono::microseconds(std::stoll(micro));
}

// Fails in two ways that callers keep apart: an empty result means that a start or end time could
// not be read, an exception that the rule itself is malformed.
std::optional<schedule::Recurrence> get_reccurences_rule(const nlohmann::json& rule) {
    if (!rule.is_object() || !rule.contains("start") || !rule.contains("frequency"))
        throw RecurrenceRuleError("recurrenceRule needs \"start\" and \"frequency\".");
    try {
        if (!rule["start"].is_string()) return std::nullopt;
        auto start = add_timezone_to_datetime(rule["start"].get<std::string>());
        if (!start) return std::nullopt;
        schedule::Recurrence r;
        r.dtstart = *start;
        schedule::Rule one;
        const int freq = rule["frequency"].get<int>();
        // Tested before the cast, which would accept any number.
        if (freq < 0 || freq > 6) throw RecurrenceRuleError("frequency must be 0 to 6.");
        one.freq = static_cast<schedule::Frequency>(freq);
        // A null counts as absent, here and for the optional fields further down.
        if (rule.contains("end") && !rule["end"].is_null()) {
            if (!rule["end"].is_string()) return std::nullopt;
            auto end = add_timezone_to_datetime(rule["end"].get<std::string>());
            if (!end) return std::nullopt;
            one.until = *end;
        }
        // Defaults to 1 when the key is missing. A null is not taken as missing here: the
        // conversion throws and ends in the handler below.
        one.interval = rule.value("interval", 1);
        if (one.interval < 1) throw RecurrenceRuleError("interval must be at least 1.");
        // One number in the JSON becomes a list with one element in the rule.
        if (rule.contains("setPos") && !rule["setPos"].is_null())
            one.bysetpos = {rule["setPos"].get<int>()};
        if (rule.contains("monthDay") && !rule["monthDay"].is_null())
            one.bymonthday = rule["monthDay"].get<std::vector<int>>();
        if (rule.contains("weekdays") && !rule["weekdays"].is_null())
            for (int w : rule["weekdays"].get<std::vector<int>>()) {
                // One weekday out of range rejects the whole rule; none is skipped.
                if (w < 0 || w > 6) throw RecurrenceRuleError("weekdays must be 0 to 6.");
                one.byday.push_back({w, std::nullopt});
            }
        if (rule.contains("occurrenceCount") && !rule["occurrenceCount"].is_null())
            one.count = rule["occurrenceCount"].get<int>();
        r.rrules.push_back(one);
        return r;
    } catch (const nlohmann::json::exception& e) {
        // Values of the wrong JSON type, such as text for a number, arrive here and are reported
        // like the other rule errors.
        throw RecurrenceRuleError(std::string("recurrenceRule: ") + e.what());
    }
}

// Turns a stored recurrence back into the JSON form for clients. Without a recurrence, or without
// a rule in it, the result is an empty string and not an object. Only the first rule is shown.
nlohmann::json recurrence_rule_json(const std::string& stored) {
    if (stored.empty()) return "";
    const auto r = schedule::parse_recurrence(stored);
    if (r.rrules.empty()) return "";
    const auto& rule = r.rrules.front();
    auto iso = [](db::DateTime t) {
        // At microsecond precision %S prints six decimals, as in "07:08:09.250000", a form
        // add_timezone_to_datetime reads back.
        return date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::microseconds>(t)) +
               "Z";
    };
    nlohmann::ordered_json out;
    if (r.dtstart) out["start"] = iso(*r.dtstart);
    if (rule.until) out["end"] = iso(*rule.until);
    if (rule.count && *rule.count) out["occurenceCount"] = *rule.count;
    out["frequency"] = static_cast<int>(rule.freq);
    // Fields that are empty or zero are left out instead of being sent as empty values.
    if (rule.interval) out["interval"] = rule.interval;
    if (!rule.bysetpos.empty() && rule.bysetpos.front()) out["setPos"] = rule.bysetpos.front();
    if (!rule.bymonthday.empty()) out["monthDay"] = rule.bymonthday;
    if (!rule.byday.empty()) {
        std::vector<int> days;
        for (const auto& w : rule.byday) days.push_back(w.weekday);
        out["weekdays"] = days;
    }
    // Goes through text to turn the ordered object into the plain json type that is returned.
    return nlohmann::json::parse(out.dump());
}

// "nightly" at 07:08:09 on 6 May 2024 with version "3.2" gives "nightly_20240506_070809_3.2".
// create_new_action_from_recurrence counts the "_" parts from the end to find date and time, so
// the version must not contain an underscore.
std::string backup_name_for(const std::string& name, db::DateTime time,
                            const std::string& version) {
    return name + "_" + utc_text(time, "%Y%m%d_%H%M%S") + "_" + version;
}

ScheduleResult schedule_save_backup(const std::string& name, const std::string& location,
                                    const std::string& scheduled_time, const nlohmann::json& data,
                                    const std::string& username, db::Database& d) {
    // A bad name or location is thrown as BackupPathError. The other failures come back as codes:
    // 1 for an unreadable time, 2 for a name already taken, 3 for anything else.
    if (!is_plain_backup_name(name))
        throw BackupPathError("Backup name " + name + " is not a plain file name.");
    // Called for its check; the row stores the location as it was given.
    get_backup_path(location);
    const auto when = add_timezone_to_datetime(scheduled_time);
    if (!when) return {1, ""};
    // Reads an optional text field. A missing key or a value that is no string gives the default,
    // and text is trimmed.
    auto text = [&](const char* key, const std::string& dflt) {
        return data.contains(key) && data[key].is_string() ? trim(data[key].get<std::string>())
                                                           : dflt;
    };
    // A user named in the data takes precedence over the caller's username.
    const std::string user = text("user", trim(username));
    const std::string notes = text("additionalData", "");
    std::optional<schedule::Recurrence> rule;
    // Null and the empty string both mean a single backup without recurrence.
    if (data.contains("recurrenceRule") && !data["recurrenceRule"].is_null() &&
        !(data["recurrenceRule"].is_string() &&
          data["recurrenceRule"].get<std::string>().empty())) {
        rule = get_reccurences_rule(data["recurrenceRule"]);
        if (!rule) return {1, ""};
    }
    try {
        // One transaction for the three rows, so a failure leaves neither a backup without
        // schedule nor a schedule without backup.
        db::atomic(
            [&] {
                // created stays unset, which marks the backup as still to be made.
                Backup b;
                b.slug = db::generate_slug();
                b.name = name;
                b.user = user;
                b.path = location;
                b.additionalData = notes;
                db::save(b, {}, d);
                ScheduledAction a;
                a.slug = db::generate_slug();
                a.scheduledTime = *when;
                if (rule) a.set_recurrence(*rule);
                a.status_id = ActionStatuses::Scheduled;
                a.updateType_id = UpdateTypes::SaveBackup;
                a.additionalData = notes;
                a.username = user;
                db::save(a, {}, d);
                // Made last because it needs the ids that saving gave the other two rows.
                ScheduledBackup link;
                link.slug = db::generate_slug();
                link.backup_id = b.id;
                link.scheduledAction_id = a.id;
                db::save(link, {}, d);
            },
            d);
    } catch (const std::exception& e) {
        // A taken name is recognised by the error text or, should that not say so, by looking for
        // a row with the name.
        if (is_unique_violation(e) ||
            db::objects<Backup>(d).filter("name", Value(name.substr(0, 384))).exists())
            return {2, ""};
        return {3, e.what()};
    }
    return {0, ""};
}

// Adds an action and a link to a backup that exists already, so no Backup row is written. A bad
// time and a database error share code 3 and differ in the text.
ScheduleResult schedule_apply_backup(const Backup& backup, const std::string& scheduled_time,
                                     const std::string& username, db::Database& d) {
    const auto when = add_timezone_to_datetime(scheduled_time);
    if (!when) return {3, "scheduledTime format is incorrect."};
    try {
        db::atomic(
            [&] {
                ScheduledAction a;
                a.slug = db::generate_slug();
                a.scheduledTime = *when;
                a.status_id = ActionStatuses::Scheduled;
                a.updateType_id = UpdateTypes::ApplyBackup;
                a.additionalData = backup.additionalData.value_or("");
                a.username = username;
                db::save(a, {}, d);
                ScheduledBackup link;
                link.slug = db::generate_slug();
                link.backup_id = backup.id;
                link.scheduledAction_id = a.id;
                db::save(link, {}, d);
            },
            d);
    } catch (const std::exception& e) {
        return {3, e.what()};
    }
    return {0, ""};
}

// Sorts the fields of a request into changes for the backup row and changes for the action,
// without writing anything. Unknown keys are ignored. Bad values throw, except a recurrence with
// an unreadable time, for which the result is empty.
std::optional<ScheduleUpdate> gen_field_to_update(const nlohmann::json& data) {
    ScheduleUpdate u;
    auto str = [&](const char* key) {
        // A value that is no string is taken in its JSON spelling, so the number 42 becomes "42".
        return data[key].is_string() ? data[key].get<std::string>() : data[key].dump();
    };
    for (const auto& [key, value] : data.items()) {
        if (key == "name") {
            const std::string name = str("name");
            if (!is_plain_backup_name(name))
                throw BackupPathError("Backup name " + name + " is not a plain file name.");
            // The stored name carries the running version: "nightly" under version "3.2" becomes
            // "nightly_3.2".
            u.backup.emplace_back("name", Value(name + "_" + running_version()));
            // Tells update_scheduled_backups that the archive may need renaming too.
            u.changed_name = name;
        } else if (key == "user") {
            u.backup.emplace_back("user", Value(str("user")));
            // User and notes are kept on both rows, so both are changed together.
            u.action.emplace_back("username", Value(str("user")));
        } else if (key == "location" || key == "path") {
            get_backup_path(str(key.c_str()));
            u.backup.emplace_back("path", Value(str(key.c_str())));
        } else if (key == "additionalData") {
            u.backup.emplace_back("additionalData", Value(str("additionalData")));
            u.action.emplace_back("additionalData", Value(str("additionalData")));
        } else if (key == "scheduledTime") {
            const auto t = add_timezone_to_datetime(str("scheduledTime"));
            if (!t) throw RecurrenceRuleError("scheduledTime format is incorrect.");
            u.action.emplace_back("scheduledTime", Value(*t));
        } else if (key == "recurrenceRule") {
            if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
                // Null or empty text ends the recurrence; with no recurrences the executor treats
                // the action as a single save.
                u.action.emplace_back("recurrences", Value(std::string()));
                continue;
            }
            auto rule = get_reccurences_rule(value);
            if (!rule) return std::nullopt;
            u.action.emplace_back("recurrences", Value(schedule::serialize_recurrence(*rule)));
        }
    }
    return u;
}

// Works in two stages: the rows in a transaction, then the archive on disk. Code 1 means that
// nothing was changed. Code 2 means that the rows were changed but the file was not renamed.
std::pair<int, std::string> update_scheduled_backups(const ScheduledBackup& link,
                                                     const ScheduleUpdate& changes,
                                                     db::Database& d) {
    std::optional<Backup> before;
    try {
        db::atomic(
            [&] {
                if (link.backup_id) {
                    // Read before the update, because the old name is needed to find the archive.
                    before = db::objects<Backup>(d).filter("id", Value(*link.backup_id)).first();
                    if (!changes.backup.empty())
                        db::objects<Backup>(d)
                            .filter("id", Value(*link.backup_id))
                            .update(changes.backup);
                }
                if (link.scheduledAction_id && !changes.action.empty())
                    db::objects<ScheduledAction>(d)
                        .filter("id", Value(*link.scheduledAction_id))
                        .update(changes.action);
            },
            d);
    } catch (const std::exception& e) {
        return {1, e.what()};
    }
    // A backup that was not made yet has no archive to rename.
    if (changes.changed_name && before && before->created) {
        try {
            // Read again so that the new path is built from what the database now holds.
            auto after = db::objects<Backup>(d).get("id", Value(before->id));
            const auto from = archive_path(*before);
            const auto to = archive_path(after);
            if (from != to) {
                // On POSIX systems a rename silently replaces the target, so another archive of
                // that name would be lost without this test.
                if (fs::exists(to)) throw std::runtime_error(to.string() + " exists already");
                fs::rename(from, to);
            }
        } catch (const std::exception& e) {
            return {2, e.what()};
        }
    }
    return {0, ""};
}

// ---- archives ----

std::map<std::string, std::string> get_backup_info_from_file(const std::string& text,
                                                             const std::string& file_name) {
    std::map<std::string, std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        // Stricter than the restore, which skips such lines: here the description is rejected as a
        // whole.
        if (eq == std::string::npos)
            throw std::invalid_argument("backup_info.txt line without \"=\": " + line);
        const std::string key = line.substr(0, eq);
        // As in the restore, the value ends at a second "=": "Path=a=b" gives "a".
        const auto second = line.find('=', eq + 1);
        const std::string value =
            line.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
        // Only the restore needs these two, and it reads them itself.
        if (key == "KN Version" || key == "KN Revision") continue;
        out[key] = value;
    }
    // Set last, so the name comes from the file and replaces a "name" line in the text.
    out["name"] = without_zip(fs::path(file_name).filename().string());
    return out;
}

bool is_zip_archive(const fs::path& file) {
    std::error_code ec;
    // Folders and missing files are answered without opening anything, and the error code keeps
    // this from throwing.
    if (!fs::is_regular_file(file, ec)) return false;
    ZipReader r(file);
    return r.z != nullptr;
}

// An empty result means that there is no readable archive or no description in it. An exception
// means that the description is there but cannot be used. apply_db_backup turns the first into
// code 3 and the second into code 5.
std::optional<std::string> read_backup_info(const fs::path& archive) {
    ZipReader r(archive);
    if (!r.z) return std::nullopt;
    // Without flags libzip compares the whole entry name and its case, so a file of this name in a
    // subfolder does not count.
    const zip_int64_t index = zip_name_locate(r.z, "backup_info.txt", 0);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(r.z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw std::runtime_error("unreadable backup_info.txt");
    // The size is what the archive claims, so it is tested against the limit of 65536 bytes before
    // memory is set aside for it.
    if (st.size > MAX_INFO_SIZE) throw std::runtime_error("backup_info.txt is too large");
    zip_file_t* f = zip_fopen_index(r.z, index, 0);
    if (!f) throw std::runtime_error("unreadable backup_info.txt");
    std::string text(st.size, '\0');
    const zip_int64_t n = zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    // The sign is tested first, as -1 would turn into a huge number in the cast. A short read is
    // an error too.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
        throw std::runtime_error("unreadable backup_info.txt");
    return text;
}

std::pair<int, std::variant<std::map<std::string, std::string>, std::string>>
upload_and_get_backup_info(const fs::path& folder, const std::string& file_name,
                           const std::string& content) {
    // Folders in the uploaded name are dropped: "a/b.zip" is stored as "b.zip".
    const std::string base = fs::path(file_name).filename().string();
    if (!is_plain_backup_name(base) || !base.ends_with(".zip"))
        return {1, std::string("The file name must be a plain name ending in .zip.")};
    const fs::path target = folder / base;
    // In the same folder as the target, because a hard link cannot cross file systems. The ending
    // ".part" keeps a sync running meanwhile from recording the file.
    const fs::path temp = folder / (".upload-" + db::generate_slug() + ".part");
    try {
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            // Closed before the test so that errors from the last buffered bytes are seen.
            out.close();
            if (!out) throw std::runtime_error("could not write " + temp.string());
        }
        // The archive is examined under its temporary name; only one with a usable description
        // gets its final name.
        auto text = read_backup_info(temp);
        if (!text) throw std::runtime_error("the zip file has no readable backup_info.txt");
        auto info = get_backup_info_from_file(*text, base);
        // link() fails when the target exists, so an archive already there is never replaced.
        std::error_code ec;
        fs::create_hard_link(temp, target, ec);
        if (ec) {
            // Tells a name already taken from other causes, such as a file system without hard
            // links.
            if (fs::exists(target))
                throw std::runtime_error("A file named " + base + " exists already.");
            throw std::runtime_error(ec.message());
        }
        // Both names refer to the same file by now, so removing this one leaves the data under the
        // target name.
        remove_quietly(temp);
        return {0, std::move(info)};
    } catch (const std::exception& e) {
        // Only the temporary file is removed; an older archive under the target name is not
        // touched.
        remove_quietly(temp);
        return {1, std::string(e.what())};
    }
}

// Returns an empty string on success and the error text otherwise. The description supplies the
// values, the file its size, and the caller the user when the description names none.
std::string create_DB_entry_for_uploaded_backup(const std::map<std::string, std::string>& info,
                                                const fs::path& folder, const std::string& location,
                                                const std::string& file_name,
                                                const std::string& username, db::Database& d) {
    auto get = [&](const char* key, const std::string& dflt) {
        auto it = info.find(key);
        return it == info.end() ? dflt : trim(it->second);
    };
    const std::string base = fs::path(file_name).filename().string();
    const fs::path file = folder / base;
    Backup b;
    b.additionalData = get("Additional data", "");
    b.user = get("User", username);
    b.slug = get("Slug", db::generate_slug());
    // Only made backups count as duplicates; a row still waiting to be made is left out by the
    // filter.
    if (db::objects<Backup>(d)
            .filter("slug", Value(b.slug))
            .filter("created__isnull", false)
            .exists())
        return "This backup already exists.";
    try {
        auto created = info.find("Created");
        if (created == info.end()) throw std::invalid_argument("backup_info.txt has no Created");
        b.created = db::parse_datetime(trim(created->second));
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // A size that cannot be read leaves the field unset and does not fail the upload.
        if (!ec) b.size = static_cast<std::int64_t>(size);
        b.name = without_zip(base);
        b.path = location;
        db::save(b, {}, d);
    } catch (const std::exception& e) {
        // The archive goes when its row could not be written, so a failed upload leaves neither.
        remove_quietly(file);
        return e.what();
    }
    return "";
}

// ---- trimming and reconciliation ----

std::vector<Backup> check_if_max_backups_reached(const std::shared_ptr<spdlog::logger>& logger,
                                                 db::Database& d) {
    // Only chooses the backups to delete, and the caller does the deleting. No configuration, no
    // maximum, or -1 means no limit.
    auto config = db::objects<BackupConfig>(d).order_by({"id"}).first();
    if (!config || !config->max_recurrences || *config->max_recurrences == -1) return {};
    const long long max = std::max(0, *config->max_recurrences);
    auto made = db::objects<Backup>(d).filter("created__isnull", false);
    // With 12 made backups and a maximum of 10 the excess is 2, and the two oldest are returned.
    // The id decides between equal times.
    const long long excess = made.count() - max;
    if (excess <= 0) return {};
    auto oldest = made.order_by({"created", "id"}).slice(0, excess).all();
    if (logger)
        for (const auto& b : oldest)
            logger->info("Maximum capacity of backups reached. Deleting the oldest backup: {}",
                         b.name);
    return oldest;
}

int check_and_delete_excess_backups(const std::shared_ptr<spdlog::logger>& logger,
                                    db::Database& d) {
    // delete_backup takes the archive with the row, so this frees disk space as well.
    for (auto& b : check_if_max_backups_reached(logger, d)) delete_backup(b, d);
    return 0;
}

// Works in three steps: read the descriptions in the folder, bring the existing rows into line
// with them, then add rows for archives that have none. Slugs tie files to rows, so a row is
// recognised even after its file was renamed.
int sync_backups_server_and_db(const fs::path& folder,
                               const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder);
        if (logger) logger->info("Creating backup directory before starting sync.");
    }
    const std::string folder_uri = file_uri(folder);
    struct Found {
        std::string file;
        std::map<std::string, std::string> info;
    };
    std::vector<Found> found;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
    // Sorted so that the outcome does not depend on the order the file system lists; of two files
    // claiming the same slug, the first by name wins.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        const std::string entry = p.filename().string();
        if (!is_zip_archive(p)) {
            if (logger)
                logger->warn("File {} is being ignored because it is not a zip file.", entry);
            continue;
        }
        // A missing, oversized or malformed description has the same effect: the file is passed
        // over and the sync goes on.
        try {
            auto text = read_backup_info(p);
            if (!text) throw std::runtime_error("missing");
            found.push_back({entry, get_backup_info_from_file(*text, entry)});
        } catch (const std::exception&) {
            if (logger)
                logger->warn(
                    "File {} is being ignored because it does not contain "
                    "backup_info.txt.",
                    entry);
        }
    }
    std::set<std::string> folder_slugs;
    for (const auto& f : found)
        if (auto it = f.info.find("Slug"); it != f.info.end())
            folder_slugs.insert(trim(it->second));

    auto made = db::objects<Backup>(d).filter("created__isnull", false).order_by({"id"}).all();
    // Both sets decide below which archives can be added, and they grow as rows are added.
    std::set<std::string> made_slugs, names;
    for (const auto& b : made) {
        made_slugs.insert(b.slug);
        names.insert(b.name);
    }
    for (auto& b : made) {
        if (!folder_slugs.count(b.slug)) {
            // Only a backup whose archive is gone is forgotten: one that is there but cannot
            // be read now (a disk error, a file being copied in) is kept.
            const auto file = archive_if_resolvable(b);
            // A row whose location cannot be resolved is treated like one whose archive is gone.
            // The file test reports errors through ec and does not throw.
            if (!file || !fs::exists(*file, ec)) {
                delete_backup(b, d);
            } else if (!is_zip_archive(*file)) {
                if (logger)
                    logger->warn("Backup {} is kept although its archive {} cannot be read.",
                                 b.name, file->string());
            }
        } else {
            std::optional<fs::path> own;
            try {
                own = get_path_from_uri(b.path);
            } catch (const BackupPathError&) {
            }
            // The archive was found here, so a row that names another folder, or one that cannot
            // be read, is pointed at this folder.
            if (!own || *own != folder.lexically_normal()) {
                b.path = folder_uri;
                db::save(b, {}, d);
            }
        }
    }
    std::vector<Backup> add;
    for (const auto& f : found) {
        auto get = [&](const char* key, const std::string& dflt) {
            auto it = f.info.find(key);
            return it == f.info.end() ? dflt : trim(it->second);
        };
        const std::string slug = get("Slug", "");
        // Already recorded. An archive without a slug goes on and gets a new one below.
        if (!slug.empty() && made_slugs.count(slug)) continue;
        const std::string name = f.info.at("name");
        // Archives are found through name and folder, so a second row of the same name would share
        // one file. Without "Created" the row would look like a backup still to be made.
        if (!f.file.ends_with(".zip") || names.count(name) || !f.info.count("Created")) {
            if (logger)
                logger->warn(
                    "File {} is being ignored because it cannot be recorded beside the "
                    "existing backups.",
                    f.file);
            continue;
        }
        Backup b;
        try {
            b.created = db::parse_datetime(get("Created", ""));
        } catch (const std::exception&) {
            if (logger) logger->warn("File {} is being ignored: unreadable Created.", f.file);
            continue;
        }
        b.slug = slug.empty() ? db::generate_slug() : slug;
        b.user = get("User", "System");
        b.name = name;
        // Recorded where it was found: a "Path" naming another folder would point the record
        // away from its archive.
        b.path = folder_uri;
        const auto size = fs::file_size(folder / f.file, ec);
        if (!ec) b.size = static_cast<std::int64_t>(size);
        b.additionalData = get("Additional data", "");
        // Noted at once so that a later file in the same run cannot add the name or slug a second
        // time.
        names.insert(name);
        made_slugs.insert(b.slug);
        add.push_back(std::move(b));
    }
    if (!add.empty()) db::bulk_create(add, 500, d);
    // Comes last so that the rows just added count towards the maximum.
    check_and_delete_excess_backups(logger, d);
    return 0;
}

// Returns whether a sync ran. A missing configuration, a location outside the backup folders and a
// missing folder all give false.
bool sync_backups_of_settings(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    auto config = db::objects<BackupConfig>(d).filter("id", Value(std::int64_t{1})).first();
    if (!config) return false;
    fs::path folder;
    try {
        folder = get_backup_path(config->location);
    } catch (const BackupPathError& e) {
        if (logger) logger->warn("Backups not synced: {}", e.what());
        return false;
    }
    std::error_code ec;
    // Without this test the sync would create the folder, find it empty and forget the backups
    // recorded in it.
    if (!fs::is_directory(folder, ec)) return false;
    sync_backups_server_and_db(folder, logger, d);
    return true;
}

// ---- banners ----

void add_system_notification(const std::string& message, std::int64_t priority_id,
                             std::int64_t type_id, const std::optional<std::string>& caption,
                             db::Database& d) {
    BannerNotification banner;
    // Made before the address below, which contains it.
    banner.slug = db::generate_slug();
    banner.data = message;
    banner.priority_id = priority_id;
    banner.type_id = type_id;
    // A caption gives the banner a link that deletes the banner itself; without one it has no
    // link.
    if (caption) {
        banner.urlName = *caption;
        banner.url = delete_banner_path(banner.slug);
    } else {
        banner.url = "";
    }
    db::save(banner, {}, d);
}

// ---- the executor ----

ExecuteBackup::ExecuteBackup(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger,
                             ExecuteBackupOptions options)
    : run_(std::move(run_db_query)), logger_(std::move(logger)), options_(std::move(options)) {
    // The defaults are filled in this order because the later ones capture the earlier: launch
    // needs the logger and the root, and run_and_wait needs launch. A launch given by the caller
    // is therefore used for waiting too.
    if (!logger_) logger_ = spdlog::default_logger();
    if (options_.site_root.empty()) options_.site_root = settings::site_root();
    if (!options_.now) options_.now = [] { return db::now(); };
    if (!options_.launch)
        options_.launch = [logger = logger_, root = options_.site_root](
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
            return workers::launch_process(logger, args, env, root);
        };
    if (!options_.run_and_wait)
        options_.run_and_wait = [launch = options_.launch](
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
            const pid_t pid = launch(args, env);
            if (pid < 0) throw std::runtime_error("could not start " + args.front());
            int status = 0;
            // waitpid can be interrupted by a signal without the child having ended, so EINTR
            // means trying again.
            while (::waitpid(pid, &status, 0) < 0)
                if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
            // The exit status is the save code. A child killed by a signal has none, so that is
            // thrown and recorded by save_backup as a launch failure.
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            throw std::runtime_error("the installer ended by signal " +
                                     std::to_string(WTERMSIG(status)));
        };
}

// One pass tidies up, sets the restore banner and runs at most one save or restore.
void ExecuteBackup::start() {
    // Read once so that all the steps compare against the same moment.
    const auto now = options_.now();
    std::optional<ScheduledBackup> link;
    std::optional<ScheduledAction> action;
    std::optional<Backup> backup;
    run_([&](db::Database& d) {
        // 1. Saves whose schedules were all removed before they ran.
        std::set<std::int64_t> linked, live;
        for (const auto& l : db::objects<ScheduledBackup>(d)
                                 .filter("backup__created__isnull", true)
                                 .order_by({"id"})
                                 .all()) {
            if (!l.backup_id) continue;
            linked.insert(*l.backup_id);
            if (!l.removalDate) live.insert(*l.backup_id);
        }
        std::vector<std::int64_t> cancelled;
        for (auto id : linked)
            if (!live.count(id)) cancelled.push_back(id);
        if (!cancelled.empty()) {
            // Fetched for the log line, which names only the first of them.
            auto first = db::objects<Backup>(d).get("id", Value(cancelled.front()));
            logger_->info("Deleting backup entries whose schedules got deleted: {}", first.name);
            drop_backup_rows(cancelled, d);
        }
        // 2. The restore banner, from 30 minutes before the earliest restore.
        auto restore =
            db::objects<ScheduledBackup>(d)
                .live()
                .filter("scheduledAction__updateType", Value(UpdateTypes::ApplyBackup))
                .filter(Q("scheduledAction__status__in",
                          values_of({ActionStatuses::Scheduled, ActionStatuses::Processing})))
                .filter("scheduledAction__scheduledTime__lte",
                        Value(now + std::chrono::minutes(30)))
                .order_by({"scheduledAction__scheduledTime", "id"})
                .first();
        // One banner is enough, so passes within the half hour do not add more.
        if (restore && !db::objects<BannerNotification>(d)
                            .filter("type", Value(BannerTypes::SystemRestore))
                            .exists()) {
            auto a = action_of(*restore, d);
            if (a)
                add_system_notification(
                    "System restore scheduled for " + db::format_datetime(a->scheduledTime) +
                        ". System will be shutting down at that time.",
                    BannerPriorities::Critical, BannerTypes::SystemRestore, std::nullopt, d);
        }
        // 3. The earliest due save or restore.
        link = db::objects<ScheduledBackup>(d)
                   .live()
                   .filter(Q("scheduledAction__updateType__in",
                             values_of(schedule::BACKUP_UPDATE_TYPE_IDS)))
                   .filter("scheduledAction__status", Value(ActionStatuses::Scheduled))
                   .filter("scheduledAction__scheduledTime__lte", Value(now))
                   .order_by({"scheduledAction__scheduledTime", "id"})
                   .first();
        if (!link) return;
        action = action_of(*link, d);
        if (link->backup_id)
            backup = db::objects<Backup>(d).filter("id", Value(*link->backup_id)).first();
    });
    // Nothing is due, or the link has lost its action.
    if (!link || !action) return;
    if (!backup) {
        run_([&](db::Database& d) {
            // Marked Failed so that the next pass does not pick the same link again.
            action->status_id = ActionStatuses::Failed;
            action->failureReason = "The backup of this schedule no longer exists.";
            db::save(*action, {}, d);
        });
        return;
    }
    if (action->updateType_id == UpdateTypes::SaveBackup)
        save_backup(*link, *action, *backup);
    else
        apply_backup(*link, *action, *backup);
}

void ExecuteBackup::save_backup(ScheduledBackup& link, ScheduledAction& action, Backup& backup) {
    (void)link;
    const std::string name = archive_name(backup);
    logger_->info("Preparing to save backup {}.", name);
    int result = 0;
    std::string detail;
    fs::path file;
    try {
        const fs::path folder = get_backup_path(backup.path);
        if (!is_plain_backup_name(backup.name))
            throw BackupPathError("Backup name " + backup.name + " is not a plain file name.");
        // Remembered outside the block because the size is read from it after the installer has
        // ended.
        file = folder / name;
        fs::create_directories(folder);
        // Waits for the installer, whose exit status is a save code or the status of the dump
        // tool.
        result = options_.run_and_wait({(options_.site_root / INSTALLER_EXE).string(),
                                        "save_db_backup", name, folder.string()},
                                       workers::current_environment());
    } catch (const std::exception& e) {
        // Covers a refused path, a folder that cannot be created, an installer that does not start
        // and one that is killed; detail says which.
        result = SAVE_LAUNCH_ERROR;
        detail = e.what();
        logger_->error("Couldn't launch process due to the following error: {}", detail);
    }
    run_([&](db::Database& d) {
        if (result != 0) {
            // When the installer reports a code, detail is empty and the placeholder simply
            // disappears; its own log has the cause.
            const std::string reason = fill_message(get_save_backup_error_message(result), detail);
            action.status_id = ActionStatuses::Failed;
            // The row holds at most 255 bytes of the reason, while the banner shows all of it.
            action.failureReason = reason.substr(0, 255);
            add_system_notification("Failed to save backup " + name + ": " + reason,
                                    BannerPriorities::High, BannerTypes::System, "Delete", d);
            logger_->error("Saving backup {} failed with error code {}: {}", name, result, reason);
        } else {
            // Setting created is what turns the row into a made backup for trimming and sync.
            backup.created = options_.now();
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            // A size that cannot be read is left unset; the save still counts as done.
            backup.size = ec ? std::nullopt : std::optional<std::int64_t>(size);
            db::save(backup, {}, d);
            logger_->info(
                "Backup {} was saved successfully. Date created and size added to the entry.",
                name);
            action.status_id = ActionStatuses::Completed;
        }
        // Done after a failure as well, so one failed run does not end the series.
        if (!action.recurrences.empty()) {
            logger_->info("Recurrences found for backup. Creating new scheduled action.");
            create_new_action_from_recurrence(action, backup, d);
        }
        db::save(action, {}, d);
        // A failed save adds no made backup, so there is nothing to trim.
        if (result == 0) check_and_delete_excess_backups(logger_, d);
        // 7. Failed single saves lose their backup row; their schedule stays for the record.
        std::vector<std::int64_t> ids;
        for (const auto& l : db::objects<ScheduledBackup>(d)
                                 .filter("backup__created__isnull", true)
                                 .filter("scheduledAction__recurrences", Value(std::string()))
                                 .filter("scheduledAction__status", Value(ActionStatuses::Failed))
                                 .order_by({"id"})
                                 .all()) {
            // Two failed links may name the same backup, which is handled once.
            if (!l.backup_id || std::find(ids.begin(), ids.end(), *l.backup_id) != ids.end())
                continue;
            auto b = db::objects<Backup>(d).get("id", Value(*l.backup_id));
            logger_->info("Deleting backup entry '{}' which was never created.", b.name);
            if (auto a = action_of(l, d)) {
                // The name is noted on the action, since the backup row that held it is about to
                // go.
                a->additionalData = a->additionalData.value_or("") + "; Failed to save " + b.name;
                db::save(*a, {}, d);
            }
            // Removes what a broken save may have left under the archive's name.
            if (auto f = archive_if_resolvable(b)) remove_quietly(*f);
            ids.push_back(b.id);
        }
        drop_backup_rows(ids, d);
    });
    // Thrown after success and failure alike, so a pass that ran a save does not return normally.
    // It comes after run_, when the results have been written.
    throw BackupExitRequest(result);
}

void ExecuteBackup::apply_backup(ScheduledBackup& link, ScheduledAction& action, Backup& backup) {
    const std::string name = archive_name(backup);
    logger_->info("Preparing to apply backup {}.", name);
    fs::path file;
    try {
        // Checked here so that a bad row is marked Failed and the pass returns normally, without
        // an installer being started.
        file = archive_path(backup);
    } catch (const std::exception& e) {
        run_([&](db::Database& d) {
            action.status_id = ActionStatuses::Failed;
            action.failureReason = std::string(e.what()).substr(0, 255);
            db::save(action, {}, d);
        });
        return;
    }
    run_([&](db::Database& d) {
        // Stored before the installer starts: the pass looks for Scheduled actions, so the same
        // restore is not picked up twice.
        action.status_id = ActionStatuses::Processing;
        db::save(action, {}, d);
    });
    // Not waited for, unlike a save. The link's slug goes along so that the installer can record
    // the outcome itself in the restored database.
    options_.launch({(options_.site_root / INSTALLER_EXE).string(), "apply_db_backup",
                     file.string(), link.slug},
                    workers::current_environment());
    throw BackupExitRequest(0);
}

// Writes the action, backup and link of the next run. Each early return leaves no rows, and so
// ends the series.
void ExecuteBackup::create_new_action_from_recurrence(const ScheduledAction& action,
                                                      const Backup& backup, db::Database& d) {
    schedule::Recurrence rule;
    try {
        rule = action.recurrence();
    } catch (const std::exception& e) {
        logger_->error("Couldn't read the recurrence of backup {}: {}", backup.name, e.what());
        return;
    }
    // Counted from now and not from the old schedule, so occurrences missed in the meantime are
    // skipped.
    const auto next = schedule::get_next_occurrence(rule, options_.now());
    logger_->info("Preparing next scheduled action....");
    if (!next) {
        logger_->info("The recurrence of backup {} has no further occurrence.", backup.name);
        return;
    }
    std::vector<std::string> parts;
    {
        std::stringstream s(backup.name);
        for (std::string p; std::getline(s, p, '_');) parts.push_back(p);
    }
    // A name needs at least four parts: the name itself, the date, the time and the version.
    if (parts.size() < 4) {
        logger_->info("The name of backup {} has no date to advance; the series ends.",
                      backup.name);
        return;
    }
    // Counting from the end lets the name itself contain underscores. For a run on 7 May 2024,
    // "nightly_20240506_070809_3.2" has its parts 1 and 2 replaced and becomes
    // "nightly_20240507_070809_3.2". Position 9 skips the underscore in the stamp.
    const std::string stamp = utc_text(*next, "%Y%m%d_%H%M%S");
    parts[parts.size() - 3] = stamp.substr(0, 8);
    parts[parts.size() - 2] = stamp.substr(9);
    std::string new_name;
    for (std::size_t i = 0; i < parts.size(); ++i) new_name += (i ? "_" : "") + parts[i];
    // A second row of the same name and folder would refer to the same archive.
    if (new_name == backup.name) {
        logger_->info("The next backup of {} would have the same name; the series ends.",
                      backup.name);
        return;
    }
    ScheduledAction a;
    a.slug = db::generate_slug();
    a.scheduledTime = *next;
    a.status_id = ActionStatuses::Scheduled;
    a.updateType_id = action.updateType_id;
    a.additionalData = action.additionalData;
    a.username = action.username;
    // The recurrence is handed on, so the new action can create its own successor.
    a.recurrences = action.recurrences;
    db::save(a, {}, d);
    // created and size stay unset until this backup has been made.
    Backup b;
    b.slug = db::generate_slug();
    b.name = new_name;
    b.user = backup.user;
    b.path = backup.path;
    b.additionalData = backup.additionalData;
    db::save(b, {}, d);
    ScheduledBackup link;
    link.slug = db::generate_slug();
    link.backup_id = b.id;
    link.scheduledAction_id = a.id;
    db::save(link, {}, d);
}

// Each call builds a new executor with default options, so no state passes from one run to the
// next. A BackupExitRequest goes through to the caller.
std::function<void()> backup_pass(DbRunner run_db_query, std::shared_ptr<spdlog::logger> logger) {
    return [run = std::move(run_db_query), logger = std::move(logger)] {
        ExecuteBackup(run, logger).start();
    };
}

}  // namespace kestrane::options
