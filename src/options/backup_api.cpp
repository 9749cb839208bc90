/*
 * Serves the administration endpoints under "system/": the retention values of the root group, the
 * backup settings, the backup schedules and the backups themselves. register_backup_api wires the
 * viewsets and extra actions to the helpers above it, while declare_backup_scopes sets the row
 * filter that scoped_backup applies again for the hand-written actions. Handlers read the body,
 * hand the work to functions from the backup and scheduling headers, and turn returned codes or
 * exceptions into HTTP errors carrying a text. Successful create, schedule and upload calls answer
 * 201 without a body. The order of registration matters, because the backups' record address would
 * also match the paths of settings and schedules.
 */
#include "options/backup_api.hpp"

#include <algorithm>
#include <filesystem>

#include "api/api.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "options/backups.hpp"
#include "options/scheduling.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "scheduling/api.hpp"
#include "settings/environment.hpp"

namespace kestrane::options {

namespace rest = framework::rest;
namespace http = framework::http;
namespace scope = framework::scope;
namespace fs = std::filesystem;
using rest::json;
using schedule::ScheduledAction;

namespace {

constexpr const char* TIME_FORMAT_TEXT =
    "scheduledTime format is incorrect. Expected format: '%Y-%m-%dT%H:%M:%S.%fZ'";
// Shared by create and update, so a bad time inside the recurrence rule gives the same answer on
// both routes.
constexpr const char* RULE_TIME_TEXT =
    "Please make sure that the time in recurrenceRule has the following format: "
    "'%Y-%m-%dT%H:%M:%S.%fZ'";

// Returns the error instead of throwing it, so each call site keeps a visible throw and the
// compiler sees where the path ends.
rest::ApiError detail(int status, const std::string& text) {
    return rest::ApiError::detail(status, text);
}

// Root administrators see every backup row; anyone else none (the permission refuses them
// before, the scope is the second wall).
scope::ScopeFn root_administrators() {
    // The user is looked up on each request, not when the scope is declared. An "in" filter over
    // an empty list matches no row, so a refused caller gets an empty result here rather than an
    // error. The key name comes from the model's metadata, which lets one function serve different
    // models.
    return [](const http::Request& request, db::QueryCore rows) {
        if (!request.user || !request.user->is_root_admin)
            rows.add(db::Q(rows.meta().pk().name + "__in", std::vector<db::Value>{}));
        return rows;
    };
}

// A request without a user gives an empty name, which is then passed on as the name of whoever
// asked.
std::string requester(const http::Request& r) {
    return r.user ? r.user->username : std::string();
}

// A body that is no object, lacks the key or holds something other than an array is refused with
// 400 and the caller's text. Entries that are not strings are skipped without an error: ["a", 5]
// gives just "a". The result can therefore be empty even for a filled array, and callers must
// handle that.
std::vector<std::string> slugs_of(const json& body, const char* key, const char* missing) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_array())
        throw detail(400, missing);
    std::vector<std::string> out;
    for (const auto& s : body[key])
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

// Turns the slugs into query values for a "slug__in" filter.
std::vector<db::Value> values(const std::vector<std::string>& slugs) {
    return {slugs.begin(), slugs.end()};
}

// The made backup of a record address, through the declared scope; nothing when there is none.
std::optional<Backup> scoped_backup(const http::Request& request, const std::string& slug) {
    // The scope is applied to an untyped query first and the slug is added after it. The typed
    // query then takes its ids from that one, so a slug outside the caller's scope looks the same
    // as a slug that does not exist.
    db::QueryCore rows(Backup::meta(), db::Database::get());
    rows = scope::apply(request, rows);
    rows.add(db::Q("slug", db::Value(slug)));
    return db::objects<Backup>().filter(db::Q("id__in", db::select_of(rows))).first();
}

std::shared_ptr<rest::ModelSerializer> BackupSerializer() {
    auto s = std::make_shared<rest::SerializerOf<Backup>>("BackupSerializer");
    s->fields({"slug", "name", "created", "user", "path", "additionalData", "size"});
    // The slug is the lookup key of the record address, so it is not taken from a client.
    s->read_only({"slug"});
    return s;
}

std::shared_ptr<rest::ModelSerializer> BackupConfigSerializer() {
    auto s = std::make_shared<rest::SerializerOf<BackupConfig>>("BackupConfigSerializer");
    s->fields({"max_recurrences", "location"});
    s->validator([](BackupConfig& c, rest::ErrorMap& errors, const rest::SerializerContext&) {
        // An unset limit passes. Otherwise -1 and anything from 1 up are accepted, while 0 and -5
        // are refused.
        if (c.max_recurrences && *c.max_recurrences != -1 && *c.max_recurrences < 1)
            errors["max_recurrences"].push_back("Enter -1 (no limit) or a number of at least 1.");
        try {
            // Called for its exception alone, and the path it returns is dropped. A location that
            // cannot be resolved thus becomes a field error when the settings are saved, instead
            // of failing later at an upload or export.
            get_backup_path(c.location);
        } catch (const BackupPathError& e) {
            errors["location"].push_back(e.what());
        }
    });
    return s;
}

std::shared_ptr<rest::ModelSerializer> ScheduledBackupSerializer() {
    auto s = std::make_shared<rest::SerializerOf<ScheduledBackup>>("ScheduledBackupSerializer");
    // The slug is the one column taken from the link itself. Everything else is computed from the
    // backup and the action it points to, which is why creating and updating schedules go through
    // their own hooks in register_backup_api rather than through this serializer.
    s->fields({"slug"});
    using Ctx = rest::SerializerContext;
    // This getter and the next one accept a link whose foreign key is null and give nothing, so
    // each computed field below has to choose its own value for that case.
    auto backup = [](const ScheduledBackup& l, const Ctx& ctx) -> std::optional<Backup> {
        if (!l.backup_id) return std::nullopt;
        return rest::related_one<Backup>(ctx, "backup", *l.backup_id);
    };
    auto action = [](const ScheduledBackup& l, const Ctx& ctx) -> std::optional<ScheduledAction> {
        if (!l.scheduledAction_id) return std::nullopt;
        return rest::related_one<ScheduledAction>(ctx, "scheduledAction", *l.scheduledAction_id);
    };
    // The relations the computed fields read, passed along with each of them. They match the
    // select_related list of the schedules queryset; a field that needs a further relation should
    // extend both.
    const std::vector<std::string> both = {"backup", "scheduledAction", "scheduledAction__status",
                                           "scheduledAction__updateType"};
    const json text = {{"type", "string"}};
    const json integer = {{"type", "integer"}};
    s->computed(
        "name",
        [backup](const ScheduledBackup& l, const Ctx& c) -> json {
            auto b = backup(l, c);
            return b ? b->name : "";
        },
        both, {}, text);
    s->computed("scheduledTime",
                [action](const ScheduledBackup& l, const Ctx& c) -> json {
                    // Without an action this is null, as are status, recordType and updateType.
                    // The text fields give an empty string instead.
                    auto a = action(l, c);
                    return a ? json(db::format_datetime(a->scheduledTime)) : json(nullptr);
                },
                both, {}, {{"type", "string"}, {"format", "date-time"}});
    s->computed(
        "user",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            return a ? a->username : "";
        },
        both, {}, text);
    s->computed(
        "location",
        [backup](const ScheduledBackup& l, const Ctx& c) -> json {
            auto b = backup(l, c);
            return b ? b->path : "";
        },
        both, {}, text);
    s->computed("recurrenceRule",
                [action](const ScheduledBackup& l, const Ctx& c) -> json {
                    auto a = action(l, c);
                    return a ? json(recurrence_rule_json(a->recurrences)) : json("");
                },
                both, {}, {{"type", "object"}});
    s->computed(
        "status",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            return a ? json(a->status_id) : json(nullptr);
        },
        both, {}, integer);
    s->computed(
        "statusName",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            if (!a) return "";
            // Found through the action's status key under the nested relation name. It can be
            // absent even when the action exists, hence the second check.
            auto st = rest::related_one<schedule::ActionStatus>(c, "scheduledAction__status",
                                                                a->status_id);
            return st ? st->name : "";
        },
        both, {}, text);
    s->computed(
        "recordType",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            if (!a) return nullptr;
            // 0 stands for an action that saves a backup and 1 for an action of another type, such
            // as applying one. The exact type is in updateType.
            return a->updateType_id == schedule::UpdateTypes::SaveBackup ? 0 : 1;
        },
        both, {}, integer);
    s->computed(
        "updateType",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            return a ? json(a->updateType_id) : json(nullptr);
        },
        both, {}, integer);
    s->computed(
        "updateTypeName",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            if (!a) return "";
            auto t = rest::related_one<schedule::UpdateType>(c, "scheduledAction__updateType",
                                                             a->updateType_id);
            return t ? t->name : "";
        },
        both, {}, text);
    s->computed(
        "additionalData",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            // The column is optional, so both a missing action and an unset value end up as an
            // empty string.
            return a ? a->additionalData.value_or("") : "";
        },
        both, {}, text);
    s->computed(
        "failureReason",
        [action](const ScheduledBackup& l, const Ctx& c) -> json {
            auto a = action(l, c);
            return a ? a->failureReason : "";
        },
        both, {}, text);
    // Fixes the order of the keys in the answer, with the slug first. A computed field added above
    // should get its place here too.
    s->order({"slug", "name", "scheduledTime", "user", "location", "recurrenceRule", "status",
              "statusName", "recordType", "updateType", "updateTypeName", "additionalData",
              "failureReason"});
    return s;
}

