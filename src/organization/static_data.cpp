#include "organization/static_data.hpp"

#include <algorithm>

#include "framework/db/helpers.hpp"
#include "organization/tree.hpp"

namespace kestrane::organization {

using db::Value;

const db::BunchMixin<db::StaticType>& PermissionTypes() {
    static const db::BunchMixin<db::StaticType> b = {{"LIVE", {1, "Live"}},
                                                     {"SEARCH", {2, "Search"}},
                                                     {"LIVE_AND_SEARCH", {3, "Live and Search"}}};
    return b;
}

namespace {

// Which flag groups each predefined role has, as rows of the role table.
struct RoleRow {
    std::int64_t id;
    const char* name;
    bool live_basic;  // Live, LiveCameras, LiveGroups, LiveMaps, LiveViews
    bool live_extra;  // Tessmere .. WebPanels
    bool search;      // Search and the search lists and metadata
    bool media;       // SaveImage, PrintImage, BurnDisc, Export, SmartSearch
    bool users;       // Users
    bool config;      // Views, Cases, VideoPush, UserViews, PtzPreset, Rvw
};

const std::vector<RoleRow>& role_rows() {
    static const std::vector<RoleRow> s = {
        {UserRoles::FullAdmin, "Full Admin", true, true, true, true, true, true},
        {UserRoles::PowerUser, "Power User", true, true, true, true, false, true},
        {UserRoles::LiveOnly, "Live Only", true, false, false, false, false, false},
        {UserRoles::SearchOnly, "Search Only", false, false, true, false, false, false},
        {UserRoles::LivePlusSearch, "Live + Search", true, false, true, false, false, false},
        {UserRoles::PowerUserNoVideo, "Power User (No Video)", false, false, false, false, false,
         true},
    };
    return s;
}

const std::vector<std::string> kLiveBasic = {"Live", "LiveCameras", "LiveGroups", "LiveMaps",
                                             "LiveViews"};
const std::vector<std::string> kLiveExtra = {"Tessmere",     "Ptz",           "TwoWayAudio",
                                             "EventMonitor", "LiveSaveImage", "LivePrintImage",
                                             "WebPanels"};
const std::vector<std::string> kSearch = {"Search",      "SearchCameras",      "SearchGroups",
                                          "SearchMaps",  "SearchViews",        "SearchEvents",
                                          "SearchCases", "SearchEventMetadata"};
const std::vector<std::string> kMedia = {"SaveImage", "PrintImage", "BurnDisc", "Export",
                                         "SmartSearch"};
const std::vector<std::string> kConfig = {"Views",     "Cases",     "VideoPush",
                                          "UserViews", "PtzPreset", "Rvw"};

}  // namespace

UserRole predefined_role(std::int64_t id, std::int64_t root_group_id) {
    for (auto& s : role_rows()) {
        if (s.id != id) continue;
        UserRole r;
        r.id = s.id;
        r.name = s.name;
        r.allowAll = true;
        r.group_id = root_group_id;
        r.is_editable = false;
        auto set = [&](const std::vector<std::string>& names, bool on) {
            for (auto& n : names) r.flag(n) = on;
        };
        set(kLiveBasic, s.live_basic);
        set(kLiveExtra, s.live_extra);
        set(kSearch, s.search);
        set(kMedia, s.media);
        r.Users = s.users;
        set(kConfig, s.config);
        return r;
    }
    throw std::out_of_range("no predefined role " + std::to_string(id));
}

UserRole create_or_update_user_role(const UserRole& values, db::Database& d) {
    auto existing = db::objects<UserRole>(d).filter("id", Value(values.id)).first();
    if (!existing) {
        UserRole r = values;
        r.ptzPriority = r.twoWayAudioPriority = r.remoteClientPriority = 1;
        r.removalDate.reset();
        db::save(r, {.force_insert = true}, d);
        return r;
    }
    existing->name = values.name;
    existing->group_id = values.group_id;
    existing->allowAll = values.allowAll;
    existing->is_editable = values.is_editable;
    for (auto& p : privilege_table()) (*existing).*p.member = values.*p.member;
    std::vector<std::string> fields = {"name", "group", "allowAll", "is_editable"};
    for (auto& p : privilege_table()) fields.push_back(p.name);
    db::save(*existing, {.update_fields = fields}, d);
    return *existing;
}

void run_role_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<PermissionType>(PermissionTypes(), logger, d);
    auto root = db::objects<EnterpriseGroup>(d)
                    .filter("lft", Value(std::int64_t{1}))
                    .order_by({"tree_id"})
                    .first();
    if (!root) throw std::runtime_error("the root group (lft 1) is missing; roles not seeded");
    db::atomic(
        [&] {
            for (auto& s : role_rows())
                create_or_update_user_role(predefined_role(s.id, root->id), d);
        },
        d);
    db::SetSequence(UserRole::meta(), d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    ensure_root_group(d);
    db::SetSequence(EnterpriseGroup::meta(), d);
    db::SetSequence(EnterpriseUser::meta(), d);
    run_role_initial_data(logger, d);
}

}  // namespace kestrane::organization

namespace kestrane::organization {

void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::Atomic a(d);
    const auto& offered = FREQUENCY_DICT();
    std::vector<Value> offered_values(offered.begin(), offered.end());
    for (auto& u : db::objects<EnterpriseUser>(d)
                       .exclude(db::Q("batchEmailFrequencyInMinutes__in", offered_values))
                       .all()) {
        auto it = std::upper_bound(offered.begin(), offered.end(), u.batchEmailFrequencyInMinutes);
        std::int32_t next = it == offered.end() ? offered.back() : *it;
        db::objects<EnterpriseUser>(d)
            .filter("id", Value(u.id))
            .update({{"batchEmailFrequencyInMinutes", Value(std::int64_t{next})}});
    }
    auto stray = db::objects<EnterpriseGroup>(d).exclude("tree_id", Value(std::int64_t{1})).ids();
    if (!stray.empty()) {
        std::vector<Value> ids(stray.begin(), stray.end());
        db::objects<EnterpriseUser>(d).filter(db::Q("group__in", ids)).update({{"group", Value()}});
        db::delete_records(EnterpriseGroup::meta(), stray, d);
        if (logger) logger->info("deleted {} groups outside the group tree", stray.size());
    }
    rebuild_tree(1, d);
    db::objects<Membership>(d).filter("user", Value(std::int64_t{1})).remove(true);
    db::objects<UnmanagedServerUser>(d)
        .filter(db::Q("name__in", std::vector<Value>{Value("Admin"), Value("admin")}))
        .remove(true);
    a.commit();
}

std::string set_desktop_client_settings(const std::string& link, const std::string& text) {
    return "KTRUpdaterPath = " + link + "\nKTRSync = 1\nKTRForcedUpdates = 1\n" + text;
}

}  // namespace kestrane::organization
