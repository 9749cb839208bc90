/*
 * Stores the site's notification banners and turns them into the JSON context of rendered pages.
 * Types and priorities are small lookup tables filled from static lists, and a banner row points
 * into both. The scheduling code reaches the self-update banner through two hooks set at
 * registration, one writing it with an undo link and one removing it, so registration has to come
 * before their first use. For display, the context joins the earliest live self-update with the
 * system-wide banners, and gives less to anonymous visitors and to users who are not root admins.
 */
#include "options/banners.hpp"

#include "api/api.hpp"
#include "options/scheduling.hpp"
#include "options/self_update_pages.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "scheduling/views.hpp"
#include "settings/environment.hpp"
#include "versioning/models.hpp"

namespace kestrane::options {

using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// Adds the slug and creation-time columns the three banner tables share. Each caller adds its id
// first, so the tables keep the same leading column order.
template <class T>
void add_banner_base_fields(db::ModelBuilder<T>& b) {
    db::add_slug_field(b);
    db::add_created_field(b);
}

// Runs the work through the given runner, or directly on the calling thread when the runner is
// empty. Callers capture locals by reference and read them right afterwards, so a runner must
// finish the function before it returns.
void run(const RunDbQuery& run_db_query, const std::function<void()>& fn) {
    if (run_db_query)
        run_db_query(fn);
    else
        fn();
}

}  // namespace