// Reads a body value as text without failing on its type. A missing key and null both give "", and
// a value that is not a string is written as JSON, so 5 becomes "5". Callers that must tell a
// missing key from an empty one have to check for the key first.
std::string body_text(const json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return "";
    return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
}

std::string trim(std::string s) {
    // Text made up of blanks has no first match and returns early, since the subtraction below
    // needs a real position. For "  a b " the first match is 2 and the last is 4, so 3 characters
    // from position 2 give "a b".
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// An answer with an empty body. The create and upload handlers pass 201, while the default is 204.
http::Response no_content(int status = 204) {
    http::Response r;
    r.status = status;
    r.content_type = "application/json";
    return r;
}

}  // namespace

json BackupSlugsBulkSwagger() {
    return rest::object_schema(
        {{"backup_slugs", {{"type", "array"}, {"items", {{"type", "string"}}}}, true}});
}

json ScheduledBackupSlugsBulkSwagger() {
    return rest::object_schema(
        {{"scheduled_backup_slugs", {{"type", "array"}, {"items", {{"type", "string"}}}}, true}});
}

json RetentionListSwagger() {
    // The same lower bound that retention enforces. The upper bound it also enforces is not part
    // of the schema.
    const json positive = {{"type", "integer"}, {"minimum", 1}};
    return rest::object_schema({{"days", positive},
                                {"maxServerConfigs", positive},
                                {"maxAutoConfigs", positive},
                                {"maxRecurringConfigs", positive}});
}

