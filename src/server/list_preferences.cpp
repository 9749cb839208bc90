#include "server/list_preferences.hpp"

#include <memory>

namespace kestrane::server {

namespace {

using db::FieldKind;
using db::FieldOptions;
using db::Value;

class PrefBuilder {
  public:
    explicit PrefBuilder(std::string model) : meta_(std::make_unique<db::ModelMeta>()) {
        meta_->app_label = "server";
        meta_->model_name = std::move(model);
        std::string lower;
        for (char c : meta_->model_name) lower += static_cast<char>(std::tolower(c));
        meta_->table = "server_" + lower;
        add("id", FieldKind::AutoId, {});
        text("name", 255);
        text("sort_field", 100);
        add("results_per_page", FieldKind::Int32, {.default_value = Value(std::int64_t{10})});
    }
    PrefBuilder& show(const std::string& column, bool on) {
        add("show_" + column, FieldKind::Bool, {.default_value = Value(on)});
        return *this;
    }
    PrefBuilder& text(const std::string& name, int len) {
        add(name, FieldKind::Char,
            {.max_length = len, .blank = true, .default_value = Value(std::string())});
        return *this;
    }
    PrefBuilder& filter(const std::string& column, int len) {
        return text(column + "_filter", len);
    }
    // The start, end, duration and period filters of a date-time column.
    PrefBuilder& dates(const std::string& column) {
        add(column + "_duration_filter", FieldKind::Int32, {.null = true, .blank = true});
        add(column + "_duration_period_filter", FieldKind::Char,
            {.max_length = 32, .null = true, .blank = true});
        add(column + "_end_filter", FieldKind::DateTime, {.null = true, .blank = true});
        add(column + "_start_filter", FieldKind::DateTime, {.null = true, .blank = true});
        return *this;
    }
    PrefBuilder& key(const std::string& name, const std::string& target,
                     std::optional<Value> dflt = {}) {
        auto& f = add(name, FieldKind::ForeignKey,
                      {.index = true, .column = name + "_id", .default_value = std::move(dflt)});
        f.target = target;
        f.on_delete = db::OnDelete::Cascade;
        return *this;
    }
    PrefBuilder& field(const std::string& name, FieldKind kind, FieldOptions o) {
        add(name, kind, std::move(o));
        return *this;
    }
    std::unique_ptr<db::ModelMeta> build() {
        key("user", "organization.EnterpriseUser");
        const db::ModelMeta* mp = meta_.get();
        meta_->make = [mp] {
            auto r = std::make_shared<ListPreferenceRow>();
            for (const auto& f : mp->fields)
                if (f.options.default_value) r->values[f.name] = *f.options.default_value;
            return std::static_pointer_cast<void>(r);
        };
        meta_->finish();
        db::ModelRegistry::instance().add(meta_.get());
        return std::move(meta_);
    }