// The description is built on the first call and kept in a function-local static, so the returned
// reference stays valid and later calls cost nothing. The other two tables follow the same
// pattern.
const db::ModelMeta& BannerNotificationType::meta() {
    static const auto m = [] {
        db::ModelBuilder<BannerNotificationType> b("options", "BannerNotificationType");
        b.field(&BannerNotificationType::id, "id", FieldKind::AutoId);
        add_banner_base_fields(b);
        b.truncating_char_field(&BannerNotificationType::name, "name", 150);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& BannerNotificationPriority::meta() {
    static const auto m = [] {
        db::ModelBuilder<BannerNotificationPriority> b("options", "BannerNotificationPriority");
        b.field(&BannerNotificationPriority::id, "id", FieldKind::AutoId);
        add_banner_base_fields(b);
        b.truncating_char_field(&BannerNotificationPriority::name, "name", 150);
        b.field(&BannerNotificationPriority::priority, "priority", FieldKind::Int32);
        return b.build();
    }();
    return *m;
}

// Validator for a banner's link, which may be empty, a path on this site or a full web address.
// For example "/undo/abc/" passes, while "//host/x" and "/a b" are refused; text without a leading
// "/" is left to the general web address check.
db::FieldValidator banner_address() {
    const db::FieldValidator web = db::web_address();
    return [web](const Value& v) -> std::optional<std::string> {
        static const char* kRefusal = "Enter a valid URL.";
        auto s = std::get_if<std::string>(&v);
        if (!s) return kRefusal;
        if (s->empty()) return std::nullopt;
        // A relative address stays on this site: one leading "/", never "//host" or "/\host",
        // which browsers read as another host.
        if ((*s)[0] == '/') {
            if (s->size() > 1 && ((*s)[1] == '/' || (*s)[1] == '\\')) return kRefusal;
            // Spaces, control characters and DEL are refused anywhere in the path. The loop
            // variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare as
            // negative numbers and get refused too.
            for (unsigned char c : *s)
                if (c <= 0x20 || c == 0x7f) return kRefusal;
            return std::nullopt;
        }
        return web(v);
    };
}

const db::ModelMeta& BannerNotification::meta() {
    static const auto m = [] {
        db::ModelBuilder<BannerNotification> b("options", "BannerNotification");
        b.field(&BannerNotification::id, "id", FieldKind::AutoId);
        add_banner_base_fields(b);
        b.field(&BannerNotification::data, "data", FieldKind::Text);
        // Cascade ties banners to their lookup rows: deleting a priority or a type deletes the
        // banners that use it.
        b.foreign_key(&BannerNotification::priority_id, "priority",
                      "options.BannerNotificationPriority", OnDelete::Cascade,
                      {.default_value = Value(DEFAULT_BANNER_PRIORITY_ID)});
        b.foreign_key(&BannerNotification::type_id, "type", "options.BannerNotificationType",
                      OnDelete::Cascade, {.default_value = Value(DEFAULT_BANNER_TYPE_ID)});
        b.char_field(&BannerNotification::url, "url", 500,
                     {.null = true, .blank = true, .validators = {banner_address()}});
        b.truncating_char_field(&BannerNotification::urlName, "urlName", 150,
                                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

// The ids are stored in banner rows, so an existing entry must keep its number. They have gaps (4
// is followed by 8, and 9 by 11), so an id can't be derived from an entry's position.
const db::BunchMixin<db::StaticType>& BANNER_NOTIFICATION_TYPES() {
    static const db::BunchMixin<db::StaticType> t{
        {"Feature", {1, "Feature Notification"}},
        {"System", {2, "System Notification"}},
        {"Generic", {3, "Generic Notification"}},
        {"SystemUpdate", {4, "System Update Notification"}},
        {"ServerAddForm", {8, "Server Add Form Notification"}},
        {"ServerBulkAddForm", {9, "Server Bulk Add Form Notification"}},
        {"SystemRestore", {11, "System Restore Notification"}},
    };
    return t;
}

// The last number of an entry is its sort rank: banners are listed by it in ascending order, which
// puts Critical (1) ahead of Low (4).
const db::BunchMixin<db::PriorityType>& BANNER_NOTIFICATION_PRIORITIES() {
    static const db::BunchMixin<db::PriorityType> p{
        {"Critical", {1, "Critical", 1}},
        {"High", {2, "High", 2}},
        {"Medium", {3, "Medium", 3}},
        {"Low", {4, "Low", 4}},
    };
    return p;
}

// Derived from the static list, so an entry added there appears here without a second edit.
const std::vector<std::int64_t>& STATIC_BANNER_TYPE_IDS() {
    static const auto ids = [] {
        std::vector<std::int64_t> out;
        for (const auto& t : BANNER_NOTIFICATION_TYPES().values()) out.push_back(t.id);
        return out;
    }();
    return ids;
}

const std::vector<std::int64_t>& STATIC_BANNER_PRIORITY_IDS() {
    static const auto ids = [] {
        std::vector<std::int64_t> out;
        for (const auto& p : BANNER_NOTIFICATION_PRIORITIES().values()) out.push_back(p.id);
        return out;
    }();
    return ids;
}

// The slug is inserted as it is, without percent-encoding: "abc" gives "/", the delete route, then
// "/abc/".
std::string delete_banner_path(const std::string& slug) {
    return std::string("/") + DELETE_BANNER_ROUTE + "/" + slug + "/";
}

// Looks up the version and action of the update, composes the text and saves the banner, all
// inside one call of the runner. Errors from the lookups happen before the save, so they leave no
// banner behind.
BannerNotification add_system_update_notification(const organization::EnterpriseUser& user,
                                                  const ScheduledSelfUpdate& update,
                                                  const std::string& undo_link,
                                                  const RunDbQuery& run_db_query, db::Database& d) {
    BannerNotification banner;
    run(run_db_query, [&] {
        auto version =
            db::objects<versioning::ProductVersion>(d).get("id", Value(update.version_id));
        // The action link is optional; without this check the dereference below would read an
        // empty value.
        if (!update.scheduledAction_id)
            throw db::DoesNotExist("the self-update has no scheduled action");
        auto action =
            db::objects<schedule::ScheduledAction>(d).get("id", Value(*update.scheduledAction_id));
        const auto when = api::get_display_datetime_string(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(action.scheduledTime),
            settings::local_time_zone_name());
        // Starts from a blank record inside the function, so a runner that calls it a second time
        // doesn't carry over fields from the first attempt.
        banner = BannerNotification{};
        banner.priority_id = BannerPriorities::High;
        banner.type_id = BannerTypes::SystemUpdate;
        banner.url = undo_link;
        banner.urlName = "unschedule";
        banner.data =
            "System Update (" + version.name + ") on " + when +
            ". System will be shutting down at this time. Scheduled by: " + user.get_full_name();
        db::save(banner, {}, d);
    });
    return banner;
}

// Removes by type, not by update: the banners of all scheduled self-updates go together. The count
// is assigned rather than added up, so a repeated run reports its own result.
long long remove_system_update_notification(const RunDbQuery& run_db_query, db::Database& d) {
    long long n = 0;
    run(run_db_query, [&] {
        n = db::objects<BannerNotification>(d)
                .filter("type", Value(BannerTypes::SystemUpdate))
                .remove(true)
                .count;
    });
    return n;
}

// The "selfUpdate" key is present in every result and stays null for users who are not root
// admins, or when the update, its version or its action can't be found.
nlohmann::json getselfupdatecontext(const framework::http::Request& request, db::Database& d) {
    nlohmann::json out = {{"selfUpdate", nullptr}};
    if (!request.user || !request.user->is_root_admin) return out;
    // Sorting by scheduled time picks the earliest update, and the id settles ties so that
    // repeated page loads show the same one.
    auto update = db::objects<ScheduledSelfUpdate>(d)
                      .live()
                      .filter("scheduledAction__removalDate__isnull", Value(true))
                      .order_by({"scheduledAction__scheduledTime", "id"})
                      .first();
    if (!update || !update->scheduledAction_id) return out;
    // Filter with first, instead of get, turns a missing row into an empty result, so the page
    // still renders with a null update.
    auto version =
        db::objects<versioning::ProductVersion>(d).filter("id", Value(update->version_id)).first();
    auto action = db::objects<schedule::ScheduledAction>(d)
                      .filter("id", Value(*update->scheduledAction_id))
                      .first();
    if (!version || !action) return out;
    out["selfUpdate"] = {{"id", update->id},
                         {"version", {{"id", version->id}, {"name", version->name}}},
                         {"scheduledAction",
                          {{"slug", action->slug},
                           {"scheduledTime", db::format_datetime(action->scheduledTime)},
                           {"status", action->status_id},
                           {"username", action->username}}}};
    return out;
}

// Lists the system-wide banners by priority rank, then newest first, with the higher id first when
// creation times are equal.
nlohmann::json system_banners(db::Database& d) {
    std::vector<Value> types;
    for (auto id : SYSTEM_WIDE_NOTIFICATION_IDS) types.emplace_back(id);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& b : db::objects<BannerNotification>(d)
                             .filter("type__in", types)
                             .order_by({"priority__priority", "-created", "-id"})
                             .all()) {
        // Critical and High have their own display levels; every other priority falls through to
        // "info".
        const char* level = b.priority_id == BannerPriorities::Critical ? "danger"
                            : b.priority_id == BannerPriorities::High   ? "warning"
                                                                        : "info";
        out.push_back({{"slug", b.slug},
                       {"data", b.data},
                       {"level", level},
                       {"url", b.url.value_or("")},
                       {"urlName", b.urlName.value_or("")}});
    }
    return out;
}

nlohmann::json system_notifications_context(framework::http::Request& request) {
    // Decided before the database is looked up: the login page and others are rendered for
    // anonymous visitors, some without a database at all.
    if (!request.user) return {{"selfUpdate", nullptr}};
    nlohmann::json out = request.user->is_root_admin ? getselfupdatecontext(request)
                                                     : nlohmann::json{{"selfUpdate", nullptr}};
    out["system_banners"] = system_banners();
    if (request.user->is_root_admin && request.app) {
        try {
            // The right side is evaluated before the key is created, so when the route lookup
            // throws, the context has no "self_update_popup" key at all rather than a null one.
            out["self_update_popup"] = request.app->reverse(SELF_UPDATE_POPUP_ROUTE, {});
        } catch (const std::exception&) {
            // A site without the self-update pages offers no popup.
        }
    }
    return out;
}

// Fills the two tables that banners refer to, whose default type and priority need matching rows.
void fill_banner_tables(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<BannerNotificationType>(BANNER_NOTIFICATION_TYPES(), logger, d);
    db::fill_static_data<BannerNotificationPriority>(BANNER_NOTIFICATION_PRIORITIES(), logger, d);
}

// The lookup tables come before the banner table that references them.
std::vector<const db::ModelMeta*> banner_models() {
    return {&BannerNotificationType::meta(), &BannerNotificationPriority::meta(),
            &BannerNotification::meta()};
}

// The returned list is dropped on purpose: the call is made so that the three table descriptions
// are built now instead of at first use.
void register_banner_models() {
    banner_models();
    scheduling::set_system_update_notice_hooks(
        {.add =
             [](const organization::EnterpriseUser& user, std::int64_t self_update,
                const std::string& route, const std::string& slug) {
                 // The hook receives only the update's id, so the row is loaded here. The undo
                 // link is a site path built from route and slug, such as "/r/s/" for "r" and "s",
                 // a form the banner's link validator accepts.
                 auto update = db::objects<ScheduledSelfUpdate>().get("id", Value(self_update));
                 add_system_update_notification(user, update, "/" + route + "/" + slug + "/");
             },
         .remove = [] { remove_system_update_notification(); }});
}

}  // namespace kestrane::options