namespace {

// Drives the validation loop of retention. Of the four pairs only "days" has a different field
// name. A new pair also needs its own assignment in retention and its line in retention_of,
// because the loop knows fields by name alone.
const std::vector<std::pair<const char*, const char*>>& RETENTION_FIELDS() {
    // Key of the body, field of the root group.
    static const std::vector<std::pair<const char*, const char*>> f = {
        {"days", "eventRetentionInDays"},
        {"maxServerConfigs", "maxServerConfigs"},
        {"maxAutoConfigs", "maxAutoConfigs"},
        {"maxRecurringConfigs", "maxRecurringConfigs"}};
    return f;
}

json retention_of(const organization::EnterpriseGroup& g) {
    json out = json::object();
    out["days"] = g.eventRetentionInDays;
    out["maxServerConfigs"] = g.maxServerConfigs;
    out["maxAutoConfigs"] = g.maxAutoConfigs;
    out["maxRecurringConfigs"] = g.maxRecurringConfigs;
    return out;
}

// APIKTRRetentionDaysUpdateView: the retention values of the root group (RetentionDaysSerializer).
http::Response retention(http::Request& request) {
    auto group = db::objects<organization::EnterpriseGroup>().get(
        "id", db::Value(organization::ROOT_GROUP_ID));
    // A read returns before the body is touched, so the remaining lines serve PUT and PATCH.
    if (request.method == "GET") return http::Response::json(retention_of(group));
    const json body = rest::request_data(request);
    if (!body.is_object()) throw detail(400, "Expected an object of retention values.");
    rest::ErrorMap errors;
    std::vector<std::pair<std::string, db::Value>> changes;
    for (const auto& [key, field] : RETENTION_FIELDS()) {
        // A missing key leaves its value as it is, and this holds for PUT as much as for PATCH.
        if (!body.contains(key)) continue;
        const json& v = body[key];
        // A number with a fraction part, such as 5.0, a string and a boolean all fail here, as
        // does null.
        if (!v.is_number_integer()) {
            errors[key].push_back("A valid integer is required.");
        } else if (v.get<long long>() < 1) {
            // The upper bound is the largest 32-bit signed integer, so the narrowing cast further
            // down loses nothing. 0 fails at the lower bound, 1 and 2147483647 pass, and
            // 2147483648 fails at the upper one.
            errors[key].push_back("Ensure this value is greater than or equal to 1.");
        } else if (v.get<long long>() > 2147483647) {
            errors[key].push_back("Ensure this value is less than or equal to 2147483647.");
        } else {
            changes.emplace_back(field, db::Value(v.get<std::int64_t>()));
        }
    }
    // Errors of all keys are gathered before anything is assigned, so one bad value means that
    // none of the valid ones is saved.
    if (!errors.empty()) throw rest::ValidationError(errors);
    for (const auto& [field, value] : changes) {
        const std::int32_t n = static_cast<std::int32_t>(std::get<std::int64_t>(value));
        if (field == "eventRetentionInDays") group.eventRetentionInDays = n;
        if (field == "maxServerConfigs") group.maxServerConfigs = n;
        if (field == "maxAutoConfigs") group.maxAutoConfigs = n;
        if (field == "maxRecurringConfigs") group.maxRecurringConfigs = n;
    }
    // Saved as a record, so that whoever records changes of the group tree sees this one.
    if (!changes.empty()) db::save(group);
    // Built from the group just changed, so the answer has the new values next to those the body
    // left out.
    return http::Response::json(retention_of(group));
}

// DELETE on the schedule list: the links named in "scheduled_backup_slugs", none of them while
// its action is being processed.
json delete_schedules(db::QueryCore& rows, http::Request& request) {
    const auto slugs = slugs_of(rest::request_data(request), "scheduled_backup_slugs",
                                "Delete request did not supply scheduled_backup_slugs.");
    // A list without usable slugs deletes nothing and is no error. Returning here also leaves the
    // rows without a slug filter, so the deletion must not go on past this point.
    if (slugs.empty()) return nullptr;
    // Narrows the rows passed in, which keeps the limits already placed on them.
    rows.add(db::Q("slug__in", values(slugs)));
    // One transaction covers the whole batch. If links 4, 7 and 9 are named and the action of 9 is
    // being processed, the 409 thrown at 9 also undoes the removal of 4 and 7.
    db::atomic([&] {
        for (auto& link : db::objects<ScheduledBackup>()
                              .filter(db::Q("id__in", db::select_of(rows)))
                              .order_by({"id"})
                              .all()) {
            // A link without an action, or whose action no longer exists, has nothing in progress
            // and is removed straight away.
            if (link.scheduledAction_id) {
                auto a = db::objects<ScheduledAction>()
                             .filter("id", db::Value(*link.scheduledAction_id))
                             .first();
                if (a && a->status_id == schedule::ActionStatuses::Processing)
                    throw detail(409,
                                 "A backup schedule that is being processed cannot be "
                                 "deleted.");
            }
            link.remove(false);
        }
    });
    return nullptr;
}

// DELETE on the backup list: the backups named in "backup_slugs", each with its archive.
json delete_backups(db::QueryCore& rows, http::Request& request) {
    const auto slugs = slugs_of(rest::request_data(request), "backup_slugs",
                                "Delete request did not supply backup_slugs.");
    if (slugs.empty()) return nullptr;
    rows.add(db::Q("slug__in", values(slugs)));
    // Each backup goes through delete_backup, as in the single delete, because removing a row
    // alone would not deal with its archive. This function opens no transaction around the loop.
    for (auto& b :
         db::objects<Backup>().filter(db::Q("id__in", db::select_of(rows))).order_by({"id"}).all())
        delete_backup(b);
    return nullptr;
}

}  // namespace