  private:
    db::FieldMeta& add(const std::string& name, FieldKind kind, FieldOptions o) {
        db::FieldMeta f;
        f.name = name;
        f.kind = kind;
        f.column = o.column.empty() ? name : o.column;
        f.primary_key = kind == FieldKind::AutoId;
        f.options = std::move(o);
        f.get = [name](const void* p) {
            const auto& v = static_cast<const ListPreferenceRow*>(p)->values;
            auto it = v.find(name);
            return it == v.end() ? Value() : it->second;
        };
        f.set = [name](void* p, const Value& v) {
            static_cast<ListPreferenceRow*>(p)->values[name] = v;
        };
        meta_->fields.push_back(std::move(f));
        return meta_->fields.back();
    }
    std::unique_ptr<db::ModelMeta> meta_;
};

const char* const kMetadataFields[] = {
    "additionalData", "address", "assetTag", "city",  "contact",    "country", "department",
    "description",    "email",   "location", "phone", "postalCode", "state"};

}  // namespace

const db::ModelMeta& ServerListPreferences::meta() {
    static const auto m = [] {
        PrefBuilder b("ServerListPreferences");
        for (auto [c, on] : std::initializer_list<std::pair<const char*, bool>>{
                 {"serverStatus", true},
                 {"name", true},
                 {"group_name", true},
                 {"address", true},
                 {"port", false},
                 {"username", true},
                 {"serial", true},
                 {"serverPlatform_name", false},
                 {"productVersions_name", true},
                 {"serverStatus_name", true},
                 {"mac", false},
                 {"serverModel_name", false},
                 {"failovergroupName", false},
                 {"failoverStatus_name", false},
                 {"lastStatusUpdate", false},
                 {"oldestContent", false},
                 {"desiredOldestContent", false},
                 {"webservice_address", false},
                 {"webservice_productVersions_name", false},
                 {"webservice_webserviceStatus_name", false},
                 {"connectionType_name", false},
                 {"ddnsStatus_name", false},
                 {"hostname_domain", false},
                 {"serverartifact_config_date", false},
                 {"biosVendor", false},
                 {"biosVersion", false},
                 {"motherboardModel", false},
                 {"motherboardVendor", false},
                 {"operatingSystem", true}})
            b.show(c, on);
        for (auto [c, len] : std::initializer_list<std::pair<const char*, int>>{
                 {"name", 384},
                 {"address", 100},
                 {"username", 255},
                 {"serial", 384},
                 {"serverPlatform_name", 150},
                 {"mac", 100},
                 {"group_name", 128},
                 {"productVersions_name", 150},
                 {"failovergroupName", 128},
                 {"webservice_address", 100},
                 {"webservice_productVersions_name", 150},
                 {"webservice_webserviceStatus_name", 150},
                 {"port", 512},
                 {"connectionType_name", 150},
                 {"hostname_domain", 512},
                 {"serverModel_name", 150},
                 {"ddnsStatus_name", 150},
                 {"biosVendor", 255},
                 {"biosVersion", 255},
                 {"motherboardModel", 255},
                 {"motherboardVendor", 255},
                 {"operatingSystem", 255}})
            b.filter(c, len);
        // Status ids, comma-separated.
        b.field("serverStatus_name_ms_filter", FieldKind::Char,
                {.max_length = 128, .null = true, .blank = true});
        b.dates("lastStatusUpdate").dates("serverartifact_config_date");
        for (const char* f : kMetadataFields) {
            b.filter("metadata_" + std::string(f), 512);
            b.show("metadata_" + std::string(f), false);
        }
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ServerAlertListPreferences::meta() {
    static const auto m = [] {
        PrefBuilder b("ServerAlertListPreferences");
        b.show("id", true)
            .show("event_startTime", true)
            .show("event_endTime", false)
            .show("event_ackTime", true)
            .show("event_server_name", true)
            .show("event_server_group_name", false)
            .show("event_details", false)
            .show("event_ackUser_username", true)
            .show("comment_count", true)
            .show("action_link", true)
            .show("event_serverEventType_name", true)
            .show("event_countInDuration", true)
            .filter("id", 512)
            .filter("event_server_name", 384)
            .filter("event_server_group_name", 128)
            .filter("event_details", 512)
            .filter("event_serverEventType_name", 384)
            .dates("event_ackTime")
            .dates("event_endTime")
            .dates("event_startTime")
            .key("display_type", "event.AlertDisplayType", Value(std::int64_t{1}));
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ServerEventListPreferences::meta() {
    static const auto m = [] {
        PrefBuilder b("ServerEventListPreferences");
        b.show("id", true)
            .show("startTime", true)
            .show("endTime", false)
            .show("server_name", true)
            .show("server_group_name", false)
            .show("details", false)
            .show("ackUser_username", true)
            .show("ackTime", true)
            .show("comment_count", true)
            .show("action_link", true)
            .show("serverEventType_name", true)
            .show("countInDuration", true)
            .filter("id", 512)
            .filter("server_name", 384)
            .filter("server_group_name", 128)
            .filter("details", 512)
            .filter("serverEventType_name", 384)
            .dates("ackTime")
            .dates("endTime")
            .dates("startTime")
            .key("display_type", "event.EventDisplayType", Value(std::int64_t{1}));
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& UpcomingServerActionsListPrefs::meta() {
    static const auto m = [] {
        PrefBuilder b("UpcomingServerActionsListPrefs");
        b.show("status_name", true)
            .show("server_name", true)
            .show("scheduledTime", true)
            .show("updateType_name", true)
            .show("details", true)
            .show("action_link", true)
            .show("username", true)
            .show("recurrences", true)
            .filter("status_name", 150)
            .filter("updateType_name", 150)
            .filter("server_name", 384)
            .filter("details", 512)
            .filter("username", 255)
            .dates("scheduledTime")
            .field("action_link_filter", FieldKind::Int32, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& UserRoleListPref::meta() {
    static const auto m = [] {
        PrefBuilder b("UserRoleListPref");
        b.show("name", true)
            .filter("name", 128)
            .show("group_name", true)
            .filter("group_name", 512)
            .show("action_link", true);
        auto built = b.build();
        framework::tables::declare_preference_record(*built);
        return built;
    }();
    return *m;
}

const db::ModelMeta& UnmanagedUserRoleListPref::meta() {
    static const auto m = [] {
        PrefBuilder b("UnmanagedUserRoleListPref");
        b.show("userRole_name", true)
            .filter("userRole_name", 128)
            .show("server_name", true)
            .filter("server_name", 384)
            .show("action_link", true);
        return b.build();
    }();
    return *m;
}

std::vector<const db::ModelMeta*> list_preference_models() {
    return {&ServerListPreferences::meta(),      &ServerAlertListPreferences::meta(),
            &ServerEventListPreferences::meta(), &UpcomingServerActionsListPrefs::meta(),
            &UserRoleListPref::meta(),           &UnmanagedUserRoleListPref::meta()};
}

}  // namespace kestrane::server