void declare_backup_scopes() {
    // Runs before the loop that attaches the scope to the three backup models. A further backup
    // model would have to be added to that list to get the same row filter.
    register_scheduling_models();
    for (const db::ModelMeta* m :
         {&Backup::meta(), &BackupConfig::meta(), &ScheduledBackup::meta()})
        scope::declare(*m, root_administrators());
}

void register_backup_api(rest::ApiRouter& router) {
    router.add_schema("BackupSlugsBulkSwagger", BackupSlugsBulkSwagger());
    router.add_schema("ScheduledBackupSlugsBulkSwagger", ScheduledBackupSlugsBulkSwagger());
    router.add_schema("RetentionListSwagger", RetentionListSwagger());
    router.add_schema("ScheduleTypeSwagger", api::ScheduleTypeSwagger());
    router.add_schema(
        "BackupUploadRequest",
        rest::object_schema({{"file", {{"type", "string"}, {"format", "binary"}}, true}}));
    router.add_schema(
        "BackupScheduleRestoreRequest",
        rest::object_schema(
            {{"scheduledTime", {{"type", "string"}, {"format", "date-time"}}, true}}));
    // Used for the section and given again to each extra action, so those name their permission
    // themselves.
    const std::vector<rest::PermissionPtr> root = {rest::IsRootAdmin()};

    auto retention_view = std::make_shared<rest::ApiView>();
    retention_view->name = "APIKTRRetentionDaysUpdateView";
    // The three methods share one handler, which tells a read from a write by the request method.
    // The documentation names a request body for the two writing methods alone.
    for (const char* m : {"GET", "PUT", "PATCH"}) {
        retention_view->methods[m] = retention;
        retention_view->docs[m] = {
            .summary = "The retention values of the root group",
            .request_schema = std::string(m) == "GET" ? "" : "RetentionListSwagger",
            .response_schema = "RetentionListSwagger"};
    }
    rest::ApiSection section(router, "system/", root);
    section.view("retention", retention_view, "retention");

    // Settings and schedules come before the backups' record address, which would take their
    // names for a slug.
    auto settings_view = section.add<rest::DynamicFieldListUpdateViewset<BackupConfig>>(
        "backups/settings", "BackupConfigViewSet");
    // Settings can be listed and changed in part; creating or deleting a settings row is not
    // offered.
    settings_view->actions = {rest::Action::List, rest::Action::PartialUpdate};
    settings_view->serializer = BackupConfigSerializer();
    settings_view->ordering = {"id"};

    auto schedules = section.add_bulk<rest::DynamicFieldsModelViewSet<ScheduledBackup>>(
        "backups/schedules", "ScheduledBackupViewSet", delete_schedules);
    // There is no full update: a schedule is changed through PartialUpdate, whose work is done by
    // before_update below.
    schedules->actions = {rest::Action::List, rest::Action::Retrieve, rest::Action::Create,
                          rest::Action::PartialUpdate, rest::Action::Destroy};
    schedules->serializer = ScheduledBackupSerializer();
    schedules->lookup_field = "slug";
    schedules->lookup_converter = "str";
    // Loads backup, action, status and update type together with the links, so the computed fields
    // need no further query for each row.
    schedules->set_queryset([](http::Request&) {
        return db::objects<ScheduledBackup>().select_related({"backup", "scheduledAction",
                                                              "scheduledAction__status",
                                                              "scheduledAction__updateType"});
    });
    schedules->removed_rows = rest::RemovedRows::Live;
    schedules->ordering = {"id"};
    schedules->search_fields = {"backup__name", "backup__path", "scheduledAction__username",
                                "scheduledAction__additionalData"};
    schedules->ordering_fields = {"backup__name",
                                  "backup__path",
                                  "scheduledAction__username",
                                  "scheduledAction__scheduledTime",
                                  "scheduledAction__additionalData",
                                  "scheduledAction__status",
                                  "scheduledAction__updateType",
                                  "scheduledAction__recurrences",
                                  "scheduledAction__failureReason"};
    // Takes over the creation, since a schedule is more than the link row the serializer knows.
    schedules->create_answer = [](http::Request& request) {
        const json body = rest::request_data(request);
        // Checks that the keys are there, not what they hold: a null name passes and turns into an
        // empty text below.
        if (!body.is_object() || !body.contains("name") || !body.contains("location") ||
            !body.contains("scheduledTime"))
            throw detail(400, "Name, location and scheduledTime are all required.");
        std::string name = trim(body_text(body, "name"));
        // The ending is dropped before the name is built, so "nightly.zip" and "nightly" lead to
        // the same backup name. The match is case-sensitive, so "nightly.ZIP" stays whole.
        if (name.ends_with(".zip")) name.resize(name.size() - 4);
        const std::string location = trim(body_text(body, "location"));
        const std::string when = body_text(body, "scheduledTime");
        // The parsed time serves to refuse a bad format and to build the backup name. The
        // scheduling call gets the text as it was sent.
        const auto time = add_timezone_to_datetime(when);
        if (!time) throw detail(400, TIME_FORMAT_TEXT);
        ScheduleResult r;
        try {
            r = schedule_save_backup(backup_name_for(name, *time), location, when, body,
                                     requester(request));
        } catch (const std::invalid_argument& e) {
            throw detail(400, e.what());
        }
        // 1 means a bad time in the recurrence rule and 2 a name already taken, each with a fixed
        // text. Other codes except 0 carry their own explanation in r.error. A new code therefore
        // falls into the general message unless it gets a line here.
        if (r.code == 1) throw detail(400, RULE_TIME_TEXT);
        if (r.code == 2) throw detail(400, "duplicate file names not allowed");
        if (r.code != 0)
            throw detail(400,
                         "Unable to schedule a backup save due to the following error: " + r.error);
        return no_content(201);
    };
    schedules->before_update = [](http::Request& request) {
        // A missing route parameter becomes an empty slug, which then goes through the same
        // lookup.
        const std::string slug = request.params.count("slug") ? request.params.at("slug") : "";
        auto link = db::objects<ScheduledBackup>().filter("slug", db::Value(slug)).first();
        if (!link) throw detail(404, "The slug provided does not exist.");
        const json body = rest::request_data(request);
        std::optional<ScheduleUpdate> changes;
        try {
            // A body that is no object counts as one without changes. A bad value is reported in
            // two ways: by an exception with its own text, or by an empty result, which is
            // answered with the recurrence rule text.
            changes = gen_field_to_update(body.is_object() ? body : json::object());
        } catch (const std::invalid_argument& e) {
            throw detail(400, e.what());
        }
        if (!changes) throw detail(400, RULE_TIME_TEXT);
        auto [code, error] = update_scheduled_backups(*link, *changes);
        if (code == 1)
            throw detail(
                400, "Unable to update a scheduled backup due to the following error: " + error);
        // At this code the database entries have already been changed and just the file name on
        // the server has not. The client gets a 400 all the same, so the text has to say that the
        // update itself was stored.
        if (code == 2)
            throw detail(400,
                         "Scheduled backup entries updated successfully. Unable to update "
                         "filename in server due to : " +
                             error);
        // Thrown on success. Leaving the hook by an exception answers 204 and keeps the generic
        // update that would follow from running on the same body. A plain return here would let it
        // go ahead.
        throw rest::ApiError(204, json(nullptr));
    };
    // The single delete keeps the same rule as delete_schedules; a change to one belongs in the
    // other as well.
    schedules->on_destroy([](ScheduledBackup& link, http::Request&) {
        if (link.scheduledAction_id) {
            auto a = db::objects<ScheduledAction>()
                         .filter("id", db::Value(*link.scheduledAction_id))
                         .first();
            if (a && a->status_id == schedule::ActionStatuses::Processing)
                throw detail(409, "A backup schedule that is being processed cannot be deleted.");
        }
        link.remove();
    });
    rest::ViewSetAction types;
    types.path = "types";
    // Addressed on the collection, which is why the handler leaves its slug argument unnamed.
    types.detail = false;
    types.permissions = root;
    // Built once at registration and captured by the handler, so requests share this instance.
    auto type_serializer = scheduling::UpdateTypeSerializer();
    types.methods["GET"] = [type_serializer](http::Request& r, const std::string&) {
        rest::ApiPagination pages;
        const long long limit = pages.limit(r.GET), offset = pages.offset(r.GET);
        auto all = db::objects<schedule::UpdateType>()
                       .filter(db::Q("id__in", std::vector<db::Value>(
                                                   schedule::BACKUP_UPDATE_TYPE_IDS.begin(),
                                                   schedule::BACKUP_UPDATE_TYPE_IDS.end())))
                       .order_by({"id"});
        // Counted before the slice, so that the page reports the total and not its own length.
        // With limit 10 and offset 20 the slice runs from 20 to 30.
        const long long count = all.count();
        json rows =
            rest::fields_of(r, type_serializer).data(all.slice(offset, offset + limit).all());
        return http::Response::json(pages.page(r, count, limit, offset, rows));
    };
    types.docs["GET"].summary = "The backup schedule types";
    types.docs["GET"].response_schema = "ScheduleTypeSwagger";
    schedules->add_actions({std::move(types)});

    auto backups = section.add_bulk<rest::DynamicFieldListDeleteRetrieveModelViewSet<Backup>>(
        "backups", "BackupViewSet", delete_backups);
    backups->serializer = BackupSerializer();
    backups->lookup_field = "slug";
    backups->lookup_converter = "str";
    // Rows whose creation time is null are left out, so a backup without one does not show up in
    // this viewset's queryset.
    backups->set_queryset(
        [](http::Request&) { return db::objects<Backup>().filter("created__isnull", false); });
    backups->filter_options = rest::make_filter_options(
        Backup::meta(), {"slug", "created", "name", "user", "path", "size"});
    backups->search_fields = {"name", "created", "user", "path", "size", "additionalData"};
    backups->ordering = {"id"};
    // The same path as the bulk delete, so the archive is dealt with here too.
    backups->on_destroy([](Backup& b, http::Request&) { delete_backup(b); });
    rest::ViewSetAction schedule_restore;
    schedule_restore.path = "schedule";
    schedule_restore.lookup_converter = "str";
    schedule_restore.permissions = root;
    schedule_restore.docs["POST"] = {.summary = "Schedule a restore of the backup",
                                     .request_schema = "BackupScheduleRestoreRequest"};
    schedule_restore.methods["POST"] = [](http::Request& request, const std::string& slug) {
        const json body = rest::request_data(request);
        if (!body.is_object() || !body.contains("scheduledTime"))
            throw detail(400, "scheduledTime is required");
        // An unknown slug and one outside the caller's scope both end in the 400 below, unlike the
        // schedule update, which answers 404.
        auto b = scoped_backup(request, slug);
        if (!b) throw detail(400, "The slug provided does not exist.");
        auto r = schedule_apply_backup(*b, body_text(body, "scheduledTime"), requester(request));
        // Every failure shares one message with the reason inside it, including a badly formed
        // time, which is not checked beforehand here.
        if (r.code != 0)
            throw detail(400, "Unable to schedule action apply backup due to: " + r.error + ".");
        return no_content(201);
    };
    rest::ViewSetAction export_action;
    export_action.path = "export";
    export_action.lookup_converter = "str";
    export_action.permissions = root;
    export_action.methods["GET"] = [](http::Request& request, const std::string& slug) {
        auto b = scoped_backup(request, slug);
        if (!b) throw detail(400, "There is no backup with the slug provided.");
        fs::path folder;
        try {
            // The folder is resolved from the path stored with the backup, not from the current
            // settings, so a later change of location does not affect older backups.
            folder = get_backup_path(b->path);
        } catch (const BackupPathError&) {
            throw detail(409, "Backup path could not be resolved.");
        }
        // Stored names may come with or without the ending: "nightly" becomes "nightly.zip", and
        // "nightly.zip" is kept.
        const std::string file = b->name.ends_with(".zip") ? b->name : b->name + ".zip";
        // Must come before the name is joined to the folder, because with std::filesystem an
        // absolute right-hand side replaces the folder altogether.
        if (!is_plain_backup_name(file)) throw detail(409, "Backup file could not be opened.");
        // Sent from the disk as the client takes it: an archive may be far larger than memory.
        auto archive = http::BodyFile::open(folder / file);
        // The record can outlive its file, so a failed open is answered with 409 and not treated
        // as an unknown backup.
        if (!archive) throw detail(409, "Backup file could not be opened.");
        auto r = http::Response::send_file(std::move(archive), "application/zip");
        r.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
        return r;
    };
    rest::ViewSetAction upload;
    upload.path = "upload";
    upload.detail = false;
    upload.permissions = root;
    // An archive holds the database and the media: the package bound, not the data one.
    upload.body = http::BodyKind::Packages;
    upload.docs["POST"] = {.summary = "Stores an uploaded backup archive",
                           .request_schema = "BackupUploadRequest",
                           .request_media_type = "multipart/form-data"};
    upload.methods["POST"] = [](http::Request& request, const std::string&) {
        // Points into the request's own list, so the archive is not copied. If several parts are
        // named "file", the last one is used.
        const http::UploadedFile* f = nullptr;
        for (const auto& file : request.FILES)
            if (file.field_name == "file") f = &file;
        if (!f) throw detail(400, "Please make sure to provide the zip file to upload.");
        // A quick test before anything is written: a ZIP archive cannot be shorter than its
        // 22-byte end record, and its signatures begin with "PK". The length test comes first.
        // Passing it does not prove that the archive is complete.
        if (f->data.size() < 22 || f->data.compare(0, 2, "PK") != 0)
            throw detail(400, "The file provided is not a zipfile.");
        auto config = db::objects<BackupConfig>().filter("id", db::Value(std::int64_t{1})).first();
        fs::path folder;
        try {
            folder = get_backup_path(config ? config->location : "");
        } catch (const BackupPathError& e) {
            throw detail(400, std::string("Upload failed due to the following error: ") + e.what());
        }
        std::error_code ec;
        // An existing folder is no error, and this overload reports through ec instead of
        // throwing.
        fs::create_directories(folder, ec);
        // The type held by the result depends on the code: a text on failure, the archive's
        // information on 0. The code has to be checked before the result is read, because std::get
        // throws on the wrong alternative.
        auto [code, result] = upload_and_get_backup_info(folder, f->file_name, f->data);
        if (code != 0)
            throw detail(
                400, "Upload failed due to the following error: " + std::get<std::string>(result));
        // Keeps the last part of the client's file name, so "dir/a.zip" is recorded as "a.zip".
        const std::string base = fs::path(f->file_name).filename().string();
        const std::string recorded = create_DB_entry_for_uploaded_backup(
            std::get<0>(result), folder, config->location, base, requester(request));
        // An empty text means success here, unlike the numeric codes used by the calls above.
        if (!recorded.empty())
            throw detail(400, "Upload failed due to the following error: " + recorded);
        // Runs after the new backup has been recorded, so that it is counted when the excess is
        // worked out.
        check_and_delete_excess_backups(spdlog::default_logger());
        return no_content(201);
    };
    // The actions are moved, so the local objects must not be used after this call.
    backups->add_actions(
        {std::move(schedule_restore), std::move(export_action), std::move(upload)});
}

}  // namespace kestrane::options
